/*
 * Checks how a subscription's YAML and the application's settings become the configuration handed
 * to the kernel. Most tests pass text through the build helper, which fixes the ports and the
 * secret, then parse the resulting YAML again and compare sections, warnings or the refusal with
 * exact expectations. The golden cases compare whole files instead, and the group tests call the
 * normalisation directly on a parsed document. The last tests hand in their own Steps callbacks to
 * see when the builder calls them, in what order, and that a refusal stops it. Warnings are
 * compared as ordered lists, so both their wording and their order are fixed here.
 */
#include "kernel/effective.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/yaml_edit.hpp"

namespace quorvine::effective {
namespace {

namespace yaml = base::yaml;
using models::NetworkMode;
using models::RoutingMode;

// The case tables hold only base names, which are joined to this folder while a test runs.
const std::filesystem::path kFixtures = QUORVINE_KERNEL_FIXTURES;

// This text and the ones below are compared whole, so a change of wording in the builder has to be
// repeated here.
constexpr std::string_view kControllerWarning =
    "订阅包含 external-controller，应用会覆盖为本机回环地址并使用独立 secret";
// Expected when a TUN profile has no dns section, a null one, or one with enable set to false; a
// section that already says enable: true does not cause it.
constexpr std::string_view kBuiltInDns =
    "TUN 运行配置已启用内置 DNS 以处理 DNS 劫持；原始订阅未修改";
// An empty nameserver list counts as unset and causes this warning too.
constexpr std::string_view kNameserverDefaults =
    "TUN DNS 的 nameserver 未配置，运行配置采用内核默认解析器；原始订阅未修改";
constexpr std::string_view kBootstrapDefaults =
    "TUN DNS 的 default-nameserver 未配置，运行配置采用内核默认解析器；原始订阅未修改";
// Expected only when a listen address is taken away. A listener that is already empty, or an empty
// one added to a section that had none, is not reported.
constexpr std::string_view kListenClosed =
    "TUN 仅使用内置 DNS 劫持，运行配置未开放额外 DNS 监听端口；原始订阅未修改";

constexpr std::string_view kDefaultNameserverBlock =
    "nameserver:\n  - https://dns.alidns.com/dns-query\n  - tls://dot.pub:853\n";
constexpr std::string_view kDefaultBootstrapBlock =
    "default-nameserver:\n  - \"223.5.5.5\"\n  - \"119.29.29.29\"\n  - \"1.1.1.1\"\n"
    "  - \"8.8.8.8\"\n";

// Nodes, a group and a rule, so that the summary of a small profile carries no warning of its own.
constexpr std::string_view kMinimalProfile =
    "proxies:\n  - {name: A, type: ss, server: a.example, port: 443, cipher: aes-128-gcm, "
    "password: pa}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [A]}\n"
    "rules:\n  - MATCH,Proxy\n";

// The two ports must differ, since the builder refuses equal ports before anything else. The test
// of that refusal overwrites one of them.
models::AppSettings settings_for(NetworkMode mode) {
  models::AppSettings settings;
  settings.mixed_port = 7890;
  settings.controller_port = 9090;
  settings.controller_secret = "test-secret";
  settings.network_mode = mode;
  return settings;
}

// No policy is passed, so tests that need the OpenAI step call the builder themselves. Empty Steps
// are the default.
Result<EffectiveConfig> build(std::string_view text, NetworkMode mode,
                              RoutingMode routing = RoutingMode::Rule, const Steps& steps = {}) {
  return build_effective_config_with_policy(text, settings_for(mode), routing, nullptr, steps);
}

// Binary mode keeps line ends as they are, so texts compare byte for byte. A file that cannot be
// opened reads as an empty string: a missing expected file shows up as a text mismatch, and a
// missing input as the refusal of an empty profile.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A parse failure is recorded without ending the test, and the caller goes on with an empty node.
// The message is evaluated only on failure, so error() is not asked of a good result.
base::yaml::Node read(std::string_view text) {
  auto parsed = yaml::parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : base::yaml::Node();
}

// As with read(), a failure is recorded and an empty string is returned, so the caller's
// comparison fails as well.
std::string written(const base::yaml::Node& node) {
  auto text = yaml::write(node);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

// The `dns` section of a built configuration as the writer lays it out.
std::string dns_section(const EffectiveConfig& config) {
  // The section is read back from the final text, so the check covers what was really emitted. It
  // is written as a document of its own, which is why the expected strings start without
  // indentation.
  return written(yaml::find(read(config.yaml), "dns"));
}

// ---- golden fixtures ----

struct GoldenCase {
  // Names both files of a case: "groups" stands for groups.yaml as input and groups.expected.yaml
  // as the expected output.
  const char* name;
  NetworkMode network;
  RoutingMode routing;
  // The complete list in the order the builder adds them; an empty list means that no warning may
  // appear.
  std::vector<std::string_view> warnings;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of GoldenCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* out) {
  *out << c.name;
}

class EffectiveGolden : public ::testing::TestWithParam<GoldenCase> {};

// Set QUORVINE_UPDATE_GOLDEN=1 to rewrite the expected files from the builder's output.
TEST_P(EffectiveGolden, BuildsTheExpectedTextAndWarnings) {
  const GoldenCase& c = GetParam();
  const std::string input = read_file(kFixtures / (std::string(c.name) + ".yaml"));
  const std::filesystem::path expected_path = kFixtures / (std::string(c.name) + ".expected.yaml");
  auto built = build(input, c.network, c.routing);
  ASSERT_TRUE(built) << built.error().display();
  // Only the presence of the variable counts, so even an empty value rewrites the file. The
  // temporary stream is closed before the comparison below reads the file, so the text check then
  // passes by construction, while the warnings are still checked against the table.
  if (std::getenv("QUORVINE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(expected_path, std::ios::binary) << built->yaml;
  }
  EXPECT_EQ(built->yaml, read_file(expected_path));
  EXPECT_EQ(built->summary.warnings,
            std::vector<std::string>(c.warnings.begin(), c.warnings.end()));

  // A second build of the same input must give the same bytes, so the output may not depend on
  // anything the first build left behind.
  auto again = build(input, c.network, c.routing);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->yaml, built->yaml);
}

// The order inside each warning list matters. In merge_keys the closed DNS listener comes before
// the health-check count, and in groups the removed pseudo-nodes come before it.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, EffectiveGolden,
    ::testing::Values(
        GoldenCase{"inbound_keys", NetworkMode::Manual, RoutingMode::Rule, {kControllerWarning}},
        GoldenCase{
            "forced_keys", NetworkMode::SystemProxy, RoutingMode::Global, {kControllerWarning}},
        GoldenCase{"tun_mode",
                   NetworkMode::Tun,
                   RoutingMode::Rule,
                   {kBuiltInDns, kNameserverDefaults, kBootstrapDefaults}},
        GoldenCase{"tun_with_dns",
                   NetworkMode::Tun,
                   RoutingMode::Direct,
                   {kBootstrapDefaults, kListenClosed}},
        GoldenCase{"groups",
                   NetworkMode::Manual,
                   RoutingMode::Rule,
                   {"存在尚未纳入第一版 UI 的代理组类型: load-balance",
                    "已从有效配置排除 2 个订阅状态伪节点",
                    "已为 3 个自动代理组补齐健康检查默认值；保留订阅自定义检测参数"}},
        GoldenCase{"tagged",
                   NetworkMode::Tun,
                   RoutingMode::Rule,
                   {"已从有效配置排除 1 个订阅状态伪节点",
                    "已为 1 个自动代理组补齐健康检查默认值；保留订阅自定义检测参数"}},
        GoldenCase{"dns_listen_manual", NetworkMode::Manual, RoutingMode::Rule, {kListenClosed}},
        GoldenCase{
            "merge_keys",
            NetworkMode::Manual,
            RoutingMode::Rule,
            {kListenClosed, "已为 1 个自动代理组补齐健康检查默认值；保留订阅自定义检测参数"}},
        GoldenCase{"null_lists", NetworkMode::Manual, RoutingMode::Rule, {}},
        GoldenCase{"anchors",
                   NetworkMode::SystemProxy,
                   RoutingMode::Rule,
                   {"已为 2 个自动代理组补齐健康检查默认值；保留订阅自定义检测参数"}}),
    [](const ::testing::TestParamInfo<GoldenCase>& param) {
      // GoogleTest accepts only letters, digits and underscores in such a name and needs each to
      // be unique, so fixture names have to keep to that.
      return std::string(param.param.name);
    });

TEST(EffectiveConfig, SummaryCountsStayThoseOfTheInput) {
  auto built = build(read_file(kFixtures / "groups.yaml"), NetworkMode::Manual);
  ASSERT_TRUE(built);
  // The golden case for this fixture reports 2 pseudo-nodes removed, yet the count is expected to
  // be that of the subscription as it arrived, without subtracting them.
  EXPECT_EQ(built->summary.node_count, 5u);
  EXPECT_EQ(built->summary.proxy_group_count, 5u);
  EXPECT_EQ(built->summary.rule_count, 2u);
}

// ---- refusals ----

TEST(EffectiveConfig, EqualPortsFailBeforeTheTextIsRead) {
  models::AppSettings settings = settings_for(NetworkMode::Manual);
  settings.controller_port = settings.mixed_port;
  // Each of these texts would be refused on its own: an empty root, broken YAML and a script key.
  // Getting the port message for all three shows that the ports are compared first.
  for (const std::string_view text : {"", "a: [1", "script: 1\n"}) {
    auto built = build_effective_config_with_policy(text, settings, RoutingMode::Rule, nullptr, {});
    ASSERT_FALSE(built) << text;
    EXPECT_EQ(built.error().kind(), AppError::Kind::Config);
    EXPECT_EQ(built.error().text(), "mixed port 与 controller port 不能相同");
  }
}

TEST(EffectiveConfig, RefusesProfilesItCannotRun) {
  struct Case {
    const char* text;
    NetworkMode network;
    const char* message;
  };
  // A root script key is refused by its presence, even when its value is null. The ipv6 type is
  // checked for TUN. The last two cases bring the bad key in through a merge, once from a single
  // alias and once from a list of aliases, so merges have to be resolved before the checks run.
  const Case cases[] = {
      {"", NetworkMode::Manual, "Mihomo 配置根节点必须是 YAML 对象"},
      {"[1, 2]\n", NetworkMode::Manual, "Mihomo 配置根节点必须是 YAML 对象"},
      {"script: null\n", NetworkMode::Manual, "MVP 不接受包含 script 的远程配置"},
      {"script:\n  shortcuts: {}\n", NetworkMode::Tun, "MVP 不接受包含 script 的远程配置"},
      {"profile: \"on\"\n", NetworkMode::Manual, "profile 必须是 YAML 对象"},
      {"profile: [1]\n", NetworkMode::Manual, "profile 必须是 YAML 对象"},
      {"ipv6: \"yes\"\n", NetworkMode::Tun, "TUN 预检失败：ipv6 必须为 true 或 false"},
      {"ipv6: 1\n", NetworkMode::Tun, "TUN 预检失败：ipv6 必须为 true 或 false"},
      {"x: &s {script: {code: x}}\n<<: *s\n", NetworkMode::Manual,
       "MVP 不接受包含 script 的远程配置"},
      {"x: &d {ipv6: \"yes\"}\n<<: [*d]\n", NetworkMode::Tun,
       "TUN 预检失败：ipv6 必须为 true 或 false"},
  };
  for (const Case& c : cases) {
    auto built = build(c.text, c.network);
    ASSERT_FALSE(built) << c.text;
    EXPECT_EQ(built.error().kind(), AppError::Kind::Config) << c.text;
    EXPECT_EQ(built.error().text(), c.message) << c.text;
  }
  auto malformed = build("a: [1", NetworkMode::Manual);
  ASSERT_FALSE(malformed);
  // Only the prefix belongs to the builder; the rest is the parser's own description and is left
  // open.
  EXPECT_TRUE(malformed.error().text().starts_with("Mihomo YAML 解析失败: "))
      << malformed.error().text();
}

// Root keys only the application may set, whether written out or brought by a merge.
constexpr std::string_view kAppOwnedKeys[] = {
    "port", "socks-port", "listeners", "external-controller-tls", "authentication", "tunnels"};

TEST(EffectiveMergeKeys, MergedKeysMeetTheChecksOfExplicitOnesInEveryMode) {
  const std::string input = read_file(kFixtures / "merge_keys.yaml");
  // The same input goes through all three modes, because removing application-owned keys must not
  // depend on how traffic is captured.
  for (const NetworkMode mode : {NetworkMode::Manual, NetworkMode::SystemProxy, NetworkMode::Tun}) {
    auto built = build(input, mode);
    ASSERT_TRUE(built) << built.error().display();
    // A merge key left in the output could be expanded by whoever reads it, which would bring back
    // the root keys that were just removed.
    EXPECT_EQ(built->yaml.find("<<"), std::string::npos) << built->yaml;
    const base::yaml::Node root = read(built->yaml);
    for (const std::string_view key : kAppOwnedKeys) {
      EXPECT_FALSE(yaml::contains(root, key)) << key;
    }
    EXPECT_EQ(yaml::as_bool(yaml::find(root, "allow-lan")), false);
    // The listener is closed with an empty value; the key itself stays in the section.
    EXPECT_EQ(yaml::as_string(yaml::find(yaml::find(root, "dns"), "listen")), "");
    EXPECT_EQ(yaml::as_string(yaml::find(root, "mode")), "rule");
    const base::yaml::Node group = yaml::find(root, "proxy-groups")[0];
    EXPECT_EQ(yaml::as_int(yaml::find(group, "interval")), 60);  // the group's own key wins
    // 3000 and true differ from the defaults of 8000 and false that the builder fills in. They
    // show that merged values count as the subscription's own and are not overwritten.
    EXPECT_EQ(yaml::as_int(yaml::find(group, "timeout")), 3000);
    EXPECT_EQ(yaml::as_bool(yaml::find(group, "lazy")), true);
    EXPECT_EQ(yaml::as_string(yaml::find(group, "url")), "https://cp.example/generate_204");
  }
}

TEST(EffectiveMergeKeys, AMergedLoopbackDnsListenerStaysOutsideTun) {
  const std::string input =
      std::string(kMinimalProfile) + "x: &d {listen: \"127.0.0.1:1053\"}\ndns: {<<: *d}\n";
  // The same loopback address is kept in Manual mode and emptied in TUN mode, where even a local
  // listener is closed.
  const std::pair<NetworkMode, std::string_view> cases[] = {{NetworkMode::Manual, "127.0.0.1:1053"},
                                                            {NetworkMode::Tun, ""}};
  for (const auto& [mode, listen] : cases) {
    auto built = build(input, mode);
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(yaml::as_string(yaml::find(yaml::find(read(built->yaml), "dns"), "listen")), listen);
  }
}

// A key written twice would let one copy reach the kernel past the checks of the other: the
// profile is refused at the repeated key, naming the first, before any check runs.
TEST(EffectiveConfig, ARepeatedKeyIsRefusedAtItsLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"dns: {enable: true, listen: \"127.0.0.1:53\"}\ntun: {enable: true}\n"
       "dns: {listen: 0.0.0.0:53}\n",
       "YAML 第 9 行解析失败：mapping key \"dns\" already defined at line 7"},
      {"dns: {enable: true, listen: \"127.0.0.1:53\", listen: 0.0.0.0:53}\n",
       "YAML 第 7 行解析失败：mapping key \"listen\" already defined at line 7"}};
  for (const auto& [tail, told] : cases) {
    for (const NetworkMode mode : {NetworkMode::Manual, NetworkMode::Tun}) {
      auto built = build(std::string(kMinimalProfile) + tail, mode);
      ASSERT_FALSE(built) << tail;
      EXPECT_EQ(built.error().kind(), AppError::Kind::Config);
      // The position and both line numbers are read from details(), not from text().
      EXPECT_EQ(built.error().details(), told);
    }
  }
}

