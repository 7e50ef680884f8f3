/*
 * Maps a theme text to a window appearance, saves the text and applies the appearance. The
 * functions that save or apply run the text through native_theme first, so an unknown text reaches
 * neither storage nor a window. Failures come back as results, and the first one ends the call.
 */
#include "shell/appearance.hpp"

#include <string>
#include <utility>

#include "store/app_log.hpp"

namespace quorvine::appearance {

Result<NativeTheme> native_theme(std::string_view theme) {
  if (theme == "light") {
    return NativeTheme::Light;
  }
  // Only the appearance merges the two: persist_theme stores the text itself, so "purple" stays
  // "purple" in the settings.
  if (theme == "dark" || theme == "purple") {
    return NativeTheme::Dark;
  }
  if (theme == "system") {
    return NativeTheme::FollowSystem;
  }
  return fail(AppError::invalid_input(std::string(kInvalidThemeText)));
}

NativeTheme startup_theme(std::string_view stored) {
  auto theme = native_theme(stored);
  return theme ? theme.value() : NativeTheme::FollowSystem;
}

Result<models::AppSettings> persist_theme(const storage::AppStorage& storage,
                                          std::string_view theme) {
  if (auto checked = native_theme(theme); !checked) {
    return fail(std::move(checked).error());
  }
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // The whole record is saved back, so starting from the stored settings keeps the other fields.
  models::AppSettings changed = std::move(settings).value();
  changed.theme = std::string(theme);
  if (auto saved = storage.save_settings(changed); !saved) {
    return fail(std::move(saved).error());
  }
  return changed;
}

Status apply_native_theme(const ThemeTarget& target, std::string_view theme) {
  auto native = native_theme(theme);
  if (!native) {
    return fail(std::move(native).error());
  }
  // Calling an empty std::function would throw std::bad_function_call.
  if (target) {
    target(native.value());
  }
  return {};
}

base::Result<models::PublicAppSettings, AppErrorDto> set_app_theme(
    user_rules::ConfigurationMutationGuard& guard, const storage::AppStorage& storage,
    std::string_view theme, const ThemeTarget& target) {
  // The text is checked before any permit is taken.
  if (auto checked = native_theme(theme); !checked) {
    return base::fail(dto(std::move(checked).error()));
  }
  // Held in a local until return, so it spans the read, the save and the apply.
  auto permit = user_rules::acquire_presentation_settings(guard);
  if (!permit) {
    return base::fail(dto(std::move(permit).error()));
  }
  auto saved = persist_theme(storage, theme);
  if (!saved) {
    return base::fail(dto(std::move(saved).error()));
  }
  // Runs after the save, so windows change only once the text is stored.
  if (auto applied = apply_native_theme(target, theme); !applied) {
    return base::fail(dto(std::move(applied).error()));
  }
  return models::PublicAppSettings::from(saved.value());
}

}  // namespace quorvine::appearance
