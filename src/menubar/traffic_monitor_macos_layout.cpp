/*
 * Draws the menu bar picture: the brand mark at the left, then an upload row above a download row,
 * each with an arrow, a number and a unit. render_macos_tray_icon starts from bitmap_canvas, which
 * copies in the cached brand icon, and adds the rows with smooth lines and a FreeType font, or
 * with a built-in pixel font when no font could be loaded. The drawing helpers all end in cover,
 * which clips to the canvas and keeps the larger alpha, so overlapping strokes may come in any
 * order. for_untinted_panel is a separate last step that bakes in a dark rim.
 */
#include "menubar/traffic_monitor_macos_layout.hpp"

#include <freetype/freetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "menubar/traffic_monitor_macos_title.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::traffic_monitor::macos_layout {
namespace {

// Source pixels per brand pixel on each axis; the 4 is kBrandMargin on both sides. The division
// should come out even, because a factor rounded down could yield more reduced pixels than fit
// between the margins.
constexpr std::uint32_t kReduction = kSourceIconSize / (kBrandIconSize - 4);
constexpr std::uint32_t kBrandMargin = 2;
// Five glyph columns at two pixels each, plus a gap of two.
constexpr int kPenAdvance = 12;
// Coverage is full up to 0.5 pixel from the line and fades to nothing at 1.5.
constexpr double kLineHalfWidth = 1.5;

// The brand mark: a ring with a tail at its lower right, anti-aliased by 4 x 4 subsamples.
constexpr bool inside_mark(int sx, int sy) {
  // Subsample coordinates are quarter pixels; the centre is (64, 64) pixels.
  const int dx = sx - 64 * 4 - 2;
  const int dy = sy - 64 * 4 - 2;
  const int distance2 = dx * dx + dy * dy;
  // The ring lies between radii 36 and 54 pixels, in quarter pixels here. Squared distances keep
  // the test in integers, with no square root.
  constexpr int kOuter = 54 * 4;
  constexpr int kInner = 36 * 4;
  if (distance2 <= kOuter * kOuter && distance2 >= kInner * kInner) {
    return true;
  }
  // The tail: a bar along the diagonal from inside the ring to the lower right corner.
  const int along = dx + dy;
  const int across = dx - dy;
  return along >= 60 * 4 && along <= 170 * 4 && across >= -12 * 4 && across <= 12 * 4;
}

// Black pixels whose alpha is the share of the 16 subsamples inside the mark: 8 of 16 give 8 * 255
// / 16 = 127. Only the alpha is read later, by make_brand_icon.
constexpr std::array<std::uint8_t, kSourceIconSize * kSourceIconSize * 4> make_artwork() {
  std::array<std::uint8_t, kSourceIconSize * kSourceIconSize * 4> pixels{};
  for (int y = 0; y < static_cast<int>(kSourceIconSize); ++y) {
    for (int x = 0; x < static_cast<int>(kSourceIconSize); ++x) {
      int covered = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          covered += inside_mark(x * 4 + sx, y * 4 + sy) ? 1 : 0;
        }
      }
      const std::size_t at = (static_cast<std::size_t>(y) * kSourceIconSize + x) * 4;
      pixels[at] = 0;
      pixels[at + 1] = 0;
      pixels[at + 2] = 0;
      pixels[at + 3] = static_cast<std::uint8_t>(covered * 255 / 16);
    }
  }
  return pixels;
}

// All bytes zero, so fully transparent, and not a template until the caller says so.
RgbaImage blank(std::uint32_t width, std::uint32_t height) {
  return RgbaImage{.pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0),
                   .width = width,
                   .height = height,
                   .template_image = false};
}

// Every drawing keeps the larger alpha; colour is always white.
void cover(RgbaImage& canvas, long long x, long long y, std::uint8_t alpha) {
  // Clipping here lets callers pass coordinates off the canvas. Zero alpha is skipped too, so that
  // untouched pixels keep their zero colour.
  if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height || alpha == 0) {
    return;
  }
  const std::size_t at =
      (static_cast<std::size_t>(y) * canvas.width + static_cast<std::size_t>(x)) * 4;
  if (alpha < canvas.pixels[at + 3]) {
    return;
  }
  canvas.pixels[at] = 255;
  canvas.pixels[at + 1] = 255;
  canvas.pixels[at + 2] = 255;
  canvas.pixels[at + 3] = alpha;
}

