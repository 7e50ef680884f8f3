/*
 * Tracks subscription work as tasks, each with one snapshot guarded by a mutex. Phase and progress
 * calls edit that snapshot, raise its sequence, then log it and hand a copy to the listener after
 * unlocking; finish writes the final phase, after which such edits are dropped. Cancelling and
 * committing exclude each other under the same mutex, so whichever comes first wins. The manager
 * keeps a bounded list of tasks, refuses duplicates of live work, and on closing refuses new tasks
 * and cancels the registered ones, after which wait_settled polls until all are final.
 */
#include "guard/subscription_task.hpp"

#include <algorithm>
#include <string>

#include "store/app_log.hpp"
#include "store/known_secrets.hpp"
#include "store/subscription_message.hpp"

namespace quorvine::subscription_task {
namespace {

// Writes Some(404) for a present value and None for an absent one, so a field keeps its place in
// the log line either way.
template <typename T, typename Show>
std::string optional_text(const std::optional<T>& value, Show show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::string failure_phase_text(const std::optional<Phase>& phase) {
  return optional_text(phase, [](Phase value) { return std::string(log_name(value)); });
}

// Chooses the user's text by error kind. The remembered phase, the one the task was in when it
// failed, matters only for Runtime errors: Validating has its own text, and other phases fall
// through to the general one at the end.
std::string failed_message(const AppError& error, Phase remembered) {
  using Kind = AppError::Kind;
  switch (error.kind()) {
    case Kind::InvalidInput:
      return "请检查订阅地址与下载路径设置：远程订阅需使用 HTTPS，本地代理端口需有效。";
    case Kind::NotFound:
      return "订阅或本地版本已变化，请刷新列表后重试。";
    case Kind::Conflict:
      return "配置状态正在变化，订阅未提交。请稍后重试；原有配置已保留。";
    case Kind::Subscription: {
      const auto shown = subscription::subscription_user_message(error.text());
      // Details are placed between title and description, and go through secret masking and then
      // sanitising first, because the result is shown to the user and sent to the listener.
      if (error.details()) {
        // What exactly failed, where the caller knew it (the line a profile stops reading at).
        return std::string(shown.title) + "：" +
               app_log::sanitize(known_secrets::mask(*error.details())) + "。" +
               std::string(shown.description);
      }
      return std::string(shown.title) + "。" + std::string(shown.description);
    }
    case Kind::Config:
      // What to change, when the profile's check could tell it.
      if (error.description()) {
        return "订阅已下载，但配置校验未通过：" +
               app_log::sanitize(known_secrets::mask(*error.description())) + "。原有配置未改变。";
      }
      return "订阅已下载，但配置校验未通过。请使用服务商的 Clash / Mihomo 格式；原有配置未改变。";
    case Kind::Runtime:
      if (remembered == Phase::Validating) {
        return "订阅已下载，但 Mihomo 校验未完成。请检查规则资源下载及本地核心；原有配置未改变。";
      }
      break;
    case Kind::Io:
      // The store's error names the file to look at.
      return "订阅提交未完成（" + error.text() + "），请检查本地存储或核心状态后重试。";
    default:
      break;
  }
  return "订阅提交未完成，请检查本地存储或核心状态后重试。";
}

// Works on the message text, first by HTTP prefix and then by word, so rewording a subscription
// message can move it to another category.
std::string subscription_category(std::string_view message) {
  auto contains = [&](std::string_view part) { return message.find(part) != std::string::npos; };
  if (message.starts_with("HTTP 401") || message.starts_with("HTTP 403")) {
    return "denied";
  }
  if (message.starts_with("HTTP 429")) {
    return "rate_limited";
  }
  if (message.starts_with("HTTP 5")) {
    return "server";
  }
  // Takes the statuses left over, such as HTTP 404. Placed above the narrower prefixes it would
  // swallow them.
  if (message.starts_with("HTTP ")) {
    return "http";
  }
  // The first matching row wins, so order matters: a message with both 规则资源 and 超时 is
  // validation_resources, not timeout.
  static constexpr std::pair<std::string_view, std::string_view> kByWord[] = {
      {"已取消", "cancelled"},
      {"规则资源", "validation_resources"},
      {"超时", "timeout"},
      {"域名解析", "dns"},
      {"握手中断", "tls_handshake"},
      {"安全连接", "tls"},
      {"连接意外中断", "interrupted"},
      {"服务器连接", "connection"},
      {"内容", "content"},
      {"格式", "content"},
      {"网页", "content"},
  };
  for (const auto& [word, category] : kByWord) {
    if (contains(word)) {
      return std::string(category);
    }
  }
  return "transport";
}

std::string_view path_text(std::string_view label) {
  if (label == "direct") {
    return "直连";
  }
  if (label == "local_proxy") {
    return "经指定本地代理";
  }
  if (label == "quorvine") {
    return "经 Quorvine 当前核心";
  }
  return "尚未确定下载路径";
}

// A cancelled task logs as Info, since the user's own stop is neither an error nor a warning.
app_log::LogLevel log_level(Phase phase) {
  if (phase == Phase::Failed) {
    return app_log::LogLevel::Error;
  }
  return phase == Phase::Retrying ? app_log::LogLevel::Warn : app_log::LogLevel::Info;
}

}  // namespace

// The user message is left out of the line; the error shows only as its code, failure phase and
// category.
std::string log_line(const Snapshot& s) {
  auto number = [](auto value) { return std::to_string(value); };
  return "subscription task=" + s.id.to_string() + " operation=" + s.operation +
         " phase=" + std::string(log_name(s.phase)) + " path=" + s.path +
         " attempt=" + std::to_string(s.attempt) +
         " status=" + optional_text(s.http_status, number) + " bytes=" + std::to_string(s.bytes) +
         " elapsed_ms=" + std::to_string(s.elapsed_ms) +
         " code=" + optional_text(s.error_code, quoted) +
         " failure_phase=" + failure_phase_text(s.failure_phase) +
         " cause=" + optional_text(s.error_kind, quoted);
}

// Becomes the snapshot's error_kind, logged as cause. Only Subscription errors are divided
// further, by their text.
std::string error_category(const AppError& error) {
  using Kind = AppError::Kind;
  switch (error.kind()) {
    case Kind::InvalidInput:
      return "input";
    case Kind::NotFound:
    case Kind::Io:
      return "storage";
    case Kind::Conflict:
      return "conflict";
    case Kind::Config:
      return "configuration";
    case Kind::Subscription:
      return subscription_category(error.text());
    default:
      return "runtime";
  }
}

// ---- Task ----

Task::Task(base::Uuid id, std::string operation, std::optional<base::Uuid> profile_id,
           Listener listener, const base::Clock& clock)
    : id_(id), clock_(clock), created_(clock.steady_now()), listener_(std::move(listener)) {
  snapshot_.id = id;
  snapshot_.operation = std::move(operation);
  snapshot_.profile_id = profile_id;
}

// Runs the change with the mutex held, so it may touch the snapshot but must not call Task methods
// that lock again. Calls arriving after the final phase are ignored silently, which keeps a late
// progress report from altering the outcome.
template <typename Change>
void Task::update(Change change) {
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
  // Sent after unlocking, so a listener may read or cancel the task without deadlock. Two threads'
  // sends can therefore cross; the sequence number tells which copy is newer.
  publish(sent);
}

void Task::publish(const Snapshot& sent) const {
  app_log::record(log_level(sent.phase), app_log::LogSource::SubscriptionTask, log_line(sent));
  if (listener_) {
    try {
      listener_(sent);
    } catch (...) {
      // An event that cannot be sent changes nothing about the task.
    }
  }
}

// Final phases go through finish instead, which also clears can_cancel and fills in the error
// fields.
void Task::phase(Phase next) {
  update([next](Snapshot& s) {
    s.phase = next;
    s.message = std::string(message(next));
  });
}

void Task::path(std::string label) {
  update([&label](Snapshot& s) { s.path = std::move(label); });
}

// Begins one more attempt and clears what the previous response left behind, so a retry does not
// show an old status, waiting time or byte count.
void Task::request() {
  update([](Snapshot& s) {
    s.phase = Phase::Connecting;
    s.message = std::string(message(Phase::Connecting));
    // The count stops at 255, the top of an 8-bit number, instead of wrapping to 0.
    if (s.attempt < UINT8_MAX) {
      ++s.attempt;
    }
    s.http_status.reset();
    s.retry_after_seconds.reset();
    s.bytes = 0;
  });
}

void Task::response(std::uint16_t status) {
  update([status](Snapshot& s) { s.http_status = status; });
}

void Task::retry_after(std::uint64_t seconds) {
  update([seconds](Snapshot& s) { s.retry_after_seconds = seconds; });
}

// Replaces the figure rather than adding to it, so callers pass the running total of the current
// attempt.
void Task::bytes(std::uint64_t count) {
  update([count](Snapshot& s) { s.bytes = count; });
}

// The first call settles the outcome and later ones change nothing.
void Task::finish(const std::optional<AppError>& error) {
  Snapshot sent;
  {
    const std::lock_guard lock(mutex_);
    if (is_final(snapshot_.phase)) {
      return;
    }
    // Saved before the phase is overwritten; it selects the failure text and is kept as
    // failure_phase.
    const Phase remembered = snapshot_.phase;
    snapshot_.can_cancel = false;
    // No error means Completed even if a cancellation was accepted meanwhile. With an error, an
    // accepted cancellation decides for Cancelled, whatever the error's kind.
    if (!error) {
      snapshot_.phase = Phase::Completed;
      snapshot_.message = std::string(message(Phase::Completed));
    } else if (cancelled_) {
      snapshot_.phase = Phase::Cancelled;
      snapshot_.message = std::string(message(Phase::Cancelled));
    } else {
      snapshot_.phase = Phase::Failed;
      snapshot_.message = failed_message(*error, remembered);
    }
    // Filled in for cancelled tasks too, so their log line shows the phase they were stopped in.
    if (error) {
      snapshot_.error_code = std::string(error->code());
      snapshot_.failure_phase = remembered;
      snapshot_.error_kind = error_category(*error);
    }
    ++snapshot_.sequence;
    snapshot_.elapsed_ms = elapsed_ms();
    sent = snapshot_;
  }
  publish(sent);
}

// Finishes the task first so that the text is built from a settled snapshot. If the task had
// already ended, the message is the earlier outcome's, while the remaining fields start from the
// error passed in. Seconds are cut, not rounded: 1999 ms reads as 1.
AppErrorDto Task::error_dto(const AppError& error) {
  finish(error);
  AppErrorDto dto = error.dto();
  const Snapshot s = snapshot();
  std::string text = s.message + " 路径：" + std::string(path_text(s.path)) + "；已请求 " +
                     std::to_string(s.attempt) + " 次，耗时 " +
                     std::to_string(s.elapsed_ms / 1000) + " 秒。";
  if (s.retry_after_seconds) {
    text += " 服务商建议等待 " + std::to_string(*s.retry_after_seconds) + " 秒后再试。";
  }
  const bool was_cancelled = cancelled();
  dto.message = text;
  dto.user_message.title = was_cancelled ? "订阅任务已取消" : "订阅任务未完成";
  dto.user_message.description = text;
  dto.user_message.action = "subscriptions";
  dto.user_message.details =
      "任务 " + s.id.to_string() + "；阶段 " + failure_phase_text(s.failure_phase) + "；" + text;
  // A deliberate stop is not offered for retry; otherwise the error's own retryable value stands.
  if (was_cancelled) {
    dto.retryable = false;
  }
  return dto;
}

// Records the request and wakes waiters, but leaves the phase alone: the task becomes final only
// when finish is called. Returns false when a cancellation was already accepted, the commit has
// begun or the task is final. Nothing is published here.
bool Task::cancel() {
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
  // Done after unlocking, because stop callbacks run on this thread inside request_stop and may
  // need the task's mutex.
  stop_.request_stop();
  cancelled_changed_.notify_all();
  return true;
}

bool Task::cancelled() const {
  const std::lock_guard lock(mutex_);
  return cancelled_;
}

Status Task::check() const {
  if (cancelled()) {
    return fail(AppError::subscription(std::string(kCancelledMessage)));
  }
  return {};
}

// The point of no return. Testing for cancellation and clearing can_cancel under one lock means a
// cancel arrives either before, and the commit is refused, or after, and the cancel is declined.
Status Task::begin_commit() {
  {
    const std::lock_guard lock(mutex_);
    if (cancelled_) {
      return fail(AppError::subscription(std::string(kCancelledMessage)));
    }
    snapshot_.can_cancel = false;
  }
  // Outside the block above because phase takes the same mutex.
  phase(Phase::Committing);
  return {};
}

// Returns true at once if already cancelled, and false only after the whole timeout; the predicate
// absorbs spurious wake-ups.
bool Task::wait_for_cancellation(std::chrono::nanoseconds timeout) const {
  const base::WaitScope waiting;
  std::unique_lock lock(mutex_);
  return cancelled_changed_.wait_for(lock, timeout, [this] { return cancelled_; });
}

Snapshot Task::snapshot() const {
  const std::lock_guard lock(mutex_);
  Snapshot copy = snapshot_;
  // A live task's time is worked out at the moment of reading, while a final one keeps the
  // duration that finish recorded.
  if (!is_final(copy.phase)) {
    copy.elapsed_ms = elapsed_ms();
  }
  return copy;
}

// Takes no lock, so callers may already hold the mutex.
std::uint64_t Task::elapsed_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - created_)
          .count());
}

