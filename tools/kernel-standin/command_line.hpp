#pragma once
// The kernel's command line, read the way Go's flag package reads it (single or double dash,
// "-x value" or "-x=value", parsing stops at the first non-flag argument).

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "faults.hpp"

namespace quorvine::kernel_standin {

struct CommandLine {
  bool show_version = false;
  bool test = false;
  bool help = false;
  std::filesystem::path home_dir;     // absolute
  std::filesystem::path config_file;  // absolute; "-" reads standard input
  bool config_from_stdin = false;
  std::string config_base64;                 // -config
  std::string external_controller_override;  // empty: keep the file's value
  std::string secret_override;               // empty: keep the file's value
};

// `args` excludes the program name. Environment variables give the defaults the kernel documents
// (CLASH_HOME_DIR, CLASH_CONFIG_FILE, CLASH_CONFIG_STRING, CLASH_OVERRIDE_EXTERNAL_CONTROLLER,
// CLASH_OVERRIDE_SECRET). The error is the flag package's message; the caller prints it with the
// usage text and exits 2.
base::Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args,
                                                          const EnvironmentLookup& getenv,
                                                          const std::filesystem::path& cwd);

// Usage text printed for -h and for command-line errors.
std::string usage_text(std::string_view program);

}  // namespace quorvine::kernel_standin
