// The catalogs of the page: the Chinese sources are in the script (they are the index every
// translation starts from); every other language is fetched from the bridge when it is chosen.

import zhHans from "../../../locales/zh-Hans.ftl";
import type { CatalogSource } from "./compiled_catalog";
import { languageById, SOURCE_LANGUAGE } from "./registry";
import type { Translator } from "./translator";

export const SOURCE_CATALOGS: Readonly<Record<string, CatalogSource>> = { [SOURCE_LANGUAGE]: zhHans };

// The fallback every language's missing messages come from.
const FALLBACK_LANGUAGE = "en";

export async function fetchCatalog(id: string): Promise<string> {
  const response = await fetch(`locales/${encodeURIComponent(id)}.ftl`);
  if (!response.ok) throw new Error(`catalog ${id}: ${response.status}`);
  return response.text();
}

// Makes a language and the fallback ready to use; a catalog that cannot be fetched stays missing,
// so that the language is refused when made active.
export async function loadCatalogs(
  translator: Translator,
  id: string,
  fetchText: (id: string) => Promise<string> = fetchCatalog,
): Promise<void> {
  // Chinese needs no fallback: its texts are the sources.
  const wanted = [...new Set(id === SOURCE_LANGUAGE ? [id] : [id, FALLBACK_LANGUAGE])].filter((each) => languageById(each) && !translator.hasResource(each));
  await Promise.allSettled(wanted.map(async (each) => translator.addResource(each, await fetchText(each))));
}
