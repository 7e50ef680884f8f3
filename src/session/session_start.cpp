// The kernel session start: three nested entries around one core, the two state saves in their
// session transitions, and the TUN run watcher beside the acceptance.
#include <fmt/format.h>

#include <atomic>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "session/session.hpp"
#include "store/app_log.hpp"
#include "system_proxy/restore.hpp"

namespace quorvine::session {
namespace {

using app_log::LogLevel;
using app_log::LogSource;

std::string_view mode_name(models::NetworkMode mode) {
  switch (mode) {
    case models::NetworkMode::SystemProxy:
      return "SystemProxy";
    case models::NetworkMode::Tun:
      return "Tun";
    // Manual leaves the switch and shares the final return with a value outside the enumeration,
    // so every path gives a name.
    case models::NetworkMode::Manual:
      break;
  }
  return "Manual";
}

// The result is compared with running_identity(), so its fields must be filled the way the runtime
// fills its own; a mismatch would make the watcher end a healthy TUN acceptance. No pid gives
// none, and a missing start time becomes the default timestamp.
std::optional<user_rules::RunningIdentity> identity_of(const runtime::RuntimeStatus& status) {
  if (!status.pid) {
    return std::nullopt;
  }
  return user_rules::RunningIdentity{.process_id = static_cast<std::int64_t>(*status.pid),
                                     .started_at = status.started_at.value_or(base::Timestamp{})};
}

// The TUN acceptance beside the run watcher: the watcher ends the acceptance when the manager
// begins its exit or the run it launched is no longer the running one.
base::Result<base::Unit, AppErrorDto> accept_tun_run(
    SessionContext& context, const models::AppSettings& settings,
    const std::optional<system_proxy::ResumeProxyGuard>& baseline,
    const std::optional<user_rules::RunningIdentity>& run) {
  // Two stop signals are in play: `cut` ends the acceptance, while the jthread's own token ends
  // the watcher once the acceptance has returned.
  std::stop_source cut;
  std::atomic<bool> watcher_ended{false};
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (context.resume.exiting() || context.runtime.running_identity() != run) {
        // The flag goes up before the stop request, so an acceptance that fails because of the cut
        // finds it already set.
        watcher_ended = true;
        cut.request_stop();
        return;
      }
      base::sleep_for(stop, base::scaled(kRunWatchInterval));
    }
  });
  auto accepted = finish_runtime_start(context, settings, baseline, cut.get_token());
  watcher.request_stop();
  // Joining makes the flag final before it is read below; the watcher could otherwise still be
  // between its check and the store.
  watcher.join();
  // The acceptance is looked at first: a result it reached on its own wins.
  if (!accepted.ok() && watcher_ended.load()) {
    return base::fail(
        dto(AppError::tun_startup(TunStage::Cancelled, std::string(kRunEndedText), false)));
  }
  return accepted;
}

}  // namespace

// One read, change and write round over the stored state. It takes no lock itself: callers run it
// inside while_open, where the session lock keeps two rounds from overwriting each other's fields.
// A failed read returns before `change` runs.
Status save_state_with(const storage::AppStorage& store,
                       const std::function<void(models::PersistentAppState&)>& change) {
  auto state = store.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  change(*state);
  state->updated_at = base::Clock::system().now();
  return store.save_state(*state);
}

Result<effective::EffectiveConfig> active_effective_config(const SessionContext& context,
                                                           const models::AppSettings& settings) {
  auto store = context.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto state = store->state();
  if (!state) {
    return fail(std::move(state).error());
  }
  if (!state->active_profile_id) {
    return fail(AppError::not_found(std::string(kNoActiveProfileText)));
  }
  if (!state->active_revision_id) {
    return fail(AppError::not_found(std::string(kNoActiveRevisionText)));
  }
  if (settings.manual_outbound) {
    return fail(AppError::conflict(std::string(kLegacyOutboundText)));
  }
  // The source text comes from the active revision, but the routing mode and policy come from the
  // profile record loaded next, so the result depends on both.
  auto source = store->read_revision_file(*state->active_profile_id, *state->active_revision_id,
                                          "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  auto profile = store->load_profile(*state->active_profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  return effective::build_effective_config_with_policy(
      *source, settings, profile->routing_mode, &profile->openai_policy, context.build_steps);
}

// Best effort: when the store or state cannot be read, the supervisor keeps what it had and the
// start still succeeds. The state is read again after the launch, so the plan carries the
// clean_shutdown value saved there.
void watch_confirmed_run(SessionContext& context, std::optional<base::Timestamp> run,
                         const models::AppSettings& settings) {
  auto store = context.open_store();
  if (!store) {
    return;
  }
  auto state = store->state();
  if (!state) {
    return;
  }
  context.resume.arm_crash_supervisor(settings, *state, run);
}

base::Result<runtime::RuntimeStatus, AppErrorDto> start_active_profile(SessionContext& context) {
  // Taking the permit also cancels an automatic resume; the local keeps it held until the whole
  // start has returned.
  auto permit = session_resume::acquire_manual_configuration(context.resume, context.guard);
  if (!permit) {
    return base::fail(dto(std::move(permit).error()));
  }
  return start_active_with_permit(context);
}

