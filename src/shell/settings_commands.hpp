#pragma once
// The page's two settings commands: `get_settings` reads the secret-free view, `update_settings`
// checks a complete view against the running system, stores it and applies its side effects.

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "guard/mutation_guard.hpp"
#include "session/neighbours.hpp"
#include "session/session_resume.hpp"
#include "shell/appearance.hpp"
#include "shell/startup.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::settings_commands {

inline constexpr std::string_view kStopKernelFirstText = "请先停止 Mihomo 再修改网络模式或运行端口";
inline constexpr std::string_view kHelperNotReadyText = "TUN Helper 尚未授权或不可用";
inline constexpr std::string_view kEqualPortsText = "mixed port 与 controller port 不能相同";
inline constexpr std::string_view kPortRangeText = "代理端口和控制端口必须在 1024 到 65535 范围";
inline constexpr std::string_view kDiagnosticsRetentionText = "诊断报告保留天数必须在 1 到 90 之间";
inline constexpr std::uint16_t kLowestPort = 1024;
inline constexpr std::uint16_t kShortestRetentionDays = 1;
inline constexpr std::uint16_t kLongestRetentionDays = 90;

struct UpdateSettingsArgs {
  models::PublicAppSettings settings;
};

inline auto record_table(record::Tag<UpdateSettingsArgs>) {
  return record::table<UpdateSettingsArgs>(
      "UpdateSettingsArgs", record::required("settings", &UpdateSettingsArgs::settings));
}

// What `update_settings` borrows of the application.
struct Environment {
  user_rules::ConfigurationMutationGuard& guard;
  std::function<Result<storage::AppStorage>()> open_store;
  std::function<models::RuntimePhase()> kernel_phase;
  // The system proxy still points at the kernel from a takeover not yet given back.
  std::function<bool()> takeover_left_behind;
  std::shared_ptr<session::TunHelperClient> helper;
  session_resume::SessionResumeManager& resume;
  appearance::ThemeTarget theme;
  // Optional steps of owners that may be absent from the build. The migration is started once
  // the permit is released, so that it can take the permit itself.
  std::function<void()> migrate_login_entry;
  std::function<void(bool)> set_traffic_enabled;
};

// The stored settings as the page sees them.
Result<models::PublicAppSettings> get_settings(const storage::AppStorage& storage);

base::Result<models::PublicAppSettings, AppErrorDto> update_settings(
    const Environment& env, const models::PublicAppSettings& settings);

}  // namespace quorvine::settings_commands
