#pragma once
// What the stability loop remembers of each node between its rounds (the last probe reports, the
// pass/fail and latency histories, the failure streak with its cooldown and the recovery passes,
// and the identity of every node of the active revision), the ranking and the outlet choice made
// from it, and the stability manager through which the rest of the application talks to the loop.
//
// Ages, windows and cooldowns are measured on the awake clock (`base::Clock::steady_now`), so a
// change of the system time neither makes a stale probe fresh nor expires a history; wall-clock
// seconds are kept beside them only for what the page is shown.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/sync.hpp"
#include "base/uuid.hpp"
#include "checks/route_health.hpp"
#include "guard/mutation_guard.hpp"
#include "kernel/resolved_costs.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::openai_stability {

// Samples and latencies older than this are dropped.
inline constexpr std::chrono::seconds kHistoryWindow{900};
// Samples kept before each append.
inline constexpr std::size_t kMaxSamples = 90;
// The failure streak that starts a cooldown, and its length from the latest failure.
inline constexpr std::uint32_t kCooldownStreak = 2;
inline constexpr std::chrono::seconds kCooldown{300};
// Passes a node that was once in cooldown needs after each later failure.
inline constexpr std::uint32_t kRecoveryPasses = 3;
// A probe this old or younger keeps the node fresh.
inline constexpr std::chrono::seconds kFreshProbe{240};
// How far back an interrupted stream sample keeps a passed probe from ending the streak.
inline constexpr std::size_t kStreakLookback = 6;
inline constexpr std::uint32_t kStreamSampleWeight = 3;
inline constexpr std::uint32_t kConnectionSampleWeight = 1;

inline constexpr std::string_view kUnreadableSourceMessage = "无法读取稳定策略节点身份";
inline constexpr std::string_view kUnwritableEntryMessage = "无法核对稳定策略节点身份";
inline constexpr std::string_view kUnwritableConfigMessage = "无法核对稳定策略节点配置";

using Awake = std::chrono::steady_clock::time_point;

// Whole seconds since the Unix epoch on the wall clock; 0 before the epoch.
std::uint64_t now(const base::Clock& clock);

// One reading of both clocks: `awake` decides, `wall` is what the page is shown.
struct Moment {
  Awake awake;
  std::uint64_t wall = 0;

  static Moment of(const base::Clock& clock);
};

// The outcome handed to `NodeHealth::record`; any value above 3 counts as `ModelInterrupted`.
enum class SampleOutcome : std::uint8_t {
  Failed = 0,
  Passed = 1,
  ModelCompleted = 2,
  ModelInterrupted = 3,
};

struct Sample {
  Awake at;
  std::uint64_t wall = 0;
  bool passed = false;
  bool stream = false;
};

struct LatencySample {
  Awake at;
  std::uint64_t wall = 0;
  std::uint32_t latency_ms = 0;
};

// One node's health history; a default record is a node never probed.
struct NodeHealth {
  route_health::ProbeReport chatgpt;
  route_health::ProbeReport openai_api;
  // When each report was stored, for its age.
  std::optional<Awake> chatgpt_stored_at;
  std::optional<Awake> openai_api_stored_at;
  std::deque<Sample> samples;  // oldest first
  std::deque<LatencySample> latencies;
  // End of the current or last cooldown; none while the node was never in cooldown.
  std::optional<Awake> cooldown_until;
  std::uint64_t cooldown_until_wall = 0;
  // Last conclusive connection probe; none when there was none or it was invalidated.
  std::optional<Awake> last_probe;
  std::uint64_t last_probe_wall = 0;
  std::uint64_t model_completed = 0;
  std::uint64_t model_interrupted = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovery_passes = 0;

  // Drops samples and latencies older than the window, then the oldest samples beyond the count.
  void prune(Awake now);
  // Prunes, then appends one sample and updates the streak, the cooldown and the recovery passes.
  void record(const Moment& now, SampleOutcome outcome);
  // Applies one probe round; the target's report decides, and `hold` keeps the round from
  // counting against the node.
  void probes(route_health::Target target, const route_health::ProbeReport& chatgpt,
              const route_health::ProbeReport& openai_api, const Moment& now, bool hold);
  // Freshly probed, out of cooldown, recovered, and its newest connection sample passed.
  bool usable(Awake now) const;
  // True while `now` is before the end of a cooldown.
  bool cooling(Awake now) const;
  // Whole seconds left of the cooldown; 0 outside one.
  std::uint64_t cooldown_seconds(Awake now) const;
  // Weighted share of passed samples (a stream sample weighs 3, a connection sample 1); 0 with
  // none.
  double success_ratio() const;
};

using Digest = std::array<std::uint8_t, 32>;

// Which node definition a name of the active revision stands for.
struct NodeIdentity {
  std::optional<Digest> server_digest;  // of the normalised `server`; none without a string one
  Digest entry_digest{};                // of the whole entry
  Digest config_digest{};               // of the entry without its `name`

  friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

using NodeIdentities = std::map<std::string, NodeIdentity, std::less<>>;

// The identity of every named entry of the top-level `proxies` list; the first entry of a name
// decides, as for the cost identities, whose text `entry_digest` hashes. No `proxies` list gives
// an empty map.
Result<NodeIdentities> node_identities(std::string_view source_yaml);

// Both names have an identity and carry different node configurations.
bool distinct_nodes(const NodeIdentities& identities, std::string_view first,
                    std::string_view second);
// Both names have a known server and the servers differ.
bool independent_servers(const NodeIdentities& identities, std::string_view first,
                         std::string_view second);

// ---- the ranking and the outlet choice ----

inline constexpr std::string_view kRejectOutlet = "REJECT";
// The policy is under stability control from this screening version on.
inline constexpr std::uint32_t kStabilityBenchmarkVersion = 2;
// Candidates the loop considers per check.
inline constexpr std::size_t kMaxCandidates = 10;

using HealthMap = std::map<std::string, NodeHealth, std::less<>>;

// One entry of the ranking, best first.
struct RankedNode {
  std::string name;
  double score = 0;
  std::uint64_t stream_samples = 0;
  std::uint64_t connection_samples = 0;
  std::uint32_t latency_ms = 0;  // 0: unknown
  std::uint32_t jitter_ms = 0;

  friend bool operator==(const RankedNode&, const RankedNode&) = default;
};

// The policy's nodes, in stored order, that the budget allows, whose name claims one supported
// region and that the failover group offers; at most `kMaxCandidates`.
std::vector<std::string> candidate_list(const std::vector<models::OpenAiNodeScore>& scored,
                                        const openai_cost::ResolvedCosts& costs,
                                        const std::vector<std::string>& group_members);

// The recommendation score of every candidate from its fresh history (its screening figures
// where the history has too little), best first.
std::vector<RankedNode> rank_nodes(const std::vector<models::OpenAiNodeScore>& scored,
                                   const HealthMap& nodes,
                                   const std::vector<std::string>& candidates,
                                   const openai_cost::ResolvedCosts& costs, Awake now);

// The ranked choice: keeps a healthy current outlet unless `release`, else the best usable
// alternative; "REJECT" when nothing qualifies.
std::string choose_ranked(const HealthMap& nodes, const std::vector<RankedNode>& ranking,
                          std::string_view current, bool release, Awake now,
                          const std::vector<std::string>& alternatives);

// The cost-aware choice without a ranking, by the cost mode of `costs`.
std::string choose_with_costs(const HealthMap& nodes, std::string_view current,
                              const std::vector<std::string>& candidates, Awake now,
                              const openai_cost::ResolvedCosts& costs);

// ---- the status for the page ----

struct NodeSnapshot {
  std::string name;
  std::optional<std::uint64_t> rank;
  std::optional<double> recommendation_score;
  std::uint64_t stream_samples = 0;
  std::uint64_t connection_samples = 0;
  bool probe_ok = false;
  std::optional<std::uint64_t> success_rate;
  std::uint64_t samples = 0;
  std::uint64_t cooldown_seconds = 0;
  std::uint64_t recovery_passes = 0;
  std::uint64_t model_completed = 0;
  std::uint64_t model_interrupted = 0;
  route_health::ProbeReport chatgpt;
  route_health::ProbeReport openai_api;

  // The row of one node; ranking data only with `ranked`.
  static NodeSnapshot of(std::string_view name, const NodeHealth& health, Awake now,
                         const RankedNode* ranked);

  friend bool operator==(const NodeSnapshot&, const NodeSnapshot&) = default;
};

inline auto record_table(record::Tag<NodeSnapshot>) {
  using N = NodeSnapshot;
  return record::table<N>(
      "NodeSnapshot", record::required("name", &N::name), record::required("rank", &N::rank),
      record::required("recommendationScore", &N::recommendation_score),
      record::required("streamSamples", &N::stream_samples),
      record::required("connectionSamples", &N::connection_samples),
      record::required("probeOk", &N::probe_ok), record::required("successRate", &N::success_rate),
      record::required("samples", &N::samples),
      record::required("cooldownSeconds", &N::cooldown_seconds),
      record::required("recoveryPasses", &N::recovery_passes),
      record::required("modelCompleted", &N::model_completed),
      record::required("modelInterrupted", &N::model_interrupted),
      record::required("chatgpt", &N::chatgpt), record::required("openaiApi", &N::openai_api));
}

struct StabilitySnapshot {
  bool enabled = false;
  bool running = false;
  bool eligible = false;
  std::optional<base::Uuid> profile_id;
  std::optional<base::Uuid> revision_id;
  std::optional<std::string> current;
  std::optional<std::uint64_t> last_switch;
  std::string message;
  std::vector<NodeSnapshot> nodes;
  route_health::Target selection_target = route_health::Target::Chatgpt;
  std::optional<std::uint64_t> last_check;
  bool common_failure = false;

