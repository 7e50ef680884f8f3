/*
 * Checks user-written routing rules and puts the enabled ones in front of a subscription's own
 * rules. Each line is split at commas and read by the shape of its type, which decides where the
 * payload ends and the target stands. Normalizing applies the limits and the id rules to the whole
 * list, and merging normalizes again before it resolves targets against the configuration at hand.
 * The rule list is extended only after every enabled rule has passed, so one bad rule leaves it as
 * it was.
 */
#include "config_tx/user_rules.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "base/yaml_edit.hpp"
#include "store/config.hpp"

namespace quorvine::user_rules {
namespace {

namespace yaml = base::yaml;

// Standard has one payload part, then the target, then options. ExtendedPayload may have commas
// inside its payload, so its target is the last part. Match has a target and no payload.
enum class Shape { Standard, ExtendedPayload, Match };

// Names are stored in upper case, since find_type compares exactly and parse_rule passes it an
// upper-cased word.
struct RuleType {
  std::string_view name;
  Shape shape;
};

// In lookup order.
constexpr std::array<RuleType, 37> kRuleTypes = {{
    {"DOMAIN", Shape::Standard},
    {"DOMAIN-SUFFIX", Shape::Standard},
    {"DOMAIN-KEYWORD", Shape::Standard},
    {"DOMAIN-REGEX", Shape::ExtendedPayload},
    {"DOMAIN-WILDCARD", Shape::Standard},
    {"GEOSITE", Shape::Standard},
    {"GEOIP", Shape::Standard},
    {"SRC-GEOIP", Shape::Standard},
    {"IP-ASN", Shape::Standard},
    {"SRC-IP-ASN", Shape::Standard},
    {"IP-CIDR", Shape::Standard},
    {"IP-CIDR6", Shape::Standard},
    {"SRC-IP-CIDR", Shape::Standard},
    {"IP-SUFFIX", Shape::Standard},
    {"SRC-IP-SUFFIX", Shape::Standard},
    {"SRC-PORT", Shape::Standard},
    {"DST-PORT", Shape::Standard},
    {"IN-PORT", Shape::Standard},
    {"DSCP", Shape::Standard},
    {"PROCESS-NAME", Shape::Standard},
    {"PROCESS-PATH", Shape::Standard},
    {"PROCESS-NAME-REGEX", Shape::ExtendedPayload},
    {"PROCESS-PATH-REGEX", Shape::ExtendedPayload},
    {"PROCESS-NAME-WILDCARD", Shape::Standard},
    {"PROCESS-PATH-WILDCARD", Shape::Standard},
    {"NETWORK", Shape::Standard},
    {"UID", Shape::Standard},
    {"IN-TYPE", Shape::Standard},
    {"IN-USER", Shape::Standard},
    {"IN-NAME", Shape::Standard},
    {"REMATCH-NAME", Shape::Standard},
    {"SUB-RULE", Shape::ExtendedPayload},
    {"AND", Shape::ExtendedPayload},
    {"OR", Shape::ExtendedPayload},
    {"NOT", Shape::ExtendedPayload},
    {"RULE-SET", Shape::Standard},
    {"MATCH", Shape::Match},
}};

// Targets that need no entry in the configuration; the second list is accepted only when
// target_names is called with full.
constexpr std::array<std::string_view, 3> kBuiltInTargets = {"DIRECT", "REJECT", "REJECT-DROP"};
constexpr std::array<std::string_view, 4> kFullBuiltInTargets = {"COMPATIBLE", "PASS", "PASS-RULE",
                                                                 "GLOBAL"};
constexpr std::array<std::string_view, 2> kStandardOptions = {"no-resolve", "src"};
constexpr std::string_view kSubRule = "SUB-RULE";
constexpr std::string_view kProcessPrefix = "PROCESS-";
constexpr char32_t kFirstPrintable = U' ';

constexpr std::string_view kUnsupportedType = "不支持的规则类型";
constexpr std::string_view kStandardShape =
    "规则需包含类型、匹配内容和目标策略；附加参数仅接受 no-resolve/src";
constexpr std::string_view kExtendedShape = "缺少匹配内容或目标策略";
constexpr std::string_view kMatchShape = "MATCH 格式应为 MATCH,目标策略";
constexpr std::string_view kEmptyPart = "匹配内容或目标策略为空";
constexpr std::string_view kTooManyRules = "用户规则最多 1000 条";
constexpr std::string_view kRulesNotList = "rules 必须是数组";

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact and the
// length does not change.
std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return upper;
}

// Returns at least one part, even for an empty line, so parse_rule can read the first without a
// check. Empty parts are kept: "DOMAIN,a.com," gives three, the last one empty, and is later
// refused for its empty target.
std::vector<std::string> split_trimmed(std::string_view line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    const std::string_view part = line.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    parts.emplace_back(base::utf8::trim(part));
    if (comma == std::string_view::npos) {
      return parts;
    }
    start = comma + 1;
  }
}

