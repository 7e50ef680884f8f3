/*
 * Pins down how JSON is read and written: number layout and kind, error wording with its position,
 * the nesting limit, escapes and the repair of invalid UTF-8. parse returns whether it succeeded
 * and fills either the value or the error text, so its result is checked before either is used.
 * The number layout test sends formatted text back through parse, which ties writer and reader
 * together.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quorvine::base::json {
namespace {

TEST(FormatDouble, ShortestRoundTripInStoredLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation runs from 1e-5 up to 1e15; 1e-6 and 1e16 already switch to an exponent. Whole
  // values keep ".0", without which they would read back as integers. NaN and infinity have no
  // JSON form and become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
    // Non-finite values were written as null, which cannot be read back as a double.
    if (std::isfinite(c.value)) {
      Value read;
      std::string error;
      ASSERT_TRUE(parse(c.text, read, error)) << error;
      // The comparison is exact, but -0.0 equals 0.0, so only the text check above pins the sign
      // of zero.
      EXPECT_EQ(read.get<double>(), c.value) << c.text;
    }
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::value_t type;
  };
  // The limits are those of 64-bit integers: 2^64 - 1 stays unsigned and one more becomes a
  // double; -2^63 stays signed and one less becomes a double. "-0" is a double because an integer
  // would lose the sign. 1e-400 is too small for a double but is still accepted.
  const Case cases[] = {
      {"0", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"-9223372036854775809", Value::value_t::number_float},
      {"-0", Value::value_t::number_float},
      {"1.0", Value::value_t::number_float},
      {"1e-400", Value::value_t::number_float},
  };
  for (const Case& c : cases) {
    Value read;
    std::string error;
    ASSERT_TRUE(parse(c.text, read, error)) << c.text << ": " << error;
    EXPECT_EQ(read.type(), c.type) << c.text;
  }
}

TEST(JsonParse, SyntaxErrorsNameWhatAndWhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and restart on each line, so in "[1 2]" the 2 is at column 4. When the
  // input ends too early, the column is that of the last character, hence 0 for empty text.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
  };
  for (const Case& c : cases) {
    Value read;
    std::string error;
    EXPECT_FALSE(parse(c.text, read, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(JsonParse, DeepNestingIsRefused) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  Value read;
  std::string error;
  EXPECT_FALSE(parse(deep, read, error));
  // The 129th bracket is refused on the way down, before a closing bracket is reached.
  EXPECT_EQ(error, "recursion limit exceeded at line 1 column 129");
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(fine, read, error)) << error;
}

TEST(JsonParse, EscapesAndSurrogatePairsDecode) {
  Value read;
  std::string error;
  // The raw string hands the backslashes to the parser untouched. The pair d83d, de00 combines to
  // 0x10000 + 0xF400 + 0x200 = U+1F600, which takes four UTF-8 bytes.
  ASSERT_TRUE(parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", read, error)) << error;
  EXPECT_EQ(read.get<std::string>(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonWrite, PrettyAndCompactLayouts) {
  Value value;
  std::string error;
  ASSERT_TRUE(parse(R"({"b":[1,{"c":null}],"a":{},"e":[],"s":"汉\u0001\n\"","f":-1.5,"t":true})",
                    value, error))
      << error;
  // Keys come out in input order, not sorted, and empty containers stay on one line. Text beyond
  // ASCII is written as is, while the control character is escaped.
  EXPECT_EQ(write_pretty(value),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"e\": [],\n"
            "  \"s\": \"汉\\u0001\\n\\\"\",\n"
            "  \"f\": -1.5,\n"
            "  \"t\": true\n"
            "}");
  // The compact form equals the parsed text, so this is a round trip as well.
  EXPECT_EQ(write_compact(value),
            R"({"b":[1,{"c":null}],"a":{},"e":[],"s":"汉\u0001\n\"","f":-1.5,"t":true})");
}

TEST(JsonWrite, InvalidUtf8IsRepairedNotPassedThrough) {
  // Byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD. The literal is split because a b
  // directly after \xFF would be read as another hex digit.
  EXPECT_EQ(write_compact(Value("a\xFF"
                                "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace quorvine::base::json
