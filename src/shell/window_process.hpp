#pragma once
// The desktop of the application as a child process: the window, its web view, the alert and the
// tray run in a copy of this executable started with a flag of its own, so that no fault of the
// toolkit or the browser engine can end the application. The application keeps what the window
// should show and gives it again to a replacement when the window process dies.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/process.hpp"
#include "base/result.hpp"
#include "shell/desktop.hpp"
#include "shell/window_protocol.hpp"

namespace quorvine::window_process {

// The first argument of a window process; its socket's descriptor number follows.
inline constexpr std::string_view kWindowProcessArgument = "--quorvine-window-process";
// A window process that cannot show a window (no module, no display) ends with this status; the
// application then runs without one.
inline constexpr int kUnavailableStatus = 3;
// The module with the toolkit and the browser engine, beside the executable; only window
// processes load it.
inline constexpr std::string_view kModuleName = "quorvine-desktop.so";
// Restarts of a window process that keeps dying wait longer each time, up to the longest delay;
// one that ran steadily restarts after the first delay again.
inline constexpr std::chrono::milliseconds kFirstRestartDelay{100};
inline constexpr std::chrono::seconds kLongestRestartDelay{5};
inline constexpr std::chrono::seconds kSteadyRun{10};
// How long a command may wait for the window process to take it; one that stopped reading is
// ended then.
inline constexpr std::chrono::milliseconds kSendLimit{500};
// How long the exit waits for the window process to end on its own before killing it.
inline constexpr std::chrono::seconds kEndLimit{1};

// A started window process: the application's end of their socket and the process itself.
struct Launched {
  base::process::Fd socket;
  // Closes nothing; waits at most `limit` for the process to end, then kills it. The exit status
  // when it ended with one.
  std::function<std::optional<int>(std::chrono::nanoseconds limit)> end;
};
using Launcher = std::function<base::Result<Launched, std::string>()>;

// Starts `executable` as a window process over a new socket pair; its standard error is ours.
base::Result<Launched, std::string> launch(const std::filesystem::path& executable);

// True when the session names a display (X11 or Wayland) to show a window on.
bool display_present();

// The window process of this executable when a display is present and the module is installed;
// none otherwise (the application then runs headless).
std::unique_ptr<shell::Desktop> open_window_process();

class WindowProcess final : public shell::Desktop {
 public:
  explicit WindowProcess(Launcher launcher);
  ~WindowProcess() override;
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  void attach(shell::MainLoop& main) override;
  void run(shell::MainLoop& main) override;
  void set_default_icon(std::string_view png) override;
  void create_main_window(const std::string& page_address, shell::WebviewEvents events) override;
  bool has_main_window() const override;
  bool show() override;
  bool unminimize() override;
  bool focus() override;
  bool visible() const override;
  bool navigate(const std::string& address) override;
  bool ask(const std::string& message, const std::string& first,
           const std::string& second) override;
  void dismiss_alert() override;
  void set_theme(appearance::NativeTheme theme) override;
  bool prefers_dark() const override;
  Status build_tray(const std::array<std::string, 3>& ids, const std::array<std::string, 3>& labels,
                    shell::TrayHandlers handlers) override;
  Status relabel_tray(const std::array<std::string, 3>& labels) override;
  Status show_tray_traffic(const shell::TrayTraffic& traffic) override;

  // Ends the window process (asking first, killing after `kEndLimit`); no restart follows.
  void stop();

 private:
  struct Tray {
    std::array<std::string, 3> ids;
    std::array<std::string, 3> labels;
    shell::TrayHandlers handlers;
    std::optional<shell::TrayTraffic> traffic;  // the latest, shown again by a new window process
  };

  // Starts a window process now and gives it everything it should show.
  bool start();
  bool ensure_running();
  bool send(const window_protocol::Command& command);
  void on_event(std::uint64_t launch, const window_protocol::Event& event);
  void on_end(std::uint64_t launch);
  void schedule_restart();

  Launcher launcher_;
  shell::MainLoop* main_ = nullptr;
  // The rest is the main thread's, except the socket, which senders take under its mutex.
  mutable std::mutex socket_mutex_;
  base::process::Fd socket_;  // under socket_mutex_
  std::optional<Launched> current_;
  std::jthread reader_;
  std::jthread restart_timer_;
  std::uint64_t launches_ = 0;  // the current launch's number
  bool running_ = false;
  bool stopped_ = false;
  bool unavailable_ = false;  // no window can be shown here: no more launches
  bool ever_ready_ = false;
  std::chrono::steady_clock::time_point started_at_{};
  std::chrono::nanoseconds restart_delay_{kFirstRestartDelay};

  std::string icon_;
  std::optional<std::string> address_;
  shell::WebviewEvents events_;
  bool wanted_visible_ = false;
  std::optional<appearance::NativeTheme> theme_;
  bool system_dark_ = false;
  std::optional<Tray> tray_;
  std::uint64_t asks_ = 0;
  std::map<std::uint64_t, std::optional<bool>> answers_;
};

}  // namespace quorvine::window_process
