import { describe, expect, it } from "vitest";
import { LifecycleGate } from "../src/gate";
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
  list_subscriptions: [{ profileId: "a" }, { profileId: "b" }],
  get_active_profile: { id: "a", activeRevisionId: "r1" },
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

  it.each([
    ["the page generation moved", (page: Page) => page.bumpGeneration()],
    ["a page operation began", (page: Page) => page.flags.add("proxy")],
  ])("drops its result when %s meanwhile", async (_name, change) => {
    const { bridge, page, seen } = setup();
    const done = page.baseRefresh();
    await settle();
    change(page);
    await answerBase(bridge);
    await done;
    expect(page.state.appInfo).toBeNull();
    expect(seen.renders).toBe(0);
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
