#include "base/clock.hpp"

#include <cassert>

namespace quorvine::base {
namespace {

// Far from the zero point, so that a default-constructed time point reads as long ago.
constexpr std::chrono::hours kManualSteadyOrigin{24 * 365};

class SystemClock final : public Clock {
 public:
  Timestamp now() const override { return now_utc(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& Clock::system() {
  // Never destroyed, so it stays usable from other static destructors and detached threads.
  static const Clock* const clock = new SystemClock();
  return *clock;
}

ManualClockForTest::ManualClockForTest(Timestamp start)
    : wall_(start), steady_(std::chrono::steady_clock::time_point{} + kManualSteadyOrigin) {}

Timestamp ManualClockForTest::now() const {
  const std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClockForTest::steady_now() const {
  const std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClockForTest::advance(std::chrono::nanoseconds by) {
  assert(by >= std::chrono::nanoseconds::zero());
  const std::lock_guard lock(mutex_);
  wall_ += by;
  steady_ += by;
}

void ManualClockForTest::set(Timestamp wall) {
  const std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace quorvine::base