// Seven rows from the top, five columns in the low bits with 0x10 leftmost: 0x0E sets the three
// middle columns.
struct Glyph {
  char character;
  std::array<std::uint8_t, 7> rows;
};

// Has to hold the characters of the numbers and units that are drawn without a font; one that is
// absent leaves a gap.
constexpr std::array<Glyph, 20> kPixelFont = {{
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'/', {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x10, 0x1E, 0x01, 0x01, 0x1E}},
    {'6', {0x0E, 0x10, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x0E}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'s', {0x00, 0x00, 0x0F, 0x10, 0x0E, 0x01, 0x1E}},
}};

const Glyph* pixel_glyph(char32_t character) {
  // The cast through unsigned char keeps a char with its top bit set from being sign-extended into
  // a huge code point.
  for (const Glyph& glyph : kPixelFont) {
    if (static_cast<char32_t>(static_cast<unsigned char>(glyph.character)) == character) {
      return &glyph;
    }
  }
  return nullptr;
}

// The code points of UTF-8 text; a malformed sequence stands as U+FFFD, so a pen still advances.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  // base::utf8::next moves `i` past what it read, which is what ends the loop.
  for (std::size_t i = 0; i < text.size();) {
    points.push_back(base::utf8::next(text, i));
  }
  return points;
}

long long round_half_away(double value) {
  return static_cast<long long>(std::round(value));
}

// Owns both the library and the face. The const methods still change the face, through its size
// and its one glyph slot, so each public one holds the mutex for its whole run.
class FreeTypeFont final : public StatusFont {
 public:
  FreeTypeFont(FT_Library library, FT_Face face) : library_(library), face_(face) {}
  ~FreeTypeFont() override {
    // The face goes first: closing the library frees its faces too, and the face would then be
    // released twice.
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  FreeTypeFont(const FreeTypeFont&) = delete;
  FreeTypeFont& operator=(const FreeTypeFont&) = delete;

  // Moves along the text just as draw does, with the same kerning, advances and skipped glyphs, so
  // that a text placed by this width ends where expected. Returns 0 if the size cannot be set.
  double text_width(std::string_view text, double size) const override {
    const std::lock_guard lock(mutex_);
    if (!set_size(size)) {
      return 0;
    }
    double width = 0;
    FT_UInt previous = 0;
    for (const char32_t point : code_points(text)) {
      const FT_UInt index = FT_Get_Char_Index(face_, point);
      width += kerning(previous, index, size);
      if (FT_Load_Glyph(face_, index, FT_LOAD_NO_HINTING) == 0) {
        width += advance();
      }
      previous = index;
    }
    return width;
  }

  // The pen keeps its fraction from glyph to glyph and only each glyph's place is rounded, so
  // rounding errors do not add up. A glyph that fails to load is left out and takes no room.
  void draw(RgbaImage& canvas, std::string_view text, double size, double x,
            double baseline) const override {
    const std::lock_guard lock(mutex_);
    if (!set_size(size)) {
      return;
    }
    double pen = x;
    FT_UInt previous = 0;
    for (const char32_t point : code_points(text)) {
      const FT_UInt index = FT_Get_Char_Index(face_, point);
      pen += kerning(previous, index, size);
      previous = index;
      if (FT_Load_Glyph(face_, index, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) {
        continue;
      }
      const FT_GlyphSlot slot = face_->glyph;
      const FT_Bitmap& bitmap = slot->bitmap;
      const long long left = round_half_away(pen) + slot->bitmap_left;
      // The glyph's top row: baseline less its bottom offset less its height.
      const long long top = round_half_away(baseline) - slot->bitmap_top;
      // Other pixel modes do not hold one grey byte per pixel and cannot be read this way; such a
      // glyph stays blank but still advances the pen.
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        for (unsigned row = 0; row < bitmap.rows; ++row) {
          const unsigned char* line = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
          for (unsigned column = 0; column < bitmap.width; ++column) {
            const std::uint8_t value = line[column];
            cover(canvas, left + column, top + row, value);
            // Drawn once more a pixel to the right, which thickens the strokes. text_width does
            // not include this extra column.
            cover(canvas, left + column + 1, top + row, value);
          }
        }
      }
      pen += advance();
    }
  }

 private:
  // FreeType takes the size in 64ths of a point, so 19 becomes 1216. At 72 dots per inch a point
  // is a pixel, which makes `size` pixels per em.
  bool set_size(double size) const {
    return FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72) == 0;
  }
  // The loaded glyph's unhinted advance in pixels.
  double advance() const { return static_cast<double>(face_->glyph->linearHoriAdvance) / 65536.0; }
  // Reads the offset in font units and scales it here, which keeps the fraction: -50 units at size
  // 19 with 1000 units per em are -0.95 pixels. Index 0 stands for the start of the text as well
  // as for a missing glyph, and neither is kerned.
  double kerning(FT_UInt previous, FT_UInt current, double size) const {
    if (previous == 0 || !FT_HAS_KERNING(face_) || face_->units_per_EM == 0) {
      return 0;
    }
    FT_Vector delta{};
    if (FT_Get_Kerning(face_, previous, current, FT_KERNING_UNSCALED, &delta) != 0) {
      return 0;
    }
    return static_cast<double>(delta.x) * size / face_->units_per_EM;
  }

