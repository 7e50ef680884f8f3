#pragma once
// The one OpenAI screening task the application allows at a time: its admission, the state the
// page polls, progress and cancellation for the screening run, the outcome, and the checks that
// start a run.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "base/yaml.hpp"
#include "guard/mutation_guard.hpp"
#include "nodes/node_selection.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/not_available.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::openai_policy {

inline constexpr std::string_view kIdleMessage = "尚未运行 OpenAI 节点筛选";
inline constexpr std::string_view kPreparingMessage = "正在准备独立 Mihomo 检测环境";
inline constexpr std::string_view kAlreadyRunningMessage = "已有 OpenAI 节点筛选任务正在运行";
inline constexpr std::string_view kStoppingMessage = "正在停止 OpenAI 节点筛选…";
inline constexpr std::string_view kCancelledText = "OpenAI 节点筛选任务已取消";
inline constexpr std::string_view kStoppedMessage = "OpenAI 节点筛选已停止";
inline constexpr std::string_view kFailedMessage = "OpenAI 节点筛选失败";
inline constexpr std::string_view kTwoNodesMessage = "已生成 2 个可用节点 · 一主一备";
inline constexpr std::string_view kOneNodeMessage = "已生成 1 个合格节点 · 单节点运行，暂无备用";
inline constexpr std::string_view kNoActiveRevisionMessage = "配置没有活动版本";
// What a run that ended without an outcome of its own records.
inline constexpr std::string_view kRunAbortedText = "OpenAI 节点筛选意外中止，请重试";

enum class OpenAiTaskPhase : std::uint8_t {
  Idle,
  Preparing,
  Checking,
  Rechecking,
  Applying,
  Completed,
  Failed,
  Cancelled,
};

inline auto record_enum(record::Tag<OpenAiTaskPhase>) {
  using P = OpenAiTaskPhase;
  return record::enumeration<P>("OpenAiTaskPhase", {{P::Idle, "idle"},
                                                    {P::Preparing, "preparing"},
                                                    {P::Checking, "checking"},
                                                    {P::Rechecking, "rechecking"},
                                                    {P::Applying, "applying"},
                                                    {P::Completed, "completed"},
                                                    {P::Failed, "failed"},
                                                    {P::Cancelled, "cancelled"}});
}

// Where one run's candidates went; the optional counters stay null until their sweep has ended.
struct SelectionDiagnostics {
  std::uint64_t extracted = 0;
  std::uint64_t excluded_region = 0;
  std::uint64_t excluded_cost = 0;
  std::uint64_t eligible = 0;
  std::uint64_t tested = 0;
  std::optional<std::uint64_t> reachable;
  std::optional<std::uint64_t> quality_passed;
  std::optional<std::uint64_t> selected;

  friend bool operator==(const SelectionDiagnostics&, const SelectionDiagnostics&) = default;
};

inline auto record_table(record::Tag<SelectionDiagnostics>) {
  using D = SelectionDiagnostics;
  return record::table<D>("SelectionDiagnostics", record::required("extracted", &D::extracted),
                          record::required("excludedRegion", &D::excluded_region),
                          record::required("excludedCost", &D::excluded_cost),
                          record::required("eligible", &D::eligible),
                          record::required("tested", &D::tested),
                          record::required("reachable", &D::reachable),
                          record::required("qualityPassed", &D::quality_passed),
                          record::required("selected", &D::selected));
}

// The task as the page polls it; a default record is the state before any run.
struct OpenAiPolicyTaskSnapshot {
  std::optional<node_selection::AutoOutlet> outlet;
  bool running = false;
  std::optional<base::Uuid> profile_id;
  OpenAiTaskPhase phase = OpenAiTaskPhase::Idle;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::string message{kIdleMessage};
  std::optional<base::Timestamp> started_at;
  std::optional<base::Timestamp> finished_at;
  std::optional<std::string> error;
  std::optional<models::OpenAiPolicy> result;
  std::optional<SelectionDiagnostics> diagnostics;
};

inline auto record_table(record::Tag<OpenAiPolicyTaskSnapshot>) {
  using S = OpenAiPolicyTaskSnapshot;
  return record::table<S>(
      "OpenAiPolicyTaskSnapshot", record::required("outlet", &S::outlet),
      record::required("running", &S::running), record::required("profileId", &S::profile_id),
      record::required("phase", &S::phase), record::required("completed", &S::completed),
      record::required("total", &S::total), record::required("message", &S::message),
      record::required("startedAt", &S::started_at),
      record::required("finishedAt", &S::finished_at), record::required("error", &S::error),
      record::required("result", &S::result), record::required("diagnostics", &S::diagnostics));
}

// Owns the single screening task: the snapshot behind a short lock, the admission flag and the
// cancel flag. One instance lives as long as the application.
class OpenAiPolicyTaskManager {
 public:
  explicit OpenAiPolicyTaskManager(const base::Clock& clock = base::Clock::system());
  OpenAiPolicyTaskManager(const OpenAiPolicyTaskManager&) = delete;
  OpenAiPolicyTaskManager& operator=(const OpenAiPolicyTaskManager&) = delete;

