#pragma once
// An application bundle `<name>.app` at a given version, holding a copy of a real executable as
// Contents/MacOS/quorvine (and, when given, the TUN helper with its job and the kernel beside it)
// and signed by the project's signing tool with the build's key, as a release would ship it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvine::test {

struct ReleaseSigning {
  std::filesystem::path tool;      // quorvine-codesign
  std::filesystem::path key_file;  // the build's secret key
  std::string_view team;
};

// The programs a bundle needs for its TUN helper to be installed.
struct ReleaseHelper {
  std::filesystem::path helper;         // quorvine-tun-helper of the same release
  std::filesystem::path kernel;         // mihomo
  std::filesystem::path property_list;  // the helper's launchd job
};

// Throws when the bundle cannot be laid out or the tool fails.
std::filesystem::path make_release_app(const std::filesystem::path& parent, std::string_view name,
                                       std::string_view version,
                                       const std::filesystem::path& executable,
                                       const ReleaseSigning& signing,
                                       const std::optional<ReleaseHelper>& helper = std::nullopt);

}  // namespace quorvine::test
