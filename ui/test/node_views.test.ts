// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { ManualView } from "../src/manual_view";
import { NodeActions } from "../src/node_actions";
import { detailsMarkup, NodeDetails } from "../src/node_details";
import { localTime } from "../src/local_time";
import { nodeAct } from "../src/node_dispatch";
import {
  AI_GROUP,
  aiNodeRefusal,
  batchIdleText,
  choiceOutcome,
  costInput,
  manualTestReady,
  MULTIPLIER_ERROR,
  parseMultiplier,
  sameScope,
  takesSnapshot,
  testSummary,
} from "../src/node_model";
import { field } from "../src/fields";
import { Page } from "../src/page";
import { ProxiesView } from "../src/proxies_view";
import { Localizer } from "../src/i18n/localizer";
import { useTranslator } from "../src/i18n/sentence";
import { Translator } from "../src/i18n/translator";
import { CATALOGS } from "./catalogs";
import { FakeBridge, settle } from "./fake_bridge";

const PROFILE = { id: "p1", activeRevisionId: "r1", displayName: "订阅一", routingMode: "rule" };

interface Options {
  mode?: "manual" | "ai";
  routing?: string;
  groups?: Record<string, unknown>;
  answer?: boolean;
  confirm?: () => Promise<boolean>;
}

// A page with a running kernel, the active profile, the selection mode and proxy-group data.
function setup(options: Options = {}) {
  const bridge = new FakeBridge();
  const api = createApi(new InvokeLayer(bridge, new LifecycleGate()));
  const seen = { toasts: [] as [string, string][], questions: [] as string[], effectiveReads: 0 };
  const page = new Page(api, {
    render: () => undefined,
    toast: (text, kind) => seen.toasts.push([text, kind]),
    theme: () => undefined,
    navigate: () => undefined,
    refreshBusy: () => undefined,
  });
  const profile = { ...PROFILE, routingMode: options.routing ?? "rule", openaiPolicy: { enabled: true, benchmarkVersion: 2 } };
  page.state.activeProfile = { profile };
  page.state.runtime = { state: "running", pid: 42, startedAt: "2026-12-15T04:00:00Z" };
  page.state.manualOutbound = { mode: options.mode ?? "manual", revision: "m1", legacySelection: false };
  page.state.proxies = {
    runIdentity: "42/2026-12-15T04:00:00Z",
    groups: { profileId: "p1", revisionId: "r1", modeRevision: "m1", proxies: structuredClone(options.groups ?? {}) },
  };
  const nodes = new NodeActions(page, {
    confirm: async (request) => {
      seen.questions.push(request.title);
      return options.confirm ? options.confirm() : options.answer ?? true;
    },
    effectiveRules: () => {
      seen.effectiveReads += 1;
    },
  });
  return { bridge, page, nodes, seen };
}

const AI_GROUPS = {
  [AI_GROUP]: { type: "Selector", now: "香港 01", all: ["香港 01", "日本 02", "美国 03"] },
  "香港 01": { type: "Vmess", trafficMultiplier: 1, metadata: { eligible: true } },
  "日本 02": { type: "Vmess", metadata: { eligible: true } },
  "美国 03": { type: "Vmess", trafficMultiplier: 0.5, metadata: { eligible: false, regionReason: "地区不支持" } },
};

