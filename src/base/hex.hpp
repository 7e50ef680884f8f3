#pragma once
// Hexadecimal digits: their values, and bytes as lower-case hex text.

#include <cstdint>
#include <span>
#include <string>

namespace quorvine::base {

// The value of a hex digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Appends the two lower-case hex digits of a byte.
inline void append_hex_byte(std::string& out, std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[byte >> 4U]);
  out.push_back(kDigits[byte & 0x0FU]);
}

// Lower-case hex text of the bytes, two digits each.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    append_hex_byte(out, byte);
  }
  return out;
}

}  // namespace quorvine::base
