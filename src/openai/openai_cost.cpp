/*
 * Works out the cost multiplier of every candidate node in a source YAML: the stored manual value
 * while the node's definition still hashes to the stored identity, otherwise whatever rate its
 * name states. Preferences JSON enters through read_preferences and YAML through parsed_source;
 * the two meet in pinned_nodes, which both resolve and resolved_rows build on. Those two differ
 * only in output, a name-to-multiplier map for the builder or full rows for display. The functions
 * keep no state between calls, and each passes the first failure up as its result.
 */
#include "openai/openai_cost.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/yaml_edit.hpp"
#include "openai/openai_policy.hpp"

namespace quorvine::openai_cost {
namespace {

namespace yaml = base::yaml;

AppError invalid() {
  return AppError::invalid_input(std::string(kInvalidMessage));
}

// Both ends are inclusive, so 0.01 and 1000 pass while 0 and 1000.5 fail; NaN and the infinities
// fail too.
bool multiplier_in_range(double value) {
  return std::isfinite(value) && value >= kMinMultiplier && value <= kMaxMultiplier;
}

// The length is that of a SHA-256 digest in hex, 32 bytes at two digits each. Case is left open
// here, which is why comparisons lower the stored side.
bool identity_well_formed(std::string_view identity) {
  if (identity.size() != kIdentityLength) {
    return false;
  }
  for (const char c : identity) {
    if (base::hex_digit_value(c) < 0) {
      return false;
    }
  }
  return true;
}

// Computed identities are lower-case; a stored one may be written in either case.
bool same_identity(std::string_view stored, std::string_view computed) {
  // read_preferences already lowers identities, but resolve and resolved_rows also accept a record
  // built directly, and validate does not change case.
  return ascii_lower(stored) == computed;
}

// A candidate node of a source and the manual multiplier that still applies to it.
struct PinnedNode {
  // The view is good only while the parsed root lives, so callers hold the root in a local until
  // their results are built.
  std::string_view name;  // into the parsed source
  std::optional<double> manual_multiplier;
};

// Every candidate of `root` in byte order of the name, each with the stored multiplier whose
// identity still matches its first definition. Only entries with a stored multiplier are hashed:
// a profile has at most a few hundred of them among many thousand nodes.
Result<std::vector<PinnedNode>> pinned_nodes(const yaml::Node& root,
                                             const CostPreferences& preferences) {
  // The stored names in byte order (the map's), searchable without copying a candidate's name.
  std::vector<std::pair<std::string_view, const NodeCost*>> stored;
  stored.reserve(preferences.nodes.size());
  for (const auto& [name, cost] : preferences.nodes) {
    // Views and pointers refer into `preferences`, which must stay unchanged for the whole walk.
    stored.emplace_back(name, &cost);
  }
  std::vector<PinnedNode> nodes;
  std::string text;
  base::Sha256 hasher;
  // The callback returns nothing, so this flag carries a write failure out to the check after the
  // walk.
  bool unwritable = false;
  Status walked =
      openai_policy::for_each_candidate(root, [&](const yaml::Node& entry, std::string_view name) {
        // Added before the lookup, so a node without a stored multiplier is still listed. The
        // reference lasts only until the next emplace_back, which is why it is used within this
        // call alone.
        PinnedNode& node = nodes.emplace_back(PinnedNode{name, std::nullopt});
        const auto at = std::lower_bound(
            stored.begin(), stored.end(), name,
            [](const auto& item, std::string_view wanted) { return item.first < wanted; });
        // lower_bound gives the first stored name not less than the wanted one, so equality must
        // be tested: with "A" and "C" stored, looking up "B" lands on "C" and pins nothing.
        if (at == stored.end() || at->first != name || unwritable) {
          return;
        }
        // The buffer is shared by all entries; text left from the previous one must not reach this
        // hash.
        text.clear();
        if (!yaml::write_normalized(entry, text)) {
          unwritable = true;
          return;
        }
        hasher.update(text);
        // A mismatch is not an error. A node whose definition was edited loses its manual
        // multiplier and falls back to the rate in its name.
        if (same_identity(at->second->identity, hasher.finish_hex())) {
          node.manual_multiplier = at->second->multiplier;
        }
      });
  if (!walked) {
    return fail(std::move(walked).error());
  }
  // Only entries whose name has a stored multiplier are written out, so this failure concerns
  // those alone, whereas identities_of fails on any candidate that cannot be written.
  if (unwritable) {
    return fail(AppError::config(std::string(kUnwritableEntryMessage)));
  }
  // Names are unique here (first definition only), so the order is total.
  std::sort(nodes.begin(), nodes.end(),
            [](const PinnedNode& left, const PinnedNode& right) { return left.name < right.name; });
  return nodes;
}

Result<yaml::Node> parsed_source(std::string_view source_yaml) {
  auto root = yaml::parse(source_yaml);
  if (!root) {
    return fail(AppError::config(std::string(kUnreadableSourceMessage)));
  }
  return std::move(root).value();
}

}  // namespace

Status CostPreferences::validate() const {
  if (nodes.size() > kMaxManualNodes) {
    return fail(invalid());
  }
  // No ceiling is a valid setting; only a present one is range-checked.
  if (max_multiplier && !multiplier_in_range(*max_multiplier)) {
    return fail(invalid());
  }
  for (const auto& [name, cost] : nodes) {
    // The name limit counts bytes, not characters: 2048 bytes hold at most 682 three-byte UTF-8
    // characters.
    if (name.empty() || name.size() > kMaxNodeNameBytes || !multiplier_in_range(cost.multiplier) ||
        !identity_well_formed(cost.identity)) {
      return fail(invalid());
    }
  }
  return {};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // An explicit range test keeps the result independent of the locale and leaves the bytes of
    // multi-byte UTF-8 characters alone.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

Result<CostPreferences> read_preferences(std::string_view json) {
  auto preferences = record::parse<CostPreferences>(json);
  if (!preferences) {
    // Text that does not read as a record is an I/O error, while a readable record that breaks a
    // rule stays an invalid-input error.
    return fail(AppError::io(std::move(preferences).error()));
  }
  if (Status valid = preferences->validate(); !valid) {
    return fail(std::move(valid).error());
  }
  for (auto& [name, cost] : preferences->nodes) {
    cost.identity = ascii_lower(cost.identity);
  }
  return std::move(preferences).value();
}

base::Result<std::string, std::string> canonical_text(const yaml::Node& entry) {
  std::string text;
  if (!yaml::write_normalized(entry, text)) {
    return fail(std::string("the entry holds an undefined node"));
  }
  return text;
}

Result<Identities> identities_of(const yaml::Node& root) {
  // One buffer and one hasher serve every entry; names are copied once, for the answer.
  std::vector<std::pair<std::string_view, std::string>> found;
  std::string text;
  base::Sha256 hasher;
  bool unwritable = false;
  Status walked =
      openai_policy::for_each_candidate(root, [&](const yaml::Node& entry, std::string_view name) {
        text.clear();
        // After one failure the remaining entries are skipped, since the whole result is discarded
        // anyway.
        if (unwritable || !yaml::write_normalized(entry, text)) {
          unwritable = true;
          return;
        }
        hasher.update(text);
        found.emplace_back(name, hasher.finish_hex());
      });
  if (!walked) {
    return fail(std::move(walked).error());
  }
  if (unwritable) {
    return fail(AppError::config(std::string(kUnwritableEntryMessage)));
  }
  // Names are unique here (first definition only), so the order is total.
  std::sort(found.begin(), found.end(),
            [](const auto& left, const auto& right) { return left.first < right.first; });
  Identities identities;
  for (auto& [name, identity] : found) {
    // The entries are sorted, so each belongs at the end and the hint spares a tree search.
    identities.emplace_hint(identities.end(), std::string(name), std::move(identity));
  }
  return identities;
}

Result<Identities> identities(std::string_view source_yaml) {
  auto root = parsed_source(source_yaml);
  if (!root) {
    return fail(std::move(root).error());
  }
  return identities_of(*root);
}

Result<ResolvedCosts> CostPreferences::resolve(std::string_view source_yaml) const {
  // Repeated even for preferences that came through read_preferences, because a caller may have
  // built or changed the record itself.
  if (Status valid = validate(); !valid) {
    return fail(std::move(valid).error());
  }
  auto root = parsed_source(source_yaml);
  if (!root) {
    return fail(std::move(root).error());
  }
  auto pinned = pinned_nodes(*root, *this);
  if (!pinned) {
    return fail(std::move(pinned).error());
  }
  ResolvedCosts resolved;
  resolved.mode = mode;
  resolved.max_multiplier = max_multiplier;
  resolved.allow_unknown = allow_unknown;
  resolved.revision = revision;
  for (const PinnedNode& node : *pinned) {
    std::optional<double> multiplier = node.manual_multiplier;
    if (!multiplier) {
      // name_rate expects a normalised name. When the name states no usable rate the multiplier
      // stays empty, and the node is still entered; max_multiplier and allow_unknown are passed
      // along, not applied here.
      multiplier = node_metadata::name_rate(node_metadata::normalize(node.name)).multiplier;
    }
    resolved.multipliers.emplace_hint(resolved.multipliers.end(), node.name, multiplier);
  }
  return resolved;
}

Result<std::vector<CostSnapshotRow>> resolved_rows(const CostPreferences& preferences,
                                                   std::string_view source_yaml) {
  if (Status valid = preferences.validate(); !valid) {
    return fail(std::move(valid).error());
  }
  auto root = parsed_source(source_yaml);
  if (!root) {
    return fail(std::move(root).error());
  }
  auto nodes = pinned_nodes(*root, preferences);
  if (!nodes) {
    return fail(std::move(nodes).error());
  }
  std::vector<CostSnapshotRow> rows;
  rows.reserve(nodes->size());
  for (const PinnedNode& node : *nodes) {
    CostSnapshotRow row{.name = std::string(node.name),
                        .multiplier = std::nullopt,
                        .manual_multiplier = node.manual_multiplier,
                        .metadata = node_metadata::parse(node.name)};
    if (row.manual_multiplier) {
      // Only the source is replaced. For a name stating 2 and a manual 0.5, the row has multiplier
      // 0.5, source Manual and name_multiplier still 2.
      row.metadata.multiplier_source = node_metadata::RateSource::Manual;
      row.multiplier = row.manual_multiplier;
    } else {
      row.multiplier = row.metadata.name_multiplier;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ResolvedCosts> resolve_carried(std::string_view cost_preferences,
                                      std::string_view profile_text) {
  auto preferences = read_preferences(cost_preferences);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  return preferences->resolve(profile_text);
}

Result<std::vector<node_selection::CostRow>> list_rows(std::string_view cost_preferences,
                                                       std::string_view source_yaml) {
  auto preferences = read_preferences(cost_preferences);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  auto rows = resolved_rows(*preferences, source_yaml);
  if (!rows) {
    return fail(std::move(rows).error());
  }
  std::vector<node_selection::CostRow> out;
  out.reserve(rows->size());
  for (CostSnapshotRow& row : *rows) {
    // Only the name and metadata go on; the row's own multiplier fields are dropped.
    out.push_back({std::move(row.name), std::move(row.metadata)});
  }
  return out;
}

Result<CostPreferences> stored_preferences(const storage::AppStorage& storage,
                                           const base::Uuid& profile_id) {
  auto text = storage.openai_costs(profile_id);
  if (!text) {
    return fail(std::move(text).error());
  }
  return read_preferences(*text);
}

Result<CostSnapshot> snapshot(const storage::AppStorage& storage, const base::Uuid& profile_id) {
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  // Must come before the source is read, because the revision id is dereferenced from here on.
  if (!profile->active_revision_id) {
    return fail(AppError::conflict(std::string(kNoActiveRevisionMessage)));
  }
  // The profile as loaded carries its cost file already; reading it again would parse it twice.
  auto preferences = read_preferences(profile->openai_policy.cost_preferences);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  auto source = storage.read_revision_file(profile_id, *profile->active_revision_id, "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  auto rows = resolved_rows(*preferences, *source);
  if (!rows) {
    return fail(std::move(rows).error());
  }
  // Two different revisions: profile_revision identifies the configuration whose source was read,
  // while revision is the number stored in the cost preferences.
  return CostSnapshot{.profile_id = profile_id,
                      .profile_revision = *profile->active_revision_id,
                      .revision = preferences->revision,
                      .mode = preferences->mode,
                      .max_multiplier = preferences->max_multiplier,
                      .allow_unknown = preferences->allow_unknown,
                      .nodes = std::move(rows).value()};
}

// Runs the same reader as the other entry points, so text accepted here is also accepted when the
// preferences are later loaded.
Status check_stored(std::string_view json) {
  auto preferences = read_preferences(json);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  return {};
}

}  // namespace quorvine::openai_cost
