#pragma once
// The kernel session: the start that turns the active profile into a running kernel in the stored
// network mode, its acceptance (controller, system proxy or TUN connectivity), and the stop on the
// user's behalf.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/result.hpp"
#include "checks/network_safety.hpp"
#include "guard/mutation_guard.hpp"
#include "kernel/effective.hpp"
#include "kernel_app/runtime.hpp"
#include "kernel_app/runtime_app.hpp"
#include "session/neighbours.hpp"
#include "session/session_resume.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"
#include "system_proxy/app.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::session {

inline constexpr std::string_view kProxyStopFinishedEvent = "proxy-stop-finished";
inline constexpr std::string_view kNetworkSafetyReportEvent = "network-safety-report";

inline constexpr std::string_view kNoActiveProfileText = "没有活动配置";
inline constexpr std::string_view kNoActiveRevisionText = "没有活动配置版本";
inline constexpr std::string_view kLegacyOutboundText =
    "检测到旧版固定出口设置，请在自选节点页确认迁移为订阅策略组选点；当前没有自动更换出口。";
inline constexpr std::string_view kStartCancelledByExitText = "应用正在退出，启动已取消";
inline constexpr std::string_view kRunEndedText = "启动验收所属会话已结束";
inline constexpr std::string_view kDeviceFallbackText = "TUN 接口委托未就绪，按原 TUN 模式启动";
inline constexpr std::string_view kAcceptedText = "核心启动验收通过；不代表 Codex 模型请求已验证";
inline constexpr std::string_view kUserStopText = "用户停止代理；下次启动应用时保持停止";
inline constexpr std::string_view kDeviceMissingText = "TUN 接口尚未准备";
inline constexpr std::string_view kDeviceUnconfirmedText = "Mihomo 未确认预备的 TUN 接口";

// Time limits of the start acceptance (scaled in tests).
inline constexpr std::chrono::seconds kControllerWait{8};
inline constexpr std::chrono::seconds kTunControllerWait{30};
// Tests shorten the waits above, but never below this: a kernel on a loaded machine needs it to
// open its controller, and a start that should succeed must not fail on the machine's load.
inline constexpr std::chrono::seconds kControllerWaitFloor{4};
inline constexpr std::chrono::milliseconds kControllerRetry{150};
inline constexpr std::chrono::seconds kControllerRequestLimit{10};
inline constexpr std::chrono::seconds kDeviceConfirmWait{2};
inline constexpr std::chrono::milliseconds kDeviceConfirmRetry{15};
inline constexpr std::chrono::milliseconds kHelperCheckingRetry{300};
inline constexpr int kHelperReads = 4;
inline constexpr std::size_t kScannedLogLines = 100;
inline constexpr std::chrono::milliseconds kRunWatchInterval{100};

// Everything the session borrows from the application. Neighbours that do not stand are empty.
struct SessionContext {
  const runtime::AppHandle& app;
  runtime::MihomoRuntime& runtime;
  user_rules::ConfigurationMutationGuard& guard;
  session_resume::SessionResumeManager& resume;
  std::function<Result<storage::AppStorage>()> open_store;
  system_proxy::App proxy_app;
  std::shared_ptr<TunHelperClient> helper;
  std::shared_ptr<ConnectionFeedback> feedback;  // none: no feedback is shown
  EventSink events;
  effective::Steps build_steps;
  // The TUN acceptance's targets and the client that reaches them.
  std::vector<network_safety::SafetyTarget> safety_targets = network_safety::default_targets();
  std::function<Result<base::http::Client>()> tun_client = &network_safety::tun_client;
  // Routes the system's traffic into a helper-opened device (a session transition of its own).
  std::function<Status()> set_delegated_route;
  // Wakes the OpenAI stability loop once.
  std::function<void()> wake_stability;
};

// Saves the state after `change`, on a fresh read, with `updatedAt` now.
Status save_state_with(const storage::AppStorage& store,
                       const std::function<void(models::PersistentAppState&)>& change);

// The kernel configuration of the active profile's stored revision.
Result<effective::EffectiveConfig> active_effective_config(const SessionContext& context,
                                                           const models::AppSettings& settings);

// Arms the crash supervisor for a confirmed run with the settings it was started with and the
// stored state; an unreadable store or state leaves it as it was.
void watch_confirmed_run(SessionContext& context, std::optional<base::Timestamp> run,
                         const models::AppSettings& settings);

// ---- the start ----

// `start_active_profile`: cancels a pending restore, takes the permit, starts.
base::Result<runtime::RuntimeStatus, AppErrorDto> start_active_profile(SessionContext& context);
// The start for a caller holding the configuration permit; records the intent to run.
base::Result<runtime::RuntimeStatus, AppErrorDto> start_active_with_permit(SessionContext& context);
// The shared core with the connection feedback around it; never records the intent to run.
base::Result<base::Unit, AppErrorDto> start_runtime_for_settings(
    SessionContext& context, const models::AppSettings& settings,
    const std::optional<system_proxy::ResumeProxyGuard>& baseline);
base::Result<base::Unit, AppErrorDto> start_runtime_inner(
    SessionContext& context, const models::AppSettings& settings,
    const std::optional<system_proxy::ResumeProxyGuard>& baseline);

// Decides whether the run just started is accepted. Never stops the kernel. `stop` ends it early
// (the TUN run watcher), reading as a failure.
base::Result<base::Unit, AppErrorDto> finish_runtime_start(
    SessionContext& context, const models::AppSettings& settings,
    const std::optional<system_proxy::ResumeProxyGuard>& baseline, std::stop_token stop = {});

// ---- the stop ----

// `stop_mihomo`.
base::Result<runtime::RuntimeStatus, AppErrorDto> stop_mihomo(SessionContext& context);
// Takes the permit the manual way and stops with the finish event.
base::Result<runtime::RuntimeStatus, AppErrorDto> stop_runtime_by_user(SessionContext& context);
// The stop for a caller holding the permit; `proxy-stop-finished` when `finish_event`. `notice`,
// when given, receives what the stop switched off that was on before the first takeover.
Result<runtime::RuntimeStatus> stop_runtime_with_permit(
    SessionContext& context, bool deletion_check, bool finish_event,
    std::optional<std::string>* notice = nullptr);

}  // namespace quorvine::session
