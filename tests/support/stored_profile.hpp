#pragma once
// A profile stored in an application-data folder before the application starts, on free ports.

#include <filesystem>
#include <string_view>

#include "base/uuid.hpp"
#include "store/models.hpp"

namespace quorvine::test {

inline constexpr std::string_view kDirectProfile = "proxies: []\nrules:\n  - MATCH,DIRECT\n";

// Stores `profile_text` as the one checked revision of a new profile from `source`, with free
// controller and mixed ports in the settings; the state names it active when `active`. Throws
// when the store refuses.
base::Uuid store_profile(const std::filesystem::path& data, models::ProfileSource source,
                         bool active, std::string_view profile_text = kDirectProfile);

}  // namespace quorvine::test
