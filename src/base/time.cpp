/*
 * Turns UTC instants into RFC 3339 text and back. Writing splits the nanosecond count into whole
 * seconds and a non-negative remainder, lets chrono find the calendar fields and adds the fraction
 * by hand. Reading takes two stages: scan walks a Scanner from left to right and fills a Fields by
 * shape alone, then parse_rfc3339 checks the ranges, subtracts the offset and leaves the 64-bit
 * limits to make_timestamp. The scanning functions return false on failure while the Scanner holds
 * the message, so a chain of && stops at the first error and the message survives.
 */
#include "base/time.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace quorvine::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kNanosPerMicro = 1'000;
constexpr int kMaxFractionDigits = 9;
constexpr int kYearDigits = 4;
constexpr int kFieldDigits = 2;
constexpr int kMaxHour = 23;
constexpr int kMaxMinute = 59;
constexpr int kMaxSecond = 59;

constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailingInput = "trailing input";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// For Auto, expects `nanos` in [0, 1e9) and tries the coarsest unit first: 120'000'000 is a whole
// number of milliseconds and gets 3 digits, 120'500'000 gets 6, and 1 gets 9. The other precisions
// ignore the value.
int fraction_digits(std::int64_t nanos, SubsecondPrecision precision) {
  switch (precision) {
    case SubsecondPrecision::Seconds:
      return 0;
    case SubsecondPrecision::Millis:
      return 3;
    case SubsecondPrecision::Micros:
      return 6;
    case SubsecondPrecision::Nanos:
      return 9;
    case SubsecondPrecision::Auto:
      break;
  }
  if (nanos == 0) {
    return 0;
  }
  if (nanos % kNanosPerMilli == 0) {
    return 3;
  }
  if (nanos % kNanosPerMicro == 0) {
    return 6;
  }
  return 9;
}

// Exponent 0 gives 1, so nine-digit fractions pass through unscaled. The callers stay within 0 to
// 8, far from overflow.
std::int64_t power_of_ten(int exponent) {
  std::int64_t value = 1;
  for (int i = 0; i < exponent; ++i) {
    value *= 10;
  }
  return value;
}

// Whole seconds plus nanoseconds in [0, 1e9) as a Timestamp, or nothing when a Timestamp cannot
// hold the instant. Both ends of the range fall inside a second, so they are compared in parts.
std::optional<Timestamp> make_timestamp(std::int64_t seconds, std::int64_t nanos) {
  using Limits = std::numeric_limits<Timestamp::rep>;
  // Division truncates toward zero, so the `- 1` below yields the floor only when there is a
  // remainder. Here the minimum splits into -9223372037 s plus 145224192 ns.
  static_assert(Limits::min() % kNanosPerSecond != 0);
  constexpr std::int64_t kLowSeconds = Limits::min() / kNanosPerSecond - 1;
  constexpr std::int64_t kLowNanos = Limits::min() % kNanosPerSecond + kNanosPerSecond;
  constexpr std::int64_t kHighSeconds = Limits::max() / kNanosPerSecond;
  constexpr std::int64_t kHighNanos = Limits::max() % kNanosPerSecond;
  const std::pair value{seconds, nanos};
  // Pairs compare seconds first, so the nanoseconds decide only when the seconds equal one of the
  // two limits.
  if (value < std::pair{kLowSeconds, kLowNanos} || value > std::pair{kHighSeconds, kHighNanos}) {
    return std::nullopt;
  }
  // Below zero, stepping through the next whole second keeps the product in range.
  const std::int64_t count = seconds < 0
                                 ? (seconds + 1) * kNanosPerSecond - (kNanosPerSecond - nanos)
                                 : seconds * kNanosPerSecond + nanos;
  // At the lowest instant the count is -9223372036 * 1e9 - 854775808, which is exactly the 64-bit
  // minimum; multiplying -9223372037 by 1e9 directly would overflow.
  return Timestamp{std::chrono::nanoseconds{count}};
}

// Reads the text left to right and keeps the first error it meets.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  bool next_is(char c) const { return !at_end() && text_[pos_] == c; }
  std::string_view error() const { return error_; }

  // Exactly `width` digits.
  bool number(int width, int& value) {
    // The widths used are two and four, so an int is wide enough. After a failure `value` holds a
    // partial number and must not be used.
    value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) {
        return fail(kPrematureEnd);
      }
      const char c = text_[pos_];
      if (!is_digit(c)) {
        return fail(kInvalidCharacters);
      }
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

  // One character out of `allowed`, which it stores in `found`.
  bool one_of(std::string_view allowed, char& found) {
    if (at_end()) {
      return fail(kPrematureEnd);
    }
    found = text_[pos_];
    if (allowed.find(found) == std::string_view::npos) {
      return fail(kInvalidCharacters);
    }
    ++pos_;
    return true;
  }

  bool literal(char expected) {
    char ignored = 0;
    return one_of(std::string_view(&expected, 1), ignored);
  }

  // One or more digits after the decimal point, as nanoseconds; digits past the ninth are dropped.
  bool fraction(std::int64_t& nanos) {
    nanos = 0;
    int digits = 0;
    if (at_end()) {
      return fail(kPrematureEnd);
    }
    if (!is_digit(text_[pos_])) {
      return fail(kInvalidCharacters);
    }
    for (; !at_end() && is_digit(text_[pos_]); ++pos_) {
      if (digits < kMaxFractionDigits) {
        nanos = nanos * 10 + (text_[pos_] - '0');
        ++digits;
      }
    }
    // Scales a short fraction up to nine digits: ".12" has collected 12 from two digits and
    // becomes 12 * 10^7 = 120'000'000 ns.
    nanos *= power_of_ten(kMaxFractionDigits - digits);
    return true;
  }

  // Has no end check of its own; call it only after next_is has confirmed a character.
  void skip() { ++pos_; }

  bool fail(std::string_view error) {
    error_ = error;
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view error_;
};