describe("proxy-group refresh", () => {
  const answers = [
    { name: "another mode revision", answer: { profileId: "p1", revisionId: "r1", modeRevision: "m0", proxies: {} }, text: "选点方式已变化，请刷新页面状态后重试" },
    { name: "another revision", answer: { profileId: "p1", revisionId: "r0", modeRevision: "m1", proxies: {} }, text: "节点信息与当前配置不一致，请刷新重试" },
  ];
  for (const { name, answer, text } of answers) {
    it(`refuses an answer for ${name}, drops the data and tells a normal refresh`, async () => {
      const { bridge, page, seen } = setup();
      const done = page.refreshProxies(false);
      await settle();
      bridge.named("get_proxies")[0]!.resolve(answer);
      await done;
      expect(page.state.proxies).toBeNull();
      expect(page.proxiesError).toBe(text);
      expect(seen.toasts).toEqual([[text, "error"]]);
    });
  }

  it("keeps matching data when a quiet refresh fails before any answer, and stores a matching answer", async () => {
    const { bridge, page, seen } = setup();
    const kept = page.state.proxies;
    let done = page.refreshProxies(true);
    await settle();
    bridge.named("get_proxies")[0]!.reject("核心暂时无响应");
    await done;
    expect(page.state.proxies).toBe(kept);
    expect(page.proxiesError).toBe("核心暂时无响应");
    expect(seen.toasts).toEqual([]);
    done = page.refreshProxies(true);
    await settle();
    const fresh = { profileId: "p1", revisionId: "r1", modeRevision: "m1", proxies: { PROXY: { type: "Selector", all: ["a"] } } };
    bridge.named("get_proxies")[1]!.resolve(fresh);
    await done;
    expect(page.state.proxies?.groups).toEqual(fresh);
    expect(page.proxiesError).toBe("");
  });

  it("gives each entry its metadata back from the answer's shared table", async () => {
    const { bridge, page } = setup();
    const done = page.refreshProxies(true);
    await settle();
    bridge.named("get_proxies")[0]!.resolve({
      profileId: "p1", revisionId: "r1", modeRevision: "m1", costMode: "value",
      nodeMetadata: [{ eligible: true, regionReason: "" }, { eligible: false, regionReason: "地区不支持" }],
      proxies: {
        [AI_GROUP]: { type: "Selector", now: "香港 01", all: ["香港 01", "日本 02", "美国 03", "韩国 04"] },
        "香港 01": { type: "Vmess", metadata: 0 },
        "日本 02": { type: "Vmess", metadata: 0 },
        "美国 03": { type: "Vmess", metadata: 1 },
        "韩国 04": { type: "Vmess", metadata: 7 },
      },
    });
    await done;
    const groups = page.state.proxies?.groups;
    const entries = field(groups, "proxies") as Record<string, unknown>;
    const refusal = (name: string) => aiNodeRefusal(entries[AI_GROUP], entries[name], name);
    expect([refusal("香港 01"), refusal("日本 02"), refusal("美国 03"), refusal("韩国 04")]).toEqual(["", "", "地区不支持", "节点资格尚未核实"]);
    // One object shared, not a copy per entry.
    expect(field(entries["香港 01"], "metadata")).toBe(field(entries["日本 02"], "metadata"));
  });

  it("drops the data without reading while the kernel is stopped", async () => {
    const { bridge, page } = setup();
    page.state.runtime = { state: "stopped" };
    await page.refreshProxies(false);
    expect(page.state.proxies).toBeNull();
    expect(bridge.calls).toEqual([]);
  });
});

describe("AI-group node choice", () => {
  it("asks about the cost of a node with an unknown multiplier before applying it", async () => {
    const { bridge, nodes, seen } = setup({ mode: "ai", groups: AI_GROUPS });
    const done = nodes.applyChoice(AI_GROUP, "日本 02");
    await settle();
    expect(seen.questions).toEqual(["确认节点费用"]);
    expect(bridge.named("select_proxy")[0]!.args).toEqual({ group: AI_GROUP, proxy: "日本 02", profileId: "p1", revisionId: "r1", modeRevision: "m1" });
    bridge.named("select_proxy")[0]!.resolve({ group: AI_GROUP, groupType: "Selector", now: "日本 02", manualNode: "日本 02", writeState: "accepted" });
    await done;
    expect(seen.toasts).toEqual([["已应用节点：日本 02", "success"]]);
  });

  it("applies a node with a known multiplier without a question, and a refused cost question sends nothing", async () => {
    const { bridge, nodes, seen } = setup({ mode: "ai", groups: { ...AI_GROUPS, [AI_GROUP]: { ...AI_GROUPS[AI_GROUP], now: "日本 02" } } });
    void nodes.applyChoice(AI_GROUP, "香港 01");
    await settle();
    expect(seen.questions).toEqual([]);
    expect(bridge.named("select_proxy")).toHaveLength(1);

    const declined = setup({ mode: "ai", groups: AI_GROUPS, answer: false });
    await declined.nodes.applyChoice(AI_GROUP, "日本 02");
    expect(declined.seen.toasts).toEqual([]);
    expect(declined.seen.questions).toEqual(["确认节点费用"]);
    expect(declined.bridge.named("select_proxy")).toEqual([]);
    expect(declined.nodes.pending).toBeNull();
  });

  it("marks the choice unverified and says so when the write was not accepted", async () => {
    const { bridge, page, nodes, seen } = setup({ mode: "ai", groups: AI_GROUPS });
    const done = nodes.applyChoice(AI_GROUP, "香港 01");
    await settle();
    bridge.named("select_proxy")[0]!.resolve({ group: AI_GROUP, groupType: "Selector", now: "日本 02", manualNode: "香港 01", writeState: "pending" });
    await done;
    expect(seen.toasts).toEqual([["节点操作结果未确认，核心当前出口：日本 02。请刷新核对。", "info"]]);
    const group = (page.state.proxies!.groups as { proxies: Record<string, Record<string, unknown>> }).proxies[AI_GROUP]!;
    expect(group).toMatchObject({ aiChoiceUnverified: true, now: "日本 02", manualNode: "香港 01" });
    // The command succeeded: a quiet re-read follows.
    await settle();
    expect(bridge.named("get_proxies")).toHaveLength(1);
  });

  it("refuses ineligible nodes with their reason and everything outside the AI mode", async () => {
    const { bridge, nodes, seen } = setup({ mode: "ai", groups: AI_GROUPS });
    await nodes.applyChoice(AI_GROUP, "美国 03");
    const manual = setup({ mode: "manual", groups: AI_GROUPS });
    await manual.nodes.applyChoice(AI_GROUP, "香港 01");
    expect(seen.toasts).toEqual([["地区不支持", "error"]]);
    expect(manual.seen.toasts).toEqual([["节点状态尚未就绪，请刷新后重试", "error"]]);
    expect([...bridge.calls, ...manual.bridge.calls].filter((c) => c.name === "select_proxy")).toEqual([]);
  });
});

