/*
 * Keeps one record of how the current connection attempt is going and pushes a snapshot of it to
 * the environment's emit callback after changes. Each begin gives the attempt a new operation
 * number and stops the probes of the one before, so late results carrying an old number are
 * refused. A probe runs on its own thread: probe_with reads a Context of the stored configuration
 * and the running process, check does the network work, and commit records the verdict only if a
 * freshly read Context is still equal. mutex_ guards the record and tasks_mutex_ the threads;
 * events are sent with neither held.
 */
#include "feedback/connection_feedback.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/sync.hpp"
#include "session/session.hpp"
#include "store/app_log.hpp"

namespace quorvine::connection_feedback {
namespace {

using network_safety::NetworkSafetyCheck;
using network_safety::NetworkSafetyReport;
using SteadyClock = std::chrono::steady_clock;

// An operation that never began counts as 0 ms. The count is clamped at 0 before the cast, since a
// negative value would turn into a huge unsigned one.
std::uint64_t elapsed_since(const std::optional<SteadyClock::time_point>& started) {
  if (!started) {
    return 0;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - *started);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

std::array<std::uint8_t, 32> digest_of(std::string_view bytes) {
  const std::string hex = base::sha256_hex(bytes);
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Two hex digits make one byte, high digit first: "a3" gives 10 * 16 + 3 = 163. The loop reads
    // 64 digits for the 32 bytes.
    digest[i] = static_cast<std::uint8_t>(base::hex_digit_value(hex[2 * i]) * 16 +
                                          base::hex_digit_value(hex[2 * i + 1]));
  }
  return digest;
}

// The `revision` of a stored document carried as JSON text; a document without one counts as 0.
std::uint64_t revision_in(std::string_view json) {
  base::json::Value value;
  std::string error;
  if (!base::json::parse(json, value, error) || !value.is_object()) {
    return 0;
  }
  const auto found = value.find("revision");
  // A revision of -1, 1.5 or "3" is not an unsigned number and counts as 0, the same as a missing
  // one.
  if (found == value.end() || !found->is_number_unsigned()) {
    return 0;
  }
  return found->get<std::uint64_t>();
}

// TunInterface, TunRoute and TunDns are never produced here; a value outside the listed cases
// falls back to Idle.
Phase from_session(session::FeedbackPhase phase) {
  switch (phase) {
    case session::FeedbackPhase::Idle:
      return Phase::Idle;
    case session::FeedbackPhase::Validating:
      return Phase::Validating;
    case session::FeedbackPhase::Starting:
      return Phase::Starting;
    case session::FeedbackPhase::Applying:
      return Phase::Applying;
    case session::FeedbackPhase::TunInternet:
      return Phase::TunInternet;
    case session::FeedbackPhase::Enabled:
      return Phase::Enabled;
    case session::FeedbackPhase::Failed:
      return Phase::Failed;
  }
  return Phase::Idle;
}

// A basic check that failed in a way a second pass may cure.
bool worth_a_second_pass(const NetworkSafetyCheck& check) {
  // A failed OpenAI check alone brings no second pass, and neither does a failure that carries no
  // kind.
  return !check.success && check.target != network_safety::kOpenAiTarget && check.failure_kind &&
         network_safety::retryable(*check.failure_kind);
}

}  // namespace

std::string_view log_name(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return "Idle";
    case Phase::Validating:
      return "Validating";
    case Phase::Starting:
      return "Starting";
    case Phase::Applying:
      return "Applying";
    case Phase::TunInterface:
      return "TunInterface";
    case Phase::TunRoute:
      return "TunRoute";
    case Phase::TunDns:
      return "TunDns";
    case Phase::TunInternet:
      return "TunInternet";
    case Phase::Enabled:
      return "Enabled";
    case Phase::Failed:
      return "Failed";
  }
  return "Idle";
}

// Compares by the declaration order of Phase: a phase of work in progress has to be declared
// between Validating and TunInternet, or its elapsed time stops counting live in snapshots.
bool running(Phase phase) {
  return phase >= Phase::Validating && phase <= Phase::TunInternet;
}

