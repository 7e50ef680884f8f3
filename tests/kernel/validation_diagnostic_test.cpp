// The one line that explains a refused configuration, and the first non-blank line.

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "kernel/runtime_process.hpp"

namespace quorvine::runtime {
namespace {

// Pins down how raw kernel output becomes the text that explains a refusal. In these cases a fatal
// line wins over the noise after it, the last of several error lines is taken, and without a
// marker the last non-blank line is. The chosen line loses its logger's wrapper and its URL
// queries and is cut to a bounded size. Output with nothing in it gives a fixed text, so the
// result is not empty. A second helper takes the first non-blank line instead, trimmed.
TEST(ValidationDiagnostic, ChoosesTheLineThatExplains) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {"fatal then noise", "a\nlevel=fatal msg=\"boom\"\nnoise 1\nnoise 2\n", "boom"},
      {"several errors: the last", "level=error one\nx\nLEVEL=ERROR two\r\ny\n", "LEVEL=ERROR two"},
      {"the logger's message, its line breaks one space",
       "time=\"2026-09-12T13:35:26+08:00\" level=error msg=\"proxy 0: yaml: unmarshal "
       "errors:\\n  line 3: cannot unmarshal !!str `8443` into int\"\nconfiguration file "
       "/abs/config.yaml test failed\n",
       "proxy 0: yaml: unmarshal errors: line 3: cannot unmarshal !!str `8443` into int"},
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

TEST(KernelMessage, TakesTheLoggersWrapperOff) {
  // The message is what follows msg= after a level on the same line, with its escapes decoded, so
  // \x41 comes out as A. A line break and the indentation behind it become one space, while a tab
  // stays. A quoted message that is empty or never closed gives back the whole line, as does msg=
  // standing before the level.
  const std::pair<std::string, std::string> cases[] = {
      {R"(time="t" level=error msg="a \"quoted\" word\\ and \u4e2d\x41\tend")",
       "a \"quoted\" word\\ and \u4e2dA\tend"},
      {R"(time="t" level=fatal msg="Parse config error: invalid mode")",
       "Parse config error: invalid mode"},
      {R"(time="t" level=warning msg=bare)", "bare"},
      {R"(time="t" level=error msg="lines\n\n    joined")", "lines joined"},
      // Not the logger's line: as it came.
      {R"(level=error msg="never closed)", R"(level=error msg="never closed)"},
      {R"(time="t" level=error msg="")", R"(time="t" level=error msg="")"},
      {"parse error: x msg=\"y\"", "parse error: x msg=\"y\""},
      {R"(level=error xmsg="y")", R"(level=error xmsg="y")"},
      {R"(msg="early" level=error)", R"(msg="early" level=error)"},
  };
  for (const auto& [line, message] : cases) {
    EXPECT_EQ(kernel_message(line), message) << line;
  }
}

TEST(ValidationDiagnostic, CutsAt2048BytesOnACharacterBoundary) {
  // "level=error " is 12 bytes; each "é" two, so byte 2048 falls inside a character.
  std::string line = "level=error x";
  for (int i = 0; i < 1500; ++i) {
    line += "\xC3\xA9";
  }
  const std::string diagnostic = validation_diagnostic(line);
  // 13 bytes of ASCII and 1017 two-byte characters make 2047. The next character would need bytes
  // 2048 and 2049, so it is dropped whole.
  EXPECT_EQ(diagnostic.size(), 2047U);
  EXPECT_TRUE(base::utf8::is_valid(diagnostic));
  EXPECT_TRUE(line.starts_with(diagnostic));
}

TEST(FirstNonEmptyLine, SkipsBlankLinesAndTrims) {
  EXPECT_EQ(first_non_empty_line("\n\r\n  Mihomo Meta v1  \nnext"), "Mihomo Meta v1");
  // The first three bytes are U+3000, the ideographic space, which counts as blank too.
  EXPECT_EQ(first_non_empty_line("\xE3\x80\x80\n \n"), std::nullopt);
  EXPECT_EQ(first_non_empty_line(""), std::nullopt);
}

}  // namespace
}  // namespace quorvine::runtime