  FT_Library library_;
  FT_Face face_;
  mutable std::mutex mutex_;
};

// The pixel-font arrows as bars: column offset, top row going up, top row going down, height.
struct ArrowBar {
  int dx;
  int up_y;
  int down_y;
  int h;
};
// Bars are two pixels wide, so the arrow covers columns 1 to 8. The down arrow mirrors the up
// arrow: each step away from the tip starts a row lower going up (5, 6, 7, 8) and a row higher
// going down (32, 31, 30, 29).
constexpr std::array<ArrowBar, 8> kArrowBars = {{
    {4, 5, 23, 11},  // the shaft
    {4, 5, 32, 2},   // the tip
    {3, 6, 31, 2},
    {5, 6, 31, 2},
    {2, 7, 30, 2},
    {6, 7, 30, 2},
    {1, 8, 29, 2},
    {7, 8, 29, 2},
}};

// Only the column can be moved; the rows are fixed by the table for the upper and the lower line.
void draw_pixel_arrow(RgbaImage& canvas, int x0, bool up) {
  for (const ArrowBar& bar : kArrowBars) {
    draw_rect(canvas, x0 + bar.dx, up ? bar.up_y : bar.down_y, bar.h);
  }
}

// A shaft 12 pixels long with two arms running 4 pixels out and 4 back from the tip. For y = 2 the
// shaft runs from 5 to 17, with the tip at 5 going up.
void draw_smooth_arrow(RgbaImage& canvas, int x0, int y, bool up) {
  const double ax = x0 + 4;
  const double s = y + 3;
  draw_line_segment(canvas, ax, s, ax, s + 12);
  if (up) {
    draw_line_segment(canvas, ax, s, ax - 4, s + 4);
    draw_line_segment(canvas, ax, s, ax + 4, s + 4);
  } else {
    draw_line_segment(canvas, ax, s + 12, ax - 4, s + 8);
    draw_line_segment(canvas, ax, s + 12, ax + 4, s + 8);
  }
}

}  // namespace

std::span<const std::uint8_t> source_icon() {
  // Made while compiling; the program carries the pixels and hands out a view of them.
  static constexpr auto kArtwork = make_artwork();
  return kArtwork;
}

// Shrinks the artwork by averaging the alpha of each kReduction square block, paints the result
// white inside the margin, and trims the empty columns. The artwork's colours are ignored.
RgbaImage make_brand_icon(std::span<const std::uint8_t> artwork) {
  RgbaImage image = blank(kBrandIconSize, kBrandIconSize);
  constexpr std::uint32_t kReduced = kSourceIconSize / kReduction;
  for (std::uint32_t row = 0; row < kReduced; ++row) {
    for (std::uint32_t column = 0; column < kReduced; ++column) {
      unsigned sum = 0;
      for (std::uint32_t dy = 0; dy < kReduction; ++dy) {
        for (std::uint32_t dx = 0; dx < kReduction; ++dx) {
          const std::size_t at =
              ((row * kReduction + dy) * std::size_t{kSourceIconSize} + column * kReduction + dx) *
              4;
          // Artwork shorter than expected counts as transparent where it ends.
          sum += at + 3 < artwork.size() ? artwork[at + 3] : 0U;
        }
      }
      const unsigned alpha = sum / (kReduction * kReduction);
      if (alpha > 0) {
        const std::size_t at =
            ((row + kBrandMargin) * std::size_t{kBrandIconSize} + column + kBrandMargin) * 4;
        image.pixels[at] = 255;
        image.pixels[at + 1] = 255;
        image.pixels[at + 2] = 255;
        image.pixels[at + 3] = static_cast<std::uint8_t>(alpha);
      }
    }
  }
  return trim_horizontal(image, kBrandIconSize, kBrandIconSize);
}

