// A catalog parsed once when the page is built: plain messages as id -> text, every other entry in
// Fluent's own parsed form, so that the page makes its bundle and its index without parsing Fluent.

import { FluentResource, type Message } from "@fluent/bundle";
import { makeSourceIndex, type SourceIndex } from "./source_index";

export interface CompiledCatalog {
  plain: Record<string, string>;
  parsed: Message[];
}

// A catalog as the page receives it: Fluent text (the tests), or compiled (the build).
export type CatalogSource = string | CompiledCatalog;

// One language as the page fetches it, the only file it needs: its messages with every key of the
// sources (what a translation lacks filled in from the fallback language, then from the sources),
// and, for a language other than the sources', the index of the sources, which every lookup starts
// from.
export interface LanguageCatalog {
  messages: CompiledCatalog;
  sources?: SourceIndex;
}

// A message another one refers to: formatting the referring one needs it in the bundle.
function referencedIds(messages: readonly Message[]): Set<string> {
  const names = new Set<string>();
  const visit = (node: unknown): void => {
    if (Array.isArray(node)) {
      for (const item of node) visit(item);
    } else if (node && typeof node === "object") {
      const element = node as { type?: unknown; name?: unknown };
      if (element.type === "mesg" && typeof element.name === "string") names.add(element.name);
      for (const value of Object.values(node)) visit(value);
    }
  };
  visit(messages);
  return names;
}

// Plain messages are read straight from the catalog; the bundle gets the others, among them any
// plain one another message refers to.
function compileMessages(messages: readonly Message[]): CompiledCatalog {
  const referenced = referencedIds(messages);
  const plain: Record<string, string> = {};
  const parsed: Message[] = [];
  for (const entry of messages) {
    if (typeof entry.value === "string" && Object.keys(entry.attributes).length === 0 && !entry.id.startsWith("-") && !referenced.has(entry.id)) {
      plain[entry.id] = entry.value;
    } else {
      parsed.push(entry);
    }
  }
  return { plain, parsed };
}

// The entries of a Fluent text by id; null when one is defined twice.
function entries(text: string): Map<string, Message> | null {
  const byId = new Map<string, Message>();
  for (const entry of new FluentResource(text).body) {
    if (byId.has(entry.id)) return null;
    byId.set(entry.id, entry);
  }
  return byId;
}

// Null when the text defines an entry twice: the page refuses such a catalog.
export function compileCatalog(text: string): CompiledCatalog | null {
  const byId = entries(text);
  return byId ? compileMessages([...byId.values()]) : null;
}

type Element = Exclude<NonNullable<Message["value"]>, string>[number];

// The variables a message's value uses, a variant's chooser and its variants' included.
function variablesOf(value: Message["value"] | Element[], into = new Set<string>()): Set<string> {
  if (!value || typeof value === "string") return into;
  for (const element of value) {
    if (typeof element === "string") continue;
    if (element.type === "var") into.add(element.name);
    if (element.type === "select") {
      variablesOf([element.selector], into);
      for (const variant of element.variants) variablesOf(variant.value, into);
    }
  }
  return into;
}

// A translation stands in for its source when it has a value with the source's own variables;
// one that lacks the message, or would fail to format, gives way to the next language.
function usable(translation: Message | undefined, source: Message): translation is Message {
  if (!translation?.value) return false;
  const want = variablesOf(source.value);
  const have = variablesOf(translation.value);
  return want.size === have.size && [...want].every((name) => have.has(name));
}

// The file of one language from the Fluent texts of the sources, the fallback language and the
// language itself; null when any of them defines an entry twice.
export function compileLanguage(id: string, sourceId: string, fallbackId: string, texts: Readonly<Record<string, string>>): LanguageCatalog | null {
  const sources = entries(texts[sourceId] ?? "");
  if (!sources) return null;
  if (id === sourceId) return { messages: compileMessages([...sources.values()]) };
  const own = entries(texts[id] ?? "");
  const fallback = entries(texts[fallbackId] ?? "");
  if (!own || !fallback) return null;
  const filled = [...sources].map(([key, source]) => {
    const translation = own.get(key);
    if (usable(translation, source)) return translation;
    const fallen = fallback.get(key);
    return usable(fallen, source) ? fallen : source;
  });
  return { messages: compileMessages(filled), sources: sourceIndexOf(compileMessages([...sources.values()])) };
}

// The entries of a catalog, in the form a bundle takes.
export function catalogBody(source: CatalogSource): Message[] {
  if (typeof source === "string") return new FluentResource(source).body;
  const body: Message[] = Object.entries(source.plain).map(([id, value]) => ({ id, value, attributes: {} }));
  return body.concat(source.parsed);
}

// The index of a source catalog.
export function sourceIndexOf(source: CatalogSource): SourceIndex {
  const { plain, parsed } = compiledForm(source);
  return makeSourceIndex(plain, parsed);
}

// The same as a compiled catalog (a Fluent text is compiled here).
export function compiledForm(source: CatalogSource): CompiledCatalog {
  return typeof source === "string" ? compileMessages(catalogBody(source)) : source;
}
