#pragma once
// A small Fluent reader and formatter for the application's message catalogs.
//
// It reads the subset of Fluent syntax the catalogs are written in: comments, blank lines,
// single-line messages whose values mix text with `{ $variable }` and `{ "string literal" }`
// placeables, and messages whose whole value chooses a variant by a number's plural category:
//
//   key = { $count ->
//       [one] { $count } subscription
//      *[other] { $count } subscriptions
//   }
//
// each variant on one line. Everything else (terms, attributes, other multi-line values, nested
// selectors, message references, functions, number literals) is reported as a syntax error rather
// than misread. Formatting follows Fluent's rules for these constructs, including the isolation of
// variables and the plural rules of the bundle's language.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/language_tag.hpp"

namespace quorvine::fluent {

// Unicode FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE, around formatted variables.
inline constexpr std::string_view kFirstStrongIsolate = "\u2068";
inline constexpr std::string_view kPopDirectionalIsolate = "\u2069";

struct VariableReference {
  std::string name;
  friend bool operator==(const VariableReference&, const VariableReference&) = default;
};

struct StringLiteral {
  std::string value;  // escapes decoded
  friend bool operator==(const StringLiteral&, const StringLiteral&) = default;
};

struct Variant;

// `{ $selector -> [key] ... *[key] ... }`: the variant whose key is the number's plural category
// (or the number itself), or the text argument itself; the default one otherwise.
struct SelectExpression {
  VariableReference selector;
  std::vector<Variant> variants;  // exactly one is the default
  friend bool operator==(const SelectExpression&, const SelectExpression&);
};

using Expression = std::variant<VariableReference, StringLiteral, SelectExpression>;

struct Placeable {
  Expression expression;
  friend bool operator==(const Placeable&, const Placeable&) = default;
};

// Plain text or a placeable.
using PatternElement = std::variant<std::string, Placeable>;
using Pattern = std::vector<PatternElement>;

struct Variant {
  std::string key;  // a plural category (zero, one, two, few, many, other) or a whole number
  Pattern value;
  bool is_default = false;
  friend bool operator==(const Variant&, const Variant&) = default;
};

inline bool operator==(const SelectExpression& a, const SelectExpression& b) {
  return a.selector == b.selector && a.variants == b.variants;
}

struct Message {
  std::string id;
  Pattern value;
  std::size_t line = 0;  // 1-based line of the message in its resource
};

struct ParseError {
  std::size_t line = 0;  // 1-based
  std::string message;

  // "line 12: unterminated string literal"
  std::string to_string() const;
};

struct Resource {
  std::vector<Message> messages;  // in the order written
};

// Fluent parsing is resilient: a line in error is skipped and reading goes on.
struct ParseResult {
  Resource resource;
  std::vector<ParseError> errors;
};

ParseResult parse(std::string_view source);

// The names of the variables a pattern refers to (a selector and the variables of its variants
// too), in order of first use, without repeats.
std::vector<std::string> variables(const Pattern& pattern);

// An argument value: text, or a number written in its plain decimal form.
using Value = std::variant<std::string, std::int64_t, double>;
using Arguments = std::map<std::string, Value, std::less<>>;

struct Formatted {
  std::string text;
  std::vector<std::string> errors;  // non-empty when the text is not the one intended
};

// The messages of one language, ready to format.
class Bundle {
 public:
  explicit Bundle(base::LanguageTag locale);
  ~Bundle();
  Bundle(Bundle&&) noexcept;
  Bundle& operator=(Bundle&&) noexcept;

  const base::LanguageTag& locale() const { return locale_; }

  // Adds every message of the resource. A message whose id the bundle already holds is not added
  // and is reported: "Attempt to override an existing message: \"<id>\"".
  std::vector<std::string> add_resource(Resource resource);

  // The message with this id, or null.
  const Message* message(std::string_view id) const;

  // Formats a pattern. A variable without an argument is written as "{$name}" and reported as
  // "Unknown variable: $name"; a selector without one takes the default variant, also reported.
  // In a pattern of more than one element, each placeable's text is wrapped in
  // U+2068 ... U+2069; string literals are never wrapped.
  Formatted format(const Pattern& pattern, const Arguments& arguments) const;

  // The plural category of a number in the bundle's language ("one", "few", "other", ...).
  std::string plural_category(double number) const;

 private:
  void format_into(const Pattern& pattern, const Arguments& arguments, Formatted& formatted) const;
  const Variant& choose(const SelectExpression& select, const Arguments& arguments,
                        Formatted& formatted) const;

  struct PluralRules;
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  base::LanguageTag locale_;
  std::unique_ptr<PluralRules> plural_rules_;  // made on first use
  std::unordered_map<std::string, Message, IdHash, std::equal_to<>> messages_;
};

}  // namespace quorvine::fluent
