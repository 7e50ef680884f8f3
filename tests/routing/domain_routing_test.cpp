/*
 * Checks domain routing stage by stage. Preset tools and custom hosts expand into a normalised
 * policy, a document with a revision number keeps the draft and the applied policy on disk, and
 * the merge puts the applied domains ahead of a configuration's own rules. Tables of cases compare
 * error kinds and exact messages, so a refusal for the wrong reason fails as well. The document
 * tests work on real files in a temporary folder, the other merge tests on YAML held in memory,
 * and the last test joins the two.
 */
#include "routing/domain_routing.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/yaml_edit.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::domain_routing {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// These texts are compared in full, so a change of wording in the module has to be repeated here.
constexpr std::string_view kNotADomain =
    "请填域名或 *.子域通配符；不支持 IP、端口、账号、查询参数或路径筛选。HTTPS "
    "下按域名覆盖所有路径";
constexpr std::string_view kRepeatedDomain = "域名名单重复，请合并后保存";
constexpr std::string_view kLimits = "域名最多 100 条，目标组名称须有效";
constexpr std::string_view kDamaged = "域名路由设置损坏，未自动重置";
constexpr std::string_view kMissingTarget =
    "域名路由目标组在当前配置中不存在；匹配流量拒绝连接，请重新选择出口或关闭域名路由";

// Distinct hosts that are already in normal form, so only their number can get a list refused: a
// count of 101 runs from host0.example.com to host100.example.com.
std::vector<std::string> numbered_domains(std::size_t count) {
  std::vector<std::string> domains;
  for (std::size_t i = 0; i < count; ++i) {
    domains.push_back("host" + std::to_string(i) + ".example.com");
  }
  return domains;
}

// Leaves the tools and custom domains empty, so a result depends on the domains and the target
// alone.
Policy with_domains(std::vector<std::string> domains, std::string target = "") {
  return Policy{std::move(domains), std::move(target), {}, {}};
}

// Bypasses Document::write, which lets a test store text the writer would not produce. Binary mode
// keeps the bytes exactly as given.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the raw bytes for exact comparison; a file that cannot be opened reads as an empty
// string.
std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DomainRoutingRegistry, HoldsTheThreePresetsInNormalisedForm) {
  const std::vector<Preset> presets = registry();
  ASSERT_EQ(presets.size(), 3u);
  const std::size_t counts[] = {12, 6, 3};
  const char* ids[] = {"openai", "claude", "gemini"};
  for (std::size_t i = 0; i < presets.size(); ++i) {
    EXPECT_EQ(presets[i].id, ids[i]);
    EXPECT_EQ(presets[i].domains.size(), counts[i]) << ids[i];
    EXPECT_FALSE(presets[i].sources.empty()) << ids[i];
    // Normalising must give the preset back in the same order. As normalize refuses repeats, this
    // also shows that no preset lists a host twice.
    auto normalized = normalize(with_domains(presets[i].domains));
    ASSERT_TRUE(normalized) << ids[i] << ": " << normalized.error().debug();
    EXPECT_EQ(normalized->domains, presets[i].domains) << ids[i];
  }
  // Plain domain directly followed by its wildcard for the first two; plain hosts for Gemini.
  for (std::size_t i = 0; i < 2; ++i) {
    // Walks in pairs: the 12 entries of the first preset are six domains at even indexes, each
    // with its wildcard at the next odd one. Even counts keep d + 1 in range.
    for (std::size_t d = 0; d < presets[i].domains.size(); d += 2) {
      EXPECT_EQ(presets[i].domains[d + 1], "*." + presets[i].domains[d]);
    }
  }
  for (const std::string& domain : presets[2].domains) {
    EXPECT_FALSE(domain.starts_with("*.")) << domain;
  }
  EXPECT_EQ(presets[1].note, "Claude 与 Anthropic 服务域名；第三方登录及共享资源仍沿用原规则。");
}

