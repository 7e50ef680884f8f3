/*
 * Runs a status menu in a child process, feeds it state as JSON lines and brings it back when it
 * exits. The setters of MenuProcess change one mutex-guarded Shared and wake a relay thread, which
 * writes a full Snapshot to the worker's input. A detached supervision thread reads events from
 * the worker's output, passes them to the callback and handles restarts. stop only signals; the
 * supervision thread reaps the child and joins the relay.
 */
#include "menubar/macos_menu_panel_process.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "store/i18n.hpp"

namespace quorvine::macos_menu_panel::process {
namespace {

// JSON escapes line feeds inside strings and the compact form puts none between values, so the one
// appended here can mark the end of the message.
template <typename T>
std::string encode_line(const T& value) {
  std::string line = record::write_compact(value);
  line.push_back('\n');
  return line;
}

template <typename T>
base::Result<T, std::string> decode_line(std::string_view line) {
  if (!base::utf8::is_valid(line)) {
    return base::fail(std::string("stream did not contain valid UTF-8"));
  }
  return record::parse<T>(line);
}

std::string system_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::string encode(const Snapshot& snapshot) {
  return encode_line(snapshot);
}
std::string encode(const Event& event) {
  return encode_line(event);
}

base::Result<Snapshot, std::string> decode_snapshot(std::string_view line) {
  return decode_line<Snapshot>(line);
}

base::Result<Event, std::string> decode_event(std::string_view line) {
  return decode_line<Event>(line);
}

// A pipe may accept only part of a long line, so each pass offers what is left: of 100 bytes with
// 60 taken, the next call offers 40 from offset 60.
base::Status<std::string> send(int fd, const Snapshot& snapshot) {
  const std::string line = encode(snapshot);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::fail(system_error("failed to write the status menu snapshot", errno));
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

// The lock spans both write and flush, so lines from several threads cannot mix. A short write
// skips the flush and counts as a failure.
base::Status<std::string> send(std::FILE* out, const Event& event) {
  const std::string line = encode(event);
  ::flockfile(out);
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), out);
  const bool flushed = written == line.size() && std::fflush(out) == 0;
  // Saved before funlockfile, which could change errno.
  const int error = errno;
  ::funlockfile(out);
  if (!flushed) {
    return base::fail(system_error("failed to write the status menu event", error));
  }
  return {};
}

// A last line without a line feed is still decoded. Only an end of input before any byte gives the
// empty optional; a bare line feed goes to the decoder.
base::Result<std::optional<Snapshot>, std::string> receive(std::FILE* in) {
  std::string line;
  ::flockfile(in);
  int c = 0;
  while ((c = getc_unlocked(in)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') {
      break;
    }
  }
  const bool failed = ::ferror_unlocked(in) != 0;
  const int error = errno;
  ::funlockfile(in);
  if (failed) {
    return base::fail(system_error("failed to read standard input", error));
  }
  if (line.empty()) {
    return std::optional<Snapshot>();
  }
  auto snapshot = decode_snapshot(line);
  if (!snapshot) {
    return base::fail(snapshot.error());
  }
  return std::optional<Snapshot>(std::move(*snapshot));
}

}  // namespace quorvine::macos_menu_panel::process

namespace quorvine::macos_menu_panel::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAlreadyStarted = "status menu relay already started or stopped";
constexpr std::string_view kGaveUp = "macOS status menu stopped after repeated worker exits";
constexpr std::string_view kRestartFailed = "macOS status menu restart failed: ";
// Size of one read and the buffer's initial capacity, not a limit on line length.
constexpr std::size_t kReaderBuffer = 8192;

// One-slot wake channel of one worker run: a wake-up only says "send the state again".
struct Wake {
  std::mutex mutex;
  std::condition_variable changed;
  // Notifications collapse into this flag: three updates during one slow write lead to one further
  // snapshot, carrying the newest state.
  bool pending = false;
  bool sender_alive = true;

  void notify() {
    {
      std::lock_guard lock(mutex);
      pending = true;
    }
    changed.notify_one();
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex);
      sender_alive = false;
    }
    changed.notify_one();
  }
  // False when the sender is gone and nothing is pending.
  bool wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return pending || !sender_alive; });
    // A wake-up raised before drop_sender is still answered with true, so it gets its snapshot;
    // the call after that returns false.
    if (!pending) {
      return false;
    }
    pending = false;
    return true;
  }
};

