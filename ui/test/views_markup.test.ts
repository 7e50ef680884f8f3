// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { OverviewView, resolveOutlet } from "../src/overview_view";
import { Page } from "../src/page";
import { ProfilesView } from "../src/profiles_view";
import { SubscriptionsView } from "../src/subscriptions_view";
import { FakeBridge } from "./fake_bridge";
import { CATALOGS } from "./catalogs";
import { Translator } from "../src/i18n/translator";
import { chain, useTranslator } from "../src/i18n/sentence";

const GIB = 1024 ** 3;
const HOSTILE = `<img src=x onerror="alert(1)">"'`;

function setup(translator?: Translator) {
  const page = new Page(createApi(new InvokeLayer(new FakeBridge(), new LifecycleGate())), {
    render: () => undefined,
    toast: () => undefined,
    theme: () => undefined,
    navigate: () => undefined,
    refreshBusy: () => undefined,
    translate: (text) => translator?.translate(text) ?? text,
  });
  const subscriptions = new SubscriptionsView(page, {
    showAdd: () => undefined,
    showEdit: () => undefined,
    confirm: async () => true,
    toastTop: () => undefined,
    uuid: () => "t",
  });
  return { page, subscriptions, profiles: new ProfilesView(page, subscriptions), overview: new OverviewView(page) };
}

function shown(markup: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = markup;
  return root;
}

const policy = (score: number, backup: boolean) => ({
  enabled: true, autoMaintain: false, benchmarkVersion: 2, independentBackup: backup, selectedNodes: [{ qualityScore: score }],
});

describe("subscriptions table", () => {
  it("marks a used-up subscription, ranks by policy and shows names as text", () => {
    const { page, subscriptions } = setup();
    page.state.activeProfile = { profile: { id: "a" } };
    page.state.subscriptions = [
      {
        profile: { id: "a", displayName: HOSTILE, routingMode: "rule", openaiPolicy: policy(91, false), source: { type: "remote_subscription", host: "h" } },
        summary: { nodeCount: 4, proxyProviderCount: 0 },
        status: { usage: { uploadBytes: 3 * GIB, downloadBytes: 7 * GIB, totalBytes: 10 * GIB, expiresAt: 0 } },
      },
      {
        profile: { id: "b", displayName: "备用", routingMode: "rule", openaiPolicy: policy(89.5, true), source: { type: "remote_subscription", host: "h" } },
        summary: null,
        status: null,
      },
    ];
    subscriptions.expanded.add("a");
    const root = shown(subscriptions.markup());
    const rows = [...root.querySelectorAll<HTMLElement>("tr.subscription-row")];
    expect(rows.map((row) => row.dataset.subscription)).toEqual(["a", "b"]);
    const [used, spare] = rows;
    expect(used!.classList.contains("is-warned")).toBe(true);
    expect(used!.classList.contains("is-active")).toBe(true);
    expect(used!.querySelector(".tag")?.textContent).toBe("额度已用尽");
    expect(used!.querySelector(".name")?.textContent).toBe(HOSTILE);
    expect(root.querySelector("img")).toBeNull();
    // A used-up subscription takes no part in the ranking.
    expect(spare!.querySelector(".rank")?.textContent).toBe("1.");
    expect(spare!.querySelector(".rank")?.getAttribute("title")).toBe("上次筛选 AI 推荐第 1 名");
    expect(used!.querySelector(".rank")).toBeNull();
    expect(spare!.querySelector(".node-count")?.textContent).toBe("—");
    expect(spare!.querySelector(".usage-text")?.textContent).toBe("未提供");
    // Only the expanded subscription has its details row; the active one's select is disabled.
    expect(root.querySelectorAll(".details-row")).toHaveLength(1);
    expect(used!.querySelector<HTMLButtonElement>('[data-action="sub-activate"]')!.disabled).toBe(true);
  });

  it("says so when there is no subscription", () => {
    const { subscriptions } = setup();
    expect(shown(subscriptions.markup()).querySelector(".empty")?.textContent).toBe("还没有远程订阅，可在顶部添加。");
  });
});

