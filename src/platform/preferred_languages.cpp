/*
 * Builds an ordered list of language tags from the locale environment: the entries of LANGUAGE
 * first, then the one message locale in force. Variables are read through a lookup function, and
 * the overload without arguments supplies the process environment. Repeated tags are kept, so
 * callers may see the same language twice.
 */
#include "platform/preferred_languages.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace quorvine::platform {
namespace {

constexpr std::string_view kLanguageList = "LANGUAGE";
constexpr char kListSeparator = ':';
// POSIX precedence for the message category: the first one set wins.
constexpr std::array<std::string_view, 3> kMessageLocaleVariables = {"LC_ALL", "LC_MESSAGES",
                                                                     "LANG"};
constexpr std::array<std::string_view, 2> kNeutralLocales = {"C", "POSIX"};

// "de_DE.UTF-8@euro" -> "de-DE"; the neutral locales and empty names -> nothing.
std::optional<std::string> language_of(std::string_view locale_name) {
  const std::size_t cut = locale_name.find_first_of(".@");
  const std::string_view name = locale_name.substr(0, cut);
  if (name.empty() ||
      std::find(kNeutralLocales.begin(), kNeutralLocales.end(), name) != kNeutralLocales.end()) {
    return std::nullopt;
  }
  std::string tag(name);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

void append_language(std::vector<std::string>& out, std::string_view locale_name) {
  if (auto tag = language_of(locale_name)) {
    out.push_back(std::move(*tag));
  }
}

}  // namespace

std::vector<std::string> preferred_languages(const EnvironmentLookup& lookup) {
  std::vector<std::string> languages;
  if (const auto list = lookup(kLanguageList)) {
    std::string_view rest = *list;
    // "de_DE:en" gives "de-DE" and then "en". Empty entries add nothing, and the last entry is
    // handled before the loop ends.
    while (true) {
      const std::size_t end = rest.find(kListSeparator);
      append_language(languages, rest.substr(0, end));
      if (end == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(end + 1);
    }
  }
  for (const std::string_view variable : kMessageLocaleVariables) {
    const auto value = lookup(variable);
    // An empty variable counts as unset, so the search goes on to the next one.
    if (value && !value->empty()) {
      append_language(languages, *value);
      // Stops even when the value gave no tag: LC_ALL=C hides LANG=de_DE.
      break;
    }
  }
  return languages;
}

std::vector<std::string> preferred_languages() {
  return preferred_languages([](std::string_view name) -> std::optional<std::string> {
    // The copy supplies the terminating null that getenv needs and a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  });
}

}  // namespace quorvine::platform
