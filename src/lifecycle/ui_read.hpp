#pragma once
// The guarded read behind every read command: refused while the lifecycle is not quiet or changes
// under the read, at most four at once in the process, on the blocking pool, with bounded waits.
// Waiting for a slot or a result holds no thread: callers without a slot queue until one is free
// or the slot wait has passed, and the answer is delivered when it is there.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "lifecycle/lifecycle.hpp"
#include "store/error.hpp"

namespace quorvine::ui_read {

inline constexpr std::size_t kReadPermits = 4;
// How long a caller waits for a permit, and for the read's result once it was handed over.
inline constexpr std::chrono::nanoseconds kSlotWait = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kResultWait = std::chrono::seconds(10);

inline constexpr std::string_view kBusyText = "状态读取繁忙，请稍后刷新；未更改代理设置";
inline constexpr std::string_view kTimeoutText = "状态读取超时，请稍后刷新；未更改代理设置";
inline constexpr std::string_view kInterruptedText = "状态读取中断，请重新刷新";

// `run::READS`: how many of the process-wide read permits are free now.
std::size_t free_slots();

// The guard's own refusals, converted with AppError::dto (no log line).
AppErrorDto conflict_error();
AppErrorDto busy_error();
AppErrorDto timeout_error();
AppErrorDto interrupted_error();

namespace detail {

// One of the process-wide read permits; it goes to the longest-waiting caller, or back to the
// pool, when the last owner lets it go.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

  bool held() const { return held_; }

 private:
  friend Slot grant_slot();
  explicit Slot(bool held) : held_(held) {}
  bool held_ = false;
};

// Asks for a slot without blocking. `granted` is called once: with a held slot as soon as one is
// free (on this thread when one is free now, else on the thread that frees it), or with an empty
// one on the guard's timer thread once `wait` has passed.
void request_slot(std::chrono::nanoseconds wait, std::function<void(Slot)> granted);

// Calls `fire` on the guard's timer thread once `delay` has passed.
void after(std::chrono::nanoseconds delay, std::function<void()> fire);

}  // namespace detail

// Starts `read` (a callable returning base::Result<T, AppErrorDto> that converted its own errors)
// as a guarded read against `lifecycle`, which must outlive the read, and returns at once.
// `done` receives the outcome exactly once: on this thread for a refusal at admission, else on a
// blocking-pool thread or the guard's timer thread; it must be short. A read the guard gave up on
// runs on to its end and keeps its permit until then.
template <typename Read, typename Done>
void start(const lifecycle::Lifecycle& lifecycle, Read read, Done done) {
  using Outcome = std::invoke_result_t<Read&>;
  auto admitted = lifecycle.admitting();
  if (!admitted) {
    done(Outcome(base::fail(conflict_error())));
    return;
  }
  // Shared by the slot request, the deadline and the read itself; the first answer wins.
  struct Pending {
    Pending(const lifecycle::Lifecycle& watched, std::uint64_t admitted_word, Read read_body,
            Done on_done)
        : lifecycle_word(watched),
          word(admitted_word),
          body(std::move(read_body)),
          answer_to(std::move(on_done)) {}
    void answer(Outcome outcome) {
      if (!answered.exchange(true)) {
        answer_to(std::move(outcome));
      }
    }
    Outcome guarded() {
      if ((word & lifecycle::kPhaseBits) != 0 || lifecycle_word.load() != word) {
        return base::fail(conflict_error());
      }
      Outcome outcome = body();
      if (lifecycle_word.load() != word) {
        return base::fail(conflict_error());
      }
      return outcome;
    }
    const lifecycle::Lifecycle& lifecycle_word;
    const std::uint64_t word;
    Read body;
    Done answer_to;
    std::atomic<bool> answered{false};
  };
  auto pending = std::make_shared<Pending>(lifecycle, *admitted, std::move(read), std::move(done));
  detail::request_slot(base::scaled(kSlotWait), [pending](detail::Slot slot) {
    if (!slot.held()) {
      pending->answer(base::fail(busy_error()));
      return;
    }
    detail::after(base::scaled(kResultWait),
                  [pending] { pending->answer(base::fail(timeout_error())); });
    const bool posted = base::blocking_pool().post([pending, slot = std::move(slot)]() mutable {
      // Held by this body, so the slot frees when the read ends, also by an exception.
      const detail::Slot held = std::move(slot);
      try {
        pending->answer(pending->guarded());
      } catch (...) {
        pending->answer(base::fail(interrupted_error()));
      }
    });
    if (!posted) {
      pending->answer(base::fail(interrupted_error()));
    }
  });
}

// `start`, waiting on this thread for the outcome (for callers that are not on the worker pool).
template <typename Read>
std::invoke_result_t<Read&> run(const lifecycle::Lifecycle& lifecycle, Read read) {
  using Outcome = std::invoke_result_t<Read&>;
  base::Promise<Outcome> promise;
  base::Future<Outcome> future = promise.future();
  start(lifecycle, std::move(read), [promise = std::move(promise)](Outcome outcome) mutable {
    promise.set_value(std::move(outcome));
  });
  future.wait();
  std::optional<Outcome> outcome = future.take();
  if (!outcome) {
    return base::fail(interrupted_error());
  }
  return std::move(*outcome);
}

// `ui_read::run` against the process's lifecycle word.
template <typename Read>
std::invoke_result_t<Read&> run(Read read) {
  return run(lifecycle::PROCESS_LIFECYCLE, std::move(read));
}

}  // namespace quorvine::ui_read
