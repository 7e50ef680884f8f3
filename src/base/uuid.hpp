#pragma once
// UUIDs as identifiers of stored items, in the lower-case hyphenated text form.

#include <string>
#include <string_view>

namespace quorvine::base {

inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

// A random (version 4) UUID, e.g. 0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6.
std::string uuid_v4();

// True for the 36-character form 8-4-4-4-12 of hex digits in either case, of any version.
bool is_uuid(std::string_view text);

}  // namespace quorvine::base
