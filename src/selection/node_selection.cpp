#include "selection/node_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "config_tx/manual_outbound.hpp"
#include "store/app_log.hpp"

namespace quorvine::node_selection {

namespace json = base::json;
namespace yaml = base::yaml;
using mihomo_api::MihomoApiClient;
using mihomo_api::ProxyWriteState;
using std::chrono::milliseconds;

namespace {

std::chrono::milliseconds scaled_ms(std::chrono::milliseconds design) {
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(base::scaled(design)));
}

bool string_equals(const json::Value& group, std::string_view key, std::string_view expected) {
  if (!group.is_object()) {
    return false;
  }
  const auto found = group.find(std::string(key));
  return found != group.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

bool takes_manual_choice(std::string_view type) {
  return type == kSelectorType || type == kUrlTestType || type == kFallbackType;
}

bool has_automatic_choice(std::string_view type) {
  return type == kUrlTestType || type == kFallbackType;
}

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

void tell(const std::function<void()>& call) {
  if (call) {
    call();
  }
}

// The receipt's view of a reading: null without one.
void fill_reading(SelectionReceipt& receipt, const std::optional<json::Value>& reading) {
  if (!reading) {
    return;
  }
  receipt.group_type = group_field(*reading, "type");
  receipt.now = group_field(*reading, "now");
  receipt.fixed = group_field(*reading, "fixed");
}

}  // namespace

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

Status validate_choice(const json::Value& group, std::string_view node) {
  const std::optional<std::string> type = group_field(group, "type");
  if (!type || !takes_manual_choice(*type)) {
    return fail(AppError::invalid_input(std::string(kNoManualChoiceMessage)));
  }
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

bool valid_manual_pin(const json::Value& group, const models::OpenAiPolicy& policy,
                      std::string_view node) {
  return string_equals(group, "type", kSelectorType) && node_metadata::eligible(node) &&
         screened(policy, node) && validate_choice(group, node).ok();
}

std::optional<std::string> paused_manual_pin(const json::Value& group,
                                             const models::OpenAiPolicy& policy,
                                             const std::optional<std::string>& pin) {
  if (!pin || !policy_active(policy) || !string_equals(group, "type", kSelectorType) ||
      !string_equals(group, "now", kRejectNode)) {
    return std::nullopt;
  }
  const auto all = group.find("all");
  if (all == group.end() || !all->is_array() || valid_manual_pin(group, policy, *pin)) {
    return std::nullopt;
  }
  return pin;
}

bool verified_group_shape(const json::Value& after, const json::Value& before) {
  const std::optional<std::string> type = group_field(after, "type");
  if (!type || !string_equals(before, "type", *type) || !group_field(after, "now")) {
    return false;
  }
  if (has_automatic_choice(*type)) {
    const auto fixed = after.find("fixed");
    return fixed != after.end() && fixed->is_string();
  }
  return true;
}

bool confirms_requested_choice(const json::Value& after, const std::optional<std::string>& node) {
  const std::optional<std::string> type = group_field(after, "type");
  if (!type) {
    return false;
  }
  if (node) {
    if (*type == kSelectorType) {
      return string_equals(after, "now", *node);
    }
    return has_automatic_choice(*type) && !node->empty() && string_equals(after, "fixed", *node);
  }
  return has_automatic_choice(*type) && string_equals(after, "fixed", "");
}

bool policy_active(const models::OpenAiPolicy& policy) {
  return policy.enabled && policy.benchmark_version >= 2;
}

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
    if (!now_settings || now_settings->proxy_mode_revision != mode_revision ||
        now_settings->manual_outbound ||
        now_settings->proxy_mode != manual_outbound::ProxyMode::Ai ||
        now_settings->controller_port != settings->controller_port ||
        now_settings->controller_secret != settings->controller_secret) {
      return false;
    }
    auto stored_pin = storage.openai_manual_node(profile_id);
    return stored_pin && !*stored_pin;
  };

