#include "base/uuid.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/random.hpp"

namespace quorvine::base {
namespace {

constexpr std::size_t kUuidBytes = 16;
constexpr std::size_t kUuidLength = 36;
constexpr std::array<std::size_t, 4> kHyphenPositions = {8, 13, 18, 23};
constexpr std::size_t kVersionByte = 6;
constexpr std::size_t kVariantByte = 8;
constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_hyphen_position(std::size_t index) {
  for (const std::size_t position : kHyphenPositions) {
    if (index == position) {
      return true;
    }
  }
  return false;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string uuid_v4() {
  std::array<std::uint8_t, kUuidBytes> bytes{};
  random_bytes(bytes);
  // RFC 9562: version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
  bytes[kVersionByte] = static_cast<std::uint8_t>((bytes[kVersionByte] & 0x0FU) | 0x40U);
  bytes[kVariantByte] = static_cast<std::uint8_t>((bytes[kVariantByte] & 0x3FU) | 0x80U);
  std::string out;
  out.reserve(kUuidLength);
  for (const std::uint8_t byte : bytes) {
    if (is_hyphen_position(out.size())) {
      out.push_back('-');
    }
    out.push_back(kHexDigits[byte >> 4U]);
    out.push_back(kHexDigits[byte & 0x0FU]);
  }
  return out;
}

bool is_uuid(std::string_view text) {
  if (text.size() != kUuidLength) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = is_hyphen_position(i) ? text[i] == '-' : is_hex_digit(text[i]);
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvine::base
