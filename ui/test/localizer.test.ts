// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { LifecycleGate } from "../src/gate";
import { CATALOGS } from "./catalogs";
import { Localizer } from "../src/i18n/localizer";
import { Translator } from "../src/i18n/translator";
import { createApi, InvokeLayer } from "../src/invoke";
import { bindSettingsLanguage, runLanguageFlow } from "../src/language_setup";
import { systemLocale } from "../src/i18n/registry";
import { ReachPanel } from "../src/reach_view";
import { render } from "../src/morph";
import { settle } from "./fake_bridge";
import { isolated, received } from "../src/i18n/sentence";

const en = { preference: "en", language: "en", formatLocale: "en" };
const ar = { preference: "ar", language: "ar", formatLocale: "ar" };

const bound: Localizer[] = [];

function localizer(): Localizer {
  const l = new Localizer(new Translator(CATALOGS), document);
  l.bind(document.body);
  bound.push(l);
  return l;
}

// Answers each command from a table; a function answer may fail.
function apiAnswering(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const sent: [string, Record<string, unknown>][] = [];
  const bridge = {
    invoke: async (name: string, args: Record<string, unknown> = {}) => {
      sent.push([name, args]);
      return answers[name]!(args);
    },
  };
  return { api: createApi(new InvokeLayer(bridge, new LifecycleGate())), sent };
}

afterEach(() => {
  for (const l of bound.splice(0)) l.disconnect();
});

beforeEach(() => {
  document.body.innerHTML = "";
  document.documentElement.removeAttribute("dir");
});

describe("localisation binding", () => {
  it("translates marked texts and attributes, and again on every language change", async () => {
    const l = localizer();
    document.body.innerHTML = `<p id="c"><!--i18n:-->订阅</p><span id="k" data-i18n-text="">  设置 </span>
      <button id="a" title="刷新" data-i18n-title="">x</button><p id="plain">未标记的中文</p>`;
    await settle();
    l.setLocale(en);
    expect(document.getElementById("c")!.textContent).toBe("Subscriptions");
    expect(document.getElementById("k")!.textContent).toBe("  Settings ");
    expect(document.getElementById("a")!.title).toBe("Refresh");
    expect(document.getElementById("plain")!.textContent).toBe("未标记的中文");
    l.setLocale(ar);
    expect(document.documentElement.dir).toBe("rtl");
    expect(document.documentElement.lang).toBe("ar");
    expect(document.getElementById("c")!.textContent).toBe("الاشتراكات");
    expect(document.getElementById("a")!.title).toBe("تحديث");
    l.setLocale({ preference: "zh-Hans", language: "zh-Hans", formatLocale: "zh-CN" });
    expect(document.documentElement.dir).toBe("ltr");
    expect(document.getElementById("c")!.textContent).toBe("订阅");
  });

  it("keeps a translation through a re-render of the same sources without writing it again", async () => {
    const l = localizer();
    l.setLocale(en);
    const region = document.createElement("div");
    document.body.append(region);
    const markup = (title: string) =>
      `<h2 data-render-key="t"><!--i18n:-->日志</h2><label data-render-key="l" data-i18n-text="language-label">界面语言</label>` +
      `<button data-render-key="b" title="${title}" data-i18n-title="">x</button>`;
    render(region, markup("刷新"));
    await settle();
    expect(region.textContent).toBe("LogsInterface languagex");
    expect(region.querySelector("button")!.title).toBe("Refresh");
    const writes: MutationRecord[] = [];
    const watch = new MutationObserver((records) => writes.push(...records));
    watch.observe(region, { subtree: true, characterData: true, childList: true, attributes: true });
    render(region, markup("刷新"));
    await settle();
    expect(region.textContent).toBe("LogsInterface languagex");
    expect(writes).toEqual([]);
    // A changed source is written and translated as before.
    render(region, markup("设置"));
    await settle();
    expect(region.querySelector("button")!.title).toBe("Settings");
    watch.disconnect();
  });

  it("shows a received text in the active language when it is the application's own, else as it came", async () => {
    const l = localizer();
    l.setLocale(en);
    document.body.innerHTML = `<p id="own">${received("更新签名与 SHA-256 验证通过")}</p><p id="kernel">${received("连接被重置 <b>x</b>")}</p>` +
      `<select><option id="local">${isolated("\u202e我的订阅")}<!--i18n:--> · 本地 YAML</option></select>`;
    await settle();
    expect(document.getElementById("own")!.textContent).not.toMatch(/[\u3400-\u9fff]/);
    expect(document.querySelector("#own bdi[data-received]")).not.toBeNull();
    expect(document.getElementById("kernel")!.textContent).toBe("连接被重置 <b>x</b>");
    // The name stays as typed and isolated, the page's words after it are translated.
    expect(document.getElementById("local")!.textContent).toBe("\u2068\u202e我的订阅\u2069 · local YAML");
  });

  it("shows set texts translated, other texts as they are, and live texts as they change", async () => {
    const l = localizer();
    l.setLocale(en);
    const target = document.createElement("p");
    const live = document.createElement("p");
    live.setAttribute("data-i18n-live", "");
    document.body.append(target, live);
    l.setText(target, "正在刷新…");
    expect(target.textContent).toBe("Refreshing…");
    l.setText(target, "example.com");
    expect(target.textContent).toBe("example.com");
    live.textContent = "诊断";
    await settle();
    expect(live.textContent).toBe("Diagnostics");
    live.textContent = "连接";
    await settle();
    expect(live.textContent).toBe("Connections");
  });

  it("translates a live text that a view writes back in Chinese after a change of language", async () => {
    const l = localizer();
    const live = document.createElement("p");
    live.setAttribute("data-i18n-live", "");
    document.body.append(live);
    live.firstChild?.remove();
    live.append(document.createTextNode("诊断"));
    await settle();
    l.setLocale(en);
    expect(live.textContent).toBe("Diagnostics");
    // The view renders its source again, as a re-render after the switch does.
    live.firstChild!.nodeValue = "诊断";
    await settle();
    expect(live.textContent).toBe("Diagnostics");
  });

  it("offers a default value in the active language and keeps what the user typed", () => {
    document.body.innerHTML = '<form><input id="name"></form><form><input id="typed"></form>';
    const l = localizer();
    const [offered, typed] = ["name", "typed"].map((id) => document.getElementById(id) as HTMLInputElement);
    for (const input of [offered!, typed!]) l.setAttribute(input, "value", "我的订阅");
    l.setLocale(en);
    expect([offered!.value, typed!.value]).toEqual(["My subscription", "My subscription"]);
    typed!.value = "Work";
    l.setLocale({ preference: "de", language: "de", formatLocale: "de-DE" });
    expect([offered!.value, typed!.value]).toEqual(["Mein Abonnement", "Work"]);
    typed!.form!.reset();
    expect(typed!.value).toBe("Mein Abonnement");
  });

  it("re-evaluates keyed and computed texts on a language change and refuses unknown languages", () => {
    const l = localizer();
    const keyed = document.createElement("h1");
    const computed = document.createElement("p");
    document.body.append(keyed, computed);
    l.setKeyed(keyed, "language-continue", "继续");
    l.setComputed(computed, () => l.translate("规则"));
    expect(keyed.textContent).toBe("继续");
    l.setLocale(en);
    expect(keyed.textContent).toBe("Continue");
    expect(computed.textContent).toBe("Rules");
    expect(() => l.setLocale({ preference: "xx", language: "xx", formatLocale: "xx" })).toThrow("Invalid application locale");
    expect(l.locale.language).toBe("en");
  });
});

