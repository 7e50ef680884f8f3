/*
 * Checks a scanner that takes a JSON list as it stands only when nlohmann's compact writer would
 * give back the same bytes, and a walker over the members of an object's text. The reference is a
 * parse followed by a compact write, compared after outer white space is stripped. A fixed table
 * goes through the form rule by rule, random damage to a good list looks for texts that slip
 * through, and the last test follows the walker into nested objects.
 */
#include "selection/list_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace quorvine::list_text {
namespace {

// What the tree's writer gives back for a text: its compact write after a parse, or none for no
// JSON object.
std::optional<std::string> written_again(std::string_view text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::nullopt;
  }
  // The tree keeps keys sorted and a repeated key keeps its last value, so {"b":1,"a":2} comes
  // back as {"a":2,"b":1} and {"a":1,"a":2} as {"a":2}.
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() &&
         std::string_view(" \t\r\n").find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

TEST(ListText, OnlyTheWritersOwnFormIsTakenAsItIs) {
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  };
  const std::string deep_ok = std::string(100, '[') + std::string(100, ']');
  // Inside the object these make 101 and 301 levels. The deeper one is valid JSON that the tree
  // would write unchanged, so its refusal comes from the scan's own depth limit.
  const std::string too_deep = std::string(300, '[') + std::string(300, ']');
  // The refused numbers are those the tree spells otherwise or cannot read: -0 comes back as 0,
  // 1.50 as 1.5 and 1e2 as 100.0, while 18446744073709551616 no longer fits an unsigned 64-bit
  // integer and becomes a double.
  const std::vector<Case> cases = {
      {"the kernel's compact form",
       R"({"proxies":{"DIRECT":{"all":[],"history":[{"delay":12}],"type":"Direct"},)"
       R"("Proxy":{"all":["a","b"],"now":"a","type":"Selector","udp":true}}})",
       true},
      {"white space around the object", " {\"a\":1}\n", true},
      {"an empty object", "{}", true},
      {"empty members", R"({"a":{},"b":[],"c":""})", true},
      {"white space inside", R"({"a": 1})", false},
      {"keys out of order", R"({"b":1,"a":2})", false},
      {"keys out of order one level down", R"({"a":{"y":1,"x":2}})", false},
      {"keys out of order in an array's object", R"({"a":[{"y":1,"x":2}]})", false},
      {"a key twice", R"({"a":1,"a":2})", false},
      {"byte order, not code points", "{\"Z\":1,\"a\":2,\"\xC3\xA9\":3,\"\xF0\x9F\xA4\x96\":4}",
       true},
      {"an escaped key", R"({"a\"b":1})", false},
      {"a quote and a backslash escaped", R"({"a":"\"\\"})", true},
      {"short escapes", R"({"a":"\b\f\n\r\t"})", true},
      {"a control character in hex", R"({"a":"\u001f"})", true},
      {"a short escape in hex", R"({"a":"\u000a"})", false},
      {"hex in capitals", R"({"a":"\u001F"})", false},
      {"an escaped slash", R"({"a":"\/"})", false},
      {"a letter in hex", R"({"a":"\u0041"})", false},
      {"a surrogate pair in hex", R"({"a":"\ud83e\udd16"})", false},
      {"a raw control character", std::string("{\"a\":\"\x01\"}"), false},
      {"UTF-8 as it is", "{\"a\":\"\xE8\x87\xAA\xE5\x8A\xA8 \xF0\x9F\xA4\x96\"}", true},
      {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", false},
      {"an overlong form", "{\"a\":\"\xC0\xAF\"}", false},
      {"a surrogate in UTF-8", "{\"a\":\"\xED\xA0\x80\"}", false},
      {"beyond U+10FFFF", "{\"a\":\"\xF4\x90\x80\x80\"}", false},
      {"a cut sequence", "{\"a\":\"\xE8\x87\"}", false},
      {"integers", R"({"a":[0,-1,18446744073709551615,-9223372036854775808]})", true},
      {"minus zero", R"({"a":-0})", false},
      {"past 64 bits", R"({"a":18446744073709551616})", false},
      {"below 64 bits", R"({"a":-9223372036854775809})", false},
      {"a fraction as written", R"({"a":1.5})", true},
      {"a whole fraction as written", R"({"a":100.0})", true},
      {"a trailing zero", R"({"a":1.50})", false},
      {"an exponent", R"({"a":1e2})", false},
      {"an overflowing exponent", R"({"a":1e999})", false},
      {"a leading zero", R"({"a":01})", false},
      {"literals", R"({"a":true,"b":false,"c":null})", true},
      {"a cut literal", R"({"a":tru})", false},
      {"a cut text", R"({"a":1)", false},
      {"something after", R"({"a":1}x)", false},
      {"two objects", R"({"a":1}{"b":2})", false},
      {"a trailing comma", R"({"a":1,})", false},
      {"an array", "[1]", false},
      {"a string", R"("a")", false},
      {"nothing", "", false},
      {"deep but within bounds", "{\"a\":" + deep_ok + "}", true},
      {"deeper than the scan goes", "{\"a\":" + too_deep + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool taken = scan(c.text).has_value();
    EXPECT_EQ(taken, c.taken);
    // A refusal is not held against the tree, because the scan may be stricter than it must: the
    // escaped key is refused although the tree writes it back unchanged.
    if (taken) {
      EXPECT_EQ(written_again(c.text), std::string(trimmed(c.text)))
          << "taken as it is, but the tree writes it otherwise";
    }
  }
}

