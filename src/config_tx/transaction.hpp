#pragma once
// The one road of every change of the running configuration: capture the inputs with their
// fingerprint, test the candidate in the kernel's test mode, reload the running kernel, verify,
// re-check the fingerprint, commit, and put the kernel back when a step after the reload fails.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "config_tx/user_rules.hpp"
#include "guard/mutation_guard.hpp"
#include "guard/subscription_task.hpp"
#include "kernel/effective.hpp"
#include "kernel/mihomo_api.hpp"
#include "kernel_app/runtime.hpp"
#include "kernel_app/runtime_app.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"

namespace quorvine::user_rules {

// What the configuration commands need of the application until it has a context of its own.
// Everything is borrowed; neighbours that do not exist yet are empty and skipped.
struct AppContext {
  const runtime::AppHandle& app;
  const storage::AppStorage& storage;
  ConfigurationMutationGuard& guard;
  runtime::MihomoRuntime& runtime;
  // Ends the running node-test round (node_test::invalidate).
  std::function<void()> invalidate_node_test;
  // Cancels a pending automatic session resume; true when one was cancelled (and its status sent).
  std::function<bool()> cancel_session_resume;
  // Stops a running OpenAI screening task; its outcome is ignored.
  std::function<void()> cancel_openai_task;
  // Lets the stability loop re-read the policy status.
  std::function<void()> update_policy_status;
  // The effective configuration's steps that their owners supply (the OpenAI costs, the user
  // rules, domain routing); every build of these commands runs with them.
  effective::Steps build_steps;
};

inline constexpr std::string_view kEmptyBaseYaml =
    "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
inline constexpr std::string_view kIncompleteStateMessage = "活动订阅状态不完整，请重新选择配置";
inline constexpr std::string_view kTaskCancelledMessage = "订阅任务已取消";
inline constexpr std::string_view kKernelMissingMessage = "未找到 Mihomo sidecar";
inline constexpr std::string_view kValidationAbortedMessage = "配置校验任务异常结束";
inline constexpr std::string_view kFingerprintChangedMessage = "活动订阅或核心状态已变化，请重试";
inline constexpr std::string_view kRollbackFailedFormat = "规则保存失败，且核心回滚失败：{}；{}";
inline constexpr std::string_view kRestoredAfterCheckFormat =
    "本次路由应用未完成；旧核心规则已恢复并核对。{}";
inline constexpr std::string_view kValidationFilePrefix = "user-rules-validation-";

// The captured inputs of a configuration change. The fingerprint carries the controller secret:
// it is compared in memory and never logged or shown.
struct ActiveContext {
  std::optional<models::OpenAiPolicy> policy;
  std::string base_yaml;
  models::AppSettings settings;
  std::string fingerprint;
  bool active = false;
  bool running = false;
  models::RoutingMode routing_mode = models::RoutingMode::Rule;
  effective::Steps build_steps;
};

Result<ActiveContext> capture_context(const AppContext& context);
Result<std::string> configuration_fingerprint(const AppContext& context);

struct FingerprintRuntime {
  std::string fingerprint;
  bool running = false;
};
Result<FingerprintRuntime> configuration_runtime(const AppContext& context);

// The effective configuration of `context` with its in-memory user rules replaced by `rules`.
Result<effective::EffectiveConfig> effective_for(const ActiveContext& context,
                                                 const std::vector<UserRule>& rules);

// The kernel's test mode on runtime/user-rules-validation-{uuid}.yaml, removed afterwards;
// blocking. `task`, when given, is moved to `validating` and its cancellation aborts the test.
Status native_validate_with_task(const runtime::AppHandle& app, std::string_view yaml,
                                 subscription_task::Task* task);
// The same on the blocking pool.
Status validate_config_with_task(const runtime::AppHandle& app, std::string_view yaml,
                                 subscription_task::Task* task);

// "domain_route operation={} phase={} result={}" in the local-routing category.
void route_phase(const base::Uuid& operation, std::string_view phase, std::string_view result);

// Applies a configuration to the running kernel and, with an operation id, checks it live.
struct ProfileReloader {
  mihomo_api::MihomoApiClient client;
  bool live_check = false;
  std::optional<base::Uuid> operation;

  Status apply(std::string_view yaml) const { return client.reload_config(yaml); }
  // The live mode and rules against the applied text, within 3 s in all.
  Status verify(std::string_view yaml) const;
};

// Puts `previous` back and returns the error to report for `failure`.
AppError restore_after_failure(const AppError& failure, const ProfileReloader& reloader,
                               std::string_view previous);
AppError restore_after_failure(const AppError& failure, const mihomo_api::MihomoApiClient& client,
                               std::string_view previous);

using CommitStep = std::function<Status()>;
// The pre-commit check: fails when anything it guards changed since the capture.
using Recheck = std::function<Status()>;

// Recheck, then (with a reloader) load, verify, recheck, commit, or roll back; without one,
// recheck again and commit.
Status transact(const Recheck& recheck, const ProfileReloader* reloader, std::string_view candidate,
                std::string_view previous, const CommitStep& commit);
Status transact(const Recheck& recheck, const mihomo_api::MihomoApiClient* client,
                std::string_view candidate, std::string_view previous, const CommitStep& commit);

// The whole transaction for the profile, manual-outbound, OpenAI and domain-route callers, which
// hold the permit.
Status apply_profile_config_with_task(const AppContext& context, const SharedPermit& permit,
                                      subscription_task::Task* task, std::string_view candidate,
                                      std::optional<base::Uuid> operation,
                                      const CommitStep& commit);
Status apply_profile_config(const AppContext& context, const SharedPermit& permit,
                            std::string_view candidate, std::optional<base::Uuid> operation,
                            const CommitStep& commit);

}  // namespace quorvine::user_rules
