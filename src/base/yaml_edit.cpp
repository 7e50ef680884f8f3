#include "base/yaml_edit.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

namespace quorvine::base::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Collection tags that say nothing beyond the collection's own shape.
constexpr std::string_view kMappingTag = "tag:yaml.org,2002:map";
constexpr std::string_view kSequenceTag = "tag:yaml.org,2002:seq";

constexpr std::size_t kIndentStep = 2;
// YAML limits an implicit key to 1024 characters; longer keys take the explicit "? " form.
constexpr std::size_t kMaxImplicitKey = 1024;
// Bounds on what writing adds to a key's text: an escape is at most four bytes per byte, and an
// anchor or tag shorthand fits in the rest.
constexpr std::size_t kEscapeGrowth = 4;
constexpr std::size_t kPropsRoom = 32;
constexpr std::string_view kAnchorPrefix = "a";
// Scalars shorter than this are written out at each occurrence rather than anchored.
constexpr std::size_t kMinSharedScalar = 32;

// Words that read as something other than a string to a YAML 1.1 or 1.2 reader.
constexpr std::string_view kReservedWords[] = {"null", "true", "false", "yes", "no",
                                               "on",   "off",  "y",     "n"};

bool key_is(const Node& key, std::string_view name) {
  return key.Scalar() == name && is_string(key);
}

template <typename Int>
std::optional<Int> parse_int(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (negative) {
    if constexpr (std::is_signed_v<Int>) {
      const auto limit = static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + 1;
      if (magnitude > limit) {
        return std::nullopt;
      }
      return magnitude == limit ? std::numeric_limits<Int>::min() : -static_cast<Int>(magnitude);
    } else {
      return magnitude == 0 ? std::optional<Int>(0) : std::nullopt;
    }
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
    return std::nullopt;
  }
  return static_cast<Int>(magnitude);
}

// ---- the writer ----

unsigned char byte_at(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// Length of a character at `i` that YAML does not allow unescaped (C0 and C1 controls, DEL, the
// Unicode line breaks, the byte order mark, U+FFFE and U+FFFF), or 0.
std::size_t unprintable_at(std::string_view text, std::size_t i) {
  const unsigned char c = byte_at(text, i);
  if (c < 0x20 || c == 0x7F) {
    return 1;
  }
  const unsigned char next = byte_at(text, i + 1);
  if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
    return 2;
  }
  const unsigned char last = byte_at(text, i + 2);
  if (c == 0xE2 && next == 0x80 && (last == 0xA8 || last == 0xA9)) {
    return 3;
  }
  if (c == 0xEF && ((next == 0xBB && last == 0xBF) || (next == 0xBF && last >= 0xBE))) {
    return 3;
  }
  return 0;
}

