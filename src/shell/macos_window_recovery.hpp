#pragma once
// Recovery of the main window's page: notices when the webview's content process dies or a
// reload fails, reloads the embedded page, checks after 12 s that the reload finished, and
// otherwise asks the user whether to try again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvine::macos_window_recovery {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::chrono::seconds kReloadCheckDelay{12};
inline constexpr std::string_view kTerminatedLogText = "macOS 主窗口 WebKit 内容进程已终止";
inline constexpr std::string_view kRecoveredLogText = "macOS 主窗口页面加载已恢复";
inline constexpr std::string_view kAlertMessage = "主窗口未能加载";
inline constexpr std::string_view kAlertRetry = "重试";
inline constexpr std::string_view kAlertClose = "关闭";

// Scheme, host and port of `url` ("http://127.0.0.1:4711"); empty when it is not a URL with a
// host.
std::string origin_of(std::string_view url);

enum class PageState { Loading, Loaded, Terminated, Reloading, Failed, Prompting };

// The load state of the page; `attempt` is the reload number while `Reloading`.
struct Page {
  PageState state = PageState::Loading;
  std::uint64_t attempt = 0;
  friend bool operator==(const Page&, const Page&) = default;
};

// What the recovery does through the window and the application; all called without the lock.
struct WindowPort {
  // The main window exists and is visible; a failed query counts as not visible.
  std::function<bool()> visible;
  // Navigates the main webview to `address`; false when the request itself failed.
  std::function<bool(const std::string& address)> navigate;
  // Runs `failed(attempt)` on the main thread once the reload check's delay has passed.
  std::function<void(std::uint64_t attempt)> arm_check;
  // Shows the modal alert; true when the first button (retry) was chosen.
  std::function<bool(const std::string& message, const std::string& retry,
                     const std::string& close)>
      ask_retry;
  // Takes the alert down when the page has loaded under it; its answer is then no.
  std::function<void()> dismiss_alert;
  std::function<bool()> on_main_thread;
  // Hands work to the main thread; a failed hand-over is dropped.
  std::function<void(std::function<void()>)> post_main;
  // Application-log entries: an error for a death, a warning for a recovery.
  std::function<void(bool error, std::string_view text)> log;
  // Texts of the alert in the active language.
  std::function<std::string(std::string_view source)> translate;
};

class MainWindowRecovery {
 public:
  // `page_address`: where a reload navigates, an address of the embedded page's origin.
  MainWindowRecovery(WindowPort port, std::string page_address);

  // The death of a webview's content process.
  void terminated(std::string_view webview);
  // A webview finished loading `url` (only finished loads are reported).
  void loaded(std::string_view webview, std::string_view url);
  // Reloads or prompts as the state requires.
  void resume();
  // `resume` when the main window exists and is visible.
  void resume_visible();
  // The end of reload number `attempt`'s wait.
  void failed(std::uint64_t attempt);

  Page page() const;

 private:
  bool same_origin(std::string_view url) const;
  void prompt();

  WindowPort port_;
  std::string page_address_;
  std::string origin_;
  mutable std::mutex mutex_;
  Page page_;                  // under mutex_
  std::uint64_t counter_ = 0;  // under mutex_
};

}  // namespace quorvine::macos_window_recovery
