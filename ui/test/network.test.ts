import { describe, expect, it } from "vitest";
import { acceptFeedback, bannerView, elapsedSeconds, type BannerState } from "../src/banner";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import {
  controls,
  deriveNetworkState,
  retryRequest,
  switchRequest,
  topBarRequest,
  type ControlInputs,
  type NetworkInputs,
} from "../src/network_state";
import { STOP_NOT_FINISHED } from "../src/network";
import { Page } from "../src/page";
import { FakeBridge, settle } from "./fake_bridge";

const IDLE: NetworkInputs = {
  activity: null,
  resumeBusy: false,
  stopIssue: "",
  snapshot: null,
  staleSerial: -1,
  readIssue: "",
  runtime: { phase: "running" },
  systemProxyActive: false,
  ingress: null,
  storedMode: "manual",
};

describe("network state", () => {
  const stopped = { phase: "stopped" };
  it.each<[string, Partial<NetworkInputs>, string, string]>([
    ["the controller's activity", { activity: "switching", stopIssue: "x" }, "checking", "正在切换网络"],
    ["a busy session resume", { resumeBusy: true }, "checking", "正在恢复代理"],
    ["a stop issue", { stopIssue: "清理失败" }, "error", "关闭未完成"],
    ["a trusted snapshot", { snapshot: { serial: 4, network: { state: "tun", label: "L" } }, staleSerial: 3 }, "tun", "L"],
    ["a snapshot marked stale", { snapshot: { serial: 3, network: { state: "tun", label: "L" } }, staleSerial: 3, runtime: stopped }, "closed", "已关闭"],
    ["a read issue", { readIssue: "读不到" }, "checking", "状态待确认"],
    ["no runtime status yet", { runtime: null }, "checking", "状态待确认"],
    ["a kernel validating", { runtime: { phase: "validating" } }, "checking", "正在开启代理"],
    ["a kernel stopping", { runtime: { phase: "stopping" } }, "checking", "正在关闭代理"],
    ["a kernel recovering", { runtime: { phase: "recovering" } }, "checking", "正在恢复代理"],
    ["a crashed kernel", { runtime: { phase: "crashed", lastError: "退出码 2" } }, "error", "代理异常退出"],
    ["stopped with the system proxy still on", { runtime: stopped, systemProxyActive: true }, "error", "关闭未完成"],
    ["stopped and clean", { runtime: stopped }, "closed", "已关闭"],
    ["stopped, system proxy unread", { runtime: stopped, systemProxyActive: null }, "checking", "关闭状态待确认"],
    ["running with TUN ingress", { ingress: { state: "tun", message: "m" }, storedMode: "system_proxy" }, "tun", "TUN 运行中"],
    ["running in system proxy mode, taken over", { storedMode: "system_proxy", systemProxyActive: true }, "system_proxy", "系统代理运行中"],
    ["running in system proxy mode, not taken over", { storedMode: "system_proxy" }, "unavailable", "系统代理未接管"],
    ["running in system proxy mode, unread", { storedMode: "system_proxy", systemProxyActive: null }, "checking", "系统代理待确认"],
    ["running in TUN mode, ingress stopped", { storedMode: "tun", ingress: { state: "stopped", message: "" } }, "checking", "TUN 接管待确认"],
    ["running in TUN mode, no ingress", { storedMode: "tun" }, "checking", "TUN 接管待确认"],
    ["running in TUN mode, ingress local", { storedMode: "tun", ingress: { state: "local_only", message: "" } }, "unavailable", "TUN 尚未接管"],
    ["running locally with the system proxy on", { systemProxyActive: true }, "system_proxy", "系统代理运行中"],
    ["running locally", {}, "local_only", "本地代理运行中"],
  ])("%s", (_name, change, state, label) => {
    const derived = deriveNetworkState({ ...IDLE, ...change });
    expect([derived.state, derived.label]).toEqual([state, label]);
    expect(derived.active).toBe(state === "system_proxy" || state === "tun");
  });

  it("carries the crash and the leftover system proxy in its message", () => {
    expect(deriveNetworkState({ ...IDLE, runtime: { phase: "crashed", lastError: "", message: "被终止" } }).message).toBe("被终止");
    expect(deriveNetworkState({ ...IDLE, runtime: { phase: "stopped" }, systemProxyActive: true }).message).toBe(
      "核心已停止，系统代理仍指向本应用，请重试停止或查看日志",
    );
  });
});