TEST(DomainRoutingNormalize, NormalisesOrRefusesEachEntry) {
  struct Case {
    std::string given;
    std::string normalized;  // empty: refused as not a domain
  };
  // 63 characters is the longest label accepted; the table also tries 64, which is refused.
  const std::string label63(63, 'a');
  const std::vector<Case> cases = {
      {"  HTTPS://Api.Example.COM/*  ", "api.example.com"},
      {"*.Example.com/", "*.example.com"},
      {"example.com/", "example.com"},
      {"\u3000example.com\t", "example.com"},
      {"xn--fiqs8s.cn", "xn--fiqs8s.cn"},
      {label63 + ".com", label63 + ".com"},
      {"a-b.example.com", "a-b.example.com"},
      {"http://example.com", ""},
      {"HTTP://example.com", ""},
      {"example.com/path", ""},
      {"example.com//", ""},
      {"example.com:443", ""},
      {"user@example.com", ""},
      {"example.com?q=1", ""},
      {"192.168.1.1", ""},
      {"::1", ""},
      {"2001:db8::1", ""},
      {"localhost", ""},
      {"*.", ""},
      {"*.com", ""},
      {"", ""},
      {".example.com", ""},
      {"example.com.", ""},
      {"-bad.example.com", ""},
      {"bad-.example.com", ""},
      {"under_score.example.com", ""},
      {"例子.com", ""},
      {label63 + "a.com", ""},
      {"*.*.example.com", ""},
  };
  for (const Case& c : cases) {
    auto result = normalize(with_domains({c.given}));
    // The empty string can serve as the mark for a refusal because no accepted entry normalises to
    // it.
    if (c.normalized.empty()) {
      ASSERT_FALSE(result) << c.given;
      EXPECT_EQ(result.error().kind(), AppError::Kind::InvalidInput) << c.given;
      EXPECT_EQ(result.error().text(), kNotADomain) << c.given;
    } else {
      ASSERT_TRUE(result) << c.given << ": " << result.error().debug();
      EXPECT_THAT(result->domains, ElementsAre(c.normalized)) << c.given;
    }
  }
  // 253 bytes is the longest host; the wildcard prefix does not count.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  // Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253.
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(normalize(with_domains({longest})));
  EXPECT_TRUE(normalize(with_domains({"*." + longest})));
  // The extra letter makes the last label 62 long, still within its own limit, so it is the total
  // of 254 that gets refused.
  EXPECT_FALSE(normalize(with_domains({longest + "d"})));
}

TEST(DomainRoutingNormalize, RefusesRepeatsLimitsAndBadTargets) {
  // A domain and its wildcard are two different entries, not a repeat.
  EXPECT_TRUE(normalize(with_domains({"example.com", "*.example.com"})));
  // Repeats are looked for after normalisation: both spellings become example.com.
  auto repeated = normalize(with_domains({"Example.COM", "https://example.com/"}));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), kRepeatedDomain);

  EXPECT_TRUE(normalize(with_domains(numbered_domains(100))));
  struct Case {
    const char* name;
    Policy policy;
  };
  // Each case breaks one limit only. U+0085 is a control character that Unicode also counts as
  // white space, so trimming it away before the check would let that target pass; the case makes
  // sure it is still seen at the end of a name.
  const Case refused[] = {
      {"101 domains", with_domains(numbered_domains(101))},
      {"target over 2048 bytes", with_domains({}, std::string(2049, 'g'))},
      {"tab in target", with_domains({}, "Proxy\tGroup")},
      {"C1 control at the end", with_domains({}, "Proxy\u0085")},
      {"DEL", with_domains({}, "\x7fProxy")},
  };
  for (const Case& c : refused) {
    auto result = normalize(c.policy);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), AppError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(result.error().text(), kLimits) << c.name;
  }
  // Exactly at the limit of 2048 bytes, one less than the refused case above.
  auto trimmed = normalize(with_domains({}, std::string(2048, 'g')));
  EXPECT_TRUE(trimmed);
  // Blanks are trimmed at both ends, the ideographic one included, but the space inside the name
  // stays.
  auto spaced = normalize(with_domains({}, "  Proxy Group \u3000"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->target, "Proxy Group");
}

