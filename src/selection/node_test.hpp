#pragma once
// Node test rounds: the nodes of the running configuration measured through the kernel's delay
// test, at most one round at a time, bound to the scope it was started for, followed by the page
// through its snapshot.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "guard/mutation_guard.hpp"
#include "kernel/mihomo_api.hpp"
#include "kernel/runtime_process.hpp"
#include "selection/node_selection.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::node_test {

enum class Kind : std::uint8_t { Manual, Ai };
enum class Phase : std::uint8_t { Running, Cancelling, Completed, Cancelled, Failed };

inline auto record_enum(record::Tag<Kind>) {
  return record::enumeration<Kind>("Kind", {{Kind::Manual, "manual"}, {Kind::Ai, "ai"}});
}

inline auto record_enum(record::Tag<Phase>) {
  return record::enumeration<Phase>("Phase", {{Phase::Running, "running"},
                                              {Phase::Cancelling, "cancelling"},
                                              {Phase::Completed, "completed"},
                                              {Phase::Cancelled, "cancelled"},
                                              {Phase::Failed, "failed"}});
}

// ---- limits and constants ----

inline constexpr std::chrono::seconds kManualDeadline{900};
inline constexpr std::chrono::seconds kAiDeadline{40};
inline constexpr std::chrono::milliseconds kScopeRecheckInterval{250};
inline constexpr std::size_t kProbesInFlight = 4;
inline constexpr std::string_view kManualTestUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kManualExpected = "204";
inline constexpr std::uint64_t kManualProbeTimeoutMs = 5'000;
inline constexpr std::string_view kAiTestUrl = "https://api.openai.com/v1/models";
inline constexpr std::string_view kAiExpected = "401";
inline constexpr std::uint64_t kAiProbeTimeoutMs = 8'000;
inline constexpr std::size_t kMaxProxyEntries = 20'000;
inline constexpr std::size_t kMaxGroupMembers = 100'000;
inline constexpr std::size_t kManualNodeLimit = 1'000;
inline constexpr std::size_t kAiNodeLimit = 10;
inline constexpr std::string_view kFailoverGroup = node_selection::kFailoverGroup;

inline constexpr std::string_view kRunningMessage = "正在测试延迟与连通性";
inline constexpr std::string_view kCompletedMessage =
    "测试完成；仅检查延迟与连通性，未主动改选节点";
inline constexpr std::string_view kCancelMessage = "已停止派发测试，正在结束在途请求";
inline constexpr std::string_view kDeadlineMessage =
    "达到本轮总时限，已保留完成结果，其余节点未测试";
inline constexpr std::string_view kScopeChangedMessage = "配置或核心状态已变化，本轮测试已结束";
inline constexpr std::string_view kInvalidatedMessage =
    "配置、选点方式或核心状态已变化，本轮测试已结束";
inline constexpr std::string_view kInterruptedMessage = "测试已中断，请重试";

inline constexpr std::string_view kNotAiModeMessage = "请先切换到 AI 代理模式，再检查节点";
inline constexpr std::string_view kKernelStoppedMessage =
    "请先启动核心，再测试节点；测试不会自动启动代理";
inline constexpr std::string_view kNoActiveProfileMessage = "请先选用订阅或本地配置";
inline constexpr std::string_view kNoPolicyMessage = "请先完成 AI 策略生成，再进行健康检查";
inline constexpr std::string_view kDirectModeMessage =
    "直连模式不使用代理节点，请切回规则或全局模式后测试";
inline constexpr std::string_view kRequestStaleMessage = "配置已变化，请刷新后重新测试";
inline constexpr std::string_view kScopeMovedMessage = "核心状态已变化，请重新测试";
inline constexpr std::string_view kNoNodesMessage =
    "当前配置没有可测试的实际节点；请检查策略组及提供器是否已加载";
