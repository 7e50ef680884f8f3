/*
 * Changes the interface language in a fixed order: check the preference, take the permit, save,
 * activate, then run the hooks. An error in any step up to the save returns before the active
 * language or the tray is touched.
 */
#include "config_tx/language_commands.hpp"

#include <utility>

#include "store/app_log.hpp"

namespace quorvine::language_commands {
namespace {

constexpr std::string_view kInvalidLanguage = "无效的界面语言";

Result<i18n::Locale> change_locale(user_rules::ConfigurationMutationGuard& guard,
                                   const storage::AppStorage& storage,
                                   std::string_view preference) {
  if (!i18n::valid_preference(preference)) {
    return fail(AppError::invalid_input(std::string(kInvalidLanguage)));
  }
  // Held until the function returns, so the save and the activation happen under one permit.
  auto permit = user_rules::acquire_presentation_settings(guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  auto saved = storage.save_locale_preference(preference);
  if (!saved) {
    return fail(std::move(saved).error());
  }
  // Resolves the preference that the save returned, not the argument, so the active language
  // follows the stored settings.
  return i18n::activate(i18n::resolve_preference(saved->locale));
}

}  // namespace

i18n::Locale app_locale() {
  return i18n::active();
}

base::Result<i18n::Locale, AppErrorDto> set_app_locale(
    user_rules::ConfigurationMutationGuard& guard, const storage::AppStorage& storage,
    std::string_view preference, const Hooks& hooks) {
  // The permit is released inside `change_locale`, before the relabelling.
  auto changed = change_locale(guard, storage, preference);
  if (!changed) {
    return base::fail(dto(std::move(changed).error()));
  }
  if (hooks.relabel_tray) {
    std::array<std::string, 3> labels;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // Looked up after activation, so the labels come out in the new language; label i belongs to
      // source i.
      labels[i] = i18n::text(kTrayItemSources[i]);
    }
    // Relabelling is cosmetic; the language is already saved and active.
    [[maybe_unused]] const Status ignored = hooks.relabel_tray(labels);
  }
  if (hooks.refresh_status_menu) {
    hooks.refresh_status_menu();
  }
  return std::move(changed).value();
}

}  // namespace quorvine::language_commands
