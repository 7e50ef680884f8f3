#include "proxy_control/menu.hpp"

#include <type_traits>
#include <utility>

namespace quorvine::proxy_control::menu {

Controls controls_of(const Snapshot& snapshot) {
  Controls controls{
      .serial = snapshot.serial,
      .action_serial = snapshot.action_serial,
      .busy = snapshot.busy,
      .status = snapshot.network.label,
      .can_switch = snapshot.can_switch,
      .can_start = snapshot.can_start,
      .can_stop = snapshot.can_stop,
      .system_proxy = snapshot.network.system_proxy_active,
      .tun = snapshot.network.tun_active,
      .tun_supported = snapshot.tun_supported,
      .tun_hint = snapshot.tun_hint,
      .route = std::nullopt,
      .detail = snapshot.detail,
  };
  if (snapshot.route) {
    const RouteControl& route = *snapshot.route;
    controls.route = RouteRow{
        .token = RouteToken{.enabled = route.intent.enabled,
                            .revision = route.intent.expected_revision,
                            .profile = route.intent.profile_id,
                            .profile_revision = route.intent.profile_revision},
        .label = route.label,
        .message = route.message,
        .can_toggle = route.ready_to_toggle,
        .active = route.active,
        .domains = route.domains,
        .target = route.target,
    };
  }
  return controls;
}

void MenuProcessControls::update_controls(const Snapshot& snapshot) {
  process_->update_controls(controls_of(snapshot));
}

std::optional<Operation> operation_of(const Action& action) {
  return std::visit(
      [](const auto& chosen) -> std::optional<Operation> {
        using A = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<A, SystemProxy>) {
          return Request{chosen.on ? proxy_control::Action::Switch : proxy_control::Action::Stop,
                         NetworkMode::SystemProxy};
        } else if constexpr (std::is_same_v<A, Tun>) {
          return Request{chosen.on ? proxy_control::Action::Switch : proxy_control::Action::Stop,
                         NetworkMode::Tun};
        } else if constexpr (std::is_same_v<A, Refresh>) {
          return Request{proxy_control::Action::Refresh, std::nullopt};
        } else if constexpr (std::is_same_v<A, Start>) {
          return Request{proxy_control::Action::Start, std::nullopt};
        } else if constexpr (std::is_same_v<A, Stop>) {
          return Request{proxy_control::Action::Stop, std::nullopt};
        } else if constexpr (std::is_same_v<A, Route>) {
          return RouteIntent{.enabled = chosen.token.enabled,
                             .expected_revision = chosen.token.revision,
                             .profile_id = chosen.token.profile,
                             .profile_revision = chosen.token.profile_revision,
                             .confirmed = true};
        } else {
          return std::nullopt;
        }
      },
      action);
}

namespace {

// Whether the command no longer does what the menu showed when the user chose it. A command
// chosen on the controller's current state stands (the route apply decides on its token). A route
// toggle chosen on an older state is what its token says, whatever the controller did meanwhile:
// it is stale only once the controller would now toggle otherwise (another intent, document
// revision or profile).
bool stale(const Command& command, const Snapshot& current) {
  if (command.action_serial == current.action_serial) {
    return false;
  }
  if (const auto* route = std::get_if<Route>(&command.action)) {
    if (!current.route) {
      return true;
    }
    const RouteIntent& intent = current.route->intent;
    return route->token != RouteToken{.enabled = intent.enabled,
                                      .revision = intent.expected_revision,
                                      .profile = intent.profile_id,
                                      .profile_revision = intent.profile_revision};
  }
  return true;
}

}  // namespace

void run_menu_command(const ActionTarget& target, const Command& command) {
  const Snapshot current = target.service.current();
  const std::uint64_t noted = current.action_serial;
  if (stale(command, current)) {
    // The user chose on a menu that no longer showed the controller's state.
    target.menu.update_controls(controls_of(target.service.current()));
    target.menu.reject(Rejection{command.id, std::string(kStaleMenuText)});
    return;
  }
  const std::optional<Operation> operation = operation_of(command.action);
  if (!operation) {
    return;
  }
  std::optional<AppErrorDto> error;
  if (const Request* request = std::get_if<Request>(&*operation)) {
    auto done = target.execute(*request);
    if (!done) {
      error = std::move(done).error();
    }
  } else {
    auto done = target.apply_route(std::get<RouteIntent>(*operation));
    if (!done) {
      error = std::move(done).error();
    }
  }
  // An operation that began has moved the serial and shown its outcome through the controls.
  if (error && target.service.current().action_serial == noted) {
    target.menu.reject(Rejection{command.id, error->user_message.title});
  }
}

}  // namespace quorvine::proxy_control::menu
