/*
 * Works on text byte by byte, with no locale: ASCII case folding, trimming, splitting, strict
 * number parsing, escaping, glob matching and host:port handling. Malformed numbers, escapes and
 * addresses come back as an empty optional, not an exception. Trimming and splitting return views
 * into the caller's buffer, so that buffer must outlive them. The address splitter builds on the
 * integer parser and adds the port range check.
 */
#include "text.hpp"

#include <charconv>
#include <limits>

#include "base/hex.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr int kHexBase = 16;
constexpr std::int64_t kMaxPort = 65535;

int hex_value(char c) { return base::hex_digit_value(c); }

// Folds A-Z only, so bytes of UTF-8 sequences pass through unchanged.
char lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = lower_char(c);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  // Cannot fail here, since a non-space character was already found.
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // The rest after the last separator is added even when empty, so the result has at least one
      // part: "a,,b," gives "a", "", "b", "".
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string hex_escape(unsigned char byte) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out = "\\x";
  out.push_back(kDigits[byte / kHexBase]);
  out.push_back(kDigits[byte % kHexBase]);
  return out;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "80x".
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4"
      // fails.
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      // "%41" gives 4 * 16 + 1 = 65, 'A'. Output is not scanned again, so "%2541" becomes "%41".
      out.push_back(static_cast<char>(high * kHexBase + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative glob with one backtrack point, enough for '*' and '?'.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || lower_char(pattern[p]) == lower_char(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last recorded star takes one more character and matching resumes just
      // after it. With "*.b" and "a.b.b", the first ".b" leaves text over, so the star grows until
      // it covers "a.b".
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Stars left at the end of the pattern can match nothing, as in "ab*" against "ab".
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort out;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Checks the length before reading the colon after the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    out.host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return std::nullopt;  // an IPv6 host must be bracketed
    }
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_integer(port_text);
  // parse_integer rejects empty text, so front() is valid here. The sign test catches "-0", which
  // parses to 0 and passes the range check.
  if (!port || *port < 0 || *port > kMaxPort || port_text.front() == '-') {
    return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  std::string out;
  // A colon marks an IPv6 host. The host is expected without brackets, as split_host_port returns
  // it.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace quorvine::kernel_standin
