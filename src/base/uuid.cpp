/*
 * Creates, reads and prints UUIDs held as 16 bytes. Text enters through parse, which strips a
 * prefix or braces and then fills the bytes digit by digit while it checks the groups; to_string
 * puts the hyphens back. is_uuid checks text without building a value and is stricter than parse,
 * as it takes only the 36-character form.
 */
#include "base/uuid.hpp"

#include <cstddef>

#include "base/hex.hpp"
#include "base/random.hpp"

namespace quorvine::base {
namespace {

constexpr std::size_t kUuidLength = 36;
constexpr std::size_t kSimpleLength = 32;
// Indexes into the 36-character text, earlier hyphens counted: 8, then 8 + 1 + 4 = 13, and so on.
constexpr std::array<std::size_t, 4> kHyphenPositions = {8, 13, 18, 23};
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};
constexpr std::size_t kVersionByte = 6;
constexpr std::size_t kVariantByte = 8;
constexpr std::string_view kUrnPrefix = "urn:uuid:";

std::string invalid_character(char found, std::size_t index) {
  std::string text =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found `";
  text += found;
  text += "` at ";
  // `index` counts from 0, the message from 1.
  text += std::to_string(index + 1);
  return text;
}

}  // namespace

Uuid Uuid::v4() {
  // Six of the 128 random bits are then overwritten: 0xA7 in byte 6 becomes 0x47, and 0xF3 in byte
  // 8 becomes 0xB3.
  Bytes bytes{};
  random_bytes(bytes);
  // RFC 9562: version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
  bytes[kVersionByte] = static_cast<std::uint8_t>((bytes[kVersionByte] & 0x0FU) | 0x40U);
  bytes[kVariantByte] = static_cast<std::uint8_t>((bytes[kVariantByte] & 0x3FU) | 0x80U);
  return Uuid(bytes);
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::size_t offset = 0;  // of `text` within the original, for error positions
  // The prefix must match in lower case, and only one wrapper is removed, so braces after the
  // prefix are reported as invalid characters.
  if (text.substr(0, kUrnPrefix.size()) == kUrnPrefix) {
    text.remove_prefix(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
    offset = 1;
  }
  const bool hyphenated = text.find('-') != std::string_view::npos;
  // A bad character is reported ahead of a wrong length. Past this block, text without hyphens has
  // exactly 32 characters.
  if (!hyphenated && text.size() != kSimpleLength) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (hex_digit_value(text[i]) < 0) {
        return fail(invalid_character(text[i], offset + i));
      }
    }
    return fail("invalid length: expected length 32 for simple format, found " +
                std::to_string(text.size()));
  }
  Bytes bytes{};
  std::size_t digits = 0;
  std::size_t group = 0;
  std::size_t group_length = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && c == '-') {
      if (group >= kGroupLengths.size() - 1) {
        // A fifth hyphen arrives while `group` is 4; the group it would open is the sixth, hence
        // the 2.
        return fail("invalid group count: expected 5, found " + std::to_string(group + 2));
      }
      if (group_length != kGroupLengths[group]) {
        return fail("invalid group length in group " + std::to_string(group) + ": expected " +
                    std::to_string(kGroupLengths[group]) + ", found " +
                    std::to_string(group_length));
      }
      ++group;
      group_length = 0;
      continue;
    }
    const int value = hex_digit_value(c);
    if (value < 0) {
      return fail(invalid_character(c, offset + i));
    }
    // Keeps the write below inside the 16 bytes. Only hyphenated text can get here with a 33rd
    // digit, such as one with 13 digits in its last group.
    if (digits >= kSimpleLength) {
      return fail("invalid group length in group " + std::to_string(group) + ": expected " +
                  std::to_string(kGroupLengths[group]) + ", found " +
                  std::to_string(group_length + 1));
    }
    auto& byte = bytes[digits / 2];
    // The high digit comes first and overwrites the byte, the low one is or-ed in: "a7" stores
    // 0xA0, then 0xA7.
    byte = static_cast<std::uint8_t>(digits % 2 == 0 ? value << 4 : byte | value);
    ++digits;
    ++group_length;
  }
  // No hyphen closes the last group, so it is checked here. With all five lengths right there were
  // 32 digits, and every byte is filled.
  if (hyphenated) {
    if (group != kGroupLengths.size() - 1) {
      return fail("invalid group count: expected 5, found " + std::to_string(group + 1));
    }
    if (group_length != kGroupLengths[group]) {
      return fail("invalid group length in group " + std::to_string(group) + ": expected " +
                  std::to_string(kGroupLengths[group]) + ", found " + std::to_string(group_length));
    }
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(kUuidLength);
  for (const std::uint8_t byte : bytes_) {
    for (const std::size_t position : kHyphenPositions) {
      // Hyphens go in just before the byte that follows them: after four bytes the text is 8 long,
      // and with the hyphen and two more bytes it reaches 13.
      if (out.size() == position) {
        out.push_back('-');
      }
    }
    append_hex_byte(out, byte);
  }
  return out;
}

std::string uuid_v4() {
  return Uuid::v4().to_string();
}

// Version and variant are not looked at, so kNilUuid passes. The simple, prefixed and braced forms
// that parse reads fail on length.
bool is_uuid(std::string_view text) {
  if (text.size() != kUuidLength) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_position = false;
    for (const std::size_t position : kHyphenPositions) {
      hyphen_position = hyphen_position || i == position;
    }
    const bool ok = hyphen_position ? text[i] == '-' : hex_digit_value(text[i]) >= 0;
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvine::base