// Two absent profile ids compare equal, so two live tasks without a profile clash when their
// operation is the same.
bool Task::live_with(std::string_view operation,
                     const std::optional<base::Uuid>& profile_id) const {
  const std::lock_guard lock(mutex_);
  return !is_final(snapshot_.phase) && snapshot_.operation == operation &&
         snapshot_.profile_id == profile_id;
}

// ---- TaskManager ----

namespace {
// How often wait_settled looks again; tasks end within milliseconds of their cancellation.
constexpr std::chrono::milliseconds kSettlePoll{10};
}  // namespace

Result<std::shared_ptr<Task>> TaskManager::start(std::optional<base::Uuid> task_id,
                                                 std::string operation,
                                                 std::optional<base::Uuid> profile_id,
                                                 Task::Listener listener) {
  const base::Uuid id = task_id.value_or(base::Uuid::v4());
  // Held through the checks and the insertion, so two simultaneous starts cannot both pass with
  // the same id or the same work.
  const std::lock_guard lock(mutex_);
  if (closed_) {
    return fail(*closed_);
  }
  // An id stays taken as long as its task is listed, even after the task has finished.
  auto same_id = [&](const std::shared_ptr<Task>& task) { return task->id() == id; };
  if (std::any_of(tasks_.begin(), tasks_.end(), same_id)) {
    return fail(AppError::conflict(std::string(kTaskIdTaken)));
  }
  // Locks each task's mutex while the manager's is held; task code must not take them in the
  // opposite order.
  auto same_work = [&](const std::shared_ptr<Task>& task) {
    return task->live_with(operation, profile_id);
  };
  if (std::any_of(tasks_.begin(), tasks_.end(), same_work)) {
    return fail(AppError::conflict(std::string(kAlreadyRunning)));
  }
  // Finished tasks stay listed for status queries until room is needed. The first finished one
  // goes, the oldest registered since new tasks are appended; live tasks are never dropped.
  if (tasks_.size() >= kMaxTasks) {
    const auto finished = std::find_if(tasks_.begin(), tasks_.end(), [](const auto& task) {
      return is_final(task->snapshot().phase);
    });
    if (finished == tasks_.end()) {
      return fail(AppError::conflict(std::string(kTooManyTasks)));
    }
    tasks_.erase(finished);
  }
  auto task =
      std::make_shared<Task>(id, std::move(operation), profile_id, std::move(listener), clock_);
  tasks_.push_back(task);
  return task;
}

