#pragma once
// Stand-ins for macOS `/usr/sbin/networksetup`, `/sbin/route`, `/sbin/ifconfig` and
// `/usr/bin/killall`: the argument vectors the system sends, and the output formats it reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::platform_tools {

inline constexpr std::string_view kNetworksetupPath = "/usr/sbin/networksetup";
inline constexpr std::string_view kRoutePath = "/sbin/route";
inline constexpr std::string_view kIfconfigPath = "/sbin/ifconfig";
inline constexpr std::string_view kKillallPath = "/usr/bin/killall";
inline constexpr std::string_view kOpenPath = "/usr/bin/open";
inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";

struct ToolOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// One run of each tool against the state under `root`, without the call log or faults.
ToolOutput networksetup(const std::filesystem::path& root, const std::vector<std::string>& args);
// `route -n get default` reads the simulated state; the device forms (add, get and delete of a
// network with -inet or -inet6) act with `ip` in the caller's network namespace.
ToolOutput route(const std::filesystem::path& root, const std::vector<std::string>& args);
// The device forms on their own.
ToolOutput route_device(const std::vector<std::string>& args);
// `ifconfig` for a utun device (IPv4 address with MTU and up, IPv6 alias, up, down) with `ip`.
ToolOutput ifconfig(const std::vector<std::string>& args);
// `killall -HUP mDNSResponder`: nothing to flush here; anything else finds no process.
ToolOutput killall(const std::vector<std::string>& args);

// `launchctl print-disabled gui/<uid>`: launchd's list of disabled jobs (none here).
ToolOutput launchctl_print_disabled(const std::vector<std::string>& args);

// The program's whole run: finds its platform root (the folder its macOS path was started under,
// else QUORVINE_PLATFORM_ROOT, else the build's root), records the call, applies a matching
// fault, and prints. `macos_path` is one of the paths above; a tool of its own (`open`) passes
// what it does with its arguments.
using Handler = ToolOutput (*)(const std::vector<std::string>& args);
int run_tool(std::string_view macos_path, int argc, char** argv, Handler own = nullptr);

// The platform root a tool was started under: the invoked path without its macOS path.
std::optional<std::filesystem::path> root_from_invocation(std::string_view invoked,
                                                          std::string_view macos_path);
// Writes the whole text, giving up at the first failed write.
void write_all(int fd, std::string_view text);

}  // namespace quorvine::platform_tools