const RuleType* find_type(std::string_view kind) {
  for (const RuleType& type : kRuleTypes) {
    if (type.name == kind) {
      return &type;
    }
  }
  return nullptr;
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) {
    return false;
  }
  for (const char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

// Decodes whole code points rather than bytes, so control characters encoded in several bytes are
// found too.
bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t scalar = base::utf8::next(text, pos);
    if (scalar < kFirstPrintable || base::utf8::is_control(scalar)) {
      return true;
    }
  }
  return false;
}

std::string position_text(std::size_t n, std::string_view rest) {
  return "第 " + std::to_string(n) + " 条" + std::string(rest);
}

// Nested conditions sit in the payload as plain text, so it is searched as well.
// "AND,((PROCESS-NAME,foo),(NETWORK,udp)),DIRECT" counts although its kind is AND.
bool matches_processes(const ParsedRule& rule) {
  return rule.kind.starts_with(kProcessPrefix) ||
         ascii_upper(rule.payload).find(kProcessPrefix) != std::string::npos;
}

}  // namespace

base::Result<ParsedRule, std::string> parse_rule(std::string_view line) {
  std::vector<std::string> parts = split_trimmed(line);
  const std::string kind = ascii_upper(parts.front());
  const RuleType* type = find_type(kind);
  if (type == nullptr) {
    return base::fail(std::string(kUnsupportedType));
  }
  ParsedRule parsed{.kind = kind, .payload = {}, .target = {}};
  switch (type->shape) {
    case Shape::Match:
      if (parts.size() != 2) {
        return base::fail(std::string(kMatchShape));
      }
      parsed.target = std::move(parts[1]);
      if (parsed.target.empty()) {
        return base::fail(std::string(kEmptyPart));
      }
      // Returns early because the shared check below would refuse the empty payload that a MATCH
      // rule has.
      return parsed;
    case Shape::ExtendedPayload:
      if (parts.size() < 3) {
        return base::fail(std::string(kExtendedShape));
      }
      // Everything between the type and the last part is joined again.
      // "DOMAIN-REGEX,^a{1,3}$,DIRECT" splits into four parts and yields the payload "^a{1,3}$".
      // An option word at the end would be taken as the target.
      parsed.target = std::move(parts.back());
      for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        if (i > 1) {
          parsed.payload += ',';
        }
        parsed.payload += parts[i];
      }
      break;
    case Shape::Standard:
      if (parts.size() < 3) {
        return base::fail(std::string(kStandardShape));
      }
      for (std::size_t i = 3; i < parts.size(); ++i) {
        // Options are compared exactly, in lower case. The test names both entries of the array,
        // so a new option must be added here too.
        if (parts[i] != kStandardOptions[0] && parts[i] != kStandardOptions[1]) {
          return base::fail(std::string(kStandardShape));
        }
      }
      parsed.payload = std::move(parts[1]);
      parsed.target = std::move(parts[2]);
      break;
  }
  if (parsed.payload.empty() || parsed.target.empty()) {
    return base::fail(std::string(kEmptyPart));
  }
  return parsed;
}

// Works on copies and stops at the first bad rule, so the caller gets either the complete list or
// an error with a position counted from 1. Disabled rules are checked and counted like the others.
Result<std::vector<UserRule>> normalize_rules(const std::vector<UserRule>& rules) {
  if (rules.size() > kMaxRules) {
    return fail(AppError::invalid_input(std::string(kTooManyRules)));
  }
  std::set<std::string> seen;
  std::size_t total = 0;
  std::vector<UserRule> normalized;
  normalized.reserve(rules.size());
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const std::size_t n = index + 1;
    UserRule rule = rules[index];
    rule.rule = std::string(base::utf8::trim(rule.rule));
    // A missing id is filled in before the checks, so the new id is also counted in the total and
    // tested for duplicates.
    if (rule.id.empty()) {
      rule.id = base::uuid_v4();
    }
    total += rule.id.size() + rule.rule.size() + rule.note.size();
    if (!valid_id(rule.id) || !seen.insert(rule.id).second) {
      return fail(AppError::invalid_input(position_text(n, "规则编号无效或重复")));
    }
    // The total runs across the list, so the error names the rule that crosses the limit. Notes
    // are refused only for a NUL, so they may contain line breaks.
    if (rule.rule.size() > kMaxRuleBytes || rule.note.size() > kMaxNoteBytes ||
        total > kMaxTotalBytes || has_control(rule.rule) ||
        rule.note.find('\0') != std::string::npos) {
      return fail(
          AppError::invalid_input(position_text(n, "规则或备注超过长度限制或包含控制字符")));
    }
    auto parsed = parse_rule(rule.rule);
    if (!parsed) {
      return fail(AppError::invalid_input(position_text(n, "：" + parsed.error())));
    }
    // Only the type word changes; the rest stays as the user wrote it.
    rule.rule = parsed->kind + rule.rule.substr(rule.rule.find(','));
    normalized.push_back(std::move(rule));
  }
  return normalized;
}

