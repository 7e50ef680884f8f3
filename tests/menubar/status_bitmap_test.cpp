// The rate text, the display key and tooltip, the brand icon, the status bitmap in both its fonts,
// and the status image a bitmap becomes.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "menubar/traffic_monitor_macos_layout.hpp"
#include "menubar/traffic_monitor_macos_title.hpp"
#include "support/temp_dir.hpp"

namespace quorvine {
namespace {

namespace fs = std::filesystem;
namespace layout = traffic_monitor::macos_layout;
namespace title = traffic_monitor::macos_title;
using layout::RgbaImage;

constexpr const char* kDebianFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::uint8_t alpha_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4 + 3];
}

// The lit columns of rows [top, bottom] between columns [left, right).
std::pair<int, int> lit_columns(const RgbaImage& image, std::uint32_t left, std::uint32_t right,
                                std::uint32_t top, std::uint32_t bottom) {
  int first = -1;
  int last = -1;
  for (std::uint32_t x = left; x < right; ++x) {
    for (std::uint32_t y = top; y <= bottom; ++y) {
      if (alpha_at(image, x, y) != 0) {
        first = first < 0 ? static_cast<int>(x) : first;
        last = static_cast<int>(x);
      }
    }
  }
  return {first, last};
}

RgbaImage decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return {};
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage decoded{.pixels = std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)),
                    .width = image.width,
                    .height = image.height,
                    .template_image = false};
  if (png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr) == 0) {
    return {};
  }
  return decoded;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void keep_artefact(const std::string& name, const std::string& png) {
  fs::create_directories(QUORVINE_ARTIFACTS);
  std::ofstream(fs::path(QUORVINE_ARTIFACTS) / name, std::ios::binary) << png;
}

TEST(FormatRate, NumberShortAndLongUnit) {
  const std::vector<std::tuple<std::uint64_t, std::string, std::string, std::string>> cases = {
      {0, "0", "B", "B/s"},
      {1023, "1023", "B", "B/s"},
      {1024, "1.0", "K", "KiB/s"},
      {1536, "1.5", "K", "KiB/s"},
      {10179, "9.9", "K", "KiB/s"},
      {10188, "9.9", "K", "KiB/s"},
      {10199, "10", "K", "KiB/s"},
      {10240, "10", "K", "KiB/s"},
      {1'048'000, "1023", "K", "KiB/s"},
      {1'048'166, "1.0", "M", "MiB/s"},
      {1'048'500, "1.0", "M", "MiB/s"},
      {5ULL << 30U, "5.0", "G", "GiB/s"},
      {3ULL << 40U, "3.0", "T", "TiB/s"},
      {7ULL << 50U, "7.0", "P", "PiB/s"},
      {UINT64_MAX, "16", "E", "EiB/s"},
  };
  for (const auto& [value, number, short_unit, long_unit] : cases) {
    EXPECT_EQ(title::format_rate(value),
              (title::RateText{.number = number, .short_unit = short_unit, .long_unit = long_unit}))
        << value;
  }
}

TEST(DisplayKey, NearbyRatesThatPrintTheSameShareTheKey) {
  EXPECT_EQ(title::display_key(2000, 348), "2.0K:348B");
  EXPECT_EQ(title::tray_key(true, 2000, 348), title::tray_key(true, 2010, 348));
  EXPECT_NE(title::tray_key(true, 2000, 348), title::tray_key(false, 2000, 348));
  EXPECT_NE(title::tray_key(true, 2000, 348), title::tray_key(true, 2200, 348));
}

TEST(Tooltip, ProductAndBothRatesWithLongUnits) {
  EXPECT_EQ(title::tooltip(1229, 340), "Quorvine\n↑ 1.2 KiB/s\n↓ 340 B/s");
  EXPECT_EQ(title::title(1229, 340), "↑\t1.2\tK\t\u200b\n↓\t340\tB\t\u200b");
}

