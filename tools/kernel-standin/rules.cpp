/*
 * Parses rule lines into trees of conditions and evaluates them against one connection.
 * `parse_rule` separates the target from the rest and gives type, payload and parameters to
 * `build_condition`; logic rules recurse through `parse_classical_entry`, which also reads the
 * entries of classical rule sets. While matching, conditions share a `MatchContext` that remembers
 * the looked-up destination address, so one that resolves the name affects what later ones see.
 * Domain conditions depend on both sides being normalised: payloads when built, the host at each
 * match.
 */
#include "rules.hpp"

#include <algorithm>
#include <utility>

#include "regex.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

using ConditionPtr = std::shared_ptr<const Condition>;
using ConditionResult = base::Result<ConditionPtr, std::string>;

constexpr std::string_view kFormatInvalid = "format invalid";
constexpr std::int64_t kMaxPort = 65535;

// Brings names to one form for comparison: "Example.COM." becomes "example.com". A name made only
// of dots becomes empty, which domain conditions treat as no host.
std::string lower_host(std::string_view host) {
  std::string out = ascii_lower(host);
  while (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  return out;
}

// Matches on label boundaries: "a.example.com" has suffix "example.com", but "badexample.com" does
// not, since the character before the suffix is not a dot. The size test comes first so that the
// index cannot run below zero.
bool suffix_match(std::string_view host, std::string_view suffix) {
  return host == suffix || (host.size() > suffix.size() && host.ends_with(suffix) &&
                            host[host.size() - suffix.size() - 1] == '.');
}

// A condition on the destination host name; never matches connections made to an address.
class DomainCondition : public Condition {
 public:
  enum class Kind { Exact, Suffix, Keyword, Wildcard };
  // Expects a payload already lowered by `build_condition`, because `match` lowers only the host.
  DomainCondition(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  bool match(MatchContext& context) const override {
    const std::string host = lower_host(context.metadata().host);
    if (host.empty()) {
      return false;
    }
    switch (kind_) {
      case Kind::Exact:
        return host == payload_;
      case Kind::Suffix:
        return suffix_match(host, payload_);
      case Kind::Keyword:
        return host.find(payload_) != std::string::npos;
      case Kind::Wildcard:
        return wildcard_match(payload_, host);
    }
    return false;
  }
  std::string type_name() const override {
    switch (kind_) {
      case Kind::Exact:
        return "Domain";
      case Kind::Suffix:
        return "DomainSuffix";
      case Kind::Keyword:
        return "DomainKeyword";
      case Kind::Wildcard:
        return "DomainWildcard";
    }
    return "Domain";
  }
  std::string payload() const override { return payload_; }

 private:
  Kind kind_;
  std::string payload_;
};

// Searches the lowered host with the pattern as written. The pattern itself is not lowered, since
// that would change its meaning, for example turning \D into \d.
class DomainRegexCondition : public Condition {
 public:
  explicit DomainRegexCondition(std::shared_ptr<const Regex> regex) : regex_(std::move(regex)) {}
  bool match(MatchContext& context) const override {
    const std::string host = lower_host(context.metadata().host);
    return !host.empty() && regex_->search(host);
  }
  std::string type_name() const override { return "DomainRegex"; }
  std::string payload() const override { return regex_->pattern(); }

 private:
  std::shared_ptr<const Regex> regex_;
};

// Tests the source address, or the destination address, which may need a name lookup. On the
// source side `no_resolve_` plays no part.
class CidrCondition : public Condition {
 public:
  CidrCondition(Cidr cidr, std::string payload, bool source, bool no_resolve)
      : cidr_(cidr), payload_(std::move(payload)), source_(source), no_resolve_(no_resolve) {}
  bool match(MatchContext& context) const override {
    if (source_) {
      return cidr_.contains(context.metadata().source_ip);
    }
    // With no-resolve, an address already known to the context still counts; only a new lookup is
    // ruled out. Without an address the condition does not match.
    const auto address = context.destination_ip(!no_resolve_);
    return address && cidr_.contains(*address);
  }
  std::string type_name() const override { return source_ ? "SrcIPCIDR" : "IPCIDR"; }
  std::string payload() const override { return payload_; }

 private:
  Cidr cidr_;
  std::string payload_;
  bool source_;
  bool no_resolve_;
};

// GEOIP without geodata: only the code LAN (private and loopback ranges) can match.
class GeoIpCondition : public Condition {
 public:
  GeoIpCondition(std::string code, bool no_resolve)
      : code_(std::move(code)), no_resolve_(no_resolve) {}
  bool match(MatchContext& context) const override {
    // The code is checked before the address, so other codes never cause a name lookup.
    if (!iequals(code_, "LAN")) {
      return false;
    }
    const auto address = context.destination_ip(!no_resolve_);
    return address && address->is_lan();
  }
  std::string type_name() const override { return "GeoIP"; }
  std::string payload() const override { return code_; }

 private:
  std::string code_;
  bool no_resolve_;
};

// A rule kind the stand-in accepts but has no data for (GEOSITE, PROCESS-NAME, UID, ...).
class InertCondition : public Condition {
 public:
  InertCondition(std::string type, std::string payload)
      : type_(std::move(type)), payload_(std::move(payload)) {}
  // Inside a NOT this false becomes true, so negating an inert rule matches every connection.
  bool match(MatchContext&) const override { return false; }
  std::string type_name() const override { return type_; }
  std::string payload() const override { return payload_; }

 private:
  std::string type_;
  std::string payload_;
};

class PortCondition : public Condition {
 public:
  enum class Which { Destination, Source, Inbound };
  PortCondition(Which which, std::vector<std::pair<int, int>> ranges, std::string payload)
      : which_(which), ranges_(std::move(ranges)), payload_(std::move(payload)) {}
  bool match(MatchContext& context) const override {
    const Metadata& metadata = context.metadata();
    const int port = which_ == Which::Destination ? metadata.destination_port
                     : which_ == Which::Source    ? metadata.source_port
                                                  : metadata.inbound_port;
    // Both ends of a range are included, and a single port is stored as a range with equal ends.
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const auto& range) {
      return port >= range.first && port <= range.second;
    });
  }
  std::string type_name() const override {
    return which_ == Which::Destination ? "DstPort"
           : which_ == Which::Source    ? "SrcPort"
                                        : "InPort";
  }
  std::string payload() const override { return payload_; }

 private:
  Which which_;
  std::vector<std::pair<int, int>> ranges_;
  std::string payload_;
};

