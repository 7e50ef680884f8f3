#include "base/yaml.hpp"

#include <yaml.h>

#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvine::base::yaml {
namespace {

// libyaml reads the text: its scanner keeps only the tokens of the last 1024 characters while it
// looks for a simple key, and its parser is a loop, not a recursion. yaml-cpp's own reader holds
// every token of an unclosed flow collection (a few hundred bytes each) before it reports the
// first event, and recurses once per level when it builds nodes; here nodes are built by a loop.

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// yaml-cpp's tags for untagged nodes: "?" for plain scalars and collections, "!" for quoted and
// block scalars.
constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kNonPlainTag = "!";

std::string at(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

std::string reader_error(const yaml_parser_t& parser) {
  if (parser.error == YAML_MEMORY_ERROR) {
    return "memory allocation failed";
  }
  std::string text = parser.problem != nullptr ? parser.problem : "unknown error";
  if (parser.error == YAML_READER_ERROR) {
    return text + " at position " + std::to_string(parser.problem_offset);
  }
  text += at(parser.problem_mark);
  if (parser.context != nullptr) {
    text += ", ";
    text += parser.context;
    text += at(parser.context_mark);
  }
  return text;
}

class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }
  std::string error() const { return reader_error(parser_); }

 private:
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

std::string text_of(const yaml_char_t* text) {
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Builds the document's nodes from events, counting what the limits bound.
class Builder {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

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
                    text_of(event.data.sequence_start.tag),
                    event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE);
      case YAML_MAPPING_START_EVENT:
        return open(event, true, text_of(event.data.mapping_start.anchor),
                    text_of(event.data.mapping_start.tag),
                    event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        close();
        return true;
      default:
        return true;
    }
  }

  YAML::Node root() const { return root_.value_or(YAML::Node()); }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    YAML::Node node;
    bool mapping;
    std::optional<YAML::Node> key;
    std::string anchor;
    std::size_t expanded;
  };
  struct Anchored {
    YAML::Node node;
    std::size_t expanded;
  };

  bool refuse(std::string what, const yaml_mark_t& mark) {
    error_ = std::move(what) + at(mark);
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

  void attach(const YAML::Node& node, std::size_t expanded) {
    if (open_.empty()) {
      root_ = node;
      return;
    }
    Open& parent = open_.back();
    parent.expanded += expanded;
    if (!parent.mapping) {
      parent.node.push_back(node);
    } else if (!parent.key) {
      parent.key = node;
    } else {
      // Duplicate keys are kept in order; lookups find the first, as with yaml-cpp's own reader.
      parent.node.force_insert(*parent.key, node);
      parent.key.reset();
    }
  }

  void remember(const std::string& anchor, const YAML::Node& node, std::size_t expanded) {
    if (!anchor.empty()) {
      anchors_.insert_or_assign(anchor, Anchored{node, expanded});
    }
  }

  bool scalar(const yaml_event_t& event) {
    if (!count(1, event.start_mark)) {
      return false;
    }
    const auto& data = event.data.scalar;
    std::string value(reinterpret_cast<const char*>(data.value), data.length);
    std::string tag = text_of(data.tag);
    if (tag.empty()) {
      tag = data.style == YAML_PLAIN_SCALAR_STYLE ? kPlainTag : kNonPlainTag;
    }
    YAML::Node node;
    if (tag == kPlainTag && is_null_text(value)) {
      node = YAML::Node(YAML::NodeType::Null);
    } else {
      node = YAML::Node(std::move(value));
      node.SetTag(tag);
    }
    remember(text_of(data.anchor), node, 1);
    attach(node, 1);
    return true;
  }

  bool alias(const yaml_event_t& event) {
    const std::string anchor = text_of(event.data.alias.anchor);
    for (const Open& open : open_) {
      if (open.anchor == anchor) {
        return refuse("alias refers to a collection that contains it", event.start_mark);
      }
    }
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      return refuse("unknown anchor", event.start_mark);
    }
    // The alias shares the anchored node; it counts as the copy that walking the tree meets.
    const Anchored target = found->second;
    if (!count(target.expanded, event.start_mark)) {
      return false;
    }
    attach(target.node, target.expanded);
    return true;
  }

  bool open(const yaml_event_t& event, bool mapping, std::string anchor, std::string tag,
            bool flow) {
    if (open_.size() >= limits_.max_depth) {
      return refuse("nesting deeper than " + std::to_string(limits_.max_depth) + " levels",
                    event.start_mark);
    }
    if (!count(1, event.start_mark)) {
      return false;
    }
    YAML::Node node(mapping ? YAML::NodeType::Map : YAML::NodeType::Sequence);
    node.SetTag(tag.empty() ? std::string(kPlainTag) : tag);
    node.SetStyle(flow ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
    open_.push_back(Open{std::move(node), mapping, std::nullopt, std::move(anchor), 1});
    return true;
  }

  void close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    remember(done.anchor, done.node, done.expanded);
    attach(done.node, done.expanded);
  }

  const Limits& limits_;
  std::vector<Open> open_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<YAML::Node> root_;
  std::size_t documents_ = 0;
  std::size_t total_ = 0;
  std::string error_;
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

Result<YAML::Node, std::string> parse(std::string_view text, const Limits& limits) {
  try {
    Parser parser(text);
    Builder builder(limits);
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
  } catch (const std::exception& failure) {
    // yaml-cpp allocates every node; running out of memory is the one way it throws here.
    return fail(std::string(failure.what()));
  }
}

ScalarKind scalar_kind(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) {
    return ScalarKind::Null;
  }
  const std::string& tag = node.Tag();
  if (tag == kNonPlainTag) {
    return ScalarKind::String;
  }
  if (std::string_view(tag).starts_with(kCoreTagPrefix)) {
    const std::string_view core = std::string_view(tag).substr(kCoreTagPrefix.size());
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
  // Plain scalars, and scalars under tags of their own, are resolved from their text.
  return resolve_plain(node.Scalar());
}

bool is_string(const YAML::Node& node) {
  return node.IsDefined() && node.IsScalar() && scalar_kind(node) == ScalarKind::String;
}

}  // namespace quorvine::base::yaml
