#include "shell/status_menu_callback.hpp"

#include <utility>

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
      hooks_.post_main([this, command = event.command] { dispatch(command); });
      return;
  }
}

void StatusMenuCallback::dispatch(const MenuCommand& command) {
  if (hooks_.exiting()) {
    return;
  }
  switch (command.action.kind) {
    case MenuActionKind::OpenWindow:
      hooks_.reveal();
      return;
    case MenuActionKind::OpenRoute:
      if (hooks_.reveal()) {
        hooks_.emit(kNavigateViewEvent, "\"routing\"");
      }
      return;
    case MenuActionKind::Quit:
      hooks_.quit();
      return;
    default:
      hooks_.spawn([proxy_action = hooks_.proxy_action, command] { proxy_action(command); });
      return;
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
