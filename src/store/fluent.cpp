/*
 * Turns catalog text into messages, and messages into display text. `parse` walks the source line
 * by line with a fresh `LineReader` for each, gathers the indented lines of a select expression
 * into the message that opened it, and returns messages and errors side by side.
 * `Bundle::add_resource` takes the messages over, and `format` walks a pattern, recursing into the
 * variant that `choose` picks. Reading is the strict half: a select gets through only with
 * distinct keys and one default, and the formatter counts on that. Formatting writes to its result
 * alone and leaves the bundle unchanged.
 */
#include "store/fluent.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace quorvine::fluent {
namespace {

constexpr char kCommentSigil = '#';
constexpr std::size_t kMaxCommentSigils = 3;
constexpr std::size_t kShortEscapeDigits = 4;  // \uHHHH
constexpr std::size_t kLongEscapeDigits = 6;   // \UHHHHHH
constexpr unsigned kHexBase = 16;
constexpr std::string_view kSelectArrow = "->";
// The plural rules of every language include this category, so it can stand in when a bundle has
// no rules loaded.
constexpr std::string_view kOtherCategory = "other";

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Shared by message ids, variable names and variant keys. Digits and "-" count, so the keys "0"
// and "-1" are read, while "1.5" stops at the "." and fails for want of a "]".
bool is_identifier_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '-';
}

std::optional<unsigned> hex_value(char c) {
  const int value = base::hex_digit_value(c);
  if (value >= 0) {
    return static_cast<unsigned>(value);
  }
  return std::nullopt;
}

// Reads one line of a resource. Every failure is a text; the caller adds the line number.
class LineReader {
 public:
  // A reader serves one call of `read` or `read_variant`, since `position_` and `in_variant_` are
  // not reset. It only views the line, which must outlive it; the results hold their own strings.
  explicit LineReader(std::string_view line) : line_(line) {}

  // A message, or nothing for a comment or blank line.
  std::optional<Message> read(std::string& error) {
    // Set before any helper runs, because `fail` and `failed` dereference it. The caller's string
    // must come in empty: text left in it would count as a failure and end the pattern loop at
    // once.
    error_ = &error;
    // Catches the empty line too, so that `line_[0]` below has a character to read.
    if (line_.find_first_not_of(' ') == std::string_view::npos) {
      return std::nullopt;
    }
    const char first = line_[0];
    if (first == kCommentSigil) {
      check_comment();
      return std::nullopt;
    }
    // `parse` gives the indented lines below an open select to `read_variant`, so an indented line
    // that arrives here belongs to no select being read.
    if (first == ' ') {
      fail("multi-line values and attributes are not supported");
      return std::nullopt;
    }
    if (first == '-') {
      fail("terms are not supported");
      return std::nullopt;
    }
    if (!is_letter(first)) {
      fail("expected a message, a comment or a blank line");
      return std::nullopt;
    }
    return read_message();
  }

  // One variant line of a select expression: blanks, an optional "*" for the default, the key in
  // brackets, then the variant's single-line pattern.
  std::optional<Variant> read_variant(std::string& error) {
    error_ = &error;
    skip_spaces();
    Variant variant;
    // The "*" must touch the bracket: "*[other]" is read, "* [other]" fails on the blank.
    if (!at_end() && current() == '*') {
      variant.is_default = true;
      ++position_;
    }
    if (at_end() || current() != '[') {
      fail("expected a variant \"[key]\" or the closing \"}\" of the select expression");
      return std::nullopt;
    }
    ++position_;
    skip_spaces();
    variant.key = read_identifier();
    skip_spaces();
    // "[]" is caught by the empty key, "[few" by the end of the line and "[two words]" by the "w"
    // found where the bracket should be.
    if (variant.key.empty() || at_end() || current() != ']') {
      fail("expected a variant key and \"]\"");
      return std::nullopt;
    }
    ++position_;
    skip_spaces();
    // Must be set before the pattern is read, as it is what makes `open_select` refuse a select
    // inside a variant.
    in_variant_ = true;
    variant.value = read_pattern();
    if (failed()) {
      return std::nullopt;
    }
    // Blanks after the bracket leave a pattern without elements and are refused, but a quoted
    // blank, `{ " " }`, is a placeable and passes.
    if (variant.value.empty()) {
      fail("variant \"" + variant.key + "\" has no value");
      return std::nullopt;
    }
    return variant;
  }

