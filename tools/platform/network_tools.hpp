#pragma once
// Stand-ins for macOS `/usr/sbin/networksetup` and `/sbin/route` over the network state under the
// platform root: the argument vectors the system sends, and the output formats it reads.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::platform_tools {

inline constexpr std::string_view kNetworksetupPath = "/usr/sbin/networksetup";
inline constexpr std::string_view kRoutePath = "/sbin/route";

struct ToolOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// One run of each tool against the state under `root`, without the call log or faults.
ToolOutput networksetup(const std::filesystem::path& root, const std::vector<std::string>& args);
ToolOutput route(const std::filesystem::path& root, const std::vector<std::string>& args);

// The program's whole run: finds its platform root (the folder its macOS path was started under,
// else QUORVINE_PLATFORM_ROOT, else the build's root), records the call, applies a matching
// fault, and prints. `macos_path` is kNetworksetupPath or kRoutePath.
int run_tool(std::string_view macos_path, int argc, char** argv);

}  // namespace quorvine::platform_tools