// True when `text` reads back unchanged as a plain scalar in block context.
bool plain_safe(std::string_view text) {
  if (text.empty() || text.starts_with("---") || text.starts_with("...")) {
    return false;
  }
  const char first = text.front();
  const char last = text.back();
  if (first == ' ' || last == ' ' || last == ':') {
    return false;
  }
  if (first == '-' || first == '?' || first == ':') {
    if (text.size() == 1 || text[1] == ' ') {
      return false;
    }
  } else if (std::string_view(",[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (unprintable_at(text, i) != 0) {
      return false;
    }
    if ((c == ':' && byte_at(text, i + 1) == ' ') || (c == '#' && i > 0 && text[i - 1] == ' ')) {
      return false;
    }
  }
  return true;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// For strings made by code: plain only when no YAML reader, 1.1 or 1.2, could take the text for
// anything but a string. Numbers, dates and the like start with a digit, a sign or a dot.
bool plain_only_string(std::string_view text) {
  if (!plain_safe(text)) {
    return false;
  }
  const auto first = static_cast<unsigned char>(text.front());
  if (!is_ascii_letter(text.front()) && first < 0x80 && text.front() != '/') {
    return false;
  }
  for (const std::string_view word : kReservedWords) {
    if (text.size() != word.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      same = static_cast<char>(text[i] | 0x20) == word[i];
    }
    if (same) {
      return false;
    }
  }
  return true;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t special = unprintable_at(text, i);
    if (special == 0 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text, run, i - run);
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (special == 1) {
      switch (c) {
        case '\0':
          out += "\\0";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\x1B':
          out += "\\e";
          break;
        default:
          out += "\\x";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0xF];
      }
    } else if (special == 2) {
      const auto code = static_cast<unsigned char>(text[i + 1]);
      if (code == 0x85) {
        out += "\\N";
      } else {
        out += "\\x";
        out += kHexDigits[code >> 4];
        out += kHexDigits[code & 0xF];
      }
    } else {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (byte == 0xE2) {
        out += third == 0xA8 ? "\\L" : "\\P";
      } else if (second == 0xBB) {
        out += "\\uFEFF";
      } else {
        out += third == 0xBE ? "\\uFFFE" : "\\uFFFF";
      }
    }
    i += special == 0 ? 1 : special;
    run = i;
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

// Characters a shorthand tag may hold after its "!".
bool tag_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') ||
         std::string_view("-#;/?:@&=+$_.~*'()%").find(c) != std::string_view::npos;
}

void append_tag(std::string& out, std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix)) {
    out += "!!";
    out += tag.substr(kCoreTagPrefix.size());
    return;
  }
  bool shorthand = tag.size() > 1 && tag.front() == '!';
  for (std::size_t i = 1; i < tag.size() && shorthand; ++i) {
    shorthand = tag_char(tag[i]);
  }
  if (shorthand) {
    out += tag;
    return;
  }
  out += "!<";
  out += tag;
  out += '>';
}

struct Occurrence {
  std::size_t count = 0;
  std::size_t anchor = 0;  // 0 until the first occurrence is written
};

// Occurrences by node identity. Open addressing: a large profile has hundreds of thousands of
// nodes, and a node-based map spends most of the writer's time on allocation and cache misses.
class OccurrenceTable {
 public:
  // The entry of `key`; a new one starts at zero and sets `added`.
  Occurrence& find_or_add(const void* key, bool& added) {
    if (slots_.empty()) {
      slots_.resize(kInitialSlots);  // only a tree being surveyed pays for the table
    }
    if ((used_ + 1) * kMaxLoadDenominator > slots_.size() * kMaxLoadNumerator) {
      grow();
    }
    Slot& slot = probe(key);
    added = slot.key == nullptr;
    if (added) {
      slot.key = key;
      ++used_;
    }
    return slot.value;
  }

  // The entry of a key added before.
  Occurrence& get(const void* key) {
    Slot& slot = probe(key);
    assert(slot.key == key);
    return slot.value;
  }

 private:
  struct Slot {
    const void* key = nullptr;
    Occurrence value;
  };

  static constexpr std::size_t kInitialSlots = 1024;  // a power of two
  static constexpr std::size_t kMaxLoadNumerator = 1;
  static constexpr std::size_t kMaxLoadDenominator = 2;
  // Fibonacci hashing: the golden-ratio multiplier spreads aligned addresses over the table; the
  // shift drops the low bits that alignment leaves mostly zero.
  static constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;
  static constexpr unsigned kHashShift = 20;