Health health_of(const std::vector<NetworkSafetyCheck>& checks) {
  // Must come first: with no checks, 0 passed would equal a size of 0 and read as Healthy. With
  // three checks, 3 passed is Healthy, 1 or 2 Partial and 0 Unavailable.
  if (checks.empty()) {
    return Health::Unchecked;
  }
  const auto passed = std::ranges::count_if(checks, &NetworkSafetyCheck::success);
  if (passed == static_cast<std::ptrdiff_t>(checks.size())) {
    return Health::Healthy;
  }
  return passed > 0 ? Health::Partial : Health::Unavailable;
}

// Gathers what a verdict depends on, so that two readings can be compared for equality. One failed
// store read fails the whole reading, which callers holding an earlier Context treat as a change.
Result<Context> Context::read(const Environment& environment) {
  auto store = environment.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto state = store->state();
  if (!state) {
    return fail(std::move(state).error());
  }
  auto settings = store->settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  Context context;
  context.active_profile_id = state->active_profile_id;
  context.active_revision_id = state->active_revision_id;
  context.mixed_port = settings->mixed_port;
  context.controller_port = settings->controller_port;
  context.mode = settings->network_mode;
  context.routing_revision = revision_in(settings->domain_routing_document);
  if (const auto& profile_id = state->active_profile_id) {
    auto profile = store->load_profile(*profile_id);
    if (!profile) {
      return fail(std::move(profile).error());
    }
    // The digest covers the profile's whole serialized content, so an edit shows even when the
    // active ids stay the same.
    context.profile_digest = digest_of(record::write_compact(*profile));
    auto costs = store->openai_costs(*profile_id);
    if (!costs) {
      return fail(std::move(costs).error());
    }
    context.cost_revision = revision_in(*costs);
    auto pin = store->openai_manual_node(*profile_id);
    if (!pin) {
      return fail(std::move(pin).error());
    }
    context.manual_pin = std::move(pin).value();
  } else {
    // Without an active profile the digest is that of the text "null", while the cost revision and
    // the manual pin keep their defaults.
    context.profile_digest = digest_of("null");
  }
  auto rules = store->user_rules();
  if (!rules) {
    return fail(std::move(rules).error());
  }
  context.rules_revision = rules->revision;
  const std::optional<user_rules::RunningIdentity> run = environment.running_identity();
  // No running process means no Context at all: a verdict held from before is then dropped by
  // inspect_current, and a probe's result by commit.
  if (!run) {
    return fail(AppError::runtime(std::string(kNotRunningText)));
  }
  context.run_identity = *run;
  return context;
}

// ---- the record ----

ConnectionFeedback::ConnectionFeedback(Environment environment)
    : environment_(std::move(environment)) {}

// Probe threads hold a plain pointer to this object, so they are joined before its members go.
ConnectionFeedback::~ConnectionFeedback() {
  close();
}

void ConnectionFeedback::close() {
  {
    const std::lock_guard hold(mutex_);
    // Wakes a probe out of its pauses, so the joins below need not wait for them to run out.
    operation_.request_stop();
  }
  std::vector<Task> running;
  {
    const std::lock_guard hold(tasks_mutex_);
    // Set under the same lock as the swap: spawn then either adds its thread before the swap, to
    // be joined here, or sees closed_ and starts none. A second close finds an empty list.
    closed_ = true;
    running.swap(tasks_);
  }
  // Joined with no lock held, because a probe that is finishing still takes mutex_ to read or
  // change the record.
  for (Task& task : running) {
    task.thread.join();
  }
}

// The caller holds mutex_. Raising the operation number is what makes apply refuse results of the
// earlier operation, even from a probe that has not noticed its stop yet.
std::uint64_t ConnectionFeedback::begin_locked(models::NetworkMode mode, Phase phase) {
  state_.checks.clear();
  state_.issue.reset();
  ++state_.revision;
  ++state_.operation;
  state_.elapsed_ms = 0;
  state_.retrying = false;
  state_.mode = mode;
  state_.phase = phase;
  state_.health = Health::Unchecked;
  state_.started = SteadyClock::now();
  state_.context.reset();
  // Probe tasks of the earlier operation end at their next wait.
  operation_.request_stop();
  // A stop source cannot be reset once stopped; without a new one, the next probe would be stopped
  // from its start.
  operation_ = std::stop_source();
  return state_.operation;
}

std::uint64_t ConnectionFeedback::begin(models::NetworkMode mode, Phase phase) {
  std::uint64_t operation = 0;
  {
    const std::lock_guard hold(mutex_);
    operation = begin_locked(mode, phase);
  }
  // Sent after the lock's scope ends, because emit takes mutex_ again for its snapshot.
  emit();
  return operation;
}

