/*
 * Keeps the application's active language and looks up texts in it. A preference goes through
 * `resolve`, which maps language tags to registry entries, and `activate` stores the outcome;
 * `text` and `message` read it back and ask the catalogs for the first candidate language that can
 * format the key. Two function-local states hold the shared data, each behind its own lock: the
 * active locale, and the bundles with their source. The active locale is copied out before the
 * catalogs are locked.
 */
#include "store/i18n.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/language_tag.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "platform/preferred_languages.hpp"

namespace quorvine::i18n {
namespace {

// Byte-identical to the page's copy; the page also shows "name" in its language choice.
constexpr std::string_view kRegistryJson = R"json([
{"id": "zh-Hans", "name": "简体中文", "direction": "ltr", "format": "zh-CN"},
{"id": "zh-Hant", "name": "繁體中文", "direction": "ltr", "format": "zh-TW"},
{"id": "en", "name": "English", "direction": "ltr", "format": "en"},
{"id": "ja", "name": "日本語", "direction": "ltr", "format": "ja-JP"},
{"id": "ko", "name": "한국어", "direction": "ltr", "format": "ko-KR"},
{"id": "de", "name": "Deutsch", "direction": "ltr", "format": "de-DE"},
{"id": "fr", "name": "Français", "direction": "ltr", "format": "fr-FR"},
{"id": "es", "name": "Español", "direction": "ltr", "format": "es"},
{"id": "pt-BR", "name": "Português (Brasil)", "direction": "ltr", "format": "pt-BR"},
{"id": "ru", "name": "Русский", "direction": "ltr", "format": "ru-RU"},
{"id": "ar", "name": "العربية", "direction": "rtl", "format": "ar"}
]
)json";

constexpr std::string_view kRightToLeft = "rtl";
// Tried after the active language, before the source language.
constexpr std::string_view kFallbackLanguage = "en";
// A text's key is this prefix and the first `kTextKeyDigits` hex digits of its hash, 17 characters
// in all. Catalog ids have to be made the same way, so changing either constant orphans them.
constexpr std::string_view kTextKeyPrefix = "ui-";
constexpr std::size_t kTextKeyDigits = 14;

constexpr std::string_view kChinese = "zh";
constexpr std::string_view kTraditionalScript = "Hant";
constexpr std::string_view kSimplifiedScript = "Hans";
constexpr std::string_view kTraditionalChinese = "zh-Hant";
// Consulted only when a Chinese tag names no script.
constexpr std::array<std::string_view, 3> kTraditionalRegions = {"TW", "HK", "MO"};
constexpr std::string_view kPortuguese = "pt";
constexpr std::string_view kBrazilianPortuguese = "pt-BR";

struct ActiveState {
  std::shared_mutex lock;
  // Runs inside the first call of `active_state`, so `resolve` must not read ACTIVE: that would
  // enter the static's initialisation again.
  Locale locale = resolve(kSourceLanguage, {});
};

ActiveState& active_state() {
  static ActiveState state;
  return state;
}

// The lock covers the source as well as the bundles, since bundles are only valid for the source
// they were built from.
struct CatalogState {
  std::shared_mutex lock;
  std::map<std::string, std::unique_ptr<fluent::Bundle>, std::less<>> bundles;
  CatalogSource source;  // empty: the built-in catalogs
};

CatalogState& catalog_state() {
  static CatalogState state;
  return state;
}

// The bundle of `id`, built from its catalog when first needed; null when the language has no
// catalog or its catalog does not load, so that the next call tries again.
const fluent::Bundle* bundle_of(CatalogState& state, std::string_view id) {
  // The caller must hold the lock exclusively, because a miss adds to the map. The source is
  // called under that lock and so must not call back into the catalogs.
  if (const auto built = state.bundles.find(id); built != state.bundles.end()) {
    return built->second.get();
  }
  const std::optional<std::string_view> catalog =
      state.source ? state.source(id) : builtin_catalog(id);
  if (!catalog) {
    return nullptr;
  }
  fluent::ParseResult parsed = fluent::parse(*catalog);
  // Stricter than the parser, which skips bad lines: one syntax error, or below one repeated id,
  // rejects the whole catalog, and lookups move on to the next language.
  if (!parsed.errors.empty()) {
    return nullptr;
  }
  auto locale = base::LanguageTag::parse(id);
  if (!locale.ok()) {
    return nullptr;
  }
  auto bundle = std::make_unique<fluent::Bundle>(std::move(locale).value());
  if (!bundle->add_resource(std::move(parsed.resource)).empty()) {
    return nullptr;
  }
  return state.bundles.emplace(std::string(id), std::move(bundle)).first->second.get();
}