// Returns an empty set when the key is missing or is not a list. Entries without a string name are
// skipped.
std::set<std::string> names(const yaml::Node& config, std::string_view key) {
  std::set<std::string> found;
  const yaml::Node list = yaml::find(config, key);
  if (!yaml::is_sequence(list)) {
    return found;
  }
  for (const yaml::Node& item : list) {
    if (!yaml::is_mapping(item)) {
      continue;
    }
    if (auto name = yaml::as_string(yaml::find(item, "name"))) {
      found.emplace(*name);
    }
  }
  return found;
}

std::set<std::string> target_names(const yaml::Node& config, bool full) {
  std::set<std::string> targets(kBuiltInTargets.begin(), kBuiltInTargets.end());
  if (full) {
    targets.insert(kFullBuiltInTargets.begin(), kFullBuiltInTargets.end());
  }
  targets.merge(names(config, "proxies"));
  targets.merge(names(config, "proxy-groups"));
  return targets;
}

// A SUB-RULE points to a key of the "sub-rules" mapping, so proxy and group names do not count for
// it. For other kinds, a null set means that no target is known.
bool missing_target(const ParsedRule& rule, const yaml::Node& config,
                    const std::set<std::string>* targets) {
  if (rule.kind == kSubRule) {
    const yaml::Node sub_rules = yaml::find(config, "sub-rules");
    return !(yaml::is_mapping(sub_rules) && yaml::contains(sub_rules, rule.target));
  }
  return targets == nullptr || !targets->contains(rule.target);
}

Status merge_into_config(yaml::Node& config, const std::vector<UserRule>& rules,
                         config::ProfileSummary& summary) {
  if (rules.empty()) {
    return {};
  }
  auto normalized = normalize_rules(rules);
  if (!normalized) {
    return fail(std::move(normalized).error());
  }
  const std::set<std::string> targets = target_names(config, true);
  std::vector<yaml::Node> merged;
  bool strict_lookup = false;
  for (std::size_t index = 0; index < normalized->size(); ++index) {
    const UserRule& rule = (*normalized)[index];
    // Disabled rules are skipped before their target is looked up, so a rule for a proxy that has
    // disappeared can stay in the list. The index still counts them, which keeps the reported
    // number equal to the position in the user's list.
    if (!rule.enabled) {
      continue;
    }
    auto parsed = parse_rule(rule.rule);
    if (!parsed) {
      return fail(AppError::config(std::move(parsed).error()));
    }
    if (missing_target(*parsed, config, &targets)) {
      return fail(AppError::config("本地规则第 " + std::to_string(index + 1) +
                                   " 条的目标在当前订阅中不存在；请停用或修改该规则"));
    }
    strict_lookup = strict_lookup || matches_processes(*parsed);
    merged.push_back(yaml::string_node(rule.rule));
  }

  std::optional<yaml::Node> existing = yaml::list_entry(config, "rules");
  if (!existing) {
    return fail(AppError::config(std::string(kRulesNotList)));
  }
  // The kernel uses the first rule that matches, so user rules must precede the subscription's to
  // take effect. Their own order is that of the list.
  yaml::prepend(*existing, merged);
  // Set only when an enabled rule depends on the process; otherwise the configuration's own mode
  // is left alone.
  if (strict_lookup) {
    yaml::insert(config, "find-process-mode", yaml::string_node("strict"));
  }
  summary.rule_count += merged.size();
  if (!merged.empty()) {
    summary.warnings.push_back("已在订阅和 OpenAI 规则之前应用 " + std::to_string(merged.size()) +
                               " 条本地用户规则");
  }
  return {};
}

}  // namespace quorvine::user_rules