// Made on the first call and shared from then on; the canvas width and the text position both
// derive from its width.
const RgbaImage& brand_icon() {
  static const RgbaImage icon = make_brand_icon(source_icon());
  return icon;
}

// Cuts to the columns that hold any alpha and centres them in a width that is a multiple of 4,
// with at least two clear columns on each side. `image` must hold width * height pixels. The
// result can be wider than the input.
RgbaImage trim_horizontal(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  std::optional<std::uint32_t> left;
  std::uint32_t right = 0;
  for (std::uint32_t column = 0; column < width; ++column) {
    for (std::uint32_t row = 0; row < height; ++row) {
      if (image.pixels[(std::size_t{row} * width + column) * 4 + 3] != 0) {
        if (!left) {
          left = column;
        }
        right = column + 1;
        break;
      }
    }
  }
  // Nothing is drawn at all, so there are no edges to cut to.
  if (!left) {
    return image;
  }
  const std::uint32_t span = right - *left;
  // A span of 29 gives 32 + 4 = 36 and an offset of 3, which leaves 3 clear columns at the left
  // and 4 at the right; a span of 28 gives 32 and an offset of 2.
  const std::uint32_t new_width = (span + 3) / 4 * 4 + 4;
  RgbaImage trimmed = blank(new_width, height);
  trimmed.template_image = image.template_image;
  const std::uint32_t offset = (new_width - span) / 2;
  for (std::uint32_t row = 0; row < height; ++row) {
    const auto from =
        image.pixels.begin() + static_cast<long>((std::size_t{row} * width + *left) * 4);
    std::copy(
        from, from + static_cast<long>(span) * 4,
        trimmed.pixels.begin() + static_cast<long>((std::size_t{row} * new_width + offset) * 4));
  }
  return trimmed;
}

RgbaImage bitmap_canvas() {
  const RgbaImage& brand = brand_icon();
  RgbaImage canvas = blank(brand.width + kCanvasExtraWidth, kCanvasHeight);
  // The brand icon must not be taller than the canvas, as this unsigned difference would wrap.
  const std::uint32_t top = (kCanvasHeight - brand.height) / 2;
  for (std::uint32_t row = 0; row < brand.height; ++row) {
    const auto from = brand.pixels.begin() + static_cast<long>(std::size_t{row} * brand.width * 4);
    std::copy(from, from + static_cast<long>(brand.width) * 4,
              canvas.pixels.begin() + static_cast<long>(std::size_t{row + top} * canvas.width * 4));
  }
  return canvas;
}

// Turns a template image into one with fixed colours: the white drawing over a dark rim. Images
// that are not templates, or whose buffer does not match their size, come back unchanged. The
// result is no longer a template, so a second pass adds no second rim.
RgbaImage for_untinted_panel(const RgbaImage& image) {
  // One point at two pixels a point; the rim's shade and opacity read against a light panel
  // without darkening a dark one.
  constexpr int kRimRadius = 2;
  constexpr double kRimShade = 0x18;
  constexpr double kRimOpacity = 0.9;
  if (!image.template_image || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return image;
  }
  const auto alpha = [&image](long long x, long long y) -> std::uint8_t {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
      return 0;
    }
    return image
        .pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4 + 3];
  };
  // Written apart from `image`, since the rim search must see the original alphas and not rims
  // already drawn.
  RgbaImage out = image;
  out.template_image = false;
  for (long long y = 0; y < image.height; ++y) {
    for (long long x = 0; x < image.width; ++x) {
      // The rim: the strongest shape pixel within the radius.
      std::uint8_t rim = 0;
      for (int dy = -kRimRadius; dy <= kRimRadius; ++dy) {
        for (int dx = -kRimRadius; dx <= kRimRadius; ++dx) {
          // A disc rather than a square: (2, 0) and (1, 1) are in, (2, 1) is out with 5 > 4.
          if (dx * dx + dy * dy <= kRimRadius * kRimRadius) {
            rim = std::max(rim, alpha(x + dx, y + dy));
          }
        }
      }
      // The white drawing over the dark rim.
      const double front = alpha(x, y) / 255.0;
      // The rim shows only as far as the drawing leaves room. A solid pixel has front 1 and back 0
      // and stays white; an empty one next to a solid one has back 0.9 and takes the shade 0x18.
      const double back = rim / 255.0 * kRimOpacity * (1 - front);
      const double covered = front + back;
      std::uint8_t* pixel =
          &out.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) *
                      4];
      // Also keeps the division by `covered` below from dividing by zero.
      if (covered <= 0) {
        std::fill(pixel, pixel + 4, 0);
        continue;
      }
      // Divided by the coverage because the colour is stored without alpha multiplied in.
      const auto shade =
          static_cast<std::uint8_t>(std::lround((255 * front + kRimShade * back) / covered));
      pixel[0] = shade;
      pixel[1] = shade;
      pixel[2] = shade;
      pixel[3] = static_cast<std::uint8_t>(std::lround(covered * 255));
    }
  }
  return out;
}

