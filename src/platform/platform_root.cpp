#include "platform/platform_root.hpp"

namespace quorvine::platform {

std::filesystem::path build_platform_root() {
  return QUORVINE_PLATFORM_ROOT;
}

std::filesystem::path under_root(const std::filesystem::path& root, std::string_view macos_path) {
  // Joining an absolute path would replace the root, so the leading slashes go first.
  while (macos_path.starts_with('/')) {
    macos_path.remove_prefix(1);
  }
  return root / std::filesystem::path(macos_path);
}

}  // namespace quorvine::platform
