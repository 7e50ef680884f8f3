// The rule engine: which connections each rule kind matches, and which lines it refuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "faults.hpp"
#include "rules.hpp"

namespace quorvine::kernel_standin {
namespace {

// The client's side of a connection to match. The helpers below fill in either `host` or `ip` and
// leave the other empty.
struct Connection {
  std::string host;
  std::string ip;  // empty: the client gave a name
  std::uint16_t port = 443;
  std::uint16_t source_port = 50000;
};

// Stands in for the configured rule sets with a single set, "corp". The returned pointer refers to
// a member, so it is valid only while this object lives; an unknown name gives nullptr.
class FixedRuleSets : public RuleSetLookup {
 public:
  FixedRuleSets() : domains_(RuleSet::Behavior::Domain) {
    // The "+." entry covers names below corp.example, such as mail.corp.example, while the plain
    // entry matches exact.example but not sub.exact.example.
    domains_.add("+.corp.example");
    domains_.add("exact.example");
  }
  const RuleSet* find_rule_set(const std::string& name) const override {
    return name == "corp" ? &domains_ : nullptr;
  }

 private:
  RuleSet domains_;
};

Connection to_name(std::string host, std::uint16_t port = 443, std::uint16_t source_port = 50000) {
  return Connection{std::move(host), "", port, source_port};
}

Connection to_ip(std::string ip, std::uint16_t port = 443) {
  return Connection{"", std::move(ip), port, 50000};
}

// Parses `line` and matches it against the connection; names resolve through a small table.
bool matches(const std::string& line, const Connection& connection) {
  // The parser asks this callback whether a set exists, and matching later fetches it from
  // FixedRuleSets, so both must know the same name, "corp".
  RuleSyntax syntax;
  syntax.rule_set_exists = [](const std::string& name) { return name == "corp"; };
  auto rule = parse_rule(line, syntax);
  EXPECT_TRUE(rule.ok()) << line << ": " << (rule.ok() ? "" : rule.error());
  // EXPECT_TRUE records the failure but does not stop, so this return keeps the code from using a
  // rule that was not parsed.
  if (!rule.ok()) {
    return false;
  }
  Metadata metadata;
  metadata.host = connection.host;
  // For a connection made by name the destination address stays unset, and an IP rule then has to
  // go through the resolver below.
  if (!connection.ip.empty()) {
    metadata.destination_ip = IpAddress::parse(connection.ip);
  }
  metadata.destination_port = connection.port;
  // The fixed loopback source is what the SRC-IP-CIDR case matches against.
  metadata.source_ip = *IpAddress::parse("127.0.0.1");
  metadata.source_port = connection.source_port;
  metadata.inbound_type = "HTTPS";
  static const std::map<std::string, std::string> kNames = {{"intranet.test", "10.1.2.3"}};
  // The context receives this object by pointer, so it must stay alive until match() has returned.
  const FixedRuleSets rule_sets;
  MatchContext context(
      metadata,
      [](const std::string& host) -> std::optional<IpAddress> {
        const auto it = kNames.find(host);
        return it == kNames.end() ? std::nullopt : IpAddress::parse(it->second);
      },
      &rule_sets);
  return rule->condition->match(context);
}

// One rule line, one connection, and whether the rule should match it.
struct MatchCase {
  std::string rule;
  Connection connection;
  bool expected;
};

class KernelStandinRuleMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(KernelStandinRuleMatch, DecidesLikeTheKernel) {
  const MatchCase& c = GetParam();
  // The message prints host and ip side by side because one of them is empty.
  EXPECT_EQ(matches(c.rule, c.connection), c.expected)
      << c.rule << " against " << c.connection.host << c.connection.ip << ":" << c.connection.port;
}

// Many cases come in pairs around a boundary. A suffix matches whole labels, so google.com takes
// mail.google.com but not content-google.com, although that text also ends in google.com. Port
// 8443 falls inside 8000-9000 and 9001 is one past it. SRC-PORT,7777 fails for a connection to
// port 7777 because the source port is then the default 50000. The NOT around OR is false for
// b.test, as the inner OR is true.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KernelStandinRuleMatch,
    ::testing::Values(
        MatchCase{"DOMAIN,Example.com,DIRECT", to_name("example.COM"), true},
        MatchCase{"DOMAIN,example.com,DIRECT", to_name("www.example.com"), false},
        MatchCase{"DOMAIN-SUFFIX,google.com,DIRECT", to_name("google.com"), true},
        MatchCase{"DOMAIN-SUFFIX,google.com,DIRECT", to_name("mail.google.com"), true},
        MatchCase{"DOMAIN-SUFFIX,google.com,DIRECT", to_name("content-google.com"), false},
        MatchCase{"DOMAIN-SUFFIX,google.com,DIRECT", to_ip("142.250.72.14"), false},
        MatchCase{"DOMAIN-KEYWORD,goo,DIRECT", to_name("www.google.com"), true},
        MatchCase{"DOMAIN-WILDCARD,*.example.com,DIRECT", to_name("a.b.example.com"), true},
        MatchCase{"DOMAIN-WILDCARD,*.example.com,DIRECT", to_name("example.com"), false},
        MatchCase{"DOMAIN-WILDCARD,api?.example.com,DIRECT", to_name("api7.example.com"), true},
        MatchCase{"DOMAIN-REGEX,^api\\d{1,3}\\.example\\.com$,DIRECT", to_name("api12.example.com"),
                  true},
        MatchCase{"DOMAIN-REGEX,^api\\d{1,3}\\.example\\.com$,DIRECT", to_name("apix.example.com"),
                  false},
        MatchCase{"IP-CIDR,10.0.0.0/8,DIRECT", to_ip("10.200.0.1"), true},
        MatchCase{"IP-CIDR,10.0.0.0/8,DIRECT", to_ip("11.0.0.1"), false},
        // A name is resolved for IP rules unless the rule says no-resolve.
        MatchCase{"IP-CIDR,10.0.0.0/8,DIRECT", to_name("intranet.test"), true},
        MatchCase{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", to_name("intranet.test"), false},
        MatchCase{"IP-CIDR,10.0.0.0/8,DIRECT", to_name("unknown.test"), false},
        MatchCase{"IP-CIDR6,2001:db8::/32,DIRECT", to_ip("2001:db8::7"), true},
        MatchCase{"IP-CIDR6,2001:db8::/32,DIRECT", to_ip("10.0.0.1"), false},
        MatchCase{"SRC-IP-CIDR,127.0.0.0/8,DIRECT", to_name("a.test"), true},
        MatchCase{"DST-PORT,80/443/8000-9000,DIRECT", to_name("a.test", 8443), true},
        MatchCase{"DST-PORT,80/443/8000-9000,DIRECT", to_name("a.test", 9001), false},
        MatchCase{"SRC-PORT,7777,DIRECT", to_name("a.test", 443, 7777), true},
        MatchCase{"SRC-PORT,7777,DIRECT", to_name("a.test", 7777), false},
        MatchCase{"PROCESS-NAME,curl,DIRECT", to_name("a.test"), false},
        MatchCase{"GEOIP,LAN,DIRECT", to_ip("192.168.1.9"), true},
        MatchCase{"GEOIP,LAN,DIRECT", to_ip("8.8.8.8"), false},
        MatchCase{"GEOIP,CN,DIRECT", to_ip("114.114.114.114"), false},
        MatchCase{"GEOSITE,cn,DIRECT", to_name("baidu.com"), false},
        MatchCase{"NETWORK,tcp,DIRECT", to_name("a.test"), true},
        MatchCase{"NETWORK,udp,DIRECT", to_name("a.test"), false},
        MatchCase{"RULE-SET,corp,DIRECT", to_name("mail.corp.example"), true},
        MatchCase{"RULE-SET,corp,DIRECT", to_name("exact.example"), true},
        MatchCase{"RULE-SET,corp,DIRECT", to_name("sub.exact.example"), false},
        MatchCase{"AND,((DOMAIN-SUFFIX,example.com),(DST-PORT,443)),DIRECT",
                  to_name("a.example.com"), true},
        MatchCase{"AND,((DOMAIN-SUFFIX,example.com),(DST-PORT,80)),DIRECT",
                  to_name("a.example.com"), false},
        MatchCase{"OR,((DST-PORT,80),(DOMAIN,a.test)),DIRECT", to_name("a.test"), true},
        MatchCase{"NOT,((DOMAIN,a.test)),DIRECT", to_name("b.test"), true},
        MatchCase{"NOT,((OR,((DOMAIN,a.test),(DOMAIN,b.test)))),DIRECT", to_name("b.test"), false},
        MatchCase{"MATCH,DIRECT", to_name("anything.test"), true}));

// `error` holds only the start of the expected message, so details that follow it do not matter.
struct RefusedCase {
  std::string rule;
  std::string error;
};

class KernelStandinRuleSyntax : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(KernelStandinRuleSyntax, RefusesMalformedLines) {
  RuleSyntax syntax;
  // No rule set exists here, so RULE-SET,other is refused while parsing, before any connection is
  // matched.
  syntax.rule_set_exists = [](const std::string&) { return false; };
  auto rule = parse_rule(GetParam().rule, syntax);
  ASSERT_FALSE(rule.ok()) << GetParam().rule;
  // With a start position of 0, rfind can match only at the beginning, so the result is 0 exactly
  // when the message starts with the expected text.
  EXPECT_EQ(rule.error().rfind(GetParam().error, 0), 0u) << rule.error();
}

// The values are wrong in different ways: 70000 is above the highest port, 65535; 90-80 runs
// backwards; an IPv4 prefix ends at 32, so /33 is too long. The AND line lacks the outer
// parentheses around its list, and NOT takes a single condition, so two are refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, KernelStandinRuleSyntax,
    ::testing::Values(RefusedCase{"THIS-IS-NOT-A-RULE", "format invalid"},
                      RefusedCase{"DOMAIN,example.com", "format invalid"},
                      RefusedCase{"DOMAIN,,DIRECT", "format invalid"},
                      RefusedCase{"FOO,bar,DIRECT", "unsupported rule type FOO"},
                      RefusedCase{"DST-PORT,70000,DIRECT", "invalid port"},
                      RefusedCase{"DST-PORT,90-80,DIRECT", "invalid port"},
                      RefusedCase{"IP-CIDR,10.0.0.0/33,DIRECT", "netip.ParsePrefix"},
                      RefusedCase{"DOMAIN-REGEX,(unclosed,DIRECT", "error parsing regexp"},
                      RefusedCase{"RULE-SET,other,DIRECT", "rule set [other] not found"},
                      RefusedCase{"AND,(DOMAIN,a),DIRECT", "format invalid"},
                      RefusedCase{"NOT,((DOMAIN,a),(DOMAIN,b)),DIRECT", "format invalid"},
                      RefusedCase{"NETWORK,icmp,DIRECT", "invalid network"}));

TEST(KernelStandinRuleReport, LogicRulesReadLikeTheKernel) {
  // These lines name no rule set, so a default RuleSyntax without the callback is enough.
  auto rule = parse_rule("AND,((DST-PORT,443),(NETWORK,udp)),REJECT", RuleSyntax{});
  ASSERT_TRUE(rule.ok());
  EXPECT_EQ(rule->condition->type_name(), "AND");
  // The payload is rebuilt from the parsed conditions, not copied from the line: DST-PORT becomes
  // DstPort, and the comma between the conditions becomes &&.
  EXPECT_EQ(rule->condition->payload(), "((DstPort,443) && (Network,udp))");
  EXPECT_EQ(rule->target, "REJECT");
  auto negated = parse_rule("NOT,((DOMAIN,a.test)),DIRECT", RuleSyntax{});
  ASSERT_TRUE(negated.ok());
  EXPECT_EQ(negated->condition->payload(), "!((Domain,a.test))");
}

TEST(KernelStandinFaultSwitches, ReadsHttpFaultList) {
  // A semicolon separates the two faults, and a comma separates the settings within one.
  const std::map<std::string, std::string> env = {
      {"MIHOMO_STANDIN_HTTP_FAULTS", "GET /rules=delay:250; PUT /proxies/*=status:402,delay:5"}};
  // read_faults gets its variables through a function shaped like getenv, so the test can supply
  // values without changing the environment of the process.
  auto faults = read_faults([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  ASSERT_TRUE(faults.ok()) << faults.error();
  const HttpFault* slow = faults->http_fault_for("GET", "/rules");
  ASSERT_NE(slow, nullptr);
  EXPECT_EQ(slow->delay, std::chrono::milliseconds(250));
  EXPECT_FALSE(slow->status.has_value());
  // The star stands for the whole rest of the path, including spaces and further slashes.
  const HttpFault* refused = faults->http_fault_for("PUT", "/proxies/My Group/with slash");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 402);
  // The path would fit the second fault, but that one is for PUT, so the method has to match as
  // well.
  EXPECT_EQ(faults->http_fault_for("GET", "/proxies/x"), nullptr);
  // Without a star the path must be equal, so a longer one does not match.
  EXPECT_EQ(faults->http_fault_for("GET", "/rules/extra"), nullptr);
}

// Looking up a fault also uses it up: with times:2 the two matching lookups return it and the
// third returns nullptr. Adding or moving a lookup here therefore changes the later results.
TEST(KernelStandinFaultSwitches, TimesLimitsAFaultToTheFirstMatches) {
  auto faults = read_faults([](const char* name) -> const char* {
    return std::string_view(name) == "MIHOMO_STANDIN_HTTP_FAULTS" ? "GET /rules=delay:9,times:2"
                                                                  : nullptr;
  });
  ASSERT_TRUE(faults.ok()) << faults.error();
  EXPECT_EQ(faults->http_fault_for("GET", "/configs"), nullptr);  // no match, nothing counted
  EXPECT_NE(faults->http_fault_for("GET", "/rules"), nullptr);
  EXPECT_NE(faults->http_fault_for("GET", "/rules"), nullptr);
  EXPECT_EQ(faults->http_fault_for("GET", "/rules"), nullptr);
}

TEST(KernelStandinFaultSwitches, AFaultWithItsSwitchFileAppliesOnlyWhileTheFileExists) {
  // The process id keeps test processes that run at the same time from sharing a switch file.
  const std::filesystem::path switch_file = std::filesystem::temp_directory_path() /
                                            ("standin-fault-switch-" + std::to_string(::getpid()));
  // Clears a file left by an earlier run; removing one that does not exist is not an error.
  std::filesystem::remove(switch_file);
  const std::map<std::string, std::string> env = {
      {"MIHOMO_STANDIN_HTTP_FAULTS", "GET /rules=delay:9"},
      {"MIHOMO_STANDIN_HTTP_FAULTS_WHILE", switch_file.string()}};
  auto faults = read_faults([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  ASSERT_TRUE(faults.ok()) << faults.error();
  // The faults were read once, above, yet the three lookups differ, so the file is checked at each
  // lookup and not when the settings are read.
  EXPECT_EQ(faults->http_fault_for("GET", "/rules"), nullptr);
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the next lookup.
  std::ofstream(switch_file).put('\n');
  EXPECT_NE(faults->http_fault_for("GET", "/rules"), nullptr);
  std::filesystem::remove(switch_file);
  EXPECT_EQ(faults->http_fault_for("GET", "/rules"), nullptr);
}

// Each value breaks its variable in its own way: a fault without settings, a count of zero, a word
// where a number belongs, and two unknown names.
TEST(KernelStandinFaultSwitches, RefusesMalformedValues) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"MIHOMO_STANDIN_HTTP_FAULTS", "GET /rules"},
           {"MIHOMO_STANDIN_HTTP_FAULTS", "GET /rules=times:0"},
           {"MIHOMO_STANDIN_CRASH_AFTER_MS", "soon"},
           {"MIHOMO_STANDIN_CRASH_SIGNAL", "NOPE"},
           {"MIHOMO_STANDIN_VERSION_MODE", "loud"}}) {
    // Only the variable under test has a value and the others read as unset, so the error can come
    // from nothing else.
    auto faults = read_faults(
        [&](const char* asked) -> const char* { return name == asked ? value.c_str() : nullptr; });
    ASSERT_FALSE(faults.ok()) << name;
    // The message must name the variable, so that whoever set it can tell which one to correct.
    EXPECT_NE(faults.error().find(name), std::string::npos) << faults.error();
  }
}

}  // namespace
}  // namespace quorvine::kernel_standin