// The languages the browser reports, as the user set them.
function browserLanguages(tags: string[]): void {
  Object.defineProperty(window.navigator, "languages", { value: tags, configurable: true });
}

describe("the browser's languages", () => {
  // The application's own rules for the system's languages.
  it.each([
    [["nl-NL", "fr-CA", "en-US"], "fr", "fr-CA"],
    [["zh-Hant-HK"], "zh-Hant", "zh-Hant-HK"],
    [["zh-SG"], "zh-Hans", "zh-SG"],
    [["zh"], "zh-Hans", "zh-CN"],
    [["zh-TW"], "zh-Hant", "zh-TW"],
    [["zh-Latn-CN"], "en", "en"],
    [["pt-PT"], "pt-BR", "pt-PT"],
    [["es-419"], "es", "es-419"],
    [["ja"], "ja", "ja-JP"],
    [["en_GB"], "en", "en-GB"],
    [["nl", "x-bad-"], "en", "en"],
    [[], "en", "en"],
  ])("%j give %s with the format locale %s", (tags, language, formatLocale) => {
    expect(systemLocale(tags)).toEqual({ preference: "system", language, formatLocale });
  });

  it("speak for the page until the application gives its language, not after", async () => {
    setupForm();
    document.body.insertAdjacentHTML("beforeend", '<div id="bridge-reach" hidden></div>');
    browserLanguages(["de-DE"]);
    const l = localizer();
    const panel = new ReachPanel(document, l, document.getElementById("bridge-reach")!);
    // The application is gone before its language read answered: the browser's German.
    panel.show("unreachable");
    await settle();
    expect(l.locale.language).toBe("de");
    expect(document.getElementById("bridge-reach")!.textContent).toContain("Quorvine ist nicht erreichbar");
    // Once the application named English, the page keeps it when the application goes away.
    const { api } = apiAnswering({ app_locale: () => ({ preference: "en", language: "en", formatLocale: "en", selectionPending: false }) });
    await runLanguageFlow(document, api, l, () => undefined);
    expect(l.locale.language).toBe("en");
    panel.show("unreachable");
    await settle();
    expect(l.locale.language).toBe("en");
    expect(document.getElementById("bridge-reach")!.textContent).toContain("Cannot reach Quorvine");
    // A refusal speaks the browser's language whatever was said before: the page is not the
    // application's any more.
    panel.show("refused");
    await settle();
    expect(l.locale.language).toBe("de");
  });
});

