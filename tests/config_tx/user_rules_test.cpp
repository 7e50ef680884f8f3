/*
 * Follows user-written routing rules from a line of text to a finished configuration. parse_rule
 * splits one line into type, payload and target; normalize_rules applies that to a list and adds
 * ids, limits and numbered messages; merge_into_config normalizes again, checks the targets of
 * enabled rules against the profile and puts those rules ahead of the profile's own. Refusals are
 * compared as exact text, so a changed wording fails here as well as a changed decision. The merge
 * tests write the YAML tree back to text and compare that, and the last test reaches the merge
 * through the effective-config builder.
 */
#include "config_tx/user_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "kernel/effective.hpp"
#include "store/config.hpp"

namespace quorvine::user_rules {
namespace {

namespace yaml = base::yaml;

// One message answers three faults of the plain types: too few parts, an option that is not known,
// and the empty option left by a trailing comma.
constexpr std::string_view kStandardShape =
    "规则需包含类型、匹配内容和目标策略；附加参数仅接受 no-resolve/src";

// The default id suits a list of one rule. normalize_rules refuses a repeated id, so longer lists
// need distinct ids, or empty ones that it fills in.
UserRule rule(std::string text, bool enabled = true, std::string id = "r") {
  return UserRule{.id = std::move(id), .enabled = enabled, .rule = std::move(text), .note = ""};
}

// Rules with distinct ids, all enabled unless listed.
std::vector<UserRule> rules(const std::vector<std::string>& texts) {
  std::vector<UserRule> list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    list.push_back(rule(texts[i], true, "r" + std::to_string(i + 1)));
  }
  return list;
}

base::yaml::Node read(std::string_view text) {
  auto parsed = yaml::parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return *parsed;
}

// Comparing written text makes the order of keys and list entries part of what a test expects.
std::string written(const base::yaml::Node& node) {
  auto text = yaml::write(node);
  EXPECT_TRUE(text) << text.error();
  return *text;
}

// ---- grammar ----

TEST(ParseRule, AcceptsAndRefusesTheDocumentedLines) {
  // Each case has either a parsed rule and an empty reason, or no rule and the exact refusal text.
  struct Case {
    std::string line;
    std::optional<ParsedRule> parsed;
    std::string reason;
  };
  // Plain types are cut at every comma: type, payload, target, then options, which are
  // case-sensitive and may repeat. Regex and logical types are cut at the first and the last comma
  // only, so "DOMAIN-REGEX,^a{1,3}b$,PROXY" keeps the comma in its payload. The price is that a
  // trailing "no-resolve" there becomes the target and PROXY joins the payload. Parts are trimmed,
  // the wide space U+3000 included, and only the type is put in upper case.
  const std::vector<Case> cases = {
      {"match,DIRECT", ParsedRule{"MATCH", "", "DIRECT"}, ""},
      {"MATCH", std::nullopt, "MATCH 格式应为 MATCH,目标策略"},
      {"MATCH,x,DIRECT", std::nullopt, "MATCH 格式应为 MATCH,目标策略"},
      {"MATCH,", std::nullopt, "匹配内容或目标策略为空"},
      {"DOMAIN-KEYWORD,video", std::nullopt, std::string(kStandardShape)},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", ParsedRule{"IP-CIDR", "10.0.0.0/8", "DIRECT"}, ""},
      {"IP-CIDR,10.0.0.0/8,DIRECT,No-Resolve", std::nullopt, std::string(kStandardShape)},
      {"SRC-IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve,src",
       ParsedRule{"SRC-IP-CIDR", "10.0.0.0/8", "DIRECT"}, ""},
      {"DOMAIN-REGEX,^a{1,3}b$,PROXY", ParsedRule{"DOMAIN-REGEX", "^a{1,3}b$", "PROXY"}, ""},
      {"DOMAIN-REGEX,^x$,PROXY,no-resolve", ParsedRule{"DOMAIN-REGEX", "^x$,PROXY", "no-resolve"},
       ""},
      {"AND,((DOMAIN-KEYWORD,video),(NETWORK,UDP)),PROXY",
       ParsedRule{"AND", "((DOMAIN-KEYWORD,video),(NETWORK,UDP))", "PROXY"}, ""},
      {"AND,,PROXY", std::nullopt, "匹配内容或目标策略为空"},
      {"AND,PROXY", std::nullopt, "缺少匹配内容或目标策略"},
      {"AND,((NETWORK,UDP)),DIRECT,", std::nullopt, "匹配内容或目标策略为空"},
      {"GEOIP,CN,DIRECT,", std::nullopt, std::string(kStandardShape)},
      {"DOMAIN,,DIRECT", std::nullopt, "匹配内容或目标策略为空"},
      {"FOO,x,DIRECT", std::nullopt, "不支持的规则类型"},
      {"", std::nullopt, "不支持的规则类型"},
      {" domain-suffix , example.com ,\u3000Proxy ",
       ParsedRule{"DOMAIN-SUFFIX", "example.com", "Proxy"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_rule(c.line);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.reason);
    }
  }
  // The size is in bytes: 25 Chinese characters and punctuation marks of 3 bytes each make 75, and
  // the space with "no-resolve/src" adds 15.
  EXPECT_EQ(kStandardShape.size(), 90u);
}

TEST(ParseRule, KnowsEveryRuleType) {
  // Types whose payload cannot hold a comma. MATCH is in neither list because it takes no payload
  // at all.
  const std::vector<std::string> standard = {"DOMAIN",
                                             "DOMAIN-SUFFIX",
                                             "DOMAIN-KEYWORD",
                                             "DOMAIN-WILDCARD",
                                             "GEOSITE",
                                             "GEOIP",
                                             "SRC-GEOIP",
                                             "IP-ASN",
                                             "SRC-IP-ASN",
                                             "IP-CIDR",
                                             "IP-CIDR6",
                                             "SRC-IP-CIDR",
                                             "IP-SUFFIX",
                                             "SRC-IP-SUFFIX",
                                             "SRC-PORT",
                                             "DST-PORT",
                                             "IN-PORT",
                                             "DSCP",
                                             "PROCESS-NAME",
                                             "PROCESS-PATH",
                                             "PROCESS-NAME-WILDCARD",
                                             "PROCESS-PATH-WILDCARD",
                                             "NETWORK",
                                             "UID",
                                             "IN-TYPE",
                                             "IN-USER",
                                             "IN-NAME",
                                             "REMATCH-NAME",
                                             "RULE-SET"};
  // Types whose payload may hold commas, so the target is whatever follows the last one.
  const std::vector<std::string> extended = {
      "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX", "SUB-RULE", "AND", "OR", "NOT"};
  for (const std::string& kind : standard) {
    SCOPED_TRACE(kind);
    // The payload "a" is no valid address, port or number, yet it passes for types such as IP-CIDR
    // and DST-PORT: the parser checks the shape of a line and leaves the payload's meaning alone.
    EXPECT_TRUE(parse_rule(kind + ",a,T,no-resolve"));
    // A fourth part is an option, never part of the payload.
    EXPECT_FALSE(parse_rule(kind + ",a,b,T"));
  }
  for (const std::string& kind : extended) {
    SCOPED_TRACE(kind);
    // The first comma ends the type and the last one starts the target T, which leaves "a,b"
    // between them.
    auto parsed = parse_rule(kind + ",a,b,T");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->payload, "a,b");
  }
}

