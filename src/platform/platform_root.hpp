#pragma once
// The platform root: the folder under which the system-wide macOS paths the system names
// (/Library/..., /Applications, /usr/sbin/...) resolve on this build.

#include <filesystem>
#include <string_view>

namespace quorvine::platform {

// The root fixed when the program was built. The privileged helper takes its paths from here
// only, never from its environment.
std::filesystem::path build_platform_root();

// `macos_path` (absolute, such as "/usr/sbin/netstat") under `root`.
std::filesystem::path under_root(const std::filesystem::path& root, std::string_view macos_path);

// ---- application only ----
// Defined in the library quorvine_platform_app, which the privileged helper does not link: a
// helper that called these would not build.

// The environment variable that moves the application's platform root (tests).
inline constexpr std::string_view kPlatformRootVariable = "QUORVINE_PLATFORM_ROOT";

// QUORVINE_PLATFORM_ROOT when set and not empty, else the build's root.
std::filesystem::path application_platform_root();

// `macos_path` under the application's platform root.
std::filesystem::path application_system_path(std::string_view macos_path);

}  // namespace quorvine::platform