class NetworkCondition : public Condition {
 public:
  explicit NetworkCondition(std::string network) : network_(std::move(network)) {}
  bool match(MatchContext& context) const override {
    return iequals(context.metadata().network, network_);
  }
  std::string type_name() const override { return "Network"; }
  std::string payload() const override { return network_; }

 private:
  std::string network_;
};

class InTypeCondition : public Condition {
 public:
  InTypeCondition(std::vector<std::string> types, std::string payload)
      : types_(std::move(types)), payload_(std::move(payload)) {}
  bool match(MatchContext& context) const override {
    const std::string inbound = ascii_upper(context.metadata().inbound_type);
    // `types_` is upper-cased when built, so only the inbound type needs converting here. "SOCKS"
    // stands for the whole family and accepts "SOCKS5", while "SOCKS5" accepts only itself.
    return std::any_of(types_.begin(), types_.end(), [&](const std::string& type) {
      return type == inbound || (type == "SOCKS" && inbound.starts_with("SOCKS"));
    });
  }
  std::string type_name() const override { return "InType"; }
  std::string payload() const override { return payload_; }

 private:
  std::vector<std::string> types_;
  std::string payload_;
};

// Keeps the set's name rather than a pointer and looks it up at each match, so the condition uses
// whichever set the context offers under that name at that moment. A missing set means no match.
class RuleSetCondition : public Condition {
 public:
  RuleSetCondition(std::string name, bool no_resolve)
      : name_(std::move(name)), no_resolve_(no_resolve) {}
  bool match(MatchContext& context) const override {
    if (context.rule_sets() == nullptr) {
      return false;
    }
    const RuleSet* set = context.rule_sets()->find_rule_set(name_);
    return set != nullptr && set->match(context, !no_resolve_);
  }
  std::string type_name() const override { return "RuleSet"; }
  std::string payload() const override { return name_; }

