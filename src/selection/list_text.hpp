#pragma once
// The kernel's proxy list read as text. The kernel writes its answer from a map, as a parse into
// a tree and a compact write of that tree would write it again: keys in ascending byte order, no
// white space, strings and numbers spelled as the writer spells them. Such a text is the tree's
// text already, and the list sets its own keys into it where the tree would put them instead of
// building a tree of megabytes and writing it out again. Any other text (white space, another
// order, a key twice, another spelling, or no JSON at all) is left to the tree.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvine::list_text {

// One member of an object: its key as written (it holds no escape) and its value's text.
struct Member {
  std::string_view key;
  std::string_view value;
};

// The kernel's answer as far as the list reads into it at once; what lies deeper is walked
// with `Members` where it is needed.
struct Scan {
  std::string_view object;                  // the top-level object, white space around it aside
  std::optional<std::string_view> proxies;  // its "proxies" when that is an object
};

// The scan of `text` when it is one JSON object (white space around it aside) in the tree
// writer's compact form, every key free of escapes; none for any other text.
std::optional<Scan> scan(std::string_view text);

// A walk through the members of one object of a text that `scan` took, in order: values are
// skipped, not checked again.
class Members {
 public:
  // `text` begins with the object's '{' and may run past its end.
  explicit Members(std::string_view text) : text_(text), at_(1) {}

  // The next member's key, the walk then standing at its value; none after the last member.
  std::optional<std::string_view> next_key();
  // Where the member of the last key begins (its key's quote), and where the walk stands, as
  // places in the object's text.
  std::size_t start() const { return start_; }
  std::size_t at() const { return at_; }
  // The value the walk stands at, and the walk past it.
  std::string_view take_value();
  // The value the walk stands at, for the caller to read (`past` moves on when it is read).
  std::string_view rest() const { return text_.substr(at_); }
  void past(std::size_t length);
  // The next member; none after the last.
  std::optional<Member> next();
  // After the last member: the object's text, braces included.
  std::string_view object() const { return text_.substr(0, at_); }

 private:
  std::string_view text_;
  std::size_t at_;
  std::size_t start_ = 1;
};

// The length of the value at the start of `text` (a text `scan` took).
std::size_t value_length(std::string_view text);

}  // namespace quorvine::list_text
