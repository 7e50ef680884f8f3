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
#include "proxy_control/observe.hpp"
#include "proxy_control/proxy_control.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::proxy_control::menu {

inline constexpr std::string_view kStaleMenuText = "配置有变化，请重新打开菜单确认。";

// What a route toggle of the menu row is for: the document revision and the active profile and
// revision the row was built from, and the state it asks for.
struct RouteToken {
  bool enabled = false;
  std::uint64_t revision = 0;
  std::optional<base::Uuid> profile;
  std::optional<base::Uuid> profile_revision;
  friend bool operator==(const RouteToken&, const RouteToken&) = default;
};

inline auto record_table(record::Tag<RouteToken>) {
  using R = RouteToken;
  return record::table<R>("RouteToken", record::required("enabled", &R::enabled),
                          record::required("revision", &R::revision),
                          record::required("profile", &R::profile),
                          record::required("profile_revision", &R::profile_revision));
}

struct RouteRow {
  std::string label;
  std::string message;
  std::string target;
  RouteToken token;
  std::uint64_t domains = 0;
  bool can_toggle = false;
  bool active = false;
  friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

inline auto record_table(record::Tag<RouteRow>) {
  using R = RouteRow;
  return record::table<R>(
      "RouteRow", record::required("label", &R::label), record::required("message", &R::message),
      record::required("target", &R::target), record::required("token", &R::token),
      record::required("domains", &R::domains), record::required("can_toggle", &R::can_toggle),
      record::required("active", &R::active));
}

// The status menu's controls record (snake_case keys toward the worker).
struct Controls {
  std::uint64_t serial = 0;
  std::uint64_t action_serial = 0;
  std::optional<std::string> busy;
  std::string status;
  bool can_switch = false;
  bool can_start = false;
  bool can_stop = false;
  bool system_proxy = false;
  bool tun = false;
  bool tun_supported = false;
  std::string tun_hint;
  std::string detail;
  std::optional<RouteRow> route;
  friend bool operator==(const Controls&, const Controls&) = default;
};

inline auto record_table(record::Tag<Controls>) {
  using C = Controls;
  return record::table<C>(
      "Controls", record::required("serial", &C::serial),
      record::required("action_serial", &C::action_serial), record::required("busy", &C::busy),
      record::required("status", &C::status), record::required("can_switch", &C::can_switch),
      record::required("can_start", &C::can_start), record::required("can_stop", &C::can_stop),
      record::required("system_proxy", &C::system_proxy), record::required("tun", &C::tun),
      record::required("tun_supported", &C::tun_supported),
      record::required("tun_hint", &C::tun_hint), record::required("detail", &C::detail),
      record::required("route", &C::route));
}

// The controls for `snapshot`: its serials, flags and texts, the network label as the status and
// the route row with the toggle's token.
Controls controls_of(const Snapshot& snapshot);

// ---- the menu's commands ----

struct SystemProxy {
  bool on = false;
};
struct Tun {
  bool on = false;
};
struct Route {
  bool enabled = false;
  std::uint64_t revision = 0;
  std::optional<base::Uuid> profile;
  std::optional<base::Uuid> profile_revision;
};
struct Refresh {};
struct Start {};
struct Stop {};
struct OpenWindow {};
struct OpenRoute {};
struct Quit {};
using Action =
    std::variant<SystemProxy, Tun, Route, Refresh, Start, Stop, OpenWindow, OpenRoute, Quit>;

struct Command {
  base::Uuid id;
  Action action;
  // The controller's action serial of the controls the menu showed when the user chose.
  std::uint64_t action_serial = 0;
};

// A command refused before anything happened, with the text the worker shows.
struct Rejection {
  base::Uuid command;
  std::string detail;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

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

// Runs one menu command: refused with the current controls sent again when the menu was stale;
// otherwise its operation, refused with the error's title only when the controller never began.
void run_menu_command(const ActionTarget& target, const Command& command);

}  // namespace quorvine::proxy_control::menu
