/*
 * Asks an X server for the children of the root window and returns the position and size of the
 * highest viewable one that counts as a dialog. Each call opens its own display connection and
 * closes it before returning, and what Xlib allocates is freed here. An empty result stands both
 * for a display that can't be opened and for a screen without a dialog.
 */
#include "x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorvine::test {
namespace {

// Whether `window` says it is a dialog: its window type, or the window it stands for.
bool is_dialog(::Display* x, ::Window window) {
  ::Window owner = 0;
  if (XGetTransientForHint(x, window, &owner) != 0) {
    return true;
  }
  // Passing True looks the atoms up without creating them; 0 means that no client has interned the
  // name, so no window can carry that type.
  const Atom type_property = XInternAtom(x, "_NET_WM_WINDOW_TYPE", True);
  const Atom dialog = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DIALOG", True);
  if (type_property == 0 || dialog == 0) {
    return false;
  }
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(x, window, type_property, 0, 16, False, XA_ATOM, &actual, &format, &items,
                         &left, &data) == 0 &&
      data != nullptr) {
    if (actual == XA_ATOM && format == 32) {
      // Xlib hands format 32 items back as C longs, 8 bytes each on 64-bit Linux, so they are read
      // as Atom and not as 32-bit integers.
      const auto* types = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < items; ++i) {
        found = found || types[i] == dialog;
      }
    }
    XFree(data);
  }
  return found;
}

}  // namespace

std::optional<WindowArea> topmost_dialog(const std::string& display) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) {
    return std::nullopt;
  }
  std::optional<WindowArea> found;
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0) {
    // Bottom to top: the last match is the topmost.
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(x, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable && attributes.width > 1 && attributes.height > 1 &&
          is_dialog(x, children[i])) {
        found = WindowArea{attributes.x, attributes.y, attributes.width, attributes.height};
      }
    }
    if (children != nullptr) {
      XFree(children);
    }
  }
  XCloseDisplay(x);
  return found;
}

}  // namespace quorvine::test
