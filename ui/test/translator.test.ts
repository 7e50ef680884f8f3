import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { compileCatalog, compileLanguage } from "../src/i18n/compiled_catalog";
import { Translator } from "../src/i18n/translator";
import { loadCatalogs } from "../src/i18n/catalogs";
import { CATALOGS } from "./catalogs";
import { GENERATION_MOVED, UPDATING_REFUSAL, CLOSING_REFUSAL } from "../src/gate";
import { READ_TIMEOUT_TEXT } from "../src/coalescer";
import { ACTION_LABELS, errorText, userMessage } from "../src/errors";
import { REFUSED, UNREACHABLE } from "../src/bridge";
import { REACH_TEXTS } from "../src/reach_view";
import { PROGRAMS_NOTICE, PROGRAMS_VIEW, VIEWS } from "../src/views";
import { bannerView } from "../src/banner";
import { ACTIVITY_LABELS, PHASE_LABELS, STOP_LEFT_OVER, STOP_UNFINISHED_LABEL } from "../src/network_state";
import { readinessIssue, routeState, toggleTooltip } from "../src/routing_model";
import { say, sayText, useTranslator } from "../src/i18n/sentence";
import { Markup } from "../src/escape";
import { updateView } from "../src/update_panel";
import { INNER_TEXTS } from "../src/i18n/inner_texts";

// Every title and description the connection banner can show for a phase or a health.
function bannerTexts(): string[] {
  const failed = (failureKind: string) => [{ target: "google", success: false, failureKind }];
  const feedbacks = [
    ...["validating", "starting", "applying", "tun_interface", "tun_route", "tun_dns"].map((phase) => ({ phase })),
    { phase: "tun_internet", retrying: false },
    { phase: "tun_internet", retrying: true },
    ...[
      { health: "checking", retrying: false },
      { health: "checking", retrying: true },
      { health: "healthy" },
      { health: "partial", checks: [{ target: "google", success: true }, { target: "openai", success: false }] },
      { health: "partial", checks: [] },
      { health: "unavailable", checks: failed("certificate") },
      { health: "unavailable", checks: failed("tls_handshake_interrupted") },
      { health: "unavailable", checks: failed("timeout") },
      { health: "unknown" },
    ].map((health) => ({ phase: "enabled", mode: "tun", ...health })),
  ];
  return feedbacks.flatMap((feedback) => {
    const view = bannerView({ issue: null, feedback, acceptedAt: 0 })!;
    return [view.title, view.description];
  });
}

// A small set of catalogs: the Chinese sources, a full English one, a Japanese one with gaps.
const FIXTURE = {
  "zh-Hans": `
ui-list = 订阅列表
ui-count = 共 { $count } 个节点
ui-pair = { $name }：{ $detail }
ui-only-zh = 仅有中文
ui-latin = abc
ui-args = 你好 { $who }
ui-triple = { $name }：{ $detail } · { $outlet }
`,
  en: `
ui-list = Subscription list
ui-count = { $count ->
    [one] One node
   *[other] { $count } nodes
}
ui-pair = { $name }: { $detail }
ui-latin = XYZ
ui-args = Hello { $who }
`,
  ja: `
ui-list = サブスクリプション一覧
ui-args = こんにちは { $missing }
`,
  ar: `
ui-list = قائمة الاشتراكات
ui-list = مكرر
`,
};

function translator(active: string, resources: Record<string, string> = FIXTURE): Translator {
  const t = new Translator(resources);
  t.setActive(active);
  return t;
}

const isolate = (text: string) => `\u2068${text}\u2069`;