  // Whether the line is the "}" that closes a select expression.
  static bool closes_select(std::string_view line) {
    // The brace has to be indented: "  }" closes the select, "}" in the first column does not, in
    // step with the loop in `parse`, which takes only lines that begin with a space. Blanks may
    // follow the brace, other text may not.
    const std::size_t brace = line.find_first_not_of(' ');
    return brace != std::string_view::npos && brace > 0 && line[brace] == '}' &&
           line.find_first_not_of(' ', brace + 1) == std::string_view::npos;
  }

 private:
  bool failed() const { return !error_->empty(); }
  void fail(std::string text) {
    // The first failure is kept and later ones are dropped, so the text tells where reading first
    // stopped.
    if (!failed()) {
      *error_ = std::move(text);
    }
  }
  bool at_end() const { return position_ >= line_.size(); }
  // Unchecked, so callers test `at_end` first.
  char current() const { return line_[position_]; }
  void skip_spaces() {
    while (!at_end() && current() == ' ') {
      ++position_;
    }
  }

  // "###" passes and "####" does not. A line of sigils alone is accepted, because the space is
  // required only when something follows them.
  void check_comment() {
    std::size_t sigils = 0;
    while (sigils < line_.size() && line_[sigils] == kCommentSigil) {
      ++sigils;
    }
    if (sigils > kMaxCommentSigils) {
      fail("a comment starts with one, two or three \"#\"");
    } else if (sigils < line_.size() && line_[sigils] != ' ') {
      fail("expected a space after the comment's \"#\"");
    }
  }

  // Gives an empty string and stays in place when no identifier starts here. `read_variant` tests
  // for that; the other callers have already seen a letter.
  std::string read_identifier() {
    const std::size_t start = position_;
    while (!at_end() && is_identifier_char(current())) {
      ++position_;
    }
    return std::string(line_.substr(start, position_ - start));
  }

  std::optional<Message> read_message() {
    Message message;
    message.id = read_identifier();
    skip_spaces();
    if (at_end() || current() != '=') {
      fail("expected \"=\" after the message identifier \"" + message.id + "\"");
      return std::nullopt;
    }
    ++position_;
    skip_spaces();
    message.value = read_pattern();
    if (failed()) {
      return std::nullopt;
    }
    if (message.value.empty()) {
      fail("message \"" + message.id + "\" has no value");
      return std::nullopt;
    }
    return message;
  }

  // Splits the rest of the line into text and placeables. `a { $x } b  ` becomes "a ", the
  // placeable and " b": blanks beside a placeable are kept, those at the end are cut. After a
  // failure the pattern is partial, so callers look at `failed` before using it.
  Pattern read_pattern() {
    Pattern pattern;
    std::string text;
    while (!at_end() && !failed()) {
      const char c = current();
      if (c == '}') {
        fail("unbalanced closing brace in text");
      } else if (c == '{') {
        if (!text.empty()) {
          pattern.emplace_back(std::move(text));
          // A moved-from string has unspecified content, so it is emptied before the next run of
          // text is appended.
          text.clear();
        }
        ++position_;
        if (auto placeable = read_placeable()) {
          // `open_select` sees only what follows the arrow. Text or a placeable in front of the
          // select shows up here, as elements already in the pattern.
          if (std::holds_alternative<SelectExpression>(placeable->expression) && !pattern.empty()) {
            fail("a select expression must be the whole value, its variants on the lines below");
          }
          pattern.emplace_back(std::move(*placeable));
        }
      } else {
        // Takes a whole run of text up to the next brace. When there is none the search gives
        // npos, the largest size, and `min` turns it into the end of the line.
        const std::size_t end = std::min(line_.find_first_of("{}", position_), line_.size());
        text.append(line_.substr(position_, end - position_));
        position_ = end;
      }
    }
    // Fluent drops the blanks that end a value.
    const std::size_t kept = text.find_last_not_of(' ');
    // Text of blanks alone is erased whole, so `{ $x }  ` stays a pattern of one element and is
    // formatted without isolation marks.
    text.erase(kept == std::string::npos ? 0 : kept + 1);
    if (!text.empty()) {
      pattern.emplace_back(std::move(text));
    }
    return pattern;
  }