  if (!still_current()) {
    return ScreenedOutcome{AutoOutlet::Saved, std::nullopt};
  }
  auto before = client->proxy_group(group, scaled_ms(kGroupReadLimit));
  if (!before) {
    return fail(std::move(before).error());
  }
  if (!still_current()) {
    return ScreenedOutcome{AutoOutlet::Unverified, std::nullopt};
  }
  const auto all = before->is_object() ? before->find("all") : before->end();
  if (!string_equals(*before, "type", kSelectorType) || !group_field(*before, "now") ||
      all == before->end() || !all->is_array()) {
    return ScreenedOutcome{AutoOutlet::Unverified, *before};
  }
  const auto permits = [&](std::string_view name) {
    return !environment.stability.permits_screened_node ||
           environment.stability.permits_screened_node(profile_id, stability_revision_id, name);
  };
  const models::OpenAiNodeScore* candidate = nullptr;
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
  if (string_equals(*before, "now", candidate->name)) {
    confirm();
    return ScreenedOutcome{AutoOutlet::Confirmed, *before};
  }
  if (!still_current()) {
    return ScreenedOutcome{AutoOutlet::Saved, *before};
  }
  // The write's own answer is not used: the reading below decides.
  auto writer = MihomoApiClient::build_client(
      settings->controller_port, settings->controller_secret, scaled_ms(kScreenedWriteLimit), true);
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
  const std::optional<user_rules::RunningIdentity> run =
      environment.running_identity ? environment.running_identity() : std::nullopt;
  if (!run) {
    return fail(stale_selection());
  }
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
  if (Status current = manual_outbound::require_revision(*settings, mode_revision); !current) {
    return fail(std::move(current).error());
  }
  const bool failover = group == kFailoverGroup;
  if (Status mode = failover ? manual_outbound::require_proxy_mode(*settings)
                             : manual_outbound::require_manual_mode(*settings);
      !mode) {
    return fail(std::move(mode).error());
  }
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
  const bool auto_restore =
      failover && policy_active(policy) && string_equals(*before, "type", kSelectorType);

  if (proxy) {
    if (Status member = validate_choice(*before, *proxy); !member) {
      return fail(std::move(member).error());
    }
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
    const std::optional<std::string> type = group_field(*before, "type");
    if (!type || !has_automatic_choice(*type)) {
      return fail(AppError::invalid_input(std::string(kNoAutomaticChoiceMessage)));
    }
  }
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
    previous_pin = std::move(stored).value();
    if (Status saved = storage.save_openai_manual_node(profile_id, proxy); !saved) {
      return fail(std::move(saved).error());
    }
  }

  SelectionReceipt receipt;
  receipt.group = std::string(group);
  ProxyWriteState write_state = ProxyWriteState::Accepted;
  std::optional<json::Value> reading;
  std::optional<AutoOutlet> outlet;
  if (!proxy && auto_restore) {
    auto restored = apply_screened_first(environment, storage, *run, profile_id, revision_id,
                                         mode_revision, revision_id);
    if (restored) {
      outlet = restored->outlet;
      reading = std::move(restored->group);
    } else {
      outlet = AutoOutlet::Unverified;
      receipt.outlet_error = restored.error().display();
      app_log::record(app_log::LogLevel::Warn, app_log::LogSource::NodeStability,
                      fmt::format("OpenAI 自动灾备恢复未确认：{}", restored.error().display()));
    }
    receipt.outlet = outlet;
  } else {
    auto written = client->write_proxy_choice(group, proxy);
    if (!written) {
      if (pin_involved) {
        if (Status put_back = storage.save_openai_manual_node(profile_id, previous_pin);
            !put_back) {
          return fail(std::move(put_back).error());
        }
      }
      return fail(std::move(written).error());
    }
    write_state = *written;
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
    tell(environment.stability.invalidate_observations);
    if (outlet) {
      tell(*outlet == AutoOutlet::Waiting ? environment.stability.resume_ranked_selection
                                          : environment.stability.wake);
    }
  }
  // A restore that did not reach the failover group's candidate is not an accepted request.
  if (outlet && (*outlet == AutoOutlet::Unverified)) {
    write_state = ProxyWriteState::Unknown;
  }
  receipt.write_state = write_state;
  fill_reading(receipt, reading);
  return receipt;
}

// ---- the proxy list ----

