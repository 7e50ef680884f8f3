// Cost preferences: node identities and their stability, validation, the effective multiplier,
// the budget test and the stored record.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "openai/openai_cost.hpp"
#include "openai/openai_cost_commands.hpp"
#include "openai/openai_policy.hpp"

namespace quorvine::openai_cost {
namespace {

// Two nodes with a name rate (HK 2) and one without (JP); a built-in name, a pseudo node and a
// blank name that are no candidates.
constexpr std::string_view kSource = R"(proxies:
  - name: 香港 01 倍率:2
    type: ss
    server: hk.example.com
    port: 8388
    cipher: aes-128-gcm
    password: secret
  - name: JP 01
    type: socks5
    server: 10.0.0.2
    port: 1080
  - name: DIRECT
    type: http
    server: d.example
    port: 1
  - name: 剩余流量：10 GB
    type: http
    server: info.example
    port: 1
  - name: "  "
    type: http
    server: blank.example
    port: 1
proxy-groups: []
rules: []
)";

// kSource written another way: other indentation, quoting, flow style, comments.
constexpr std::string_view kReformatted = R"(# refreshed
proxies:
    - {name: "香港 01 倍率:2", type: 'ss', server: "hk.example.com", port: 8388, cipher: aes-128-gcm, password: 'secret'}
    -   name: 'JP 01'   # comment
        type: socks5
        server: "10.0.0.2"
        port: 1080
    - name: DIRECT
      type: http
      server: d.example
      port: 1
    - {name: 剩余流量：10 GB, type: http, server: info.example, port: 1}
    - name: '  '
      type: http
      server: blank.example
      port: 1
proxy-groups: []
rules: []
)";

// The rate 2 in this name is the fallback when no manual multiplier applies. kJp has no such
// fallback, so losing its manual value leaves it with none.
constexpr std::string_view kHk = "香港 01 倍率:2";
constexpr std::string_view kJp = "JP 01";

// Changes the first occurrence only, so `from` has to be specific enough to hit the intended node.
// Text that is not found is reported, and the replace at npos then throws, which ends the test.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const std::size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  out.replace(at, from.size(), to);
  return out;
}

// On failure this records the error and returns an empty map; a later at() for a node name then
// throws instead of comparing nothing.
Identities identities_or_die(std::string_view source) {
  auto found = identities(source);
  EXPECT_TRUE(found) << (found ? "" : found.error().text());
  return found ? *found : Identities{};
}

// Ties each manual multiplier to the identity the node has in `ids`. Resolving against another
// source applies a value only while that source still gives the same identity for the name. Mode,
// maximum and revision keep their defaults.
CostPreferences pinned(const Identities& ids, double hk, double jp) {
  CostPreferences preferences;
  preferences.nodes[std::string(kHk)] = {ids.at(std::string(kHk)), hk};
  preferences.nodes[std::string(kJp)] = {ids.at(std::string(kJp)), jp};
  return preferences;
}

TEST(CostIdentity, CandidatesOnlyAndLowerHex) {
  // The source has five entries, of which DIRECT, the traffic notice and the blank name are left
  // out. Each identity is 64 hex digits, which is 32 bytes.
  const Identities ids = identities_or_die(kSource);
  ASSERT_EQ(ids.size(), 2U);
  for (const auto& [name, identity] : ids) {
    EXPECT_EQ(identity.size(), 64U) << name;
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos) << identity;
  }
  EXPECT_NE(ids.at(std::string(kHk)), ids.at(std::string(kJp)));
}

TEST(CostIdentity, ReformattingKeepsEveryIdentity) {
  // Whole maps are compared, so neither a changed hash nor a gained or lost candidate can slip
  // through.
  EXPECT_EQ(identities_or_die(kReformatted), identities_or_die(kSource));
  // An alias expands to what it names, and merge keys are applied before hashing.
  const std::string anchored =
      replaced(kSource, "    port: 1080\n", "    port: 1080\n    udp: &yes true\n    tfo: *yes\n");
  const std::string expanded =
      replaced(kSource, "    port: 1080\n", "    port: 1080\n    udp: true\n    tfo: true\n");
  // The first source sets udp to true under an anchor and tfo through its alias; the second writes
  // true twice. Both must hash alike, since the values are the same.
  EXPECT_EQ(identities_or_die(anchored), identities_or_die(expanded));
}

