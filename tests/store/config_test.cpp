/*
 * Checks how a Mihomo YAML profile is summarised, refused and reported to the user. Two tables
 * feed texts to inspect_profile, one expecting a summary and the other an error text, while
 * separate tests read single fields and classify node names. The last test calls
 * inspect_mihomo_yaml, which turns a refusal into an error record and a journal entry, so the
 * journal has to exist before the call. Expected texts are compared literally, so new wording in
 * the checked code has to be repeated here.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "store/app_log.hpp"
#include "store/config.hpp"
#include "support/hostile_yaml.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::config {
namespace {

using Strings = std::vector<std::string>;

using test::repeat;

// Unwraps the result for tests that expect success. A failure is recorded without ending the test,
// and the caller gets a default summary, so its comparisons still run on a real object.
ProfileSummary inspect(const std::string& text) {
  auto summary = inspect_profile(text);
  // GoogleTest evaluates the streamed part only when the expectation fails, so error() is not
  // touched on a successful result.
  EXPECT_TRUE(summary) << summary.error();
  return summary ? std::move(summary).value() : ProfileSummary{};
}

TEST(InspectProfile, SummarisesAFullProfileInItsJsonForm) {
  const ProfileSummary summary = inspect(R"(
mixed-port: 7890
dns: {enable: true}
tun: {enable: false}
proxies:
  - {name: a, type: ss, server: a.example, port: 1}
  - {name: b, type: vmess, server: b.example, port: 2}
  - {name: c, type: ss, server: c.example, port: 3}
proxy-groups:
  - {name: G, type: url-test, proxies: [a, b]}
proxy-providers: {p1: {type: http}, p2: {type: file}}
rule-providers: {r: {type: http}}
rules: ['MATCH,G', 'DOMAIN,x,DIRECT']
)");
  // Comparing the whole JSON text fixes the key names, their order, and that empty lists are
  // written as []. tunConfigured is true although the profile says enable: false, because the flag
  // tells that the key is there, not that the feature is on.
  EXPECT_EQ(record::write_compact(summary),
            R"({"format":"clash-meta/mihomo-yaml","nodeCount":3,"proxyGroupCount":1,)"
            R"("proxyProviderCount":2,"ruleCount":2,"ruleProviderCount":1,"dnsConfigured":true,)"
            R"("tunConfigured":true,"nodeProtocols":["ss","vmess"],"proxyGroupTypes":["url-test"],)"
            R"("unsupportedGroupTypes":[],"warnings":[]})");
}

// The two flags come last and default to false, so a row spells them out just when its text has a
// dns or tun key.
struct Case {
  std::string name;
  std::string text;
  std::uint64_t node_count;
  Strings protocols;
  Strings group_types;
  Strings unsupported;
  Strings warnings;
  bool dns = false;
  bool tun = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be shown as raw bytes.
void PrintTo(const Case& value, std::ostream* out) {
  *out << value.name;
}

class InspectCases : public testing::TestWithParam<Case> {};

TEST_P(InspectCases, CountsListsAndWarnings) {
  const Case& c = GetParam();
  const ProfileSummary summary = inspect(c.text);
  EXPECT_EQ(summary.node_count, c.node_count);
  // The lists are expected sorted and without duplicates: a trojan node followed by an ss node
  // gives ss, trojan.
  EXPECT_EQ(summary.node_protocols, c.protocols);
  EXPECT_EQ(summary.proxy_group_types, c.group_types);
  EXPECT_EQ(summary.unsupported_group_types, c.unsupported);
  // Order matters here too. Items are numbered from 1, and an item missing several fields gets one
  // warning for each, in the order name, server, port, type.
  EXPECT_EQ(summary.warnings, c.warnings);
  EXPECT_EQ(summary.dns_configured, c.dns);
  EXPECT_EQ(summary.tun_configured, c.tun);
}

const std::string kNode = "{name: n, server: s, port: 1, type: ss}";

// The rows separate absent, null and wrongly typed values. A null name counts as present, but a
// numeric type counts as missing; dns: null still sets its flag. Items that are not mappings are
// warned about and still counted, so [1, {type: ss}] has two nodes. In the row with seven groups,
// item 5 is a number and item 6 has no type; relay occurs twice but is listed once, and the empty
// type sorts first, which leaves nothing before the first comma of the joined warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, InspectCases,
    testing::Values(
        Case{"ItemsThatAreNotNodes",
             "proxies: [1, {type: ss}]\n",
             2,
             {"ss"},
             {},
             {},
             {"节点 1 不是对象", "节点 2 缺少 name", "节点 2 缺少 server", "节点 2 缺少 port"}},
        Case{"NullNameCountsAsPresent",
             "proxies: [{name: null, server: s, port: 1, type: ss}]\n",
             1,
             {"ss"},
             {},
             {},
             {}},
        Case{"NumericOrMissingType",
             "proxies: [{name: n, server: s, port: 1, type: 5}, {name: n, server: s, port: 1}]\n",
             2,
             {},
             {},
             {},
             {"节点 1 缺少 type", "节点 2 缺少 type"}},
        Case{"QuotedNumberAndEmptyTypeAreTexts",
             "proxies: [{name: n, server: s, port: 1, type: '5'}, "
             "{name: n, server: s, port: 1, type: ''}]\n",
             2,
             {"", "5"},
             {},
             {},
             {}},
        Case{"UnsupportedGroupsSortedAndWarnedOnce",
             "proxies: [" + kNode +
                 "]\nproxy-groups: [{type: select}, {type: relay}, {type: load-balance}, "
                 "{type: relay}, 7, {name: x}, {type: ''}]\n",
             1,
             {"ss"},
             {"", "load-balance", "relay", "select"},
             {"", "load-balance", "relay"},
             {"代理组 5 不是对象", "代理组 6 缺少 type",
              "存在尚未纳入第一版 UI 的代理组类型: , load-balance, relay"}},
        Case{"ProvidersInsteadOfNodes", "proxy-providers: {p: {type: http}}\n", 0, {}, {}, {}, {}},
        Case{"NeitherNodesNorProviders",
             "proxies: {a: 1}\nproxy-providers: [1]\ndns: null\n",
             0,
             {},
             {},
             {},
             {"配置中没有 proxies 或 proxy-providers"},
             true},
        Case{"ScriptAndController",
             "proxies: [" + kNode + "]\nscript: {code: x}\nexternal-controller: 0.0.0.0:9090\n",
             1,
             {"ss"},
             {},
             {},
             {"检测到 script，第一版仅保留原始配置，不执行脚本",
              "订阅包含 external-controller，应用会覆盖为本机回环地址并使用独立 secret"}},
        Case{"TaggedRootAndNodes",
             "--- !profile\nproxies: [!node {name: n, server: s, port: 1, type: !proto ss}]\n"
             "tun: ~\n",
             1,
             {"ss"},
             {},
             {},
             {},
             false,
             true},
        Case{"AnchorsAndAliases",
             "base: &b {server: s, port: 1, type: trojan}\n"
             "proxies: [*b, {name: x, server: s, port: 1, type: ss}]\n",
             2,
             {"ss", "trojan"},
             {},
             {},
             {"节点 1 缺少 name"}}),
    [](const testing::TestParamInfo<Case>& tested) { return tested.param.name; });

struct Failure {
  std::string name;
  std::string text;
  std::string expected_start;
};

void PrintTo(const Failure& value, std::ostream* out) {
  *out << value.name;
}

class InspectFailures : public testing::TestWithParam<Failure> {};

TEST_P(InspectFailures, FailWithTheTwoTexts) {
  const auto failed = inspect_profile(GetParam().text);
  ASSERT_FALSE(failed);
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test. The BillionLaughs row relies on it, as its expected text stops before the limit.
  EXPECT_EQ(failed.error().rfind(GetParam().expected_start, 0), 0U) << failed.error();
}

const std::string kRootText = "Mihomo 配置根节点必须是 YAML 对象";

INSTANTIATE_TEST_SUITE_P(
    Cases, InspectFailures,
    testing::Values(
        Failure{"Empty", "", kRootText}, Failure{"OnlyAComment", "# x\n", kRootText},
        Failure{"Scalar", "hello\n", kRootText}, Failure{"List", "- a\n- b\n", kRootText},
        // One place: the line of the problem, with the reader's reason.
        Failure{"SyntaxError", "proxies: [a, b\n",
                "Mihomo YAML 解析失败: 第 2 行：did not find expected ',' or ']', while parsing a "
                "flow sequence"},
        Failure{"Tab", "mode: rule\nproxies:\n  - name: a\n\ttype: http\n",
                "Mihomo YAML 解析失败: 第 4 行：found a tab character that violates indentation, "
                "while scanning a plain scalar"},
        Failure{"KeyTwice", "mode: rule\nproxies: []\nmode: global\n",
                "Mihomo YAML 解析失败: 第 3 行：mapping key \"mode\" already defined at line 1"},
        Failure{"DeepNesting", "a: " + repeat("[", 100'000),
                "Mihomo YAML 解析失败: 第 1 行：nesting deeper than 128 levels"},
        Failure{"BillionLaughs",
                "a: &a [x,x,x,x,x,x,x,x,x,x]\n"
                "b: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
                "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
                "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
                "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
                "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\n"
                "g: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f,*f]\n"
                "h: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g,*g]\n"
                "i: &i [*h,*h,*h,*h,*h,*h,*h,*h,*h,*h]\n",
                "Mihomo YAML 解析失败: 第 6 行：document expands to more than"}),
    [](const testing::TestParamInfo<Failure>& tested) { return tested.param.name; });

TEST(FieldHelpers, LookThroughTagsAndFallBackToEmpty) {
  const base::yaml::Node root = *base::yaml::parse(
      "m: !t {k: v}\ns: !t [1, 2]\nstr: !t text\nnum: 3\nquoted: '3'\nnone: ~\n");
  EXPECT_EQ(string_field(root, "str"), "text");
  EXPECT_EQ(string_field(root, "quoted"), "3");
  // An unquoted 3 is a number and gives no text, while the quoted one above does.
  EXPECT_FALSE(string_field(root, "num"));
  EXPECT_FALSE(string_field(root, "none"));
  EXPECT_FALSE(string_field(root, "missing"));
  EXPECT_FALSE(string_field(*base::yaml::parse("[a]"), "a"));

  EXPECT_EQ(mapping_field(root, "m").size(), 1U);
  // A wrong kind and an absent key both give an empty mapping, so a caller can look into the
  // result without checking it first.
  for (const char* not_a_mapping : {"s", "str", "missing"}) {
    const base::yaml::Node empty = mapping_field(root, not_a_mapping);
    EXPECT_TRUE(empty.IsMap());
    EXPECT_EQ(empty.size(), 0U);
  }
  EXPECT_EQ(sequence_field(root, "s").size(), 2U);
  EXPECT_TRUE(sequence_field(root, "m").empty());
  // A key with a null value exists for has_field, although string_field gives nothing for the same
  // key.
  EXPECT_TRUE(has_field(root, "none"));
  EXPECT_FALSE(has_field(root, "missing"));
}

TEST(MetadataNodeNames, RecogniseSubscriptionInformationLines) {
  // Surrounding blanks, the wide U+3000 included, and letter case must not prevent a match. 官网
  // needs a colon after it, ASCII or full-width, so "官网 example" remains an ordinary node name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\u3000 剩余流量：12.5 GB \t", true},
      {"EXPIRE DATE 2025-01-01", true},
      {"距离下次重置剩余：3 天", true},
      {"套餐到期：2025-01-01", true},
      {"订阅到期", true},
      {"建议：感到卡顿请切换节点", true},
      {"建议:感到卡顿请切换节点", true},
      {"到期时间 2025", true},
      {"官网:example.com", true},
      {"官网：example.com", true},
      {"Traffic Remaining 10G", true},
      {"Reset In 3 Days", true},
      {"Expiration: never", true},
      {"Subscription Info", true},
      {"香港 01", false},
      {"东京 IPLC 3", false},
      {"官网 example", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_subscription_metadata_node_name(name), expected) << name;
  }
}

TEST(InspectMihomoYaml, RejectsWithAConfigErrorThroughTheLoggingBoundary) {
  const test::TempDir dir;
  base::ManualClockForTest clock(base::Timestamp{});
  // Declared after the directory and the clock it is given, the journal is destroyed before them.
  const app_log::ScopedJournalForTest journal((dir.path() / "app-log-v1.json").string(), 3, clock);
  // An empty list of nodes is accepted: the call succeeds and the lack of nodes shows up as a
  // warning.
  const auto summary = inspect_mihomo_yaml(InspectMihomoYamlArgs{"proxies: []\n"});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->warnings, Strings{"配置中没有 proxies 或 proxy-providers"});

  const auto rejected =
      inspect_mihomo_yaml(record::parse<InspectMihomoYamlArgs>(R"({"source":"- a"})").value());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, "CONFIG_ERROR");
  EXPECT_EQ(rejected.error().stage, "config");
  EXPECT_EQ(rejected.error().message, "配置处理失败: Mihomo 配置根节点必须是 YAML 对象");
  // One entry after two calls shows that the accepted profile left none. The assertion also guards
  // the index below, and the entry names the code and stage, not the reason.
  ASSERT_EQ(journal.entries().size(), 1U);
  EXPECT_EQ(journal.entries()[0].message, "操作失败：CONFIG_ERROR（config）");

  // The editor's user is told what is wrong and where, and nothing about the running proxy.
  const auto unreadable = inspect_mihomo_yaml(InspectMihomoYamlArgs{"a: 1\n\tb: 2\n"});
  ASSERT_FALSE(unreadable);
  const std::string told =
      "Mihomo YAML 解析失败: 第 2 行：found a tab character that violates indentation, while "
      "scanning a plain scalar";
  EXPECT_EQ(unreadable.error().user_message.title, "代理配置需要检查");
  // The user reads the reason without the 配置处理失败 prefix that the message of the rejected record
  // carries.
  EXPECT_EQ(unreadable.error().user_message.description, told);
  EXPECT_EQ(unreadable.error().user_message.details, told);
  EXPECT_EQ(rejected.error().user_message.description, "Mihomo 配置根节点必须是 YAML 对象");
}

}  // namespace
}  // namespace quorvine::config
