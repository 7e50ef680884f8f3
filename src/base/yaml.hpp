#pragma once
// YAML from outside the process (profiles, subscriptions, the page): a parse that refuses
// documents built to exhaust the stack, memory or time, and the scalar reading of YAML 1.2.

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::base::yaml {

struct Limits {
  // Collections inside collections; real kernel profiles stay below ten.
  std::size_t max_depth = 128;
  // Nodes of the document with every alias counted as a full copy of what it names. This bounds
  // the memory of the tree (yaml-cpp spends several hundred bytes per node) and of any code that
  // walks it (emitting, copying); a large real profile has a few hundred thousand.
  std::size_t max_expanded_nodes = 1'000'000;
};

// Parses one YAML document (read by libyaml, built as yaml-cpp nodes, keeping mapping order and
// duplicate keys). An empty text is a null document. The error is the reader's own description,
// e.g. "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at
// line 1 column 5", or names the limit passed: "nesting deeper than 128 levels at line 3 column
// 7". More than one document, an unknown anchor, or an alias inside the collection it names is
// refused too.
Result<YAML::Node, std::string> parse(std::string_view text, const Limits& limits = {});

// What a scalar is under the YAML 1.2 core schema: quoted and block scalars are strings, plain
// ones are resolved (null, true/false, integers, floats; anything else is a string), and an
// explicit tag of the core schema decides by itself. Other tags are looked through.
enum class ScalarKind { Null, Bool, Int, Float, String };

// The kind of a node; a null node is Null, a collection is neither (check IsScalar first).
ScalarKind scalar_kind(const YAML::Node& node);

// True when `node` is a scalar that reads as a string.
bool is_string(const YAML::Node& node);

}  // namespace quorvine::base::yaml
