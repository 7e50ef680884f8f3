#pragma once
// Finds a kernel log line that says the TUN device or its routes could not be set up, without
// mistaking a dead node's "no route to host" or a word that merely contains "tun" for one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "kernel/runtime_log.hpp"

namespace quorvine::session {

using runtime::is_tun_setup_message;

// The newest error line at or after `started_at` whose message is a TUN set-up message.
std::optional<std::string> find_tun_setup_failure(const std::vector<runtime::RuntimeLog>& lines,
                                                  base::Timestamp started_at);

}  // namespace quorvine::session