// Every text taken as it is is the tree's text: random damage to a list never slips through
// changed.
TEST(ListText, ADamagedListIsTakenOnlyWhenTheTreeWritesItTheSame) {
  // The keys are in byte order at each level, since one misplaced key would get the undamaged list
  // itself refused. Escapes, a negative fraction, literals and UTF-8 give the damage different
  // tokens to hit.
  const std::string list =
      "{\"proxies\":{\"GLOBAL\":{\"all\":[\"DIRECT\"],\"now\":\"DIRECT\",\"type\":\"Selector\"},"
      "\"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 node 1 1.5x\":{\"alive\":true,"
      "\"history\":[{\"delay\":120,\"time\":\"2024-01-01T00:00:00Z\"}],\"name\":\"n\\\"1\","
      "\"type\":\"Http\",\"udp\":false,\"x\":-12.25}},\"z\":[null,true,0]}";
  ASSERT_TRUE(scan(list)) << "the undamaged list";
  // A fixed seed and plain remainders, with no library distribution, make each run damage the list
  // the same way.
  std::mt19937 random(20260103);
  const std::string bytes =
      " \t\"\\{}[]:,-.0123456789eEtfnu/abzAZ\x01\x7F\x80\xBF\xC3\xE8\xED\xF0\xF4\xFF";
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string damaged = list;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) {
      const std::size_t at = random() % damaged.size();
      const char byte = bytes[random() % bytes.size()];
      switch (random() % 3) {
        case 0:
          damaged[at] = byte;
          break;
        case 1:
          damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        default:
          damaged.erase(at, 1);
      }
    }
    if (scan(damaged)) {
      ++taken;
      ASSERT_EQ(written_again(damaged), std::string(trimmed(damaged))) << damaged;
    }
  }
  // Without this floor a scan that refused everything would pass, as the comparison above would
  // never run. A delay of 120 turned into 125 is damage that must still be taken.
  EXPECT_GT(taken, 100) << "some damage leaves a list in the writer's form";
}

TEST(ListText, TheScanHoldsTheTopLevelAndAWalkGoesThroughAnyObject) {
  // The string }\"] holds brackets and an escaped quote, so a walk that counted brackets without
  // minding strings would end the value too early.
  const std::string text =
      R"({"a":1,"proxies":{"DIRECT":{"type":"Direct"},"g":{"all":["x","}\"]"],"now":"x"},)"
      R"("odd":[{"k":[1,{}]},"]"]},"z":{"proxies":{"inner":{"k":1}}}})";
  const std::string padded = " " + text + "\n";
  const auto found = scan(padded);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->object, text);
  const std::string_view proxies =
      R"({"DIRECT":{"type":"Direct"},"g":{"all":["x","}\"]"],"now":"x"},"odd":[{"k":[1,{}]},"]"]})";
  ASSERT_EQ(found->proxies, proxies) << "a nested \"proxies\" is no list";

  Members list(*found->proxies);
  std::vector<std::string> seen;
  // Keys come without their quotes, values as raw text; a string value would keep its quotes.
  while (const auto entry = list.next()) {
    seen.push_back(std::string(entry->key) + "=" + std::string(entry->value));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(DIRECT={"type":"Direct"})",
                                            R"(g={"all":["x","}\"]"],"now":"x"})",
                                            R"(odd=[{"k":[1,{}]},"]"])"}));
  EXPECT_EQ(list.object(), proxies);
  EXPECT_FALSE(list.next()) << "the walk stays at its end";

  // A walk into one member, and the walk around it going on past it.
  Members again(proxies);
  ASSERT_EQ(again.next_key(), "DIRECT");
  EXPECT_EQ(again.take_value(), R"({"type":"Direct"})");
  ASSERT_EQ(again.next_key(), "g");
  // rest() begins at the value of g and still holds what follows it; the inner walk stops at g's
  // own closing brace.
  Members group(again.rest());
  ASSERT_EQ(group.next_key(), "all");
  EXPECT_EQ(group.take_value(), R"(["x","}\"]"])");
  ASSERT_EQ(group.next_key(), "now");
  EXPECT_EQ(group.take_value(), R"("x")");
  EXPECT_FALSE(group.next_key());
  // The outer walk has only read the key g, so it must be told the length of the value the inner
  // walk went through before it can reach odd.
  again.past(group.object().size());
  ASSERT_EQ(again.next_key(), "odd");
  EXPECT_EQ(again.take_value(), R"([{"k":[1,{}]},"]"])");
  EXPECT_FALSE(again.next_key());

  EXPECT_EQ(Members("{}").next(), std::nullopt);
  // "proxies" that is no object is no list.
  const auto flat = scan(R"({"proxies":[{"a":1}]})");
  // The object itself is in the writer's form, so the scan succeeds and just the list is absent.
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->proxies);
}

}  // namespace
}  // namespace quorvine::list_text