 private:
  std::string name_;
  bool no_resolve_;
};

// Combines sub-conditions. AND and OR stop at the first part that decides the result, so the order
// of parts matters: a cheap test placed before an IP condition can spare a name lookup.
class LogicCondition : public Condition {
 public:
  enum class Op { And, Or, Not };
  LogicCondition(Op op, std::vector<ConditionPtr> parts) : op_(op), parts_(std::move(parts)) {}
  bool match(MatchContext& context) const override {
    switch (op_) {
      case Op::And:
        return std::all_of(parts_.begin(), parts_.end(),
                           [&](const ConditionPtr& part) { return part->match(context); });
      case Op::Or:
        return std::any_of(parts_.begin(), parts_.end(),
                           [&](const ConditionPtr& part) { return part->match(context); });
      case Op::Not:
        // Relies on there being a part; `build_logic` refuses a NOT that does not have exactly
        // one.
        return !parts_.front()->match(context);
    }
    return false;
  }
  std::string type_name() const override {
    return op_ == Op::And ? "AND" : op_ == Op::Or ? "OR" : "NOT";
  }
  // The kernel's rendering: ((DstPort,443) && (Network,udp)), !((Domain,x)).
  std::string payload() const override {
    std::string joined;
    const std::string separator = op_ == Op::And ? " && " : " || ";
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) {
        joined += separator;
      }
      joined += "(" + parts_[i]->type_name() + "," + parts_[i]->payload() + ")";
    }
    return op_ == Op::Not ? "!(" + joined + ")" : "(" + joined + ")";
  }

 private:
  Op op_;
  std::vector<ConditionPtr> parts_;
};

class MatchAll : public Condition {
 public:
  bool match(MatchContext&) const override { return true; }
  std::string type_name() const override { return "Match"; }
  std::string payload() const override { return ""; }
};

// Reads ports and ranges separated by slashes: "80/8000-9000" gives (80,80) and (8000,9000). One
// bad part rejects the whole payload.
std::optional<std::vector<std::pair<int, int>>> parse_port_ranges(std::string_view payload) {
  std::vector<std::pair<int, int>> ranges;
  for (std::string_view part : split(payload, '/')) {
    part = trim(part);
    const auto dash = part.find('-');
    const auto first = parse_integer(part.substr(0, dash));
    // Without a dash, `part.substr(0, dash)` above has taken the whole part, so the single port
    // serves as both ends.
    const auto last = dash == std::string_view::npos ? first : parse_integer(part.substr(dash + 1));
    // Checking the lower end against 0, the upper end against 65535 and their order keeps both in
    // range, so the casts to int below lose nothing.
    if (!first || !last || *first < 0 || *last > kMaxPort || *first > *last) {
      return std::nullopt;
    }
    ranges.emplace_back(static_cast<int>(*first), static_cast<int>(*last));
  }
  return ranges;
}

