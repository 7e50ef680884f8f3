/*
 * Searches the log from its end, so the first match is the one stored last, and returns a copy of
 * its text.
 */
#include "session/kernel_log_scan.hpp"

namespace quorvine::session {
std::optional<std::string> find_tun_setup_failure(const std::vector<runtime::RuntimeLog>& lines,
                                                  base::Timestamp started_at) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    // Older lines are skipped rather than ending the scan, so an out-of-order timestamp cannot
    // hide a match.
    if (line->timestamp < started_at || line->level != "error") {
      continue;
    }
    if (is_tun_setup_message(line->message)) {
      return line->message;
    }
  }
  return std::nullopt;
}

}  // namespace quorvine::session