  // Starts just after the "{" and ends just after the "}". A select is the exception: it ends with
  // the line, and its "}" comes on a later one.
  std::optional<Placeable> read_placeable() {
    skip_spaces();
    if (at_end()) {
      fail("unterminated placeable");
      return std::nullopt;
    }
    std::optional<Expression> expression;
    const char c = current();
    if (c == '$') {
      ++position_;
      if (at_end() || !is_letter(current())) {
        fail("expected a variable name after \"$\"");
        return std::nullopt;
      }
      expression = VariableReference{read_identifier()};
      skip_spaces();
      // The arrow needs a blank before it. "-" is an identifier character, so "$n->" is read as
      // the name "n-" and then fails at the ">".
      if (line_.substr(position_).starts_with(kSelectArrow)) {
        return open_select(std::get<VariableReference>(*expression));
      }
    } else if (c == '"') {
      ++position_;
      expression = read_string_literal();
    } else {
      fail("unsupported expression in a placeable: only variables and string literals");
      return std::nullopt;
    }
    if (failed()) {
      return std::nullopt;
    }
    skip_spaces();
    if (at_end()) {
      fail("unterminated placeable");
      return std::nullopt;
    }
    if (current() != '}') {
      fail("expected \"}\" to close the placeable");
      return std::nullopt;
    }
    ++position_;
    return Placeable{std::move(*expression)};
  }

  // A select expression opens the value and ends its first line; its variants follow on lines of
  // their own, which the resource reader hands to `read_variant`.
  std::optional<Placeable> open_select(VariableReference selector) {
    // The select is returned with no variants, which is how `opened_select` recognises it and
    // `parse` knows that more lines belong to the message.
    position_ += kSelectArrow.size();
    skip_spaces();
    if (in_variant_) {
      fail("nested select expressions are not supported");
    } else if (!at_end()) {
      fail("a select expression must be the whole value, its variants on the lines below");
    }
    if (failed()) {
      return std::nullopt;
    }
    return Placeable{SelectExpression{std::move(selector), {}}};
  }

  // Starts after the opening quote and stops after the closing one. Braces are ordinary characters
  // in here, so `{ "{" }` puts a brace into a value.
  StringLiteral read_string_literal() {
    StringLiteral literal;
    while (!at_end()) {
      const char c = current();
      ++position_;
      if (c == '"') {
        return literal;
      }
      if (c != '\\') {
        literal.value += c;
        continue;
      }
      // A backslash that ends the line has nothing to escape and leads to the "unterminated"
      // failure below.
      if (at_end()) {
        break;
      }
      const char escaped = current();
      ++position_;
      if (escaped == '"' || escaped == '\\') {
        literal.value += escaped;
      } else if (escaped == 'u' || escaped == 'U') {
        read_unicode_escape(escaped == 'u' ? kShortEscapeDigits : kLongEscapeDigits, literal.value);
        if (failed()) {
          return literal;
        }
      } else {
        fail(std::string("unknown escape sequence \"\\") + escaped + "\"");
        return literal;
      }
    }
    fail("unterminated string literal");
    return literal;
  }

  void read_unicode_escape(std::size_t digits, std::string& out) {
    char32_t scalar = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const std::optional<unsigned> digit = at_end() ? std::nullopt : hex_value(current());
      if (!digit) {
        fail("invalid unicode escape sequence");
        return;
      }
      scalar = scalar * kHexBase + *digit;
      ++position_;
    }
    // Surrogates and values past U+10FFFF become U+FFFD, as Fluent's own readers do.
    base::utf8::append(out, scalar);
  }

  std::string_view line_;
  std::size_t position_ = 0;
  std::string* error_ = nullptr;
  bool in_variant_ = false;
};

// The select expression a message's value opened on its first line, if any.
SelectExpression* opened_select(Message& message) {
  // `read_pattern` refuses a select that has other elements before it, and nothing can follow one
  // on its line, so a value of any other length holds no select.
  if (message.value.size() != 1) {
    return nullptr;
  }
  auto* placeable = std::get_if<Placeable>(&message.value.front());
  auto* select =
      placeable == nullptr ? nullptr : std::get_if<SelectExpression>(&placeable->expression);
  return select != nullptr && select->variants.empty() ? select : nullptr;
}

// A select expression needs at least one variant, exactly one default and no key twice.
std::string check_variants(const SelectExpression& select) {
  if (select.variants.empty()) {
    return "a select expression needs at least one variant";
  }
  std::size_t defaults = 0;
  for (std::size_t i = 0; i < select.variants.size(); ++i) {
    defaults += select.variants[i].is_default ? 1 : 0;
    // Each key is compared with those before it, as text: "1" and "01" are different keys.
    for (std::size_t j = 0; j < i; ++j) {
      if (select.variants[j].key == select.variants[i].key) {
        return "the variant key \"" + select.variants[i].key + "\" is used twice";
      }
    }
  }
  return defaults == 1 ? std::string() : "a select expression needs exactly one default variant";
}

// Also used by `choose`, so a number matches a key exactly when the key is what would be printed.
// For a double, "{}" gives the shortest form that reads back the same, 2.5 as "2.5", where
// `std::to_string` would give "2.500000".
void write_value(std::string& out, const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    out += *text;
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*integer);
  } else {
    out += fmt::format("{}", std::get<double>(value));
  }
}

}  // namespace