TEST(BrandIcon, ReducesByFourTrimsAndCentres) {
  std::vector<std::uint8_t> artwork(layout::kSourceIconSize * layout::kSourceIconSize * 4, 0);
  auto set_alpha = [&](std::uint32_t x, std::uint32_t y, std::uint8_t alpha) {
    artwork[(std::size_t{y} * layout::kSourceIconSize + x) * 4 + 3] = alpha;
  };
  // Fully transparent: the 36 x 36 image comes back untrimmed.
  const RgbaImage empty = layout::make_brand_icon(artwork);
  EXPECT_EQ(empty.width, 36U);
  EXPECT_EQ(empty.height, 36U);

  // Block (0, 0) sums to 15: rounds down to transparent. Block (5, 0) averages 255; block
  // (10, 3) averages 16 (one source pixel of 255 and one of 1).
  set_alpha(0, 0, 15);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 20; x < 24; ++x) {
      set_alpha(x, y, 255);
    }
  }
  set_alpha(40, 12, 255);
  set_alpha(41, 12, 1);
  const RgbaImage icon = layout::make_brand_icon(artwork);
  // Marked columns 2 + 5 = 7 to 2 + 10 = 12: span 6, width 8 + 4 = 12, copied from column 3.
  ASSERT_EQ(icon.width, 12U);
  ASSERT_EQ(icon.height, 36U);
  EXPECT_EQ(alpha_at(icon, 3, 2), 255);
  EXPECT_EQ(alpha_at(icon, 8, 5), 16);
  EXPECT_EQ(icon.pixels[(std::size_t{5} * 12 + 8) * 4], 255);  // white
  int lit = 0;
  for (std::size_t i = 3; i < icon.pixels.size(); i += 4) {
    lit += icon.pixels[i] != 0 ? 1 : 0;
  }
  EXPECT_EQ(lit, 2);

  // The embedded artwork gives a brand icon 36 high whose width is a multiple of 4.
  EXPECT_EQ(layout::source_icon().size(), 65536U);
  EXPECT_EQ(layout::brand_icon().height, 36U);
  EXPECT_EQ(layout::brand_icon().width % 4, 0U);
  EXPECT_EQ(layout::bitmap_canvas().width, layout::brand_icon().width + 88);
  EXPECT_EQ(layout::bitmap_canvas().height, 44U);
}

TEST(PixelFontBitmap, NumberIsRightAlignedAndTheUnitFollows) {
  const RgbaImage bitmap = traffic_monitor::render_macos_tray_icon(1536, 0, nullptr);
  const auto x0 = layout::brand_icon().width + 4;
  EXPECT_TRUE(bitmap.template_image);
  // "1.5" from x0 + 30: the "1" has its leftmost bit in column 1 (2 pixels in), "5" ends at
  // column 4 of the third cell; "K" starts at x0 + 68. Rows 4 to 17.
  EXPECT_EQ(lit_columns(bitmap, x0 + 12, x0 + 66, 4, 17),
            std::make_pair(static_cast<int>(x0 + 30 + 2), static_cast<int>(x0 + 30 + 24 + 9)));
  EXPECT_EQ(lit_columns(bitmap, x0 + 66, bitmap.width, 0, 43),
            std::make_pair(static_cast<int>(x0 + 68), static_cast<int>(x0 + 68 + 9)));
  EXPECT_EQ(lit_columns(bitmap, x0 + 12, bitmap.width, 0, 3), std::make_pair(-1, -1));
  EXPECT_EQ(lit_columns(bitmap, x0 + 12, x0 + 66, 18, 24), std::make_pair(-1, -1));
}

