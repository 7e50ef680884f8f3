#pragma once
// The desktop application's entry: mode choice, single instance, the page bridge, set-up on the
// main thread, and the exit clean-up on quit or on SIGINT / SIGTERM.

#include "shell/desktop.hpp"

namespace quorvine::shell {

inline constexpr int kSetupFailedStatus = 101;

// Runs the application; returns the process's exit status. `open_desktop` gives the desktop to
// show the window on; without one, or when it gives none, the application runs headless.
int run(int argc, char** argv, const DesktopFactory& open_desktop = {});

}  // namespace quorvine::shell
