#pragma once
// Environment variables set for one test and put back afterwards, and a copy of the stand-in
// kernel in a test's own folder.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvine::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
      previous_ = old;
    }
    set(value);
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> previous_;
};

// Copies the stand-in kernel to `folder/mihomo` (replacing any file there by a new one).
inline std::filesystem::path copy_standin(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path staged = folder / "mihomo.new";
  std::filesystem::copy_file(QUORVINE_MIHOMO, staged,
                             std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path target = folder / "mihomo";
  std::filesystem::rename(staged, target);
  return target;
}

}  // namespace quorvine::test
