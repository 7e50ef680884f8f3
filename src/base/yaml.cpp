#include "base/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/random.hpp"
#include "base/utf8.hpp"

namespace quorvine::base::yaml {

// ---- nodes ----
//
// One allocation per node: a small header, then for a collection its item or entry list, then
// the tag's bytes, then a scalar's text. A large profile holds hundreds of thousands of nodes,
// most of them short scalars, so a node costs a few dozen bytes.

struct Node::Data {
  // Atomic, so that copies of handles to a tree that threads only read (a stored device section,
  // say) may be made and dropped on any thread.
  std::atomic<std::uint32_t> refs;
  NodeType type;
  ScalarStyle style;
  std::uint32_t tag_size;
  std::uint32_t text_size;
};

namespace {

using Items = std::vector<Node>;
using Entries = std::vector<Entry>;
static_assert(sizeof(Items) == sizeof(Entries) && alignof(Items) == alignof(Entries));
static_assert(sizeof(Node::Data) % alignof(Items) == 0);

std::size_t list_room(NodeType type) {
  return type == NodeType::Sequence || type == NodeType::Map ? sizeof(Items) : 0;
}

void* after_header(Node::Data* data) {
  return reinterpret_cast<char*>(data) + sizeof(Node::Data);
}

const char* tag_bytes(const Node::Data* data) {
  return reinterpret_cast<const char*>(data) + sizeof(Node::Data) + list_room(data->type);
}

Items& items_of(Node::Data* data) {
  return *std::launder(reinterpret_cast<Items*>(after_header(data)));
}

Entries& entries_of(Node::Data* data) {
  return *std::launder(reinterpret_cast<Entries*>(after_header(data)));
}

std::uint32_t checked_size(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("YAML scalar or tag too long");
  }
  return static_cast<std::uint32_t>(size);
}

Node::Data* allocate(NodeType type, ScalarStyle style, std::string_view tag,
                     std::string_view text) {
  const std::size_t room = list_room(type);
  void* memory = ::operator new(sizeof(Node::Data) + room + tag.size() + text.size());
  auto* data =
      new (memory) Node::Data{1, type, style, checked_size(tag.size()), checked_size(text.size())};
  if (type == NodeType::Sequence) {
    new (after_header(data)) Items();
  } else if (type == NodeType::Map) {
    new (after_header(data)) Entries();
  }
  char* bytes = static_cast<char*>(memory) + sizeof(Node::Data) + room;
  if (!tag.empty()) {
    std::memcpy(bytes, tag.data(), tag.size());
  }
  if (!text.empty()) {
    std::memcpy(bytes + tag.size(), text.data(), text.size());
  }
  return data;
}

void release(Node::Data* data) {
  if (data == nullptr) {
    return;
  }
  // Held by this handle alone, no other thread can take a reference, so the atomic step is
  // skipped: a large tree is mostly such nodes.
  if (data->refs.load(std::memory_order_acquire) != 1 &&
      data->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  if (data->type == NodeType::Sequence) {
    items_of(data).~Items();
  } else if (data->type == NodeType::Map) {
    entries_of(data).~Entries();
  }
  data->~Data();
  ::operator delete(static_cast<void*>(data));
}

}  // namespace

Node::Node(const Node& other) noexcept : data_(other.data_) {
  if (data_ != nullptr) {
    data_->refs.fetch_add(1, std::memory_order_relaxed);
  }
}

Node& Node::operator=(const Node& other) noexcept {
  if (other.data_ != nullptr) {
    other.data_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  release(data_);
  data_ = other.data_;
  return *this;
}

Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    release(data_);
    data_ = other.data_;
    other.data_ = nullptr;
  }
  return *this;
}

Node::~Node() {
  release(data_);
}

Node Node::null() {
  return Node(allocate(NodeType::Null, ScalarStyle::Plain, {}, {}));
}

Node Node::scalar(std::string_view text, ScalarStyle style, std::string_view tag) {
  return Node(allocate(NodeType::Scalar, style, tag, text));
}

