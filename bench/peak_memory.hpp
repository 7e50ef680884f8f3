#pragma once
// Peak memory of one piece of work, for the benchmarks that promise a bound on it. The work runs
// in a fresh copy of the benchmark program, so neither memory that earlier runs freed and the
// allocator kept, nor pages shared by a fork, can hide or inflate its own.

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorvine::bench {

inline constexpr const char* kPeakTaskVariable = "QUORVINE_BENCH_PEAK_TASK";

inline std::int64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      std::istringstream value(line.substr(field.size() + 1));
      std::int64_t kib = 0;
      value >> kib;
      return kib;
    }
  }
  return -1;
}

// Call from a static initialiser of each benchmark file. In the copy started by `peak_bytes`
// for a task named "<family>:<argument>", `prepare(argument)` builds the input and returns the
// work; the copy prints the bytes the work adds at its peak and exits before any benchmark runs.
// Returns false everywhere else.
inline bool serve_peak_task(std::string_view family,
                            const std::function<std::function<void()>(std::string_view)>& prepare) {
  const char* task = std::getenv(kPeakTaskVariable);
  if (task == nullptr || !std::string_view(task).starts_with(std::string(family) + ":")) {
    return false;
  }
  const std::function<void()> work = prepare(std::string_view(task).substr(family.size() + 1));
  malloc_trim(0);
  std::int64_t added = -1;
  if (std::ofstream reset("/proc/self/clear_refs"); reset << "5" && reset.flush()) {
    const std::int64_t before = status_kib("VmRSS");
    work();
    added = (status_kib("VmHWM") - before) * 1024;
  }
  std::printf("%lld\n", static_cast<long long>(added));
  std::fflush(stdout);
  std::_Exit(0);
}

// The peak of a task that a benchmark file serves; -1 when it cannot be measured.
inline std::int64_t peak_bytes(const std::string& task) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    variables.emplace_back(*entry);
  }
  variables.push_back(std::string(kPeakTaskVariable) + "=" + task);
  std::vector<char*> env;
  for (std::string& variable : variables) {
    env.push_back(variable.data());
  }
  env.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  char buffer[64];
  for (ssize_t got = 0; spawned == 0 && (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  waitpid(child, &status, 0);
  return out.empty() ? -1 : std::strtoll(out.c_str(), nullptr, 10);
}

}  // namespace quorvine::bench