TEST(NormalizeRules, RewritesOnlyTheTypeWordAndIsIdempotent) {
  // Three things at once: spaces inside a rule that must survive, outer blanks and a newline that
  // must go, and an empty id that must be filled.
  std::vector<UserRule> input = {rule("domain-keyword, video ,Proxy", true, "a"),
                                 rule("  geoip ,CN,DIRECT \n", false, "b"),
                                 rule("match,DIRECT", true, "")};
  // Tab and newline are allowed in a note and kept as they are, while a tab inside a rule is
  // refused.
  input[1].note = " keep\tthis\n";
  auto normalized = normalize_rules(input);
  ASSERT_TRUE(normalized) << normalized.error().display();
  ASSERT_EQ(normalized->size(), 3u);
  EXPECT_EQ((*normalized)[0].rule, "DOMAIN-KEYWORD, video ,Proxy");
  EXPECT_EQ((*normalized)[1].rule, "GEOIP,CN,DIRECT");
  EXPECT_FALSE((*normalized)[1].enabled);
  EXPECT_EQ((*normalized)[1].note, " keep\tthis\n");
  EXPECT_EQ((*normalized)[2].rule, "MATCH,DIRECT");
  EXPECT_TRUE(base::is_uuid((*normalized)[2].id));
  // Parsing the id and printing it again gives the same text, so generated ids are already in the
  // canonical form.
  EXPECT_EQ((*normalized)[2].id, base::Uuid::parse((*normalized)[2].id)->to_string());
  EXPECT_EQ(input[0].rule, "domain-keyword, video ,Proxy");  // the input stays as it was

  // The second pass meets a filled id and keeps it. If it made a new one, ids would change each
  // time a list was normalized.
  auto again = normalize_rules(*normalized);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *normalized);
}

