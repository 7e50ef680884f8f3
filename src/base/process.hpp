#pragma once
// The one child-process spawner: argument vectors only (never a shell), every descriptor but the
// standard streams and one named inherited descriptor closed in the child, kill and bounded waits.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvine::base::process {

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

  // A close-on-exec duplicate.
  Result<Fd, std::error_code> duplicate() const;

 private:
  int fd_ = -1;
};

// An anonymous temporary file (no name on disk), opened for reading and writing, close-on-exec.
Result<Fd, std::error_code> anonymous_temp_file();

// Where a standard output stream of the child goes.
class Output {
 public:
  static Output null() { return Output(Kind::Null, Fd()); }
  static Output pipe() { return Output(Kind::Pipe, Fd()); }
  // The child writes into this descriptor; the spawner closes its own copy after the start.
  static Output file(Fd fd) { return Output(Kind::File, std::move(fd)); }

  enum class Kind { Null, Pipe, File };
  Kind kind() const { return kind_; }
  const Fd& fd() const { return fd_; }
  void close_own_copy() { fd_.reset(); }

 private:
  Output(Kind kind, Fd fd) : kind_(kind), fd_(std::move(fd)) {}
  Kind kind_;
  Fd fd_;
};

// A fully prepared command. Standard input is the null device unless piped.
struct Command {
  std::filesystem::path program;  // run as given; no PATH search
  std::vector<std::string> args;  // without the program name
  // Set in the child's environment on top of the parent's.
  std::vector<std::pair<std::string, std::string>> env;
  Output out = Output::null();
  Output err = Output::null();
  // Standard input is a pipe whose write end the child handle gives out.
  bool in_pipe = false;
  // One descriptor kept open, at its own number, across the program start.
  std::optional<int> inherit_fd;
  // The child is killed when this process ends, however it ends (SIGKILL included).
  bool die_with_parent = false;
  // The child leads a process group of its own.
  bool own_process_group = false;
  // The child starts in this folder; none keeps the parent's.
  std::optional<std::filesystem::path> working_directory;
  // A process started from a set-group-id executable passes its effective group on only when
  // this is set: the group is an identity that only checked programs may carry, and any other
  // child starts with the real group.
  bool keep_identity = false;
  // Starts the file of this descriptor (of this process) instead of the one at `program`, which
  // names it for the child's arguments: the very file a caller checked. Needs die_with_parent.
  std::optional<int> program_fd;
};

// Our read ends of the anonymous files that take a child's standard output and error, so that
// neither stream can block it.
struct CapturedFiles {
  Fd out;
  Fd err;
};

// Points the command's output and error at two new anonymous files; read them back once it ends.
Result<CapturedFiles, std::error_code> capture_to_files(Command& command);

// How a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit; otherwise ended by a signal
  int code = 0;         // exit code or signal number

  bool success() const { return exited && code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child. Dropped while still unreaped, it is killed and reaped.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read ends of piped streams, and the write end of a piped input (once; empty when not
  // piped).
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // The status when the child has ended (reaping it), none while it runs.
  Result<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus, std::error_code> wait();
  // Waits at most `timeout`; none when the child still runs then.
  Result<std::optional<ExitStatus>, std::error_code> wait_for(std::chrono::nanoseconds timeout);
  // The forced kill (SIGKILL); does nothing once reaped.
  std::error_code kill();
  // Kills and reaps; the status of the end.
  Result<ExitStatus, std::error_code> kill_and_reap();

  const std::optional<ExitStatus>& status() const { return status_; }

  // Lets the child run on by itself: it is no longer killed when this handle goes, and a thread
  // of its own collects its exit status, so it never lingers as a defunct process.
  void detach();

 private:
  friend Result<Child, std::error_code> spawn_posix(Command command);
  friend Result<Child, std::error_code> spawn_forked(Command command);
  Child(pid_t pid, Fd in, Fd out, Fd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  void discard();

  pid_t pid_ = -1;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts the command. The error is the system's (a missing program is "No such file or
// directory"). The command's own copies of file outputs are closed whether it started or not.
Result<Child, std::error_code> spawn(Command command);
// The two ways `spawn` starts a child: posix_spawn, or fork and exec on a thread that lives as
// long as the process when the child must die with it.
Result<Child, std::error_code> spawn_posix(Command command);
Result<Child, std::error_code> spawn_forked(Command command);

}  // namespace quorvine::base::process
