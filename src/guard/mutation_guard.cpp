/*
 * Serialises configuration changes through one shared busy flag, which a caller wins by
 * compare-and-swap and gives back by dropping its permit. The waiting forms poll try_acquire and
 * differ in patience, in where they test the deadline and in the conflict message they end with.
 * Readers take no flag: observe_configuration brackets its reads with busy and generation checks,
 * and verify_configuration later compares fresh reads with that observation. A caller observes,
 * computes, then verifies before relying on the result.
 */
#include "guard/mutation_guard.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "base/sync.hpp"

namespace quorvine::user_rules {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Nominal values, passed through base::scaled where they are used. Unscaled, a route waits for
// about 40 polls, a task for 160 and a node selection for 80.
constexpr std::chrono::nanoseconds kRouteWait = 2s;
constexpr std::chrono::nanoseconds kRoutePoll = 50ms;
constexpr std::chrono::nanoseconds kTaskWait = 8s;
constexpr std::chrono::nanoseconds kTaskPoll = 50ms;
constexpr std::chrono::nanoseconds kNodeSelectionWait = 2s;
constexpr std::chrono::nanoseconds kNodeSelectionPoll = 25ms;

AppError busy_error() {
  return AppError::conflict(std::string(kGuardBusyMessage));
}
AppError changed_error() {
  return AppError::conflict(std::string(kObservationChangedMessage));
}

}  // namespace

// Clears the flag unconditionally, so a permit may only be built after claim() has won; otherwise
// it would free another holder's claim. The permit co-owns the flag, so dropping it after the
// guard is gone is still valid.
ConfigurationMutationPermit::~ConfigurationMutationPermit() {
  busy_->store(false);
}

// The swap from false to true is a single atomic step, so two simultaneous callers cannot both
// win, and a lost try leaves the flag untouched.
bool ConfigurationMutationGuard::claim() {
  bool expected = false;
  return busy_->compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

std::optional<SharedPermit> ConfigurationMutationGuard::try_acquire(bool advance_generation) {
  if (!claim()) {
    return std::nullopt;
  }
  // Advanced after the flag is won, so a same-generation observation saw no mutation between.
  if (advance_generation) {
    generation_.fetch_add(1);
  }
  return std::make_shared<ConfigurationMutationPermit>(busy_);
}

Result<SharedPermit> ConfigurationMutationGuard::wait_for_route() {
  const auto deadline = Clock::now() + base::scaled(kRouteWait);
  while (true) {
    if (auto permit = try_acquire(true)) {
      return std::move(*permit);
    }
    // Tested after the try, so a flag freed during the last pause is still won before the wait
    // gives up.
    if (Clock::now() >= deadline) {
      return fail(AppError::conflict(std::string(kRouteBusyMessage)));
    }
    const base::WaitScope waiting;
    std::this_thread::sleep_for(base::scaled(kRoutePoll));
  }
}

Result<SharedPermit> ConfigurationMutationGuard::wait_for_task(subscription_task::Task& task) {
  const AppError cancelled =
      AppError::subscription(std::string(subscription_task::kCancelledMessage));
  if (task.cancelled()) {
    return fail(cancelled);
  }
  if (auto permit = try_acquire(true)) {
    return std::move(*permit);
  }
  // Reported only once the first try has failed, so an uncontended task never shows Waiting. The
  // phase stays Waiting after the permit is won, until the caller sets the next one.
  task.phase(subscription_task::Phase::Waiting);
  const auto deadline = Clock::now() + base::scaled(kTaskWait);
  while (true) {
    // Doubles as the pause between tries: a cancellation ends it at once, and being looked at
    // before the deadline it yields the cancelled error rather than the busy one.
    if (task.wait_for_cancellation(base::scaled(kTaskPoll))) {
      return fail(cancelled);
    }
    if (Clock::now() >= deadline) {
      return fail(AppError::conflict(std::string(kTaskBusyMessage)));
    }
    if (auto permit = try_acquire(true)) {
      return std::move(*permit);
    }
  }
}

Result<SharedPermit> ConfigurationMutationGuard::wait_for_node_selection() {
  const auto deadline = Clock::now() + base::scaled(kNodeSelectionWait);
  while (true) {
    if (auto permit = try_acquire(true)) {
      return std::move(*permit);
    }
    const auto now = Clock::now();
    const base::WaitScope waiting;
    // The last pause is cut to the time left: unscaled, with 10 ms to go it sleeps 10 ms instead
    // of 25. The max with zero keeps a deadline that has just passed from giving a negative
    // duration.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
        base::scaled(kNodeSelectionPoll), std::max<std::chrono::nanoseconds>(deadline - now, {})));
    if (Clock::now() >= deadline) {
      return fail(AppError::conflict(std::string(kNodeSelectionBusyMessage)));
    }
  }
}

