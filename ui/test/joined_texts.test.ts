// @vitest-environment jsdom
// The application's texts that the views join with others (a separator, a figure, a sentence of
// the application's own) are each looked up on their own: rendered through the localisation
// binding in every language written without Han characters, nothing of them is left in Chinese.
import { afterEach, describe, expect, it } from "vitest";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { Localizer } from "../src/i18n/localizer";
import { LANGUAGES } from "../src/i18n/registry";
import { useTranslator } from "../src/i18n/sentence";
import { Translator } from "../src/i18n/translator";
import { errorText } from "../src/errors";
import { NodeActions } from "../src/node_actions";
import { AI_GROUP } from "../src/node_model";
import { OverviewView } from "../src/overview_view";
import { Page } from "../src/page";
import { ProxiesView } from "../src/proxies_view";
import { SubscriptionsView } from "../src/subscriptions_view";
import { updateView } from "../src/update_panel";
import { t } from "../src/shell";
import { CATALOGS } from "./catalogs";
import { FakeBridge, settle } from "./fake_bridge";

// Every language but the two Chinese ones and Japanese, which writes Han characters itself.
const WITHOUT_HAN = LANGUAGES.map((language) => language.id).filter((id) => !["zh-Hans", "zh-Hant", "ja"].includes(id));
const HAN = /[\u3400-\u9fff]/;

const bound: Localizer[] = [];
afterEach(() => {
  for (const each of bound.splice(0)) each.disconnect();
  document.body.innerHTML = "";
});

function page(): Page {
  return new Page(createApi(new InvokeLayer(new FakeBridge(), new LifecycleGate())), {
    render: () => undefined,
    toast: () => undefined,
    theme: () => undefined,
    navigate: () => undefined,
    refreshBusy: () => undefined,
  });
}

// What the page draws of `markup` in `language`, outside data (names) left out.
async function drawn(markup: () => string, language: string): Promise<string> {
  const translator = new Translator(CATALOGS);
  const localizer = new Localizer(translator, document);
  bound.push(localizer);
  useTranslator(translator);
  localizer.setLocale({ preference: language, language, formatLocale: language });
  localizer.bind(document.body);
  document.body.innerHTML = markup();
  await settle();
  for (const outside of document.body.querySelectorAll("[data-outside]")) outside.remove();
  const shown = document.body.textContent ?? "";
  localizer.disconnect();
  document.body.innerHTML = "";
  useTranslator(new Translator(CATALOGS));
  return shown.replace(/\u2068([^\u2068\u2069]*)\u2069/g, (argument, inner: string) => (NAMES.has(inner.trim()) ? "" : argument));
}

// The names the fixtures give, outside data wherever they are shown.
const NAMES = new Set(["我的订阅", "订阅一", "香港 01"]);

function subscriptionDetails(): string {
  const view = new SubscriptionsView(page(), { showAdd: () => undefined, showEdit: () => undefined, confirm: async () => true, toastTop: () => undefined, uuid: () => "t" });
  (view as unknown as { page: Page }).page.state.subscriptions = [
    {
      profile: { id: "a", displayName: "我的订阅", routingMode: "rule", source: { type: "remote_subscription", host: "sub.example" } },
      summary: { nodeCount: 5, proxyProviderCount: 0 },
      latestValidation: { valid: true },
      latestFetchedAt: "2026-12-15T04:00:00Z",
      revisionCount: 1,
      status: null,
    },
  ];
  view.expanded.add("a");
  return view.markup();
}

// A subscription whose last refresh was refused for its content (the YAML reader's reason at its
// line), or by the profile's check: the row's lasting status as the application stored it.
function refusedRefreshRow(): string {
  const view = new SubscriptionsView(page(), { showAdd: () => undefined, showEdit: () => undefined, confirm: async () => true, toastTop: () => undefined, uuid: () => "t" });
  const entry = (id: string, lastError: string) => ({
    profile: { id, displayName: "我的订阅", routingMode: "rule", source: { type: "remote_subscription", host: "sub.example" } },
    summary: { nodeCount: 5, proxyProviderCount: 0 },
    latestValidation: { valid: true },
    latestFetchedAt: "2026-12-15T04:00:00Z",
    revisionCount: 1,
    status: { config: { lastError, requestStartedAt: "2026-12-15T05:00:00Z", path: "direct", attempts: 1, elapsedMs: 100 } },
  });
  (view as unknown as { page: Page }).page.state.subscriptions = [
    entry("a", "订阅内容未通过检查：YAML 第 5 行解析失败：found a tab character that violates indentation；已保留原配置和用量记录"),
    entry("b", "订阅配置校验或应用失败：配置第 3 行未通过 Mihomo 校验：unknown proxy type；已保留原配置和用量记录"),
  ];
  view.expanded.add("a");
  view.expanded.add("b");
  return view.markup();
}

