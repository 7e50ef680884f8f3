/*
 * Finds the user's home folder, preferring the environment over the account database, and builds
 * the application data path on it without creating anything.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvine::platform {

base::Result<std::filesystem::path, std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user also returns 0, with found left null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return base::fail(std::string("无法确定当前用户的主目录"));
}

base::Result<std::filesystem::path, std::string> application_data_folder(
    std::string_view identifier) {
  auto home = home_directory();
  if (!home) {
    return base::fail(std::move(home).error());
  }
  return *home / "Library" / "Application Support" / std::string(identifier);
}

}  // namespace quorvine::platform
