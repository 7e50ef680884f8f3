#include "support/hostile_yaml.hpp"

#include <cstddef>

namespace quorvine::test {
namespace {

constexpr std::size_t kFourMiB = std::size_t{4} << 20;

// An anchor inside a long collection, then many aliases of it: a reader that merges node sets
// pays the collection's length for every alias.
std::string alias_in_long_list() {
  return "big: [&a x" + repeat(",1", 30'000) + "]\nrefs:\n" + repeat("  - [*a]\n", 500);
}

// 900,000 scalars under 100 levels of nesting: a reader that copies a collection when it closes
// pays the scalars once per level.
std::string wide_and_deep() {
  return repeat("[", 100) + repeat("1,", 899'999) + "1" + repeat("]", 100) + "\n";
}

std::string many_aliases_of_a_small_anchor() {
  return "small: &s [1, 2, 3]\nrefs: [" + repeat("*s, ", 99'999) + "*s]\n";
}

std::string four_mib_flow_mapping() {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < kFourMiB - 16; ++i) {
    text += "k" + std::to_string(i) + ": v, ";
  }
  text += "end: v}\n";
  return text;
}

// Each mapping merges the one before and adds a key (with `padding` bytes of value): the merged
// sizes add up quadratically.
std::string merge_chain(std::size_t links, std::size_t padding) {
  const std::string value(padding, 'v');
  std::string text = "m0: &m0 {k0: " + value + "}\n";
  for (std::size_t i = 1; i < links; ++i) {
    const std::string n = std::to_string(i);
    text += "m" + n + ": &m" + n + " {<<: *m" + std::to_string(i - 1) + ", k" + n + ": " + value +
            "}\n";
  }
  return text;
}

// Shared options merged into every node, as providers write them.
std::string merged_nodes() {
  std::string text =
      "x-common: &common {type: ss, port: 443, cipher: aes-128-gcm, password: p, udp: true}\n"
      "proxies:\n";
  for (std::size_t i = 0; i < 20'000; ++i) {
    const std::string n = std::to_string(i);
    text += "  - {<<: *common, name: node" + n + ", server: s" + n + ".example.net}\n";
  }
  return text;
}

// A literal block scalar of 100,000 lines (about 4.4 MB): a reader that grows the text line by
// line moves and clears it again and again.
std::string long_block_scalar() {
  const std::string line = "  " + std::string(41, 'b') + "\n";
  return "text: |\n" + repeat(line, 100'000);
}

// Nodes whose names are anchored and 200 groups that list 1000 of them each by alias, as
// generators write profiles: every alias is a lookup of a short anchor name.
std::string nodes_aliased_into_groups() {
  constexpr std::size_t kNodes = 20'000;
  constexpr std::size_t kGroups = 200;
  constexpr std::size_t kMembers = 1000;
  std::string text = "proxies:\n";
  for (std::size_t i = 0; i < kNodes; ++i) {
    const std::string n = std::to_string(i);
    text += "  - {name: &n" + n + " node" + n + ", type: ss, server: s" + n +
            ".example.net, port: 443}\n";
  }
  text += "proxy-groups:\n";
  for (std::size_t g = 0; g < kGroups; ++g) {
    text += "  - {name: g" + std::to_string(g) + ", type: select, proxies: [";
    for (std::size_t m = 0; m < kMembers; ++m) {
      text += (m == 0 ? "*n" : ", *n") + std::to_string((g * kMembers + m) % kNodes);
    }
    text += "]}\n";
  }
  return text;
}

// 110,000 distinct anchors, each used once: the anchor table holds them all at once.
std::string many_anchors_used_once() {
  constexpr std::size_t kAnchors = 110'000;
  std::string text = "defined:\n";
  for (std::size_t i = 0; i < kAnchors; ++i) {
    text += "  - &a" + std::to_string(i) + " v" + std::to_string(i) + "\n";
  }
  text += "used:\n";
  for (std::size_t i = 0; i < kAnchors; ++i) {
    text += "  - *a" + std::to_string(i) + "\n";
  }
  return text;
}

}  // namespace

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

std::string wide_root_mapping() {
  std::string text;
  text.reserve(4'300'000);
  for (std::size_t i = 0; i < 390'000; ++i) {
    text += "k" + std::to_string(i) + ": 1\n";
  }
  return text;
}

std::vector<HostileYaml> hostile_yaml_documents() {
  return {
      {"AliasInLongList", alias_in_long_list(), true, ""},
      {"WideAndDeep", wide_and_deep(), true, ""},
      {"ManyAliasesOfASmallAnchor", many_aliases_of_a_small_anchor(), true, ""},
      {"FlowMapping4MiB", four_mib_flow_mapping(), true, ""},
      {"WideRootMapping", wide_root_mapping(), true, ""},
      {"MergedNodes", merged_nodes(), true, ""},
      {"MergeChain", merge_chain(100, 400), true, ""},
      {"LongBlockScalar", long_block_scalar(), true, ""},
      {"NodesAliasedIntoGroups", nodes_aliased_into_groups(), true, ""},
      {"ManyAnchorsUsedOnce", many_anchors_used_once(), true, ""},
      {"LongMergeChain", merge_chain(5'000, 1), false,
       "merge keys copy more entries than a document of this size may"},
      {"SelfMerge", "a: &a {x: 1, <<: *a}\n", false,
       "alias refers to a collection that contains it at line 1 column 18"},
      {"MergeOfAScalar", "a: {<<: 1}\n", false,
       "a merge key needs a mapping or a list of mappings in the mapping at line 1 column 4"},
  };
}

}  // namespace quorvine::test
