/*
 * Checks how a node's name is read into region codes, an API support status and a rate multiplier,
 * using a rule document built into the program. The first tests pin that document and the flat
 * alias list derived from it. The later ones run tables of names through normalize,
 * region_evidence and name_rate one at a time, and through parse, which must give the same regions
 * and evidence as region_evidence. The rules and aliases are shared values that the tests only
 * read, so expected codes are always those of the document, even where a flag carries a newer
 * code.
 */
#include "nodes/node_metadata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf8.hpp"

namespace quorvine::node_metadata {
namespace {

using Codes = std::vector<std::string>;

// Code point of the indicator for A. The 26 indicators are contiguous, so a letter's distance from
// A can be added directly: J is 9 further on, at 0x1F1EF.
constexpr char32_t kRegionalIndicatorA = 0x1F1E6;

// The flag emoji of a two-letter code, built from regional indicator symbols.
std::string flag(std::string_view code) {
  // Letters must be upper-case A to Z: a lower-case one would land 32 places too far, outside the
  // indicator block. The length is not checked, and the pairing cases rely on that to build half a
  // flag from a single letter.
  std::string out;
  for (char letter : code) {
    base::utf8::append(out, kRegionalIndicatorA + static_cast<char32_t>(letter - 'A'));
  }
  return out;
}

// Used in failure messages, so a mismatch shows the whole record and not just the field that
// differed.
std::string describe(const NodeMetadata& metadata) {
  return record::write_compact(metadata);
}

// ---- the rule document ----

TEST(NodeMetadataRules, DocumentHoldsTheRegionsAliasesAndStatuses) {
  const RegionRules& document = rules();
  EXPECT_EQ(document.version, "2026-09-20.1");
  EXPECT_EQ(document.checked_at, "2026-09-20");
  EXPECT_TRUE(document.source.starts_with("https://"));
  EXPECT_TRUE(document.source.ends_with("/api/docs/supported-countries"));
  // The counts below are exact, so adding or removing a region or an alias in the document means
  // updating them together.
  ASSERT_EQ(document.regions.size(), 217U);

  std::size_t alias_total = 0;
  std::set<std::string> codes;
  std::set<std::string> unsupported;
  std::set<std::string> restricted;
  std::size_t supported = 0;
  for (const Region& region : document.regions) {
    // A wrong length ends the test, while a wrong letter is only recorded so that the remaining
    // regions are still checked.
    ASSERT_EQ(region.code.size(), 2U);
    EXPECT_TRUE(std::all_of(region.code.begin(), region.code.end(), [](char c) {
      return c >= 'A' && c <= 'Z';
    })) << region.code;
    // insert reports false in second when the code is already present, which is how a region
    // listed twice shows up.
    EXPECT_TRUE(codes.insert(region.code).second) << "repeated " << region.code;
    // The code itself is the first alias and at least one name follows. This has to be an ASSERT,
    // because front() on an empty list would be undefined.
    ASSERT_GE(region.aliases.size(), 2U) << region.code;
    EXPECT_EQ(region.aliases.front(), region.code);
    alias_total += region.aliases.size();
    switch (region.status) {
      case RegionStatus::Supported:
        ++supported;
        break;
      case RegionStatus::Unsupported:
        unsupported.insert(region.code);
        break;
      case RegionStatus::Restricted:
        restricted.insert(region.code);
        break;
      // Unknown and Ambiguous describe the outcome of reading a name, for example two regions
      // found in it, so a single region of the document may not carry them.
      default:
        ADD_FAILURE() << region.code << " has a status only parse produces";
    }
  }
  EXPECT_EQ(alias_total, 913U);
  // Each region adds to exactly one of the three tallies, so 207 supported, 9 unsupported and 1
  // restricted must add up to the 217 regions.
  EXPECT_EQ(supported, 207U);
  EXPECT_EQ(unsupported,
            (std::set<std::string>{"CN", "HK", "MO", "RU", "IR", "KP", "CU", "BY", "SY"}));
  EXPECT_EQ(restricted, (std::set<std::string>{"UA"}));

  // The document keeps six historical codes on purpose.
  for (std::string_view kept : {"DD", "CS", "NH", "VD", "YD", "RH"}) {
    EXPECT_TRUE(codes.contains(std::string(kept))) << kept;
  }
  // The current codes of the same six countries must be absent, because a flag and a name of one
  // country have to lead to one code. With both DE and DD listed, Germany would have two.
  for (std::string_view current : {"DE", "RS", "VU", "VN", "YE", "ZW"}) {
    EXPECT_FALSE(codes.contains(std::string(current))) << current;
  }
}

TEST(NodeMetadataRules, AliasesAreNormalisedInDocumentOrder) {
  // The flat list has one entry per alias, not per region, hence 913 and not 217. Walking the
  // document in the same nested order pairs each entry with its source.
  const std::vector<Alias>& pairs = aliases();
  ASSERT_EQ(pairs.size(), 913U);
  std::size_t index = 0;
  for (const Region& region : rules().regions) {
    for (const std::string& alias : region.aliases) {
      // Stops before pairs is read past its end, should the document hold more aliases than the
      // list.
      ASSERT_LT(index, pairs.size());
      EXPECT_EQ(pairs[index].alias, normalize(alias));
      EXPECT_EQ(pairs[index].code, region.code);
      ++index;
    }
  }
  // The first entry is a region code, stored in lower case because it passes through normalize
  // like any other alias. Codes therefore match names in the same way as country names do.
  EXPECT_EQ(pairs.front().alias, "al");
  EXPECT_EQ(pairs.back().alias, "敘利亞");
  // Full-width parentheses of the document fold like those of a name.
  EXPECT_NE(
      std::find_if(pairs.begin(), pairs.end(),
                   [](const Alias& pair) { return pair.alias == "刚果(布)" && pair.code == "CG"; }),
      pairs.end());
}

TEST(NodeMetadataRules, EmbeddedTextIsTheParsedDocument) {
  const auto reread = record::parse<RegionRules>(rules_document());
  // The result is dereferenced below, so a failed parse has to end the test here and print its
  // error.
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_EQ(reread->regions.size(), rules().regions.size());
  // This looks in the raw text, so the key, the space after the colon and the wording must all
  // match exactly.
  EXPECT_NE(rules_document().find("\"scope\": \"OpenAI API; country names are not egress "
                                  "verification\""),
            std::string_view::npos);
}

// ---- normalisation ----

TEST(NodeMetadataNormalize, FoldsFullWidthFormsAndLowersWithTheFullMapping) {
  struct Case {
    std::string_view name;
    std::string_view normalized;
  };
  // Full-width forms sit 0xFEE0 above their ASCII twins: U+FF35 becomes 0x55, the letter U, and is
  // then lowered to u. The ideographic space U+3000 becomes a plain space, which the rate and
  // alias checks can then treat as a gap.
  const Case cases[] = {
      {"ＵＳ　０１", "us 01"},
      {"日本 倍率：3", "日本 倍率:3"},
      {"！～", "!~"},                       // both ends of the full-width range
      {"\uFF00\uFF5F", "\uFF00\uFF5F"},     // just outside it
      {"\u0130stanbul", "i\u0307stanbul"},  // full mapping: İ becomes i + combining dot
      {"ΟΔΟΣ 01", "οδος 01"},               // final sigma
      {"HK-02 ÅLAND", "hk-02 åland"},
      {"🇯🇵 日本 IEPL 01", "🇯🇵 日本 iepl 01"},  // nothing beyond A-Z has a case
      {"\xFFJP", "\uFFFDjp"},                  // ill-formed bytes read as U+FFFD
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize(c.name), c.normalized) << c.name;
  }
}

// ---- parse over the names providers write ----

struct NameCase {
  // Both lists are compared in order: regions by code, evidence by bytes, so ASCII entries come
  // before Chinese ones. Evidence from a flag keeps its capitals, while evidence from an alias is
  // in normalised form.
  std::string name;
  Codes regions;
  Codes evidence;
  RegionStatus status;
  // Empty for a name without a rate and also for conflicting or invalid rates; only the source
  // below tells these apart.
  std::optional<double> multiplier;
  RateSource rate;
};

TEST(NodeMetadataParse, ReadsRegionAndRateFromNames) {
  using enum RegionStatus;
  // Separate aliases of two regions make a name ambiguous, as with 中国 and 香港, but 中国澳门特别行政区 is one
  // long alias and hides the 中国 inside it. For rates, a number or x that touches another letter or
  // digit does not count, so v1.2x and 2x3x leave the source Unknown. A rate out of range, such as
  // 0x, makes the result Invalid even beside a good 2x.
  const NameCase cases[] = {
      {"🇭🇰 香港 01", {"HK"}, {"HK", "香港"}, Unsupported, std::nullopt, RateSource::Unknown},
      {"美国 洛杉矶 x1.5", {"US"}, {"洛杉矶", "美国"}, Supported, 1.5, RateSource::Name},
      {"中国香港 01", {"CN", "HK"}, {"中国", "香港"}, Ambiguous, std::nullopt, RateSource::Unknown},
      {"中国澳门特别行政区",
       {"MO"},
       {"中国澳门特别行政区"},
       Unsupported,
       std::nullopt,
       RateSource::Unknown},
      {"Congo", {"CD", "CG"}, {"congo"}, Ambiguous, std::nullopt, RateSource::Unknown},
      {"USA", {"US"}, {"usa"}, Supported, std::nullopt, RateSource::Unknown},
      {"HK01", {"HK"}, {"hk"}, Unsupported, std::nullopt, RateSource::Unknown},
      {"Hongkong", {}, {}, Unknown, std::nullopt, RateSource::Unknown},
      {"Plan in US", {"IN", "US"}, {"in", "us"}, Ambiguous, std::nullopt, RateSource::Unknown},
      {"🇺🇸🇯🇵", {"JP", "US"}, {"JP", "US"}, Ambiguous, std::nullopt, RateSource::Unknown},
      {"🇪🇺 Europe", {"EU"}, {"EU"}, Unknown, std::nullopt, RateSource::Unknown},
      {"ＵＳ　０１", {"US"}, {"us"}, Supported, std::nullopt, RateSource::Unknown},
      {"Singapore SG 2x", {"SG"}, {"sg", "singapore"}, Supported, 2, RateSource::Name},
      {"日本 倍率：3", {"JP"}, {"日本"}, Supported, 3, RateSource::Name},
      {"JP 2 x", {"JP"}, {"jp"}, Supported, 2, RateSource::Name},
      {"JP 1.5倍", {"JP"}, {"jp"}, Supported, 1.5, RateSource::Name},
      {"Japan 2x ×2", {"JP"}, {"japan"}, Supported, 2, RateSource::Name},
      {"日本 0.5x 倍率:2", {"JP"}, {"日本"}, Supported, std::nullopt, RateSource::Conflict},
      // "倍" starting "倍率" is no multiplier suffix: the number before it names the node.
      {"🇯🇵 日本 02 倍率:0.5", {"JP"}, {"JP", "日本"}, Supported, 0.5, RateSource::Name},
      {"jp 2x 0x", {"JP"}, {"jp"}, Supported, std::nullopt, RateSource::Invalid},
      {"日本 1500x", {"JP"}, {"日本"}, Supported, std::nullopt, RateSource::Invalid},
      {"US -2x", {"US"}, {"us"}, Supported, std::nullopt, RateSource::Invalid},
      {"JP v1.2x", {"JP"}, {"jp"}, Supported, std::nullopt, RateSource::Unknown},
      {"HK2.5x", {"HK"}, {"hk"}, Unsupported, std::nullopt, RateSource::Unknown},
      {"mix2 jp", {"JP"}, {"jp"}, Supported, std::nullopt, RateSource::Unknown},
      {"us 2x3x", {"US"}, {"us"}, Supported, std::nullopt, RateSource::Unknown},
      {"Ukraine 1x", {"UA"}, {"ukraine"}, Restricted, 1, RateSource::Name},
      {"", {}, {}, Unknown, std::nullopt, RateSource::Unknown},
      // A flag and a name of the same country agree although the document keeps Germany as DD.
      {flag("DE") + " 德国 01",
       {"DD"},
       {"DE", "德国"},
       Supported,
       std::nullopt,
       RateSource::Unknown},
  };
  for (const NameCase& c : cases) {
    const NodeMetadata metadata = parse(c.name);
    SCOPED_TRACE(c.name + " -> " + describe(metadata));
    EXPECT_EQ(metadata.regions, c.regions);
    EXPECT_EQ(metadata.evidence, c.evidence);
    EXPECT_EQ(metadata.region_status, c.status);
    // Only Supported makes a node eligible. Unknown, Ambiguous and Restricted count as not
    // eligible, the same as Unsupported.
    EXPECT_EQ(metadata.eligible, c.status == Supported);
    // The shortcut that takes just the name must never disagree with the full record.
    EXPECT_EQ(eligible(c.name), metadata.eligible);
    EXPECT_EQ(metadata.name_multiplier, c.multiplier);
    EXPECT_EQ(metadata.multiplier_source, c.rate);
    EXPECT_EQ(region_evidence(c.name), (RegionEvidence{c.regions, c.evidence}));
  }
}

TEST(NodeMetadataParse, ReasonFollowsTheStatus) {
  struct Case {
    std::string_view name;
    RegionStatus status;
    std::string_view reason;
  };
  // Each status has one fixed reason text. A name without any region and a flag whose code is not
  // in the document share the Unknown one.
  const Case cases[] = {
      {"Japan", RegionStatus::Supported, "名称地区在 API 支持名单内"},
      {"莫斯科", RegionStatus::Unsupported, "地区不在 API 支持名单内"},
      {"乌克兰", RegionStatus::Restricted, "地区有子区域限制，待确认"},
      {"Hongkong", RegionStatus::Unknown, "地区未知，待确认"},
      {"🇪🇺", RegionStatus::Unknown, "地区未知，待确认"},  // a flag code the document lacks
      {"中国香港 01", RegionStatus::Ambiguous, "多地区冲突，待确认出口"},
  };
  for (const Case& c : cases) {
    const NodeMetadata metadata = parse(c.name);
    EXPECT_EQ(metadata.region_status, c.status) << c.name;
    EXPECT_EQ(metadata.region_reason, c.reason) << c.name;
  }
}

// The six countries whose document codes are historical read the same from a flag and a name.
TEST(NodeMetadataParse, FlagsOfCurrentCodesReadAsTheDocumentCodes) {
  struct Case {
    std::string_view flag_code;
    std::string_view document_code;
    std::string_view chinese_name;
    std::string_view english_name;
  };
  const Case cases[] = {
      {"DE", "DD", "德国", "Germany"},     {"RS", "CS", "塞尔维亚", "Serbia"},
      {"VU", "NH", "瓦努阿图", "Vanuatu"}, {"VN", "VD", "越南", "Vietnam"},
      {"YE", "YD", "也门", "Yemen"},       {"ZW", "RH", "津巴布韦", "Zimbabwe"},
  };
  for (const Case& c : cases) {
    const Codes expected{std::string(c.document_code)};
    const std::string emoji = flag(c.flag_code);
    // The same country by flag, by Chinese name, by English name and by both. The last form puts
    // the English name directly after the flag, which works because a non-ASCII neighbour counts
    // as a boundary.
    const std::string names[] = {
        emoji,
        std::string(c.chinese_name),
        std::string(c.english_name) + " 01",
        emoji + " " + std::string(c.chinese_name) + " 01",
        emoji + std::string(c.english_name),
    };
    for (const std::string& name : names) {
      const NodeMetadata metadata = parse(name);
      EXPECT_EQ(metadata.regions, expected) << name << " -> " << describe(metadata);
      EXPECT_EQ(metadata.region_status, RegionStatus::Supported) << name;
      EXPECT_TRUE(eligible(name)) << name;
    }
    // The flag is evidence as the name shows it.
    EXPECT_EQ(parse(emoji).evidence, Codes{std::string(c.flag_code)});
  }
}

// ---- region evidence rules ----

TEST(NodeMetadataEvidence, AppliesBoundariesOverlapsAndFlagPairs) {
  struct Case {
    std::string name;
    Codes regions;
    Codes evidence;
  };
  // Indicators pair up from the left and an unpaired one is dropped. D, D, E therefore reads as DD
  // with E left over. The region alone would not prove this, since DE also leads to DD, but the
  // evidence would then be DE.
  const Case cases[] = {
      {"香港hk", {"HK"}, {"hk", "香港"}},  // non-ASCII neighbours are boundaries
      {"hkt", {}, {}},                     // an ASCII alias may not run into a letter
      {"xJP", {}, {}},
      {"日本-JP_01", {"JP"}, {"jp", "日本"}},
      {"巴西班牙", {"BR", "ES"}, {"巴西", "西班牙"}},  // partly overlapping aliases both count
      // An alias inside a longer one of the same region adds nothing.
      {"United States of America", {"US"}, {"united states of america"}},
      {"Hong Kong SAR China", {"HK"}, {"hong kong sar china"}},
      {flag("US") + flag("J"), {"US"}, {"US"}},  // three indicators give one code
      {flag("U") + " " + flag("S"), {}, {}},     // anything between drops the pending half
      {flag("US") + flag("JP") + flag("KR"), {"JP", "KR", "US"}, {"JP", "KR", "US"}},
      {flag("D") + flag("DE"), {"DD"}, {"DD"}},  // the pairing is read left to right
  };
  for (const Case& c : cases) {
    EXPECT_EQ(region_evidence(c.name), (RegionEvidence{c.regions, c.evidence})) << c.name;
  }
}

// ---- rates ----

TEST(NodeMetadataRate, ReadsOneDistinctRateWithinBounds) {
  struct Case {
    // name_rate expects text that normalize has already folded and lowered, so these inputs are
    // written in that form.
    std::string normalized;
    std::optional<double> multiplier;
    RateSource source;
  };
  // The bounds 0.01 and 1000 are themselves allowed. The two 400-zero inputs go beyond what a
  // double can hold: the first is too large, the second too close to zero, and both must come out
  // as Invalid.
  const Case cases[] = {
      {"0.01x", 0.01, RateSource::Name},
      {"1000x", 1000, RateSource::Name},
      {"0.009x", std::nullopt, RateSource::Invalid},
      {"1000.5x", std::nullopt, RateSource::Invalid},
      {"+2x", 2, RateSource::Name},
      {"x 3", 3, RateSource::Name},
      {"倍率 = 4", 4, RateSource::Name},
      {"倍率4", 4, RateSource::Name},
      {"02 倍率:0.5", 0.5, RateSource::Name},
      {"2 倍 倍率 3", std::nullopt, RateSource::Conflict},
      {"2\u0085x", 2, RateSource::Name},  // every Unicode white space, NEL included
      {"2\u2003×", 2, RateSource::Name},
      {"1x 1.0x", 1, RateSource::Name},  // equal values count once
      {"3x .5x", 3, RateSource::Name},   // a rate after a decimal point is skipped
      {"2x 3x", std::nullopt, RateSource::Conflict},
      {"0x 2x 3x", std::nullopt, RateSource::Invalid},  // invalid wins over a conflict
      {"1" + std::string(400, '0') + "x", std::nullopt, RateSource::Invalid},
      {"0." + std::string(400, '0') + "1x", std::nullopt, RateSource::Invalid},
      {"plain", std::nullopt, RateSource::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_rate(c.normalized), (NameRate{c.multiplier, c.source})) << c.normalized;
  }
  // Normalisation lets an upper-case X and full-width digits take part.
  EXPECT_EQ(parse("US ２X").name_multiplier, 2);
}

// ---- the record ----

TEST(NodeMetadataRecord, WritesKeysInOrderAndReadsBack) {
  const NodeMetadata metadata = parse("美国 洛杉矶 x1.5");
  const std::string text = record::write_compact(metadata);
  // The key order is part of the expected text. The source is taken from the rules so that only
  // its place in the record is checked here.
  EXPECT_EQ(text, R"({"regions":["US"],"regionStatus":"supported",)"
                  R"("regionReason":"名称地区在 API 支持名单内","evidence":["洛杉矶","美国"],)"
                  R"("eligible":true,"ruleVersion":"2026-09-20.1","ruleSource":")" +
                      rules().source +
                      R"(","checkedAt":"2026-09-20","nameMultiplier":1.5,)"
                      R"("multiplierSource":"name"})");
  // Reading the text back must restore an equal record, so a field lost in writing or parsing
  // shows up in the comparison.
  const auto reread = record::parse<NodeMetadata>(text);
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_EQ(*reread, metadata);

  // An empty name still writes every key checked here: the region list as an empty array and the
  // missing multiplier as null, not left out.
  const std::string empty = record::write_compact(parse(""));
  EXPECT_NE(empty.find(R"("regions":[],"regionStatus":"unknown")"), std::string::npos) << empty;
  EXPECT_NE(empty.find(R"("nameMultiplier":null,"multiplierSource":"unknown")"), std::string::npos)
      << empty;
}

// First use from many threads at once builds the shared values once and answers alike.
TEST(NodeMetadataConcurrency, FirstUseFromManyThreadsAgrees) {
  constexpr std::size_t kThreads = 8;
  const std::string name = "🇯🇵 日本 东京 01 1.5x";
  // Sized before the threads start, so each one writes its own element and no lock or reallocation
  // is involved.
  std::vector<NodeMetadata> results(kThreads);
  {
    // The jthreads join when this block ends, so every result is complete before the loop below
    // reads it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing i while the threads run.
      threads.emplace_back([&results, &name, i] { results[i] = parse(name); });
    }
  }
  for (const NodeMetadata& result : results) {
    EXPECT_EQ(result, results.front());
  }
  EXPECT_EQ(results.front().regions, Codes{"JP"});
  EXPECT_EQ(results.front().name_multiplier, 1.5);
}

}  // namespace
}  // namespace quorvine::node_metadata
