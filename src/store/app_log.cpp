#include "store/app_log.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/utf8.hpp"

namespace quorvine::app_log {
namespace {

constexpr std::size_t kMaxInputChars = 4096;
constexpr std::size_t kMaxOutputChars = 640;

constexpr std::string_view kAddressHidden = "[地址已隐藏]";
constexpr std::string_view kCredentialHidden = "[凭据已隐藏]";
constexpr std::string_view kPathHidden = "[本地路径已隐藏]";

// Exactly Unicode White_Space. PCRE2's \s under UCP leaves out U+0085, so the set is spelled out.
constexpr std::string_view kWhiteSpaceSet =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A})"
    R"(\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string white_space() {
  return "[" + std::string(kWhiteSpaceSet) + "]";
}
std::string non_white_space() {
  return "[^" + std::string(kWhiteSpaceSet) + "]";
}

std::string url_pattern() {
  return "(?i)(?:https?|socks5h?)://" + non_white_space() + "+";
}

std::string credential_pattern() {
  const std::string ws = white_space();
  const std::string bearer = "bearer" + ws + "+" + non_white_space() + "+";
  // A scheme word after the separator is taken with its value, so that
  // "Authorization: Bearer <token>" leaves no token behind.
  const std::string scheme = "(?:(?:bearer|basic|token)" + ws + "+)?";
  const std::string value = "[^" + std::string(kWhiteSpaceSet) + "\"',}]+";
  const std::string key_value = "(?:authorization|api[_-]?key|token|secret|password|passwd)[\"']?" +
                                ws + "*[:=]" + ws + "*[\"']?" + scheme + value;
  return "(?i)(?:" + bearer + "|" + key_value + "|sk-[a-zA-Z0-9_-]+)";
}

std::string path_pattern() {
  // A drive letter stands at the start of a word: the end of a word before ":\" is no drive,
  // as in a kernel's "unmarshal errors:\n" with its line break still escaped.
  return R"re((?:(?<![A-Za-z])[A-Za-z]:\\|/(?:Users|home)/)[^\r\n"<>]+)re";
}

// Deliberately never freed: a logging thread may still call sanitize during static destruction.
// A pattern that fails to compile stays null and hides everything it is applied to.
const pcre2_code* compile(const std::string& pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
  if (code != nullptr) {
    // Without JIT support pcre2_match simply interprets the pattern.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  return code;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Replaces every match, left to right without overlap. The text must be valid UTF-8. Should
// matching ever fail for a reason other than "no match", the rest of the text is hidden rather
// than risk showing a secret.
std::string replace_all(const std::string& text, const pcre2_code* code, pcre2_match_data* data,
                        std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (code == nullptr || data == nullptr) {
      out += replacement;
      return out;
    }
    const int rc = pcre2_match(code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
      break;
    }
    if (rc < 0) {
      out += replacement;
      return out;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const std::size_t start = ovector[0];
    const std::size_t end = ovector[1];
    out.append(text, pos, start - pos);
    out += replacement;
    // No pattern matches empty text, so this always advances.
    pos = end;
  }
  if (pos < text.size()) {
    out.append(text, pos, std::string::npos);
  }
  return out;
}

// Drops control characters (line breaks and tabs included) and format characters (zero-width
// spaces and joiners, soft hyphens, bidi marks), and keeps the first characters.
std::string strip_invisible(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < max_chars) {
    const std::size_t start = pos;
    const char32_t scalar = base::utf8::next(text, pos);
    if (base::utf8::is_control(scalar) || base::utf8::is_format(scalar)) {
      continue;
    }
    out.append(text, start, pos - start);
    ++kept;
  }
  return out;
}

}  // namespace

std::string sanitize(std::string_view text) {
  static const pcre2_code* const URL = compile(url_pattern());
  static const pcre2_code* const CREDENTIAL = compile(credential_pattern());
  static const pcre2_code* const PATH = compile(path_pattern());

  // Cutting before decoding counts each ill-formed byte sequence as the single U+FFFD it becomes,
  // and bounds the work for arbitrarily long input.
  // Control and format characters go before the patterns run: left in, a NUL, a line break or a
  // zero-width space inside a key word or an sk- key would split it and let the secret through.
  std::string result = strip_invisible(
      base::utf8::decode_lossy(base::utf8::prefix(text, kMaxInputChars)), kMaxInputChars);
  if (result.empty()) {
    return result;
  }
  const MatchData data(pcre2_match_data_create(1, nullptr));
  result = replace_all(result, URL, data.get(), kAddressHidden);
  result = replace_all(result, CREDENTIAL, data.get(), kCredentialHidden);
  result = replace_all(result, PATH, data.get(), kPathHidden);
  return std::string(base::utf8::prefix(result, kMaxOutputChars));
}

}  // namespace quorvine::app_log
