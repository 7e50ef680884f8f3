#pragma once
// The guarded read behind every read command: refused while the lifecycle is not quiet or changes
// under the read, at most four at once in the process, on the blocking pool, with bounded waits.

#include <chrono>
#include <cstddef>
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

// `run::READS`: the process-wide pool of read permits shared by every guarded read.
base::Semaphore& reads();

// The guard's own refusals, converted with AppError::dto (no log line).
AppErrorDto conflict_error();
AppErrorDto busy_error();
AppErrorDto timeout_error();
AppErrorDto interrupted_error();

// Runs `read` (a callable returning base::Result<T, AppErrorDto> that converted its own errors)
// as a guarded read against `lifecycle`, which must outlive the read: a read the caller gave up
// on runs on to its end and keeps its permit until then.
template <typename Read>
std::invoke_result_t<Read&> run(const lifecycle::Lifecycle& lifecycle, Read read) {
  using Outcome = std::invoke_result_t<Read&>;
  auto admitted = lifecycle.admitting();
  if (!admitted) {
    return base::fail(conflict_error());
  }
  const std::uint64_t word = *admitted;
  std::optional<base::Semaphore::Permit> permit = reads().try_acquire_for(base::scaled(kSlotWait));
  if (!permit) {
    return base::fail(busy_error());
  }
  auto task = base::blocking_pool().submit(
      [permit = std::move(*permit), word, read = std::move(read), &lifecycle]() mutable -> Outcome {
        // Held by this body, so the slot frees when the read ends, also by an exception.
        const base::Semaphore::Permit held = std::move(permit);
        if ((word & lifecycle::kPhaseBits) != 0 || lifecycle.load() != word) {
          return base::fail(conflict_error());
        }
        Outcome outcome = read();
        if (lifecycle.load() != word) {
          return base::fail(conflict_error());
        }
        return outcome;
      });
  switch (task.wait_for(base::scaled(kResultWait))) {
    case base::WaitStatus::TimedOut:
      return base::fail(timeout_error());
    case base::WaitStatus::Abandoned:
      return base::fail(interrupted_error());
    case base::WaitStatus::Ready:
      break;
  }
  return std::move(*task.take());
}

// `ui_read::run` against the process's lifecycle word.
template <typename Read>
std::invoke_result_t<Read&> run(Read read) {
  return run(lifecycle::PROCESS_LIFECYCLE, std::move(read));
}

}  // namespace quorvine::ui_read
