/*
 * Rewrites a parsed YAML profile in place so that OpenAI traffic goes to one generated proxy
 * group. Cost preferences are resolved first; the policy's scored nodes are then filtered into a
 * member list, the list becomes a group type and order, and group and rules go to the front of
 * their lists. Old copies of both are removed before the new ones are inserted, so applying the
 * policy again does not pile up duplicates. Warnings collect in the caller's summary, and an error
 * returned midway leaves the edits made up to that point in the document.
 */
#include "kernel/openai_group.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "nodes/node_metadata.hpp"

namespace quorvine::effective {
namespace {

namespace yaml = base::yaml;

constexpr std::string_view kNoMemberWarning =
    "OpenAI 符合地区与预算限制的有效节点为 0 个；托管路径拒绝新请求，请重新生成灾备";
constexpr std::string_view kManualFallbackWarning =
    "增强稳定策略已暂停；原手动节点作为基础 Fallback 优先项，失效时仍可回退";
constexpr std::string_view kGroupsNotList = "proxy-groups 必须是数组";
constexpr std::string_view kGlobalProxiesNotList = "GLOBAL.proxies 必须是数组";
constexpr std::string_view kRulesNotList = "rules 必须是数组";

// Built-in target that refuses the connection. As a group member it makes traffic fail instead of
// leaving by a node that was not screened.
constexpr std::string_view kReject = "REJECT";
constexpr std::string_view kGlobalGroup = "GLOBAL";
constexpr std::string_view kSelectType = "select";
constexpr std::string_view kFallbackType = "fallback";
constexpr std::string_view kSuffixRule = "DOMAIN-SUFFIX";
constexpr std::string_view kDomainRule = "DOMAIN";

// The stability loop steers a `select` group only from this benchmark version on.
constexpr std::uint32_t kEnhancedBenchmarkVersion = 2;
// Counts nodes only: a `select` group can hold ten nodes plus the REJECT entry.
constexpr std::size_t kMaxMembers = 10;

AppError config_error(std::string_view text) {
  return AppError::config(std::string(text));
}

// An entry that is no mapping yields nullopt, which compares unequal to every name, so callers can
// test the result directly against a group name.
std::optional<std::string_view> name_of(const yaml::Node& node) {
  if (!yaml::is_mapping(node)) {
    return std::nullopt;
  }
  return yaml::as_string(yaml::find(node, "name"));
}

// An absent or non-list `proxies` gives an empty set. choose_members then finds no node, and the
// group ends up holding REJECT alone.
std::set<std::string, std::less<>> profile_node_names(const yaml::Node& document) {
  std::set<std::string, std::less<>> names;
  const yaml::Node proxies = yaml::find(document, "proxies");
  if (!yaml::is_sequence(proxies)) {
    return names;
  }
  for (const yaml::Node& proxy : proxies) {
    if (const std::optional<std::string_view> name = name_of(proxy)) {
      names.emplace(*name);
    }
  }
  return names;
}

// Zero still admits one node and large values stop at the cap: 0 gives 1, 4 gives 4, 25 gives 10.
std::size_t member_limit(std::uint8_t max_nodes) {
  return std::clamp<std::size_t>(max_nodes, 1, kMaxMembers);
}

// Keeps the order of selected_nodes, so the policy's ranking becomes the group's order. Skipped
// entries use up no slot: with a limit of 2 and A, B, A, C, where B is absent from the profile,
// the result is A, C.
std::vector<std::string> choose_members(const yaml::Node& document,
                                        const models::OpenAiPolicy& policy,
                                        const openai_cost::ResolvedCosts& costs) {
  const std::set<std::string, std::less<>> nodes = profile_node_names(document);
  const std::size_t limit = member_limit(policy.max_nodes);
  std::vector<std::string> members;
  for (const models::OpenAiNodeScore& score : policy.selected_nodes) {
    if (members.size() >= limit) {
      break;
    }
    const std::string& name = score.name;
    if (nodes.contains(name) && node_metadata::eligible(name) && costs.allowed(name) &&
        std::find(members.begin(), members.end(), name) == members.end()) {
      members.push_back(name);
    }
  }
  return members;
}

// The order of proxies carries meaning, since the first entry is the preferred one. The type is a
// view and must point at a constant that outlives the plan.
struct GroupPlan {
  std::string_view type;
  std::vector<std::string> proxies;
};

// Takes members by value because it reorders them. For A, B, C with manual node C, enhanced mode
// gives a `select` of C, A, B, REJECT, and otherwise a `fallback` of C, A, B with a warning. With
// a manual node X that is not among them, enhanced mode gives REJECT, A, B, C, and otherwise a
// `fallback` of A, B, C without that warning.
GroupPlan plan_group(std::vector<std::string> members, const models::OpenAiPolicy& policy,
                     bool enhanced, config::ProfileSummary& summary) {
  if (members.empty()) {
    summary.warnings.emplace_back(kNoMemberWarning);
    return {.type = kSelectType, .proxies = {std::string(kReject)}};
  }
  bool manual_is_member = false;
  if (policy.manual_node) {
    const auto manual = std::find(members.begin(), members.end(), *policy.manual_node);
    if (manual != members.end()) {
      manual_is_member = true;
      // Moves the manual node to the front while the others keep their relative order, which a
      // plain swap would not do.
      std::rotate(members.begin(), manual, manual + 1);
      if (!enhanced) {
        summary.warnings.emplace_back(kManualFallbackWarning);
      }
    }
  }
  if (!enhanced) {
    return {.type = kFallbackType, .proxies = std::move(members)};
  }
  // A manual choice that left the screened set must not silently route through another node.
  if (policy.manual_node && !manual_is_member) {
    members.insert(members.begin(), std::string(kReject));
  } else {
    members.emplace_back(kReject);
  }
  return {.type = kSelectType, .proxies = std::move(members)};
}

// The health check settings are written for both group types, including a `select` group that
// holds only REJECT.
yaml::Node group_node(const GroupPlan& plan) {
  yaml::Node proxies = yaml::sequence_node();
  for (const std::string& member : plan.proxies) {
    proxies.push_back(yaml::string_node(member));
  }
  yaml::Node group = yaml::mapping_node();
  yaml::insert(group, "name", yaml::string_node(kOpenAiGroupName));
  yaml::insert(group, "type", yaml::string_node(plan.type));
  yaml::insert(group, "proxies", proxies);
  yaml::insert(group, "url", yaml::string_node(kOpenAiCheckUrl));
  yaml::insert(group, "interval", yaml::int_node(kOpenAiCheckIntervalSeconds));
  // Health checks run even while no traffic uses the group.
  yaml::insert(group, "lazy", yaml::bool_node(false));
  yaml::insert(group, "timeout", yaml::int_node(kOpenAiCheckTimeoutMs));
  yaml::insert(group, "max-failed-times", yaml::int_node(kOpenAiMaxFailedTimes));
  yaml::insert(group, "expected-status", yaml::int_node(kOpenAiExpectedStatus));
  yaml::insert(group, "empty-fallback", yaml::string_node(kReject));
  return group;
}

// A document without a GLOBAL group passes unchanged. An existing listing is left at its position,
// so only a group that lacks the entry gets it in front.
Status offer_in_global_groups(yaml::Node& groups) {
  // The loop variable is a node handle taken by value; the edit below relies on it referring to
  // the entry in the list.
  for (yaml::Node group : groups) {
    if (name_of(group) != kGlobalGroup) {
      continue;
    }
    std::optional<yaml::Node> proxies = yaml::list_entry(group, "proxies");
    if (!proxies) {
      return fail(config_error(kGlobalProxiesNotList));
    }
    const bool listed = std::any_of(proxies->begin(), proxies->end(), [](const yaml::Node& entry) {
      return yaml::as_string(entry) == kOpenAiGroupName;
    });
    if (!listed) {
      yaml::prepend(*proxies, {yaml::string_node(kOpenAiGroupName)});
    }
  }
  return {};
}

// The rule's target is its last comma-separated field.
bool targets_group(const yaml::Node& rule) {
  // An entry that is not a string has no target and therefore stays in the list.
  const std::optional<std::string_view> text = yaml::as_string(rule);
  if (!text) {
    return false;
  }
  const std::size_t comma = text->rfind(',');
  // A rule without a comma is compared as a whole.
  const std::string_view target = comma == std::string_view::npos ? *text : text->substr(comma + 1);
  return base::utf8::trim(target) == kOpenAiGroupName;
}

}  // namespace

std::vector<std::string> openai_rules() {
  std::vector<std::string> rules;
  rules.reserve(kOpenAiServiceDomains.size() + kOpenAiWebClientHosts.size());
  for (const std::string_view domain : kOpenAiServiceDomains) {
    rules.push_back(fmt::format("{},{},{}", kSuffixRule, domain, kOpenAiGroupName));
  }
  for (const std::string_view host : kOpenAiWebClientHosts) {
    rules.push_back(fmt::format("{},{},{}", kDomainRule, host, kOpenAiGroupName));
  }
  return rules;
}

Status apply_openai_policy(yaml::Node& document, const models::OpenAiPolicy& policy,
                           const openai_cost::ResolvedCosts& costs,
                           models::RoutingMode routing_mode, config::ProfileSummary& summary) {
  if (!policy.enabled) {
    return {};
  }
  // Both conditions must hold: version 2 in another routing mode, or version 1 in Rule mode, falls
  // back to the plain `fallback` group.
  const bool enhanced = routing_mode == models::RoutingMode::Rule &&
                        policy.benchmark_version >= kEnhancedBenchmarkVersion;
  // Planned before any edit, while `proxies` is only read. Its warnings reach the summary even if
  // a list check below then fails.
  const GroupPlan plan =
      plan_group(choose_members(document, policy, costs), policy, enhanced, summary);

  std::optional<yaml::Node> groups = yaml::list_entry(document, "proxy-groups");
  if (!groups) {
    return fail(config_error(kGroupsNotList));
  }
  yaml::remove_items(*groups,
                     [](const yaml::Node& group) { return name_of(group) == kOpenAiGroupName; });
  yaml::prepend(*groups, {group_node(plan)});
  if (Status offered = offer_in_global_groups(*groups); !offered) {
    return offered;
  }

  std::optional<yaml::Node> rules = yaml::list_entry(document, "rules");
  if (!rules) {
    return fail(config_error(kRulesNotList));
  }
  // Removal has to come before the insertion below; the other way round it would delete the new
  // rules too, as they aim at the same group.
  yaml::remove_items(*rules, targets_group);
  std::vector<yaml::Node> generated;
  for (const std::string& rule : openai_rules()) {
    generated.push_back(yaml::string_node(rule));
  }
  // Rules are matched from the top and the first match wins, so these must precede the profile's
  // own.
  yaml::prepend(*rules, generated);
  return {};
}

namespace {

// The resolver runs before policy.enabled is looked at, and its error ends the step with the
// document untouched.
Status resolve_and_apply(const openai_cost::PreferencesResolver& resolve, yaml::Node& document,
                         const models::OpenAiPolicy& policy, std::string_view profile_text,
                         models::RoutingMode routing_mode, config::ProfileSummary& summary) {
  auto costs = resolve(policy.cost_preferences, profile_text);
  if (!costs) {
    return fail(std::move(costs).error());
  }
  return apply_openai_policy(document, policy, *costs, routing_mode, summary);
}

}  // namespace

Status apply_openai_failover(yaml::Node& document, const models::OpenAiPolicy& policy,
                             std::string_view profile_text, models::RoutingMode routing_mode,
                             config::ProfileSummary& summary) {
  return resolve_and_apply(&openai_cost::resolve_default_preferences, document, policy,
                           profile_text, routing_mode, summary);
}

OpenAiStep openai_failover_step(openai_cost::PreferencesResolver resolve) {
  if (!resolve) {
    return &apply_openai_failover;
  }
  // The closure owns the resolver, so the returned step can outlive this call.
  return [resolve = std::move(resolve)](yaml::Node& document, const models::OpenAiPolicy& policy,
                                        std::string_view profile_text,
                                        models::RoutingMode routing_mode,
                                        config::ProfileSummary& summary) {
    return resolve_and_apply(resolve, document, policy, profile_text, routing_mode, summary);
  };
}

}  // namespace quorvine::effective
