#pragma once
// The user's own routing rules as the settings and user-rules.json hold them, with their history.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "store/record.hpp"

namespace quorvine::user_rules {

// One rule line of the kernel's rule syntax, with an identifier, an enabled flag and a note.
struct UserRule {
  std::string id;  // empty: normalisation assigns a new UUID
  bool enabled = true;
  std::string rule;
  std::string note;

  friend bool operator==(const UserRule&, const UserRule&) = default;
};

inline auto record_table(record::Tag<UserRule>) {
  return record::strict_table<UserRule>("UserRule", record::required("id", &UserRule::id),
                                        record::required("enabled", &UserRule::enabled),
                                        record::required("rule", &UserRule::rule),
                                        record::optional("note", &UserRule::note));
}

// One superseded version of the rules.
struct UserRulesRevision {
  std::string id;  // the revision number it had, in decimal digits
  base::Timestamp created_at{};
  std::vector<UserRule> rules;

  friend bool operator==(const UserRulesRevision&, const UserRulesRevision&) = default;
};

inline auto record_table(record::Tag<UserRulesRevision>) {
  return record::strict_table<UserRulesRevision>(
      "UserRulesRevision", record::required("id", &UserRulesRevision::id),
      record::required("createdAt", &UserRulesRevision::created_at),
      record::required("rules", &UserRulesRevision::rules));
}

inline constexpr std::uint32_t kDocumentSchemaVersion = 1;
inline constexpr std::size_t kMaxHistory = 20;

// The content of user-rules.json.
struct UserRulesDocument {
  std::uint32_t schema_version = kDocumentSchemaVersion;
  std::uint64_t revision = 0;
  base::Timestamp updated_at{};
  std::vector<UserRule> rules;
  std::vector<UserRulesRevision> history;  // newest first

  friend bool operator==(const UserRulesDocument&, const UserRulesDocument&) = default;
};

inline auto record_table(record::Tag<UserRulesDocument>) {
  using D = UserRulesDocument;
  return record::strict_table<D>(
      "UserRulesDocument", record::required("schemaVersion", &D::schema_version),
      record::required("revision", &D::revision), record::required("updatedAt", &D::updated_at),
      record::required("rules", &D::rules), record::required("history", &D::history));
}

}  // namespace quorvine::user_rules