// Changes the record only while the given operation is the current one; no operation means no such
// test. The change runs under mutex_, so it must not call methods that lock it. False tells the
// caller that nothing changed and nothing is to be sent.
bool ConnectionFeedback::apply(std::optional<std::uint64_t> operation,
                               const std::function<void(State&)>& change) {
  const std::lock_guard hold(mutex_);
  if (operation && *operation != state_.operation) {
    return false;
  }
  change(state_);
  ++state_.revision;
  state_.elapsed_ms = elapsed_since(state_.started);
  return true;
}

Snapshot ConnectionFeedback::snapshot_locked() const {
  Snapshot snapshot{.revision = state_.revision,
                    .operation = state_.operation,
                    .phase = state_.phase,
                    .mode = state_.mode,
                    .health = state_.health,
                    .retrying = state_.retrying,
                    .elapsed_ms = state_.elapsed_ms,
                    .issue = state_.issue,
                    .checks = state_.checks};
  // The stored time dates from the last change. If that was at 1200 ms and a check still runs at
  // 3000 ms, the snapshot says 3000; once the work is over, the stored value stands still.
  if (running(state_.phase) || state_.health == Health::Checking) {
    snapshot.elapsed_ms = elapsed_since(state_.started);
  }
  return snapshot;
}

Snapshot ConnectionFeedback::snapshot() const {
  const std::lock_guard hold(mutex_);
  return snapshot_locked();
}

void ConnectionFeedback::emit() const {
  send(snapshot());
}

void ConnectionFeedback::send(const Snapshot& snapshot) const {
  if (environment_.emit) {
    environment_.emit(kEvent, record::write_compact(snapshot));
  }
}

std::uint64_t ConnectionFeedback::current() {
  const std::lock_guard hold(mutex_);
  return state_.operation;
}

void ConnectionFeedback::advance(std::uint64_t operation, Phase phase) {
  if (!apply(operation, [phase](State& state) { state.phase = phase; })) {
    return;
  }
  // One snapshot serves both the log line and the event, so the two agree on phase and time.
  const Snapshot after = snapshot();
  app_log::record(app_log::LogLevel::Info, app_log::LogSource::Runtime,
                  "启动阶段：" + std::string(log_name(after.phase)) + "；累计 " +
                      std::to_string(after.elapsed_ms) + " ms");
  send(after);
}

void ConnectionFeedback::starting() {
  advance(current(), Phase::Starting);
}

void ConnectionFeedback::tun_attempt(std::uint64_t operation, bool retrying) {
  if (apply(operation, [retrying](State& state) {
        state.phase = Phase::TunInternet;
        state.retrying = retrying;
      })) {
    emit();
  }
}

void ConnectionFeedback::tun_report(std::uint64_t operation, const NetworkSafetyReport& report) {
  // Read before apply, so the store is not opened under mutex_. Checks are kept only together with
  // a Context, since inspect_current can tell they are out of date only by comparing it.
  auto context = Context::read(environment_);
  if (apply(operation, [&](State& state) {
        state.retrying = false;
        if (context) {
          state.health = health_of(report.checks);
          state.checks = report.checks;
          state.context = *context;
        } else {
          state.health = Health::Unchecked;
          state.checks.clear();
          state.context.reset();
        }
      })) {
    emit();
  }
}

// Failed with Unchecked health counts as finished, so elapsed_ms stays at the value apply stamps
// here.
void ConnectionFeedback::fail(std::uint64_t operation, const AppErrorDto& error) {
  if (apply(operation, [&error](State& state) {
        state.phase = Phase::Failed;
        state.health = Health::Unchecked;
        state.issue = error.user_message;
      })) {
    emit();
  }
}

void ConnectionFeedback::invalidate() {
  {
    const std::lock_guard hold(mutex_);
    // Going idle is itself a new operation in the same mode: it stops running probes and shuts out
    // their late results.
    begin_locked(state_.mode, Phase::Idle);
  }
  emit();
}

void ConnectionFeedback::invalidate_if(std::uint64_t operation) {
  {
    const std::lock_guard hold(mutex_);
    // Tested under the same lock that begins the idle operation, so an operation begun since the
    // caller looked is not wiped out.
    if (operation != state_.operation) {
      return;
    }
    begin_locked(state_.mode, Phase::Idle);
  }
  emit();
}