TEST(PixelFontBitmap, UnknownCharacterAdvancesAndEdgesClip) {
  RgbaImage canvas = layout::bitmap_canvas();
  const std::size_t size = canvas.pixels.size();
  const auto pen = layout::brand_icon().width + 10;
  layout::draw_text(canvas, static_cast<int>(pen), 20, "x1");
  // "x" draws nothing but moves the pen: the "1" lands 12 pixels on, its first bit 2 more.
  EXPECT_EQ(lit_columns(canvas, pen, canvas.width, 20, 33).first, static_cast<int>(pen + 14));
  RgbaImage clean = layout::bitmap_canvas();
  layout::draw_text(clean, static_cast<int>(clean.width) - 3, 40, "88");
  layout::draw_text(clean, -7, -5, "88");
  layout::draw_rect(clean, static_cast<int>(clean.width) - 1, 42, 10);
  layout::draw_line_segment(clean, -5, -5, clean.width + 5.0, clean.height + 5.0);
  EXPECT_EQ(clean.pixels.size(), size);
  EXPECT_EQ(alpha_at(clean, clean.width - 1, 43), 255);
}

TEST(PixelFontBitmap, MatchesTheGoldenImage) {
  // Upload 1.5 K and download 1.0 M (1023.6 KiB/s) in the pixel font.
  const RgbaImage bitmap = traffic_monitor::render_macos_tray_icon(1536, 1'048'166, nullptr);
  const auto image = title::status_image(bitmap, bitmap.template_image);
  ASSERT_TRUE(image) << image.error();
  keep_artefact("status-bitmap-pixel-font.png", image->png);
  const fs::path golden = fs::path(QUORVINE_GOLDEN) / "status-bitmap-pixel-font.png";
  if (std::getenv("QUORVINE_WRITE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << image->png;
  }
  const RgbaImage expected = decode_png(read_file(golden));
  ASSERT_EQ(expected.width, bitmap.width) << golden;
  ASSERT_EQ(expected.height, bitmap.height);
  EXPECT_TRUE(expected.pixels == bitmap.pixels) << "the bitmap differs from " << golden;
}

TEST(StatusImage, RefusesBadDimensionsAndKeepsPixels) {
  const std::vector<RgbaImage> refused = {
      RgbaImage{.pixels = {}, .width = 0, .height = 44, .template_image = true},
      RgbaImage{.pixels = std::vector<std::uint8_t>(2049 * 4, 0),
                .width = 2049,
                .height = 1,
                .template_image = true},
      RgbaImage{.pixels = std::vector<std::uint8_t>(4 * 4 - 1, 0),
                .width = 2,
                .height = 2,
                .template_image = true},
  };
  for (const RgbaImage& bitmap : refused) {
    const auto image = title::status_image(bitmap, true);
    ASSERT_FALSE(image) << bitmap.width;
    EXPECT_EQ(image.error(), "invalid status icon dimensions");
  }
  const RgbaImage bitmap = traffic_monitor::render_macos_tray_icon(9, 9, nullptr);
  const auto image = title::status_image(bitmap, true);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width_points, bitmap.width / 2.0);
  EXPECT_EQ(image->height_points, 22);
  EXPECT_TRUE(image->template_image);
  EXPECT_EQ(decode_png(image->png).pixels, bitmap.pixels);
}

// The grey a pixel of `image` shows over a panel of grey `panel` (0 to 255).
double over_panel(const RgbaImage& image, std::size_t pixel, double panel) {
  const double alpha = image.pixels[pixel * 4 + 3] / 255.0;
  return image.pixels[pixel * 4] * alpha + panel * (1 - alpha);
}

