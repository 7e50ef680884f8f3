#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::year_month_day;

constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

Timestamp at(year_month_day date, std::chrono::nanoseconds since_midnight = 0ns) {
  return std::chrono::sys_days{date} + since_midnight;
}

const Timestamp kSample = at(2024y / std::chrono::May / 6, 7h + 8min + 9s);

TEST(FormatRfc3339, WritesUtcWithTheChosenFraction) {
  struct Case {
    Timestamp t;
    SubsecondPrecision precision;
    std::string_view text;
  };
  using P = SubsecondPrecision;
  const std::vector<Case> cases = {
      {kSample, P::Auto, "2024-05-06T07:08:09Z"},
      {kSample + 100ms, P::Auto, "2024-05-06T07:08:09.100Z"},
      {kSample + 123456us, P::Auto, "2024-05-06T07:08:09.123456Z"},
      {kSample + 1ns, P::Auto, "2024-05-06T07:08:09.000000001Z"},
      {kSample + 120ms + 1us, P::Auto, "2024-05-06T07:08:09.120001Z"},
      {kSample + 123456789ns, P::Seconds, "2024-05-06T07:08:09Z"},
      {kSample + 123456789ns, P::Millis, "2024-05-06T07:08:09.123Z"},
      {kSample + 123456789ns, P::Micros, "2024-05-06T07:08:09.123456Z"},
      {kSample + 123456789ns, P::Nanos, "2024-05-06T07:08:09.123456789Z"},
      {kSample, P::Millis, "2024-05-06T07:08:09.000Z"},
      {kSample + 999999999ns, P::Millis, "2024-05-06T07:08:09.999Z"},
      {Timestamp{}, P::Auto, "1970-01-01T00:00:00Z"},
      // Before the epoch the fraction still counts forward from the whole second below.
      {Timestamp{} - 1ns, P::Auto, "1969-12-31T23:59:59.999999999Z"},
      {Timestamp{} - 1500ms, P::Auto, "1969-12-31T23:59:58.500Z"},
      {at(2024y / std::chrono::February / 29, 23h + 59min + 59s), P::Auto, "2024-02-29T23:59:59Z"},
      {at(2000y / std::chrono::January / 1), P::Auto, "2000-01-01T00:00:00Z"},
      {Timestamp::min(), P::Auto, "1677-09-21T00:12:43.145224192Z"},
      {Timestamp::max(), P::Auto, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, c.precision), c.text);
  }
}