describe("ordinary-group node choice", () => {
  const GROUPS = { PROXY: { type: "Selector", now: "a", all: ["a", "b"] } };

  it("asks, then refuses when the run changed during the question, sending nothing", async () => {
    let release: (answer: boolean) => void = () => undefined;
    const confirm = () => new Promise<boolean>((resolve) => (release = resolve));
    const { bridge, page, nodes, seen } = setup({ groups: GROUPS, confirm });
    const done = nodes.applyChoice("PROXY", "b");
    await settle();
    // A second request under another context is told to wait.
    page.state.runtime = { state: "running", pid: 43, startedAt: "2026-12-15T04:05:00Z" };
    await nodes.applyChoice("PROXY", "a");
    release(true);
    await done;
    expect(seen.toasts).toEqual([
      ["上一项节点操作尚未结束，请稍后重试", "error"],
      ["配置或运行状态已变化，请重新选择", "error"],
    ]);
    expect(bridge.named("select_proxy")).toEqual([]);
    expect(nodes.pending).toBeNull();
  });

  it("clears a fixed choice with its question and says so", async () => {
    const { bridge, nodes, seen } = setup({ groups: { Auto: { type: "URLTest", now: "a", fixed: "a", all: ["a", "b"] } } });
    const done = nodes.applyChoice("Auto", null);
    await settle();
    expect(seen.questions).toEqual(["恢复自动选择？"]);
    const call = bridge.named("clear_proxy_selection")[0]!;
    expect(call.args).toEqual({ group: "Auto", profileId: "p1", revisionId: "r1", modeRevision: "m1" });
    call.resolve({ group: "Auto", groupType: "URLTest", now: "b", fixed: null, writeState: "accepted" });
    await done;
    expect(seen.toasts).toEqual([["已恢复自动选择", "success"]]);
  });
});

describe("choice outcome", () => {
  const cases: [string, string | null, Record<string, unknown>, string][] = [
    ["PROXY", "b", { group: "PROXY", groupType: "Selector", now: "b", writeState: "accepted" }, "已应用节点：b"],
    ["PROXY", "b", { group: "OTHER", groupType: "Selector", writeState: "accepted" }, "节点操作结果未确认，请刷新核对。"],
    ["Auto", "b", { group: "Auto", groupType: "URLTest", now: "a", fixed: "b", writeState: "accepted" }, "已设为优先节点，当前出口：a"],
    ["Auto", "b", { group: "Auto", groupType: "URLTest", now: "b", writeState: "accepted" }, "核心仍使用 b，尚未切到所选节点。"],
    ["Auto", null, { group: "Auto", groupType: "URLTest", now: "a", writeState: "accepted" }, "已恢复自动选择"],
    [AI_GROUP, null, { group: AI_GROUP, groupType: "Selector", now: "REJECT", writeState: "accepted" }, "自动选点已开启，正在等待可用节点。"],
    [AI_GROUP, "b", { group: AI_GROUP, groupType: "Selector", now: "b", writeState: "accepted" }, "核心仍使用 b，尚未切到所选节点。"],
    ["PROXY", "b", { group: "PROXY", groupType: "Selector", writeState: "accepted" }, "节点操作已提交，但暂未核实实际出口，请刷新后查看。"],
  ];
  it.each(cases)("%s → %s", (group, node, result, text) => {
    expect(choiceOutcome(group, node, result).text).toBe(text);
  });
});