TEST(CostIdentity, AnyChangeOfAnEntryDropsItsManualMultiplier) {
  const Identities before = identities_or_die(kSource);
  // The pins 5 and 7 differ from the name rate 2, so each result shows where it came from: 5 is
  // the manual value, 2 would be the name's, and 7 must vanish with the old JP entry.
  const CostPreferences preferences = pinned(before, 5, 7);
  struct Case {
    const char* what;
    std::string source;
  };
  // Each case edits the JP entry alone. A number turned into a string and two swapped keys count
  // as changes too: the identity covers the type of a value and the order of keys, not just the
  // set of values.
  const std::vector<Case> cases = {
      {"port", replaced(kSource, "port: 1080", "port: 1081")},
      {"value type", replaced(kSource, "port: 1080", "port: \"1080\"")},
      {"key order", replaced(kSource, "    server: 10.0.0.2\n    port: 1080\n",
                             "    port: 1080\n    server: 10.0.0.2\n")},
      {"added key", replaced(kSource, "port: 1080", "port: 1080\n    udp: true")},
      {"removed key", replaced(kSource, "    port: 1080\n", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Identities after = identities_or_die(c.source);
    // An edit to one entry must not disturb the identity, and so the manual multiplier, of
    // another.
    EXPECT_EQ(after.at(std::string(kHk)), before.at(std::string(kHk)));
    EXPECT_NE(after.at(std::string(kJp)), before.at(std::string(kJp)));

    // The preferences still hold the identity from before the edit. JP no longer matches it and
    // has no name rate, so its multiplier becomes null; HK still matches and keeps 5 over the 2 in
    // its name.
    auto rows = resolved_rows(preferences, c.source);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2U);
    const CostSnapshotRow& jp = rows->at(0);  // "JP 01" sorts before the Han name
    EXPECT_EQ(jp.name, kJp);
    EXPECT_EQ(jp.manual_multiplier, std::nullopt);
    EXPECT_EQ(jp.multiplier, std::nullopt);
    EXPECT_EQ(jp.metadata.multiplier_source, node_metadata::RateSource::Unknown);
    const CostSnapshotRow& hk = rows->at(1);
    EXPECT_EQ(hk.manual_multiplier, 5);
    EXPECT_EQ(hk.multiplier, 5);
    EXPECT_EQ(hk.metadata.multiplier_source, node_metadata::RateSource::Manual);
  }
}

TEST(CostIdentity, RenamingDropsTheMultiplier) {
  // The name is the key of the stored pin and also part of the hashed text, so a renamed node
  // matches on neither. It starts without a manual multiplier even though its server and port are
  // the same.
  const CostPreferences preferences = pinned(identities_or_die(kSource), 5, 7);
  auto resolved = preferences.resolve(replaced(kSource, "name: JP 01", "name: JP 02"));
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->multipliers.contains(std::string(kJp)));
  EXPECT_EQ(resolved->multiplier("JP 02"), std::nullopt);
  EXPECT_EQ(resolved->multiplier(kHk), 5);
}

TEST(CostIdentity, FirstOfTwoEntriesWithOneNameDecides) {
  // The second "JP 01" goes in after the first and before DIRECT, with another type, server and
  // port, so it is plain which of the two was used.
  const std::string twice = replaced(kSource, "  - name: DIRECT\n",
                                     "  - name: JP 01\n    type: http\n    server: other.example\n "
                                     "   port: 2\n  - name: DIRECT\n");
  const Identities ids = identities_or_die(twice);
  EXPECT_EQ(ids, identities_or_die(kSource));
  auto candidates = openai_policy::extract_candidates(twice);
  ASSERT_TRUE(candidates);
  ASSERT_EQ(candidates->size(), 2U);
  // Candidates keep the order of the source, so JP is at index 1 here, while resolved rows are
  // sorted by name and have it at index 0. The server is that of the first entry.
  EXPECT_EQ(candidates->at(1), (openai_policy::CandidateNode{"JP 01", "10.0.0.2"}));
  // Editing the later duplicate changes nothing; the pin of the first still holds.
  const CostPreferences preferences = pinned(ids, 5, 7);
  // The first "port: 2" in this text belongs to the added duplicate, as the ports before it are
  // 8388 and 1080. The pinned entry is therefore untouched and still resolves to 7.
  auto resolved = preferences.resolve(replaced(twice, "port: 2", "port: 3"));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->multiplier(kJp), 7);
}

