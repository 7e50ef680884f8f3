#include "store/fluent.hpp"

#include <fmt/format.h>

#include <algorithm>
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

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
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
  explicit LineReader(std::string_view line) : line_(line) {}

  // A message, or nothing for a comment or blank line.
  std::optional<Message> read(std::string& error) {
    error_ = &error;
    if (line_.find_first_not_of(' ') == std::string_view::npos) {
      return std::nullopt;
    }
    const char first = line_[0];
    if (first == kCommentSigil) {
      check_comment();
      return std::nullopt;
    }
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

 private:
  bool failed() const { return !error_->empty(); }
  void fail(std::string text) {
    if (!failed()) {
      *error_ = std::move(text);
    }
  }
  bool at_end() const { return position_ >= line_.size(); }
  char current() const { return line_[position_]; }
  void skip_spaces() {
    while (!at_end() && current() == ' ') {
      ++position_;
    }
  }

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
          text.clear();
        }
        ++position_;
        if (auto placeable = read_placeable()) {
          pattern.emplace_back(std::move(*placeable));
        }
      } else {
        const std::size_t end = std::min(line_.find_first_of("{}", position_), line_.size());
        text.append(line_.substr(position_, end - position_));
        position_ = end;
      }
    }
    // Fluent drops the blanks that end a value.
    const std::size_t kept = text.find_last_not_of(' ');
    text.erase(kept == std::string::npos ? 0 : kept + 1);
    if (!text.empty()) {
      pattern.emplace_back(std::move(text));
    }
    return pattern;
  }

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
};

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
  while (start < source.size()) {
    ++line_number;
    const std::size_t end = source.find('\n', start);
    std::string_view line = source.substr(start, end - start);
    start = end == std::string_view::npos ? source.size() : end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!base::utf8::is_valid(line)) {
      result.errors.push_back({line_number, "invalid UTF-8"});
      continue;
    }
    std::string error;
    std::optional<Message> message = LineReader(line).read(error);
    if (!error.empty()) {
      result.errors.push_back({line_number, std::move(error)});
    } else if (message) {
      message->line = line_number;
      result.resource.messages.push_back(std::move(*message));
    }
  }
  return result;
}

std::vector<std::string> variables(const Pattern& pattern) {
  std::vector<std::string> names;
  for (const PatternElement& element : pattern) {
    const auto* placeable = std::get_if<Placeable>(&element);
    const auto* variable =
        placeable == nullptr ? nullptr : std::get_if<VariableReference>(&placeable->expression);
    if (variable != nullptr &&
        std::find(names.begin(), names.end(), variable->name) == names.end()) {
      names.push_back(variable->name);
    }
  }
  return names;
}

std::vector<std::string> Bundle::add_resource(Resource resource) {
  std::vector<std::string> errors;
  for (Message& message : resource.messages) {
    if (messages_.contains(message.id)) {
      errors.push_back("Attempt to override an existing message: \"" + message.id + "\"");
      continue;
    }
    std::string id = message.id;
    messages_.emplace(std::move(id), std::move(message));
  }
  return errors;
}

const Message* Bundle::message(std::string_view id) const {
  const auto found = messages_.find(id);
  return found == messages_.end() ? nullptr : &found->second;
}

Formatted Bundle::format(const Pattern& pattern, const Arguments& arguments) const {
  Formatted formatted;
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
    const std::string& name = std::get<VariableReference>(expression).name;
    if (isolate) {
      formatted.text += kFirstStrongIsolate;
    }
    if (const auto found = arguments.find(name); found != arguments.end()) {
      write_value(formatted.text, found->second);
    } else {
      formatted.text += "{$" + name + "}";
      formatted.errors.push_back("Unknown variable: $" + name);
    }
    if (isolate) {
      formatted.text += kPopDirectionalIsolate;
    }
  }
  return formatted;
}

}  // namespace quorvine::fluent
