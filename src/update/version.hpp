#pragma once
// The strict X.Y.Z versions of the application's releases.

#include <compare>
#include <cstdint>
#include <string_view>

#include "store/error.hpp"

namespace quorvine::app_update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend auto operator<=>(const Version&, const Version&) = default;
};

// Three dot-separated runs of ASCII digits without leading zeros: no sign, space, "v" or suffix.
Result<Version> parse_version(std::string_view text);

}  // namespace quorvine::app_update
