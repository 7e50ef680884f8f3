#pragma once
// The stored theme turned into the windows' native appearance, and the `set_app_theme` command.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "guard/mutation_guard.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::appearance {

inline constexpr std::string_view kInvalidThemeText = "无效主题";

struct SetAppThemeArgs {
  std::string theme;
};

inline auto record_table(record::Tag<SetAppThemeArgs>) {
  return record::table<SetAppThemeArgs>("SetAppThemeArgs",
                                        record::required("theme", &SetAppThemeArgs::theme));
}

// Light, dark, or none: follow the system.
enum class NativeTheme { Light, Dark, FollowSystem };

// Sets the appearance of every window of the application; absent when there are no windows.
using ThemeTarget = std::function<void(NativeTheme)>;

// The appearance of a theme text: `light`, `dark`, `purple` (the page draws purple on a dark
// window) or `system`. Any other text, other capitalisation included, is refused.
Result<NativeTheme> native_theme(std::string_view theme);

// The appearance at start-up: a stored text that is not a theme follows the system.
NativeTheme startup_theme(std::string_view stored);

// Checks `theme`, stores it in the settings and returns them as saved.
Result<models::AppSettings> persist_theme(const storage::AppStorage& storage,
                                          std::string_view theme);

// Checks `theme` and hands its appearance to `target` (nothing to do without one).
Status apply_native_theme(const ThemeTarget& target, std::string_view theme);

// The command: check, take the presentation permit, save, apply, reply with the saved settings.
base::Result<models::PublicAppSettings, AppErrorDto> set_app_theme(
    user_rules::ConfigurationMutationGuard& guard, const storage::AppStorage& storage,
    std::string_view theme, const ThemeTarget& target);

}  // namespace quorvine::appearance
