/*
 * Reads JSON text into values or token by token, and writes values back out as compact or indented
 * text. On the reading side a caller peeks at the kind of the next value and then calls the
 * matching read method. Objects and arrays are walked by a begin call followed by repeated next
 * calls. All reading methods share one index into the text, one stack of flags for the open
 * containers and one error text, which keeps the first failure with its line and column. On the
 * writing side a stack of levels decides where commas, line breaks and indentation go. The free
 * functions at the end wrap both sides for whole documents.
 */
#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace quorvine::base::json {
namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr std::size_t kMaxNesting = 128;

// The EOF texts differ by what was still open when the input ran out: `{"a"` reports an object,
// `{"a":` a value, `[1` a list and `"ab` a string.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A string as a reader of error texts would want it shown: quoted, with quotes, backslashes and
// control characters escaped.
std::string quoted_for_error(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u{";
      if (byte >= 0x10) {
        out += kHex[byte >> 4U];
      }
      out += kHex[byte & 0x0FU];
      out += '}';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Only a view of the text is kept, so the buffer behind it must outlive the reader.
Reader::Reader(std::string_view text) : text_(text) {}

std::string Reader::position_text(std::size_t index) const {
  const std::string_view before = text_.substr(0, std::min(index, text_.size()));
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The first error wins: callers that fail again while unwinding cannot replace the text or the
// position of the original cause. The result is false in either case, so that a method can fail
// and return in one statement. The position is computed only here, which keeps successful reads
// free of line counting.
bool Reader::fail_at(std::size_t index, std::string_view what) {
  if (error_.empty()) {
    error_ = std::string(what) + position_text(index);
  }
  return false;
}

// Reports the byte just consumed, so callers step over the offending byte before calling this.
bool Reader::fail(std::string_view what) {
  return fail_at(index_, what);
}

// Reports the byte about to be read, which has not been consumed. One is added because columns are
// derived from the number of bytes before the index; at the end of the text the position stays at
// the end.
bool Reader::fail_at_peek(std::string_view what) {
  return fail_at(std::min(index_ + 1, text_.size()), what);
}

// For complaints about a key itself, such as one the caller does not accept. By then next_key has
// already moved past the colon, so the position comes from the place it stored right after the
// key's closing quote.
bool Reader::fail_after_key(std::string_view what) {
  return fail_at(key_end_, what);
}

void Reader::skip_white_space() {
  while (!at_end()) {
    const char c = current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return;
    }
    ++index_;
  }
}

// Judges by the first byte alone and consumes nothing but white space. `nope` is reported as Null,
// and it is read_null that then fails, so a result other than Invalid does not promise a
// well-formed value.
Peek Reader::peek() {
  skip_white_space();
  if (at_end()) {
    return Peek::End;
  }
  switch (current()) {
    case 'n':
      return Peek::Null;
    case 't':
    case 'f':
      return Peek::Bool;
    case '"':
      return Peek::String;
    case '[':
      return Peek::Array;
    case '{':
      return Peek::Object;
    default:
      return current() == '-' || is_digit(current()) ? Peek::Number : Peek::Invalid;
  }
}

// Each byte is consumed before it is compared, so a mismatch is reported at the wrong byte itself:
// `nulx` fails at column 4, while `nul` fails as an early end.
bool Reader::consume_literal(std::string_view literal) {
  for (char expected : literal) {
    if (at_end()) {
      return fail(kEofValue);
    }
    const char c = current();
    ++index_;
    if (c != expected) {
      return fail("expected ident");
    }
  }
  return true;
}

bool Reader::read_null() {
  skip_white_space();
  return consume_literal("null");
}

// Anything that does not start with `t` is matched against `false`. `out` is set before the
// literal is checked, so its value means something only when the result is true.
bool Reader::read_bool(bool& out) {
  skip_white_space();
  if (!at_end() && current() == 't') {
    out = true;
    return consume_literal("true");
  }
  out = false;
  return consume_literal("false");
}

// Checks the JSON grammar by hand and leaves the conversion to from_chars. Plain integers become
// Unsigned or Negative when they fit in 64 bits; a fraction, an exponent, `-0` or a larger integer
// gives Float. So `7` is Unsigned, `-7` is Negative, and both `7.0` and `18446744073709551616` are
// Float.
bool Reader::read_number(Number& out) {
  skip_white_space();
  const std::size_t start = index_;
  const bool negative = !at_end() && current() == '-';
  if (negative) {
    ++index_;
  }
  if (at_end()) {
    return fail(kEofValue);
  }
  const std::size_t digits_start = index_;
  if (current() == '0') {
    ++index_;
    // JSON allows no leading zeros: `0` may be followed by a fraction or an exponent, but `01` is
    // an error at the `1`.
    if (!at_end() && is_digit(current())) {
      return fail_at_peek(kInvalidNumber);
    }
  } else if (is_digit(current())) {
    while (!at_end() && is_digit(current())) {
      ++index_;
    }
  } else {
    ++index_;
    return fail(kInvalidNumber);
  }
  const std::size_t integer_end = index_;
  bool is_float = false;
  std::int64_t exponent = 0;
  if (!at_end() && current() == '.') {
    is_float = true;
    ++index_;
    // At least one digit must follow the point, so `1.` at the end of the text counts as cut short
    // and `1.x` as invalid.
    if (at_end()) {
      return fail(kEofValue);
    }
    if (!is_digit(current())) {
      return fail_at_peek(kInvalidNumber);
    }
    while (!at_end() && is_digit(current())) {
      ++index_;
    }
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    is_float = true;
    ++index_;
    bool exponent_negative = false;
    if (!at_end() && (current() == '+' || current() == '-')) {
      exponent_negative = current() == '-';
      ++index_;
    }
    if (at_end()) {
      return fail(kEofValue);
    }
    if (!is_digit(current())) {
      return fail_at_peek(kInvalidNumber);
    }
    while (!at_end() && is_digit(current())) {
      // Saturate: any exponent this large already decides overflow or underflow.
      exponent = std::min<std::int64_t>(exponent * 10 + (current() - '0'), 100000);
      ++index_;
    }
    if (exponent_negative) {
      exponent = -exponent;
    }
  }

  // Only the integer part, without the sign, so that the magnitude can be parsed unsigned and use
  // the full 64 bits.
  const std::string_view digits = text_.substr(digits_start, integer_end - digits_start);
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)end;
    if (error == std::errc{}) {
      if (!negative) {
        out = Number{Number::Kind::Unsigned, magnitude, 0, 0};
        return true;
      }
      // The magnitude 2^63 fits int64_t only as a negative number. Casting it first and negating
      // afterwards would overflow, so -9223372036854775808 is taken from numeric_limits; smaller
      // magnitudes are cast and negated. A magnitude of zero is left out because an integer cannot
      // hold the sign of `-0`.
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63U;
      if (magnitude != 0 && magnitude <= kMostNegative) {
        const auto value = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
        out = Number{Number::Kind::Negative, 0, value, 0};
        return true;
      }
    }
    // "-0" and integers beyond 64 bits are read as floating point.
  }

  // The literal starts at the sign, so from_chars returns the value already signed.
  const std::string_view literal = text_.substr(start, index_ - start);
  double value = 0;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    // from_chars does not say which way: tell overflow from underflow by the decimal exponent.
    const std::size_t first_nonzero = digits.find_first_not_of('0');
    const bool huge = first_nonzero != std::string_view::npos &&
                      static_cast<std::int64_t>(digits.size() - first_nonzero) + exponent > 1;
    if (huge) {
      return fail("number out of range");
    }
    value = negative ? -0.0 : 0.0;
  } else if (error != std::errc{}) {
    return fail(kInvalidNumber);
  }
  out = Number{Number::Kind::Float, 0, 0, value};
  return true;
}

