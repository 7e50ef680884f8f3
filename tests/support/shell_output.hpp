#pragma once
// What a shell command prints, standard error included: for the tools a root test reads the
// network namespace through (`ip`).

#include <cstdio>
#include <string>

namespace quorvine::test {

inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  return out;
}

}  // namespace quorvine::test
