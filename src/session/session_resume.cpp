/*
 * Holds the shared state that lets restore work, crash restarts and the user's own actions race
 * without overriding each other. A plan carries the generation it was made under; a newer plan, a
 * taken crash or a cancel raises that number, which silences the older plan's updates and ends its
 * waits. Status and generation are guarded by status_mutex_, the crash supervisor with its
 * separate generation and restart count by crash_mutex_. The helper functions at the end poll the
 * TUN helper against a deadline.
 */
#include "session/session_resume.hpp"

#include <memory>
#include <thread>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "base/threads.hpp"
#include "store/app_log.hpp"

namespace quorvine::session_resume {

bool in_progress(ResumePhase phase) {
  return phase == ResumePhase::Pending || phase == ResumePhase::Restoring ||
         phase == ResumePhase::WaitingNetwork;
}

void crash::Supervisor::arm(ArmedRun run) {
  // The new number voids a take or spend_restart holding an older one. restart_count stays, so
  // arming a restarted run does not by itself refill the budget.
  ++generation;
  armed = std::move(run);
}

// Hands out the armed run once. The generation stays, so the caller can go on to spend_restart
// with the number it passed here.
std::optional<ResumePlan> crash::Supervisor::take(std::uint64_t seen,
                                                  std::chrono::steady_clock::time_point now) {
  if (seen != generation || !armed) {
    return std::nullopt;
  }
  ArmedRun taken = std::move(*armed);
  armed.reset();
  // A run that lasted at least kBudgetRenewal earns the whole budget back; a shorter one keeps its
  // count.
  if (now >= taken.armed_at && now - taken.armed_at >= kBudgetRenewal) {
    restart_count = 0;
  }
  return std::move(taken.plan);
}

void crash::Supervisor::reset() {
  armed.reset();
  // Unlike take, this also voids the number a restart loop already holds, so its next
  // spend_restart gives none.
  ++generation;
  restart_count = 0;
}

SessionResumeManager::SessionResumeManager(session::EventSink events,
                                           const lifecycle::Lifecycle& lifecycle,
                                           const base::Clock& awake)
    : events_(std::move(events)), lifecycle_(lifecycle), awake_(awake) {}

// Starts a new generation whichever branch is chosen, but gives a plan only when restoring is
// enabled, the intent to run is stored, and both a profile and a revision are active.
std::optional<ResumePlan> SessionResumeManager::prepare_expected(
    const models::AppSettings& settings, const models::PersistentAppState& state,
    std::optional<std::uint64_t> reserved) {
  const std::lock_guard hold(status_mutex_);
  if (exiting_.load()) {
    return std::nullopt;
  }
  // A reservation of 4 is void once cancel has moved generation_ to 5; the status that cancel set
  // then stays.
  if (reserved && *reserved != generation_) {
    return std::nullopt;
  }
  ++generation_;
  status_.unexpected_exit = false;
  std::optional<ResumePlan> plan;
  if (!settings.restore_last_session) {
    status_.phase = ResumePhase::Idle;
    status_.message = std::string(kRestoreDisabledText);
  } else if (!state.desired_running) {
    status_.phase = ResumePhase::Idle;
    status_.message = std::string(kNothingRecordedText);
  } else if (state.active_profile_id && state.active_revision_id) {
    status_.phase = ResumePhase::Pending;
    status_.message = std::string(kPendingText);
    plan = ResumePlan{
        .settings = settings, .state = state, .generation = generation_, .after_crash = false};
  } else {
    status_.phase = ResumePhase::Paused;
    status_.message = std::string(kProfileUnavailableText);
  }
  return plan;
}

void SessionResumeManager::bootstrap_reserved(std::uint64_t reserved,
                                              const models::AppSettings& settings,
                                              const models::PersistentAppState& state,
                                              const std::function<void(ResumePlan)>& spawn) {
  auto plan = prepare_expected(settings, state, reserved);
  // Announced before the spawn, so the pending status goes out ahead of what the spawned work
  // publishes.
  emit();
  if (plan && spawn) {
    spawn(std::move(*plan));
  }
}

// Locks status_mutex_ through snapshot, so callers must have released it.
void SessionResumeManager::emit() {
  app_log::record(app_log::LogLevel::Info, app_log::LogSource::StateRestore, snapshot().message);
  if (events_) {
    events_(kSessionResumeStatusEvent, record::write_compact(snapshot()));
  }
}

SessionResumeStatus SessionResumeManager::snapshot() const {
  const std::lock_guard hold(status_mutex_);
  return status_;
}

std::uint64_t SessionResumeManager::generation() const {
  const std::lock_guard hold(status_mutex_);
  return generation_;
}

// Returns whether work was under way, which tells acquire_manual_configuration if retrying is
// worthwhile. The caller emits the new status.
bool SessionResumeManager::cancel() {
  bool was_in_progress = false;
  {
    const std::lock_guard hold(status_mutex_);
    was_in_progress = in_progress(status_.phase);
    ++generation_;
    status_ = SessionResumeStatus{.unexpected_exit = false,
                                  .phase = ResumePhase::Idle,
                                  .message = std::string(kManualControlText)};
    users_proxy_.reset();
  }
  notify_change();
  return was_in_progress;
}

void SessionResumeManager::keep_users_proxy(std::string note) {
  const std::lock_guard hold(status_mutex_);
  users_proxy_ = std::move(note);
}

std::optional<std::string> SessionResumeManager::users_proxy_kept() const {
  const std::lock_guard hold(status_mutex_);
  return users_proxy_;
}

void SessionResumeManager::update(std::uint64_t generation, ResumePhase phase,
                                  std::string message) {
  {
    const std::lock_guard hold(status_mutex_);
    // Tested under the same lock as the write, so cancelled work cannot overwrite its successor's
    // status.
    if (exiting_.load() || generation != generation_) {
      return;
    }
    status_.phase = phase;
    status_.message = std::move(message);
  }
  emit();
}

bool SessionResumeManager::current(std::uint64_t generation) const {
  if (exiting_.load()) {
    return false;
  }
  const std::lock_guard hold(status_mutex_);
  return generation == generation_;
}

// True means cancelled or exiting, false that the timeout passed. The condition is tested before
// sleeping: a plan of generation 5 returns at once if generation_ is already 6.
bool SessionResumeManager::wait_cancelled(std::uint64_t generation,
                                          std::chrono::nanoseconds timeout) const {
  const base::WaitScope waiting;
  std::unique_lock hold(status_mutex_);
  return changed_.wait_for(hold, timeout,
                           [&] { return exiting_.load() || generation != generation_; });
}

void SessionResumeManager::notify_change() {
  // Taken and dropped so that a waiter between its test and its wait cannot miss the wake-up.
  { const std::lock_guard hold(status_mutex_); }
  changed_.notify_all();
}

bool SessionResumeManager::begin_exit() {
  const bool first = !exiting_.exchange(true);
  notify_change();
  return first;
}

Status SessionResumeManager::admit() const {
  // Two reads that differ mean the lifecycle moved during the test, which is refused like a set
  // phase bit.
  const std::uint64_t first = lifecycle_.load();
  const std::uint64_t second = lifecycle_.load();
  if (exiting_.load() || (first & lifecycle::kPhaseBits) != 0 || first != second) {
    return fail(AppError::conflict(std::string(kExitingTransitionText)));
  }
  return {};
}

void SessionResumeManager::renew_crash_budget() {
  const std::lock_guard hold(crash_mutex_);
  supervisor_.restart_count = 0;
}

void SessionResumeManager::arm_crash_supervisor(const models::AppSettings& settings,
                                                const models::PersistentAppState& state,
                                                std::optional<base::Timestamp> run) {
  const std::lock_guard hold(crash_mutex_);
  // The plan's real generation is filled in by take_crashed_run. after_crash lets same_session
  // accept the plan even with restore_last_session off.
  supervisor_.arm(crash::ArmedRun{
      .plan =
          ResumePlan{.settings = settings, .state = state, .generation = 0, .after_crash = true},
      .armed_at = awake_.steady_now(),
      .run = run});
}

void SessionResumeManager::reset_crash_supervisor() {
  const std::lock_guard hold(crash_mutex_);
  supervisor_.reset();
}

crash::Supervisor SessionResumeManager::crash_supervisor() const {
  const std::lock_guard hold(crash_mutex_);
  return supervisor_;
}

std::optional<ResumePlan> SessionResumeManager::take_crashed_run(
    std::uint64_t seen, std::uint64_t supervisor_generation) {
  std::optional<ResumePlan> plan;
  {
    const std::lock_guard hold(status_mutex_);
    // These refusals come before the take, which consumes the armed run: refused here, it stays
    // armed for a later poll.
    if (generation_ != seen || exiting_.load() || !lifecycle_.admitting().ok() ||
        in_progress(status_.phase)) {
      return std::nullopt;
    }
    {
      // The lock order is status_mutex_, then crash_mutex_; the reverse order elsewhere could
      // deadlock.
      const std::lock_guard supervisor(crash_mutex_);
      plan = supervisor_.take(supervisor_generation, awake_.steady_now());
    }
    if (!plan) {
      return std::nullopt;
    }
    // With seen 7, generation_ and the plan both become 8, so work still holding 7 is cancelled.
    generation_ = seen + 1;
    status_ = SessionResumeStatus{.unexpected_exit = true,
                                  .phase = ResumePhase::Pending,
                                  .message = std::string(kCrashPendingText)};
    plan->generation = generation_;
  }
  notify_change();
  return plan;
}

std::optional<std::chrono::seconds> SessionResumeManager::spend_restart(
    std::uint64_t supervisor_generation) {
  const std::lock_guard hold(crash_mutex_);
  if (supervisor_.generation != supervisor_generation ||
      supervisor_.restart_count >= std::size(crash::kRestartDelays)) {
    return std::nullopt;
  }
  // The count is raised after the read: 0 gives the first delay and leaves 1. At the table's
  // length the test above gives none.
  return crash::kRestartDelays[supervisor_.restart_count++];
}

void SessionResumeManager::set_restart_count_for_test(std::uint64_t count) {
  const std::lock_guard hold(crash_mutex_);
  supervisor_.restart_count = count;
}

Result<user_rules::SharedPermit> acquire_manual_configuration(
    SessionResumeManager& manager, user_rules::ConfigurationMutationGuard& guard) {
  // Cancelling first makes restore work give up. Retries follow only if work was under way, since
  // it may hold the permit a little longer; otherwise the first refusal is returned at once.
  const bool cancelled = manager.cancel();
  manager.emit();
  for (int attempt = 1;; ++attempt) {
    auto permit = user_rules::acquire_configuration(guard);
    if (permit.ok() || !cancelled || attempt >= kManualAttempts) {
      return permit;
    }
    const base::WaitScope waiting;
    std::this_thread::sleep_for(base::scaled(kManualRetryInterval));
  }
}

SessionResumeStatus get_session_resume_status(const SessionResumeManager& manager) {
  return manager.snapshot();
}

// Gives a status, an error when the read fails or is abandoned, or an empty optional when the
// deadline passes first. The task shares ownership of the client, so a read that outlasts the wait
// still has it.
Result<std::optional<session::TunHelperStatus>> read_helper_status_until(
    const std::shared_ptr<session::TunHelperClient>& helper,
    std::chrono::steady_clock::time_point deadline) {
  auto read = base::blocking_pool().submit([helper] { return helper->status(); });
  const auto left = deadline - std::chrono::steady_clock::now();
  const base::WaitStatus waited =
      left > std::chrono::nanoseconds::zero() ? read.wait_for(left) : read.wait_for({});
  if (waited == base::WaitStatus::Ready) {
    auto value = read.take();
    if (value && value->ok()) {
      return std::optional<session::TunHelperStatus>(std::move(*value).value());
    }
    return fail(AppError::platform(std::string(kHelperReadFailedText)));
  }
  if (waited == base::WaitStatus::Abandoned) {
    return fail(AppError::platform(std::string(kHelperReadFailedText)));
  }
  return std::optional<session::TunHelperStatus>();
}

Result<session::TunHelperStatus> settled_helper_status(
    const std::shared_ptr<session::TunHelperClient>& helper,
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto read = read_helper_status_until(helper, deadline);
    if (!read) {
      return fail(std::move(read).error());
    }
    if (!read->has_value()) {
      return fail(AppError::platform(std::string(kHelperWaitTimeoutText)));
    }
    if ((*read)->state != session::TunHelperState::Checking) {
      return std::move(**read);
    }
    const auto wake = std::chrono::steady_clock::now() + base::scaled(kHelperCheckingPause);
    // With 200 ms left and a pause of 300 ms, another read would come too late, so the rest is
    // slept out and the call fails.
    if (wake >= deadline) {
      std::this_thread::sleep_until(deadline);
      return fail(AppError::platform(std::string(kHelperStillCheckingText)));
    }
    std::this_thread::sleep_until(wake);
  }
}

}  // namespace quorvine::session_resume
