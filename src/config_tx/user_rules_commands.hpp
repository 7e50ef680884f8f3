/*
 * Declares the data and functions through which a page reads, checks, saves and rolls back the
 * user's routing rules. A caller obtains a UserRulesState and sends its revision back as the
 * expected one, so a save based on an outdated view is turned down. UserRulesValidation keeps
 * errors, which block a save, apart from warnings, which do not. The record_table overloads tie
 * struct members to their external field names.
 */
#pragma once
// The user rules page: the rules checked against the running configuration, the page's view of
// the stored document, and the five commands that read, import, check, save and roll back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "base/yaml.hpp"
#include "config_tx/transaction.hpp"
#include "config_tx/user_rules.hpp"
#include "guard/mutation_guard.hpp"
#include "lifecycle/lifecycle.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"

namespace quorvine::user_rules {

// ---- checks against the configuration ----

inline constexpr std::string_view kRootInvalidMessage = "配置根节点无效";
// Added to every validation that gets past normalisation, whatever the rules contain.
inline constexpr std::string_view kScopeWarning =
    "用户规则只处理进入 Mihomo 的连接；DIRECT 仍经过本地核心，不修改系统代理例外或 PAC。";
inline constexpr std::string_view kModeWarning =
    "当前为 Global/Direct 模式，规则不会按 Rule 模式参与匹配；保存不会自动切换模式。";
inline constexpr std::string_view kStoppedWarning =
    "核心当前未运行；保存的用户规则将在下次启动时加载。";
// Takes the place of the mode and stopped-kernel warnings, which are considered only with an
// active profile.
inline constexpr std::string_view kNoProfileWarning =
    "尚无活动订阅；仅校验 DIRECT/REJECT/REJECT-DROP 规则，选择订阅并启动后生效。";
// Given for an enabled MATCH rule at any position, even the last; it does not stop the save.
inline constexpr std::string_view kMatchWarning =
    "用户 MATCH 规则会截断后续用户、OpenAI 及订阅规则。";
inline constexpr std::string_view kProcessWarning =
    "进程规则已启用 strict 查找；仅匹配本机可识别进程，不代表网关上的远端应用识别。";
inline constexpr std::string_view kDisabledWarning =
    "停用规则保留但不加载到核心；重新启用时会再次校验目标和语法。";
// The slot takes the 1-based position in the submitted list. The text serves both as an error and,
// for disabled rules, as a warning.
inline constexpr std::string_view kMissingTargetFormat =
    "第 {} 条规则的目标不存在于当前订阅；请选择现有策略或停用该规则";

// Outcome of a check. `valid` is true exactly when `errors` is empty, so code that adds an error
// later must also clear the flag, as validate does after a kernel refusal.
struct UserRulesValidation {
  bool valid = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // The form that gets saved, with ids filled in and type words in upper case. Empty if
  // normalisation failed.
  std::vector<UserRule> normalized_rules;
  // YAML text with the enabled rules only, so it can be shorter than normalized_rules.
  std::string preview;

  friend bool operator==(const UserRulesValidation&, const UserRulesValidation&) = default;
};

// The quoted names are the external format and differ from the members in style, as in
// normalizedRules; changing one breaks whoever exchanges these records.
inline auto record_table(record::Tag<UserRulesValidation>) {
  using V = UserRulesValidation;
  return record::table<V>("UserRulesValidation", record::required("valid", &V::valid),
                          record::required("errors", &V::errors),
                          record::required("warnings", &V::warnings),
                          record::required("normalizedRules", &V::normalized_rules),
                          record::required("preview", &V::preview));
}

// A history entry without its rules: the page gets only their number, and a rollback finds the
// full list in the stored document by id.
struct UserRulesHistoryItem {
  std::string id;
  base::Timestamp created_at{};
  // Counts disabled rules too.
  std::uint64_t count = 0;

  friend bool operator==(const UserRulesHistoryItem&, const UserRulesHistoryItem&) = default;
};

inline auto record_table(record::Tag<UserRulesHistoryItem>) {
  using H = UserRulesHistoryItem;
  return record::table<H>("UserRulesHistoryItem", record::required("id", &H::id),
                          record::required("createdAt", &H::created_at),
                          record::required("count", &H::count));
}

// One consistent view for the page: rules, revision and history come from a single document, while
// targets, warnings and mode come from a single captured context.
struct UserRulesState {
  // Send this back as expected_revision when saving or rolling back.
  std::uint64_t revision = 0;
  std::vector<UserRule> rules;
  std::vector<UserRulesHistoryItem> history;
  // Sorted and free of duplicates, since it is copied from a std::set.
  std::vector<std::string> targets;
  // Also holds the validation errors of the stored rules, placed after the real warnings.
  std::vector<std::string> warnings;
  // Empty when no profile is active.
  std::optional<models::RoutingMode> routing_mode;

