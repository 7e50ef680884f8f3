#pragma once
// What the X display shows, read through Xlib apart from the tests' other headers (its macros
// would clash with theirs).

#include <optional>
#include <string>

namespace quorvine::test {

struct WindowArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The topmost mapped top-level window of `display` that is a dialog (of that type, or standing
// for another window), when one is mapped.
std::optional<WindowArea> topmost_dialog(const std::string& display);

}  // namespace quorvine::test
