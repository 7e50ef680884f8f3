#pragma once
// UTC points in time and their RFC 3339 text form, as stored in records and files.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::base {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// How many fraction digits format_rfc3339 writes. Auto writes none for whole seconds, else the
// fewest of 3, 6 or 9 that show the value exactly; the others always write 0, 3, 6 or 9 digits,
// dropping what does not fit.
enum class SubsecondPrecision { Auto, Seconds, Millis, Micros, Nanos };

// Writes `t` in UTC with the suffix Z, e.g. 2024-05-06T07:08:09.120Z. The form has four-digit
// years (0000 to 9999); every Timestamp lies within 1677 to 2262, so callers need not check.
std::string format_rfc3339(Timestamp t, SubsecondPrecision precision = SubsecondPrecision::Auto);

// Reads an RFC 3339 date-time with Z or a numeric offset and returns the instant in UTC. Fraction
// digits past the ninth are dropped. A leap second (:60) and instants a Timestamp cannot hold are
// out of range. parse_rfc3339(format_rfc3339(t)) == t for every t.
Result<Timestamp, std::string> parse_rfc3339(std::string_view text);

// The wall clock, in UTC.
Timestamp now_utc();

}  // namespace quorvine::base
