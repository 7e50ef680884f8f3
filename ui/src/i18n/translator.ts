// Translation of the page's Chinese texts: the key of a text is found through an index built from
// the zh-Hans catalog (exact texts, then patterns for texts with variables), and the message is
// formatted in the active language, falling back to English and then to the Chinese source.

import { FluentBundle, type FluentResource, type FluentVariable } from "@fluent/bundle";
import { catalogBody, sourceIndexOf, type CatalogSource, type LanguageCatalog } from "./compiled_catalog";
import { INNER_TEXTS, NAME_LISTS } from "./inner_texts";
import { NameList, splitNames, WrittenNumber } from "./numbers";
import { LIST_SEPARATOR, LIST_SOURCE, SENTENCE_SEPARATOR, SENTENCES_SOURCE, type PatternEntry, type SourceIndex } from "./source_index";
import { languageById, SOURCE_LANGUAGE } from "./registry";

export type Arguments = Record<string, FluentVariable>;

const CACHE_LIMIT = 2048;
// Where a language's missing messages come from.
export const FALLBACK_LANGUAGE = "en";
// No page message is this long: a longer text is outside data (a log line, a crafted name), and
// is neither cached nor tried against the patterns, whose lazy groups backtrack on such input.
const LONG_TEXT = 1500;
const HAN = /[\u3400-\u9fff]/;

export function hasHan(text: string): boolean {
  return HAN.test(text);
}

export class Translator {
  private readonly bundles = new Map<string, FluentBundle | null>();
  private readonly cache = new Map<string, string>();
  private index: SourceIndex | null = null;
  // Each pattern's expression, compiled when a text first gets past its prefix and suffix: most
  // patterns never meet one.
  private readonly expressions = new Map<PatternEntry, RegExp | null>();
  // Key -> the variables that hold another application text (INNER_TEXTS), and those that hold
  // a list of names (NAME_LISTS).
  private inner: Map<string, ReadonlySet<string>> | null = null;
  private nameLists: Map<string, ReadonlySet<string>> | null = null;
  active = SOURCE_LANGUAGE;
  // The locale numbers and lists are written in: the active locale's format locale.
  formatLocale = languageById(SOURCE_LANGUAGE)!.format;
  // Raised whenever what a text translates to may change (a language made active, a catalog added).
  revision = 0;

  private readonly resources: Record<string, CatalogSource>;
  // The index of the sources as another language's file carried it, while the source catalog
  // itself is not loaded.
  private carriedSources: SourceIndex | undefined;

  constructor(resources: Readonly<Record<string, CatalogSource>>) {
    this.resources = { ...resources };
  }

  hasResource(id: string): boolean {
    return this.resources[id] !== undefined;
  }

  // A catalog that arrived later (the page fetches each when it is needed).
  addResource(id: string, text: CatalogSource): void {
    if (this.resources[id] === text) return;
    const hadSources = this.hasSources();
    this.resources[id] = text;
    this.revision += 1;
    this.bundles.delete(id);
    if (id === this.active) this.cache.clear();
    if (id === SOURCE_LANGUAGE && !hadSources) this.sourcesArrived();
  }

  // A language's file: its messages, and the sources it carries when they are not here yet.
  addLanguage(id: string, catalog: LanguageCatalog): void {
    if (catalog.sources && !this.hasSources()) {
      this.carriedSources = catalog.sources;
      this.revision += 1;
      this.sourcesArrived();
    }
    this.addResource(id, catalog.messages);
  }

  // The index and the lookups made without the sources are made again from them.
  private sourcesArrived(): void {
    this.index = null;
    this.expressions.clear();
    this.inner = null;
    this.nameLists = null;
    this.cache.clear();
  }

  private hasSources(): boolean {
    return this.resources[SOURCE_LANGUAGE] !== undefined || this.carriedSources !== undefined;
  }

  // The index of the sources: as carried, or made from the source catalog once it is here.
  private sourceIndex(): SourceIndex | null {
    if (!this.index) {
      const source = this.resources[SOURCE_LANGUAGE];
      this.index = source !== undefined ? sourceIndexOf(source) : (this.carriedSources ?? null);
    }
    return this.index;
  }

  // The key of a text the sources hold as a whole message.
  private exactKey(text: string): string | undefined {
    const texts = this.sourceIndex()?.texts;
    return texts && Object.hasOwn(texts, text) ? texts[text] : undefined;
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
    // A bundle takes any resource's body; a compiled catalog is not parsed again, and its plain
    // texts are read straight from it (formatByKey) rather than copied into the bundle.
    const body = typeof source === "string" ? catalogBody(source) : source.parsed;
    const errors = bundle.addResource({ body } as FluentResource);
    return errors.length ? null : bundle;
  }

  // A compiled catalog's plain text of a message, read only once its language's bundle is usable.
  private plainText(id: string, key: string): string | undefined {
    const source = this.resources[id];
    if (typeof source !== "object" || !Object.hasOwn(source.plain, key)) return undefined;
    return source.plain[key];
  }

  // Chinese is always usable: its texts are the page's own, shown as written. Numbers and lists
  // are written in `formatLocale`, the language's own format by default.
  setActive(id: string, formatLocale?: string): void {
    const language = languageById(id);
    if (!language || (id !== SOURCE_LANGUAGE && !this.bundle(id))) throw new Error("Invalid application locale");
    const format = formatLocale || language.format;
    if (id !== this.active || format !== this.formatLocale) this.cache.clear();
    this.active = id;
    this.formatLocale = format;
    this.revision += 1;
  }