// The registry id a parsed tag asks for; nothing for Chinese in a script other than Han.
std::optional<std::string> language_id(const base::LanguageTag& tag) {
  // The script outranks the region: "zh-Hans-HK" gives the source language although HK is in the
  // list, "zh-TW" gives "zh-Hant", and plain "zh" the source language. "zh-Latn" gives nothing.
  if (tag.language == kChinese) {
    if (tag.script == kTraditionalScript) {
      return std::string(kTraditionalChinese);
    }
    if (tag.script == kSimplifiedScript) {
      return std::string(kSourceLanguage);
    }
    if (!tag.script.empty()) {
      return std::nullopt;
    }
    const bool traditional = std::find(kTraditionalRegions.begin(), kTraditionalRegions.end(),
                                       tag.region) != kTraditionalRegions.end();
    return std::string(traditional ? kTraditionalChinese : kSourceLanguage);
  }
  // Every Portuguese tag, "pt-PT" included, goes to the one Portuguese entry.
  if (tag.language == kPortuguese) {
    return std::string(kBrazilianPortuguese);
  }
  // May name a language the registry lacks; `match_requested` looks it up and rejects it then.
  return tag.language;
}

// For ids that are known to be registered, as the result is dereferenced without a fallback.
const Language& registry_entry(std::string_view id) {
  const Language* entry = LANGUAGES.find(id);
  assert(entry != nullptr);
  return *entry;
}

}  // namespace

const std::vector<Language>& Registry::entries() const {
  // Parsed once, on first use, and never changed, so the pointers that `find` returns stay valid
  // while the program runs.
  static const std::vector<Language> languages = [] {
    auto parsed = record::parse<std::vector<Language>>(kRegistryJson);
    // The registry is a constant of the application; a test reads it.
    assert(parsed.ok());
    return parsed.ok() ? std::move(parsed).value() : std::vector<Language>{};
  }();
  return languages;
}

const Language* Registry::find(std::string_view id) const {
  const auto& languages = entries();
  const auto found = std::find_if(languages.begin(), languages.end(),
                                  [&](const Language& language) { return language.id == id; });
  return found == languages.end() ? nullptr : &*found;
}

std::string_view Registry::json() {
  return kRegistryJson;
}

Locale ActiveLocale::read() const {
  ActiveState& state = active_state();
  // Returns a copy, so the caller can go on using it after another thread replaces the locale.
  std::shared_lock lock(state.lock);
  return state.locale;
}

void ActiveLocale::replace(Locale locale) const {
  ActiveState& state = active_state();
  std::unique_lock lock(state.lock);
  state.locale = std::move(locale);
}

std::optional<std::string> Catalogs::format(const std::vector<std::string_view>& candidates,
                                            std::string_view key,
                                            const fluent::Arguments& arguments) const {
  CatalogState& state = catalog_state();
  // Exclusive even for a lookup, because `bundle_of` may build a bundle. It is held through
  // formatting, as `found` points into a bundle that a change of source would destroy.
  std::unique_lock lock(state.lock);
  for (const std::string_view id : candidates) {
    const fluent::Bundle* bundle = bundle_of(state, id);
    const fluent::Message* found = bundle == nullptr ? nullptr : bundle->message(key);
    if (found == nullptr) {
      continue;
    }
    fluent::Formatted formatted = bundle->format(found->value, arguments);
    // A message that formats with errors, for example for want of an argument, counts as missing,
    // and the next candidate is tried.
    if (formatted.errors.empty()) {
      return std::move(formatted.text);
    }
  }
  return std::nullopt;
}

// Tells whether the bundle has already been built; it does not load one.
bool Catalogs::holds(std::string_view id) const {
  CatalogState& state = catalog_state();
  std::shared_lock lock(state.lock);
  return state.bundles.find(id) != state.bundles.end();
}