describe("cost multipliers", () => {
  it.each([
    ["", true, null],
    ["  ", true, null],
    ["0.01", true, 0.01],
    ["1000", true, 1000],
    ["0.005", false, null],
    ["1000.5", false, null],
    ["abc", false, null],
    ["-1", false, null],
  ])("%j", (raw, ok, value) => {
    const parsed = parseMultiplier(raw);
    expect(parsed.ok).toBe(ok);
    if (parsed.ok) expect(parsed.value).toBe(value);
    else expect(parsed.error).toBe(MULTIPLIER_ERROR);
  });

  const record = { profileId: "p1", profileRevision: "r1", mode: "quality", maxMultiplier: null, allowUnknown: false, nodes: [{ name: "a", manualMultiplier: 2 }, { name: "b" }] };

  it("builds the input with no multiplier for an emptied field and refuses 0.005", () => {
    const form = { mode: "value" as const, maxMultiplier: "1.5", allowUnknown: true, multipliers: new Map([["a", ""], ["b", "0.5"]]) };
    const built = costInput(record, form);
    expect(built).toEqual({ ok: true, input: { ...record, mode: "value", maxMultiplier: 1.5, allowUnknown: true, nodes: [{ name: "a" }, { name: "b", multiplier: 0.5 }] } });
    expect(costInput(record, { ...form, multipliers: new Map([["b", "0.005"]]) })).toEqual({ ok: false, error: MULTIPLIER_ERROR });
  });

  it("saves nothing while a field is out of range, and sends the input once confirmed", async () => {
    const { bridge, nodes, seen } = setup({ mode: "ai" });
    nodes.costRecord = record;
    await nodes.saveCosts({ mode: "quality", maxMultiplier: "", allowUnknown: false, multipliers: new Map([["a", "0.005"]]) });
    expect(nodes.costStatus).toBe(MULTIPLIER_ERROR);
    expect(seen.questions).toEqual([]);
    const done = nodes.saveCosts({ mode: "quality", maxMultiplier: "", allowUnknown: false, multipliers: new Map([["a", ""]]) });
    await settle();
    expect(seen.questions).toEqual(["节点成本策略"]);
    const call = bridge.named("save_openai_costs")[0]!;
    expect(call.args).toMatchObject({ confirmed: true, input: { nodes: [{ name: "a" }, { name: "b" }], maxMultiplier: null } });
    call.resolve(record);
    await done;
    expect(nodes.costStatus).toBe("成本策略已保存；未启动核心或生成灾备。");
  });
});

describe("manual node tests", () => {
  const ready = { activeRevision: true, kernelRunning: true, outbound: { mode: "manual" }, routing: "rule", operation: false };
  it.each([
    ["everything in place", ready, true],
    ["direct routing", { ...ready, routing: "direct" }, false],
    ["the AI mode", { ...ready, outbound: { mode: "ai" } }, false],
    ["a legacy selection", { ...ready, outbound: { mode: "manual", legacySelection: true } }, false],
    ["a stopped kernel", { ...ready, kernelRunning: false }, false],
    ["a page operation", { ...ready, operation: true }, false],
  ])("with %s the batch test %s", (_name, conditions, expected) => {
    expect(manualTestReady(conditions)).toBe(expected);
  });

  it("does not start a batch test in direct routing and says why", async () => {
    const { bridge, nodes } = setup({ routing: "direct" });
    await nodes.startBatch();
    expect(bridge.calls).toEqual([]);
    expect(batchIdleText(manualTestReady(nodes.testConditions()))).toBe("在自选节点模式选用配置并启动核心后可测试；直连模式不测试代理节点。");
  });

  it("starts a batch test for the shown context and keeps only a snapshot of that scope", async () => {
    const { bridge, nodes } = setup();
    const scope = { profileId: "p1", revisionId: "r1", modeRevision: "m1", runtimePid: 42, runtimeStartedAt: "2026-12-15T04:00:00Z", routingMode: "rule" };
    let done = nodes.startBatch();
    await settle();
    expect(nodes.batchBusy).toBe("正在开始测试…");
    const call = bridge.named("start_node_test")[0]!;
    expect(call.args).toEqual({ profileId: "p1", revisionId: "r1", modeRevision: "m1" });
    call.resolve({ id: "t1", sequence: 1, phase: "running", scope: { ...scope, runtimePid: 41 }, nodes: [] });
    await done;
    expect(nodes.manualTest).toBeNull();
    done = nodes.startBatch();
    await settle();
    bridge.named("start_node_test")[1]!.resolve({ id: "t2", sequence: 1, phase: "running", scope, nodes: [] });
    await done;
    expect(nodes.manualTest).toMatchObject({ id: "t2" });
    // While it runs, a second start sends nothing.
    await nodes.startBatch();
    expect(bridge.named("start_node_test")).toHaveLength(2);
  });

  it("takes snapshots of the current scope only, newer sequences of the same test, and sums them up", () => {
    const scope = { kind: "manual", profileId: "p1", revisionId: "r1", modeRevision: "m1", runtimePid: 42, runtimeStartedAt: "2026-12-15T04:00:00Z", routingMode: "rule" };
    // The same instant written another way is the same scope.
    const same = { ...scope, kind: undefined, runtimeStartedAt: "2026-12-15T12:00:00+08:00" };
    expect(sameScope(scope, same)).toBe(true);
    expect(sameScope(scope, { ...scope, runtimePid: 43 })).toBe(false);
    const shown = { id: "t1", sequence: 3, scope };
    expect(takesSnapshot(shown, { id: "t1", sequence: 2, scope }, scope)).toBe(false);
    expect(takesSnapshot(shown, { id: "t1", sequence: 4, scope }, scope)).toBe(true);
    expect(takesSnapshot(shown, { id: "t2", sequence: 0, scope }, scope)).toBe(true);
    expect(takesSnapshot(shown, { id: "t2", sequence: 9, scope: { ...scope, routingMode: "global" } }, scope)).toBe(false);
    const nodes = ["passed", "passed", "timeout", "failed", "unavailable", "pending", "testing"].map((state) => ({ state }));
    // The message is translated on its own: the text after its marking comment is the message alone.
    const summary = (snapshot: unknown) => {
      const line = document.createElement("p");
      line.innerHTML = testSummary(snapshot).html;
      const marked = [...line.childNodes].find((node) => node.nodeType === Node.COMMENT_NODE && node.nodeValue === "i18n:");
      return [line.textContent, marked?.nextSibling?.nodeValue];
    };
    expect(summary({ message: "测试中", phase: "running", nodes })).toEqual(["测试中 · 已完成 5/7 · 可用 2 · 超时 1 · 失败 1 · 暂未测得 1", "测试中"]);
    expect(summary({ message: "已停止", phase: "cancelled", nodes })).toEqual(["已停止 · 已完成 5/7 · 可用 2 · 超时 1 · 失败 1 · 暂未测得 1 · 未测试 2", "已停止"]);
  });
});

