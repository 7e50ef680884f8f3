/*
 * Decodes, checks, cuts and rewrites UTF-8 text, mostly by way of one decoder, next. Callers start
 * a position at 0 and pass it to next until it reaches the end of the text; each call moves it by
 * at least one byte, so the loops finish. Ill-formed input comes back from next as U+FFFD instead
 * of an error. Functions that return views point into the caller's text, which must outlive them.
 */
#include "base/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace quorvine::base::utf8 {
namespace {

// The cast matters where char is signed: byte 0xE2 would otherwise be negative and miss the range
// tests in next.
std::uint8_t byte_at(std::string_view text, std::size_t index) {
  return static_cast<std::uint8_t>(text[index]);
}

bool is_continuation(std::uint8_t byte) {
  return (byte & 0xC0U) == 0x80U;
}

}  // namespace

// `pos` must be below text.size(), because the lead byte is read unchecked. Each later byte adds
// six bits: for E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro sign.
char32_t next(std::string_view text, std::size_t& pos) {
  const std::uint8_t lead = byte_at(text, pos);
  if (lead < 0x80U) {
    ++pos;
    return lead;
  }
  // Length and the allowed range of the second byte (which rules out overlong forms, surrogates
  // and values above U+10FFFF), as in the Unicode table of well-formed byte sequences.
  std::size_t length = 0;
  std::uint8_t low = 0x80U;
  std::uint8_t high = 0xBFU;
  char32_t value = 0;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    value = lead & 0x0FU;
    if (lead == 0xE0U) {
      // E0 A0 80 is U+0800, the first scalar that needs three bytes; a smaller second byte would
      // be an overlong form.
      low = 0xA0U;
    } else if (lead == 0xEDU) {
      // ED A0 80 would decode to U+D800, the first surrogate.
      high = 0x9FU;
    }
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    value = lead & 0x07U;
    if (lead == 0xF0U) {
      low = 0x90U;
    } else if (lead == 0xF4U) {
      // F4 90 80 80 would decode to U+110000, one past the last scalar.
      high = 0x8FU;
    }
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF starts no sequence, so it is skipped alone.
    ++pos;
    return kReplacement;
  }
  std::size_t consumed = 1;
  for (; consumed < length; ++consumed) {
    if (pos + consumed >= text.size()) {
      // The text ends inside the sequence; `pos` lands exactly on text.size().
      pos += consumed;
      return kReplacement;
    }
    const std::uint8_t byte = byte_at(text, pos + consumed);
    const bool in_range = consumed == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!in_range) {
      // The byte that does not fit is left unread, since it may start a character: E2 82 41 gives
      // U+FFFD and then 'A'.
      pos += consumed;
      return kReplacement;
    }
    value = (value << 6U) | (byte & 0x3FU);
  }
  pos += length;
  return value;
}

bool is_valid(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII, most of what is checked, needs no decoding.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80U) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t scalar = next(bytes, pos);
    // next returns U+FFFD both for an error and for a real U+FFFD in the text; only the bytes
    // consumed tell them apart.
    if (scalar == kReplacement && bytes.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

void append(std::string& out, char32_t scalar) {
  // Replacing these values first keeps the output well-formed whatever the caller passes.
  if ((scalar >= 0xD800U && scalar <= 0xDFFFU) || scalar > 0x10FFFFU) {
    scalar = kReplacement;
  }
  if (scalar < 0x80U) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800U) {
    // U+00E9, for example, becomes C3 A9: the top bits 0x3 go into the lead byte and the low six,
    // 0x29, into the second.
    out.push_back(static_cast<char>(0xC0U | (scalar >> 6U)));
    out.push_back(static_cast<char>(0x80U | (scalar & 0x3FU)));
  } else if (scalar < 0x10000U) {
    out.push_back(static_cast<char>(0xE0U | (scalar >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((scalar >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (scalar & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (scalar >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((scalar >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((scalar >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (scalar & 0x3FU)));
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single ill-formed byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    append(out, next(bytes, pos));
  }
  return out;
}

std::size_t count(std::string_view text) {
  std::size_t scalars = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    next(text, pos);
    ++scalars;
  }
  return scalars;
}

std::string_view prefix(std::string_view text, std::size_t max_scalars) {
  // Every scalar, an ill-formed one included, takes at least one byte.
  if (text.size() <= max_scalars) {
    return text;
  }
  std::size_t pos = 0;
  // The cut falls between scalars, so no character is split. Text with more bytes than
  // `max_scalars` but fewer scalars is returned whole.
  for (std::size_t taken = 0; taken < max_scalars && pos < text.size(); ++taken) {
    next(text, pos);
  }
  return text.substr(0, pos);
}

bool is_white_space(char32_t scalar) {
  switch (scalar) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return scalar >= 0x2000 && scalar <= 0x200A;
  }
}

bool is_control(char32_t scalar) {
  return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

bool is_format(char32_t scalar) {
  // U+00AD is the first Cf character; text below it skips the property lookup.
  constexpr char32_t kFirstFormat = 0xAD;
  return scalar >= kFirstFormat && u_charType(static_cast<UChar32>(scalar)) == U_FORMAT_CHAR;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes on a copy, so that `pos` still stands before the first scalar to keep when the loop
    // breaks.
    std::size_t after = pos;
    if (!is_white_space(next(text, after))) {
      break;
    }
    pos = after;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-white-space scalar ended.
  std::size_t pos = 0;
  // Stays 0 when the text is all white space, which gives an empty view. For " a b " it becomes 2,
  // then 4, and the last space is dropped.
  std::size_t keep = 0;
  while (pos < text.size()) {
    const char32_t scalar = next(text, pos);
    if (!is_white_space(scalar)) {
      keep = pos;
    }
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a line feed `end` is npos, and substr takes all that is left. "a\r\n\nb" gives "a",
    // "" and "b"; a carriage return inside a line splits nothing.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    out.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace quorvine::base::utf8
