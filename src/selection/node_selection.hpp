#pragma once
// The user's node choices in the running kernel's proxy groups (choose, clear, the first screened
// candidate of the OpenAI failover group), the kernel's proxy list for the page, and the small
// readers of a kernel group's JSON that these share with the stability loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "guard/mutation_guard.hpp"
#include "kernel/mihomo_api.hpp"
#include "kernel/resolved_costs.hpp"
#include "nodes/node_metadata.hpp"
#include "nodes/node_selection.hpp"
#include "selection/node_details.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::node_selection {

// 24 bytes of UTF-8, compared byte for byte.
inline constexpr std::string_view kFailoverGroup = "🤖 OpenAI 自动灾备";
inline constexpr std::string_view kRejectNode = "REJECT";
inline constexpr std::string_view kSelectorType = "Selector";
inline constexpr std::string_view kUrlTestType = "URLTest";
inline constexpr std::string_view kFallbackType = "Fallback";

inline constexpr std::chrono::milliseconds kGroupReadLimit{1'500};
inline constexpr std::chrono::milliseconds kScreenedWriteLimit{1'500};

inline constexpr std::string_view kNoManualChoiceMessage = "该策略组不支持手动选点";
inline constexpr std::string_view kNotAMemberMessage = "节点已不在此策略组中，请刷新后重新选择";
inline constexpr std::string_view kOverBudgetMessage = "所选节点不符合当前预算限制";
inline constexpr std::string_view kNotScreenedMessage = "请选择已筛选的 OpenAI 候选节点";
inline constexpr std::string_view kNoAutomaticChoiceMessage = "该策略组没有自动选择模式";
inline constexpr std::string_view kPinLostMessage =
    "节点提交结果未知，且未能恢复上次手动选择记录，请核对当前出口";

// The answer of `select_proxy` and `clear_proxy_selection`. `outlet` and `outletError` report the
// automatic restore of a cleared failover group (null for every other request).
struct SelectionReceipt {
  mihomo_api::ProxyWriteState write_state = mihomo_api::ProxyWriteState::Accepted;
  std::string group;
  std::optional<std::string> group_type;
  std::optional<std::string> now;
  std::optional<std::string> fixed;
  std::optional<std::string> manual_node;
  std::optional<AutoOutlet> outlet;
  std::optional<std::string> outlet_error;
};

inline auto record_table(record::Tag<SelectionReceipt>) {
  using R = SelectionReceipt;
  return record::table<R>(
      "SelectionReceipt", record::required("writeState", &R::write_state),
      record::required("group", &R::group), record::required("groupType", &R::group_type),
      record::required("now", &R::now), record::required("fixed", &R::fixed),
      record::required("manualNode", &R::manual_node), record::required("outlet", &R::outlet),
      record::required("outletError", &R::outlet_error));
}

struct SelectProxyArgs {
  std::string group;
  std::string proxy;
  base::Uuid profile_id;
  base::Uuid revision_id;
  base::Uuid mode_revision;
};

inline auto record_table(record::Tag<SelectProxyArgs>) {
  using A = SelectProxyArgs;
  return record::table<A>("SelectProxyArgs", record::required("group", &A::group),
                          record::required("proxy", &A::proxy),
                          record::required("profileId", &A::profile_id),
                          record::required("revisionId", &A::revision_id),
                          record::required("modeRevision", &A::mode_revision));
}

struct ClearProxySelectionArgs {
  std::string group;
  base::Uuid profile_id;
  base::Uuid revision_id;
  base::Uuid mode_revision;
};

inline auto record_table(record::Tag<ClearProxySelectionArgs>) {
  using A = ClearProxySelectionArgs;
  return record::table<A>("ClearProxySelectionArgs", record::required("group", &A::group),
                          record::required("profileId", &A::profile_id),
                          record::required("revisionId", &A::revision_id),
                          record::required("modeRevision", &A::mode_revision));
}

// What node selection tells and asks the stability loop. An empty callable is a loop that is not
// running: nothing to tell, no records that hold a node back, no snapshot.
struct Stability {
  std::function<void()> invalidate_observations;
  std::function<void()> resume_ranked_selection;
  std::function<void()> wake;
  std::function<void(const base::Uuid& profile_id, const base::Uuid& revision_id,
                     const user_rules::RunningIdentity& run)>
      confirm_screened_outlet;
  std::function<bool(const base::Uuid& profile_id, const base::Uuid& revision_id,
                     std::string_view name)>
      permits_screened_node;
  // The loop's `StabilitySnapshot` as JSON.
  std::function<base::json::Value()> snapshot;
};

// One cost row of a profile: a node of its source and what its name claims.
struct CostRow {
  std::string name;
  node_metadata::NodeMetadata metadata;
};

// The cost rows of a profile's source under its stored preferences.
using CostRows = std::function<Result<std::vector<CostRow>>(std::string_view cost_preferences,
                                                            std::string_view source_yaml)>;

// What the proxy list keeps between polls: its controller client while the controller's port and
// secret stay the same (each poll reuses a warm connection instead of opening one for megabytes),
// and the resolved costs with the cost rows' metadata of one revision's source under one set of
// cost preferences, so that a poll does not parse and resolve the whole source again. Any change
// of the profile, the revision, the stored preferences or the source's text builds them anew.
class ListCache {
 public:
  // What the list adds to the entry of a node the profile names: its known multiplier, the
  // budget's verdict and its metadata's place in the table of distinct metadata, if it has a row.
  struct NodeFacts {
    std::string name;
    std::optional<double> multiplier;
    bool allowed = true;
    std::optional<std::size_t> metadata;
    // `multiplier` and `metadata` as the list's text writes them ("null" for no multiplier).
    std::string multiplier_text;
    std::string metadata_text;
  };
  struct Costs {
    openai_cost::ResolvedCosts resolved;
    // Sorted by name in byte order, as the kernel list's entries are: the two are walked side by
    // side.
    std::vector<NodeFacts> facts;
    // Each distinct `NodeMetadata` once: many nodes share one (a region and a multiplier).
    nlohmann::json metadata_table = nlohmann::json::array();
    std::string metadata_table_text;
  };
  using CostsBuilder = std::function<Result<std::shared_ptr<const Costs>>()>;

  Result<mihomo_api::MihomoApiClient> client(const models::AppSettings& settings);
  Result<std::shared_ptr<const Costs>> costs(const base::Uuid& profile_id,
                                             const base::Uuid& revision_id,
                                             std::string_view cost_preferences,
                                             std::string_view source, const CostsBuilder& build);

 private:
  std::mutex mutex_;
  std::uint16_t port_ = 0;                             // under mutex_
  std::string secret_;                                 // under mutex_
  std::optional<mihomo_api::MihomoApiClient> client_;  // under mutex_
  std::string costs_key_;                              // under mutex_
  std::string costs_source_;                           // under mutex_
  std::shared_ptr<const Costs> costs_;                 // under mutex_
};

// What node selection borrows of the application.
struct Environment {
  user_rules::ConfigurationMutationGuard& guard;
  std::function<Result<storage::AppStorage>()> open_store;
  user_rules::RunningIdentityProbe running_identity;
  openai_cost::PreferencesResolver resolve_costs;
  CostRows cost_rows;
  Stability stability;
  // None: the list builds a client of its own for each call.
  std::shared_ptr<ListCache> list_cache;
};

// The cost rows without a cost subsystem: each node of the source's `proxies` list once, with the
// metadata its name claims.
Result<std::vector<CostRow>> name_rows(std::string_view cost_preferences,
                                       std::string_view source_yaml);

// ---- the group readers ----

// STATE_CONFLICT "配置或运行状态已变化，请刷新后重新选点".
AppError stale_selection();
// The key's value when it is a non-empty string.
std::optional<std::string> group_field(const base::json::Value& group, std::string_view key);
Status validate_choice(const base::json::Value& group, std::string_view node);
bool valid_manual_pin(const base::json::Value& group, const models::OpenAiPolicy& policy,
                      std::string_view node);
std::optional<std::string> paused_manual_pin(const base::json::Value& group,
                                             const models::OpenAiPolicy& policy,
                                             const std::optional<std::string>& pin);
bool verified_group_shape(const base::json::Value& after, const base::json::Value& before);
bool confirms_requested_choice(const base::json::Value& after,
                               const std::optional<std::string>& node);
// `enabled` with a benchmark version of 2 or more.
bool policy_active(const models::OpenAiPolicy& policy);

// True when the stored active profile and revision are these and the kernel run is `run`; false
// when no kernel runs.
Result<bool> scope_current(const Environment& environment, const storage::AppStorage& storage,
                           const base::Uuid& profile_id, const base::Uuid& revision_id,
                           const user_rules::RunningIdentity& run);

// ---- the operations ----

struct ScreenedOutcome {
  AutoOutlet outlet = AutoOutlet::Unverified;
  std::optional<base::json::Value> group;  // the failover group as last read
};

// Puts the first screened candidate into the failover group; takes no permit of its own.
Result<ScreenedOutcome> apply_screened_first(const Environment& environment,
                                             const storage::AppStorage& storage,
                                             const user_rules::RunningIdentity& run,
                                             const base::Uuid& profile_id,
                                             const base::Uuid& revision_id,
                                             const base::Uuid& mode_revision,
                                             const base::Uuid& stability_revision_id);

// Chooses `proxy` in `group`, or clears the group's choice without one.
Result<SelectionReceipt> select(const Environment& environment, std::string_view group,
                                const std::optional<std::string>& proxy,
                                const base::Uuid& profile_id, const base::Uuid& revision_id,
                                const base::Uuid& mode_revision);

// The kernel's proxy list with the scope and, in AI mode, the cost, pin and ranking facts; keys of
// every object in ascending byte order.
Result<nlohmann::json> proxies(const Environment& environment);

// The same list as the page receives it, serialised (invalid UTF-8 replaced).
Result<std::string> proxies_text(const Environment& environment);

}  // namespace quorvine::node_selection