// Splits "((A,x),(NOT,((B,y))))" into its top-level parenthesised parts: "A,x" and "NOT,((B,y))".
std::optional<std::vector<std::string_view>> split_logic_payload(std::string_view payload) {
  payload = trim(payload);
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') {
    return std::nullopt;
  }
  // Drops the outer pair of parentheses, so each part must bring its own. "((A,x))" leaves "(A,x)"
  // and is accepted, while "(A,x)" leaves "A,x" and is refused below.
  const std::string_view inner = payload.substr(1, payload.size() - 2);
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < inner.size()) {
    while (pos < inner.size() && (inner[pos] == ' ' || inner[pos] == ',')) {
      ++pos;
    }
    if (pos >= inner.size()) {
      break;
    }
    if (inner[pos] != '(') {
      return std::nullopt;
    }
    int depth = 0;
    const std::size_t start = pos;
    // Walks to the parenthesis that closes this part. In "(NOT,((B,y)))" the depth rises to 3 and
    // only the last ")" brings it back to 0, so nested parts stay whole for the recursive parse.
    // The decrement sits in the condition and runs for each ")".
    for (; pos < inner.size(); ++pos) {
      if (inner[pos] == '(') {
        ++depth;
      } else if (inner[pos] == ')' && --depth == 0) {
        break;
      }
    }
    // The text ended before the part was closed.
    if (depth != 0) {
      return std::nullopt;
    }
    // `start` and `pos` are on the part's own parentheses, which are left out. For "(A,x)" they
    // are 0 and 4, giving the three characters "A,x".
    parts.push_back(inner.substr(start + 1, pos - start - 1));
    ++pos;
  }
  if (parts.empty()) {
    return std::nullopt;
  }
  return parts;
}

bool has_param(const std::vector<std::string_view>& params, std::string_view name) {
  return std::any_of(params.begin(), params.end(),
                     [&](std::string_view param) { return iequals(trim(param), name); });
}

ConditionResult build_condition(const std::string& type, std::string_view payload,
                                const std::vector<std::string_view>& params,
                                const RuleSyntax& syntax);

// Parses each part as an entry without a target and fails on the first bad one. Parts may be logic
// rules themselves; each level strips parentheses, so the recursion ends.
ConditionResult build_logic(LogicCondition::Op op, std::string_view payload,
                            const RuleSyntax& syntax) {
  const auto parts = split_logic_payload(payload);
  if (!parts || (op == LogicCondition::Op::Not && parts->size() != 1)) {
    return base::fail(std::string(kFormatInvalid));
  }
  std::vector<ConditionPtr> conditions;
  for (std::string_view part : *parts) {
    auto condition = parse_classical_entry(part, syntax);
    if (!condition) {
      return base::fail(condition.error());
    }
    conditions.push_back(std::move(*condition));
  }
  return ConditionPtr(std::make_shared<LogicCondition>(op, std::move(conditions)));
}