namespace {

// A node's known multiplier, or null.
nlohmann::json multiplier_json(const openai_cost::ResolvedCosts& costs, std::string_view name) {
  const std::optional<double> multiplier = costs.multiplier(name);
  return multiplier ? nlohmann::json(*multiplier) : nlohmann::json(nullptr);
}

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
  std::map<std::string, ListCache::NodeFacts, std::less<>> facts;
  for (const auto& [name, multiplier] : costs->resolved.multipliers) {
    facts.try_emplace(name, ListCache::NodeFacts{
                                .name = name,
                                .multiplier = multiplier,
                                .allowed = costs->resolved.allowed(name),
                                .metadata = std::nullopt,
                            });
  }
  std::map<std::string, std::size_t, std::less<>> places;
  for (const CostRow& row : *rows) {
    std::string text = record::write_compact(row.metadata);
    const auto [place, added] = places.try_emplace(std::move(text), places.size());
    if (added) {
      costs->metadata_table.push_back(nlohmann::json::parse(place->first));
    }
    auto [known, fresh] = facts.try_emplace(row.name);
    if (fresh) {
      known->second = ListCache::NodeFacts{
          .name = row.name,
          .multiplier = costs->resolved.multiplier(row.name),
          .allowed = costs->resolved.allowed(row.name),
          .metadata = std::nullopt,
      };
    }
    if (!known->second.metadata) {
      known->second.metadata = place->second;
    }
  }
  costs->facts.reserve(facts.size());
  for (auto& [name, fact] : facts) {
    costs->facts.push_back(std::move(fact));
  }
  return std::shared_ptr<const ListCache::Costs>(std::move(costs));
}

Status add_costs(const Environment& environment, const storage::AppStorage& storage,
                 const base::Uuid& profile_id, const base::Uuid& revision_id,
                 nlohmann::json& answer) {
  // Both files are read on every poll, the source first: a missing or unreadable one fails the
  // list as before; only their resolution is kept.
  auto source = storage.read_revision_file(profile_id, revision_id, "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  auto preferences = storage.openai_costs(profile_id);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  const ListCache::CostsBuilder build = [&] {
    return build_costs(environment, *preferences, *source);
  };
  auto built = environment.list_cache ? environment.list_cache->costs(profile_id, revision_id,
                                                                      *preferences, *source, build)
                                      : build();
  if (!built) {
    return fail(std::move(built).error());
  }
  const openai_cost::ResolvedCosts& costs = (*built)->resolved;
  const std::vector<ListCache::NodeFacts>& facts = (*built)->facts;
  answer["costMode"] = costs.mode == openai_cost::CostMode::Value ? "value" : "quality";
  // An entry's `metadata` is its place in this table: a 10,000-node list would otherwise carry
  // the same few objects thousands of times over.
  answer["nodeMetadata"] = (*built)->metadata_table;
  auto list = answer.find("proxies");
  if (list == answer.end() || !list->is_object()) {
    return {};
  }
  // Both in byte order: one step through the facts for each entry, no search per entry.
  auto fact = facts.begin();
  for (auto& [name, entry] : list->items()) {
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
  return {};
}

}  // namespace

Result<std::shared_ptr<const ListCache::Costs>> ListCache::costs(const base::Uuid& profile_id,
                                                                 const base::Uuid& revision_id,
                                                                 std::string_view cost_preferences,
                                                                 std::string_view source,
                                                                 const CostsBuilder& build) {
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
  if (!built) {
    return fail(std::move(built).error());
  }
  const std::lock_guard hold(mutex_);
  costs_key_ = std::move(key);
  costs_source_ = std::string(source);
  costs_ = *built;
  return std::move(built).value();
}