void Catalogs::replace_source_for_test(CatalogSource source) const {
  CatalogState& state = catalog_state();
  std::unique_lock lock(state.lock);
  state.source = std::move(source);
  // Cleared under the same lock, so no bundle from the previous source can answer for the new one.
  state.bundles.clear();
}

Locale resolve_preference(std::string_view preference) {
  // The platform is asked only for the system preference; an explicit choice does not depend on
  // it.
  if (preference == kSystemPreference) {
    return resolve(preference, platform::preferred_languages());
  }
  return resolve(preference, {});
}

Locale resolve(std::string_view preference, const std::vector<std::string>& requested) {
  if (preference == kSystemPreference) {
    // The order of `requested` is the order of preference. With "it-IT" then "pt-PT", the first
    // has no registry entry and the second selects "pt-BR".
    for (const std::string& tag : requested) {
      if (auto matched = match_requested(tag)) {
        return {std::string(kSystemPreference), std::move(matched->id), std::move(matched->format),
                false};
      }
    }
    const Language& fallback = registry_entry(kSystemDefaultLanguage);
    return {std::string(kSystemPreference), fallback.id, fallback.format, false};
  }
  // An unknown or malformed preference falls back to the source language. The result carries the
  // registry id and not the text passed in, so "zh-TW" comes back as "zh-Hant".
  const Language chosen = match_requested(preference).value_or(registry_entry(kSourceLanguage));
  return {chosen.id, chosen.id, chosen.format, false};
}

std::optional<Language> match_requested(std::string_view tag) {
  std::string normalised(tag);
  std::replace(normalised.begin(), normalised.end(), '_', '-');
  const auto parsed = base::LanguageTag::parse(normalised);
  if (!parsed.ok()) {
    return std::nullopt;
  }
  const std::optional<std::string> id = language_id(*parsed);
  const Language* entry = id ? LANGUAGES.find(*id) : nullptr;
  if (entry == nullptr) {
    return std::nullopt;
  }
  Language matched = *entry;
  // A region in the tag overrides the entry's format: "de" keeps "de-DE", while "de-AT" selects
  // the same language but formats by its own tag.
  if (!parsed->region.empty()) {
    matched.format = parsed->to_string();
  }
  return matched;
}

// Narrower than `resolve`: only exact registry ids pass, so "de-AT" is refused here though it
// would resolve.
bool valid_preference(std::string_view preference) {
  return preference == kSystemPreference || LANGUAGES.find(preference) != nullptr;
}

bool right_to_left() {
  const Language* language = LANGUAGES.find(ACTIVE.read().language);
  return language != nullptr && language->direction == kRightToLeft;
}

Locale activate(Locale locale) {
  ACTIVE.replace(locale);
  return locale;
}

Locale active() {
  return ACTIVE.read();
}

std::string text(std::string_view source) {
  // The key comes from the trimmed text, so blanks around a source text do not change which
  // translation it finds. When none is found, the source is returned with its blanks.
  const std::string_view trimmed = base::utf8::trim(source);
  if (trimmed.empty() || ACTIVE.read().language == kSourceLanguage) {
    return std::string(source);
  }
  const std::string key =
      std::string(kTextKeyPrefix) + base::sha256_hex(trimmed).substr(0, kTextKeyDigits);
  return message(key).value_or(std::string(source));
}

// "de" gives "de", "en" and the source language; "en" gives just "en" and the source language, as
// a repeat would only fail again. The first view points into the caller's string.
std::vector<std::string_view> lookup_order(std::string_view language) {
  std::vector<std::string_view> order;
  for (const std::string_view id : {language, kFallbackLanguage, kSourceLanguage}) {
    if (std::ranges::find(order, id) == order.end()) {
      order.push_back(id);
    }
  }
  return order;
}

std::optional<std::string> message(std::string_view key, const fluent::Arguments& arguments) {
  // A local copy, because the views from `lookup_order` refer to it until `format` returns.
  const std::string language = ACTIVE.read().language;
  return CATALOGS.format(lookup_order(language), key, arguments);
}

}  // namespace quorvine::i18n