// Decodes into `out`, which is cleared first and holds the part read so far when the method fails.
// Plain ASCII is copied in runs; quotes, backslashes, control bytes and bytes from 0x80 up leave
// the fast loop to be handled one at a time.
bool Reader::read_string(std::string& out) {
  skip_white_space();
  out.clear();
  if (at_end() || current() != '"') {
    return fail_at_peek("expected `\"`");
  }
  ++index_;
  while (true) {
    // Copy the plain run up to the next byte that needs attention.
    const std::size_t run_start = index_;
    while (!at_end()) {
      const auto byte = static_cast<unsigned char>(current());
      if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) {
        break;
      }
      ++index_;
    }
    out.append(text_.substr(run_start, index_ - run_start));
    if (at_end()) {
      return fail(kEofString);
    }
    const auto byte = static_cast<unsigned char>(current());
    if (byte == '"') {
      ++index_;
      return true;
    }
    // JSON requires bytes below 0x20 to be escaped inside strings, so a raw newline or tab is
    // refused. 0x7F is not in that range and is copied as it is.
    if (byte < 0x20) {
      ++index_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (byte >= 0x80) {
      const std::size_t start = index_;
      const char32_t scalar = utf8::next(text_, index_);
      const std::string_view bytes = text_.substr(start, index_ - start);
      // The replacement character can stand for malformed bytes, but the text may also contain a
      // real U+FFFD. Comparing the consumed bytes with its own encoding, EF BF BD, lets the real
      // one through and refuses the rest.
      if (scalar == utf8::kReplacement && bytes != "\xEF\xBF\xBD") {
        return fail("invalid unicode code point");
      }
      out.append(bytes);
      continue;
    }
    // An escape.
    ++index_;
    if (at_end()) {
      return fail(kEofString);
    }
    const char escape = current();
    ++index_;
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits, shifting the earlier ones up by four bits each time:
        // `00e9` passes through 0, 0, 0xE and ends at 0xE9. The digit is consumed before it is
        // judged, so the error points at it.
        auto read_hex4 = [this](char32_t& unit) {
          unit = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) {
              return fail(kEofString);
            }
            const int digit = hex_digit_value(current());
            ++index_;
            if (digit < 0) {
              return fail(kInvalidEscape);
            }
            unit = (unit << 4U) | static_cast<char32_t>(digit);
          }
          return true;
        };
        char32_t unit = 0;
        if (!read_hex4(unit)) {
          return false;
        }
        // The second half of a surrogate pair cannot come first. With this check and the ones
        // below, no surrogate is passed on to utf8::append.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return fail("lone leading surrogate in hex escape");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (text_.substr(index_, 2) != "\\u") {
            if (index_ + 2 > text_.size()) {
              return fail(kEofString);
            }
            return fail("unexpected end of hex escape");
          }
          index_ += 2;
          char32_t low = 0;
          if (!read_hex4(low)) {
            return false;
          }
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail("lone leading surrogate in hex escape");
          }
          unit = 0x10000 + ((unit - 0xD800) << 10U) + (low - 0xDC00);
        }
        utf8::append(out, unit);
        break;
      }
      default:
        return fail(kInvalidEscape);
    }
  }
}