TEST(NormalizeRules, EmptyIdsGetDistinctUuids) {
  // The rules are equal in everything but their generated ids: repeated rule text is accepted,
  // only a repeated id is not.
  auto normalized =
      normalize_rules({rule("DOMAIN,a,DIRECT", true, ""), rule("DOMAIN,a,DIRECT", true, "")});
  ASSERT_TRUE(normalized);
  EXPECT_NE((*normalized)[0].id, (*normalized)[1].id);
}

TEST(NormalizeRules, EnforcesTheLimits) {
  // The faulty rule is always the second of two, so the 2 in these messages shows that positions
  // count from 1.
  const std::string kBadId = "第 2 条规则编号无效或重复";
  const std::string kBadText = "第 2 条规则或备注超过长度限制或包含控制字符";
  struct Case {
    const char* name;
    UserRule second;
    std::string message;  // empty: accepted
  };
  // "DOMAIN," and ",DIRECT" take 7 bytes each, hence the 14. The filler brings the rule to exactly
  // the limit, and one more byte must fail.
  const std::string max_rule = "DOMAIN," + std::string(kMaxRuleBytes - 14, 'a') + ",DIRECT";
  ASSERT_EQ(max_rule.size(), kMaxRuleBytes);
  // Limits are tested on both sides: 128 and 129 bytes for an id, 4096 and 4097 for a rule, 512
  // and 513 for a note. U+0085 is two bytes in UTF-8, neither of them below 0x20, so a check for
  // low byte values alone would let it through. The NUL note passes its length because a plain
  // literal would end at the NUL. The last case is disabled and still refused, so switching a rule
  // off does not excuse its syntax.
  const std::vector<Case> cases = {
      {"id of 128 bytes", rule("DOMAIN,a,DIRECT", true, std::string(128, 'i')), ""},
      {"id of 129 bytes", rule("DOMAIN,a,DIRECT", true, std::string(129, 'i')), kBadId},
      {"id with a space", rule("DOMAIN,a,DIRECT", true, "a b"), kBadId},
      {"id with a dot", rule("DOMAIN,a,DIRECT", true, "a.b"), kBadId},
      {"id with a non-ASCII letter", rule("DOMAIN,a,DIRECT", true, "é"), kBadId},
      {"repeated id", rule("DOMAIN,a,DIRECT", true, "first"), kBadId},
      {"rule of 4096 bytes", rule(max_rule, true, "x"), ""},
      {"rule of 4097 bytes", rule(max_rule + "a", true, "x"), kBadText},
      {"tab inside the rule", rule("DOMAIN,a\tb,DIRECT", true, "x"), kBadText},
      {"C1 control in the rule", rule("DOMAIN,a\u0085b,DIRECT", true, "x"), kBadText},
      {"note of 512 bytes", UserRule{"x", true, "DOMAIN,a,DIRECT", std::string(512, 'n')}, ""},
      {"note of 513 bytes", UserRule{"x", true, "DOMAIN,a,DIRECT", std::string(513, 'n')},
       kBadText},
      {"NUL in the note", UserRule{"x", true, "DOMAIN,a,DIRECT", std::string("a\0b", 3)}, kBadText},
      {"parser reason", rule("DOMAIN,a", false, "x"), "第 2 条：" + std::string(kStandardShape)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid first rule gives the "repeated id" case something to collide with.
    auto normalized = normalize_rules({rule("DOMAIN,a,DIRECT", true, "first"), c.second});
    if (c.message.empty()) {
      EXPECT_TRUE(normalized) << normalized.error().display();
    } else {
      ASSERT_FALSE(normalized);
      EXPECT_EQ(normalized.error().code(), "INVALID_INPUT");
      EXPECT_EQ(normalized.error().text(), c.message);
    }
  }
}

TEST(NormalizeRules, CountLimitComesFirst) {
  // Empty ids let identical copies fill the list to the limit without clashing, since each gets
  // its own UUID.
  std::vector<UserRule> list(kMaxRules, rule("DOMAIN,a,DIRECT", true, ""));
  EXPECT_TRUE(normalize_rules(list));
  // This entry has a bad id and an unknown type too. Getting the count message proves that the
  // count is checked before any single rule is looked at.
  list.push_back(rule("FOO", true, "bad id"));
  auto refused = normalize_rules(list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "用户规则最多 1000 条");
}

TEST(NormalizeRules, RunningTotalFailsAtTheRuleThatPassesHalfAMebibyte) {
  // Only 64 one-byte ids exist, so each entry is a 4-byte id and a 4093-byte rule: 4097 bytes,
  // 127 entries make 520,319 bytes and the 128th makes 524,416.
  constexpr std::size_t kEntryBytes = 4097;
  // Numbers from 1000 to 1127 all have four digits, so every entry weighs the same.
  constexpr std::size_t kIdBytes = 4;
  // 4097 - 4 - 14 gives 4079 filler bytes and a rule of 4093, below the limit for one rule, so
  // only the running total can refuse the list.
  const std::string text = "DOMAIN," + std::string(kEntryBytes - kIdBytes - 14, 'a') + ",DIRECT";
  std::vector<UserRule> list;
  for (int i = 0; i < 128; ++i) {
    std::string id = std::to_string(1000 + i);
    // Every second rule is disabled. The 64 enabled ones alone would come to 262,208 bytes, so the
    // refusal shows that disabled rules count towards the total.
    list.push_back(rule(text, i % 2 == 0, std::move(id)));
  }
  ASSERT_EQ(list[0].id.size() + list[0].rule.size(), kEntryBytes);
  auto refused = normalize_rules(list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "第 128 条规则或备注超过长度限制或包含控制字符");
  // Without the last entry the total is 520,319 bytes, under the 524,288 of half a mebibyte.
  list.pop_back();
  EXPECT_TRUE(normalize_rules(list));
}

TEST(TargetNames, BuiltInsAndConfigurationNames) {
  // Only mappings with a text name count: the number 12, the bare "plain" and the group without a
  // name are passed over. The explicit !!seq tag must not stop the groups from being read as a
  // list.
  const base::yaml::Node config = read(
      "proxies:\n  - {name: A}\n  - {name: 12}\n  - plain\nproxy-groups: !!seq\n"
      "  - {name: Proxy}\n  - {type: select}\nsub-rules:\n  web: []\n");
  // The short set holds three built-in targets beside the profile's A and Proxy. The sub-rule
  // "web" is absent, since only SUB-RULE can point at it.
  EXPECT_EQ(target_names(config, false),
            (std::set<std::string>{"A", "DIRECT", "Proxy", "REJECT", "REJECT-DROP"}));
  // Two names from the profile and seven built-in ones.
  EXPECT_EQ(target_names(config, true).size(), 9u);
  EXPECT_TRUE(target_names(config, true).contains("PASS-RULE"));
  EXPECT_TRUE(names(read("proxies: 3\n"), "proxies").empty());

  const auto targets = target_names(config, false);
  // A SUB-RULE target is looked up among the keys of sub-rules and not in the set of targets. So
  // "web" is found without a set, while the group Proxy is missing even with one.
  EXPECT_FALSE(missing_target(*parse_rule("SUB-RULE,(NETWORK,TCP),web"), config, nullptr));
  EXPECT_TRUE(missing_target(*parse_rule("SUB-RULE,(NETWORK,TCP),Proxy"), config, &targets));
  EXPECT_TRUE(missing_target(*parse_rule("SUB-RULE,(NETWORK,TCP),web"), read("a: 1\n"), &targets));
  // PASS is built in but belongs to the full set only, and the set passed here is the short one.
  EXPECT_TRUE(missing_target(*parse_rule("MATCH,PASS"), config, &targets));
  EXPECT_TRUE(missing_target(*parse_rule("MATCH,direct"), config, &targets));
  EXPECT_FALSE(missing_target(*parse_rule("MATCH,Proxy"), config, &targets));
  // Without a set, an ordinary target counts as missing even when the profile defines it.
  EXPECT_TRUE(missing_target(*parse_rule("MATCH,Proxy"), config, nullptr));
}

// ---- merge ----

constexpr std::string_view kProfile =
    "proxies:\n  - {name: A}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [A]}\n"
    "rules:\n  - MATCH,Proxy\n";

TEST(MergeIntoConfig, EmptyListChangesNothingButDisabledRulesAddAnEmptyList) {
  // The profile has no rules key, which shows whether the merge adds one.
  base::yaml::Node config = read("proxies: []\n");
  config::ProfileSummary summary;
  ASSERT_TRUE(merge_into_config(config, {}, summary));
  EXPECT_EQ(written(config), "proxies: []\n");

  // A disabled rule has no effect beyond the empty list: its unknown target is not checked, and
  // its PROCESS-NAME type does not turn on process lookup.
  ASSERT_TRUE(merge_into_config(config, {rule("PROCESS-NAME,curl,Nowhere", false)}, summary));
  EXPECT_EQ(written(config), "proxies: []\nrules: []\n");
  EXPECT_EQ(summary.rule_count, 0u);
  EXPECT_TRUE(summary.warnings.empty());
}

TEST(MergeIntoConfig, PutsEnabledRulesFirstAndMakesProcessLookupStrict) {
  base::yaml::Node config = read(std::string(kProfile) + "find-process-mode: off\nmode: rule\n");
  config::ProfileSummary summary;
  // The merge adds to this count and does not recount the list: 1 here plus 2 enabled rules gives
  // the 3 expected below.
  summary.rule_count = 1;
  auto list = rules({"domain-keyword,video,DIRECT", "PROCESS-NAME,curl,DIRECT"});
  // A disabled rule between two enabled ones must drop out without disturbing their order.
  list.insert(list.begin() + 1, rule("DOMAIN,off.example,Missing", false, "off"));
  ASSERT_TRUE(merge_into_config(config, list, summary));
  EXPECT_EQ(written(yaml::find(config, "rules")),
            "- DOMAIN-KEYWORD,video,DIRECT\n- PROCESS-NAME,curl,DIRECT\n- MATCH,Proxy\n");
  // The existing "off" is replaced where it stands, so the key stays ahead of mode and does not
  // move to the end.
  EXPECT_EQ(written(config).find("find-process-mode: strict\nmode: rule\n") != std::string::npos,
            true);
  EXPECT_EQ(summary.rule_count, 3u);
  EXPECT_EQ(summary.warnings,
            std::vector<std::string>{"已在订阅和 OpenAI 规则之前应用 2 条本地用户规则"});
}

TEST(MergeIntoConfig, ProcessMatchingDecidesStrictLookup) {
  struct Case {
    UserRule rule;
    bool strict;
  };
  // Type and payload decide, and only for enabled rules. In the AND case the inner process-name
  // stays in lower case, because normalizing touches just the outer type word, and it must count
  // all the same.
  const std::vector<Case> cases = {
      {rule("PROCESS-NAME,curl,DIRECT", false), false},
      {rule("AND,((process-name,curl),(NETWORK,TCP)),DIRECT"), true},
      {rule("PROCESS-PATH-REGEX,^/usr/.*,DIRECT"), true},
      // Any payload naming "process-" counts, whatever the type; a target never does.
      {rule("DOMAIN,process-.example,DIRECT"), true},
      {rule("MATCH,PROCESS-GROUP"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.rule);
    // The group has to exist, or the MATCH case would be refused for a missing target before the
    // lookup setting mattered.
    base::yaml::Node config = read("proxy-groups:\n  - {name: PROCESS-GROUP}\nrules: []\n");
    config::ProfileSummary summary;
    ASSERT_TRUE(merge_into_config(config, {c.rule}, summary));
    EXPECT_EQ(yaml::contains(config, "find-process-mode"), c.strict);
  }
}

TEST(MergeIntoConfig, RefusalsLeaveTheConfigurationAsItWas) {
  struct Case {
    const char* name;
    std::string profile;
    std::vector<UserRule> rules;
    std::string code;
    std::string message;
  };
  // The third rule is reported as 3 although the second is disabled, so the number is the position
  // in the user's list and not among the enabled rules. A rules key of the wrong kind is refused
  // even when the only rule is disabled.
  const std::vector<Case> cases = {
      {"target names are case-sensitive",
       std::string(kProfile) + "x: 1\n",
       {rule("DOMAIN,a,DIRECT", true, "a"), rule("DOMAIN,b,DIRECT", false, "b"),
        rule("DOMAIN,c,proxy", true, "c")},
       "CONFIG_ERROR",
       "本地规则第 3 条的目标在当前订阅中不存在；请停用或修改该规则"},
      {"rules as a mapping",
       "rules:\n  a: b\n",
       {rule("DOMAIN,a,DIRECT", false)},
       "CONFIG_ERROR",
       "rules 必须是数组"},
      {"invalid list",
       std::string(kProfile),
       {rule("FOO,x,DIRECT")},
       "INVALID_INPUT",
       "第 1 条：不支持的规则类型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::yaml::Node config = read(c.profile);
    config::ProfileSummary summary;
    auto merged = merge_into_config(config, c.rules, summary);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().code(), c.code);
    EXPECT_EQ(merged.error().text(), c.message);
    // Both sides pass through the same writer, so a difference can only come from the merge and
    // not from the profile's formatting.
    EXPECT_EQ(written(config), written(read(c.profile)));
    EXPECT_EQ(summary, config::ProfileSummary{});
  }
}

TEST(MergeIntoConfig, DisabledRuleWithAMissingTargetAndFullBuiltInsPass) {
  // GLOBAL and PASS are not defined by the profile. They pass because the merge checks against the
  // full set of built-in targets.
  base::yaml::Node config = read(kProfile);
  config::ProfileSummary summary;
  ASSERT_TRUE(
      merge_into_config(config,
                        {rule("DOMAIN,a,proxy", false, "a"), rule("DOMAIN,b,GLOBAL", true, "b"),
                         rule("DOMAIN,c,PASS", true, "c")},
                        summary));
  // The summary started at 0, so the profile's own MATCH rule is not in this number.
  EXPECT_EQ(summary.rule_count, 2u);
}

TEST(MergeIntoConfig, IsTheBuildersUserRulesStep) {
  models::AppSettings settings;
  settings.controller_secret = "secret";
  // Stored in lower case on purpose: the upper-case type in the result shows that the step
  // normalizes what the settings hold.
  settings.user_rule_list = {rule("process-name,curl,DIRECT")};
  const effective::Steps steps{.merge_user_rules = &merge_into_config};
  auto built = effective::build_effective_config_with_policy(
      kProfile, settings, models::RoutingMode::Rule, nullptr, steps);
  ASSERT_TRUE(built) << built.error().display();
  const base::yaml::Node document = read(built->yaml);
  EXPECT_EQ(written(yaml::find(document, "rules")), "- PROCESS-NAME,curl,DIRECT\n- MATCH,Proxy\n");
  EXPECT_EQ(*yaml::as_string(yaml::find(document, "find-process-mode")), "strict");

  // A refusal by the merge step has to fail the whole build, not leave the rule out.
  settings.user_rule_list = {rule("DOMAIN,a,Missing")};
  EXPECT_FALSE(effective::build_effective_config_with_policy(
      kProfile, settings, models::RoutingMode::Rule, nullptr, steps));
}

}  // namespace
}  // namespace quorvine::user_rules
