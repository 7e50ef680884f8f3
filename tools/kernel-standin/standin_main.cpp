#include "standin_main.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "config_source.hpp"
#include "faults.hpp"
#include "kernel.hpp"
#include "log.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr std::string_view kDefaultVersion = "v1.19.30";
constexpr std::string_view kGoVersion = "go1.23.4";
constexpr std::string_view kBuildTime = "Tue Sep 16 08:00:00 UTC 2025";
constexpr int kUsageError = 2;
constexpr std::size_t kFloodLineBytes = 1024;
constexpr int kVersionBlankLines = 3;
// Allocations from this size up get mappings of their own.
constexpr int kLargeBufferBytes = 256 * 1024;

[[noreturn]] void hang_forever() {
  while (true) {
    ::pause();
  }
}

void count_invocation(const Faults& faults, std::string_view mode) {
  if (!faults.counter_file) {
    return;
  }
  // One short append per run is atomic, so concurrent invocations never mix their lines.
  const int fd =
      ::open(faults.counter_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  const std::string line = std::string(mode) + " " + std::to_string(::getpid()) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

int run_version(const Faults& faults) {
  switch (faults.version) {
    case VersionFault::Silent:
      return 0;
    case VersionFault::Fail:
      std::cout << "mihomo: version information unavailable" << std::endl;
      return 1;
    case VersionFault::Hang:
      hang_forever();
    case VersionFault::BlankLines:
      for (int i = 0; i < kVersionBlankLines; ++i) {
        std::cout << (i == 1 ? "   \n" : "\n");
      }
      break;
    case VersionFault::None:
      break;
  }
  std::cout << "Mihomo Meta " << faults.version_text.value_or(std::string(kDefaultVersion))
            << " linux amd64 with " << kGoVersion << " " << kBuildTime << std::endl;
  return 0;
}

void flood(std::size_t bytes) {
  const std::string message = "flood " + std::string(kFloodLineBytes, 'f');
  std::size_t written = 0;
  while (written < bytes) {
    const std::string line = format_log_line(base::now_utc(), Level::Info, message);
    logger().write_raw_line(line);
    written += line.size() + 1;
  }
}

int run_test(const CommandLine& line, const Faults& faults, const ParseOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const std::string failed_line =
      config_from_bytes(line) ? "configuration test failed"
                              : "configuration file " + line.config_file.string() + " test failed";
  logger().info("Start initial configuration in progress");
  if (faults.test_hang) {
    hang_forever();
  }
  std::this_thread::sleep_for(faults.test_delay);
  if (faults.test_flood_bytes > 0) {
    flood(faults.test_flood_bytes);
    hang_forever();
  }
  auto fail = [&](Level level, const std::string& message) {
    logger().log(level, message);
    logger().write_raw_line(failed_line);
    return 1;
  };
  auto text = read_config_text(line);
  if (!text) {
    return fail(Level::Error, text.error());
  }
  if (faults.test_fatal) {
    return fail(Level::Fatal, *faults.test_fatal);
  }
  auto config = parse_config(*text, options);
  if (faults.noisy_log) {
    print_noisy_log_lines();
  }
  if (!config) {
    return fail(Level::Error, config.error());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  logger().info("Initial configuration complete, total time: " + std::to_string(elapsed.count()) +
                "ms");
  logger().write_raw_line("configuration file " + line.config_file.string() +
                          " test is successful");
  return 0;
}

// Every connection has a thread of its own, and request bodies can be tens of megabytes.
void prepare_for_many_connections() {
  // As the kernel's runtime does at start: the soft descriptor limit raised to the hard one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // A fixed threshold keeps large buffers in their own mappings, handed back when freed. The
  // default threshold grows after the first large free, so each connection thread's arena would
  // keep tens of megabytes of every large body it ever read.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBufferBytes);
}

}  // namespace

int standin_main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const EnvironmentLookup getenv = [](const char* name) { return std::getenv(name); };
  const std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "mihomo";
  auto faults = read_faults(getenv);
  if (!faults) {
    std::cerr << program << ": " << faults.error() << std::endl;
    return kUsageError;
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::error_code cwd_error;
  const std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  auto line = parse_command_line(args, getenv, cwd);
  if (!line) {
    count_invocation(*faults, "usage-error");
    std::cerr << line.error() << "\n" << usage_text(program);
    return kUsageError;
  }
  if (line->help) {
    count_invocation(*faults, "help");
    std::cerr << usage_text(program);
    return 0;
  }
  if (line->show_version) {
    count_invocation(*faults, "version");
    return run_version(*faults);
  }
  const ParseOptions options = parse_options_for(*line, *faults, getenv);
  if (line->test) {
    count_invocation(*faults, "test");
    return run_test(*line, *faults, options);
  }
  count_invocation(*faults, "run");
  prepare_for_many_connections();
  // Signals are taken by sigwait in run mode, so every thread must have them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&signals, signal_number);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto* kernel = new Kernel(*line, *faults, options);  // lives until the process ends
  const int status = kernel->run();
  // Connection and health-check threads may still run; end without unwinding under them.
  std::_Exit(status);
}

}  // namespace quorvine::kernel_standin