// Checks a stored verdict against the present before reporting it. The Context is read without
// mutex_; the operation number taken along with the stored one keeps a newer operation from being
// invalidated by this comparison.
Snapshot ConnectionFeedback::inspect_current() {
  std::uint64_t operation = 0;
  std::optional<Context> stored;
  {
    const std::lock_guard hold(mutex_);
    operation = state_.operation;
    stored = state_.context;
  }
  if (stored) {
    auto fresh = Context::read(environment_);
    if (!fresh || *fresh != *stored) {
      invalidate_if(operation);
    } else if (stored->mode == models::NetworkMode::SystemProxy &&
               !(environment_.system_proxy_active && environment_.system_proxy_active())) {
      // Someone else changed the proxy settings, or the takeover is gone.
      invalidate_if(operation);
    }
  }
  return snapshot();
}

// ---- the session's and the supervisor's views ----

std::uint64_t ConnectionFeedback::begin(models::NetworkMode mode, session::FeedbackPhase phase) {
  return begin(mode, from_session(phase));
}

void ConnectionFeedback::advance(std::uint64_t operation, session::FeedbackPhase phase) {
  advance(operation, from_session(phase));
}

void ConnectionFeedback::starting(const runtime::AppHandle&) {
  starting();
}

void ConnectionFeedback::invalidate(const runtime::AppHandle&) {
  invalidate();
}

// ---- the probe ----

void ConnectionFeedback::probe_with(std::uint64_t operation, const models::AppSettings& settings,
                                    std::optional<NetworkSafetyReport> report) {
  if (environment_.exiting && environment_.exiting()) {
    return;
  }
  // This reading, taken before any network work, is the baseline that commit compares with; if it
  // fails, no probe starts and the record stays as it was.
  auto context = Context::read(environment_);
  if (!context) {
    return;
  }
  std::stop_token stop;
  {
    const std::lock_guard hold(mutex_);
    if (operation != state_.operation) {
      return;
    }
    // In TUN mode the phase is left to the session's own calls; in the other modes the connection
    // counts as enabled while its check still runs.
    if (state_.mode != models::NetworkMode::Tun) {
      state_.phase = Phase::Enabled;
    }
    state_.health = Health::Checking;
    state_.context = *context;
    ++state_.revision;
    state_.elapsed_ms = elapsed_since(state_.started);
    // Stopped by the next operation's begin: the probe's subscription to newer operations.
    stop = operation_.get_token();
  }
  emit();
  // The thread outlives this call, so it gets copies of the settings, report and Context.
  spawn([this, operation, settings, report = std::move(report), context = *context, stop] {
    run_probe(operation, settings, report, context, stop);
  });
}

