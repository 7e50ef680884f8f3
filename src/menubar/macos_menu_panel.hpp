/*
 * Defines the values that cross the process boundary and how they map to JSON. Controls and
 * Traffic carry state towards the menu; an Event carries back readiness, visibility or a
 * MenuCommand wrapping one Action. Plain records list their keys in record_table functions, while
 * the two variants have Codec specializations with out-of-line read and write. Serial numbers and
 * the command id tie the two directions together, letting the menu drop stale state and match an
 * answer to its click.
 */
#pragma once
// The records the application and its status-menu worker exchange as JSON lines: the proxy
// controls the menu shows, the traffic line, and the worker's events with the commands chosen.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/uuid.hpp"
#include "store/record.hpp"

namespace quorvine::macos_menu_panel {

// Identity and intent of the domain-routing toggle; sent back unchanged with a Route action.
struct RouteToken {
  // The state a confirmation would bring about, not the present one: with false the menu offers to
  // switch routing off. RouteRow::active supplies the check mark.
  bool enabled = false;
  std::uint64_t revision = 0;
  std::optional<base::Uuid> profile;
  std::optional<base::Uuid> profile_revision;
  friend bool operator==(const RouteToken&, const RouteToken&) = default;
};

// With can_toggle set, the menu uses label as the title and, for an enabling token, builds its
// text from domains and target. Without it, message is shown and confirming is disabled.
struct RouteRow {
  RouteToken token;
  std::string label;
  std::string message;
  bool can_toggle = false;
  bool active = false;
  std::uint64_t domains = 0;
  std::string target;
  friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

// The menu's view of the proxy controller. The default value is what the application holds
// before anything has been published.
struct Controls {
  // Must grow with each published value: the menu drops controls whose serial is not above the one
  // it holds, so 0 never replaces the default.
  std::uint64_t serial = 0;
  // A higher value than the held one tells the menu that its pending command has been taken up.
  // Other updates leave it unchanged, so the command stays pending.
  std::uint64_t action_serial = 0;
  // Absent when nothing is running. The menu has its own text for "starting", "stopping",
  // "switching", "refreshing" and "routing", and a general one for other words.
  std::optional<std::string> busy;
  std::string status;
  bool can_switch = false;
  bool can_start = false;
  bool can_stop = false;
  bool system_proxy = false;
  bool tun = false;
  bool tun_supported = false;
  std::string tun_hint;
  std::optional<RouteRow> route;
  std::string detail;
  friend bool operator==(const Controls&, const Controls&) = default;
};

struct Traffic {
  bool enabled = false;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

// What the user chose in the menu. Data-less choices are written as bare strings, the others
// as a one-key object named after the choice.
namespace action {
// `on` is the wanted state, not a request to flip, so handling the same command twice asks for the
// same result.
struct SystemProxy {
  bool on = false;
  friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};
struct Tun {
  bool on = false;
  friend bool operator==(const Tun&, const Tun&) = default;
};
struct Route {
  RouteToken token;
  friend bool operator==(const Route&, const Route&) = default;
};
// Having no data member and no payload overload, this is written as a bare string; adding data
// means adding both payload overloads too.
struct Refresh {
  friend bool operator==(const Refresh&, const Refresh&) = default;
};
struct Start {
  friend bool operator==(const Start&, const Start&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct OpenWindow {
  friend bool operator==(const OpenWindow&, const OpenWindow&) = default;
};
struct OpenRoute {
  friend bool operator==(const OpenRoute&, const OpenRoute&) = default;
};
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
}  // namespace action

using Action =
    std::variant<action::SystemProxy, action::Tun, action::Route, action::Refresh, action::Start,
                 action::Stop, action::OpenWindow, action::OpenRoute, action::Quit>;

struct MenuCommand {
  // Set explicitly because a default Action would hold the first alternative, SystemProxy with on
  // false, which asks for a change.
  Action action = action::Refresh{};
  // Copied from the controls held at the time of the click, so the receiver can tell which state
  // the user acted on.
  std::uint64_t action_serial = 0;
  // Fresh for each click; a rejection clears the pending command only if it names this id.
  base::Uuid id;
  friend bool operator==(const MenuCommand&, const MenuCommand&) = default;
};

// Events the worker writes on its standard output.
namespace event {
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Visible {
  bool open = false;
  friend bool operator==(const Visible&, const Visible&) = default;
};
struct Command {
  MenuCommand command;
  friend bool operator==(const Command&, const Command&) = default;
};
}  // namespace event

using Event = std::variant<event::Ready, event::Visible, event::Command>;

// The strings are the JSON keys, so renaming one changes the format for both processes. The two
// profile members are std::optional and are declared optional here; the others are required.
inline auto record_table(record::Tag<RouteToken>) {
  return record::table<RouteToken>(
      "RouteToken", record::required("enabled", &RouteToken::enabled),
      record::required("revision", &RouteToken::revision),
      record::optional("profile", &RouteToken::profile),
      record::optional("profile_revision", &RouteToken::profile_revision));
}

inline auto record_table(record::Tag<RouteRow>) {
  return record::table<RouteRow>("RouteRow", record::required("token", &RouteRow::token),
                                 record::required("label", &RouteRow::label),
                                 record::required("message", &RouteRow::message),
                                 record::required("can_toggle", &RouteRow::can_toggle),
                                 record::required("active", &RouteRow::active),
                                 record::required("domains", &RouteRow::domains),
                                 record::required("target", &RouteRow::target));
}

// busy and route are the optional keys. An empty tun_hint or detail still has to be present, as an
// empty string.
inline auto record_table(record::Tag<Controls>) {
  return record::table<Controls>(
      "Controls", record::required("serial", &Controls::serial),
      record::required("action_serial", &Controls::action_serial),
      record::optional("busy", &Controls::busy), record::required("status", &Controls::status),
      record::required("can_switch", &Controls::can_switch),
      record::required("can_start", &Controls::can_start),
      record::required("can_stop", &Controls::can_stop),
      record::required("system_proxy", &Controls::system_proxy),
      record::required("tun", &Controls::tun),
      record::required("tun_supported", &Controls::tun_supported),
      record::required("tun_hint", &Controls::tun_hint),
      record::optional("route", &Controls::route), record::required("detail", &Controls::detail));
}

inline auto record_table(record::Tag<Traffic>) {
  return record::table<Traffic>("Traffic", record::required("enabled", &Traffic::enabled),
                                record::required("upload", &Traffic::upload),
                                record::required("download", &Traffic::download));
}

// The action member is itself a variant, so its JSON form comes from Codec<Action> and not from a
// table.
inline auto record_table(record::Tag<MenuCommand>) {
  return record::table<MenuCommand>("MenuCommand", record::required("action", &MenuCommand::action),
                                    record::required("action_serial", &MenuCommand::action_serial),
                                    record::required("id", &MenuCommand::id));
}

}  // namespace quorvine::macos_menu_panel

namespace quorvine::record {

// Must be declared before anything instantiates Codec for Action. The alternatives' order in the
// variant is tied to the name table beside the definitions of read and write.
template <>
struct Codec<macos_menu_panel::Action> {
  static std::string expected() { return "enum Action"; }
  static bool read(Reader& reader, macos_menu_panel::Action& out);
  static void write(Writer& writer, const macos_menu_panel::Action& value);
};

// Follows the same scheme as Action; a Command event therefore nests a MenuCommand object under
// its single key.
template <>
struct Codec<macos_menu_panel::Event> {
  static std::string expected() { return "enum Event"; }
  static bool read(Reader& reader, macos_menu_panel::Event& out);
  static void write(Writer& writer, const macos_menu_panel::Event& value);
};

}  // namespace quorvine::record
