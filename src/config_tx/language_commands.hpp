#pragma once
// The page's commands that read and change the interface language.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "guard/mutation_guard.hpp"
#include "store/error.hpp"
#include "store/i18n.hpp"
#include "store/storage.hpp"

namespace quorvine::language_commands {

// The tray fallback's three items, in source text, relabelled after a language change.
inline constexpr std::array<std::string_view, 3> kTrayItemSources = {"显示主窗口", "停止 Mihomo",
                                                                     "退出"};

// Steps owned by the shell (tray fallback) and the status-menu worker, passed in by the caller;
// an empty one is skipped.
struct Hooks {
  // Present only while the tray fallback is; a refusal is ignored.
  std::function<Status(const std::array<std::string, 3>& labels)> relabel_tray;
  // Tells the status-menu worker to re-render in the active language.
  std::function<void()> refresh_status_menu;
};

// The active interface language. Never fails.
i18n::Locale app_locale();

// Checks, saves (in `storage`) and activates `preference`, under the presentation-settings permit,
// then relabels through `hooks`. Failures are converted at the command boundary (and so recorded in
// the application log).
base::Result<i18n::Locale, AppErrorDto> set_app_locale(
    user_rules::ConfigurationMutationGuard& guard, const storage::AppStorage& storage,
    std::string_view preference, const Hooks& hooks);

}  // namespace quorvine::language_commands
