#pragma once
// The one way the system-proxy code runs `networksetup` and `route`: a child process under a
// deadline, its output read from anonymous files once it has ended, and a kill at the deadline.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/error.hpp"

namespace quorvine::system_proxy {

using SteadyTime = std::chrono::steady_clock::time_point;

// Each command's own deadline while the thread has none, and the budget a status read shares.
inline constexpr std::chrono::nanoseconds kCommandTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kStatusReadBudget = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kCommandPollInterval{5};
inline constexpr std::size_t kStdoutLimit = 65536;
inline constexpr std::size_t kStderrLimit = 4096;

// The macOS paths the tools are run by, under the application's platform root.
inline constexpr std::string_view kNetworksetup = "networksetup";
inline constexpr std::string_view kRoute = "route";
inline constexpr std::string_view kNetworksetupPath = "/usr/sbin/networksetup";
inline constexpr std::string_view kRoutePath = "/sbin/route";

inline constexpr std::string_view kDeadlinePassedText = "系统状态读取超时，请稍后刷新";
inline constexpr std::string_view kCommandTimedOutText =
    "系统命令超时，已停止等待；请刷新核对当前状态";

// The calling thread's command deadline (none when the thread starts).
std::optional<SteadyTime> command_deadline();

// Sets the calling thread's deadline for its lifetime and puts the previous one back after.
class ScopedCommandDeadline {
 public:
  explicit ScopedCommandDeadline(SteadyTime deadline);
  ~ScopedCommandDeadline();
  ScopedCommandDeadline(const ScopedCommandDeadline&) = delete;
  ScopedCommandDeadline& operator=(const ScopedCommandDeadline&) = delete;

 private:
  std::optional<SteadyTime> previous_;
};

// One command of a batch.
struct CommandLine {
  std::string program;  // "networksetup" or "route"
  std::vector<std::string> args;
};

// How many reads one status read runs at once: a takeover of many services then costs about one
// tool run, not one per read.
inline constexpr std::size_t kConcurrentReads = 24;
// How many threads start a batch's children: each start waits for its child to begin.
inline constexpr std::size_t kConcurrentStarts = 8;

// Runs the commands, at most `at_once` at a time, under the thread's deadline (without one, under
// one command's own for the batch); the results in the order of `lines`, each as `run_command`
// gives it.
std::vector<Result<std::string>> run_commands(const std::vector<CommandLine>& lines,
                                              std::size_t at_once);

// Runs `program` ("networksetup" or "route") with `args`, standard input from the null device,
// and returns its standard output (at most the first 64 KiB) when it exits with code 0.
Result<std::string> run_command(std::string_view program, const std::vector<std::string>& args);

// The tool runs of one read, each command line run at most once. `prefetch` runs the given lines
// together, at most `at_once` at a time, and `output` answers from what ran, running a line on
// its own only when nothing ran it yet. With `at_once` 1 nothing runs ahead: each line runs when
// it is asked for, in the order asked, so a failure stops the read before the next line runs.
class ToolReads {
 public:
  explicit ToolReads(std::size_t at_once = 1) : at_once_(at_once) {}

  void prefetch(const std::vector<CommandLine>& lines);
  Result<std::string> output(const CommandLine& line);

 private:
  using Key = std::pair<std::string, std::vector<std::string>>;
  std::size_t at_once_;
  std::map<Key, Result<std::string>> done_;
};

}  // namespace quorvine::system_proxy