describe("network controls", () => {
  const BASE: ControlInputs = {
    busy: false, resumeBusy: false, resumePaused: false, snapshot: null, hasSettings: true,
    hasActiveProfile: true, os: "macos", helper: null, phase: "stopped", readIssue: "", stopIssue: "",
    systemProxyActive: false, shouldRun: false, baseRefreshing: false,
  };

  it("follows the snapshot's flags and the page's busy marks", () => {
    const snapshot = { canStart: false, canStop: true, canSwitch: true, tunSupported: true, tunHint: "需要 Helper" };
    expect(controls({ ...BASE, snapshot })).toMatchObject({
      startEnabled: false, stopEnabled: true, switchDisabled: false, tunDisabled: false, tunTooltip: "需要 Helper",
    });
    expect(controls({ ...BASE, snapshot, busy: true })).toMatchObject({ stopEnabled: false, switchDisabled: true, refreshDisabled: true });
    expect(controls({ ...BASE, snapshot: { ...snapshot, tunSupported: false } }).tunDisabled).toBe(true);
    expect(controls({ ...BASE, snapshot, os: "linux" }).tunDisabled).toBe(true);
  });

  it("decides without a snapshot from the phase and what is known", () => {
    expect(controls(BASE)).toMatchObject({ startEnabled: true, stopEnabled: false, switchDisabled: false });
    // Stopped with the system proxy still pointing here: stop stays available.
    expect(controls({ ...BASE, systemProxyActive: true }).stopEnabled).toBe(true);
    expect(controls({ ...BASE, readIssue: "读不到" }).startEnabled).toBe(false);
    expect(controls({ ...BASE, hasActiveProfile: false })).toMatchObject({ startEnabled: false, switchDisabled: true });
    expect(controls({ ...BASE, resumeBusy: true })).toMatchObject({ startEnabled: false, stopEnabled: true });
    expect(controls(BASE).tunTooltip).toBe("TUN 使用最小权限 Helper 接管系统流量");
  });

  it("turns clicks into requests", () => {
    const on = deriveNetworkState({ ...IDLE, snapshot: { serial: 1, network: { state: "tun", tunActive: true, active: true } } });
    const off = deriveNetworkState(IDLE);
    expect(topBarRequest("tun", on)).toEqual({ action: "stop", mode: "tun" });
    expect(topBarRequest("tun", off)).toEqual({ action: "switch", mode: "tun" });
    expect(topBarRequest("system_proxy", off)).toEqual({ action: "switch", mode: "system_proxy" });
    expect(switchRequest("system_proxy", false)).toEqual({ action: "stop" });
    expect(retryRequest(null, "tun", true)).toEqual({ action: "switch", mode: "tun" });
    expect(retryRequest("system_proxy", "tun", false)).toEqual({ action: "start", mode: "system_proxy" });
  });
});

function setup() {
  const bridge = new FakeBridge();
  const api = createApi(new InvokeLayer(bridge, new LifecycleGate()));
  const navigated: string[] = [];
  const page = new Page(api, {
    render: () => undefined,
    toast: () => undefined,
    theme: () => undefined,
    navigate: (view) => navigated.push(view),
    refreshBusy: () => undefined,
  });
  return { bridge, page, navigated };
}

// Answers what is pending with the given answers by command name (null otherwise).
async function answer(bridge: FakeBridge, answers: Record<string, unknown>): Promise<void> {
  await settle();
  for (const call of bridge.calls.splice(0)) call.resolve(answers[call.name] ?? null);
  await settle();
}

// Keeps answering until the operation has run to its end.
async function finish(bridge: FakeBridge, done: Promise<unknown>, answers: Record<string, unknown> = {}): Promise<void> {
  let over = false;
  void done.then(() => (over = true));
  for (let i = 0; i < 20 && !over; i++) await answer(bridge, answers);
  expect(over).toBe(true);
}

