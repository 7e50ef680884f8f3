/*
 * Turns a slash-separated list of statuses and ranges into inclusive pairs, then accepts a status
 * that falls in at least one of them or, when there are no pairs, any status.
 */
#include "expected_status.hpp"

#include <algorithm>

#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {
constexpr std::int64_t kMinStatus = 100;
constexpr std::int64_t kMaxStatus = 599;
}  // namespace

bool ExpectedStatus::accepts(int status) const {
  return ranges_.empty() || std::any_of(ranges_.begin(), ranges_.end(), [&](const auto& range) {
           return status >= range.first && status <= range.second;
         });
}

std::optional<ExpectedStatus> parse_expected_status(std::string_view text) {
  ExpectedStatus expected;
  text = trim(text);
  if (text.empty() || text == "*") {
    return expected;
  }
  for (std::string_view part : split(text, '/')) {
    const auto dash = part.find('-');
    const auto first = parse_integer(trim(part.substr(0, dash)));
    // Without a dash both ends are the same number: "204" becomes 204 to 204, while "400-503"
    // becomes 400 to 503.
    const auto last =
        dash == std::string_view::npos ? first : parse_integer(trim(part.substr(dash + 1)));
    if (!first || !last || *first < kMinStatus || *last > kMaxStatus || *first > *last) {
      return std::nullopt;
    }
    expected.ranges_.emplace_back(static_cast<int>(*first), static_cast<int>(*last));
  }
  return expected;
}

}  // namespace quorvine::kernel_standin
