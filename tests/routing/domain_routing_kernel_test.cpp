// The domain rules as the stand-in kernel reads them: checked by its test mode and listed first
// by its controller.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/yaml_edit.hpp"
#include "kernel_standin/standin_fixture.hpp"
#include "routing/domain_routing.hpp"

namespace quorvine::domain_routing {
namespace {

namespace yaml = base::yaml;

// MATCH goes to DIRECT here, so a listed rule that names Proxy or REJECT cannot be the profile's
// own.
constexpr std::string_view kProfile =
    "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
    "rules:\n  - MATCH,DIRECT\n";

Document enabled_with(std::string target) {
  Document document;
  document.enabled = true;
  document.applied = Policy{{"example.com", "*.example.org"}, std::move(target), {}, {}};
  return document;
}

class DomainRoutingKernelTest : public test::StandinTest {};

TEST_F(DomainRoutingKernelTest, KernelListsTheDomainRulesFirst) {
  struct Case {
    const char* target;
    const char* proxy;
  };
  // An existing group keeps its name in the rules, while one the profile lacks turns into REJECT.
  for (const Case& c : {Case{"Proxy", "Proxy"}, Case{"Gone", "REJECT"}}) {
    auto configuration = yaml::parse(kProfile);
    ASSERT_TRUE(configuration);
    config::ProfileSummary summary;
    ASSERT_TRUE(merge(*configuration, enabled_with(c.target), summary));
    auto text = yaml::write(*configuration);
    ASSERT_TRUE(text);

    // The same text is used twice: as a file for the test mode, where exit code 0 means it was
    // accepted, and below for a running instance that lists what it loaded.
    const auto file = write_file("checked.yaml", *text);
    const test::Completed checked = run({"-t", "-d", home().string(), "-f", file.string()});
    EXPECT_EQ(checked.status.code, 0) << checked.out;

    auto standin = start(*text);
    ASSERT_TRUE(standin);
    const auto rules = standin->get_json("/rules")["rules"];
    // Fatal on purpose, since the checks below index three entries.
    ASSERT_EQ(rules.size(), 3u) << c.target;
    // The controller has its own spelling of rule types: DOMAIN is listed as Domain,
    // DOMAIN-WILDCARD as DomainWildcard and MATCH as Match.
    EXPECT_EQ(rules[0]["type"], "Domain");
    EXPECT_EQ(rules[0]["payload"], "example.com");
    EXPECT_EQ(rules[0]["proxy"], c.proxy);
    EXPECT_EQ(rules[1]["type"], "DomainWildcard");
    EXPECT_EQ(rules[1]["payload"], "*.example.org");
    EXPECT_EQ(rules[1]["proxy"], c.proxy);
    EXPECT_EQ(rules[2]["type"], "Match");
  }
}

}  // namespace
}  // namespace quorvine::domain_routing