Node Node::sequence(std::string_view tag) {
  return Node(allocate(NodeType::Sequence, ScalarStyle::Plain, tag, {}));
}

Node Node::map(std::string_view tag) {
  return Node(allocate(NodeType::Map, ScalarStyle::Plain, tag, {}));
}

NodeType Node::Type() const {
  assert(data_ != nullptr);
  return data_->type;
}

std::string_view Node::Scalar() const {
  if (data_ == nullptr || data_->type != NodeType::Scalar) {
    return {};
  }
  return {tag_bytes(data_) + data_->tag_size, data_->text_size};
}

ScalarStyle Node::Style() const {
  return data_ != nullptr ? data_->style : ScalarStyle::Plain;
}

std::string_view Node::Tag() const {
  if (data_ == nullptr) {
    return {};
  }
  return {tag_bytes(data_), data_->tag_size};
}

std::size_t Node::size() const {
  if (data_ == nullptr) {
    return 0;
  }
  if (data_->type == NodeType::Sequence) {
    return items_of(data_).size();
  }
  if (data_->type == NodeType::Map) {
    return entries_of(data_).size();
  }
  return 0;
}

std::span<const Node> Node::items() const {
  if (data_ == nullptr || data_->type != NodeType::Sequence) {
    return {};
  }
  return items_of(data_);
}

std::vector<Node>& Node::items_to_edit() {
  assert(IsSequence());
  return items_of(data_);
}

void Node::push_back(Node item) {
  items_to_edit().push_back(std::move(item));
}

std::span<const Entry> Node::entries() const {
  if (data_ == nullptr || data_->type != NodeType::Map) {
    return {};
  }
  return entries_of(data_);
}

std::vector<Entry>& Node::entries_to_edit() {
  assert(IsMap());
  return entries_of(data_);
}

void Node::force_insert(Node key, Node value) {
  entries_to_edit().push_back(Entry{std::move(key), std::move(value)});
}

Node Node::clone() const {
  // Copies by identity, so a node shared in the original is shared in the copy and an alias
  // costs one copy however often it occurs. Depth is bounded by the reader's nesting limit.
  std::unordered_map<const void*, Node> copies;
  const auto copy = [&copies](const auto& self, const Node& node) -> Node {
    if (!node.IsDefined()) {
      return node;
    }
    if (const auto found = copies.find(node.id()); found != copies.end()) {
      return found->second;
    }
    Node fresh;
    switch (node.Type()) {
      case NodeType::Null:
        fresh = Node::null();
        break;
      case NodeType::Scalar:
        fresh = Node::scalar(node.Scalar(), node.Style(), node.Tag());
        break;
      case NodeType::Sequence:
        fresh = Node::sequence(node.Tag());
        fresh.items_to_edit().reserve(node.size());
        for (const Node& item : node.items()) {
          fresh.push_back(self(self, item));
        }
        break;
      case NodeType::Map:
        fresh = Node::map(node.Tag());
        fresh.entries_to_edit().reserve(node.size());
        for (const Entry& entry : node.entries()) {
          fresh.force_insert(self(self, entry.first), self(self, entry.second));
        }
        break;
    }
    copies.emplace(node.id(), fresh);
    return fresh;
  };
  return copy(copy, *this);
}