  friend bool operator==(const UserRulesState&, const UserRulesState&) = default;
};

inline auto record_table(record::Tag<UserRulesState>) {
  using S = UserRulesState;
  return record::table<S>(
      "UserRulesState", record::required("revision", &S::revision),
      record::required("rules", &S::rules), record::required("history", &S::history),
      record::required("targets", &S::targets), record::required("warnings", &S::warnings),
      record::required("routingMode", &S::routing_mode));
}

// The effective configuration of `context` with no user rules, as a YAML mapping.
Result<base::yaml::Node> base_document(const ActiveContext& context);
// Invalid rules come back as `valid` false; only a configuration that cannot be built fails.
Result<UserRulesValidation> validate_in_context(const ActiveContext& context,
                                                const std::vector<UserRule>& rules);
// Fails only if the configuration cannot be evaluated; stored rules that no longer fit are
// reported in the state's warnings.
Result<UserRulesState> state_for(const UserRulesDocument& document, const ActiveContext& context);
// The stored document's state in the context captured now; the body of `get_user_rules`.
Result<UserRulesState> get(const AppContext& context);

// ---- save, rollback and validation roads ----

inline constexpr std::string_view kRollbackStaleMessage = "用户规则已被更新，请刷新后回滚";
inline constexpr std::string_view kHistoryMissingMessage = "所选用户规则历史已不存在";
// Used when the context's fingerprint or the stored revision changed between the start of a save
// and its recheck.
inline constexpr std::string_view kContextChangedMessage =
    "活动订阅、运行状态或规则版本已变化；请重新校验后保存";
// The first slot takes the write error, the second the restore errors joined with kErrorSeparator.
inline constexpr std::string_view kPersistFailedFormat = "规则持久化失败，恢复原文件也失败：{}；{}";
inline constexpr std::string_view kErrorSeparator = "；";

// Saves `rules` under a held permit, which is released when the caller drops it.
Result<UserRulesState> save_with_permit(const AppContext& context, const SharedPermit& permit,
                                        std::vector<UserRule> rules, std::uint64_t expected);
// Acquires the configuration permit itself, so a caller that already holds one should use
// save_with_permit.
Result<UserRulesState> save(const AppContext& context, std::vector<UserRule> rules,
                            std::uint64_t expected);
// `revision_id` names the history entry to bring back, while `expected` is the document's present
// revision; mixing them up leads to a conflict or a missing entry.
Result<UserRulesState> rollback(const AppContext& context, std::string_view revision_id,
                                std::uint64_t expected);
// Adds the kernel's own refusal of a valid list to `errors`; writes nothing.
Result<UserRulesValidation> validate(const AppContext& context, const std::vector<UserRule>& rules);

// ---- commands ----

struct ParseUserRulesTextArgs {
  std::string text;
};

inline auto record_table(record::Tag<ParseUserRulesTextArgs>) {
  return record::table<ParseUserRulesTextArgs>(
      "ParseUserRulesTextArgs", record::required("text", &ParseUserRulesTextArgs::text));
}

// Carries no expected revision, because a check replaces nothing and so cannot overwrite a newer
// save.
struct ValidateUserRulesArgs {
  std::vector<UserRule> rules;
};

inline auto record_table(record::Tag<ValidateUserRulesArgs>) {
  return record::table<ValidateUserRulesArgs>(
      "ValidateUserRulesArgs", record::required("rules", &ValidateUserRulesArgs::rules));
}

// `rules` is the complete new list, not a change to the old one: a rule left out is gone from the
// current revision, and an empty list removes them all.
struct SaveUserRulesArgs {
  std::vector<UserRule> rules;
  std::uint64_t expected_revision = 0;
};

inline auto record_table(record::Tag<SaveUserRulesArgs>) {
  return record::table<SaveUserRulesArgs>(
      "SaveUserRulesArgs", record::required("rules", &SaveUserRulesArgs::rules),
      record::required("expectedRevision", &SaveUserRulesArgs::expected_revision));
}

// The id comes from a UserRulesHistoryItem. It may have dropped out of the limited history since
// the page was loaded, in which case the rollback also finds a newer revision and reports that
// first.
struct RollbackUserRulesArgs {
  std::string revision_id;
  std::uint64_t expected_revision = 0;
};

inline auto record_table(record::Tag<RollbackUserRulesArgs>) {
  return record::table<RollbackUserRulesArgs>(
      "RollbackUserRulesArgs", record::required("revisionId", &RollbackUserRulesArgs::revision_id),
      record::required("expectedRevision", &RollbackUserRulesArgs::expected_revision));
}

// Each converts its own failures once (and so logs them); the guarded read's refusals are not
// logged.
base::Result<UserRulesState, AppErrorDto> get_user_rules(const AppContext& context,
                                                         const lifecycle::Lifecycle& lifecycle);
base::Result<std::vector<UserRule>, AppErrorDto> parse_user_rules_text(
    const ParseUserRulesTextArgs& args);
// A list with faults is a successful reply with `valid` false; the error side means that the check
// itself could not be completed.
base::Result<UserRulesValidation, AppErrorDto> validate_user_rules(
    const AppContext& context, const ValidateUserRulesArgs& args);
base::Result<UserRulesState, AppErrorDto> save_user_rules(const AppContext& context,
                                                          const SaveUserRulesArgs& args);
base::Result<UserRulesState, AppErrorDto> rollback_user_rules(const AppContext& context,
                                                              const RollbackUserRulesArgs& args);

}  // namespace quorvine::user_rules