describe("manual view", () => {
  it("shows 200, then 400, then all 450 members of a group", () => {
    const names = Array.from({ length: 450 }, (_, i) => `节点 ${i + 1}`);
    const { page, nodes } = setup({ groups: { PROXY: { type: "Selector", now: names[0], all: names } } });
    const view = new ManualView(page, nodes);
    // Counted in the markup: parsing 450 rows in jsdom takes seconds.
    const rows = () => {
      const markup = view.markup();
      const more = /data-action="manual-more"[^>]*>(?:<!--i18n:-->)?([^<]*)</.exec(markup);
      return { count: markup.split('data-action="node-choose"').length - 1, more: more?.[1] ?? "" };
    };
    expect(rows()).toEqual({ count: 200, more: "显示更多（200/450）" });
    view.showMore("PROXY");
    expect(rows()).toEqual({ count: 400, more: "显示更多（400/450）" });
    view.showMore("PROXY");
    expect(rows()).toEqual({ count: 450, more: "" });
    // A new search starts the limit again.
    view.search = "节点";
    expect(rows().count).toBe(200);
  });

  it("opens the details' group in the manual view on 切换节点", async () => {
    const groups = { PROXY: { type: "Selector", now: "A", all: ["A"] }, 备用: { type: "Selector", now: "B", all: ["B"] }, A: { type: "Vmess" }, B: { type: "Vmess" } };
    const { page, nodes } = setup({ groups });
    const manual = new ManualView(page, nodes);
    const details = new NodeDetails(page, nodes, () => undefined);
    details.group = "备用";
    details.details = { nodeName: "B" };
    const button = document.createElement("button");
    button.dataset["action"] = "details-switch";
    await nodeAct({ page, nodes, manual, proxies: new ProxiesView(page, nodes), details, confirm: async () => true }, button);
    expect(details.isOpen).toBe(false);
    const doc = new DOMParser().parseFromString(manual.markup(), "text/html");
    const expanded = [...doc.querySelectorAll<HTMLElement>('[data-action="manual-toggle"]')].map((b) => [b.dataset["group"], b.getAttribute("aria-expanded")]);
    expect(expanded).toEqual([
      ["PROXY", "false"],
      ["备用", "true"],
    ]);
  });

  it.each([
    ["stopped", "stopped", "已切换为自选节点；核心未运行时，下次启动生效。", ""],
    ["running", "running", "已切换为自选节点；核心已重新加载配置。", "已切换为自选节点；核心已重新加载配置。"],
  ])("asks before switching the selection mode and shows the saved mode, the core %s", async (_state, phase, line, afterStart) => {
    const { bridge, page, nodes, seen } = setup({ mode: "ai" });
    page.state.runtime = { ...page.state.runtime, phase };
    const done = nodes.switchMode("manual");
    await settle();
    expect(seen.questions).toEqual(["切换为自选节点？"]);
    const call = bridge.named("set_manual_outbound")[0]!;
    expect(call.args).toEqual({ mode: "manual", expectedRevision: "m1", confirmed: true });
    call.resolve({ mode: "manual", revision: "m2", legacySelection: false });
    await settle();
    expect(page.state.manualOutbound).toEqual({ mode: "manual", revision: "m2", legacySelection: false });
    expect(page.state.proxies).toBeNull();
    expect(seen.toasts[0]).toEqual([line, "success"]);
    // The base refresh follows; it is answered with a failure here.
    for (const pending of bridge.calls.splice(0)) pending.reject("读取失败");
    await done;
    expect(nodes.resultLine).toBe(line);
    // The core started (again): a line that said the switch waits for the next start is no longer
    // true, and does not come back when the core stops; a reload already done stays told.
    page.state.runtime = { ...page.state.runtime, phase: "running" };
    expect(nodes.resultLine).toBe(afterStart);
    page.state.runtime = { ...page.state.runtime, phase: "stopped" };
    expect(nodes.resultLine).toBe(afterStart);
  });
});