inline constexpr std::string_view kBadProxyListMessage = "核心节点列表格式异常，请刷新后重试";
inline constexpr std::string_view kTooManyEntriesMessage = "核心节点图过大，请拆分配置后测试";
inline constexpr std::string_view kTooManyMembersMessage = "策略组引用过多，请拆分配置后测试";
inline constexpr std::string_view kPreviousEndingMessage = "上一轮节点测试正在结束，请稍后重试";
inline constexpr std::string_view kTaskChangedMessage = "测试任务已变化，请刷新状态";

// INVALID_INPUT "当前配置超过 {limit} 个测试节点，请拆分配置后测试；本次未开始".
AppError too_many_nodes(std::size_t limit);

// ---- records ----

struct NodeResult {
  std::string name;
  NodeState state = NodeState::Pending;
  std::optional<std::uint64_t> delay_ms;

  friend bool operator==(const NodeResult&, const NodeResult&) = default;
};

inline auto record_table(record::Tag<NodeResult>) {
  using R = NodeResult;
  return record::table<R>("NodeResult", record::required("name", &R::name),
                          record::required("state", &R::state),
                          record::required("delayMs", &R::delay_ms));
}

// What a round was started for; equal only when all seven fields are.
struct Scope {
  Kind kind = Kind::Manual;
  base::Uuid profile_id;
  base::Uuid revision_id;
  base::Uuid mode_revision;
  std::optional<std::uint32_t> runtime_pid;
  std::optional<std::string> runtime_started_at;
  models::RoutingMode routing_mode = models::RoutingMode::Rule;

  friend bool operator==(const Scope&, const Scope&) = default;
};

inline auto record_table(record::Tag<Scope>) {
  using S = Scope;
  return record::table<S>("Scope", record::required("kind", &S::kind),
                          record::required("profileId", &S::profile_id),
                          record::required("revisionId", &S::revision_id),
                          record::required("modeRevision", &S::mode_revision),
                          record::required("runtimePid", &S::runtime_pid),
                          record::required("runtimeStartedAt", &S::runtime_started_at),
                          record::required("routingMode", &S::routing_mode));
}

struct Snapshot {
  base::Uuid id;
  Scope scope;
  std::uint64_t sequence = 0;
  Phase phase = Phase::Running;
  bool valid = true;
  std::string message;
  std::vector<NodeResult> nodes;
  std::string started_at;
  std::optional<std::string> finished_at;
};

inline auto record_table(record::Tag<Snapshot>) {
  using S = Snapshot;
  return record::table<S>(
      "Snapshot", record::required("id", &S::id), record::required("scope", &S::scope),
      record::required("sequence", &S::sequence), record::required("phase", &S::phase),
      record::required("valid", &S::valid), record::required("message", &S::message),
      record::required("nodes", &S::nodes), record::required("startedAt", &S::started_at),
      record::required("finishedAt", &S::finished_at));
}

// Arguments of `start_node_test` and `start_ai_health_check`.
struct StartArgs {
  base::Uuid profile_id;
  base::Uuid revision_id;
  base::Uuid mode_revision;
};

inline auto record_table(record::Tag<StartArgs>) {
  using A = StartArgs;
  return record::table<A>("StartArgs", record::required("profileId", &A::profile_id),
                          record::required("revisionId", &A::revision_id),
                          record::required("modeRevision", &A::mode_revision));
}

struct CancelArgs {
  base::Uuid task_id;
};

inline auto record_table(record::Tag<CancelArgs>) {
  return record::table<CancelArgs>("CancelArgs", record::required("taskId", &CancelArgs::task_id));
}

// RFC 3339 text in UTC with the offset written +00:00.
std::string utc_text(base::Timestamp time);

// ---- one round ----

// One round, shared by the manager, the worker and every caller that holds it.
class Task {
 public:
  Task(Scope scope, const std::vector<std::string>& names, const base::Clock& clock);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const base::Uuid& id() const { return id_; }
  bool active() const { return active_.load(); }

