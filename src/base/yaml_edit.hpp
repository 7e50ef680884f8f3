#pragma once
// Ordered edits of YAML documents read with `parse`, and the deterministic writer that turns them
// back into text without changing what any scalar reads as.
//
// Mappings keep their entries in order, and every edit here is one pass over the mapping or list
// it changes, so a pass of edits over a wide mapping stays linear. Every edit works in place, so a
// node reached through an alias changes in every place that names it. Kind tests look through
// tags (see `scalar_kind`).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/yaml.hpp"

namespace quorvine::base::yaml {

// ---- values made by code ----

// A string scalar that stays a string whatever its text ("123", "true", "<<" included).
Node string_node(std::string_view text);
Node int_node(std::int64_t value);
Node bool_node(bool value);
Node null_node();
// An empty mapping and an empty sequence.
Node mapping_node();
Node sequence_node();
// A sequence of string scalars, in order.
Node string_list(std::span<const std::string_view> items);

// ---- kind tests ----

bool is_mapping(const Node& node);
bool is_sequence(const Node& node);
// A null scalar (`~`, `null`, an empty value, or a tagged scalar that reads as null). A missing
// node is not null: test `IsDefined()` for that.
bool is_null(const Node& node);
// The scalar's value when it reads as a boolean (true/True/TRUE, false/False/FALSE).
std::optional<bool> as_bool(const Node& node);
// The scalar's value when it reads as an integer (decimal with an optional sign, 0o octal, 0x
// hexadecimal) that fits the type.
std::optional<std::int64_t> as_int(const Node& node);
std::optional<std::uint64_t> as_uint(const Node& node);
// The scalar's text when it reads as a string; valid while the node lives.
std::optional<std::string_view> as_string(const Node& node);

// ---- mappings ----
// Keys are compared as strings: an entry matches when its key reads as a string with that text.
// When a profile repeats a key, the first entry is the one read.

// The value of the entry `key`; an undefined node when there is none or `mapping` is no mapping.
Node find(const Node& mapping, std::string_view key);
bool contains(const Node& mapping, std::string_view key);

// Sets `key` to `value` in a mapping: an existing entry keeps its place and takes the value (later
// entries repeating the key are dropped, so the value set is the one every reader sees); a new key
// is appended at the end.
void insert(Node& mapping, std::string_view key, const Node& value);
// Appends `key` with `value` only when the mapping has no such entry; a present value of any kind,
// null included, stays. True when it was added.
bool insert_if_absent(Node& mapping, std::string_view key, const Node& value);
// Removes the entry `key` (every entry with that key), each time moving the mapping's last entry
// into the removed entry's place. True when something was removed.
bool swap_remove(Node& mapping, std::string_view key);
// For each of `keys`, keeps the first entry and drops the later ones, in one pass; the order of
// what stays is kept.
void keep_first(Node& mapping, std::span<const std::string_view> keys);

// ---- sequences ----

// The list under `key` of a mapping, set to an empty list first when the key is absent or null
// (as the kernel reads a null list); none when the value is anything else.
std::optional<Node> list_entry(Node& mapping, std::string_view key);

// Removes the items for which `remove` holds; the others keep their order. Returns how many went.
std::size_t remove_items(Node& sequence, const std::function<bool(const Node&)>& remove);
// Puts `items` in front of the sequence's own items, in their order.
void prepend(Node& sequence, const std::vector<Node>& items);

// ---- writing ----

// Block-style YAML text with two-space indentation, one entry per line, ending in a line feed.
// The same tree always gives the same bytes, and reading the text back gives scalars of the same
// kinds and texts: strings that were quoted stay quoted, strings made by code are quoted unless
// they can only read as strings, and plain scalars stay plain. A node that occurs in more than one
// place is written once with an anchor (&a1, &a2, ... in order) and then as aliases, so the text
// never grows beyond the tree. Fails on an undefined node inside the tree.
Result<std::string, std::string> write(const Node& document);

// Appends to `out` exactly what `write` gives for a copy of `node` in which how a scalar was
// written no longer shows: a scalar that reads as null becomes one null, a string a string made
// by code, another core kind a plain scalar of the same text, whatever its style or core tag;
// scalars under tags of their own keep them, collections keep their tags, and a node that occurs
// in several places is written out at each. False on an undefined node inside the tree.
bool write_normalized(const Node& node, std::string& out);

}  // namespace quorvine::base::yaml
