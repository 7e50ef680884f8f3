/*
 * Provides blocking waits built on condition variables: a stoppable sleep, a counting semaphore
 * and a notifier with single and broadcast wake-ups. Semaphore and notifier counters change only
 * under their object's mutex, and waiters are signalled after it is unlocked. Blocking calls open
 * a WaitScope before they lock. The process-wide time factor acts only through scaled(); the waits
 * take their durations as given.
 */
#include "base/sync.hpp"

#include <atomic>
#include <cassert>

namespace quorvine::base {
namespace {

std::atomic<double>& time_scale() {
  static std::atomic<double> factor{1.0};
  return factor;
}

}  // namespace

std::chrono::nanoseconds scaled(std::chrono::nanoseconds design) {
  const double factor = time_scale().load(std::memory_order_relaxed);
  // Returning early keeps the exact count, since a double holds whole nanoseconds exactly only up
  // to 2^53, about 104 days. With a factor of 0.5, 10 ms becomes 5 ms.
  if (factor == 1.0) {
    return design;
  }
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(design.count()) * factor));
}

TimeScaleForTest::TimeScaleForTest(double factor)
    : previous_(time_scale().exchange(factor, std::memory_order_relaxed)) {
  assert(factor > 0);
}

TimeScaleForTest::~TimeScaleForTest() {
  time_scale().store(previous_, std::memory_order_relaxed);
}

bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) {
  const WaitScope waiting;
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  // Only the stop request or the time-out end this wait.
  never_notified.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// ---- Semaphore ----

void Semaphore::Permit::release() {
  if (owner_ != nullptr) {
    // Clearing the owner first makes a second release do nothing.
    std::exchange(owner_, nullptr)->give_back();
  }
}

Semaphore::Permit Semaphore::acquire() {
  const WaitScope waiting;
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return available_ > 0; });
  --available_;
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  const std::lock_guard lock(mutex_);
  if (available_ == 0) {
    return std::nullopt;
  }
  --available_;
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire_for(std::chrono::nanoseconds timeout) {
  const WaitScope waiting;
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, timeout, [&] { return available_ > 0; })) {
    return std::nullopt;
  }
  --available_;
  return Permit(this);
}

std::size_t Semaphore::available() const {
  const std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::give_back() {
  {
    const std::lock_guard lock(mutex_);
    ++available_;
  }
  freed_.notify_one();
}

// ---- Notify ----

void Notify::notify_one() {
  {
    const std::lock_guard lock(mutex_);
    // With two waiters and one wake-up handed out, this hands out the second; a further call sets
    // stored_, which keeps a single wake-up however many calls follow.
    if (waiters_ > handed_out_) {
      ++handed_out_;
    } else {
      stored_ = true;
    }
  }
  changed_.notify_all();
}

void Notify::notify_all() {
  {
    const std::lock_guard lock(mutex_);
    ++broadcasts_;
  }
  changed_.notify_all();
}

bool Notify::wait_for(std::stop_token stop, std::chrono::nanoseconds timeout) {
  const WaitScope waiting;
  std::unique_lock lock(mutex_);
  if (stored_) {
    stored_ = false;
    return true;
  }
  // Only broadcasts after this snapshot end the wait; earlier ones are not remembered.
  const std::uint64_t broadcasts = broadcasts_;
  ++waiters_;
  const bool woken = changed_.wait_for(
      lock, stop, timeout, [&] { return broadcasts_ != broadcasts || handed_out_ > 0; });
  --waiters_;
  if (woken && broadcasts_ == broadcasts) {
    --handed_out_;
    return true;
  }
  // A single wake-up meant for a waiter that has left is kept for the next wait.
  if (handed_out_ > waiters_) {
    --handed_out_;
    stored_ = true;
  }
  return woken;
}

}  // namespace quorvine::base
