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
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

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
  bool deny_unknown = false;  // refuse keys the table does not name
};

template <typename Record, typename... Fields>
Table<Record, Fields...> table(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(std::move(fields)...), false};
}

// A table whose reader refuses unknown keys: "unknown field `x`, expected one of `a`, `b`, `c`".
template <typename Record, typename... Fields>
Table<Record, Fields...> strict_table(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(std::move(fields)...), true};
}

template <typename T>
concept HasTable = requires {
  record_table(Tag<T>{});
};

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
concept HasEnumeration = std::is_enum_v<E> && requires {
  record_enum(Tag<E>{});
};

template <typename E>
const Enumeration<E>& enumeration_of() {
  static const Enumeration<E> instance = record_enum(Tag<E>{});
  return instance;
}

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a`" / "`a` or `b`").
std::string unknown_variant_text(std::string_view spelling,
                                 const std::vector<std::string_view>& spellings);

// "unknown field `x`, expected one of `a`, `b`, `c`" (or "expected `a`" / "`a` or `b`").
std::string unknown_field_text(std::string_view key, const std::vector<std::string_view>& keys);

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

// Every accepted spelling, each value's own followed by its retired ones, for error texts.
template <HasEnumeration E>
std::vector<std::string_view> accepted_spellings() {
  const auto& spelled = enumeration_of<E>();
  std::vector<std::string_view> names;
  for (const auto& [value, text] : spelled.spellings) {
    names.push_back(text);
    for (const auto& [retired, retired_value] : spelled.retired) {
      if (retired_value == value) {
        names.push_back(retired);
      }
    }
  }
  return names;
}

// Reads a plain name, or the one-key object form {"name": null}.
template <HasEnumeration E>
struct Codec<E> {
  static std::string expected() { return "enum " + std::string(enumeration_of<E>().name); }
  static bool read(Reader& reader, E& out) {
    const base::json::Peek next = reader.peek();
    if (next == base::json::Peek::String) {
      std::string text;
      return reader.read_string(text) && resolve(reader, text, out);
    }
    if (next != base::json::Peek::Object) {
      return invalid_type(reader, expected());
    }
    std::string text;
    bool has_key = false;
    if (!reader.begin_object() || !reader.next_key(text, has_key)) {
      return false;
    }
    if (!has_key) {
      return reader.fail("invalid type: map, expected " + expected());
    }
    if (!resolve(reader, text, out)) {
      return false;
    }
    if (reader.peek() != base::json::Peek::Null) {
      return invalid_type(reader, "unit");
    }
    std::string extra;
    if (!reader.read_null() || !reader.next_key(extra, has_key)) {
      return false;
    }
    return !has_key || reader.fail_after_key("expected `}`");
  }
  static void write(Writer& writer, const E& value) { writer.string(spelling(value)); }

 private:
  static bool resolve(Reader& reader, const std::string& text, E& out) {
    if (const auto value = from_spelling<E>(text)) {
      out = *value;
      return true;
    }
    return reader.fail(unknown_variant_text(text, accepted_spellings<E>()));
  }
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

// A UUID as text; written lower-case hyphenated.
template <>
struct Codec<base::Uuid> {
  static std::string expected() { return "a UUID string"; }
  static bool read(Reader& reader, base::Uuid& out);
  static void write(Writer& writer, const base::Uuid& value) { writer.string(value.to_string()); }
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
bool read_object(Reader& reader, Record& out, const Table<Record, Fields...>& layout) {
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
        layout.fields);
    if (!known && layout.deny_unknown) {
      std::vector<std::string_view> keys;
      std::apply([&](const auto&... field) { (keys.push_back(field.key), ...); }, layout.fields);
      ok = reader.fail_after_key(unknown_field_text(key, keys));
    } else if (!known) {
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
      layout.fields);
  return ok;
}

// "struct X with 3 elements", "struct variant X::Y with 1 element".
std::string positional_expectation(std::string_view shape, std::size_t count);

// Reads the fields of a record from the values of an open array, in key order; trailing optional
// fields may be left off. `expectation` names the shape in an "invalid length" text; `already`
// counts values of the array consumed before the fields (a union's tag).
template <typename Record, typename... Fields>
bool read_positional_fields(Reader& reader, Record& out, const Table<Record, Fields...>& layout,
                            const std::string& expectation, std::size_t already) {
  bool ok = true;
  bool ended = false;
  std::size_t present = already;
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
            ok = reader.fail("invalid length " + std::to_string(present) + ", expected " +
                             expectation);
          } else if (ok) {
            apply_absent(out, one);
          }
        };
        (visit(field), ...);
      },
      layout.fields);
  return ok;
}

template <typename Record, typename... Fields>
bool read_array(Reader& reader, Record& out, const Table<Record, Fields...>& layout) {
  const std::string expectation =
      positional_expectation("struct " + std::string(layout.name), sizeof...(Fields));
  return reader.begin_array() && read_positional_fields(reader, out, layout, expectation, 0) &&
         reader.end_array();
}

template <typename Record>
void write_fields(Writer& writer, const Record& value) {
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
    detail::write_fields(writer, value);
    writer.end_object();
  }
};

// ---- internally tagged unions ----
//
// A std::variant of records written as one object whose tag key names the alternative, with the
// alternative's own keys beside it:
//
//   using Source = std::variant<Remote, Local>;
//   inline auto record_union(record::Tag<Source>) {
//     return record::tagged<Source>("Source", "type", {"remote", "local"});
//   }
//
// The reader takes the tag anywhere among the keys, or the array form [tag, values...].

template <typename Variant>
struct Tagged {
  std::string_view name;
  std::string_view tag_key;
  std::array<std::string_view, std::variant_size_v<Variant>> tags;
  std::array<std::string_view, std::variant_size_v<Variant>> alternative_names;
};

template <typename Variant>
Tagged<Variant> tagged(
    std::string_view name, std::string_view tag_key,
    std::array<std::string_view, std::variant_size_v<Variant>> tags,
    std::array<std::string_view, std::variant_size_v<Variant>> alternative_names) {
  return {name, tag_key, tags, alternative_names};
}

template <typename V>
concept HasTagged = requires {
  record_union(Tag<V>{});
};

template <typename V>
const Tagged<V>& tagged_of() {
  static const Tagged<V> instance = record_union(Tag<V>{});
  return instance;
}

namespace detail {

template <typename Variant, std::size_t... I>
bool read_alternative(Reader& reader, Variant& out, std::size_t index, bool positional,
                      std::index_sequence<I...>) {
  bool ok = false;
  auto attempt = [&](auto constant) {
    constexpr std::size_t kIndex = decltype(constant)::value;
    if (index != kIndex) {
      return;
    }
    using Alternative = std::variant_alternative_t<kIndex, Variant>;
    Alternative value{};
    if (positional) {
      const auto& layout = table_of<Alternative>();
      const std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(layout.fields)>>;
      const std::string expectation = positional_expectation(
          "struct variant " + std::string(tagged_of<Variant>().name) +
              "::" + std::string(tagged_of<Variant>().alternative_names[kIndex]),
          count);
      ok = read_positional_fields(reader, value, layout, expectation, 0);
    } else {
      ok = read_object(reader, value, table_of<Alternative>());
    }
    if (ok) {
      out = std::move(value);
    }
  };
  (attempt(std::integral_constant<std::size_t, I>{}), ...);
  return ok;
}

// Finds the tag's index among the union's tags, or fails with the unknown-variant text.
bool find_tag(Reader& reader, const std::string& tag, const std::vector<std::string_view>& tags,
              std::size_t& index);

}  // namespace detail

template <HasTagged Variant>
struct Codec<Variant> {
  static std::string expected() {
    return "internally tagged enum " + std::string(tagged_of<Variant>().name);
  }

  static bool read(Reader& reader, Variant& out) {
    const auto& layout = tagged_of<Variant>();
    const std::vector<std::string_view> tags(layout.tags.begin(), layout.tags.end());
    constexpr auto kIndices = std::make_index_sequence<std::variant_size_v<Variant>>();
    const std::string missing_tag = "missing field `" + std::string(layout.tag_key) + "`";
    switch (reader.peek()) {
      case base::json::Peek::Object: {
        // Look through the whole object for the tag, then read it again as the alternative.
        const Reader::Mark start = reader.mark();
        std::optional<std::string> tag;
        if (!reader.begin_object()) {
          return false;
        }
        std::string key;
        bool has_key = false;
        while (reader.next_key(key, has_key) && has_key) {
          if (key != layout.tag_key) {
            if (!reader.skip_value()) {
              return false;
            }
            continue;
          }
          if (tag) {
            return reader.fail_after_key("duplicate field `" + key + "`");
          }
          if (!Codec<std::string>::read(reader, tag.emplace())) {
            return false;
          }
        }
        if (reader.failed()) {
          return false;
        }
        if (!tag) {
          return reader.fail(missing_tag);
        }
        std::size_t index = 0;
        if (!detail::find_tag(reader, *tag, tags, index)) {
          return false;
        }
        reader.rewind(start);
        return detail::read_alternative(reader, out, index, false, kIndices);
      }
      case base::json::Peek::Array: {
        bool has_element = false;
        if (!reader.begin_array() || !reader.next_element(has_element)) {
          return false;
        }
        if (!has_element) {
          return reader.fail(missing_tag);
        }
        std::string tag;
        std::size_t index = 0;
        if (!Codec<std::string>::read(reader, tag) || !detail::find_tag(reader, tag, tags, index)) {
          return false;
        }
        return detail::read_alternative(reader, out, index, true, kIndices) && reader.end_array();
      }
      default:
        return invalid_type(reader, expected());
    }
  }

  static void write(Writer& writer, const Variant& value) {
    const auto& layout = tagged_of<Variant>();
    writer.begin_object();
    writer.key(layout.tag_key);
    writer.string(layout.tags[value.index()]);
    std::visit([&](const auto& alternative) { detail::write_fields(writer, alternative); }, value);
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