describe("profiles view", () => {
  it("groups profiles by source and lists the shown profile's revisions", () => {
    const { page, profiles } = setup();
    page.state.profiles = [
      { id: "r", displayName: "远程", source: { type: "remote_subscription", host: "sub.example" } },
      { id: "i", displayName: HOSTILE, source: { type: "inline" } },
    ];
    page.state.activeProfile = {
      profile: { id: "r", displayName: "远程", source: { type: "remote_subscription", host: "sub.example" }, activeRevisionId: "r2", lastKnownGoodRevisionId: "r1" },
      summary: { nodeCount: 3, proxyProviderCount: 1, proxyGroupCount: 2, ruleCount: 5, ruleProviderCount: 0, warnings: [] },
      revisions: [
        { id: "r2", fetchedAt: "2026-12-14T10:00:00Z", effectiveSha256: "abcdef0123456789", validation: { nativeCoreValidated: true } },
        { id: "r1", fetchedAt: "2026-12-13T10:00:00Z", effectiveSha256: "0011223344556677", validation: { nativeCoreValidated: false } },
      ],
    };
    const root = shown(profiles.markup());
    const lists = root.querySelectorAll(".profile-list");
    expect(lists).toHaveLength(2);
    expect(lists[1]!.querySelector(".name")?.textContent).toBe(HOSTILE);
    const revisions = [...root.querySelectorAll(".revision-list li")].map((li) => li.textContent!.replace(/\s+/g, " ").trim());
    expect(revisions[0]).toContain("核心已校验 abcdef012345");
    expect(revisions[1]).toContain("未经核心校验 001122334455");
    // Whether the core validated a revision is marked for the page's translation, as any of its words.
    const marked = profiles.markup();
    const english = new Translator(CATALOGS);
    english.setActive("en");
    for (const [words, translated] of [["核心已校验", "Core validated"], ["未经核心校验", "Not validated by the core"]]) {
      expect(marked).toContain(`<!--i18n:-->${words}<!---->`);
      expect(english.translate(words!)).toBe(translated);
    }
    expect(root.querySelector('[data-action="profile-rollback"]')).not.toBeNull();
    expect(root.querySelector('[data-action="profile-refresh"]')).not.toBeNull();
  });

  it("offers the editor's default name in the active language, and keeps a typed one as the user's", () => {
    const english = new Translator(CATALOGS);
    english.setActive("en");
    const { profiles } = setup(english);
    const field = () => shown(profiles.markup()).querySelector<HTMLInputElement>("#yaml-name")!;
    expect([field().value, field().hasAttribute("data-outside")]).toEqual(["Local configuration", false]);
    english.setActive("ar");
    expect(field().value).toBe("الإعداد المحلي");
    profiles.editorName = "本地测试";
    expect([field().value, field().hasAttribute("data-outside")]).toEqual(["本地测试", true]);
  });

  it("asks for a choice without profiles", () => {
    const { profiles } = setup();
    const root = shown(profiles.markup());
    expect(root.querySelector(".empty")?.textContent).toBe("还没有配置档案");
    expect(root.querySelector("#profile-detail h3")?.textContent).toBe("选择一个配置");
  });
});