TEST(DomainRoutingExpand, PresetsFirstThenCustomDomains) {
  const std::vector<Preset> presets = registry();
  // The presets follow the order of the selection, so gemini comes before openai although the
  // registry has them the other way round. The custom chatgpt.com is already covered by the openai
  // preset: it is not added to the domains again, yet it stays in the custom list. That gives 3 +
  // 12 + 1 = 16 domains.
  auto policy = expand({" Proxy ", {"gemini", "openai"}, {"Example.com", "chatgpt.com"}});
  ASSERT_TRUE(policy) << policy.error().debug();
  std::vector<std::string> expected = presets[2].domains;
  expected.insert(expected.end(), presets[0].domains.begin(), presets[0].domains.end());
  expected.push_back("example.com");
  EXPECT_THAT(policy->domains, ElementsAreArray(expected));
  EXPECT_EQ(policy->target, "Proxy");
  EXPECT_THAT(policy->tools, ElementsAre("gemini", "openai"));
  EXPECT_THAT(policy->custom_domains, ElementsAre("example.com", "chatgpt.com"));

  // Selecting nothing is valid and gives an empty policy, not the default one.
  auto none = expand({"", {}, {}});
  ASSERT_TRUE(none);
  EXPECT_THAT(none->domains, IsEmpty());

  // The default policy is the openai preset without a target, so an outlet still has to be chosen.
  const Policy fallback = Policy::make_default();
  EXPECT_EQ(fallback.domains, presets[0].domains);
  EXPECT_THAT(fallback.tools, ElementsAre("openai"));
  EXPECT_TRUE(fallback.target.empty());
  EXPECT_THAT(fallback.custom_domains, IsEmpty());
}

TEST(DomainRoutingExpand, RefusesBadSelections) {
  struct Case {
    const char* name;
    Selection selection;
    std::string_view text;
  };
  // The first case has both a wrong count and an unknown name, and expects the message about the
  // count, so the number of tools is checked before their names. Custom entries that repeat each
  // other are refused, unlike one that overlaps a preset. The limit of 100 applies to the expanded
  // list: 89 custom hosts and the 12 of openai make 101.
  const Case cases[] = {
      {"four tools, one unknown", {"", {"openai", "claude", "gemini", "x"}, {}}, "AI 工具数量无效"},
      {"repeated tool", {"", {"openai", "openai"}, {}}, "AI 工具重复"},
      {"unknown tool", {"", {"copilot"}, {}}, "AI 工具清单已变化，请重新读取"},
      {"custom differing in case", {"", {}, {"A.example.com", "a.example.com"}}, kRepeatedDomain},
      {"custom not a domain", {"", {"openai"}, {"10.0.0.1"}}, kNotADomain},
      {"89 custom with openai", {"", {"openai"}, numbered_domains(89)}, kLimits},
      {"101 custom", {"", {}, numbered_domains(101)}, kLimits},
  };
  for (const Case& c : cases) {
    auto result = expand(c.selection);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), AppError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
  }
  // 88 + 12 is exactly 100, the largest list allowed; none of the numbered hosts overlaps the
  // preset.
  auto full = expand({"", {"openai"}, numbered_domains(88)});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->domains.size(), 100u);
}

class DomainRoutingDocumentTest : public ::testing::Test {
 protected:
  // Spells out the place below the data folder that Document uses, so moving the file in the
  // module fails these tests.
  fs::path file() const { return temp_.path() / "local-routing" / "domains.json"; }

  test::TempDir temp_;
};

// A missing file is not an error. The reader answers with revision 0, routing disabled and the 12
// default domains as the draft, and it creates neither the file nor its folder.
TEST_F(DomainRoutingDocumentTest, AbsentFileReadsAsTheDefaultDocument) {
  auto document = Document::read(temp_.path());
  ASSERT_TRUE(document) << document.error().debug();
  EXPECT_EQ(document->schema_version, 1u);
  EXPECT_EQ(document->revision, 0u);
  EXPECT_FALSE(document->enabled);
  EXPECT_EQ(document->draft.domains.size(), 12u);
  EXPECT_FALSE(document->applied);
  EXPECT_FALSE(fs::exists(temp_.path() / "local-routing"));
}

