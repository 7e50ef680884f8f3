// A catalog parsed once when the page is built: plain messages as id -> text, every other entry in
// Fluent's own parsed form, so that the page makes its bundle and its index without parsing Fluent.

import { FluentResource, type Message } from "@fluent/bundle";

export interface CompiledCatalog {
  plain: Record<string, string>;
  parsed: Message[];
}

// A catalog as the page receives it: Fluent text (fetched), or compiled (in the script).
export type CatalogSource = string | CompiledCatalog;

// Null when the text has an entry Fluent cannot read: the page refuses such a catalog.
export function compileCatalog(text: string): CompiledCatalog | null {
  const resource = new FluentResource(text);
  const plain: Record<string, string> = {};
  const parsed: Message[] = [];
  const ids = new Set<string>();
  for (const entry of resource.body) {
    if (ids.has(entry.id)) return null;
    ids.add(entry.id);
    if (typeof entry.value === "string" && Object.keys(entry.attributes).length === 0 && !entry.id.startsWith("-")) {
      plain[entry.id] = entry.value;
    } else {
      parsed.push(entry);
    }
  }
  return { plain, parsed };
}

// The entries of a catalog, in the form a bundle takes.
export function catalogBody(source: CatalogSource): Message[] {
  if (typeof source === "string") return new FluentResource(source).body;
  const body: Message[] = Object.entries(source.plain).map(([id, value]) => ({ id, value, attributes: {} }));
  return body.concat(source.parsed);
}