// Expects the index on the opening bracket and consumes it. The size of `open_` is the current
// depth, so 128 nested containers are accepted and the next one is refused; this bounds the
// recursion in read_value and skip_value. The flag pushed here says whether the container has had
// an item yet, which tells the next calls whether to expect a comma.
bool Reader::enter_nesting() {
  if (open_.size() >= kMaxNesting) {
    return fail_at_peek("recursion limit exceeded");
  }
  ++index_;
  open_.push_back(false);
  return true;
}

bool Reader::begin_object() {
  skip_white_space();
  if (at_end() || current() != '{') {
    return fail_at_peek("expected value");
  }
  return enter_nesting();
}

// Moves to the next member and leaves the index after the colon. The caller must then read or skip
// exactly one value before calling again. At the closing brace it returns true with `has_key`
// false and has already consumed the brace and left the level, so an object needs no end call and
// must not be asked for another key. A false result means failure.
bool Reader::next_key(std::string& key, bool& has_key) {
  has_key = false;
  skip_white_space();
  if (at_end()) {
    return fail_at_peek(kEofObject);
  }
  if (open_.back()) {
    if (current() == '}') {
      ++index_;
      leave_nesting();
      return true;
    }
    if (current() != ',') {
      return fail_at_peek("expected `,` or `}`");
    }
    ++index_;
    // Looking past the comma allows `{"a":1,}` to be reported as a trailing comma instead of as a
    // key of the wrong type.
    skip_white_space();
    if (!at_end() && current() == '}') {
      return fail_at_peek("trailing comma");
    }
  } else if (current() == '}') {
    ++index_;
    leave_nesting();
    return true;
  }
  if (at_end()) {
    return fail_at_peek(kEofValue);
  }
  if (current() != '"') {
    return fail_at_peek("key must be a string");
  }
  if (!read_string(key)) {
    return false;
  }
  // Kept for fail_after_key, before white space and the colon move the index on.
  key_end_ = index_;
  skip_white_space();
  if (at_end()) {
    return fail_at_peek(kEofObject);
  }
  if (current() != ':') {
    return fail_at_peek("expected `:`");
  }
  ++index_;
  open_.back() = true;
  has_key = true;
  return true;
}