TEST_F(DomainRoutingDocumentTest, WritesThePrettyDocumentAndReadsItBack) {
  Document document;
  document.revision = 3;
  document.enabled = true;
  document.draft = Policy{{"example.com"}, "Proxy", {}, {"example.com"}};
  document.applied = Policy{{"*.example.com"}, "Proxy", {}, {"*.example.com"}};
  ASSERT_TRUE(Document::write(temp_.path(), document));
  // Compared byte for byte: key order, two-space indent, empty lists on one line and no newline at
  // the end are all part of the stored form.
  EXPECT_EQ(get(file()),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"revision\": 3,\n"
            "  \"enabled\": true,\n"
            "  \"draft\": {\n"
            "    \"domains\": [\n"
            "      \"example.com\"\n"
            "    ],\n"
            "    \"target\": \"Proxy\",\n"
            "    \"tools\": [],\n"
            "    \"customDomains\": [\n"
            "      \"example.com\"\n"
            "    ]\n"
            "  },\n"
            "  \"applied\": {\n"
            "    \"domains\": [\n"
            "      \"*.example.com\"\n"
            "    ],\n"
            "    \"target\": \"Proxy\",\n"
            "    \"tools\": [],\n"
            "    \"customDomains\": [\n"
            "      \"*.example.com\"\n"
            "    ]\n"
            "  }\n"
            "}");
  // The folder is open to its owner alone. The mask drops special bits such as set-group-ID, so
  // only the ordinary permissions are compared.
  EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto read = Document::read(temp_.path());
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->revision, 3u);
  ASSERT_TRUE(read->applied);
  EXPECT_THAT(read->applied->domains, ElementsAre("*.example.com"));

  // The second write replaces the first file. An absent applied policy is stored as an explicit
  // null; its key is not left out.
  document.enabled = false;
  document.applied.reset();
  ASSERT_TRUE(Document::write(temp_.path(), document));
  EXPECT_TRUE(get(file()).ends_with("\"applied\": null\n}"));
}

TEST_F(DomainRoutingDocumentTest, DamagedOrInvalidFilesAreReportedAndKept) {
  // Has no tools and no customDomains, which the reader accepts, so each case below is refused for
  // its own defect and not for these gaps.
  const std::string policy = R"({"domains":["example.com"],"target":""})";
  struct Case {
    const char* name;
    std::string text;
    AppError::Kind kind;
    std::string_view message;
  };
  // Three layers of refusal show in the expected errors. Text that does not parse or has missing,
  // extra, repeated or ill-typed keys is reported as damaged. A well-shaped document with another
  // schema version, or enabled without an applied policy, gets the message about version or state.
  // A policy that cannot be normalised passes on the error of normalize, with the kind
  // InvalidInput in place of Config.
  const Case cases[] = {
      {"empty object", "{}", AppError::Kind::Config, kDamaged},
      {"not JSON", "schemaVersion: 1", AppError::Kind::Config, kDamaged},
      {"extra key",
       R"({"schemaVersion":1,"revision":0,"enabled":false,"draft":)" + policy + R"(,"x":1})",
       AppError::Kind::Config, kDamaged},
      {"extra policy key",
       R"({"schemaVersion":1,"revision":0,"enabled":false,"draft":{"domains":[],"target":"","x":0}})",
       AppError::Kind::Config, kDamaged},
      {"repeated key",
       R"({"schemaVersion":1,"revision":0,"revision":1,"enabled":false,"draft":)" + policy + "}",
       AppError::Kind::Config, kDamaged},
      {"negative revision",
       R"({"schemaVersion":1,"revision":-1,"enabled":false,"draft":)" + policy + "}",
       AppError::Kind::Config, kDamaged},
      {"trailing text",
       R"({"schemaVersion":1,"revision":0,"enabled":false,"draft":)" + policy + "} x",
       AppError::Kind::Config, kDamaged},
      {"schema 2", R"({"schemaVersion":2,"revision":0,"enabled":false,"draft":)" + policy + "}",
       AppError::Kind::Config, "域名路由版本或状态无效"},
      {"enabled without applied",
       R"({"schemaVersion":1,"revision":0,"enabled":true,"draft":)" + policy +
           R"(,"applied":null})",
       AppError::Kind::Config, "域名路由版本或状态无效"},
      {"draft not normalisable",
       R"({"schemaVersion":1,"revision":0,"enabled":false,"draft":{"domains":["1.2.3.4"],"target":""}})",
       AppError::Kind::InvalidInput, kNotADomain},
      {"applied not normalisable",
       R"({"schemaVersion":1,"revision":0,"enabled":false,"draft":)" + policy +
           R"(,"applied":{"domains":["a.com","A.com"],"target":""}})",
       AppError::Kind::InvalidInput, kRepeatedDomain},
  };
  for (const Case& c : cases) {
    put(file(), c.text);
    auto read = Document::read(temp_.path());
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name;
    EXPECT_EQ(read.error().text(), c.message) << c.name;
    // A refused read leaves the file as it was, byte for byte, so the stored settings are not lost
    // to a reset.
    EXPECT_EQ(get(file()), c.text) << c.name;
  }
}