describe.each(["text", "compiled", "file"] as const)("translation from a %s source catalog", (form) => {
  // Every catalog as text, the source catalog compiled, or the active language's one file of the
  // page's build alone, which falls back with no other catalog loaded.
  const translator = (active: string, resources: Record<string, string> = FIXTURE): Translator => {
    const source = resources["zh-Hans"]!;
    if (form === "file") {
      const t = new Translator({});
      const file = compileLanguage(active, "zh-Hans", "en", resources);
      if (file) t.addLanguage(active, file);
      t.setActive(active);
      return t;
    }
    const t = new Translator(form === "compiled" ? { ...resources, "zh-Hans": compileCatalog(source)! } : resources);
    t.setActive(active);
    return t;
  };

  it("finds an exact text and keeps the white space around it", () => {
    const t = translator("en");
    expect(t.translate("订阅列表")).toBe("Subscription list");
    expect(t.translate("  订阅列表\n")).toBe("  Subscription list\n");
  });

  it("matches a text with a number by its pattern and formats the captured value", () => {
    const t = translator("en");
    expect(t.translate("共 1 个节点")).toBe("One node");
    expect(t.translate("共 12 个节点")).toBe(`${isolate("12")} nodes`);
    expect(t.translate("香港：延迟高")).toBe(`${isolate("香港")}: ${isolate("延迟高")}`);
  });

  it("leaves a text longer than any page message as it is, without trying the patterns", () => {
    const t = translator("en");
    // Every "：" is a place the first group could end; with no " · " after them the patterns
    // would backtrack over every pair of places.
    const hostile = "名：".repeat(100_000);
    expect(t.translate(hostile)).toBe(hostile);
    const long = `香港：${"延".repeat(2000)}`;
    expect(t.translate(long)).toBe(long);
  });

  it("leaves texts without Han characters alone, even when a catalog has them", () => {
    const t = translator("en");
    expect(t.translate("abc")).toBe("abc");
    expect(t.translate("v1.2.3 example.com")).toBe("v1.2.3 example.com");
    expect(t.translate("   ")).toBe("   ");
  });

  it("changes nothing while Chinese is active", () => {
    expect(translator("zh-Hans").translate("  订阅列表 ")).toBe("  订阅列表 ");
  });

  it("falls back from Japanese to English to the Chinese source", () => {
    const t = translator("ja");
    expect(t.translate("订阅列表")).toBe("サブスクリプション一覧");
    expect(t.translate("共 3 个节点")).toBe(`${isolate("3")} nodes`);
    expect(t.translate("仅有中文")).toBe("仅有中文");
    // Japanese cannot format this one (its variable is missing): English is used.
    expect(t.translate("你好 世界")).toBe(`Hello ${isolate("世界")}`);
    expect(t.translate("没有这条")).toBe("没有这条");
  });

  it("uses an explicit key, which must match its pattern to give arguments", () => {
    const t = translator("en");
    expect(t.translate("随便", "ui-list")).toBe("Subscription list");
    expect(t.translate("共 2 个节点", "ui-count")).toBe(`${isolate("2")} nodes`);
    expect(t.translate("不匹配", "ui-count")).toBe("不匹配");
  });

  it("refuses a language whose catalog does not add cleanly, and one outside the registry", () => {
    const t = new Translator(FIXTURE);
    expect(() => t.setActive("ar")).toThrow("Invalid application locale");
    expect(() => t.setActive("xx")).toThrow("Invalid application locale");
    expect(t.active).toBe("zh-Hans");
  });

  it("formats a message given by its source text with `{ $name }` for each argument", () => {
    const t = translator("en");
    expect(t.formatSource("共 { $count } 个节点", { count: 1 })).toBe("One node");
    expect(t.formatSource("{ $name }：{ $detail }", { name: "a", detail: "b" })).toBe(`${isolate("a")}: ${isolate("b")}`);
    expect(t.formatSource("没有这条", {})).toBeNull();
  });
});

