#pragma once
// Random values from the system's cryptographically secure generator, for secrets and identifiers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvine::base {

// Fills `out` with random bytes. Aborts the process if the system random source fails.
void random_bytes(std::span<std::uint8_t> out);

// `length` characters drawn uniformly from A-Z a-z 0-9.
std::string random_alphanumeric(std::size_t length);

// Lower-case hex of `byte_count` random bytes (twice as many characters).
std::string random_hex(std::size_t byte_count);

// The mapping behind random_alphanumeric: one character of A-Z a-z 0-9 for each byte below 248
// (byte % 62), skipping the rest, since 256 is not a multiple of 62 and keeping them would favour
// the first characters.
std::string alphanumeric_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quorvine::base
