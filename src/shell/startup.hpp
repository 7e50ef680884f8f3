#pragma once
// Launch at login: the setting change that moves the login item first and keeps the two in step,
// the background migration of a legacy launch agent, the status the page shows with its repair,
// and whether the first window shows at launch.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "guard/mutation_guard.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::startup {

inline constexpr std::string_view kLoginItemMismatchText = "登录项写入后核对不一致，设置未保存";
inline constexpr std::string_view kLoginItemRollbackFailedText =
    "设置保存失败，登录项回退也未完成，请核对系统登录项：";
inline constexpr std::string_view kMigrationFailedText =
    "登录项迁移尚未完成；请在设置中核对状态或修复登录启动";
inline constexpr std::string_view kStatusIncompleteText = "登录项状态检查未完成";
inline constexpr std::string_view kRepairIncompleteText = "登录项修复未完成";
inline constexpr std::string_view kRepairOffText = "登录启动尚未开启；请先选择需要的启动方式并保存";
inline constexpr std::string_view kRepairSystemDisabledText =
    "系统已禁用此登录项，请在系统设置中允许；应用未改变该选择";
inline constexpr std::string_view kRepairUnconfirmedText =
    "登录启动关联尚未确认，请稍后核对系统状态";

// `launchctl print-disabled` may take this long before it is killed; its output this long.
inline constexpr std::chrono::seconds kLaunchctlWait{2};
inline constexpr std::chrono::milliseconds kLaunchctlPoll{10};
inline constexpr std::size_t kLaunchctlMaxOutput = 65536;
// The migration waits this long for the permit the settings save still holds.
inline constexpr std::chrono::seconds kMigrationPermitWait{2};
inline constexpr std::chrono::milliseconds kMigrationPermitPoll{50};

// launchd's disabled list for the legacy job "Quorvine": allowed (true), disabled (false) or
// unknown.
std::optional<bool> launchd_allows_login(std::string_view text);
// Runs `/bin/launchctl print-disabled gui/<uid>` (killed after 2 s) and parses its output.
std::optional<bool> legacy_system_allows_login();

// Saves `next`. When `launchAtLogin` changed, the login item is changed first and the settings
// are saved only when the system then reports the requested state; any later failure puts the
// login item back as it was.
Status save_startup_settings(const storage::AppStorage& storage, const models::AppSettings& current,
                             const models::AppSettings& next);

// What the migration needs of the application.
struct MigrationHost {
  user_rules::ConfigurationMutationGuard* guard = nullptr;
  std::function<Result<storage::AppStorage>()> open_store;
  // Runs detached work on the blocking pool.
  std::function<void(std::function<void()>)> spawn_blocking;
};

// Returns at once; moves an owned, allowed legacy launch agent to the login item on the blocking
// pool when the setting asks for it. Failures go to the application log only.
void migrate_login_entry(const MigrationHost& host);
// The migration's work, run where it is called.
Status migrate_login_entry_now(const MigrationHost& host);

// Stays hidden only when `silentStartup` is on and an argument is exactly `--autostart`.
bool show_initial_window(const models::AppSettings& settings, const std::vector<std::string>& args);

struct StartupStatus {
  bool launch_requested = false;
  std::optional<bool> registered;
  std::optional<bool> system_allows;
  bool desired_running = false;
  std::string state;
  bool repair_available = false;
  std::string message;

  friend bool operator==(const StartupStatus&, const StartupStatus&) = default;
};

inline auto record_table(record::Tag<StartupStatus>) {
  using S = StartupStatus;
  return record::table<S>(
      "StartupStatus", record::required("launchRequested", &S::launch_requested),
      record::required("registered", &S::registered),
      record::required("systemAllows", &S::system_allows),
      record::required("desiredRunning", &S::desired_running), record::required("state", &S::state),
      record::required("repairAvailable", &S::repair_available),
      record::required("message", &S::message));
}

// The status computation of `get_startup_status`.
Result<StartupStatus> startup_status(const storage::AppStorage& storage);

// The repair's work under the permit the caller took: checks, the login item's repair, the
// update's recovery (`recover`), the check that a registration is present, and the status.
Result<StartupStatus> repair_registration(const storage::AppStorage& storage,
                                          const std::function<Status()>& recover);

}  // namespace quorvine::startup
