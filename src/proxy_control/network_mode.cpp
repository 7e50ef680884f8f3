/*
 * Changes the network mode, by one of two paths depending on whether a core run exists. With a
 * running core the change goes through the system proxy transaction and is reported to the
 * connection feedback; with a stopped core it is mostly a saved setting, after the checks and
 * clean-up the new mode needs. Tun can be neither entered nor left while the core runs, so callers
 * must stop it first. The outer entry takes the configuration permit, and the inner one relies on
 * its caller holding it.
 */
#include "proxy_control/network_mode.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "base/sync.hpp"
#include "kernel/mihomo_api.hpp"
#include "store/app_log.hpp"
#include "system_proxy/restore.hpp"
#include "system_proxy/transaction.hpp"

namespace quorvine::proxy_control {
namespace {

using models::AppSettings;

// The controller must answer before the system proxy is pointed at the kernel.
Status wait_for_controller(const AppSettings& settings) {
  auto client = mihomo_api::MihomoApiClient::create(settings);
  if (!client) {
    return fail(std::move(client).error());
  }
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kModeControllerWait));
  auto ready = client.value().wait_ready(limit);
  if (ready) {
    return {};
  }
  // The client's own error text is kept as the cause inside the CoreNotReady startup error, so the
  // reason for the failed wait is not lost.
  return fail(
      AppError::startup(StartupReason::CoreNotReady, AppError::runtime(ready.error().text())));
}

// Handles changes between Manual and SystemProxy only, since the caller has refused Tun on either
// side. The settings passed in are those from before the change, and the result is what the
// transaction saved.
Result<AppSettings> apply_while_running(session::SessionContext& context,
                                        const storage::AppStorage& store,
                                        const AppSettings& settings, models::NetworkMode mode,
                                        const user_rules::RunningIdentity& run) {
  if (mode == models::NetworkMode::SystemProxy) {
    if (auto ready = wait_for_controller(settings); !ready) {
      return fail(std::move(ready).error());
    }
  }
  auto saved = context.resume.while_open([&]() -> Result<AppSettings> {
    return system_proxy::set_network_mode_transaction(context.proxy_app, mode, settings, store);
  });
  if (saved) {
    // Started only after the change succeeded, and tied to the start time captured before it, so
    // the watch concerns that run and not a later one.
    session::watch_confirmed_run(context, run.started_at, saved.value());
  }
  return saved;
}

// Reads the settings afresh and changes one field, so the other saved values are written back as
// they are now. The caller's earlier copy may be out of date after the helper wait.
Result<AppSettings> save_mode(session::SessionContext& context, models::NetworkMode mode) {
  auto store = context.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto settings = store.value().settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  AppSettings changed = std::move(settings).value();
  changed.network_mode = mode;
  if (auto written = store.value().save_settings(changed); !written) {
    return fail(std::move(written).error());
  }
  return changed;
}

// Saving comes last, so a helper that is not ready or a failed proxy restore leaves the old mode
// stored. For SystemProxy only the setting is written here, and the proxy is not pointed at a core
// that is not running.
Result<AppSettings> apply_while_stopped(session::SessionContext& context,
                                        models::NetworkMode mode) {
  if (mode == models::NetworkMode::Tun) {
    // The deadline is an absolute time point fixed before the call, so it bounds the whole wait
    // for the helper to settle.
    const auto deadline =
        std::chrono::steady_clock::now() + base::scaled(session_resume::kModeHelperDeadline);
    auto status = session_resume::settled_helper_status(context.helper, deadline);
    if (!status) {
      return fail(std::move(status).error());
    }
    if (status.value().state != session::TunHelperState::Ready) {
      return fail(AppError::platform(status.value().message));
    }
  }
  if (mode != models::NetworkMode::SystemProxy) {
    // Leaving the system proxy: a takeover left behind is put back before the mode is saved.
    if (auto restored = system_proxy::restore_system_proxy(context.proxy_app); !restored) {
      return fail(std::move(restored).error());
    }
  }
  return save_mode(context, mode);
}

}  // namespace

base::Result<models::PublicAppSettings, AppErrorDto> set_network_mode_with_permit(
    session::SessionContext& context, models::NetworkMode mode) {
  auto store = context.open_store();
  if (!store) {
    return base::fail(dto(std::move(store).error()));
  }
  auto settings = store.value().settings();
  if (!settings) {
    return base::fail(dto(std::move(settings).error()));
  }
  const std::optional<user_rules::RunningIdentity> run = context.runtime.running_identity();
  // Holds an error only until one of the two branches below assigns the real result.
  Result<AppSettings> saved = fail(AppError::runtime("unset"));
  if (run) {
    // Tun on either side is refused, even from Tun to Tun. Manual to SystemProxy and back may go
    // on with the core running.
    if (settings.value().network_mode == models::NetworkMode::Tun ||
        mode == models::NetworkMode::Tun) {
      return base::fail(dto(AppError::conflict(std::string(kStopBeforeTunText))));
    }
    // The number ties the later fail, advance and probe calls to this change. It stays 0 without
    // feedback, where none of those calls is made.
    const std::uint64_t operation =
        context.feedback ? context.feedback->begin(mode, session::FeedbackPhase::Applying) : 0;
    saved = apply_while_running(context, store.value(), settings.value(), mode, *run);
    if (!saved) {
      AppErrorDto error = dto(std::move(saved).error());
      if (context.feedback) {
        context.feedback->fail(operation, error);
      }
      return base::fail(std::move(error));
    }
    if (context.feedback) {
      context.feedback->advance(operation, session::FeedbackPhase::Enabled);
      context.feedback->probe_with(operation, saved.value(), std::nullopt);
    }
  } else {
    // Late reports of an earlier operation are void whatever this change comes to.
    if (context.feedback) {
      context.feedback->invalidate();
    }
    saved = apply_while_stopped(context, mode);
    if (!saved) {
      return base::fail(dto(std::move(saved).error()));
    }
  }
  return models::PublicAppSettings::from(saved.value());
}

base::Result<models::PublicAppSettings, AppErrorDto> set_network_mode(
    session::SessionContext& context, models::NetworkMode mode) {
  // The permit lives until this function returns and so covers the whole change. A caller that
  // already holds it, such as the driver's SetMode step, uses the inner function instead of asking
  // a second time.
  auto permit = session_resume::acquire_manual_configuration(context.resume, context.guard);
  if (!permit) {
    return base::fail(dto(std::move(permit).error()));
  }
  return set_network_mode_with_permit(context, mode);
}

}  // namespace quorvine::proxy_control