describe("catalogs loaded when needed", () => {
  it("fetches the active language's one file alone, and nothing for a language it has", async () => {
    const asked: string[] = [];
    const fetchFile = async (id: string) => {
      asked.push(id);
      return compileLanguage(id, "zh-Hans", "en", FIXTURE)!;
    };
    const t = new Translator({});
    await loadCatalogs(t, "ja", fetchFile);
    expect(asked).toEqual(["ja"]);
    t.setActive("ja");
    // Its own text, the fallback's and the source's, with no other catalog fetched.
    expect([t.translate("订阅列表"), t.translate("共 3 个节点"), t.translate("仅有中文")]).toEqual(["サブスクリプション一覧", `${isolate("3")} nodes`, "仅有中文"]);
    await loadCatalogs(t, "ja", fetchFile);
    // Two asking while the file is on its way share its one fetch.
    await Promise.all([loadCatalogs(t, "zh-Hans", fetchFile), loadCatalogs(t, "zh-Hans", fetchFile)]);
    expect(asked).toEqual(["ja", "zh-Hans"]);
    expect(t.translate("订阅列表")).toBe("サブスクリプション一覧");
  });

  it("fills each message of a language's file from the first catalog whose text uses the source's own variables", () => {
    const texts = {
      "zh-Hans": `
ui-count = 共 { $count } 个节点
ui-pair = { $name }：{ $detail }
ui-hello = 你好 { $who }
ui-only-zh = 仅有中文
`,
      en: `
ui-count = { $count } nodes
ui-pair = { $name }: { $detail }
ui-hello = Hello
`,
      ja: `
ui-count = { $count ->
   *[other] ノード
}
ui-pair = { $name }
ui-hello = こんにちは { $whom }
`,
    };
    const t = new Translator({});
    t.addLanguage("ja", compileLanguage("ja", "zh-Hans", "en", texts)!);
    t.setActive("ja");
    const cases: [string, string][] = [
      // A variable used only to choose a variant is still used: the translation stays.
      ["共 3 个节点", "ノード"],
      // A translation that drops a variable would lose what it says: English's is taken.
      ["香港：慢", `${isolate("香港")}: ${isolate("慢")}`],
      // Neither names the source's variable: the source itself.
      ["你好 世界", `你好 ${isolate("世界")}`],
      ["仅有中文", "仅有中文"],
    ];
    for (const [text, shown] of cases) expect(t.translate(text), text).toBe(shown);
  });

  it("builds no file from a catalog that defines a message twice", () => {
    expect(compileLanguage("ar", "zh-Hans", "en", FIXTURE)).toBeNull();
  });

  it("translates once the sources arrive, though texts were asked for, and the language made ready, before them", () => {
    const t = new Translator({ en: FIXTURE.en! });
    t.prepare("en");
    t.setActive("en");
    expect(t.translate("订阅列表")).toBe("订阅列表");
    expect(t.formatSource("共 { $count } 个节点", { count: 1 })).toBeNull();
    t.addResource("zh-Hans", FIXTURE["zh-Hans"]!);
    expect(t.translate("订阅列表")).toBe("Subscription list");
    expect(t.translate("共 1 个节点")).toBe("One node");
    expect(t.formatSource("共 { $count } 个节点", { count: 1 })).toBe("One node");
  });

  it("translates the same whether or not the language was made ready ahead", () => {
    const texts = ["订阅列表", "  订阅列表\n", "共 1 个节点", "共 3 个节点", "仅有中文", "没有这条"];
    const shown = (prepared: boolean) => {
      const t = new Translator(FIXTURE);
      if (prepared) t.prepare("ja");
      t.setActive("ja");
      return [...texts.map((text) => t.translate(text)), t.formatSource("共 { $count } 个节点", { count: 2 })];
    };
    expect(shown(true)).toEqual(shown(false));
  });

  it("keeps Chinese usable when its catalog could not be fetched", async () => {
    const t = new Translator({});
    await loadCatalogs(t, "zh-Hans", () => Promise.reject(new Error("gone")));
    t.setActive("zh-Hans");
    expect(t.translate("订阅列表")).toBe("订阅列表");
  });
});

describe("sentences", () => {
  it("are formatted again once a language is made active or its catalog arrives", () => {
    const t = new Translator({ "zh-Hans": CATALOGS["zh-Hans"]! });
    useTranslator(t);
    try {
      const waited = () => say("已等待 { $p1 } 秒", { p1: 3 }).html;
      expect(waited()).toBe("已等待 3 秒");
      // German chosen before its catalog is there: the English fallback is not there either.
      t.addResource("de", CATALOGS.de!);
      t.setActive("de");
      expect(waited()).toBe("3 s gewartet");
      expect(say("已等待 { $p1 } 秒", { p1: 12 }).html).toBe("12 s gewartet");
      t.addResource("en", CATALOGS.en!);
      t.setActive("en");
      expect(waited()).toBe("Waited 3 s");
    } finally {
      useTranslator(new Translator({}));
    }
  });

  it("choose their words by each count's plural category, one sentence kept per category", () => {
    const t = new Translator(CATALOGS);
    useTranslator(t);
    try {
      const caption = (subscriptions: number) => say("{ $p1 } 个订阅 · { $p2 } 个自动维护", { p1: subscriptions, p2: 0 }).html;
      t.setActive("en");
      expect([1, 2, 1, 0].map(caption)).toEqual([
        "1 subscription · 0 auto-maintained",
        "2 subscriptions · 0 auto-maintained",
        "1 subscription · 0 auto-maintained",
        "0 subscriptions · 0 auto-maintained",
      ]);
      // Russian has three forms of a counted word.
      t.setActive("ru");
      expect([1, 3, 5, 21].map((n) => say("{ $p1 } 字节", { p1: n }).html)).toEqual(["1 байт", "3 байта", "5 байт", "21 байт"]);
      // A count written by the page (a score with its decimal) goes as it is, in the general form.
      t.setActive("en");
      expect(say("{ $p1 } 分", { p1: new Markup("91.5") }).html).toBe("91.5<!----> points");
    } finally {
      useTranslator(new Translator({}));
    }
  });
});

