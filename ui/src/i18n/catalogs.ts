// The catalogs of the page: each language is one file of data, fetched from the bridge when that
// language is needed (the served one by the page's first script), so that the page's script
// carries none of them and the first render waits for one alone: its messages are complete (the
// build filled in what a translation lacks) and it carries the index of the Chinese sources every
// lookup starts from.

import type { CompiledCatalog, LanguageCatalog } from "./compiled_catalog";
import type { SourceIndex } from "./source_index";
import { languageById } from "./registry";
import { takeStarted } from "../started";
import type { Translator } from "./translator";

// The served language's catalog as the page's first script started reading it; taken once.
function startedRead(id: string): Promise<unknown> | null {
  if (typeof window === "undefined") return null;
  const started = takeStarted("catalog");
  return started?.id === id ? started.catalog : null;
}

async function readCatalog(id: string): Promise<unknown> {
  const address = new URL(`locales/${encodeURIComponent(id)}.json`, document.baseURI).href;
  const response = await fetch(address);
  if (!response.ok) throw new Error(`catalog ${id}: HTTP ${response.status}`);
  return response.json();
}

export async function fetchCatalog(id: string): Promise<LanguageCatalog> {
  // A read the first script started that failed is made again.
  const catalog: unknown = await (startedRead(id)?.catch(() => readCatalog(id)) ?? readCatalog(id));
  if (!isLanguageCatalog(catalog)) throw new Error(`catalog ${id}: not a compiled catalog`);
  return catalog;
}

function isCompiled(value: unknown): value is CompiledCatalog {
  if (!value || typeof value !== "object") return false;
  const { plain, parsed } = value as Record<string, unknown>;
  return !!plain && typeof plain === "object" && Array.isArray(parsed);
}

function isSourceIndex(value: unknown): value is SourceIndex {
  if (!value || typeof value !== "object") return false;
  const { texts, patterns, sources } = value as Record<string, unknown>;
  const record = (field: unknown) => !!field && typeof field === "object" && !Array.isArray(field);
  return record(texts) && record(sources) && Array.isArray(patterns) &&
    patterns.every((pattern) => Array.isArray(pattern) && pattern.length === 4 && pattern.every((part) => typeof part === "string"));
}

function isLanguageCatalog(value: unknown): value is LanguageCatalog {
  if (!value || typeof value !== "object") return false;
  const { messages, sources } = value as Record<string, unknown>;
  return isCompiled(messages) && (sources === undefined || isSourceIndex(sources));
}

// The loads on their way, per translator and language: a second caller waits for the same one.
const loading = new WeakMap<Translator, Map<string, Promise<void>>>();

// Makes a language ready to use from its one file; a file that cannot be fetched leaves the
// language missing, so that it is refused when made active (and fetched again when next asked).
export function loadCatalogs(
  translator: Translator,
  id: string,
  fetchCatalogOf: (id: string) => Promise<LanguageCatalog> = fetchCatalog,
): Promise<void> {
  if (!languageById(id) || translator.hasResource(id)) return Promise.resolve();
  let pending = loading.get(translator);
  if (!pending) loading.set(translator, (pending = new Map()));
  const running = pending.get(id);
  if (running) return running;
  const load = fetchCatalogOf(id).then(
    (catalog) => translator.addLanguage(id, catalog),
    () => undefined,
  ).finally(() => pending.delete(id));
  pending.set(id, load);
  return load;
}
