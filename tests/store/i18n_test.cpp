#include "store/i18n.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace quorvine::i18n {
namespace {

constexpr std::string_view kFsi = "\u2068";
constexpr std::string_view kPdi = "\u2069";

Locale locale_of(const char* preference, const char* language, const char* format_locale) {
  return {preference, language, format_locale, false};
}

// Leaves the process-wide language and catalogs as a fresh process has them.
class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override { CATALOGS.replace_source_for_test({}); }
  void TearDown() override {
    ACTIVE.replace(locale_of("zh-Hans", "zh-Hans", "zh-CN"));
    CATALOGS.replace_source_for_test({});
  }
  static void activate_language(const char* id) { activate(resolve_preference(id)); }
};

TEST(LanguageRegistryTest, ElevenLanguagesInChoiceOrder) {
  const std::vector<Language> expected = {
      {"zh-Hans", "zh-CN", "ltr"}, {"zh-Hant", "zh-TW", "ltr"}, {"en", "en", "ltr"},
      {"ja", "ja-JP", "ltr"},      {"ko", "ko-KR", "ltr"},      {"de", "de-DE", "ltr"},
      {"fr", "fr-FR", "ltr"},      {"es", "es", "ltr"},         {"pt-BR", "pt-BR", "ltr"},
      {"ru", "ru-RU", "ltr"},      {"ar", "ar", "rtl"},
  };
  EXPECT_EQ(LANGUAGES.entries(), expected);
  EXPECT_EQ(LANGUAGES.find("pt-br"), nullptr);
  // One object per line, keys in the page's order.
  EXPECT_NE(
      Registry::json().find(
          "{\"id\": \"ar\", \"name\": \"العربية\", \"direction\": \"rtl\", \"format\": \"ar\"}"),
      std::string_view::npos);
}

TEST(ResolveTest, SystemPreferenceTakesTheFirstMatchingSystemLanguage) {
  struct Case {
    std::vector<std::string> requested;
    const char* language;
    const char* format_locale;
  };
  const std::vector<Case> cases = {
      {{"nl-NL", "fr-CA", "en-US"}, "fr", "fr-CA"},
      {{"zh-Hant-HK"}, "zh-Hant", "zh-Hant-HK"},
      {{"zh-SG"}, "zh-Hans", "zh-SG"},
      {{"zh"}, "zh-Hans", "zh-CN"},
      {{"zh-Latn-CN"}, "en", "en"},
      {{"pt-PT"}, "pt-BR", "pt-PT"},
      {{"es-419"}, "es", "es-419"},
      {{"ja"}, "ja", "ja-JP"},
      {{"zh-TW"}, "zh-Hant", "zh-TW"},
      {{"zh-hk"}, "zh-Hant", "zh-HK"},
      {{"zh-MO"}, "zh-Hant", "zh-MO"},
      {{"zh-Hant"}, "zh-Hant", "zh-TW"},
      {{"zh-Hans-TW"}, "zh-Hans", "zh-Hans-TW"},
      {{"en_GB"}, "en", "en-GB"},
      {{"pt"}, "pt-BR", "pt-BR"},
      {{"AR-eg"}, "ar", "ar-EG"},
      {{"xx", "not a tag", "", "ko"}, "ko", "ko-KR"},
      {{"xx", "sv-SE"}, "en", "en"},
      {{}, "en", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.requested));
    EXPECT_EQ(resolve("system", c.requested), locale_of("system", c.language, c.format_locale));
  }
}

