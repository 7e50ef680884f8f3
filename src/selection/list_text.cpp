#include "selection/list_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvine::list_text {
namespace {

// Deeper texts are left to the tree (the scan recurses once for each level).
constexpr int kMaxDepth = 256;

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_continuation(unsigned char c) {
  return c >= 0x80 && c <= 0xBF;
}

class Scanner {
 public:
  Scanner(std::string_view text, Scan& scan) : text_(text), scan_(scan) {}

  // The whole text: one object, white space around it only.
  bool document() {
    while (at_ < text_.size() && is_white(text_[at_])) {
      ++at_;
    }
    const std::size_t start = at_;
    if (!peek('{') || !object(0)) {
      return false;
    }
    scan_.object = text_.substr(start, at_ - start);
    while (at_ < text_.size() && is_white(text_[at_])) {
      ++at_;
    }
    return at_ == text_.size();
  }

 private:
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  unsigned char byte(std::size_t at) const {
    return at < text_.size() ? static_cast<unsigned char>(text_[at]) : 0;
  }

  // A string spelled as the writer spells it: UTF-8 as it is, and escapes only for the quote,
  // the backslash and the control characters (their short forms where they have one, else
  // \u00xx in lower case). `escaped` tells whether it holds any escape.
  bool string(bool& escaped) {
    ++at_;  // the opening quote
    escaped = false;
    for (;;) {
      // Plain ASCII runs first: most of a node list is.
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
          break;
        }
        ++at_;
      }
      const unsigned char c = byte(at_);
      if (at_ >= text_.size() || c < 0x20) {
        return false;
      }
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) {
          return false;
        }
        continue;
      }
      if (!utf8()) {
        return false;
      }
    }
  }

  bool escape() {
    const unsigned char c = byte(at_ + 1);
    if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      at_ += 2;
      return true;
    }
    if (c != 'u' || text_.substr(at_ + 2, 2) != "00") {
      return false;
    }
    const auto hex = [](unsigned char h) -> int {
      return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
    };
    const int high = hex(byte(at_ + 4));
    const int low = hex(byte(at_ + 5));
    if (high < 0 || low < 0) {
      return false;
    }
    const int code = high * 16 + low;
    // The writer uses \u only for control characters without a short form.
    if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C ||
        code == 0x0D) {
      return false;
    }
    at_ += 6;
    return true;
  }

  // One UTF-8 sequence of two to four bytes, as RFC 3629 allows them (the parser's own rule).
  bool utf8() {
    const unsigned char lead = byte(at_);
    const unsigned char second = byte(at_ + 1);
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = second >= 0xA0 && second <= 0xBF ? 3 : 0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = second >= 0x80 && second <= 0x9F ? 3 : 0;
    } else if (lead == 0xF0) {
      length = second >= 0x90 && second <= 0xBF ? 4 : 0;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = second >= 0x80 && second <= 0x8F ? 4 : 0;
    }
    if (length == 0) {
      return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
      if (!is_continuation(byte(at_ + i))) {
        return false;
      }
    }
    at_ += length;
    return true;
  }

  // A number as the writer writes the number it parses to: an integer that fits its 64 bits
  // (never "-0"), or a fraction or exponent that comes back the same.
  bool number() {
    const std::size_t start = at_;
    if (peek('-')) {
      ++at_;
    }
    if (peek('0')) {
      ++at_;
    } else if (at_ < text_.size() && text_[at_] >= '1' && text_[at_] <= '9') {
      while (at_ < text_.size() && is_digit(text_[at_])) {
        ++at_;
      }
    } else {
      return false;
    }
    bool integer = true;
    if (peek('.')) {
      integer = false;
      ++at_;
      if (at_ >= text_.size() || !is_digit(text_[at_])) {
        return false;
      }
      while (at_ < text_.size() && is_digit(text_[at_])) {
        ++at_;
      }
    }
    if (peek('e') || peek('E')) {
      integer = false;
      ++at_;
      if (peek('+') || peek('-')) {
        ++at_;
      }
      if (at_ >= text_.size() || !is_digit(text_[at_])) {
        return false;
      }
      while (at_ < text_.size() && is_digit(text_[at_])) {
        ++at_;
      }
    }
    const std::string_view token = text_.substr(start, at_ - start);
    if (!integer) {
      const auto parsed = nlohmann::json::parse(token, nullptr, false);
      return !parsed.is_discarded() && parsed.dump() == token;
    }
    if (token == "-0") {
      return false;
    }
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (token.front() == '-') {
      std::int64_t value = 0;
      return std::from_chars(first, last, value).ec == std::errc();
    }
    std::uint64_t value = 0;
    return std::from_chars(first, last, value).ec == std::errc();
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (at_ >= text_.size()) {
      return false;
    }
    bool escaped = false;
    switch (text_[at_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(escaped);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // Past the opening bracket unless nested deeper than the scan goes; `empty` when `close`
  // follows at once (taken too).
  bool open(int depth, char close, bool& empty) {
    if (depth > kMaxDepth) {
      return false;
    }
    ++at_;
    empty = peek(close);
    at_ += empty ? 1 : 0;
    return true;
  }

  // What follows an element or a member: a comma (taken), the closing `close` (taken), or
  // anything else.
  enum class After { More, Closed, Bad };
  After after_item(char close) {
    const bool more = peek(',');
    if (more || peek(close)) {
      ++at_;
      return more ? After::More : After::Closed;
    }
    return After::Bad;
  }

  bool array(int depth) {
    bool empty = false;
    if (!open(depth, ']', empty) || empty) {
      return empty;
    }
    for (;;) {
      if (!value(depth)) {
        return false;
      }
      if (const After next = after_item(']'); next != After::More) {
        return next == After::Closed;
      }
    }
  }

  // An object whose keys ascend strictly in byte order, as the tree's map keeps them.
  bool object(int depth) {
    bool empty = false;
    if (!open(depth, '}', empty) || empty) {
      return empty;
    }
    std::string_view previous;
    bool first = true;
    for (;;) {
      if (!peek('"')) {
        return false;
      }
      const std::size_t key_start = at_ + 1;
      bool escaped = false;
      if (!string(escaped) || escaped) {
        return false;
      }
      const std::string_view key = text_.substr(key_start, at_ - 1 - key_start);
      if (!first && !(previous < key)) {
        return false;
      }
      first = false;
      previous = key;
      if (!peek(':')) {
        return false;
      }
      ++at_;
      const std::size_t value_start = at_;
      if (!value(depth)) {
        return false;
      }
      if (depth == 0 && key == "proxies" && text_[value_start] == '{') {
        scan_.proxies = text_.substr(value_start, at_ - value_start);
      }
      if (const After next = after_item('}'); next != After::More) {
        return next == After::Closed;
      }
    }
  }

  std::string_view text_;
  Scan& scan_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Scan> scan(std::string_view text) {
  Scan scan;
  if (!Scanner(text, scan).document()) {
    return std::nullopt;
  }
  return scan;
}

namespace {

// The length of the string that opens `text` at `at`, quotes included: up to the first quote
// after it that no backslash escapes.
std::size_t string_length(std::string_view text, std::size_t at) {
  std::size_t from = at + 1;
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) {
      break;
    }
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) {
      return quote + 1 - at;
    }
    from = quote + 1;
  }
  return text.size() - at;
}

}  // namespace

