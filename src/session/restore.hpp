#pragma once
// Bringing a session back without the user: the start-up restore loop and one restore attempt
// with its pre-flight, and the crash preparation and monitor that restart a run that ended
// unexpectedly. None of it ever overrides the user: every wait races the plan's generation and
// every step that changes anything re-checks it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "base/time.hpp"
#include "guard/mutation_guard.hpp"
#include "session/session.hpp"
#include "session/session_resume.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::session_resume {

// ---- the restore ----

// Before each try of the start-up restore, by the number of tries made (the last row repeats).
inline constexpr std::chrono::seconds kRestoreDelays[] = {
    std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30), std::chrono::seconds(60)};

inline constexpr std::string_view kRestoreWaitingText =
    "网络暂未就绪，{} 秒后继续恢复；保留上次模式，点击停止可取消。";
inline constexpr std::string_view kWaitingHelperText =
    "正在等待系统辅助服务启动；不会后台请求额外权限。";
inline constexpr std::string_view kRestoringText = "正在恢复上次的代理设置。";
inline constexpr std::string_view kRestoredText = "已恢复上次的代理设置，网络检查单独显示。";
inline constexpr std::string_view kHelperPausedText =
    "自动恢复已暂停：{}。原模式已保留，请处理后手动启动。";
inline constexpr std::string_view kPreflightPausedText = "自动恢复已暂停：{}。请检查后手动启动。";
inline constexpr std::string_view kStartPausedText =
    "自动恢复已暂停：{}；未自动降级模式，请检查后手动启动。";
inline constexpr std::string_view kNetworkRetryText =
    "临时联网预检失败，保留开启意图并等待网络恢复；未变更运行模式";
inline constexpr std::string_view kSessionChangedText = "启动前设置或配置已变化";
inline constexpr std::string_view kAlreadyRunningText = "已有运行中的核心，未重复启动";

// What the pre-flight hands to the start: the settings read again, the system-proxy baseline in
// system-proxy mode, and the configuration permit held until the attempt ends.
struct Preflight {
  models::AppSettings settings;
  std::optional<system_proxy::ResumeProxyGuard> baseline;
  user_rules::SharedPermit permit;
};

// Whether the stored intent and configuration are still the ones `plan` was made for.
bool same_session(const ResumePlan& plan, const models::AppSettings& settings,
                  const models::PersistentAppState& state);

// The stored settings, when the stored intent and configuration are still the plan's; else the
// conflict `changed`.
Result<models::AppSettings> stored_session(session::SessionContext& context, const ResumePlan& plan,
                                           std::string_view changed);

// The plain permit (no waiting), the fresh settings and state checked against the plan, no
// running kernel, and in system-proxy mode a baseline that no other proxy occupies.
Result<Preflight> restore_preflight(session::SessionContext& context, const ResumePlan& plan);

// The settled helper status within `deadline`; anything but ready fails with its own message.
Status wait_for_tun_readiness(const std::shared_ptr<session::TunHelperClient>& helper,
                              std::chrono::steady_clock::time_point deadline);

// One attempt; true when it should be tried again later (a temporary network-check failure).
bool restore_attempt(session::SessionContext& context, const ResumePlan& plan);

// The start-up restore loop: each try after its delay, until an attempt asks for no other try or
// the plan's generation is no longer current. `attempt` is `restore_attempt` in the application.
void restore(SessionResumeManager& resume, const ResumePlan& plan,
             const std::function<bool(const ResumePlan&)>& attempt);

// ---- crash supervision ----

namespace crash {

inline constexpr std::chrono::seconds kPollInterval{4};
inline constexpr std::string_view kRunChangedText = "原运行会话已变化";
inline constexpr std::string_view kIntentChangedText = "开启意图或配置已变化";
inline constexpr std::string_view kNotRestartedText =
    "意外退出后未重新启动：{}。请核对后手动启动。";
inline constexpr std::string_view kRestartWaitingText =
    "代理意外退出，{} 秒后尝试恢复原模式。点击停止可取消。";
inline constexpr std::string_view kBudgetSpentText =
    "代理反复意外退出，已用完 3 次自动重试。请查看日志后手动启动。";
// A crash release that failed is tried again after these delays while no kernel runs.
inline constexpr std::chrono::seconds kReleaseRetryDelays[] = {
    std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
    std::chrono::seconds(15), std::chrono::seconds(28)};
inline constexpr std::string_view kReleaseRetryText =
    "系统代理仍指向已停止的核心（127.0.0.1:{}），{} 秒后再次尝试恢复原设置。";
inline constexpr std::string_view kReleaseFailedText =
    "系统代理仍指向已停止的核心（127.0.0.1:{}），恢复原设置失败：{}"
    "。停止代理或退出应用时会再次恢复。";

// Decides whether the crashed run of `supervisor_generation` (started at `run`) may be restarted
// now; if so announces it, releases the proxy it left behind and stops the kernel, and gives the
// plan to restore. Gives up silently when anything else holds the session.
std::optional<ResumePlan> prepare(session::SessionContext& context,
                                  std::uint64_t supervisor_generation, base::Timestamp run);

// Restarts `plan` within the budget: the delay for the restarts spent, then the restore attempt,
// again while the attempt asks for it.
void restart(session::SessionContext& context, const ResumePlan& plan,
             std::uint64_t supervisor_generation);

// Starts the monitor: every 4 s it looks for the armed run having crashed and restarts it. It
// ends once the manager is exiting or the application closing (an update only skips polls), or
// when the thread is stopped.
std::jthread start_monitor(std::function<session::SessionContext()> make_context);

}  // namespace crash

}  // namespace quorvine::session_resume