namespace {

// ---- reading ----
//
// libyaml reads the text: its scanner keeps only the tokens of the last 1024 characters while it
// looks for a simple key, and its parser is a loop, not a recursion. The tree is built by a loop
// too: an alias takes a handle on the node it names, and a closed collection moves into its
// parent, so every event costs constant time.

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
// The non-specific tag "!" marks a quoted or block scalar.
constexpr std::string_view kNonSpecificTag = "!";
constexpr std::string_view kMergeKey = "<<";
// Entries that merge keys may copy: one per eight bytes of text, and a few for tiny documents. A
// profile that merges shared options into each of its nodes and groups stays well inside.
constexpr std::size_t kTextBytesPerMergeCopy = 8;
constexpr std::size_t kFreeMergeCopies = 1024;

// libyaml's words for a quoted scalar that never closes.
constexpr std::string_view kInQuotedScalar = "while scanning a quoted scalar";
constexpr std::string_view kEndOfStream = "found unexpected end of stream";
constexpr std::string_view kDocumentIndicator = "found unexpected document indicator";

std::string at(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

ParseFailure reader_error(const yaml_parser_t& parser, std::string_view text) {
  if (parser.error == YAML_MEMORY_ERROR) {
    return {.description = "memory allocation failed", .reason = "memory allocation failed"};
  }
  ParseFailure failure;
  failure.reason = parser.problem != nullptr ? parser.problem : "unknown error";
  if (parser.error == YAML_READER_ERROR) {
    // The reader names the byte it stopped at, not a line.
    failure.description = failure.reason + " at position " + std::to_string(parser.problem_offset);
    failure.line = line_breaks(text.substr(0, std::min(parser.problem_offset, text.size()))) + 1;
    return failure;
  }
  failure.description = failure.reason + at(parser.problem_mark);
  failure.line = parser.problem_mark.line + 1;
  // A quote left open runs to the end of the text (or to a document marker); where it opened is
  // where its writer has to look.
  if (parser.context != nullptr && std::string_view(parser.context) == kInQuotedScalar &&
      (failure.reason == kEndOfStream || failure.reason == kDocumentIndicator)) {
    failure.line = parser.context_mark.line + 1;
  }
  if (parser.context != nullptr) {
    failure.description += std::string(", ") + parser.context + at(parser.context_mark);
    failure.reason += std::string(", ") + parser.context;
  }
  return failure;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }
  ParseFailure error() const { return reader_error(parser_, text_); }

 private:
  std::string_view text_;
  yaml_parser_t parser_{};
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t& get() { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
};

std::string_view text_of(const yaml_char_t* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text))
                         : std::string_view();
}

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_merge_key(const Node& key) {
  if (!key.IsScalar() || key.Scalar() != kMergeKey) {
    return false;
  }
  return key.Tag() == kMergeTag || (key.Tag().empty() && key.Style() == ScalarStyle::Plain);
}

// Keys as a merge compares them: scalars by what they read as and their text, other keys by
// identity.
struct KeyRef {
  std::string_view text;
  const void* identity;
  int kind;

  friend bool operator==(const KeyRef&, const KeyRef&) = default;
};

struct KeyHash {
  std::size_t operator()(const KeyRef& key) const {
    return std::hash<std::string_view>()(key.text) ^ (std::hash<const void*>()(key.identity) * 31) ^
           static_cast<std::size_t>(key.kind);
  }
};

KeyRef key_ref(const Node& key) {
  if (key.IsNull()) {
    return {{}, nullptr, static_cast<int>(ScalarKind::Null)};
  }
  if (key.IsScalar()) {
    return {key.Scalar(), nullptr, static_cast<int>(scalar_kind(key))};
  }
  return {{}, key.id(), -1};
}

struct Anchored {
  Node node;
  std::size_t expanded = 0;
  std::uint64_t open_serial = 0;  // the collection still being read under this name, or 0
};

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  // The GCC extension keeps the full 128-bit product, which folds every input bit into both
  // halves.
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t value = 0;
    random_bytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
    return value;
  }();
  return seed;
}

// Names hashed with a seed of the process, so that no document can be built to make them collide.
std::uint64_t seeded_hash(std::string_view name, std::uint64_t seed) {
  constexpr std::uint64_t kOddA = 0xa076'1d64'78bd'642f;
  constexpr std::uint64_t kOddB = 0xe703'7ed1'a0b4'28db;
  std::uint64_t hash = seed ^ name.size();
  while (!name.empty()) {
    std::uint64_t word = 0;
    const std::size_t take = std::min(name.size(), sizeof word);
    std::memcpy(&word, name.data(), take);
    name.remove_prefix(take);
    hash = mix(hash ^ word ^ kOddA, kOddB);
  }
  return mix(hash, kOddA ^ seed);
}