  // Builds ahead what translating into a language takes (its bundle, the fallback's, the index),
  // so that the page can do it while it waits for the network rather than when it is shown.
  prepare(id: string): void {
    if (id === SOURCE_LANGUAGE || !languageById(id)) return;
    this.bundle(id);
    this.bundle(FALLBACK_LANGUAGE);
    this.sourceIndex();
  }

  // A message given by its Chinese source (with `{ $p1 }` for each argument), formatted in the
  // active language; null when the zh-Hans catalog has no such message.
  formatSource(source: string, args: Arguments): string | null {
    const key = this.sourceKey(source);
    return key === undefined ? null : this.formatByKey(key, args);
  }

  // The key of a source text (with `{ $name }` for each variable); none before the sources are here.
  private sourceKey(source: string): string | undefined {
    const index = this.sourceIndex();
    if (!index) return undefined;
    if (Object.hasOwn(index.sources, source)) return index.sources[source];
    return Object.hasOwn(index.texts, source) ? index.texts[source] : undefined;
  }

  private innerVariables(key: string): ReadonlySet<string> | undefined {
    if (!this.inner) {
      if (!this.sourceIndex()) return undefined;
      this.inner = this.variablesByKey(INNER_TEXTS);
    }
    return this.inner.get(key);
  }

  private listVariables(key: string): ReadonlySet<string> | undefined {
    if (!this.nameLists) {
      if (!this.sourceIndex()) return undefined;
      this.nameLists = this.variablesByKey(NAME_LISTS);
    }
    return this.nameLists.get(key);
  }

  // A registry by Chinese source as one by key.
  private variablesByKey(registry: Readonly<Record<string, readonly string[]>>): Map<string, ReadonlySet<string>> {
    const byKey = new Map<string, ReadonlySet<string>>();
    for (const [source, names] of Object.entries(registry)) {
      const found = this.sourceKey(source);
      if (found !== undefined) byKey.set(found, new Set(names));
    }
    return byKey;
  }

  formatByKey(key: string, given?: Arguments): string | null {
    const args = this.innerTexts(key, given);
    for (const id of new Set([this.active, FALLBACK_LANGUAGE, SOURCE_LANGUAGE])) {
      const bundle = this.bundle(id);
      const plain = bundle ? this.plainText(id, key) : undefined;
      if (plain !== undefined) return plain;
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
    let translated = key === undefined ? (this.translateList(trimmed) ?? this.translateSentences(trimmed)) : null;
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
    const listKey = this.sourceKey(LIST_SOURCE);
    if (listKey === undefined || this.exactKey(text) !== undefined) return null;
    const pieces = text.split(LIST_SEPARATOR).map((piece) => piece.trim());
    if (pieces.some((piece) => !piece || (hasHan(piece) && !this.find(piece)))) return null;
    return pieces
      .map((piece) => this.translate(piece))
      .reduce((joined, piece) => this.formatByKey(listKey, { p1: joined, p2: piece }) ?? `${joined}${LIST_SEPARATOR}${piece}`);
  }

  // A text of the catalogs followed by another one after the sentence separator (an error's title
  // and its description, as the page shows a refusal): translated sentence by sentence, so that
  // neither is taken for the argument of a pattern that happens to fit the whole. Null when the
  // text is not such a pair.
  private translateSentences(text: string): string | null {
    if (!text.includes(SENTENCE_SEPARATOR) || text.length >= LONG_TEXT) return null;
    const joint = this.sourceKey(SENTENCES_SOURCE);
    if (joint === undefined || this.exactKey(text) !== undefined) return null;
    for (let at = text.indexOf(SENTENCE_SEPARATOR); at > 0; at = text.indexOf(SENTENCE_SEPARATOR, at + 1)) {
      const first = text.slice(0, at).trim();
      const rest = text.slice(at + SENTENCE_SEPARATOR.length).trim();
      if (!rest || this.exactKey(first) === undefined || !this.find(rest)) continue;
      return this.formatByKey(joint, { p1: this.translate(first), p2: this.translate(rest) });
    }
    return null;
  }

  private find(text: string, key?: string): { key: string; args?: Arguments } | null {
    const patterns = this.sourceIndex()?.patterns ?? [];
    if (key !== undefined) {
      const pattern = patterns.find((candidate) => candidate[0] === key);
      if (!pattern) return { key };
      const args = this.match(pattern, text);
      return args ? { key, args } : null;
    }
    const exact = this.exactKey(text);
    if (exact) return { key: exact };
    for (const pattern of patterns) {
      if (!text.startsWith(pattern[2]) || !text.endsWith(pattern[3])) continue;
      const args = this.match(pattern, text);
      if (args) return { key: pattern[0], args };
    }
    return null;
  }

  private match(pattern: PatternEntry, text: string): Arguments | null {
    if (text.length >= LONG_TEXT) return null;
    let expression = this.expressions.get(pattern);
    if (expression === undefined) {
      try {
        expression = new RegExp(pattern[1], "u");
      } catch {
        // Not an expression (a damaged catalog): the pattern matches nothing.
        expression = null;
      }
      this.expressions.set(pattern, expression);
    }
    const groups = expression?.exec(text)?.groups;
    if (!groups) return null;
    const lists = this.listVariables(pattern[0]);
    const args: Arguments = {};
    for (const [name, value] of Object.entries(groups)) {
      // A captured number is passed as a number, so that plural selection works on it, and is
      // written as the format locale writes it; a list of names is written as its list, and
      // counted for the words that agree with it.
      if (lists?.has(name)) args[name] = new NameList(splitNames(value), this.formatLocale);
      else args[name] = value !== "" && /^-?\d+(\.\d+)?$/.test(value) ? new WrittenNumber(value, this.formatLocale) : value;
    }
    return args;
  }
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
