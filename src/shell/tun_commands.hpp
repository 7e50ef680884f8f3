#pragma once
// The page's commands that manage the privileged TUN helper (status, install, repair, remove, the
// approval pane) and the TUN preflight of the active profile, which changes nothing the user sees.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "guard/mutation_guard.hpp"
#include "kernel/runtime_process.hpp"
#include "session/session_resume.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "tun_client/status.hpp"

namespace quorvine::tun_commands {

inline constexpr std::string_view kStopProxyFirstText = "请先停止代理，再更新或卸载 TUN 辅助服务";
inline constexpr std::string_view kHelperBusyText =
    "TUN 辅助服务仍在运行或等待确认，请刷新状态后再操作";

// Preflight stages, named in its failure line.
inline constexpr std::string_view kStageHelper = "权限服务";
inline constexpr std::string_view kStageConfig = "读取配置";
inline constexpr std::string_view kStageKernelCheck = "核心配置校验";
inline constexpr std::string_view kStageHelperCheck = "特权服务配置校验";

template <typename T>
using Reply = base::Result<T, AppErrorDto>;
template <typename T>
using SystemResult = base::Result<T, std::string>;

// What the commands borrow of the application. The system steps default to the real helper
// administration and client.
struct Environment {
  session_resume::SessionResumeManager& resume;
  user_rules::ConfigurationMutationGuard& guard;
  std::function<models::RuntimePhase()> kernel_phase;

  std::function<tun_service::TunHelperStatus()> status;
  std::function<SystemResult<tun_service::TunHelperStatus>()> register_helper;
  std::function<SystemResult<tun_service::TunHelperStatus>()> repair_helper;
  std::function<SystemResult<base::Unit>()> unregister_helper;
  std::function<SystemResult<base::Unit>()> open_settings;
  // The service-upgrade marker's recovery after a repair, and its TUN intent dropped before a
  // removal; empty while the marker is not part of the build.
  std::function<Status()> recover_upgrade;
  std::function<Status()> forget_tun_intent;

  // The settings as stored, the active profile's configuration for settings, the kernel's test
  // of a configuration, and the helper's own check and staging of it.
  std::function<Result<models::AppSettings>()> read_settings;
  std::function<Result<std::string>(const models::AppSettings&)> build_config;
  std::function<Status(std::string_view config)> validate;
  std::function<SystemResult<base::Unit>(std::string_view config)> prepare;
};

// Fills the system steps that are empty with the real helper administration and client.
Environment with_system_defaults(Environment env);

// `read_tun_helper_status`: the status read on the blocking pool.
Reply<tun_service::TunHelperStatus> read_tun_helper_status(const Environment& env);
// Repair and removal pass only with the kernel stopped (or crashed) and the helper idle.
Reply<base::Unit> ensure_helper_management_idle(const Environment& env);

Reply<tun_service::TunHelperStatus> install_tun_helper(const Environment& env);
Reply<tun_service::TunHelperStatus> repair_tun_helper(const Environment& env);
Reply<base::Unit> uninstall_tun_helper(const Environment& env);
Reply<base::Unit> open_tun_helper_settings(const Environment& env);

// The preflight itself, on the calling thread: its stage lines in the application log, and the
// failing stage's error unconverted.
Status preflight(const Environment& env);
// The preflight on the blocking pool for a caller that holds the configuration permit.
Reply<base::Unit> prepare_tun_with_permit(const Environment& env);
// `prepare_tun_active_profile`: takes the permit, then the preflight.
Reply<base::Unit> prepare_tun_active_profile(const Environment& env);

}  // namespace quorvine::tun_commands
