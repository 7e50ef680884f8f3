#pragma once
// The status menu's side of the controller: the controls record the menu shows, made from the
// controller's snapshot, and the quick actions the menu sends back, each turned into one
// controller action or one domain-route toggle.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "menubar/macos_menu_panel.hpp"
#include "menubar/macos_menu_panel_process.hpp"
#include "proxy_control/observe.hpp"
#include "proxy_control/proxy_control.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::proxy_control::menu {

inline constexpr std::string_view kStaleMenuText = "配置有变化，请重新打开菜单确认。";

// The records the status menu exchanges with the application.
using macos_menu_panel::Controls;
using macos_menu_panel::RouteRow;
using macos_menu_panel::RouteToken;

// The controls for `snapshot`: its serials, flags and texts, the network label as the status and
// the route row with the toggle's token.
Controls controls_of(const Snapshot& snapshot);

// ---- the menu's commands ----

using macos_menu_panel::Action;
using macos_menu_panel::action::OpenRoute;
using macos_menu_panel::action::OpenWindow;
using macos_menu_panel::action::Quit;
using macos_menu_panel::action::Refresh;
using macos_menu_panel::action::Route;
using macos_menu_panel::action::Start;
using macos_menu_panel::action::Stop;
using macos_menu_panel::action::SystemProxy;
using macos_menu_panel::action::Tun;
// One chosen action with the controller's action serial of the controls the menu showed.
using Command = macos_menu_panel::MenuCommand;
// A command refused before anything happened, with the text the worker shows.
using Rejection = macos_menu_panel::process::Rejection;

// The status-menu worker's supervisor, as the controller reaches it.
class MenuProcess {
 public:
  virtual ~MenuProcess() = default;
  // Keeps the record when its serial is higher than the one held, and hands it to the worker.
  virtual void update_controls(Controls controls) = 0;
  virtual void reject(Rejection rejection) = 0;
};

// The controller's status-menu updates, delivered to a menu process as controls.
class MenuProcessControls final : public StatusMenuControls {
 public:
  explicit MenuProcessControls(std::shared_ptr<MenuProcess> process)
      : process_(std::move(process)) {}
  void update_controls(const Snapshot& snapshot) override;

 private:
  std::shared_ptr<MenuProcess> process_;
};

// The one operation an action maps to; none for the actions the shell handles itself.
using Operation = std::variant<Request, RouteIntent>;
std::optional<Operation> operation_of(const Action& action);

// What a menu action borrows.
struct ActionTarget {
  Service& service;
  MenuProcess& menu;
  std::function<base::Result<Snapshot, AppErrorDto>(const Request&)> execute;
  std::function<base::Result<base::Unit, AppErrorDto>(const RouteIntent&)> apply_route;
};

// Runs one menu command: refused with the current controls sent again when the menu was stale
// (another controller action since, or for a route toggle another intent than the one it
// showed); otherwise its operation, refused with the error's title only when the controller
// never began.
void run_menu_command(const ActionTarget& target, const Command& command);

}  // namespace quorvine::proxy_control::menu
