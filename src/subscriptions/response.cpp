/*
 * Judges what a subscription download answered: whether the body is text holding a YAML mapping,
 * and what its headers say about usage and retry time. The body checks and the header readers are
 * independent of one another and keep no state between calls. A body that fails the content check
 * yields a subscription error with a message, whereas a header that is missing or malformed yields
 * an empty result or a default delay. The header readers share one filter for printable ASCII and
 * one strict digit parser, so signs, blanks inside a number and overflow are refused in one place.
 */
#include "subscriptions/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "store/config.hpp"

namespace quorvine::subscription {
namespace {

using namespace std::chrono_literals;

// The largest range in which a double holds every integer exactly. Counts above it are dropped,
// not clamped.
constexpr std::uint64_t kMaxByteCount = 9'007'199'254'740'991ULL;  // 2^53 - 1
constexpr std::uint64_t kMaxExpire = 253'402'300'799ULL;           // 9999-12-31T23:59:59Z
constexpr std::size_t kSniffLength = 256;
// The default serves when no usable Retry-After exists; the shortest delay is the floor for a zero
// or a date already past.
constexpr auto kDefaultDelay = 500ms;
constexpr auto kShortestDelay = 200ms;

// Bytes from 0x80 up fail whether char is signed or not: they are negative in one case and above
// 0x7e in the other.
bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Works without the process locale, and leaves the bytes of multibyte UTF-8 characters as they
// are.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    // Returning here matters: substr would throw when given npos as its start.
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Accepts decimal digits alone, leading zeros included. Empty text and values beyond 64 bits give
// none, so callers need no overflow check of their own.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Skips byte order marks, then Unicode white space.
std::string_view skip_marks_and_space(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) {
    text.remove_prefix(kBom.size());
  }
  return base::utf8::trim_start(text);
}

// ---- RFC 2822 dates ----

std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lowered = ascii_lower(name);
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (lowered == kMonths[i]) {
      return static_cast<int>(i) + 1;
    }
  }
  return std::nullopt;
}

// Minutes east of UTC: "+0530" gives 330 and "-0800" gives -480. Zone names outside the table give
// none, which makes the whole date unreadable.
std::optional<int> zone_minutes(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    const auto hours = digits(zone.substr(1, 2));
    const auto minutes = digits(zone.substr(3, 2));
    if (!hours || !minutes || *minutes > 59) {
      return std::nullopt;
    }
    const int offset = static_cast<int>(*hours * 60 + *minutes);
    return zone[0] == '-' ? -offset : offset;
  }
  static constexpr std::pair<std::string_view, int> kNamed[] = {
      {"ut", 0},        {"gmt", 0},       {"z", 0},         {"est", -5 * 60},
      {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60}, {"mst", -7 * 60},
      {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60},
  };
  const std::string lowered = ascii_lower(zone);
  for (const auto& [name, offset] : kNamed) {
    if (lowered == name) {
      return offset;
    }
  }
  return std::nullopt;
}

// Runs of blanks count as one separator, so no word is empty. The words are views into `text` and
// must not outlive it.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') {
      ++pos;
    }
    if (pos > start) {
      words.push_back(text.substr(start, pos - start));
    }
  }
  return words;
}

// "[Day,] DD Mon YYYY HH:MM[:SS] zone"; the RFC 850 and asctime forms are not accepted.
std::optional<base::Timestamp> parse_rfc2822(std::string_view text) {
  std::vector<std::string_view> words = split_words(text);
  if (!words.empty() && words.front().ends_with(',')) {
    static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu",
                                                              "fri", "sat", "sun"};
    // The day name must be a known one but is not compared with the date.
    const std::string day = ascii_lower(words.front().substr(0, words.front().size() - 1));
    if (std::find(kDays.begin(), kDays.end(), day) == kDays.end()) {
      return std::nullopt;
    }
    words.erase(words.begin());
  }
  // Day, month, year, clock and zone must remain; a trailing remark such as "(UTC)" makes a sixth
  // word and is refused.
  if (words.size() != 5) {
    return std::nullopt;
  }
  const auto day = digits(words[0]);
  const auto month = month_number(words[1]);
  const auto year = words[2].size() == 4 ? digits(words[2]) : std::nullopt;
  const auto zone = zone_minutes(words[4]);
  const std::string_view clock = words[3];
  if (!day || words[0].size() > 2 || !month || !year || !zone) {
    return std::nullopt;
  }
  // Seconds start at 0 for the HH:MM form. A clock of another shape leaves the hour empty and is
  // refused below.
  std::optional<std::uint64_t> hour, minute, second = 0;
  if (clock.size() == 5 && clock[2] == ':') {
    hour = digits(clock.substr(0, 2));
    minute = digits(clock.substr(3, 2));
  } else if (clock.size() == 8 && clock[2] == ':' && clock[5] == ':') {
    hour = digits(clock.substr(0, 2));
    minute = digits(clock.substr(3, 2));
    second = digits(clock.substr(6, 2));
  }
  // Second 60 admits a leap second; the sum below carries it into the next minute.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(static_cast<int>(*year)),
                            std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month lacks, such as 31 Feb.
  if (!date.ok()) {
    return std::nullopt;
  }
  const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
  // Subtracting the offset gives UTC: 10:00 +0200 becomes 08:00.
  return base::Timestamp(local - minutes(*zone));
}

}  // namespace

