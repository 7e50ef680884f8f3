#pragma once
// The open panel, in place of NSOpenPanel: its settings as the caller makes them, run modally by
// the presenter the desktop installs. Where no presenter is installed (no window to show it in)
// the panel ends as if cancelled.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvine::platform::open_panel {

inline constexpr long kCancelResponse = 0;
inline constexpr long kOkResponse = 1;

struct OpenPanel {
  bool can_choose_files = true;
  bool can_choose_directories = false;
  bool allows_multiple_selection = false;
  bool treats_file_packages_as_directories = false;
  std::string title;
  std::vector<std::string> allowed_file_types;
};

struct Outcome {
  long response = kCancelResponse;
  std::optional<std::filesystem::path> path;  // the chosen item; missing when none was given
  bool shown = true;                          // false: no presenter could show the panel
};

using Presenter = std::function<Outcome(const OpenPanel&)>;

// Replaces the presenter for the process; an empty one removes it.
void install_presenter(Presenter presenter);
// Runs the panel with the installed presenter.
Outcome run_modal(const OpenPanel& panel);

}  // namespace quorvine::platform::open_panel
