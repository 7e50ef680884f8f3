#pragma once
// Strict records: one field table per record drives both reading and writing its JSON.
//
// A record type gets its table from a function found by argument-dependent lookup beside it:
//
//   struct Example { std::string id; std::optional<std::string> note; Mode mode = Mode::Fast; };
//   inline auto record_table(record::Tag<Example>) {
//     return record::table<Example>("Example",
//         record::required("id", &Example::id),
//         record::optional("note", &Example::note),
//         record::optional("mode", &Example::mode, Mode::Slow));  // absent key reads as Slow
//   }
//
// and an enumeration its spellings the same way:
//
//   inline auto record_enum(record::Tag<Mode>) {
//     return record::enumeration<Mode>("Mode", {{Mode::Fast, "fast"}, {Mode::Slow, "slow"}},
//                                      {{"quick", Mode::Fast}});  // retired spellings, read only
//   }
//
// Reading accepts the object form and the array of values in key order, skips unknown keys and
// fails on a repeated key, a missing required key, a wrong type, an integer outside its type, an
// enumeration spelling that is not the record's own, and trailing text. Writing emits every key
// of the table in order, absent values as null.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace quorvine::record {

using base::json::Reader;
using base::json::Writer;

template <typename T>
struct Tag {};

// Value codecs: specialise Codec<T> with `static bool read(Reader&, T&)`,
// `static void write(Writer&, const T&)` and `static std::string expected()` (the "expected ..."
// wording of an invalid-type failure).
template <typename T, typename = void>
struct Codec;

// Fails the reader with "invalid type: <what was there>, expected <expected>", consuming the value.
bool invalid_type(Reader& reader, std::string_view expected);

// ---- field tables ----

enum class Presence { Required, Optional };

template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Presence presence;
  std::optional<Member> absent_value;  // for an optional key: the value when it is absent
};

template <typename Record, typename Member>
Field<Record, Member> required(std::string_view key, Member Record::*member) {
  return {key, member, Presence::Required, std::nullopt};
}

// Absent key: the member keeps the value of a default-constructed record.
template <typename Record, typename Member>
Field<Record, Member> optional(std::string_view key, Member Record::*member) {
  return {key, member, Presence::Optional, std::nullopt};
}

// Absent key: the member takes `absent_value`, which may differ from a fresh record's.
template <typename Record, typename Member, typename Value>
Field<Record, Member> optional(std::string_view key, Member Record::*member, Value&& absent_value) {
  return {key, member, Presence::Optional, Member(std::forward<Value>(absent_value))};
}

template <typename Record, typename... Fields>
struct Table {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <typename Record, typename... Fields>
Table<Record, Fields...> table(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(std::move(fields)...)};
}

template <typename T>
concept HasTable = requires { record_table(Tag<T>{}); };

template <typename T>
const auto& table_of() {
  static const auto instance = record_table(Tag<T>{});
  return instance;
}

// ---- enumerations ----

template <typename E>
struct Enumeration {
  std::string_view name;
  std::vector<std::pair<E, std::string_view>> spellings;
  std::vector<std::pair<std::string_view, E>> retired;
};

template <typename E>
Enumeration<E> enumeration(std::string_view name,
                           std::vector<std::pair<E, std::string_view>> spellings,
                           std::vector<std::pair<std::string_view, E>> retired = {}) {
  return {name, std::move(spellings), std::move(retired)};
}

template <typename E>
concept HasEnumeration = std::is_enum_v<E> && requires { record_enum(Tag<E>{}); };