// Chooses the condition for an upper-case type name, which both parsers supply. Errors come back
// as text, and a type that is neither handled nor listed as inert is refused.
ConditionResult build_condition(const std::string& type, std::string_view payload,
                                const std::vector<std::string_view>& params,
                                const RuleSyntax& syntax) {
  const std::string text(trim(payload));
  const bool no_resolve = has_param(params, "no-resolve");
  const bool source = has_param(params, "src");
  using DomainKind = DomainCondition::Kind;
  if (type == "MATCH") {
    return ConditionPtr(std::make_shared<MatchAll>());
  }
  if (type == "AND") {
    return build_logic(LogicCondition::Op::And, payload, syntax);
  }
  if (type == "OR") {
    return build_logic(LogicCondition::Op::Or, payload, syntax);
  }
  if (type == "NOT") {
    return build_logic(LogicCondition::Op::Not, payload, syntax);
  }
  // Placed after MATCH, which has no payload, and the logic types, which check their own.
  // Everything below can count on non-empty text, so "DOMAIN,,DIRECT" is refused here.
  if (text.empty()) {
    return base::fail(std::string(kFormatInvalid));
  }
  if (type == "DOMAIN") {
    return ConditionPtr(std::make_shared<DomainCondition>(DomainKind::Exact, lower_host(text)));
  }
  if (type == "DOMAIN-SUFFIX") {
    return ConditionPtr(std::make_shared<DomainCondition>(DomainKind::Suffix, lower_host(text)));
  }
  if (type == "DOMAIN-KEYWORD") {
    // Lowered without removing trailing dots, because a keyword is a fragment: "ads." must keep
    // its dot to differ from "ads".
    return ConditionPtr(std::make_shared<DomainCondition>(DomainKind::Keyword, ascii_lower(text)));
  }
  if (type == "DOMAIN-WILDCARD") {
    return ConditionPtr(std::make_shared<DomainCondition>(DomainKind::Wildcard, lower_host(text)));
  }
  if (type == "DOMAIN-REGEX") {
    auto regex = Regex::compile(text);
    if (!regex) {
      return base::fail(regex.error());
    }
    return ConditionPtr(std::make_shared<DomainRegexCondition>(std::move(*regex)));
  }
  if (type == "IP-CIDR" || type == "IP-CIDR6" || type == "SRC-IP-CIDR") {
    const auto cidr = Cidr::parse(text);
    if (!cidr) {
      return base::fail("netip.ParsePrefix(\"" + text + "\"): invalid prefix");
    }
    // Either the SRC-IP-CIDR type or a "src" parameter selects the source address. The text is
    // kept as written for display.
    return ConditionPtr(
        std::make_shared<CidrCondition>(*cidr, text, source || type == "SRC-IP-CIDR", no_resolve));
  }
  if (type == "GEOIP") {
    return ConditionPtr(std::make_shared<GeoIpCondition>(ascii_upper(text), no_resolve));
  }
  if (type == "DST-PORT" || type == "SRC-PORT" || type == "IN-PORT") {
    auto ranges = parse_port_ranges(text);
    if (!ranges) {
      return base::fail("invalid port: " + text);
    }
    const auto which = type == "DST-PORT"   ? PortCondition::Which::Destination
                       : type == "SRC-PORT" ? PortCondition::Which::Source
                                            : PortCondition::Which::Inbound;
    return ConditionPtr(std::make_shared<PortCondition>(which, std::move(*ranges), text));
  }
  if (type == "NETWORK") {
    const std::string network = ascii_lower(text);
    if (network != "tcp" && network != "udp") {
      return base::fail("invalid network: " + text);
    }
    return ConditionPtr(std::make_shared<NetworkCondition>(network));
  }
  if (type == "IN-TYPE") {
    std::vector<std::string> types;
    for (std::string_view part : split(text, '/')) {
      types.push_back(ascii_upper(trim(part)));
    }
    return ConditionPtr(std::make_shared<InTypeCondition>(std::move(types), text));
  }
  if (type == "RULE-SET") {
    // The name is checked while parsing, so a misspelt set fails here instead of silently never
    // matching. Without a `rule_set_exists` callback, every RULE-SET is refused.
    if (!syntax.rule_set_exists || !syntax.rule_set_exists(text)) {
      return base::fail("rule set [" + text + "] not found");
    }
    return ConditionPtr(std::make_shared<RuleSetCondition>(text, no_resolve));
  }
  // Maps accepted types that never match to the names they are shown under. Adding a type here
  // makes its rules parse without giving them any effect.
  static const std::map<std::string, std::string, std::less<>> kInert = {
      {"GEOSITE", "GeoSite"},
      {"PROCESS-NAME", "Process"},
      {"PROCESS-PATH", "ProcessPath"},
      {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
      {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
      {"PROCESS-NAME-WILDCARD", "ProcessNameWildcard"},
      {"PROCESS-PATH-WILDCARD", "ProcessPathWildcard"},
      {"IP-SUFFIX", "IPSuffix"},
      {"IP-ASN", "IPASN"},
      {"SRC-GEOIP", "SrcGeoIP"},
      {"SRC-IP-ASN", "SrcIPASN"},
      {"SRC-IP-SUFFIX", "SrcIPSuffix"},
      {"IN-USER", "InUser"},
      {"IN-NAME", "InName"},
      {"UID", "Uid"},
      {"DSCP", "DSCP"},
  };
  if (const auto it = kInert.find(type); it != kInert.end()) {
    return ConditionPtr(std::make_shared<InertCondition>(it->second, text));
  }
  return base::fail("unsupported rule type " + type);
}

// Types whose payload may contain commas of its own, in nested rules or in a regex quantifier such
// as {1,3}. Splitting these at each comma would cut the payload apart, so they take no parameters.
bool takes_whole_payload(std::string_view type) {
  return type == "AND" || type == "OR" || type == "NOT" || type == "DOMAIN-REGEX" ||
         type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX";
}

// Type names found where a rule or sub-rule begins: at the start and right after '('.
std::vector<std::string> condition_types(std::string_view text) {
  std::vector<std::string> types;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find_first_of(",()", start);
    types.push_back(ascii_upper(trim(text.substr(start, end - start))));
    const auto open = text.find('(', start);
    if (open == std::string_view::npos) {
      break;
    }
    // Skips a run of parentheses to reach the next name. "AND,((GEOIP,CN),(NETWORK,udp)),PROXY"
    // yields AND, GEOIP and NETWORK, but not CN or PROXY, which follow commas.
    start = open + 1;
    while (start < text.size() && text[start] == '(') {
      ++start;
    }
  }
  return types;
}

}  // namespace

