// Numbers, plurals, lists and runs of sentences as each language writes them: the platform's Intl
// formatters choose the digits, the variant and the list's words, the catalogs say the rest.
import { FluentResource } from "@fluent/bundle";
import { describe, expect, it } from "vitest";
import { Translator } from "../src/i18n/translator";
import { Fixed, localNumber, say, sentences, useTranslator } from "../src/i18n/sentence";
import { languageById } from "../src/i18n/registry";
import { Markup } from "../src/escape";
import { sampleYaml, SAMPLE_NODE } from "../src/profiles_view";
import { freePlacement } from "../src/toast";
import { startupHelp } from "../src/settings_model";
import { CATALOGS } from "./catalogs";

const LANGUAGES = ["en", "de", "ar", "ja", "ru", "fr", "es", "pt-BR", "ko", "zh-Hant"];
const isolate = (text: string) => `\u2068${text}\u2069`;
// Markup as the page shows it: comments and tags gone, isolation kept.
const shown = (markup: Markup) => markup.html.replace(/<!--[^>]*-->/g, "").replace(/<[^>]+>/g, "");

function translator(id: string): Translator {
  const t = new Translator(CATALOGS);
  t.setActive(id);
  return t;
}

// With the page's translator set to `id` for the duration of `body`.
function inLanguage<T>(id: string, body: (t: Translator) => T): T {
  const t = translator(id);
  useTranslator(t);
  try {
    return body(t);
  } finally {
    useTranslator(translator("zh-Hans"));
  }
}

// A subscription download's failure as the application words it: its message, its path, its
// requests and seconds.
const PATH_FAILURE = (requests: number) => `订阅下载未完成 路径：直连；已请求 ${requests} 次，耗时 3 秒。`;
const CHANGED = (names: string) => `系统代理已变化，保留当前设置；${names} 仍指向已停止的核心（127.0.0.1:7890），请在系统设置中核对`;

describe("numbers in the application's sentences", () => {
  it("writes a decimal as the format locale does, and leaves ports, ids and leading zeros as they came", () => {
    const cases: [string, string, string][] = [
      ["en", "耗时 0.3 秒", `Took ${isolate("0.3")} s`],
      ["de", "耗时 0.3 秒", `Dauer ${isolate("0,3")} s`],
      ["ru", "耗时 12.0 秒", `Заняло ${isolate("12,0")} с`],
      ["ar", "耗时 12.5 秒", `استغرق ${isolate("12.5")} ث`],
    ];
    for (const [id, text, expected] of cases) expect(translator(id).translate(text), id).toBe(expected);
    for (const id of LANGUAGES) expect(translator(id).translate(CHANGED("Wi-Fi")), id).toContain(`127.0.0.1:${isolate("7890")}`);
    // Digits that are no amount keep their form.
    expect(translator("de").translate("耗时 007 秒")).toBe(`Dauer ${isolate("007")} s`);
  });

  it("chooses the plural variant by the count, as Intl.PluralRules names the count's category", () => {
    // "1 request", never "1 requests"; in Russian one, few and many.
    const expected: [string, number, string][] = [
      ["en", 1, `${isolate("1")} request,`],
      ["en", 2, `${isolate("2")} requests,`],
      ["de", 1, `${isolate("1")} Anfrage,`],
      ["de", 3, `${isolate("3")} Anfragen,`],
      ["ru", 1, `${isolate("1")} запрос,`],
      ["ru", 3, `${isolate("3")} запроса,`],
      ["ru", 5, `${isolate("5")} запросов,`],
      ["fr", 1, `${isolate("1")} requête,`],
      ["fr", 2, `${isolate("2")} requêtes,`],
    ];
    for (const [id, count, words] of expected) expect(translator(id).translate(PATH_FAILURE(count)), `${id} ${count}`).toContain(words);
    for (const id of LANGUAGES) {
      const one = translator(id).translate(PATH_FAILURE(1));
      if (!["ja", "zh-Hant"].includes(id)) expect(one, id).not.toMatch(/[\u3400-\u9fff]/);
    }
  });

  it("writes the page's own scores and multipliers in the format locale, with their decimals", () => {
    const scores: [string, string][] = [
      ["en", "37.5 points"],
      ["de", "37,5 Punkte"],
      ["ru", "37,5 балла"],
      ["ar", "النقاط: 37.5"],
      ["ja", "37.5 点"],
    ];
    for (const [id, expected] of scores) {
      expect(inLanguage(id, () => shown(say("{ $p1 } 分", { p1: new Fixed(37.5, 1) }))), id).toBe(expected);
    }
    // One decimal kept, and "1.0" counted as a decimal, not as one.
    expect(inLanguage("en", () => shown(say("{ $p1 } 分", { p1: new Fixed(1, 1) })))).toBe("1.0 points");
    expect(inLanguage("de", () => localNumber(1.5))).toBe("1,5");
    expect(inLanguage("en", () => localNumber(7890))).toBe("7890");
  });
});