// The caller holds the permit and must not be inside while_open: the launch and the intent save
// each take the session lock, a std::mutex that one thread cannot lock twice.
base::Result<runtime::RuntimeStatus, AppErrorDto> start_active_with_permit(
    SessionContext& context) {
  auto store = context.open_store();
  if (!store) {
    return base::fail(dto(std::move(store).error()));
  }
  auto settings = store->settings();
  if (!settings) {
    return base::fail(dto(std::move(settings).error()));
  }
  if (auto started = start_runtime_for_settings(context, *settings, std::nullopt); !started) {
    return base::fail(std::move(started).error());
  }
  // desired_running turns true only after an accepted start, so a failed one leaves the earlier
  // intent alone. A refusal by the lifecycle reaches the same undo branch as a failed save.
  Status intent = context.resume.while_open([&]() -> Status {
    return save_state_with(*store,
                           [](models::PersistentAppState& state) { state.desired_running = true; });
  });
  if (!intent) {
    // The start stands without its record: undo it rather than leave an unrecorded session.
    (void)system_proxy::restore_system_proxy(context.proxy_app);
    (void)context.runtime.stop(&context.app);
    AppErrorDto error = dto(std::move(intent).error());
    // The stop emptied the feedback; the failure is what it shows until the next operation.
    if (!context.resume.exiting() && context.feedback) {
      context.feedback->fail(context.feedback->current(), error);
    }
    return base::fail(std::move(error));
  }
  context.resume.renew_crash_budget();
  return context.runtime.status(&context.app);
}

base::Result<base::Unit, AppErrorDto> start_runtime_for_settings(
    SessionContext& context, const models::AppSettings& settings,
    const std::optional<system_proxy::ResumeProxyGuard>& baseline) {
  std::uint64_t operation = 0;
  if (context.feedback) {
    operation = context.feedback->begin(settings.network_mode, FeedbackPhase::Validating);
  }
  auto started = start_runtime_inner(context, settings, baseline);
  if (started) {
    // The kernel may have ended since the acceptance, so Enabled is shown only while a run is
    // still there.
    if (context.runtime.running_identity() && context.feedback) {
      context.feedback->advance(operation, FeedbackPhase::Enabled);
      if (settings.network_mode != models::NetworkMode::Tun) {
        context.feedback->probe_with(operation, settings, std::nullopt);
      }
    }
    return started;
  }
  const AppErrorDto& error = started.error();
  if (settings.network_mode == models::NetworkMode::Tun) {
    app_log::record(LogLevel::Error, LogSource::Runtime,
                    fmt::format("TUN 启动未完成：阶段={}；{}", error.stage, error.message));
  }
  if (!context.resume.exiting() && context.feedback) {
    // A failed acceptance may have stopped the kernel, which empties the feedback, so the error
    // goes to the current operation and not to the number `begin` returned.
    context.feedback->fail(context.feedback->current(), error);
  }
  return started;
}

base::Result<base::Unit, AppErrorDto> start_runtime_inner(
    SessionContext& context, const models::AppSettings& settings,
    const std::optional<system_proxy::ResumeProxyGuard>& baseline) {
  auto store = context.open_store();
  if (!store) {
    return base::fail(dto(std::move(store).error()));
  }
  auto config = active_effective_config(context, settings);
  if (!config) {
    return base::fail(dto(std::move(config).error()));
  }
  for (const std::string& warning : config->summary.warnings) {
    if (warning.starts_with("TUN ")) {
      app_log::record(LogLevel::Info, LogSource::Runtime, warning);
    }
  }
  app_log::record(
      LogLevel::Info, LogSource::Runtime,
      fmt::format("准备启动：模式={}；本地端口={}；控制端口={}", mode_name(settings.network_mode),
                  settings.mixed_port, settings.controller_port));

  // The unclean mark is saved before the kernel launches, under one hold of the lock: a crash at
  // any later point finds it stored, and a failed save means no launch.
  auto launched = context.resume.while_open([&]() -> Result<runtime::RuntimeStatus> {
    if (Status saved = save_state_with(
            *store, [](models::PersistentAppState& state) { state.clean_shutdown = false; });
        !saved) {
      return fail(std::move(saved).error());
    }
    if (settings.network_mode != models::NetworkMode::Tun) {
      return context.runtime.start(context.app, config->yaml);
    }
    auto delegated = context.helper->start_with_device(context.app, context.runtime, config->yaml);
    if (delegated) {
      return delegated;
    }
    // The device start's own error is dropped here; the same configuration goes to start_tun,
    // whose result alone decides the launch.
    app_log::record(LogLevel::Warn, LogSource::Runtime, kDeviceFallbackText);
    return context.helper->start_tun(context.app, context.runtime, config->yaml);
  });
  if (!launched) {
    return base::fail(dto(std::move(launched).error()));
  }
  const std::optional<user_rules::RunningIdentity> run = identity_of(*launched);

  // The acceptance runs after the session lock is released, so a stop or the exit clean-up can
  // take the lock while it is still waiting.
  auto accepted = settings.network_mode == models::NetworkMode::Tun
                      ? accept_tun_run(context, settings, baseline, run)
                      : finish_runtime_start(context, settings, baseline);
  if (!accepted) {
    const auto now_running = context.runtime.running_identity();
    // Only the run launched here is stopped. If pid 410 was launched and pid 512 is running by
    // now, the identities differ and 512 is left alone.
    if (run && now_running && *run == *now_running) {
      (void)context.runtime.stop(&context.app);
    }
    return accepted;
  }
  if (run) {
    watch_confirmed_run(context, launched->started_at, settings);
  }
  app_log::record(LogLevel::Info, LogSource::Runtime, kAcceptedText);
  if (context.resume.exiting()) {
    // The kernel stays for the exit clean-up to stop.
    return base::fail(dto(AppError::conflict(std::string(kStartCancelledByExitText))));
  }
  if (context.wake_stability) {
    context.wake_stability();
  }
  return base::Unit{};
}

}  // namespace quorvine::session
