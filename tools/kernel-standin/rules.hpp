#pragma once
// Routing rules: the kernel's rule syntax ("TYPE,payload,target[,options]"), the conditions they
// test and the rule sets of rule providers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net.hpp"

namespace quorvine::kernel_standin {

// What a rule can look at for one connection.
struct Metadata {
  std::string network = "tcp";
  std::string inbound_type;  // "HTTP", "HTTPS", "Socks5"
  std::string host;          // empty when the client gave an IP address
  std::optional<IpAddress> destination_ip;
  std::uint16_t destination_port = 0;
  IpAddress source_ip;
  std::uint16_t source_port = 0;
  std::uint16_t inbound_port = 0;
};

class RuleSetLookup;

// State of one match run: IP resolution happens at most once, and only when a rule needs it.
class MatchContext {
 public:
  using Resolver = std::function<std::optional<IpAddress>(const std::string& host)>;

  MatchContext(Metadata& metadata, Resolver resolver, const RuleSetLookup* rule_sets)
      : metadata_(metadata), resolver_(std::move(resolver)), rule_sets_(rule_sets) {}

  const Metadata& metadata() const { return metadata_; }
  const RuleSetLookup* rule_sets() const { return rule_sets_; }
  // The destination address; resolves the host when allowed and not done yet.
  std::optional<IpAddress> destination_ip(bool may_resolve);

 private:
  Metadata& metadata_;
  Resolver resolver_;
  const RuleSetLookup* rule_sets_;
  bool resolve_tried_ = false;
};

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool match(MatchContext& context) const = 0;
  // The controller's CamelCase type ("DomainSuffix", "IPCIDR", "Match", ...).
  virtual std::string type_name() const = 0;
  virtual std::string payload() const = 0;
};

struct Rule {
  std::string text;  // as written in the configuration
  std::shared_ptr<const Condition> condition;
  std::string target;
};

// A rule provider's content.
class RuleSet {
 public:
  enum class Behavior { Domain, IpCidr, Classical };

  explicit RuleSet(Behavior behavior) : behavior_(behavior) {}
  // Adds one payload entry; the error says why it is not valid for the behaviour.
  std::optional<std::string> add(std::string_view entry);
  bool match(MatchContext& context, bool may_resolve) const;
  std::size_t size() const { return count_; }
  Behavior behavior() const { return behavior_; }

 private:
  Behavior behavior_;
  std::vector<std::string> domains_;  // "+.x", "*.x", ".x" or exact names, lower case
  std::vector<Cidr> cidrs_;
  std::vector<std::shared_ptr<const Condition>> conditions_;
  std::size_t count_ = 0;
};

class RuleSetLookup {
 public:
  virtual ~RuleSetLookup() = default;
  virtual const RuleSet* find_rule_set(const std::string& name) const = 0;
};

struct RuleSyntax {
  // Whether a rule provider of that name is configured.
  std::function<bool(const std::string&)> rule_set_exists;
};

// Parses one line of `rules`. The error is the part after "error: " in the kernel's message
// ("format invalid", "rule set [x] not found", ...); target names are checked by the caller.
base::Result<Rule, std::string> parse_rule(std::string_view line, const RuleSyntax& syntax);

// Parses a classical rule-set entry ("DOMAIN,example.com" without a target).
base::Result<std::shared_ptr<const Condition>, std::string> parse_classical_entry(
    std::string_view line, const RuleSyntax& syntax);

// True for GEOIP and GEOSITE conditions anywhere in the rule (they need geodata).
bool uses_geoip(const Rule& rule);
bool uses_geosite(const Rule& rule);

}  // namespace quorvine::kernel_standin