// Keys written without a value are null rather than lists. They must behave as empty lists, both
// when nothing is added and when the AI policy has to insert its own entries.
TEST(EffectiveConfig, NullGroupAndRuleListsAreEmptyListsInEveryProxyMode) {
  const std::string_view input =
      "proxies:\n  - {name: A, type: ss, server: a.example, port: 443, cipher: aes-128-gcm, "
      "password: pa}\nproxy-groups:\nrules:\n";
  for (const auto proxy_mode :
       {manual_outbound::ProxyMode::Manual, manual_outbound::ProxyMode::Ai}) {
    models::AppSettings settings = settings_for(NetworkMode::Manual);
    settings.proxy_mode = proxy_mode;
    models::OpenAiPolicy policy;
    policy.enabled = true;
    policy.max_nodes = 3;
    auto built =
        build_effective_config_with_policy(input, settings, RoutingMode::Rule, &policy, {});
    ASSERT_TRUE(built) << built.error().display();
    const base::yaml::Node root = read(built->yaml);
    const bool ai = proxy_mode == manual_outbound::ProxyMode::Ai;
    // With empty Steps, AI mode is still expected to add one group and the full set of OpenAI
    // rules, while Manual mode leaves both lists empty.
    EXPECT_EQ(yaml::find(root, "proxy-groups").size(), ai ? 1u : 0u) << built->yaml;
    EXPECT_EQ(yaml::find(root, "rules").size(), ai ? openai_rules().size() : 0u) << built->yaml;
  }
}

