// The index a Chinese text's key is found in, made from the source catalog: whole texts, patterns
// for texts with variables, and the source texts (with `{ $name }` for each variable) the page's
// sentences are formatted by. The build makes it once for every language's file; the page makes it
// only from a source catalog it loaded itself.

import type { Message } from "@fluent/bundle";

// The application joins a list of its texts (each source's failure, say) with this separator; the
// catalogs' message of that shape joins the translated pieces in the active language.
export const LIST_SEPARATOR = "；";
export const LIST_SOURCE = `{ $p1 }${LIST_SEPARATOR}{ $p2 }`;
// The joint of a route's names.
export const CHAIN_SOURCE = "{ $p1 } → { $p2 }";
// An error's title and its description, one after the other as the page shows them.
export const SENTENCE_SEPARATOR = "。";
export const SENTENCES_SOURCE = `{ $p1 }${SENTENCE_SEPARATOR}{ $p2 }`;
const JOINTS = new Set([LIST_SOURCE, CHAIN_SOURCE, SENTENCES_SOURCE]);
const GROUP_NAME = /^[A-Za-z_$][\w$]*$/;

// A message with variables as a pattern: its key, its regular expression's source (one named group
// per variable), and the literal text it starts and ends with, which rule most texts out before the
// expression runs.
export type PatternEntry = [key: string, source: string, prefix: string, suffix: string];

export interface SourceIndex {
  // Text -> key of the messages matched as a whole.
  texts: Record<string, string>;
  // Most specific (longest literal text) first.
  patterns: PatternEntry[];
  // Source text -> key of the messages that are not a plain text.
  sources: Record<string, string>;
}

// The page's own messages: every lookup of a text is among them.
export function isPageMessage(id: string): boolean {
  return id.startsWith("ui-");
}

// The source text of a message as the page writes it: literal text with `{ $name }` for each
// variable; null for a message with any other placeable.
export function sourceText(message: Message): string | null {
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

function escapeRegex(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// The index of the page's messages of a source catalog: its plain texts (id -> text) and its other
// messages in Fluent's parsed form.
// A key made from its text's hash; the other keys are named for a meaning of their own.
const HASHED_KEY = /^ui-[0-9a-f]{14}$/;

// A text found by its own key: a message named for another meaning of the same words (a state
// that reads like a verb) is reached only by its name.
function claim(index: Record<string, string>, text: string, id: string): void {
  if (index[text] === undefined || HASHED_KEY.test(id)) index[text] = id;
}

export function makeSourceIndex(plain: Readonly<Record<string, string>>, parsed: readonly Message[]): SourceIndex {
  const texts: Record<string, string> = {};
  const sources: Record<string, string> = {};
  const patterns: { entry: PatternEntry; specificity: number }[] = [];
  for (const [id, text] of Object.entries(plain)) if (isPageMessage(id)) claim(texts, text, id);
  for (const message of parsed) {
    if (!isPageMessage(message.id) || message.value === null) continue;
    const value = message.value;
    const source = sourceText(message);
    if (source !== null) claim(sources, source, message.id);
    // A joint alone would match any text with its separator: lists are split piece by piece, and
    // routes are the page's own, joined by name.
    if (JOINTS.has(source ?? "")) continue;
    if (typeof value === "string") {
      claim(texts, value, message.id);
      continue;
    }
    let regex = "";
    let literal = "";
    let specificity = 0;
    let prefix: string | null = null;
    const seen = new Set<string>();
    for (const element of value) {
      const fixed = typeof element === "string" ? element : element.type === "str" ? element.value : null;
      if (fixed === null && prefix === null) prefix = literal;
      if (fixed !== null) {
        regex += escapeRegex(fixed);
        literal += fixed;
        specificity += fixed.length;
      } else if (typeof element !== "string" && element.type === "var") {
        // A variable used twice must match the same text both times.
        regex += seen.has(element.name) ? `\\k<${element.name}>` : `(?<${element.name}>[\\s\\S]*?)`;
        seen.add(element.name);
      } else {
        regex += "[\\s\\S]*?";
      }
    }
    if (seen.size === 0) {
      claim(texts, literal, message.id);
      continue;
    }
    if (specificity === 0) continue;
    // A variable name that cannot name a group: the message is only reachable by its key.
    if (![...seen].every((name) => GROUP_NAME.test(name))) continue;
    let suffix = "";
    for (let index = value.length - 1; index >= 0; index--) {
      const element = value[index]!;
      const fixed = typeof element === "string" ? element : element.type === "str" ? element.value : null;
      if (fixed === null) break;
      suffix = fixed + suffix;
    }
    patterns.push({ entry: [message.id, `^${regex}$`, prefix ?? "", suffix], specificity });
  }
  patterns.sort((a, b) => b.specificity - a.specificity);
  return { texts, patterns: patterns.map((pattern) => pattern.entry), sources };
}
