#pragma once
// The configuration the kernel actually runs, built from a stored subscription profile and the
// user's settings.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.hpp"
#include "kernel/openai_group.hpp"
#include "store/config.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/user_rule_records.hpp"

namespace quorvine::effective {

// Public endpoints the configuration names when the profile brings none.
// HTTP 204 check for the health checks of automatic groups.
inline constexpr std::string_view kHealthCheckUrl = "https://www.gstatic.com/generate_204";
// TUN DNS: a DNS-over-HTTPS and a DNS-over-TLS resolver, and plain IPv4 resolvers that the kernel
// uses to find those two.
inline constexpr std::array<std::string_view, 2> kDefaultNameservers = {
    "https://dns.alidns.com/dns-query", "tls://dot.pub:853"};
inline constexpr std::array<std::string_view, 4> kDefaultBootstrapNameservers = {
    "223.5.5.5", "119.29.29.29", "1.1.1.1", "8.8.8.8"};

// The kernel configuration text and the summary of the profile it came from, with the warnings
// of every adjustment.
struct EffectiveConfig {
  std::string yaml;
  config::ProfileSummary summary;
};

// The builder's steps that higher layers own, handed to every build by whoever builds: the
// application context wires the owners once, a test passes the steps it means to test. An empty
// step leaves the document as it is; a refusal ends the build with that error.
struct Steps {
  using UserRulesStep = std::function<Status(base::yaml::Node& document,
                                             const std::vector<user_rules::UserRule>& rules,
                                             config::ProfileSummary& summary)>;
  using DomainRoutingStep =
      std::function<Status(base::yaml::Node& document, std::string_view domain_routing_document,
                           config::ProfileSummary& summary)>;

  // Resolves the policy's cost preferences against the profile text and writes the OpenAI
  // failover group and its rules. Called only when a policy is given, the proxy mode is `ai` and
  // the policy is enabled. Unless replaced, the group is built with the default preferences
  // (every node allowed).
  OpenAiStep apply_openai_policy = &apply_openai_failover;
  // Puts the user's enabled rules in front of `rules` and adds them to the rule count.
  UserRulesStep merge_user_rules{};
  // Puts the domain-routing rules in front of `rules` when domain routing is on. The document
  // comes as the settings carry it, compact JSON text.
  DomainRoutingStep merge_domain_routing{};
};

// Builds the kernel configuration from a profile's YAML text. `policy` is the profile's OpenAI
// policy, or null for none. The result depends only on the arguments: the same inputs give the
// same bytes. A text that does not read as YAML fails with details that give the line of the text
// and the reader's reason.
Result<EffectiveConfig> build_effective_config_with_policy(std::string_view profile_text,
                                                           const models::AppSettings& settings,
                                                           models::RoutingMode routing_mode,
                                                           const models::OpenAiPolicy* policy,
                                                           const Steps& steps);

// Sets a root-level (or any) key of a mapping: an existing key keeps its place, a new one is
// appended.
void insert(base::yaml::Node& mapping, std::string_view key, const base::yaml::Node& value);

// Drops subscription-status pseudo nodes from `proxies` and from every group, and fills the
// health-check defaults of url-test and fallback groups; appends the warnings to the summary.
void normalize_proxy_groups(base::yaml::Node& document, config::ProfileSummary& summary);

// Checks and completes the root `dns` mapping for TUN mode, so that the hijacked DNS queries meet
// a working resolver and no extra DNS listener is opened.
Status prepare_tun_dns(base::yaml::Node& document, config::ProfileSummary& summary);

// The resolver list under `key` of the `dns` mapping: empty when absent or null; refused when it
// is not a list of non-blank strings.
Result<std::vector<std::string>> dns_server_list(const base::yaml::Node& dns, std::string_view key);

}  // namespace quorvine::effective
