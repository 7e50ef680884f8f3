#pragma once
// A running subscription task (import, refresh or quota check): its progress and its cancellation.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/uuid.hpp"
#include "store/error.hpp"
#include "store/subscription_progress.hpp"

namespace quorvine::subscription_task {

inline constexpr std::string_view kCancelledMessage = "订阅任务已取消";
inline constexpr std::string_view kCancellingMessage = "正在取消订阅任务";

// A running import, refresh or quota check: its progress snapshot and its cancellation, shared by
// the registry, the operation and whatever waits on its behalf.
class Task {
 public:
  // Told of every change, outside the task's lock (the page's event).
  using Listener = std::function<void(const Snapshot&)>;

  Task(base::Uuid id, std::string operation, std::optional<base::Uuid> profile_id,
       Listener listener = {})
      : created_(std::chrono::steady_clock::now()), listener_(std::move(listener)) {
    snapshot_.id = id;
    snapshot_.operation = std::move(operation);
    snapshot_.profile_id = profile_id;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Moves a live task to `next` with that phase's message; a final task stays as it is.
  void phase(Phase next) {
    update([next](Snapshot& snapshot) {
      snapshot.phase = next;
      snapshot.message = std::string(message(next));
    });
  }

  // True when this call requested cancellation; only a live task that still allows it does.
  bool cancel() {
    {
      const std::lock_guard lock(mutex_);
      if (!snapshot_.can_cancel || is_final(snapshot_.phase)) {
        return false;
      }
      cancelled_ = true;
      snapshot_.can_cancel = false;
      ++snapshot_.sequence;
      snapshot_.message = std::string(kCancellingMessage);
    }
    cancelled_changed_.notify_all();
    return true;
  }

  bool cancelled() const {
    const std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // SUBSCRIPTION_ERROR "订阅任务已取消" once cancellation was requested.
  Status check() const {
    if (cancelled()) {
      return fail(AppError::subscription(std::string(kCancelledMessage)));
    }
    return {};
  }

  // Ends cancellability: a cancellation either came before (and is reported) or never comes.
  Status begin_commit() {
    {
      const std::lock_guard lock(mutex_);
      if (cancelled_) {
        return fail(AppError::subscription(std::string(kCancelledMessage)));
      }
      snapshot_.can_cancel = false;
    }
    phase(Phase::Committing);
    return {};
  }

  // Waits at most `timeout` for cancellation; true when it was requested.
  bool wait_for_cancellation(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cancelled_changed_.wait_for(lock, timeout, [this] { return cancelled_; });
  }

  // A copy; a live task's elapsed time is taken now.
  Snapshot snapshot() const {
    const std::lock_guard lock(mutex_);
    Snapshot copy = snapshot_;
    if (!is_final(copy.phase)) {
      copy.elapsed_ms = elapsed_ms();
    }
    return copy;
  }

 private:
  template <typename Change>
  void update(Change change) {
    Snapshot sent;
    {
      const std::lock_guard lock(mutex_);
      if (is_final(snapshot_.phase)) {
        return;
      }
      change(snapshot_);
      ++snapshot_.sequence;
      snapshot_.elapsed_ms = elapsed_ms();
      sent = snapshot_;
    }
    if (listener_) {
      listener_(sent);
    }
  }

  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - created_)
                                          .count());
  }

  const std::chrono::steady_clock::time_point created_;
  const Listener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cancelled_changed_;
  Snapshot snapshot_;       // under mutex_
  bool cancelled_ = false;  // under mutex_; set once, never cleared
};

}  // namespace quorvine::subscription_task