void ConnectionFeedback::spawn(std::function<void()> work) {
  const std::lock_guard hold(tasks_mutex_);
  if (closed_) {
    return;
  }
  // Finished threads are joined and removed at each new spawn, so the list does not grow with
  // every probe. The flag is set after the work, so these joins hardly wait.
  std::erase_if(tasks_, [](Task& task) {
    if (!task.done->load()) {
      return false;
    }
    task.thread.join();
    return true;
  });
  // Shared by the thread and its Task, so the flag stays valid when the vector moves or erases the
  // Task.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), done] {
    work();
    done->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

void ConnectionFeedback::run_probe(std::uint64_t operation, const models::AppSettings& settings,
                                   const std::optional<NetworkSafetyReport>& report,
                                   const Context& context, std::stop_token stop) {
  std::optional<Outcome> outcome = check(operation, settings, report, stop);
  if (!outcome || (environment_.exiting && environment_.exiting())) {
    return;
  }
  commit(operation, std::move(*outcome), report.has_value(), context, stop);
}

// An empty result means the probe was stopped and nothing may be recorded; an Outcome holding an
// error is a real result and is committed.
std::optional<ConnectionFeedback::Outcome> ConnectionFeedback::check(
    std::uint64_t operation, const models::AppSettings& settings,
    const std::optional<NetworkSafetyReport>& report, std::stop_token stop) {
  if (report) {
    Outcome finished = network_safety::finish_tun_diagnostics(*report, environment_.reach, stop);
    return stop.stop_requested() ? std::nullopt : std::optional<Outcome>(std::move(finished));
  }
  Outcome first = network_safety::inspect_local_proxy(settings, environment_.reach, stop);
  if (stop.stop_requested()) {
    return std::nullopt;
  }
  // The first pass stands if it could not run, succeeded, or has no failure worth repeating.
  // Otherwise the second pass replaces it whole; the two are not merged.
  if (!first || first->success || std::ranges::none_of(first->checks, worth_a_second_pass)) {
    return first;
  }
  {
    const std::lock_guard hold(mutex_);
    if (operation == state_.operation) {
      state_.retrying = true;
      ++state_.revision;
      state_.elapsed_ms = elapsed_since(state_.started);
    }
  }
  emit();
  if (!base::sleep_for(stop, base::scaled(network_safety::kLocalRetryPause))) {
    return std::nullopt;
  }
  Outcome second = network_safety::inspect_local_proxy(settings, environment_.reach, stop);
  return stop.stop_requested() ? std::nullopt : std::optional<Outcome>(std::move(second));
}

void ConnectionFeedback::commit(std::uint64_t operation, Outcome outcome, bool report_handed_in,
                                const Context& context, std::stop_token stop) {
  // The permit proves no configuration change runs while the context is compared and the result
  // recorded. Recording a verdict changes no configuration, so the guard's generation stays.
  user_rules::ConfigurationMutationGuard& guard = *environment_.guard;
  const auto waited_from = SteadyClock::now();
  std::optional<user_rules::SharedPermit> permit;
  while (!(permit = guard.try_acquire(false))) {
    if (SteadyClock::now() - waited_from >= base::scaled(kCommitWait)) {
      // No permit within the wait means the verdict cannot be verified, so the operation goes back
      // to idle instead of staying at Checking.
      invalidate_if(operation);
      return;
    }
    if (!base::sleep_for(stop, base::scaled(kCommitRetryPause))) {
      // A stop comes from a newer operation or from close, so the record is no longer this probe's
      // to change.
      return;
    }
  }
  const Result<Context> fresh = Context::read(environment_);
  // If, say, the mixed port was changed during the probe, the result describes a setup that is
  // gone and is dropped.
  if (!fresh || *fresh != context) {
    invalidate_if(operation);
    return;
  }
  const bool applied = apply(operation, [&outcome](State& state) {
    state.retrying = false;
    if (outcome) {
      state.health = health_of(outcome->checks);
      state.checks = outcome->checks;
    } else {
      // The check itself failed, so there are no results to count: the health is set directly and
      // the error's user text becomes the issue.
      state.health = Health::Unavailable;
      state.issue = outcome.error().dto().user_message;
    }
  });
  if (!applied) {
    return;
  }
  emit();
  // The full report goes out as its own event only when the probe completed a report handed to it;
  // a local proxy check shows up in the snapshot alone.
  if (report_handed_in && outcome && environment_.emit) {
    environment_.emit(session::kNetworkSafetyReportEvent, record::write_compact(*outcome));
  }
}

// ---- the commands ----

Result<Snapshot> recheck_connection(ConnectionFeedback& feedback) {
  const Environment& environment = feedback.environment();
  std::optional<models::AppSettings> settings;
  {
    auto permit = user_rules::acquire_configuration(*environment.guard);
    if (!permit) {
      return fail(std::move(permit).error());
    }
    auto store = environment.open_store();
    if (!store) {
      return fail(std::move(store).error());
    }
    auto read = store->settings();
    if (!read) {
      return fail(std::move(read).error());
    }
    // Read only for its error: probe_with gives up silently on an unreadable Context, while here
    // the caller still gets the reason, before a new operation clears the old verdict.
    if (auto context = Context::read(environment); !context) {
      return fail(std::move(context).error());
    }
    if (read->network_mode == models::NetworkMode::Tun) {
      return fail(AppError::invalid_input(std::string(kTunRecheckText)));
    }
    settings = std::move(read).value();
  }
  // The permit is free again: the probe takes it for its commit.
  const std::uint64_t operation = feedback.begin(settings->network_mode, Phase::Enabled);
  // The probe goes on in the background, so the returned snapshot normally still says Checking;
  // the verdict follows as an event.
  feedback.probe_with(operation, *settings, std::nullopt);
  return feedback.snapshot();
}

}  // namespace quorvine::connection_feedback