// Reads the worker's output a line at a time.
class LineReader {
 public:
  explicit LineReader(base::process::Fd fd) : fd_(std::move(fd)) { buffer_.reserve(kReaderBuffer); }
  // A whole line with its line feed; nothing at the end of the output or on a read failure.
  std::optional<std::string> next() {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[kReaderBuffer];
      const ssize_t count = ::read(fd_.get(), chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        // At the end of output, a rest without a line feed still counts as a line; the exchange
        // empties the buffer, so the next call reports the end.
        if (count == 0 && !buffer_.empty()) {
          return std::exchange(buffer_, {});
        }
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

 private:
  base::process::Fd fd_;
  std::string buffer_;
};

base::Result<base::process::Child, std::string> spawn(const std::filesystem::path& executable) {
  base::process::Command command;
  command.program = executable;
  command.args = {std::string(kWorkerSwitch)};
  command.in_pipe = true;
  command.out = base::process::Output::pipe();
  // The worker writes to the application's own standard error.
  const int error_copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (error_copy < 0) {
    return base::fail(system_error("failed to share standard error", errno));
  }
  // The command gets a duplicate to own, so the application keeps its own descriptor.
  command.err = base::process::Output::file(base::process::Fd(error_copy));
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    return base::fail(child.error().message());
  }
  return std::move(*child);
}

}  // namespace

// Shared by the MenuProcess copies, the supervision thread and the relay, so it lasts as long as
// any of them. options is set before a thread exists and only read afterwards, hence without the
// lock.
struct MenuProcess::Shared {
  Options options;
  mutable std::mutex mutex;
  std::atomic<bool> menu_open{false};
  // Guarded by `mutex`.
  std::shared_ptr<Wake> wake;
  std::string locale;
  Controls controls;
  std::optional<Rejection> rejection;
  Traffic traffic;
  std::optional<base::process::Child> child;
  bool started = false;
  bool stopped = false;
  bool given_up = false;
  std::condition_variable stop_signal;  // cuts a back-off short

