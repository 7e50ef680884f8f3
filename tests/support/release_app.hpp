#pragma once
// An application bundle `<name>.app` at a given version, holding a copy of a real executable as
// Contents/MacOS/quorvine and signed by the project's signing tool with the build's key, as a
// release would ship it.

#include <filesystem>
#include <string_view>

namespace quorvine::test {

struct ReleaseSigning {
  std::filesystem::path tool;      // quorvine-codesign
  std::filesystem::path key_file;  // the build's secret key
  std::string_view team;
};

// Throws when the bundle cannot be laid out or the tool fails.
std::filesystem::path make_release_app(const std::filesystem::path& parent, std::string_view name,
                                       std::string_view version,
                                       const std::filesystem::path& executable,
                                       const ReleaseSigning& signing);

}  // namespace quorvine::test
