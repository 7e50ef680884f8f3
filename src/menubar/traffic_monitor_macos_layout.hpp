#pragma once
// The status bitmap: the brand icon on the left and two rows of traffic (arrow, right-aligned
// number, unit letter), drawn in white with alpha for a template image at two pixels a point.
// Text goes through a font rasteriser when a status font loads, else a built-in 5 x 7 pixel font.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quorvine::traffic_monitor::macos_layout {

// RGBA, 8 bits a channel, not premultiplied; rows top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool template_image = false;

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

inline constexpr std::uint32_t kSourceIconSize = 128;
inline constexpr std::uint32_t kBrandIconSize = 36;
inline constexpr std::uint32_t kCanvasHeight = 44;
// The brand icon's 2 + 42 points beside it, in pixels.
inline constexpr std::uint32_t kCanvasExtraWidth = 88;

// The embedded brand artwork, 128 x 128 RGBA; only its alpha is used.
std::span<const std::uint8_t> source_icon();

// The artwork reduced by 4 into a 36 x 36 image with a 2-pixel margin, then trimmed; made from
// `artwork` (128 x 128 RGBA) for tests, or once per process from the embedded one.
RgbaImage make_brand_icon(std::span<const std::uint8_t> artwork);
const RgbaImage& brand_icon();

// Cuts empty columns down to the marked span, widened to a multiple of 4 plus 4 and centred.
RgbaImage trim_horizontal(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// Empty canvas brand width + 88 by 44 pixels with the brand icon at column 0, row 4.
RgbaImage bitmap_canvas();

// A template drawing as it is shown where no system tints template images: the white shapes
// with a dark rim one point wide around them, so that they read on light and dark panels alike.
// The result is no template any more; any other image comes back as it is.
RgbaImage for_untinted_panel(const RgbaImage& image);

// A white, opaque bar two pixels wide (x, x + 1) and `h` high from row `y`, clipped.
void draw_rect(RgbaImage& canvas, int x, int y, int h);
// Pixel-font text, each character 12 pixels on, each font pixel a 2 x 2 block.
void draw_text(RgbaImage& canvas, int x, int y, std::string_view text);
// A three-pixel anti-aliased line.
void draw_line_segment(RgbaImage& canvas, double x0, double y0, double x1, double y1);

// A font the rasteriser parsed; drawing with it is serialised, so one may be shared.
class StatusFont {
 public:
  virtual ~StatusFont() = default;
  // The advance widths at `size` pixels plus kerning between neighbours.
  virtual double text_width(std::string_view text, double size) const = 0;
  // Text at `size` pixels from pen `x` on `baseline`; coverage is thickened one pixel to the
  // right and kept only where it is at least the pixel's alpha.
  virtual void draw(RgbaImage& canvas, std::string_view text, double size, double x,
                    double baseline) const = 0;
};

// The first of `candidates` that reads and parses as a font; none when no file does.
std::unique_ptr<StatusFont> load_status_font(std::span<const std::filesystem::path> candidates);

// The status font's candidates, the system's fonts under `platform_root`.
std::vector<std::filesystem::path> status_font_candidates(const std::filesystem::path& root);

// The process's status font, loaded on first use from the build's platform root and kept until
// exit; null when none of the candidates loads.
const StatusFont* status_font();

void draw_smooth_text(RgbaImage& canvas, const StatusFont& font, std::string_view text, double size,
                      double x, double baseline);

}  // namespace quorvine::traffic_monitor::macos_layout

namespace quorvine::traffic_monitor {

// The traffic bitmap with the process's status font (the pixel font without one).
macos_layout::RgbaImage render_macos_tray_icon(std::uint64_t upload, std::uint64_t download);
// The same with the given font; null draws with the pixel font.
macos_layout::RgbaImage render_macos_tray_icon(std::uint64_t upload, std::uint64_t download,
                                               const macos_layout::StatusFont* font);

}  // namespace quorvine::traffic_monitor