describe("AI proxy view", () => {
  it("lists candidates with rank, multiplier and refusal, and shows an applied choice as 已应用", () => {
    const groups = structuredClone(AI_GROUPS) as Record<string, Record<string, unknown>>;
    groups[AI_GROUP] = { type: "Selector", now: "香港 01", manualNode: "香港 01", all: ["香港 01", "日本 02", "美国 03"] };
    const { page, nodes } = setup({ mode: "ai", groups });
    const profile = (page.state.activeProfile as { profile: Record<string, unknown> }).profile;
    profile["openaiPolicy"] = {
      enabled: true,
      benchmarkVersion: 2,
      selectedNodes: [{ name: "香港 01", score: 91.26 }, { name: "日本 02", score: 80 }, { name: "美国 03" }],
    };
    const doc = new DOMParser().parseFromString(new ProxiesView(page, nodes).markup(), "text/html");
    // Each name is isolated, so that the page's words after it keep their order.
    const shown = [...doc.querySelectorAll<HTMLOptionElement>("#ai-node-select option")];
    expect(shown[0]!.textContent).toContain("\u2068香港 01\u2069 · ");
    expect(shown.some((o) => o.hasAttribute("data-outside"))).toBe(false);
    const options = shown.map((o) => [o.textContent!.replace(/[\u2068\u2069]/g, ""), o.disabled, o.selected]);
    expect(options).toEqual([
      ["1. 香港 01 · 1×", false, true],
      ["2. 日本 02 · 倍率未知", false, false],
      ["3. 美国 03 · 0.5× · 地区不支持", true, false],
    ]);
    const apply = doc.querySelector<HTMLButtonElement>('[data-action="ai-apply"]')!;
    expect([apply.textContent, apply.disabled]).toEqual(["已应用", true]);
    expect(doc.querySelector(".choice-form")!.textContent).toContain("手动固定 · 自动切换已暂停");
    expect(doc.querySelector(".recommendations")!.textContent).toContain("91.3 分");
    // The draft is shown selected and can be applied.
    nodes.setDraft("日本 02");
    const drafted = new DOMParser().parseFromString(new ProxiesView(page, nodes).markup(), "text/html");
    expect(drafted.querySelector<HTMLSelectElement>("#ai-node-select")!.value).toBe("日本 02");
    expect(drafted.querySelector<HTMLButtonElement>('[data-action="ai-apply"]')!.textContent).toBe("应用节点");
  });

  it.each([
    ["the running active profile", "p1", 1],
    ["another profile", "p2", 0],
  ])("says how a policy task of %s ended, then re-reads groups and effective rules only for the running active one", async (_name, profileId, reads) => {
    const { bridge, nodes, seen } = setup({ mode: "ai" });
    const running = { profileId, running: true, phase: "checking" };
    nodes.taskPolled(running, { profileId, running: false, phase: "completed", message: "已选出 3 个节点", outlet: "waiting", finishedAt: "t1" });
    expect(seen.toasts[0]).toEqual(["已选出 3 个节点", "info"]);
    await settle();
    // The base refresh comes first; it is answered with a failure here.
    for (const pending of bridge.calls.splice(0)) pending.reject("读取失败");
    await settle();
    await settle();
    expect(bridge.named("get_proxies")).toHaveLength(reads);
    expect(seen.effectiveReads).toBe(reads);
    // The same ending polled again tells nothing more.
    nodes.taskPolled(running, { profileId, running: false, phase: "completed", finishedAt: "t1" });
    expect(seen.toasts.filter(([, kind]) => kind === "info")).toHaveLength(1);
  });

  it("re-reads the groups and effective rules after disabling the policy while running", async () => {
    const { bridge, nodes, seen } = setup({ mode: "ai" });
    const done = nodes.disablePolicy();
    await settle();
    const call = bridge.named("disable_openai_policy")[0]!;
    expect(call.args).toEqual({ profileId: "p1" });
    call.resolve(null);
    await settle();
    for (const pending of bridge.calls.splice(0)) pending.reject("读取失败");
    await done;
    await settle();
    expect(seen.toasts[0]).toEqual(["OpenAI 自动灾备已停用", "success"]);
    expect(bridge.named("get_proxies")).toHaveLength(1);
    expect(seen.effectiveReads).toBe(1);
  });

  it.each([
    ["its own task running", { profileId: "p1", running: true, phase: "checking", completed: 3, total: 10 }, {}, "检测 OpenAI 可达性 3/10", null],
    ["another subscription's task", { profileId: "p2", running: true, phase: "checking" }, {}, "‮Other is generating the OpenAI failover", "‮Other"],
    ["a policy with one candidate", null, { enabled: true, selectedNodes: [{ name: "a" }], healthyCount: 1, candidateCount: 4 }, "1 candidate node · no backup yet · candidates passed: 1/4", null],
  ])("writes the policy line with %s as whole sentences, names isolated", (_name, task, policy, expected, isolated) => {
    const english = new Translator(CATALOGS);
    english.setActive("en");
    useTranslator(english);
    try {
      const { page, nodes } = setup({ mode: "ai" });
      page.state.profiles = [{ id: "p2", displayName: "\u202eOther" }];
      page.state.openAiTask = task;
      const profile = (page.state.activeProfile as { profile: Record<string, unknown> }).profile;
      profile["openaiPolicy"] = { benchmarkVersion: 2, ...policy };
      const line = new DOMParser().parseFromString(new ProxiesView(page, nodes).markup(), "text/html").querySelector(".policy-line")!;
      // The phase is left to the page's translation of its own words (its comment marks it).
      expect(line.textContent!.replace(/[\u2068\u2069]/g, "")).toBe(expected);
      expect(line.querySelector("bdi[data-outside]")?.textContent ?? null).toBe(isolated);
    } finally {
      useTranslator(new Translator({}));
    }
  });

  it("shows only the empty card without an active profile", () => {
    const { page, nodes } = setup({ mode: "ai" });
    page.state.activeProfile = null;
    const doc = new DOMParser().parseFromString(new ProxiesView(page, nodes).markup(), "text/html");
    const card = doc.getElementById("openai-policy-card")!;
    expect(card.textContent).toContain("激活一个包含显式节点的订阅后即可生成。");
    expect(card.querySelectorAll("button")).toHaveLength(0);
  });
});

