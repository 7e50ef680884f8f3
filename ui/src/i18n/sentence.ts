// Sentences of the page that hold outside data (names, hosts, kernel texts) or counts: the whole
// sentence is one catalog message with arguments, and each argument is rendered isolated, so that
// a name can neither turn the page's words around it nor pass for them.

import { FluentNumber } from "@fluent/bundle";
import { escapeHtml, Markup } from "../escape";
import type { Translator } from "./translator";
import { CHAIN_SOURCE } from "./source_index";
import { Fixed, formatNumber } from "./numbers";

export { Fixed };

let translator: Translator | null = null;

// The page's translator, set once at boot.
export function useTranslator(active: Translator): void {
  translator = active;
  formattedCache.clear();
}

const MARK = "\ue000";
const PLACEABLE = /\{ \$(\w+) \}/g;

// A sentence is formatted with marks in place of its arguments, so its form depends only on the
// source, the argument names, the plural category of each count and the catalogs: each is
// formatted once per translator revision.
const formattedCache = new Map<string, string>();
const CACHE_LIMIT = 2048;

// A count that chooses its sentence's variant by its plural category and is written as its mark.
class MarkedNumber extends FluentNumber {
  constructor(
    value: number,
    private readonly mark: string,
    digits: number | null,
  ) {
    super(value, digits === null ? {} : { minimumFractionDigits: digits, maximumFractionDigits: digits });
  }

  toString(): string {
    return this.mark;
  }
}

const pluralRules = new Map<string, Intl.PluralRules>();
function pluralCategory(value: number, digits: number | null): string {
  const language = translator?.active ?? "zh-Hans";
  const key = `${language}\u0000${digits ?? ""}`;
  let rules = pluralRules.get(key);
  if (!rules) pluralRules.set(key, (rules = new Intl.PluralRules(language, digits === null ? {} : { minimumFractionDigits: digits, maximumFractionDigits: digits })));
  return rules.select(value);
}

// A number argument's value and decimals (none given: as many as it has).
function numeric(value: unknown): { value: number; digits: number | null } | null {
  if (typeof value === "number") return { value, digits: null };
  return value instanceof Fixed ? { value: value.value, digits: value.digits } : null;
}

// A number as the page's format locale writes it.
function written(value: number, digits: number | null): string {
  return formatNumber(value, translator?.formatLocale ?? "zh-CN", digits);
}

// A number of the page's own outside a sentence (a multiplier, a size), as the page's format
// locale writes it, with `digits` decimals when given.
export function localNumber(value: number, digits: number | null = null): string {
  return written(value, digits);
}

function formatMarked(source: string, args: Record<string, unknown>): string {
  const names = Object.keys(args);
  const counts = names.map((name) => {
    const number = numeric(args[name]);
    return number ? pluralCategory(number.value, number.digits) : "";
  }).join(",");
  const key = `${translator?.revision ?? -1}\u0000${source}\u0000${names.join(",")}\u0000${counts}`;
  const hit = formattedCache.get(key);
  if (hit !== undefined) return hit;
  const marks: Record<string, string> = {};
  const marked: Record<string, string | MarkedNumber> = {};
  for (const name of names) {
    marks[name] = `${MARK}${name}${MARK}`;
    const number = numeric(args[name]);
    marked[name] = number ? new MarkedNumber(number.value, marks[name], number.digits) : marks[name];
  }
  const formatted = (translator?.formatSource(source, marked) ?? source.replace(PLACEABLE, (_all, name: string) => marks[name] ?? "")).replace(/[\u2068\u2069]/g, "");
  if (formattedCache.size >= CACHE_LIMIT) formattedCache.clear();
  formattedCache.set(key, formatted);
  return formatted;
}

// `source` is the Chinese message exactly as in the zh-Hans catalog, `{ $p1 }` standing for each
// argument. A string argument is outside data (isolated and marked); a number (written in the
// page's format locale, Fixed with its decimals) or Markup is the page's own.
export function say(source: string, args: Record<string, string | number | Fixed | Markup>): Markup {
  const parts = formatMarked(source, args).split(MARK);
  let out = "";
  parts.forEach((part, i) => {
    if (i % 2 === 0) {
      out += escapeHtml(part);
      return;
    }
    const value = args[part];
    // An empty comment ends a Markup argument's text node, so that a text translated on its own
    // (t()) does not run on into the sentence's next words and miss its catalog entry.
    const number = numeric(value);
    if (value instanceof Markup) out += `${value.html}<!---->`;
    else if (number) out += escapeHtml(written(number.value, number.digits));
    else out += outside(value ?? "").html;
  });
  return new Markup(out);
}

// A sentence for an attribute (a tooltip), as plain text in the active language: each argument is
// a text of the page's own, translated on its own (a name inside it stays isolated by its message).
export function sayText(source: string, args: Record<string, string>): string {
  return formatMarked(source, args)
    .split(MARK)
    .map((part, i) => (i % 2 === 0 ? part : (translator?.translate(args[part] ?? "") ?? args[part] ?? "")))
    .join("");
}

// A text the application sent, which is one of its own texts (shown in the active language) or
// carries a server's or kernel's message (shown as it came): isolated for direction either way.
export function received(value: unknown): Markup {
  return new Markup(`<bdi data-received><!--i18n:-->${escapeHtml(value)}</bdi>`);
}

// Outside data where no element may stand (the text of an option): isolated by the same marks the
// catalogs' formatting puts around an argument, so that the page's words beside it keep their order.
export function isolated(value: unknown): Markup {
  return new Markup(`\u2068${escapeHtml(value)}\u2069`);
}

// The page's arrow between two steps of a route, written by the catalogs in the page's direction.
export { CHAIN_SOURCE };

// A route of outside names (groups, then the node): each name isolated on its own, the page's
// arrows between them outside the names.
export function chain(names: readonly string[]): Markup {
  const [first, ...rest] = names;
  return rest.reduce((joined, name) => say(CHAIN_SOURCE, { p1: joined, p2: name }), outside(first ?? ""));
}

// Outside data on its own: isolated for direction, and marked as not the page's words.
export function outside(value: unknown): Markup {
  return new Markup(`<bdi data-outside>${escapeHtml(value)}</bdi>`);
}

// Two sentences one after the other, as the language runs them on: with nothing between them in
// Chinese and Japanese, with a space where sentences are spaced.
export const SENTENCE_RUN_SOURCE = "{ $p1 }{ $p2 }";

// Sentences of the page's own (each already ending as its language ends one), run on as the
// active language runs sentences on.
export function sentences(parts: readonly Markup[]): Markup {
  const [first, ...rest] = parts;
  return rest.reduce((joined, part) => say(SENTENCE_RUN_SOURCE, { p1: joined, p2: part }), first ?? new Markup(""));
}