// A solid bar two pixels wide and `h` rows high; a height of zero or less draws nothing.
void draw_rect(RgbaImage& canvas, int x, int y, int h) {
  for (int row = y; row < y + h; ++row) {
    cover(canvas, x, row, 255);
    cover(canvas, x + 1, row, 255);
  }
}

// `x` and `y` are the top left corner, not a baseline. Each font pixel becomes a 2 by 2 block, so
// a glyph is 10 wide and 14 high.
void draw_text(RgbaImage& canvas, int x, int y, std::string_view text) {
  long long pen = x;
  for (const char32_t point : code_points(text)) {
    if (const Glyph* glyph = pixel_glyph(point)) {
      for (int row = 0; row < 7; ++row) {
        for (int column = 0; column < 5; ++column) {
          if ((glyph->rows[static_cast<std::size_t>(row)] & (0x10U >> column)) == 0) {
            continue;
          }
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
              cover(canvas, pen + 2 * column + dx, y + 2LL * row + dy, 255);
            }
          }
        }
      }
    }
    // Outside the glyph check, so that an unknown character still takes its cell and the width
    // computed from the character count holds.
    pen += kPenAdvance;
  }
}

// Walks the pixels around the segment, cut to the canvas, and sets each one's alpha by the
// distance from its centre to the segment. If the segment is off the canvas, the ranges are empty
// and nothing is drawn.
void draw_line_segment(RgbaImage& canvas, double x0, double y0, double x1, double y1) {
  const double dx = x1 - x0;
  const double dy = y1 - y0;
  // The floor keeps a segment of no length from dividing by zero; it is drawn as a dot.
  const double length2 = std::max(dx * dx + dy * dy, 1e-14);
  const long long first_x =
      std::max<long long>(0, static_cast<long long>(std::floor(std::min(x0, x1) - kLineHalfWidth)));
  const long long last_x =
      std::min<long long>(static_cast<long long>(canvas.width) - 1,
                          static_cast<long long>(std::ceil(std::max(x0, x1) + kLineHalfWidth)));
  const long long first_y =
      std::max<long long>(0, static_cast<long long>(std::floor(std::min(y0, y1) - kLineHalfWidth)));
  const long long last_y =
      std::min<long long>(static_cast<long long>(canvas.height) - 1,
                          static_cast<long long>(std::ceil(std::max(y0, y1) + kLineHalfWidth)));
  for (long long py = first_y; py <= last_y; ++py) {
    for (long long px = first_x; px <= last_x; ++px) {
      const double cx = static_cast<double>(px) + 0.5;
      const double cy = static_cast<double>(py) + 0.5;
      // The place of the nearest point along the segment, 0 at the start and 1 at the end. The
      // clamp measures pixels beyond an end from that end, which rounds it.
      const double t = std::clamp(((cx - x0) * dx + (cy - y0) * dy) / length2, 0.0, 1.0);
      const double distance = std::hypot(cx - (x0 + t * dx), cy - (y0 + t * dy));
      // A distance of 1.0 gives 127. A vertical line at a whole x has pixel centres 0.5 and 1.5
      // away, so it shows as two solid columns with no fringe.
      const double coverage = std::clamp((kLineHalfWidth - distance) * 255.0, 0.0, 255.0);
      cover(canvas, px, py, static_cast<std::uint8_t>(coverage));
    }
  }
}

