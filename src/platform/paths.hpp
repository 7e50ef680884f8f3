#pragma once
// Per-user folders with their macOS names, under the user's home folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::platform {

// $HOME, or the account's home folder when HOME is unset or empty.
base::Result<std::filesystem::path, std::string> home_directory();

// ~/Library/Application Support/<identifier>.
base::Result<std::filesystem::path, std::string> application_data_folder(
    std::string_view identifier);

}  // namespace quorvine::platform
