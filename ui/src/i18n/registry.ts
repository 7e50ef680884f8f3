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

// The language the application served the page in (the HTML's language tag); the source
// language when it names none of the registry's.
export function servedLanguage(doc: Document): string {
  const served = doc.querySelector('meta[name="quorvine-language"]')?.getAttribute("content") ?? "";
  return languageById(served) ? served : SOURCE_LANGUAGE;
}
