/*
 * Serves the settings page: a read returns the public view, and an update goes through a fixed
 * sequence under the configuration permit. `check_and_save` compares the view with the stored
 * settings and writes the merged record. Only after that do log retention, session resume, theme
 * and traffic display follow the new values, so a refused update leaves them alone. The permit is
 * given back before the login entry's migration is started.
 */
#include "shell/settings_commands.hpp"

#include <string>
#include <utility>

#include "store/app_log.hpp"

namespace quorvine::settings_commands {
namespace {

using models::AppSettings;
using models::PublicAppSettings;
using models::RuntimePhase;

std::string_view mode_name(models::NetworkMode mode) {
  switch (mode) {
    case models::NetworkMode::Manual:
      return "Manual";
    case models::NetworkMode::SystemProxy:
      return "SystemProxy";
    case models::NetworkMode::Tun:
      return "Tun";
  }
  // Reached only by a value outside the enumerators above.
  return "Manual";
}

std::string_view flag(bool value) {
  return value ? "true" : "false";
}

// A running kernel refuses changes of the mode and the ports. A crashed or half-started or
// half-stopped one does too while the system proxy may still point at its port; only a
// stopped kernel (or one that never started) lets them through unconditionally.
bool kernel_blocks_network_change(const Environment& env) {
  switch (env.kernel_phase()) {
    case RuntimePhase::Running:
      return true;
    case RuntimePhase::Uninitialized:
    case RuntimePhase::Stopped:
      return false;
    case RuntimePhase::Validating:
    case RuntimePhase::Starting:
    case RuntimePhase::Stopping:
    case RuntimePhase::Crashed:
    case RuntimePhase::Recovering:
      // With no query set, the takeover counts as left behind and the change is refused.
      return !env.takeover_left_behind || env.takeover_left_behind();
  }
  return true;
}

// A missing helper and a failed status query both count as not ready.
bool helper_ready(const Environment& env) {
  if (!env.helper) {
    return false;
  }
  auto status = env.helper->status();
  return status.ok() && status.value().state == session::TunHelperState::Ready;
}

// Both ends are included: 1 and 90 pass, 0 and 91 do not.
bool retention_in_range(std::uint16_t days) {
  return days >= kShortestRetentionDays && days <= kLongestRetentionDays;
}

// Steps 2 to 13: checks and the save; the stored settings and the saved ones.
Result<std::pair<AppSettings, AppSettings>> check_and_save(const Environment& env,
                                                           const PublicAppSettings& view) {
  // Runs under the caller's permit. The order of the checks decides which message the page gets
  // when several would fail.
  auto store = env.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto stored = store.value().settings();
  if (!stored) {
    return fail(std::move(stored).error());
  }
  const AppSettings& old = stored.value();
  // Lets other settings be saved while the kernel runs, as long as the mode and both ports are as
  // stored.
  const bool network_unchanged = view.network_mode == old.network_mode &&
                                 view.mixed_port == old.mixed_port &&
                                 view.controller_port == old.controller_port;
  if (!network_unchanged && kernel_blocks_network_change(env)) {
    return fail(AppError::conflict(std::string(kStopKernelFirstText)));
  }
  // The helper is asked only on a switch into Tun; settings already in Tun can be saved without
  // it.
  if (view.network_mode == models::NetworkMode::Tun &&
      old.network_mode != models::NetworkMode::Tun && !helper_ready(env)) {
    return fail(AppError::platform(std::string(kHelperNotReadyText)));
  }
  // Comes before the range check: with the kernel stopped, 80 for both ports is reported as equal
  // ports, not as out of range.
  if (view.mixed_port == view.controller_port) {
    return fail(AppError::invalid_input(std::string(kEqualPortsText)));
  }
  if (view.mixed_port < kLowestPort || view.controller_port < kLowestPort) {
    return fail(AppError::invalid_input(std::string(kPortRangeText)));
  }
  // The converted theme is not kept; the call is made for its error, which must come before
  // anything is stored.
  if (auto theme = appearance::native_theme(view.theme); !theme) {
    return fail(std::move(theme).error());
  }
  if (!retention_in_range(view.diagnostics_retention_days)) {
    return fail(AppError::invalid_input(std::string(kDiagnosticsRetentionText)));
  }
  if (auto retention = app_log::validate_retention_days(view.app_log_retention_days); !retention) {
    return fail(std::move(retention).error());
  }
  // The view carries no secret, so the record to store is built from the view and the old settings
  // together.
  AppSettings next = PublicAppSettings::merge_secret(view, old);
  next.locale = old.locale;  // the language has a command of its own
  // Needs the old settings as well, to see whether the login item has to change.
  if (auto saved = startup::save_startup_settings(store.value(), old, next); !saved) {
    return fail(std::move(saved).error());
  }
  // `old` refers into the local `stored`, so the pair takes a copy.
  return std::pair{old, std::move(next)};
}

}  // namespace

Result<PublicAppSettings> get_settings(const storage::AppStorage& storage) {
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  return PublicAppSettings::from(settings.value());
}

base::Result<PublicAppSettings, AppErrorDto> update_settings(const Environment& env,
                                                             const PublicAppSettings& settings) {
  // Taken before the store is read, so that no other holder of the permit can change the
  // configuration between the comparison and the save.
  auto permit = user_rules::acquire_configuration(env.guard);
  if (!permit) {
    return base::fail(dto(std::move(permit).error()));
  }
  auto saved = check_and_save(env, settings);
  if (!saved) {
    return base::fail(dto(std::move(saved).error()));
  }
  const auto& [old, next] = saved.value();

  app_log::set_retention_days(next.app_log_retention_days);
  app_log::record(app_log::LogLevel::Info, app_log::LogSource::Settings,
                  "设置已保存：模式=" + std::string(mode_name(next.network_mode)) +
                      "；登录启动=" + std::string(flag(next.launch_at_login)) +
                      "；静默=" + std::string(flag(next.silent_startup)) +
                      "；恢复=" + std::string(flag(next.restore_last_session)));
  // A pending resume was decided under the old choice, so it is cancelled first and the new state
  // emitted after. Other saves leave it alone.
  if (next.restore_last_session != old.restore_last_session) {
    env.resume.cancel();
    env.resume.emit();
  }
  // The theme was checked before the save, so applying it cannot fail here.
  [[maybe_unused]] const Status applied = appearance::apply_native_theme(env.theme, next.theme);
  if (env.set_traffic_enabled) {
    env.set_traffic_enabled(next.show_global_traffic);
  }
  // Given back by hand, as it would otherwise be held until the return, past the migration step.
  permit.value().reset();
  if (env.migrate_login_entry) {
    env.migrate_login_entry();
  }
  // Built from what was stored, so the page sees the kept locale rather than the one it sent.
  return PublicAppSettings::from(next);
}

}  // namespace quorvine::settings_commands