describe("translation", () => {
  it("tells a busy port in the user's language, naming the port", () => {
    const shown = (id: string, source: string) => {
      const t = new Translator(CATALOGS);
      t.setActive(id);
      return t.translate(source);
    };
    expect(shown("en", "混合端口 34547 已被其他进程占用")).toBe(`Mixed port ${isolate("34547")} is already taken by another process`);
    expect(shown("en", "控制端口 9090 已被其他进程占用")).toBe(`Controller port ${isolate("9090")} is already taken by another process`);
    for (const id of Object.keys(CATALOGS).filter((id) => id !== "zh-Hans")) {
      const text = shown(id, "混合端口 34547 已被其他进程占用");
      expect(text, id).toContain("34547");
      expect(text, id).not.toContain("混合端口");
    }
  });

  it("gives every fixed text of the page a translation in every language", () => {
    const texts = [
      ...VIEWS.map((view) => view.label),
      PROGRAMS_VIEW.label,
      PROGRAMS_NOTICE,
      UPDATING_REFUSAL,
      CLOSING_REFUSAL,
      GENERATION_MOVED,
      READ_TIMEOUT_TEXT,
      UNREACHABLE,
      REFUSED,
      ...Object.values(REACH_TEXTS).flat(),
      ...Object.values(ACTION_LABELS),
      ...bannerTexts(),
      ...Object.values(ACTIVITY_LABELS),
      ...Object.values(PHASE_LABELS),
      STOP_LEFT_OVER,
      STOP_UNFINISHED_LABEL,
      "尚未读到系统代理状态",
      "核心仍在运行，系统代理设置未指向本应用",
      "TUN 接管待确认",
      "TUN 尚未接管",
      // The page's own words for a refusal, whole.
      ...["CONFIG_ERROR", "NETWORK_CHECK_FAILED", "TUN_START_FAILED", "STATE_CONFLICT", "CORE_ERROR", "PLATFORM_ERROR", "OTHER"].map((code) =>
        errorText({ userMessage: userMessage({ code }) })),
      "刷新",
      "取消",
      "确认",
      "正在刷新…",
      // The network controls and the views' main actions.
      "系统代理",
      "TUN 模式",
      "启动",
      "停止",
      "＋ 添加订阅",
      "验证并添加",
      "停止并删除当前配置？",
      "创建并激活",
    ];
    // The catalogs' rule: a text's key is the start of the SHA-256 of its trimmed text.
    const keyOf = (text: string) => `ui-${createHash("sha256").update(text.trim()).digest("hex").slice(0, 14)}`;
    for (const id of Object.keys(CATALOGS)) {
      const t = translator(id, CATALOGS);
      for (const text of texts) {
        expect(t.bundle(id)!.hasMessage(keyOf(text)), `${id}: ${text}`).toBe(true);
        if (!["zh-Hans", "zh-Hant", "ja"].includes(id)) {
          expect(t.translate(text), `${id}: ${text}`).not.toMatch(/[\u3400-\u9fff]/);
        }
      }
    }
  });

  it("has every Chinese text the page's sources translate as a whole message", () => {
    // t("…") shows a catalog text, say("…", args) and sayText("…", args) a catalog message with its
    // arguments; a text
    // missing from the sources would be shown in Chinese in every language.
    const sources = new Set([...CATALOGS["zh-Hans"]!.matchAll(/^\S+ = (.*)$/gm)].map((match) => match[1]!));
    const folder = path.join(__dirname, "../src");
    const missing: string[] = [];
    for (const file of readdirSync(folder).filter((name) => name.endsWith(".ts"))) {
      const code = readFileSync(path.join(folder, file), "utf8");
      for (const match of code.matchAll(/\b(?:t|say|sayText)\(\s*"((?:[^"\\]|\\.)*)"/g)) {
        const text = match[1]!;
        if (/[\u3400-\u9fff]/.test(text) && !sources.has(text.trim())) missing.push(`${file}: ${text}`);
      }
    }
    expect(missing).toEqual([]);
  });

  it("translates the application's rule warnings and kernel states the views show", () => {
    // Read from where the application defines them, so a new one without a catalog entry fails.
    const source = (file: string) => readFileSync(path.join(__dirname, "../../src", file), "utf8");
    const warnings = [...source("config_tx/user_rules_commands.hpp").matchAll(/k\w+Warning =\s*"([^"]+)"/g)].map((match) => match[1]!);
    const phases = ["kValidatingText", "kStartingText", "kRunningText", "kStoppingText", "kCrashedText", "kStoppedText"]
      .map((name) => new RegExp(`${name} = "([^"]+)"`).exec(source("kernel_app/runtime.hpp"))?.[1] ?? name);
    expect(warnings).toContain("核心当前未运行；保存的用户规则将在下次启动时加载。");
    for (const id of Object.keys(CATALOGS)) {
      if (["zh-Hans", "zh-Hant", "ja"].includes(id)) continue;
      const t = translator(id, CATALOGS);
      for (const text of [...warnings, ...phases]) expect(t.translate(text), `${id}: ${text}`).not.toMatch(/[\u3400-\u9fff]/);
    }
  });

  it("translates the details of the diagnostics stages, numbers and all", () => {
    const details = [
      "127.0.0.1:7890 可连接 · 3 ms",
      "本地端口连接超时 · 2001 ms",
      "HTTP 200：期望 HTTP 204，可能被网络登录页或拦截设备接管 · 12 ms",
    ];
    expect(translator("en", CATALOGS).translate(details[0]!)).toBe(
      `${isolate("127.0.0.1:7890")} accepts connections · ${isolate("3")} ms`);
    for (const id of Object.keys(CATALOGS)) {
      if (["zh-Hans", "zh-Hant", "ja"].includes(id)) continue;
      const t = translator(id, CATALOGS);
      for (const detail of details) expect(t.translate(detail), `${id}: ${detail}`).not.toMatch(/[\u3400-\u9fff]/);
    }
  });

  it("translates every detail a network safety check reports, its outside cause isolated", () => {
    // The application's check details as the banner shows them: a fixed class with the transport's
    // own cause after it, a status mismatch, or a fixed sentence.
    const cause = "Operation timed out after 5000 ms";
    const details = [
      `连接或响应超时：${cause}`,
      "DNS 解析失败",
      `代理 CONNECT 隧道建立失败：${cause}`,
      `TLS 握手期间连接中断：${cause}`,
      "TLS 协议协商未通过",
      `TCP/代理连接失败：${cause}`,
      `安全连接校验未通过：${cause}`,
      "期望 HTTP 204，实际 HTTP 302",
      "HTTP 401：仅证明接口可达，未验证登录或模型请求",
      "TUN 外网检查总时限已到；未继续重试",
      "TUN 外网检查已中止",
      "地区筛选：3 个名称符合 · 2 个排除。未知或冲突地区待确认；名称不是实际出口证明。",
    ];
    expect(translator("en", CATALOGS).translate(details[0]!)).toBe(`Connection or response timed out: ${isolate(cause)}`);
    for (const id of Object.keys(CATALOGS)) {
      if (["zh-Hans", "zh-Hant", "ja"].includes(id)) continue;
      const t = translator(id, CATALOGS);
      for (const detail of details) expect(t.translate(detail), `${id}: ${detail}`).not.toMatch(/[\u3400-\u9fff]/);
    }
  });

  it("names each of the application log's nine sources in every language", () => {
    const sources = ["应用", "运行", "网络预检", "状态恢复", "节点稳定性", "设置", "核心网络", "本地路由", "订阅任务"];
    for (const id of Object.keys(CATALOGS)) {
      if (["zh-Hans", "zh-Hant", "ja"].includes(id)) continue;
      const t = translator(id, CATALOGS);
      for (const source of sources) expect(t.translate(source), `${id}: ${source}`).not.toMatch(/[\u3400-\u9fff]/);
    }
  });

  it("translates every warning the application's profile inspection gives", () => {
    const warnings = [
      "配置中没有 proxies 或 proxy-providers",
      "检测到 script，第一版仅保留原始配置，不执行脚本",
      "存在尚未纳入第一版 UI 的代理组类型: load-balance, relay",
      "订阅包含 external-controller，应用会覆盖为本机回环地址并使用独立 secret",
      "节点 3 不是对象",
      "节点 3 缺少 type",
      "节点 3 缺少 server",
      "代理组 2 不是对象",
      "代理组 2 缺少 type",
      "Mihomo 配置根节点必须是 YAML 对象",
    ];
    for (const id of Object.keys(CATALOGS)) {
      if (["zh-Hans", "zh-Hant", "ja"].includes(id)) continue;
      const t = translator(id, CATALOGS);
      for (const warning of warnings) expect(t.translate(warning), `${id}: ${warning}`).not.toMatch(/[\u3400-\u9fff]/);
    }
  });

  it("translates the texts the views build with counts and names as whole messages", () => {
    // Texts set as strings (toasts, confirmations, titles), found by their catalog pattern.
    const texts = [
      "刷新完成：2 个失败，请查看对应订阅；3 个配置有更新",
      "订阅检查完成，3 个配置有更新",
      "代理安全预检通过：google 204 · cloudflare 204",
      "删除“机场 A”及其本地版本记录。不影响当前正在使用的其他配置。本地原始 YAML 文件及 Codex 路由接入设置保持不变。",
      "1 个候选节点 · 暂无备用 · 3/5 个候选通过",
      "12 个候选节点 · 3/5 个候选通过",
      "上次筛选 AI 推荐第 2 名",
      "运行中 · PID 42",
      "香港 01：恢复该组的自动策略。只影响命中此组的后续新连接，不主动断开已有连接。Fallback / URLTest 的手动选择为优先使用，失效时核心仍可能回退。",
      "工具 2 个 + 自定义 3 条，去重后 4 条 → Proxy。名单内流量优先使用该出口，其他流量保持原规则。仅处理进入核心的新流量，不修改 Codex，不切换系统代理或 TUN，不主动清空连接。",
    ];
    for (const id of Object.keys(CATALOGS)) {
      if (["zh-Hans", "zh-Hant", "ja"].includes(id)) continue;
      const t = translator(id, CATALOGS);
      // Outside names keep their own characters; everything else is the language's own.
      for (const text of texts) expect(t.translate(text).replace(/机场 A|香港 01/g, ""), `${id}: ${text}`).not.toMatch(/[\u3400-\u9fff]/);
    }
  });

  it("translates every routing state, its toggle's tooltip and the application's routing texts whole", () => {
    // The entry messages and status lines the application sends, and the presets' names and notes.
    const ingressMessages = [
      "代理核心已停止，路由当前不处理流量",
      "代理正在启停或恢复，入口核验尚未完成",
      "代理入口状态待核对，请刷新；未自动改变网络",
      "TUN 入口未通过核对，路由暂不能视为已接管",
      "已核对本次 TUN 入口；不代表外网或模型请求成功",
      "已核对系统代理指向本应用；不代表外网或模型请求成功",
      "代理尚未接管系统流量；已保存的模式不代表实际开启",
      "仅本地代理入口可用；仅处理明确送入核心的连接",
    ];
    const sent = [
      ...ingressMessages,
      "规则已生效 · 仅处理进入核心的新连接；不代表模型请求成功",
      "出口已失效 · 请重新选择出口或关闭路由",
      "Claude · 网页 / API",
      "Gemini · 网页 / AI Studio / API",
      "OpenAI 自有服务与资源域名；不自动包含共享登录、支付、客服或语音 IP。",
      "Claude 与 Anthropic 服务域名；第三方登录及共享资源仍沿用原规则。",
      "仅 Gemini 主入口及 API；不接管整个 Google 域名，Google 登录和共享资源可按需自定义。",
    ];
    const document = (enabled: boolean, domains: string[] = ["openai.com"]) => ({ enabled, draft: { tools: [], customDomains: [], domains, target: "PROXY" } });
    const base = { profileId: "p1", targets: ["PROXY"], readiness: "ready", status: "规则已生效 · 仅处理进入核心的新连接；不代表模型请求成功" };
    const statuses: unknown[] = [
      { ...base, document: document(false) },
      { ...base, document: document(false, []) },
      { ...base, document: document(false), profileId: "" },
      { ...base, document: document(false), readiness: "wrong_mode" },
      { ...base, document: { ...document(false), draft: { ...document(false).draft, target: "gone" } } },
      ...["verified", "pending", "mismatch"].flatMap((verification) =>
        ["stopped", "system_proxy", "tun", "local_only"].map((state) => ({ ...base, document: document(true), verification, ingress: { state, message: "" } }))),
      // The entry messages the application sends with each of these two states.
      ...[
        ["unknown", ["", "代理入口状态待核对，请刷新；未自动改变网络", "代理正在启停或恢复，入口核验尚未完成"]] as const,
        ["unavailable", ["", "代理尚未接管系统流量；已保存的模式不代表实际开启", "TUN 入口未通过核对，路由暂不能视为已接管"]] as const,
      ].flatMap(([state, messages]) => messages.map((message) => ({ ...base, document: document(true), verification: "verified", ingress: { state, message } }))),
    ];
    const states = statuses.flatMap((status) => [false, true].map((dirty) => {
      const issue = readinessIssue(status, dirty);
      return { state: routeState({ loaded: true, readError: "", status, issue }), issue, enabled: (status as { document: { enabled: boolean } }).document.enabled };
    }));
    states.push({ state: routeState({ loaded: false, readError: "超时", status: null, issue: null }), issue: null, enabled: false });
    try {
      for (const id of Object.keys(CATALOGS)) {
        if (["zh-Hans", "zh-Hant", "ja"].includes(id)) continue;
        const t = translator(id, CATALOGS);
        useTranslator(t);
        for (const text of sent) expect(t.translate(text), `${id}: ${text}`).not.toMatch(/[\u3400-\u9fff]/);
        for (const { state, issue, enabled } of states) {
          // The read error is outside data and stays as it came.
          expect(t.translate(state.text).replace("超时", ""), `${id}: ${state.text}`).not.toMatch(/[\u3400-\u9fff]/);
          expect(t.translate(state.label), `${id}: ${state.label}`).not.toMatch(/[\u3400-\u9fff]/);
          const tooltip = toggleTooltip(enabled, issue, state.text);
          expect(sayText(tooltip.source, tooltip.args).replace("超时", ""), `${id}: ${tooltip.args["p1"]}`).not.toMatch(/[\u3400-\u9fff]/);
        }
      }
      const english = translator("en", CATALOGS);
      useTranslator(english);
      expect(sayText("{ $p1 }；点击关闭路由配置。仅影响名单规则，不启停主代理。", { p1: "已启用 · 暂停，等待代理启动" })).toBe(
        `${english.translate("已启用 · 暂停，等待代理启动")}; click to turn the routing configuration off. Affects only the list rules; does not start or stop the main proxy.`);
    } finally {
      useTranslator(translator("zh-Hans", CATALOGS));
    }
  });

  it("names as holding inner texts only messages of the source catalog, by their own variables", () => {
    const sources = new Map([...CATALOGS["zh-Hans"]!.matchAll(/^\S+ = (.*)$/gm)].map((match) => [match[1]!, match[0]]));
    for (const [source, names] of Object.entries(INNER_TEXTS)) {
      expect(sources.has(source), source).toBe(true);
      for (const name of names) expect(source, name).toContain(`{ $${name} }`);
    }
  });

  it("translates an application text inside another's variable, and no outside data", () => {
    const inner = "更新备份位置异常，已保留供诊断";
    const failed = `应用更新失败: ${inner}`;
    // The installation record as the application words it: a stage label, a state, the failure
    // with its kind's prefix around another text, and a path.
    const record = `历史安装目标 v0.7.50 的记录：安装预检；未停止代理；${failed}。当前运行 v0.7.54；此记录不代表本次下载结果。 备份位置：/tmp/备份。`;
    const cases: [string, string[]][] = [
      // [text, the outside parts that must come through as typed]
      [`配置处理失败: 域名路由设置损坏，未自动重置`, []],
      // A TUN start's failure: its stage's name, then the cause.
      ["TUN 路由接管检查: TUN 入口未通过核对，路由暂不能视为已接管", []],
      [updateView({ phase: "installing", stage: "preflight" }).title, []],
      [updateView({ phase: "failed", stage: "preflight", error: failed }).detail, []],
      [record, ["/tmp/备份"]],
      // A refused package: each part of its story in the active language, the check's reason too.
      ["应用更新失败: 安装启动失败：应用包完整性检查未通过：应用包内的文件被修改、缺失或多出（OSStatus -67054）；当前应用未改动。代理保持停止，请重新打开应用后核对状态。", []],
      ["应用更新失败: 下载地址重定向次数过多；未开始安装", []],
      // A package refused before anything stopped: the reason, and that the proxy was not stopped.
      ["应用更新失败: 应用包完整性检查未通过：应用包内的文件被修改、缺失或多出（OSStatus -67054）；安装前已拒绝此更新包，尚未停止代理", []],
      ["应用更新失败: 更新包含有不安全或不支持的条目：Quorvine.app/etc；安装前已拒绝此更新包，尚未停止代理", ["Quorvine.app/etc"]],
      // A disk that could not take the package: where, and how much it needs there.
      ["应用更新失败: 文件操作失败: 磁盘可用文件数已用尽：在 /Applications 解压更新包需要 42 个文件条目；请清理磁盘后重试安装；尚未停止代理", ["/Applications", "42"]],
      ["应用更新失败: 应用包身份、入口或版本与本次更新不匹配；已回退旧应用，请重新打开后核对状态；恢复资料保留在 /Applications/.quorvine-update-a1B2c3。代理保持停止，请重新打开应用后核对状态。", ["/Applications/.quorvine-update-a1B2c3"]],
      // A kernel's message in such a variable is no catalog text: it stays as it came.
      ["配置处理失败: 核心报错：端口 7890 被占用", ["核心报错：端口 7890 被占用"]],
      // A name is never translated, though "我的订阅" is a catalog text of its own.
      ["删除“我的订阅”及其本地版本记录。不影响当前正在使用的其他配置。本地原始 YAML 文件及 Codex 路由接入设置保持不变。", ["我的订阅"]],
    ];
    for (const id of ["en", "de", "ar", "ru", "ja"]) {
      const t = translator(id, CATALOGS);
      expect(t.translate("我的订阅"), id).not.toBe("我的订阅");
      for (const [text, kept] of cases) {
        const shown = t.translate(text);
        for (const part of kept) expect(shown, `${id}: ${text}`).toContain(isolate(part));
        const rest = kept.reduce((left, part) => left.replaceAll(part, ""), shown);
        if (id === "ja") expect(rest, `${id}: ${text}`).not.toContain("安装");
        else expect(rest, `${id}: ${text}`).not.toMatch(/[\u3400-\u9fff]/);
      }
    }
    // The same message formatted in Chinese before, then shown in another language.
    const zh = translator("zh-Hans", CATALOGS).formatByKey("ui-ai-screen-result", { name: "直连", detail: "已生成 3 个节点，3 个候选通过检测", outlet: "筛选结果已保存" })!;
    const again = translator("ru", CATALOGS).translate(zh);
    expect(again).toContain("直连");
    expect(again.replace("直连", "")).not.toMatch(/[\u3400-\u9fff]/);
    // A message asked for by its key: its text arguments too, never the name.
    const screened = translator("de", CATALOGS).formatByKey("ui-ai-screen-result", { name: "直连", detail: "已生成 3 个节点，3 个候选通过检测", outlet: "筛选结果已保存" })!;
    expect(screened.startsWith(isolate("直连"))).toBe(true);
    expect(screened.replace("直连", "")).not.toMatch(/[\u3400-\u9fff]/);
    expect(translator("en", CATALOGS).translate("配置处理失败: 域名路由设置损坏，未自动重置")).toBe(
      `Profile processing failed: ${isolate("The domain routing settings are damaged; they were not reset automatically")}`,
    );
  });

  it("holds no untranslated Chinese in the catalogs of languages not written in Han characters", () => {
    // A text copied into such a catalog unchanged would be shown in Chinese without any fallback.
    for (const [id, text] of Object.entries(CATALOGS)) {
      if (["zh-Hans", "zh-Hant", "ja"].includes(id)) continue;
      const untranslated = text.split("\n").filter((line) => !line.startsWith("#") && /[\u3400-\u9fff]/.test(line));
      expect(untranslated, id).toEqual([]);
    }
  });
});
