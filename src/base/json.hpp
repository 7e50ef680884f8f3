#pragma once
// Strict JSON text: a pull reader with positioned error texts and a writer with a fixed layout.
//
// The reader refuses what a lenient parser would let through (trailing text, raw control
// characters, lone surrogates) and reports every failure as "<what> at line L column C". Line and
// column count bytes from 1; a failure found after consuming input points at the last byte
// consumed, one found by looking ahead points at the byte looked at.
//
// The writer emits keys in the order given, UTF-8 unescaped (control characters escaped), floats in
// their shortest round-trip form and non-finite floats as null. The pretty layout indents by two
// spaces, separates keys with ": " and has no final newline.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::base::json {

using Value = nlohmann::ordered_json;

// What the next value in the text is, judged by its first byte.
enum class Peek { Null, Bool, Number, String, Array, Object, Invalid, End };

// A JSON number as written: non-negative integers that fit 64 bits, negative ones that fit,
// and everything else as a double.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Record a failure at the last consumed byte, or at the byte looked at. Always return false so
  // that callers can `return reader.fail(...)`. The first failure wins.
  bool fail(std::string_view what);
  bool fail_at_peek(std::string_view what);

  // Skips white space and classifies the next value without consuming it.
  Peek peek();

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);

  // Objects: begin_object consumes "{"; next_key yields each key (consuming the key and its
  // colon) and sets `has_key` false after consuming the closing brace. fail_after_key places a
  // failure right after the last key's closing quote.
  bool begin_object();
  bool next_key(std::string& key, bool& has_key);
  bool fail_after_key(std::string_view what);

  // Arrays: begin_array consumes "["; next_element sets `has_element` false at the closing
  // bracket without consuming it; end_array consumes it and refuses further elements.
  bool begin_array();
  bool next_element(bool& has_element);
  bool end_array();

  // Consumes one whole value (checking its syntax), or reads it into a value tree.
  bool skip_value();
  bool read_value(Value& out);

  // Consumes the next value and describes it for an "invalid type" text:
  // `string "x"`, `integer `1``, `floating point `1.5``, `boolean `true``, `null`, `sequence`,
  // `map`. A sequence or map is described without being consumed.
  bool describe_unexpected(std::string& description);

  // Refuses anything but white space after the value.
  bool finish();

  // A place in the text to come back to, for readers that must look ahead through a whole value
  // (a tag that may stand anywhere in an object) before reading it.
  struct Mark {
    std::size_t index;
    std::size_t depth;
  };
  Mark mark() {
    skip_white_space();
    return Mark{index_, open_.size()};
  }
  void rewind(const Mark& mark) {
    index_ = mark.index;
    open_.resize(mark.depth);
  }

 private:
  bool consume_literal(std::string_view literal);
  bool enter_nesting();
  void leave_nesting() { open_.pop_back(); }
  bool fail_at(std::size_t index, std::string_view what);
  void skip_white_space();
  bool at_end() const { return index_ >= text_.size(); }
  char current() const { return text_[index_]; }
  std::string position_text(std::size_t index) const;

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t key_end_ = 0;
  std::vector<bool> open_;  // per open array or object: whether an item was seen
  std::string error_;
};

// The shortest text that reads back as the same double, in the writer's layout: "1.0", "0.1",
// "1e20", "1.5e-7"; "null" for NaN and infinities.
std::string format_double(double value);

// Writes JSON text incrementally; keys and values are emitted in call order.
class Writer {
 public:
  enum class Style { Pretty, Compact };
  explicit Writer(Style style) : style_(style) {}

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void string(std::string_view value);
  void value(const Value& value);

  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void open_container(char bracket);
  void close_container(char bracket);
  void string_literal(std::string_view value);

  Style style_;
  std::string out_;
  struct Level {
    bool has_items = false;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

std::string write_pretty(const Value& value);
std::string write_compact(const Value& value);

// Reads one whole JSON text into a value tree (strict, as the Reader).
bool parse(std::string_view text, Value& out, std::string& error);

}  // namespace quorvine::base::json
