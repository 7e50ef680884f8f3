#pragma once
// The source of the current time, replaceable in tests of behaviour that depends on elapsed time.

#include <chrono>
#include <mutex>

#include "base/time.hpp"

namespace quorvine::base {

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time in UTC; it may jump when the system time is changed.
  virtual Timestamp now() const = 0;
  // Monotonic time, for measuring intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // The real clock of the process.
  static const Clock& system();
};

// A clock that moves only when told to.
class ManualClockForTest final : public Clock {
 public:
  explicit ManualClockForTest(Timestamp start);

  Timestamp now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // Moves wall and steady time forward together; `by` must not be negative, as steady time never
  // goes back.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall time only, like a change of the system time.
  void set(Timestamp wall);

 private:
  mutable std::mutex mutex_;
  Timestamp wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace quorvine::base
