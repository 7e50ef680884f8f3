#pragma once
// Application log: for now only the scrubbing applied to every text shown to the user or logged.

#include <string>
#include <string_view>

namespace quorvine::app_log {

// A single line of at most 640 characters with web and proxy addresses, credentials and paths
// inside home folders hidden. Input that is not valid UTF-8 is decoded lossily (U+FFFD) first.
// Never fails; safe to call from any thread.
std::string sanitize(std::string_view text);

}  // namespace quorvine::app_log