bool Reader::begin_array() {
  skip_white_space();
  if (at_end() || current() != '[') {
    return fail_at_peek("expected value");
  }
  return enter_nesting();
}

// Moves to the start of the next element, which the caller must read or skip before calling again.
// Unlike next_key, it leaves the closing bracket in place and the level open: when `has_element`
// is false the caller still has to call end_array.
bool Reader::next_element(bool& has_element) {
  has_element = false;
  skip_white_space();
  if (at_end()) {
    return fail_at_peek(kEofList);
  }
  if (current() == ']') {
    return true;
  }
  if (open_.back()) {
    if (current() != ',') {
      return fail_at_peek("expected `,` or `]`");
    }
    ++index_;
    skip_white_space();
    if (!at_end() && current() == ']') {
      return fail_at_peek("trailing comma");
    }
  }
  open_.back() = true;
  has_element = true;
  return true;
}

// Also serves callers that want a fixed number of elements and stop without asking next_element
// for more. Anything left over is then an error: after reading one element of `[1,2]`, it steps
// over the comma and reports trailing characters at the `2`, column 4.
bool Reader::end_array() {
  skip_white_space();
  if (at_end()) {
    return fail_at_peek(kEofList);
  }
  if (current() == ']') {
    ++index_;
    leave_nesting();
    return true;
  }
  if (current() == ',') {
    ++index_;
    skip_white_space();
    if (!at_end() && current() == ']') {
      return fail_at_peek("trailing comma");
    }
  }
  return fail_at_peek("trailing characters");
}

// Skipped values are parsed in full and thrown away, so malformed text inside them still fails and
// the nesting limit still applies.
bool Reader::skip_value() {
  switch (peek()) {
    case Peek::Null:
      return read_null();
    case Peek::Bool: {
      bool ignored = false;
      return read_bool(ignored);
    }
    case Peek::Number: {
      Number ignored;
      return read_number(ignored);
    }
    case Peek::String: {
      std::string ignored;
      return read_string(ignored);
    }
    case Peek::Array: {
      if (!begin_array()) {
        return false;
      }
      bool has_element = false;
      while (next_element(has_element) && has_element) {
        if (!skip_value()) {
          return false;
        }
      }
      // The loop stops both at the closing bracket and on an error; failed() tells the two apart
      // before the bracket is consumed.
      return !failed() && end_array();
    }
    case Peek::Object: {
      if (!begin_object()) {
        return false;
      }
      std::string key;
      bool has_key = false;
      while (next_key(key, has_key) && has_key) {
        if (!skip_value()) {
          return false;
        }
      }
      // next_key has already consumed the closing brace, so only the error state remains to be
      // checked.
      return !failed();
    }
    case Peek::Invalid:
      return fail_at_peek("expected value");
    case Peek::End:
      return fail_at_peek(kEofValue);
  }
  return false;
}

