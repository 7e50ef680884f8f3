#pragma once
// The page's cost save: it replaces the active profile's cost preferences and applies the
// configuration built with them (the cost view itself is `openai_cost::snapshot`).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "config_tx/transaction.hpp"
#include "openai/openai_cost.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::openai_cost_commands {

inline constexpr std::string_view kUnconfirmedMessage = "修改自动选点成本策略需要确认";
inline constexpr std::string_view kStaleMessage = "配置或成本设置已变化，请重新读取后编辑";
inline constexpr std::string_view kRevisionExhaustedMessage = "成本版本已达上限";
inline constexpr std::string_view kTooManyRowsMessage = "节点清单过长";
inline constexpr std::string_view kUnknownNodeMessage = "节点清单已变化";
inline constexpr std::string_view kDuplicateRowMessage = "节点倍率重复";

// One row of a save: a node and its manual multiplier, none for no manual multiplier.
struct CostRow {
  std::string name;
  std::optional<double> multiplier;
};

inline auto record_table(record::Tag<CostRow>) {
  return record::table<CostRow>("CostRow", record::required("name", &CostRow::name),
                                record::optional("multiplier", &CostRow::multiplier));
}

// The save request, with the revisions of the view the page edited.
struct CostInput {
  base::Uuid profile_id;
  base::Uuid profile_revision;
  std::uint64_t revision = 0;
  openai_cost::CostMode mode = openai_cost::CostMode::Quality;
  std::optional<double> max_multiplier;
  bool allow_unknown = false;
  std::vector<CostRow> nodes;
};

inline auto record_table(record::Tag<CostInput>) {
  using I = CostInput;
  return record::table<I>(
      "CostInput", record::required("profileId", &I::profile_id),
      record::required("profileRevision", &I::profile_revision),
      record::required("revision", &I::revision), record::required("mode", &I::mode),
      record::optional("maxMultiplier", &I::max_multiplier),
      record::required("allowUnknown", &I::allow_unknown), record::required("nodes", &I::nodes));
}

struct SaveArgs {
  CostInput input;
  bool confirmed = false;
};

inline auto record_table(record::Tag<SaveArgs>) {
  return record::table<SaveArgs>("SaveArgs", record::required("input", &SaveArgs::input),
                                 record::required("confirmed", &SaveArgs::confirmed));
}

// The new preferences of a save: checked against the view the page edited (`current`) and the
// identities of the active revision's source, then validated.
Result<openai_cost::CostPreferences> preferences_from(const CostInput& input,
                                                      const openai_cost::CostSnapshot& current,
                                                      const openai_cost::Identities& identities);

// Writes the preferences, then the runtime configuration; when either write fails, puts the
// previous preferences and runtime configuration (none: no file) back.
Status commit(const storage::AppStorage& storage, const base::Uuid& profile_id,
              std::string_view preferences, std::string_view runtime,
              std::string_view previous_preferences,
              const std::optional<std::string>& previous_runtime);

// `save_openai_costs`: under the configuration permit, through the configuration transaction;
// `invalidate_observations` tells the stability loop that its probes no longer count.
Result<openai_cost::CostSnapshot> save(const user_rules::AppContext& context, const SaveArgs& args,
                                       const std::function<void()>& invalidate_observations);
base::Result<openai_cost::CostSnapshot, AppErrorDto> save_openai_costs(
    const user_rules::AppContext& context, const SaveArgs& args,
    const std::function<void()>& invalidate_observations);

}  // namespace quorvine::openai_cost_commands