  Slot& probe(const void* key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (reinterpret_cast<std::uintptr_t>(key) * kHashMultiplier >> kHashShift) & mask;
    while (slots_[i].key != nullptr && slots_[i].key != key) {
      i = (i + 1) & mask;
    }
    return slots_[i];
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.key != nullptr) {
        probe(slot.key) = slot;
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Writes a tree as it is (`write`), or normalized (`write_normalized`): every scalar as the copy
// that keeps only what it reads as, and every node as if it occurred once.
class Writer {
 public:
  Writer(std::string& out, bool normalized) : out_(out), normalized_(normalized) {}

  // False when the tree holds an undefined node.
  bool run(const Node& document) {
    if (!normalized_ && !survey(document)) {
      return false;
    }
    write_root(document);
    return !undefined_;
  }

 private:
  static const void* identity(const Node& node) { return node.id(); }

  // Nodes that may be written once and then named by alias: collections and long scalars. A
  // short scalar costs no more than an alias, and writing it again keeps keys readable.
  static bool shareable(const Node& node) {
    return !node.IsNull() && (!node.IsScalar() || node.Scalar().size() >= kMinSharedScalar);
  }

  // Counts how often each node occurs; a node met again is not walked again.
  bool survey(const Node& node) {
    if (!node.IsDefined()) {
      return false;
    }
    if (!shareable(node)) {
      return true;
    }
    bool first = false;
    ++seen_.find_or_add(identity(node), first).count;
    if (!first) {
      return true;
    }
    if (node.IsMap()) {
      for (const Entry& entry : node.entries()) {
        if (!survey(entry.first) || !survey(entry.second)) {
          return false;
        }
      }
    } else if (node.IsSequence()) {
      for (const Node& item : node) {
        if (!survey(item)) {
          return false;
        }
      }
    }
    return true;
  }

  // For a node that occurs more than once: its alias when it was written already (returns true),
  // else its anchor followed by `separator`.
  bool anchor_or_alias(const Node& node, std::string_view separator) {
    if (normalized_ || !shareable(node)) {
      return false;
    }
    Occurrence& occurrence = seen_.get(identity(node));
    if (occurrence.count < 2) {
      return false;
    }
    if (occurrence.anchor != 0) {
      out_ += '*';
      out_ += kAnchorPrefix;
      out_ += std::to_string(occurrence.anchor);
      return true;
    }
    occurrence.anchor = ++anchors_;
    out_ += '&';
    out_ += kAnchorPrefix;
    out_ += std::to_string(occurrence.anchor);
    out_ += separator;
    return false;
  }

  // True when a tag must be written before the collection.
  static bool collection_tag(const Node& node) {
    const std::string_view tag = node.Tag();
    return !tag.empty() && tag != kMappingTag && tag != kSequenceTag;
  }

  // What the normalized copy of a scalar is: a null, a scalar under a tag of its own, a string
  // made by code, or a plain scalar of another core kind.
  enum class Normal : std::uint8_t { Null, Tagged, String, Plain };

  static Normal normal_form(const Node& node) {
    if (node.IsNull()) {
      return Normal::Null;
    }
    const std::string_view tag = node.Tag();
    if (!tag.empty() && !tag.starts_with(kCoreTagPrefix)) {
      return Normal::Tagged;
    }
    switch (scalar_kind(node)) {
      case ScalarKind::Null:
        return Normal::Null;
      case ScalarKind::String:
        return Normal::String;
      case ScalarKind::Bool:
      case ScalarKind::Int:
      case ScalarKind::Float:
        break;
    }
    return Normal::Plain;
  }

  // The bytes `scalar` writes for the normalized copy of `node`.
  void normalized_scalar(const Node& node, Normal form) {
    const std::string_view text = node.Scalar();
    switch (form) {
      case Normal::Null:
        out_ += "null";
        return;
      case Normal::Tagged:
        append_tag(out_, node.Tag());
        out_ += ' ';
        if (plain_safe(text)) {
          out_ += text;
        } else {
          append_quoted(out_, text);
        }
        return;
      case Normal::String:
        if (plain_only_string(text)) {
          out_ += text;
        } else {
          append_quoted(out_, text);
        }
        return;
      case Normal::Plain: {
        // The copy is plain and untagged, so its own text decides what it reads as.
        const ScalarKind kind = plain_kind(text);
        if (kind == ScalarKind::Null && text.empty()) {
          out_ += "null";
        } else if (kind != ScalarKind::String || plain_safe(text)) {
          out_ += text;
        } else {
          append_quoted(out_, text);
        }
        return;
      }
    }
  }

  void scalar(const Node& node) {
    if (normalized_) {
      if (!node.IsDefined()) {
        undefined_ = true;
        return;
      }
      normalized_scalar(node, normal_form(node));
      return;
    }
    if (node.IsNull()) {
      out_ += "null";
      return;
    }
    const std::string_view tag = node.Tag();
    const std::string_view text = node.Scalar();
    if (!tag.empty()) {
      append_tag(out_, tag);
      out_ += ' ';
      if (plain_safe(text)) {
        out_ += text;
      } else {
        append_quoted(out_, text);
      }
      return;
    }
    switch (node.Style()) {
      case ScalarStyle::Quoted:
        append_quoted(out_, text);
        return;
      case ScalarStyle::String:
        if (plain_only_string(text)) {
          out_ += text;
        } else {
          append_quoted(out_, text);
        }
        return;
      case ScalarStyle::Plain:
        if (scalar_kind(node) == ScalarKind::Null && text.empty()) {
          out_ += "null";
        } else if (scalar_kind(node) != ScalarKind::String || plain_safe(text)) {
          out_ += text;
        } else {
          append_quoted(out_, text);
        }
        return;
    }
  }

  static bool is_collection(const Node& node) { return node.IsMap() || node.IsSequence(); }

  // Anchor, tag and the value itself when it fits on the current line. Returns true when the
  // value is done; false leaves a non-empty collection whose lines come below.
  bool head(const Node& node) {
    if (anchor_or_alias(
            node, is_collection(node) && !collection_tag(node) && node.size() != 0 ? "" : " ")) {
      return true;
    }
    if (!is_collection(node)) {
      scalar(node);
      return true;
    }
    if (collection_tag(node)) {
      append_tag(out_, node.Tag());
      if (node.size() != 0) {
        return false;
      }
      out_ += ' ';
    }
    if (node.size() == 0) {
      out_ += node.IsMap() ? "{}" : "[]";
      return true;
    }
    return false;
  }

  bool has_props(const Node& node) {
    return collection_tag(node) ||
           (!normalized_ && shareable(node) && seen_.get(identity(node)).count > 1);
  }

  void body(const Node& node, std::size_t indent, bool first_inline) {
    if (node.IsMap()) {
      entries(node, indent, first_inline);
    } else {
      items(node, indent, first_inline);
    }
  }

  // After "key:".
  void after_key(const Node& value, std::size_t indent) {
    const bool props = is_collection(value) && value.size() != 0 && has_props(value);
    if (!is_collection(value) || value.size() == 0 || props) {
      out_ += ' ';
    }
    if (head(value)) {
      out_ += '\n';
      return;
    }
    out_ += '\n';
    body(value, indent + kIndentStep, false);
  }

  // After "- ", "? " or ": " written at column `indent`.
  void inline_value(const Node& value, std::size_t indent) {
    const bool props = is_collection(value) && value.size() != 0 && has_props(value);
    if (head(value)) {
      out_ += '\n';
      return;
    }
    if (props) {
      out_ += '\n';
      body(value, indent + kIndentStep, false);
      return;
    }
    body(value, indent + kIndentStep, true);
  }

  // Writes the key when it fits the implicit form; returns false, having written nothing, when it
  // needs the explicit one.
  bool implicit_key(const Node& key) {
    if (is_collection(key)) {
      return false;
    }
    if (normalized_) {
      return implicit_normalized_key(key);
    }
    if (!key.IsNull() &&
        key.Scalar().size() * kEscapeGrowth + key.Tag().size() + kPropsRoom > kMaxImplicitKey) {
      return false;
    }
    if (anchor_or_alias(key, " ")) {
      out_ += ' ';  // an anchor name may hold ':', so the alias needs a space before it
    } else {
      scalar(key);
    }
    return true;
  }

  // `implicit_key` for the normalized copy of a scalar key: only a tag of its own is kept, and a
  // key that reads as null is written as null whatever its text.
  bool implicit_normalized_key(const Node& key) {
    if (!key.IsDefined()) {
      undefined_ = true;
      return true;
    }
    const Normal form = normal_form(key);
    const std::size_t tag_size = form == Normal::Tagged ? key.Tag().size() : 0;
    if (form != Normal::Null &&
        key.Scalar().size() * kEscapeGrowth + tag_size + kPropsRoom > kMaxImplicitKey) {
      return false;
    }
    normalized_scalar(key, form);
    return true;
  }

  void entries(const Node& mapping, std::size_t indent, bool first_inline) {
    bool first = true;
    for (const Entry& entry : mapping.entries()) {
      if (!(first && first_inline)) {
        out_.append(indent, ' ');
      }
      first = false;
      if (implicit_key(entry.first)) {
        out_ += ':';
        after_key(entry.second, indent);
        continue;
      }
      out_ += "? ";
      inline_value(entry.first, indent);
      out_.append(indent, ' ');
      out_ += ": ";
      inline_value(entry.second, indent);
    }
  }

  void items(const Node& sequence, std::size_t indent, bool first_inline) {
    bool first = true;
    for (const Node& item : sequence) {
      if (!(first && first_inline)) {
        out_.append(indent, ' ');
      }
      first = false;
      out_ += "- ";
      inline_value(item, indent);
    }
  }

  void write_root(const Node& document) {
    const bool props = is_collection(document) && document.size() != 0 && has_props(document);
    if (head(document)) {
      out_ += '\n';
      return;
    }
    if (props) {
      out_ += '\n';
    }
    body(document, 0, false);
  }

  std::string& out_;
  const bool normalized_;
  bool undefined_ = false;
  OccurrenceTable seen_;  // unused when normalized
  std::size_t anchors_ = 0;
};

}  // namespace

Node string_node(std::string_view text) {
  return Node::scalar(text, ScalarStyle::String);
}

Node int_node(std::int64_t value) {
  return Node::scalar(std::to_string(value));
}

Node bool_node(bool value) {
  return Node::scalar(value ? "true" : "false");
}

Node null_node() {
  return Node::null();
}

Node mapping_node() {
  return Node::map();
}

Node sequence_node() {
  return Node::sequence();
}

Node string_list(std::span<const std::string_view> items) {
  Node list = sequence_node();
  list.items_to_edit().reserve(items.size());
  for (const std::string_view item : items) {
    list.push_back(string_node(item));
  }
  return list;
}

bool is_mapping(const Node& node) {
  return node.IsMap();
}

bool is_sequence(const Node& node) {
  return node.IsSequence();
}

bool is_null(const Node& node) {
  return node.IsNull() || (node.IsScalar() && scalar_kind(node) == ScalarKind::Null);
}

std::optional<bool> as_bool(const Node& node) {
  if (!node.IsScalar() || scalar_kind(node) != ScalarKind::Bool) {
    return std::nullopt;
  }
  const std::string_view text = node.Scalar();
  if (text == "true" || text == "True" || text == "TRUE") {
    return true;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    return false;
  }
  return std::nullopt;  // an explicit !!bool on some other text
}

std::optional<std::int64_t> as_int(const Node& node) {
  if (!node.IsScalar() || scalar_kind(node) != ScalarKind::Int) {
    return std::nullopt;
  }
  return parse_int<std::int64_t>(node.Scalar());
}

std::optional<std::uint64_t> as_uint(const Node& node) {
  if (!node.IsScalar() || scalar_kind(node) != ScalarKind::Int) {
    return std::nullopt;
  }
  return parse_int<std::uint64_t>(node.Scalar());
}

std::optional<std::string_view> as_string(const Node& node) {
  if (!is_string(node)) {
    return std::nullopt;
  }
  return node.Scalar();
}

Node find(const Node& mapping, std::string_view key) {
  for (const Entry& entry : mapping.entries()) {
    if (key_is(entry.first, key)) {
      return entry.second;
    }
  }
  return Node();
}

bool contains(const Node& mapping, std::string_view key) {
  return find(mapping, key).IsDefined();
}

void insert(Node& mapping, std::string_view key, const Node& value) {
  assert(is_mapping(mapping));
  std::vector<Entry>& entries = mapping.entries_to_edit();
  const auto first = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& entry) { return key_is(entry.first, key); });
  if (first == entries.end()) {
    entries.push_back(Entry{string_node(key), value});
    return;
  }
  first->second = value;
  // Later copies of the key go, in one pass that keeps the order of the rest.
  entries.erase(std::remove_if(first + 1, entries.end(),
                               [&](const Entry& entry) { return key_is(entry.first, key); }),
                entries.end());
}

