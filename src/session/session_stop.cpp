// The kernel session stop on the user's behalf: the intent to stay stopped first, then the system
// proxy and the kernel, then whether that left the Mac clean.
#include "base/clock.hpp"
#include "session/session.hpp"
#include "store/app_log.hpp"
#include "system_proxy/restore.hpp"

namespace quorvine::session {
namespace {

// Runs under the session lock taken by stop_runtime_with_permit. The deletion check comes before
// any change, so its failure leaves the intent, the proxy and the kernel as they were.
Result<runtime::RuntimeStatus> stop_body(SessionContext& context, const storage::AppStorage& store,
                                         bool deletion_check, std::optional<std::string>* notice) {
  if (deletion_check) {
    if (Status owned = system_proxy::verify_profile_deletion_cleanup(context.proxy_app); !owned) {
      return fail(std::move(owned).error());
    }
  }
  if (Status saved = save_state_with(
          store, [](models::PersistentAppState& state) { state.desired_running = false; });
      !saved) {
    return fail(std::move(saved).error());
  }
  // Disarming comes before the kernel stops, so the supervisor holds no run that this deliberate
  // stop could make look crashed.
  context.resume.reset_crash_supervisor();
  app_log::record(app_log::LogLevel::Info, app_log::LogSource::Runtime, kUserStopText);
  // The proxy is restored first, so that the system is not left pointing at a stopped kernel. A
  // failure here does not skip the stop.
  auto restored = system_proxy::restore_system_proxy(context.proxy_app, notice);
  auto stopped = context.runtime.stop(&context.app);
  // Both steps must succeed: with the proxy restore failed and the kernel stopped, clean_shutdown
  // is saved as false and the restore's error is returned below. If both fail, the stop's error is
  // the one reported.
  const bool clean = restored.ok() && stopped.ok();
  if (Status saved = save_state_with(
          store, [clean](models::PersistentAppState& state) { state.clean_shutdown = clean; });
      !saved) {
    return fail(std::move(saved).error());
  }
  if (!stopped) {
    return fail(std::move(stopped).error());
  }
  if (!restored) {
    return fail(std::move(restored).error());
  }
  return stopped;
}

}  // namespace

base::Result<runtime::RuntimeStatus, AppErrorDto> stop_mihomo(SessionContext& context) {
  return stop_runtime_by_user(context);
}

base::Result<runtime::RuntimeStatus, AppErrorDto> stop_runtime_by_user(SessionContext& context) {
  auto permit = session_resume::acquire_manual_configuration(context.resume, context.guard);
  if (!permit) {
    return base::fail(dto(std::move(permit).error()));
  }
  auto stopped = stop_runtime_with_permit(context, false, true);
  if (!stopped) {
    return base::fail(dto(std::move(stopped).error()));
  }
  return std::move(stopped).value();
}

Result<runtime::RuntimeStatus> stop_runtime_with_permit(SessionContext& context,
                                                        bool deletion_check, bool finish_event,
                                                        std::optional<std::string>* notice) {
  auto store = context.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto stopped = context.resume.while_open([&]() -> Result<runtime::RuntimeStatus> {
    return stop_body(context, *store, deletion_check, notice);
  });
  // The event also goes out, as "false", when the lifecycle refused the transition, but not when
  // the store failed to open above.
  if (finish_event && context.events) {
    context.events(kProxyStopFinishedEvent, stopped.ok() ? "true" : "false");
  }
  return stopped;
}

}  // namespace quorvine::session
