// The one line that explains a refused configuration, and the first non-blank line.

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "kernel/runtime_process.hpp"

namespace quorvine::runtime {
namespace {

TEST(ValidationDiagnostic, ChoosesTheLineThatExplains) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {"fatal then noise", "a\nlevel=fatal msg=\"boom\"\nnoise 1\nnoise 2\n",
       "level=fatal msg=\"boom\""},
      {"several errors: the last", "level=error one\nx\nLEVEL=ERROR two\r\ny\n", "LEVEL=ERROR two"},
      {"error: marker", "parse error: bad\nfine\n", "parse error: bad"},
      {"no marker: last non-blank, untrimmed", "first\n  last one  \n \n\n", "  last one  "},
      {"empty", "", "配置校验失败"},
      {"blank", " \n\t\n", "配置校验失败"},
      {"query redacted", "level=error url=https://s.test/p?token=x&a=b end",
       "level=error url=https://s.test/p?[REDACTED] end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validation_diagnostic(c.output), c.expected) << c.name;
  }
}

TEST(ValidationDiagnostic, CutsAt2048BytesOnACharacterBoundary) {
  // "level=error " is 12 bytes; each "é" two, so byte 2048 falls inside a character.
  std::string line = "level=error x";
  for (int i = 0; i < 1500; ++i) {
    line += "\xC3\xA9";
  }
  const std::string diagnostic = validation_diagnostic(line);
  EXPECT_EQ(diagnostic.size(), 2047U);
  EXPECT_TRUE(base::utf8::is_valid(diagnostic));
  EXPECT_TRUE(line.starts_with(diagnostic));
}

TEST(FirstNonEmptyLine, SkipsBlankLinesAndTrims) {
  EXPECT_EQ(first_non_empty_line("\n\r\n  Mihomo Meta v1  \nnext"), "Mihomo Meta v1");
  EXPECT_EQ(first_non_empty_line("\xE3\x80\x80\n \n"), std::nullopt);
  EXPECT_EQ(first_non_empty_line(""), std::nullopt);
}

}  // namespace
}  // namespace quorvine::runtime
