#pragma once
// BCP 47 language identifiers: language[-script][-region][-variant]*, case-normalised.
//
// Only the identifier part of a tag is accepted: extensions ("-u-", "-t-"), private use ("-x-")
// and the grandfathered tags are refused. Subtags are separated by "-" only; callers holding
// POSIX-style names ("en_US") replace "_" first.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvine::base {

struct LanguageTag {
  std::string language;               // 2-3 or 5-8 letters, lower case
  std::string script;                 // empty, or 4 letters in title case ("Hant")
  std::string region;                 // empty, 2 letters upper case ("TW") or 3 digits ("419")
  std::vector<std::string> variants;  // lower case, in the order written, no repeats

  // The tag, or a text naming the subtag that does not fit.
  static Result<LanguageTag, std::string> parse(std::string_view text);

  // The canonical form: subtags joined with "-" ("zh-Hant-HK", "es-419").
  std::string to_string() const;

  friend bool operator==(const LanguageTag&, const LanguageTag&) = default;
};

}  // namespace quorvine::base