bool insert_if_absent(Node& mapping, std::string_view key, const Node& value) {
  assert(is_mapping(mapping));
  if (contains(mapping, key)) {
    return false;
  }
  mapping.force_insert(string_node(key), value);
  return true;
}

bool swap_remove(Node& mapping, std::string_view key) {
  if (!is_mapping(mapping)) {
    return false;
  }
  std::vector<Entry>& entries = mapping.entries_to_edit();
  bool removed = false;
  for (std::size_t i = 0; i < entries.size();) {
    if (!key_is(entries[i].first, key)) {
      ++i;
      continue;
    }
    // The moved entry lands at `i` and is looked at again: it may repeat the key.
    if (i + 1 != entries.size()) {
      entries[i] = std::move(entries.back());
    }
    entries.pop_back();
    removed = true;
  }
  return removed;
}

void keep_first(Node& mapping, std::span<const std::string_view> keys) {
  if (!is_mapping(mapping)) {
    return;
  }
  std::vector<bool> seen(keys.size(), false);
  std::vector<Entry>& entries = mapping.entries_to_edit();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const Entry& entry) {
                                 if (!is_string(entry.first)) {
                                   return false;
                                 }
                                 const auto at =
                                     std::find(keys.begin(), keys.end(), entry.first.Scalar());
                                 if (at == keys.end()) {
                                   return false;
                                 }
                                 const auto index = static_cast<std::size_t>(at - keys.begin());
                                 const bool repeated = seen[index];
                                 seen[index] = true;
                                 return repeated;
                               }),
                entries.end());
}

std::optional<Node> list_entry(Node& mapping, std::string_view key) {
  const Node existing = find(mapping, key);
  if (!existing.IsDefined() || is_null(existing)) {
    insert(mapping, key, sequence_node());
  }
  Node list = find(mapping, key);
  if (!is_sequence(list)) {
    return std::nullopt;
  }
  return list;
}

std::size_t remove_items(Node& sequence, const std::function<bool(const Node&)>& remove) {
  assert(is_sequence(sequence));
  std::vector<Node>& items = sequence.items_to_edit();
  const std::size_t before = items.size();
  items.erase(std::remove_if(items.begin(), items.end(), remove), items.end());
  return before - items.size();
}

void prepend(Node& sequence, const std::vector<Node>& items) {
  assert(is_sequence(sequence));
  std::vector<Node>& own = sequence.items_to_edit();
  own.insert(own.begin(), items.begin(), items.end());
}

Result<std::string, std::string> write(const Node& document) {
  try {
    std::string out;
    if (!Writer(out, false).run(document)) {
      return fail(std::string("the document holds an undefined node"));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(std::string("memory allocation failed"));
  }
}

bool write_normalized(const Node& node, std::string& out) {
  try {
    return Writer(out, true).run(node);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace quorvine::base::yaml