template <typename E>
const Enumeration<E>& enumeration_of() {
  static const Enumeration<E> instance = record_enum(Tag<E>{});
  return instance;
}

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a`" / "`a` or `b`").
std::string unknown_variant_text(std::string_view spelling,
                                 const std::vector<std::string_view>& spellings);

// The spelling of an enumeration value.
template <HasEnumeration E>
std::string_view spelling(E value) {
  for (const auto& [candidate, text] : enumeration_of<E>().spellings) {
    if (candidate == value) {
      return text;
    }
  }
  return {};
}

// The value of a spelling (retired spellings included).
template <HasEnumeration E>
std::optional<E> from_spelling(std::string_view text) {
  const auto& spelled = enumeration_of<E>();
  for (const auto& [value, candidate] : spelled.spellings) {
    if (candidate == text) {
      return value;
    }
  }
  for (const auto& [candidate, value] : spelled.retired) {
    if (candidate == text) {
      return value;
    }
  }
  return std::nullopt;
}

template <HasEnumeration E>
struct Codec<E> {
  static std::string expected() { return "enum " + std::string(enumeration_of<E>().name); }
  static bool read(Reader& reader, E& out) {
    if (reader.peek() != base::json::Peek::String) {
      return invalid_type(reader, expected());
    }
    std::string text;
    if (!reader.read_string(text)) {
      return false;
    }
    if (const auto value = from_spelling<E>(text)) {
      out = *value;
      return true;
    }
    std::vector<std::string_view> names;
    for (const auto& entry : enumeration_of<E>().spellings) {
      names.push_back(entry.second);
    }
    return reader.fail(unknown_variant_text(text, names));
  }
  static void write(Writer& writer, const E& value) { writer.string(spelling(value)); }
};

// ---- scalar codecs ----

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool read(Reader& reader, bool& out);
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static bool read(Reader& reader, std::string& out);
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static bool read(Reader& reader, double& out);
  static void write(Writer& writer, double value) { writer.number(value); }
};

template <>
struct Codec<base::json::Value> {
  static std::string expected() { return "any value"; }
  static bool read(Reader& reader, base::json::Value& out) { return reader.read_value(out); }
  static void write(Writer& writer, const base::json::Value& value) { writer.value(value); }
};

// A point in time as RFC 3339 UTC text, fraction digits as needed (none, 3, 6 or 9).
template <>
struct Codec<base::Timestamp> {
  static std::string expected() { return "an RFC 3339 date and time"; }
  static bool read(Reader& reader, base::Timestamp& out);
  static void write(Writer& writer, base::Timestamp value) {
    writer.string(base::format_rfc3339(value));
  }
};

// Reads an integer into [min, max] of a type named `type_name` (u8, i64, ...).
bool read_integer(Reader& reader, std::string_view type_name, std::int64_t min, std::uint64_t max,
                  std::uint64_t& magnitude, bool& negative);

template <typename T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "u8";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "u16";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return "i8";
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return "i16";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "i32";
  } else {
    static_assert(std::is_same_v<T, std::int64_t>, "use a fixed-width integer in records");
    return "i64";
  }
}

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expected() { return std::string(integer_type_name<T>()); }
  static bool read(Reader& reader, T& out) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (!read_integer(reader, integer_type_name<T>(), std::numeric_limits<T>::min(),
                      std::numeric_limits<T>::max(), magnitude, negative)) {
      return false;
    }
    out = negative ? static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1)
                   : static_cast<T>(magnitude);
    return true;
  }
  static void write(Writer& writer, T value) {
    if constexpr (std::is_signed_v<T>) {
      writer.integer(value);
    } else {
      writer.unsigned_integer(value);
    }
  }
};

// ---- composite codecs ----

template <typename T>
struct Codec<std::optional<T>> {
  static std::string expected() { return "option"; }
  static bool read(Reader& reader, std::optional<T>& out) {
    if (reader.peek() == base::json::Peek::Null) {
      out.reset();
      return reader.read_null();
    }
    return Codec<T>::read(reader, out.emplace());
  }
  static void write(Writer& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static bool read(Reader& reader, std::vector<T>& out) {
    if (reader.peek() != base::json::Peek::Array) {
      return invalid_type(reader, expected());
    }
    out.clear();
    if (!reader.begin_array()) {
      return false;
    }
    bool has_element = false;
    while (reader.next_element(has_element) && has_element) {
      if (!Codec<T>::read(reader, out.emplace_back())) {
        return false;
      }
    }
    return !reader.failed() && reader.end_array();
  }
  static void write(Writer& writer, const std::vector<T>& values) {
    writer.begin_array();
    for (const auto& value : values) {
      Codec<T>::write(writer, value);
    }
    writer.end_array();
  }
};

// A JSON object with free keys, kept sorted by key.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static bool read(Reader& reader, std::map<std::string, T>& out) {
    if (reader.peek() != base::json::Peek::Object) {
      return invalid_type(reader, expected());
    }
    out.clear();
    if (!reader.begin_object()) {
      return false;
    }
    std::string key;
    bool has_key = false;
    while (reader.next_key(key, has_key) && has_key) {
      T value{};
      if (!Codec<T>::read(reader, value)) {
        return false;
      }
      out.insert_or_assign(key, std::move(value));
    }
    return !reader.failed();
  }
  static void write(Writer& writer, const std::map<std::string, T>& values) {
    writer.begin_object();
    for (const auto& [key, value] : values) {
      writer.key(key);
      Codec<T>::write(writer, value);
    }
    writer.end_object();
  }
};

// ---- records ----

namespace detail {

template <typename Record, typename Member>
bool read_member(Reader& reader, Record& out, const Field<Record, Member>& field) {
  return Codec<Member>::read(reader, out.*(field.member));
}

template <typename Record, typename Member>
void apply_absent(Record& out, const Field<Record, Member>& field) {
  if (field.absent_value) {
    out.*(field.member) = *field.absent_value;
  }
}

template <typename Record, typename... Fields>
bool read_object(Reader& reader, Record& out, const Table<Record, Fields...>& spec) {
  constexpr std::size_t kCount = sizeof...(Fields);
  std::array<bool, kCount> seen{};
  if (!reader.begin_object()) {
    return false;
  }
  std::string key;
  bool has_key = false;
  while (reader.next_key(key, has_key) && has_key) {
    bool known = false;
    bool ok = true;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          auto visit = [&](const auto& one) {
            if (!known && one.key == key) {
              known = true;
              if (seen[index]) {
                ok = reader.fail_after_key("duplicate field `" + key + "`");
              } else {
                seen[index] = true;
                ok = read_member(reader, out, one);
              }
            }
            ++index;
          };
          (visit(field), ...);
        },
        spec.fields);
    if (!known) {
      ok = reader.skip_value();
    }
    if (!ok) {
      return false;
    }
  }
  if (reader.failed()) {
    return false;
  }
  bool ok = true;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        auto finish = [&](const auto& one) {
          if (ok && !seen[index]) {
            if (one.presence == Presence::Required) {
              ok = reader.fail("missing field `" + std::string(one.key) + "`");
            } else {
              apply_absent(out, one);
            }
          }
          ++index;
        };
        (finish(field), ...);
      },
      spec.fields);
  return ok;
}

template <typename Record, typename... Fields>
bool read_array(Reader& reader, Record& out, const Table<Record, Fields...>& spec) {
  if (!reader.begin_array()) {
    return false;
  }
  bool ok = true;
  bool ended = false;
  std::size_t present = 0;
  std::apply(
      [&](const auto&... field) {
        auto visit = [&](const auto& one) {
          if (!ok) {
            return;
          }
          bool has_element = false;
          if (!ended) {
            ok = reader.next_element(has_element);
            ended = ok && !has_element;
          }
          if (ok && has_element) {
            ++present;
            ok = read_member(reader, out, one);
          } else if (ok && one.presence == Presence::Required) {
            ok = reader.fail("invalid length " + std::to_string(present) + ", expected struct " +
                             std::string(spec.name) + " with " + std::to_string(sizeof...(Fields)) +
                             " elements");
          } else if (ok) {
            apply_absent(out, one);
          }
        };
        (visit(field), ...);
      },
      spec.fields);
  return ok && reader.end_array();
}

}  // namespace detail

template <HasTable Record>
struct Codec<Record> {
  static std::string expected() { return "struct " + std::string(table_of<Record>().name); }
  static bool read(Reader& reader, Record& out) {
    switch (reader.peek()) {
      case base::json::Peek::Object:
        return detail::read_object(reader, out, table_of<Record>());
      case base::json::Peek::Array:
        return detail::read_array(reader, out, table_of<Record>());
      default:
        return invalid_type(reader, expected());
    }
  }
  static void write(Writer& writer, const Record& value) {
    writer.begin_object();
    std::apply(
        [&](const auto&... field) {
          auto emit = [&](const auto& one) {
            writer.key(one.key);
            using Member = std::remove_cvref_t<decltype(value.*(one.member))>;
            Codec<Member>::write(writer, value.*(one.member));
          };
          (emit(field), ...);
        },
        table_of<Record>().fields);
    writer.end_object();
  }
};

// ---- entry points ----

// Reads one whole JSON text (white space around it allowed) as a T.
template <typename T>
base::Result<T, std::string> parse(std::string_view text) {
  Reader reader(text);
  T value{};
  if (!Codec<T>::read(reader, value) || !reader.finish()) {
    return base::fail(reader.error());
  }
  return value;
}

template <typename T>
std::string write_pretty(const T& value) {
  Writer writer(Writer::Style::Pretty);
  Codec<T>::write(writer, value);
  return writer.take();
}

template <typename T>
std::string write_compact(const T& value) {
  Writer writer(Writer::Style::Compact);
  Codec<T>::write(writer, value);
  return writer.take();
}

}  // namespace quorvine::record