TEST(CostIdentity, SourceErrors) {
  struct Case {
    const char* source;
    std::string_view message;
  };
  // In order: YAML that does not parse, a root that is a sequence, a profile with providers but no
  // proxies of its own, and a `proxies` that is a mapping. The last two share one message.
  const Case cases[] = {
      {"proxies: [", kUnreadableSourceMessage},
      {"- a\n- b\n", openai_policy::kRootNotMappingMessage},
      {"proxy-providers: {p: {type: http, url: 'http://127.0.0.1/'}}\n",
       openai_policy::kNoExplicitProxiesMessage},
      {"proxies: {a: 1}\n", openai_policy::kNoExplicitProxiesMessage},
  };
  for (const Case& c : cases) {
    auto found = identities(c.source);
    ASSERT_FALSE(found) << c.source;
    EXPECT_EQ(found.error().kind(), AppError::Kind::Config);
    EXPECT_EQ(found.error().text(), c.message);
    // Empty preferences have nothing to match, yet the source is still read and its errors are
    // passed on, so a bad profile is not taken for one without candidates.
    ASSERT_FALSE(CostPreferences{}.resolve(c.source));
    ASSERT_FALSE(resolved_rows(CostPreferences{}, c.source));
  }
}

TEST(CostPreferencesTest, Validation) {
  const std::string id(64, 'a');
  // NaN compares false with everything, so a range check written as "below the minimum or above
  // the maximum" would let it through. It needs cases of its own for both the multiplier and the
  // maximum.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::optional<double> max;
    std::string name;
    std::string identity;
    double multiplier;
    bool valid;
  };
  // Each invalid case breaks one rule and keeps the other fields valid. The bounds belong to the
  // range: 0.01 and 1000 pass, 0.0099 and 1000.5 do not. A name may have 1 to 2048 bytes, and an
  // identity is exactly 64 hex digits in either case.
  const std::vector<Case> cases = {
      {"lowest", 0.01, "n", id, 0.01, true},
      {"highest", 1000, "n", id, 1000, true},
      {"upper-case identity", std::nullopt, "n", std::string(64, 'F'), 1, true},
      {"longest name", std::nullopt, std::string(2048, 'n'), id, 1, true},
      {"multiplier too low", std::nullopt, "n", id, 0.0099, false},
      {"multiplier too high", std::nullopt, "n", id, 1000.5, false},
      {"multiplier NaN", std::nullopt, "n", id, nan, false},
      {"multiplier infinite", std::nullopt, "n", id, inf, false},
      {"maximum too low", 0.0099, "n", id, 1, false},
      {"maximum too high", 1000.5, "n", id, 1, false},
      {"maximum NaN", nan, "n", id, 1, false},
      {"maximum infinite", inf, "n", id, 1, false},
      {"empty name", std::nullopt, "", id, 1, false},
      {"name too long", std::nullopt, std::string(2049, 'n'), id, 1, false},
      {"identity too short", std::nullopt, "n", std::string(63, 'a'), 1, false},
      {"identity not hex", std::nullopt, "n", std::string(63, 'a') + "g", 1, false},
  };
  for (const Case& c : cases) {
    CostPreferences preferences;
    preferences.mode = CostMode::Quality;
    preferences.max_multiplier = c.max;
    preferences.nodes[c.name] = {c.identity, c.multiplier};
    const Status status = preferences.validate();
    EXPECT_EQ(status.ok(), c.valid) << c.what;
    if (!status) {
      EXPECT_EQ(status.error().kind(), AppError::Kind::InvalidInput);
      EXPECT_EQ(status.error().text(), kInvalidMessage);
      // A quality-mode maximum is validated too, and resolving refuses the same way.
      auto resolved = preferences.resolve(kSource);
      ASSERT_FALSE(resolved) << c.what;
      EXPECT_EQ(resolved.error().text(), kInvalidMessage);
    }
  }
  // The limit is inclusive: kMaxManualNodes entries pass and one more is refused. The names are
  // all different, because a repeated one would overwrite its entry in the map and leave the count
  // short.
  CostPreferences full;
  for (std::size_t i = 0; i < kMaxManualNodes; ++i) {
    full.nodes["n" + std::to_string(i)] = {id, 1};
  }
  EXPECT_TRUE(full.validate());
  full.nodes["one more"] = {id, 1};
  EXPECT_FALSE(full.validate());
}

