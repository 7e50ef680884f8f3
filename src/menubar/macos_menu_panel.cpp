/*
 * Converts the Action and Event variants to and from JSON, as a string for an alternative without
 * data and as an object with one key for one that carries data. The Codec functions at the end
 * hand a variant and its name table to read_external and write_external. Both pair table and
 * variant by index, and on reading, read_alternative turns that runtime index into a concrete
 * type. The payload overloads decide which alternatives carry data, so both directions agree on
 * the shape.
 */
#include "menubar/macos_menu_panel.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace quorvine::macos_menu_panel {
namespace {

// The data an alternative carries on the line; alternatives without one are bare names.
bool& payload(action::SystemProxy& value) {
  return value.on;
}
bool& payload(action::Tun& value) {
  return value.on;
}
RouteToken& payload(action::Route& value) {
  return value.token;
}
bool& payload(event::Visible& value) {
  return value.open;
}
MenuCommand& payload(event::Command& value) {
  return value.command;
}
// write_external tests HasPayload on the bare type but then passes a const reference, so a
// data-carrying alternative needs this const overload next to the mutable one used for reading.
const bool& payload(const action::SystemProxy& value) {
  return value.on;
}
const bool& payload(const action::Tun& value) {
  return value.on;
}
const RouteToken& payload(const action::Route& value) {
  return value.token;
}
const bool& payload(const event::Visible& value) {
  return value.open;
}
const MenuCommand& payload(const event::Command& value) {
  return value.command;
}

// Name lookup from here finds only overloads declared above, since argument-dependent lookup
// searches the action or event namespace and not this one. A payload added further down would
// leave its alternative treated as a bare name.
template <typename T>
concept HasPayload = requires(T& value) {
  payload(value);
};

// Order must follow the Action variant, because the position is the variant index: "Refresh" at
// position 3 stands for action::Refresh. Swapping two names still compiles but changes what goes
// over the wire.
constexpr std::array<std::string_view, 9> kActionNames = {
    "SystemProxy", "Tun", "Route", "Refresh", "Start", "Stop", "OpenWindow", "OpenRoute", "Quit"};
constexpr std::array<std::string_view, 3> kEventNames = {"Ready", "Visible", "Command"};

template <typename Variant, std::size_t N>
std::vector<std::string_view> names_of(const std::array<std::string_view, N>& names) {
  // Catches a variant that grew or shrank without its table; it checks the count only, not the
  // order.
  static_assert(N == std::variant_size_v<Variant>);
  return {names.begin(), names.end()};
}

// Makes `out` the alternative at `index`; `with_data` says whether the line carries its data
// (a one-key object) or not (a bare name, or the object form with null).
template <typename Variant, std::size_t I = 0>
bool read_alternative(record::Reader& reader, Variant& out, std::size_t index, bool with_data) {
  // Ends the compile-time recursion. An index taken from a name table of equal length stops at its
  // alternative before getting here.
  if constexpr (I == std::variant_size_v<Variant>) {
    return reader.fail("unknown variant index");
  } else {
    if (index != I) {
      return read_alternative<Variant, I + 1>(reader, out, index, with_data);
    }
    using Alternative = std::variant_alternative_t<I, Variant>;
    // The alternative is put in place before its data is read, so a failed read leaves `out`
    // already changed.
    Alternative& value = out.template emplace<I>();
    if constexpr (HasPayload<Alternative>) {
      if (!with_data) {
        return reader.fail("invalid type: unit variant, expected newtype variant");
      }
      using Data = std::remove_cvref_t<decltype(payload(value))>;
      return record::Codec<Data>::read(reader, payload(value));
    } else {
      if (!with_data) {
        return true;
      }
      // {"Refresh":null} is accepted as equal to "Refresh", while {"Refresh":1} is an error.
      if (reader.peek() != base::json::Peek::Null) {
        return record::invalid_type(reader, "unit");
      }
      return reader.read_null();
    }
  }
}

template <typename Variant, std::size_t N>
bool read_external(record::Reader& reader, Variant& out,
                   const std::array<std::string_view, N>& names, std::string_view expected) {
  auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) {
        return i;
      }
    }
    return std::nullopt;
  };
  const base::json::Peek next = reader.peek();
  if (next == base::json::Peek::String) {
    std::string name;
    if (!reader.read_string(name)) {
      return false;
    }
    const auto index = index_of(name);
    if (!index) {
      return reader.fail(record::unknown_variant_text(name, names_of<Variant>(names)));
    }
    return read_alternative(reader, out, *index, false);
  }
  if (next != base::json::Peek::Object) {
    return record::invalid_type(reader, expected);
  }
  std::string name;
  bool has_key = false;
  if (!reader.begin_object() || !reader.next_key(name, has_key)) {
    return false;
  }
  // An empty object names no alternative, so {} is reported as a type error.
  if (!has_key) {
    return reader.fail("invalid type: map, expected " + std::string(expected));
  }
  const auto index = index_of(name);
  if (!index) {
    return reader.fail_after_key(record::unknown_variant_text(name, names_of<Variant>(names)));
  }
  if (!read_alternative(reader, out, *index, true)) {
    return false;
  }
  std::string extra;
  if (!reader.next_key(extra, has_key)) {
    return false;
  }
  // Exactly one key is allowed: in {"Tun":true,"Stop":null} the second key sets has_key and the
  // read fails.
  return !has_key || reader.fail_after_key("expected `}`");
}

template <typename Variant, std::size_t N>
void write_external(record::Writer& writer, const Variant& value,
                    const std::array<std::string_view, N>& names) {
  std::visit(
      [&](const auto& alternative) {
        // The name comes from the runtime index and the shape from the type: Tun{true} has index 1
        // and gives {"Tun":true}, Quit gives "Quit".
        const std::string_view name = names[value.index()];
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (HasPayload<Alternative>) {
          using Data = std::remove_cvref_t<decltype(payload(alternative))>;
          writer.begin_object();
          writer.key(name);
          record::Codec<Data>::write(writer, payload(alternative));
          writer.end_object();
        } else {
          writer.string(name);
        }
      },
      value);
}

}  // namespace
}  // namespace quorvine::macos_menu_panel

namespace quorvine::record {

using macos_menu_panel::Action;
using macos_menu_panel::Event;

bool Codec<Action>::read(Reader& reader, Action& out) {
  return macos_menu_panel::read_external(reader, out, macos_menu_panel::kActionNames, expected());
}

void Codec<Action>::write(Writer& writer, const Action& value) {
  macos_menu_panel::write_external(writer, value, macos_menu_panel::kActionNames);
}

bool Codec<Event>::read(Reader& reader, Event& out) {
  return macos_menu_panel::read_external(reader, out, macos_menu_panel::kEventNames, expected());
}

void Codec<Event>::write(Writer& writer, const Event& value) {
  macos_menu_panel::write_external(writer, value, macos_menu_panel::kEventNames);
}

}  // namespace quorvine::record
