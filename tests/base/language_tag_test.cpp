/*
 * Checks the parsing of language tags into language, script, region and variants, and the message
 * given for each refused tag. Accepted tags are compared part by part and again as canonical text,
 * so both the split and the rebuilt form are covered.
 */
#include "base/language_tag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvine::base {
namespace {

// One accepted tag with its expected parts; an empty script or region means that the input has
// none.
struct Parsed {
  const char* input;
  const char* language;
  const char* script;
  const char* region;
  std::vector<std::string> variants;
  const char* canonical;
};

TEST(LanguageTagTest, ParsesAndNormalisesCase) {
  // Shape decides what a subtag is: four letters make a script, two letters or three digits a
  // region. Case is normalised per part, so "zh-hant-hk" gives Hant and HK. Variants are
  // lower-cased and keep their order.
  const std::vector<Parsed> cases = {
      {"en", "en", "", "", {}, "en"},
      {"EN-gb", "en", "", "GB", {}, "en-GB"},
      {"zh-hant-hk", "zh", "Hant", "HK", {}, "zh-Hant-HK"},
      {"ZH-LATN-cn", "zh", "Latn", "CN", {}, "zh-Latn-CN"},
      {"es-419", "es", "", "419", {}, "es-419"},
      {"sr-Latn", "sr", "Latn", "", {}, "sr-Latn"},
      {"ast", "ast", "", "", {}, "ast"},
      {"de-CH-1996", "de", "", "CH", {"1996"}, "de-CH-1996"},
      {"sl-ROZAJ-Biske", "sl", "", "", {"rozaj", "biske"}, "sl-rozaj-biske"},
      {"ca-ES-valencia", "ca", "", "ES", {"valencia"}, "ca-ES-valencia"},
      {"zh-Hans-CN-pinyin", "zh", "Hans", "CN", {"pinyin"}, "zh-Hans-CN-pinyin"},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.input);
    const auto tag = LanguageTag::parse(c.input);
    ASSERT_TRUE(tag.ok()) << tag.error();
    EXPECT_EQ(tag->language, c.language);
    EXPECT_EQ(tag->script, c.script);
    EXPECT_EQ(tag->region, c.region);
    EXPECT_EQ(tag->variants, c.variants);
    EXPECT_EQ(tag->to_string(), c.canonical);
  }
}

TEST(LanguageTagTest, RefusesWhatIsNotAnIdentifier) {
  // Only "-" separates subtags, so "en_US" is quoted whole and "FR.UTF" stops before "-8". The
  // first bad subtag is the one reported. Repeats are found regardless of case: Rozaj and rozaj
  // clash.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "invalid language subtag \"\""},
      {"e", "invalid language subtag \"e\""},
      {"engl", "invalid language subtag \"engl\""},  // four letters are reserved
      {"e1", "invalid language subtag \"e1\""},
      {"en_US", "invalid language subtag \"en_US\""},  // "_" is the caller's to replace
      {"en-", "invalid subtag \"\""},
      {"-en", "invalid language subtag \"\""},
      {"en--US", "invalid subtag \"\""},
      {"en-U", "invalid subtag \"U\""},
      {"en-US-u-ca-buddhist", "invalid subtag \"u\""},  // extensions are not identifiers
      {"en-x-private", "invalid subtag \"x\""},
      {"en-12", "invalid subtag \"12\""},
      {"en-US-Latn", "invalid subtag \"Latn\""},  // script after region
      {"en-abc1", "invalid subtag \"abc1\""},     // four characters need a leading digit
      {"de-1996-1996", "repeated variant subtag \"1996\""},
      {"de-Rozaj-rozaj", "repeated variant subtag \"rozaj\""},
      {"fr-FR.UTF-8", "invalid subtag \"FR.UTF\""},
      {"zh-\xE4\xB8\xAD", "invalid subtag \"\xE4\xB8\xAD\""},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    const auto tag = LanguageTag::parse(input);
    // The message is evaluated only when the check fails, which is when a tag exists to print.
    ASSERT_FALSE(tag.ok()) << tag->to_string();
    EXPECT_EQ(tag.error(), error);
  }
}

}  // namespace
}  // namespace quorvine::base
