#pragma once
// Waiting primitives shared by threads: a semaphore with timed acquisition, a notification, a
// watched value, a one-shot result, stop-aware sleeps, and the scale applied to design durations.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace quorvine::base {

// ---- time constants ----

// A duration of the design as it is waited for in this process: unchanged in the product, scaled
// down while a TimeScaleForTest is alive so that tests of time-outs run in milliseconds, or up
// where a test that expects success must not depend on how loaded the machine is.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds design);

// Scales every `scaled` duration by `factor` (> 0) for its lifetime.
class TimeScaleForTest {
 public:
  explicit TimeScaleForTest(double factor);
  ~TimeScaleForTest();
  TimeScaleForTest(const TimeScaleForTest&) = delete;
  TimeScaleForTest& operator=(const TimeScaleForTest&) = delete;

 private:
  double previous_;
};

// ---- waits on a pool's workers ----

// Held around a wait that can last (the network, a child process, a timer, another thread): a
// worker of a pool that lends (the worker pool) hands its place to another thread meanwhile, so
// that work queued behind it starts at once. Costs nothing on other threads; nested scopes count
// once. Defined with the pools.
class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  bool lent_ = false;
};

// ---- stop-aware sleeping ----

// Sleeps for `duration` unless a stop is requested first. Returns false when woken by the stop.
bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration);

// ---- semaphore ----

// A counting semaphore whose permits are values: a permit is returned when the last owner of the
// Permit object lets it go, so it can travel with the work it guards.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return owner_ != nullptr; }
    void release();

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Permit acquire();
  std::optional<Permit> try_acquire();
  // Waits at most `timeout` for a permit.
  std::optional<Permit> try_acquire_for(std::chrono::nanoseconds timeout);

  std::size_t available() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t available_;
};

// ---- notification ----

// Wakes a waiting loop. `notify_one` wakes one waiter, or, with nobody waiting, lets the next wait
// return at once (one stored wake-up at most); `notify_all` wakes everyone waiting now.
class Notify {
 public:
  void notify_one();
  void notify_all();

  // True when notified; false after `timeout` or when a stop was requested.
  bool wait_for(std::stop_token stop, std::chrono::nanoseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool stored_ = false;
  std::uint64_t broadcasts_ = 0;
  std::size_t waiters_ = 0;
  std::size_t handed_out_ = 0;  // single wake-ups given to current waiters, not yet taken
};

// ---- watched value ----

// A value with a version that rises on every change; readers wait for a version newer than the
// one they saw.
template <typename T>
class Watch {
 public:
  struct Seen {
    T value;
    std::uint64_t version;
  };

  explicit Watch(T initial) : value_(std::move(initial)) {}

  Seen get() const {
    const std::lock_guard lock(mutex_);
    return Seen{value_, version_};
  }

  void set(T value) {
    {
      const std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    changed_.notify_all();
  }

  // The value once its version is above `seen_version`; nothing after `timeout` or on a stop.
  std::optional<Seen> wait_newer(std::uint64_t seen_version, std::stop_token stop,
                                 std::chrono::nanoseconds timeout) const {
    const WaitScope waiting;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, stop, timeout, [&] { return version_ > seen_version; })) {
      return std::nullopt;
    }
    return Seen{value_, version_};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  T value_;
  std::uint64_t version_ = 0;
};

// ---- one-shot results ----

// How a wait for a task's result ended.
enum class WaitStatus {
  Ready,      // the task delivered its result
  Abandoned,  // the task ended without a result (it threw, or was never run)
  TimedOut,   // the caller stopped waiting; the task goes on
};

namespace detail {

template <typename T>
struct SharedResult {
  std::mutex mutex;
  std::condition_variable_any done_changed;
  bool done = false;
  std::optional<T> value;
  std::string failure;
};

}  // namespace detail

template <typename T>
class Promise;

// The receiving end of a task's result. Giving up on it never stops the task.
template <typename T>
class Future {
 public:
  Future() = default;

  bool valid() const { return state_ != nullptr; }

  WaitStatus wait() const {
    const WaitScope waiting;
    std::unique_lock lock(state_->mutex);
    state_->done_changed.wait(lock, [&] { return state_->done; });
    return status_locked();
  }

  WaitStatus wait_for(std::chrono::nanoseconds timeout) const {
    const WaitScope waiting;
    std::unique_lock lock(state_->mutex);
    if (!state_->done_changed.wait_for(lock, timeout, [&] { return state_->done; })) {
      return WaitStatus::TimedOut;
    }
    return status_locked();
  }

  // As wait_for, but also gives up (TimedOut) as soon as `stop` is requested.
  WaitStatus wait_for(std::stop_token stop, std::chrono::nanoseconds timeout) const {
    const WaitScope waiting;
    std::unique_lock lock(state_->mutex);
    if (!state_->done_changed.wait_for(lock, stop, timeout, [&] { return state_->done; })) {
      return WaitStatus::TimedOut;
    }
    return status_locked();
  }
  // The result after a wait returned Ready; empty otherwise or when already taken.
  std::optional<T> take() {
    const std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // Why the task ended without a result.
  std::string failure() const {
    const std::lock_guard lock(state_->mutex);
    return state_->failure;
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::SharedResult<T>> state) : state_(std::move(state)) {}

  WaitStatus status_locked() const {
    return state_->value.has_value() || state_->failure.empty() ? WaitStatus::Ready
                                                                : WaitStatus::Abandoned;
  }

  std::shared_ptr<detail::SharedResult<T>> state_;
};

// The delivering end. Dropped without a result, it reports the task as abandoned.
template <typename T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::SharedResult<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&&) noexcept = default;
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() {
    if (state_) {
      abandon("task dropped before it ran");
    }
  }

  Future<T> future() const { return Future<T>(state_); }

  void set_value(T value) { finish(std::move(value), {}); }
  void abandon(std::string why) {
    finish(std::nullopt, why.empty() ? std::string("task failed") : std::move(why));
  }

 private:
  void finish(std::optional<T> value, std::string failure) {
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->done) {
        return;
      }
      state_->done = true;
      state_->value = std::move(value);
      state_->failure = std::move(failure);
    }
    state_->done_changed.notify_all();
  }

  std::shared_ptr<detail::SharedResult<T>> state_;
};

}  // namespace quorvine::base
