/*
 * Hands out a fixed number of read permits and runs delayed callbacks on one background thread. A
 * request gets a permit at once or joins a queue with a deadline on the timer; a held Slot that is
 * destroyed or overwritten passes its permit to the head of the queue, or back to the free count
 * if nobody waits. Whoever takes a waiter off the list under the mutex owns its callback, so a
 * grant and an expiry cannot both answer it.
 */
#include "lifecycle/ui_read.hpp"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quorvine::ui_read {
namespace detail {
Slot grant_slot();
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// One thread that fires the guard's deadlines in order; it holds no caller while it waits.
class Timer {
 public:
  void after(std::chrono::nanoseconds delay, std::function<void()> fire) {
    {
      const std::lock_guard lock(mutex_);
      due_.emplace(Clock::now() + delay, std::move(fire));
      if (!started_) {
        started_ = true;
        // Never joined: the timer lives as long as the process.
        std::thread([this] { run(); }).detach();
      }
    }
    // The new entry may be due before the one the thread sleeps for, so it is woken to look at the
    // head of the map again.
    changed_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      if (first->first > Clock::now()) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> fire = std::move(first->second);
      due_.erase(first);
      // Unlocked while the callback runs, so that it can call after() itself; the entry is already
      // out of the map and cannot fire twice. A slow callback delays the later deadlines.
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool started_ = false;
};

Timer& timer() {
  // Never destroyed: its thread runs until the process ends.
  static Timer* const TIMER = new Timer();
  return *TIMER;
}

// `run::READS`: the permits and the callers waiting for one, longest-waiting first.
class Slots {
 public:
  void request(std::chrono::nanoseconds wait, std::function<void(detail::Slot)> granted) {
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(mutex_);
      if (free_ > 0 && waiting_.empty()) {
        --free_;
        id = 0;
      } else {
        // Ids start at 1, which leaves 0 to mean that the permit was granted at once.
        id = ++next_id_;
        waiting_.push_back(Waiter{id, std::move(granted)});
      }
    }
    if (id == 0) {
      granted(detail::grant_slot());
      return;
    }
    // The waiter may have been served before this deadline is set or fires; expire() then finds no
    // such id and does nothing.
    timer().after(wait, [this, id] { expire(id); });
  }

  void release() {
    std::function<void(detail::Slot)> next;
    {
      const std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        ++free_;
      } else {
        // The permit changes hands without touching free_: with four out and one caller waiting,
        // free_ stays 0 and four are still out.
        next = std::move(waiting_.front().granted);
        waiting_.pop_front();
      }
    }
    if (next) {
      // Called without the mutex, because a Slot dropped inside the callback comes back into
      // release() and would lock it again.
      next(detail::grant_slot());
    }
  }

  std::size_t free() const {
    const std::lock_guard lock(mutex_);
    return free_;
  }

 private:
  struct Waiter {
    std::uint64_t id;
    std::function<void(detail::Slot)> granted;
  };

  void expire(std::uint64_t id) {
    std::function<void(detail::Slot)> refused;
    {
      const std::lock_guard lock(mutex_);
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->id == id) {
          refused = std::move(it->granted);
          waiting_.erase(it);
          break;
        }
      }
    }
    if (refused) {
      refused(detail::Slot());
    }
  }

  mutable std::mutex mutex_;
  std::size_t free_ = kReadPermits;
  std::list<Waiter> waiting_;
  std::uint64_t next_id_ = 0;
};

Slots& slots() {
  // Never destroyed: an abandoned read may still return its permit while the process exits.
  static Slots* const READS = new Slots();
  return *READS;
}

}  // namespace

namespace detail {

// Does no counting itself: call it only once a permit has been taken from free_ or from a finished
// read, or there would be more slots than permits.
Slot grant_slot() {
  return Slot(true);
}

Slot& Slot::operator=(Slot&& other) noexcept {
  // Without this test, a slot assigned to itself would return its permit and still count as held.
  if (this != &other) {
    if (held_) {
      slots().release();
    }
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

Slot::~Slot() {
  if (held_) {
    slots().release();
  }
}

void request_slot(std::chrono::nanoseconds wait, std::function<void(Slot)> granted) {
  slots().request(wait, std::move(granted));
}

void after(std::chrono::nanoseconds delay, std::function<void()> fire) {
  timer().after(delay, std::move(fire));
}

}  // namespace detail

std::size_t free_slots() {
  return slots().free();
}

AppErrorDto conflict_error() {
  return AppError::conflict(std::string(lifecycle::kChangedText)).dto();
}

AppErrorDto busy_error() {
  return AppError::runtime(std::string(kBusyText)).dto();
}

AppErrorDto timeout_error() {
  return AppError::runtime(std::string(kTimeoutText)).dto();
}

AppErrorDto interrupted_error() {
  return AppError::runtime(std::string(kInterruptedText)).dto();
}

}  // namespace quorvine::ui_read
