/*
 * Runs the desktop in a child process and keeps it alive from the application's side. Each setter
 * stores what the window should show and sends it if a child is running; `start` launches a child
 * and replays the stored state, so a replacement catches up without the caller's help. A reader
 * thread per child only parses lines and posts them to the main loop, where `on_event` updates the
 * state and calls the handlers, and `on_end` cleans up and arranges a restart with growing delays.
 * The launch number ties posted work to its child, and `attach` or `run` must have supplied the
 * main loop before anything can start.
 */
#include "shell/window_process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <span>
#include <utility>

#include "base/hex.hpp"
#include "base/sync.hpp"

namespace quorvine::window_process {
namespace {

// The flag and both rates travel as text, in the order `traffic_of` in the window process reads
// them: enabled with 2048 up and 512 down becomes "true", "2048", "512".
window_protocol::Command traffic_command(const shell::TrayTraffic& traffic) {
  return window_protocol::Command{
      .kind = window_protocol::CommandKind::Traffic,
      .texts = {traffic.enabled ? "true" : "false", std::to_string(traffic.upload),
                std::to_string(traffic.download)}};
}

using window_protocol::Command;
using window_protocol::CommandKind;
using window_protocol::Event;
using window_protocol::EventKind;

// A variable that is set but empty counts as absent.
bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

std::vector<std::string> texts_of(const std::array<std::string, 3>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

base::Result<Launched, std::string> launch(const std::filesystem::path& executable) {
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::fail(std::string("no socket pair for the window process"));
  }
  base::process::Fd ours(pair[0]);
  // This copy of the child's end closes when `launch` returns. Were it kept open, the
  // application's reads would not see the end of the stream when the child dies.
  base::process::Fd theirs(pair[1]);
  // Asks for a descriptor of 3 or higher, clear of the standard streams. If the duplication fails,
  // the child is started without this redirection.
  base::process::Fd errors(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  base::process::Command command;
  command.program = executable;
  // The page's secret travels over the socket only, never in the arguments or the environment.
  command.args = {std::string(kWindowProcessArgument), std::to_string(theirs.get())};
  command.inherit_fd = theirs.get();
  if (errors.valid()) {
    command.err = base::process::Output::file(std::move(errors));
  }
  auto child = base::process::spawn(std::move(command));
  if (!child.ok()) {
    return base::fail("the window process could not start: " + child.error().message());
  }
  // `std::function` needs a callable that can be copied; through the shared pointer all copies of
  // `end` refer to the same child.
  auto process = std::make_shared<base::process::Child>(std::move(child.value()));
  return Launched{
      .socket = std::move(ours),
      .end = [process](std::chrono::nanoseconds limit) -> std::optional<int> {
        // Only a normal exit within the limit gives a status. A failed wait, a timeout or another
        // kind of ending goes through `kill_and_reap` and gives none.
        auto ended = process->wait_for(limit);
        if (ended.ok() && ended.value() && ended.value()->exited) {
          return ended.value()->code;
        }
        (void)process->kill_and_reap();
        return std::nullopt;
      },
  };
}

bool display_present() {
  return named("DISPLAY") || named("WAYLAND_DISPLAY");
}

std::unique_ptr<shell::Desktop> open_window_process() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !display_present() ||
      !std::filesystem::exists(executable.parent_path() / kModuleName, error)) {
    return nullptr;
  }
  return std::make_unique<WindowProcess>([executable] { return launch(executable); });
}

WindowProcess::WindowProcess(Launcher launcher) : launcher_(std::move(launcher)) {}

// The reader uses this object and may be blocked in a read, so the socket has to be shut down
// before the members are destroyed.
WindowProcess::~WindowProcess() {
  stop();
}

void WindowProcess::attach(shell::MainLoop& main) {
  main_ = &main;
  // Loading the toolkit takes the window process a while: it starts while the application sets
  // itself up.
  (void)start();
}

void WindowProcess::run(shell::MainLoop& main) {
  main_ = &main;
  main.run();
}

// The bytes are copied because every later child needs them again; before the first start they are
// just kept.
void WindowProcess::set_default_icon(std::string_view png) {
  icon_ = std::string(png);
  if (running_) {
    (void)send(Command{.kind = CommandKind::Icon,
                       .text = base::to_hex(std::span(
                           reinterpret_cast<const std::uint8_t*>(icon_.data()), icon_.size()))});
  }
}

void WindowProcess::create_main_window(const std::string& page_address,
                                       shell::WebviewEvents events) {
  // Both are stored before `start`, which replays the address, and before any event can need the
  // handlers.
  address_ = page_address;
  events_ = std::move(events);
  if (running_) {
    (void)send(Command{.kind = CommandKind::Open, .text = page_address});
  } else {
    (void)start();
  }
}

// Stays true while a dead child is being replaced, so callers see one lasting window; only an
// environment that cannot show one makes it false again.
bool WindowProcess::has_main_window() const {
  return address_.has_value() && !unavailable_;
}

bool WindowProcess::show() {
  wanted_visible_ = true;
  if (!running_) {
    return ensure_running();  // a replacement shows it as it opens
  }
  return send(Command{.kind = CommandKind::Show});
}

// True means that the command was written to the socket, not that the window has already changed.
bool WindowProcess::unminimize() {
  return ensure_running() && send(Command{.kind = CommandKind::Unminimize});
}

bool WindowProcess::focus() {
  return ensure_running() && send(Command{.kind = CommandKind::Focus});
}

// Answers from the stored wish, which Shown and Closed events keep up to date, without asking the
// child.
bool WindowProcess::visible() const {
  return has_main_window() && wanted_visible_;
}

bool WindowProcess::navigate(const std::string& address) {
  if (!running_) {
    // A replacement opens the page afresh.
    address_ = address;
    return ensure_running();
  }
  return send(Command{.kind = CommandKind::Navigate, .text = address});
}

bool WindowProcess::ask(const std::string& message, const std::string& first,
                        const std::string& second) {
  if (main_ == nullptr || !ensure_running()) {
    return false;
  }
  // Ids start at 1, so an Answer that lacks its id, read as 0, matches no question. The empty
  // entry marks the question as open; since the wait runs other work, several can be open at once,
  // each under its own id.
  const std::uint64_t id = ++asks_;
  answers_[id] = std::nullopt;
  if (!send(Command{.kind = CommandKind::Ask, .id = id, .texts = {message, first, second}})) {
    answers_.erase(id);
    return false;
  }
  // Modal for the user, not for the application: its main thread goes on with its work until the
  // answer comes, or the window process ends (which answers no).
  (void)main_->run_until([this, id] { return answers_.at(id).has_value(); });
  const bool chosen = answers_.at(id).value_or(false);
  answers_.erase(id);
  return chosen;
}

// Settles nothing on this side: `ask` goes on waiting until the child's Answer arrives or the
// child ends.
void WindowProcess::dismiss_alert() {
  for (const auto& [id, answer] : answers_) {
    if (!answer) {
      (void)send(Command{.kind = CommandKind::Dismiss, .id = id});
    }
  }
}

void WindowProcess::set_theme(appearance::NativeTheme theme) {
  theme_ = theme;
  if (running_) {
    (void)send(Command{.kind = CommandKind::Theme, .theme = theme});
  }
}

// An explicit theme decides alone; otherwise the flag from the latest Ready does. Light gives
// false even on a dark system.
bool WindowProcess::prefers_dark() const {
  const auto theme = theme_.value_or(appearance::NativeTheme::FollowSystem);
  return theme == appearance::NativeTheme::Dark ||
         (theme == appearance::NativeTheme::FollowSystem && system_dark_);
}

// The handlers stay in this process, and only ids and labels are sent. Success means that the tray
// was recorded; a failure in the child comes later as a TrayFailed event.
Status WindowProcess::build_tray(const std::array<std::string, 3>& ids,
                                 const std::array<std::string, 3>& labels,
                                 shell::TrayHandlers handlers) {
  // Where no window can be shown the application goes on as it does headless.
  tray_ = Tray{ids, labels, std::move(handlers), std::nullopt};
  if (running_) {
    (void)send(Command{.kind = CommandKind::Tray, .ids = texts_of(ids), .texts = texts_of(labels)});
  }
  return {};
}

Status WindowProcess::relabel_tray(const std::array<std::string, 3>& labels) {
  if (!tray_) {
    return fail(AppError::platform("the tray is not built"));
  }
  tray_->labels = labels;
  if (running_) {
    (void)send(Command{.kind = CommandKind::Relabel, .texts = texts_of(labels)});
  }
  return {};
}

Status WindowProcess::show_tray_traffic(const shell::TrayTraffic& traffic) {
  if (!tray_) {
    return fail(AppError::platform("the tray is not built"));
  }
  tray_->traffic = traffic;
  if (running_) {
    (void)send(traffic_command(traffic));
  }
  return {};
}

void WindowProcess::stop() {
  // Set first, so that neither `start` nor `schedule_restart` can bring up another child from here
  // on.
  stopped_ = true;
  restart_timer_ = {};
  if (!current_) {
    return;
  }
  {
    // The window process takes the end of its socket as the end of the application.
    const std::lock_guard lock(socket_mutex_);
    ::shutdown(socket_.get(), SHUT_RDWR);
  }
  (void)current_->end(base::scaled(kEndLimit));
  // Assigning an empty `jthread` joins the old one, whose read the shutdown has ended. The socket
  // is closed only afterwards, because the reader uses the bare descriptor number, which could
  // otherwise be reused under it.
  reader_ = {};
  current_.reset();
  const std::lock_guard lock(socket_mutex_);
  socket_.reset();
  running_ = false;
}

bool WindowProcess::ensure_running() {
  if (running_) {
    return true;
  }
  // A caller needs the window now, so the pending delay is cancelled and the launch happens at
  // once.
  restart_timer_ = {};
  return start();
}

bool WindowProcess::start() {
  if (stopped_ || unavailable_ || running_ || main_ == nullptr) {
    return running_;
  }
  auto launched = launcher_();
  if (!launched.ok()) {
    std::cerr << "Quorvine: " << launched.error() << '\n';
    schedule_restart();
    return false;
  }
  // Numbers this child; work its reader posts carries the number, so leftovers of launch 3 are
  // ignored once launch 4 is current.
  const std::uint64_t launch = ++launches_;
  const int fd = launched.value().socket.get();
  {
    const std::lock_guard lock(socket_mutex_);
    socket_ = std::move(launched.value().socket);
  }
  current_ = std::move(launched.value());
  running_ = true;
  started_at_ = std::chrono::steady_clock::now();
  // The reader touches no state of its own accord. It posts `on_end` after the child's last event,
  // whether the stream ended or a line could not be parsed.
  reader_ = std::jthread([this, fd, launch, main = main_] {
    window_protocol::LineReader lines(fd);
    while (auto line = lines.next()) {
      auto event = record::parse<Event>(*line);
      if (!event.ok()) {
        break;  // a window process that speaks nonsense is ended like one that died
      }
      (void)main->post(
          [this, launch, event = std::move(event.value())] { on_event(launch, event); });
    }
    (void)main->post([this, launch] { on_end(launch); });
  });
  // Everything the window should show, in the order the first one got it.
  if (!icon_.empty()) {
    (void)send(Command{.kind = CommandKind::Icon,
                       .text = base::to_hex(std::span(
                           reinterpret_cast<const std::uint8_t*>(icon_.data()), icon_.size()))});
  }
  if (theme_) {
    (void)send(Command{.kind = CommandKind::Theme, .theme = theme_});
  }
  if (tray_) {
    (void)send(Command{
        .kind = CommandKind::Tray, .ids = texts_of(tray_->ids), .texts = texts_of(tray_->labels)});
    if (tray_->traffic) {
      (void)send(traffic_command(*tray_->traffic));
    }
  }
  if (address_) {
    (void)send(Command{.kind = CommandKind::Open, .text = address_});
  }
  // Show follows Open because Open creates the window hidden.
  if (wanted_visible_) {
    (void)send(Command{.kind = CommandKind::Show});
  }
  // True even if a replayed command failed: `send` has then shut the socket down, the reader ends,
  // and `on_end` takes over.
  return true;
}

// Fails at once when no socket is held. The shutdown after a failed write also wakes the reader,
// which leads to `on_end` and the replacement.
bool WindowProcess::send(const Command& command) {
  const std::lock_guard lock(socket_mutex_);
  if (!socket_.valid()) {
    return false;
  }
  // A window process that stopped reading never holds the application's main thread: it is
  // ended, and replaced like one that died.
  if (!window_protocol::write_all(socket_.get(), window_protocol::line_of(command),
                                  base::scaled(kSendLimit))) {
    ::shutdown(socket_.get(), SHUT_RDWR);
    return false;
  }
  return true;
}

void WindowProcess::on_event(std::uint64_t launch, const Event& event) {
  if (launch != launches_ || !running_) {
    return;  // from a window process that has ended meanwhile
  }
  switch (event.kind) {
    case EventKind::Ready:
      ever_ready_ = true;
      system_dark_ = event.flag.value_or(false);
      break;
    case EventKind::Shown:
      wanted_visible_ = true;
      break;
    case EventKind::Closed:
      wanted_visible_ = false;
      break;
    case EventKind::Terminated:
      if (events_.terminated) {
        events_.terminated();
      }
      break;
    case EventKind::Loaded:
      if (events_.finished) {
        events_.finished(event.text.value_or(""));
      }
      break;
    case EventKind::Answer:
      // Filling the entry is what ends the wait in `ask`; an answer to a question already erased
      // finds nothing.
      if (const auto found = answers_.find(event.id.value_or(0)); found != answers_.end()) {
        found->second = event.flag.value_or(false);
      }
      break;
    case EventKind::TrayActivate:
      if (tray_ && tray_->handlers.activate) {
        tray_->handlers.activate();
      }
      break;
    case EventKind::TraySelected:
      if (tray_ && tray_->handlers.selected) {
        tray_->handlers.selected(event.text.value_or(""));
      }
      break;
    case EventKind::Focused:
      if (events_.focused) {
        events_.focused();
      }
      break;
    case EventKind::TrayFailed:
      std::cerr << "Quorvine: the tray could not be built: " << event.text.value_or("") << '\n';
      break;
  }
}

void WindowProcess::on_end(std::uint64_t launch) {
  if (launch != launches_ || !running_ || stopped_) {
    return;
  }
  reader_ = {};  // it has posted its last
  // A child that sent an unreadable line may still be running; it gets the limit to end and is
  // then killed.
  const auto status = current_->end(base::scaled(kEndLimit));
  current_.reset();
  {
    const std::lock_guard lock(socket_mutex_);
    socket_.reset();
  }
  running_ = false;
  // An alert that was up is gone with its process: no choice was made.
  for (auto& [id, answer] : answers_) {
    if (!answer) {
      answer = false;
    }
  }
  // The status counts only if no child has ever reported Ready; after that, the same status leads
  // to a restart.
  if (!ever_ready_ && status == kUnavailableStatus) {
    unavailable_ = true;
    std::cerr << "Quorvine: no window can be shown here; running without one\n";
    return;
  }
  if (std::chrono::steady_clock::now() - started_at_ >= base::scaled(kSteadyRun)) {
    restart_delay_ = kFirstRestartDelay;
  }
  // The page of the window is gone with it: the recovery decides what the user sees next.
  if (address_ && events_.terminated) {
    events_.terminated();
  }
  // The handler may already have started a replacement, for instance through `navigate` or `show`;
  // then no timer is needed.
  if (!running_) {
    schedule_restart();
  }
}

void WindowProcess::schedule_restart() {
  if (stopped_ || unavailable_) {
    return;
  }
  const std::chrono::nanoseconds delay = base::scaled(restart_delay_);
  // Delays before scaling run 100, 200, 400, 800, 1600 and 3200 ms, then stay at 5 s, since 6400
  // exceeds the cap.
  restart_delay_ = std::min<std::chrono::nanoseconds>(restart_delay_ * 2, kLongestRestartDelay);
  // The timer only posts. Calling `start` on this thread could, after a failed launch, replace
  // `restart_timer_` and make the thread join itself.
  restart_timer_ = std::jthread([this, delay, main = main_](std::stop_token stop) {
    if (base::sleep_for(stop, delay)) {
      (void)main->post([this] {
        // Checked again because `ensure_running` may have started a child between the post and
        // this call.
        if (!running_) {
          (void)start();
        }
      });
    }
  });
}

}  // namespace quorvine::window_process
