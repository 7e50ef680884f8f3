/*
 * Parses a language identifier such as "zh-hant-hk" into its parts and joins the parts back with
 * "-". `parse` cuts the text at each separator, requires a language first, then walks one index
 * forward through an optional script, an optional region, and variants for whatever is left. Case
 * is normalised as each part is stored, so spellings that differ only in case compare equal. The
 * first subtag that does not fit ends the parse with an error quoting it.
 */
#include "base/language_tag.hpp"

#include <algorithm>
#include <cstddef>

namespace quorvine::base {
namespace {

constexpr char kSeparator = '-';
constexpr std::size_t kShortLanguageMin = 2;
constexpr std::size_t kShortLanguageMax = 3;
constexpr std::size_t kLongLanguageMin = 5;
constexpr std::size_t kLongLanguageMax = 8;
constexpr std::size_t kScriptLength = 4;
constexpr std::size_t kAlphaRegionLength = 2;
constexpr std::size_t kNumericRegionLength = 3;
constexpr std::size_t kVariantMin = 5;
constexpr std::size_t kVariantMax = 8;
constexpr std::size_t kDigitLedVariantLength = 4;

// ASCII only: the grammar is ASCII, and locale-dependent <cctype> would misjudge other bytes.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alphanumeric(char c) {
  return is_alpha(c) || is_digit(c);
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char to_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool all_of(std::string_view subtag, bool (*test)(char)) {
  return std::all_of(subtag.begin(), subtag.end(), test);
}

std::string lower(std::string_view subtag) {
  std::string out(subtag);
  std::transform(out.begin(), out.end(), out.begin(), to_lower);
  return out;
}

std::string upper(std::string_view subtag) {
  std::string out(subtag);
  std::transform(out.begin(), out.end(), out.begin(), to_upper);
  return out;
}

// Needs a non-empty subtag because it writes out[0]; `parse` calls it only after `is_script` has
// accepted four letters. "hANT" becomes "Hant".
std::string title(std::string_view subtag) {
  std::string out = lower(subtag);
  out[0] = to_upper(out[0]);
  return out;
}

// Lengths 2, 3 and 5 to 8 pass, so a four-letter first subtag is refused.
bool is_language(std::string_view subtag) {
  const std::size_t n = subtag.size();
  const bool length_fits = (n >= kShortLanguageMin && n <= kShortLanguageMax) ||
                           (n >= kLongLanguageMin && n <= kLongLanguageMax);
  return length_fits && all_of(subtag, is_alpha);
}

bool is_script(std::string_view subtag) {
  return subtag.size() == kScriptLength && all_of(subtag, is_alpha);
}

bool is_region(std::string_view subtag) {
  return (subtag.size() == kAlphaRegionLength && all_of(subtag, is_alpha)) ||
         (subtag.size() == kNumericRegionLength && all_of(subtag, is_digit));
}

// "1994" passes as a four-character variant because it starts with a digit; "abcd" does not. An
// empty subtag passes the character test but fails both length tests.
bool is_variant(std::string_view subtag) {
  if (!all_of(subtag, is_alphanumeric)) {
    return false;
  }
  return (subtag.size() >= kVariantMin && subtag.size() <= kVariantMax) ||
         (subtag.size() == kDigitLedVariantLength && is_digit(subtag[0]));
}

// The views borrow from `text`. There is at least one subtag even for empty text, which lets
// `parse` read subtags[0] unchecked; "en-" yields "en" and "", and the empty one is refused later.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> subtags;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(kSeparator, start);
    subtags.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return subtags;
    }
    start = end + 1;
  }
}

}  // namespace

Result<LanguageTag, std::string> LanguageTag::parse(std::string_view text) {
  const std::vector<std::string_view> subtags = split(text);
  if (!is_language(subtags[0])) {
    return fail("invalid language subtag \"" + std::string(subtags[0]) + "\"");
  }
  LanguageTag tag;
  tag.language = lower(subtags[0]);
  std::size_t next = 1;
  // A subtag that is no script stays for the region test and then the variant loop. "es-419" thus
  // goes straight to the region, while "en-US-Latn" fails, since a script is not looked for after
  // a region.
  if (next < subtags.size() && is_script(subtags[next])) {
    tag.script = title(subtags[next]);
    ++next;
  }
  if (next < subtags.size() && is_region(subtags[next])) {
    tag.region = upper(subtags[next]);
    ++next;
  }
  for (; next < subtags.size(); ++next) {
    if (!is_variant(subtags[next])) {
      return fail("invalid subtag \"" + std::string(subtags[next]) + "\"");
    }
    // Lowered before the search, so "sl-rozaj-ROZAJ" counts as a repeat.
    std::string variant = lower(subtags[next]);
    // BCP 47 forbids a repeated variant; it would make two spellings of one identifier.
    if (std::find(tag.variants.begin(), tag.variants.end(), variant) != tag.variants.end()) {
      return fail("repeated variant subtag \"" + std::string(subtags[next]) + "\"");
    }
    tag.variants.push_back(std::move(variant));
  }
  return tag;
}

std::string LanguageTag::to_string() const {
  std::string out = language;
  for (const std::string* part : {&script, &region}) {
    if (!part->empty()) {
      out += kSeparator;
      out += *part;
    }
  }
  for (const std::string& variant : variants) {
    out += kSeparator;
    out += variant;
  }
  return out;
}

}  // namespace quorvine::base
