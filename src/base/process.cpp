/*
 * Starts child processes with redirected streams, waits for them and reaps them. `spawn` picks the
 * route: a command that must die with its parent is forked on one long-lived thread, and the
 * others go through posix_spawn. Both routes open the requested pipes, build the exec vectors in
 * the parent and return a `Child` holding the pid and the parent's pipe ends. `Child` remembers
 * the exit status once it has reaped the process, and from then on neither waits on the pid nor
 * signals it. Destroying an unreaped `Child` kills and reaps it unless `detach` came first.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/sync.hpp"

extern char** environ;

namespace quorvine::base::process {
namespace {

constexpr const char* kNullDevice = "/dev/null";
constexpr int kFirstNonStandardFd = 3;
// Without a pidfd the bounded wait falls back to polling in these steps.
constexpr std::chrono::milliseconds kWaitPollStep{2};
// Signals a parent may ignore or block that the child must see with their default action.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGIO};

// Reads errno, so it has to run before any other call that could change it.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The waits here do not ask for stopped or continued children, so a status that is not an exit
// means death by a signal.
ExitStatus decode(int raw) {
  if (WIFEXITED(raw)) {
    return ExitStatus{.exited = true, .code = WEXITSTATUS(raw)};
  }
  return ExitStatus{.exited = false, .code = WTERMSIG(raw)};
}

// The parent's environment with `overrides` replacing or adding their keys.
std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without "=" counts as a key in full.
    const std::string_view key = text.substr(0, text.find('='));
    bool replaced = false;
    // An inherited entry is dropped if an override has its key, so the child does not see the old
    // value beside the new one. The overrides follow in the order given.
    for (const auto& [name, value] : overrides) {
      replaced = replaced || key == name;
    }
    if (!replaced) {
      out.emplace_back(text);
    }
  }
  for (const auto& [name, value] : overrides) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // Each flag is set only after its init call succeeded, so a return between the two inits
  // destroys just the first object.
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (attributes_ready) {
      posix_spawnattr_destroy(&attributes);
    }
  }
};

// Sets up the child's stream `target` from `output` (the pipe write end when piped).
int add_output(posix_spawn_file_actions_t* actions, const Output& output, int pipe_write,
               int target) {
  // Only records an action that runs later in the child, so the descriptors must stay open until
  // posix_spawn has returned. The result is an error number, with 0 for success; errno is not
  // used.
  switch (output.kind()) {
    case Output::Kind::Null:
      return posix_spawn_file_actions_addopen(actions, target, kNullDevice, O_WRONLY, 0);
    case Output::Kind::Pipe:
      return posix_spawn_file_actions_adddup2(actions, pipe_write, target);
    case Output::Kind::File:
      return posix_spawn_file_actions_adddup2(actions, output.fd().get(), target);
  }
  return EINVAL;
}

}  // namespace

// The descriptor held so far is closed before the new one is taken. Without the self check,
// assigning an object to itself would close the descriptor it should keep.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Setting -1 makes a second call harmless; otherwise it could close a number that has since been
// given to another file.
void Fd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// The copy gets the lowest free number, with close-on-exec set in the same step. Both descriptors
// share one open file and therefore one read and write position.
Result<Fd, std::error_code> Fd::duplicate() const {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return fail(last_error());
  }
  return Fd(copy);
}

// The file has no name in the folder, so nothing needs deleting: it vanishes with its last
// descriptor. An empty TMPDIR is treated like an unset one and gives "/tmp".
Result<Fd, std::error_code> anonymous_temp_file() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(last_error());
  }
  return Fd(fd);
}

// The command is changed only after all four descriptors exist, so a failure leaves its outputs as
// they were. Because a duplicate shares its position with the original, a reader must go back to
// the start, or read at explicit offsets, after the child has written.
Result<CapturedFiles, std::error_code> capture_to_files(Command& command) {
  auto out = anonymous_temp_file();
  if (!out) {
    return fail(out.error());
  }
  auto err = anonymous_temp_file();
  if (!err) {
    return fail(err.error());
  }
  // The child writes into its own duplicates; ours stay open to read back.
  auto out_for_child = out->duplicate();
  if (!out_for_child) {
    return fail(out_for_child.error());
  }
  auto err_for_child = err->duplicate();
  if (!err_for_child) {
    return fail(err_for_child.error());
  }
  command.out = Output::file(std::move(*out_for_child));
  command.err = Output::file(std::move(*err_for_child));
  return CapturedFiles{.out = std::move(*out), .err = std::move(*err)};
}

// Gives "exit status: 3" or "signal: 9 (SIGKILL)"; a signal number without a known abbreviation is
// shown alone.
std::string ExitStatus::text() const {
  if (exited) {
    return "exit status: " + std::to_string(code);
  }
  std::string out = "signal: " + std::to_string(code);
  if (const char* name = ::sigabbrev_np(code); name != nullptr) {
    out += std::string(" (SIG") + name + ")";
  }
  return out;
}

// Moving an optional leaves the source engaged, so the status is exchanged for nullopt. With pid
// -1 the source has no process left to kill when it is destroyed.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

// The process held so far is killed and reaped first, so an assignment can block until it is gone.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    discard();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  discard();
}

void Child::detach() {
  // A detached thread does the waiting so that the child does not stay a zombie. It takes the pid
  // by value, because this object may be gone long before the child exits.
  if (pid_ > 0 && !status_) {
    const pid_t pid = pid_;
    std::thread([pid] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  // From here the destructor finds no process to kill. Closing the pipe ends means the child can
  // meet end of file on its input and a broken pipe on its outputs.
  pid_ = -1;
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

void Child::discard() {
  // A process already reaped is just forgotten. Otherwise this blocks until the kill has taken
  // effect, and an error from it is dropped.
  if (pid_ > 0 && !status_) {
    (void)kill_and_reap();
  }
  pid_ = -1;
}

// Three outcomes: an error, a status, or an empty optional while the child still runs. The status
// is stored because the kernel hands it out only once; a second waitpid on the same child would
// fail.
Result<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (status_) {
    return status_;
  }
  int raw = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    return fail(last_error());
  }
  if (done == 0) {
    return std::optional<ExitStatus>();
  }
  status_ = decode(raw);
  return status_;
}

Result<ExitStatus, std::error_code> Child::wait() {
  if (status_) {
    return *status_;
  }
  const WaitScope waiting;
  int raw = 0;
  pid_t done = 0;
  // A signal handled by this thread can interrupt the call without the child having ended, so it
  // is repeated.
  do {
    done = ::waitpid(pid_, &raw, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    return fail(last_error());
  }
  status_ = decode(raw);
  return *status_;
}

Result<std::optional<ExitStatus>, std::error_code> Child::wait_for(
    std::chrono::nanoseconds timeout) {
  // Fixed once on a clock that does not jump, so early wake-ups do not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const WaitScope waiting;
  // A pidfd lets the wait sleep until the exit instead of polling.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // Closes the pidfd on every return. If the open failed it holds a negative number, and the loop
  // sleeps in short steps instead.
  const Fd owned(pidfd);
  for (;;) {
    // Asked before the deadline is checked, so a zero timeout still notices a child that has
    // already exited, as does the last turn after a sleep.
    auto polled = try_wait();
    if (!polled || *polled) {
      return polled;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::optional<ExitStatus>();
    }
    // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin until
    // the deadline. The result of poll is not needed: the next turn asks `try_wait` again, whether
    // the child ended, time ran out or a signal interrupted.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (owned.valid()) {
      pollfd entry{.fd = owned.get(), .events = POLLIN, .revents = 0};
      (void)::poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kWaitPollStep, left));
    }
  }
}

std::error_code Child::kill() {
  // Once reaped the number may belong to another process.
  if (status_ || pid_ <= 0) {
    return {};
  }
  // A process that no longer exists counts as success. The signal is only sent here; the child
  // still has to be reaped by one of the waits.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
    return last_error();
  }
  return {};
}

Result<ExitStatus, std::error_code> Child::kill_and_reap() {
  if (const std::error_code failed = kill(); failed) {
    return fail(failed);
  }
  return wait();
}

namespace {

// Spawns whose children must die with this process run on one thread that lives as long as the
// process: the kernel sends the death signal when the thread that forked exits, not the process.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static SpawnerThread* const spawner = new SpawnerThread();
    return *spawner;
  }

  // Blocks the caller until the spawner thread has run `work`, so `work` may refer to the caller's
  // locals. An exception thrown inside it comes back out of the future here. Requests run one at a
  // time in the order queued.
  Result<Child, std::error_code> run(std::function<Result<Child, std::error_code>()> work) {
    std::packaged_task<Result<Child, std::error_code>()> task(std::move(work));
    auto done = task.get_future();
    {
      const std::lock_guard hold(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done.get();
  }

 private:
  SpawnerThread() {
    // Started in the constructor body, when the mutex, the condition and the queue already exist
    // for the loop to use.
    std::thread([this] { loop(); }).detach();
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::packaged_task<Result<Child, std::error_code>()> task;
      {
        std::unique_lock hold(mutex_);
        wake_.wait(hold, [this] { return !queue_.empty(); });
        // Taken out under the lock but run after it is released, so other callers can queue work
        // while a start is in progress.
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<Child, std::error_code>()>> queue_;
};

// Writes the child's errno for the parent to read and ends the child.
std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2] = {-1, -1};
  // Close-on-exec is set in the same call that creates the pipe. Setting it afterwards would leave
  // a gap in which another thread's fork and exec could inherit the ends. On failure both
  // arguments keep their old values.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return last_error();
  }
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
  return {};
}

// The pipes of the outputs a command asks to read.
struct Pipes {
  // The child uses in_read, out_write and err_write; the parent keeps the opposite ends. A stream
  // that is not piped leaves its pair unopened.
  Fd in_read;
  Fd in_write;
  Fd out_read;
  Fd out_write;
  Fd err_read;
  Fd err_write;

  std::error_code open_for(const Command& command) {
    if (command.in_pipe) {
      if (const auto failed = make_pipe(in_read, in_write); failed) {
        return failed;
      }
    }
    if (command.out.kind() == Output::Kind::Pipe) {
      if (const auto failed = make_pipe(out_read, out_write); failed) {
        return failed;
      }
    }
    if (command.err.kind() == Output::Kind::Pipe) {
      return make_pipe(err_read, err_write);
    }
    return {};
  }
};

// The argument and environment vectors of an exec, pointing into texts they own.
struct ExecVectors {
  // The pointer vectors refer to the characters of these strings, so the strings must not be
  // changed, moved or copied elsewhere once the constructor has run. For the same reason the
  // pointers are collected only after the last string is in place.
  std::vector<std::string> argument_texts;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecVectors(const std::string& program, const Command& command)
      : environment(build_environment(command.env)) {
    argument_texts.reserve(command.args.size() + 1);
    argument_texts.push_back(program);
    argument_texts.insert(argument_texts.end(), command.args.begin(), command.args.end());
    for (std::string& text : argument_texts) {
      argv.push_back(text.data());
    }
    // exec finds the end of each vector by its null pointer, not by a count.
    argv.push_back(nullptr);
    for (std::string& text : environment) {
      envp.push_back(text.data());
    }
    envp.push_back(nullptr);
  }
};

[[noreturn]] void report_and_exit(int report) {
  // Saved first, since the write could change errno. An int is small enough for a pipe to take in
  // one piece, so the parent gets all of it or nothing. _exit then skips the exit handlers and
  // stream buffers copied from the parent.
  const int failure = errno;
  (void)!::write(report, &failure, sizeof(failure));
  ::_exit(127);
}

// Whether the child starts without this process's effective group (a set-group-id start's).
bool gives_up_identity(const Command& command) {
  return !command.keep_identity && ::getegid() != ::getgid();
}

// Between fork and exec only async-signal-safe calls; a failure is reported through `report`.
[[noreturn]] void exec_forked_child(pid_t parent, const char* program, char* const* argv,
                                    char* const* envp, int in_fd, int out_fd, int err_fd,
                                    std::optional<int> inherit_fd, std::optional<int> program_fd,
                                    bool own_group, bool plain_group, int report) {
  const auto give_up = [report] { report_and_exit(report); };
  // The raw call: only this thread exists here, and the library's would signal the others.
  if (const gid_t real = ::getgid();
      plain_group && ::syscall(SYS_setresgid, real, real, real) != 0) {
    give_up();
  }
  // Has to come after the group change above, because the kernel clears the death signal when the
  // effective group changes.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    give_up();
  }
  // The parent may have died before the request took effect.
  if (::getppid() != parent) {
    ::_exit(127);
  }
  // Makes the child leader of a new group numbered by its own pid.
  if (own_group && ::setpgid(0, 0) != 0) {
    give_up();
  }
  // An ignored signal stays ignored across exec, so it is reset by hand. This happens before the
  // mask is emptied; otherwise one of these signals, once unblocked, could run a handler inherited
  // from the parent.
  struct sigaction defaulted {};
  defaulted.sa_handler = SIG_DFL;
  for (const int signal_number : kDefaultedSignals) {
    ::sigaction(signal_number, &defaulted, nullptr);
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
  // A negative number stands for the null device, here and for the two outputs below. The copy
  // made by dup2 does not carry close-on-exec, so it survives the start.
  const int source_in = in_fd >= 0 ? in_fd : ::open(kNullDevice, O_RDONLY);
  if (source_in < 0 || ::dup2(source_in, STDIN_FILENO) < 0) {
    give_up();
  }
  const std::pair<int, int> streams[] = {{out_fd, STDOUT_FILENO}, {err_fd, STDERR_FILENO}};
  for (const auto& [source, target] : streams) {
    int from = source;
    if (from < 0) {
      from = ::open(kNullDevice, O_WRONLY);
    }
    if (from < 0) {
      give_up();
    }
    // dup2 onto itself keeps close-on-exec: clear it instead.
    if (from == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(from, target) < 0) {
      give_up();
    }
  }
  // The program's own descriptor stays until the start (it closes on exec).
  int keep[3] = {report, inherit_fd.value_or(report), program_fd.value_or(report)};
  // A missing descriptor is replaced by `report`, so the list always has three entries and may
  // hold duplicates. Sorting lets the loop below close the gaps between them in one pass.
  std::sort(std::begin(keep), std::end(keep));
  if (inherit_fd && ::fcntl(*inherit_fd, F_SETFD, 0) != 0) {
    give_up();
  }
  // Everything else goes, so that a descriptor opened without close-on-exec never leaks.
  unsigned int from = kFirstNonStandardFd;
  // With report 7, inherit_fd 5 and no program_fd the list is 5, 7, 7. The loop closes 3 to 4,
  // moves `from` to 6, closes 6, moves to 8 and skips the second 7; the call after the loop closes
  // 8 and up.
  for (const int kept : keep) {
    if (static_cast<unsigned int>(kept) < from) {
      continue;
    }
    if (static_cast<unsigned int>(kept) > from) {
      ::syscall(SYS_close_range, from, static_cast<unsigned int>(kept) - 1, 0U);
    }
    from = std::max(from, static_cast<unsigned int>(kept) + 1);
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
  if (program_fd) {
    ::syscall(SYS_execveat, *program_fd, "", argv, envp, AT_EMPTY_PATH);
  } else {
    ::execve(program, argv, envp);
  }
  // Reached only when the exec failed. On success `report` closes by itself, and the parent reads
  // end of file.
  report_and_exit(report);
}

}  // namespace

Result<Child, std::error_code> spawn(Command command) {
  if (command.die_with_parent) {
    if (command.working_directory) {
      // The forked start keeps the parent's folder; no caller needs both yet.
      return fail(std::make_error_code(std::errc::invalid_argument));
    }
    // Capturing by reference works because `run` does not return before the lambda has finished.
    return SpawnerThread::instance().run([&command]() -> Result<Child, std::error_code> {
      return spawn_forked(std::move(command));
    });
  }
  if (command.program_fd) {
    // Only the forked start runs a descriptor's file.
    return fail(std::make_error_code(std::errc::invalid_argument));
  }
  return spawn_posix(std::move(command));
}

Result<Child, std::error_code> spawn_forked(Command command) {
  Pipes pipes;
  if (const auto failed = pipes.open_for(command); failed) {
    return fail(failed);
  }
  // Gives the number the child should duplicate, or -1 for the null device, as `exec_forked_child`
  // expects.
  const auto target_of = [](const Output& output, const Fd& pipe_write) {
    switch (output.kind()) {
      case Output::Kind::Null:
        return -1;
      case Output::Kind::Pipe:
        return pipe_write.get();
      case Output::Kind::File:
        return output.fd().get();
    }
    return -1;
  };
  const int out_fd = target_of(command.out, pipes.out_write);
  const int err_fd = target_of(command.err, pipes.err_write);
  Fd report_read;
  Fd report_write;
  if (const auto failed = make_pipe(report_read, report_write); failed) {
    return fail(failed);
  }

  // All texts and vectors are built before the fork. Another thread may hold the allocator's lock
  // at that moment, and the child, which has only the forking thread, could then wait for it
  // forever.
  const std::string program = command.program.string();
  ExecVectors vectors(program, command);
  char* const* argv = vectors.argv.data();
  char* const* envp = vectors.envp.data();

  // Taken before the fork so that the child can compare it with getppid and notice that the parent
  // died in between.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_forked_child(parent, program.c_str(), argv, envp, pipes.in_read.get(), out_fd, err_fd,
                      command.inherit_fd, command.program_fd, command.own_process_group,
                      gives_up_identity(command), report_write.get());
  }
  command.out.close_own_copy();
  command.err.close_own_copy();
  if (pid < 0) {
    return fail(last_error());
  }
  // The parent's own write end must go first; while it is open, the read below would not see end
  // of file after a successful start.
  report_write.reset();
  int failure = 0;
  ssize_t got = 0;
  // Waits until the child has either started the program or given up. End of file means it
  // started; a full int is the errno of the step that failed.
  do {
    got = ::read(report_read.get(), &failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof(failure))) {
    // The child that reported a failure is ending, and no `Child` will be made for it, so it is
    // reaped here.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail(std::error_code(failure, std::generic_category()));
  }
  pipes.in_read.reset();
  // Only the parent's ends move into the `Child`. The child-side ends must not stay open in this
  // process: a spare write end would keep a reader of the output from reaching end of file.
  return Child(pid, std::move(pipes.in_write), std::move(pipes.out_read),
               std::move(pipes.err_read));
}

Result<Child, std::error_code> spawn_posix(Command command) {
  Pipes pipes;
  if (const auto failed = pipes.open_for(command); failed) {
    return fail(failed);
  }

  SpawnSetup setup;
  // These functions return the error number instead of setting errno, which is why `rc` rather
  // than `last_error` builds the error.
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return fail(std::error_code(rc, std::generic_category()));
  }
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) {
    return fail(std::error_code(rc, std::generic_category()));
  }
  setup.attributes_ready = true;

  // The actions run in the child in the order they are added. The streams come first, because the
  // closing steps further down also close the pipe ends they are copied from.
  int rc = command.in_pipe
               ? posix_spawn_file_actions_adddup2(&setup.actions, pipes.in_read.get(), STDIN_FILENO)
               : posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, kNullDevice,
                                                  O_RDONLY, 0);
  if (rc == 0) {
    rc = add_output(&setup.actions, command.out, pipes.out_write.get(), STDOUT_FILENO);
  }
  if (rc == 0) {
    rc = add_output(&setup.actions, command.err, pipes.err_write.get(), STDERR_FILENO);
  }
  // Close everything else, so that a descriptor some other thread opened without close-on-exec
  // (a library's, a concurrent pipe) never leaks into the child and holds a pipe open.
  if (rc == 0 && command.inherit_fd) {
    // With kept 6 this closes 3, 4 and 5, keeps 6 open across exec, and closes everything from 7
    // up.
    const int kept = *command.inherit_fd;
    for (int fd = kFirstNonStandardFd; fd < kept && rc == 0; ++fd) {
      rc = posix_spawn_file_actions_addclose(&setup.actions, fd);
    }
    // dup2 onto itself clears close-on-exec for that number.
    if (rc == 0) {
      rc = posix_spawn_file_actions_adddup2(&setup.actions, kept, kept);
    }
    if (rc == 0) {
      rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, kept + 1);
    }
  } else if (rc == 0) {
    rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, kFirstNonStandardFd);
  }
  // The child changes folder before the exec, so a relative program path is looked up from the new
  // folder.
  if (rc == 0 && command.working_directory) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_directory->c_str());
  }
  sigset_t empty_mask;
  sigset_t defaulted;
  // The two sets serve different ends: the empty one becomes the child's mask, so nothing starts
  // blocked, and the other names the signals put back to their default action.
  sigemptyset(&empty_mask);
  sigemptyset(&defaulted);
  for (const int signal_number : kDefaultedSignals) {
    sigaddset(&defaulted, signal_number);
  }
  if (rc == 0) {
    rc = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  }
  if (rc == 0) {
    rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaulted);
  }
  // Group 0 means a new group numbered by the child's own pid.
  if (rc == 0 && command.own_process_group) {
    rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  if (rc == 0) {
    // The mask, default set and group stored above take effect only if their flag is set here.
    const short group = command.own_process_group ? POSIX_SPAWN_SETPGROUP : 0;
    // The effective group becomes the real one before the program starts (and, from it, the
    // saved one), unless the child is to keep the identity.
    const short ids = gives_up_identity(command) ? POSIX_SPAWN_RESETIDS : 0;
    rc = posix_spawnattr_setflags(
        &setup.attributes,
        static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | group | ids));
  }
  if (rc != 0) {
    return fail(std::error_code(rc, std::generic_category()));
  }

  const std::string program = command.program.string();
  ExecVectors vectors(program, command);
  char* const* argv = vectors.argv.data();
  char* const* envp = vectors.envp.data();

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, envp);
  command.out.close_own_copy();
  command.err.close_own_copy();
  if (rc != 0) {
    return fail(std::error_code(rc, std::generic_category()));
  }
  pipes.in_read.reset();
  return Child(pid, std::move(pipes.in_write), std::move(pipes.out_read),
               std::move(pipes.err_read));
}

}  // namespace quorvine::base::process
