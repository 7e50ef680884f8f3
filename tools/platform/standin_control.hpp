#pragma once
// The control side of the network tool stand-ins: once a test asks for it, every run is recorded in
// a call log under the platform root; and tests can make a chosen call fail, hang or print too
// much.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvine::platform_tools {

namespace fs = std::filesystem;

// The folder of the call log and the faults file, as a macOS path under the platform root.
inline constexpr std::string_view kControlFolder = "/private/var/quorvine-standin";

// What a matching call does instead of (or before) its normal work.
struct Fault {
  std::string program{};                // "networksetup" or "route"; empty matches both
  std::optional<std::uint64_t> call{};  // the call's number in the log (from 1, only while the
                                        // log is kept); none matches any
  std::vector<std::string> args{};      // the call's arguments must begin with these
  std::uint64_t sleep_ms = 0;           // sleeps first
  std::optional<int> exit_code{};       // then ends with this code and `stderr_text`
  std::string stderr_text{};
  std::optional<std::string> stdout_text{};  // or succeeds printing this instead of doing the work
  std::uint64_t stdout_bytes = 0;            // pads standard output with 'x' up to this size
};

struct Call {
  std::string program;
  std::vector<std::string> args;

  friend bool operator==(const Call&, const Call&) = default;
};

// Replaces the faults in force (an empty list removes them).
base::Status<std::string> set_faults(const fs::path& root, const std::vector<Fault>& faults);

// The calls recorded so far, oldest first; and forgetting them, which also starts the log: calls
// are recorded (and numbered from 1) only after the first clear.
std::vector<Call> calls(const fs::path& root);
void clear_calls(const fs::path& root);

// Records one call while the log is kept and returns the first fault that applies to it.
std::optional<Fault> record_call(const fs::path& root, std::string_view program,
                                 const std::vector<std::string>& args);
// The same with the control folder itself named (a path that stays the folder checked).
std::optional<Fault> record_call_in(const fs::path& folder, std::string_view program,
                                    const std::vector<std::string>& args);

}  // namespace quorvine::platform_tools
