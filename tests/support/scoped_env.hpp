/*
 * Remembers a variable's old value on construction and applies it again on destruction. Nested
 * scopes for one name must end in reverse order, and the environment is shared by the whole
 * process.
 */
#pragma once
// An environment variable set (or removed) for one test and put back afterwards.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace quorvine::test {

class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    // Copied, because a later setenv may invalidate the pointer. An unset variable leaves this
    // empty and is unset again at the end.
    if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
      previous_ = old;
    }
    set(value);
  }
  ~ScopedEnvironment() { set(previous_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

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

}  // namespace quorvine::test