  // The caller holds mutex, and the wake's own lock is taken inside it. Between runs wake is null
  // and nothing is needed, since each new run opens with a full snapshot.
  void notify() {
    if (wake) {
      wake->notify();
    }
  }
  // Supervision calls this with mutex held, so an options.error_line handler must not call a
  // MenuProcess method that takes the lock.
  void error_line(const std::string& line) const {
    if (options.error_line) {
      options.error_line(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
};

namespace {

// The first snapshot goes out without waiting, which gives a restarted worker the current state.
// The lock covers only the copying, so a worker slow to read holds up this thread and not the
// setters.
void serve_connection(const std::shared_ptr<MenuProcess::Shared>& shared, base::process::Fd input,
                      const std::shared_ptr<Wake>& wake) {
  do {
    Snapshot snapshot;
    {
      std::lock_guard lock(shared->mutex);
      snapshot = Snapshot{shared->locale, shared->controls, shared->traffic,
                          std::exchange(shared->rejection, std::nullopt)};
    }
    if (!send(input.get(), snapshot)) {
      break;
    }
  } while (wake->wait());
  input.reset();  // the worker sees the end of its input
}

void supervise(std::shared_ptr<MenuProcess::Shared> shared, std::filesystem::path executable,
               base::process::Child first, MenuProcess::Callback callback) {
  int quick_exits = 0;
  std::optional<base::process::Child> next(std::move(first));
  while (next) {
    const auto run_started = Clock::now();
    base::process::Child child = std::move(*next);
    next.reset();
    base::process::Fd input = child.take_stdin();
    LineReader reader(child.take_stdout());
    auto wake = std::make_shared<Wake>();
    std::thread relay;
    bool run = true;
    {
      std::lock_guard lock(shared->mutex);
      // stop may have run while this child was not yet in Shared and so out of its reach; the
      // child is then ended here.
      if (shared->stopped) {
        (void)child.kill_and_reap();
        run = false;
      } else {
        shared->child = std::move(child);
        shared->wake = wake;
        relay = std::thread(serve_connection, shared, std::move(input), wake);
      }
    }
    while (run) {
      const auto line = reader.next();
      if (!line) {
        break;
      }
      // A line that does not decode ends the run as the end of output does: the worker is killed
      // and the restart policy applies.
      auto event = decode_event(*line);
      if (!event) {
        break;
      }
      {
        std::lock_guard lock(shared->mutex);
        // Checked under the lock that stop holds while clearing menu_open, so a late Visible event
        // cannot set it again.
        if (shared->stopped) {
          break;
        }
        if (const auto* visible = std::get_if<event::Visible>(&*event)) {
          shared->menu_open.store(visible->open);
        }
      }
      // Called without the lock, so the callback may use MenuProcess, for example to reject a
      // command.
      if (callback) {
        callback(*event);
      }
    }
    if (run) {
      std::optional<base::process::Child> ended;
      {
        std::lock_guard lock(shared->mutex);
        shared->menu_open.store(false);
        if (shared->wake) {
          shared->wake->drop_sender();
          shared->wake.reset();
        }
        ended = std::move(shared->child);
        shared->child.reset();
      }
      if (ended) {
        (void)ended->kill_and_reap();
      }
      // Joined after the kill: a relay blocked on a full pipe gets out once the worker's reading
      // end closes and its write fails.
      if (relay.joinable()) {
        relay.join();
      }
    }

    // Restart policy.
    if (Clock::now() - run_started >= shared->options.timing.quick_run) {
      quick_exits = 0;
    }
    std::function<void()> gave_up;
    {
      std::unique_lock lock(shared->mutex);
      if (shared->stopped) {
        return;
      }
      if (quick_exits == 2) {
        shared->error_line(std::string(kGaveUp));
        shared->given_up = true;
        gave_up = shared->options.gave_up;
      } else {
        // wait_for lets go of the lock, so setters and stop work during the back-off.
        shared->stop_signal.wait_for(lock, shared->options.timing.backoff_unit * (quick_exits + 1),
                                     [&] { return shared->stopped; });
        if (shared->stopped) {
          return;
        }
      }
    }
    // Runs after the lock is released. Without a handler, the given_up test below ends the thread.
    if (gave_up) {
      gave_up();
      return;
    }
    if (shared->given_up) {
      return;
    }
    auto restarted = spawn(executable);
    if (!restarted) {
      {
        std::lock_guard lock(shared->mutex);
        shared->error_line(std::string(kRestartFailed) + restarted.error());
        shared->given_up = true;
        gave_up = shared->options.gave_up;
      }
      if (gave_up) {
        gave_up();
      }
      return;
    }
    ++quick_exits;
    next = std::move(*restarted);
  }
}

}  // namespace

MenuProcess::MenuProcess() : MenuProcess(Options{}) {}

MenuProcess::MenuProcess(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

// The lock is held while spawning, so the new supervision thread cannot publish its child before
// started is set. A failed spawn leaves started false, and start may be called again.
base::Status<std::string> MenuProcess::start(bool traffic_display, Callback callback) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->started || shared_->stopped) {
    return base::fail(std::string(kAlreadyStarted));
  }
  std::filesystem::path executable = shared_->options.executable;
  if (executable.empty()) {
    std::error_code error;
    executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
      return base::fail(error.message());
    }
  }
  // A worker that has gone must fail the relay's write, not end whichever process hosts the menu.
  ::signal(SIGPIPE, SIG_IGN);
  auto child = spawn(executable);
  if (!child) {
    return base::fail(child.error());
  }
  shared_->locale = i18n::active().language;
  shared_->traffic.enabled = traffic_display;
  shared_->started = true;
  std::thread(supervise, shared_, std::move(executable), std::move(*child), std::move(callback))
      .detach();
  return {};
}

bool MenuProcess::set_traffic(const Traffic& traffic) {
  std::lock_guard lock(shared_->mutex);
  if (!(traffic == shared_->traffic)) {
    shared_->traffic = traffic;
    shared_->notify();
  }
  return shared_->started && !shared_->given_up;
}

void MenuProcess::refresh_locale() {
  std::lock_guard lock(shared_->mutex);
  shared_->locale = i18n::active().language;
  shared_->notify();
}

void MenuProcess::update_controls(const Controls& controls) {
  std::lock_guard lock(shared_->mutex);
  // Only a higher serial is taken: with 7 held, another 7 or a late 6 is ignored and 8 is sent.
  if (controls.serial > shared_->controls.serial) {
    shared_->controls = controls;
    shared_->notify();
  }
}

void MenuProcess::reject(const base::Uuid& command, std::string detail) {
  std::lock_guard lock(shared_->mutex);
  shared_->rejection = Rejection{command, std::move(detail)};
  shared_->notify();
}

// Killing the child ends its output, which wakes the supervision thread from a blocking read;
// notify_all wakes it from a back-off. Either way it finds stopped set and returns. Called before
// start, this makes start fail.
void MenuProcess::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  shared_->menu_open.store(false);
  if (shared_->wake) {
    shared_->wake->drop_sender();
    shared_->wake.reset();
  }
  if (shared_->child) {
    (void)shared_->child->kill();
  }
  shared_->stop_signal.notify_all();
}

bool MenuProcess::menu_open() const {
  return shared_->menu_open.load();
}

}  // namespace quorvine::macos_menu_panel::process
