#pragma once
// The OpenAI failover group of the effective configuration: the policy's screened nodes in one
// generated group, and leading rules that send OpenAI traffic to it.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.hpp"
#include "kernel/resolved_costs.hpp"
#include "store/config.hpp"
#include "store/error.hpp"
#include "store/models.hpp"

namespace quorvine::effective {

inline constexpr std::string_view kOpenAiGroupName = "🤖 OpenAI 自动灾备";

// Health check of the group: the API's model list answers 401 without a key, which proves that
// the node reaches OpenAI.
inline constexpr std::string_view kOpenAiCheckUrl = "https://api.openai.com/v1/models";
inline constexpr std::int64_t kOpenAiCheckIntervalSeconds = 300;
inline constexpr std::int64_t kOpenAiCheckTimeoutMs = 8000;
inline constexpr std::int64_t kOpenAiMaxFailedTimes = 2;
inline constexpr std::int64_t kOpenAiExpectedStatus = 401;

// OpenAI's own service domains, each with its subdomains.
inline constexpr std::array<std::string_view, 6> kOpenAiServiceDomains = {
    "openai.com", "chatgpt.com", "oaistatic.com", "oaiusercontent.com", "sora.com", "chat.com"};

// Hosts of other services that the OpenAI web client loads: sign-in and its images, the bot
// challenge, the support widget and payments. Exact hosts, so the rest of those services keeps
// the subscription's route.
inline constexpr std::array<std::string_view, 8> kOpenAiWebClientHosts = {
    "cdn.auth0.com",      "s.gravatar.com",     "i0.wp.com",     "challenges.cloudflare.com",
    "widget.intercom.io", "js.intercomcdn.com", "js.stripe.com", "api.stripe.com"};

// The 14 generated rule lines in their fixed order: the service domains as `DOMAIN-SUFFIX`, then
// the web client's hosts as `DOMAIN`, each aimed at the group.
std::vector<std::string> openai_rules();

// Writes the failover group and its rules into the document (nothing when the policy is disabled).
// Refuses with CONFIG_ERROR when `proxy-groups`, a `GLOBAL` group's `proxies` or `rules` is not a
// list.
Status apply_openai_policy(base::yaml::Node& document, const models::OpenAiPolicy& policy,
                           const openai_cost::ResolvedCosts& costs,
                           models::RoutingMode routing_mode, config::ProfileSummary& summary);

// The builder's OpenAI step with the default preferences (every node allowed).
Status apply_openai_failover(base::yaml::Node& document, const models::OpenAiPolicy& policy,
                             std::string_view profile_text, models::RoutingMode routing_mode,
                             config::ProfileSummary& summary);

// The builder's OpenAI step: resolves the policy's cost preferences against the profile text with
// `resolve` (the owner of the cost preferences), then applies the policy.
using OpenAiStep = std::function<Status(
    base::yaml::Node& document, const models::OpenAiPolicy& policy, std::string_view profile_text,
    models::RoutingMode routing_mode, config::ProfileSummary& summary)>;
OpenAiStep openai_failover_step(openai_cost::PreferencesResolver resolve);

}  // namespace quorvine::effective
