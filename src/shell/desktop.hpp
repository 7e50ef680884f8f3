#pragma once
// The desktop the application shows itself on: its event loop, the main window with the page's
// webview, the modal alert, the native appearance and the tray. A build or a session without a
// display has none, and the application runs headless.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/appearance.hpp"
#include "shell/main_loop.hpp"
#include "store/error.hpp"

namespace quorvine::shell {

// What the main window's webview reports; called on the main thread.
struct WebviewEvents {
  // The webview's content process died.
  std::function<void()> terminated{};
  // The webview finished loading `url`.
  std::function<void(const std::string& url)> finished{};
  // The window was shown, or hidden by the user's close.
  std::function<void(bool shown)> visibility{};
  // The window became the focused one.
  std::function<void()> focused{};
  // A link to another origin, for the system's opener; called on the main thread, returns at once.
  std::function<void(const std::string& url)> open_link{};
};

struct TrayHandlers {
  std::function<void()> activate;                     // the icon's own click
  std::function<void(std::string_view id)> selected;  // a menu item, by id
};

struct TrayTraffic {
  bool enabled = false;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;

  friend bool operator==(const TrayTraffic&, const TrayTraffic&) = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Makes `main` wake the desktop's event loop; before any other thread posts to it.
  virtual void attach(MainLoop& main) = 0;
  // Runs the desktop's event loop on the calling thread, draining `main` there, until
  // `main.quit()`.
  virtual void run(MainLoop& main) = 0;

  // The application's default window icon (PNG bytes), also the tray's image.
  virtual void set_default_icon(std::string_view png) = 0;
  // Creates the main window, hidden, showing `page_address`; links to other origins go to
  // `events.open_link`.
  virtual void create_main_window(const std::string& page_address, WebviewEvents events) = 0;
  virtual bool has_main_window() const = 0;
  virtual bool show() = 0;
  virtual bool unminimize() = 0;
  virtual bool focus() = 0;
  virtual bool visible() const = 0;
  // Navigates the main webview; false when the request could not be made.
  virtual bool navigate(const std::string& address) = 0;
  // A modal alert with two buttons; true when the first was chosen.
  virtual bool ask(const std::string& message, const std::string& first,
                   const std::string& second) = 0;
  // Takes down the alert that is up, as if it was closed: its `ask` answers no. Nothing when none
  // is up.
  virtual void dismiss_alert() = 0;
  virtual void set_theme(appearance::NativeTheme theme) = 0;
  // The dark preference the toolkit holds now.
  virtual bool prefers_dark() const = 0;

  // The tray icon with three items (ids and labels in order), kept for the process's life.
  virtual Status build_tray(const std::array<std::string, 3>& ids,
                            const std::array<std::string, 3>& labels, TrayHandlers handlers) = 0;
  virtual Status relabel_tray(const std::array<std::string, 3>& labels) = 0;
  // The traffic beside the tray's icon: the two-line title where the tray can show one, else
  // the rates drawn into the icon; display off restores the default icon and tooltip.
  virtual Status show_tray_traffic(const TrayTraffic& traffic) = 0;
};

// Opens the desktop, or none when there is no display to show a window on.
using DesktopFactory = std::function<std::unique_ptr<Desktop>()>;

}  // namespace quorvine::shell