bool is_text(std::string_view body) {
  // NUL is valid UTF-8, so it needs its own test.
  return body.find('\0') == std::string_view::npos && base::utf8::is_valid(body);
}

Status validate_content(std::string_view text) {
  const std::string_view rest = skip_marks_and_space(text);
  // Web pages are looked for before parsing, so that they get their own message instead of a YAML
  // error.
  const std::string prefix = ascii_lower(base::utf8::prefix(rest, kSniffLength));
  for (std::string_view page : {"<!doctype html", "<html", "<head"}) {
    if (prefix.starts_with(page)) {
      return fail(AppError::subscription(std::string(kWebPage)));
    }
  }
  auto document = base::yaml::parse_reporting(rest);
  if (!document.ok()) {
    // The line is the downloaded text's, the skipped lines counted, as the user's editor shows it.
    const base::yaml::ParseFailure& failure = document.error();
    const std::size_t skipped = base::yaml::line_breaks(text.substr(0, text.size() - rest.size()));
    return fail(AppError::subscription(std::string(kNotYaml))
                    .with_details(config::parse_failure_at(failure, skipped)));
  }
  // A bare sentence or a list can be valid YAML, yet it is no configuration.
  if (!document.value().IsMap()) {
    return fail(AppError::subscription(std::string(kNotYaml)));
  }
  return {};
}

std::optional<models::SubscriptionUsage> response_usage(const base::http::Headers& headers) {
  const auto values = base::http::header_values(headers, "subscription-userinfo");
  // A repeated header is ambiguous, so none of its copies is used.
  if (values.size() != 1) {
    return std::nullopt;
  }
  const std::string_view value = values.front();
  if (value.size() > kMaxUsageHeaderBytes || !visible_ascii_or_tab(value)) {
    return std::nullopt;
  }
  struct Slot {
    std::string_view key;
    std::uint64_t max;
    // A pointer to member lets one loop fill all four fields.
    std::optional<std::uint64_t> models::SubscriptionUsage::*field;
    int seen = 0;
  };
  std::array<Slot, 4> slots = {{
      {"upload", kMaxByteCount, &models::SubscriptionUsage::upload_bytes},
      {"download", kMaxByteCount, &models::SubscriptionUsage::download_bytes},
      {"total", kMaxByteCount, &models::SubscriptionUsage::total_bytes},
      {"expire", kMaxExpire, &models::SubscriptionUsage::expires_at},
  }};
  models::SubscriptionUsage usage;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find(';', start), value.size());
    const std::string_view item = value.substr(start, end - start);
    // Advanced before any `continue`, so an item without "=" cannot stall the loop. After the last
    // item it passes the size and ends the loop.
    start = end + 1;
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string key = ascii_lower(trim_ascii(item.substr(0, equals)));
    const std::string_view text = trim_ascii(item.substr(equals + 1));
    for (Slot& slot : slots) {
      if (key != slot.key) {
        continue;
      }
      ++slot.seen;
      const auto number = digits(text);
      // A bad value empties its own field only: "upload=1; total=x" keeps upload and leaves total
      // unset.
      usage.*slot.field = number && *number <= slot.max ? number : std::nullopt;
    }
  }
  bool any = false;
  for (const Slot& slot : slots) {
    // A key given twice is dropped even if both values agree. This waits until the loop is over,
    // since a later repeat would fill the field again.
    if (slot.seen > 1) {
      usage.*slot.field = std::nullopt;
    }
    any = any || (usage.*slot.field).has_value();
  }
  if (!any) {
    return std::nullopt;
  }
  return usage;
}

// A header of "120" gives two minutes, "0" gives 200 ms, and an unreadable one 500 ms. Long waits
// are returned as asked, so any upper limit is up to the caller.
std::chrono::milliseconds retry_delay(const base::http::Headers& headers,
                                      const base::Clock& clock) {
  const auto value = base::http::header_value(headers, "Retry-After");
  if (!value || !visible_ascii_or_tab(*value)) {
    return kDefaultDelay;
  }
  const std::string_view text = trim_ascii(*value);
  std::string_view number = text;
  if (number.starts_with('+')) {
    number.remove_prefix(1);
  }
  if (const auto seconds = digits(number)) {
    if (*seconds == 0) {
      return kShortestDelay;
    }
    // Converting seconds to milliseconds multiplies by 1000; this bound keeps the product within
    // the signed type.
    constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
        std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
    return std::chrono::seconds(std::min(*seconds, kMaxSeconds));
  }
  if (const auto date = parse_rfc2822(text)) {
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*date - clock.now());
    // A past date gives a negative difference, which the floor lifts to 200 ms.
    return std::max<std::chrono::milliseconds>(until, kShortestDelay);
  }
  return kDefaultDelay;
}

// None stands both for an absent header and for one with other bytes. The text is returned as a
// copy, independent of `headers`.
std::optional<std::string> printable_header(const base::http::Headers& headers,
                                            std::string_view name) {
  const auto value = base::http::header_value(headers, name);
  if (!value || !visible_ascii_or_tab(*value)) {
    return std::nullopt;
  }
  return std::string(*value);
}

}  // namespace quorvine::subscription
