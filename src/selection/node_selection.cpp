/*
 * Reads and sets what a kernel proxy group uses, and builds the proxy list with the costs, pins
 * and ranking kept beside the kernel's answer. `select` checks the request against the stored mode
 * and the kernel's group, moves the stored pin, then either writes the choice or hands the
 * failover group to `apply_screened_first`. Both compare the running kernel and the active profile
 * and revision with those they started from, again and again, because a switch may happen between
 * two kernel calls. The list has two writers, a JSON tree and a direct text merge; both take their
 * data from `gather`, and `verified` observes the configuration once more before the answer
 * leaves. `ListCache` keeps the resolved costs and the kernel client between polls under one
 * mutex.
 */
#include "selection/node_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "config_tx/manual_outbound.hpp"
#include "selection/list_text.hpp"
#include "store/app_log.hpp"

namespace quorvine::node_selection {

namespace json = base::json;
namespace yaml = base::yaml;
using mihomo_api::MihomoApiClient;
using mihomo_api::ProxyWriteState;
using std::chrono::milliseconds;

namespace {

// Rounds up to a whole millisecond and keeps at least one, so a limit scaled down far does not
// turn into zero: 2.5 ms becomes 3 ms, and 0 ms becomes 1 ms.
std::chrono::milliseconds scaled_ms(std::chrono::milliseconds design) {
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(base::scaled(design)));
}

// A missing key, a value that is no string and a group that is no object all compare unequal, even
// to an empty `expected`. An empty `expected` therefore matches only a key that is present and
// empty, which is how a cleared "fixed" is recognised.
bool string_equals(const json::Value& group, std::string_view key, std::string_view expected) {
  if (!group.is_object()) {
    return false;
  }
  const auto found = group.find(std::string(key));
  return found != group.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// The group types that accept a named node. `has_automatic_choice` is the narrower set: a selector
// has no choice of its own to fall back to, so it can be set but not cleared.
bool takes_manual_choice(std::string_view type) {
  return type == kSelectorType || type == kUrlTestType || type == kFallbackType;
}

bool has_automatic_choice(std::string_view type) {
  return type == kUrlTestType || type == kFallbackType;
}

// Only the exact name counts here; the score and the place in `selected_nodes` play no part. Place
// matters in `apply_screened_first`, which walks the same list in order.
bool screened(const models::OpenAiPolicy& policy, std::string_view node) {
  return std::ranges::any_of(policy.selected_nodes, [&](const models::OpenAiNodeScore& score) {
    return score.name == node;
  });
}

std::string uuid_text(const base::Uuid& id) {
  return id.to_string();
}

// The resolver the environment names, or the defaults without one.
openai_cost::PreferencesResolver resolver_of(const Environment& environment) {
  return environment.resolve_costs
             ? environment.resolve_costs
             : openai_cost::PreferencesResolver(&openai_cost::resolve_default_preferences);
}

// A profile's cost preferences, then a revision's source, resolved: the first failure stands.
Result<openai_cost::ResolvedCosts> resolve(const Environment& environment,
                                           const storage::AppStorage& storage,
                                           const base::Uuid& profile_id,
                                           const base::Uuid& revision_id) {
  // The preferences are read before the source, so when both fail the caller sees the preferences'
  // error. `costs_of` reads them the other way round.
  auto preferences = storage.openai_costs(profile_id);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  auto source = storage.read_revision_file(profile_id, revision_id, "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  return resolver_of(environment)(*preferences, *source);
}

// The hooks of the environment are optional, and calling an empty `std::function` would throw.
void tell(const std::function<void()>& call) {
  if (call) {
    call();
  }
}

// The receipt's view of a reading: null without one.
void fill_reading(SelectionReceipt& receipt, const std::optional<json::Value>& reading) {
  // The fields go through `group_field`, which turns an empty string into none: a group whose
  // "fixed" is "" leaves the receipt's `fixed` without a value.
  if (!reading) {
    return;
  }
  receipt.group_type = group_field(*reading, "type");
  receipt.now = group_field(*reading, "now");
  receipt.fixed = group_field(*reading, "fixed");
}

}  // namespace

// The rows used when the environment brings no `cost_rows` of its own; the preferences have no
// influence on them. Only YAML that does not parse is an error. A source whose "proxies" is
// missing or no sequence gives an empty list.
Result<std::vector<CostRow>> name_rows(std::string_view /*cost_preferences*/,
                                       std::string_view source_yaml) {
  auto parsed = yaml::parse(source_yaml);
  if (!parsed) {
    return fail(AppError::config(std::move(parsed).error()));
  }
  std::vector<CostRow> rows;
  std::map<std::string, bool, std::less<>> seen;
  const yaml::Node list = yaml::find(*parsed, "proxies");
  if (!yaml::is_sequence(list)) {
    return rows;
  }
  for (const yaml::Node& entry : list) {
    const auto name = yaml::as_string(yaml::find(entry, "name"));
    // An entry without a string name is skipped, and of several entries with one name the first
    // stands, so each name yields a single row.
    if (!name || !seen.emplace(std::string(*name), true).second) {
      continue;
    }
    rows.push_back(CostRow{std::string(*name), node_metadata::parse(*name)});
  }
  return rows;
}

// ---- the group readers ----

AppError stale_selection() {
  return AppError::conflict(std::string(user_rules::kObservationChangedMessage));
}

// Gives none for a key that is missing, not a string or empty, so callers need not tell these
// apart. Code that must see an empty "fixed" has to look at the key itself.
std::optional<std::string> group_field(const json::Value& group, std::string_view key) {
  if (!group.is_object()) {
    return std::nullopt;
  }
  const auto found = group.find(std::string(key));
  if (found == group.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// The type is judged before the membership: a group that takes no manual choice is invalid input,
// while a node absent from "all" is a conflict, since the member list can change under the page.
Status validate_choice(const json::Value& group, std::string_view node) {
  const std::optional<std::string> type = group_field(group, "type");
  if (!type || !takes_manual_choice(*type)) {
    return fail(AppError::invalid_input(std::string(kNoManualChoiceMessage)));
  }
  // A type was found above, so `group` is known to be an object and `find` applies to it.
  const auto all = group.find("all");
  const bool member = all != group.end() && all->is_array() &&
                      std::ranges::any_of(*all, [&](const json::Value& item) {
                        return item.is_string() && item.get_ref<const std::string&>() == node;
                      });
  if (!member) {
    return fail(AppError::conflict(std::string(kNotAMemberMessage)));
  }
  return {};
}

// All four must hold: the group is a selector, the node's name is eligible, the policy has
// screened it, and the kernel still lists it in "all". Losing any one of them makes a stored pin
// invalid.
bool valid_manual_pin(const json::Value& group, const models::OpenAiPolicy& policy,
                      std::string_view node) {
  return string_equals(group, "type", kSelectorType) && node_metadata::eligible(node) &&
         screened(policy, node) && validate_choice(group, node).ok();
}

// A pin is paused while the policy is active, the selector stands on `kRejectNode` and the pin no
// longer passes `valid_manual_pin`. With pin A and "now" at `kRejectNode`, A is returned once it
// drops out of `selected_nodes`; while A is still valid the result is none.
std::optional<std::string> paused_manual_pin(const json::Value& group,
                                             const models::OpenAiPolicy& policy,
                                             const std::optional<std::string>& pin) {
  if (!pin || !policy_active(policy) || !string_equals(group, "type", kSelectorType) ||
      !string_equals(group, "now", kRejectNode)) {
    return std::nullopt;
  }
  const auto all = group.find("all");
  // Without a readable "all" the pin could not pass `valid_manual_pin` and would be reported as
  // paused on no evidence, so that case ends here with none.
  if (all == group.end() || !all->is_array() || valid_manual_pin(group, policy, *pin)) {
    return std::nullopt;
  }
  return pin;
}

// Decides whether a later reading may stand as the result of a request on `before`: same type, a
// "now" that is not empty, and for the types with an automatic choice a "fixed" string.
bool verified_group_shape(const json::Value& after, const json::Value& before) {
  const std::optional<std::string> type = group_field(after, "type");
  if (!type || !string_equals(before, "type", *type) || !group_field(after, "now")) {
    return false;
  }
  if (has_automatic_choice(*type)) {
    // Looked up directly because "fixed" may rightly be empty, which means no node is held;
    // `group_field` would report that as missing.
    const auto fixed = after.find("fixed");
    return fixed != after.end() && fixed->is_string();
  }
  return true;
}

// Where the proof lies depends on the type. A selector shows the choice in "now"; the other two
// show it in "fixed", since their "now" can be the group's own pick. Without a node the request
// was to clear, which only an empty "fixed" confirms.
bool confirms_requested_choice(const json::Value& after, const std::optional<std::string>& node) {
  const std::optional<std::string> type = group_field(after, "type");
  if (!type) {
    return false;
  }
  if (node) {
    if (*type == kSelectorType) {
      return string_equals(after, "now", *node);
    }
    // An empty name would equal the cleared state of "fixed", so it is refused as proof of a
    // choice.
    return has_automatic_choice(*type) && !node->empty() && string_equals(after, "fixed", *node);
  }
  return has_automatic_choice(*type) && string_equals(after, "fixed", "");
}

// Stricter than the `enabled` flag alone: an enabled policy with `benchmark_version` 1 is not
// active. `select` uses the bare flag to decide whether a pin is stored, and this test to decide
// whether clearing restores the automatic candidate.
bool policy_active(const models::OpenAiPolicy& policy) {
  return policy.enabled && policy.benchmark_version >= 2;
}

// False means the world moved on: no known run, another run, or another active profile or
// revision. An error means only that the state could not be read. An absent active id does not
// equal the given one, so having no active profile also gives false.
Result<bool> scope_current(const Environment& environment, const storage::AppStorage& storage,
                           const base::Uuid& profile_id, const base::Uuid& revision_id,
                           const user_rules::RunningIdentity& run) {
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  const std::optional<user_rules::RunningIdentity> running =
      environment.running_identity ? environment.running_identity() : std::nullopt;
  return running && *running == run && state->active_profile_id == profile_id &&
         state->active_revision_id == revision_id;
}

// ---- the first screened candidate ----

Result<ScreenedOutcome> apply_screened_first(const Environment& environment,
                                             const storage::AppStorage& storage,
                                             const user_rules::RunningIdentity& run,
                                             const base::Uuid& profile_id,
                                             const base::Uuid& revision_id,
                                             const base::Uuid& mode_revision,
                                             const base::Uuid& stability_revision_id) {
  // Moves the failover group to the first screened node that qualifies. `Saved` is returned where
  // nothing was sent to change the group, `Waiting` when no node qualifies, `Confirmed` when a
  // reading shows the candidate in use, and `Unverified` when the readings or the scope do not
  // allow a verdict.
  const std::string group(kFailoverGroup);
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  const models::OpenAiPolicy& policy = profile->openai_policy;
  if (profile->routing_mode != models::RoutingMode::Rule || !policy_active(policy)) {
    return ScreenedOutcome{AutoOutlet::Saved, std::nullopt};
  }
  auto pin = storage.openai_manual_node(profile_id);
  if (!pin) {
    return fail(std::move(pin).error());
  }
  // A manual pin outranks the automatic candidate, so the group is left alone. This is why
  // `select` clears the stored pin before it calls here for a restore.
  if (*pin) {
    return ScreenedOutcome{AutoOutlet::Manual, std::nullopt};
  }
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  auto client = MihomoApiClient::for_node_selection(*settings);
  if (!client) {
    return fail(std::move(client).error());
  }
  auto costs = resolve(environment, storage, profile_id, revision_id);
  if (!costs) {
    return fail(std::move(costs).error());
  }
  // Every read failure counts as "not current".
  const auto still_current = [&]() -> bool {
    auto scope = scope_current(environment, storage, profile_id, revision_id, run);
    if (!scope || !*scope) {
      return false;
    }
    auto now_settings = storage.settings();
    // The port and secret are compared with those `client` was built from, so a reading is not
    // credited to a controller the settings no longer name. A new mode revision, a manual outbound
    // or another mode than AI ends the attempt as well.
    if (!now_settings || now_settings->proxy_mode_revision != mode_revision ||
        now_settings->manual_outbound ||
        now_settings->proxy_mode != manual_outbound::ProxyMode::Ai ||
        now_settings->controller_port != settings->controller_port ||
        now_settings->controller_secret != settings->controller_secret) {
      return false;
    }
    auto stored_pin = storage.openai_manual_node(profile_id);
    // Two conditions in one: the read succeeded, and it found no pin. A pin set while this
    // function runs thus stops it at the next check.
    return stored_pin && !*stored_pin;
  };

  if (!still_current()) {
    return ScreenedOutcome{AutoOutlet::Saved, std::nullopt};
  }
  auto before = client->proxy_group(group, scaled_ms(kGroupReadLimit));
  if (!before) {
    return fail(std::move(before).error());
  }
  // The scope may have changed during the read, so the group just read is not passed on as the
  // state of this profile.
  if (!still_current()) {
    return ScreenedOutcome{AutoOutlet::Unverified, std::nullopt};
  }
  // `find` needs an object; for anything else the end iterator stands in, and the type test below
  // fails first.
  const auto all = before->is_object() ? before->find("all") : before->end();
  if (!string_equals(*before, "type", kSelectorType) || !group_field(*before, "now") ||
      all == before->end() || !all->is_array()) {
    return ScreenedOutcome{AutoOutlet::Unverified, *before};
  }
  // Without a hook every node is permitted. The hook is asked with `stability_revision_id`, which
  // the caller may choose apart from the revision whose costs are used.
  const auto permits = [&](std::string_view name) {
    return !environment.stability.permits_screened_node ||
           environment.stability.permits_screened_node(profile_id, stability_revision_id, name);
  };
  const models::OpenAiNodeScore* candidate = nullptr;
  // The stored order is the ranking, and the first node to pass every test wins. With A, B, C
  // stored, A over budget and B missing from the kernel's "all", the candidate is C.
  for (const models::OpenAiNodeScore& score : policy.selected_nodes) {
    if (node_metadata::eligible(score.name) && costs->allowed(score.name) && permits(score.name) &&
        score.name != kRejectNode && validate_choice(*before, score.name).ok()) {
      candidate = &score;
      break;
    }
  }
  if (candidate == nullptr) {
    return ScreenedOutcome{AutoOutlet::Waiting, *before};
  }
  const auto confirm = [&] {
    if (environment.stability.confirm_screened_outlet) {
      environment.stability.confirm_screened_outlet(profile_id, revision_id, run);
    }
  };
  // The group is already on the candidate, so no write is made; the hook is told all the same,
  // because the outlet counts as confirmed.
  if (string_equals(*before, "now", candidate->name)) {
    confirm();
    return ScreenedOutcome{AutoOutlet::Confirmed, *before};
  }
  // The last check before the write. Nothing has been changed up to here, which is why the outcome
  // is still `Saved`; from the write on, a changed scope is `Unverified`.
  if (!still_current()) {
    return ScreenedOutcome{AutoOutlet::Saved, *before};
  }
  // The write's own answer is not used: the reading below decides.
  auto writer = MihomoApiClient::build_client(
      settings->controller_port, settings->controller_secret, scaled_ms(kScreenedWriteLimit), true);
  // When the writer cannot be built the write is skipped without an error, and the reading below
  // then shows whether the group stands on the candidate anyway.
  if (writer) {
    (void)writer->write_proxy_choice(group, candidate->name);
  }
  if (!still_current()) {
    return ScreenedOutcome{AutoOutlet::Unverified, *before};
  }
  auto after = client->proxy_group(group, scaled_ms(kGroupReadLimit));
  if (!after) {
    return fail(std::move(after).error());
  }
  // The scope is checked after the reading, so a switch during it is noticed. The reading must
  // also keep the group's type, show the candidate in "now" and still list it in "all".
  const bool confirmed = still_current() && verified_group_shape(*after, *before) &&
                         string_equals(*after, "now", candidate->name) &&
                         validate_choice(*after, candidate->name).ok();
  if (confirmed) {
    confirm();
  }
  return ScreenedOutcome{confirmed ? AutoOutlet::Confirmed : AutoOutlet::Unverified, *after};
}

// ---- choosing and clearing ----

Result<SelectionReceipt> select(const Environment& environment, std::string_view group,
                                const std::optional<std::string>& proxy,
                                const base::Uuid& profile_id, const base::Uuid& revision_id,
                                const base::Uuid& mode_revision) {
  // The run is noted first and every later scope check compares with it. A kernel restarted while
  // the request is under way therefore ends in a conflict or a missing reading, not in a result
  // credited to the wrong run.
  const std::optional<user_rules::RunningIdentity> run =
      environment.running_identity ? environment.running_identity() : std::nullopt;
  if (!run) {
    return fail(stale_selection());
  }
  // `permit` stays a local until the function returns, so it spans the store changes and the
  // kernel calls below.
  auto permit = user_rules::acquire_configuration_for_node_selection(environment.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  auto opened = environment.open_store();
  if (!opened) {
    return fail(std::move(opened).error());
  }
  const storage::AppStorage storage = std::move(opened).value();
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // The caller's mode revision is held against the stored settings before anything else is judged,
  // so a page that acts on an older mode is turned away early.
  if (Status current = manual_outbound::require_revision(*settings, mode_revision); !current) {
    return fail(std::move(current).error());
  }
  // The failover group and the other groups belong to different modes: the first is checked with
  // `require_proxy_mode`, the rest with `require_manual_mode`.
  const bool failover = group == kFailoverGroup;
  if (Status mode = failover ? manual_outbound::require_proxy_mode(*settings)
                             : manual_outbound::require_manual_mode(*settings);
      !mode) {
    return fail(std::move(mode).error());
  }
  // Turns a scope that no longer holds into the stale selection conflict, and keeps a failed state
  // read as its own error.
  const auto require_scope = [&]() -> Status {
    auto scope = scope_current(environment, storage, profile_id, revision_id, *run);
    if (!scope) {
      return fail(std::move(scope).error());
    }
    if (!*scope) {
      return fail(stale_selection());
    }
    return {};
  };
  if (Status scope = require_scope(); !scope) {
    return fail(std::move(scope).error());
  }
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  const models::OpenAiPolicy& policy = profile->openai_policy;
  auto client = MihomoApiClient::for_node_selection(*settings);
  if (!client) {
    return fail(std::move(client).error());
  }
  auto before = client->proxy_group(group, scaled_ms(kGroupReadLimit));
  if (!before) {
    return fail(std::move(before).error());
  }
  // Clearing a selector has no meaning to the kernel. For the failover group under an active
  // policy it means going back to the first screened candidate, so this case is told apart before
  // the request is judged. The type comes from the kernel's reading.
  const bool auto_restore =
      failover && policy_active(policy) && string_equals(*before, "type", kSelectorType);

  if (proxy) {
    if (Status member = validate_choice(*before, *proxy); !member) {
      return fail(std::move(member).error());
    }
    // Further rules for the failover group, in the order their messages win: the cost budget, the
    // name's eligibility, then the screening. A node that is both over budget and not screened is
    // reported as over budget.
    if (failover) {
      auto costs = resolve(environment, storage, profile_id, revision_id);
      if (!costs) {
        return fail(std::move(costs).error());
      }
      if (!costs->allowed(*proxy)) {
        return fail(AppError::invalid_input(std::string(kOverBudgetMessage)));
      }
      if (!node_metadata::eligible(*proxy)) {
        return fail(AppError::invalid_input(node_metadata::parse(*proxy).region_reason));
      }
      if (!policy.enabled || !screened(policy, *proxy)) {
        return fail(AppError::invalid_input(std::string(kNotScreenedMessage)));
      }
    }
  } else if (!auto_restore) {
    // No node and no restore leaves a plain clear, which only the types with an automatic choice
    // can carry out.
    const std::optional<std::string> type = group_field(*before, "type");
    if (!type || !has_automatic_choice(*type)) {
      return fail(AppError::invalid_input(std::string(kNoAutomaticChoiceMessage)));
    }
  }
  // The group read and the cost resolution took time, so the scope is checked again before the
  // first lasting change, the stored pin.
  if (Status scope = require_scope(); !scope) {
    return fail(std::move(scope).error());
  }

  // The pin moves before the kernel is asked, and back when the request did not hold.
  const bool pin_involved = failover && policy.enabled;
  std::optional<std::string> previous_pin;
  if (pin_involved) {
    auto stored = storage.openai_manual_node(profile_id);
    if (!stored) {
      return fail(std::move(stored).error());
    }
    // Kept for the way back: every path below that finds the request did not hold stores this
    // value again, including none.
    previous_pin = std::move(stored).value();
    // Without a proxy this clears the pin, and a restore depends on that, since
    // `apply_screened_first` stops with `Manual` while one is stored.
    if (Status saved = storage.save_openai_manual_node(profile_id, proxy); !saved) {
      return fail(std::move(saved).error());
    }
  }

  SelectionReceipt receipt;
  receipt.group = std::string(group);
  // A restore has no write answer of its own, so it keeps this starting value through the pin step
  // below; a plain choice replaces it with the kernel's answer.
  ProxyWriteState write_state = ProxyWriteState::Accepted;
  std::optional<json::Value> reading;
  std::optional<AutoOutlet> outlet;
  if (!proxy && auto_restore) {
    // The one revision serves both as the source of the costs and as the revision the stability
    // hook is asked about.
    auto restored = apply_screened_first(environment, storage, *run, profile_id, revision_id,
                                         mode_revision, revision_id);
    if (restored) {
      outlet = restored->outlet;
      reading = std::move(restored->group);
    } else {
      // A failed restore does not fail the request: the pin is already cleared, so the error goes
      // into the receipt and the log, and the page still gets a receipt.
      outlet = AutoOutlet::Unverified;
      receipt.outlet_error = restored.error().display();
      app_log::record(app_log::LogLevel::Warn, app_log::LogSource::NodeStability,
                      fmt::format("OpenAI 自动灾备恢复未确认：{}", restored.error().display()));
    }
    receipt.outlet = outlet;
  } else {
    auto written = client->write_proxy_choice(group, proxy);
    if (!written) {
      // The kernel write failed, so the pin goes back before the error is returned. If that fails
      // too, the store's error is returned in place of the kernel's.
      if (pin_involved) {
        if (Status put_back = storage.save_openai_manual_node(profile_id, previous_pin);
            !put_back) {
          return fail(std::move(put_back).error());
        }
      }
      return fail(std::move(written).error());
    }
    write_state = *written;
    // The scope is checked on both sides of the reading, so that it surely belongs to this run and
    // revision. If a check or the reading fails, the receipt goes out without a reading and the
    // request is not failed for it.
    auto scope = scope_current(environment, storage, profile_id, revision_id, *run);
    if (scope && *scope) {
      auto after = client->proxy_group(group, scaled_ms(kGroupReadLimit));
      auto again = scope_current(environment, storage, profile_id, revision_id, *run);
      if (after && verified_group_shape(*after, *before) && again && *again) {
        reading = std::move(after).value();
      }
    }
  }

  if (pin_involved) {
    // An accepted write is enough by itself; any other answer needs a reading that shows the
    // choice. With previous pin A, request B, an answer other than `Accepted` and "now" still at
    // A, the pin returns to A and the receipt names A.
    const bool holds = write_state == ProxyWriteState::Accepted ||
                       (reading && confirms_requested_choice(*reading, proxy));
    if (holds) {
      receipt.manual_node = proxy;
    } else {
      if (Status put_back = storage.save_openai_manual_node(profile_id, previous_pin); !put_back) {
        return fail(AppError::runtime(std::string(kPinLostMessage)));
      }
      receipt.manual_node = previous_pin;
    }
  }

  if (failover) {
    // Earlier observations may describe the outlet as it was before this request, so they are
    // dropped whether a node was chosen or the choice cleared. The second hook runs only after a
    // restore: ranked selection resumes when no candidate qualified, and any other outcome calls
    // `wake`.
    tell(environment.stability.invalidate_observations);
    if (outlet) {
      tell(*outlet == AutoOutlet::Waiting ? environment.stability.resume_ranked_selection
                                          : environment.stability.wake);
    }
  }
  // A restore that did not reach the failover group's candidate is not an accepted request.
  if (outlet && (*outlet == AutoOutlet::Unverified)) {
    // Set only after the pin step, which would otherwise take the unknown state as a refusal and
    // store the old pin again. The pin stays cleared and only the receipt carries the doubt.
    write_state = ProxyWriteState::Unknown;
  }
  receipt.write_state = write_state;
  fill_reading(receipt, reading);
  return receipt;
}

// ---- the proxy list ----

namespace {

// A value written as the tree's writer writes it (invalid UTF-8 replaced).
void write_value(std::string& out, const nlohmann::json& value) {
  // The serializer is used directly because `dump()` returns a new string, while this appends to
  // `out`. Non-ASCII text stays as UTF-8, there is no indentation, and bad bytes are replaced
  // where the default handler would throw.
  nlohmann::detail::serializer<nlohmann::json> writer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ',
      nlohmann::json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

std::string value_text(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// A node's known multiplier, or null.
nlohmann::json multiplier_json(const openai_cost::ResolvedCosts& costs, std::string_view name) {
  const std::optional<double> multiplier = costs.multiplier(name);
  return multiplier ? nlohmann::json(*multiplier) : nlohmann::json(nullptr);
}

// Joins two views of the source by node name, the resolved multipliers and the metadata rows, into
// one sorted list. Values are also rendered to text here, once per build, so the text writer only
// copies them on each poll.
Result<std::shared_ptr<const ListCache::Costs>> build_costs(const Environment& environment,
                                                            std::string_view preferences,
                                                            std::string_view source) {
  auto resolved = resolver_of(environment)(preferences, source);
  if (!resolved) {
    return fail(std::move(resolved).error());
  }
  auto rows = environment.cost_rows ? environment.cost_rows(preferences, source)
                                    : name_rows(preferences, source);
  if (!rows) {
    return fail(std::move(rows).error());
  }
  auto costs = std::make_shared<ListCache::Costs>();
  costs->resolved = std::move(resolved).value();
  // The map gives the facts their byte order. Both list writers step through them beside the
  // kernel's sorted entries and would miss nodes if the order were lost.
  std::map<std::string, ListCache::NodeFacts, std::less<>> facts;
  for (const auto& [name, multiplier] : costs->resolved.multipliers) {
    facts.try_emplace(name, ListCache::NodeFacts{
                                .name = name,
                                .multiplier = multiplier,
                                .allowed = costs->resolved.allowed(name),
                                .metadata = std::nullopt,
                                .multiplier_text = {},
                                .metadata_text = {},
                            });
  }
  std::map<std::string, std::size_t, std::less<>> places;
  for (const CostRow& row : *rows) {
    std::string text = record::write_compact(row.metadata);
    // `places.size()` is taken before the insertion, so a new text gets the next free index, which
    // is also its position in `metadata_table`. Rows whose metadata read M1, M2, M1 get the places
    // 0, 1, 0 and the table holds two objects.
    const auto [place, added] = places.try_emplace(std::move(text), places.size());
    if (added) {
      costs->metadata_table.push_back(nlohmann::json::parse(place->first));
    }
    auto [known, fresh] = facts.try_emplace(row.name);
    // A node that has a row but no entry among the multipliers still gets its facts, with the
    // multiplier and the budget verdict asked for by name.
    if (fresh) {
      known->second = ListCache::NodeFacts{
          .name = row.name,
          .multiplier = costs->resolved.multiplier(row.name),
          .allowed = costs->resolved.allowed(row.name),
          .metadata = std::nullopt,
          .multiplier_text = {},
          .metadata_text = {},
      };
    }
    // The first row of a name decides its metadata; later rows with the same name add at most an
    // object to the table.
    if (!known->second.metadata) {
      known->second.metadata = place->second;
    }
  }
  costs->facts.reserve(facts.size());
  for (auto& [name, fact] : facts) {
    fact.multiplier_text =
        value_text(fact.multiplier ? nlohmann::json(*fact.multiplier) : nlohmann::json(nullptr));
    if (fact.metadata) {
      fact.metadata_text = value_text(nlohmann::json(*fact.metadata));
    }
    costs->facts.push_back(std::move(fact));
  }
  costs->metadata_table_text = value_text(costs->metadata_table);
  return std::shared_ptr<const ListCache::Costs>(std::move(costs));
}

// The resolved costs of a revision's source under the profile's preferences. Both files are read
// on every poll, the source first: a missing or unreadable one fails the list as before; only
// their resolution is kept.
Result<std::shared_ptr<const ListCache::Costs>> costs_of(const Environment& environment,
                                                         const storage::AppStorage& storage,
                                                         const base::Uuid& profile_id,
                                                         const base::Uuid& revision_id) {
  auto source = storage.read_revision_file(profile_id, revision_id, "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  auto preferences = storage.openai_costs(profile_id);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  // The builder holds references to the two locals above. That works because `ListCache::costs`
  // calls it before returning and does not keep it.
  const ListCache::CostsBuilder build = [&] {
    return build_costs(environment, *preferences, *source);
  };
  return environment.list_cache
             ? environment.list_cache->costs(profile_id, revision_id, *preferences, *source, build)
             : build();
}

}  // namespace

Result<std::shared_ptr<const ListCache::Costs>> ListCache::costs(const base::Uuid& profile_id,
                                                                 const base::Uuid& revision_id,
                                                                 std::string_view cost_preferences,
                                                                 std::string_view source,
                                                                 const CostsBuilder& build) {
  // A cache of one entry. The key joins the ids and the preferences, and the source is compared in
  // full beside it, so a source that changed under the same revision id is resolved anew.
  std::string key = profile_id.to_string() + revision_id.to_string();
  key += cost_preferences;
  {
    const std::lock_guard hold(mutex_);
    if (costs_ && costs_key_ == key && costs_source_ == source) {
      return costs_;
    }
  }
  // Built outside the lock: a slow build never holds up another poll's client.
  auto built = build();
  // A failure is not stored: the earlier entry stays, and the next poll with these inputs builds
  // again.
  if (!built) {
    return fail(std::move(built).error());
  }
  // Two polls that miss at the same time both build; each returns its own result and the later one
  // stays cached. Replacing the pointer does not disturb a poll that still holds the earlier
  // costs, since they are shared and constant.
  const std::lock_guard hold(mutex_);
  costs_key_ = std::move(key);
  costs_source_ = std::string(source);
  costs_ = *built;
  return std::move(built).value();
}

Result<MihomoApiClient> ListCache::client(const models::AppSettings& settings) {
  const std::lock_guard hold(mutex_);
  // A change of port or secret is what retires the client. If creating the new one fails, the
  // three fields stay as they were, so the next call tries again; the caller gets a clone and uses
  // it outside the lock.
  if (!client_ || port_ != settings.controller_port || secret_ != settings.controller_secret) {
    auto client = MihomoApiClient::create(settings);
    if (!client) {
      return fail(std::move(client).error());
    }
    client_ = std::move(client).value();
    port_ = settings.controller_port;
    secret_ = settings.controller_secret;
  }
  return client_->clone();
}

namespace {

// The kernel's answer and the first reading it was taken under.
struct Reading {
  // Kept with the answer because `verified` needs the same store and the first observation to look
  // at the configuration again.
  std::optional<storage::AppStorage> storage;
  user_rules::ConfigurationObservation first;
  std::string body;
};

// What the list adds to the kernel's answer, every file and record it needs read.
struct Additions {
  std::string mode_revision;
  nlohmann::json profile_id;   // text or null
  nlohmann::json revision_id;  // text or null
  // AI mode with an active profile: the failover group's pins and the ranking.
  bool ai = false;
  // With an active revision too.
  std::shared_ptr<const ListCache::Costs> costs;
  std::optional<std::string> pin;
  // Whether a pin can be paused: the profile's active revision is the state's, its routing
  // mode `rule`.
  bool pausable = false;
  models::OpenAiPolicy policy;
  std::optional<nlohmann::json> ranking;

  // The paused manual pin of the failover group's entry as the kernel lists it.
  nlohmann::json paused(const json::Value* entry) const {
    // Null covers three cases: pins cannot be paused here, the kernel lists no failover group, or
    // the pin is not paused.
    if (!pausable || entry == nullptr) {
      return nullptr;
    }
    const std::optional<std::string> paused = paused_manual_pin(*entry, policy, pin);
    return paused ? nlohmann::json(*paused) : nlohmann::json(nullptr);
  }
  nlohmann::json manual() const { return pin ? nlohmann::json(*pin) : nlohmann::json(nullptr); }
};

Result<Reading> read_kernel_list(const Environment& environment) {
  auto opened = environment.open_store();
  if (!opened) {
    return fail(std::move(opened).error());
  }
  Reading reading;
  reading.storage = std::move(opened).value();
  // Observed before the kernel is asked, so a change during the request shows up when `verified`
  // compares. The settings of this observation also choose the client, which ties the answer to
  // the same port and secret.
  auto first = user_rules::observe_configuration(environment.guard, *reading.storage,
                                                 environment.running_identity);
  if (!first) {
    return fail(std::move(first).error());
  }
  reading.first = std::move(first).value();
  auto client = environment.list_cache ? environment.list_cache->client(reading.first.settings)
                                       : MihomoApiClient::create(reading.first.settings);
  if (!client) {
    return fail(std::move(client).error());
  }
  auto body = client->get_text("proxies");
  if (!body) {
    return fail(std::move(body).error());
  }
  reading.body = std::move(body).value();
  return reading;
}

Result<Additions> gather(const Environment& environment, const Reading& reading) {
  const storage::AppStorage& storage = *reading.storage;
  const models::AppSettings& settings = reading.first.settings;
  const models::PersistentAppState& state = reading.first.state;
  Additions additions;
  additions.mode_revision = uuid_text(settings.proxy_mode_revision);
  additions.profile_id = state.active_profile_id
                             ? nlohmann::json(uuid_text(*state.active_profile_id))
                             : nlohmann::json(nullptr);
  additions.revision_id = state.active_revision_id
                              ? nlohmann::json(uuid_text(*state.active_revision_id))
                              : nlohmann::json(nullptr);
  // Outside AI mode, or without an active profile, the list gains only the three id keys, and no
  // cost, pin or profile file is read.
  if (!state.active_profile_id || settings.proxy_mode != manual_outbound::ProxyMode::Ai) {
    return additions;
  }
  additions.ai = true;
  const base::Uuid& profile_id = *state.active_profile_id;
  // Without an active revision there is no source to price, so `costs` stays null and the writers
  // leave out the cost keys, while the pins and a matching ranking still appear.
  if (state.active_revision_id) {
    auto costs = costs_of(environment, storage, profile_id, *state.active_revision_id);
    if (!costs) {
      return fail(std::move(costs).error());
    }
    additions.costs = std::move(costs).value();
  }
  auto pin = storage.openai_manual_node(profile_id);
  if (!pin) {
    return fail(std::move(pin).error());
  }
  additions.pin = std::move(pin).value();
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  additions.pausable = profile->active_revision_id == state.active_revision_id &&
                       profile->routing_mode == models::RoutingMode::Rule;
  additions.policy = std::move(profile->openai_policy);
  if (environment.stability.snapshot) {
    const json::Value snapshot = environment.stability.snapshot();
    // An absent id matches only an absent or null key, and a present id only its exact text. A
    // ranking made for another profile or revision is thus left out.
    const auto id_matches = [&](const char* key, const std::optional<base::Uuid>& id) {
      const auto found = snapshot.find(key);
      const bool absent = found == snapshot.end() || found->is_null();
      if (!id) {
        return absent;
      }
      return !absent && found->is_string() && *found == uuid_text(*id);
    };
    // The object test comes first because `value` throws on anything else and the id checks
    // compare with the snapshot's end.
    if (snapshot.is_object() && snapshot.value("enabled", false) &&
        id_matches("profileId", state.active_profile_id) &&
        id_matches("revisionId", state.active_revision_id)) {
      additions.ranking = nlohmann::json(snapshot);
    }
  }
  return additions;
}

// The list's keys set into the tree.
void add_to_tree(nlohmann::json& answer, const Additions& additions) {
  answer["modeRevision"] = additions.mode_revision;
  answer["profileId"] = additions.profile_id;
  answer["revisionId"] = additions.revision_id;
  if (!additions.ai) {
    return;
  }
  if (additions.costs) {
    const openai_cost::ResolvedCosts& costs = additions.costs->resolved;
    const std::vector<ListCache::NodeFacts>& facts = additions.costs->facts;
    answer["costMode"] = costs.mode == openai_cost::CostMode::Value ? "value" : "quality";
    // An entry's `metadata` is its place in this table: a 10,000-node list would otherwise carry
    // the same few objects thousands of times over.
    answer["nodeMetadata"] = additions.costs->metadata_table;
    auto list = answer.find("proxies");
    if (list != answer.end() && list->is_object()) {
      // Both in byte order: one step through the facts for each entry, no search per entry.
      auto fact = facts.begin();
      for (auto& [name, entry] : list->items()) {
        // Skips the facts of nodes the kernel does not list. With facts A, C and entries A, B, C,
        // the walk matches A, stops at C for entry B, which is then treated as a group, and
        // matches C next.
        while (fact != facts.end() && fact->name < name) {
          ++fact;
        }
        if (!entry.is_object()) {
          continue;
        }
        if (fact == facts.end() || fact->name != name) {
          // A group or a built-in outlet: no rate, the budget's verdict on an unknown name.
          entry["trafficMultiplier"] = multiplier_json(costs, name);
          entry["withinCostBudget"] = costs.allowed(name);
          continue;
        }
        entry["trafficMultiplier"] =
            fact->multiplier ? nlohmann::json(*fact->multiplier) : nlohmann::json(nullptr);
        entry["withinCostBudget"] = fact->allowed;
        if (fact->metadata) {
          entry["metadata"] = *fact->metadata;
        }
      }
    }
  }
  const std::string failover(kFailoverGroup);
  nlohmann::json paused = nullptr;
  if (const auto list = answer.find("proxies"); list != answer.end() && list->is_object()) {
    if (const auto entry = list->find(failover); entry != list->end()) {
      // Worked out before the lines below touch "proxies", while the entry is still as the kernel
      // sent it. The copy is needed because `paused_manual_pin` takes the other JSON type.
      const json::Value found(*entry);
      paused = additions.paused(&found);
    }
  }
  if (!answer.contains("proxies") || !answer["proxies"].is_object()) {
    answer["proxies"] = nlohmann::json::object();
  }
  // `operator[]` inserts null for a missing key, so the page finds the failover group's key even
  // when the kernel lists no such group. The pins are set only on an entry that is a selector.
  nlohmann::json& entry = answer["proxies"][failover];
  if (entry.is_object() && entry.contains("type") && entry["type"] == kSelectorType) {
    entry["pausedManualNode"] = std::move(paused);
    entry["manualNode"] = additions.manual();
  }
  if (additions.ranking) {
    answer["openaiRanking"] = *additions.ranking;
  }
}

// The list as a tree: the kernel's answer parsed straight into sorted objects, so that the page
// gets every object's keys in byte order, and the list's keys set into it.
Result<nlohmann::json> tree(const Environment& environment, const Reading& reading) {
  // Parsing without exceptions gives a discarded value on bad text. That and an answer that is no
  // object end in the same message, before any cost or profile file is read.
  nlohmann::json answer = nlohmann::json::parse(reading.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return fail(AppError::runtime(std::string(node_details::kNoProxyListText)));
  }
  auto additions = gather(environment, reading);
  if (!additions) {
    return fail(std::move(additions).error());
  }
  add_to_tree(answer, *additions);
  return answer;
}

// A key the list sets, with its value's text; `proxies` marks the entries written anew.
struct Added {
  // Both are views: the strings behind them must live until `merge` has written them.
  std::string_view key;
  std::string_view text;
  bool proxies = false;
};

// Produces the list `add_to_tree` describes, but by splicing text into the kernel's answer without
// building a tree. It relies on the kernel's keys being in byte order, and the three objects it
// refers to must outlive it.
class TextWriter {
 public:
  TextWriter(std::string& out, const list_text::Scan& scan, const Additions& additions)
      : out_(out), scan_(scan), additions_(additions) {}

  void answer() {
    const std::string mode_revision = value_text(additions_.mode_revision);
    const std::string profile_id = value_text(additions_.profile_id);
    const std::string revision_id = value_text(additions_.revision_id);
    // Declared outside the branch that fills it because `added` keeps a view of it until the merge
    // at the end.
    std::string ranking;
    std::vector<Added> added;
    if (additions_.costs) {
      // The keys must be pushed in byte order, as `merge` walks them beside the kernel's:
      // costMode, modeRevision, nodeMetadata, openaiRanking, profileId, proxies, revisionId. A new
      // key has to go in at its sorted place.
      added.push_back(
          Added{"costMode", additions_.costs->resolved.mode == openai_cost::CostMode::Value
                                ? R"("value")"
                                : R"("quality")"});
    }
    added.push_back(Added{"modeRevision", mode_revision});
    if (additions_.costs) {
      added.push_back(Added{"nodeMetadata", additions_.costs->metadata_table_text});
    }
    if (additions_.ranking) {
      ranking = value_text(*additions_.ranking);
      added.push_back(Added{"openaiRanking", ranking});
    }
    added.push_back(Added{"profileId", profile_id});
    // Without the AI mode's keys the entries stay as the kernel wrote them; with them a
    // "proxies" that is no object gives way to one holding only the failover group.
    const std::string lone_failover = "{" + key_text(kFailoverGroup) + ":null}";
    if (additions_.ai) {
      // With an object in the scan the flag sends `merge` to `entries`; otherwise the prepared
      // text with the lone failover group is written as the value.
      added.push_back(Added{"proxies", lone_failover, scan_.proxies.has_value()});
    }
    added.push_back(Added{"revisionId", revision_id});
    (void)merge(scan_.object, added);
  }

 private:
  static std::string key_text(std::string_view key) { return value_text(nlohmann::json(key)); }

  void member(std::string_view key, std::string_view value) {
    out_ += '"';
    out_ += key;
    out_ += "\":";
    out_ += value;
  }

  // The object that opens `text` with the list's keys merged in, in byte order (a key of both is
  // the list's); its length in `text`. The kernel's members between two of the list's keys go
  // over in one piece.
  std::size_t merge(std::string_view text, const std::vector<Added>& added) {
    constexpr std::size_t kNone = std::string_view::npos;
    // Bounds of a stretch of `text` that is copied as it stands, inner commas included. It grows
    // while kernel members follow each other and is written when one of the list's keys must come
    // between.
    std::size_t run_from = kNone;  // the kernel's members not written yet
    std::size_t run_to = kNone;
    bool written = false;
    const auto flush = [&] {
      if (run_from == kNone) {
        return;
      }
      if (written) {
        out_ += ',';
      }
      out_.append(text.substr(run_from, run_to - run_from));
      written = true;
      run_from = kNone;
    };
    const auto put = [&](const Added& add) {
      // The pending kernel members sort before this key, so they have to be written first.
      flush();
      if (written) {
        out_ += ',';
      }
      if (add.proxies) {
        out_ += "\"proxies\":";
        // This leads back into `merge` for single entries. Each call keeps its own run and comma
        // state, and all of them append to the one `out_`.
        entries();
      } else {
        member(add.key, add.text);
      }
      written = true;
    };
    out_ += '{';
    list_text::Members fields(text);
    auto add = added.begin();
    bool ended = false;
    while (add != added.end()) {
      const std::optional<std::string_view> key = fields.next_key();
      if (!key) {
        ended = true;
        break;
      }
      // With kernel keys a, c, e and added b, c: a opens a run; at c, b is put after that run, the
      // list's c follows and the kernel's c is skipped; e is copied by the tail step. The result
      // reads a, b, c, e.
      while (add != added.end() && add->key < *key) {
        put(*add++);
      }
      if (add != added.end() && add->key == *key) {
        put(*add++);
        (void)fields.take_value();
        continue;
      }
      const std::size_t from = fields.start();
      (void)fields.take_value();
      run_from = run_from == kNone ? from : run_from;
      run_to = fields.at();
    }
    // Reached with keys left only when the kernel's object ran out first; they all sort after its
    // last member.
    while (add != added.end()) {
      put(*add++);
    }
    if (!ended) {
      // The members after the list's last key, in one piece: from the walk's place (a comma, or
      // the closing brace) to the closing brace.
      const std::size_t from = fields.at();
      // Walked to the end even though nothing is examined, because the object's full length is
      // known only then. The caller uses that length to move past the entry.
      while (fields.next()) {
      }
      const std::size_t close = fields.object().size() - 1;
      if (close > from) {
        // A run may still be open: when the last added key went in before a kernel member, that
        // member has begun one, and the tail extends it. Otherwise the tail starts one past the
        // comma, since `flush` writes its own.
        run_from = run_from == kNone ? from + 1 : run_from;
        run_to = close;
      }
    }
    flush();
    out_ += '}';
    return fields.object().size();
  }

  static bool is_selector(std::string_view entry) {
    list_text::Members fields(entry);
    while (const std::optional<list_text::Member> field = fields.next()) {
      if (field->key == "type") {
        // The value is raw JSON text, so the quotes are part of the comparison. The first "type"
        // decides and the rest of the entry is not read.
        return field->value == R"("Selector")";
      }
    }
    return false;
  }

  // The "proxies" object: each entry with its costs, the failover group's with its pins, and the
  // failover group as null where the kernel lists none.
  void entries() {
    const std::string_view failover = kFailoverGroup;
    const std::vector<ListCache::NodeFacts>* facts =
        additions_.costs ? &additions_.costs->facts : nullptr;
    // Without costs this is an empty iterator that must not be compared or read; the uses below
    // test `facts` first.
    auto fact =
        facts != nullptr ? facts->begin() : std::vector<ListCache::NodeFacts>::const_iterator();
    const openai_cost::ResolvedCosts* costs =
        additions_.costs ? &additions_.costs->resolved : nullptr;
    bool failover_listed = false;
    bool first = true;
    // This and `paused` live outside the loop because `added` holds views of them until the entry
    // has been merged.
    std::string group_multiplier;
    std::string paused;
    const std::string manual = value_text(additions_.manual());
    std::vector<Added> added;
    const auto separate = [&] {
      if (!first) {
        out_ += ',';
      }
      first = false;
    };
    out_ += '{';
    list_text::Members list(*scan_.proxies);
    while (const std::optional<std::string_view> name = list.next_key()) {
      // The first name that sorts after the failover group shows that the kernel does not list it,
      // and this is its place in byte order. Names before it leave the question open.
      if (!failover_listed && failover < *name) {
        separate();
        member(failover, "null");
        failover_listed = true;
      }
      const bool is_failover = *name == failover;
      failover_listed = failover_listed || is_failover;
      if (facts != nullptr) {
        while (fact != facts->end() && std::string_view(fact->name) < *name) {
          ++fact;
        }
      }
      // Starts at the entry's value but runs on to the end of the list's text, so whoever reads it
      // has to find the value's end.
      const std::string_view entry = list.rest();
      separate();
      if (entry.front() != '{') {
        member(*name, list.take_value());
        continue;
      }
      added.clear();
      const bool known = facts != nullptr && fact != facts->end() && fact->name == *name;
      const bool pins = is_failover && is_selector(entry);
      if (pins) {
        // Only the failover group's entry is parsed, cut to its own length; the other entries stay
        // text, which keeps the work per node small.
        const json::Value parsed =
            json::Value::parse(entry.substr(0, list_text::value_length(entry)));
        paused = value_text(additions_.paused(&parsed));
        // Here too the pushes follow byte order: manualNode, metadata, pausedManualNode,
        // trafficMultiplier, withinCostBudget. That is why the two pins are added in separate
        // steps around the metadata.
        added.push_back(Added{"manualNode", manual});
      }
      if (known && fact->metadata) {
        added.push_back(Added{"metadata", fact->metadata_text});
      }
      if (pins) {
        added.push_back(Added{"pausedManualNode", paused});
      }
      if (known) {
        added.push_back(Added{"trafficMultiplier", fact->multiplier_text});
        added.push_back(Added{"withinCostBudget", fact->allowed ? "true" : "false"});
      } else if (costs != nullptr) {
        // A group or a built-in outlet: no rate, the budget's verdict on an unknown name.
        group_multiplier = value_text(multiplier_json(*costs, *name));
        added.push_back(Added{"trafficMultiplier", group_multiplier});
        added.push_back(Added{"withinCostBudget", costs->allowed(*name) ? "true" : "false"});
      }
      // Happens without costs for any entry that gets no pins; its text goes over unchanged.
      if (added.empty()) {
        member(*name, list.take_value());
        continue;
      }
      out_ += '"';
      out_ += *name;
      out_ += "\":";
      // `merge` read the entry with a walker of its own, so `list` still stands before the value
      // and is moved on by the length returned.
      list.past(merge(entry, added));
    }
    // Either the list is empty or every name sorts before the failover group, so its null entry
    // comes last.
    if (!failover_listed) {
      separate();
      member(failover, "null");
    }
    out_ += '}';
  }

  std::string& out_;
  const list_text::Scan& scan_;
  const Additions& additions_;
};

// Room for the list's text: the kernel's answer and what the list adds to each of its entries.
constexpr std::size_t kAddedShare = 4;

// The answer when the configuration is still the one it was built for.
template <typename Answer>
Result<Answer> verified(const Environment& environment, const Reading& reading, Answer answer) {
  // The first observation and the finished answer are handed over together, so the answer comes
  // back only through this second look at the configuration.
  return user_rules::observe_configuration(environment.guard, *reading.storage,
                                           environment.running_identity, reading.first,
                                           std::move(answer));
}

}  // namespace

// The list as a tree, for callers that go on working with the values; `proxies_text` gives the
// same content as text.
Result<nlohmann::json> proxies(const Environment& environment) {
  auto reading = read_kernel_list(environment);
  if (!reading) {
    return fail(std::move(reading).error());
  }
  auto answer = tree(environment, *reading);
  if (!answer) {
    return fail(std::move(answer).error());
  }
  return verified(environment, *reading, std::move(answer).value());
}

Result<std::string> proxies_text(const Environment& environment) {
  auto reading = read_kernel_list(environment);
  if (!reading) {
    return fail(std::move(reading).error());
  }
  // Written into room made once: growing a text of megabytes step by step copies it each time.
  std::string text;
  // Reserves a quarter more than the kernel's answer: 8,000,000 bytes make room for 10,000,000.
  // This is an estimate, and a longer text still grows as usual.
  text.reserve(reading->body.size() + reading->body.size() / kAddedShare);
  // The text merge is used when the scan accepts the answer. Otherwise the tree path takes over,
  // which sorts the keys itself and reports an answer that is no object. `scan` belongs to
  // `reading->body`, so the body must stay unchanged until the writer is done.
  if (const std::optional<list_text::Scan> scan = list_text::scan(reading->body)) {
    auto additions = gather(environment, *reading);
    if (!additions) {
      return fail(std::move(additions).error());
    }
    TextWriter(text, *scan, *additions).answer();
    return verified(environment, *reading, std::move(text));
  }
  auto answer = tree(environment, *reading);
  if (!answer) {
    return fail(std::move(answer).error());
  }
  write_value(text, *answer);
  // A tree of a large list takes as long to free as to write: it is freed after the answer left.
  base::blocking_pool().post([tree = std::move(answer).value()]() mutable { tree = nullptr; });
  return verified(environment, *reading, std::move(text));
}

}  // namespace quorvine::node_selection