// Anchors by name. The names sit in one arena and an open-addressing table holds a hash tag and
// the record's index for each, so an alias costs one hash of its name and nearly always one probe,
// and an anchored collection keeps its record's index from its start to its end. The hash is
// seeded per process, so no document can be built to make the names collide.
class Anchors {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // The record of `name`, made empty when the name is new.
  std::uint32_t bind(std::string_view name) {
    if (2 * (records_.size() + 1) > slots_.size()) {
      grow();
    }
    const std::uint64_t hash = hash_of(name);
    const std::size_t at = position(name, hash);
    if (slots_[at] != 0) {
      return index_of(slots_[at]);
    }
    const auto index = checked_size(records_.size());
    spans_.push_back(Span{checked_size(names_.size()), checked_size(name.size())});
    names_.append(name);
    records_.emplace_back();
    slots_[at] = (hash & kTagMask) | (std::uint64_t{index} + 1);
    return index;
  }

  std::uint32_t find(std::string_view name) const {
    if (slots_.empty()) {
      return kNone;
    }
    const std::uint64_t slot = slots_[position(name, hash_of(name))];
    return slot == 0 ? kNone : index_of(slot);
  }

  Anchored& operator[](std::uint32_t index) { return records_[index]; }

 private:
  struct Span {
    std::uint32_t offset;
    std::uint32_t size;
  };
  static constexpr std::uint64_t kTagMask = 0xffff'ffff'0000'0000;
  static constexpr std::size_t kFirstSlots = 64;

  static std::uint32_t index_of(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

  std::uint64_t hash_of(std::string_view name) const { return seeded_hash(name, seed_); }

  std::string_view name_of(std::uint32_t index) const {
    return {names_.data() + spans_[index].offset, spans_[index].size};
  }

  // The slot that holds `name`, or the empty slot where it goes.
  std::size_t position(std::string_view name, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0 ||
          ((slot & kTagMask) == (hash & kTagMask) && name_of(index_of(slot)) == name)) {
        return at;
      }
    }
  }

  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSlots : 2 * old.size(), 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t slot : old) {
      if (slot == 0) {
        continue;
      }
      std::size_t at = hash_of(name_of(index_of(slot))) & mask;
      while (slots_[at] != 0) {
        at = (at + 1) & mask;
      }
      slots_[at] = slot;
    }
  }

  std::uint64_t seed_ = process_seed();
  std::vector<Anchored> records_;
  std::vector<Span> spans_;
  std::string names_;
  std::vector<std::uint64_t> slots_;
};

// A key of a mapping being read and the line it is written on.
struct KeySeen {
  std::string_view text;
  std::size_t line;
  std::uint64_t hash;  // once the mapping has a table
};

// The keys of one large mapping by text: open addressing over indexes into the reader's key list,
// each slot holding the key's hash tag and index, so that a lookup nearly always costs one hash
// and one probe and the table allocates only when it doubles.
class KeyTable {
 public:
  // The index of `text` in `keys`, or kNone after recording `index` for it.
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  std::size_t find_or_add(std::string_view text, std::uint64_t hash,
                          const std::vector<KeySeen>& keys, std::size_t index) {
    if (2 * (count_ + 1) > slots_.size()) {
      grow(keys);
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = (hash & kTagMask) | (index + 1);
        ++count_;
        return kNone;
      }
      if ((slot & kTagMask) == (hash & kTagMask) && keys[index_of(slot)].text == text) {
        return index_of(slot);
      }
    }
  }

 private:
  static constexpr std::uint64_t kTagMask = 0xffff'ffff'0000'0000;
  static constexpr std::size_t kFirstSlots = 64;

  static std::size_t index_of(std::uint64_t slot) {
    return static_cast<std::size_t>(slot & ~kTagMask) - 1;
  }

  void grow(const std::vector<KeySeen>& keys) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSlots : 2 * old.size(), 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t slot : old) {
      if (slot == 0) {
        continue;
      }
      std::size_t at = keys[index_of(slot)].hash & mask;
      while (slots_[at] != 0) {
        at = (at + 1) & mask;
      }
      slots_[at] = slot;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

// Mappings with more keys than this look their keys up in a table.
constexpr std::size_t kFewKeys = 16;

// A plain null key's text as written (the node keeps none).
std::string_view null_text(std::string_view value) {
  for (const std::string_view text : {"~", "null", "Null", "NULL"}) {
    if (value == text) {
      return text;
    }
  }
  return {};
}

// A key as a message shows it: at most 64 bytes of it, whole characters, controls escaped.
std::string shown_key(std::string_view key) {
  constexpr std::size_t kShownBytes = 64;
  std::string out;
  std::size_t pos = 0;
  while (pos < key.size()) {
    const std::size_t from = pos;
    const char32_t scalar = utf8::next(key, pos);
    if (pos > kShownBytes) {
      out += "…";
      break;
    }
    if (scalar == U'"' || scalar == U'\\') {
      out += '\\';
      out += static_cast<char>(scalar);
    } else if (utf8::is_control(scalar)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(scalar));
      out += escaped;
    } else {
      out.append(key.substr(from, pos - from));
    }
  }
  return out;
}

