// The application's side of the platform root: the only place that honours the environment.

#include <cstdlib>
#include <string>

#include "platform/platform_root.hpp"

namespace quorvine::platform {

std::filesystem::path application_platform_root() {
  const std::string name(kPlatformRootVariable);
  const char* value = std::getenv(name.c_str());
  if (value != nullptr && *value != '\0') {
    return value;
  }
  return build_platform_root();
}

std::filesystem::path application_system_path(std::string_view macos_path) {
  return under_root(application_platform_root(), macos_path);
}

}  // namespace quorvine::platform
