#pragma once
// The traffic on an AppIndicator, shared by the tray and the status-menu worker's item: the
// label stands in for the two-line title where the status-notifier host shows labels; an
// indicator without a host falls back to a plain icon, which carries the traffic bitmap.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/result.hpp"

namespace quorvine::desktop::indicator_traffic {

inline constexpr const char* kNoTitle = "the status notifier host shows no title";

// The two-line title on one line: "↑ 1.5 K  ↓ 340 B".
inline std::string label_of(const std::string& title) {
  std::string label;
  std::size_t start = 0;
  while (start <= title.size()) {
    std::size_t end = title.find('\n', start);
    if (end == std::string::npos) {
      end = title.size();
    }
    std::string line = title.substr(start, end - start);
    if (const auto mark = line.find("\t\u200b"); mark != std::string::npos) {
      line.erase(mark);
    }
    for (char& c : line) {
      c = c == '\t' ? ' ' : c;
    }
    label += label.empty() ? line : "  " + line;
    start = end + 1;
  }
  return label;
}

// Writes `png` as `<folder>/<name>.png`; an indicator takes its images from files.
inline base::Status<std::string> write_image(const std::filesystem::path& folder,
                                             const std::string& name, const std::string& png) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path partial = folder / (name + ".png.partial");
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (error || !file) {
      return base::fail("the tray image could not be written: " + partial.string());
    }
  }
  std::filesystem::rename(partial, folder / (name + ".png"), error);
  if (error) {
    return base::fail("the tray image could not be written: " + error.message());
  }
  return {};
}

}  // namespace quorvine::desktop::indicator_traffic