std::size_t value_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (text.front() == '"') {
    return string_length(text, 0);
  }
  if (text.front() != '{' && text.front() != '[') {
    const std::size_t end = text.find_first_of(",}]");
    return end == std::string_view::npos ? text.size() : end;
  }
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i += string_length(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return text.size();
}

std::optional<std::string_view> Members::next_key() {
  if (at_ < text_.size() && text_[at_] == ',') {
    ++at_;
  }
  start_ = at_;
  if (at_ >= text_.size() || text_[at_] != '"') {
    // The closing brace: the walk ends past it.
    at_ = std::min(at_ + 1, text_.size());
    text_ = text_.substr(0, at_);
    return std::nullopt;
  }
  const std::size_t start = at_ + 1;
  const std::size_t close = std::min(text_.find('"', start), text_.size());
  at_ = std::min(close + 2, text_.size());  // past the quote and the colon
  return text_.substr(start, close - start);
}

std::string_view Members::take_value() {
  const std::size_t length = value_length(text_.substr(at_));
  const std::string_view value = text_.substr(at_, length);
  at_ += length;
  return value;
}

void Members::past(std::size_t length) {
  at_ = std::min(at_ + length, text_.size());
}

std::optional<Member> Members::next() {
  const std::optional<std::string_view> key = next_key();
  if (!key) {
    return std::nullopt;
  }
  return Member{*key, take_value()};
}

}  // namespace quorvine::list_text
