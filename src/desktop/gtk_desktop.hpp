#pragma once
// The desktop on GTK: a window with a WebKit view of the page, GTK's dark-theme preference as the
// native appearance, and the tray through AppIndicator.

#include <memory>

#include "shell/desktop.hpp"

namespace quorvine::desktop {

// The GTK desktop on the session's display; none when no display can be opened.
std::unique_ptr<shell::Desktop> open_gtk_desktop();

}  // namespace quorvine::desktop