// Builds the document's nodes from events, counting what the limits bound.
class Builder {
 public:
  Builder(const Limits& limits, std::size_t text_size, Lines* lines)
      : limits_(limits),
        lines_(lines),
        merge_copies_left_(text_size / kTextBytesPerMergeCopy + kFreeMergeCopies) {}

  // Takes one event; false with `error` set when the document must be refused.
  bool take(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) {
          return refuse("the text holds more than one YAML document", event.start_mark);
        }
        return true;
      case YAML_SCALAR_EVENT:
        return scalar(event);
      case YAML_ALIAS_EVENT:
        return alias(event);
      case YAML_SEQUENCE_START_EVENT:
        return open(event, false, text_of(event.data.sequence_start.anchor),
                    text_of(event.data.sequence_start.tag));
      case YAML_MAPPING_START_EVENT:
        return open(event, true, text_of(event.data.mapping_start.anchor),
                    text_of(event.data.mapping_start.tag));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      default:
        return true;
    }
  }

  Node root() const { return root_ ? *root_ : Node::null(); }
  const ParseFailure& error() const { return error_; }

 private:
  struct Open {
    Node node;
    std::optional<Node> key;
    std::uint32_t anchor;  // its record in the anchor table, or Anchors::kNone
    std::uint64_t serial;
    std::size_t expanded;
    yaml_mark_t mark;
    bool merge;
    // Where this mapping's keys start in `keys_`, and, once it holds many, a table of them.
    std::size_t keys_from;
    std::unique_ptr<KeyTable> table;
  };

  bool refuse(std::string what, const yaml_mark_t& mark) {
    error_ = {.description = what + at(mark), .reason = std::move(what), .line = mark.line + 1};
    return false;
  }

  bool count(std::size_t nodes, const yaml_mark_t& mark) {
    if (nodes > limits_.max_expanded_nodes - total_) {
      return refuse(
          "document expands to more than " + std::to_string(limits_.max_expanded_nodes) + " nodes",
          mark);
    }
    total_ += nodes;
    return true;
  }

  void attach(Node node, std::size_t expanded) {
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    Open& parent = open_.back();
    parent.expanded += expanded;
    if (parent.node.IsSequence()) {
      parent.node.push_back(std::move(node));
    } else if (!parent.key) {
      parent.merge = parent.merge || is_merge_key(node);
      parent.key = std::move(node);
    } else {
      // Duplicate keys are kept in order; lookups find the first.
      parent.node.force_insert(std::move(*parent.key), std::move(node));
      parent.key.reset();
    }
  }

  void remember(std::string_view anchor, const Node& node, std::size_t expanded) {
    if (!anchor.empty()) {
      anchors_[anchors_.bind(anchor)] = Anchored{node, expanded, 0};
    }
  }

  bool scalar(const yaml_event_t& event) {
    if (!count(1, event.start_mark)) {
      return false;
    }
    const auto& data = event.data.scalar;
    const std::string_view value(reinterpret_cast<const char*>(data.value), data.length);
    std::string_view tag = text_of(data.tag);
    const bool plain = data.style == YAML_PLAIN_SCALAR_STYLE;
    Node node;
    if (tag.empty()) {
      node = plain && is_null_text(value)
                 ? Node::null()
                 : Node::scalar(value, plain ? ScalarStyle::Plain : ScalarStyle::Quoted);
    } else if (tag == kStrTag) {
      node = Node::scalar(value, ScalarStyle::String);
    } else if (tag == kNonSpecificTag) {
      node = Node::scalar(value, ScalarStyle::Quoted);
    } else {
      node = Node::scalar(value, plain ? ScalarStyle::Plain : ScalarStyle::Quoted, tag);
    }
    const bool is_key = !open_.empty() && open_.back().node.IsMap() && !open_.back().key;
    if (limits_.refuse_merge_keys && is_key && is_merge_key(node)) {
      return refuse("merge keys are not accepted", event.start_mark);
    }
    if (is_key && limits_.refuse_duplicate_keys &&
        !first_definition(node.IsNull() ? null_text(value) : node.Scalar(), event.start_mark)) {
      return false;
    }
    remember(text_of(data.anchor), node, 1);
    written(node, event.start_mark);
    attach(std::move(node), 1);
    return true;
  }

  // Records a scalar key of the innermost mapping; refuses one that mapping already holds, at the
  // repeated key, naming where the key was first written. Keys are compared by their text, as the
  // kernel's reader compares them; keys that a merge brings in are not the mapping's own and
  // give way to them instead. `text` outlives the mapping (a key node's own text, or a constant).
  bool first_definition(std::string_view text, const yaml_mark_t& mark) {
    Open& mapping = open_.back();
    std::size_t earlier = KeyTable::kNone;
    std::uint64_t hash = 0;
    if (mapping.table) {
      hash = seeded_hash(text, process_seed());
      earlier = mapping.table->find_or_add(text, hash, keys_, keys_.size());
    } else {
      for (std::size_t i = mapping.keys_from; i < keys_.size(); ++i) {
        if (keys_[i].text == text) {
          earlier = i;
          break;
        }
      }
    }
    if (earlier != KeyTable::kNone) {
      const std::size_t first_line = keys_[earlier].line;
      const std::string what = "mapping key \"" + shown_key(text) + "\" already defined";
      error_ = {
          .description = what + " at line " + std::to_string(first_line) + ", again" + at(mark),
          .reason = what,
          .line = mark.line + 1,
          .earlier_line = first_line};
      return false;
    }
    keys_.push_back(KeySeen{text, mark.line + 1, hash});
    if (!mapping.table && keys_.size() - mapping.keys_from > kFewKeys) {
      // Past a few keys a scan would make a large mapping quadratic.
      mapping.table = std::make_unique<KeyTable>();
      for (std::size_t i = mapping.keys_from; i < keys_.size(); ++i) {
        keys_[i].hash = seeded_hash(keys_[i].text, process_seed());
        mapping.table->find_or_add(keys_[i].text, keys_[i].hash, keys_, i);
      }
    }
    return true;
  }

  void written(const Node& node, const yaml_mark_t& mark) {
    if (lines_ != nullptr) {
      (*lines_)[node.id()] = mark.line + 1;
    }
  }

  bool alias(const yaml_event_t& event) {
    if (limits_.refuse_aliases) {
      return refuse("aliases are not accepted", event.start_mark);
    }
    const std::uint32_t index = anchors_.find(text_of(event.data.alias.anchor));
    if (index == Anchors::kNone) {
      return refuse("unknown anchor", event.start_mark);
    }
    const Anchored& found = anchors_[index];
    if (found.open_serial != 0) {
      return refuse("alias refers to a collection that contains it", event.start_mark);
    }
    // The alias shares the anchored node; it counts as the copy that walking the tree meets.
    const std::size_t expanded = found.expanded;
    if (!count(expanded, event.start_mark)) {
      return false;
    }
    attach(found.node, expanded);
    return true;
  }

  bool open(const yaml_event_t& event, bool mapping, std::string_view anchor,
            std::string_view tag) {
    if (open_.size() >= limits_.max_depth) {
      return refuse("nesting deeper than " + std::to_string(limits_.max_depth) + " levels",
                    event.start_mark);
    }
    if (!count(1, event.start_mark)) {
      return false;
    }
    const std::uint64_t serial = ++serials_;
    std::uint32_t record = Anchors::kNone;
    if (!anchor.empty()) {
      record = anchors_.bind(anchor);
      anchors_[record] = Anchored{Node(), 0, serial};
    }
    open_.push_back(Open{mapping ? Node::map(tag) : Node::sequence(tag), std::nullopt, record,
                         serial, 1, event.start_mark, false, keys_.size(), nullptr});
    written(open_.back().node, event.start_mark);
    return true;
  }

  bool close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    keys_.resize(done.keys_from);
    if (done.merge) {
      switch (merge(done.node)) {
        case Merge::Done:
          break;
        case Merge::NotMappings:
          return refuse("a merge key needs a mapping or a list of mappings in the mapping",
                        done.mark);
        case Merge::TooManyCopies:
          return refuse("merge keys copy more entries than a document of this size may", done.mark);
      }
    }
    if (done.anchor != Anchors::kNone) {
      // A later anchor of the same name, inside this collection, stays the one aliases find.
      Anchored& record = anchors_[done.anchor];
      if (record.open_serial == done.serial) {
        record = Anchored{done.node, done.expanded, 0};
      }
    }
    attach(std::move(done.node), done.expanded);
    return true;
  }

  enum class Merge { Done, NotMappings, TooManyCopies };

  // Replaces each `<<` entry by the entries of the mappings it names that the mapping does not
  // hold yet. The merged mappings were closed before, so their own merges are already applied.
  // Chains of merges copy entries quadratically in the text; the copies are held to a share of
  // the text's size.
  Merge merge(Node& mapping) {
    std::vector<Entry>& entries = mapping.entries_to_edit();
    std::unordered_set<KeyRef, KeyHash> seen;
    seen.reserve(entries.size() * 2);
    for (const Entry& entry : entries) {
      if (!is_merge_key(entry.first)) {
        seen.insert(key_ref(entry.first));
      }
    }
    std::vector<Entry> merged;
    merged.reserve(entries.size());
    const auto take = [&](const Node& source) {
      if (source.size() > merge_copies_left_) {
        return false;
      }
      merge_copies_left_ -= source.size();
      for (const Entry& entry : source.entries()) {
        if (seen.insert(key_ref(entry.first)).second) {
          merged.push_back(entry);
        }
      }
      return true;
    };
    for (Entry& entry : entries) {
      if (!is_merge_key(entry.first)) {
        merged.push_back(std::move(entry));
        continue;
      }
      const Node& value = entry.second;
      if (value.IsMap()) {
        if (!take(value)) {
          return Merge::TooManyCopies;
        }
        continue;
      }
      if (!value.IsSequence()) {
        return Merge::NotMappings;
      }
      for (const Node& item : value.items()) {
        if (!item.IsMap()) {
          return Merge::NotMappings;
        }
        if (!take(item)) {
          return Merge::TooManyCopies;
        }
      }
    }
    entries = std::move(merged);
    return Merge::Done;
  }

  const Limits& limits_;
  Lines* lines_;
  std::vector<Open> open_;
  // The scalar keys of every open mapping, outer mappings' first.
  std::vector<KeySeen> keys_;
  Anchors anchors_;
  std::optional<Node> root_;
  std::size_t documents_ = 0;
  std::size_t total_ = 0;
  std::uint64_t serials_ = 0;
  std::size_t merge_copies_left_;
  ParseFailure error_;
};

