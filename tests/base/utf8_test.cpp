/*
 * Checks UTF-8 validation, lossy decoding, stepping, encoding, counting, cutting, trimming and
 * classification against tables of exact byte strings. Most tests walk a case table and stream the
 * offending input into the failure message, so one bad row does not hide the others. Invalid input
 * follows one rule throughout: a sequence cut short is one unit, while bytes that could not begin
 * a valid sequence together are separate units. Repair, counting and cutting must agree on that
 * split.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvine::base::utf8 {
namespace {

// Spells test text with one marker character per non-ASCII scalar value.
std::string expand(std::string_view pattern) {
  // The pattern is read byte by byte, and bytes that are not markers are copied unchanged, so a
  // pattern may mix markers with raw UTF-8 such as "~\xC3\xA9". The marker letters themselves can
  // therefore not appear as literal text.
  std::string out;
  for (const char c : pattern) {
    switch (c) {
      case '~':
        out += "\xEF\xBF\xBD";  // U+FFFD
        break;
      case 'N':
        out += "\xC2\x85";  // U+0085 next line
        break;
      case 'B':
        out += "\xC2\xA0";  // U+00A0 no-break space
        break;
      case 'H':
        out += "\xE2\x80\x8A";  // U+200A hair space
        break;
      case 'Z':
        out += "\xE2\x80\x8B";  // U+200B zero width space, not White_Space
        break;
      case 'P':
        out += "\xE2\x80\xAF";  // U+202F narrow no-break space
        break;
      case 'I':
        out += "\xE3\x80\x80";  // U+3000 ideographic space
        break;
      default:
        out += c;
    }
  }
  return out;
}

TEST(Utf8, ValidatesAndRepairsByteSequences) {
  struct Case {
    std::string bytes;
    bool valid;
    // Left empty in valid rows, where the comparison uses the input itself.
    std::string_view lossy;  // for ill-formed input; '~' stands for U+FFFD
  };
  // The number of '~' shows where a sequence breaks. E0 80 AF gives three, because 80 may not
  // follow E0 and so all three bytes stand alone. E2 82 gives one, because it is the proper start
  // of a three-byte sequence. The row with an embedded NUL passes its length, since a plain
  // literal would end at the NUL.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain ascii", true, ""},
      {std::string("a\0b", 3), true, ""},
      {"h\xC3\xA9", true, ""},         // U+00E9
      {"\xDF\xBF", true, ""},          // U+07FF
      {"\xE0\xA0\x80", true, ""},      // U+0800
      {"\xE2\x82\xAC", true, ""},      // U+20AC
      {"\xED\x9F\xBF", true, ""},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true, ""},      // U+E000, just above them
      {"\xEF\xBF\xBD", true, ""},      // a real U+FFFD in the input
      {"\xF0\x90\x80\x80", true, ""},  // U+10000
      {"\xF0\x9F\x98\x80", true, ""},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true, ""},  // U+10FFFF
      // Overlong forms.
      {"\xC0\xAF", false, "~~"},
      {"\xC1\xBF", false, "~~"},
      {"\xE0\x80\xAF", false, "~~~"},
      {"\xE0\x9F\xBF", false, "~~~"},
      {"\xF0\x8F\xBF\xBF", false, "~~~~"},
      // Surrogates, alone and as an encoded pair.
      {"\xED\xA0\x80", false, "~~~"},
      {"\xED\xBF\xBF", false, "~~~"},
      {"\xED\xA0\xBD\xED\xB8\x80", false, "~~~~~~"},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", false, "~~~~"},
      {"\xF5\x80\x80\x80", false, "~~~~"},
      {"\xF7\xBF\xBF\xBF", false, "~~~~"},
      // Bytes that never occur, and stray continuation bytes.
      {"\xFE", false, "~"},
      {"\xFFx", false, "~x"},
      {"\x80", false, "~"},
      {"x\xBF\xBFy", false, "x~~y"},
      // Truncated sequences: one replacement for the whole started sequence.
      {"\xC3", false, "~"},
      {"\xE2\x82", false, "~"},
      {"x\xF0\x9F\x98", false, "x~"},
      {"\xF0\x9F\x98x", false, "~x"},
      {"\xE2\x82\xC3\xA9", false, "~\xC3\xA9"},
      {"\xF0\x9F\xE2\x82\xAC", false, "~\xE2\x82\xAC"},
      {"\xE2\x82\xACx\xC3(", false, "\xE2\x82\xACx~("},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid(c.bytes), c.valid) << shown;
    // Valid input must come back byte for byte, including a U+FFFD that was already in it.
    EXPECT_EQ(decode_lossy(c.bytes), c.valid ? c.bytes : expand(c.lossy)) << shown;
  }
}

TEST(Utf8, NextDecodesScalarsAndAdvancesPastThem) {
  // The ends add up the encoded lengths: 1, then 1+2=3, 3+3=6 and 6+4=10. The text closes with the
  // cut sequence E2 82, which yields one kReplacement and moves the position over both bytes to
  // 12.
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1}, {U'\u00E9', 3}, {U'\u20AC', 6}, {U'\U0001F600', 10}, {kReplacement, 12}};
  std::size_t pos = 0;
  for (const auto& [scalar, end] : expected) {
    // This call moves pos, so it has to run before the check of pos below, and pos carries over
    // from one scalar to the next.
    EXPECT_EQ(next(text, pos), scalar);
    EXPECT_EQ(pos, end);
  }
}

TEST(Utf8, AppendEncodesAtEachLengthBoundary) {
  struct Case {
    char32_t scalar;
    std::string_view bytes;
  };
  // Rows sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000.
  // Surrogates and values above 10FFFF have no encoding and come out as U+FFFD. The NUL row gives
  // its length explicitly, because a view made from the bare literal would be empty.
  const std::vector<Case> cases = {
      {U'\0', std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the bytes are added behind existing text and do
    // not replace it.
    std::string out = "x";
    append(out, c.scalar);
    std::string expected = "x";
    expected += c.bytes;
    // The cast prints a number; C++20 deletes streaming of char32_t to a narrow stream.
    EXPECT_EQ(out, expected) << static_cast<unsigned>(c.scalar);
  }
}

TEST(Utf8, CountsAndCutsByScalarNotByByte) {
  // Eleven bytes, 1+2+3+4+1, but five scalars, so a byte count would fail the check below.
  const std::string_view text = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!";  // h é € 😀 !
  EXPECT_EQ(count(""), 0U);
  EXPECT_EQ(count(text), 5U);
  EXPECT_EQ(count("\xE2\x82x\xFF"), 3U);  // each ill-formed part counts as one

  struct Case {
    std::size_t max_scalars;
    std::string_view expected;
  };
  // A limit of zero gives an empty result, and a limit beyond the five scalars gives the whole
  // text.
  const std::vector<Case> cases = {
      {0, ""},
      {1, "h"},
      {2, "h\xC3\xA9"},
      {3, "h\xC3\xA9\xE2\x82\xAC"},
      {4, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {5, text},
      {100, text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefix(text, c.max_scalars), c.expected) << c.max_scalars;
  }
  // The broken E2 82 uses up one of the two scalars and x the other. The cut keeps the broken
  // bytes as they are and does not turn them into U+FFFD.
  EXPECT_EQ(prefix("\xE2\x82xy", 2), "\xE2\x82x");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  // Patterns for expand().
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    std::string_view start_trimmed;
    std::string_view end_trimmed;
  };
  // Z, the zero width space, stops trimming like a letter: " Z " loses only its plain spaces.
  // White space between other characters stays, and text made wholly of white space becomes empty
  // from either end.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {" x y ", "x y", "x y ", " x y"},
      {"IxI", "x", "xI", "Ix"},
      {"NxB", "x", "xB", "Nx"},
      {"HxP", "x", "xP", "Hx"},
      {"BNI H", "", "", ""},
      {"ZxZ", "ZxZ", "ZxZ", "ZxZ"},
      {" Z ", "Z", "Z ", " Z"},
      {"x I y", "x I y", "x I y", "x I y"},
  };
  for (const Case& c : cases) {
    const std::string text = expand(c.text);
    EXPECT_EQ(trim(text), expand(c.trimmed)) << c.text;
    EXPECT_EQ(trim_start(text), expand(c.start_trimmed)) << c.text;
    EXPECT_EQ(trim_end(text), expand(c.end_trimmed)) << c.text;
  }
  // A broken sequence is not white space, even when it starts like one.
  EXPECT_EQ(trim(" \xE3\x80"), "\xE3\x80");
  // C2 also starts U+0085 and U+00A0, but here no continuation byte follows it. It ends the
  // trimming at once, so the space behind it stays.
  EXPECT_EQ(trim("\xC2 x"), "\xC2 x");
}

TEST(Utf8, ClassifiesWhiteSpaceControlsAndFormatCharacters) {
  struct Case {
    char32_t scalar;
    bool white_space;
    bool control;
    bool format;
  };
  // The classes may overlap: tab, carriage return and U+0085 are both white space and control.
  // Many rows are neighbours across a border, such as 200A, which is white space, and 200B, which
  // is a format character.
  const std::vector<Case> cases = {
      {0x00, false, true, false},    {0x09, true, true, false},
      {0x0D, true, true, false},     {0x0E, false, true, false},
      {0x1F, false, true, false},    {0x20, true, false, false},
      {0x7E, false, false, false},   {0x7F, false, true, false},
      {0x85, true, true, false},     {0x9F, false, true, false},
      {0xA0, true, false, false},    {0xAC, false, false, false},
      {0xAD, false, false, true},    {0x301, false, false, false},
      {0x600, false, false, true},   {0x1680, true, false, false},
      {0x180E, false, false, true},  {0x1FFF, false, false, false},
      {0x2000, true, false, false},  {0x200A, true, false, false},
      {0x200B, false, false, true},  {0x200D, false, false, true},
      {0x2028, true, false, false},  {0x2029, true, false, false},
      {0x202E, false, false, true},  {0x202F, true, false, false},
      {0x205F, true, false, false},  {0x3000, true, false, false},
      {0xFEFF, false, false, true},  {kReplacement, false, false, false},
      {0xE0001, false, false, true}, {0xE0100, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_white_space(c.scalar), c.white_space)
        << std::hex << static_cast<unsigned>(c.scalar);
    EXPECT_EQ(is_control(c.scalar), c.control) << std::hex << static_cast<unsigned>(c.scalar);
    EXPECT_EQ(is_format(c.scalar), c.format) << std::hex << static_cast<unsigned>(c.scalar);
  }
}

}  // namespace
}  // namespace quorvine::base::utf8
