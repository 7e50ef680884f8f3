// The first-run language form and the settings view's language select.

import type { Api } from "./invoke";
import { loadCatalogs } from "./i18n/catalogs";
import type { Localizer } from "./i18n/localizer";
import { LANGUAGES, systemLocale, type Locale } from "./i18n/registry";

export function asLocale(value: unknown): Locale | null {
  if (!value || typeof value !== "object") return null;
  const { preference, language, formatLocale, selectionPending } = value as Record<string, unknown>;
  if (typeof preference !== "string" || typeof language !== "string" || typeof formatLocale !== "string") return null;
  return { preference, language, formatLocale, selectionPending: selectionPending === true };
}

// Makes a locale from the application active, its catalog fetched first; false when the page
// cannot use it.
async function activate(localizer: Localizer, value: unknown): Promise<boolean> {
  const locale = asLocale(value);
  if (!locale) return false;
  await loadCatalogs(localizer.translator, locale.language);
  try {
    localizer.setLocale(locale);
    localizer.fromApplication = true;
    return true;
  } catch {
    return false;
  }
}

// The language of the browser's preferences, by the rules of the "system" preference, for when the
// application cannot be asked; left alone once the application has given its own. A catalog that
// cannot be fetched leaves the page in Chinese.
export async function useBrowserLanguage(doc: Document, localizer: Localizer): Promise<void> {
  const locale = systemLocale(doc.defaultView?.navigator.languages ?? []);
  await loadCatalogs(localizer.translator, locale.language);
  if (localizer.fromApplication) return;
  try {
    localizer.setLocale(locale);
  } catch {
    // Nothing to show it in but the sources.
  }
}

function languageOptions(doc: Document, localizer: Localizer, select: HTMLSelectElement): void {
  select.replaceChildren();
  for (const language of LANGUAGES) {
    const option = doc.createElement("option");
    option.value = language.id;
    option.lang = language.id;
    option.dir = language.direction;
    option.textContent = language.name;
    select.append(option);
  }
  const system = doc.createElement("option");
  system.value = "system";
  localizer.setKeyed(system, "language-system", "跟随系统");
  select.append(system);
}

// `localeRead` is called once the language read has settled, before the language is made active.
export async function runLanguageFlow(doc: Document, api: Api, localizer: Localizer, showApp: () => void, localeRead: () => void = () => undefined): Promise<void> {
  let locale: Locale | null = null;
  try {
    locale = asLocale(await api.appLocale());
  } catch {
    locale = null;
  }
  localeRead();
  // The reads that were waiting for this answer go out before the work of making the language
  // active, which keeps the page's thread busy for a while.
  await new Promise((resolve) => setTimeout(resolve));
  const activated = locale ? activate(localizer, locale) : Promise.resolve(false);
  if (!locale || !(await activated)) {
    await useBrowserLanguage(doc, localizer);
    showApp();
    return;
  }
  if (!locale.selectionPending) {
    showApp();
    return;
  }
  const form = doc.getElementById("language-setup") as HTMLFormElement;
  const select = form.querySelector("select")!;
  const button = form.querySelector("button")!;
  const error = form.querySelector<HTMLElement>(".language-setup-error")!;
  languageOptions(doc, localizer, select);
  localizer.setKeyed(form.querySelector("h1")!, "language-heading", "界面语言");
  localizer.setKeyed(button, "language-continue", "继续");
  select.value = locale.language;
  form.hidden = false;
  select.focus();
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (button.disabled) return;
    button.disabled = true;
    select.disabled = true;
    error.hidden = true;
    api.setAppLocale({ preference: select.value }).then(
      async (chosen) => {
        if (!(await activate(localizer, chosen))) throw new Error("Invalid application locale");
        form.hidden = true;
        showApp();
      },
    ).catch(() => {
      localizer.setKeyed(error, "language-save-error", "未能保存语言，请重试。");
      error.hidden = false;
    }).finally(() => {
      button.disabled = false;
      select.disabled = false;
    });
  });
}

// The settings view's select: saved at once; a failure puts the previous choice back (the
// active locale's preference is only replaced by a saved one).
export interface SettingsLanguageHooks {
  busy(busy: boolean): void;
  saved(locale: Locale): void;
}

export function bindSettingsLanguage(doc: Document, api: Api, localizer: Localizer, hooks: SettingsLanguageHooks): void {
  doc.addEventListener("change", (event) => {
    const select = event.target;
    if (!(select instanceof HTMLSelectElement) || select.id !== "settings-language") return;
    const status = doc.getElementById("settings-language-status");
    const hadFocus = doc.activeElement === select;
    const chosenValue = select.value;
    hooks.busy(true);
    api.setAppLocale({ preference: chosenValue }).then(
      async (chosen) => {
        if (!(await activate(localizer, chosen))) throw new Error("Invalid application locale");
        hooks.saved(localizer.locale);
        if (status) {
          localizer.setKeyed(status, "language-description", "选择后立即切换并自动保存。");
          status.hidden = false;
        }
      },
    ).catch(() => {
      if (status) {
        localizer.setKeyed(status, "language-save-error", "未能保存语言，请重试。");
        status.hidden = false;
      }
    }).finally(() => {
      hooks.busy(false);
      const current = doc.getElementById("settings-language") as HTMLSelectElement | null;
      if (current) current.value = localizer.locale.preference;
      if (hadFocus) current?.focus();
    });
  });
}