// The first candidate that opens wins. Each attempt gets its own library, because the font made
// from it takes over both library and face; after a failed attempt the library is closed here.
// Null means that no font is available.
std::unique_ptr<StatusFont> load_status_font(std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
      return nullptr;
    }
    FT_Face face = nullptr;
    if (FT_New_Face(library, candidate.c_str(), 0, &face) == 0) {
      return std::make_unique<FreeTypeFont>(library, face);
    }
    FT_Done_FreeType(library);
  }
  return nullptr;
}

// In order of preference, as load_status_font stops at the first that opens.
std::vector<std::filesystem::path> status_font_candidates(const std::filesystem::path& root) {
  return {platform::under_root(root, "/System/Library/Fonts/SFNS.ttf"),
          platform::under_root(root, "/System/Library/Fonts/SFNSMono.ttf"),
          platform::under_root(root, "/System/Library/Fonts/Supplemental/Arial Bold.ttf")};
}

// Tried once per run: a failure is kept as well, and callers then go on getting null. The font
// stays owned here.
const StatusFont* status_font() {
  static const std::unique_ptr<StatusFont> font =
      load_status_font(status_font_candidates(platform::build_platform_root()));
  return font.get();
}

void draw_smooth_text(RgbaImage& canvas, const StatusFont& font, std::string_view text, double size,
                      double x, double baseline) {
  font.draw(canvas, text, size, x, baseline);
}

}  // namespace quorvine::traffic_monitor::macos_layout

namespace quorvine::traffic_monitor {

macos_layout::RgbaImage render_macos_tray_icon(std::uint64_t upload, std::uint64_t download) {
  return render_macos_tray_icon(upload, download, macos_layout::status_font());
}

// A null `font` selects the pixel font and the pixel arrows. Numbers end at x0 + 64 and units
// start at x0 + 68, so the units line up however wide the number is.
macos_layout::RgbaImage render_macos_tray_icon(std::uint64_t upload, std::uint64_t download,
                                               const macos_layout::StatusFont* font) {
  constexpr double kNumberSize = 19;
  constexpr double kUnitSize = 16;
  constexpr int kNumberRight = 64;
  constexpr int kUnitLeft = 68;
  macos_layout::RgbaImage canvas = macos_layout::bitmap_canvas();
  const int x0 = static_cast<int>(macos_layout::brand_icon().width) + 4;
  struct Row {
    std::uint64_t rate;
    bool up;
    int y;
    int pixel_y;
  };
  // `y` places the smooth arrow and, 18 lower, the baseline: 20 for upload and 39 for download.
  // `pixel_y` is the top of the pixel text, which fills rows 4 to 17 and 25 to 38.
  for (const Row& row : {Row{upload, true, 2, 4}, Row{download, false, 21, 25}}) {
    const auto text = macos_title::format_rate(row.rate);
    if (font != nullptr) {
      macos_layout::draw_smooth_arrow(canvas, x0, row.y, row.up);
      const double width = font->text_width(text.number, kNumberSize);
      // Rounded to a whole pixel after the width is taken off the right edge.
      const double left =
          static_cast<double>(std::llround(static_cast<double>(x0 + kNumberRight) - width));
      macos_layout::draw_smooth_text(canvas, *font, text.number, kNumberSize, left, row.y + 18);
      macos_layout::draw_smooth_text(canvas, *font, text.short_unit, kUnitSize, x0 + kUnitLeft,
                                     row.y + 18);
    } else {
      macos_layout::draw_pixel_arrow(canvas, x0, row.up);
      const int characters = static_cast<int>(macos_layout::code_points(text.number).size());
      // The last character's gap is taken off: 4 characters are 46 wide and start at x0 + 18.
      // Empty text would give -2, hence the floor at 0.
      const int width = std::max(12 * characters - 2, 0);
      macos_layout::draw_text(canvas, x0 + kNumberRight - width, row.pixel_y, text.number);
      macos_layout::draw_text(canvas, x0 + kUnitLeft, row.pixel_y, text.short_unit);
    }
  }
  // The canvas starts out as no template; for_untinted_panel acts only on images that carry this
  // flag.
  canvas.template_image = true;
  return canvas;
}

}  // namespace quorvine::traffic_monitor
