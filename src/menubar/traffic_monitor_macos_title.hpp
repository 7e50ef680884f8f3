#pragma once
// What the menu bar shows of a traffic sample: the rate text every display shares, the display
// key that decides whether the menu bar is touched at all, the tooltip, the two-line title, and
// the status image a traffic bitmap becomes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvine::traffic_monitor::macos_layout {
struct RgbaImage;
}  // namespace quorvine::traffic_monitor::macos_layout

namespace quorvine::traffic_monitor::macos_title {

inline constexpr std::string_view kProductName = "Quorvine";

// A rate in bytes per second as text: "1.5", "K", "KiB/s".
struct RateText {
  std::string number;
  std::string short_unit;
  std::string long_unit;

  friend bool operator==(const RateText&, const RateText&) = default;
};

RateText format_rate(std::uint64_t bytes_per_second);

// "1.2K:340B": equal keys print the same, so they never redraw the menu bar.
std::string display_key(std::uint64_t upload, std::uint64_t download);

// The traffic monitor's tray key: "{enabled}:{display key}".
std::string tray_key(bool enabled, std::uint64_t upload, std::uint64_t download);

// "Quorvine\n↑ 1.2 KiB/s\n↓ 340 B/s".
std::string tooltip(std::uint64_t upload, std::uint64_t download);

// The two-line title beside the brand image: "↑\t1.2\tK\t\u200b\n↓\t340\tB\t\u200b".
std::string title(std::uint64_t upload, std::uint64_t download);

// The menu bar's width for the traffic in points: half the brand width (two pixels a point),
// the gap and the text column, plus the item's padding for the item's length.
double traffic_image_width_points(std::uint32_t brand_width);
double traffic_item_length_points(std::uint32_t brand_width);
inline constexpr double kTrafficImageHeightPoints = 22;

// A traffic bitmap turned into the image a status item shows: PNG bytes at two pixels a point.
struct StatusImage {
  std::string png;
  double width_points = 0;
  double height_points = 0;
  bool template_image = false;
};

inline constexpr std::string_view kInvalidDimensions = "invalid status icon dimensions";
inline constexpr std::string_view kAllocationFailed = "native status icon allocation failed";

// Width and height 1..2048 and exactly four bytes a pixel, or "invalid status icon dimensions".
base::Result<StatusImage, std::string> status_image(const macos_layout::RgbaImage& bitmap,
                                                    bool template_image);

}  // namespace quorvine::traffic_monitor::macos_title
