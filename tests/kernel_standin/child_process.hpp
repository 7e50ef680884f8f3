#pragma once
// A child process with its standard output and error captured by reader threads, for tests that
// run the stand-in kernel.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvine::test {

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;
  // Set in the child's environment (on top of the test's own, minus MIHOMO_STANDIN_*).
  std::vector<std::pair<std::string, std::string>> env;
  std::string stdin_text;  // written to the child's standard input, then closed
};

struct ExitStatus {
  bool exited = false;  // normal exit, else killed by a signal
  int code = 0;         // exit code or signal number
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // kills and reaps a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal_number);
  // Waits for the exit and for both streams to end; none on time-out.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // True while the child has not exited (does not reap).
  bool running();

  std::string output() const;
  std::string errors() const;
  std::size_t output_size() const;
  // Waits until standard output has a complete line containing `text`; returns that line.
  std::optional<std::string> wait_for_line(std::string_view text,
                                           std::chrono::milliseconds timeout);
  // Waits until standard output holds at least `bytes` bytes.
  bool wait_for_output_size(std::size_t bytes, std::chrono::milliseconds timeout);

 private:
  void read_stream(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  int open_streams_ = 2;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
  std::thread stdin_writer_;
};

struct Completed {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs to completion within `timeout` (killed and a failed assertion otherwise).
Completed run_to_exit(const ChildOptions& options,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace quorvine::test