std::string ParseError::to_string() const {
  return "line " + std::to_string(line) + ": " + message;
}

ParseResult parse(std::string_view source) {
  ParseResult result;
  std::size_t line_number = 0;
  std::size_t start = 0;
  // Takes the next line, moves `start` past its newline and counts it; it is the one place that
  // changes either, so line numbers stay right across both loops. A last line without a newline
  // leaves `end` at npos, and `substr` cuts the oversized count to what remains. A "\r" before the
  // newline is dropped.
  const auto next_line = [&]() {
    ++line_number;
    const std::size_t end = source.find('\n', start);
    std::string_view line = source.substr(start, end - start);
    start = end == std::string_view::npos ? source.size() : end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    return line;
  };
  while (start < source.size()) {
    const std::string_view line = next_line();
    // Checked line by line, so bad bytes cost only the line or message they are in.
    if (!base::utf8::is_valid(line)) {
      result.errors.push_back({line_number, "invalid UTF-8"});
      continue;
    }
    std::string error;
    std::optional<Message> message = LineReader(line).read(error);
    if (!error.empty()) {
      result.errors.push_back({line_number, std::move(error)});
      continue;
    }
    if (!message) {
      continue;
    }
    message->line = line_number;
    // Points into `message`, so the variants must be added before the message is moved into the
    // result.
    SelectExpression* select = opened_select(*message);
    if (select == nullptr) {
      result.resource.messages.push_back(std::move(*message));
      continue;
    }
    // The variants, indented, up to the closing brace; a message left open, or with a line in
    // error, is skipped whole, and the next line that is not indented is read as usual.
    bool closed = false;
    std::string failure;
    std::size_t failed_line = line_number;
    // Looks at the next line's first character without taking the line. One that is not indented,
    // an empty one included, stays for the outer loop.
    while (!closed && start < source.size() && source[start] == ' ') {
      const std::string_view variant_line = next_line();
      if (!base::utf8::is_valid(variant_line)) {
        // Only the first failure is reported, yet the loop goes on to the closing brace; stopping
        // early would leave the remaining variants to be reported one by one as stray indented
        // lines.
        if (failure.empty()) {
          failure = "invalid UTF-8";
          failed_line = line_number;
        }
        continue;
      }
      if (LineReader::closes_select(variant_line)) {
        closed = true;
        break;
      }
      std::string variant_error;
      std::optional<Variant> variant = LineReader(variant_line).read_variant(variant_error);
      if (variant) {
        select->variants.push_back(std::move(*variant));
      } else if (failure.empty()) {
        failure = std::move(variant_error);
        failed_line = line_number;
      }
    }
    if (failure.empty()) {
      failure = closed ? check_variants(*select) : "unterminated select expression";
      failed_line = closed ? message->line : line_number;
    }
    if (!failure.empty()) {
      result.errors.push_back({failed_line, std::move(failure)});
      continue;
    }
    result.resource.messages.push_back(std::move(*message));
  }
  return result;
}

namespace {

// Adds to `names` across the recursion, so a selector that its variants use again is listed once,
// ahead of the variants' other variables. The search is linear, which keeps the order of first
// use.
void collect_variables(const Pattern& pattern, std::vector<std::string>& names) {
  const auto add = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  for (const PatternElement& element : pattern) {
    const auto* placeable = std::get_if<Placeable>(&element);
    if (placeable == nullptr) {
      continue;
    }
    if (const auto* variable = std::get_if<VariableReference>(&placeable->expression)) {
      add(variable->name);
    } else if (const auto* select = std::get_if<SelectExpression>(&placeable->expression)) {
      add(select->selector.name);
      for (const Variant& variant : select->variants) {
        collect_variables(variant.value, names);
      }
    }
  }
}

}  // namespace

std::vector<std::string> variables(const Pattern& pattern) {
  std::vector<std::string> names;
  collect_variables(pattern, names);
  return names;
}

// Defined here so that the header needs no ICU types.
struct Bundle::PluralRules {
  std::unique_ptr<icu::PluralRules> rules;
};

Bundle::Bundle(base::LanguageTag locale)
    : locale_(std::move(locale)), plural_rules_(std::make_unique<PluralRules>()) {
  // ICU reports through `status`, and both calls share it, so a language tag it rejects also fails
  // the second step. The rules then stay null and `plural_category` answers "other" for every
  // number.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(
      icu::Locale::forLanguageTag(locale_.to_string(), status), status));
  if (U_SUCCESS(status)) {
    plural_rules_->rules = std::move(rules);
  }
}