describe("lists of names in the application's sentences", () => {
  it("joins the names as the language joins a list, and the verb agrees with one name or several", () => {
    const two = "Wi-Fi、USB 10/100 LAN";
    const cases: [string, string, string][] = [
      ["en", `${isolate(`${isolate("Wi-Fi")} and ${isolate("USB 10/100 LAN")}`)} still point at`, `${isolate("Wi-Fi")} still points at`],
      ["de", `${isolate(`${isolate("Wi-Fi")} und ${isolate("USB 10/100 LAN")}`)} zeigen noch`, `${isolate("Wi-Fi")} zeigt noch`],
      ["ru", `${isolate(`${isolate("Wi-Fi")} и ${isolate("USB 10/100 LAN")}`)} всё ещё указывают`, `${isolate("Wi-Fi")} всё ещё указывает`],
      ["ja", `${isolate(`${isolate("Wi-Fi")}、${isolate("USB 10/100 LAN")}`)} は停止した`, `${isolate("Wi-Fi")} は停止した`],
      ["ar", `${isolate(`${isolate("Wi-Fi")} و${isolate("USB 10/100 LAN")}`)} تشير`, `${isolate("Wi-Fi")} يشير`],
    ];
    for (const [id, several, one] of cases) {
      const t = translator(id);
      expect(t.translate(CHANGED(two)), id).toContain(several);
      expect(t.translate(CHANGED("Wi-Fi")), id).toContain(one);
      // Inside the paused resume's sentence too.
      expect(t.translate(`自动恢复已暂停：${CHANGED(two)}。请检查后手动启动。`), id).toContain(several);
      expect(t.translate(CHANGED(two)), id).not.toContain("、USB");
    }
    expect(translator("en").translate(CHANGED(two))).not.toMatch(/still points/);
  });

  it("says which services an unfinished stop left on the port, agreeing with one or several", () => {
    const left = (names: string) =>
      `核心已停止，${names} 仍指向已停止的核心（127.0.0.1:7890）。请点击停止；若停止被拒绝，请先启动再停止，或在系统设置中关闭这些代理后再停止`;
    const en = translator("en");
    expect(en.translate(left("Wi-Fi"))).toContain(`${isolate("Wi-Fi")} still points at`);
    expect(en.translate(left("Wi-Fi、Office LAN"))).toContain(`${isolate(`${isolate("Wi-Fi")} and ${isolate("Office LAN")}`)} still point at`);
    expect(translator("de").translate(left("Wi-Fi、Office LAN"))).toContain("zeigen noch");
    for (const id of LANGUAGES) {
      const said = translator(id).translate(left("Wi-Fi"));
      expect(said, id).toContain(`127.0.0.1:${isolate("7890")}`);
      if (!["ja", "zh-Hant"].includes(id)) expect(said, id).not.toMatch(/[\u3400-\u9fff]/);
    }
  });
});

describe("sentences run on", () => {
  it("as the language runs sentences: spaced, or not in Chinese and Japanese", () => {
    const help = startupHelp({ launchAtLogin: false, restoreLastSession: true }, "manual", false);
    expect(help.length).toBe(2);
    for (const id of ["zh-Hans", ...LANGUAGES]) {
      const joined = inLanguage(id, (t) => {
        const markup = sentences(help.map((sentence) => new Markup(t.translate(sentence))));
        return { text: shown(markup), first: t.translate(help[0]!), second: t.translate(help[1]!) };
      });
      const gap = ["zh-Hans", "zh-Hant", "ja"].includes(id) ? "" : " ";
      expect(joined.text, id).toBe(`${joined.first}${gap}${joined.second}`);
    }
  });
});

describe("the editor's sample", () => {
  it("names its node in the page's language and asks resolvers that answer anywhere", () => {
    for (const id of ["zh-Hans", ...LANGUAGES]) {
      const node = translator(id).translate(SAMPLE_NODE);
      if (!["zh-Hans", "zh-Hant", "ja"].includes(id)) expect(node, id).not.toMatch(/[\u3400-\u9fff]/);
      const yaml = sampleYaml(node);
      // The node and the group's member are one name, read back as written.
      const names = [...yaml.matchAll(/^\s+(?:- name: |- )(".*")$/gm)].map((match) => JSON.parse(match[1]!));
      expect(names, id).toEqual([node, node]);
      expect([...yaml.matchAll(/^\s+- (\d+\.\d+\.\d+\.\d+)$/gm)].map((match) => match[1])).toEqual(["1.1.1.1", "9.9.9.9"]);
    }
    expect(sampleYaml('a "quoted"\\name')).toContain('- name: "a \\"quoted\\"\\\\name"');
  });
});

