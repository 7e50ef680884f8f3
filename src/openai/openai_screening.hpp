#pragma once
// The screening run of the OpenAI policy: the private screening kernel and its configuration, the
// probes of the candidates through it, their scores, the recommendation order, the diverse choice
// of nodes and the run that ties them together and hands the policy to the revision apply.

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "checks/route_health.hpp"
#include "config_tx/transaction.hpp"
#include "kernel/effective.hpp"
#include "kernel/mihomo_api.hpp"
#include "openai/openai_policy.hpp"
#include "selection/node_selection.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"

namespace quorvine::openai_policy {

// The select group of the screening kernel; a profile group of that name is never carried over.
inline constexpr std::string_view kBenchmarkGroupName = "__PALLIDON_OPENAI_BENCHMARK__";
inline constexpr std::string_view kBenchmarksFolderName = "benchmarks";
inline constexpr std::string_view kBenchmarkFolderPrefix = "openai-";
inline constexpr std::string_view kBenchmarkFileName = "benchmark.yaml";
inline constexpr std::string_view kRuntimeFolderName = "runtime";
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";

inline constexpr std::size_t kMaxScreened = 300;
inline constexpr std::size_t kProbesInFlight = 8;
inline constexpr std::size_t kMaxSelected = 10;
inline constexpr std::uint32_t kBenchmarkVersion = 2;
inline constexpr std::chrono::milliseconds kControllerRequestLimit{10'000};
inline constexpr std::chrono::milliseconds kControllerReadyLimit{20'000};

inline constexpr std::string_view kKernelMissingText = "未找到 Mihomo sidecar";
inline constexpr std::string_view kProxyGroupsNotSequenceText = "proxy-groups 必须是数组";

// Progress and failure texts of the run; "{}" stands for a number.
inline constexpr std::string_view kReadingMessage = "正在读取订阅并提取节点";
inline constexpr std::string_view kEligibleMessage =
    "符合条件 {} 个，本轮检测 {} 个；至少 1 个，最多选用 10 个";
inline constexpr std::string_view kStartingKernelMessage = "正在启动独立检测核心，共 {} 个候选节点";
inline constexpr std::string_view kCheckingMessage =
    "ChatGPT 和 OpenAI API 连通性检测 {}/{}，已通过 {} 个";
inline constexpr std::string_view kRecheckStartMessage = "正在复测 {} 个节点的连通性和延迟";
inline constexpr std::string_view kRecheckingMessage = "连通性复测 {}/{}，合格 {} 个";
inline constexpr std::string_view kApplyingMessage = "正在生成配置版本并执行 Mihomo 原生校验";
inline constexpr std::string_view kAppliedMessage = "OpenAI 自动灾备配置已经生成";
inline constexpr std::string_view kNoEligibleText =
    "可提取 {} 个节点，地区条件排除 {} 个，成本条件排除 {} 个，剩余 {} 个；AI 代理需要至少 1 "
    "个合格节点。请检查节点名称地区和成本设置。";
// Said only when none passed: a count of none is no "only".
inline constexpr std::string_view kNoneReachableText =
    "没有节点通过 OpenAI 连通性检测，至少需要 1 个";
// The title of a run whose kernel worked but whose nodes all failed, in place of the kernel
// failure its error kind would name.
inline constexpr std::string_view kNoNodePassedTitle = "没有节点通过筛选";
inline constexpr std::string_view kNoneQualifiedText =
    "初次检测通过 {} 个，复测后剩余 {} 个；至少需要 1 个。原有策略未替换。";

// `pattern` with each "{}" replaced by the next number, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::uint64_t> numbers);

// ---- the screening kernel ----

// The screening kernel's configuration, built from an allow-list: only the candidates (and the
// nodes they dial through) of the source, one select group offering them, every connection to
// that group, and the kernel's own keys for loopback ports with the settings' secret. Nothing else
// of the source (its listeners, TUN, controller, external UI, providers) reaches it.
Result<std::string> build_benchmark_config(std::string_view source_yaml,
                                           const models::AppSettings& settings,
                                           const std::vector<CandidateNode>& candidates);

// Copies the kernel's geodata files that `source` holds as regular files into `target`.
Status copy_runtime_assets(const std::filesystem::path& source,
                           const std::filesystem::path& target);

// What starting the screening kernel borrows of the application.
struct ScreeningServices {
  // The application-data folder, or IO_ERROR with the shell's text.
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // The kernel executable; none when there is none.
  std::function<std::optional<std::filesystem::path>()> kernel_binary;
  // The kernel's test mode on `file` with `folder` as its home.
  std::function<Status(const std::filesystem::path& kernel, const std::filesystem::path& folder,
                       const std::filesystem::path& file)>
      validate;
  // Starts the kernel; refuses while the application is closing or updating.
  std::function<Result<base::process::Child>(base::process::Command command)> spawn;
  std::chrono::milliseconds ready_limit = kControllerReadyLimit;
};

// The running screening kernel. Releasing the handle kills and reaps the kernel and deletes its
// folder with every candidate's credentials; that is the only way it stops.
class BenchmarkCore {
 public:
  // Binds the two loopback ports, writes the configuration into a fresh private folder, tests it,
  // starts the kernel and waits for its controller. Every failure leaves no folder and no process.
  static Result<BenchmarkCore> start(const ScreeningServices& services,
                                     std::string_view source_yaml,
                                     const std::vector<CandidateNode>& candidates);

  BenchmarkCore(BenchmarkCore&& other) noexcept;
  BenchmarkCore& operator=(BenchmarkCore&&) = delete;
  BenchmarkCore(const BenchmarkCore&) = delete;
  BenchmarkCore& operator=(const BenchmarkCore&) = delete;
  ~BenchmarkCore();

  const std::filesystem::path& folder() const { return folder_; }
  const mihomo_api::MihomoApiClient& client() const { return *client_; }
  // The kernel's process id; -1 before it started.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  explicit BenchmarkCore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void release() noexcept;

  std::filesystem::path folder_;
  std::optional<mihomo_api::MihomoApiClient> client_;
  std::optional<base::process::Child> child_;
};

// Removes the screening folders a killed application left in `app_data`, after killing any
// screening kernel still running in one of them.
void remove_stale_benchmarks(const std::filesystem::path& app_data);

// ---- probes ----

// The two reports of one node, ChatGPT first.
struct ProbePair {
  route_health::ProbeReport chatgpt;
  route_health::ProbeReport openai_api;

  friend bool operator==(const ProbePair&, const ProbePair&) = default;
};

// One target probe through a kernel: the kernel's delay test with `expected`, asked again without
// it after a time-out; a stop abandons the request (unknown).
route_health::ProbeReport probe_target(const mihomo_api::MihomoApiClient& client,
                                       std::string_view node, route_health::Target target,
                                       std::stop_token stop = {});
// Both targets of one node at the same time.
ProbePair probe_candidate(const mihomo_api::MihomoApiClient& client, std::string_view node,
                          std::stop_token stop = {});

using CandidateProbe = std::function<ProbePair(const CandidateNode& candidate, std::stop_token)>;
// Called on the sweep's own thread for each result, in completion order; a failure ends the sweep
// at once, abandoning the probes still out.
using SweepResult = std::function<Status(std::size_t index, ProbePair pair)>;

// Probes every candidate with at most `in_flight` probes out at a time. While it waits for a
// result it asks `keep_going` about every 100 ms; a failure ends the sweep at once as well, so a
// cancel never waits for a slow probe.
Status sweep(const std::vector<CandidateNode>& candidates, std::size_t in_flight,
             const CandidateProbe& probe, const SweepResult& on_result,
             const std::function<Status()>& keep_going = {});

// ---- scores and the choice ----

struct BenchmarkSignals {
  std::optional<double> multiplier;
  std::uint64_t stream_completed = 0;
  std::uint64_t stream_samples = 0;
  std::uint64_t connection_successes = 0;
  std::uint64_t connection_samples = 0;
  std::uint32_t latency_ms = 0;
  std::uint32_t jitter_ms = 0;

  friend bool operator==(const BenchmarkSignals&, const BenchmarkSignals&) = default;
};

BenchmarkSignals benchmark_signals(const ProbePair& first, const ProbePair& recheck,
                                   std::optional<double> multiplier);

struct Score {
  double score = 0;
  std::optional<double> quality_score;
};

// The recommendation score of the signals.
Score score_of(const BenchmarkSignals& signals);

// The recommendation order: higher score, more connection samples, lower latency, name bytes.
std::weak_ordering compare_recommendations(const models::OpenAiNodeScore& a,
                                           const models::OpenAiNodeScore& b);

struct RankedNode {
  CandidateNode candidate;
  models::OpenAiNodeScore score;
};

// At most two nodes per server first, then the best of the rest, in recommendation order.
std::vector<models::OpenAiNodeScore> select_diverse_nodes(const std::vector<RankedNode>& ranked,
                                                          std::size_t limit);

// ---- the run ----

// What the run screened against; the apply refuses when any of it changed meanwhile.
struct PolicyApplyCheck {
  base::Uuid revision;
  base::Uuid mode_revision;
  std::uint64_t cost_revision = 0;
  std::optional<user_rules::RunningIdentity> running_identity;
};

struct ApplyRequest {
  base::Uuid profile_id;
  models::OpenAiPolicy policy;
  PolicyApplyCheck check;
};

// Applies the screened policy as a new revision of the profile; answers with the state of the
// outlet it wrote.
using ApplyRevision = std::function<Result<std::optional<node_selection::AutoOutlet>>(
    OpenAiPolicyTaskManager& manager, const ApplyRequest& request)>;

struct GenerationEnvironment {
  std::function<Result<storage::AppStorage>()> open_store;
  ScreeningServices screening;
  ApplyRevision apply;
  // The probe of one candidate through the screening kernel; `probe_candidate` when empty.
  std::function<ProbePair(const mihomo_api::MihomoApiClient&, const CandidateNode&,
                          std::stop_token)>
      probe;
  const base::Clock* clock = &base::Clock::system();
};

// The whole screening run for one profile, ending with the applied policy.
Result<RunOutcome> generate_and_apply(const GenerationEnvironment& environment,
                                      OpenAiPolicyTaskManager& manager, const RunInputs& inputs);

// The run `start_generation` starts.
Run screening_run(GenerationEnvironment environment);

// ---- the policy's revision ----

inline constexpr std::string_view kChangedDuringScreeningText =
    "筛选期间配置或成本策略已变化，请重新生成";

// What the revision apply borrows of the application.
struct RevisionWriter {
  user_rules::ConfigurationMutationGuard& guard;
  std::function<Result<storage::AppStorage>()> open_store;
  // The configuration context over an opened store: the kernel's test mode, the transaction
  // that reloads the running kernel, the builder's steps.
  std::function<user_rules::AppContext(const storage::AppStorage&)> context;
  // The running kernel's identity, for the screened outlet; empty: no outlet is chosen.
  user_rules::RunningIdentityProbe running_identity;
  // Node selection as the screened outlet uses it; empty: no outlet is chosen.
  std::function<node_selection::Environment()> selection;
  // Tells the stability loop that the active policy changed; empty: no loop.
  std::function<void()> update_policy_status;
};

// Stores `policy` in a new revision of the profile checked by the kernel's test mode and makes it
// the profile's active revision: for the active profile through the configuration transaction
// (the running kernel reloads it, or gets the previous configuration back on a failure), for
// another profile by selecting it. With `check` (a screening run's hand-over, `manager` its task)
// it first refuses when what the run screened against changed, and afterwards puts the first
// screened node into the failover group of the same kernel run.
Result<node_selection::AutoOutlet> apply_policy_revision_checked(
    const RevisionWriter& writer, const base::Uuid& profile_id, const models::OpenAiPolicy& policy,
    const std::optional<PolicyApplyCheck>& check, const OpenAiPolicyTaskManager* manager);

// The same without a check.
Result<node_selection::AutoOutlet> apply_policy_revision(const RevisionWriter& writer,
                                                         const base::Uuid& profile_id,
                                                         const models::OpenAiPolicy& policy);

// A screening run's hand-over to the apply.
Result<std::optional<node_selection::AutoOutlet>> write_policy_revision(
    const RevisionWriter& writer, OpenAiPolicyTaskManager& manager, const ApplyRequest& request);

// Switches the profile's policy off (`enabled` and `autoMaintain` false) through the apply;
// answers with that policy. The profile need not be the active one.
Result<models::OpenAiPolicy> disable_openai_policy(const RevisionWriter& writer,
                                                   const base::Uuid& profile_id);

}  // namespace quorvine::openai_policy