bool is_digit(char c, int base) {
  switch (base) {
    case 8:
      return c >= '0' && c <= '7';
    case 16:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    default:
      return c >= '0' && c <= '9';
  }
}

bool all_digits(std::string_view text, int base) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (!is_digit(c, base)) {
      return false;
    }
  }
  return true;
}

bool is_core_int(std::string_view text) {
  if (text.starts_with("0o")) {
    return all_digits(text.substr(2), 8);
  }
  if (text.starts_with("0x")) {
    return all_digits(text.substr(2), 16);
  }
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  return all_digits(text, 10);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, and the named values.
bool is_core_float(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return true;
  }
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF") {
    return true;
  }
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i], 10)) {
      ++i;
    }
    return i - start;
  };
  const std::size_t whole = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t fraction = digits();
    if (whole == 0 && fraction == 0) {
      return false;
    }
  } else if (whole == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
      ++i;
    }
    if (digits() == 0) {
      return false;
    }
  }
  return i == text.size();
}

ScalarKind resolve_plain(std::string_view text) {
  if (is_null_text(text)) {
    return ScalarKind::Null;
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return ScalarKind::Bool;
  }
  if (is_core_int(text)) {
    return ScalarKind::Int;
  }
  if (is_core_float(text)) {
    return ScalarKind::Float;
  }
  return ScalarKind::String;
}

}  // namespace