// The numbers as written, not yet checked for range: month 99 can stand here. `offset_sign` stays
// 0 for Z, which makes the offset zero in parse_rfc3339.
struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
  int offset_sign = 0;
  int offset_hour = 0;
  int offset_minute = 0;
};

// Checks the shape only. The reads must stay in text order, since each one moves the scanner past
// what it accepted.
bool scan(Scanner& in, Fields& f) {
  char ignored = 0;
  const bool date_time =
      in.number(kYearDigits, f.year) && in.literal('-') && in.number(kFieldDigits, f.month) &&
      in.literal('-') && in.number(kFieldDigits, f.day) && in.one_of("Tt ", ignored) &&
      in.number(kFieldDigits, f.hour) && in.literal(':') && in.number(kFieldDigits, f.minute) &&
      in.literal(':') && in.number(kFieldDigits, f.second);
  if (!date_time) {
    return false;
  }
  if (in.next_is('.')) {
    in.skip();
    if (!in.fraction(f.nanos)) {
      return false;
    }
  }
  char zone = 0;
  if (!in.one_of("Zz+-", zone)) {
    return false;
  }
  if (zone == '+' || zone == '-') {
    f.offset_sign = zone == '+' ? 1 : -1;
    if (!(in.number(kFieldDigits, f.offset_hour) && in.literal(':') &&
          in.number(kFieldDigits, f.offset_minute))) {
      return false;
    }
  }
  if (!in.at_end()) {
    return in.fail(kTrailingInput);
  }
  return true;
}

}  // namespace

std::string format_rfc3339(Timestamp t, SubsecondPrecision precision) {
  // Split by hand: chrono's floor would convert whole days back to nanoseconds and overflow near
  // the ends of the range.
  const std::int64_t count = t.time_since_epoch().count();
  std::int64_t seconds = count / kNanosPerSecond;
  std::int64_t nanos = count % kNanosPerSecond;
  // Truncation leaves a negative remainder before 1970. A count of -1 becomes second -1 plus
  // 999'999'999 ns, written as 1969-12-31T23:59:59.999999999Z.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  const std::chrono::sys_seconds whole{std::chrono::seconds{seconds}};
  const auto day = std::chrono::floor<std::chrono::days>(whole);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time_of_day{whole - day};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), time_of_day.hours().count(),
                                time_of_day.minutes().count(), time_of_day.seconds().count());
  const int digits = fraction_digits(nanos, precision);
  if (digits > 0) {
    // The second argument is the zero-padded width: 5'000'000 ns at 3 digits divides to 5 and is
    // written ".005". The integer division cuts off finer digits without rounding.
    out += fmt::format(".{:0{}}", nanos / power_of_ten(kMaxFractionDigits - digits), digits);
  }
  out += 'Z';
  return out;
}

Result<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  Scanner in(text);
  Fields f;
  if (!scan(in, f)) {
    return fail(std::string(in.error()));
  }
  const std::chrono::year_month_day date{std::chrono::year{f.year},
                                         std::chrono::month{static_cast<unsigned>(f.month)},
                                         std::chrono::day{static_cast<unsigned>(f.day)}};
  // Must come before the conversion to sys_days, which would quietly carry 30 February over into
  // March.
  if (!date.ok() || f.hour > kMaxHour || f.minute > kMaxMinute || f.second > kMaxSecond ||
      f.offset_hour > kMaxHour || f.offset_minute > kMaxMinute) {
    return fail(std::string(kOutOfRange));
  }
  const std::chrono::seconds offset =
      f.offset_sign * (std::chrono::hours{f.offset_hour} + std::chrono::minutes{f.offset_minute});
  const std::chrono::sys_seconds local = std::chrono::sys_days{date} + std::chrono::hours{f.hour} +
                                         std::chrono::minutes{f.minute} +
                                         std::chrono::seconds{f.second};
  // Local time is UTC plus the offset, so the offset is taken away: 07:00+02:00 is 05:00 UTC. This
  // is still in whole seconds, where four-digit years cannot overflow.
  const std::optional<Timestamp> t =
      make_timestamp((local - offset).time_since_epoch().count(), f.nanos);
  if (!t) {
    return fail(std::string(kOutOfRange));
  }
  return *t;
}

// floor converts whatever tick the system clock has to nanoseconds.
Timestamp now_utc() {
  return std::chrono::floor<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace quorvine::base
