// The automatic resume: the start-up restore loop, one attempt with its pre-flight, and the crash
// preparation, restart and monitor.
#include "session/restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <utility>

#include "base/sync.hpp"
#include "lifecycle/lifecycle.hpp"
#include "store/app_log.hpp"
#include "system_proxy/restore.hpp"
#include "system_proxy/takeover.hpp"

namespace quorvine::session_resume {
namespace {

using models::NetworkMode;
using namespace std::chrono_literals;

// How often a race between work and a cancellation looks at both.
constexpr std::chrono::milliseconds kRacePoll{10};

// Runs `work` on a thread of its own and waits for it unless the generation stops being current
// first (looked at first each time); none on cancellation. The work then runs on to its end.
template <typename Work>
auto unless_cancelled(const SessionResumeManager& resume, std::uint64_t generation, Work work)
    -> std::optional<decltype(work())> {
  auto running = std::async(std::launch::async, std::move(work));
  for (;;) {
    if (!resume.current(generation)) {
      // The abandoned work finishes on its own thread; its result is dropped.
      std::thread([finishing = std::move(running)]() mutable { finishing.wait(); }).detach();
      return std::nullopt;
    }
    if (running.wait_for(kRacePoll) == std::future_status::ready) {
      return running.get();
    }
  }
}

// The restore's clean-up: give the system proxy back and stop the kernel, whatever either says.
void restore_cleanup(session::SessionContext& context) {
  context.resume.cleanup_transition([&] {
    (void)system_proxy::restore_system_proxy(context.proxy_app);
    (void)context.runtime.stop(&context.app);
  });
}

}  // namespace

Result<models::AppSettings> stored_session(session::SessionContext& context, const ResumePlan& plan,
                                           std::string_view changed) {
  auto store = context.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto settings = store->settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  auto state = store->state();
  if (!state) {
    return fail(std::move(state).error());
  }
  if (!same_session(plan, *settings, *state)) {
    return fail(AppError::conflict(std::string(changed)));
  }
  return settings;
}

bool same_session(const ResumePlan& plan, const models::AppSettings& settings,
                  const models::PersistentAppState& state) {
  return state.desired_running && (settings.restore_last_session || plan.after_crash) &&
         state.active_profile_id == plan.state.active_profile_id &&
         state.active_revision_id == plan.state.active_revision_id &&
         settings.network_mode == plan.settings.network_mode &&
         settings.mixed_port == plan.settings.mixed_port &&
         settings.controller_port == plan.settings.controller_port &&
         settings.controller_secret == plan.settings.controller_secret;
}

Result<Preflight> restore_preflight(session::SessionContext& context, const ResumePlan& plan) {
  auto permit = user_rules::acquire_configuration(context.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  auto settings = stored_session(context, plan, kSessionChangedText);
  if (!settings) {
    return fail(std::move(settings).error());
  }
  if (context.runtime.status(&context.app).phase == models::RuntimePhase::Running) {
    return fail(AppError::conflict(std::string(kAlreadyRunningText)));
  }
  std::optional<system_proxy::ResumeProxyGuard> baseline;
  if (settings->network_mode == NetworkMode::SystemProxy) {
    auto captured = system_proxy::prepare_automatic_proxy_resume();
    if (!captured) {
      return fail(std::move(captured).error());
    }
    baseline = std::move(captured).value();
  }
  return Preflight{.settings = std::move(settings).value(),
                   .baseline = std::move(baseline),
                   .permit = std::move(permit).value()};
}

Status wait_for_tun_readiness(const std::shared_ptr<session::TunHelperClient>& helper,
                              std::chrono::steady_clock::time_point deadline) {
  auto settled = settled_helper_status(helper, deadline);
  if (!settled) {
    return fail(std::move(settled).error());
  }
  if (settled->state != session::TunHelperState::Ready) {
    return fail(AppError::platform(settled->message));
  }
  return {};
}

bool restore_attempt(session::SessionContext& context, const ResumePlan& plan) {
  SessionResumeManager& resume = context.resume;
  const std::uint64_t generation = plan.generation;
  if (plan.settings.network_mode == NetworkMode::Tun) {
    resume.update(generation, ResumePhase::Restoring, std::string(kWaitingHelperText));
    const auto deadline = std::chrono::steady_clock::now() + base::scaled(kResumeHelperDeadline);
    auto ready = unless_cancelled(resume, generation, [helper = context.helper, deadline] {
      return wait_for_tun_readiness(helper, deadline);
    });
    if (!ready) {
      return false;
    }
    if (!*ready) {
      resume.update(generation, ResumePhase::Paused,
                    fmt::format(fmt::runtime(kHelperPausedText), ready->error().display()));
      return false;
    }
  }
  // The user's own proxy settings, kept at start-up, are not taken over behind their back.
  if (plan.settings.network_mode == NetworkMode::SystemProxy) {
    if (const auto kept = resume.users_proxy_kept()) {
      resume.update(generation, ResumePhase::Paused,
                    fmt::format(fmt::runtime(kPreflightPausedText), *kept));
      return false;
    }
  }
  auto preflight = restore_preflight(context, plan);
  if (!preflight) {
    resume.update(
        generation, ResumePhase::Paused,
        fmt::format(fmt::runtime(kPreflightPausedText), preflight.error().user_message().title));
    return false;
  }
  if (!resume.current(generation)) {
    return false;
  }
  resume.update(generation, ResumePhase::Restoring, std::string(kRestoringText));
  // The start runs to its end on this thread: cut short, it could still take the system proxy
  // over after the clean-up. A cancellation meanwhile is met right after it.
  auto started =
      session::start_runtime_for_settings(context, preflight->settings, preflight->baseline);
  if (!resume.current(generation)) {
    if (started) {
      restore_cleanup(context);
    }
    return false;
  }
  // The outcome is published once the guard is free: a stop the user makes on seeing it is not
  // refused as a conflict with a restore that has already ended.
  preflight->permit.reset();
  if (started) {
    if (context.runtime.running_identity()) {
      resume.update(generation, ResumePhase::Restored, std::string(kRestoredText));
    } else {
      resume.update(generation, ResumePhase::Idle, std::string(kCrashPendingText));
    }
    return false;
  }
  const AppErrorDto& error = started.error();
  if (error.code == "NETWORK_CHECK_FAILED" && error.retryable) {
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::StateRestore, kNetworkRetryText);
    return true;
  }
  resume.update(generation, ResumePhase::Paused,
                fmt::format(fmt::runtime(kStartPausedText), error.user_message.title));
  return false;
}

void restore(SessionResumeManager& resume, const ResumePlan& plan,
             const std::function<bool(const ResumePlan&)>& attempt) {
  std::size_t tries = 0;
  for (;;) {
    const std::chrono::seconds delay =
        kRestoreDelays[std::min(tries, std::size(kRestoreDelays) - 1)];
    if (tries > 0) {
      resume.update(plan.generation, ResumePhase::WaitingNetwork,
                    fmt::format(fmt::runtime(kRestoreWaitingText), delay.count()));
    }
    if (resume.wait_cancelled(plan.generation, base::scaled(delay))) {
      return;
    }
    if (!attempt(plan)) {
      return;
    }
    tries = std::min(tries + 1, std::size(kRestoreDelays));
  }
}

namespace crash {
namespace {

// A release that failed on the way (a refused or slow command), not one that found the settings
// changed by someone else: only that can succeed when tried again.
bool release_may_succeed_later(const AppError& error) {
  return error.kind() == AppError::Kind::Platform || error.kind() == AppError::Kind::Io;
}

// The crash clean-up inside the session transition; `release_failed` tells a failed release
// of the system proxy from the other failures, and `progress` carries what a failed release left
// to its retry.
Status clean_up_crash(session::SessionContext& context, const ResumePlan& plan, base::Timestamp run,
                      bool& release_failed, system_proxy::ReleaseProgress& progress) {
  release_failed = false;
  if (!context.resume.current(plan.generation) || !context.runtime.crashed_run(run)) {
    return fail(AppError::conflict(std::string(kRunChangedText)));
  }
  // The run is not restarted once what it was started with has changed; what it took over is
  // given back all the same, for the port it was taken over for: nothing serves that port now.
  auto settings = stored_session(context, plan, kIntentChangedText);
  if (plan.settings.network_mode == NetworkMode::SystemProxy) {
    if (Status released = system_proxy::release_crashed_system_proxy(
            context.proxy_app, plan.settings.mixed_port, &progress);
        !released) {
      release_failed = release_may_succeed_later(released.error());
      return released;
    }
  }
  if (auto stopped = context.runtime.stop(&context.app); !stopped) {
    return fail(std::move(stopped).error());
  }
  if (!settings) {
    return fail(std::move(settings).error());
  }
  return {};
}

void monitor(std::stop_token stop, session::SessionContext context) {
  SessionResumeManager& resume = context.resume;
  const lifecycle::Lifecycle& lifecycle = resume.lifecycle();
  for (;;) {
    // Only the exit ends supervision: an update that sets and clears its phase skips polls.
    if (resume.exiting() || (lifecycle.load() & lifecycle::kClosing) != 0) {
      return;
    }
    if (!base::sleep_for(stop, base::scaled(kPollInterval))) {
      return;
    }
    if (!lifecycle.admitting()) {
      continue;
    }
    const Supervisor seen = resume.crash_supervisor();
    if (!seen.armed || !seen.armed->run || !context.runtime.crashed_run(*seen.armed->run)) {
      continue;
    }
    // This thread is the monitor's own, so the preparation's file, process and proxy work
    // blocks nothing else.
    if (auto plan = prepare(context, seen.generation, *seen.armed->run)) {
      restart(context, *plan, seen.generation);
    }
  }
}

}  // namespace

std::optional<ResumePlan> prepare(session::SessionContext& context,
                                  std::uint64_t supervisor_generation, base::Timestamp run) {
  SessionResumeManager& resume = context.resume;
  const std::uint64_t seen = resume.generation();
  auto permit = user_rules::acquire_configuration(context.guard);
  if (!permit) {
    return std::nullopt;
  }
  if (!context.runtime.crashed_run(run)) {
    return std::nullopt;
  }
  auto plan = resume.take_crashed_run(seen, supervisor_generation);
  if (!plan) {
    return std::nullopt;
  }
  resume.emit();
  bool release_failed = false;
  system_proxy::ReleaseProgress progress;
  const auto clean_up = [&] {
    return resume.while_open(
        [&] { return clean_up_crash(context, *plan, run, release_failed, progress); });
  };
  Status cleaned = clean_up();
  // The machine points at a port nothing serves until the release succeeds: try again while no
  // kernel runs (the clean-up checks that the crashed run is still the last one) and the user
  // has not taken over.
  const std::uint16_t port = plan->settings.mixed_port;
  for (std::size_t tries = 0; !cleaned && release_failed && tries < std::size(kReleaseRetryDelays);
       ++tries) {
    const std::chrono::seconds delay = kReleaseRetryDelays[tries];
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::StateRestore,
                    "崩溃后恢复系统代理失败，将重试：" + cleaned.error().display());
    resume.update(plan->generation, ResumePhase::WaitingNetwork,
                  fmt::format(fmt::runtime(kReleaseRetryText), port, delay.count()));
    if (resume.wait_cancelled(plan->generation, base::scaled(delay))) {
      return std::nullopt;
    }
    cleaned = clean_up();
  }
  if (!cleaned) {
    resume.update(
        plan->generation, ResumePhase::Paused,
        release_failed
            ? fmt::format(fmt::runtime(kReleaseFailedText), port, cleaned.error().display())
            : fmt::format(fmt::runtime(kNotRestartedText), cleaned.error().display()));
    return std::nullopt;
  }
  return plan;
}

void restart(session::SessionContext& context, const ResumePlan& plan,
             std::uint64_t supervisor_generation) {
  SessionResumeManager& resume = context.resume;
  for (;;) {
    if (!resume.current(plan.generation)) {
      return;
    }
    const auto delay = resume.spend_restart(supervisor_generation);
    if (!delay) {
      resume.update(plan.generation, ResumePhase::Paused, std::string(kBudgetSpentText));
      return;
    }
    resume.update(plan.generation, ResumePhase::WaitingNetwork,
                  fmt::format(fmt::runtime(kRestartWaitingText), delay->count()));
    if (resume.wait_cancelled(plan.generation, base::scaled(*delay))) {
      return;
    }
    if (!restore_attempt(context, plan)) {
      return;
    }
  }
}

std::jthread start_monitor(std::function<session::SessionContext()> make_context) {
  return std::jthread(
      [make = std::move(make_context)](std::stop_token stop) { monitor(stop, make()); });
}

}  // namespace crash
}  // namespace quorvine::session_resume
