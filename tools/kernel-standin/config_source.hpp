#pragma once
// Where the configuration text comes from (-config, -f -, or the file) and the parse settings the
// command line and the environment give.

#include <string>

#include "base/result.hpp"
#include "command_line.hpp"
#include "config.hpp"
#include "faults.hpp"

namespace quorvine::kernel_standin {

// True when the text comes from -config or standard input rather than a file.
inline bool config_from_bytes(const CommandLine& line) {
  return line.config_from_stdin || !line.config_base64.empty();
}

// The error reads like the kernel's ("open <path>: no such file or directory").
base::Result<std::string, std::string> read_config_text(const CommandLine& line);

// Reads a whole file; the error is Go's text for the failed open.
base::Result<std::string, std::string> read_text_file(const std::filesystem::path& path);

ParseOptions parse_options_for(const CommandLine& line, const Faults& faults,
                               const EnvironmentLookup& getenv);

}  // namespace quorvine::kernel_standin
