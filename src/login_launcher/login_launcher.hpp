#pragma once
// The login-item launcher: started by the system at login, it opens the application bundle it
// lies in, in the background, with `--autostart`, and ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::login_launcher {

inline constexpr std::string_view kNotInBundle =
    "login launcher is not inside an application bundle";
inline constexpr std::string_view kOpenFailed = "LaunchServices did not open Quorvine";
inline constexpr std::string_view kFailurePrefix = "Quorvine login launch: ";

// The bundle three folders above `executable`; it must exist and end in exactly ".app".
base::Result<std::filesystem::path, std::string> bundle_of(const std::filesystem::path& executable);

// Runs `open -g -a <bundle> --args --autostart` with this process's environment and standard
// streams and waits for it.
base::Status<std::string> open_bundle(const std::filesystem::path& open_tool,
                                      const std::filesystem::path& bundle);

// The program: exit status 0, or 1 after one line on standard error.
int run();

}  // namespace quorvine::login_launcher