describe("the toast's place", () => {
  const box = (left: number, top: number, right: number, bottom: number) => ({ left, top, right, bottom });
  // A 1280 x 800 window, the add dialog's buttons at its bottom right, a tall error toast.
  const placed = { "bottom-right": box(836, 676, 1256, 776), "top-right": box(836, 24, 1256, 124) };
  const measure = (placement: "bottom-right" | "top-right") => placed[placement];

  it("moves off an open dialog's buttons, and stays where asked without one", () => {
    expect(freePlacement("bottom-right", measure, [box(640, 690, 900, 730)])).toBe("top-right");
    expect(freePlacement("bottom-right", measure, [])).toBe("bottom-right");
    expect(freePlacement("top-right", measure, [box(640, 690, 900, 730)])).toBe("top-right");
    // Buttons under both places: where it was asked for.
    expect(freePlacement("bottom-right", measure, [box(640, 0, 900, 800)])).toBe("bottom-right");
    // A hidden row (no size) is no obstacle.
    expect(freePlacement("bottom-right", measure, [box(0, 0, 0, 0)])).toBe("bottom-right");
  });
});

describe("the catalogs' counts", () => {
  // Where English chooses a variant by a count, every language that tells counts apart does too,
  // or puts the count where no word agrees with it (after a label's colon, in a fraction).
  const selects = (value: unknown, name: string): string[] | null => {
    if (!Array.isArray(value)) return null;
    for (const element of value) {
      if (element?.type === "select" && element.selector?.type === "var" && element.selector.name === name) {
        return element.variants.map((variant: { key: { name?: string; value?: string } }) => variant.key.name ?? variant.key.value);
      }
    }
    return null;
  };
  const messages = (id: string) => new Map(new FluentResource(CATALOGS[id]!).body.map((entry) => [entry.id, entry.value]));
  const lines = (id: string) => new Map(CATALOGS[id]!.split("\n").filter((line) => line.includes(" = ")).map((line) => [line.slice(0, line.indexOf(" = ")), line.slice(line.indexOf(" = ") + 3)]));
  const english = messages("en");
  const counted = [...english].flatMap(([key, value]) => {
    if (!Array.isArray(value)) return [];
    return value.flatMap((element) => (typeof element !== "string" && element.type === "select" && element.selector.type === "var" ? [[key, element.selector.name] as const] : []));
  });

  // Words after a count that read the same for every count: German nouns in -en and -e that do
  // not change, "-mal" and "fois"; the Arabic "N of the …".
  const INVARIANT: Record<string, RegExp> = {
    de: /^(-mal\b|\s+\S*([Kk]noten|Byte)\b)/u,
    fr: /^\s+fois\b/u,
    ar: /^\s+من\s/u,
  };

  it("are told apart in every language that has more than one plural form", () => {
    expect(counted.length).toBeGreaterThan(20);
    const unagreed: string[] = [];
    for (const id of Object.keys(CATALOGS)) {
      const categories = new Intl.PluralRules(languageById(id)!.format).resolvedOptions().pluralCategories;
      if (id === "zh-Hans" || categories.length < 2) continue;
      const own = messages(id);
      const text = lines(id);
      for (const [key, name] of counted) {
        const variants = selects(own.get(key), name);
        if (variants) {
          const unknown = variants.filter((variant) => !(categories as string[]).includes(variant));
          if (unknown.length) unagreed.push(`${id} ${key}: variants ${unknown.join(",")}`);
          continue;
        }
        const value = text.get(key) ?? "";
        const place = `{ $${name} }`;
        for (let at = value.indexOf(place); at >= 0; at = value.indexOf(place, at + 1)) {
          const before = value.slice(0, at);
          const after = value.slice(at + place.length);
          // After a label, in a fraction, or alone in brackets.
          const labelled = /(:|：|—|№|\/)\s*$/u.test(before) || /^\s*\//u.test(after) || (/\($/u.test(before) && /^\)/u.test(after));
          if (!labelled && !INVARIANT[id]?.test(after)) unagreed.push(`${id} ${key}: ${value}`);
        }
      }
    }
    expect(unagreed).toEqual([]);
  });
});
