#pragma once
// YAML from outside the process (profiles, subscriptions, the page): a parse that refuses
// documents built to exhaust the stack, memory or time, the tree it builds, and the scalar reading
// of YAML 1.2.
//
// The tree is made of reference-counted nodes: copying a `Node` copies a handle, so an alias and
// the node it names are one node, and an edit through either reaches both. Handles may be copied
// on any thread, but a tree that one thread edits belongs to that thread; `clone` gives an
// independent copy to hand over.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace quorvine::base::yaml {

struct Limits {
  // Collections inside collections; real kernel profiles stay below ten.
  std::size_t max_depth = 128;
  // Nodes of the document with every alias (and every merged entry) counted as a full copy of
  // what it names. This bounds the memory of the tree and the time of any code that walks it
  // (emitting, copying); a large real profile has a few hundred thousand.
  std::size_t max_expanded_nodes = 1'000'000;
  // Documents whose meaning must be read from the text as written (what a root process is asked
  // to run) refuse aliases and merge keys instead of resolving them.
  bool refuse_aliases = false;
  bool refuse_merge_keys = false;
  // A mapping that holds a key twice is refused, as the kernel's reader refuses it, rather than
  // one of the two being dropped without a word.
  bool refuse_duplicate_keys = true;
};

enum class NodeType : std::uint8_t { Null, Scalar, Sequence, Map };

// How a scalar was written: plain (resolved by its text), quoted or block (always a string), or
// made a string on purpose (by code, or with an explicit `!!str`).
enum class ScalarStyle : std::uint8_t { Plain, Quoted, String };

struct Entry;

class Node {
 public:
  // An undefined node: what a lookup finds when there is nothing.
  Node() noexcept = default;
  Node(const Node& other) noexcept;
  Node(Node&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  Node& operator=(const Node& other) noexcept;
  Node& operator=(Node&& other) noexcept;
  ~Node();

  static Node null();
  static Node scalar(std::string_view text, ScalarStyle style = ScalarStyle::Plain,
                     std::string_view tag = {});
  static Node sequence(std::string_view tag = {});
  static Node map(std::string_view tag = {});

  bool IsDefined() const { return data_ != nullptr; }
  NodeType Type() const;
  bool IsNull() const { return IsDefined() && Type() == NodeType::Null; }
  bool IsScalar() const { return IsDefined() && Type() == NodeType::Scalar; }
  bool IsSequence() const { return IsDefined() && Type() == NodeType::Sequence; }
  bool IsMap() const { return IsDefined() && Type() == NodeType::Map; }

  // A scalar's text (empty for other nodes); valid while the node lives.
  std::string_view Scalar() const;
  ScalarStyle Style() const;
  // The explicit tag as written in full ("tag:yaml.org,2002:int", "!custom"); empty for none.
  std::string_view Tag() const;

  // Items of a sequence or entries of a mapping; 0 for other nodes.
  std::size_t size() const;

  // ---- sequences ----
  std::span<const Node> items() const;
  // The item list to edit in place.
  std::vector<Node>& items_to_edit();
  const Node& operator[](std::size_t index) const { return items()[index]; }
  const Node* begin() const { return items().data(); }
  const Node* end() const { return items().data() + items().size(); }
  void push_back(Node item);

  // ---- mappings ----
  // Entries in document order, repeated keys included.
  std::span<const Entry> entries() const;
  std::vector<Entry>& entries_to_edit();
  // Appends an entry, whether or not the key is there already.
  void force_insert(Node key, Node value);

  // True when both handles name the same node (or both are undefined).
  bool is(const Node& other) const { return data_ == other.data_; }
  // The node's identity, for tables keyed by node.
  const void* id() const { return data_; }

  // A deep copy; nodes shared inside stay shared in the copy.
  Node clone() const;

  struct Data;

 private:
  explicit Node(Data* data) noexcept : data_(data) {}
  Data* data_ = nullptr;
};

struct Entry {
  Node first;   // the key
  Node second;  // the value
};

// Parses one YAML document (read by libyaml into the tree above, keeping mapping order, and
// duplicate keys when the limits let them through). Merge keys (`<<: *x` or `<<: [*x, *y]`) are
// applied as YAML 1.1 says and as the kernel's reader does: the mapping's own keys win, then the
// merged mappings in order; their entries take the place of the `<<` entry. An empty text is a null
// document. The error is the reader's own description, e.g. "did not find expected ',' or ']' at
// line 2 column 1, while parsing a flow sequence at line 1 column 5", or names the limit passed:
// "nesting deeper than 128 levels at line 3 column 7". More than one document, an unknown anchor,
// an alias inside the collection it names, a merge of anything but mappings, or a scalar key
// written twice in one mapping (compared by its text; the keys a merge brings in are not written
// there) is refused too. Time and memory grow linearly with the text and the expanded node count.
Result<Node, std::string> parse(std::string_view text, const Limits& limits = {});

// Why a text did not parse, for telling its writer where to look.
struct ParseFailure {
  // What `parse` fails with.
  std::string description;
  // The same without its places: the reader's problem and what it was reading, e.g. "found a tab
  // character that violates indentation, while scanning a plain scalar".
  std::string reason;
  // The line (from 1) of the problem; 0 when the failure has no place (memory ran out). A quote
  // left open is at the line where it opened.
  std::size_t line = 0;
  // The line of the earlier place the problem refers to (a repeated key's first definition), in
  // the same count; 0 for none.
  std::size_t earlier_line = 0;

  // The reason as its writer is told, with the earlier place's line when there is one, e.g.
  // `mapping key "mode" already defined at line 3`; `skipped_lines` read past before the parsed
  // text are added to that line.
  std::string reason_told(std::size_t skipped_lines = 0) const;
};

// `parse`, telling apart why and where the text failed.
Result<Node, ParseFailure> parse_reporting(std::string_view text, const Limits& limits = {});

// The line breaks in `text` as the reader counts them (CR LF is one; CR, LF, NEL, LS and PS are
// one each): the line a place after `text` is on, less one.
std::size_t line_breaks(std::string_view text);

// The line (from 1) each node of a document starts on, by the node's identity (`Node::id`). An
// alias is the node it names, and so are the entries a merge key brings in: they have the line
// where that node is written.
using Lines = std::unordered_map<const void*, std::size_t>;

// `parse`, also telling where each node was written; for pointing a reader at a line of the text.
Result<Node, std::string> parse(std::string_view text, const Limits& limits, Lines& lines);

// What a scalar is under the YAML 1.2 core schema: quoted and block scalars are strings, plain
// ones are resolved (null, true/false, integers, floats; anything else is a string), and an
// explicit tag of the core schema decides by itself. Other tags are looked through.
enum class ScalarKind { Null, Bool, Int, Float, String };

// The kind of a node; a null or undefined node is Null, a collection is neither (check IsScalar
// first).
ScalarKind scalar_kind(const Node& node);

// What a plain, untagged scalar with this text reads as.
ScalarKind plain_kind(std::string_view text);

// True when `node` is a scalar that reads as a string.
bool is_string(const Node& node);

}  // namespace quorvine::base::yaml
