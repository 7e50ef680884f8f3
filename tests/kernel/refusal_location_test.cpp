// A profile the kernel refuses is pointed at by its own lines: each layout below is built into the
// kernel's configuration as the application builds it, refused by the stand-in kernel's test mode,
// and the refusal located in the profile the user wrote.

#include "kernel/refusal_location.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kernel/effective.hpp"
#include "kernel/runtime_process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"

namespace quorvine::refusal_location {
namespace {

namespace fs = std::filesystem;

// The kernel's reason for refusing the configuration built from `profile`, and that configuration.
struct Refused {
  std::string diagnostic;
  std::string generated;
};

Refused refuse(const std::string& profile) {
  const test::TempDir home;
  auto settings = models::AppSettings::make_default();
  auto built = effective::build_effective_config_with_policy(
      profile, settings, models::RoutingMode::Rule, nullptr, {});
  EXPECT_TRUE(built) << (built ? "" : built.error().display());
  if (!built) {
    return {};
  }
  const fs::path file = home.path() / "candidate.yaml";
  test::put_file(file, built->yaml);
  const Status checked =
      runtime::validate_file_cancellable(QUORVINE_MIHOMO, home.path(), file, nullptr);
  EXPECT_FALSE(checked) << "the kernel took:\n" << built->yaml;
  if (checked) {
    return {};
  }
  EXPECT_TRUE(checked.error().kernel_refused());
  return {checked.error().text(), built->yaml};
}

struct Layout {
  const char* name;
  std::string profile;
  std::optional<std::size_t> line;
  std::optional<std::string> proxy;
  std::optional<std::string> group;
  std::string reason;
};

TEST(RefusalLocation, EachLayoutIsPointedAtByItsOwnLine) {
  const std::string kRules = "rules:\n  - MATCH,DIRECT\n";
  const Layout layouts[] = {
      {"flow style: the node on one line, its port quoted",
       "proxies:\n"
       "  - {name: a, type: http, server: 127.0.0.1, port: 8080}\n"
       "  - {name: b, type: http, server: 127.0.0.1, port: \"8443\"}\n" +
           kRules,
       3, std::nullopt, std::nullopt,
       "yaml: unmarshal errors: cannot unmarshal !!str `8443` into int"},
      {"two comment lines above",
       "# my own profile\n"
       "# written by hand\n"
       "proxies:\n"
       "  - name: a\n"
       "    type: http\n"
       "    server: 127.0.0.1\n"
       "    port: \"8443\"\n" +
           kRules,
       7, std::nullopt, std::nullopt,
       "yaml: unmarshal errors: cannot unmarshal !!str `8443` into int"},
      {"the third node",
       "mode: rule\n"
       "proxies:\n"
       "  - name: a\n"
       "    type: http\n"
       "    server: 127.0.0.1\n"
       "    port: 8080\n"
       "  - name: b\n"
       "    type: socks5\n"
       "    server: 127.0.0.1\n"
       "    port: 1080\n"
       "  - name: c\n"
       "    type: http\n"
       "    server: 127.0.0.1\n"
       "    port: \"8443\"\n" +
           kRules,
       14, std::nullopt, std::nullopt,
       "yaml: unmarshal errors: cannot unmarshal !!str `8443` into int"},
      {"a value written once and merged into the node: the line where it is written",
       "base: &base {type: http, server: 127.0.0.1, port: \"bad-port-x1\"}\n"
       "proxies:\n"
       "  - name: a\n"
       "    <<: *base\n" +
           kRules,
       1, std::nullopt, std::nullopt,
       "yaml: unmarshal errors: cannot unmarshal !!str `bad-por...` into int"},
      {"a rule in a flow list: the rule's own line",
       "proxies: []\n"
       "rules: [\"DOMAIN,a.example,DIRECT\",\n"
       "  \"THIS-IS-NOT-A-RULE\", \"MATCH,DIRECT\"]\n",
       3, std::nullopt, std::nullopt, "[THIS-IS-NOT-A-RULE] error: format invalid"},
      {"a node the kernel names by its position only: the node, no line",
       "proxies:\n"
       "  - {name: a, type: http, server: 127.0.0.1, port: 8080}\n"
       "  - {name: b, type: http, server: 127.0.0.1, port: 99999}\n" +
           kRules,
       std::nullopt, "b", std::nullopt, "invalid port 99999"},
      {"a group the kernel names by its position only: the group, no line",
       "proxies:\n"
       "  - {name: a, type: http, server: 127.0.0.1, port: 8080}\n"
       "proxy-groups:\n"
       "  - {name: Out, type: select, proxies: [a, missing]}\n" +
           kRules,
       std::nullopt, std::nullopt, "Out", "Out: 'missing' not found"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const Refused refused = refuse(layout.profile);
    const Refusal located = locate(refused.diagnostic, refused.generated, layout.profile);
    EXPECT_EQ(located.line, layout.line) << refused.diagnostic;
    EXPECT_EQ(located.proxy, layout.proxy) << refused.diagnostic;
    EXPECT_EQ(located.group, layout.group) << refused.diagnostic;
    EXPECT_EQ(located.reason, layout.reason) << refused.diagnostic;
  }
}

// The kernel's line holds a value the application wrote, not the profile's: no line is named,
// rather than the profile's line of a key it does not run.
TEST(RefusalLocation, AValueTheProfileDoesNotHoldIsNeverGivenALine) {
  const Refusal located =
      locate("yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int",
             "allow-lan: false\nmixed-port: abc\nrules:\n- MATCH,DIRECT\n",
             "mixed-port: 7890\nrules: [MATCH,DIRECT]\n");
  EXPECT_EQ(located.line, std::nullopt);
  EXPECT_EQ(located.proxy, std::nullopt);
  EXPECT_EQ(
      sentence(located),
      "配置未通过 Mihomo 校验：yaml: unmarshal errors: cannot unmarshal !!str `abc` into int");
}

TEST(RefusalLocation, TheSentenceNamesTheLineOrTheNodeOrNeither) {
  EXPECT_EQ(sentence({.line = 3, .proxy = {}, .group = {}, .reason = "bad"}),
            "配置第 3 行未通过 Mihomo 校验：bad");
  EXPECT_EQ(sentence({.line = {}, .proxy = "HK 01", .group = {}, .reason = "bad"}),
            "节点 HK 01 未通过 Mihomo 校验：bad");
  EXPECT_EQ(sentence({.line = {}, .proxy = {}, .group = "Out", .reason = "bad"}),
            "策略组 Out 未通过 Mihomo 校验：bad");
}

}  // namespace
}  // namespace quorvine::refusal_location
