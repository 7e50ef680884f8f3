/*
 * Runs a program as a child with its three standard streams on pipes. The constructor prepares
 * arguments and environment, spawns the child and starts a thread per stream: two collect output
 * into strings, one feeds the input and then closes it. mutex_ guards the collected text and the
 * count of open streams, and changed_ wakes the waiting calls when either changes. The exit status
 * is polled on the caller's thread and kept once collected; from then on the pid is left alone.
 * run_to_exit joins these steps for a single run.
 */
#include "kernel_standin/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quorvine::test {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kPollStep = std::chrono::milliseconds(5);

std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("MIHOMO_STANDIN_") || text.starts_with("CLASH_")) {
      continue;  // a fault switch from the outer environment must not leak into a test
    }
    const std::string name(text.substr(0, text.find('=')));
    bool overridden = false;
    for (const auto& [key, value] : options.env) {
      overridden = overridden || key == name;
    }
    if (!overridden) {
      env.emplace_back(text);
    }
  }
  for (const auto& [key, value] : options.env) {
    env.push_back(key + "=" + value);
  }
  return env;
}

// WEXITSTATUS and WTERMSIG mean something only after their matching test: exit(2) gives {true, 2},
// death by SIGKILL {false, 9}.
ExitStatus decode(int raw) {
  if (WIFEXITED(raw)) {
    return ExitStatus{true, WEXITSTATUS(raw)};
  }
  return ExitStatus{false, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of its
  // own input, it would never see end of file. The dup2 copies below do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<std::string> argv_text = {options.program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not grow from here on; env_text below is under
  // the same rule.
  for (std::string& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (std::string& entry : env_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  // posix_spawn returns the error number itself, which is why result and not errno goes to
  // strerror.
  const int result =
      ::posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's ends must be closed here too: a write end left open in this process would keep the
  // readers from reaching end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (result != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("spawn " + options.program + ": " + std::strerror(result));
  }
  stdout_reader_ = std::thread([this, fd = out_pipe[0]] { read_stream(fd, stdout_); });
  stderr_reader_ = std::thread([this, fd = err_pipe[0]] { read_stream(fd, stderr_); });
  // Writing on its own thread avoids a deadlock when the child stops reading input until its full
  // output pipe is drained.
  stdin_writer_ = std::thread([fd = in_pipe[1], text = options.stdin_text] {
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written <= 0) {
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
  });
}

ChildProcess::~ChildProcess() {
  // The kill comes before the joins because the readers end only once the child's write ends are
  // closed.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  stdin_writer_.join();
  stdout_reader_.join();
  stderr_reader_.join();
}

void ChildProcess::read_stream(int fd, std::string& into) {
  char buffer[kReadChunk];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(got));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  --open_streams_;
  changed_.notify_all();
}

void ChildProcess::send_signal(int signal_number) {
  // After reaping, the pid may belong to another process.
  if (!status_) {
    ::kill(pid_, signal_number);
  }
}

bool ChildProcess::running() {
  if (status_) {
    return false;
  }
  // WNOWAIT leaves the exit for wait() to collect; si_pid stays 0 while the child runs.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // One deadline serves both the exit and the draining of the streams.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decode(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  std::unique_lock lock(mutex_);
  // Grandchildren do not exist, so the streams end right after the exit.
  changed_.wait_until(lock, deadline, [&] { return open_streams_ == 0; });
  return status_;
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ChildProcess::errors() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::size_t ChildProcess::output_size() const {
  std::lock_guard lock(mutex_);
  return stdout_.size();
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view text,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Each check rescans from the start, and only newline-terminated lines count: of "ab\ncd" just
  // "ab" is looked at. Once both streams have ended no further line can come, so the wait stops
  // early.
  changed_.wait_for(lock, timeout, [&] {
    std::size_t start = 0;
    while (true) {
      const auto end = stdout_.find('\n', start);
      if (end == std::string::npos) {
        return open_streams_ == 0;
      }
      const std::string_view line(stdout_.data() + start, end - start);
      if (line.find(text) != std::string_view::npos) {
        found = std::string(line);
        return true;
      }
      start = end + 1;
    }
  });
  return found;
}

bool ChildProcess::wait_for_output_size(std::size_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return stdout_.size() >= bytes; });
}

Completed run_to_exit(const ChildOptions& options, std::chrono::milliseconds timeout) {
  ChildProcess child(options);
  const auto status = child.wait(timeout);
  if (!status) {
    // The throw destroys child, whose destructor kills and reaps the process.
    throw std::runtime_error(options.program + " did not exit in time");
  }
  return Completed{*status, child.output(), child.errors()};
}

}  // namespace quorvine::test
