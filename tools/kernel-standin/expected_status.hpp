#pragma once
// The `expected` status syntax of delay tests and health checks: "*", "204", "200/302/400-503".

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvine::kernel_standin {

class ExpectedStatus {
 public:
  // Every status is accepted.
  ExpectedStatus() = default;
  bool accepts(int status) const;

 private:
  friend std::optional<ExpectedStatus> parse_expected_status(std::string_view text);
  std::vector<std::pair<int, int>> ranges_;  // empty: any status
};

// Empty text and "*" accept any status; none for a malformed list.
std::optional<ExpectedStatus> parse_expected_status(std::string_view text);

}  // namespace quorvine::kernel_standin