TEST(ResolveTest, OtherPreferencesResolveThemselvesOrFallBackToTheSourceLanguage) {
  struct Case {
    const char* preference;
    Locale expected;
  };
  const std::vector<Case> cases = {
      {"de", locale_of("de", "de", "de-DE")},
      {"pt-BR", locale_of("pt-BR", "pt-BR", "pt-BR")},
      {"zh-Hant", locale_of("zh-Hant", "zh-Hant", "zh-TW")},
      {"ar", locale_of("ar", "ar", "ar")},
      {"en-US", locale_of("en", "en", "en-US")},
      {"xx", locale_of("zh-Hans", "zh-Hans", "zh-CN")},
      {"System", locale_of("zh-Hans", "zh-Hans", "zh-CN")},
      {"", locale_of("zh-Hans", "zh-Hans", "zh-CN")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preference);
    EXPECT_EQ(resolve_preference(c.preference), c.expected);
    // The requested list only matters for "system".
    EXPECT_EQ(resolve(c.preference, {"fr-FR"}), c.expected);
  }
}

TEST(ResolveTest, SystemPreferenceAsksTheEnvironment) {
  ASSERT_EQ(setenv("LANGUAGE", "xx:ko_KR", 1), 0);
  EXPECT_EQ(resolve_preference("system"), locale_of("system", "ko", "ko-KR"));
  unsetenv("LANGUAGE");
}

TEST(MatchRequestedTest, UnparsableOrUnsupportedTagsMatchNothing) {
  for (const char* tag : {"", "x", "en-", "zh-Latn", "zh-Cyrl-TW", "nl", "en-US-u-ca-gregory"}) {
    SCOPED_TRACE(tag);
    EXPECT_FALSE(match_requested(tag).has_value());
  }
  EXPECT_EQ(match_requested("ar_SA"), (Language{"ar", "ar-SA", "rtl"}));
}

TEST(ValidPreferenceTest, SystemAndExactRegistryIds) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"system", true},  {"pt-BR", true},  {"zh-Hans", true}, {"ar", true},   {"pt-br", false},
      {"System", false}, {"en-US", false}, {"", false},       {" en", false}, {"zh", false},
  };
  for (const auto& [preference, valid] : cases) {
    SCOPED_TRACE(preference);
    EXPECT_EQ(valid_preference(preference), valid);
  }
}

TEST_F(I18nTest, ActiveLanguageStartsAsTheSourceLanguageAndFollowsActivation) {
  EXPECT_EQ(active(), locale_of("zh-Hans", "zh-Hans", "zh-CN"));
  Locale chosen = locale_of("system", "ja", "ja-JP");
  chosen.selection_pending = true;
  EXPECT_EQ(activate(chosen), chosen);
  EXPECT_EQ(active(), chosen);
}

TEST_F(I18nTest, OnlyArabicIsRightToLeft) {
  for (const Language& language : LANGUAGES) {
    SCOPED_TRACE(language.id);
    activate_language(language.id.c_str());
    EXPECT_EQ(right_to_left(), language.id == "ar");
  }
  activate(locale_of("xx", "xx", "xx"));
  EXPECT_FALSE(right_to_left());
}

TEST_F(I18nTest, LocaleRecordKeysInOrder) {
  EXPECT_EQ(record::write_compact(locale_of("system", "fr", "fr-CA")),
            R"({"preference":"system","language":"fr","formatLocale":"fr-CA",)"
            R"("selectionPending":false})");
}

TEST_F(I18nTest, TextIsUntouchedInTheSourceLanguage) {
  const std::string padded = "  正在刷新…  ";
  EXPECT_EQ(text(padded), padded);
  // No catalog is even built for it.
  EXPECT_FALSE(CATALOGS.holds("zh-Hans"));
  EXPECT_FALSE(CATALOGS.holds("en"));
}

TEST_F(I18nTest, TextTranslatesTheTrimmedSourceOrHandsItBack) {
  activate_language("en");
  EXPECT_EQ(text("  正在刷新…  "), "Refreshing…");
  EXPECT_EQ(text("\u3000正在刷新…\n"), "Refreshing…");
  EXPECT_EQ(text(" 不在任何目录中的文字 "), " 不在任何目录中的文字 ");
  EXPECT_EQ(text("   "), "   ");
  EXPECT_EQ(text(""), "");
  activate_language("fr");
  EXPECT_EQ(text("正在刷新…"), "Actualisation…");
}

