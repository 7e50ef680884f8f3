#pragma once
// What a node's display name claims: the exit region, whether that region may use the OpenAI API
// by the region rule document built into the program, and the rate multiplier. Pure and
// thread-safe; no input makes it fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/record.hpp"

namespace quorvine::node_metadata {

// OpenAI API status of a region. The document uses the first three; `parse` adds the others.
enum class RegionStatus : std::uint8_t { Supported, Unsupported, Restricted, Unknown, Ambiguous };

inline auto record_enum(record::Tag<RegionStatus>) {
  return record::enumeration<RegionStatus>("RegionStatus",
                                           {{RegionStatus::Supported, "supported"},
                                            {RegionStatus::Unsupported, "unsupported"},
                                            {RegionStatus::Restricted, "restricted"},
                                            {RegionStatus::Unknown, "unknown"},
                                            {RegionStatus::Ambiguous, "ambiguous"}});
}

// Where a node's rate multiplier came from. `Manual` is set by the cost rows, never here.
enum class RateSource : std::uint8_t { Name, Manual, Unknown, Conflict, Invalid };

inline auto record_enum(record::Tag<RateSource>) {
  return record::enumeration<RateSource>("RateSource", {{RateSource::Name, "name"},
                                                        {RateSource::Manual, "manual"},
                                                        {RateSource::Unknown, "unknown"},
                                                        {RateSource::Conflict, "conflict"},
                                                        {RateSource::Invalid, "invalid"}});
}

// One region of the rule document. Its first alias is its own code.
struct Region {
  std::string code;
  RegionStatus status = RegionStatus::Unknown;
  std::vector<std::string> aliases;
};

inline auto record_table(record::Tag<Region>) {
  return record::table<Region>("Region", record::required("code", &Region::code),
                               record::required("status", &Region::status),
                               record::required("aliases", &Region::aliases));
}

// The region rule document (`RegionRules`).
struct RegionRules {
  std::string version;
  std::string checked_at;
  std::string source;
  std::vector<Region> regions;
};

inline auto record_table(record::Tag<RegionRules>) {
  using R = RegionRules;
  return record::table<R>("RegionRules", record::required("version", &R::version),
                          record::required("checkedAt", &R::checked_at),
                          record::required("source", &R::source),
                          record::required("regions", &R::regions));
}

// What a node name claims, as the page and the cost rows see it.
struct NodeMetadata {
  std::vector<std::string> regions;  // unique, ascending byte order
  RegionStatus region_status = RegionStatus::Unknown;
  std::string region_reason;
  std::vector<std::string> evidence;  // unique, ascending byte order
  bool eligible = false;
  std::string rule_version;
  std::string rule_source;
  std::string checked_at;
  std::optional<double> name_multiplier;  // present only when `multiplier_source` is `Name`
  RateSource multiplier_source = RateSource::Unknown;

  friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

inline auto record_table(record::Tag<NodeMetadata>) {
  using M = NodeMetadata;
  return record::table<M>("NodeMetadata", record::required("regions", &M::regions),
                          record::required("regionStatus", &M::region_status),
                          record::required("regionReason", &M::region_reason),
                          record::required("evidence", &M::evidence),
                          record::required("eligible", &M::eligible),
                          record::required("ruleVersion", &M::rule_version),
                          record::required("ruleSource", &M::rule_source),
                          record::required("checkedAt", &M::checked_at),
                          record::optional("nameMultiplier", &M::name_multiplier),
                          record::required("multiplierSource", &M::multiplier_source));
}

// A normalised alias and the code of its region.
struct Alias {
  std::string alias;
  std::string code;
};

// The region codes a name claims and the texts that claimed them.
struct RegionEvidence {
  std::vector<std::string> regions;   // unique, ascending byte order
  std::vector<std::string> evidence;  // matched aliases (normalised) and flag codes; same order

  friend bool operator==(const RegionEvidence&, const RegionEvidence&) = default;
};

// The rate a name states.
struct NameRate {
  std::optional<double> multiplier;  // present only when `source` is `Name`
  RateSource source = RateSource::Unknown;

  friend bool operator==(const NameRate&, const NameRate&) = default;
};

// The embedded rule document as built into the program (from src/nodes/regions.json).
std::string_view rules_document();

// The parsed rule document (`RULES`), built on first use. Stops the process with "bundled region
// rules" if the embedded document does not read.
const RegionRules& rules();

// (normalised alias, code) for every alias of the document, in document order (`ALIASES`).
const std::vector<Alias>& aliases();

// Full-width ASCII forms and U+3000 folded to ASCII, then ICU's full Unicode lower-case mapping.
// Ill-formed UTF-8 reads as U+FFFD.
std::string normalize(std::string_view name);

// The regions claimed by the aliases and flag emoji of a name.
RegionEvidence region_evidence(std::string_view name);

// True when the name claims exactly one region and the document lists it as `supported`.
bool eligible(std::string_view name);

// The full record for a node name taken as the configuration gives it (not trimmed).
NodeMetadata parse(std::string_view name);

// The rate step of `parse`, over an already normalised name.
NameRate name_rate(std::string_view normalized_name);

}  // namespace quorvine::node_metadata