TEST(CostPreferencesTest, Budget) {
  // HK carries a name rate of 2 (or a manual 0.5), JP none; "elsewhere" is no candidate.
  struct Case {
    CostMode mode;
    std::optional<double> max;
    bool allow_unknown;
    bool manual_hk;
    bool hk, jp, elsewhere;
  };
  // Quality mode ignores the maximum, so HK at 2 passes a maximum of 1. In value mode a known rate
  // is checked against the maximum, if there is one, while a node without a rate depends on
  // allow_unknown alone. With maximum 1.5 and unknown allowed, HK at 2 is refused and JP passes.
  const Case cases[] = {
      {CostMode::Quality, 1, false, false, true, true, true},
      {CostMode::Value, std::nullopt, false, false, true, false, false},
      {CostMode::Value, std::nullopt, true, false, true, true, true},
      {CostMode::Value, 2, false, false, true, false, false},  // equal to the ceiling
      {CostMode::Value, 1.5, true, false, false, true, true},
      {CostMode::Value, 1.5, false, true, true, false, false},  // the manual rate decides
  };
  const Identities ids = identities_or_die(kSource);
  for (const Case& c : cases) {
    CostPreferences preferences;
    preferences.mode = c.mode;
    preferences.max_multiplier = c.max;
    preferences.allow_unknown = c.allow_unknown;
    if (c.manual_hk) {
      // The pin needs the current identity of the node, or it would be dropped and HK would fall
      // back to the 2 in its name.
      preferences.nodes[std::string(kHk)] = {ids.at(std::string(kHk)), 0.5};
    }
    auto resolved = preferences.resolve(kSource);
    ASSERT_TRUE(resolved);
    // The multiplier is resolved the same way in both modes; only allowed() looks at the mode and
    // the maximum.
    EXPECT_EQ(resolved->multiplier(kHk), c.manual_hk ? 0.5 : 2);
    EXPECT_EQ(resolved->multiplier(kJp), std::nullopt);
    const std::string trace = "mode " + std::string(record::spelling(c.mode)) + " max " +
                              (c.max ? std::to_string(*c.max) : "null") + " allowUnknown " +
                              (c.allow_unknown ? "true" : "false");
    EXPECT_EQ(resolved->allowed(kHk), c.hk) << trace;
    EXPECT_EQ(resolved->allowed(kJp), c.jp) << trace;
    // A name that is not in the source is treated like a node without a rate.
    EXPECT_EQ(resolved->allowed("elsewhere"), c.elsewhere) << trace;
  }
}