describe("cost panel in another language", () => {
  // The region reasons the application sends, read from where it defines them: one row each.
  const metadataSource = readFileSync(path.join(__dirname, "../../src/nodes/node_metadata.cpp"), "utf8");
  const REASONS = [...metadataSource.matchAll(/kReason\w+ = "([^"]+)";/g)].map((match) => match[1]!);

  it("finds the application's region reasons", () => {
    expect(REASONS).toContain("地区未知，待确认");
    expect(REASONS).toContain("多地区冲突，待确认出口");
  });

  it("translates every text of its own, keeps node names as outside data and marks a refused field", async () => {
    const translator = new Translator(CATALOGS);
    useTranslator(translator);
    const localizer = new Localizer(translator, document);
    localizer.bind(document.body);
    try {
      localizer.setLocale({ preference: "en", language: "en", formatLocale: "en" });
      const { page, nodes } = setup({ mode: "ai" });
      nodes.costRecord = {
        profileId: "p1", profileRevision: "r1", mode: "value", maxMultiplier: null, allowUnknown: false,
        nodes: [
          ...REASONS.map((regionReason, i) => ({ name: `节点 ${i}`, multiplier: 2, metadata: { eligible: i === 1, regionReason, multiplierSource: "name", nameMultiplier: 2 } })),
          { name: "节点 手动", manualMultiplier: 1.5, multiplier: 1.5, metadata: { eligible: false, multiplierSource: "manual" } },
          { name: "节点 未知", metadata: { eligible: false, multiplierSource: "unknown" } },
        ],
      };
      const view = new ProxiesView(page, nodes);
      view.costOpen = true;
      // The first render takes up the record and starts the form afresh; the edit comes after it.
      view.markup();
      view.costEdits.set("节点 未知", "0.001");
      document.body.innerHTML = view.markup();
      await settle();
      const han = /[\u3400-\u9fff]/;
      const panel = document.getElementById("cost-panel")!;
      const own = [...panel.querySelectorAll("td, label, p, summary, option, button")]
        .map((element) => [...element.childNodes].filter((node) => node.nodeType === 3 && !node.parentElement!.closest("[data-outside]")).map((node) => node.textContent).join(""));
      expect(own.filter((line) => han.test(line))).toEqual([]);
      const placeholders = [...panel.querySelectorAll("input")].map((input) => input.placeholder).filter(Boolean);
      expect(placeholders.filter((hint) => han.test(hint))).toEqual([]);
      expect(placeholders).toContain("2");
      expect([...panel.querySelectorAll("td bdi[data-outside]")].map((name) => name.textContent)).toContain("节点 手动");
      expect(panel.querySelector(".cost-table")!.textContent).toContain("2×");
      const invalid = [...panel.querySelectorAll<HTMLInputElement>("input.cost-multiplier[aria-invalid]")];
      expect(invalid.map((input) => [input.dataset.node, input.getAttribute("aria-invalid")])).toEqual([["节点 未知", "true"]]);
    } finally {
      localizer.disconnect();
      useTranslator(new Translator(CATALOGS));
      document.body.innerHTML = "";
    }
  });
});

