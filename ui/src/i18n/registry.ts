// The eleven languages of the page, the same as the application's.

export interface Language {
  id: string;
  name: string;
  direction: "ltr" | "rtl";
  format: string;
}

export const LANGUAGES: readonly Language[] = [
  { id: "zh-Hans", name: "简体中文", direction: "ltr", format: "zh-CN" },
  { id: "zh-Hant", name: "繁體中文", direction: "ltr", format: "zh-TW" },
  { id: "en", name: "English", direction: "ltr", format: "en" },
  { id: "ja", name: "日本語", direction: "ltr", format: "ja-JP" },
  { id: "ko", name: "한국어", direction: "ltr", format: "ko-KR" },
  { id: "de", name: "Deutsch", direction: "ltr", format: "de-DE" },
  { id: "fr", name: "Français", direction: "ltr", format: "fr-FR" },
  { id: "es", name: "Español", direction: "ltr", format: "es" },
  { id: "pt-BR", name: "Português (Brasil)", direction: "ltr", format: "pt-BR" },
  { id: "ru", name: "Русский", direction: "ltr", format: "ru-RU" },
  { id: "ar", name: "العربية", direction: "rtl", format: "ar" },
];

export const SOURCE_LANGUAGE = "zh-Hans";

export function languageById(id: string): Language | undefined {
  return LANGUAGES.find((language) => language.id === id);
}

export interface Locale {
  preference: string;
  language: string;
  formatLocale: string;
  selectionPending?: boolean;
}

export const DEFAULT_LOCALE: Locale = { preference: "zh-Hans", language: "zh-Hans", formatLocale: "zh-CN" };
// The language of the "system" preference when none of the user's languages is in the registry.
const SYSTEM_FALLBACK = "en";

// The registry language of one language tag, by the application's own rules for the system's
// preferred languages: Chinese by script or region, every Portuguese as pt-BR, otherwise the
// language subtag. The format locale is the tag's when it names a region, else the registry's.
export function matchRequested(tag: string): { language: Language; formatLocale: string } | null {
  let parsed: Intl.Locale;
  try {
    parsed = new Intl.Locale(tag.replace(/_/g, "-"));
  } catch {
    return null;
  }
  let id: string | null = parsed.language;
  if (parsed.language === "zh") {
    if (parsed.script) id = parsed.script === "Hant" ? "zh-Hant" : parsed.script === "Hans" ? "zh-Hans" : null;
    else id = ["TW", "HK", "MO"].includes(parsed.region ?? "") ? "zh-Hant" : "zh-Hans";
  } else if (parsed.language === "pt") {
    id = "pt-BR";
  }
  const language = id ? languageById(id) : undefined;
  if (!language) return null;
  return { language, formatLocale: parsed.region ? parsed.baseName : language.format };
}

// The locale the "system" preference gives for these tags (a browser's languages, when the
// application cannot be asked).
export function systemLocale(tags: readonly string[]): Locale {
  for (const tag of tags) {
    const found = matchRequested(tag);
    if (found) return { preference: "system", language: found.language.id, formatLocale: found.formatLocale };
  }
  const fallback = languageById(SYSTEM_FALLBACK)!;
  return { preference: "system", language: fallback.id, formatLocale: fallback.format };
}

// The language the application served the page in (the HTML's language tag); the source
// language when it names none of the registry's.
export function servedLanguage(doc: Document): string {
  const served = doc.querySelector('meta[name="quorvine-language"]')?.getAttribute("content") ?? "";
  return languageById(served) ? served : SOURCE_LANGUAGE;
}
