#pragma once
// What the test libraries say once they ran: "<what> into <program's file name>\n" on standard
// error, so that a test tells the program it targets from the one that started it.
#include <unistd.h>

#include <cstring>

namespace quorvine::test {

inline void announce(const char* what) {
  char line[4096 + 256];
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  const char* slash = std::strrchr(path, '/');
  const std::size_t used = static_cast<std::size_t>(std::strlen(what)) + std::strlen(" into ") +
                           std::strlen(slash != nullptr ? slash + 1 : path) + 1;
  if (used >= sizeof line) {
    return;
  }
  std::strcpy(line, what);
  std::strcat(line, " into ");
  std::strcat(line, slash != nullptr ? slash + 1 : path);
  std::strcat(line, "\n");
  [[maybe_unused]] const ssize_t written = ::write(2, line, std::strlen(line));
}

}  // namespace quorvine::test
