#pragma once
// The status-menu worker: this executable started with the worker switch. It reads the
// application's snapshots on standard input, keeps the menu's rows and reports the menu's events
// on standard output. The rows are drawn by a toolkit: the desktop's status item where a display
// is present, otherwise a headless one that keeps the same rows and takes scripted clicks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "menubar/traffic_monitor_macos_layout.hpp"

namespace quorvine::macos_menu_panel::menu {
class MenuState;
}  // namespace quorvine::macos_menu_panel::menu

namespace quorvine::macos_menu_panel::worker {

// Test-only: a pipe (FIFO) whose lines "open", "close" and "click <tag>" act on the menu through
// the toolkit as a user would, and a file rewritten with the rows after every change. Never set
// in use.
inline constexpr const char* kControlVariableForTest = "QUORVINE_STATUS_MENU_CONTROL_FOR_TEST";
inline constexpr const char* kRowsVariableForTest = "QUORVINE_STATUS_MENU_ROWS_FOR_TEST";
// Test-only: the headless item cannot show a title, so the traffic goes into its image.
inline constexpr const char* kNoTitleVariableForTest = "QUORVINE_STATUS_MENU_NO_TITLE_FOR_TEST";

// What the worker's menu is drawn with: one status item with the main menu and the route menu
// of `menu::layout()`, all of it on the toolkit's own (the process's main) thread.
class Toolkit {
 public:
  // The toolkit reports the user's doings on its thread.
  struct Handlers {
    std::function<void()> will_open;  // the main menu is about to show
    std::function<void()> did_close;  // the main menu has gone
    std::function<void(int row_tag)> clicked;
  };

  virtual ~Toolkit();

  // Builds the status item and every row; an error is a start-up failure.
  virtual base::Status<std::string> install(Handlers handlers) = 0;
  // Shows every row as `menu` holds it.
  virtual void draw(const menu::MenuState& menu) = 0;
  // The two-line traffic title beside the brand image, and the tooltip; an error when this
  // item cannot show a title.
  virtual base::Status<std::string> apply_title(const std::string& title,
                                                const std::string& tooltip) = 0;
  // The brand image alone, without a title.
  virtual void clear_title(const std::string& tooltip) = 0;
  // The traffic bitmap (a template drawing, two pixels a point) as the item's image instead of
  // the brand image; an error when it cannot become a status image.
  virtual base::Status<std::string> apply_bitmap(
      const traffic_monitor::macos_layout::RgbaImage& bitmap, const std::string& tooltip) = 0;
  // The item's name for assistive technologies.
  virtual void set_accessible_label(const std::string& label) = 0;
  // Runs `work` later on the toolkit's thread; callable from any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs the toolkit's loop on the calling thread; returns only when the loop ends.
  virtual void run() = 0;
  // Removes the status item; nothing is drawn or reported afterwards.
  virtual void uninstall() = 0;

  // What a user does to the item, on the toolkit's thread: open or close the main menu, choose
  // a row. Each reaches the handlers the way the user's own would.
  virtual void open_menu() = 0;
  virtual void close_menu() = 0;
  virtual void click(int row_tag) = 0;
};

// The toolkit without a display: posted work runs in order on the calling thread of `run`.
std::unique_ptr<Toolkit> headless_toolkit();

// Makes the toolkit once the first snapshot has come; an error is a start-up failure.
using ToolkitFactory = std::function<base::Result<std::unique_ptr<Toolkit>, std::string>()>;

// True exactly when the first argument after the program is the worker switch.
bool is_worker(int argc, char** argv);

// The worker's main: returns on a start-up failure, or success when the input ended before the
// first snapshot or the toolkit's loop ended. Once the menu stands, the end of input, a bad line
// or a failed event write end the process with status 0.
base::Status<std::string> run_worker(const ToolkitFactory& toolkit);

// The entry for `is_worker`: runs the worker, reports its start-up failure on standard error,
// and gives the exit status, always 0.
int run_worker_entry(const ToolkitFactory& toolkit);

}  // namespace quorvine::macos_menu_panel::worker