TEST_F(DomainRoutingDocumentTest, OldDraftsAreMigratedAndStoredEntriesNormalised) {
  const std::string text = R"({"schemaVersion":1,"revision":5,"enabled":true,)"
                           R"("draft":{"domains":[" Example.COM "],"target":" Proxy "},)"
                           R"("applied":{"domains":["HTTPS://b.example.com/"],"target":"Proxy"}})";
  put(file(), text);
  auto read = Document::read(temp_.path());
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_THAT(read->draft.domains, ElementsAre("example.com"));
  // A draft stored without tools and customDomains takes its own domains as custom ones, after
  // normalising: " Example.COM " ends up as example.com in both lists.
  EXPECT_THAT(read->draft.custom_domains, ElementsAre("example.com"));
  EXPECT_THAT(read->draft.tools, IsEmpty());
  EXPECT_EQ(read->draft.target, "Proxy");
  ASSERT_TRUE(read->applied);
  EXPECT_THAT(read->applied->domains, ElementsAre("b.example.com"));
  EXPECT_THAT(read->applied->custom_domains, IsEmpty());  // never migrated
  // Migration and normalisation happen in memory; reading does not rewrite the file.
  EXPECT_EQ(get(file()), text);
}

TEST_F(DomainRoutingDocumentTest, LinksAreRefusedButAHomeBehindALinkWorks) {
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // First case: the routing folder itself is a link. Writing and reading both refuse it, and
  // nothing may appear in the folder it points to.
  fs::create_directory_symlink(elsewhere, temp_.path() / "local-routing");
  auto written = Document::write(temp_.path(), Document{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "路由配置路径包含链接或重解析点，未进行写入");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(Document::read(temp_.path()));

  // Removes the link, not its target, which the second case needs.
  fs::remove(temp_.path() / "local-routing");
  // Now the link is the data folder handed in and the routing folder below it is a real one, which
  // is accepted. It leads back to the temporary root, so the document lands there.
  fs::create_directory_symlink(temp_.path(), elsewhere / "home");
  ASSERT_TRUE(Document::write(elsewhere / "home", Document{}));
  EXPECT_TRUE(Document::read(elsewhere / "home"));
}

// The caller passes the revision it last saw, and the bump succeeds only if that is still the
// current one. Two editors that both start from 7 cannot both save: the first moves the document
// to 8 and the second gets a conflict.
TEST(DomainRoutingDocument, BumpRaisesTheRevisionOnlyWhenExpected) {
  Document document;
  document.revision = 7;
  ASSERT_TRUE(Document::bump(document, 7));
  EXPECT_EQ(document.revision, 8u);
  auto stale = Document::bump(document, 7);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), AppError::Kind::Conflict);
  EXPECT_EQ(stale.error().text(), "路由设置已变化，请重新读取；草稿未覆盖");
  EXPECT_EQ(document.revision, 8u);
  // The expected revision matches here, so only the upper limit can refuse. The number must not
  // wrap round to 0, which would make old revisions valid again.
  document.revision = std::numeric_limits<std::uint64_t>::max();
  auto exhausted = Document::bump(document, document.revision);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), "路由修订号已达上限");
  EXPECT_EQ(document.revision, std::numeric_limits<std::uint64_t>::max());
}