describe("overview", () => {
  it("asks for a profile first and keeps the network controls off without one", () => {
    const { page, overview } = setup();
    page.state.appInfo = { targetOs: "macos", targetArch: "x86_64" };
    page.state.settings = { networkMode: "manual", mixedPort: 7890 };
    page.state.runtime = { phase: "stopped" };
    page.state.systemProxy = { active: false };
    const root = shown(overview.overview());
    expect(root.querySelector(".notice-card h3")?.textContent).toBe("先选用一个配置");
    expect(root.querySelector(".hint")?.textContent).toBe("先创建并激活一个订阅，再使用网络控制中心。");
    expect(root.querySelector<HTMLInputElement>('[data-mode="system_proxy"]')!.disabled).toBe(true);
    const bar = shown(overview.topBar());
    expect(bar.querySelector("#platform-chip")?.textContent).toBe("macos · x86_64");
    expect(bar.querySelector<HTMLButtonElement>("#start-button")!.disabled).toBe(true);
    expect(bar.querySelector("#top-runtime-line")?.textContent).toBe("已关闭");
    // What runs (the profile, the core and its state) apart from what can be done, the refresh
    // among the controls: a long language wraps the controls, not the title, the state or the name.
    expect([...bar.querySelectorAll(".top-identity > *")].map((e) => e.id || e.className)).toEqual(["top-profile", "top-label", "platform-chip", "top-runtime-line"]);
    expect([...bar.querySelectorAll<HTMLButtonElement>(".top-controls > button")].map((e) => e.dataset.action)).toEqual(["top-system-proxy", "top-tun", "top-route", "start", "stop", "top-refresh"]);
    expect(bar.querySelector("#global-refresh")?.textContent).toBe("刷新");
    page.baseRefreshing = true;
    const refreshing = shown(overview.topBar()).querySelector<HTMLButtonElement>("#global-refresh")!;
    expect([refreshing.textContent, refreshing.disabled, refreshing.getAttribute("aria-busy")]).toEqual(["正在刷新…", true, "true"]);
  });

  it("shows what the last stop said it switched off, once, beside the state", () => {
    const { page, overview } = setup();
    page.state.settings = { networkMode: "system_proxy", mixedPort: 7890 };
    page.state.runtime = { phase: "stopped" };
    const notice = `${HOSTILE} 的系统代理在首次接管前已指向本应用（127.0.0.1:7890），已随停止一并关闭`;
    const snapshot = (network: object, detail: string) => ({ serial: 3, completed: 1, busy: null, network, canStop: false, detail });
    page.state.proxyControl = snapshot({ state: "closed", label: "已关闭", message: "" }, notice);
    const root = shown(overview.overview());
    expect(root.querySelector("#proxy-notice")?.textContent).toBe(notice);
    expect(root.querySelector("#proxy-notice img")).toBeNull();
    // A failed stop's text that is already the state's message is not said twice.
    page.state.proxyControl = snapshot({ state: "error", label: "关闭未完成", message: "停止失败：x" }, "停止失败：x");
    expect(shown(overview.overview()).querySelector("#proxy-notice")).toBeNull();
    page.state.proxyControl = snapshot({ state: "closed", label: "已关闭", message: "" }, "");
    expect(shown(overview.overview()).querySelector("#proxy-notice")).toBeNull();
  });
});

describe("route chain", () => {
  it.each([
    ["en", " → "],
    ["ar", " ← "],
  ])("isolates each name on its own with the page's arrows between them (%s)", (language, arrow) => {
    const translator = new Translator(CATALOGS);
    translator.setActive(language);
    useTranslator(translator);
    try {
      const names = ["G\u202epuorg", "<b>内层</b>", "节点 A"];
      const root = shown(`<p>${chain(names).html}</p>`).firstElementChild!;
      expect([...root.querySelectorAll("bdi[data-outside]")].map((element) => element.textContent)).toEqual(names);
      expect(root.querySelector("b")).toBeNull();
      // Outside the names only the arrows, each between two of them.
      const between = [...root.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent);
      expect(between).toEqual([arrow, arrow]);
      expect(root.textContent).toBe(names.join(arrow));
    } finally {
      useTranslator(new Translator({}));
    }
  });
});

describe("current outlet", () => {
  const groups = (entries: Record<string, Record<string, unknown>>) =>
    new Map(Object.entries(entries).map(([name, group]) => [name, { name, ...group }]));

  it.each<[string, Record<string, Record<string, unknown>>, string[] | null]>([
    ["a node behind two groups", { A: { type: "Selector", now: "B", all: ["B"] }, B: { type: "URLTest", now: "n1", all: ["n1"] }, n1: { type: "Http" } }, ["A", "B", "n1"]],
    ["direct", { A: { type: "Selector", now: "DIRECT", all: ["DIRECT"] } }, ["A", "DIRECT"]],
    ["a loop", { A: { type: "Selector", now: "B", all: ["B"] }, B: { type: "Selector", now: "A", all: ["A"] } }, null],
    ["a load balancer", { A: { type: "Selector", now: "L", all: ["L"] }, L: { type: "LoadBalance", now: "n1", all: ["n1"] } }, null],
    ["an unknown name", { A: { type: "Selector", now: "gone", all: ["x"] } }, null],
    ["a group without a choice", { A: { type: "Selector", all: ["n1"] } }, null],
  ])("%s", (_name, entries, chain) => {
    expect(resolveOutlet(groups(entries), "A")).toEqual(chain);
  });

  it("gives up after sixteen steps", () => {
    const entries: Record<string, Record<string, unknown>> = {};
    for (let i = 0; i < 17; i++) entries[`g${i}`] = { type: "Selector", now: `g${i + 1}`, all: [`g${i + 1}`] };
    entries["g17"] = { type: "Http" };
    const map = groups(entries);
    expect(resolveOutlet(map, "g0")).toBeNull();
    expect(resolveOutlet(map, "g2")).toHaveLength(16);
  });
});
