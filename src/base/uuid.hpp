#pragma once
// UUIDs as identifiers of stored items, in the lower-case hyphenated text form.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::base {

inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

// A UUID value. Identifiers that name folders are held as this type, so that no text other than
// a UUID can ever reach a path.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static Uuid nil() { return Uuid(); }
  // A random version-4 UUID.
  static Uuid v4();
  // Reads the hyphenated form (either case), the simple 32-digit form, and both with a "urn:uuid:"
  // prefix or in braces. The error names what is wrong, e.g.
  // "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-],
  // found `x` at 3".
  static Result<Uuid, std::string> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const { return *this == Uuid(); }
  // Lower-case hyphenated form.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// A random (version 4) UUID, e.g. 0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6.
std::string uuid_v4();

// True for the 36-character form 8-4-4-4-12 of hex digits in either case, of any version.
bool is_uuid(std::string_view text);

}  // namespace quorvine::base
