#pragma once
// The interface languages: the registry, the message catalogs, the active language and the
// lookups through which native surfaces translate the application's Chinese source texts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/fluent.hpp"
#include "store/record.hpp"

namespace quorvine::i18n {

// The preference that follows the operating system's languages.
inline constexpr std::string_view kSystemPreference = "system";
// The language the source texts are written in, and the one an unknown preference resolves to.
inline constexpr std::string_view kSourceLanguage = "zh-Hans";
// The language of the "system" preference when none of the system's languages is supported.
inline constexpr std::string_view kSystemDefaultLanguage = "en";

// One registry entry as the application holds it (the page also reads the entry's "name").
struct Language {
  std::string id;
  std::string format;     // default format locale, a BCP 47 tag
  std::string direction;  // "ltr" or "rtl"

  friend bool operator==(const Language&, const Language&) = default;
};

inline auto record_table(record::Tag<Language>) {
  return record::table<Language>("Language", record::required("id", &Language::id),
                                 record::required("direction", &Language::direction),
                                 record::required("format", &Language::format));
}

// The active interface language as the application and the page see it.
struct Locale {
  std::string preference;     // "system", or the id of the resolved language
  std::string language;       // always a registry id
  std::string format_locale;  // BCP 47 tag for numbers, dates and times
  bool selection_pending = false;

  friend bool operator==(const Locale&, const Locale&) = default;
};

inline auto record_table(record::Tag<Locale>) {
  return record::table<Locale>("Locale", record::required("preference", &Locale::preference),
                               record::required("language", &Locale::language),
                               record::required("formatLocale", &Locale::format_locale),
                               record::required("selectionPending", &Locale::selection_pending));
}

// The registry of supported languages in the order of the language choice, parsed once from its
// built-in JSON on first use.
class Registry {
 public:
  const std::vector<Language>& entries() const;
  std::vector<Language>::const_iterator begin() const { return entries().begin(); }
  std::vector<Language>::const_iterator end() const { return entries().end(); }
  std::size_t size() const { return entries().size(); }
  // The entry with exactly this id, or null.
  const Language* find(std::string_view id) const;
  // The built-in JSON text: one object per line with "id", "name", "direction" and "format".
  static std::string_view json();
};

inline constexpr Registry LANGUAGES{};

// The process-wide active language behind a reader-writer lock. It holds the resolution of
// "zh-Hans" until something is activated.
class ActiveLocale {
 public:
  Locale read() const;
  void replace(Locale locale) const;
};

inline constexpr ActiveLocale ACTIVE{};

// Where a language's catalog text comes from; nothing when the language has none.
using CatalogSource = std::function<std::optional<std::string_view>(std::string_view id)>;

// The process-wide Fluent bundles by language id, behind a reader-writer lock, each built from
// its catalog on first use and kept for the rest of the process.
class Catalogs {
 public:
  // The value of `key` formatted with the first candidate language that has the message and
  // formats it without error. Holds the write lock throughout, as it may build bundles.
  std::optional<std::string> format(const std::vector<std::string_view>& candidates,
                                    std::string_view key, const fluent::Arguments& arguments) const;
  // True when the bundle of `id` has been built.
  bool holds(std::string_view id) const;
  // Takes catalogs from `source` (the built-in ones when empty) and forgets every bundle.
  void replace_source_for_test(CatalogSource source) const;
};

inline constexpr Catalogs CATALOGS{};

// The catalog text built into the application for a language id ("zh-Hans" -> locales/zh-Hans.ftl).
std::optional<std::string_view> builtin_catalog(std::string_view id);

// Resolves a preference: "system" consults the operating system's preferred languages.
Locale resolve_preference(std::string_view preference);

// Resolves a preference against the requested language tags, which only "system" uses.
Locale resolve(std::string_view preference, const std::vector<std::string>& requested);

// The registry language of one tag ("_" accepted for "-"), with its format locale: the tag's
// canonical form when it names a region, the registry's default otherwise.
std::optional<Language> match_requested(std::string_view tag);

// True for "system" and for the exact id of a registry language.
bool valid_preference(std::string_view preference);

// True when the active language is written right to left.
bool right_to_left();

// Makes `locale` the active language and hands it back.
Locale activate(Locale locale);

// A copy of the active language.
Locale active();

// The source text in the active language, or the source unchanged.
std::string text(std::string_view source);

// The languages a text of `language` is looked up in, in order: itself, then "en", then
// "zh-Hans", each once.
std::vector<std::string_view> lookup_order(std::string_view language);

// The catalog value of `key` formatted in the active language, falling back to "en" and then
// "zh-Hans"; nothing when no catalog formats it.
std::optional<std::string> message(std::string_view key, const fluent::Arguments& arguments = {});

}  // namespace quorvine::i18n
