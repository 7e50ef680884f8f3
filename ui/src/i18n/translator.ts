// Translation of the page's Chinese texts: the key of a text is found through an index built from
// the zh-Hans catalog (exact texts, then patterns for texts with variables), and the message is
// formatted in the active language, falling back to English and then to the Chinese source.

import { FluentBundle, FluentNumber, type FluentResource, type FluentVariable, type Message } from "@fluent/bundle";
import { catalogBody, type CatalogSource, type LanguageCatalog } from "./compiled_catalog";
import { INNER_TEXTS } from "./inner_texts";
import { CHAIN_SOURCE } from "./sentence";
import { languageById, SOURCE_LANGUAGE } from "./registry";

export type Arguments = Record<string, FluentVariable>;

interface Pattern {
  key: string;
  regex: RegExp;
  specificity: number;
  // The literal text the pattern starts and ends with: most texts are ruled out by them before
  // the regex runs.
  prefix: string;
  suffix: string;
}

const CACHE_LIMIT = 2048;
// Where a language's missing messages come from.
export const FALLBACK_LANGUAGE = "en";
// No page message is this long: a longer text is outside data (a log line, a crafted name), and
// is neither cached nor tried against the patterns, whose lazy groups backtrack on such input.
const LONG_TEXT = 1500;
const HAN = /[\u3400-\u9fff]/;
// The application joins a list of its texts (each source's failure, say) with this separator; the
// catalogs' message of that shape joins the translated pieces in the active language.
const LIST_SEPARATOR = "；";
const LIST_SOURCE = `{ $p1 }${LIST_SEPARATOR}{ $p2 }`;
const JOINTS = new Set([LIST_SOURCE, CHAIN_SOURCE]);

export function hasHan(text: string): boolean {
  return HAN.test(text);
}

export class Translator {
  private readonly bundles = new Map<string, FluentBundle | null>();
  private exact: Map<string, string> | null = null;
  private patterns: Pattern[] = [];
  private readonly cache = new Map<string, string>();
  private sources: Map<string, string> | null = null;
  // Key -> the variables that hold another application text (INNER_TEXTS).
  private inner: Map<string, ReadonlySet<string>> | null = null;
  active = SOURCE_LANGUAGE;
  // Raised whenever what a text translates to may change (a language made active, a catalog added).
  revision = 0;

  private readonly resources: Record<string, CatalogSource>;
  // The sources as another language's file carried them, while the source catalog itself is not
  // loaded.
  private carriedSources: CatalogSource | undefined;

  constructor(resources: Readonly<Record<string, CatalogSource>>) {
    this.resources = { ...resources };
  }

  hasResource(id: string): boolean {
    return this.resources[id] !== undefined;
  }

  // A catalog that arrived later (the page fetches each when it is needed).
  addResource(id: string, text: CatalogSource): void {
    if (this.resources[id] === text) return;
    const hadSources = this.sourceCatalog() !== undefined;
    this.resources[id] = text;
    this.revision += 1;
    this.bundles.delete(id);
    if (id === this.active) this.cache.clear();
    if (id === SOURCE_LANGUAGE && !hadSources) this.sourcesArrived();
  }

  // A language's file: its messages, and the sources it carries when they are not here yet.
  addLanguage(id: string, catalog: LanguageCatalog): void {
    if (catalog.sources && this.sourceCatalog() === undefined) {
      this.carriedSources = catalog.sources;
      this.revision += 1;
      this.sourcesArrived();
    }
    this.addResource(id, catalog.messages);
  }

  // The index and the lookups made without the sources are made again from them.
  private sourcesArrived(): void {
    this.exact = null;
    this.patterns = [];
    this.sources = null;
    this.inner = null;
    this.cache.clear();
  }

  private sourceCatalog(): CatalogSource | undefined {
    return this.resources[SOURCE_LANGUAGE] ?? this.carriedSources;
  }

  // The bundle of a language, built once; a resource with any error gives no bundle.
  bundle(id: string): FluentBundle | null {
    if (!this.bundles.has(id)) this.bundles.set(id, this.build(id));
    return this.bundles.get(id)!;
  }

  private build(id: string): FluentBundle | null {
    const source = this.resources[id];
    if (source === undefined) return null;
    const bundle = new FluentBundle(id);
    // A bundle takes any resource's body; a compiled catalog is not parsed again.
    const errors = bundle.addResource({ body: catalogBody(source) } as FluentResource);
    return errors.length ? null : bundle;
  }

  // Chinese is always usable: its texts are the page's own, shown as written.
  setActive(id: string): void {
    if (!languageById(id) || (id !== SOURCE_LANGUAGE && !this.bundle(id))) throw new Error("Invalid application locale");
    if (id !== this.active) this.cache.clear();
    this.active = id;
    this.revision += 1;
  }

  // Builds ahead what translating into a language takes (its bundle, the fallback's, the index),
  // so that the page can do it while it waits for the network rather than when it is shown.
  prepare(id: string): void {
    if (id === SOURCE_LANGUAGE || !languageById(id)) return;
    this.bundle(id);
    this.bundle(FALLBACK_LANGUAGE);
    this.buildIndex();
    this.sourceKeys();
  }

