import { describe, expect, it, vi } from "vitest";
import { GENERATION_MOVED, LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { Page } from "../src/page";
import { FakeBridge, settle } from "./fake_bridge";

function setup() {
  const bridge = new FakeBridge();
  const api = createApi(new InvokeLayer(bridge, new LifecycleGate()));
  const seen = { renders: 0, toasts: [] as string[], navigated: [] as string[] };
  const page = new Page(api, {
    render: () => seen.renders++,
    toast: (text) => seen.toasts.push(text),
    theme: () => undefined,
    navigate: (view) => seen.navigated.push(view),
    refreshBusy: () => undefined,
  });
  return { bridge, page, seen };
}

const BASE_ANSWERS: Record<string, unknown> = {
  app_info: { version: "1" },
  get_settings: { theme: "dark" },
  probe_mihomo: {},
  runtime_status: { state: "running", phase: "running", pid: 42 },
  system_proxy_status: {},
  list_profiles: [{ id: "local" }, { id: "b" }, { id: "a" }],
  list_subscriptions: [{ profile: { id: "a" } }, { profile: { id: "b" } }],
  get_active_profile: { profile: { id: "a", activeRevisionId: "r1" }, revisions: [], summary: null },
  get_openai_policy_task: { running: false },
  global_traffic_snapshot: {},
  get_manual_outbound: { revision: 7 },
};

// Answers every pending read of the base refresh, leaving out the names given.
async function answerBase(bridge: FakeBridge, except: Record<string, unknown> = {}): Promise<void> {
  await settle();
  for (const call of bridge.calls.splice(0)) {
    if (call.name in except) call.reject(except[call.name]);
    else call.resolve(BASE_ANSWERS[call.name] ?? null);
  }
  await settle();
}

describe("base refresh", () => {
  it("stores every read, lists subscription profiles first and keys the run context", async () => {
    const { bridge, page, seen } = setup();
    const done = page.baseRefresh();
    await answerBase(bridge);
    await done;
    expect(page.state.profiles).toEqual([{ id: "a" }, { id: "b" }, { id: "local" }]);
    expect(page.runContextKey()).toBe("0/a/r1/7/running/42");
    expect(seen.renders).toBe(1);
    expect(seen.toasts).toEqual([]);
    // The tail reads, the quiet proxy-group refresh among them.
    await settle();
    expect(bridge.calls.map((call) => call.name).sort()).toEqual(
      ["get_proxies", "get_session_resume_status", "proxy_control_status", "tun_helper_status"],
    );
  });

  it.each([
    ["another active profile", { profile: { id: "b", activeRevisionId: "r1" } }, true],
    ["another active revision", { profile: { id: "a", activeRevisionId: "r2" } }, true],
    ["the same profile and revision", { profile: { id: "a", activeRevisionId: "r1" } }, false],
  ])("drops the cached proxy groups and rules for %s", async (_name, active, dropped) => {
    const { bridge, page } = setup();
    let done = page.baseRefresh();
    await answerBase(bridge);
    await done;
    bridge.calls.splice(0);
    page.state.proxies = { runIdentity: "42", groups: ["kept"] };
    page.state.rules = ["kept"];
    done = page.baseRefresh();
    await settle();
    for (const call of bridge.calls.splice(0)) {
      call.resolve(call.name === "get_active_profile" ? active : (BASE_ANSWERS[call.name] ?? null));
    }
    await done;
    expect(page.state.proxies === null).toBe(dropped);
    expect(page.state.rules).toEqual(dropped ? [] : ["kept"]);
  });

  it("hands the policy task's change to the poll's watcher, so a run that ended meanwhile is told", async () => {
    const { bridge, page } = setup();
    const seenTasks: [unknown, unknown][] = [];
    page.aiTaskPolled = (previous, next) => seenTasks.push([previous, next]);
    page.state.openAiTask = { running: true };
    const done = page.baseRefresh();
    await answerBase(bridge);
    await done;
    expect(seenTasks).toEqual([[{ running: true }, { running: false }]]);
  });

  it("keeps the last selection mode when only its read fails, and stops on any other failure", async () => {
    const { bridge, page, seen } = setup();
    page.state.manualOutbound = { revision: 3 };
    let done = page.baseRefresh();
    await answerBase(bridge, { get_manual_outbound: "no" });
    await done;
    expect(page.state.manualOutbound).toEqual({ revision: 3 });
    expect(page.state.appInfo).toEqual({ version: "1" });

    page.state.appInfo = null;
    done = page.baseRefresh();
    await answerBase(bridge, { list_profiles: { code: "IO_ERROR", message: "磁盘" } });
    await done;
    expect(seen.toasts).toEqual(["IO_ERROR: 磁盘"]);
    expect(page.state.appInfo).toBeNull();
  });

  it("drops its result when a page operation began meanwhile; the operation refreshes at its end", async () => {
    const { bridge, page, seen } = setup();
    const done = page.baseRefresh();
    await settle();
    page.flags.add("proxy");
    await answerBase(bridge);
    await done;
    expect(page.state.appInfo).toBeNull();
    expect(seen.renders).toBe(0);
    expect(bridge.calls).toEqual([]);
  });

  // A deletion's refresh waits for one begun during the deletion; an event moves the generation
  // before that one ends. The deletion's refresh must still read and show the empty list.
  it.each([
    ["an event moved the generation", (page: Page) => page.bumpGeneration()],
    ["the running kernel's status changed", (page: Page) => { page.state.runtime = { phase: "stopped" }; }],
  ])("reads again when %s while its answer was on the way", async (_name, change) => {
    const { bridge, page, seen } = setup();
    page.flags.add("profile");
    const during = page.baseRefresh();
    await settle();
    page.flags.delete("profile");
    page.bumpGeneration();
    const after = page.baseRefresh();
    await settle();
    change(page);
    // The first answer predates the change and is not shown; both callers read again.
    await answerBase(bridge);
    expect(page.state.appInfo).toBeNull();
    let finished = false;
    void Promise.all([during, after]).then(() => (finished = true));
    const reread: string[] = [];
    while (!finished) {
      for (const call of bridge.calls.splice(0)) {
        reread.push(call.name);
        const empty = call.name === "list_profiles" || call.name === "list_subscriptions";
        call.resolve(empty ? [] : call.name === "get_active_profile" ? null : (BASE_ANSWERS[call.name] ?? null));
      }
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    expect(reread).toContain("list_profiles");
    expect(page.state.profiles).toEqual([]);
    expect(page.state.activeProfile).toBeNull();
    expect(seen.toasts).toEqual([]);
  });

  it.each([
    ["a configuration change", { code: "STATE_CONFLICT", message: "配置正在保存或切换，请完成后重试" }],
    ["a moved session", GENERATION_MOVED],
  ])("reads again after a read briefly refused by %s, and shows the refusal only when it lasts", async (_name, refusal) => {
    const { bridge, page, seen } = setup();
    let done = page.baseRefresh();
    await answerBase(bridge, { list_profiles: refusal });
    await vi.waitFor(() => expect(bridge.named("list_profiles")).toHaveLength(1), { timeout: 5_000 });
    await answerBase(bridge);
    await done;
    expect(page.state.profiles).toEqual([{ id: "a" }, { id: "b" }, { id: "local" }]);
    expect(seen.toasts).toEqual([]);

    bridge.calls.splice(0);
    done = page.baseRefresh();
    for (;;) {
      await vi.waitFor(() => expect(bridge.named("list_profiles")).toHaveLength(1), { timeout: 5_000 });
      await answerBase(bridge, { list_profiles: refusal });
      if (seen.toasts.length) break;
    }
    await done;
    expect(seen.toasts).toHaveLength(1);
  });
});

describe("events", () => {
  it("takes a controller snapshot only when its serial is newer", () => {
    const { page } = setup();
    page.handleEvent("proxy-control-state", { serial: 5, state: "a" });
    page.handleEvent("proxy-control-state", { serial: 4, state: "old" });
    page.handleEvent("proxy-control-state", { serial: 5, state: "same" });
    expect(page.state.proxyControl).toEqual({ serial: 5, state: "a" });
    page.handleEvent("proxy-control-state", { serial: 6, state: "b" });
    expect(page.state.proxyControl).toEqual({ serial: 6, state: "b" });
  });

  it("navigates only to the overview and routing views", () => {
    const { page, seen } = setup();
    for (const payload of ["settings", "routing", "overview", 3]) page.handleEvent("navigate-view", payload);
    expect(seen.navigated).toEqual(["routing", "overview"]);
  });
});