  friend bool operator==(const StabilitySnapshot&, const StabilitySnapshot&) = default;
};

inline auto record_table(record::Tag<StabilitySnapshot>) {
  using S = StabilitySnapshot;
  return record::table<S>(
      "StabilitySnapshot", record::required("enabled", &S::enabled),
      record::required("running", &S::running), record::required("eligible", &S::eligible),
      record::required("profileId", &S::profile_id),
      record::required("revisionId", &S::revision_id), record::required("current", &S::current),
      record::required("lastSwitch", &S::last_switch), record::required("message", &S::message),
      record::required("nodes", &S::nodes),
      record::required("selectionTarget", &S::selection_target),
      record::required("lastCheck", &S::last_check),
      record::required("commonFailure", &S::common_failure));
}

// ---- the loop's memory ----

inline constexpr std::string_view kPolicyAppliedMessage = "策略已应用，等待下一轮稳定性检查";

// The screened outlet node selection confirmed after a policy apply.
struct ConfirmedRun {
  base::Uuid profile_id;
  base::Uuid revision_id;
  user_rules::RunningIdentity run;
};

struct HealthState {
  // Every snapshot starts from it; its `current` and `nodes` are never shown.
  StabilitySnapshot status;
  std::vector<RankedNode> ranked;
  std::optional<std::string> current;
  // When the last sweep check and the last extended re-check were committed.
  std::optional<Awake> ranked_checked_at;
  std::optional<Awake> outlet_checked_at;
  // Raised whenever a check in progress must drop what it observed.
  std::uint64_t generation = 0;
  HealthMap nodes;
  NodeIdentities identities;
  // The kernel run in which the loop last confirmed a usable outlet.
  std::optional<user_rules::RunningIdentity> observed_run;
  std::optional<ConfirmedRun> confirmed;
  std::shared_ptr<const openai_cost::ResolvedCosts> costs;
  // The scope `nodes` and `identities` belong to.
  std::optional<base::Uuid> profile_id;
  std::optional<base::Uuid> revision_id;
  bool quick_recheck = false;
  bool resume_ranked = false;

  // Adopts a (possibly new) profile and revision, keeping a node's history only while the same
  // profile's node stays identical.
  void reconcile(const std::optional<base::Uuid>& profile,
                 const std::optional<base::Uuid>& revision, NodeIdentities fresh);
  bool distinct_nodes(std::string_view a, std::string_view b) const;
  bool independent_servers(std::string_view a, std::string_view b) const;
};

// ---- the manager ----

using StoreOpener = std::function<Result<storage::AppStorage>()>;

// The one stability manager of the application: the loop's health state behind its mutex, the
// stop flag, the wake-up and the loop's thread. Callers get value snapshots.
class StabilityManager {
 public:
  explicit StabilityManager(const base::Clock& clock = base::Clock::system());
  // Ends the loop and waits for it.
  ~StabilityManager();
  StabilityManager(const StabilityManager&) = delete;
  StabilityManager& operator=(const StabilityManager&) = delete;

  // Runs `loop` on a thread of its own until it sees the stop; once.
  void start(std::function<void(std::stop_token)> loop);
  // Sets the stop flag and cancels the loop's waits and probes without waiting for it.
  void stop();
  // After a stop that did not end the application (an update refused before it changed
  // anything): waits for the stopped loop and clears the flag, so that `start` runs one again.
  void resume();
  bool stopped() const { return stopped_.load(); }
  // Wakes the loop before its next deadline; one wake-up is kept while it is busy.
  void wake() { wake_.notify_one(); }
  // Waits for a wake-up; false after `timeout` or on a stop.
  bool wait_for_wake(std::stop_token stop, std::chrono::nanoseconds timeout) {
    return wake_.wait_for(stop, timeout);
  }

  StabilitySnapshot snapshot();
  // The snapshot as the proxy list carries it.
  base::json::Value snapshot_json();
  // Re-reads the state, the settings and the active profile and refreshes the status; wakes the
  // loop when the policy is under stability control.
  void update_policy_status(const StoreOpener& open_store);
  bool permits_screened_node(const base::Uuid& profile_id, const base::Uuid& revision_id,
                             std::string_view name);
  void confirm_screened_outlet(const base::Uuid& profile_id, const base::Uuid& revision_id,
                               const user_rules::RunningIdentity& run);
  void invalidate_observations();
  void resume_ranked_selection();

  // The health state under its mutex, for the loop's short sections.
  template <typename F>
  auto with_health(F&& section) {
    const std::lock_guard hold(mutex_);
    return section(health_);
  }
  const base::Clock& clock() const { return clock_; }

 private:
  const base::Clock& clock_;
  std::mutex mutex_;
  HealthState health_;  // under mutex_
  std::atomic<bool> stopped_{false};
  base::Notify wake_;
  std::jthread loop_;
};

}  // namespace quorvine::openai_stability
