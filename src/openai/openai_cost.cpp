#include "openai/openai_cost.hpp"

#include <cmath>
#include <set>
#include <utility>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/yaml_edit.hpp"
#include "openai/openai_policy.hpp"

namespace quorvine::openai_cost {
namespace {

namespace yaml = base::yaml;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

AppError invalid() {
  return AppError::invalid_input(std::string(kInvalidMessage));
}

bool multiplier_in_range(double value) {
  return std::isfinite(value) && value >= kMinMultiplier && value <= kMaxMultiplier;
}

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
  return ascii_lower(stored) == computed;
}

// A copy of `node` in which how a scalar was written no longer shows: strings become plain string
// values (quoted only where the writer must), nulls one null, other core scalars plain. Custom tags
// stay as written. Shared nodes are copied out, so an alias and the text it names hash alike.
yaml::Node canonical(const yaml::Node& node) {
  if (!node.IsDefined()) {
    return node;
  }
  switch (node.Type()) {
    case yaml::NodeType::Null:
      return yaml::Node::null();
    case yaml::NodeType::Map: {
      yaml::Node out = yaml::Node::map(node.Tag());
      for (const yaml::Entry& entry : node.entries()) {
        out.force_insert(canonical(entry.first), canonical(entry.second));
      }
      return out;
    }
    case yaml::NodeType::Sequence: {
      yaml::Node out = yaml::Node::sequence(node.Tag());
      for (const yaml::Node& item : node.items()) {
        out.push_back(canonical(item));
      }
      return out;
    }
    case yaml::NodeType::Scalar:
      break;
  }
  const std::string_view tag = node.Tag();
  if (!tag.empty() && !tag.starts_with(kCoreTagPrefix)) {
    return yaml::Node::scalar(node.Scalar(), node.Style(), tag);
  }
  switch (yaml::scalar_kind(node)) {
    case yaml::ScalarKind::Null:
      return yaml::Node::null();
    case yaml::ScalarKind::String:
      return yaml::string_node(node.Scalar());
    case yaml::ScalarKind::Bool:
    case yaml::ScalarKind::Int:
    case yaml::ScalarKind::Float:
      break;
  }
  return yaml::Node::scalar(node.Scalar(), yaml::ScalarStyle::Plain);
}

// The manual multiplier that applies to a node with this identity, if any.
std::optional<double> manual_multiplier(const CostPreferences& preferences, const std::string& name,
                                        std::string_view identity) {
  const auto entry = preferences.nodes.find(name);
  if (entry == preferences.nodes.end() || !same_identity(entry->second.identity, identity)) {
    return std::nullopt;
  }
  return entry->second.multiplier;
}

}  // namespace

Status CostPreferences::validate() const {
  if (nodes.size() > kMaxManualNodes) {
    return fail(invalid());
  }
  if (max_multiplier && !multiplier_in_range(*max_multiplier)) {
    return fail(invalid());
  }
  for (const auto& [name, cost] : nodes) {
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
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

Result<CostPreferences> read_preferences(std::string_view json) {
  auto preferences = record::parse<CostPreferences>(json);
  if (!preferences) {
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
  return yaml::write(canonical(entry));
}

Result<Identities> identities_of(const yaml::Node& root) {
  auto candidates = openai_policy::candidates_of(root);
  if (!candidates) {
    return fail(std::move(candidates).error());
  }
  std::set<std::string_view, std::less<>> wanted;
  for (const openai_policy::CandidateNode& candidate : *candidates) {
    wanted.insert(candidate.name);
  }
  Identities found;
  for (const yaml::Node& entry : yaml::find(root, "proxies")) {
    const std::optional<std::string_view> name = yaml::as_string(yaml::find(entry, "name"));
    if (!name || !wanted.contains(*name) || found.contains(std::string(*name))) {
      continue;
    }
    auto text = canonical_text(entry);
    if (!text) {
      return fail(AppError::config(std::string(kUnwritableEntryMessage)));
    }
    found.emplace(std::string(*name), base::sha256_hex(*text));
  }
  return found;
}

Result<Identities> identities(std::string_view source_yaml) {
  auto root = yaml::parse(source_yaml);
  if (!root) {
    return fail(AppError::config(std::string(kUnreadableSourceMessage)));
  }
  return identities_of(*root);
}

Result<ResolvedCosts> CostPreferences::resolve(std::string_view source_yaml) const {
  if (Status valid = validate(); !valid) {
    return fail(std::move(valid).error());
  }
  auto found = identities(source_yaml);
  if (!found) {
    return fail(std::move(found).error());
  }
  ResolvedCosts resolved;
  resolved.mode = mode;
  resolved.max_multiplier = max_multiplier;
  resolved.allow_unknown = allow_unknown;
  resolved.revision = revision;
  for (const auto& [name, identity] : *found) {
    std::optional<double> multiplier = manual_multiplier(*this, name, identity);
    if (!multiplier) {
      multiplier = node_metadata::name_rate(node_metadata::normalize(name)).multiplier;
    }
    resolved.multipliers.emplace_hint(resolved.multipliers.end(), name, multiplier);
  }
  return resolved;
}

Result<std::vector<CostSnapshotRow>> resolved_rows(const CostPreferences& preferences,
                                                   std::string_view source_yaml) {
  if (Status valid = preferences.validate(); !valid) {
    return fail(std::move(valid).error());
  }
  auto found = identities(source_yaml);
  if (!found) {
    return fail(std::move(found).error());
  }
  std::vector<CostSnapshotRow> rows;
  rows.reserve(found->size());
  for (const auto& [name, identity] : *found) {
    CostSnapshotRow row{.name = name,
                        .multiplier = std::nullopt,
                        .manual_multiplier = manual_multiplier(preferences, name, identity),
                        .metadata = node_metadata::parse(name)};
    if (row.manual_multiplier) {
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
  if (!profile->active_revision_id) {
    return fail(AppError::conflict(std::string(kNoActiveRevisionMessage)));
  }
  auto preferences = stored_preferences(storage, profile_id);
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
  return CostSnapshot{.profile_id = profile_id,
                      .profile_revision = *profile->active_revision_id,
                      .revision = preferences->revision,
                      .mode = preferences->mode,
                      .max_multiplier = preferences->max_multiplier,
                      .allow_unknown = preferences->allow_unknown,
                      .nodes = std::move(rows).value()};
}

Status check_stored(std::string_view json) {
  auto preferences = read_preferences(json);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  return {};
}

}  // namespace quorvine::openai_cost
