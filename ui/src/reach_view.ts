// What the page shows when the application cannot be reached or refuses it: one panel over
// everything, in the active language, saying what happened and how to open the page again.

import type { Reach } from "./bridge";
import { loadCatalogs } from "./i18n/catalogs";
import type { Localizer } from "./i18n/localizer";
import { LANGUAGES, SOURCE_LANGUAGE, type Language } from "./i18n/registry";

export const REACH_TEXTS: Record<Exclude<Reach, "connected">, [string, string]> = {
  unreachable: [
    "无法连接 Quorvine",
    "Quorvine 已退出或已重新启动，此页面无法再连接到它。请重新打开 Quorvine，然后从菜单栏图标选择“显示主窗口”。",
  ],
  refused: [
    "此页面未获授权",
    "Quorvine 拒绝了此页面的请求：页面地址中的凭据缺失或已失效。请从 Quorvine 菜单栏图标选择“显示主窗口”重新打开。",
  ],
};

// The registry language closest to the browser's preferences (the application, which would say,
// is not answering).
export function browserLanguage(preferred: readonly string[]): Language {
  for (const tag of preferred) {
    const lower = tag.toLowerCase();
    const exact = LANGUAGES.find((language) => language.id.toLowerCase() === lower);
    if (exact) return exact;
    if (lower.startsWith("zh")) {
      return LANGUAGES.find((language) => language.id === (/hant|tw|hk|mo/.test(lower) ? "zh-Hant" : SOURCE_LANGUAGE))!;
    }
    const base = LANGUAGES.find((language) => language.id.split("-")[0] === lower.split("-")[0]);
    if (base) return base;
  }
  return LANGUAGES.find((language) => language.id === SOURCE_LANGUAGE)!;
}

export class ReachPanel {
  private localeFromBrowser = false;

  constructor(
    private readonly doc: Document,
    private readonly localizer: Localizer,
    private readonly element: HTMLElement,
  ) {}

  show(reach: Reach): void {
    this.doc.documentElement.dataset.reach = reach;
    if (reach === "connected") {
      this.element.hidden = true;
      return;
    }
    const [title, description] = REACH_TEXTS[reach];
    const heading = this.doc.createElement("h1");
    const body = this.doc.createElement("p");
    this.localizer.setText(heading, title);
    this.localizer.setText(body, description);
    this.element.replaceChildren(heading, body);
    this.element.hidden = false;
    if (reach === "refused") {
      // Nothing else of the page is shown, and no other language can be asked for.
      this.doc.getElementById("app")!.hidden = true;
      this.doc.getElementById("language-setup")!.hidden = true;
      void this.useBrowserLanguage();
    }
  }

  private async useBrowserLanguage(): Promise<void> {
    if (this.localeFromBrowser) return;
    this.localeFromBrowser = true;
    const language = browserLanguage(this.doc.defaultView?.navigator.languages ?? []);
    await loadCatalogs(this.localizer.translator, language.id);
    try {
      this.localizer.setLocale({ preference: language.id, language: language.id, formatLocale: language.format });
    } catch {
      // The catalog could not be fetched: the panel stays in Chinese.
    }
  }
}
