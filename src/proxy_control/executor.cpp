/*
 * Runs one user action from admission to the published result. The action permit is taken first,
 * then the configuration permit, except for a refresh, which changes nothing and skips the second.
 * With both held, the stored state, settings and core phase decide between a stop and a planned
 * start or switch, whose steps run through the driver and are rolled back on failure. The outcome
 * is either an error or an expectation, and the expectation is checked against a snapshot read
 * afterwards. Success is therefore judged by what is observed, not by the steps having returned.
 */
#include "proxy_control/executor.hpp"

#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/sync.hpp"
#include "store/app_log.hpp"

namespace quorvine::proxy_control {
namespace {

using Outcome = std::variant<AppErrorDto, Expected>;

// A crashed core counts as idle, since nothing is running that a mode change could disturb. Phases
// outside these three count as live, so rollback leaves the network alone and a stop is carried
// out in full.
bool is_idle(RuntimePhase phase) {
  return phase == RuntimePhase::Uninitialized || phase == RuntimePhase::Stopped ||
         phase == RuntimePhase::Crashed;
}

Expected expect(Expected::Kind kind, NetworkMode mode = NetworkMode::Manual) {
  return Expected{kind, mode};
}

// One planned change together with what is needed to undo it. from_mode is the mode before the
// first step, and the two flags record how far the steps got, which decides what rollback puts
// back.
struct Transaction {
  NetworkDriver& driver;
  NetworkMode from_mode;
  Plan plan;
  const std::function<void(const AppErrorDto&)>& show_failure;
  bool mode_touched = false;
  bool core_stopped = false;

  Outcome run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      // Admission is asked again before each step because the lifecycle may begin to close while
      // an earlier one runs. A refusal here goes through rollback like a failed step.
      if (auto admitted = driver.admit(); !admitted.ok()) {
        return rollback(std::move(admitted).error());
      }
      if (step.kind == Step::Kind::SetMode) {
        // Set before the step runs, because a SetMode that fails may already have changed part of
        // the network. Rollback then restores the mode even though the step never succeeded.
        mode_touched = true;
      }
      auto done = driver.step(step);
      if (!done.ok()) {
        return rollback(std::move(done).error());
      }
      if (step.kind == Step::Kind::StopCore) {
        // Set only after success: a stop that failed gives rollback no core to start again.
        core_stopped = true;
      }
    }
    return Expected::for_plan(plan, from_mode);
  }

  // The failure stays the answer; only its user message says what was put back.
  AppErrorDto rollback(AppErrorDto failure) {
    // With neither flag set nothing has changed, so the error goes back without a word about
    // restoring. Plans other than a transition are not rolled back either.
    if (plan.kind != Plan::Kind::Transition || (!core_stopped && !mode_touched)) {
      return failure;
    }
    if (!driver.admit().ok()) {
      return failure;
    }
    UserMessage& message = failure.user_message;
    if (!is_idle(driver.phase())) {
      message.description += kKeptInPlaceDescription;
      message.details += kKeptInPlaceDetails;
      return failure;
    }
    // The mode goes back before the core starts, so the restart runs under from_mode. For example,
    // if StopCore and SetMode succeeded and StartCore failed with the core idle, both flags are
    // set: SetMode with from_mode runs first, then StartCore. If putting the mode back fails, the
    // core stays stopped and the trouble text is added with that second error in the details.
    StepResult restored = base::Unit{};
    if (mode_touched) {
      restored = driver.step(Step{Step::Kind::SetMode, from_mode});
    }
    bool restarted = false;
    if (restored.ok() && core_stopped) {
      restored = driver.admit();
      if (restored.ok()) {
        restarted = true;
        restored = driver.step(Step{Step::Kind::StartCore});
      }
    }
    if (!restored.ok()) {
      message.description += kRestoreTroubleDescription;
      message.details += kRestoreTroubleDetails;
      message.details += restored.error().message;
    } else {
      message.description +=
          core_stopped ? kRestoredRunningDescription : kRestoredStoppedDescription;
    }
    // Putting the mode back while stopped voids the feedback, failure and all; a restart is an
    // operation of its own and shows itself.
    if (plan.start && mode_touched && !restarted && show_failure) {
      show_failure(failure);
    }
    return failure;
  }
};