  // A message given by its Chinese source (with `{ $p1 }` for each argument), formatted in the
  // active language; null when the zh-Hans catalog has no such message.
  formatSource(source: string, args: Arguments): string | null {
    const key = this.sourceKeys()?.get(source);
    return key === undefined ? null : this.formatByKey(key, args);
  }

  // Source text -> key, made once the sources are there.
  private sourceKeys(): Map<string, string> | null {
    if (!this.sources) {
      if (this.sourceCatalog() === undefined) return null;
      this.sources = new Map();
      const { plain, parsed } = this.sourceMessages();
      for (const [id, text] of plain) this.sources.set(text, id);
      for (const message of parsed) {
        const text = sourceText(message);
        if (text !== null) this.sources.set(text, message.id);
      }
    }
    return this.sources;
  }

  private innerVariables(key: string): ReadonlySet<string> | undefined {
    if (!this.inner) {
      const sources = this.sourceKeys();
      if (!sources) return undefined;
      this.inner = new Map();
      for (const [source, names] of Object.entries(INNER_TEXTS)) {
        const found = sources.get(source);
        if (found !== undefined) this.inner.set(found, new Set(names));
      }
    }
    return this.inner.get(key);
  }

  formatByKey(key: string, given?: Arguments): string | null {
    const args = this.innerTexts(key, given);
    for (const id of new Set([this.active, FALLBACK_LANGUAGE, SOURCE_LANGUAGE])) {
      const bundle = this.bundle(id);
      const message = bundle?.getMessage(key);
      if (!bundle || !message?.value) continue;
      const errors: Error[] = [];
      const text = bundle.formatPattern(message.value, args ?? null, errors);
      if (!errors.length) return text;
    }
    return null;
  }

  translate(text: string, key?: string): string {
    if (this.active === SOURCE_LANGUAGE || !text.trim()) return text;
    const trimmed = text.trim();
    if (key === undefined && !hasHan(trimmed)) return text;
    const cacheable = key === undefined && text.length < LONG_TEXT;
    if (cacheable) {
      const hit = this.cache.get(text);
      if (hit !== undefined) return hit;
    }
    let translated = key === undefined ? this.translateList(trimmed) : null;
    if (translated === null) {
      const found = this.find(trimmed, key);
      if (found) translated = this.formatByKey(found.key, found.args);
    }
    let result = text;
    if (translated !== null) {
      const start = text.indexOf(trimmed);
      result = text.slice(0, start) + translated + text.slice(start + trimmed.length);
    }
    if (cacheable) {
      if (this.cache.size >= CACHE_LIMIT) this.cache.clear();
      this.cache.set(text, result);
    }
    return result;
  }

  // The arguments with each inner text shown in the active language: translated on its own when
  // the catalogs know it, and left as it came when they do not (a kernel's or server's message).
  private innerTexts(key: string, args?: Arguments): Arguments | undefined {
    const names = args && this.active !== SOURCE_LANGUAGE ? this.innerVariables(key) : undefined;
    if (!args || !names) return args;
    const out: Arguments = { ...args };
    for (const [name, value] of Object.entries(args)) {
      // A captured text is shorter than the sentence it came from: the recursion ends.
      if (names.has(name) && typeof value === "string") {
        // A sentence formatted before (in Chinese, say) holds the inner text between its marks.
        const bare = unisolated(value);
        const translated = this.translate(bare);
        out[name] = translated === bare ? value : translated;
      }
    }
    return out;
  }

  // A list of the application's texts joined by its separator, each piece one the catalogs know
  // (or outside data without Han characters): translated piece by piece. Tried before the patterns,
  // whose last variable would otherwise take the rest of the list as one untranslated argument.
  // Null when the text is not such a list.
  private translateList(text: string): string | null {
    if (!text.includes(LIST_SEPARATOR) || text.length >= LONG_TEXT) return null;
    this.buildIndex();
    const listKey = this.sourceKeys()?.get(LIST_SOURCE);
    if (listKey === undefined || this.exact!.has(text)) return null;
    const pieces = text.split(LIST_SEPARATOR).map((piece) => piece.trim());
    if (pieces.some((piece) => !piece || (hasHan(piece) && !this.find(piece)))) return null;
    return pieces
      .map((piece) => this.translate(piece))
      .reduce((joined, piece) => this.formatByKey(listKey, { p1: joined, p2: piece }) ?? `${joined}${LIST_SEPARATOR}${piece}`);
  }

  private find(text: string, key?: string): { key: string; args?: Arguments } | null {
    this.buildIndex();
    if (key !== undefined) {
      const pattern = this.patterns.find((candidate) => candidate.key === key);
      if (!pattern) return { key };
      const args = this.match(pattern, text);
      return args ? { key, args } : null;
    }
    const exact = this.exact!.get(text);
    if (exact) return { key: exact };
    for (const pattern of this.patterns) {
      if (!text.startsWith(pattern.prefix) || !text.endsWith(pattern.suffix)) continue;
      const args = this.match(pattern, text);
      if (args) return { key: pattern.key, args };
    }
    return null;
  }

