#pragma once
// Reading a whole file with plain system calls (a stream would throw out of a read error).

#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace quorvine::base {

// The file's bytes, or the system's error (a missing file is std::errc::no_such_file_or_directory).
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace quorvine::base