// Whether the system proxy reads as taken over; a read failure is its error.
base::Result<bool, AppErrorDto> proxy_taken_over(const Environment& env) {
  auto status = env.system_proxy_status();
  if (!status.ok()) {
    return base::fail(dto(std::move(status).error()));
  }
  return status.value().active;
}

// Ends in one of three ways: an error, Any when the mode named in the request is not the one in
// force and there is nothing to end, or Closed. Closed comes either from finding everything
// already down or from a real stop, and only the real stop can fill notice.
Outcome stop(const Environment& env, ActionContext& actions, const Request& request,
             NetworkMode from_mode, RuntimePhase phase, const models::PersistentAppState& state,
             std::optional<std::string>& notice) {
  if (request.mode && *request.mode != from_mode) {
    // Only a stop of the system proxy asked while manual may still find a takeover to end.
    if (*request.mode != NetworkMode::SystemProxy || from_mode != NetworkMode::Manual) {
      // A stop aimed at a mode no longer in force must not take down the current one. For example,
      // a stop of Tun while the saved mode is SystemProxy returns here with the core untouched.
      return expect(Expected::Kind::Any);
    }
    auto active = proxy_taken_over(env);
    if (!active.ok()) {
      return std::move(active).error();
    }
    if (!active.value()) {
      return expect(Expected::Kind::Any);
    }
  }
  if (is_idle(phase) && !state.desired_running && state.clean_shutdown) {
    // A failed read is not reported here, unlike the one above. It only rules out the shortcut,
    // and the full stop follows.
    auto active = proxy_taken_over(env);
    if (active.ok() && !active.value()) {
      return expect(Expected::Kind::Closed);
    }
  }
  auto stopped = actions.stop_with_permit(true);
  if (!stopped.ok()) {
    return std::move(stopped).error();
  }
  notice = std::move(stopped).value();
  return expect(Expected::Kind::Closed);
}

Outcome start_or_switch(const Environment& env, ActionContext& actions, const Request& request,
                        NetworkMode from_mode, RuntimePhase phase,
                        const models::PersistentAppState& state) {
  if (!state.active_profile_id || !state.active_revision_id) {
    AppErrorDto error = dto(AppError::conflict(std::string(kNoProfileText)));
    error.user_message.action = "profiles";
    return error;
  }
  // The takeover is read only when the saved mode claims it and the core runs. In the other cases
  // the plan gets false without a read, so a failing proxy query cannot block a start from Manual
  // or Tun.
  bool proxy_active = false;
  if (from_mode == NetworkMode::SystemProxy && phase == RuntimePhase::Running) {
    auto active = proxy_taken_over(env);
    if (!active.ok()) {
      return std::move(active).error();
    }
    proxy_active = active.value();
  }
  auto planned = plan(request.action, request.mode, from_mode, phase, proxy_active);
  if (!planned.ok()) {
    return std::move(planned).error();
  }
  Transaction transaction{actions.driver, from_mode, planned.value(), actions.show_failure};
  return transaction.run(transition_steps(from_mode, planned.value().target, planned.value()));
}

Outcome perform_network(const Environment& env, ActionContext& actions, const Request& request,
                        std::optional<std::string>& notice) {
  // Checked again although admission already asked, because waiting for the configuration permit
  // takes time in which the lifecycle can change.
  if (auto refused = lifecycle_refusal(env.lifecycle)) {
    return *refused;
  }
  auto store = env.open_store();
  if (!store.ok()) {
    return dto(std::move(store).error());
  }
  auto state = store.value().state();
  if (!state.ok()) {
    return dto(std::move(state).error());
  }
  auto settings = store.value().settings();
  if (!settings.ok()) {
    return dto(std::move(settings).error());
  }
  const NetworkMode from_mode = settings.value().network_mode;
  const RuntimePhase phase = env.kernel_status().phase;
  if (request.action == Action::Stop) {
    return stop(env, actions, request, from_mode, phase, state.value(), notice);
  }
  return start_or_switch(env, actions, request, from_mode, phase, state.value());
}

}  // namespace

std::optional<AppErrorDto> lifecycle_refusal(const lifecycle::Lifecycle& lifecycle) {
  auto open = lifecycle.admitting();
  if (open.ok()) {
    return std::nullopt;
  }
  return dto(std::move(open).error());
}

