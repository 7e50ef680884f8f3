// The text a node entry is hashed as. Identities are stored in users' cost files, so these bytes
// must never change: a changed byte drops every manual multiplier. The texts below are pinned, and
// the writer is compared with a tree-copy reference (the first way these texts were made) over
// fixtures and a large generated profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "openai/openai_cost.hpp"

namespace quorvine::openai_cost {
namespace {

namespace yaml = base::yaml;

// The reference: a copy of the entry in which how a scalar was written no longer shows, written by
// the general writer.
yaml::Node reference_copy(const yaml::Node& node) {
  // An undefined node is passed on unchanged so that the writer refuses it; turning it into null
  // here would hide the error.
  if (!node.IsDefined()) {
    return node;
  }
  switch (node.Type()) {
    case yaml::NodeType::Null:
      // A fresh null drops the spelling, so `~`, an empty value and `null` all come out as null.
      return yaml::Node::null();
    case yaml::NodeType::Map: {
      // Rebuilding the mapping keeps its tag and the order of its entries but loses flow or block
      // style. Keys are copied the same way as values, since a key can be quoted, tagged or a
      // collection itself.
      yaml::Node out = yaml::Node::map(node.Tag());
      for (const yaml::Entry& entry : node.entries()) {
        out.force_insert(reference_copy(entry.first), reference_copy(entry.second));
      }
      return out;
    }
    case yaml::NodeType::Sequence: {
      yaml::Node out = yaml::Node::sequence(node.Tag());
      for (const yaml::Node& item : node.items()) {
        out.push_back(reference_copy(item));
      }
      return out;
    }
    case yaml::NodeType::Scalar:
      break;
  }
  // A tag outside the YAML core set is part of the value, so it is kept together with the text and
  // style. Core tags only help to decide the kind and are dropped: `!!str 123` becomes the string
  // "123", while `!custom value` stays as it is.
  const std::string_view tag = node.Tag();
  if (!tag.empty() && !tag.starts_with("tag:yaml.org,2002:")) {
    return yaml::Node::scalar(node.Scalar(), node.Style(), tag);
  }
  switch (yaml::scalar_kind(node)) {
    case yaml::ScalarKind::Null:
      return yaml::Node::null();
    case yaml::ScalarKind::String:
      // The writer chooses the quotes from the text alone, so 'a', "a" and a come out alike, while
      // a quoted 443 keeps its quotes because it would otherwise read as a number.
      return yaml::string_node(node.Scalar());
    default:
      // Numbers and booleans keep their spelling: 0x1F is not rewritten as 31, nor TRUE as true.
      // Two spellings of one number therefore give two different texts.
      return yaml::Node::scalar(node.Scalar(), yaml::ScalarStyle::Plain);
  }
}

// Goes through the copied tree and the general writer, while text_of asks canonical_text directly.
// Both return an empty string on failure, but the failure is recorded first, so two empty results
// cannot pass as a match.
std::string reference_text(const yaml::Node& entry) {
  auto text = yaml::write(reference_copy(entry));
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? *text : std::string();
}

std::string text_of(const yaml::Node& entry) {
  auto text = canonical_text(entry);
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? *text : std::string();
}

// A parse error is reported with the source text, and a null node is returned so that the test can
// go on.
yaml::Node parsed(std::string_view text) {
  auto root = yaml::parse(text);
  EXPECT_TRUE(root) << (root ? "" : root.error()) << "\n" << text;
  return root ? *root : yaml::Node::null();
}

struct PinnedCase {
  std::string_view source;
  std::string_view text;
};

const std::string kLongKey(250, 'k');

// Each pair is a source and the exact text it must give. Quoting follows the value and not the
// key's role: `name: m` stays bare, but `name: n` becomes `name: "n"`, because a YAML 1.1 reader
// would take a bare n for a boolean. The same holds when n is a key.
std::vector<PinnedCase> pinned_cases() {
  return {
      // Plain scalars of every kind.
      {"{name: a, port: 443, udp: true, ratio: 1.5, none: null, tilde: ~, empty: , hex: 0x1F, "
       "oct: 0o17, inf: .inf, nan: .NaN, neg: -3, exp: 1e3, up: TRUE, word: example.com}",
       "name: a\nport: 443\nudp: true\nratio: 1.5\nnone: null\ntilde: null\nempty: null\n"
       "hex: 0x1F\noct: 0o17\ninf: .inf\nnan: .NaN\nneg: -3\nexp: 1e3\nup: TRUE\nword: "
       "example.com\n"},
      // Quoted strings, and strings that would read as something else unquoted.
      {R"({name: "a", port: "443", flag: 'true', nul: "null", e: "", sp: " lead", colon: "a: b",)"
       R"( hash: "a #b", dash: "-", q: "it's \"x\"", back: 'c:\dir', slash: "/path", dot: ".5"})",
       "name: a\nport: \"443\"\nflag: \"true\"\nnul: \"null\"\ne: \"\"\nsp: \" lead\"\ncolon: \"a: "
       "b\"\n"
       "hash: \"a #b\"\ndash: \"-\"\nq: it's \"x\"\nback: c:\\dir\nslash: /path\ndot: \".5\"\n"},
      // YAML 1.1 words stay strings and are quoted where a 1.1 reader would take them otherwise.
      {R"({a: yes, b: no, c: on, d: off, e: y, f: Yes, "g": "NO", h: nO})",
       "a: \"yes\"\nb: \"no\"\nc: \"on\"\nd: \"off\"\ne: \"y\"\nf: \"Yes\"\ng: \"NO\"\nh: "
       "\"nO\"\n"},
      // Core tags decide the kind and are dropped; other tags stay.
      {R"({a: !!str 123, b: !!int "42", c: !!float 1, d: !!bool "true", e: !!null "", )"
       R"(f: !custom value, g: !<tag:example.com,2000:x> "v w", h: !!binary aGVsbG8=, )"
       R"(i: !!int abc, j: !!str , k: !x "a: b", l: !!null "~x", m: !!int "", n: !!float "a: b"})",
       "a: \"123\"\nb: 42\nc: 1\nd: true\ne: null\nf: !custom value\ng: !<tag:example.com,2000:x> "
       "v w\n"
       "h: aGVsbG8=\ni: abc\nj: \"\"\nk: !x \"a: b\"\nl: null\nm: null\n\"n\": \"a: b\"\n"},
      // Nested mappings and sequences in block and flow style, empty collections.
      {"name: n\nplugin-opts:\n  mode: websocket\n  headers:\n    Host: example.com\nalpn:\n"
       "  - h2\n  - http/1.1\nempty-map: {}\nempty-list: []\nlist-of-maps:\n  - {a: 1, b: [x]}\n"
       "  - - x\n    - y\n  - []\n",
       "name: \"n\"\nplugin-opts:\n  mode: websocket\n  headers:\n    Host: example.com\n"
       "alpn:\n  - h2\n  - http/1.1\nempty-map: {}\nempty-list: []\nlist-of-maps:\n  - a: 1\n"
       "    b:\n      - x\n  - - x\n    - \"y\"\n  - []\n"},
      // Aliases are written out as copies; merge keys are applied.
      {"{name: m, opts: &o {a: 1, b: [1, 2]}, again: *o, long: &l \"a string value longer than "
       "thirty-two bytes\", again-long: *l, base: &d {cipher: aes, udp: true}, merged: {<<: *d, "
       "udp: false}, n: &n null, n2: *n}",
       "name: m\nopts:\n  a: 1\n  b:\n    - 1\n    - 2\nagain:\n  a: 1\n  b:\n    - 1\n    - 2\n"
       "long: a string value longer than thirty-two bytes\nagain-long: a string value longer than "
       "thirty-two bytes\n"
       "base:\n  cipher: aes\n  udp: true\nmerged:\n  cipher: aes\n  udp: false\n\"n\": null\n"
       "n2: null\n"},
      // Unicode, escapes and characters YAML does not allow unescaped.
      {R"({name: "🇯🇵 日本 01 | IEPL 1.5x", zh: 香港节点, tab: "a\tb", nl: "l1\nl2", nel: "\N", )"
       R"(ls: "\L", ps: "\P", bom: "\uFEFF", ctrl: "\x01", del: "\x7F", c1: "\x9B", )"
       R"(nbsp: "\u00A0", ideo: "　", esc: "\e", nul: "\0", cr: "\r", fffe: "\uFFFE"})",
       "name: 🇯🇵 日本 01 | IEPL 1.5x\nzh: 香港节点\ntab: \"a\\tb\"\nnl: \"l1\\nl2\"\nnel: \"\\N\"\n"
       "ls: \"\\L\"\nps: \"\\P\"\nbom: \"\\uFEFF\"\nctrl: \"\\x01\"\ndel: \"\\x7F\"\nc1: "
       "\"\\x9B\"\n"
       "nbsp: \u00A0\nideo: \u3000\nesc: \"\\e\"\nnul: \"\\0\"\ncr: \"\\r\"\nfffe: \"\\uFFFE\"\n"},
      // Tagged collections.
      {"{a: !!map {k: v}, b: !custom-map {k: v}, c: !!seq [1], d: !set [a], e: !tag {}, "
       "f: !t [], g: !<tag:example.com,2000:m> {k: v}}",
       "a:\n  k: v\nb: !custom-map\n  k: v\nc:\n  - 1\nd: !set\n  - a\ne: !tag {}\nf: !t []\n"
       "g: !<tag:example.com,2000:m>\n  k: v\n"},
      // Keys: collections, other kinds, null, keys that need quoting.
      {R"({? [a, b] : 1, ? {k: v} : 2, 123: int-key, true: bool-key, ~: null-key, )"
       R"("quoted key": x, "-": a, "a: b": c, "#x": d, "": e, !k tagged: f, !!null "n": g})",
       "? - a\n  - b\n: 1\n? k: v\n: 2\n123: int-key\ntrue: bool-key\nnull: null-key\nquoted key: "
       "x\n"
       "\"-\": a\n\"a: b\": c\n\"#x\": d\n\"\": e\n!k tagged: f\nnull: g\n"},
      // Block scalars.
      {"name: n\nscript: |\n  line one\n  line two\nfolded: >\n  a\n  b\nkeep: |+\n  k\n\n"
       "strip: >-\n  s\n",
       "name: \"n\"\nscript: \"line one\\nline two\\n\"\nfolded: \"a b\\n\"\nkeep: \"k\\n\\n\"\n"
       "strip: s\n"},
  };
}

TEST(CostEntryText, PinnedTexts) {
  // The source is printed on a mismatch, because the pairs carry no names.
  for (const PinnedCase& pinned : pinned_cases()) {
    EXPECT_EQ(text_of(parsed(pinned.source)), pinned.text) << pinned.source;
  }
}

TEST(CostEntryText, KeysTooLongForTheImplicitFormTakeTheExplicitOne) {
  // These two lengths sit on either side of the limit: a key of 248 characters is written as `key:
  // 1`, and one of 249 takes a line of its own after `?`, with the value after `:` on the next.
  const std::string fits(248, 'k');
  const std::string too_long(249, 'k');
  EXPECT_EQ(text_of(parsed("{" + fits + ": 1}")), fits + ": 1\n");
  EXPECT_EQ(text_of(parsed("{" + too_long + ": 1}")), "? " + too_long + "\n: 1\n");
  // A null key is written as null, whatever its text.
  EXPECT_EQ(text_of(parsed("{!!null \"" + too_long + "\": 1}")), "null: 1\n");
}

TEST(CostEntryText, AnUndefinedNodeCannotBeWritten) {
  // An undefined node is placed as a value, as a key and as a sequence item, since each position
  // is written by a different step.
  yaml::Node value = yaml::Node::map();
  value.force_insert(yaml::string_node("k"), yaml::Node());
  yaml::Node key = yaml::Node::map();
  key.force_insert(yaml::Node(), yaml::string_node("v"));
  yaml::Node item = yaml::Node::sequence();
  item.push_back(yaml::Node());
  // Both writers have to report an error. Text with a gap in it would still hash, and would give
  // the entry an identity that stands for nothing.
  for (const yaml::Node& entry : {value, key, item}) {
    EXPECT_FALSE(canonical_text(entry));
    EXPECT_FALSE(yaml::write(reference_copy(entry)));
  }
}

TEST(CostEntryText, PinnedIdentities) {
  // One entry is in flow style with a quoted Unicode name, the other in block style with nested
  // collections, so the pinned hashes cover both ways of writing a node.
  constexpr std::string_view kSource = R"(proxies:
  - {name: "🇯🇵 日本 1 | IEPL 1.5x", type: ss, server: n1.example.net, port: 20001, cipher: aes-256-gcm, password: "p7919", udp: true}
  - name: HK 01
    type: vmess
    server: hk.example.com
    port: 443
    uuid: 0b8c5f8e-5c4e-4b8a-9a51-0d1c2f3e4a5b
    ws-opts: {path: /ws, headers: {Host: cdn.example.com}}
    alpn: [h2, http/1.1]
)";
  auto found = identities(kSource);
  ASSERT_TRUE(found) << found.error().text();
  // This pins the whole path from source to hash, where the pinned texts cover only the writing. A
  // difference here means that identities already stored would no longer match their nodes.
  EXPECT_EQ(*found,
            (Identities{
                {"HK 01", "8f4afaebd3ce58a04aa1e06060c746f08ad19a38f1fdbf0117761ff137d0fd47"},
                {"🇯🇵 日本 1 | IEPL 1.5x",
                 "fa166b058f20497331f6678282f271b54564dd93fdca34072c7663462d5de80c"},
            }));
}

// Every collection under `node`, the node included.
void collections(const yaml::Node& node, std::vector<yaml::Node>& out) {
  // The parent is added before its children, and keys are searched as well as values, because a
  // key may be a collection. For `{a: {b: [1]}}` the result is the outer mapping, the inner
  // mapping and the sequence; scalars are left out.
  if (node.IsMap()) {
    out.push_back(node);
    for (const yaml::Entry& entry : node.entries()) {
      collections(entry.first, out);
      collections(entry.second, out);
    }
  } else if (node.IsSequence()) {
    out.push_back(node);
    for (const yaml::Node& item : node.items()) {
      collections(item, out);
    }
  }
}

TEST(CostEntryText, SameAsTheReferenceOnFixtures) {
  // Nested collections are compared as entries in their own right, so each is also written from
  // the top level, where its indentation differs from that inside its parent.
  std::vector<yaml::Node> nodes;
  for (const PinnedCase& pinned : pinned_cases()) {
    collections(parsed(pinned.source), nodes);
  }
  std::size_t files = 0;
  // Only files directly in the fixture folder are visited. A folder that does not exist makes the
  // iterator throw, which fails the test.
  for (const auto& file : std::filesystem::directory_iterator(QUORVINE_KERNEL_FIXTURES)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    collections(parsed(text.str()), nodes);
    ++files;
  }
  // With an empty folder the loop above would add nothing, and the comparison would pass on the
  // pinned cases alone.
  ASSERT_GT(files, 0U);
  for (const yaml::Node& node : nodes) {
    EXPECT_EQ(text_of(node), reference_text(node));
  }
}

// Nodes of many shapes, as a large subscription holds them.
std::string large_profile(std::size_t count) {
  std::string yaml = "mixed-port: 7890\nproxies:\n";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    // Four shapes take turns, so a count of 10,000 gives 2,500 of each. The index goes into the
    // name and other fields, which makes every entry a different text.
    switch (i % 4) {
      case 0:
        // Flow style with a quoted Unicode name. Entry 4, for example, gets server n4.example.net,
        // port 20004 and password p31676, which is 4 times 7919.
        yaml += "  - {name: \"🇯🇵 日本 " + n + " | IEPL 1.5x\", type: ss, server: n" + n +
                ".example.net, port: " + std::to_string(20000 + i) +
                ", cipher: aes-256-gcm, password: \"p" + std::to_string(i * 7919) +
                "\", udp: true}\n";
        break;
      case 1:
        // Block style with values whose kind depends on quoting: the port is a string here, and
        // the bare `yes` is a string that has to gain quotes when written.
        yaml += "  - name: 'HK " + n + "'\n    type: vmess\n    server: '" + n +
                ".1.2.3'\n    port: \"443\"\n    uuid: " + n +
                "-uuid\n    tls: yes\n    ws-opts: {path: /ws, headers: {Host: cdn.example.com}}\n";
        break;
      case 2:
        // Covers a null written as `~`, a flow sequence with one quoted item, and a boolean with a
        // core tag that must disappear.
        yaml += "  - name: US " + n + "\n    type: trojan\n    server: us.example\n    port: " + n +
                "\n    sni: ~\n    alpn: [h2, 'http/1.1']\n    skip-cert-verify: !!bool false\n";
        break;
      default:
        // The doubled backslash leaves `\t` in the YAML, which the parser turns into a tab. The
        // server holds a colon and a space and the note starts with #, so both need quotes, while
        // 0x50 and .5 must keep their spelling.
        yaml += "  - {name: \"SG\\t" + n + "\", type: http, server: \"sg: " + n +
                "\", port: 0x50, ratio: .5, note: \"#" + n + "\"}\n";
    }
  }
  return yaml;
}

TEST(CostEntryText, SameAsTheReferenceOnALargeProfile) {
  constexpr std::size_t kNodes = 10'000;
  const yaml::Node root = parsed(large_profile(kNodes));
  std::size_t compared = 0;
  for (const yaml::Node& entry : yaml::find(root, "proxies")) {
    const std::string text = text_of(entry);
    // The loop stops at the first difference, so a fault in the writer prints one entry and not
    // thousands.
    if (text != reference_text(entry)) {
      ADD_FAILURE() << "entry " << compared << " differs:\n" << text;
      break;
    }
    ++compared;
  }
  // Also catches a profile in which `proxies` was missing or came out short, where the loop would
  // end without having found a difference.
  EXPECT_EQ(compared, kNodes);
}

}  // namespace
}  // namespace quorvine::openai_cost
