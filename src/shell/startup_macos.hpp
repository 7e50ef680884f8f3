#pragma once
// The login item as the system keeps it: the ServiceManagement agent of the bundle's login-item
// launcher, and the legacy per-user launch agent `~/Library/LaunchAgents/Quorvine.plist` that
// an older release wrote, recognised only when it is the application's own.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "store/error.hpp"

namespace quorvine::startup_macos {

inline constexpr std::string_view kBusyText = "登录项正在更新，请稍后核对状态";
inline constexpr std::string_view kDetachBusyText = "登录项正在更新，请稍后重试";
inline constexpr std::string_view kNotInstalledText = "请使用已安装的 Quorvine.app 配置登录启动";
inline constexpr std::string_view kLayoutText =
    "此应用包缺少登录启动组件，请安装完整的新版 Quorvine";
inline constexpr std::string_view kNoHomeText = "用户目录尚未就绪";
inline constexpr std::string_view kLegacyFormatText =
    "旧登录项格式异常，请在系统设置中核对；未修改该文件";
inline constexpr std::string_view kAllowLegacyFirstText =
    "请先在系统登录项中允许原 Quorvine 登录项，再迁移关联";
inline constexpr std::string_view kRepairDisabledText =
    "系统已禁用登录启动，请先在系统登录项中允许；应用保持该选择";
inline constexpr std::string_view kRestoreApprovalText =
    "请在系统登录项中允许 Quorvine；应用保持系统的禁用选择";
inline constexpr std::string_view kRestoreNotEnabledText = "登录项仍待系统允许，请在系统设置中核对";
inline constexpr std::string_view kRepairRestoredText =
    "登录项重新登记失败，已恢复原登记；请稍后重试修复：";
inline constexpr std::string_view kRepairLostText =
    "登录项重新登记失败，原登记也未能恢复，请在系统登录项中核对：";

inline constexpr std::string_view kHeldElsewhereText =
    "本机的 Quorvine 登录项已由另一位用户（uid {}）为 {} 登记；本用户的登录启动未登记，也未作任何"
    "更改。请该用户在其 Quorvine 中关闭登录启动，或由管理员移除该登记后再开启";

// The legacy file is read only up to this size; a larger one is not the application's own.
inline constexpr std::uintmax_t kLegacyMaxBytes = 65536;

// Serialises changes of the login item; always taken with a try-lock.
std::mutex& mutation();

// The bundle three folders above the running executable (extension "app").
Result<std::filesystem::path> bundle();
// The launcher and the agent's property list are files inside the bundle.
Status validate_layout();
// `$HOME/Library/LaunchAgents/Quorvine.plist`.
Result<std::filesystem::path> legacy_path();
// Whether the legacy launch agent exists and is the application's own.
Result<bool> legacy_owned();
// The login-item service reports enabled.
Result<bool> native_enabled();
// A login entry is present: the service enabled or awaiting approval, or an owned legacy agent.
Result<bool> registration_present();
// The machine has one login-item registry: why this user has no login item while another user's
// registration holds it; none when it does not.
std::optional<std::string> held_elsewhere();
// The system lets the entry run at login; none when unknown.
std::optional<bool> system_allows();

Status write(bool enabled);
Status repair();
Status detach_for_upgrade();
Status restore_after_upgrade();
Status remove_legacy_after_registration();

}  // namespace quorvine::startup_macos