namespace {

Result<Node, ParseFailure> parse_into(std::string_view text, const Limits& limits, Lines* lines) {
  try {
    Parser parser(text);
    Builder builder(limits, text.size(), lines);
    while (true) {
      Event event;
      if (!parser.next(event.get())) {
        return fail(parser.error());
      }
      if (!builder.take(event.get())) {
        return fail(builder.error());
      }
      if (event->type == YAML_STREAM_END_EVENT) {
        return builder.root();
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(ParseFailure{.description = "memory allocation failed",
                             .reason = "memory allocation failed"});
  } catch (const std::length_error& failure) {
    return fail(ParseFailure{.description = failure.what(), .reason = failure.what()});
  }
}

Result<Node, std::string> described(Result<Node, ParseFailure> parsed) {
  if (!parsed) {
    return fail(std::move(parsed.error().description));
  }
  return std::move(parsed).value();
}

}  // namespace

Result<Node, std::string> parse(std::string_view text, const Limits& limits) {
  return described(parse_into(text, limits, nullptr));
}

Result<Node, std::string> parse(std::string_view text, const Limits& limits, Lines& lines) {
  lines.clear();
  return described(parse_into(text, limits, &lines));
}

Result<Node, ParseFailure> parse_reporting(std::string_view text, const Limits& limits) {
  return parse_into(text, limits, nullptr);
}

std::string ParseFailure::reason_told(std::size_t skipped_lines) const {
  if (earlier_line == 0) {
    return reason;
  }
  return reason + " at line " + std::to_string(earlier_line + skipped_lines);
}

std::size_t line_breaks(std::string_view text) {
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++breaks;
    } else if (c == '\r') {
      ++breaks;
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else if (text.substr(i).starts_with("\xC2\x85")) {
      ++breaks;
      ++i;
    } else if (text.substr(i).starts_with("\xE2\x80\xA8") ||
               text.substr(i).starts_with("\xE2\x80\xA9")) {
      ++breaks;
      i += 2;
    }
  }
  return breaks;
}

ScalarKind scalar_kind(const Node& node) {
  if (!node.IsScalar()) {
    return ScalarKind::Null;
  }
  const std::string_view tag = node.Tag();
  if (tag.empty()) {
    return node.Style() == ScalarStyle::Plain ? resolve_plain(node.Scalar()) : ScalarKind::String;
  }
  if (tag.starts_with(kCoreTagPrefix)) {
    const std::string_view core = tag.substr(kCoreTagPrefix.size());
    if (core == "str") {
      return ScalarKind::String;
    }
    if (core == "null") {
      return ScalarKind::Null;
    }
    if (core == "bool") {
      return ScalarKind::Bool;
    }
    if (core == "int") {
      return ScalarKind::Int;
    }
    if (core == "float") {
      return ScalarKind::Float;
    }
  }
  // Scalars under tags of their own are resolved from their text.
  return resolve_plain(node.Scalar());
}

ScalarKind plain_kind(std::string_view text) {
  return resolve_plain(text);
}

bool is_string(const Node& node) {
  return node.IsScalar() && scalar_kind(node) == ScalarKind::String;
}

}  // namespace quorvine::base::yaml