// For literals known to parse; the node is moved out of the result.
yaml::Node parse_yaml(std::string_view text) {
  auto node = yaml::parse(text);
  EXPECT_TRUE(node) << node.error();
  return std::move(node).value();
}

std::vector<std::string> rules_of(const yaml::Node& configuration) {
  std::vector<std::string> rules;
  for (const yaml::Node& rule : yaml::find(configuration, "rules")) {
    rules.emplace_back(rule.Scalar());
  }
  return rules;
}

// Holds one group for each rule about names: the built-in DIRECT and GLOBAL, the lower-case
// direct, which is an ordinary name, an unquoted 12, which YAML reads as a number, a name with a
// comma, and Proxy twice.
constexpr std::string_view kProfile = R"(proxy-groups:
  - {name: DIRECT, type: select, proxies: [DIRECT]}
  - {name: Proxy, type: select, proxies: [DIRECT]}
  - {name: GLOBAL, type: select, proxies: [DIRECT]}
  - {name: Auto, type: select, proxies: [DIRECT]}
  - {name: direct, type: select, proxies: [DIRECT]}
  - {name: 12, type: select, proxies: [DIRECT]}
  - {name: "a,b", type: select, proxies: [DIRECT]}
  - {name: Proxy, type: select, proxies: [DIRECT]}
rules:
  - MATCH,DIRECT
  - DOMAIN,x.com,Proxy
)";

TEST(DomainRoutingTargets, ListsProxyGroupsButTheBuiltInOnes) {
  // DIRECT, GLOBAL and the number 12 are left out. The order of the profile is kept and repeated
  // names are not merged, hence Proxy at both ends.
  EXPECT_THAT(targets(parse_yaml(kProfile)),
              ElementsAre("Proxy", "Auto", "direct", "a,b", "Proxy"));
  EXPECT_THAT(targets(parse_yaml("rules: []\n")), IsEmpty());
  // A proxy-groups value that is not a list gives no targets, the same as a missing one.
  EXPECT_THAT(targets(parse_yaml("proxy-groups: {name: Proxy}\n")), IsEmpty());
}

// Sets the policy directly, without normalize, so a case can hand the merge a target such as "
// Proxy" that trimming would have changed.
Document enabled_with(std::vector<std::string> domains, std::string target) {
  Document document;
  document.enabled = true;
  document.applied = Policy{std::move(domains), std::move(target), {}, {}};
  return document;
}

TEST(DomainRoutingMerge, PutsTheDomainRulesFirst) {
  struct Case {
    const char* name;
    std::string target;
    std::string rule_target;
  };
  // The target must match a group name exactly, in case and blanks too. Built-in names turn into
  // REJECT even where the profile has a group of that name. So does "a,b", although targets lists
  // it: commas separate the fields of a rule, so DOMAIN,d1.example.com,a,b would name a as its
  // target.
  const Case cases[] = {
      {"present", "Proxy", "Proxy"},
      {"missing", "Gone", "REJECT"},
      {"built-in DIRECT", "DIRECT", "REJECT"},
      {"built-in REJECT", "REJECT", "REJECT"},
      {"built-in GLOBAL", "GLOBAL", "REJECT"},
      {"other case", "proxy", "REJECT"},
      {"surrounding spaces", " Proxy", "REJECT"},
      {"holds a comma", "a,b", "REJECT"},
  };
  for (const Case& c : cases) {
    // Parsed again for each case because the merge changes the node in place.
    yaml::Node configuration = parse_yaml(kProfile);
    config::ProfileSummary summary;
    ASSERT_TRUE(merge(configuration, enabled_with({"d1.example.com", "*.d2.example.com"}, c.target),
                      summary))
        << c.name;
    EXPECT_THAT(rules_of(configuration),
                ElementsAre("DOMAIN,d1.example.com," + c.rule_target,
                            "DOMAIN-WILDCARD,*.d2.example.com," + c.rule_target, "MATCH,DIRECT",
                            "DOMAIN,x.com,Proxy"))
        << c.name;
    // Two domain rules in front of the two from the profile.
    EXPECT_EQ(summary.rule_count, 4u) << c.name;
    // The warning depends on the target being unusable, so it also appears when the policy itself
    // names REJECT.
    if (c.rule_target == "REJECT") {
      EXPECT_THAT(summary.warnings, ElementsAre(std::string(kMissingTarget))) << c.name;
    } else {
      EXPECT_THAT(summary.warnings, IsEmpty()) << c.name;
    }
  }
}

