/*
 * Pins down which strings parse_version accepts, what it reports for the others, and how the
 * resulting Version values are ordered. The table test runs each string through the parser and
 * checks either the numbers or the exact message and code of the error. The second test compares
 * parsed versions in pairs.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvine::app_update {
namespace {

constexpr std::string_view kNotStrict = "版本号必须是严格的 X.Y.Z 稳定版本";

TEST(ParseVersion, StrictFormsOnly) {
  struct Case {
    std::string text;
    std::optional<Version> version;
    std::string_view error;
  };
  // Two rows sit on either side of the 64-bit limit: 18446744073709551615 is 2^64 - 1 and must
  // parse, while one more must give the range error instead of wrapping to 0.
  const Case cases[] = {
      {"0.7.54", Version{0, 7, 54}, ""},
      {"0.0.0", Version{0, 0, 0}, ""},
      {"10.20.30", Version{10, 20, 30}, ""},
      {"18446744073709551615.0.1", Version{18446744073709551615ULL, 0, 1}, ""},
      {"18446744073709551616.0.1", std::nullopt, "版本号超出范围"},
      {"1.2.99999999999999999999", std::nullopt, "版本号超出范围"},
      {"v0.7.55", std::nullopt, kNotStrict},
      {"0.7", std::nullopt, kNotStrict},
      {"0.7.5.1", std::nullopt, kNotStrict},
      {"01.2.3", std::nullopt, kNotStrict},
      {"1.02.3", std::nullopt, kNotStrict},
      {"1..3", std::nullopt, kNotStrict},
      {"1.2.", std::nullopt, kNotStrict},
      {"", std::nullopt, kNotStrict},
      {"+1.2.3", std::nullopt, kNotStrict},
      {"-1.2.3", std::nullopt, kNotStrict},
      {" 1.2.3", std::nullopt, kNotStrict},
      {"1.2.3 ", std::nullopt, kNotStrict},
      {"1.2.3-beta.1", std::nullopt, kNotStrict},
      {"1.2.3+build", std::nullopt, kNotStrict},
      {"１.2.3", std::nullopt, kNotStrict},  // full-width digit
  };
  for (const Case& c : cases) {
    const auto parsed = parse_version(c.text);
    if (c.version) {
      // A failed ASSERT leaves the test at once, so the dereference below is not reached with an
      // error result.
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().display();
      EXPECT_EQ(*parsed, *c.version) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().text(), c.error) << c.text;
      EXPECT_EQ(parsed.error().code(), "UPDATE_ERROR") << c.text;
    }
  }
}

TEST(ParseVersion, ComparesAsTuples) {
  EXPECT_LT(*parse_version("0.7.54"), *parse_version("0.7.55"));
  EXPECT_LT(*parse_version("0.7.99"), *parse_version("0.8.0"));
  EXPECT_LT(*parse_version("0.99.99"), *parse_version("1.0.0"));
  EXPECT_LT(*parse_version("0.7.9"), *parse_version("0.7.10"));  // numbers, not text
  EXPECT_EQ(*parse_version("0.7.54"), (Version{0, 7, 54}));
}

}  // namespace
}  // namespace quorvine::app_update
