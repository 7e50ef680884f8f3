/*
 * Runs sanitize on a table of inputs with exact expected outputs, then checks its length limits
 * and its use from several threads at once. Together the cases fix the order of its steps: invalid
 * bytes are decoded, the text is cut to 4096 characters, controls and format characters go, then
 * addresses, credentials and home paths are replaced in that order, and the result is cut to 640
 * characters. Swapping two of these steps changes an expected text below.
 */
#include "store/app_log.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf8.hpp"

namespace quorvine::app_log {
namespace {

using namespace std::string_literals;

// Counts units and not bytes: 700 times a three-byte character gives 700 characters in 2100 bytes.
// Zero times gives an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

// The texts are std::string and not C strings, because some inputs hold a NUL in the middle.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

// An input with a NUL needs the s suffix, as a plain literal would end there on its way into
// std::string. After \x the compiler takes all hex digits that follow, so the character behind
// such an escape must not be one.
std::vector<Case> cases() {
  // One row traced: in /home/u/token="x" y the credential token="x is replaced first, up to the
  // closing quote. The path then runs over that placeholder to the same quote, which leaves the
  // path placeholder, the quote and y. With paths first, the match would stop at the opening quote
  // and x would remain.
  return {
      {"empty", "", ""},
      {"url up to white space", "see https://example.com/a?b=1#frag done", "see [地址已隐藏] done"},
      {"url ends at ideographic space", "https://example.com/路径\u3000后续",
       "[地址已隐藏]\u3000后续"},
      {"url runs on over a dropped next line", "https://a.example/x\u0085tail", "[地址已隐藏]"},
      {"upper-case https", "HTTPS://EXAMPLE.COM/X y", "[地址已隐藏] y"},
      {"upper-case socks5h", "proxy SOCKS5H://user:pw@host:1080", "proxy [地址已隐藏]"},
      {"socks5", "socks5://h:1 z", "[地址已隐藏] z"},
      {"ftp untouched", "ftp://example.com/file", "ftp://example.com/file"},
      {"url holding a home path and a token", "https://x.example/Users/al/?token=abc",
       "[地址已隐藏]"},
      {"addresses hidden before credentials", "https://a.example/?token= abc", "[地址已隐藏] abc"},
      {"credentials hidden before paths", R"(/home/u/token="x" y)", R"([本地路径已隐藏]" y)"},
      {"authorization bearer", "Authorization: Bearer abc", "[凭据已隐藏]"},
      {"authorization basic", "authorization=basic xyz", "[凭据已隐藏]"},
      {"authorization token", "Authorization: Token t", "[凭据已隐藏]"},
      {"authorization scheme without value", "Authorization: Bearer", "[凭据已隐藏]"},
      {"bearer alone", "Bearer abc.def rest", "[凭据已隐藏] rest"},
      {"bearer after em space", "bearer\u2003abc", "[凭据已隐藏]"},
      {"key word inside a word", "myToken=abc", "my[凭据已隐藏]"},
      {"quoted json key", R"({"api_key": "abc", "x": 1})", R"({"[凭据已隐藏]", "x": 1})"},
      {"value ends at comma", "password = hunter2, next", "[凭据已隐藏], next"},
      {"value ends at no-break space", "secret=abc\u00A0rest", "[凭据已隐藏]\u00A0rest"},
      {"sk key upper case", "SK-ABC_def-1 end", "[凭据已隐藏] end"},
      {"sk inside a word", "disk-image", "di[凭据已隐藏]"},
      {"users path to end of text, line breaks dropped first",
       "/Users/alice/My Files/a.txt and more\nnext line", "[本地路径已隐藏]"},
      {"users path ends at quote on the next line", "/Users/al/x\n\"after",
       "[本地路径已隐藏]\"after"},
      {"home path ends at quote", R"(open "/home/bob/x.yaml" now)",
       R"(open "[本地路径已隐藏]" now)"},
      {"drive path ends at angle bracket", R"(<C:\Users\bob\cfg> ok)", "<[本地路径已隐藏]> ok"},
      {"drive letter with slash untouched", "C:/Program Files/x", "C:/Program Files/x"},
      {"drive path after an equals sign", R"(path=D:\data\x y)", "path=[本地路径已隐藏]"},
      // A word's last letter before ":\" is no drive: a kernel's escaped line break stays.
      {"escaped line break after a word", R"(yaml: unmarshal errors:\n  line 3: bad)",
       R"(yaml: unmarshal errors:\n  line 3: bad)"},
      {"system paths untouched", "/Library/Caches/x /private/var/y /tmp/z",
       "/Library/Caches/x /private/var/y /tmp/z"},
      {"lowercase users untouched", "/users/alice/x", "/users/alice/x"},
      {"lines joined", "first line\r\nsecond", "first linesecond"},
      {"tab removed", "a\tb", "ab"},
      {"controls dropped, no-break space kept", "a\0b\x7F c\u0085d\u009Fe\u00A0f"s,
       "ab cde\u00A0f"},
      // Controls inside a secret are dropped before the patterns, never after.
      {"nul inside a key word", "pass\0word=hunter2"s, "[凭据已隐藏]"},
      {"line feed inside an sk key", "sk\n-abcdef", "[凭据已隐藏]"},
      {"tab inside bearer", "bea\trer abc", "[凭据已隐藏]"},
      {"c1 control inside a scheme", "htt\u0080ps://a.example/q rest", "[地址已隐藏] rest"},
      {"carriage return inside a home path", "/ho\rme/alice/x", "[本地路径已隐藏]"},
      // Format characters (zero-width, soft hyphen, bidi, tags) are invisible and dropped too.
      {"zero-width space inside a key word", "pass\u200bword=hunter2", "[凭据已隐藏]"},
      {"soft hyphen inside a key word", "pass\u00adword=hunter2 ok", "[凭据已隐藏] ok"},
      {"zero-width space inside an sk key", "sk\u200b-abcdef", "[凭据已隐藏]"},
      {"joiner inside bearer", "bea\u200drer abc", "[凭据已隐藏]"},
      {"byte-order mark inside a scheme", "ht\ufefftps://a.example/q rest", "[地址已隐藏] rest"},
      {"bidi override inside a home path", "/ho\u202eme/alice/x", "[本地路径已隐藏]"},
      {"tag character inside a key word", "tok\U000E0020en=x", "[凭据已隐藏]"},
      {"format characters dropped, combining marks kept", "a\u200bb\u2060c e\u0301", "abc e\u0301"},
      {"cut to 640 characters", repeat("汉", 700), repeat("汉", 640)},
      {"placeholders count as characters", repeat("x", 630) + " https://a.example/",
       repeat("x", 630) + " [地址已隐藏]"},
      {"invalid bytes decoded lossily", "\xFF\xFEhttps://a.example/\xC3 x",
       "\uFFFD\uFFFD[地址已隐藏] x"},
      {"each invalid byte counts as one character", repeat("\xFF", 700), repeat("\uFFFD", 640)},
  };
}

TEST(AppLogSanitize, HidesAndFlattens) {
  for (const Case& c : cases()) {
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(sanitize(c.input), c.expected) << c.name;
  }
}

TEST(AppLogSanitize, DropsEverythingAfterTheFirst4096Characters) {
  // Mostly line feeds, so that only the cut before matching keeps the address out of the result.
  const std::string head = repeat("\n", 4094) + "ab";
  // The address has 21 characters, so 883 letters follow it: 4096 + 21 + 883 = 5000.
  const std::string input = head + "https://late.example/" + repeat("c", 5000 - 4096 - 21);
  // Guards the sum above; if the head were not exactly 4096 characters, the address would not
  // start right at the cut.
  ASSERT_EQ(base::utf8::count(input), 5000U);
  // The 4094 line feeds use up the limit although they are dropped later. If they were dropped
  // before the cut, the address would move up and its placeholder would follow "ab".
  EXPECT_EQ(sanitize(input), "ab");

  // Here too 4096 + 23 + 881 makes 5000 characters, but nothing is dropped from the kept part, so
  // the second limit of 640 decides the result.
  const std::string wide = repeat("汉", 4096) + " https://late.example/ " + repeat("c", 881);
  EXPECT_EQ(sanitize(wide), repeat("汉", 640));
}

TEST(AppLogSanitize, ConcurrentFirstUseAgrees) {
  // Holds one match of each kind, so every thread goes through all three replacements.
  const std::string input = "token=abc https://a.example/ /home/u/x";
  const std::string expected = "[凭据已隐藏] [地址已隐藏] [本地路径已隐藏]";
  constexpr int kThreads = 8;
  // Sized before the threads start: each writes its own element and the vector does not grow, so
  // no lock is needed.
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it; the input is shared and
    // just read.
    threads.emplace_back([&results, &input, i] { results[i] = sanitize(input); });
  }
  for (std::thread& thread : threads) {
    // Must come before the results are read, and before the vector goes, since destroying a thread
    // that is still joinable ends the process.
    thread.join();
  }
  for (const std::string& result : results) {
    EXPECT_EQ(result, expected);
  }
}

}  // namespace
}  // namespace quorvine::app_log