// Builds the value recursively, one call per nested value. On failure `out` may already hold a
// partly filled array or object, so it should be used only when the result is true.
bool Reader::read_value(Value& out) {
  switch (peek()) {
    case Peek::Null:
      out = nullptr;
      return read_null();
    case Peek::Bool: {
      bool value = false;
      if (!read_bool(value)) {
        return false;
      }
      out = value;
      return true;
    }
    case Peek::Number: {
      Number number;
      if (!read_number(number)) {
        return false;
      }
      // Keeping the three kinds apart lets 64-bit integers reach the value exactly, without
      // passing through a double.
      switch (number.kind) {
        case Number::Kind::Unsigned:
          out = number.unsigned_value;
          break;
        case Number::Kind::Negative:
          out = number.negative_value;
          break;
        case Number::Kind::Float:
          out = number.float_value;
          break;
      }
      return true;
    }
    case Peek::String: {
      std::string value;
      if (!read_string(value)) {
        return false;
      }
      out = std::move(value);
      return true;
    }
    case Peek::Array: {
      if (!begin_array()) {
        return false;
      }
      out = Value::array();
      bool has_element = false;
      while (next_element(has_element) && has_element) {
        Value element;
        if (!read_value(element)) {
          return false;
        }
        out.push_back(std::move(element));
      }
      return !failed() && end_array();
    }
    case Peek::Object: {
      if (!begin_object()) {
        return false;
      }
      out = Value::object();
      std::string key;
      bool has_key = false;
      while (next_key(key, has_key) && has_key) {
        Value member;
        if (!read_value(member)) {
          return false;
        }
        // A repeated key keeps its first place and takes the last value.
        out[key] = std::move(member);
      }
      return !failed();
    }
    case Peek::Invalid:
      return fail_at_peek("expected value");
    case Peek::End:
      return fail_at_peek(kEofValue);
  }
  return false;
}