// Returns the known address or looks the host up at most once per context. A found address is
// stored in the metadata, so later conditions see it even with no-resolve; the order of rules can
// therefore change the outcome.
std::optional<IpAddress> MatchContext::destination_ip(bool may_resolve) {
  if (metadata_.destination_ip) {
    return metadata_.destination_ip;
  }
  if (!may_resolve || resolve_tried_ || metadata_.host.empty() || !resolver_) {
    return std::nullopt;
  }
  // Set before the lookup so that a failed one is not repeated by every later IP condition.
  resolve_tried_ = true;
  metadata_.destination_ip = resolver_(metadata_.host);
  return metadata_.destination_ip;
}

// Adds one entry in the form the set's behaviour calls for. Nothing is returned both for an added
// entry and for a skipped blank or "#" line; only a refused entry gives an error text. Skipped and
// refused entries are not counted.
std::optional<std::string> RuleSet::add(std::string_view entry) {
  entry = trim(entry);
  if (entry.empty() || entry.front() == '#') {
    return std::nullopt;
  }
  switch (behavior_) {
    case Behavior::Domain:
      domains_.push_back(lower_host(entry));
      break;
    case Behavior::IpCidr: {
      const auto cidr = Cidr::parse(entry);
      if (!cidr) {
        return "invalid ip cidr: " + std::string(entry);
      }
      cidrs_.push_back(*cidr);
      break;
    }
    case Behavior::Classical: {
      // Entries are parsed with a default `RuleSyntax`, so they are not checked against the rule
      // sets known to whoever loads this one.
      auto condition = parse_classical_entry(entry, RuleSyntax{});
      if (!condition) {
        return condition.error();
      }
      conditions_.push_back(std::move(*condition));
      break;
    }
  }
  ++count_;
  return std::nullopt;
}

// `may_resolve` matters only to IP sets. Classical entries follow their own no-resolve parameters,
// and domain sets never need an address.
bool RuleSet::match(MatchContext& context, bool may_resolve) const {
  switch (behavior_) {
    case Behavior::Domain: {
      const std::string host = lower_host(context.metadata().host);
      if (host.empty()) {
        return false;
      }
      return std::any_of(domains_.begin(), domains_.end(), [&](const std::string& pattern) {
        // The "+." form must be tested first and includes the bare domain: "+.example.com" matches
        // both "example.com" and "a.example.com". The "." form below matches only the second, as
        // its dot has to be present in the host.
        if (pattern.starts_with("+.")) {
          return suffix_match(host, std::string_view(pattern).substr(2));
        }
        if (pattern.starts_with(".")) {
          return host.ends_with(pattern);
        }
        if (pattern.find_first_of("*?") != std::string::npos) {
          return wildcard_match(pattern, host);
        }
        return host == pattern;
      });
    }
    case Behavior::IpCidr: {
      const auto address = context.destination_ip(may_resolve);
      return address && std::any_of(cidrs_.begin(), cidrs_.end(),
                                    [&](const Cidr& cidr) { return cidr.contains(*address); });
    }
    case Behavior::Classical:
      return std::any_of(conditions_.begin(), conditions_.end(),
                         [&](const ConditionPtr& condition) { return condition->match(context); });
  }
  return false;
}

