/*
 * Checks the record reader and writer by describing two enumerations and two structs and passing
 * JSON text through them. The record_enum and record_table functions supply the descriptions that
 * record::parse, write_pretty and write_compact work from, so one table drives the object form,
 * the array form, the error texts and the output order. The read tests pin exact messages with
 * positions, values for absent keys, and integer limits. The write tests compare whole texts,
 * using populated() as the shared sample, and the last test feeds written text back through the
 * reader and expects identical bytes.
 */
#include "store/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace quorvine::record_test {
namespace {

using namespace std::chrono_literals;

enum class Mode { Manual, SystemProxy, Tun };

// Has to stay in the namespace of Mode: the template argument of Tag brings that namespace into
// argument-dependent lookup. The last list holds spellings that are accepted on reading but not
// written, so "legacy" reads as Tun and Tun is written as "tun".
inline auto record_enum(record::Tag<Mode>) {
  return record::enumeration<Mode>(
      "Mode", {{Mode::Manual, "manual"}, {Mode::SystemProxy, "system_proxy"}, {Mode::Tun, "tun"}},
      {{"legacy", Mode::Tun}});
}

enum class Side { Left, Right };

// With exactly two spellings the error says "expected `left` or `right`", while the longer list of
// Mode gives "expected one of".
inline auto record_enum(record::Tag<Side>) {
  return record::enumeration<Side>("Side", {{Side::Left, "left"}, {Side::Right, "right"}});
}

struct Item {
  std::string name;
  std::uint8_t weight = 1;
  Side side = Side::Left;
};

// An optional key without a third argument leaves the member's initializer in place, so an item
// given as ["y"] gets weight 1.
inline auto record_table(record::Tag<Item>) {
  return record::table<Item>("Item", record::required("name", &Item::name),
                             record::optional("weight", &Item::weight),
                             record::optional("side", &Item::side));
}

// Covers a string, optionals, integers of two widths, a float, a bool, an enumeration, a nested
// list, a time and free JSON, so the cases below can reach the reader for each kind.
struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  double ratio = 0;
  bool enabled = true;
  Mode mode = Mode::Manual;
  std::vector<Item> items;
  std::optional<base::Timestamp> at;
  base::json::Value extra;
};

// The order of entries is part of the format: values in the array form are matched by position,
// and the writer emits keys in this order. Moving an entry changes both.
inline auto record_table(record::Tag<Sample>) {
  return record::table<Sample>(
      "Sample", record::required("id", &Sample::id), record::optional("note", &Sample::note),
      record::required("count", &Sample::count), record::optional("offset", &Sample::offset),
      record::optional("ratio", &Sample::ratio),
      // A stored record without these keys reads differently from a fresh one.
      record::optional("enabled", &Sample::enabled, false),
      record::optional("mode", &Sample::mode, Mode::Tun), record::optional("items", &Sample::items),
      record::optional("at", &Sample::at), record::optional("extra", &Sample::extra));
}