TEST(DomainRoutingMerge, EdgesOfTheRulesList) {
  // Disabled: nothing changes, whatever `applied` holds.
  yaml::Node configuration = parse_yaml(kProfile);
  const std::string before = yaml::write(configuration).value();
  config::ProfileSummary summary;
  summary.rule_count = 2;
  Document disabled = enabled_with({"example.com"}, "Proxy");
  disabled.enabled = false;
  ASSERT_TRUE(merge(configuration, disabled, summary));
  EXPECT_EQ(yaml::write(configuration).value(), before);
  EXPECT_EQ(summary.rule_count, 2u);

  // No rules key: added at the end with the domain rules alone.
  configuration = parse_yaml("mode: rule\nproxy-groups: [{name: P, type: select}]\n");
  ASSERT_TRUE(merge(configuration, enabled_with({"example.com"}, "P"), summary));
  EXPECT_EQ(configuration.entries().back().first.Scalar(), "rules");
  EXPECT_THAT(rules_of(configuration), ElementsAre("DOMAIN,example.com,P"));
  // The summary still held 2 from the step before, so the count is set from the final list and not
  // added to.
  EXPECT_EQ(summary.rule_count, 1u);

  // No applied domains: the rules stay and are counted.
  configuration = parse_yaml(kProfile);
  // An empty domain list is valid even when enabled, and the count returns from 1 to 2.
  ASSERT_TRUE(merge(configuration, enabled_with({}, "Proxy"), summary));
  EXPECT_THAT(rules_of(configuration), ElementsAre("MATCH,DIRECT", "DOMAIN,x.com,Proxy"));
  EXPECT_EQ(summary.rule_count, 2u);

  // A mapping or a plain string under rules is refused; the merge neither replaces nor wraps it.
  for (const char* text : {"rules: {a: b}\n", "rules: MATCH,DIRECT\n"}) {
    configuration = parse_yaml(text);
    auto refused = merge(configuration, enabled_with({"example.com"}, "P"), summary);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Config) << text;
    EXPECT_EQ(refused.error().text(), "rules 必须是数组") << text;
  }
  // The reader already refuses such a document, but the merge can be handed one built in memory
  // and so checks for itself.
  Document no_applied;
  no_applied.enabled = true;
  configuration = parse_yaml(kProfile);
  EXPECT_EQ(merge(configuration, no_applied, summary).error().text(),
            "启用的域名路由缺少已应用设置");
}

TEST(DomainRoutingMerge, ReadsTheDocumentTheSettingsCarry) {
  test::TempDir temp;
  yaml::Node configuration = parse_yaml(kProfile);
  config::ProfileSummary summary;
  auto absent = read_for_settings(temp.path());
  ASSERT_TRUE(absent) << absent.error().debug();
  // What an absent file yields and a literal null both leave the profile's two rules alone.
  ASSERT_TRUE(merge_settings_document(configuration, *absent, summary));
  ASSERT_TRUE(merge_settings_document(configuration, "null", summary));
  EXPECT_EQ(rules_of(configuration).size(), 2u);

  ASSERT_TRUE(Document::write(temp.path(), enabled_with({"example.com"}, "Auto")));
  auto stored = read_for_settings(temp.path());
  ASSERT_TRUE(stored) << stored.error().debug();
  ASSERT_TRUE(merge_settings_document(configuration, *stored, summary));
  EXPECT_EQ(rules_of(configuration).front(), "DOMAIN,example.com,Auto");

  // The merge checks the shape of the text it is given as well, and reports the same damage
  // message as the file reader.
  auto damaged = merge_settings_document(configuration, "{\"enabled\":true}", summary);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), kDamaged);
}

}  // namespace
}  // namespace quorvine::domain_routing
