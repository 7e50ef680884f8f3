#pragma once
// A profile's cost preferences for OpenAI traffic: the stored record, the identity that pins a
// manual multiplier to one exact node definition, the effective multiplier of every node and the
// rows of the page's cost view.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "base/yaml.hpp"
#include "kernel/resolved_costs.hpp"
#include "nodes/node_metadata.hpp"
#include "selection/node_selection.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::openai_cost {

inline constexpr std::size_t kMaxManualNodes = 300;
inline constexpr double kMinMultiplier = 0.01;
inline constexpr double kMaxMultiplier = 1000;
inline constexpr std::size_t kMaxNodeNameBytes = 2048;
inline constexpr std::size_t kIdentityLength = 64;

inline constexpr std::string_view kUnreadableSourceMessage = "无法读取节点成本清单";
inline constexpr std::string_view kUnwritableEntryMessage = "无法识别节点身份";
inline constexpr std::string_view kInvalidMessage =
    "倍率需在 0.01～1000 之间，最多设置 300 个显式节点";
inline constexpr std::string_view kNoActiveRevisionMessage = "请先选用配置版本";

inline auto record_enum(record::Tag<CostMode>) {
  return record::enumeration<CostMode>(
      "CostMode", {{CostMode::Quality, "quality"}, {CostMode::Value, "value"}});
}

// One manual multiplier, tied to the node definition it was set for.
struct NodeCost {
  std::string identity;
  double multiplier = 1;

  friend bool operator==(const NodeCost&, const NodeCost&) = default;
};

inline auto record_table(record::Tag<NodeCost>) {
  return record::table<NodeCost>("NodeCost", record::required("identity", &NodeCost::identity),
                                 record::required("multiplier", &NodeCost::multiplier));
}

// Node name (exactly as written) → node identity, in byte order of the name.
using Identities = std::map<std::string, std::string>;

// The stored preferences of one profile (`openai-costs.json`); a default record is what a profile
// that never saved costs has.
struct CostPreferences {
  std::uint64_t revision = 0;
  CostMode mode = CostMode::Quality;
  std::optional<double> max_multiplier;
  bool allow_unknown = false;
  std::map<std::string, NodeCost> nodes;  // byte order of the node name

  friend bool operator==(const CostPreferences&, const CostPreferences&) = default;

  // INVALID_INPUT with the one validation message when any rule fails.
  Status validate() const;
  // Validates, then works out every candidate node's effective multiplier in `source_yaml`.
  Result<ResolvedCosts> resolve(std::string_view source_yaml) const;
};

inline auto record_table(record::Tag<CostPreferences>) {
  using P = CostPreferences;
  return record::table<P>(
      "CostPreferences", record::required("revision", &P::revision),
      record::required("mode", &P::mode), record::optional("maxMultiplier", &P::max_multiplier),
      record::required("allowUnknown", &P::allow_unknown), record::required("nodes", &P::nodes));
}

// The text with A-Z lowered and every other byte kept.
std::string ascii_lower(std::string_view text);

// Reads stored preferences: the record's own rules, then validation. Stored identities are
// lowered, so an identity written in upper-case hex still matches its node.
Result<CostPreferences> read_preferences(std::string_view json);

// One node of the cost view.
struct CostSnapshotRow {
  std::string name;
  std::optional<double> multiplier;
  std::optional<double> manual_multiplier;
  node_metadata::NodeMetadata metadata;

  friend bool operator==(const CostSnapshotRow&, const CostSnapshotRow&) = default;
};

inline auto record_table(record::Tag<CostSnapshotRow>) {
  using R = CostSnapshotRow;
  return record::table<R>("CostSnapshotRow", record::required("name", &R::name),
                          record::required("multiplier", &R::multiplier),
                          record::required("manualMultiplier", &R::manual_multiplier),
                          record::required("metadata", &R::metadata));
}

// The text a node's `proxies` entry is hashed as: the entry written alone by the YAML writer after
// every string scalar is made a plain string value, so that quoting, indentation, flow or block
// style and comments of the source do not count, while every key, value and their order do.
base::Result<std::string, std::string> canonical_text(const base::yaml::Node& entry);

// The identity of every candidate node of a source YAML: SHA-256 (lower-case hex) of its first
// definition's canonical text.
Result<Identities> identities(std::string_view source_yaml);
// The same over an already parsed document.
Result<Identities> identities_of(const base::yaml::Node& root);

// One row per candidate node, in byte order of the name; validates `preferences` first.
Result<std::vector<CostSnapshotRow>> resolved_rows(const CostPreferences& preferences,
                                                   std::string_view source_yaml);

// The builder's resolver: the preferences as the policy carries them (compact JSON) applied to the
// profile text.
Result<ResolvedCosts> resolve_carried(std::string_view cost_preferences,
                                      std::string_view profile_text);

// The proxy list's cost rows: the cost view's rows of the source under the stored preferences.
Result<std::vector<node_selection::CostRow>> list_rows(std::string_view cost_preferences,
                                                       std::string_view source_yaml);

// The page's cost view of one profile.
struct CostSnapshot {
  base::Uuid profile_id;
  base::Uuid profile_revision;
  std::uint64_t revision = 0;
  CostMode mode = CostMode::Quality;
  std::optional<double> max_multiplier;
  bool allow_unknown = false;
  std::vector<CostSnapshotRow> nodes;
};

inline auto record_table(record::Tag<CostSnapshot>) {
  using S = CostSnapshot;
  return record::table<S>(
      "CostSnapshot", record::required("profileId", &S::profile_id),
      record::required("profileRevision", &S::profile_revision),
      record::required("revision", &S::revision), record::required("mode", &S::mode),
      record::required("maxMultiplier", &S::max_multiplier),
      record::required("allowUnknown", &S::allow_unknown), record::required("nodes", &S::nodes));
}

// The stored preferences of a profile (the defaults when it has none), read and validated.
Result<CostPreferences> stored_preferences(const storage::AppStorage& storage,
                                           const base::Uuid& profile_id);

// The cost view of a profile's active revision.
Result<CostSnapshot> snapshot(const storage::AppStorage& storage, const base::Uuid& profile_id);

// The store's check of `openai-costs.json`: the record's rules and validation.
Status check_stored(std::string_view json);

}  // namespace quorvine::openai_cost
