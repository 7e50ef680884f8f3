/*
 * Reads JSON scalars into C++ values and words the errors for input that does not fit. Each reader
 * checks the kind of the next token first; a mismatch goes to invalid_type, while a match is read
 * and, for timestamps and UUIDs, parsed further. Failure travels as a false result, with the
 * message handed to the reader's fail. The text helpers build the messages for unknown variants,
 * fields and tags.
 */
#include "store/record.hpp"

namespace quorvine::record {

bool invalid_type(Reader& reader, std::string_view expected) {
  std::string found;
  // Describing the offending token can itself fail; then false is passed on without adding a type
  // message.
  if (!reader.describe_unexpected(found)) {
    return false;
  }
  return reader.fail("invalid type: " + found + ", expected " + std::string(expected));
}

namespace {

// serde's wording of a list of alternatives: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names) {
  std::string text;
  // Two names are the only case joined by "or". A single name skips both branches and comes out of
  // the loop in backquotes alone. An empty list would give empty text, so the callers handle it
  // first.
  if (names.size() == 2) {
    return text.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  }
  if (names.size() > 2) {
    text.append("one of ");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      text.append(", ");
    }
    text.append("`").append(names[i]).append("`");
  }
  return text;
}

}  // namespace

// The spelling "auto" against "manual" and "ai" gives: unknown variant `auto`, expected `manual`
// or `ai`.
std::string unknown_variant_text(std::string_view spelling,
                                 const std::vector<std::string_view>& spellings) {
  std::string text = "unknown variant `";
  text.append(spelling).append("`, ");
  if (spellings.empty()) {
    return text.append("there are no variants");
  }
  return text.append("expected ").append(one_of(spellings));
}

std::string unknown_field_text(std::string_view key, const std::vector<std::string_view>& keys) {
  std::string text = "unknown field `";
  text.append(key).append("`, ");
  if (keys.empty()) {
    return text.append("there are no fields");
  }
  return text.append("expected ").append(one_of(keys));
}

namespace detail {

std::string positional_expectation(std::string_view shape, std::size_t count) {
  std::string text(shape);
  text.append(" with ").append(std::to_string(count)).append(count == 1 ? " element" : " elements");
  return text;
}

// Compares exactly and takes the first match; index is then the position in tags. When nothing
// matches, index is left unchanged.
bool find_tag(Reader& reader, const std::string& tag, const std::vector<std::string_view>& tags,
              std::size_t& index) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag) {
      index = i;
      return true;
    }
  }
  return reader.fail(unknown_variant_text(tag, tags));
}

}  // namespace detail

bool Codec<bool>::read(Reader& reader, bool& out) {
  if (reader.peek() != base::json::Peek::Bool) {
    return invalid_type(reader, expected());
  }
  return reader.read_bool(out);
}

bool Codec<std::string>::read(Reader& reader, std::string& out) {
  if (reader.peek() != base::json::Peek::String) {
    return invalid_type(reader, expected());
  }
  return reader.read_string(out);
}

bool Codec<double>::read(Reader& reader, double& out) {
  if (reader.peek() != base::json::Peek::Number) {
    return invalid_type(reader, expected());
  }
  base::json::Number number;
  if (!reader.read_number(number)) {
    return false;
  }
  // Integers are accepted for a double field. Those beyond 2^53 in magnitude may be rounded by the
  // conversion.
  switch (number.kind) {
    case base::json::Number::Kind::Unsigned:
      out = static_cast<double>(number.unsigned_value);
      break;
    case base::json::Number::Kind::Negative:
      out = static_cast<double>(number.negative_value);
      break;
    case base::json::Number::Kind::Float:
      out = number.float_value;
      break;
  }
  return true;
}

bool Codec<base::Timestamp>::read(Reader& reader, base::Timestamp& out) {
  if (reader.peek() != base::json::Peek::String) {
    return invalid_type(reader, expected());
  }
  std::string text;
  if (!reader.read_string(text)) {
    return false;
  }
  // The parser's own error text becomes the reader's message, and out is assigned only after
  // parsing succeeded.
  auto parsed = base::parse_rfc3339(text);
  if (!parsed) {
    return reader.fail(parsed.error());
  }
  out = *parsed;
  return true;
}

bool Codec<base::Uuid>::read(Reader& reader, base::Uuid& out) {
  if (reader.peek() != base::json::Peek::String) {
    return invalid_type(reader, expected());
  }
  std::string text;
  if (!reader.read_string(text)) {
    return false;
  }
  auto parsed = base::Uuid::parse(text);
  if (!parsed) {
    return reader.fail(parsed.error());
  }
  out = *parsed;
  return true;
}

// Returns sign and magnitude separately, so one function serves signed and unsigned targets up to
// 64 bits. With min -128 and max 127, the input 200 is refused, while -128 gives magnitude 128 and
// negative true. With min 0, -5 is refused. Both outputs are valid only when the result is true.
bool read_integer(Reader& reader, std::string_view type_name, std::int64_t min, std::uint64_t max,
                  std::uint64_t& magnitude, bool& negative) {
  if (reader.peek() != base::json::Peek::Number) {
    return invalid_type(reader, type_name);
  }
  base::json::Number number;
  if (!reader.read_number(number)) {
    return false;
  }
  const std::string expected = ", expected " + std::string(type_name);
  switch (number.kind) {
    case base::json::Number::Kind::Unsigned:
      if (number.unsigned_value > max) {
        return reader.fail("invalid value: integer `" + std::to_string(number.unsigned_value) +
                           "`" + expected);
      }
      magnitude = number.unsigned_value;
      negative = false;
      return true;
    case base::json::Number::Kind::Negative:
      // For the lowest 64-bit value, adding 1 first gives -9223372036854775807, which can be
      // negated; adding 1 again as unsigned yields 9223372036854775808.
      if (number.negative_value < min) {
        return reader.fail("invalid value: integer `" + std::to_string(number.negative_value) +
                           "`" + expected);
      }
      // Magnitude of a negative value without overflowing on the most negative one.
      magnitude = static_cast<std::uint64_t>(-(number.negative_value + 1)) + 1;
      negative = true;
      return true;
    // A number classed as Float is refused even if its value is whole; nothing is rounded or
    // truncated to fit.
    case base::json::Number::Kind::Float:
      return reader.fail("invalid type: floating point `" +
                         base::json::format_double(number.float_value) + "`" + expected);
  }
  return false;
}

}  // namespace quorvine::record