std::shared_ptr<Task> TaskManager::get(const base::Uuid& id) const {
  const std::lock_guard lock(mutex_);
  for (const auto& task : tasks_) {
    if (task->id() == id) {
      return task;
    }
  }
  return nullptr;
}

// The refusal is set and the list copied under one lock, so no task can slip in between and escape
// cancellation.
void TaskManager::close(AppError refusal) {
  std::vector<std::shared_ptr<Task>> registered;
  {
    const std::lock_guard lock(mutex_);
    closed_ = std::move(refusal);
    registered = tasks_;
  }
  // Cancelled without the manager's lock, since a cancellation can run stop callbacks.
  for (const auto& task : registered) {
    (void)task->cancel();  // declined by a final task and by one already committing
  }
}

// Looks before testing the deadline, so even a zero timeout gets one answer, and an empty list
// counts as settled.
bool TaskManager::wait_settled(std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (std::all_of(tasks_.begin(), tasks_.end(),
                      [](const auto& task) { return is_final(task->snapshot().phase); })) {
        return true;
      }
    }
    // One reading serves both the test and the pause: with 4 ms left it sleeps 4 ms, not the usual
    // 10.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    (void)base::sleep_for({}, std::min<std::chrono::nanoseconds>(kSettlePoll, deadline - now));
  }
}

// Gives none for an unknown id and also for a finished task already removed to make room.
std::optional<Snapshot> subscription_task_status(const TaskManager& tasks, const TaskIdArgs& args) {
  if (const auto task = tasks.get(args.task_id)) {
    return task->snapshot();
  }
  return std::nullopt;
}

// False covers both an unknown id and a task that declined the cancellation.
bool cancel_subscription_task(const TaskManager& tasks, const TaskIdArgs& args) {
  const auto task = tasks.get(args.task_id);
  return task != nullptr && task->cancel();
}

}  // namespace quorvine::subscription_task