describe("node details in another language", () => {
  const GROUP = "G\u202epuorg";
  const details = (tls: unknown, udp: unknown) => ({
    group: GROUP, nodeName: "节点 B", routeChain: [GROUP, "节点 B"], nodeType: "Http", tls, udp, network: "tcp",
    maskedServer: "127.0.•••.•••", port: 18081, providerName: null, alive: true, lastDelayMs: 120,
    history: [{ time: "2026-12-01T10:00:00Z", delayMs: 120 }],
  });
  // What each fact shows, the texts inside outside data left out.
  const facts = (root: Element) => Object.fromEntries([...root.querySelectorAll("dt")].map((term) => [term.textContent, term.nextElementSibling!.textContent]));
  const own = (root: Element) => {
    const texts: string[] = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.parentElement!.closest("[data-outside]")) texts.push(node.textContent!.replace(/[\u2068\u2069]/g, ""));
    }
    return texts.join("");
  };

  it.each([
    // [language, the TLS undeclared, a switched-off state]
    ["en", "Not declared", "Off"],
    ["ja", "未宣言", "オフ"],
    ["ko", "선언되지 않음", "꺼짐"],
    ["de", "Nicht angegeben", "Aus"],
    ["fr", "Non déclaré", "Désactivé"],
    ["es", "No declarado", "Desactivado"],
    ["pt-BR", "Não declarado", "Desativado"],
    ["ru", "Не указано", "Выкл."],
    ["ar", "غير مُعلَن", "مُعطَّل"],
  ])("shows the application's states in %s through the catalogs, not as the close button's verb", async (language, undeclared, off) => {
    const translator = new Translator(CATALOGS);
    useTranslator(translator);
    const localizer = new Localizer(translator, document);
    localizer.bind(document.body);
    try {
      localizer.setLocale({ preference: language, language, formatLocale: language });
      for (const [tls, udp, tlsShown, udpShown] of [["未声明", false, undeclared, off], ["关闭", true, off, null]] as const) {
        document.body.innerHTML = detailsMarkup(details(tls, udp));
        await settle();
        const modal = document.querySelector(".node-details")!;
        const shown = facts(modal);
        expect(shown["TLS"], `${language} ${tls}`).toBe(tlsShown);
        if (udpShown) expect(shown["UDP"]).toBe(udpShown);
        expect(document.getElementById("node-details-close")!.textContent).toBe(translator.translate("关闭"));
        expect(document.getElementById("node-details-close")!.textContent).not.toBe(off);
        if (language !== "ja") expect(own(modal)).not.toMatch(/[\u3400-\u9fff]/);
      }
    } finally {
      localizer.disconnect();
      useTranslator(new Translator(CATALOGS));
      document.body.innerHTML = "";
    }
  });

  it("isolates each name of the route, the separators outside them, and keeps the address left to right", () => {
    const modal = new DOMParser().parseFromString(detailsMarkup(details("TLS", true)), "text/html").querySelector(".node-details")!;
    const chain = modal.querySelector(".chain")!;
    expect([...chain.querySelectorAll("bdi[data-outside]")].map((name) => name.textContent)).toEqual([GROUP, "节点 B"]);
    expect([...chain.querySelectorAll("i")].map((mark) => mark.textContent)).toEqual(["›"]);
    expect([...chain.querySelectorAll("i")].every((mark) => !mark.closest("bdi"))).toBe(true);
    const server = [...modal.querySelectorAll("bdi[dir=ltr]")].map((element) => element.textContent);
    expect(server).toContain("127.0.•••.•••");
  });

  it.each([
    ["en", /Dec.*2026/u],
    ["de", /2026/u],
    ["ar", /2026،/u],
  ])("shows the last probe's time as a date and time of the user's locale (%s), isolated", (locale, written) => {
    const modal = new DOMParser().parseFromString(detailsMarkup(details("TLS", true), locale), "text/html").querySelector(".node-details")!;
    const time = [...modal.querySelectorAll("dd bdi")].map((element) => element.textContent ?? "").find((shown) => written.test(shown));
    expect(time, modal.textContent ?? "").toBeDefined();
    expect(modal.textContent).not.toContain("2026-12-01T10:00:00Z");
  });
});

describe("times in the user's locale", () => {
  it("writes an instant as the page's language does, a date alone when asked, and nothing for no time", () => {
    const instant = "2026-12-01T10:00:00Z";
    expect(localTime(instant, "de", "date")).toBe(new Date(Date.parse(instant)).toLocaleDateString("de", { dateStyle: "medium" }));
    expect(localTime(instant, "en")).toMatch(/Dec.*2026/u);
    expect(localTime(Date.parse(instant), "en")).toBe(localTime(instant, "en"));
    expect(localTime("not a time", "en")).toBeNull();
    expect(localTime(undefined, "en")).toBeNull();
  });
});
