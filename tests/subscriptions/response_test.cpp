/*
 * Table-driven checks of the three functions that judge a provider's answer: the look at the body
 * text, the reading of the usage header and the wait before a retry. Each test lists inputs beside
 * the exact result expected, walks the table and labels a failure with the row it came from, so a
 * new rule is covered by adding a row. Nothing goes over a network, and the retry test passes in a
 * clock set to a fixed instant, so that date differences come out exact.
 */
#include "subscriptions/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvine::subscription {
namespace {

using namespace std::chrono_literals;
using base::http::Headers;

// A text that does not parse says where, as a line of the text downloaded (the marks and white
// space skipped before it counted) with the reader's reason; a text that parses into anything but a
// mapping has nothing more to say.
TEST(SubscriptionResponse, ContentCheckTellsWebPagesAndNonMappingsApart) {
  struct Case {
    std::string text;
    // Empty means the text must be accepted. On a refusal `details` is compared as well, so a row
    // that leaves it out demands that the error carries none.
    std::optional<std::string_view> refusal;
    std::optional<std::string> details = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF\n\n  <!DOCTYPE HTML><html></html>", kWebPage},
      {"<html lang=\"zh\">", kWebPage},
      {"\u3000<HEAD><title>x</title>", kWebPage},
      {"proxies: []\n", std::nullopt},
      {"note: html\nproxies: []\n", std::nullopt},
      {"!!map {proxies: []}", std::nullopt},
      {"\xEF\xBB\xBFport: 7890\n", std::nullopt},
      {"- one\n", kNotYaml},
      {"hello", kNotYaml},
      {"  \n\t\n", kNotYaml},
      {"proxies: [\n", kNotYaml,
       "YAML 第 2 行解析失败：did not find expected node content, while parsing a flow node"},
      {"\xEF\xBB\xBF\n\r\n\u3000\nmode: rule\n\tproxies: []\n", kNotYaml,
       "YAML 第 5 行解析失败：found a tab character that violates indentation, while scanning a "
       "plain scalar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Status checked = validate_content(c.text);
    if (!c.refusal) {
      EXPECT_TRUE(checked.ok());
    } else {
      // A text wrongly accepted has no error to read, so the test stops here instead of going on
      // to error().
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().kind(), AppError::Kind::Subscription);
      EXPECT_EQ(checked.error().text(), *c.refusal);
      EXPECT_EQ(checked.error().details(), c.details);
    }
  }
}

TEST(SubscriptionResponse, UsageHeaderKeepsOnlyWellFormedSingleFields) {
  using U = models::SubscriptionUsage;
  struct Case {
    const char* name;
    Headers headers;
    std::optional<U> usage;
  };
  // The values of U stand for upload, download, total and expire in that order. A bad item loses
  // only its own value, and a repeated key loses it even when both values agree; a header sent
  // twice, holding a byte outside ASCII or too long gives no usage at all. 9007199254740992 is
  // 2^53, one above the limit, and 253402300800 is the first second of the year 10000.
  const std::vector<Case> cases = {
      {"all four",
       {{"Subscription-Userinfo", "upload=1; download=2; total=3; expire=1700000000"}},
       U{1, 2, 3, 1700000000}},
      {"cases and spaces",
       {{"subscription-userinfo", " UPLOAD = 5 ;Download=6 "}},
       U{5, 6, std::nullopt, std::nullopt}},
      {"bad totals",
       {{"subscription-userinfo", "upload=1; total=1.5"}},
       U{1, std::nullopt, std::nullopt, std::nullopt}},
      {"negative total",
       {{"subscription-userinfo", "upload=1; total=-3"}},
       U{1, std::nullopt, std::nullopt, std::nullopt}},
      {"empty total",
       {{"subscription-userinfo", "upload=1; total="}},
       U{1, std::nullopt, std::nullopt, std::nullopt}},
      {"total twice",
       {{"subscription-userinfo", "upload=1; total=3; total=3"}},
       U{1, std::nullopt, std::nullopt, std::nullopt}},
      {"above 2^53-1",
       {{"subscription-userinfo", "upload=9007199254740992; download=1"}},
       U{std::nullopt, 1, std::nullopt, std::nullopt}},
      {"expire past 9999",
       {{"subscription-userinfo", "expire=253402300800; total=1"}},
       U{std::nullopt, std::nullopt, 1, std::nullopt}},
      {"items without equals and empty keys",
       {{"subscription-userinfo", "x; =4; total=9"}},
       U{std::nullopt, std::nullopt, 9, std::nullopt}},
      {"none of the keys", {{"subscription-userinfo", "plan=gold"}}, std::nullopt},
      {"two fields",
       {{"subscription-userinfo", "upload=1"}, {"subscription-userinfo", "total=2"}},
       std::nullopt},
      {"absent", {}, std::nullopt},
      {"not visible ASCII",
       {{"subscription-userinfo", "upload=1; note=\xE4\xB8\xAD"}},
       std::nullopt},
      {"too long", {{"subscription-userinfo", "upload=1;" + std::string(4096, ' ')}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(response_usage(c.headers), c.usage) << c.name;
  }
}

TEST(SubscriptionResponse, RetryDelayReadsSecondsAndDates) {
  // The clock stands at 07:28:00 UTC, so 07:28:10 GMT gives 10s, and 09:28:10 +0200 is the same
  // instant.
  const base::Timestamp now = std::chrono::sys_days{std::chrono::year{2015} / 10 / 21} + 7h + 28min;
  base::ManualClockForTest clock(now);
  struct Case {
    Headers headers;
    std::chrono::milliseconds delay;
  };
  // What cannot be read falls back to 500ms, as if the header were absent, while a readable value
  // of zero or a past date is raised to 200ms.
  const std::vector<Case> cases = {
      {{}, 500ms},
      {{{"Retry-After", "0"}}, 200ms},
      {{{"Retry-After", "3"}}, 3s},
      {{{"Retry-After", "+7"}}, 7s},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:10 GMT"}}, 10s},
      {{{"Retry-After", "21 Oct 2015 09:28:10 +0200"}}, 10s},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:00:00 GMT"}}, 200ms},      // in the past
      {{{"Retry-After", "Wednesday, 21-Oct-15 07:28:10 GMT"}}, 500ms},  // obsolete form
      {{{"Retry-After", "Wed Oct 21 07:28:10 2015"}}, 500ms},           // asctime form
      {{{"Retry-After", "soon"}}, 500ms},
      {{{"Retry-After", ""}}, 500ms},
      {{{"Retry-After", "+"}}, 500ms},
      {{{"Retry-After", "-5"}}, 500ms},
      {{{"Retry-After", "99999999999999999999"}}, 500ms},  // past 64 bits
  };
  for (const Case& c : cases) {
    // The row without headers has no front() to read, so it gets a label of its own.
    const std::string shown = c.headers.empty() ? "(none)" : c.headers.front().value;
    EXPECT_EQ(retry_delay(c.headers, clock), c.delay) << shown;
  }
}

}  // namespace
}  // namespace quorvine::subscription