TEST(EffectiveConfig, AcceptsWhatOnlyLooksLikeARefusal) {
  // A script key inside a node or a rule provider is not at the root and passes. An ipv6 string
  // passes outside TUN, and a null ipv6 counts as unset even in TUN.
  const std::pair<const char*, NetworkMode> cases[] = {
      {"proxies:\n  - {name: a, script: x}\n", NetworkMode::Manual},
      {"rule-providers:\n  r: {script: 1}\n", NetworkMode::Manual},
      {"ipv6: \"yes\"\n", NetworkMode::SystemProxy},
      {"ipv6: null\n", NetworkMode::Tun},
  };
  for (const auto& [text, network] : cases) {
    auto built = build(text, network);
    EXPECT_TRUE(built) << text << ": " << built.error().display();
  }
}

TEST(EffectiveConfig, RefusesWhileALegacyFixedOutboundIsRecorded) {
  models::AppSettings settings = settings_for(NetworkMode::Manual);
  // The recorded node A exists in the minimal profile, which other tests build without trouble, so
  // the mere presence of the record causes the refusal.
  settings.manual_outbound =
      manual_outbound::ManualOutbound{.profile_id = {}, .node_name = "A", .identity = "a"};
  auto built =
      build_effective_config_with_policy(kMinimalProfile, settings, RoutingMode::Rule, nullptr, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(
      built.error().text(),
      "检测到旧版固定出口设置，请在自选节点页确认迁移为订阅策略组选点；当前没有自动更换出口。");
}

// ---- TUN DNS ----

struct DnsCase {
  const char* dns;                      // prepended to the minimal profile
  std::optional<std::string> expected;  // the dns section built; none when refused
  // Holds the complete warning list when a section is expected. When expected is empty, the first
  // entry is the exact error text.
  std::vector<std::string_view> warnings_or_error;
};

TEST(EffectiveTunDns, CompletesOrRefusesTheDnsSection) {
  // Missing keys are appended in this order: enable, nameserver, default-nameserver, listen. Keys
  // that the profile already has keep their place, which is why listen comes second in the
  // expected text of some cases below.
  const std::string defaults = "enable: true\n" + std::string(kDefaultNameserverBlock) +
                               std::string(kDefaultBootstrapBlock) + "listen: \"\"\n";
  // A null section counts as missing, but a list is refused. The plain word no is not read as a
  // boolean, so respect-rules: no is refused. An empty nameserver list is filled with the
  // defaults, while a list holding a blank string or a number is refused instead of being
  // repaired.
  const DnsCase cases[] = {
      {"", defaults, {kBuiltInDns, kNameserverDefaults, kBootstrapDefaults}},
      {"dns: null\n", defaults, {kBuiltInDns, kNameserverDefaults, kBootstrapDefaults}},
      {"dns: []\n", std::nullopt, {"TUN DNS 预检失败：dns 必须是对象"}},
      {"dns: {enable: \"yes\"}\n",
       std::nullopt,
       {"TUN DNS 预检失败：dns.enable 必须为 true 或 false"}},
      {"dns: {respect-rules: no}\n",
       std::nullopt,
       {"TUN DNS 预检失败：dns.respect-rules 必须为 true 或 false"}},
      {"dns: {enable: false, nameserver: [a.example], default-nameserver: [1.2.3.4]}\n",
       "enable: true\nnameserver:\n  - a.example\ndefault-nameserver:\n  - 1.2.3.4\nlisten: \"\"\n",
       {kBuiltInDns}},
      {"dns: {enable: true, nameserver: [], default-nameserver: [1.2.3.4]}\n",
       ("enable: true\n" + std::string(kDefaultNameserverBlock) +
        "default-nameserver:\n  - 1.2.3.4\nlisten: \"\"\n"),
       {kNameserverDefaults}},
      {"dns: {nameserver: [\"  \"]}\n",
       std::nullopt,
       {"TUN DNS 预检失败：dns.nameserver 包含空地址或非字符串值"}},
      {"dns: {nameserver: [53]}\n",
       std::nullopt,
       {"TUN DNS 预检失败：dns.nameserver 包含空地址或非字符串值"}},
      {"dns: {nameserver: \"x\"}\n",
       std::nullopt,
       {"TUN DNS 预检失败：dns.nameserver 必须是地址列表"}},
      {"dns: {fallback: 1}\n", std::nullopt, {"TUN DNS 预检失败：dns.fallback 必须是地址列表"}},
      {"dns: {direct-nameserver: [null]}\n",
       std::nullopt,
       {"TUN DNS 预检失败：dns.direct-nameserver 包含空地址或非字符串值"}},
      {"dns: {respect-rules: true}\n",
       std::nullopt,
       {"TUN DNS 预检失败：respect-rules 已启用，请配置独立的 proxy-server-nameserver，"
        "避免节点域名解析依赖代理自身"}},
      {"dns: {enable: true, respect-rules: true, proxy-server-nameserver: [1.1.1.1], "
       "nameserver: [a.example], default-nameserver: [1.2.3.4]}\n",
       "enable: true\nrespect-rules: true\nproxy-server-nameserver:\n  - 1.1.1.1\nnameserver:\n"
       "  - a.example\ndefault-nameserver:\n  - 1.2.3.4\nlisten: \"\"\n",
       {}},
      {"dns: {enable: true, listen: 0.0.0.0:1053, nameserver: [a.example], "
       "default-nameserver: [1.2.3.4]}\n",
       "enable: true\nlisten: \"\"\nnameserver:\n  - a.example\ndefault-nameserver:\n"
       "  - 1.2.3.4\n",
       {kListenClosed}},
      {"dns: {enable: true, listen: \"\", nameserver: [a.example], "
       "default-nameserver: [1.2.3.4]}\n",
       "enable: true\nlisten: \"\"\nnameserver:\n  - a.example\ndefault-nameserver:\n"
       "  - 1.2.3.4\n",
       {}},
      {"dns: {listen: 1053}\n", std::nullopt, {"TUN DNS 预检失败：dns.listen 必须是字符串"}},
  };
  for (const DnsCase& c : cases) {
    // The dns section goes in front of a complete profile, so the warnings that come back can only
    // concern DNS.
    auto built = build(std::string(c.dns) + std::string(kMinimalProfile), NetworkMode::Tun);
    if (!c.expected) {
      ASSERT_FALSE(built) << c.dns;
      EXPECT_EQ(built.error().kind(), AppError::Kind::Config) << c.dns;
      EXPECT_EQ(built.error().text(), c.warnings_or_error.at(0)) << c.dns;
      // A refused build has no configuration, so the checks of section and warnings below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(built) << c.dns << built.error().display();
    EXPECT_EQ(dns_section(*built), *c.expected) << c.dns;
    EXPECT_EQ(built->summary.warnings,
              std::vector<std::string>(c.warnings_or_error.begin(), c.warnings_or_error.end()))
        << c.dns;
  }
}

// Outside TUN mode the DNS section stays the subscription's, except a listener that other
// machines could reach.
TEST(EffectiveTunDns, OtherModesCloseOnlyAnExposedDnsListener) {
  struct Case {
    const char* listen;
    // YAML source rather than a plain value: the quotes are part of the text that is compared.
    const char* expected;
    bool closed;
  };
  const Case cases[] = {
      {"0.0.0.0:53", "\"\"", true},
      {":53", "\"\"", true},
      {"\"[::]:53\"", "\"\"", true},
      {"localhost:53", "\"\"", true},
      {"10.0.0.2:53", "\"\"", true},
      {"1053", "\"\"", true},
      {"127.0.0.1:1053", "127.0.0.1:1053", false},
      {"127.8.9.10:53", "127.8.9.10:53", false},
      {"\"[::1]:53\"", "\"[::1]:53\"", false},
      {"\"\"", "\"\"", false},
      {"null", "null", false},
  };
  for (const NetworkMode mode : {NetworkMode::Manual, NetworkMode::SystemProxy}) {
    for (const Case& c : cases) {
      // The value is pasted in as YAML source, so null becomes a real null and "" an empty string.
      const std::string dns =
          std::string("dns:\n  nameserver: [a.example]\n  listen: ") + c.listen + "\n";
      auto built = build(dns + std::string(kMinimalProfile), mode);
      ASSERT_TRUE(built) << c.listen << built.error().display();
      EXPECT_EQ(dns_section(*built),
                std::string("nameserver:\n  - a.example\nlisten: ") + c.expected + "\n")
          << c.listen;
      // The warning goes with a changed value only; a listener that was left alone must not be
      // reported.
      EXPECT_EQ(built->summary.warnings, c.closed
                                             ? std::vector<std::string>{std::string(kListenClosed)}
                                             : std::vector<std::string>{})
          << c.listen;
    }
  }
}

// ---- group normalisation ----

TEST(EffectiveGroups, LeavesEntriesOfOtherKindsInPlace) {
  struct Case {
    const char* document;
    const char* expected;
    std::vector<std::string> warnings;
  };
  // In the first case the number 1 and the node named 5 stay, because only a mapping whose name is
  // a matching string is dropped. Its name also leaves the member lists of G and H, yet the
  // warning says 1, since nodes are counted and not references. The second case matches a
  // full-width and an ASCII colon alike. In the third, proxies is a mapping and not a list, so it
  // stays, and the fallback group gains only the four keys it lacks.
  const Case cases[] = {
      {"proxies: [1, {name: \"剩余流量 1G\"}, {name: 5}]\n"
       "proxy-groups: [x, {name: G, type: select, proxies: [\"剩余流量 1G\", 7, A]}, "
       "{name: H, type: relay, proxies: [\"剩余流量 1G\"]}]\n",
       "proxies:\n  - 1\n  - name: 5\nproxy-groups:\n  - x\n  - name: G\n    type: select\n"
       "    proxies:\n      - 7\n      - A\n  - name: H\n    type: relay\n    proxies: []\n",
       {"已从有效配置排除 1 个订阅状态伪节点"}},
      {"proxies: [{name: \"官网：a.example\"}, {name: \"官网:a.example\"}]\n",
       "proxies: []\n",
       {"已从有效配置排除 2 个订阅状态伪节点"}},
      {"proxies: {name: \"剩余流量 1G\"}\nproxy-groups: [{name: G, type: fallback, url: x}]\n",
       "proxies:\n  name: \"剩余流量 1G\"\nproxy-groups:\n  - name: G\n    type: fallback\n    "
       "url: x\n"
       "    interval: 300\n    timeout: 8000\n    max-failed-times: 2\n    lazy: false\n",
       {"已为 1 个自动代理组补齐健康检查默认值；保留订阅自定义检测参数"}},
  };
  for (const Case& c : cases) {
    // The normalisation edits the parsed document in place. Calling it without the builder keeps
    // the other stages' changes and warnings out of the comparison.
    base::yaml::Node document = read(c.document);
    config::ProfileSummary summary;
    normalize_proxy_groups(document, summary);
    EXPECT_EQ(written(document), c.expected) << c.document;
    EXPECT_EQ(summary.warnings, c.warnings) << c.document;
  }
}

// ---- the owners' steps ----

// Puts `rule` in front of the document's rules, as every owner's step does.
Status prepend_rule(base::yaml::Node& document, std::string_view rule) {
  // The node found here refers to the list inside the document, so prepending to it changes the
  // document without storing it back.
  base::yaml::Node rules = yaml::find(document, "rules");
  yaml::prepend(rules, {yaml::string_node(rule)});
  return {};
}

TEST(EffectiveSteps, OpenAiStepRunsOnlyForAnEnabledPolicyInAiMode) {
  struct Case {
    bool with_policy;
    manual_outbound::ProxyMode mode;
    bool enabled;
    bool runs;
  };
  // The first case meets all three conditions: a policy is passed, the mode is Ai and the policy
  // is enabled. Each further case breaks exactly one of them.
  const Case cases[] = {
      {true, manual_outbound::ProxyMode::Ai, true, true},
      {false, manual_outbound::ProxyMode::Ai, true, false},
      {true, manual_outbound::ProxyMode::Manual, true, false},
      {true, manual_outbound::ProxyMode::Ai, false, false},
  };
  for (const Case& c : cases) {
    int runs = 0;
    Steps steps;
    // The step gets the subscription text as it was passed in, along with the document being
    // edited, so it can still consult the original.
    steps.apply_openai_policy = [&](base::yaml::Node& document, const models::OpenAiPolicy& policy,
                                    std::string_view text, RoutingMode routing,
                                    config::ProfileSummary&) {
      ++runs;
      EXPECT_EQ(policy.max_nodes, 3);
      EXPECT_EQ(text, kMinimalProfile);
      EXPECT_EQ(routing, RoutingMode::Global);
      return prepend_rule(document, "DOMAIN,openai.example,Proxy");
    };
    models::AppSettings settings = settings_for(NetworkMode::Manual);
    settings.proxy_mode = c.mode;
    models::OpenAiPolicy policy;
    policy.enabled = c.enabled;
    policy.max_nodes = 3;
    auto built = build_effective_config_with_policy(kMinimalProfile, settings, RoutingMode::Global,
                                                    c.with_policy ? &policy : nullptr, steps);
    ASSERT_TRUE(built);
    EXPECT_EQ(runs, c.runs ? 1 : 0);
    // The marker rule must be in the output exactly when the step ran, which shows that the step's
    // edits reach the text that is written.
    EXPECT_EQ(built->yaml.find("openai.example") != std::string::npos, c.runs);
  }
}

TEST(EffectiveSteps, OwnersRunInOrderInFrontOfTheSubscriptionRules) {
  std::vector<std::string> calls;
  Steps steps;
  steps.apply_openai_policy = [&](base::yaml::Node& document, const models::OpenAiPolicy&,
                                  std::string_view, RoutingMode, config::ProfileSummary&) {
    calls.emplace_back("openai");
    return prepend_rule(document, "DOMAIN,openai.example,Proxy");
  };
  steps.merge_user_rules = [&](base::yaml::Node& document,
                               const std::vector<user_rules::UserRule>& rules,
                               config::ProfileSummary& summary) {
    calls.emplace_back("user");
    EXPECT_EQ(rules.size(), 1u);
    // The step keeps the summary up to date itself; prepending a rule does not change the count.
    summary.rule_count += rules.size();
    return prepend_rule(document, rules.at(0).rule);
  };
  steps.merge_domain_routing = [&](base::yaml::Node& document, std::string_view routing_document,
                                   config::ProfileSummary& summary) {
    calls.emplace_back("domain");
    // The routing document is handed on as the stored string, without being parsed or rewritten
    // first.
    EXPECT_EQ(routing_document, "{\"enabled\":true}");
    summary.warnings.emplace_back("domain");
    return prepend_rule(document, "DOMAIN,route.example,DIRECT");
  };
  models::AppSettings settings = settings_for(NetworkMode::Manual);
  settings.proxy_mode = manual_outbound::ProxyMode::Ai;
  settings.user_rule_list = {user_rules::UserRule{
      .id = "1", .enabled = true, .rule = "DOMAIN,user.example,DIRECT", .note = ""}};
  settings.domain_routing_document = "{\"enabled\":true}";
  models::OpenAiPolicy policy;
  policy.enabled = true;

  auto built = build_effective_config_with_policy(kMinimalProfile, settings, RoutingMode::Rule,
                                                  &policy, steps);
  ASSERT_TRUE(built) << built.error().display();
  // Each step puts its rule in front, so the last one to run comes first in the result: domain,
  // user, openai and then the subscription's own rule.
  EXPECT_EQ(calls, (std::vector<std::string>{"openai", "user", "domain"}));
  EXPECT_EQ(written(yaml::find(read(built->yaml), "rules")),
            "- DOMAIN,route.example,DIRECT\n- DOMAIN,user.example,DIRECT\n"
            "- DOMAIN,openai.example,Proxy\n- MATCH,Proxy\n");
  // One rule from the subscription plus the one counted by the user step. The other two steps
  // prepend rules without counting them, so the list holds four entries while the summary says 2.
  EXPECT_EQ(built->summary.rule_count, 2u);
  EXPECT_EQ(built->summary.warnings, std::vector<std::string>{"domain"});
}

TEST(EffectiveSteps, AnOwnersRefusalEndsTheBuild) {
  bool domain_ran = false;
  Steps steps;
  // The settings used here list no user rules, and the refusal is still expected, so this step is
  // called even when there is nothing to merge.
  steps.merge_user_rules = [](base::yaml::Node&, const std::vector<user_rules::UserRule>&,
                              config::ProfileSummary&) -> Status {
    return fail(AppError::config("本地规则第 1 条的目标在当前订阅中不存在；请停用或修改该规则"));
  };
  steps.merge_domain_routing = [&](base::yaml::Node&, std::string_view, config::ProfileSummary&) {
    domain_ran = true;
    return Status{};
  };
  auto built = build(kMinimalProfile, NetworkMode::Manual, RoutingMode::Rule, steps);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "本地规则第 1 条的目标在当前订阅中不存在；请停用或修改该规则");
  // The domain step comes after the user step, so it must not have run once the user step refused.
  EXPECT_FALSE(domain_ran);
}

// Each build runs exactly the steps its caller hands it: a supplied step runs, an absent one leaves
// the document alone, and nothing carries over from one build to the next.
TEST(EffectiveSteps, ABuildRunsOnlyTheStepsItIsGiven) {
  // The settings carry both a user rule and a routing document, so what a build leaves out can
  // only be due to the steps it was given.
  models::AppSettings settings = settings_for(NetworkMode::Manual);
  settings.user_rule_list = {user_rules::UserRule{
      .id = "1", .enabled = true, .rule = "DOMAIN,user.example,DIRECT", .note = ""}};
  settings.domain_routing_document = "{\"enabled\":true}";
  Steps user_only;
  user_only.merge_user_rules =
      [](base::yaml::Node& document, const std::vector<user_rules::UserRule>& rules,
         config::ProfileSummary&) { return prepend_rule(document, rules.at(0).rule); };

  auto with_user = build_effective_config_with_policy(kMinimalProfile, settings, RoutingMode::Rule,
                                                      nullptr, user_only);
  ASSERT_TRUE(with_user) << with_user.error().display();
  // No domain step was supplied, so the routing document leaves no trace among the rules.
  EXPECT_EQ(written(yaml::find(read(with_user->yaml), "rules")),
            "- DOMAIN,user.example,DIRECT\n- MATCH,Proxy\n");

  // The same settings with empty Steps: had the builder kept the user step from the build above,
  // its rule would appear again.
  auto without =
      build_effective_config_with_policy(kMinimalProfile, settings, RoutingMode::Rule, nullptr, {});
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_EQ(written(yaml::find(read(without->yaml), "rules")), "- MATCH,Proxy\n");
}

}  // namespace
}  // namespace quorvine::effective
