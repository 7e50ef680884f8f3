/*
 * Keeps the kernel's failover group on a working node by checking it in rounds on a thread of its
 * own. `run_loop` calls `tick` once per turn and takes its pace from `quick_recheck`. A tick plans
 * under the manager's mutex, probes with no lock held, re-reads settings, scope and group, and
 * then commits the histories and the decision in one locked section; a write to the kernel comes
 * last, under the configuration permit. Two counters guard this: the generation in `HealthState`
 * drops overtaken observations, the mutation guard's drops an overtaken write. A pinned manual
 * node leaves for `manual_branch` before any probe.
 */
#include "openai/openai_stability_loop.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "config_tx/manual_outbound.hpp"
#include "kernel/mihomo_api.hpp"
#include "openai/openai_cost.hpp"
#include "openai/openai_stability_probes.hpp"
#include "selection/node_selection.hpp"
#include "store/app_log.hpp"

namespace quorvine::openai_stability {
namespace {

namespace json = base::json;
using route_health::ProbeState;
using route_health::Target;

constexpr std::string_view kSourceFile = "source.yaml";

bool passed(const route_health::ProbeReport& report) {
  return report.state == ProbeState::Passed;
}
// Kept apart from `passed` rather than written as its negation: the commit asks "all failed" and
// "none passed" separately, so a report in neither state rules out a common failure without
// counting as a pass.
bool failed(const route_health::ProbeReport& report) {
  return report.state == ProbeState::Failed;
}

// Evaluated at the start of a tick and again in `still_current`, so a policy switched off or moved
// out of rule routing while the probes ran stops the write.
bool eligible(const models::ProfileRecord& profile) {
  return profile.routing_mode == models::RoutingMode::Rule && profile.openai_policy.enabled &&
         profile.openai_policy.benchmark_version >= kStabilityBenchmarkVersion;
}

// The failover group of a `GET proxies` answer.
std::optional<json::Value> failover_group(const json::Value& answer) {
  // `find` on a JSON value that is not an object gives `end()`, so an unexpected answer ends as
  // none instead of throwing. The group is returned as a copy and stays usable without the answer.
  const auto proxies = answer.find("proxies");
  if (proxies == answer.end() || !proxies->is_object()) {
    return std::nullopt;
  }
  const auto group = proxies->find(node_selection::kFailoverGroup);
  if (group == proxies->end() || !group->is_object()) {
    return std::nullopt;
  }
  return *group;
}

bool is_selector(const json::Value& group) {
  const auto type = group.find("type");
  return type != group.end() && type->is_string() &&
         type->get_ref<const std::string&>() == node_selection::kSelectorType;
}

// None when the group names no current outlet. `tick` takes that as REJECT on its first reading,
// while `manual_branch` compares the optional itself, so none differs from every pin and leads to
// a write.
std::optional<std::string> now_of(const json::Value& group) {
  const auto now = group.find("now");
  if (now == group.end() || !now->is_string()) {
    return std::nullopt;
  }
  return now->get<std::string>();
}

// Keeps the kernel's order and skips entries that are not strings. A missing or malformed list
// gives no members, which leaves `candidate_list` nothing the group offers.
std::vector<std::string> members_of(const json::Value& group) {
  std::vector<std::string> members;
  const auto all = group.find("all");
  if (all != group.end() && all->is_array()) {
    for (const json::Value& member : *all) {
      if (member.is_string()) {
        members.push_back(member.get<std::string>());
      }
    }
  }
  return members;
}

Result<json::Value> read_proxies(const mihomo_api::MihomoApiClient& client) {
  return client.get("proxies");
}

// A write under the configuration permit, taken only now: nothing else may have changed the
// configuration since `generation` was read, or the write is dropped (none).
Result<std::optional<user_rules::SharedPermit>> permit_for_write(
    user_rules::ConfigurationMutationGuard& guard, std::uint64_t generation) {
  auto permit = user_rules::acquire_configuration(guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  // The check allows exactly one step of the counter, the one that goes with taking the permit
  // here. With 7 read before the validation, 8 means nothing else intervened; 9 means another
  // change came between, and the permit is released without a write.
  if (guard.generation() != generation + 1) {
    return std::optional<user_rules::SharedPermit>();
  }
  return std::optional<user_rules::SharedPermit>(std::move(permit).value());
}

// `stays` separates a group that was already on REJECT from one just moved there. Every cost mode
// other than `Value` gets the quality wording.
std::string_view rejected_message(const openai_cost::ResolvedCosts& costs, bool stays) {
  const bool value = costs.mode == openai_cost::CostMode::Value;
  if (stays) {
    return value ? kStaysRejectedValueMessage : kStaysRejectedQualityMessage;
  }
  return value ? kRejectedValueMessage : kRejectedQualityMessage;
}

// The probe order: unless a sweep check, nodes on a known other server than current first; then
// the least recently checked; then again the known other servers. Stable.
std::vector<std::string> probe_order(const HealthState& health,
                                     const std::vector<std::string>& candidates,
                                     const std::string& current, bool contains, bool sweep) {
  // The sort key, compared in the order first, checked, shared; false sorts before true. Say A
  // shares the current server and was checked at 50, and B is on another server and was checked at
  // 100. A sweep gives A, B because the older check wins; any other check gives B, A because A has
  // `first` set.
  struct Keyed {
    bool first;
    std::uint64_t checked;
    bool shared;
    std::string name;
  };
  std::vector<Keyed> keyed;
  for (const std::string& name : candidates) {
    if (name == current) {
      continue;
    }
    // A server that is not known counts as shared, since independence must be proven from both
    // identities. When current is no candidate there is nothing to be independent of, and the flag
    // is false for all names.
    const bool shared = contains && !health.independent_servers(name, current);
    const auto record = health.nodes.find(name);
    keyed.push_back(
        {.first = !sweep && shared,
         .checked = record == health.nodes.end() ? 0 : record->second.chatgpt.checked_at,
         .shared = shared,
         .name = name});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.first, a.checked, a.shared) < std::tie(b.first, b.checked, b.shared);
  });
  std::vector<std::string> order;
  for (Keyed& entry : keyed) {
    order.push_back(std::move(entry.name));
  }
  return order;
}

// What step 1 of a check read, and what its re-validation compares with.
struct Ground {
  storage::AppStorage store;
  models::AppSettings settings;
  base::Uuid profile_id;
  models::ProfileRecord profile;
  user_rules::RunningIdentity run;
};

// Abandons the check: its observations no longer count.
Status abandon(StabilityManager& manager) {
  manager.invalidate_observations();
  return {};
}

// The re-validation before a write, permit-free: still the same settings, kernel run, scope and
// policy. False: abandon. `costs_revision` none: not compared (the manual branch).
Result<bool> still_current(const LoopEnvironment& environment, const Ground& ground,
                           std::optional<std::uint64_t> costs_revision, bool pin_expected,
                           const std::optional<std::string>& pin, StabilityManager& manager) {
  auto settings = ground.store.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // A changed proxy mode or mode revision comes back as an error and makes the loop report a
  // failed check. The differences found further down return false instead, and the caller ends the
  // check without an error.
  if (Status mode = manual_outbound::require_proxy_mode(*settings); !mode) {
    return fail(std::move(mode).error());
  }
  if (Status same =
          manual_outbound::require_revision(*settings, ground.settings.proxy_mode_revision);
      !same) {
    return fail(std::move(same).error());
  }
  const std::optional<user_rules::RunningIdentity> run =
      environment.running_identity ? environment.running_identity() : std::nullopt;
  // A stop counts as no longer current, so a loop told to end while probing goes no further
  // towards a write. Port and secret are compared because the client was built from the earlier
  // settings and may now address a different controller.
  if (manager.stopped() || !run || !(*run == ground.run) ||
      settings->controller_port != ground.settings.controller_port ||
      settings->controller_secret != ground.settings.controller_secret) {
    return false;
  }
  auto state = ground.store.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  if (state->active_profile_id != ground.profile_id) {
    return false;
  }
  auto profile = ground.store.load_profile(ground.profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  auto stored_pin = ground.store.openai_manual_node(ground.profile_id);
  if (!stored_pin) {
    return fail(std::move(stored_pin).error());
  }
  // In the manual branch the stored pin must still be the very one being applied. In the automatic
  // branch any pin at all ends the check, because a node picked by hand takes precedence over the
  // ranking.
  if (pin_expected ? *stored_pin != pin : stored_pin->has_value()) {
    return false;
  }
  if (profile->active_revision_id != ground.profile.active_revision_id || !eligible(*profile)) {
    return false;
  }
  // Candidates were filtered and ranked with the costs of this revision; a newer one could exclude
  // the very node about to be chosen.
  if (costs_revision) {
    auto preferences = openai_cost::stored_preferences(ground.store, ground.profile_id);
    if (!preferences) {
      return fail(std::move(preferences).error());
    }
    if (preferences->revision != *costs_revision) {
      return false;
    }
  }
  return true;
}

// The check while a manual node is pinned: the pin (or REJECT for a pin no longer valid) goes
// into the group, and the loop steps aside.
Status manual_branch(StabilityManager& manager, const LoopEnvironment& environment,
                     const Ground& ground, const mihomo_api::MihomoApiClient& client,
                     const std::string& pin) {
  // Read before the validation, not after it: a configuration change that lands between the
  // validation and the write then shows up in `permit_for_write`. Read later, such a change would
  // go unnoticed.
  const std::uint64_t generation = environment.guard.generation();
  auto current = still_current(environment, ground, std::nullopt, true, pin, manager);
  if (!current) {
    return fail(std::move(current).error());
  }
  if (!*current) {
    return {};
  }
  auto answer = read_proxies(client);
  if (!answer) {
    return fail(std::move(answer).error());
  }
  const std::optional<json::Value> group = failover_group(*answer);
  // A missing group becomes an empty object, so the helpers need no separate case. It is no
  // selector, which rules out the REJECT write below.
  const json::Value shape = group.value_or(json::Value::object());
  const bool valid = node_selection::valid_manual_pin(shape, ground.profile.openai_policy, pin);
  const std::optional<std::string> now = now_of(shape);
  std::optional<std::string> write;
  // Nothing is written when the group already shows the wanted outlet, so a lasting pin causes no
  // repeated writes and takes no permit on later checks.
  if (valid && now != pin) {
    write = pin;
  } else if (!valid && is_selector(shape) && now != std::string(kRejectOutlet)) {
    if (Status choice = node_selection::validate_choice(shape, kRejectOutlet); !choice) {
      return choice;
    }
    write = std::string(kRejectOutlet);
  }
  // Declared outside the block so that the permit is held until the function returns, covering
  // both the write and the update of the health state.
  std::optional<user_rules::SharedPermit> permit;
  if (write) {
    auto taken = permit_for_write(environment.guard, generation);
    if (!taken) {
      return fail(std::move(taken).error());
    }
    if (!*taken) {
      return abandon(manager);
    }
    permit = std::move(*taken);
    if (Status written = client.select_proxy(node_selection::kFailoverGroup, *write); !written) {
      return written;
    }
  }
  manager.with_health([&](HealthState& health) {
    health.generation += 1;
    health.current = valid ? pin : std::string(kRejectOutlet);
    health.status.running = false;
    // With the quick recheck off, `run_loop` returns to the normal wait. The raised generation
    // makes any observation planned before this point stale.
    health.quick_recheck = false;
    health.status.message = std::string(valid ? kManualValidMessage : kManualInvalidMessage);
  });
  return {};
}

// What the planning section hands to the unlocked part of the check. `contains` says that current
// is itself a candidate, and `generation` is the value the commit must find unchanged.
struct Plan {
  std::vector<std::string> candidates;
  std::vector<std::string> order;
  bool contains = false;
  bool sweep = false;
  bool extended_due = false;
  std::uint64_t generation = 0;
};

// Current's result, when there is one, must stay last: the commit recognises it by position and
// name. `still_failing` can be true only when `extended` is.
struct Round {
  std::vector<NodeResult> results;  // phase-1 sweep, phase-2 sweep, then current's
  bool extended = false;            // phase 2 ran
  bool still_failing = false;
};

// Phase 1: current beside a sweep of three; phase 2: a failing current again beside the rest.
Round probe_round(const Plan& plan, const std::string& current, const ProbeMaker& probe,
                  std::stop_token stop) {
  Round round;
  std::optional<base::Future<NodeResult>> current_check;
  if (plan.contains) {
    // Current is probed on the pool while the sweep runs on this thread, so both see the network
    // at about the same time. Its API probe is made only in a sweep check. The lambda copies what
    // it needs and does not refer to this frame.
    current_check = base::blocking_pool().submit([probe, current, api = plan.sweep, stop] {
      return ranked_node_check(probe, current, api, stop);
    });
  }
  std::vector<NodeResult> first;
  if (plan.sweep) {
    first = ranked_sweep(plan.order, true, probe, true, stop, base::scaled(kSweepLimit));
  }
  std::optional<NodeResult> mine;
  // A wait that does not end in Ready, as after a stop, leaves `mine` empty. Current then has no
  // result this round, and phase 2 is skipped.
  if (current_check && current_check->wait() == base::WaitStatus::Ready) {
    mine = current_check->take();
  }
  std::vector<NodeResult> second;
  // One failed probe alone does not condemn current. A second look is taken at most once per
  // `kExtendedDue` while the failure lasts, because the commit stores the time of each extended
  // round.
  if (mine && failed(mine->chatgpt) && plan.extended_due) {
    round.extended = true;
    std::optional<base::Future<route_health::ProbeReport>> again = base::blocking_pool().submit(
        [probe, current, stop] { return probe(current, Target::Chatgpt, stop); });
    const bool some_passed = std::any_of(first.begin(), first.end(),
                                         [](const NodeResult& r) { return passed(r.chatgpt); });
    // An alternative that passed in phase 1 is enough to compare with, so only current is probed
    // again. Otherwise the remaining names are tried beside it.
    if (!some_passed) {
      // The names phase 1 did not take.
      const std::size_t taken = plan.sweep ? std::min(plan.order.size(), kSweepWidth) : 0;
      const std::vector<std::string> rest(plan.order.begin() + static_cast<long>(taken),
                                          plan.order.end());
      second = ranked_sweep(rest, false, probe, false, stop, base::scaled(kSweepLimit));
    }
    // The second report replaces the first, so a pass here clears the failure. When no second
    // report arrives, the first failure stands and current counts as still failing.
    if (again->wait() == base::WaitStatus::Ready) {
      if (auto report = again->take()) {
        mine->chatgpt = *report;
      }
    }
    round.still_failing = failed(mine->chatgpt);
  }
  round.results = std::move(first);
  round.results.insert(round.results.end(), std::make_move_iterator(second.begin()),
                       std::make_move_iterator(second.end()));
  if (mine) {
    round.results.push_back(std::move(*mine));
  }
  return round;
}

}  // namespace

Status tick(StabilityManager& manager, const LoopEnvironment& environment, std::stop_token stop) {
  const base::Clock& clock = *environment.clock;
  // Settings and eligibility.
  auto store = environment.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto settings = store->settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  if (settings->manual_outbound || settings->proxy_mode != manual_outbound::ProxyMode::Ai) {
    manager.update_policy_status(environment.open_store);
    return {};
  }
  auto state = store->state();
  if (!state) {
    return fail(std::move(state).error());
  }
  std::optional<models::ProfileRecord> profile;
  if (state->active_profile_id) {
    auto loaded = store->load_profile(*state->active_profile_id);
    if (!loaded) {
      return fail(std::move(loaded).error());
    }
    profile = std::move(loaded).value();
  }
  if (!profile || !eligible(*profile)) {
    manager.update_policy_status(environment.open_store);
    return {};
  }
  const base::Uuid profile_id = *state->active_profile_id;
  const std::optional<base::Uuid> revision_id = profile->active_revision_id;
  const models::OpenAiPolicy& policy = profile->openai_policy;

  // Scope and identities: recomputed only for a new scope.
  const bool new_scope = manager.with_health([&](HealthState& health) {
    return health.profile_id != profile_id || health.revision_id != revision_id;
  });
  NodeIdentities identities;
  // Reading and hashing the source happens outside the lock, so callers asking for a snapshot do
  // not wait for the disk. Without a new scope, or without a revision, the map stays empty.
  if (new_scope && revision_id) {
    auto source = store->read_revision_file(profile_id, *revision_id, kSourceFile);
    if (!source) {
      return fail(std::move(source).error());
    }
    auto computed = node_identities(*source);
    if (!computed) {
      return fail(std::move(computed).error());
    }
    identities = std::move(computed).value();
  }
  Target target = Target::Chatgpt;
  if (environment.selection_target) {
    auto read = environment.selection_target();
    if (!read) {
      return fail(std::move(read).error());
    }
    target = *read;
  }
  manager.with_health([&](HealthState& health) {
    health.reconcile(profile_id, revision_id, std::move(identities));
    if (health.status.selection_target != target) {
      // The histories were judged by the other target and say nothing about this one, so they are
      // dropped together with the time of the last check.
      health.nodes.clear();
      health.generation += 1;
      health.status.last_check.reset();
    }
    health.status.selection_target = target;
    // Nodes that are no longer selected by the policy lose their history; one that is selected
    // again later starts with an empty record.
    std::erase_if(health.nodes, [&](const auto& entry) {
      return std::none_of(policy.selected_nodes.begin(), policy.selected_nodes.end(),
                          [&](const models::OpenAiNodeScore& n) { return n.name == entry.first; });
    });
    health.status.profile_id = profile_id;
    health.status.revision_id = revision_id;
    health.status.enabled = true;
  });

  const std::optional<user_rules::RunningIdentity> run =
      environment.running_identity ? environment.running_identity() : std::nullopt;
  if (!run) {
    manager.with_health([](HealthState& health) {
      health.status.running = false;
      health.status.message = std::string(kWaitingForKernelMessage);
      health.current.reset();
      // Forgetting the observed run makes the first passing outlet after the kernel returns a
      // renewal, which reopens the ranked choice in the commit.
      health.observed_run.reset();
      health.quick_recheck = false;
    });
    return {};
  }
  auto client = mihomo_api::MihomoApiClient::with_timeout(*settings, kCheckRequestLimit);
  if (!client) {
    return fail(std::move(client).error());
  }

  // The group.
  auto answer = read_proxies(*client);
  if (!answer) {
    return fail(std::move(answer).error());
  }
  const std::optional<json::Value> group = failover_group(*answer);
  if (!group || !is_selector(*group)) {
    return fail(AppError::conflict(std::string(kPolicyNotLoadedMessage)));
  }
  const std::string current = now_of(*group).value_or(std::string(kRejectOutlet));
  const Ground ground{.store = *store,
                      .settings = *settings,
                      .profile_id = profile_id,
                      .profile = *profile,
                      .run = *run};
  auto pin = store->openai_manual_node(profile_id);
  if (!pin) {
    return fail(std::move(pin).error());
  }
  if (*pin) {
    return manual_branch(manager, environment, ground, *client, **pin);
  }

  // Candidates.
  auto preferences = openai_cost::stored_preferences(*store, profile_id);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  // Resolved costs are reused while the preferences' revision is the same, sparing a parse of the
  // source on each check. The shared pointer to const data lets the probes and the ranking use
  // them without the lock.
  std::shared_ptr<const openai_cost::ResolvedCosts> costs =
      manager.with_health([&](HealthState& health) {
        return health.costs && health.costs->revision == preferences->revision
                   ? health.costs
                   : std::shared_ptr<const openai_cost::ResolvedCosts>();
      });
  if (!costs) {
    if (!revision_id) {
      return fail(AppError::conflict(std::string(kNoRevisionMessage)));
    }
    auto source = store->read_revision_file(profile_id, *revision_id, kSourceFile);
    if (!source) {
      return fail(std::move(source).error());
    }
    auto text = store->openai_costs(profile_id);
    if (!text) {
      return fail(std::move(text).error());
    }
    auto resolved = openai_cost::resolve_carried(*text, *source);
    if (!resolved) {
      return fail(std::move(resolved).error());
    }
    // Stamped with the revision read earlier in this check, the value that both the reuse test
    // above and `still_current` compare with.
    resolved->revision = preferences->revision;
    costs = std::make_shared<const openai_cost::ResolvedCosts>(std::move(resolved).value());
    manager.with_health([&](HealthState& health) { health.costs = costs; });
  }

  // Planning, under the lock.
  Plan plan;
  plan.candidates = candidate_list(policy.selected_nodes, *costs, members_of(*group));
  plan.contains =
      std::find(plan.candidates.begin(), plan.candidates.end(), current) != plan.candidates.end();
  const Awake planned_at = clock.steady_now();
  manager.with_health([&](HealthState& health) {
    // True on the first check, when no outlet is remembered, and whenever something else moved the
    // group. Either way a full sweep follows and the next failure of current may be re-checked at
    // once.
    const bool changed = health.current != current;
    if (changed) {
      health.generation += 1;
      health.current = current;
      health.outlet_checked_at.reset();
    }
    // Must be read before `quick_recheck` is overwritten below: it catches the moment at which
    // current stopped being a candidate, which also calls for a sweep.
    const bool left_quick = health.quick_recheck && !plan.contains;
    health.status.running = true;
    health.status.eligible = !plan.candidates.empty();
    health.quick_recheck = plan.contains;
    plan.sweep = changed || left_quick || !health.ranked_checked_at ||
                 planned_at - *health.ranked_checked_at >= kSweepDue;
    plan.order = probe_order(health, plan.candidates, current, plan.contains, plan.sweep);
    plan.extended_due =
        !health.outlet_checked_at || planned_at - *health.outlet_checked_at >= kExtendedDue;
    // Taken after this section's own increment, so only changes made while the probes run count as
    // a difference at the commit.
    plan.generation = health.generation;
  });

  // Probes, no lock held.
  const Round round = probe_round(plan, current, ranked_probe(client->clone(), clock), stop);

  // Re-validation, permit-free; the permit comes with the write.
  const std::uint64_t guard_generation = environment.guard.generation();
  auto valid =
      still_current(environment, ground, preferences->revision, false, std::nullopt, manager);
  if (!valid) {
    return fail(std::move(valid).error());
  }
  if (!*valid) {
    return abandon(manager);
  }
  auto again = read_proxies(*client);
  if (!again) {
    return fail(std::move(again).error());
  }
  const std::optional<json::Value> group_now = failover_group(*again);
  // If the group moved during the probes, the results for "current" describe an outlet no longer
  // in use, and writing a choice would undo someone else's switch.
  if (!group_now || !is_selector(*group_now) || now_of(*group_now) != current) {
    return abandon(manager);
  }

  // The commit, under the lock.
  const Moment now = Moment::of(clock);
  struct Decision {
    bool dropped = false;
    std::string choice;
    bool usable = false;
  };
  const Decision decision = manager.with_health([&](HealthState& health) -> Decision {
    // Someone invalidated the check while it was probing. Nothing is stored, neither histories nor
    // the time of the check.
    if (health.generation != plan.generation) {
      return {.dropped = true, .choice = {}, .usable = false};
    }
    const std::vector<NodeResult>& results = round.results;
    const auto chatgpt_passed = [](const NodeResult& r) { return passed(r.chatgpt); };
    bool common =
        results.size() >= 2 && std::all_of(results.begin(), results.end(),
                                           [](const NodeResult& r) { return failed(r.chatgpt); });
    // All results failing points to a shared cause only if at least two of them are different node
    // configurations. Two names for one configuration failing together are a single piece of
    // evidence.
    if (common) {
      bool distinct = false;
      for (std::size_t i = 0; i < results.size() && !distinct; ++i) {
        for (std::size_t j = i + 1; j < results.size() && !distinct; ++j) {
          distinct = health.distinct_nodes(results[i].name, results[j].name);
        }
      }
      common = distinct;
    }
    if (plan.sweep) {
      health.ranked_checked_at = now.awake;
    }
    if (round.extended) {
      health.outlet_checked_at = now.awake;
    }
    const bool mine_present = !results.empty() && plan.contains && results.back().name == current;
    // A pass ends the failure episode, so the next failure gets its second look without waiting
    // for `kExtendedDue`.
    if (mine_present && passed(results.back().chatgpt)) {
      health.outlet_checked_at.reset();
    }
    const bool no_pass = std::none_of(results.begin(), results.end(), chatgpt_passed);
    if (!results.empty()) {
      health.status.last_check = now.wall;
      // The flag is set by a common failure and cleared only by a pass. A round with neither, such
      // as a single failed probe of current, leaves it as it was.
      if (common) {
        health.status.common_failure = true;
      } else if (!no_pass) {
        health.status.common_failure = false;
      }
    }
    // The test for blaming current: it failed twice in this round while a node with a different
    // configuration passed. A pass under another name of the same configuration does not count.
    const bool alternative_passed =
        round.still_failing &&
        std::any_of(results.begin(), results.end(), [&](const NodeResult& r) {
          return passed(r.chatgpt) && health.distinct_nodes(r.name, current);
        });
    std::vector<std::string> passed_nodes;
    for (const NodeResult& r : results) {
      if (passed(r.chatgpt) && (!alternative_passed || health.distinct_nodes(r.name, current))) {
        passed_nodes.push_back(r.name);
      }
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      const NodeResult& r = results[i];
      const bool is_current = mine_present && i + 1 == results.size();
      // A failure is held against a node only when some other node passed, since otherwise the
      // connection itself may be down. Current is excused even then, until `alternative_passed`
      // confirms the failure.
      const bool excused =
          common || (failed(r.chatgpt) && (no_pass || (is_current && !alternative_passed)));
      NodeHealth& record = health.nodes[r.name];
      record.probes(target, r.chatgpt, r.openai_api, now, excused);
      if (alternative_passed && is_current) {
        // A further failed sample on top of what `probes` does, because current failed two probes
        // in this round. A streak of `kCooldownStreak`, 2, starts the cooldown that keeps it from
        // being chosen again at once.
        record.record(now, SampleOutcome::Failed);
      }
    }
    health.ranked =
        rank_nodes(policy.selected_nodes, health.nodes, plan.candidates, *costs, now.awake);
    health.status.message = std::string(kCheckedMessage);
    Decision made;
    // When everything fails, switching gains nothing, so current stays. `usable` remains false,
    // and neither `observed_run` nor `resume_ranked` is settled by this round.
    if (health.status.common_failure && plan.contains) {
      made.choice = current;
      health.status.message = std::string(kCommonFailureMessage);
      return made;
    }
    if (alternative_passed) {
      std::vector<std::string> independent;
      for (const std::string& name : passed_nodes) {
        if (health.independent_servers(name, current)) {
          independent.push_back(name);
        }
      }
      // Nodes on a known other server are preferred after a confirmed failure, but the list is
      // narrowed only if one of them is usable now. Otherwise every passing alternative stays
      // eligible, even one that may share the server.
      if (std::any_of(independent.begin(), independent.end(), [&](const std::string& name) {
            return health.nodes[name].usable(now.awake);
          })) {
        passed_nodes = std::move(independent);
      }
    }
    const bool confirmed_here =
        health.confirmed && revision_id && health.confirmed->profile_id == profile_id &&
        health.confirmed->revision_id == *revision_id && health.confirmed->run == *run;
    // In a kernel run the loop has not yet confirmed, a passing current is open to a fresh ranked
    // choice, unless node selection already confirmed the screened outlet for this same profile,
    // revision and run.
    const bool renewal =
        !confirmed_here && health.observed_run != run &&
        std::find(passed_nodes.begin(), passed_nodes.end(), current) != passed_nodes.end();
    const bool force = renewal || health.resume_ranked;
    // Current keeps its place without consulting the ranking, so a slightly better score alone
    // does not cause a switch. Leaving a candidate takes a renewal, a requested return to the
    // ranking or a confirmed failure.
    if (!force && !alternative_passed && plan.contains) {
      made.choice = current;
    } else {
      made.choice =
          choose_ranked(health.nodes, health.ranked, current, force, now.awake, passed_nodes);
    }
    // The membership test comes first, so the lookup with `[]` runs only for a node recorded above
    // and creates no empty record for REJECT.
    made.usable =
        std::find(passed_nodes.begin(), passed_nodes.end(), made.choice) != passed_nodes.end() &&
        health.nodes[made.choice].usable(now.awake);
    if (round.still_failing && made.choice == current) {
      health.status.message = std::string(kCurrentFailingMessage);
    }
    return made;
  });
  // Success, not an error: the generation was already raised by whoever overtook the check, so
  // `abandon` is not needed.
  if (decision.dropped) {
    return {};
  }

  // Applying the choice.
  if (decision.choice == current) {
    manager.with_health([&](HealthState& health) {
      // The run counts as observed only once a usable outlet is confirmed. Until then
      // `resume_ranked` stays set, and the next check tries the ranked choice again.
      if (decision.usable) {
        health.observed_run = *run;
        health.resume_ranked = false;
      }
      if (decision.choice == kRejectOutlet) {
        health.status.message = std::string(rejected_message(*costs, true));
      }
    });
    return {};
  }
  // Checked against the second reading of the group, the newest member list available, and before
  // the permit is taken, so a refused choice does not occupy the configuration.
  if (Status choice = node_selection::validate_choice(*group_now, decision.choice); !choice) {
    return choice;
  }
  auto permit = permit_for_write(environment.guard, guard_generation);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  if (!*permit) {
    return abandon(manager);
  }
  if (Status written = client->select_proxy(node_selection::kFailoverGroup, decision.choice);
      !written) {
    return written;
  }
  app_log::record(app_log::LogLevel::Warn, app_log::LogSource::NodeStability, kSwitchedLog);
  manager.with_health([&](HealthState& health) {
    health.generation += 1;
    if (decision.usable) {
      health.observed_run = *run;
      health.resume_ranked = false;
    }
    const bool reject = decision.choice == kRejectOutlet;
    health.status.message =
        std::string(reject ? rejected_message(*costs, false) : kSwitchedMessage);
    // A new outlet is watched at the quick pace, and clearing its re-check time allows an
    // immediate second look if it fails. REJECT has nothing to watch and returns to the normal
    // wait.
    health.quick_recheck = !reject;
    health.outlet_checked_at.reset();
    // Storing the choice here keeps the next check from taking the loop's own switch for an
    // outside change, which would raise the generation and force a sweep.
    health.current = decision.choice;
    health.status.last_switch = now.wall;
  });
  return {};
}

void run_loop(StabilityManager& manager, const LoopEnvironment& environment, std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  // Starting with a deadline of now makes the first check run without waiting.
  Steady::time_point deadline = Steady::now();
  Steady::time_point not_before = deadline;
  while (!manager.stopped() && !stop.stop_requested()) {
    const auto until_deadline = deadline - Steady::now();
    // The result is ignored on purpose of the flow: a wake-up and a timeout both lead to a check,
    // and a stop is tested below. The lower bound of zero covers a deadline that has already
    // passed.
    manager.wait_for_wake(stop, std::max(until_deadline, Steady::duration::zero()));
    const auto until_allowed = not_before - Steady::now();
    // Wake-ups can shorten the wait only down to `not_before`, so a burst of them does not run
    // checks back to back. A sleep cut short by the stop ends the loop.
    if (until_allowed > Steady::duration::zero() && !base::sleep_for(stop, until_allowed)) {
      return;
    }
    if (manager.stopped() || stop.stop_requested()) {
      return;
    }
    const Steady::time_point started = Steady::now();
    if (Status checked = tick(manager, environment, stop); !checked) {
      app_log::record(app_log::LogLevel::Warn, app_log::LogSource::NodeStability, kCheckFailedLog);
      // A failed check does not end the loop. `quick_recheck` keeps its value, so a failure while
      // watching an outlet is retried at the quick pace.
      manager.with_health([](HealthState& health) {
        health.status.running = false;
        health.status.message = std::string(kCheckFailedMessage);
      });
    }
    const Steady::time_point ended = Steady::now();
    const bool quick =
        manager.with_health([](HealthState& health) { return health.quick_recheck; });
    if (quick) {
      not_before = ended + base::scaled(kQuickNotBefore);
      // The quick pace counts from the start of the check: one that took d leaves `kQuickWait`
      // minus d to wait, but at least `kQuickNotBefore`. The normal pace counts from the end.
      deadline =
          std::max(ended + base::scaled(kQuickNotBefore), started + base::scaled(kQuickWait));
    } else {
      not_before = ended + base::scaled(kNormalNotBefore);
      deadline = ended + base::scaled(kNormalWait);
    }
  }
}

void start(StabilityManager& manager, LoopEnvironment environment) {
  // The environment moves into the thread's function, while the manager is captured by reference
  // and must outlive the loop; its destructor ends the loop and waits for it.
  manager.start([&manager, environment = std::move(environment)](std::stop_token stop) {
    run_loop(manager, environment, std::move(stop));
  });
}

AppError set_openai_stability_refusal() {
  return AppError::conflict(std::string(kStabilityPausedMessage));
}

}  // namespace quorvine::openai_stability