TEST_F(I18nTest, MessageIsolatesVariablesAmongText) {
  EXPECT_EQ(message("ui-sub-table-refresh", {{"name", std::string("机场 A")}}),
            "刷新 " + std::string(kFsi) + "机场 A" + std::string(kPdi));
  activate_language("en");
  EXPECT_EQ(message("native-apply-routes",
                    {{"count", std::int64_t{12}}, {"target", std::string("Proxy")}}),
            "Applies " + std::string(kFsi) + "12" + std::string(kPdi) + " saved domains → " +
                std::string(kFsi) + "Proxy" + std::string(kPdi) +
                "; only new connections are affected.");
  // The count chooses the word by the language's plural rules.
  EXPECT_EQ(message("native-apply-routes",
                    {{"count", std::int64_t{1}}, {"target", std::string("Proxy")}}),
            "Applies " + std::string(kFsi) + "1" + std::string(kPdi) + " saved domain → " +
                std::string(kFsi) + "Proxy" + std::string(kPdi) +
                "; only new connections are affected.");
}

TEST_F(I18nTest, MessageWithoutItsArgumentOrKeyYieldsNothing) {
  for (const char* id : {"zh-Hans", "en", "de"}) {
    SCOPED_TRACE(id);
    activate_language(id);
    EXPECT_EQ(message("ui-sub-table-refresh"), std::nullopt);
    EXPECT_EQ(message("ui-sub-table-refresh", {{"other", std::string("x")}}), std::nullopt);
    EXPECT_EQ(message("no-such-key"), std::nullopt);
  }
}

// Catalogs that each hold a different part of the keys, to follow the fallback order.
class FallbackTest : public I18nTest {
 protected:
  void SetUp() override {
    catalogs_ = {
        {"fr", "shared = fr\nonly-fr = fr seul\nneeds-arg = fr { $x }\n"},
        {"en", "shared = en\nonly-en = en only\nneeds-arg = en { $x }\n"},
        {"zh-Hans", "shared = 中\nonly-zh = 只有中文\nneeds-arg = 中文无参数\n"},
    };
    CATALOGS.replace_source_for_test(
        [this](std::string_view id) -> std::optional<std::string_view> {
          const auto found = catalogs_.find(std::string(id));
          if (found == catalogs_.end()) {
            return std::nullopt;
          }
          return found->second;
        });
  }

  std::map<std::string, std::string> catalogs_;
};

TEST_F(FallbackTest, ActiveThenEnglishThenSourceLanguage) {
  struct Case {
    const char* active;
    const char* key;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fr", "shared", "fr"},
      {"fr", "only-fr", "fr seul"},
      {"fr", "only-en", "en only"},
      {"fr", "only-zh", "只有中文"},
      {"fr", "needs-arg", "中文无参数"},  // both formats fail without $x
      {"fr", "missing", std::nullopt},
      {"ja", "shared", "en"},  // no catalog for ja: skipped
      {"en", "only-fr", std::nullopt},
      {"zh-Hans", "only-en", "en only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.active) + " " + c.key);
    activate_language(c.active);
    EXPECT_EQ(message(c.key), c.expected);
  }
}

TEST_F(FallbackTest, BrokenCatalogIsSkippedAndRetriedAtTheNextCall) {
  activate_language("fr");
  for (const char* broken : {"shared = fr\n-term = x\n", "shared = fr\nshared = encore\n"}) {
    SCOPED_TRACE(broken);
    catalogs_["fr"] = broken;
    EXPECT_EQ(message("shared"), "en");
    EXPECT_FALSE(CATALOGS.holds("fr"));
  }
  catalogs_["fr"] = "shared = réparé\n";
  EXPECT_EQ(message("shared"), "réparé");
  EXPECT_TRUE(CATALOGS.holds("fr"));
  // A built bundle is kept for the rest of the process.
  catalogs_["fr"] = "shared = changé\n";
  EXPECT_EQ(message("shared"), "réparé");
}

}  // namespace
}  // namespace quorvine::i18n