TEST(ParseRfc3339, ReadsValidTextsAsUtc) {
  struct Case {
    std::string_view text;
    Timestamp expected;
  };
  const std::vector<Case> cases = {
      {"2024-05-06T07:08:09Z", kSample},
      {"2024-05-06t07:08:09z", kSample},
      {"2024-05-06 07:08:09Z", kSample},
      {"2024-05-06T07:08:09.5Z", kSample + 500ms},
      {"2024-05-06T07:08:09.000000001Z", kSample + 1ns},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-05-06T07:08:09.123456789999Z", kSample + 123456789ns},
      {"2024-05-06T09:38:09+02:30", kSample},
      {"2024-05-06T02:08:09-05:00", kSample},
      {"2024-05-06T07:08:09-00:00", kSample},
      {"2024-05-06T08:08:09.25+01:00", kSample + 250ms},
      {"2024-01-01T01:00:00+02:00", at(2023y / std::chrono::December / 31, 23h)},
      {"2023-12-31T22:00:00-02:00", at(2024y / std::chrono::January / 1)},
      {"2000-02-29T00:00:00Z", at(2000y / std::chrono::February / 29)},
      {"2024-12-31T23:59:59Z", at(2024y / std::chrono::December / 31, 23h + 59min + 59s)},
      {"1677-09-21T00:12:43.145224192Z", Timestamp::min()},
      {"2262-04-11T23:47:16.854775807Z", Timestamp::max()},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseRfc3339, RefusesMalformedTextsWithTheFittingError) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"", kPrematureEnd},
      {"2024-05", kPrematureEnd},
      {"2024-05-06", kPrematureEnd},
      {"2024-05-06T07:08", kPrematureEnd},
      {"2024-05-06T07:08:09", kPrematureEnd},
      {"2024-05-06T07:08:09.", kPrematureEnd},
      {"2024-05-06T07:08:09.123", kPrematureEnd},
      {"2024-05-06T07:08:09+01", kPrematureEnd},
      {"2024-05-06T07:08:09+01:0", kPrematureEnd},

      {"2024-5-06T07:08:09Z", kInvalid},
      {"2024/05/06T07:08:09Z", kInvalid},
      {"+2024-05-06T07:08:09Z", kInvalid},
      {"2024-05-06X07:08:09Z", kInvalid},
      {"2024-05-06  07:08:09Z", kInvalid},
      {"2024-05-06T07.08:09Z", kInvalid},
      {"2024-05-06T07:08:09.Z", kInvalid},
      {"2024-05-06T07:08:09,5Z", kInvalid},
      {"2024-05-06T07:08:09 Z", kInvalid},
      {"2024-05-06T07:08:09UTC", kInvalid},
      {"2024-05-06T07:08:09+0100", kInvalid},
      {"2024-05-06T07:08:09+1:00", kInvalid},
      {"2024-05-06T07:08:\xD9\xA1\xD9\xA2Z", kInvalid},  // Arabic-Indic digits

      {"2024-05-06T07:08:09Zjunk", kTrailing},
      {"2024-05-06T07:08:09Z ", kTrailing},
      {"2024-05-06T07:08:09+01:00:00", kTrailing},
      {"2024-05-06T07:08:09.5z0", kTrailing},

      {"2024-00-06T07:08:09Z", kRange},
      {"2024-13-06T07:08:09Z", kRange},
      {"2024-05-00T07:08:09Z", kRange},
      {"2024-05-32T07:08:09Z", kRange},
      {"2024-04-31T07:08:09Z", kRange},
      {"2023-02-29T07:08:09Z", kRange},
      {"1900-02-29T07:08:09Z", kRange},
      {"2024-02-30T07:08:09Z", kRange},
      {"2024-05-06T24:00:00Z", kRange},
      {"2024-05-06T07:60:09Z", kRange},
      {"2016-12-31T23:59:60Z", kRange},
      {"2024-05-06T07:08:09+24:00", kRange},
      {"2024-05-06T07:08:09-01:60", kRange},
      // Valid dates that a Timestamp cannot hold, including one nanosecond past either end.
      {"0000-01-01T00:00:00Z", kRange},
      {"9999-12-31T23:59:59Z", kRange},
      {"1677-09-21T00:12:43.145224191Z", kRange},
      {"2262-04-11T23:47:16.854775808Z", kRange},
      {"2262-04-11T23:47:16.854775807-00:01", kRange},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text << " gave " << format_rfc3339(*parsed);
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(Rfc3339, FormattedTextParsesBackToTheSameInstant) {
  // Whole seconds, milli- and microseconds make Auto write 0, 3 and 6 digits as well as 9.
  constexpr std::int64_t kUnits[] = {1, 1'000, 1'000'000, 1'000'000'000};
  std::vector<Timestamp> samples = {Timestamp::min(), Timestamp::max(), Timestamp{},
                                    Timestamp{} - 1ns};
  std::mt19937_64 generator(20240506);
  std::uniform_int_distribution<std::int64_t> counts(Timestamp::min().time_since_epoch().count(),
                                                     Timestamp::max().time_since_epoch().count());
  for (int i = 0; i < 500; ++i) {
    const std::int64_t count = counts(generator);
    for (const std::int64_t unit : kUnits) {
      samples.push_back(Timestamp{std::chrono::nanoseconds{count / unit * unit}});
    }
  }
  // parse(format(t)) == t also gives format(parse(s)) == s for every s that format wrote.
  for (const Timestamp t : samples) {
    for (const auto precision : {SubsecondPrecision::Auto, SubsecondPrecision::Nanos}) {
      const std::string text = format_rfc3339(t, precision);
      const auto parsed = parse_rfc3339(text);
      ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
      EXPECT_EQ(*parsed, t) << text;
    }
  }
}

TEST(NowUtc, ReadsTheSystemWallClock) {
  const auto before = std::chrono::system_clock::now();
  const Timestamp now = now_utc();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace quorvine::base
