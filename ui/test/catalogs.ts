// The eleven catalogs, the application's own files, all at once as the tests need them.
import ar from "../../locales/ar.ftl";
import de from "../../locales/de.ftl";
import en from "../../locales/en.ftl";
import es from "../../locales/es.ftl";
import fr from "../../locales/fr.ftl";
import ja from "../../locales/ja.ftl";
import ko from "../../locales/ko.ftl";
import ptBR from "../../locales/pt-BR.ftl";
import ru from "../../locales/ru.ftl";
import zhHans from "../../locales/zh-Hans.ftl";
import zhHant from "../../locales/zh-Hant.ftl";
import type { CatalogSource } from "../src/i18n/compiled_catalog";

// The tests import every catalog as text (vitest.config.ts).
function text(source: CatalogSource): string {
  if (typeof source !== "string") throw new Error("a catalog imported compiled");
  return source;
}

export const CATALOGS: Readonly<Record<string, string>> = {
  "zh-Hans": text(zhHans),
  "zh-Hant": text(zhHant),
  en: text(en),
  ja: text(ja),
  ko: text(ko),
  de: text(de),
  fr: text(fr),
  es: text(es),
  "pt-BR": text(ptBR),
  ru: text(ru),
  ar: text(ar),
};