TEST(RecordRead, RejectsWithPositionedTexts) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // Columns count from 1 and mostly point at the last character of the offending token. In
  // {"id":"a","id":"b","count":1} the second "id" fills columns 11 to 14, hence column 14. A
  // missing key is noticed at the closing brace, which is column 11 for {"count":1}. In the array
  // with too many values, the eleventh value, 7, sits at column 41.
  const Case cases[] = {
      {"missing required key", R"({"count":1})", "missing field `id` at line 1 column 11"},
      {"missing key on a later line", "{\n  \"id\": \"a\"\n}",
       "missing field `count` at line 3 column 1"},
      {"repeated key", R"({"id":"a","id":"b","count":1})",
       "duplicate field `id` at line 1 column 14"},
      {"repeated key in a nested record",
       R"({"id":"a","count":1,"items":[{"name":"x","name":"y"}]})",
       "duplicate field `name` at line 1 column 47"},
      {"unknown spelling", R"({"id":"a","count":1,"mode":"auto"})",
       "unknown variant `auto`, expected one of `manual`, `system_proxy`, `tun`, `legacy` at line "
       "1 "
       "column 33"},
      {"spelling in the wrong case", R"({"id":"a","count":1,"mode":"Manual"})",
       "unknown variant `Manual`, expected one of `manual`, `system_proxy`, `tun`, `legacy` at "
       "line "
       "1 column 35"},
      {"enumeration object with a value", R"({"id":"a","count":1,"mode":{"tun":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 35"},
      {"enumeration object with two keys", R"({"id":"a","count":1,"mode":{"tun":null,"x":null}})",
       "expected `}` at line 1 column 42"},
      {"two-spelling enumeration", R"({"id":"a","count":1,"items":[{"name":"x","side":"up"}]})",
       "unknown variant `up`, expected `left` or `right` at line 1 column 52"},
      {"too few values in the array form", R"(["a"])",
       "invalid length 1, expected struct Sample with 10 elements at line 1 column 4"},
      {"too many values in the array form", R"(["a",null,1,0,0,true,"tun",[],null,null,7])",
       "trailing characters at line 1 column 41"},
      {"string for an integer", R"({"id":"a","count":"1"})",
       "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {"integer for a string", R"({"id":1,"count":1})",
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"null for a plain string", R"({"id":null,"count":1})",
       "invalid type: null, expected a string at line 1 column 10"},
      {"object for a list", R"({"id":"a","count":1,"items":{}})",
       "invalid type: map, expected a sequence at line 1 column 28"},
      {"number for a record", R"(5)",
       "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"integer above its width", R"({"id":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"negative for an unsigned", R"({"id":"a","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"fraction for an integer", R"({"id":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {"u8 above 255", R"({"id":"a","count":1,"items":[{"name":"x","weight":256}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 53"},
      {"bad time", R"({"id":"a","count":1,"at":"2024-13-01T00:00:00Z"})",
       "input is out of range at line 1 column 47"},
      {"trailing text", R"({"id":"a","count":1} x)", "trailing characters at line 1 column 22"},
      {"broken syntax inside an unknown key", R"({"id":"a","count":1,"zzz":[1,}])",
       "expected value at line 1 column 30"},
  };
  for (const Case& c : cases) {
    const auto result = record::parse<Sample>(c.text);
    // Stops the test at the first text that is accepted, since there would be no error to compare;
    // a wrong message below lets the remaining cases run.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(RecordRead, ObjectFormSkipsUnknownKeysAndAppliesAbsentValues) {
  const auto fresh = Sample{};
  EXPECT_TRUE(fresh.enabled);
  EXPECT_EQ(fresh.mode, Mode::Manual);

  // Spaces around the document, keys out of table order and a nested value under an unknown key
  // must all be tolerated. The keys enabled and mode follow different paths: enabled is absent and
  // takes the table's false, while mode is present with a retired spelling.
  const auto read = record::parse<Sample>(
      R"(  {"unknown":{"deep":[1,2,{"x":null}]},"count":7,"id":"p","note":null,"mode":"legacy"}  )");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->id, "p");
  EXPECT_EQ(read->count, 7U);
  EXPECT_FALSE(read->note.has_value());
  EXPECT_FALSE(read->enabled);       // the stored record's absent value, not the fresh one
  EXPECT_EQ(read->mode, Mode::Tun);  // retired spelling
  EXPECT_TRUE(read->extra.is_null());
  // Rewriting a record moves it to the current spelling, so a retired one disappears from a file
  // after one read and write.
  EXPECT_EQ(record::write_compact(*read).find("legacy"), std::string::npos);

  // An enumeration may also come as a one-key object holding null.
  const auto object_form =
      record::parse<Sample>(R"({"id":"p","count":1,"mode":{"system_proxy":null}})");
  ASSERT_TRUE(object_form.ok()) << object_form.error();
  EXPECT_EQ(object_form->mode, Mode::SystemProxy);
}

TEST(RecordRead, ArrayFormFollowsKeyOrder) {
  // Nine values for ten entries: extra is left out at the end, and the second item stops after its
  // name. Trailing optional entries may be missing, whereas ["a"] is refused above because it ends
  // before the required count.
  const auto read = record::parse<Sample>(
      R"(["p","n",3,-4,0.5,true,"system_proxy",[["x",2,"right"],["y"]],"2024-05-06T07:08:09Z"])");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->note, "n");
  EXPECT_EQ(read->offset, -4);
  EXPECT_EQ(read->ratio, 0.5);
  EXPECT_EQ(read->mode, Mode::SystemProxy);
  ASSERT_EQ(read->items.size(), 2U);
  EXPECT_EQ(read->items[0].weight, 2);
  EXPECT_EQ(read->items[0].side, Side::Right);
  EXPECT_EQ(read->items[1].weight, 1);
  ASSERT_TRUE(read->at.has_value());
  EXPECT_EQ(base::format_rfc3339(*read->at), "2024-05-06T07:08:09Z");
}

TEST(RecordRead, IntegerBoundsOfEachWidth) {
  // Both ends of the signed range must be read without passing through a double, which could not
  // hold 9223372036854775807 exactly.
  const auto read =
      record::parse<std::vector<std::int64_t>>("[-9223372036854775808,9223372036854775807]");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->front(), std::numeric_limits<std::int64_t>::min());
  // This value is 2^64 - 1, beyond the signed range, so an unsigned target needs its own path
  // through the number reader.
  EXPECT_EQ(record::parse<std::vector<std::uint64_t>>("[18446744073709551615]")->front(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(record::parse<std::int8_t>("-128").value(), -128);
  EXPECT_EQ(record::parse<std::int8_t>("-129").error(),
            "invalid value: integer `-129`, expected i8 at line 1 column 4");
  // One above the signed maximum. The digits are reported unchanged rather than wrapped or turned
  // into a float, and column 19 is the last of the 19 digits.
  EXPECT_EQ(record::parse<std::int64_t>("9223372036854775808").error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
}

// Values sit at edges where a writer could lose something: the largest u32 and u8, text needing
// escapes beside text that must stay raw, and a fraction with no exact binary form.
Sample populated() {
  Sample sample;
  sample.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  sample.note = "汉字 \"quoted\"\n\x01";
  sample.count = 4294967295U;
  // One above the smallest i64. The smallest itself cannot be written as a plain literal, because
  // the minus sign is applied after 9223372036854775808 has already overflowed the type.
  sample.offset = -9223372036854775807LL;
  sample.ratio = 0.1;
  sample.enabled = false;
  sample.mode = Mode::SystemProxy;
  sample.items = {Item{"a", 255, Side::Right}};
  // The 120 ms come out as ".120": a fraction is written in groups of three digits, with its
  // trailing zero kept.
  sample.at = base::Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min +
                              9s + 120ms);
  // The ordered JSON type keeps z ahead of a; a sorting map would swap them and break the expected
  // text.
  sample.extra = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,1.5e300]})");
  return sample;
}

TEST(RecordWrite, PrettyFormEmitsEveryKeyInOrder) {
  EXPECT_EQ(record::write_pretty(populated()),
            "{\n"
            "  \"id\": \"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\n"
            "  \"note\": \"汉字 \\\"quoted\\\"\\n\\u0001\",\n"
            "  \"count\": 4294967295,\n"
            "  \"offset\": -9223372036854775807,\n"
            "  \"ratio\": 0.1,\n"
            "  \"enabled\": false,\n"
            "  \"mode\": \"system_proxy\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"weight\": 255,\n"
            "      \"side\": \"right\"\n"
            "    }\n"
            "  ],\n"
            "  \"at\": \"2024-05-06T07:08:09.120Z\",\n"
            "  \"extra\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "      true,\n"
            "      1.5e300\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(RecordWrite, CompactFormWritesAbsentValuesAsNull) {
  Sample sample;
  sample.id = "x";
  // JSON has no spelling for NaN, so the writer falls back to null for it.
  sample.ratio = std::nan("");
  // Writing keys that hold defaults matters here: if enabled were left out, the fresh value true
  // would read back as false, the table's value for an absent key.
  EXPECT_EQ(record::write_compact(sample),
            R"({"id":"x","note":null,"count":0,"offset":0,"ratio":null,"enabled":true,)"
            R"("mode":"manual","items":[],"at":null,"extra":null})");
}

TEST(RecordRoundTrip, ReadThenWriteIsByteStable) {
  const std::string stored = record::write_pretty(populated());
  const auto read = record::parse<Sample>(stored);
  ASSERT_TRUE(read.ok()) << read.error();
  // Compares text rather than structs, so a change in key order, escaping or number form also
  // fails.
  EXPECT_EQ(record::write_pretty(*read), stored);

  // A file written elsewhere in the same layout, with times of every precision and awkward floats.
  for (const char* at : {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59.500Z",
                         "2024-02-29T23:59:59.000001Z", "2024-02-29T23:59:59.123456789Z"}) {
    // Four times with 0, 3, 6 and 9 fraction digits meet five ratios, giving 20 texts. The ratios
    // need shortest round-trip output: 0.30000000000000004 must keep its last digit, and -0.0 its
    // sign.
    for (const char* ratio : {"0.30000000000000004", "1e-7", "123456.789", "-0.0", "1e300"}) {
      const std::string text =
          std::string(R"({"id":"i","note":null,"count":1,"offset":0,"ratio":)") + ratio +
          R"(,"enabled":true,"mode":"tun","items":[],"at":")" + at +
          R"(","extra":{"k":[1,-2,3.25]}})";
      const auto again = record::parse<Sample>(text);
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(record::write_compact(*again), text);
    }
  }
}

}  // namespace
}  // namespace quorvine::record_test