function aiRecommendations(): string {
  const p = page();
  p.state.activeProfile = {
    profile: {
      id: "p1", activeRevisionId: "r1", displayName: "订阅一", routingMode: "rule",
      openaiPolicy: { enabled: true, benchmarkVersion: 2, selectedNodes: [{ name: "香港 01", score: 63.3, connectionSamples: 4 }] },
    },
  };
  p.state.runtime = { state: "running", pid: 42, startedAt: "2026-12-15T04:00:00Z" };
  p.state.manualOutbound = { mode: "ai", revision: "m1", legacySelection: false };
  p.state.proxies = {
    runIdentity: "42/2026-12-15T04:00:00Z",
    groups: { profileId: "p1", revisionId: "r1", modeRevision: "m1", proxies: { [AI_GROUP]: { type: "Selector", now: "香港 01", all: ["香港 01"] }, "香港 01": { type: "Vmess", metadata: { eligible: true } } } },
  };
  const nodes = new NodeActions(p, { confirm: async () => true, effectiveRules: () => undefined });
  return new ProxiesView(p, nodes).markup();
}

function pausedResume(): string {
  const p = page();
  p.state.sessionResume = { phase: "paused", unexpectedExit: false, message: "自动恢复已暂停：代理服务尚未就绪；未自动降级模式，请检查后手动启动。" };
  return new OverviewView(p).resumeNotice().markup;
}

// A check whose release hosts refused: all of them alike, and GitHub's alone.
const REFUSED_CHECKS = ["应用更新失败: GitHub 发行服务器拒绝连接；下载中心 更新服务器拒绝连接，请稍后重试", "应用更新失败: GitHub 发行服务器拒绝连接"];

describe("texts joined with others", () => {
  const cases: [string, () => string, string[]][] = [
    ["the subscription's details row", subscriptionDetails, ["配置校验通过"]],
    ["an AI policy's recommendation rows", aiRecommendations, ["倍率未知", "分"]],
    ["a paused resume", pausedResume, ["自动恢复已暂停", "代理服务尚未就绪"]],
    ["a refused refresh's lasting status", refusedRefreshRow, ["订阅内容未通过检查", "YAML 第", "订阅配置校验或应用失败", "未通过 Mihomo 校验"]],
    ["the update panel's available state", () => `<p>${t(updateView({ phase: "available", info: { available: true, latestVersion: "v0.8.0", source: "github" } }).detail).html}</p>`, ["GitHub 直连"]],
    // Every release host refused: each source's words, then the panel's advice where they give none.
    ["the update panel's failed check against refusing hosts", () => REFUSED_CHECKS.map((error) => `<p>${t(updateView({ phase: "failed", error }).detail).html}</p>`).join(""), ["拒绝连接", "请稍后重试检查或下载"]],
  ];
  it.each(cases)("are each translated: %s", async (_name, markup, sources) => {
    for (const language of WITHOUT_HAN) {
      const shown = await drawn(markup, language);
      expect(shown, `${language}: ${shown}`).not.toMatch(HAN);
    }
    // In Chinese, the application's own words are there to be translated.
    const chinese = await drawn(markup, "zh-Hans");
    for (const source of sources) expect(chinese).toContain(source);
  });

  it("show a refusal's title and its description, the kernel's or the YAML reader's reason and the line as they came", () => {
    const reason = "yaml: unmarshal errors: cannot unmarshal !!str `8443` into int";
    const located = `配置第 3 行未通过 Mihomo 校验：${reason}`;
    // A downloaded or pasted profile that stops reading as YAML at its line 4.
    const unreadable = "found a tab character that violates indentation, while scanning a plain scalar";
    const atLine = `YAML 第 4 行解析失败：${unreadable}`;
    const refusals: { code: string; message?: string; userMessage: { title: string; description: string }; told?: [string, string] }[] = [
      { code: "CONFIG_ERROR", message: `配置处理失败: ${located}`, userMessage: { title: "代理配置需要检查", description: located }, told: [reason, "3"] },
      { code: "SUBSCRIPTION_ERROR", userMessage: { title: "订阅任务未完成", description: `订阅已下载，但配置校验未通过：${located}。原有配置未改变。 路径：直连；已请求 1 次，耗时 0 秒。` }, told: [reason, "3"] },
      { code: "SUBSCRIPTION_ERROR", userMessage: { title: "订阅任务未完成", description: `订阅内容不符合配置格式：${atLine}。请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。 路径：直连；已请求 1 次，耗时 0 秒。` }, told: [unreadable, "4"] },
      { code: "CONFIG_ERROR", message: `配置处理失败: ${atLine}`, userMessage: { title: "代理配置需要检查", description: atLine }, told: [unreadable, "4"] },
      { code: "CONFIG_ERROR", userMessage: { title: "代理配置需要检查", description: "请查看配置中的问题，再重新开启代理。" } },
    ];
    for (const language of WITHOUT_HAN) {
      const translator = new Translator(CATALOGS);
      translator.setActive(language);
      for (const refusal of refusals) {
        const shown = translator.translate(errorText(refusal));
        expect(shown, `${language}: ${shown}`).not.toMatch(HAN);
        if (refusal.told) {
          const [why, line] = refusal.told;
          expect(shown, language).toContain(`\u2068${why}\u2069`);
          expect(shown.replace(why, ""), language).toMatch(new RegExp(`\\b${line}\\b`));
        }
      }
    }
  });
});