// Defaulted here and not in the header, because destroying the `unique_ptr` needs the complete
// `PluralRules`. A move leaves the source's pointer null, and `plural_category` dereferences it,
// so a moved-from bundle must not format numbers in a select.
Bundle::~Bundle() = default;
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;

std::string Bundle::plural_category(double number) const {
  if (!plural_rules_->rules) {
    return std::string(kOtherCategory);
  }
  std::string category;
  plural_rules_->rules->select(number).toUTF8String(category);
  return category;
}

std::vector<std::string> Bundle::add_resource(Resource resource) {
  std::vector<std::string> errors;
  for (Message& message : resource.messages) {
    // The first message with an id wins. Messages are added one at a time, so an id repeated
    // within one resource is reported just like one from an earlier resource.
    if (messages_.contains(message.id)) {
      errors.push_back("Attempt to override an existing message: \"" + message.id + "\"");
      continue;
    }
    // The map's key is a copy, as the stored message keeps its own id too.
    std::string id = message.id;
    messages_.emplace(std::move(id), std::move(message));
  }
  return errors;
}

const Message* Bundle::message(std::string_view id) const {
  // `IdHash` and `std::equal_to<>` are transparent, so the lookup builds no string. The pointer
  // handed out survives later additions, since a rehash does not move the elements.
  const auto found = messages_.find(id);
  return found == messages_.end() ? nullptr : &found->second;
}

Formatted Bundle::format(const Pattern& pattern, const Arguments& arguments) const {
  Formatted formatted;
  format_into(pattern, arguments, formatted);
  return formatted;
}

const Variant& Bundle::choose(const SelectExpression& select, const Arguments& arguments,
                              Formatted& formatted) const {
  const auto fallback = std::find_if(select.variants.begin(), select.variants.end(),
                                     [](const Variant& variant) { return variant.is_default; });
  assert(fallback != select.variants.end() && "the reader keeps only selects with a default");
  const auto found = arguments.find(select.selector.name);
  if (found == arguments.end()) {
    formatted.errors.push_back("Unknown variable: $" + select.selector.name);
    return *fallback;
  }
  // Stays empty for a text argument, which sends the loop below to the plain key comparison.
  std::optional<double> number;
  if (const auto* integer = std::get_if<std::int64_t>(&found->second)) {
    number = static_cast<double>(*integer);
  } else if (const auto* real = std::get_if<double>(&found->second)) {
    number = *real;
  }
  // An exact number first, then the plural category; a text matches its own key.
  const std::string category = number ? plural_category(*number) : std::string();
  // Two passes let an exact key win wherever it stands. In English, 1 with the keys [one], [1] and
  // *[other] takes [1] in the first pass; without [1], the second pass finds [one]. The first pass
  // writes the argument itself and not `number`, so a large integer loses no digits. For a text
  // both passes make the same comparison.
  for (const bool by_category : {false, true}) {
    for (const Variant& variant : select.variants) {
      if (number && !by_category) {
        std::string written;
        write_value(written, found->second);
        if (variant.key == written) {
          return variant;
        }
      } else if (number ? variant.key == category
                        : variant.key == std::get<std::string>(found->second)) {
        return variant;
      }
    }
  }
  return *fallback;
}

void Bundle::format_into(const Pattern& pattern, const Arguments& arguments,
                         Formatted& formatted) const {
  // A lone placeable needs no isolation: nothing around it can be reordered with it.
  const bool isolate = pattern.size() > 1;
  for (const PatternElement& element : pattern) {
    if (const auto* text = std::get_if<std::string>(&element)) {
      formatted.text += *text;
      continue;
    }
    const Expression& expression = std::get<Placeable>(element).expression;
    if (const auto* literal = std::get_if<StringLiteral>(&expression)) {
      formatted.text += literal->value;
      continue;
    }
    if (isolate) {
      formatted.text += kFirstStrongIsolate;
    }
    if (const auto* select = std::get_if<SelectExpression>(&expression)) {
      // The chosen variant decides on isolation by its own length. A select that is the whole
      // value adds no marks, but in `{ $count } subscriptions` the count gets them.
      format_into(choose(*select, arguments, formatted).value, arguments, formatted);
    } else {
      const std::string& name = std::get<VariableReference>(expression).name;
      if (const auto found = arguments.find(name); found != arguments.end()) {
        write_value(formatted.text, found->second);
      } else {
        formatted.text += "{$" + name + "}";
        formatted.errors.push_back("Unknown variable: $" + name);
      }
    }
    if (isolate) {
      formatted.text += kPopDirectionalIsolate;
    }
  }
}

}  // namespace quorvine::fluent
