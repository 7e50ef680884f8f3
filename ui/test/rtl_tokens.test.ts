// In a right-to-left language, a code token that starts with a neutral character (a wildcard
// domain, a file's extension) is drawn with that character at its other end unless the token is
// isolated (LRI or FSI … PDI) or led by a left-to-right mark.
import { describe, expect, it } from "vitest";
import { LANGUAGES } from "../src/i18n/registry";
import { CATALOGS } from "./catalogs";

const ISOLATED = /[\u2066\u2068][^\u2069]*\u2069/gu;
// "*.example.com", ".app": neutral characters, then Latin; not after a mark, a letter or a digit.
const LED_BY_NEUTRALS = /(?<![\u200e\p{L}\p{N}])[*.]+[A-Za-z][\w.*-]*/gu;

function unisolatedTokens(catalog: string): string[] {
  const found: string[] = [];
  for (const [, key, value] of catalog.matchAll(/^(\S+) = (.*)$/gm)) {
    const open = value!.replace(ISOLATED, "").replace(/\{ \$\w+ \}/g, "");
    for (const [token] of open.matchAll(LED_BY_NEUTRALS)) found.push(`${key}: ${token}`);
  }
  return found;
}

describe("code tokens in right-to-left catalogs", () => {
  it("are found by the scan where they are not isolated", () => {
    expect(unisolatedTokens("a = النمط *.example.com يطابق\nb = حزمة .app كاملة")).toEqual(["a: *.example.com", "b: .app"]);
    expect(unisolatedTokens("a = النمط \u2066*.example.com\u2069 يطابق\nb = حزمة \u200e.app كاملة\nc = v1.2.")).toEqual([]);
  });

  it("are isolated in every right-to-left language", () => {
    const rtl = LANGUAGES.filter((language) => language.direction === "rtl");
    expect(rtl.length).toBeGreaterThan(0);
    for (const language of rtl) expect(unisolatedTokens(CATALOGS[language.id]!), language.id).toEqual([]);
  });
});
