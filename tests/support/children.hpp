#pragma once
// The child processes of every thread of this process, as /proc lists them; empty when none.

#include <filesystem>
#include <fstream>
#include <string>

namespace quorvine::test {

inline std::string children() {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "children");
    std::string text;
    std::getline(in, text);
    all += text;
  }
  return all;
}

}  // namespace quorvine::test
