/*
 * Routes status-menu events: visibility is stored at once, commands move to the main thread, and
 * proxy actions are spawned from there. The observe loop reads the same visibility flag to decide
 * whether to refresh.
 */
#include "shell/status_menu_callback.hpp"

#include <utility>
#include <variant>

#include "base/sync.hpp"
#include "shell/events.hpp"

namespace quorvine::shell {

StatusMenuCallback::StatusMenuCallback(StatusMenuState& state, StatusMenuHooks hooks)
    : state_(state), hooks_(std::move(hooks)) {}

void StatusMenuCallback::operator()(const MenuEvent& event) {
  switch (event.kind) {
    case MenuEvent::Kind::Ready:
      return;
    case MenuEvent::Kind::Visible:
      state_.visible.store(event.visible);
      if (event.visible) {
        hooks_.spawn(hooks_.observe);  // the user has just opened the menu
      }
      return;
    case MenuEvent::Kind::Command:
      // The command is copied because the event is only borrowed, but this is captured as a
      // pointer, so the callback must outlive the posted work.
      hooks_.post_main([this, command = event.command] { dispatch(command); });
      return;
  }
}

void StatusMenuCallback::dispatch(const MenuCommand& command) {
  // Tested when the command runs, so one queued before the exit began is dropped.
  if (hooks_.exiting()) {
    return;
  }
  namespace menu = proxy_control::menu;
  if (std::holds_alternative<menu::OpenWindow>(command.action)) {
    hooks_.reveal();
  } else if (std::holds_alternative<menu::OpenRoute>(command.action)) {
    if (hooks_.reveal()) {
      hooks_.emit(kNavigateViewEvent, "\"routing\"");
    }
  } else if (std::holds_alternative<menu::Quit>(command.action)) {
    hooks_.quit();
  } else {
    // Hook and command are copied, so the spawned work does not depend on this object.
    hooks_.spawn([proxy_action = hooks_.proxy_action, command] { proxy_action(command); });
  }
}

std::jthread start_observe_loop(StatusMenuState& state, StatusMenuHooks hooks) {
  return std::jthread([&state, hooks = std::move(hooks)](std::stop_token stop) {
    while (base::sleep_for(stop, base::scaled(kObserveInterval))) {
      if (hooks.exiting()) {
        return;
      }
      if (state.visible.load()) {
        hooks.observe();
      }
    }
  });
}

}  // namespace quorvine::shell