// The contrast ratio of two sRGB greys, from their relative luminance.
double contrast(double a, double b) {
  const auto luminance = [](double grey) {
    const double c = grey / 255;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How many pixels on the edges of the drawing's shapes (alpha at least half, beside one that is
// not) have no pixel within two (one point; a soft edge between) that stands out from the panel
// by at least 3:1 when `shown` is put on it: zero when every outline reads.
std::size_t unreadable_pixels(const RgbaImage& drawing, const RgbaImage& shown, double panel) {
  std::vector<bool> ink(std::size_t{shown.width} * shown.height);
  for (std::size_t i = 0; i < ink.size(); ++i) {
    ink[i] = contrast(over_panel(shown, i, panel), panel) >= 3;
  }
  const auto solid = [&drawing](std::uint32_t x, std::uint32_t y) {
    return x < drawing.width && y < drawing.height && alpha_at(drawing, x, y) >= 128;
  };
  std::size_t unreadable = 0;
  for (std::uint32_t y = 0; y < drawing.height; ++y) {
    for (std::uint32_t x = 0; x < drawing.width; ++x) {
      // Unsigned wrap-around makes the neighbours left of column 0 and above row 0 not solid.
      if (!solid(x, y) ||
          (solid(x - 1, y) && solid(x + 1, y) && solid(x, y - 1) && solid(x, y + 1))) {
        continue;
      }
      bool near_ink = false;
      for (std::uint32_t ny = y > 1 ? y - 2 : 0; ny <= std::min(y + 2, drawing.height - 1); ++ny) {
        for (std::uint32_t nx = x > 1 ? x - 2 : 0; nx <= std::min(x + 2, drawing.width - 1); ++nx) {
          near_ink = near_ink || ink[std::size_t{ny} * shown.width + nx];
        }
      }
      unreadable += near_ink ? 0 : 1;
    }
  }
  return unreadable;
}

// Nothing tints a template image on this platform: shown as it is, the white drawing vanishes on
// a light panel; its untinted form reads on light, grey and dark panels alike, and keeps its
// shapes' place. The drawings over a light and a dark panel are kept for a person to look at.
TEST(UntintedPanel, TheTrafficBitmapAndTheBrandIconReadOnLightAndDarkPanels) {
  const RgbaImage bitmap = traffic_monitor::render_macos_tray_icon(1536, 1'048'166, nullptr);
  constexpr double kLightPanel = 0xEB;
  // The brand icon is shown as a template too.
  RgbaImage brand = layout::brand_icon();
  brand.template_image = true;
  for (const RgbaImage& drawing : {bitmap, brand}) {
    SCOPED_TRACE(drawing.width);
    ASSERT_TRUE(drawing.template_image);
    EXPECT_GT(unreadable_pixels(drawing, drawing, kLightPanel), 0U) << "white reads on light";
    const RgbaImage shown = layout::for_untinted_panel(drawing);
    EXPECT_FALSE(shown.template_image);
    ASSERT_EQ(shown.width, drawing.width);
    ASSERT_EQ(shown.height, drawing.height);
    for (const double panel : {255.0, kLightPanel, 128.0, 30.0, 0.0}) {
      EXPECT_EQ(unreadable_pixels(drawing, shown, panel), 0U) << "panel grey " << panel;
    }
    // The rim stays within three pixels of the shapes: nothing is drawn far from them.
    for (std::uint32_t y = 0; y < shown.height; ++y) {
      for (std::uint32_t x = 0; x < shown.width; ++x) {
        if (alpha_at(shown, x, y) == 0) {
          continue;
        }
        const auto [first, last] =
            lit_columns(drawing, x >= 3 ? x - 3 : 0, std::min(x + 4, drawing.width),
                        y >= 3 ? y - 3 : 0, std::min(y + 3, drawing.height - 1));
        EXPECT_NE(first, -1) << x << "," << y;
      }
    }
  }
  // An image that is no template comes back as it is.
  EXPECT_EQ(layout::for_untinted_panel(layout::brand_icon()), layout::brand_icon());

  const RgbaImage shown = layout::for_untinted_panel(bitmap);
  for (const auto& [name, panel] : {std::pair{"light", kLightPanel}, std::pair{"dark", 30.0}}) {
    RgbaImage on_panel = shown;
    for (std::size_t i = 0; i < std::size_t{shown.width} * shown.height; ++i) {
      const auto grey = static_cast<std::uint8_t>(std::lround(over_panel(shown, i, panel)));
      std::fill_n(on_panel.pixels.begin() + static_cast<std::ptrdiff_t>(i * 4), 3, grey);
      on_panel.pixels[i * 4 + 3] = 255;
    }
    const auto image = title::status_image(on_panel, false);
    ASSERT_TRUE(image);
    keep_artefact(std::string("status-bitmap-on-") + name + "-panel.png", image->png);
  }
}

// CI requires the desktop and the test data: there the status item's font is no option.
bool font_required() {
  for (const char* name : {"QUORVINE_REQUIRE_DESKTOP", "QUORVINE_REQUIRE_TESTDATA"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0") {
      return true;
    }
  }
  return false;
}

TEST(StatusFont, FirstCandidateThatParsesIsTaken) {
  if (!fs::exists(kDebianFont)) {
    if (font_required()) {
      FAIL() << "the Debian font " << kDebianFont << " is required here but missing";
    }
    GTEST_SKIP() << "the Debian font " << kDebianFont << " is missing";
  }
  test::TempDir root;
  const auto candidates = layout::status_font_candidates(root.path());
  ASSERT_EQ(candidates.size(), 3U);
  EXPECT_EQ(layout::load_status_font(candidates), nullptr);
  // Not a font: skipped; the third candidate parses.
  fs::create_directories(candidates[0].parent_path());
  std::ofstream(candidates[0]) << "not a font";
  fs::create_directories(candidates[2].parent_path());
  fs::copy_file(kDebianFont, candidates[2]);
  EXPECT_NE(layout::load_status_font(candidates), nullptr);
}

// Runs also in the AddressSanitizer build: every glyph write stays inside the canvas.
TEST(StatusFont, DrawsRightAlignedTextInsideTheCanvas) {
  if (!fs::exists(kDebianFont)) {
    if (font_required()) {
      FAIL() << "the Debian font " << kDebianFont << " is required here but missing";
    }
    GTEST_SKIP() << "the Debian font " << kDebianFont << " is missing";
  }
  const std::vector<fs::path> candidates = {kDebianFont};
  const auto font = layout::load_status_font(candidates);
  ASSERT_NE(font, nullptr);
  const auto x0 = layout::brand_icon().width + 4;
  for (const std::uint64_t rate : std::vector<std::uint64_t>{0, 1536, 1048166, UINT64_MAX}) {
    const RgbaImage bitmap = traffic_monitor::render_macos_tray_icon(rate, rate, font.get());
    ASSERT_EQ(bitmap.pixels.size(), std::size_t{bitmap.width} * bitmap.height * 4);
    // The number ends near x0 + 64 (plus the one-pixel thickening), the unit starts at x0 + 68.
    const auto [first, last] = lit_columns(bitmap, x0 + 12, x0 + 66, 5, 20);
    EXPECT_GT(first, static_cast<int>(x0) + 12) << rate;
    EXPECT_GE(last, static_cast<int>(x0) + 58) << rate;
    EXPECT_NE(lit_columns(bitmap, x0 + 67, bitmap.width, 5, 20).first, -1) << rate;
    // The arrow's shaft at ax = x0 + 4 from s = 5 to 17.
    EXPECT_EQ(alpha_at(bitmap, x0 + 4, 10), 255);
  }
  // Text far off the edges clips without writing outside.
  RgbaImage canvas = layout::bitmap_canvas();
  layout::draw_smooth_text(canvas, *font, "88888888 MiB/s", 40, canvas.width - 20.0, 50);
  layout::draw_smooth_text(canvas, *font, "8", 60, -30, 10);
  EXPECT_EQ(canvas.pixels.size(), std::size_t{canvas.width} * canvas.height * 4);
  const RgbaImage bitmap = traffic_monitor::render_macos_tray_icon(1536, 1'048'166, font.get());
  const auto image = title::status_image(bitmap, true);
  ASSERT_TRUE(image);
  keep_artefact("status-bitmap-freetype.png", image->png);
}

}  // namespace
}  // namespace quorvine
