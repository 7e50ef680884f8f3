#pragma once
// The status-menu worker's events as they reach the application: the window and quit actions
// handled here, every proxy action passed on whole; and the observe loop that keeps the open
// menu's state fresh.

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "proxy_control/menu.hpp"

namespace quorvine::shell {

inline constexpr std::chrono::seconds kObserveInterval{3};

// One command of the worker: an action of the menu with the controls' serial it was chosen on.
using MenuCommand = proxy_control::menu::Command;

// One event of the worker: ready, the menu opened or closed, or a command.
struct MenuEvent {
  enum class Kind { Ready, Visible, Command } kind = Kind::Ready;
  bool visible = false;
  MenuCommand command;
};

// The status menu's shared state: whether it is open, as the worker last reported.
struct StatusMenuState {
  std::atomic<bool> visible{false};
};

struct StatusMenuHooks {
  std::function<bool()> exiting;
  // One observation of the network state, waited for; its result is dropped.
  std::function<void()> observe;
  // Runs work on the async runtime.
  std::function<void(std::function<void()>)> spawn;
  // Runs work on the main thread.
  std::function<void(std::function<void()>)> post_main;
  // Reveals the main window; true when it exists.
  std::function<bool()> reveal;
  std::function<void(std::string_view event, std::string_view payload)> emit;
  // The exit clean-up, then the exit with status 0.
  std::function<void()> quit;
  // The status-menu proxy action for every other command.
  std::function<void(const MenuCommand&)> proxy_action;
};

// Called on the relay's thread with each event; it only records, spawns or forwards.
class StatusMenuCallback {
 public:
  StatusMenuCallback(StatusMenuState& state, StatusMenuHooks hooks);
  void operator()(const MenuEvent& event);

 private:
  void dispatch(const MenuCommand& command);

  StatusMenuState& state_;
  StatusMenuHooks hooks_;
};

// Every 3 s after the previous pass ended: one observation while the menu is open. Ends at the
// first pass after the exit began, or on a stop.
std::jthread start_observe_loop(StatusMenuState& state, StatusMenuHooks hooks);

}  // namespace quorvine::shell