function setupForm(): void {
  document.body.innerHTML = `<form id="language-setup" hidden><h1>界面语言</h1><select></select>
    <p class="language-setup-error" hidden></p><button type="submit">继续</button></form><div id="app" hidden></div>`;
}

describe("language set-up", () => {
  it("asks on first run in the resolved language and sends the choice `system`", async () => {
    setupForm();
    const l = localizer();
    const { api, sent } = apiAnswering({
      app_locale: () => ({ preference: "system", language: "ja", formatLocale: "ja-JP", selectionPending: true }),
      set_app_locale: () => ({ preference: "system", language: "ja", formatLocale: "ja-JP", selectionPending: false }),
    });
    let shown = 0;
    await runLanguageFlow(document, api, l, () => shown++);
    const form = document.getElementById("language-setup") as HTMLFormElement;
    const select = form.querySelector("select")!;
    expect(form.hidden).toBe(false);
    expect(shown).toBe(0);
    expect(select.value).toBe("ja");
    expect(form.querySelector("button")!.textContent).toBe("続ける");
    expect([...select.options].map((option) => option.value)).toEqual([
      "zh-Hans", "zh-Hant", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "ar", "system",
    ]);
    expect(select.options[10]!.dir).toBe("rtl");
    select.value = "system";
    form.requestSubmit();
    await settle();
    expect(sent).toContainEqual(["set_app_locale", { preference: "system" }]);
    expect(form.hidden).toBe(true);
    expect(shown).toBe(1);
  });

  it("keeps the form with its error line when saving fails", async () => {
    setupForm();
    const l = localizer();
    const { api } = apiAnswering({
      app_locale: () => ({ preference: "system", language: "en", formatLocale: "en", selectionPending: true }),
      set_app_locale: () => {
        throw { code: "STATE_CONFLICT", message: "busy" };
      },
    });
    await runLanguageFlow(document, api, l, () => undefined);
    const form = document.getElementById("language-setup") as HTMLFormElement;
    form.requestSubmit();
    await settle();
    const error = form.querySelector<HTMLElement>(".language-setup-error")!;
    expect(error.hidden).toBe(false);
    expect(error.textContent).toBe("The interface language could not be saved. Please try again.");
    expect(form.querySelector("button")!.disabled).toBe(false);
  });

  it.each([
    ["fails", () => Promise.reject("down")],
    ["answers a language the page cannot use", () => ({ preference: "xx", language: "xx", formatLocale: "xx", selectionPending: true })],
  ])("shows the application in the browser's language when app_locale %s", async (_name, answer) => {
    setupForm();
    browserLanguages(["ar-EG", "en-US"]);
    const l = localizer();
    const { api } = apiAnswering({ app_locale: answer });
    let shown = 0;
    await runLanguageFlow(document, api, l, () => shown++);
    expect(shown).toBe(1);
    expect(l.locale).toEqual({ preference: "system", language: "ar", formatLocale: "ar-EG" });
    expect(document.documentElement.dir).toBe("rtl");
    expect(l.fromApplication).toBe(false);
    expect(document.getElementById("language-setup")!.hidden).toBe(true);
  });

  it("puts the previous preference back into the settings select when saving fails", async () => {
    document.body.innerHTML = `<select id="settings-language"><option value="en">English</option>
      <option value="de">Deutsch</option></select><p id="settings-language-status" hidden></p>`;
    const l = localizer();
    l.setLocale(en);
    const { api } = apiAnswering({
      set_app_locale: () => {
        throw "no";
      },
    });
    bindSettingsLanguage(document, api, l, { busy: () => undefined, saved: () => undefined });
    const select = document.getElementById("settings-language") as HTMLSelectElement;
    select.value = "de";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(select.value).toBe("en");
    expect(document.getElementById("settings-language-status")!.textContent).toBe(
      "The interface language could not be saved. Please try again.",
    );
  });
});