TEST(CostPreferencesTest, StoredRecord) {
  const Identities ids = identities_or_die(kSource);
  CostPreferences preferences = pinned(ids, 5, 0.25);
  preferences.revision = 3;
  preferences.mode = CostMode::Value;
  preferences.max_multiplier = 4;
  const std::string json = record::write_pretty(preferences);
  // The position of the first quote in the text is where its first key begins, so the two
  // positions are equal only if revision comes first.
  EXPECT_EQ(json.find(R"("revision": 3,)"), json.find('"'));  // the first key
  EXPECT_LT(json.find("JP 01"), json.find(kHk));              // byte order of the name
  auto back = read_preferences(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, preferences);

  // A missing maximum reads as null; unknown keys are ignored; a repeated key is refused.
  auto lean =
      read_preferences(R"({"revision":1,"mode":"quality","allowUnknown":true,"nodes":{},"x":1})");
  ASSERT_TRUE(lean);
  EXPECT_EQ(lean->max_multiplier, std::nullopt);
  EXPECT_FALSE(read_preferences(
      R"({"revision":1,"revision":2,"mode":"quality","allowUnknown":true,"nodes":{}})"));
  // An unknown mode is an error and does not fall back to a default.
  EXPECT_FALSE(read_preferences(R"({"revision":1,"mode":"cheap","allowUnknown":true,"nodes":{}})"));

  // An identity stored in upper case is lowered on read and still pins its node.
  std::string upper = json;
  const std::string& jp_identity = ids.at(std::string(kJp));
  std::string shouted = jp_identity;
  // toupper needs a value in the range of unsigned char, hence the cast before the call.
  for (char& c : shouted) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Only JP's identity is changed in the stored text, so the resolve below shows that this one pin
  // survives the different case.
  upper.replace(upper.find(jp_identity), jp_identity.size(), shouted);
  auto read_upper = read_preferences(upper);
  ASSERT_TRUE(read_upper);
  EXPECT_EQ(read_upper->nodes.at(std::string(kJp)).identity, jp_identity);
  auto resolved = read_upper->resolve(kSource);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->multiplier(kJp), 0.25);

  // A stored file that breaks a rule is refused with the validation message.
  preferences.max_multiplier = 2000;
  // Writing does not validate, so a maximum of 2000 reaches the text; reading applies the rule and
  // refuses it.
  auto broken = read_preferences(record::write_pretty(preferences));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), kInvalidMessage);
}

TEST(CostPreferencesTest, CarriedPreferencesResolveForTheBuilder) {
  const Identities ids = identities_or_die(kSource);
  CostPreferences preferences = pinned(ids, 5, 0.25);
  preferences.mode = CostMode::Value;
  // The preferences arrive as JSON text and are read and resolved in one step, so the result must
  // match what reading and resolving separately would give.
  auto resolved = resolve_carried(record::write_compact(preferences), kSource);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->mode, CostMode::Value);
  EXPECT_EQ(resolved->multiplier(kJp), 0.25);
  // An empty object lacks required keys such as the mode and is refused, not read as default
  // preferences.
  EXPECT_FALSE(resolve_carried("{}", kSource));
}

TEST(CostInputRecord, ReadsThePageShape) {
  using openai_cost_commands::CostInput;
  auto input = record::parse<CostInput>(
      R"({"profileId":"6f1c2a9e-0d6b-4c1e-9a51-3b7f8d2e4c10",)"
      R"("profileRevision":"0b8e5c2d-7a41-4f3e-8c2a-91d6e0f3b7a5","revision":4,"mode":"value",)"
      R"("allowUnknown":false,"nodes":[{"name":"a","multiplier":2},{"name":"b"}],"extra":1})");
  ASSERT_TRUE(input) << input.error();
  // maxMultiplier is absent from the text and reads as null, and the unknown key "extra" does not
  // stop the parse. A row without a multiplier reads as null as well, the form that clears a
  // manual value.
  EXPECT_EQ(input->max_multiplier, std::nullopt);
  ASSERT_EQ(input->nodes.size(), 2U);
  EXPECT_EQ(input->nodes[0].multiplier, 2);
  EXPECT_EQ(input->nodes[1].multiplier, std::nullopt);
  // Missing keys are named in the record's order.
  struct Case {
    const char* json;
    const char* missing;
  };
  // The first text lacks several fields and profileId is the one named, being first in the record.
  // The second also lacks maxMultiplier, but that field is optional, so the error names
  // allowUnknown.
  const Case cases[] = {
      {R"({"mode":"value"})", "`profileId`"},
      {R"({"profileId":"6f1c2a9e-0d6b-4c1e-9a51-3b7f8d2e4c10",)"
       R"("profileRevision":"0b8e5c2d-7a41-4f3e-8c2a-91d6e0f3b7a5","revision":1,"mode":"value",)"
       R"("nodes":[]})",
       "`allowUnknown`"},
  };
  for (const Case& c : cases) {
    auto refused = record::parse<CostInput>(c.json);
    ASSERT_FALSE(refused) << c.json;
    EXPECT_NE(refused.error().find(std::string("missing field ") + c.missing), std::string::npos)
        << refused.error();
  }
}

}  // namespace
}  // namespace quorvine::openai_cost