  // Ends the round from outside: `invalidate` clears `valid`; a round whose worker still runs
  // goes to `cancelling`; then the cancel signal is raised.
  void cancel(bool invalidate, std::string message);
  // Writes a node's state while the round is a valid `running` one; `sequence` rises either way.
  void result(std::string_view name, NodeState state, std::optional<std::uint64_t> delay_ms);
  void change(const std::function<void(Snapshot&)>& edit);
  Snapshot snapshot() const;

  // The cancel signal: its value, and a wait for it that also ends on `wake` (checked under the
  // signal's lock) or at `until`; without `on_cancel` only `wake` and `until` end it.
  bool cancel_signalled() const;
  template <typename Predicate>
  void wait_until(std::chrono::steady_clock::time_point until, Predicate wake,
                  bool on_cancel = true) {
    std::unique_lock lock(signal_mutex_);
    signal_changed_.wait_until(lock, until, [&] { return (on_cancel && cancelled_) || wake(); });
  }
  // Runs `update` under the signal's lock with the signal's value, then wakes the waits (a probe
  // has finished, say) without raising the signal.
  void notify(const std::function<void(bool cancelled)>& update);

  // The worker's end: the final phase, `finishedAt`, testing nodes back to pending, the AI log
  // line, and last the `active` flag down.
  void finish();

 private:
  const base::Clock& clock_;
  const base::Uuid id_;
  mutable std::mutex mutex_;
  Snapshot snapshot_;  // under mutex_
  std::atomic<bool> active_{true};
  mutable std::mutex signal_mutex_;
  std::condition_variable signal_changed_;
  bool cancelled_ = false;  // under signal_mutex_
};

// Holds the current round; the last one stays until the next replaces it.
class NodeTestManager {
 public:
  explicit NodeTestManager(const base::Clock& clock = base::Clock::system()) : clock_(clock) {}
  NodeTestManager(const NodeTestManager&) = delete;
  NodeTestManager& operator=(const NodeTestManager&) = delete;

  struct Begun {
    std::shared_ptr<Task> task;
    bool created = false;
  };
  // Creates a round, reuses the running round of the same scope, or refuses while another
  // round's worker is still ending.
  Result<Begun> begin(const Scope& scope, const std::vector<std::string>& names);
  Result<Snapshot> cancel(const base::Uuid& task_id);
  void invalidate();
  std::optional<Snapshot> snapshot() const;

 private:
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<Task> current_;  // under mutex_
};

// ---- the operations ----

// What node tests borrow of the application. Copies are cheap; the worker keeps one.
struct Environment {
  std::shared_ptr<NodeTestManager> manager;
  user_rules::ConfigurationMutationGuard* guard = nullptr;
  std::function<Result<storage::AppStorage>()> open_store;
  std::function<runtime::RuntimeStatus()> runtime_status;
  // Whether an OpenAI policy generation runs (its task snapshot's `running`). Empty: none can.
  std::function<Result<bool>()> policy_generation_running;
  // Runs the worker detached, false when it could not be started; empty: the process's worker
  // pool.
  std::function<bool(std::function<void()>)> spawn;
};

// One node's measurement; ends early (unavailable) when `cancel` stops.
using Probe = std::function<mihomo_api::MeasuredProbe(const std::string& name, std::stop_token)>;
// True while the round's scope still holds.
using ScopeCheck = std::function<bool()>;

Result<Scope> scope(const Environment& environment, Kind kind);

// The names a round of this kind tests in the kernel's `GET proxies` answer, ascending.
Result<std::vector<std::string>> collect_nodes_for(const nlohmann::json& answer,
                                                   models::RoutingMode routing_mode, bool ai);

Result<Snapshot> start_kind(const Environment& environment, const StartArgs& request, Kind kind);

// The current round, invalidated first when its scope no longer holds; none without a round.
std::optional<Snapshot> status(const Environment& environment);

// The worker's loop for one round; returns once the round is finished.
void execute(const std::shared_ptr<Task>& task, Kind kind, const Probe& probe,
             const ScopeCheck& scope_holds);

}  // namespace quorvine::node_test
