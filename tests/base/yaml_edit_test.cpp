/*
 * Checks the editing helpers and the writer for YAML trees, mostly by parsing a short text,
 * editing the tree and comparing the whole written result. Comparing full text also pins entry
 * order, quoting and layout, which a lookup by key would not show. The read and written helpers
 * carry nearly every test, so a fault in parsing or writing can surface as a failed edit. The
 * writing tests also read the output back, to show that kinds, text and sharing survive.
 */
#include "base/yaml_edit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvine::base::yaml {
namespace {

// Edits keep to one entry per key also in a tree that holds a key twice, as code can build one and
// a reader can let one through.
Node read(std::string_view text) {
  // Parsing refuses a repeated key by default, which would stop the repeated-key tests before
  // their edit runs.
  Limits repeats;
  repeats.refuse_duplicate_keys = false;
  auto parsed = parse(text, repeats);
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // parse.
  EXPECT_TRUE(parsed) << parsed.error();
  // A fatal assertion cannot be used in a function that returns a value. A failed parse is
  // recorded and the test goes on with an empty Node.
  return parsed ? *parsed : Node();
}

std::string written(const Node& document) {
  auto text = write(document);
  EXPECT_TRUE(text) << text.error();
  // After a failed write the caller compares against an empty string, so its own check normally
  // fails as well.
  return text ? *text : std::string();
}

// ---- mapping edits ----

TEST(YamlEdit, InsertKeepsThePlaceOfAnExistingKeyAndAppendsANewOne) {
  Node root = read("a: 1\nb: 2\nc: 3\n");
  insert(root, "b", string_node("x"));
  insert(root, "d", int_node(4));
  EXPECT_EQ(written(root), "a: 1\nb: x\nc: 3\nd: 4\n");
}

TEST(YamlEdit, InsertOnARepeatedKeySetsTheFirstAndDropsTheRest) {
  Node root = read("port: 1\nz: 0\nport: 2\n");
  // The new value takes the place of the first port, ahead of z, and the later port: 2 disappears.
  insert(root, "port", int_node(9));
  EXPECT_EQ(written(root), "port: 9\nz: 0\n");
}

TEST(YamlEdit, InsertIfAbsentLeavesAPresentValueOfAnyKind) {
  Node root = read("a: null\nb: [1]\n");
  // A key whose value is null still counts as present, so nothing is inserted and the result is
  // false.
  EXPECT_FALSE(insert_if_absent(root, "a", int_node(1)));
  EXPECT_FALSE(insert_if_absent(root, "b", int_node(1)));
  EXPECT_TRUE(insert_if_absent(root, "c", bool_node(false)));
  EXPECT_EQ(written(root), "a: null\nb:\n  - 1\nc: false\n");
}

TEST(YamlEdit, SwapRemoveMovesTheLastEntryIntoThePlace) {
  struct Case {
    const char* remove;
    const char* expected;
    bool removed;
  };
  // Removing b from a to e puts e in second place instead of shifting c and d up. Removing the
  // last entry moves nothing, and an unknown key returns false and leaves the order alone.
  const Case cases[] = {
      {"b", "a: 1\ne: 5\nc: 3\nd: 4\n", true},
      {"e", "a: 1\nb: 2\nc: 3\nd: 4\n", true},
      {"a", "e: 5\nb: 2\nc: 3\nd: 4\n", true},
      {"x", "a: 1\nb: 2\nc: 3\nd: 4\ne: 5\n", false},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, since the removal changes the tree.
    Node root = read("a: 1\nb: 2\nc: 3\nd: 4\ne: 5\n");
    EXPECT_EQ(swap_remove(root, c.remove), c.removed) << c.remove;
    EXPECT_EQ(written(root), c.expected) << c.remove;
  }
}

TEST(YamlEdit, SwapRemoveTakesEveryEntryOfARepeatedKey) {
  Node root = read("k: 1\na: 2\nk: 3\nb: 4\nk: 5\n");
  // The entry moved into a gap may hold the same key. Filling the first gap with k: 5 would leave
  // a match behind, so that one must go too, and b: 4 ends up in front of a: 2.
  EXPECT_TRUE(swap_remove(root, "k"));
  EXPECT_EQ(written(root), "b: 4\na: 2\n");
}

TEST(YamlEdit, KeysMatchOnlyWhenTheyReadAsStrings) {
  const Node root = read("\"quoted\": 1\n!custom tagged: 2\n7: 3\ntrue: 4\n");
  EXPECT_EQ(find(root, "quoted").Scalar(), "1");
  EXPECT_EQ(find(root, "tagged").Scalar(), "2");
  // The plain key 7 reads as an integer and true as a boolean, so a lookup by the same text does
  // not find them. A key with a custom tag still reads as a string.
  EXPECT_FALSE(contains(root, "7"));
  EXPECT_FALSE(contains(root, "true"));
  // Looking up a key in a sequence gives an undefined node, even when an item has that text.
  EXPECT_FALSE(find(read("[a]"), "a").IsDefined());
}

TEST(YamlEdit, EditsInPlaceReachEveryAliasOfTheNode) {
  Node root = read("a: &x {k: 1}\nb: *x\n");
  Node target = find(root, "b");
  // Both keys name one shared node, so the edit made through b also appears under a. The writer
  // makes its own anchor names, which is why x comes back as a1.
  insert(target, "k", int_node(2));
  EXPECT_EQ(written(root), "a: &a1\n  k: 2\nb: *a1\n");
}

// ---- sequences ----

TEST(YamlEdit, RemoveItemsKeepsTheOrderOfTheRest) {
  Node root = read("l: [a, b, c, b, d]\n");
  Node list = find(root, "l");
  EXPECT_EQ(remove_items(list, [](const Node& item) { return item.Scalar() == "b"; }), 2u);
  EXPECT_EQ(remove_items(list, [](const Node&) { return false; }), 0u);
  // The new items keep the order they are given in: x, then w, then the old list.
  prepend(list, {string_node("x"), string_node("w")});
  EXPECT_EQ(written(root), "l:\n  - x\n  - w\n  - a\n  - c\n  - d\n");
}

// ---- kinds ----

TEST(YamlEdit, KindTestsLookThroughTags) {
  const Node root =
      read("m: !custom {a: 1}\ns: !custom [1]\nn: !custom null\nq: 'null'\ne:\nt: !!str true\n");
  EXPECT_TRUE(is_mapping(find(root, "m")));
  EXPECT_TRUE(is_sequence(find(root, "s")));
  EXPECT_TRUE(is_null(find(root, "n")));
  EXPECT_TRUE(is_null(find(root, "e")));
  EXPECT_FALSE(is_null(find(root, "q")));
  // A missing key is undefined, which is not the same as a null value; an empty value, as under e,
  // is null.
  EXPECT_FALSE(is_null(find(root, "missing")));
  EXPECT_EQ(as_string(find(root, "t")), "true");
  // Tests that there is no boolean at all, not that the boolean is false: the !!str tag makes the
  // value a string.
  EXPECT_FALSE(as_bool(find(root, "t")));
}

TEST(YamlEdit, BooleansAndIntegersReadAsTheCoreSchemaSays) {
  struct Case {
    const char* text;
    std::optional<bool> boolean;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> unsigned_integer;
  };
  // Empty braces mean that the reading must yield no value. The last rows sit at the range limits:
  // 9223372036854775808 is one more than the largest signed value and fits only the unsigned type,
  // and 18446744073709551616 is one too many for that as well.
  const Case cases[] = {
      {"true", true, {}, {}},
      {"FALSE", false, {}, {}},
      {"!custom True", true, {}, {}},
      {"\"true\"", {}, {}, {}},
      {"yes", {}, {}, {}},
      {"on", {}, {}, {}},
      {"!!bool yes", {}, {}, {}},
      {"7890", {}, 7890, 7890},
      {"+12", {}, 12, 12},
      {"-5", {}, -5, {}},
      {"0x1F", {}, 31, 31},
      {"0o17", {}, 15, 15},
      {"'7890'", {}, {}, {}},
      {"1_000", {}, {}, {}},
      {"1.5", {}, {}, {}},
      {"!!int abc", {}, {}, {}},
      {"-9223372036854775808", {}, INT64_MIN, {}},
      {"9223372036854775808", {}, {}, 9223372036854775808ULL},
      {"18446744073709551616", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const Node value = find(read(std::string("v: ") + c.text), "v");
    EXPECT_EQ(as_bool(value), c.boolean) << c.text;
    EXPECT_EQ(as_int(value), c.integer) << c.text;
    EXPECT_EQ(as_uint(value), c.unsigned_integer) << c.text;
  }
}

// ---- writing ----

// Each written scalar, read back, has the kind and the text of the node it came from.
void expect_round_trip(const Node& value, std::string_view expected_text) {
  // The value is written under a key because the expected text is compared as a complete "v: ..."
  // line.
  Node root = mapping_node();
  insert(root, "v", value);
  const std::string text = written(root);
  EXPECT_EQ(text, "v: " + std::string(expected_text) + "\n");
  const Node back = find(read(text), "v");
  ASSERT_TRUE(back.IsDefined()) << text;
  EXPECT_EQ(scalar_kind(back), scalar_kind(value)) << text;
  // Null has several spellings and is written as null, so a source of ~ would not match in text.
  if (!is_null(value)) {
    EXPECT_EQ(back.Scalar(), value.Scalar()) << text;
  }
}

TEST(YamlWrite, ScalarsFromADocumentKeepTheirKindAndStyle) {
  // Quoted strings stay quoted, with single quotes becoming double, and plain scalars stay plain.
  // A !!str tag on 12 is replaced by quotes, which keep it a string. Block text becomes one quoted
  // line with its breaks escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"\"123\"", "\"123\""},
      {"'true'", "\"true\""},
      {"\"null\"", "\"null\""},
      {"'plain looking'", "\"plain looking\""},
      {"plain text", "plain text"},
      {"0x1F", "0x1F"},
      {"1e3", "1e3"},
      {"~", "null"},
      {"", "null"},
      {"!!str 12", "\"12\""},
      {"!!int 12", "!!int 12"},
      {"!custom 5", "!custom 5"},
      {"!<tag:example.com,2024:x> v", "!<tag:example.com,2024:x> v"},
      {"\"a: b # c\"", "\"a: b # c\""},
      {"\"- x\"", "\"- x\""},
      {"|\n  one\n  two\n", "\"one\\ntwo\\n\""},
      {"\"tab\\there \\\" \\\\ \\x01 \\x7F \\u0085 \\u2028 \\u2029 \\uFEFF\"",
       "\"tab\\there \\\" \\\\ \\x01 \\x7F \\N \\L \\P \\uFEFF\""},
      {"\"香港 01\"", "\"香港 01\""},
      {"香港 01", "香港 01"},
  };
  for (const auto& [source, expected] : cases) {
    expect_round_trip(find(read(std::string("v: ") + source), "v"), expected);
  }
}

TEST(YamlWrite, StringsMadeByCodeArePlainOnlyWhenNothingElseCouldBeRead) {
  // Yes and off read as strings here, yet they are quoted because other YAML readers take them as
  // booleans. Unquoted, << would be a merge key, " #" would start a comment and a final colon
  // would mark a key.
  const std::pair<const char*, const char*> cases[] = {
      {"rule", "rule"},
      {"https://a.example/generate_204", "https://a.example/generate_204"},
      {"fdfe:dcba:9876::1/126", "fdfe:dcba:9876::1/126"},
      {"123", "\"123\""},
      {"127.0.0.1:9090", "\"127.0.0.1:9090\""},
      {"0b101", "\"0b101\""},
      {"true", "\"true\""},
      {"Yes", "\"Yes\""},
      {"off", "\"off\""},
      {"null", "\"null\""},
      {"", "\"\""},
      {"<<", "\"<<\""},
      {"a #b", "\"a #b\""},
      {"tail:", "\"tail:\""},
      {"line\nbreak", "\"line\\nbreak\""},
  };
  for (const auto& [text, expected] : cases) {
    expect_round_trip(string_node(text), expected);
  }
  expect_round_trip(int_node(-7), "-7");
  expect_round_trip(bool_node(false), "false");
  expect_round_trip(null_node(), "null");
}

TEST(YamlWrite, LaysOutBlockCollectionsDeterministically) {
  // The quoted << is an ordinary key and must stay quoted, or reading the output would merge its
  // mapping into the parent.
  const std::string_view source = R"(top:
  list: [1, [a, b], {k: v, l: []}, {}]
  "quoted key": x
"<<": {not merged: 1}
? [complex, key]
: value
empty: {}
)";
  const std::string_view expected = R"(top:
  list:
    - 1
    - - a
      - b
    - k: v
      l: []
    - {}
  "quoted key": x
"<<":
  not merged: 1
? - complex
  - key
: value
empty: {}
)";
  const std::string first = written(read(source));
  EXPECT_EQ(first, expected);
  // Writing the output a second time must change nothing.
  EXPECT_EQ(written(read(first)), first);
}

