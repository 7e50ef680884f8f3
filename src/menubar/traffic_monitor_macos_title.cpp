/*
 * Turns upload and download byte rates into menu bar text, and an RGBA bitmap into an in-memory
 * PNG with its size in points. The keys, the tooltip and the title all take their numbers and
 * units from format_rate, so they round alike and a key changes whenever the shown text does. The
 * image path is separate: status_image checks the bitmap, then has libpng encode it through
 * append_png into the result's own string.
 */
#include "menubar/traffic_monitor_macos_title.hpp"

#include <png.h>

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "menubar/traffic_monitor_macos_layout.hpp"

namespace quorvine::traffic_monitor::macos_title {
namespace {

struct Unit {
  std::string_view short_unit;
  std::string_view long_unit;
};

// The index is the power of 1024 that format_rate divided by, so the order matters. The largest
// 64-bit rate comes to 16 E, so no further unit is needed.
constexpr std::array<Unit, 7> kUnits = {{{"B", "B/s"},
                                         {"K", "KiB/s"},
                                         {"M", "MiB/s"},
                                         {"G", "GiB/s"},
                                         {"T", "TiB/s"},
                                         {"P", "PiB/s"},
                                         {"E", "EiB/s"}}};

constexpr double kBrandGapPoints = 2;
constexpr double kTextColumnPoints = 42;
constexpr double kItemPaddingPoints = 8;
constexpr std::uint32_t kLargestSide = 2048;

// libpng hands over the encoded stream in pieces; the io pointer is the string that status_image
// registered.
void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

RateText format_rate(std::uint64_t bytes_per_second) {
  constexpr std::size_t kLast = kUnits.size() - 1;
  double value = static_cast<double>(bytes_per_second);
  std::size_t exponent = 0;
  while (value >= 1024 && exponent < kLast) {
    value /= 1024;
    ++exponent;
  }
  // 1023.6 KiB/s reads 1.0 MiB/s, never 1024 KiB/s.
  if (exponent < kLast && std::round(value) >= 1024) {
    value /= 1024;
    ++exponent;
  }
  // Whole bytes get no decimal. From 9.95 up one decimal would read 10.0, so 9.96 KiB/s prints as
  // 10. std::round takes halves away from zero before formatting: 1280 bytes are 1.25 K and print
  // as 1.3, where the format alone would give 1.2.
  std::string number = exponent > 0 && value < 9.95
                           ? fmt::format("{:.1f}", std::round(value * 10) / 10)
                           : fmt::format("{:.0f}", std::round(value));
  return RateText{.number = std::move(number),
                  .short_unit = std::string(kUnits[exponent].short_unit),
                  .long_unit = std::string(kUnits[exponent].long_unit)};
}

// Built from rounded text, so 1024 and 1030 bytes per second both give 1.0K and count as
// unchanged.
std::string display_key(std::uint64_t upload, std::uint64_t download) {
  const RateText up = format_rate(upload);
  const RateText down = format_rate(download);
  return fmt::format("{}{}:{}{}", up.number, up.short_unit, down.number, down.short_unit);
}

std::string tray_key(bool enabled, std::uint64_t upload, std::uint64_t download) {
  return fmt::format("{}:{}", enabled ? "true" : "false", display_key(upload, download));
}

std::string tooltip(std::uint64_t upload, std::uint64_t download) {
  const RateText up = format_rate(upload);
  const RateText down = format_rate(download);
  return fmt::format("{}\n↑ {} {}\n↓ {} {}", kProductName, up.number, up.long_unit, down.number,
                     down.long_unit);
}

std::string title(std::uint64_t upload, std::uint64_t download) {
  const RateText up = format_rate(upload);
  const RateText down = format_rate(download);
  return fmt::format("↑\t{}\t{}\t\u200b\n↓\t{}\t{}\t\u200b", up.number, up.short_unit, down.number,
                     down.short_unit);
}

// A 36-pixel brand gives 18 + 2 + 42 = 62 points, which matches the layout's 36 + 88 = 124 pixel
// canvas at two pixels a point.
double traffic_image_width_points(std::uint32_t brand_width) {
  return static_cast<double>(brand_width) / 2 + kBrandGapPoints + kTextColumnPoints;
}

double traffic_item_length_points(std::uint32_t brand_width) {
  return traffic_image_width_points(brand_width) + kItemPaddingPoints;
}

base::Result<StatusImage, std::string> status_image(const macos_layout::RgbaImage& bitmap,
                                                    bool template_image) {
  // The exact size match keeps the row pointers below inside the pixel buffer.
  if (bitmap.width < 1 || bitmap.width > kLargestSide || bitmap.height < 1 ||
      bitmap.height > kLargestSide ||
      bitmap.pixels.size() != std::size_t{bitmap.width} * bitmap.height * 4) {
    return base::fail(std::string(kInvalidDimensions));
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    // Reached when either creation failed; libpng accepts a null png here.
    png_destroy_write_struct(&png, nullptr);
    return base::fail(std::string(kAllocationFailed));
  }
  StatusImage image{.png = {},
                    .width_points = static_cast<double>(bitmap.width) / 2,
                    .height_points = static_cast<double>(bitmap.height) / 2,
                    .template_image = template_image};
  // The rows and the image are built before setjmp, so a jump back skips neither destructor.
  std::vector<png_const_bytep> rows(bitmap.height);
  for (std::uint32_t row = 0; row < bitmap.height; ++row) {
    rows[row] = bitmap.pixels.data() + std::size_t{row} * bitmap.width * 4;
  }
  // libpng reports its failures by a long jump back here.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return base::fail(std::string(kAllocationFailed));
  }
  png_set_write_fn(png, &image.png, &append_png, nullptr);
  png_set_IHDR(png, info, bitmap.width, bitmap.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The cast only satisfies the signature: libpng reads the rows and leaves the bitmap unchanged.
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return image;
}

}  // namespace quorvine::traffic_monitor::macos_title
