/*
 * Wraps PCRE2's 8-bit functions: `compile` builds an immutable shared pattern and `search` runs
 * it.
 */
#include "regex.hpp"

// Must come before the include, since pcre2.h uses it to choose the code unit width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quorvine::kernel_standin {

namespace {
constexpr std::size_t kErrorBufferSize = 256;
}

Regex::~Regex() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

base::Result<std::shared_ptr<const Regex>, std::string> Regex::compile(std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code,
                                   &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[kErrorBufferSize];
    pcre2_get_error_message(error_code, buffer, sizeof(buffer));
    return base::fail("error parsing regexp: " + std::string(reinterpret_cast<char*>(buffer)) +
                      ": `" + std::string(pattern) + "`");
  }
  // The constructor is private, so make_shared cannot be used here. The new object takes over
  // `code` and its destructor frees it.
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), code));
}

bool Regex::search(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // Each call has its own match block, so concurrent searches share only the compiled pattern,
  // which matching does not modify.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                 data, nullptr);
  pcre2_match_data_free(data);
  // Negative results cover both "no match" and matching errors, such as an exceeded match limit.
  return result >= 0;
}

}  // namespace quorvine::kernel_standin
