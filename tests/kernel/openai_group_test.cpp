/*
 * Checks how an OpenAI policy turns into one generated proxy group and a block of rules inside a
 * YAML profile. Small helpers build the profile text, the policy and the cost budgets, and a
 * parameterised table feeds them to apply_openai_policy to pin down which nodes become members, in
 * what order, with which group type and warnings. Further tests look at where the group and rules
 * land among existing lists, and at the inputs that are refused. The last tests run the same step
 * through build_effective_config_with_policy, first with substituted cost resolvers and then
 * against expected files on disk.
 */
#include "kernel/openai_group.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/yaml_edit.hpp"
#include "kernel/effective.hpp"

namespace quorvine::effective {
namespace {

namespace yaml = base::yaml;
using models::RoutingMode;
using openai_cost::CostMode;
using openai_cost::ResolvedCosts;

// The macro has to be defined when this source is compiled. The golden test reads its inputs here
// and can also write here.
const std::filesystem::path kFixtures = QUORVINE_KERNEL_FIXTURES;

// Expected when no selected node survives the filters, which leaves REJECT as the group's sole
// entry. The text is compared exactly.
constexpr std::string_view kNoMember =
    "OpenAI 符合地区与预算限制的有效节点为 0 个；托管路径拒绝新请求，请重新生成灾备";
// Expected when the group is a fallback and the manual node is one of its members. A manual node
// outside the members gives a fallback group without this warning.
constexpr std::string_view kManualFallback =
    "增强稳定策略已暂停；原手动节点作为基础 Fallback 优先项，失效时仍可回退";
// The YAML literals in the tests below spell this name out again, so a change here has to be
// repeated there.
constexpr std::string_view kGroup = "🤖 OpenAI 自动灾备";

// Region-eligible nodes, plus one of a region that may not use the API.
const std::string kA = "US A";
const std::string kB = "JP B";
const std::string kC = "SG C";
const std::string kIneligible = "HK D";
// Kept above ten so the upper limit on members shows: with max_nodes at 25 and twelve candidates,
// the expected list stops at ten.
constexpr int kSpareNodes = 12;

std::string spare(int index) {
  return "US " + std::to_string(100 + index);
}

// The name goes between double quotes without escaping, so a name holding a quote or a backslash
// would need handling first. The indent and the closing newline let lines be appended directly
// under "proxies:".
std::string proxy_line(std::string_view name) {
  return "  - {name: \"" + std::string(name) +
         "\", type: ss, server: n.example, port: 443, cipher: aes-128-gcm, password: p}\n";
}

// Nodes kA, kB, kC, the ineligible node and twelve spare eligible ones; a group and a rule.
std::string node_profile() {
  std::string text = "proxies:\n";
  for (const std::string& name : {kA, kB, kC, kIneligible}) {
    text += proxy_line(name);
  }
  for (int i = 0; i < kSpareNodes; ++i) {
    text += proxy_line(spare(i));
  }
  return text + "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n" +
         "rules:\n  - MATCH,Proxy\n";
}

// A parse error is recorded as a non-fatal failure and an empty node is returned, so the calling
// test runs on and may report follow-up failures.
base::yaml::Node read(std::string_view text) {
  auto parsed = yaml::parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : base::yaml::Node();
}

std::string written(const base::yaml::Node& node) {
  auto text = yaml::write(node);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

// An item that is not a string becomes a placeholder instead of being dropped, so sizes and
// positions still match the list in the document.
std::vector<std::string> strings(const base::yaml::Node& list) {
  std::vector<std::string> out;
  for (const base::yaml::Node& item : list) {
    out.emplace_back(yaml::as_string(item).value_or("<not a string>"));
  }
  return out;
}

// Binary mode keeps line endings as they are on disk, which the exact comparison needs. A file
// that cannot be opened reads as an empty string, so a missing expected file shows up as a text
// mismatch.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The order of the names matters, because members are expected in the order in which the policy
// selected them. The default limit of five is larger than the number of distinct names in the
// calls that rely on it.
models::OpenAiPolicy policy_of(std::vector<std::string> selected, std::uint32_t benchmark_version,
                               std::optional<std::string> manual, std::uint8_t max_nodes = 5) {
  models::OpenAiPolicy policy;
  policy.enabled = true;
  policy.benchmark_version = benchmark_version;
  policy.max_nodes = max_nodes;
  policy.manual_node = std::move(manual);
  for (std::string& name : selected) {
    models::OpenAiNodeScore score;
    score.name = std::move(name);
    policy.selected_nodes.push_back(std::move(score));
  }
  return policy;
}

// Node C is listed without a rate, while the spare nodes are not listed at all. The table expects
// both kinds to pass when unknown rates are allowed.
ResolvedCosts value_budget(std::optional<double> max_multiplier, bool allow_unknown) {
  ResolvedCosts costs;
  costs.mode = CostMode::Value;
  costs.max_multiplier = max_multiplier;
  costs.allow_unknown = allow_unknown;
  costs.multipliers = {{kA, 1.0}, {kB, 3.0}, {kC, std::nullopt}};
  return costs;
}

// ---- members, type and warnings ----

// The cost budgets of the table: quality mode, or value mode over A (x1), B (x3) and C (unknown).
enum class Budget : std::uint8_t { Quality, UpToTwo, UpToTwoOrUnknown, NoMaximum };

// Quality returns a default ResolvedCosts, without rates or a maximum set here. The return after
// the switch is reached only by a value outside the enumerators.
ResolvedCosts costs_of(Budget budget) {
  switch (budget) {
    case Budget::Quality:
      return {};
    case Budget::UpToTwo:
      return value_budget(2.0, false);
    case Budget::UpToTwoOrUnknown:
      return value_budget(2.0, true);
    case Budget::NoMaximum:
      return value_budget(std::nullopt, false);
  }
  return {};
}

// The fields up to budget are inputs and the last three are expectations. Their order is fixed by
// row, which fills the struct by position.
struct MemberCase {
  // Also used as the test's name suffix, so it must be unique in the table and made of characters
  // GoogleTest accepts in names.
  const char* name;
  RoutingMode routing;
  std::uint32_t benchmark_version;
  // Skipped names do not use up the limit. With missing, HK D, US A, US A, JP B, SG C and a limit
  // of 2, the first two are passed over, US A is taken once, JP B fills the second place and SG C
  // is never reached.
  std::vector<std::string> selected;
  // Changes the order of members but does not add one: a manual node that was not selected, or
  // that the budget excludes, stays out of the group.
  std::optional<std::string> manual;
  // Effective range is 1 to 10: the table expects 0 to act as 1 and 25 to act as 10.
  std::uint8_t max_nodes;
  // With a maximum of 2 and unknown rates refused, A at 1.0 stays, B at 3.0 is too dear and C has
  // no rate, so A alone remains. Without a maximum B returns, but C still needs unknown rates to
  // be allowed.
  Budget budget;
  std::string_view type;
  std::vector<std::string> members;
  std::vector<std::string_view> warnings;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const MemberCase& c, std::ostream* out) {
  *out << c.name;
}

// Exists so that rows without warnings can leave out the last argument.
MemberCase row(const char* name, RoutingMode routing, std::uint32_t benchmark_version,
               std::vector<std::string> selected, std::optional<std::string> manual,
               std::uint8_t max_nodes, Budget budget, std::string_view type,
               std::vector<std::string> members, std::vector<std::string_view> warnings = {}) {
  return {name,   routing, benchmark_version,  std::move(selected), std::move(manual), max_nodes,
          budget, type,    std::move(members), std::move(warnings)};
}

// Serves as input and as expectation in the same row: twelve names go in and the first ten must
// come out. A count above kSpareNodes would name nodes that the profile does not have.
std::vector<std::string> spares(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(spare(i));
  }
  return names;
}

class OpenAiGroupMembers : public ::testing::TestWithParam<MemberCase> {};

TEST_P(OpenAiGroupMembers, ChoosesMembersTypeAndWarnings) {
  const MemberCase& c = GetParam();
  base::yaml::Node document = read(node_profile());
  config::ProfileSummary summary;
  const models::OpenAiPolicy policy =
      policy_of(c.selected, c.benchmark_version, c.manual, c.max_nodes);
  // The document and the summary are changed in place, so the checks below read both after the
  // call.
  ASSERT_TRUE(apply_openai_policy(document, policy, costs_of(c.budget), c.routing, summary));

  // Index 0 relies on the generated group being put ahead of the profile's own Proxy group.
  const base::yaml::Node group = yaml::find(document, "proxy-groups")[0];
  EXPECT_EQ(yaml::as_string(yaml::find(group, "name")), kGroup);
  EXPECT_EQ(yaml::as_string(yaml::find(group, "type")), c.type);
  EXPECT_EQ(strings(yaml::find(group, "proxies")), c.members);
  EXPECT_EQ(summary.warnings, std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
}

// Present in each select row of the table and absent from each fallback row.
const std::string kReject = "REJECT";
constexpr auto kRule = RoutingMode::Rule;
constexpr auto kGlobal = RoutingMode::Global;

// Rule mode with benchmark version 2 or later gives a select group; another mode or version 1
// gives a fallback group. With no members left, the type is select in either case. A manual node
// that is a member moves to the front, so A, B with manual B becomes B, A. If the manual node is
// not a member, a select group puts REJECT first, while a fallback group keeps its order.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenAiGroupMembers,
    ::testing::Values(row("EnhancedNoManual", kRule, 2, {kA, kB}, {}, 5, Budget::Quality, "select",
                          {kA, kB, kReject}),
                      row("EnhancedManualMember", kRule, 2, {kA, kB}, kB, 5, Budget::Quality,
                          "select", {kB, kA, kReject}),
                      row("EnhancedManualOutsideMembers", kRule, 2, {kA, kB}, kC, 5,
                          Budget::Quality, "select", {kReject, kA, kB}),
                      row("LaterBenchmarkIsEnhancedToo", kRule, 7, {kA, kB}, {}, 5, Budget::Quality,
                          "select", {kA, kB, kReject}),
                      row("GlobalManualMember", kGlobal, 2, {kA, kB}, kB, 5, Budget::Quality,
                          "fallback", {kB, kA}, {kManualFallback}),
                      row("OldBenchmarkManualMember", kRule, 1, {kA, kB}, kB, 5, Budget::Quality,
                          "fallback", {kB, kA}, {kManualFallback}),
                      row("GlobalManualOutsideMembers", kGlobal, 2, {kA, kB}, kC, 5,
                          Budget::Quality, "fallback", {kA, kB}),
                      row("DirectNoManual", RoutingMode::Direct, 2, {kC, kA}, {}, 5,
                          Budget::Quality, "fallback", {kC, kA}),
                      row("NoNodeInRuleMode", kRule, 2, {}, {}, 5, Budget::Quality, "select",
                          {kReject}, {kNoMember}),
                      row("NoQualifyingNodeInGlobalMode", kGlobal, 1, {kIneligible, "missing"}, kA,
                          5, Budget::Quality, "select", {kReject}, {kNoMember}),
                      row("SkipsMissingIneligibleAndRepeatedNodes", kRule, 2,
                          {"missing", kIneligible, kA, kA, kB, kC}, {}, 2, Budget::Quality,
                          "select", {kA, kB, kReject}),
                      row("MaxNodesZeroTakesOne", kRule, 2, {kA, kB}, {}, 0, Budget::Quality,
                          "select", {kA, kReject}),
                      row("MaxNodesAboveTenTakesTen", kGlobal, 2, spares(kSpareNodes), {}, 25,
                          Budget::Quality, "fallback", spares(10)),
                      row("ValueBudgetSkipsDearAndUnknownNodes", kRule, 2, {kA, kB, kC}, {}, 5,
                          Budget::UpToTwo, "select", {kA, kReject}),
                      row("ValueBudgetMayAllowUnknownNodes", kRule, 2, {kA, kB, kC, spare(0)}, {},
                          5, Budget::UpToTwoOrUnknown, "select", {kA, kC, spare(0), kReject}),
                      row("ValueBudgetWithoutMaximumAllowsKnownRates", kRule, 2, {kA, kB, kC}, {},
                          5, Budget::NoMaximum, "select", {kA, kB, kReject}),
                      row("NoMemberWithinBudget", kRule, 2, {kB, kC}, kB, 5, Budget::UpToTwo,
                          "select", {kReject}, {kNoMember})),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the group, the rules and the lists they go into ----

TEST(OpenAiGroup, WritesTheGroupFirstAndTheRulesInFront) {
  // The profile already holds two groups under the generated name, which must both go, and a plain
  // string among the groups, which must stay. A rule is dropped when its last comma-separated
  // field, with blanks trimmed, equals the group name. That removes the MATCH rule and the rule
  // that is just the name. The IP-CIDR rule stays because its last field is no-resolve, and so do
  // the rules that hold the name only as part of a longer field.
  base::yaml::Node document =
      read("proxies:\n" + proxy_line(kA) + proxy_line(kB) +
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [\"🤖 OpenAI 自动灾备\", DIRECT]}\n"
           "  - {name: \"🤖 OpenAI 自动灾备\", type: url-test, proxies: [DIRECT]}\n"
           "  - not a group\n"
           "  - {name: \"🤖 OpenAI 自动灾备\", type: select, proxies: [REJECT]}\n"
           "  - {name: Last, type: select, proxies: [DIRECT]}\n"
           "rules:\n"
           "  - DOMAIN,a.example,Proxy\n"
           "  - \"MATCH ,  🤖 OpenAI 自动灾备\t\"\n"
           "  - IP-CIDR,10.0.0.0/8,🤖 OpenAI 自动灾备,no-resolve\n"
           "  - DOMAIN,🤖 OpenAI 自动灾备.example,DIRECT\n"
           "  - \"🤖 OpenAI 自动灾备\"\n"
           "  - [not, a, rule]\n"
           "  - DOMAIN,b.example,🤖 OpenAI 自动灾备x\n");
  config::ProfileSummary summary;
  ASSERT_TRUE(
      apply_openai_policy(document, policy_of({kA, kB}, 2, {}), {}, RoutingMode::Rule, summary));

  const base::yaml::Node groups = yaml::find(document, "proxy-groups");
  // Comparing the written text also fixes the key order and the health-check values. The reference
  // inside Proxy survives, since only the old group definitions are replaced.
  EXPECT_EQ(written(groups),
            "- name: 🤖 OpenAI 自动灾备\n"
            "  type: select\n"
            "  proxies:\n"
            "    - US A\n"
            "    - JP B\n"
            "    - REJECT\n"
            "  url: https://api.openai.com/v1/models\n"
            "  interval: 300\n"
            "  lazy: false\n"
            "  timeout: 8000\n"
            "  max-failed-times: 2\n"
            "  expected-status: 401\n"
            "  empty-fallback: REJECT\n"
            "- name: Proxy\n"
            "  type: select\n"
            "  proxies:\n"
            "    - \"🤖 OpenAI 自动灾备\"\n"
            "    - DIRECT\n"
            "- not a group\n"
            "- name: Last\n"
            "  type: select\n"
            "  proxies:\n"
            "    - DIRECT\n");

  const std::vector<std::string> rules = strings(yaml::find(document, "rules"));
  // Seven rules went in and two are dropped, leaving five after the fourteen generated ones. This
  // has to be a fatal check, because the iterator arithmetic below needs at least fourteen
  // entries.
  ASSERT_EQ(rules.size(), 14u + 5u);
  const std::vector<std::string> generated(rules.begin(), rules.begin() + 14);
  EXPECT_EQ(generated, openai_rules());
  // The surviving rules keep their relative order, and the nested list shows up as the placeholder
  // from strings.
  EXPECT_EQ(std::vector<std::string>(rules.begin() + 14, rules.end()),
            (std::vector<std::string>{
                "DOMAIN,a.example,Proxy", "IP-CIDR,10.0.0.0/8,🤖 OpenAI 自动灾备,no-resolve",
                "DOMAIN,🤖 OpenAI 自动灾备.example,DIRECT", "<not a string>",
                "DOMAIN,b.example,🤖 OpenAI 自动灾备x"}));
}

TEST(OpenAiGroup, GeneratesSixSuffixRulesThenEightHostRulesForTheGroup) {
  const std::vector<std::string> rules = openai_rules();
  ASSERT_EQ(rules.size(), 14u);
  std::set<std::string> payloads;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string& rule = rules[i];
    const std::size_t first = rule.find(',');
    const std::size_t last = rule.rfind(',');
    // Fails for a rule with a single comma and also for one with none, where both searches return
    // npos. The substr calls below depend on two distinct positions.
    ASSERT_NE(first, last) << rule;
    EXPECT_EQ(rule.substr(0, first), i < 6 ? "DOMAIN-SUFFIX" : "DOMAIN") << rule;
    EXPECT_EQ(rule.substr(last + 1), kGroup) << rule;
    const std::string payload = rule.substr(first + 1, last - first - 1);
    // A blank or a further comma in the middle part would mean that the rule has more than three
    // fields or stray padding.
    EXPECT_EQ(payload.find_first_of(" ,"), std::string::npos) << rule;
    payloads.insert(payload);
  }
  // The set drops repeats, so equal sizes prove that no payload occurs twice.
  EXPECT_EQ(payloads.size(), rules.size());
  EXPECT_TRUE(payloads.contains("openai.com"));
  EXPECT_TRUE(payloads.contains("chatgpt.com"));
}

TEST(OpenAiGroup, CreatesMissingGroupAndRuleLists) {
  // This profile has neither proxy-groups nor rules, so both lists must be created and hold
  // nothing but generated content.
  base::yaml::Node document = read("proxies:\n" + proxy_line(kA));
  config::ProfileSummary summary;
  ASSERT_TRUE(
      apply_openai_policy(document, policy_of({kA}, 2, {}), {}, RoutingMode::Rule, summary));
  const base::yaml::Node groups = yaml::find(document, "proxy-groups");
  ASSERT_TRUE(yaml::is_sequence(groups));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(strings(yaml::find(groups[0], "proxies")), (std::vector<std::string>{kA, "REJECT"}));
  EXPECT_EQ(strings(yaml::find(document, "rules")), openai_rules());
}

TEST(OpenAiGroup, ADisabledPolicyChangesNothing) {
  const std::string text = node_profile();
  base::yaml::Node document = read(text);
  // The baseline is the document written once, not the source text, so formatting differences
  // introduced by the writer do not count as changes.
  const std::string before = written(document);
  models::OpenAiPolicy policy = policy_of({kA, kB}, 2, kB);
  policy.enabled = false;
  config::ProfileSummary summary;
  // Global mode with a selected manual node would produce a warning if the policy were enabled,
  // which gives the empty-warnings check below its meaning.
  ASSERT_TRUE(apply_openai_policy(document, policy, {}, RoutingMode::Global, summary));
  EXPECT_EQ(written(document), before);
  EXPECT_TRUE(summary.warnings.empty());
}

TEST(OpenAiGroup, OffersTheGroupInEveryGlobalGroup) {
  struct Case {
    const char* global;
    std::vector<std::string> expected;
  };
  const std::string group(kGroup);
  // The generated group goes in front of the existing entries, and a missing list is created. When
  // the group is already listed, the order stays as it was, so DIRECT remains first in the third
  // case. The last case shows that custom tags on the name and the list do not prevent the match.
  const Case cases[] = {
      {"{name: GLOBAL, type: select}", {group}},
      {"{name: GLOBAL, type: select, proxies: [DIRECT, REJECT]}", {group, "DIRECT", "REJECT"}},
      {"{name: GLOBAL, type: select, proxies: [DIRECT, \"🤖 OpenAI 自动灾备\"]}",
       {"DIRECT", group}},
      {"{name: !custom GLOBAL, type: select, proxies: !custom [DIRECT]}", {group, "DIRECT"}},
  };
  for (const Case& c : cases) {
    // GLOBAL appears twice with a lowercase namesake between them: both uppercase groups must be
    // changed, and the lowercase one must be left alone because the match is case-sensitive.
    base::yaml::Node document =
        read("proxies:\n" + proxy_line(kA) + "proxy-groups:\n  - " + c.global +
             "\n  - {name: global, type: select, proxies: [DIRECT]}\n  - " + c.global + "\n");
    config::ProfileSummary summary;
    ASSERT_TRUE(
        apply_openai_policy(document, policy_of({kA}, 2, {}), {}, RoutingMode::Global, summary))
        << c.global;
    const base::yaml::Node groups = yaml::find(document, "proxy-groups");
    // Index 0 is the generated group, so the three groups of the profile move to 1, 2 and 3. The
    // check is fatal because the lines below index up to 3.
    ASSERT_EQ(groups.size(), 4u) << c.global;
    EXPECT_EQ(strings(yaml::find(groups[1], "proxies")), c.expected) << c.global;
    EXPECT_EQ(strings(yaml::find(groups[2], "proxies")), std::vector<std::string>{"DIRECT"})
        << c.global;
    EXPECT_EQ(strings(yaml::find(groups[3], "proxies")), c.expected) << c.global;
  }
}

TEST(OpenAiGroup, RefusesListsThatAreNotLists) {
  struct Case {
    std::string tail;
    std::string_view message;
  };
  // The GLOBAL case runs in rule mode like the others, so its proxies list is checked whatever the
  // routing mode. The tagged mapping shows that a custom tag does not let a non-list through.
  const Case cases[] = {
      {"proxy-groups: {Proxy: DIRECT}\n", "proxy-groups 必须是数组"},
      {"proxy-groups:\n  - {name: GLOBAL, type: select, proxies: DIRECT}\n",
       "GLOBAL.proxies 必须是数组"},
      {"rules: MATCH,DIRECT\n", "rules 必须是数组"},
      {"rules: !custom {MATCH: DIRECT}\n", "rules 必须是数组"},
  };
  for (const Case& c : cases) {
    base::yaml::Node document = read("proxies:\n" + proxy_line(kA) + c.tail);
    config::ProfileSummary summary;
    const Status done =
        apply_openai_policy(document, policy_of({kA}, 2, {}), {}, RoutingMode::Rule, summary);
    // Fatal, because the error may only be read when the call has failed.
    ASSERT_FALSE(done) << c.tail;
    EXPECT_EQ(done.error().code(), "CONFIG_ERROR") << c.tail;
    EXPECT_EQ(done.error().text(), c.message) << c.tail;
  }
}

// ---- through the builder ----

class OpenAiGroupBuild : public ::testing::Test {
 protected:
  // The golden test repeats these values because its parameterised fixture does not derive from
  // this class.
  static models::AppSettings ai_settings() {
    models::AppSettings settings;
    settings.mixed_port = 7890;
    settings.controller_port = 9090;
    settings.controller_secret = "test-secret";
    settings.network_mode = models::NetworkMode::Manual;
    settings.proxy_mode = manual_outbound::ProxyMode::Ai;
    return settings;
  }
};

// Steps with the OpenAI step resolving costs through `resolve`.
Steps with_resolver(openai_cost::PreferencesResolver resolve) {
  // Only the OpenAI step is replaced; the other steps keep their defaults.
  Steps steps;
  steps.apply_openai_policy = openai_failover_step(std::move(resolve));
  return steps;
}

TEST_F(OpenAiGroupBuild, ResolvesTheBudgetThroughTheGivenResolver) {
  const std::string text = node_profile();
  models::OpenAiPolicy policy = policy_of({kA, kB, kC}, 2, {});
  policy.cost_preferences = R"({"mode":"value"})";
  int calls = 0;
  // The lambda captures locals by reference, so policy, text and calls must outlive each build
  // that uses these steps.
  const Steps counting = with_resolver(
      [&](std::string_view preferences, std::string_view profile) -> Result<ResolvedCosts> {
        ++calls;
        EXPECT_EQ(preferences, policy.cost_preferences);
        // The resolver must receive the profile text exactly as it was given to the builder.
        EXPECT_EQ(profile, text);
        return value_budget(2.0, false);
      });
  auto built =
      build_effective_config_with_policy(text, ai_settings(), RoutingMode::Rule, &policy, counting);
  ASSERT_TRUE(built) << built.error().display();
  // One build resolves the budget exactly once.
  EXPECT_EQ(calls, 1);
  // The built text is parsed again, so this checks what the builder really wrote. Of the three
  // selected nodes, only A is within the maximum of 2.
  const base::yaml::Node group = yaml::find(read(built->yaml), "proxy-groups")[0];
  EXPECT_EQ(strings(yaml::find(group, "proxies")), (std::vector<std::string>{kA, "REJECT"}));

  const Steps refusing =
      with_resolver([](std::string_view, std::string_view) -> Result<ResolvedCosts> {
        // An explicit return type is needed on the lambda so that the failure converts to the
        // Result the resolver must return. The error has to reach the caller with its text
        // unchanged.
        return fail(AppError::invalid_input("倍率需在 0.01～1000 之间，最多设置 300 个显式节点"));
      });
  auto refused =
      build_effective_config_with_policy(text, ai_settings(), RoutingMode::Rule, &policy, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "倍率需在 0.01～1000 之间，最多设置 300 个显式节点");
}

TEST_F(OpenAiGroupBuild, TheDefaultResolverAllowsEveryNode) {
  models::OpenAiPolicy policy = policy_of({kA, kB, kC}, 2, {});
  // Applied literally, these preferences would exclude all three nodes, since none has a rate and
  // unknown rates are refused. All three are expected, which shows that the default steps do not
  // act on them.
  policy.cost_preferences =
      R"({"revision":3,"mode":"value","maxMultiplier":0.01,"allowUnknown":false,"nodes":{}})";
  auto built = build_effective_config_with_policy(node_profile(), ai_settings(), RoutingMode::Rule,
                                                  &policy, {});
  ASSERT_TRUE(built) << built.error().display();
  const base::yaml::Node group = yaml::find(read(built->yaml), "proxy-groups")[0];
  EXPECT_EQ(strings(yaml::find(group, "proxies")),
            (std::vector<std::string>{kA, kB, kC, "REJECT"}));
}

struct GoldenCase {
  // Names the test and also the fixture pair: the input is the name with .yaml, the expected
  // output the name with .expected.yaml.
  const char* name;
  RoutingMode routing;
  std::uint32_t benchmark_version;
  std::vector<std::string> selected;
  std::optional<std::string> manual;
  std::vector<std::string_view> warnings;
};

void PrintTo(const GoldenCase& c, std::ostream* out) {
  *out << c.name;
}

class OpenAiGroupGolden : public ::testing::TestWithParam<GoldenCase> {};

// Set QUORVINE_UPDATE_GOLDEN=1 to rewrite the expected files from the builder's output. The
// integration test runs the stand-in kernel's test mode on every expected file.
TEST_P(OpenAiGroupGolden, BuildsTheExpectedText) {
  const GoldenCase& c = GetParam();
  const std::string input = read_file(kFixtures / (std::string(c.name) + ".yaml"));
  const std::filesystem::path expected_path = kFixtures / (std::string(c.name) + ".expected.yaml");
  const models::OpenAiPolicy policy = policy_of(c.selected, c.benchmark_version, c.manual);
  models::AppSettings settings;
  settings.mixed_port = 7890;
  settings.controller_port = 9090;
  settings.controller_secret = "test-secret";
  settings.network_mode = models::NetworkMode::Manual;
  settings.proxy_mode = manual_outbound::ProxyMode::Ai;
  auto built =
      build_effective_config_with_policy(input, settings, c.routing, &policy,
                                         with_resolver(&openai_cost::resolve_default_preferences));
  ASSERT_TRUE(built) << built.error().display();
  // Only the presence of the variable counts, so even an empty value or 0 triggers the rewrite.
  if (std::getenv("QUORVINE_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the comparison below reads it back.
    std::ofstream(expected_path, std::ios::binary) << built->yaml;
  }
  EXPECT_EQ(built->yaml, read_file(expected_path));
  // Warnings travel in the summary and not in the YAML text, so they need their own check, also
  // during a rewrite.
  EXPECT_EQ(built->summary.warnings,
            std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
}

// The cases cover a select group in rule mode with a repeated node, a fallback group led by the
// manual node, and a policy whose single selected node does not qualify. Adding a case requires an
// input file of that name, and its expected file can be produced by a rewrite run.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, OpenAiGroupGolden,
    ::testing::Values(
        GoldenCase{"openai_rule",
                   RoutingMode::Rule,
                   2,
                   {"HK D", "US A", "missing", "JP B", "US A"},
                   "JP B",
                   {}},
        GoldenCase{
            "openai_global", RoutingMode::Global, 2, {"US A", "JP B"}, "JP B", {kManualFallback}},
        GoldenCase{"openai_none", RoutingMode::Rule, 2, {"HK D"}, {}, {kNoMember}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvine::effective