// Supplies the "found" part of a type error, for instance "integer `5`" or "string" followed by
// the quoted text. A scalar is consumed, so a following fail() points at its end; an array or
// object is only named, and the index stays on its opening bracket. A malformed scalar fails with
// its own error instead of a description.
bool Reader::describe_unexpected(std::string& description) {
  switch (peek()) {
    case Peek::Null:
      description = "null";
      return read_null();
    case Peek::Bool: {
      bool value = false;
      if (!read_bool(value)) {
        return false;
      }
      description = value ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case Peek::Number: {
      Number number;
      if (!read_number(number)) {
        return false;
      }
      switch (number.kind) {
        case Number::Kind::Unsigned:
          description = "integer `" + std::to_string(number.unsigned_value) + "`";
          break;
        case Number::Kind::Negative:
          description = "integer `" + std::to_string(number.negative_value) + "`";
          break;
        case Number::Kind::Float:
          description = "floating point `" + format_double(number.float_value) + "`";
          break;
      }
      return true;
    }
    case Peek::String: {
      std::string value;
      if (!read_string(value)) {
        return false;
      }
      description = "string " + quoted_for_error(value);
      return true;
    }
    case Peek::Array:
      description = "sequence";
      return true;
    case Peek::Object:
      description = "map";
      return true;
    case Peek::Invalid:
      return fail_at_peek("expected value");
    case Peek::End:
      return fail_at_peek(kEofValue);
  }
  return false;
}

bool Reader::finish() {
  skip_white_space();
  if (!at_end()) {
    return fail_at_peek("trailing characters");
  }
  return true;
}

// Every finite result contains a point or an exponent, so read_number reads it back as Float and
// not as an integer: 100 becomes `100.0`. JSON has no spelling for NaN or infinity, so those
// become `null`.
std::string format_double(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  // Shortest round-trip digits from the standard library, laid out the way our files store them.
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer.data(),
                                    static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // to_chars writes a plus sign before exponents that are not negative, but from_chars does not
  // accept one.
  if (!exponent_text.empty() && exponent_text.front() == '+') {
    exponent_text.remove_prefix(1);
  }
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  // The value equals 0.DIGITS times ten to the power of `point`. For 123.45 the digits are 12345,
  // the exponent is 2 and `point` is 3.
  const int point = exponent + 1;  // digits before the decimal point
  const int trailing_zeros = point - length;
  // Whole numbers with up to 16 digits are written out in full: 1e15 gives `1000000000000000.0`,
  // while 1e16 has `point` 17 and falls through to the exponent form `1e16`.
  if (trailing_zeros >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(trailing_zeros), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(point - 1);
  } else {
    out += digits.front();
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

// Runs before each value and writes whatever separates it from the previous one. Directly after a
// key nothing is due, because key() has already written the comma, the line break and the colon. A
// value at the top level has no separator either.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) {
    return;
  }
  Level& level = levels_.back();
  if (level.has_items) {
    out_ += ',';
  }
  if (style_ == Style::Pretty) {
    newline_indent();
  }
  level.has_items = true;
}

// The separator belongs to the parent, so it must be written before the new level is pushed.
void Writer::open_container(char bracket) {
  before_value();
  out_ += bracket;
  levels_.push_back(Level{});
}

void Writer::close_container(char bracket) {
  const bool had_items = levels_.back().has_items;
  // The level is popped before the line break so that the closing bracket lines up with the line
  // that opened the container. An empty container gets no break and stays `{}` or `[]` in the
  // pretty style too.
  levels_.pop_back();
  if (had_items && style_ == Style::Pretty) {
    newline_indent();
  }
  out_ += bracket;
}

void Writer::begin_object() {
  open_container('{');
}

// Valid only inside an open object, and exactly one value must follow. It writes its own separator
// instead of calling before_value, then sets the flag that makes the value stay on the key's line.
void Writer::key(std::string_view name) {
  Level& level = levels_.back();
  if (level.has_items) {
    out_ += ',';
  }
  if (style_ == Style::Pretty) {
    newline_indent();
  }
  level.has_items = true;
  string_literal(name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  close_container('}');
}

void Writer::begin_array() {
  open_container('[');
}

void Writer::end_array() {
  close_container(']');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::number(double value) {
  before_value();
  out_ += format_double(value);
}

void Writer::string(std::string_view value) {
  before_value();
  string_literal(value);
}

// Writes the quoted form without any separator, so that keys and string values can share it.
// Stretches that need no escape are appended in one piece, and non-ASCII text is written as it is.
void Writer::string_literal(std::string_view value) {
  // Declared outside the branch because `value` is pointed at it and is read until the end of the
  // method.
  std::string repaired;
  if (!utf8::is_valid(value)) {
    repaired = utf8::decode_lossy(value);
    value = repaired;
  }
  out_ += '"';
  constexpr std::string_view kHex = "0123456789abcdef";
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    const char* escape = nullptr;
    switch (byte) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        break;
    }
    if (escape == nullptr && byte >= 0x20) {
      continue;
    }
    out_.append(value.substr(run_start, i - run_start));
    if (escape != nullptr) {
      out_ += escape;
    } else {
      out_ += "\\u00";
      out_ += kHex[byte >> 4U];
      out_ += kHex[byte & 0x0FU];
    }
    run_start = i + 1;
  }
  out_.append(value.substr(run_start));
  out_ += '"';
}

// Drives the writer's own methods recursively, so separators and indentation follow the same path
// as for calls made by hand. Binary and discarded values have no JSON form and are written as
// null.
void Writer::value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      null();
      return;
    case Value::value_t::boolean:
      boolean(value.get<bool>());
      return;
    case Value::value_t::number_integer:
      integer(value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      unsigned_integer(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      number(value.get<double>());
      return;
    case Value::value_t::string:
      string(value.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      begin_array();
      for (const auto& element : value) {
        this->value(element);
      }
      end_array();
      return;
    case Value::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        this->value(member);
      }
      end_object();
      return;
  }
}

std::string write_pretty(const Value& value) {
  Writer writer(Writer::Style::Pretty);
  writer.value(value);
  return writer.take();
}

std::string write_compact(const Value& value) {
  Writer writer(Writer::Style::Compact);
  writer.value(value);
  return writer.take();
}

// Accepts exactly one value with optional white space around it. `error` is written only on
// failure, and `out` may then hold a partial value.
bool parse(std::string_view text, Value& out, std::string& error) {
  Reader reader(text);
  if (!reader.read_value(out) || !reader.finish()) {
    error = reader.error();
    return false;
  }
  return true;
}

}  // namespace quorvine::base::json