TEST(YamlWrite, LongKeysTakeTheExplicitForm) {
  Node root = mapping_node();
  const std::string key(600, 'k');
  insert(root, key, int_node(1));
  const std::string text = written(root);
  EXPECT_EQ(text, "? " + key + "\n: 1\n");
  EXPECT_EQ(find(read(text), key).Scalar(), "1");
}

TEST(YamlWrite, SharedNodesAreWrittenOnceWithAnchors) {
  const Node root = read("base: &b {interval: 300}\ng: [{c: *b, name: x}, *b]\nn: &n [1]\nm: *n\n");
  // Anchors are numbered in the order the shared nodes are first written, so the source names b
  // and n are lost. Later uses become aliases, also inside a nested mapping.
  EXPECT_EQ(written(root),
            "base: &a1\n  interval: 300\ng:\n  - c: *a1\n    name: x\n  - *a1\nn: &a2\n"
            "  - 1\nm: *a2\n");
}

TEST(YamlWrite, AliasesOfALargeScalarDoNotMultiplyTheText) {
  std::string source = "big: &big \"" + std::string(100'000, 'x') + "\"\nmany: [";
  for (int i = 0; i < 10'000; ++i) {
    source += "*big, ";
  }
  source += "*big]\n";
  const std::string text = written(read(source));
  // The source is about 160,000 bytes. Writing the scalar out for all 10,001 aliases would take
  // about a gigabyte, so the bound holds only if aliases stay aliases.
  EXPECT_LT(text.size(), 2 * source.size());
  const Node back = read(text);
  EXPECT_EQ(find(back, "many").size(), 10'001u);
  EXPECT_EQ(find(back, "many")[10'000].Scalar().size(), 100'000u);
}

TEST(YamlWrite, RefusesAnUndefinedNode) {
  // An undefined node is an error, unlike a null node, which is written as null.
  EXPECT_FALSE(write(Node()));
}

}  // namespace
}  // namespace quorvine::base::yaml
