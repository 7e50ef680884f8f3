#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

std::error_code last_error() {
  return {errno, std::generic_category()};
}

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
    const std::string_view key = text.substr(0, text.find('='));
    bool replaced = false;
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

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<Fd, std::error_code> Fd::duplicate() const {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return fail(last_error());
  }
  return Fd(copy);
}

Result<Fd, std::error_code> anonymous_temp_file() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(last_error());
  }
  return Fd(fd);
}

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

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    discard();
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  discard();
}

void Child::discard() {
  if (pid_ > 0 && !status_) {
    (void)kill_and_reap();
  }
  pid_ = -1;
}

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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const WaitScope waiting;
  // A pidfd lets the wait sleep until the exit instead of polling.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  const Fd owned(pidfd);
  for (;;) {
    auto polled = try_wait();
    if (!polled || *polled) {
      return polled;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::optional<ExitStatus>();
    }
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

Result<Child, std::error_code> spawn(Command command) {
  Fd out_read;
  Fd out_write;
  Fd err_read;
  Fd err_write;
  const auto make_pipe = [](Fd& read_end, Fd& write_end) -> std::error_code {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return last_error();
    }
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
    return {};
  };
  if (command.out.kind() == Output::Kind::Pipe) {
    if (const auto failed = make_pipe(out_read, out_write); failed) {
      return fail(failed);
    }
  }
  if (command.err.kind() == Output::Kind::Pipe) {
    if (const auto failed = make_pipe(err_read, err_write); failed) {
      return fail(failed);
    }
  }

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return fail(std::error_code(rc, std::generic_category()));
  }
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) {
    return fail(std::error_code(rc, std::generic_category()));
  }
  setup.attributes_ready = true;

  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  if (rc == 0) {
    rc = add_output(&setup.actions, command.out, out_write.get(), STDOUT_FILENO);
  }
  if (rc == 0) {
    rc = add_output(&setup.actions, command.err, err_write.get(), STDERR_FILENO);
  }
  // Close everything else, so that a descriptor some other thread opened without close-on-exec
  // (a library's, a concurrent pipe) never leaks into the child and holds a pipe open.
  if (rc == 0 && command.inherit_fd) {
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
  sigset_t empty_mask;
  sigset_t defaulted;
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
  if (rc == 0) {
    rc =
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) {
    return fail(std::error_code(rc, std::generic_category()));
  }

  const std::string program = command.program.string();
  std::vector<std::string> argument_texts;
  argument_texts.reserve(command.args.size() + 1);
  argument_texts.push_back(program);
  argument_texts.insert(argument_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& text : argument_texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment = build_environment(command.env);
  std::vector<char*> envp;
  for (std::string& text : environment) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                     envp.data());
  command.out.close_own_copy();
  command.err.close_own_copy();
  if (rc != 0) {
    return fail(std::error_code(rc, std::generic_category()));
  }
  return Child(pid, std::move(out_read), std::move(err_read));
}

}  // namespace quorvine::base::process
