#pragma once
// Fault switches read from the environment, so tests can drive crash, slow-start and odd-output
// paths of the application. Every switch is off unless its variable is set.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvine::kernel_standin {

// How `-v` misbehaves.
enum class VersionFault { None, BlankLines, Silent, Fail, Hang };

// A fixed answer or pause for controller requests whose method and path match.
struct HttpFault {
  std::string method;        // upper case, or "*" for any
  std::string path_pattern;  // decoded path; '*' matches any run of characters
  std::optional<int> status;
  std::chrono::milliseconds delay{0};
  // Only the first `times` matching requests get the fault; none means every one.
  std::optional<std::uint64_t> times;
  std::shared_ptr<std::atomic<std::uint64_t>> matched =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct Faults {
  std::optional<std::chrono::milliseconds> crash_after;
  int crash_exit_code = 2;
  std::optional<int> crash_signal;  // wins over the exit code when set

  std::chrono::milliseconds controller_delay{0};

  bool test_hang = false;
  std::chrono::milliseconds test_delay{0};
  std::size_t test_flood_bytes = 0;
  std::optional<std::string> test_fatal;
  bool require_geodata = false;

  VersionFault version = VersionFault::None;
  std::optional<std::string> version_text;

  bool noisy_log = false;
  // Run mode: one error line logged after start-up (and `run_error_delay` more), the kernel
  // running on.
  std::optional<std::string> run_error;
  std::chrono::milliseconds run_error_delay{0};
  bool allow_remote = false;  // dial and resolve beyond loopback
  std::vector<HttpFault> http;
  // When set, the controller faults apply only while this file exists.
  std::optional<std::string> http_while;
  std::optional<std::string> counter_file;
  // Every authorised controller request is appended here as "METHOD /path".
  std::optional<std::string> request_log;

  // The first fault whose method and pattern match; null when none.
  const HttpFault* http_fault_for(std::string_view method, std::string_view decoded_path) const;
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// Reads every switch; the error names the variable and what is wrong with its value.
base::Result<Faults, std::string> read_faults(const EnvironmentLookup& getenv);

// Text of the --help section that documents the switches.
std::string_view fault_help_text();

}  // namespace quorvine::kernel_standin