Result<MihomoApiClient> ListCache::client(const models::AppSettings& settings) {
  const std::lock_guard hold(mutex_);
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

// The list and the size of the kernel's answer it was read from.
struct Listed {
  nlohmann::json answer;
  std::size_t kernel_bytes = 0;
};

Result<Listed> list(const Environment& environment) {
  auto opened = environment.open_store();
  if (!opened) {
    return fail(std::move(opened).error());
  }
  const storage::AppStorage storage = std::move(opened).value();
  auto first =
      user_rules::observe_configuration(environment.guard, storage, environment.running_identity);
  if (!first) {
    return fail(std::move(first).error());
  }
  const models::AppSettings& settings = first->settings;
  const models::PersistentAppState& state = first->state;
  auto client = environment.list_cache ? environment.list_cache->client(settings)
                                       : MihomoApiClient::create(settings);
  if (!client) {
    return fail(std::move(client).error());
  }
  auto body = client->get_text("proxies");
  if (!body) {
    return fail(std::move(body).error());
  }
  const std::size_t kernel_bytes = body->size();
  // Parsed straight into sorted objects: the page gets every object's keys in byte order.
  nlohmann::json answer = nlohmann::json::parse(*body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return fail(AppError::runtime(std::string(node_details::kNoProxyListText)));
  }
  answer["modeRevision"] = uuid_text(settings.proxy_mode_revision);
  answer["profileId"] = state.active_profile_id
                            ? nlohmann::json(uuid_text(*state.active_profile_id))
                            : nlohmann::json(nullptr);
  answer["revisionId"] = state.active_revision_id
                             ? nlohmann::json(uuid_text(*state.active_revision_id))
                             : nlohmann::json(nullptr);

  if (state.active_profile_id && settings.proxy_mode == manual_outbound::ProxyMode::Ai) {
    const base::Uuid& profile_id = *state.active_profile_id;
    if (state.active_revision_id) {
      if (Status added =
              add_costs(environment, storage, profile_id, *state.active_revision_id, answer);
          !added) {
        return fail(std::move(added).error());
      }
    }
    auto pin = storage.openai_manual_node(profile_id);
    if (!pin) {
      return fail(std::move(pin).error());
    }
    auto profile = storage.load_profile(profile_id);
    if (!profile) {
      return fail(std::move(profile).error());
    }
    const std::string failover(kFailoverGroup);
    std::optional<std::string> paused;
    if (profile->active_revision_id == state.active_revision_id &&
        profile->routing_mode == models::RoutingMode::Rule) {
      const auto list = answer.find("proxies");
      if (list != answer.end() && list->is_object()) {
        const auto entry = list->find(failover);
        if (entry != list->end()) {
          paused = paused_manual_pin(json::Value(*entry), profile->openai_policy, *pin);
        }
      }
    }
    if (!answer.contains("proxies") || !answer["proxies"].is_object()) {
      answer["proxies"] = nlohmann::json::object();
    }
    nlohmann::json& entry = answer["proxies"][failover];
    if (entry.is_object() && entry.contains("type") && entry["type"] == kSelectorType) {
      entry["pausedManualNode"] = paused ? nlohmann::json(*paused) : nlohmann::json(nullptr);
      entry["manualNode"] = *pin ? nlohmann::json(**pin) : nlohmann::json(nullptr);
    }
    if (environment.stability.snapshot) {
      const json::Value snapshot = environment.stability.snapshot();
      const auto id_matches = [&](const char* key, const std::optional<base::Uuid>& id) {
        const auto found = snapshot.find(key);
        const bool absent = found == snapshot.end() || found->is_null();
        if (!id) {
          return absent;
        }
        return !absent && found->is_string() && *found == uuid_text(*id);
      };
      if (snapshot.is_object() && snapshot.value("enabled", false) &&
          id_matches("profileId", state.active_profile_id) &&
          id_matches("revisionId", state.active_revision_id)) {
        answer["openaiRanking"] = nlohmann::json(snapshot);
      }
    }
  }
  auto checked = user_rules::observe_configuration(
      environment.guard, storage, environment.running_identity, *first, std::move(answer));
  if (!checked) {
    return fail(std::move(checked).error());
  }
  return Listed{std::move(checked).value(), kernel_bytes};
}

// Room for the list's text: the kernel's answer and what the list adds to each of its entries.
constexpr std::size_t kAddedShare = 4;

}  // namespace

Result<nlohmann::json> proxies(const Environment& environment) {
  auto listed = list(environment);
  if (!listed) {
    return fail(std::move(listed).error());
  }
  return std::move(listed->answer);
}

Result<std::string> proxies_text(const Environment& environment) {
  auto listed = list(environment);
  if (!listed) {
    return fail(std::move(listed).error());
  }
  // Written into room made once: growing a text of megabytes step by step copies it each time.
  std::string text;
  text.reserve(listed->kernel_bytes + listed->kernel_bytes / kAddedShare);
  nlohmann::detail::serializer<nlohmann::json> writer(
      nlohmann::detail::output_adapter<char, std::string>(text), ' ',
      nlohmann::json::error_handler_t::replace);
  writer.dump(listed->answer, false, false, 0);
  // A tree of a large list takes as long to free as to write: it is freed after the answer left.
  base::blocking_pool().post([tree = std::move(listed->answer)]() mutable { tree = nullptr; });
  return text;
}

}  // namespace quorvine::node_selection
