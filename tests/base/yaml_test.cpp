#include "base/yaml.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/yaml_edit.hpp"
#include "support/hostile_yaml.hpp"

namespace quorvine::base::yaml {
namespace {

using test::repeat;

// Nine levels of ten aliases each: a billion leaves once expanded, from a few hundred bytes.
std::string billion_laughs() {
  std::string text = "a0: &a0 [lol]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string previous = "*a" + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) {
      text += (i == 0 ? "" : ", ") + previous;
    }
    text += "]\n";
  }
  return text;
}

TEST(YamlParse, ReadsAnOrdinaryDocumentWithAnchorsAndMappingOrder) {
  const auto parsed = parse("base: &b {port: 7890}\nz: 1\na: *b\n");
  ASSERT_TRUE(parsed) << parsed.error();
  const Node& root = *parsed;
  ASSERT_TRUE(root.IsMap());
  EXPECT_EQ(root.entries().front().first.Scalar(), "base");
  EXPECT_EQ(find(find(root, "a"), "port").Scalar(), "7890");
}

TEST(YamlParse, AnEmptyTextIsANullDocument) {
  const auto parsed = parse("");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsNull());
}

struct Refusal {
  std::string name;
  std::string text;
  std::string expected_start;
};

void PrintTo(const Refusal& value, std::ostream* out) {
  *out << value.name;
}

class YamlRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(YamlRefusal, IsAnErrorAndNeverACrash) {
  const auto parsed = parse(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().rfind(GetParam().expected_start, 0), 0U) << parsed.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlRefusal,
    testing::Values(
        Refusal{"FlowNesting", repeat("[", 100'000) + repeat("]", 100'000),
                "nesting deeper than 128 levels at line 1 column 129"},
        Refusal{"UnclosedFlowNesting", repeat("{a: ", 100'000), "nesting deeper than 128"},
        Refusal{"BlockNesting", repeat("- ", 100'000) + "x\n", "nesting deeper than 128"},
        Refusal{"BillionLaughs", billion_laughs(), "document expands to more than 1000000 nodes"},
        Refusal{"AliasInsideItsOwnAnchor", "a: &x [1, *x]\n",
                "alias refers to a collection that contains it at line 1 column 11"},
        Refusal{"SecondDocument", "a: 1\n---\nb: 2\n",
                "the text holds more than one YAML document at line 2 column 1"},
        // The reader's own description, without the library's name in front.
        Refusal{"SyntaxError", "a: [1, 2\n",
                "did not find expected ',' or ']' at line 2 column 1, while parsing a flow "
                "sequence at line 1 column 4"},
        Refusal{"UndefinedAlias", "a: *missing\n", "unknown anchor at line 1 column 4"},
        Refusal{"MergeOfAListOfScalars", "a: {<<: [1]}\n",
                "a merge key needs a mapping or a list of mappings in the mapping at line 1"}),
    [](const testing::TestParamInfo<Refusal>& tested) { return tested.param.name; });

// Where and why a text stops reading, apart: the line of the problem (not of what the reader was
// in the middle of), the reason without places, and the description `parse` gives.
TEST(YamlParse, AFailureTellsItsLineAndReasonApart) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t line;
    std::string reason;
    std::size_t earlier_line = 0;
  };
  const Case cases[] = {
      {"tab for indentation", "mode: rule\nproxies:\n  - name: a\n\ttype: http\n", 4,
       "found a tab character that violates indentation, while scanning a plain scalar"},
      {"tab before an item", "mode: rule\nproxies:\n\t- {name: a}\n", 3,
       "found character that cannot start any token, while scanning for the next token"},
      {"key indented less than its mapping", "proxies:\n  - name: a\n    type: http\n   port: 1\n",
       4, "did not find expected '-' indicator, while parsing a block collection"},
      {"key indented more than its mapping", "mode: rule\n  log-level: info\n", 2,
       "mapping values are not allowed in this context"},
      {"refused by the tree, not the reader", "a: 1\r\n---\r\nb: 2\r\n", 2,
       "the text holds more than one YAML document"},
      // The reader names a byte, counted here into lines as the reader counts them.
      {"control character",
       "a: 1\r\nb: 2\rc: 3\xC2\x85"
       "d: \x01\n",
       4, "control characters are not allowed"},
      // The reader stops at the end of the text; the quote opened on line 3.
      {"quote left open", "mode: rule\nproxies:\n  - name: \"a\n    type: http\n\nrules: []\n", 3,
       "found unexpected end of stream, while scanning a quoted scalar"},
      {"quote left open before a second document", "a: 'x\nb: 1\n---\nc: 2\n", 1,
       "found unexpected document indicator, while scanning a quoted scalar"},
      // Told at the repeated key, naming the first: the kernel's reader refuses both.
      {"top-level key twice", "mixed-port: 1\nmode: rule\nproxies: []\nmode: global\n", 4,
       "mapping key \"mode\" already defined at line 2", 2},
      {"key twice inside a node",
       "proxies:\n  - name: a\n    type: http\n    port: 1\n    type: socks5\n", 5,
       "mapping key \"type\" already defined at line 3", 3},
      {"key twice, written once quoted", "a: 1\n\"a\": 2\n", 2,
       "mapping key \"a\" already defined at line 1", 1},
      {"flow mapping", "x: {p: 1,\n  q: 2, p: 3}\n", 2,
       "mapping key \"p\" already defined at line 1", 1},
      {"merge key twice", "b: &b {x: 1}\nc: {<<: *b,\n  <<: *b}\n", 3,
       "mapping key \"<<\" already defined at line 2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reported = parse_reporting(c.text);
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().line, c.line);
    EXPECT_EQ(reported.error().reason_told(), c.reason);
    EXPECT_EQ(reported.error().earlier_line, c.earlier_line);
    EXPECT_EQ(reported.error().description, parse(c.text).error());
  }
  EXPECT_EQ(line_breaks("a\r\nb\rc\nd\xC2\x85"
                        "e\xE2\x80\xA8"
                        "f\xE2\x80\xA9"
                        "g"),
            6U);
  EXPECT_EQ(line_breaks("\r\r\n\n"), 3U);
}

// A key repeated is refused wherever it is; what is not one key written twice is read.
TEST(YamlParse, RefusesAKeyWrittenTwiceInOneMapping) {
  // Many keys, so that the repeated one is looked up in the mapping's table, not by a scan.
  std::string wide = "root:\n";
  for (int i = 0; i < 100; ++i) {
    wide += "  k" + std::to_string(i) + ": 1\n";
  }
  const auto refused = parse_reporting(wide + "  k57: 2\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().line, 102U);
  EXPECT_EQ(refused.error().reason_told(3), "mapping key \"k57\" already defined at line 62");
  EXPECT_EQ(refused.error().description,
            "mapping key \"k57\" already defined at line 59, again at line 102 column 3");

  // Keys a merge brings in give way to the mapping's own; one key in two mappings; a key and its
  // value of the same text; a nested mapping's keys against its parent's.
  const auto merged = parse(
      "base: &b {type: http, port: 1}\n"
      "node: {<<: *b, port: 2, name: a}\n"
      "other: {port: 3}\n"
      "same: same\n"
      "outer: {inner: {outer: 1}, inner2: 2}\n" +
      wide);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(find(find(*merged, "node"), "port").Scalar(), "2");

  // A control character in a key is shown escaped, a long key cut.
  const auto escaped = parse_reporting("\"a\\tb\\\"c\": 1\n\"a\\tb\\\"c\": 2\n");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().reason, "mapping key \"a\\x09b\\\"c\" already defined");
  const std::string long_key(80, 'k');
  const auto cut = parse_reporting(long_key + ": 1\n" + long_key + ": 2\n");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().reason, "mapping key \"" + long_key.substr(0, 64) + "…\" already defined");

  // Readers that must see every copy themselves can let them through.
  Limits keep;
  keep.refuse_duplicate_keys = false;
  const auto kept = parse("a: 1\na: 2\n", keep);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->size(), 2U);
}

// Documents built against readers whose time or memory outgrows the text: each is read or refused
// by the limits, never left to run (the benchmark holds the figures).
TEST(YamlParse, HostileDocumentsAreReadOrRefused) {
  for (const test::HostileYaml& document : test::hostile_yaml_documents()) {
    const auto parsed = parse(document.text);
    EXPECT_EQ(static_cast<bool>(parsed), document.parsed)
        << document.name << ": " << (parsed ? "read" : parsed.error());
    if (!parsed) {
      EXPECT_EQ(parsed.error().rfind(document.refusal, 0), 0U)
          << document.name << ": " << parsed.error();
    }
  }
}

TEST(YamlParse, AliasesShareTheNodeTheyName) {
  const auto parsed = parse("a: &x {k: [1]}\nb: [*x, *x]\n");
  ASSERT_TRUE(parsed) << parsed.error();
  const Node a = find(*parsed, "a");
  const Node b = find(*parsed, "b");
  EXPECT_TRUE(b[0].is(a));
  EXPECT_TRUE(b[1].is(a));
}

