/*
 * Checks how locale variables become an ordered list of language tags. The table test feeds
 * preferred_languages a lookup over a map, so the machine's own settings play no part; the last
 * test sets real variables and calls the form without arguments.
 */
#include "platform/preferred_languages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace quorvine::platform {
namespace {

using Environment = std::map<std::string, std::string, std::less<>>;

// A name missing from the map yields nullopt while one mapped to "" yields an empty string, so the
// cases can tell unset from empty.
std::vector<std::string> from(const Environment& environment) {
  return preferred_languages([&](std::string_view name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) {
      return std::nullopt;
    }
    return found->second;
  });
}

struct Case {
  const char* name;
  Environment environment;
  std::vector<std::string> expected;
};

TEST(PreferredLanguagesTest, ReadsTheLocaleEnvironmentInOrder) {
  // LANGUAGE entries come first, then the one locale picked from the other variables:
  // "fr_CA:nl::de" with LANG pt_PT.UTF-8 gives fr-CA, nl, de, pt-PT, the empty item dropped.
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"LANG only", {{"LANG", "en_US.UTF-8"}}, {"en-US"}},
      {"LANGUAGE list before the locale",
       {{"LANGUAGE", "fr_CA:nl::de"}, {"LANG", "pt_PT.UTF-8"}},
       {"fr-CA", "nl", "de", "pt-PT"}},
      {"LC_ALL wins over LC_MESSAGES and LANG",
       {{"LC_ALL", "ja_JP.eucJP"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}},
       {"ja-JP"}},
      {"LC_MESSAGES wins over LANG", {{"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, {"de-DE"}},
      {"an empty LC_ALL is unset", {{"LC_ALL", ""}, {"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
      {"modifier and codeset stripped",
       {{"LANGUAGE", "sr_RS@latin:ca_ES.UTF-8@valencia"}},
       {"sr-RS", "ca-ES"}},
      {"neutral locales give nothing",
       {{"LANGUAGE", "C:POSIX:C.UTF-8:zh_TW"}, {"LC_ALL", "C.UTF-8"}, {"LANG", "fr_FR"}},
       {"zh-TW"}},
      {"a neutral LC_ALL still hides LANG", {{"LC_ALL", "POSIX"}, {"LANG", "fr_FR"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from(c.environment), c.expected);
  }
}

TEST(PreferredLanguagesTest, NoArgumentFormReadsTheProcessEnvironment) {
  ASSERT_EQ(setenv("LANGUAGE", "es_419:it", 1), 0);
  // LC_ALL outranks LC_MESSAGES and LANG, so whatever the machine sets there cannot change the
  // expected list.
  ASSERT_EQ(setenv("LC_ALL", "de_AT.UTF-8", 1), 0);
  EXPECT_EQ(preferred_languages(), (std::vector<std::string>{"es-419", "it", "de-AT"}));
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
}

}  // namespace
}  // namespace quorvine::platform
