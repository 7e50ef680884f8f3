// The catalogs of the page: each language, the Chinese sources included, is a module of its
// compiled catalog, loaded from the bridge when it is needed, so that the first script carries
// none of them. Every other language needs the Chinese sources too: they are the index every
// translation starts from.

import type { CatalogSource, CompiledCatalog } from "./compiled_catalog";
import { languageById, SOURCE_LANGUAGE } from "./registry";
import { FALLBACK_LANGUAGE, type Translator } from "./translator";

export async function fetchCatalog(id: string): Promise<CatalogSource> {
  // A computed address: the bundler leaves the module to be loaded from the bridge.
  const address = new URL(`locales/${encodeURIComponent(id)}.js`, document.baseURI).href;
  const compiled = ((await import(/* @vite-ignore */ address)) as { default?: unknown }).default;
  if (!isCompiled(compiled)) throw new Error(`catalog ${id}: not a compiled catalog`);
  return compiled;
}

function isCompiled(value: unknown): value is CompiledCatalog {
  if (!value || typeof value !== "object") return false;
  const { plain, parsed } = value as Record<string, unknown>;
  return !!plain && typeof plain === "object" && Array.isArray(parsed);
}

// Makes a language, the fallback and the sources ready to use, fetched side by side; a catalog
// that cannot be fetched stays missing, so that the language is refused when made active.
export async function loadCatalogs(
  translator: Translator,
  id: string,
  fetchText: (id: string) => Promise<CatalogSource> = fetchCatalog,
): Promise<void> {
  // Chinese needs no fallback: its texts are the sources.
  const wanted = [...new Set(id === SOURCE_LANGUAGE ? [id] : [id, FALLBACK_LANGUAGE, SOURCE_LANGUAGE])].filter((each) => languageById(each) && !translator.hasResource(each));
  await Promise.allSettled(wanted.map(async (each) => translator.addResource(each, await fetchText(each))));
}
