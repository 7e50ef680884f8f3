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
      {"LongMergeChain", merge_chain(5'000, 1), false,
       "merge keys copy more entries than a document of this size may"},
      {"SelfMerge", "a: &a {x: 1, <<: *a}\n", false,
       "alias refers to a collection that contains it at line 1 column 18"},
      {"MergeOfAScalar", "a: {<<: 1}\n", false,
       "a merge key needs a mapping or a list of mappings in the mapping at line 1 column 4"},
  };
}

}  // namespace quorvine::test
