#pragma once
// A compiled regular expression (PCRE2, UTF mode) for DOMAIN-REGEX rules and name filters.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::kernel_standin {

class Regex {
 public:
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The error reads like Go's: "error parsing regexp: <reason>".
  static base::Result<std::shared_ptr<const Regex>, std::string> compile(std::string_view pattern);

  // True when the pattern matches anywhere in the text. Safe from several threads.
  bool search(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  Regex(std::string pattern, void* code) : pattern_(std::move(pattern)), code_(code) {}
  std::string pattern_;
  void* code_;  // pcre2_code_8, kept opaque so the header needs no PCRE2 macros
};

}  // namespace quorvine::kernel_standin
