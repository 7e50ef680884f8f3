#pragma once
// The lifecycle phase word (closing, updating, generation) that tells every operation whether the
// session may still change, and the gate through which every kernel process is created.

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::lifecycle {

// Bits of the word; the bits above the lowest three hold the generation.
inline constexpr std::uint64_t kPreparing = 1;
inline constexpr std::uint64_t kClosing = 2;
inline constexpr std::uint64_t kUpdating = 4;
inline constexpr std::uint64_t kPhaseBits = kPreparing | kClosing | kUpdating;
inline constexpr std::uint64_t kGenerationStep = 8;

// Refusals (texts A, B and C of the gate, and the lost race of an update pause).
inline constexpr std::string_view kChangedText = "应用正在结束会话或会话状态已变化，请稍后重试";
inline constexpr std::string_view kGateBrokenText = "进程创建门禁不可用";
inline constexpr std::string_view kGateBusyText = "进程创建繁忙，请稍后重试";
inline constexpr std::string_view kPauseRaceText = "会话状态已变化，未开始安装";

inline constexpr std::string_view kAppLifecycleEvent = "app-lifecycle";

enum class Phase { Open, Preparing, Updating, Closing };

inline auto record_enum(record::Tag<Phase>) {
  return record::enumeration<Phase>("Phase", {{Phase::Open, "open"},
                                              {Phase::Preparing, "preparing"},
                                              {Phase::Updating, "updating"},
                                              {Phase::Closing, "closing"}});
}

// The view given to the page: reply of `app_lifecycle_status`, payload of `app-lifecycle`.
struct Snapshot {
  std::uint64_t generation = 0;
  Phase phase = Phase::Open;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline auto record_table(record::Tag<Snapshot>) {
  return record::table<Snapshot>("Snapshot", record::required("generation", &Snapshot::generation),
                                 record::required("phase", &Snapshot::phase));
}

// Closing wins over preparing, preparing over updating.
Snapshot snapshot_of(std::uint64_t word);
std::string_view phase_text(std::uint64_t word);

// What a child process is created for; each has its label in the log.
enum class Purpose { Runtime, Validation, Version };
std::string_view label(Purpose purpose);

class Lifecycle;

// Proof of holding the gate. Release it as soon as the creation call has returned; leaving the
// scope by an exception marks the gate broken for good.
class AdmissionGuard {
 public:
  AdmissionGuard(AdmissionGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
  AdmissionGuard& operator=(AdmissionGuard&&) = delete;
  AdmissionGuard(const AdmissionGuard&) = delete;
  AdmissionGuard& operator=(const AdmissionGuard&) = delete;
  ~AdmissionGuard();

  void release();

 private:
  friend class Lifecycle;
  explicit AdmissionGuard(Lifecycle& owner)
      : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

  Lifecycle* owner_;
  int exceptions_;
};

// Called with the snapshot after each change of the word that the page must hear about.
using Listener = void (*)(const Snapshot&);

class Lifecycle {
 public:
  constexpr Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  std::uint64_t load() const { return word_.load(std::memory_order_acquire); }
  Snapshot current() const { return snapshot_of(load()); }

  // The word, when no phase bit is set and two loads agree; otherwise the interrupted I/O error
  // "应用正在结束会话或会话状态已变化，请稍后重试". Takes no lock.
  Result<std::uint64_t> admitting() const;

  // Holds the gate for one child-process creation; refuses (and logs one line) when a phase bit
  // is set or the word moves while waiting, when the gate stays taken 250 ms, or when it broke.
  Result<AdmissionGuard> admission(Purpose purpose);

  // Creates a child process under the gate. `create` returns Result<T>; an exception thrown by it
  // becomes an error here instead of leaving the gate, so the gate cannot break that way.
  template <typename Create>
  auto create_admitted(Purpose purpose, Create&& create) -> decltype(create());

  // Sets closing and raises the generation once; true when this call changed the word. The
  // caller sends `app-lifecycle`.
  bool begin_closing();
  // Sets updating when the word is quiet; sends `app-lifecycle` on success.
  Status begin_update_pause();
  // Clears updating unless closing is set meanwhile; sends `app-lifecycle` in every case.
  void end_update_pause();

  bool gate_broken() const { return gate_broken_.load(std::memory_order_acquire); }

  // Where `app-lifecycle` goes; the shell installs the event bus here at start-up.
  void set_listener(Listener listener) { listener_.store(listener, std::memory_order_release); }

  // Back to a fresh word with a working gate, for tests that share PROCESS_LIFECYCLE; no
  // admission may be in progress.
  void reset_for_test() {
    word_.store(0, std::memory_order_release);
    gate_broken_.store(false, std::memory_order_release);
  }

  // Called once per 2 ms step of an admission waiting for the gate.
  void set_gate_wait_hook_for_test(void (*hook)()) { gate_wait_hook_ = hook; }

 private:
  friend class AdmissionGuard;

  AppError refuse(Purpose purpose, AppError error) const;
  void announce() const;

  std::mutex gate_;
  std::atomic<bool> gate_broken_{false};
  std::atomic<std::uint64_t> word_{0};
  std::atomic<Listener> listener_{nullptr};
  void (*gate_wait_hook_)() = nullptr;
};

// The one process-wide record; never moved or freed.
extern Lifecycle PROCESS_LIFECYCLE;

// `lifecycle::admission(purpose)` on PROCESS_LIFECYCLE.
Result<AdmissionGuard> admission(Purpose purpose);

// The command `app_lifecycle_status`: never fails.
Snapshot app_lifecycle_status();

// The JSON payload of `app-lifecycle`, e.g. {"generation":0,"phase":"open"}.
std::string app_lifecycle_payload(const Snapshot& snapshot);

// The error a throwing creation call turns into.
AppError creation_failed(std::string_view what);

template <typename Create>
auto Lifecycle::create_admitted(Purpose purpose, Create&& create) -> decltype(create()) {
  auto guard = admission(purpose);
  if (!guard) {
    return fail(std::move(guard).error());
  }
  try {
    return create();
  } catch (const std::exception& failure) {
    return fail(creation_failed(failure.what()));
  } catch (...) {
    return fail(creation_failed("unknown exception"));
  }
}

}  // namespace quorvine::lifecycle