Result<SharedPermit> acquire_configuration(ConfigurationMutationGuard& guard) {
  if (auto permit = guard.try_acquire(true)) {
    return std::move(*permit);
  }
  return fail(busy_error());
}

Result<SharedPermit> acquire_presentation_settings(ConfigurationMutationGuard& guard) {
  // With the generation left alone, an earlier observation can still verify once this permit is
  // dropped.
  if (auto permit = guard.try_acquire(false)) {
    return std::move(*permit);
  }
  return fail(busy_error());
}

Result<SharedPermit> acquire_configuration_for_route(ConfigurationMutationGuard& guard) {
  return guard.wait_for_route();
}

Result<SharedPermit> acquire_configuration_for_task(ConfigurationMutationGuard& guard,
                                                    subscription_task::Task& task) {
  return guard.wait_for_task(task);
}

Result<SharedPermit> acquire_configuration_for_node_selection(ConfigurationMutationGuard& guard) {
  return guard.wait_for_node_selection();
}

Result<ConfigurationObservation> observe_configuration(ConfigurationMutationGuard& guard,
                                                       const storage::AppStorage& storage,
                                                       const RunningIdentityProbe& probe) {
  // Readers never take the flag, so a poll cannot refuse a user's change; a writer that came in
  // during the reads holds the flag or has advanced the generation, and the reading is refused.
  if (guard.busy()) {
    return fail(busy_error());
  }
  ConfigurationObservation observation;
  // Read before storage, so a mutation that both starts and ends during the reads still shows as a
  // different generation below, although the flag is free again.
  observation.generation = guard.generation();
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  const std::optional<RunningIdentity> running = probe ? probe() : std::nullopt;
  if (guard.busy() || guard.generation() != observation.generation) {
    return fail(busy_error());
  }
  // Judged after the second busy check, so a kernel found missing while a writer was at work is
  // reported as busy, not as changed. An empty probe counts as no running kernel.
  if (!running) {
    return fail(changed_error());
  }
  observation.state = std::move(state).value();
  observation.settings = std::move(settings).value();
  observation.running = *running;
  return observation;
}

Status verify_configuration(ConfigurationMutationGuard& guard, const storage::AppStorage& storage,
                            const RunningIdentityProbe& probe,
                            const ConfigurationObservation& snapshot) {
  if (guard.busy()) {
    return fail(busy_error());
  }
  if (guard.generation() != snapshot.generation) {
    return fail(changed_error());
  }
  // The identity holds process id and start time, so a restart that happens to reuse the id still
  // counts as a change.
  const std::optional<RunningIdentity> running = probe ? probe() : std::nullopt;
  if (!running || *running != snapshot.running) {
    return fail(changed_error());
  }
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  const models::AppSettings& before = snapshot.settings;
  // The revision is compared beside the mode itself, so an equal proxy mode under another revision
  // counts as changed.
  const bool unchanged = state->active_profile_id == snapshot.state.active_profile_id &&
                         state->active_revision_id == snapshot.state.active_revision_id &&
                         settings->proxy_mode_revision == before.proxy_mode_revision &&
                         settings->proxy_mode == before.proxy_mode &&
                         settings->network_mode == before.network_mode &&
                         settings->controller_port == before.controller_port &&
                         settings->controller_secret == before.controller_secret;
  // Repeated because a mutation may have begun during the reads: it gives busy while it holds the
  // flag, and changed once it has finished and left a new generation.
  if (guard.busy()) {
    return fail(busy_error());
  }
  if (!unchanged || guard.generation() != snapshot.generation) {
    return fail(changed_error());
  }
  return {};
}

}  // namespace quorvine::user_rules