  // Admits a run for `profile_id` and returns its fresh `preparing` snapshot; STATE_CONFLICT
  // "已有 OpenAI 节点筛选任务正在运行" when one is active, changing nothing.
  Result<OpenAiPolicyTaskSnapshot> begin(const base::Uuid& profile_id);
  // Sets the phase and the message, and the counters that are given.
  void update(OpenAiTaskPhase phase, std::optional<std::uint64_t> completed,
              std::optional<std::uint64_t> total, std::string message);
  // Applies `change` to the run's counters, creating them first when there are none.
  void diagnostics(const std::function<void(SelectionDiagnostics&)>& change);
  // Asks a running task to stop (phase and counters kept) and returns the snapshot; with nothing
  // running the snapshot comes back unchanged.
  OpenAiPolicyTaskSnapshot cancel();
  void finish_success(models::OpenAiPolicy policy,
                      std::optional<node_selection::AutoOutlet> outlet);
  void finish_error(std::string text, bool cancelled);
  OpenAiPolicyTaskSnapshot snapshot() const;

  bool task_active() const { return task_active_.load(); }
  bool cancel_requested() const { return cancel_requested_.load(); }

 private:
  // Both flags go down after the snapshot shows the end, so a start right after finds it.
  void release();

  const base::Clock& clock_;
  mutable std::mutex mutex_;
  OpenAiPolicyTaskSnapshot state_;  // under mutex_
  std::atomic<bool> task_active_{false};
  std::atomic<bool> cancel_requested_{false};
};

// STATE_CONFLICT "OpenAI 节点筛选任务已取消" once the run was asked to stop.
Status check_cancelled(const OpenAiPolicyTaskManager& manager);
// `update` with both counters given.
void update_progress(OpenAiPolicyTaskManager& manager, OpenAiTaskPhase phase,
                     std::uint64_t completed, std::uint64_t total, std::string message);

// What one screening run starts from.
struct RunInputs {
  base::Uuid profile_id;
  bool auto_maintain = true;
  // The settings' proxy-mode revision when the run was admitted; the apply refuses if it moved.
  base::Uuid proxy_mode_revision;
  // The user's kernel run when the profile is the active one and a kernel runs.
  std::optional<user_rules::RunningIdentity> running_identity;
};

// What a successful run produced.
struct RunOutcome {
  models::OpenAiPolicy policy;
  std::optional<node_selection::AutoOutlet> outlet;
};

// The screening run itself: reports progress through the manager, polls `check_cancelled` and
// returns the applied policy.
using Run =
    std::function<Result<RunOutcome>(OpenAiPolicyTaskManager& manager, const RunInputs& inputs)>;

// What `start_generation` borrows of the application.
struct Environment {
  std::shared_ptr<OpenAiPolicyTaskManager> manager;
  user_rules::ConfigurationMutationGuard& guard;
  std::function<Result<storage::AppStorage>()> open_store;
  user_rules::RunningIdentityProbe running_identity;
  // Empty while the screening run is not part of the build: every start is refused.
  Run run;
};

// What every change of a profile's policy checks first, holding the configuration permit: the
// store opens, the settings are in the AI proxy mode, the profile has an active revision.
struct PolicyGround {
  user_rules::SharedPermit permit;
  storage::AppStorage store;
  models::AppSettings settings;
  models::ProfileRecord profile;
};

Result<PolicyGround> policy_ground(user_rules::ConfigurationMutationGuard& guard,
                                   const std::function<Result<storage::AppStorage>()>& open_store,
                                   const base::Uuid& profile_id);

// Checks the request under the configuration permit, admits the run and starts it in the
// background; returns the new run's snapshot at once. Every refusal leaves the task untouched.
Result<OpenAiPolicyTaskSnapshot> start_generation(const Environment& environment,
                                                  const base::Uuid& profile_id, bool auto_maintain);

// Runs `run` to its end and records the outcome in the manager; nothing escapes it.
void complete_run(OpenAiPolicyTaskManager& manager, const Run& run, const RunInputs& inputs);

// Arguments of `start_openai_policy_generation`; a missing `autoMaintain` means true.
struct StartGenerationArgs {
  base::Uuid profile_id;
  bool auto_maintain = true;
};

inline auto record_table(record::Tag<StartGenerationArgs>) {
  using A = StartGenerationArgs;
  return record::table<A>("StartGenerationArgs", record::required("profileId", &A::profile_id),
                          record::optional("autoMaintain", &A::auto_maintain, true));
}

// A node of a profile's own `proxies` list considered for screening and for cost preferences.
struct CandidateNode {
  std::string name;    // exactly as written
  std::string server;  // `server` trimmed and ASCII-lowered; the name the same way without one

  friend bool operator==(const CandidateNode&, const CandidateNode&) = default;
};

inline constexpr std::string_view kRootNotMappingMessage = "配置根节点必须是对象";
inline constexpr std::string_view kNoExplicitProxiesMessage =
    "当前 AI 筛选需要订阅中的显式 proxies 节点；仅含 proxy-providers 的配置请先在自选节点页使用";

// The candidates of a source YAML in list order: mappings with a non-blank string `name` that is
// neither a built-in target nor a subscription-information pseudo node, first entry per name.
Result<std::vector<CandidateNode>> extract_candidates(std::string_view source_yaml);
// The same over an already parsed document.
Result<std::vector<CandidateNode>> candidates_of(const base::yaml::Node& root);
// The walk both of them make: `visit` gets each candidate's `proxies` entry and name, in list
// order; the errors are theirs.
Status for_each_candidate(
    const base::yaml::Node& root,
    const std::function<void(const base::yaml::Node&, std::string_view)>& visit);

}  // namespace quorvine::openai_policy