void publish(const Environment& env, const Snapshot& snapshot) {
  if (env.events) {
    env.events(kProxyControlStateEvent, snapshot_json(snapshot));
  }
  if (env.menu) {
    env.menu->update_controls(snapshot);
  }
}

base::Result<ActionHold, AppErrorDto> begin_action(const Environment& env, std::string_view label) {
  if (auto refused = lifecycle_refusal(env.lifecycle)) {
    return base::fail(std::move(*refused));
  }
  Service& service = env.service;
  if (!service.action_permit().try_acquire()) {
    return base::fail(dto(AppError::conflict(std::string(kBusyText))));
  }
  // The permit is wrapped right after it is acquired, so an exception from begin or publish still
  // gives it back.
  ActionHold held(service.action_permit());
  publish(env, service.begin(label));
  return held;
}

Result<user_rules::SharedPermit> acquire_mode_configuration(
    user_rules::ConfigurationMutationGuard& guard, bool resume_cancelled) {
  if (resume_cancelled) {
    // The cancelled resume may still be finishing its own configuration change.
    for (int attempt = 1;; ++attempt) {
      // Tries first and checks the limit afterwards, so there is at least one attempt, and the
      // last refusal is the error returned. There is no pause after the final attempt.
      auto permit = user_rules::acquire_configuration(guard);
      if (permit.ok() || attempt >= session_resume::kManualAttempts) {
        return permit;
      }
      const base::WaitScope waiting;
      std::this_thread::sleep_for(base::scaled(session_resume::kManualRetryInterval));
    }
  }
  // This wait is bounded by time rather than by attempts. Unscaled, 150 ms with pauses of 15 ms
  // allows about ten pauses if each attempt is quick.
  const auto deadline = std::chrono::steady_clock::now() + base::scaled(kModePermitDeadline);
  for (;;) {
    auto permit = user_rules::acquire_configuration(guard);
    if (permit.ok() || std::chrono::steady_clock::now() >= deadline) {
      return permit;
    }
    const base::WaitScope waiting;
    std::this_thread::sleep_for(base::scaled(kModePermitRetry));
  }
}

base::Result<Snapshot, AppErrorDto> execute(const Environment& env, ActionContext& actions,
                                            const Request& request) {
  const std::string_view label = activity_label(request.action);
  auto held = begin_action(env, label);
  if (!held) {
    return base::fail(std::move(held).error());
  }
  Service& service = env.service;

  const bool refresh = request.action == Action::Refresh;
  std::optional<Outcome> outcome;
  std::optional<std::string> notice;
  std::optional<user_rules::SharedPermit> configuration;
  if (refresh) {
    outcome = expect(Expected::Kind::Settled);
  } else {
    // The pending resume is cancelled before the permit is requested, because it may hold that
    // permit itself. Whether there was one to cancel selects the longer wait.
    const bool cancelled = actions.resume.cancel();
    actions.resume.emit();
    auto permit = acquire_mode_configuration(actions.guard, cancelled);
    if (permit.ok()) {
      configuration = std::move(permit).value();
      outcome = perform_network(env, actions, request, notice);
    } else {
      outcome = dto(std::move(permit).error());
    }
  }

  // The snapshot is read before the configuration permit is dropped, so it shows the result of
  // this action rather than of a later holder's change.
  Snapshot observed = refresh ? read(env, ReadRoute{}) : read(env, GivenRoute{std::nullopt});
  configuration.reset();

  StepResult result = base::Unit{};
  if (auto* error = std::get_if<AppErrorDto>(&*outcome)) {
    result = base::fail(std::move(*error));
  } else {
    result = std::get<Expected>(*outcome).verify(observed);
  }
  // The order matters: the final state is recorded and published while the action permit is still
  // held, so the next action's busy snapshot cannot be overtaken by this one. The follow-up starts
  // after the release and also runs when the action failed.
  Snapshot final = service.finish(std::move(observed), label, result, std::move(notice));
  publish(env, final);
  held->release();
  if (!refresh && actions.spawn_follow_up) {
    actions.spawn_follow_up();
  }
  if (!result.ok()) {
    return base::fail(std::move(result).error());
  }
  return final;
}

}  // namespace quorvine::proxy_control
