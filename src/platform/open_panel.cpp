/*
 * Holds one presenter for the process behind a mutex and hands panels to it.
 */
#include "platform/open_panel.hpp"

#include <mutex>
#include <utility>

namespace quorvine::platform::open_panel {
namespace {

struct Installed {
  std::mutex mutex;
  Presenter presenter;
};

Installed& installed() {
  static Installed value;
  return value;
}

}  // namespace

void install_presenter(Presenter presenter) {
  Installed& slot = installed();
  const std::lock_guard lock(slot.mutex);
  slot.presenter = std::move(presenter);
}

Outcome run_modal(const OpenPanel& panel) {
  Presenter presenter;
  {
    Installed& slot = installed();
    const std::lock_guard lock(slot.mutex);
    // Copied under the lock and called after its release, so an open modal panel does not block
    // install_presenter, even when called from the presenter itself.
    presenter = slot.presenter;
  }
  if (!presenter) {
    Outcome none;
    none.shown = false;
    return none;
  }
  return presenter(panel);
}

}  // namespace quorvine::platform::open_panel
