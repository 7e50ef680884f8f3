#pragma once
// Subscription tasks (import, refresh or quota check): the registry, each task's progress and
// outcome, and its cancellation, which every wait of the operation races against.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "base/uuid.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "store/subscription_progress.hpp"

namespace quorvine::subscription_task {

inline constexpr std::string_view kCancelledMessage = "订阅任务已取消";
inline constexpr std::string_view kCancellingMessage = "正在取消订阅任务";
inline constexpr std::string_view kTaskIdTaken = "任务编号已使用，请重新发起";
inline constexpr std::string_view kAlreadyRunning = "该订阅已有任务正在运行";
inline constexpr std::string_view kTooManyTasks = "订阅任务较多，请稍后重试";
inline constexpr std::size_t kMaxTasks = 32;

// How a wait raced against cancellation ended.
enum class WaitOutcome {
  Ready,      // the value arrived
  Cancelled,  // cancellation was requested first (or at the same moment)
  TimedOut,   // the time-out passed; the work goes on unobserved
  Abandoned,  // the work ended without a value
};

template <typename T>
struct Waited {
  WaitOutcome outcome = WaitOutcome::Abandoned;
  std::optional<T> value;
};

// The log line of an update: "subscription task=… operation=… phase=… … cause=…".
std::string log_line(const Snapshot& snapshot);

// The category written to `errorKind` for a failure.
std::string error_category(const AppError& error);

// A running import, refresh or quota check: its progress snapshot and its cancellation, shared by
// the registry, the operation and whatever waits on its behalf.
class Task {
 public:
  // Told of every change, outside the task's lock (the page's event). A throwing listener is
  // ignored: the task is updated all the same.
  using Listener = std::function<void(const Snapshot&)>;

  Task(base::Uuid id, std::string operation, std::optional<base::Uuid> profile_id,
       Listener listener = {}, const base::Clock& clock = base::Clock::system());
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // ---- updates; each is ignored once the task is final ----

  // Moves a live task to `next` with that phase's message.
  void phase(Phase next);
  // Records the download path label; the message stays.
  void path(std::string label);
  // Begins an HTTP attempt: connecting, one more attempt, no status, advice or bytes yet.
  void request();
  void response(std::uint16_t status);
  void retry_after(std::uint64_t seconds);
  void bytes(std::uint64_t count);

  // Ends the task: completed without an error, cancelled with one after a cancellation request,
  // failed otherwise.
  void finish(const std::optional<AppError>& error);
  // Ends the task with `error` and returns the page's record of it, with the path, the attempts,
  // the time spent and the server's advice.
  AppErrorDto error_dto(const AppError& error);

  // ---- cancellation ----

  // True when this call requested cancellation; only a live task that still allows it does.
  bool cancel();
  bool cancelled() const;
  // SUBSCRIPTION_ERROR "订阅任务已取消" once cancellation was requested.
  Status check() const;
  // Ends cancellability: a cancellation either came before (and is reported) or never comes.
  Status begin_commit();
  // Requested once cancellation is requested; lets a transfer or a wait stop at once.
  std::stop_token cancellation() const { return stop_.get_token(); }
  // Waits at most `timeout` for cancellation; true when it was requested.
  bool wait_for_cancellation(std::chrono::nanoseconds timeout) const;

  // Waits for `future` at most `timeout`, giving up at once on cancellation. Cancellation wins a
  // tie; the future is then left to finish unobserved.
  template <typename T>
  Waited<T> wait(base::Future<T>& future, std::chrono::nanoseconds timeout) const {
    const std::stop_token stop = cancellation();
    const base::WaitStatus status = future.wait_for(stop, timeout);
    if (stop.stop_requested()) {
      return {WaitOutcome::Cancelled, std::nullopt};
    }
    switch (status) {
      case base::WaitStatus::Ready:
        return {WaitOutcome::Ready, future.take()};
      case base::WaitStatus::TimedOut:
        return {WaitOutcome::TimedOut, std::nullopt};
      case base::WaitStatus::Abandoned:
        break;
    }
    return {WaitOutcome::Abandoned, std::nullopt};
  }

  // A copy; a live task's elapsed time is taken now.
  Snapshot snapshot() const;
  const base::Uuid& id() const { return id_; }

 private:
  friend class TaskManager;

  template <typename Change>
  void update(Change change);
  void publish(const Snapshot& sent) const;
  std::uint64_t elapsed_ms() const;
  bool live_with(std::string_view operation, const std::optional<base::Uuid>& profile_id) const;

  const base::Uuid id_;
  const base::Clock& clock_;
  const std::chrono::steady_clock::time_point created_;
  const Listener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cancelled_changed_;
  std::stop_source stop_;   // requested together with cancelled_
  Snapshot snapshot_;       // under mutex_
  bool cancelled_ = false;  // under mutex_; set once, never cleared
};

// The application's subscription tasks: at most 32, finished ones kept, readable, until room is
// needed for a new one.
class TaskManager {
 public:
  explicit TaskManager(const base::Clock& clock = base::Clock::system()) : clock_(clock) {}

  // A new task, or CONFLICT when the id is taken, the same operation on the same profile is still
  // running, or 32 tasks are live.
  Result<std::shared_ptr<Task>> start(std::optional<base::Uuid> task_id, std::string operation,
                                      std::optional<base::Uuid> profile_id,
                                      Task::Listener listener = {});
  std::shared_ptr<Task> get(const base::Uuid& id) const;

  // Cancels every live task and refuses every later start with `refusal`: once the application
  // ends, no download goes on and none begins.
  void close(AppError refusal);
  // Waits at most `timeout` for every task to reach its final phase; true when all have.
  bool wait_settled(std::chrono::nanoseconds timeout) const;

 private:
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Task>> tasks_;  // in order of creation
  std::optional<AppError> closed_;            // the refusal of every start after close()
};

// Argument of `subscription_task_status` and `cancel_subscription_task`.
struct TaskIdArgs {
  base::Uuid task_id;
};

inline auto record_table(record::Tag<TaskIdArgs>) {
  return record::table<TaskIdArgs>("TaskIdArgs", record::required("taskId", &TaskIdArgs::task_id));
}

// `subscription_task_status`: the task's snapshot, or none when no task has that id.
std::optional<Snapshot> subscription_task_status(const TaskManager& tasks, const TaskIdArgs& args);

// `cancel_subscription_task`: true when cancellation was requested now.
bool cancel_subscription_task(const TaskManager& tasks, const TaskIdArgs& args);

}  // namespace quorvine::subscription_task
