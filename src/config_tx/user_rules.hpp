#pragma once
// The user's own routing rules and the stored document that keeps them with their history.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "store/user_rule_records.hpp"

namespace quorvine::config {
struct ProfileSummary;
}  // namespace quorvine::config

namespace quorvine::user_rules {

// ---- rule grammar ----

// One rule line taken apart; lives only while a check runs.
struct ParsedRule {
  std::string kind;     // the rule type, ASCII letters upper-cased
  std::string payload;  // empty for MATCH; may hold commas for the extended-payload types
  std::string target;

  friend bool operator==(const ParsedRule&, const ParsedRule&) = default;
};

inline constexpr std::size_t kMaxRules = 1000;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxRuleBytes = 4096;
inline constexpr std::size_t kMaxNoteBytes = 512;
inline constexpr std::size_t kMaxTotalBytes = 512 * 1024;

// Parses `TYPE,payload,target[,option...]`; the error is a fixed reason text that callers wrap.
base::Result<ParsedRule, std::string> parse_rule(std::string_view line);

// The one gate every rule list passes: limits, identifiers (empty ones get a UUID), grammar, and
// the type word rewritten in upper case. Fails with INVALID_INPUT naming the 1-based position.
Result<std::vector<UserRule>> normalize_rules(const std::vector<UserRule>& rules);

// The text `name`s of the list under `key` of a configuration mapping.
std::set<std::string> names(const base::yaml::Node& config, std::string_view key);

// Built-in policies (three, or seven when `full`) and the names of `proxies` and `proxy-groups`.
std::set<std::string> target_names(const base::yaml::Node& config, bool full);

// True when the rule's target does not exist: for SUB-RULE among the keys of the configuration's
// `sub-rules` mapping, for every other type in `targets` (null: missing).
bool missing_target(const ParsedRule& rule, const base::yaml::Node& config,
                    const std::set<std::string>* targets);

// ---- merge into the kernel configuration ----

// Puts the enabled rules in front of the configuration's `rules`, switches the process lookup to
// strict when one matches on processes, and counts them in the summary. Leaves both unchanged on
// failure. The effective builder's user-rules step (`effective::Steps::merge_user_rules`).
Status merge_into_config(base::yaml::Node& config, const std::vector<UserRule>& rules,
                         config::ProfileSummary& summary);

}  // namespace quorvine::user_rules

// ---- the stored document ----

namespace quorvine::user_rules {

inline constexpr std::string_view kStoreVersionInvalidMessage =
    "用户规则存储版本或历史记录无效；已保留原文件";
inline constexpr std::string_view kStoreRulesInvalidMessage = "用户规则存储格式无效；已保留原文件";
inline constexpr std::string_view kHistoryIdInvalidMessage = "用户规则历史编号无效；已保留原文件";
inline constexpr std::string_view kHistoryIdConflictMessage = "用户规则历史编号冲突；已保留原文件";
inline constexpr std::string_view kHistoryRulesInvalidMessage =
    "用户规则历史格式无效；已保留原文件";
inline constexpr std::string_view kSaveStaleMessage = "用户规则已被更新，请刷新后重新保存";
inline constexpr std::string_view kRevisionLimitMessage = "用户规则版本号已达到上限";

// The checks a document passes after every read and before every write of user-rules.json: the
// store's user-rules check (`storage::SideDocumentChecks::user_rules`).
Status validate_storage(const UserRulesDocument& document);

// The document after a save of `rules` (already normalised) on top of `document`, which must still
// be at `expected`: one revision higher, the old rules the newest history entry, at most 20 kept.
Result<UserRulesDocument> next(const UserRulesDocument& document, std::vector<UserRule> rules,
                               std::uint64_t expected);

// ---- text import ----

// Marks a comment line whose JSON gives the next rule its id, enabled flag and note.
inline constexpr std::string_view kMetadataMarker = "# tarnwick-rule:";
inline constexpr std::size_t kMaxImportBytes = 524'288;
inline constexpr std::size_t kMaxImportLines = 3'020;

// Turns pasted text (a YAML list, a mapping with the single key `rules`, or one rule per line)
// into normalised rules. Stores nothing and reads no configuration.
Result<std::vector<UserRule>> parse_text(std::string_view text);

}  // namespace quorvine::user_rules