  private match(pattern: Pattern, text: string): Arguments | null {
    if (text.length >= LONG_TEXT) return null;
    const groups = pattern.regex.exec(text)?.groups;
    if (!groups) return null;
    const args: Arguments = {};
    for (const [name, value] of Object.entries(groups)) {
      // A captured number is passed as a number, so that plural selection works on it, and is
      // written as the page wrote it.
      args[name] = value !== "" && /^-?\d+(\.\d+)?$/.test(value) ? new WrittenNumber(Number(value), value) : value;
    }
    return args;
  }

  // The page's messages of the source catalog: those with a plain text value as id -> text
  // (most of them, read straight from a compiled catalog), the others in Fluent's parsed form.
  private sourceMessages(): { plain: [string, string][]; parsed: Message[] } {
    const source = this.sourceCatalog();
    if (source === undefined) return { plain: [], parsed: [] };
    const page = (id: string) => id.startsWith("ui-");
    const messages = typeof source === "string" ? catalogBody(source) : source.parsed;
    const plain = typeof source === "string" ? [] : Object.entries(source.plain).filter(([id]) => page(id));
    return { plain, parsed: messages.filter((message) => page(message.id)) };
  }

  // Built once, on the first translation into another language.
  private buildIndex(): void {
    if (this.exact) return;
    this.exact = new Map();
    // Without the sources the index stays empty, and is built again when they arrive.
    const { plain, parsed } = this.sourceMessages();
    for (const [id, text] of plain) this.exact.set(text, id);
    for (const message of parsed) {
      if (message.value === null) continue;
      const value = message.value;
      // A joint alone would match any text with its separator: lists are split above, and routes
      // are the page's own, joined by name.
      if (JOINTS.has(sourceText(message) ?? "")) continue;
      if (typeof value === "string") {
        this.exact.set(value, message.id);
        continue;
      }
      let regex = "";
      let literal = "";
      let specificity = 0;
      let variables = 0;
      let prefix: string | null = null;
      const seen = new Set<string>();
      for (const element of value) {
        const fixed = typeof element === "string" ? element : element.type === "str" ? element.value : null;
        if (fixed === null && prefix === null) prefix = literal;
        if (typeof element === "string") {
          regex += escapeRegex(element);
          literal += element;
          specificity += element.length;
        } else if (element.type === "var") {
          // A variable used twice must match the same text both times.
          regex += seen.has(element.name) ? `\\k<${element.name}>` : `(?<${element.name}>[\\s\\S]*?)`;
          seen.add(element.name);
          variables++;
        } else if (element.type === "str") {
          regex += escapeRegex(element.value);
          literal += element.value;
          specificity += element.value.length;
        } else {
          regex += "[\\s\\S]*?";
        }
      }
      if (variables === 0) {
        this.exact.set(literal, message.id);
        continue;
      }
      if (specificity === 0) continue;
      let suffix = "";
      for (let index = value.length - 1; index >= 0; index--) {
        const element = value[index]!;
        const fixed = typeof element === "string" ? element : element.type === "str" ? element.value : null;
        if (fixed === null) break;
        suffix = fixed + suffix;
      }
      try {
        this.patterns.push({ key: message.id, regex: new RegExp(`^${regex}$`, "u"), specificity, prefix: prefix ?? "", suffix });
      } catch {
        // A variable name that cannot name a group: the message is only reachable by its key.
      }
    }
    this.patterns.sort((a, b) => b.specificity - a.specificity);
  }
}

// A number taken from a text: it chooses a variant by its value and keeps its own digits (no
// number format is made for it).
class WrittenNumber extends FluentNumber {
  constructor(
    value: number,
    private readonly written: string,
  ) {
    super(value);
  }

  toString(): string {
    return this.written;
  }
}

// The source text of a message as the page writes it: literal text with `{ $name }` for each
// variable; null for a message with any other placeable.
function sourceText(message: Message): string | null {
  const value = message.value;
  if (value === null) return null;
  if (typeof value === "string") return value;
  let text = "";
  for (const element of value) {
    if (typeof element === "string") text += element;
    else if (element.type === "var") text += `{ $${element.name} }`;
    else return null;
  }
  return text;
}

// The text inside one pair of isolation marks around all of it; the text itself otherwise.
function unisolated(text: string): string {
  if (!text.startsWith("\u2068") || !text.endsWith("\u2069")) return text;
  let depth = 0;
  for (let index = 0; index < text.length; index++) {
    if (text[index] === "\u2068") depth++;
    else if (text[index] === "\u2069") depth--;
    // The first mark closes before the end: the marks belong to two separate parts.
    if (depth === 0 && index < text.length - 1) return text;
  }
  return text.slice(1, -1);
}

function escapeRegex(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}
