#pragma once
// The window process's side of its socket: the application's commands drive the desktop on this
// process's main thread, and the desktop's events go back as lines.

#include "shell/desktop.hpp"

namespace quorvine::window_host {

// Serves the application on `fd` until it closes its end or sends a line that is not a command;
// the desktop's event loop runs on the calling thread meanwhile. Returns the exit status.
int run(int fd, shell::Desktop& desktop);

}  // namespace quorvine::window_host