describe("network controller", () => {
  it.each([
    ["the system proxy is off", false, "closed", "已关闭"],
    ["the system proxy still points here", true, "error", "关闭未完成"],
  ])("stops trusting a snapshot a runtime read contradicts when %s", async (_name, proxyOn, state, label) => {
    const { bridge, page } = setup();
    page.state.runtime = { phase: "running", pid: 7 };
    page.state.systemProxy = { active: true };
    page.network.acceptSnapshot({ serial: 3, network: { state: "system_proxy", label: "系统代理运行中", active: true, systemProxyActive: true } });
    expect(page.network.networkState().state).toBe("system_proxy");
    const done = page.network.refreshRuntime();
    await answer(bridge, { runtime_status: { phase: "stopped", pid: null }, system_proxy_status: { active: proxyOn } });
    await done;
    expect(page.network.staleSerial).toBe(3);
    expect([page.network.networkState().state, page.network.networkState().label]).toEqual([state, label]);
    // The status changed, so the controller is asked again.
    expect(bridge.named("proxy_control_status")).toHaveLength(1);
  });

  it("retries a local session with a stopped kernel as a start without a mode", async () => {
    const { bridge, page } = setup();
    page.state.runtime = { phase: "stopped" };
    page.state.settings = { networkMode: "manual" };
    page.network.acceptFeedback({ revision: 1, operation: 1, phase: "failed", mode: null, issue: { title: "t", description: "d", action: "retry" } });
    const done = page.network.bannerAction("retry");
    await settle();
    expect(bridge.named("proxy_control_action").map((call) => call.args)).toEqual([{ request: { action: "start" } }]);
    await finish(bridge, done);
  });

  it("ignores a stop outcome while a proxy action runs, and shows a failed one otherwise", async () => {
    const { bridge, page } = setup();
    page.state.runtime = { phase: "running" };
    const running = page.network.action({ action: "stop" });
    await settle();
    page.handleEvent("proxy-stop-finished", false);
    expect(page.network.stopIssue).toBe("");
    await finish(bridge, running, { runtime_status: { phase: "stopped" }, system_proxy_status: { active: false } });
    expect(page.operationInProgress).toBe(false);

    page.handleEvent("proxy-stop-finished", false);
    expect(page.network.stopIssue).toBe(STOP_NOT_FINISHED);
    expect(page.network.networkState()).toMatchObject({ state: "error", label: "关闭未完成", message: STOP_NOT_FINISHED });
    page.handleEvent("proxy-stop-finished", true);
    expect(page.network.stopIssue).toBe("");
  });

  it("puts a rejected action into the banner and goes where its action points", async () => {
    const { bridge, page, navigated } = setup();
    const done = page.network.action({ action: "start" });
    await settle();
    bridge.named("proxy_control_action")[0]!.reject({ code: "CONFIG_ERROR", message: "坏配置" });
    await finish(bridge, done);
    expect(bannerView(page.network.banner)).toMatchObject({ tone: "error", title: "代理配置需要检查", action: "profiles" });
    expect(navigated).toEqual(["profiles"]);
  });

  it("doubts a start whose snapshot claims a takeover the status does not show", async () => {
    const { bridge, page } = setup();
    const done = page.network.action({ action: "switch", mode: "system_proxy" });
    await settle();
    bridge.named("proxy_control_action")[0]!.resolve({
      serial: 9, completed: 1, network: { state: "system_proxy", active: true, systemProxyActive: true },
    });
    await finish(bridge, done, { runtime_status: { phase: "running" }, system_proxy_status: { active: false } });
    expect(page.network.banner.issue).toMatchObject({ title: "操作后状态待确认", action: "refresh" });
  });
});

describe("status banner", () => {
  const fresh = (): BannerState => ({ issue: null, feedback: null, acceptedAt: 0 });

  it("keeps the newer snapshot, and a new operation starting clears the page's issue", () => {
    const state = fresh();
    acceptFeedback(state, { revision: 5, operation: 1, phase: "enabled", mode: "system_proxy", health: "healthy" }, 0);
    state.issue = { title: "启动失败", description: "d", action: "retry" };
    expect(acceptFeedback(state, { revision: 4, operation: 2, phase: "starting" }, 0)).toBe(false);
    expect(bannerView(state)?.title).toBe("启动失败");
    expect(acceptFeedback(state, { revision: 6, operation: 2, phase: "starting", elapsedMs: 2500 }, 1000)).toBe(true);
    expect(bannerView(state)).toMatchObject({ title: "正在启动代理服务…", busy: true, action: null });
    expect(elapsedSeconds(state, 2600)).toBe(4);
  });

  it.each<[string, Record<string, unknown>, string, string, string]>([
    ["idle", { phase: "idle" }, "", "", ""],
    ["retrying the TUN internet check", { phase: "tun_internet", retrying: true }, "正在检查 TUN 外网连接…", "连接暂时中断，正在有限重试；完成后更新状态。", "info"],
    ["healthy system proxy", { phase: "enabled", mode: "system_proxy", health: "healthy" }, "系统代理已开启", "基础连接检查通过。OpenAI 接口可达，模型会话尚未验证。", "info"],
    ["partial with OpenAI failing", {
      phase: "enabled", mode: "tun", health: "partial",
      checks: [{ target: "openai", success: false }, { target: "google", success: true }],
    }, "TUN 模式已开启", "基础连接正常，OpenAI 检查未通过。代理保持开启。", "warning"],
    ["a certificate failure", {
      phase: "enabled", mode: "manual", health: "unavailable", checks: [{ target: "google", success: false, failureKind: "certificate" }],
    }, "本地代理已开启", "安全连接校验未通过。请确认系统日期和时间，并查看详情。", "warning"],
  ])("shows %s", (_name, feedback, title, description, tone) => {
    const state = fresh();
    acceptFeedback(state, { revision: 1, operation: 1, ...feedback }, 0);
    const view = bannerView(state);
    if (!title) return expect(view).toBeNull();
    expect(view).toMatchObject({ title, description, tone });
    expect(view!.action).toBe(feedback.mode === "tun" ? "diagnostics" : feedback.phase === "enabled" ? "recheck" : null);
  });
});