base::Result<Rule, std::string> parse_rule(std::string_view line, const RuleSyntax& syntax) {
  const std::vector<std::string_view> items = split(line, ',');
  if (items.size() < 2) {
    return base::fail(std::string(kFormatInvalid));
  }
  const std::string type = ascii_upper(trim(items[0]));
  Rule rule;
  // The original line is kept because `uses_geoip` and `uses_geosite` scan it later.
  rule.text = std::string(line);
  std::string_view payload;
  std::vector<std::string_view> params;
  // Only MATCH may go without a payload, as in "MATCH,DIRECT".
  if (items.size() == 2) {
    if (type != "MATCH") {
      return base::fail(std::string(kFormatInvalid));
    }
    rule.target = std::string(trim(items[1]));
  } else if (takes_whole_payload(type)) {
    // The payload is everything between the first and last comma.
    // "AND,((DST-PORT,443),(NETWORK,udp)),REJECT" gives "((DST-PORT,443),(NETWORK,udp))" and
    // target "REJECT". At least three items are present here, so the two commas differ.
    const auto first = line.find(',');
    const auto last = line.rfind(',');
    payload = line.substr(first + 1, last - first - 1);
    rule.target = std::string(trim(line.substr(last + 1)));
  } else {
    payload = items[1];
    rule.target = std::string(trim(items[2]));
    params.assign(items.begin() + 3, items.end());
  }
  if (rule.target.empty()) {
    return base::fail(std::string(kFormatInvalid));
  }
  auto condition = build_condition(type, payload, params, syntax);
  if (!condition) {
    return base::fail(condition.error());
  }
  rule.condition = std::move(*condition);
  return rule;
}

// Reads an entry that has no target, such as "DOMAIN-SUFFIX,example.com", so everything after the
// payload is a parameter. It serves classical rule sets and the parts of logic rules.
base::Result<std::shared_ptr<const Condition>, std::string> parse_classical_entry(
    std::string_view line, const RuleSyntax& syntax) {
  line = trim(line);
  const auto comma = line.find(',');
  if (comma == std::string_view::npos) {
    return base::fail(std::string(kFormatInvalid));
  }
  const std::string type = ascii_upper(trim(line.substr(0, comma)));
  // A catch-all makes sense only as a complete rule, so it is refused inside sets and logic rules.
  if (type == "MATCH") {
    return base::fail(std::string(kFormatInvalid));
  }
  std::string_view payload = line.substr(comma + 1);
  std::vector<std::string_view> params;
  if (!takes_whole_payload(type)) {
    std::vector<std::string_view> items = split(payload, ',');
    payload = items[0];
    params.assign(items.begin() + 1, items.end());
  }
  return build_condition(type, payload, params, syntax);
}

// Works on the text because a built condition does not expose its nested parts. The comparison is
// exact, so SRC-GEOIP does not count, while a GEOIP nested in a logic rule does.
bool uses_geoip(const Rule& rule) {
  const auto types = condition_types(rule.text);
  return std::find(types.begin(), types.end(), "GEOIP") != types.end();
}

bool uses_geosite(const Rule& rule) {
  const auto types = condition_types(rule.text);
  return std::find(types.begin(), types.end(), "GEOSITE") != types.end();
}

}  // namespace quorvine::kernel_standin