struct MergeCase {
  std::string name;
  std::string text;
  std::string expected;  // the mapping `r` as written back
};

void PrintTo(const MergeCase& value, std::ostream* out) {
  *out << value.name;
}

class YamlMergeKeys : public testing::TestWithParam<MergeCase> {};

TEST_P(YamlMergeKeys, OwnKeysWinThenMergedMappingsInOrder) {
  const auto parsed = parse(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto text = write(find(*parsed, "r"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlMergeKeys,
    testing::Values(
        MergeCase{"OneMapping", "b: &b {x: 1, y: 2}\nr: {a: 0, <<: *b, y: 9}\n",
                  "a: 0\nx: 1\ny: 9\n"},
        MergeCase{"ListOfMappingsEarlierFirst",
                  "b: &b {x: 1}\nc: &c {x: 2, z: 3}\nr: {<<: [*b, *c]}\n", "x: 1\nz: 3\n"},
        MergeCase{"Chain", "a: &a {x: 1, y: 1}\nb: &b {<<: *a, y: 2}\nr: {<<: *b, z: 3}\n",
                  "x: 1\ny: 2\nz: 3\n"},
        MergeCase{"InlineMapping", "r: {<<: {x: 1}, x: 0}\n", "x: 0\n"},
        MergeCase{"ExplicitMergeTag", "r: {!!merge <<: {x: 1}}\n", "x: 1\n"},
        MergeCase{"QuotedKeyIsNoMerge", "r: {\"<<\": {x: 1}}\n", "\"<<\":\n  x: 1\n"},
        MergeCase{"KeysCompareByKind", "r: {<<: [{'1': a}, {1: b}], 1: c}\n", "\"1\": a\n1: c\n"}),
    [](const testing::TestParamInfo<MergeCase>& tested) { return tested.param.name; });

TEST(YamlParse, NestingAndExpansionJustWithinTheLimitsAreAccepted) {
  Limits limits;
  limits.max_depth = 3;
  limits.max_expanded_nodes = 7;
  // Root map, list, list: three levels. Nodes: map, key, list, list, 1, and the alias's list
  // counted as its two nodes: 7.
  EXPECT_TRUE(parse("a: &l [[1]]\n", limits));
  EXPECT_FALSE(parse("a: [[[1]]]\n", limits));
  EXPECT_TRUE(parse("a: &l [1]\nb: *l\n", limits));
  EXPECT_FALSE(parse("a: &l [1, 2]\nb: *l\n", limits));
}

struct KindCase {
  std::string text;
  ScalarKind kind;
};

class ScalarKinds : public testing::TestWithParam<KindCase> {};

TEST_P(ScalarKinds, FollowTheCoreSchema) {
  const auto parsed = parse("v: " + GetParam().text + "\n");
  ASSERT_TRUE(parsed) << parsed.error();
  const Node value = find(*parsed, "v");
  EXPECT_EQ(scalar_kind(value), GetParam().kind) << GetParam().text;
  EXPECT_EQ(is_string(value), GetParam().kind == ScalarKind::String);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarKinds,
    testing::Values(KindCase{"ss", ScalarKind::String}, KindCase{"'123'", ScalarKind::String},
                    KindCase{"\"true\"", ScalarKind::String},
                    KindCase{"|\n  x", ScalarKind::String}, KindCase{"!!str 5", ScalarKind::String},
                    KindCase{"!custom ss", ScalarKind::String}, KindCase{"123", ScalarKind::Int},
                    KindCase{"-7", ScalarKind::Int}, KindCase{"0x1F", ScalarKind::Int},
                    KindCase{"0o17", ScalarKind::Int}, KindCase{"1.5", ScalarKind::Float},
                    KindCase{"1e3", ScalarKind::Float}, KindCase{".inf", ScalarKind::Float},
                    KindCase{"-.Inf", ScalarKind::Float}, KindCase{".nan", ScalarKind::Float},
                    KindCase{"true", ScalarKind::Bool}, KindCase{"FALSE", ScalarKind::Bool},
                    KindCase{"yes", ScalarKind::String}, KindCase{"null", ScalarKind::Null},
                    KindCase{"~", ScalarKind::Null}, KindCase{"", ScalarKind::Null},
                    KindCase{"1.2.3", ScalarKind::String}, KindCase{"0x", ScalarKind::String},
                    KindCase{".", ScalarKind::String}, KindCase{"!!int 12", ScalarKind::Int}));

}  // namespace
}  // namespace quorvine::base::yaml
