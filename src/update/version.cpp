/*
 * Turns release version text into three 64-bit numbers in separate passes: split at the dots,
 * check the digits, then convert. Because the shape is settled before any arithmetic, the
 * out-of-range error can only come from text that is otherwise well formed.
 */
#include "update/version.hpp"

#include <array>
#include <limits>

namespace quorvine::app_update {

namespace {

constexpr std::string_view kNotStrict = "版本号必须是严格的 X.Y.Z 稳定版本";
constexpr std::string_view kOutOfRange = "版本号超出范围";

bool is_strict_part(std::string_view part) {
  // "0" passes while "" and "01" fail, so a number has a single spelling.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) {
    return false;
  }
  for (const char c : part) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == parts.size()) {
      return base::fail(error::AppError::update(std::string(kNotStrict)));
    }
    parts[count++] = part;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (count != parts.size()) {
    return base::fail(error::AppError::update(std::string(kNotStrict)));
  }
  for (const std::string_view part : parts) {
    if (!is_strict_part(part)) {
      return base::fail(error::AppError::update(std::string(kNotStrict)));
    }
  }
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::uint64_t value = 0;
    for (const char c : parts[i]) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Checked before multiplying, since unsigned overflow would wrap silently.
      // 18446744073709551615 passes; with a last digit of 6 the bound drops to
      // 1844674407370955160, one below value.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return base::fail(error::AppError::update(std::string(kOutOfRange)));
      }
      value = value * 10 + digit;
    }
    numbers[i] = value;
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

}  // namespace quorvine::app_update
