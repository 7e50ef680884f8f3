/*
 * Runs one screening task at a time per manager and keeps a snapshot of it that other threads can
 * poll, update and cancel. A start checks the profile under the configuration permit, claims the
 * admission flag and posts the run to the blocking pool. The run reports through the manager, and
 * its result, error or exception becomes one final state. A mutex guards the snapshot, while two
 * atomic flags carry admission and the cancel request; admission is given up only after the final
 * snapshot is stored. The remaining code walks a source document's proxies list for the nodes that
 * may be screened.
 */
#include "openai/openai_policy.hpp"

#include <array>
#include <exception>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "base/yaml_edit.hpp"
#include "config_tx/manual_outbound.hpp"
#include "kernel/runtime_log.hpp"
#include "openai/openai_cost.hpp"
#include "store/app_log.hpp"
#include "store/config.hpp"

namespace quorvine::openai_policy {
namespace {

std::string success_message(const models::OpenAiPolicy& policy) {
  const std::size_t selected = policy.selected_nodes.size();
  if (selected == 2) {
    return std::string(kTwoNodesMessage);
  }
  if (selected == 1) {
    return std::string(kOneNodeMessage);
  }
  // Reached for 0 or for 3 and more selected nodes: 3 selected with a healthy count of 5 reads
  // "已生成 3 个节点，5 个候选通过检测".
  return "已生成 " + std::to_string(selected) + " 个节点，" + std::to_string(policy.healthy_count) +
         " 个候选通过检测";
}

// A run that ended without an outcome of its own: the page sees a plain failure, the log keeps
// what happened.
void record_abort(OpenAiPolicyTaskManager& manager, std::string_view detail) {
  app_log::record(app_log::LogLevel::Error, app_log::LogSource::App,
                  runtime::redact(std::string(kRunAbortedText) + ": " + std::string(detail)));
  // Passing false records a failure even if a cancel was requested, because the run did not end by
  // answering that request.
  manager.finish_error(runtime::redact(AppError::runtime(std::string(kRunAbortedText)).display()),
                       false);
}

}  // namespace

// The clock is kept by reference, so it must outlive the manager.
OpenAiPolicyTaskManager::OpenAiPolicyTaskManager(const base::Clock& clock) : clock_(clock) {}

Result<OpenAiPolicyTaskSnapshot> OpenAiPolicyTaskManager::begin(const base::Uuid& profile_id) {
  bool idle = false;
  // Test and claim are one atomic step, so of two simultaneous starts only one gets through. The
  // strong form can't fail spuriously, which would refuse a start while nothing runs.
  if (!task_active_.compare_exchange_strong(idle, true)) {
    return fail(AppError::conflict(std::string(kAlreadyRunningMessage)));
  }
  // Cancel raises the flag only while the snapshot says running, and the new snapshot is not
  // published yet, so this store can't drop a request meant for the new run.
  cancel_requested_.store(false);
  // Starting from a default snapshot drops the previous run's counters, error, result and
  // diagnostics.
  OpenAiPolicyTaskSnapshot fresh;
  fresh.phase = OpenAiTaskPhase::Preparing;
  fresh.running = true;
  fresh.profile_id = profile_id;
  fresh.message = std::string(kPreparingMessage);
  fresh.started_at = clock_.now();
  const std::lock_guard lock(mutex_);
  state_ = fresh;
  return fresh;
}

void OpenAiPolicyTaskManager::update(OpenAiTaskPhase phase, std::optional<std::uint64_t> completed,
                                     std::optional<std::uint64_t> total, std::string message) {
  const std::lock_guard lock(mutex_);
  state_.phase = phase;
  if (completed) {
    state_.completed = *completed;
  }
  if (total) {
    state_.total = *total;
  }
  state_.message = std::move(message);
}

void OpenAiPolicyTaskManager::diagnostics(
    const std::function<void(SelectionDiagnostics&)>& change) {
  const std::lock_guard lock(mutex_);
  if (!state_.diagnostics) {
    state_.diagnostics.emplace();
  }
  // The callback runs with the mutex held: it should be short and must not call the manager's
  // locking methods, since the mutex is not recursive.
  change(*state_.diagnostics);
}

OpenAiPolicyTaskSnapshot OpenAiPolicyTaskManager::cancel() {
  // This check comes before the lock because snapshot() takes the same mutex itself.
  if (!task_active_.load()) {
    return snapshot();
  }
  const std::lock_guard lock(mutex_);
  // A run that finished since the check above keeps its final snapshot and a clear flag.
  if (!state_.running) {
    return state_;
  }
  // Raised under the mutex that the finish methods take to clear running, so the request always
  // precedes the end of the run it is for, and that end clears it. Phase and counters stay, as the
  // run only stops when it next polls.
  cancel_requested_.store(true);
  state_.message = std::string(kStoppingMessage);
  return state_;
}

void OpenAiPolicyTaskManager::finish_success(models::OpenAiPolicy policy,
                                             std::optional<node_selection::AutoOutlet> outlet) {
  {
    const std::lock_guard lock(mutex_);
    state_.running = false;
    state_.phase = OpenAiTaskPhase::Completed;
    // Both counters become the number of selected nodes, for example 2 of 2, whatever the sweep
    // had counted before.
    state_.completed = policy.selected_nodes.size();
    state_.total = policy.selected_nodes.size();
    state_.message = success_message(policy);
    state_.finished_at = clock_.now();
    state_.error.reset();
    // The policy is moved only here, after the counters and the message have been taken from it.
    state_.result = std::move(policy);
    state_.outlet = outlet;
  }
  // Releasing before the final state is stored would let a new run publish its snapshot and then
  // have it overwritten by this one's end.
  release();
}

void OpenAiPolicyTaskManager::finish_error(std::string text, bool cancelled) {
  {
    const std::lock_guard lock(mutex_);
    state_.running = false;
    state_.phase = cancelled ? OpenAiTaskPhase::Cancelled : OpenAiTaskPhase::Failed;
    state_.message = std::string(cancelled ? kStoppedMessage : kFailedMessage);
    state_.finished_at = clock_.now();
    // A cancellation is not shown as an error, so the given text is dropped. The counters are kept
    // and show how far the run got.
    if (cancelled) {
      state_.error.reset();
    } else {
      state_.error = std::move(text);
    }
    state_.result.reset();
  }
  release();
}

OpenAiPolicyTaskSnapshot OpenAiPolicyTaskManager::snapshot() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

void OpenAiPolicyTaskManager::release() {
  task_active_.store(false);
  cancel_requested_.store(false);
}

// The error only unwinds the run; whether the end counts as cancelled is decided in complete_run
// from the flag, not from this text.
Status check_cancelled(const OpenAiPolicyTaskManager& manager) {
  if (manager.cancel_requested()) {
    return fail(AppError::conflict(std::string(kCancelledText)));
  }
  return {};
}

void update_progress(OpenAiPolicyTaskManager& manager, OpenAiTaskPhase phase,
                     std::uint64_t completed, std::uint64_t total, std::string message) {
  manager.update(phase, completed, total, std::move(message));
}

// Each way out of the run must reach a finish method. Otherwise the admission flag would stay up
// and every later start would be refused as already running.
void complete_run(OpenAiPolicyTaskManager& manager, const Run& run, const RunInputs& inputs) {
  try {
    Result<RunOutcome> outcome = run(manager, inputs);
    if (outcome) {
      // A run that succeeds is recorded as completed even if a cancel was requested too late for
      // it to notice.
      manager.finish_success(std::move(outcome->policy), outcome->outlet);
      return;
    }
    // Only the cancel request makes a cancellation: an inner step's text may say "cancelled" for
    // a task of its own.
    const bool cancelled = manager.cancel_requested();
    manager.finish_error(runtime::redact(outcome.error().display()), cancelled);
  } catch (const std::exception& failure) {
    record_abort(manager, failure.what());
  } catch (...) {
    record_abort(manager, "unknown exception");
  }
}

Result<PolicyGround> policy_ground(user_rules::ConfigurationMutationGuard& guard,
                                   const std::function<Result<storage::AppStorage>()>& open_store,
                                   const base::Uuid& profile_id) {
  // The permit is taken before anything is read, so the settings and the profile are both read
  // under it.
  auto permit = user_rules::acquire_configuration(guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  auto store = open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto settings = store->settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  if (Status mode = manual_outbound::require_proxy_mode(*settings); !mode) {
    return fail(std::move(mode).error());
  }
  auto profile = store->load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  if (!profile->active_revision_id) {
    return fail(AppError::not_found(std::string(kNoActiveRevisionMessage)));
  }
  // The permit moves into the result, so it stays held for as long as the caller keeps the ground.
  return PolicyGround{.permit = std::move(permit).value(),
                      .store = std::move(store).value(),
                      .settings = std::move(settings).value(),
                      .profile = std::move(profile).value()};
}

Result<OpenAiPolicyTaskSnapshot> start_generation(const Environment& environment,
                                                  const base::Uuid& profile_id,
                                                  bool auto_maintain) {
  if (!environment.run) {
    return fail(AppError::conflict(std::string(error::kNotAvailableText)));
  }
  // The permit covers the checks only; the run does not hold it.
  auto ground = policy_ground(environment.guard, environment.open_store, profile_id);
  if (!ground) {
    return fail(std::move(ground).error());
  }
  const storage::AppStorage& store = ground->store;
  const auto& settings = ground->settings;
  auto state = store.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  RunInputs inputs{.profile_id = profile_id,
                   .auto_maintain = auto_maintain,
                   .proxy_mode_revision = settings.proxy_mode_revision,
                   .running_identity = std::nullopt};
  // The probe is called only for the active profile; a run for another profile gets no identity.
  if (state->active_profile_id == profile_id && environment.running_identity) {
    inputs.running_identity = environment.running_identity();
  }

  // Admission comes after the other checks, so their refusals have nothing to undo. From here on,
  // something must finish the task.
  auto begun = environment.manager->begin(profile_id);
  if (!begun) {
    return begun;
  }
  // A long run: the blocking pool, so that no worker the short commands need is held by it.
  const bool spawned = base::blocking_pool().post(
      [manager = environment.manager, run = environment.run, inputs = std::move(inputs)] {
        // The closure owns its inputs and its own copies of the manager pointer and the run,
        // because it may execute after the caller's environment is gone.
        complete_run(*manager, run, inputs);
      });
  if (!spawned) {
    // No run will ever finish this task, so it is ended here, which also frees admission. The
    // caller gets the failed snapshot instead of the preparing one.
    record_abort(*environment.manager, "the run could not be started");
    return environment.manager->snapshot();
  }
  return begun;
}

namespace {

// Targets of the kernel itself, never nodes of the profile.
constexpr std::array<std::string_view, 5> kBuiltInNames = {"PASS", "DIRECT", "REJECT", "COMPATIBLE",
                                                           "REJECT-DROP"};

bool candidate_name(std::string_view name) {
  // Blank when nothing is left after the leading white space; trimming the end would walk the
  // whole name again.
  if (base::utf8::trim_start(name).empty() || config::is_subscription_metadata_node_name(name)) {
    return false;
  }
  for (const std::string_view built_in : kBuiltInNames) {
    // The comparison is exact and case-sensitive: "DIRECT" is excluded, "direct" is not.
    if (name == built_in) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status for_each_candidate(
    const base::yaml::Node& root,
    const std::function<void(const base::yaml::Node&, std::string_view)>& visit) {
  namespace yaml = base::yaml;
  if (!yaml::is_mapping(root)) {
    return fail(AppError::config(std::string(kRootNotMappingMessage)));
  }
  const yaml::Node proxies = yaml::find(root, "proxies");
  // An empty list passes: the walk succeeds without a visit.
  if (!yaml::is_sequence(proxies)) {
    return fail(AppError::config(std::string(kNoExplicitProxiesMessage)));
  }
  // The set holds views, not copies, so the names must stay unchanged in the document until the
  // walk ends.
  std::unordered_set<std::string_view> seen;
  seen.reserve(proxies.size());
  for (const yaml::Node& entry : proxies) {
    // An entry of another kind is skipped, so one odd item does not reject the whole list.
    if (!yaml::is_mapping(entry)) {
      continue;
    }
    const std::optional<std::string_view> name = yaml::as_string(yaml::find(entry, "name"));
    // The insertion comes last, so only acceptable names are remembered. The names A, DIRECT, B, A
    // lead to visits for the first A and for B.
    if (!name || !candidate_name(*name) || !seen.insert(*name).second) {
      continue;
    }
    visit(entry, *name);
  }
  return {};
}

Result<std::vector<CandidateNode>> candidates_of(const base::yaml::Node& root) {
  namespace yaml = base::yaml;
  std::vector<CandidateNode> candidates;
  Status walked = for_each_candidate(root, [&](const yaml::Node& entry, std::string_view name) {
    const std::optional<std::string_view> server = yaml::as_string(yaml::find(entry, "server"));
    // Only the server text is normalized. An entry named " Node-A " without a server keeps that
    // name as written and gets the server "node-a".
    candidates.push_back(
        {std::string(name), openai_cost::ascii_lower(base::utf8::trim(server ? *server : name))});
  });
  if (!walked) {
    return fail(std::move(walked).error());
  }
  return candidates;
}

Result<std::vector<CandidateNode>> extract_candidates(std::string_view source_yaml) {
  auto root = base::yaml::parse(source_yaml);
  if (!root) {
    return fail(AppError::config(std::move(root).error()));
  }
  // The candidates own their strings, so they stay valid after the parsed document is destroyed
  // here.
  return candidates_of(*root);
}

}  // namespace quorvine::openai_policy
