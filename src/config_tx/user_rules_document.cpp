// The stored user-rules document: its storage checks and how the next revision is made.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "config_tx/user_rules.hpp"

namespace quorvine::user_rules {
namespace {

// Checks a stored document and builds its successor. The successor takes the next revision number
// and files the outgoing rules in the history under the old one. The storage check relies on the
// same scheme: history ids are distinct numbers below the current revision, and current and past
// rules alike are already as normalize_rules returns them.
constexpr char kPlusSign = '+';

Status io(std::string_view message) {
  return fail(AppError::io(std::string(message)));
}

// A decimal unsigned 64-bit number, optionally after one "+"; nothing else.
std::optional<std::uint64_t> parse_history_id(std::string_view text) {
  // from_chars accepts no leading plus, so it is removed first. "+7" and "007" both give 7, while
  // "+" and "++7" fail the digit check.
  if (!text.empty() && text.front() == kPlusSign) {
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All-digit text can still overflow: 18446744073709551616 is one past the largest value and is
  // refused here.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Fails unless `rules` is already in its normalised form.
Status require_normalised(const std::vector<UserRule>& rules, std::string_view message) {
  auto normalised = normalize_rules(rules);
  if (!normalised) {
    return fail(std::move(normalised).error());
  }
  if (*normalised != rules) {
    return io(message);
  }
  return {};
}

}  // namespace

Status validate_storage(const UserRulesDocument& document) {
  if (document.schema_version != kDocumentSchemaVersion || document.history.size() > kMaxHistory) {
    return io(kStoreVersionInvalidMessage);
  }
  if (Status rules = require_normalised(document.rules, kStoreRulesInvalidMessage); !rules) {
    return rules;
  }
  std::set<std::uint64_t> seen;
  for (const UserRulesRevision& entry : document.history) {
    const std::optional<std::uint64_t> id = parse_history_id(entry.id);
    if (!id) {
      return io(kHistoryIdInvalidMessage);
    }
    // Ids are compared as numbers, so "5" and "+5" clash. At revision 0 no id passes, so the
    // history must be empty.
    if (*id >= document.revision || !seen.insert(*id).second) {
      return io(kHistoryIdConflictMessage);
    }
    if (Status rules = require_normalised(entry.rules, kHistoryRulesInvalidMessage); !rules) {
      return rules;
    }
  }
  return {};
}

Result<UserRulesDocument> next(const UserRulesDocument& document, std::vector<UserRule> rules,
                               std::uint64_t expected) {
  if (expected != document.revision) {
    return fail(AppError::conflict(std::string(kSaveStaleMessage)));
  }
  // At the maximum, adding one would wrap to 0 and break the order of ids.
  if (document.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(AppError::conflict(std::string(kRevisionLimitMessage)));
  }
  UserRulesDocument result;
  result.schema_version = kDocumentSchemaVersion;
  result.revision = document.revision + 1;
  result.updated_at = base::now_utc();
  result.rules = std::move(rules);
  result.history.reserve(std::min(document.history.size() + 1, kMaxHistory));
  result.history.push_back(UserRulesRevision{.id = std::to_string(document.revision),
                                             .created_at = document.updated_at,
                                             .rules = document.rules});
  // The outgoing revision is already in front, so copying stops when the list is full and the
  // entries at the back drop out.
  for (const UserRulesRevision& entry : document.history) {
    if (result.history.size() == kMaxHistory) {
      break;
    }
    result.history.push_back(entry);
  }
  return result;
}

}  // namespace quorvine::user_rules
