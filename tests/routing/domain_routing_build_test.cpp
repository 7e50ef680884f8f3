// The stored document through the settings reader into the effective kernel configuration, as
// the application wires them.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/yaml_edit.hpp"
#include "kernel/effective.hpp"
#include "routing/domain_routing.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::domain_routing {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One group and one catch-all rule, so whatever stands in front of MATCH in a built configuration
// came from the domain document.
constexpr std::string_view kProfile =
    "proxies:\n  - {name: A, type: ss, server: a.example, port: 443, cipher: aes-128-gcm, "
    "password: pa}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [A]}\n"
    "rules:\n  - MATCH,Proxy\n";

std::vector<std::string> rules_of(const std::string& configuration) {
  auto parsed = yaml::parse(configuration);
  EXPECT_TRUE(parsed);
  std::vector<std::string> rules;
  for (const yaml::Node& rule : yaml::find(*parsed, "rules")) {
    rules.emplace_back(rule.Scalar());
  }
  return rules;
}

class DomainRoutingBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_.path() / "real" / "data");
    // A relocated home: the application reaches its folder through a link.
    fs::create_directory_symlink(temp_.path() / "real", temp_.path() / "home");
  }
  fs::path data() const { return temp_.path() / "home" / "data"; }

  // Opens the store anew on each call, so a document written between two builds is picked up by
  // the second. Errors from opening the store or reading the settings are passed on unchanged; the
  // merge itself runs later, as a step of the configuration build.
  Result<effective::EffectiveConfig> build() const {
    auto store = storage::AppStorage::from_root(
        data(), storage::SideDocumentChecks{.domain_routing = &read_for_settings});
    if (!store) {
      return fail(std::move(store).error());
    }
    auto settings = store->settings();
    if (!settings) {
      return fail(std::move(settings).error());
    }
    const effective::Steps steps{.merge_domain_routing = &merge_settings_document};
    return effective::build_effective_config_with_policy(kProfile, *settings,
                                                         models::RoutingMode::Rule, nullptr, steps);
  }

  // Fills only the applied policy, the one the merge turns into rules, and leaves the draft alone.
  // It has to return void because ASSERT_TRUE returns from the function it stands in.
  void store_enabled(std::string target) const {
    Document document;
    document.enabled = true;
    document.applied = Policy{{"example.com", "*.example.org"}, std::move(target), {}, {}};
    ASSERT_TRUE(Document::write(data(), document));
  }

  test::TempDir temp_;
};

TEST_F(DomainRoutingBuildTest, AppliedDomainsComeFirstInTheKernelRules) {
  auto without = build();
  ASSERT_TRUE(without) << without.error().display();
  // The build without a stored document is the baseline: the profile's single rule comes through
  // alone.
  EXPECT_THAT(rules_of(without->yaml), ElementsAre("MATCH,Proxy"));

  store_enabled("Proxy");
  auto built = build();
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_THAT(rules_of(built->yaml),
              ElementsAre("DOMAIN,example.com,Proxy", "DOMAIN-WILDCARD,*.example.org,Proxy",
                          "MATCH,Proxy"));
  // Two domain rules plus the profile's MATCH.
  EXPECT_EQ(built->summary.rule_count, 3u);
  EXPECT_THAT(built->summary.warnings, IsEmpty());
}

// A missing group does not fail the build. The domain rules stay but point to REJECT, so matching
// traffic is refused and does not fall through to MATCH,Proxy.
TEST_F(DomainRoutingBuildTest, AMissingTargetRejectsWithAWarning) {
  store_enabled("Gone");
  auto built = build();
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_THAT(rules_of(built->yaml),
              ElementsAre("DOMAIN,example.com,REJECT", "DOMAIN-WILDCARD,*.example.org,REJECT",
                          "MATCH,Proxy"));
  EXPECT_THAT(
      built->summary.warnings,
      ElementsAre(
          "域名路由目标组在当前配置中不存在；匹配流量拒绝连接，请重新选择出口或关闭域名路由"));
}

TEST_F(DomainRoutingBuildTest, ADamagedDocumentStopsTheSettingsRead) {
  fs::create_directories(temp_.path() / "real" / "data" / "local-routing");
  // Well-formed JSON that lacks the other keys, so the refusal is about the document's shape. The
  // file is written through the real folder and read through the link; the temporary stream closes
  // at the end of this statement, before the build starts.
  std::ofstream(temp_.path() / "real" / "data" / "local-routing" / "domains.json")
      << R"({"schemaVersion":1})";
  auto built = build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "域名路由设置损坏，未自动重置");
}

}  // namespace
}  // namespace quorvine::domain_routing
