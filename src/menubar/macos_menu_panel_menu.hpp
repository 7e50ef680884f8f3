#pragma once
// The status menu's rows and what they show, kept apart from any toolkit: the worker draws these
// rows with whatever status-item toolkit it runs on and routes clicks and the menu's opening and
// closing back here. Everything runs on the worker's main thread.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "menubar/macos_menu_panel.hpp"
#include "menubar/macos_menu_panel_process.hpp"

namespace quorvine::macos_menu_panel::menu {

// True while the main menu is open, for the whole process.
bool menu_visible();
// Clears the flag (the worker's uninstall).
void clear_menu_visible();

enum class Which { Main, Route };

// Row tags, as the rows are created.
namespace tag {
inline constexpr int kStatus = 1;
inline constexpr int kTraffic = 2;
inline constexpr int kSystemProxy = 3;
inline constexpr int kTun = 4;
inline constexpr int kRoute = 5;
inline constexpr int kRefresh = 6;
inline constexpr int kStart = 7;
inline constexpr int kStop = 8;
inline constexpr int kDetail = 9;
inline constexpr int kOpenWindow = 10;
inline constexpr int kQuit = 11;
inline constexpr int kRouteMessage = 12;
inline constexpr int kRouteConfirm = 13;
inline constexpr int kOpenRouteSettings = 14;
}  // namespace tag

// One row as the toolkit should draw it.
struct Row {
  int tag = 0;
  Which menu = Which::Main;
  bool has_action = false;
  std::string title;
  bool enabled = false;
  bool checked = false;
  bool hidden = false;
  std::optional<std::string> tooltip;
};

// The menus' layout: rows by tag and separators (tag 0), in order; row 5 carries the route menu.
struct Slot {
  Which menu;
  int tag;  // 0: a separator
};
const std::vector<Slot>& layout();

// Longest detail shown on its row before it is cut with "…".
inline constexpr std::size_t kDetailLimit = 45;

class MenuState {
 public:
  // `sink` writes one event line; `post` runs work later on the main thread, after the current
  // handler has returned.
  using Sink = std::function<void(const Event&)>;
  using Post = std::function<void(std::function<void()>)>;
  MenuState(Sink sink, Post post);

  // Writes every row from the held controls; the shown state is refreshed only when asked
  // (the menu is closed, or the first render).
  void render(bool refresh_shown);

  // The traffic line's text (already translated); row 2 copies it.
  void set_traffic_label(std::string text);
  const std::string& traffic_label() const { return traffic_label_; }
  void refresh_traffic();

  // Newer controls replace the held ones and a newer action acknowledges the pending command;
  // false when they were not newer and were dropped.
  bool apply_controls(const Controls& controls);
  // A refusal of the pending command clears it and, when nothing else is said, shows why.
  void apply_rejection(const process::Rejection& rejection);

  // A click on a row; the command it gives, if any, is handed to the sink from posted work.
  std::optional<MenuCommand> select(int row_tag);

  // The main menu's delegate.
  void menu_will_open();
  void menu_did_close();
  void menu_needs_update();

  void uninstall();
  bool alive() const { return alive_->load(); }

  const Row& row(int row_tag) const { return rows_.at(static_cast<std::size_t>(row_tag - 1)); }
  const Controls& controls() const { return controls_; }
  bool pending() const { return pending_; }
  bool right_to_left() const { return right_to_left_; }

 private:
  Row& mutable_row(int row_tag) { return rows_.at(static_cast<std::size_t>(row_tag - 1)); }
  static void title(Row& row, const std::string& text);

  Sink sink_;
  Post post_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::array<Row, 14> rows_;
  std::string traffic_label_;
  Controls controls_;
  std::optional<RouteToken> shown_route_;
  bool shown_system_proxy_ = false;
  bool shown_tun_ = false;
  bool pending_ = false;
  base::Uuid pending_id_;
  bool right_to_left_ = false;
};

}  // namespace quorvine::macos_menu_panel::menu
