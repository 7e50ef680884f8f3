import { afterEach, describe, expect, it, vi } from "vitest";
import { READ_TIMEOUT_TEXT } from "../src/coalescer";
import { CLOSING_REFUSAL, GENERATION_MOVED, LifecycleGate, UPDATING_REFUSAL } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { FakeBridge, settle } from "./fake_bridge";

function setup() {
  const bridge = new FakeBridge();
  const gate = new LifecycleGate();
  const layer = new InvokeLayer(bridge, gate);
  return { bridge, gate, layer };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("read coalescing", () => {
  it("sends one command for two identical reads and gives each caller its own copy", async () => {
    const { bridge, layer } = setup();
    const first = layer.invoke("list_profiles");
    const second = layer.invoke("list_profiles");
    await settle();
    expect(bridge.calls.map((call) => call.name)).toEqual(["list_profiles"]);
    bridge.calls[0]!.resolve([{ id: "a" }]);
    const [a, b] = (await Promise.all([first, second])) as { id: string }[][];
    expect(a).toEqual([{ id: "a" }]);
    a![0]!.id = "changed";
    expect(b).toEqual([{ id: "a" }]);
  });

  it("keeps reads with different arguments apart", async () => {
    const { bridge, layer } = setup();
    void layer.invoke("get_profile_details", { profileId: "a" });
    void layer.invoke("get_profile_details", { profileId: "b" });
    await settle();
    expect(bridge.calls.map((call) => call.args)).toEqual([{ profileId: "a" }, { profileId: "b" }]);
  });

  it("reads again when a mutation settles while the read is in flight", async () => {
    const { bridge, layer } = setup();
    const read = layer.invoke("list_profiles");
    const other = layer.invoke("list_profiles");
    await settle();
    const mutation = layer.invoke("set_profile_routing_mode", { profileId: "a", mode: "rule" });
    await settle();
    bridge.named("set_profile_routing_mode")[0]!.resolve({ ok: true });
    await mutation;
    bridge.named("list_profiles")[0]!.resolve(["before"]);
    await settle();
    const reads = bridge.named("list_profiles");
    expect(reads).toHaveLength(2);
    reads[1]!.resolve(["after"]);
    expect(await read).toEqual(["after"]);
    expect(await other).toEqual(["after"]);
  });

  it("reads again when the application announces a change of what a read in flight reads", async () => {
    const { bridge, layer } = setup();
    const before = layer.invoke("get_profile_details", { profileId: "a" });
    const untouched = layer.invoke("list_profiles");
    await settle();
    layer.changed("get_profile_details");
    const after = layer.invoke("get_profile_details", { profileId: "a" });
    await settle();
    // The announcement sends a new read; the one in flight answers nobody, whose caller joins it.
    bridge.named("get_profile_details")[0]!.resolve("before");
    await settle();
    const reads = bridge.named("get_profile_details");
    expect(reads).toHaveLength(2);
    reads[1]!.resolve("after");
    bridge.named("list_profiles")[0]!.resolve(["kept"]);
    expect(await before).toBe("after");
    expect(await after).toBe("after");
    expect(await untouched).toEqual(["kept"]);
    expect(bridge.named("list_profiles")).toHaveLength(1);
  });

  it("keeps the reads sent while the language read is answered", async () => {
    const { bridge, layer } = setup();
    const locale = layer.invoke("app_locale");
    const read = layer.invoke("list_profiles");
    await settle();
    bridge.named("list_profiles")[0]!.resolve(["first"]);
    bridge.named("app_locale")[0]!.resolve({ language: "en" });
    await locale;
    expect(await read).toEqual(["first"]);
    expect(bridge.named("list_profiles")).toHaveLength(1);
  });

  it("reads again after a failed mutation too", async () => {
    const { bridge, layer } = setup();
    const read = layer.invoke("runtime_status");
    await settle();
    const mutation = layer.invoke("stop_mihomo").catch((error: unknown) => error);
    await settle();
    bridge.named("stop_mihomo")[0]!.reject({ code: "CORE_ERROR" });
    await mutation;
    bridge.named("runtime_status")[0]!.resolve("stale");
    await settle();
    bridge.named("runtime_status")[1]!.resolve("fresh");
    expect(await read).toBe("fresh");
  });

  it("fails a read unanswered after 15 s with the time-out text", async () => {
    vi.useFakeTimers();
    const { layer } = setup();
    const read = layer.invoke("get_settings").catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(14_999);
    let settled = false;
    void read.then(() => (settled = true));
    await settle();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await read).toBe(READ_TIMEOUT_TEXT);
  });

  it("returns a failure as it is", async () => {
    const { bridge, layer } = setup();
    const read = layer.invoke("get_settings").catch((error: unknown) => error);
    await settle();
    bridge.calls[0]!.reject({ code: "IO_ERROR", message: "x" });
    expect(await read).toEqual({ code: "IO_ERROR", message: "x" });
  });
});

describe("lifecycle gate", () => {
  it.each([
    ["a lower generation", [{ generation: 5, phase: "open" }, { generation: 4, phase: "updating" }], 5, "open"],
    ["the same generation", [{ generation: 5, phase: "open" }, { generation: 5, phase: "closing" }], 5, "open"],
    ["anything after closing", [{ generation: 1, phase: "closing" }, { generation: 9, phase: "open" }], 1, "closing"],
    ["an unknown phase", [{ generation: 3, phase: "paused" }], 0, "open"],
    ["a generation that is no safe integer", [{ generation: 2 ** 53, phase: "updating" }], 0, "open"],
    ["a fractional generation", [{ generation: 1.5, phase: "updating" }], 0, "open"],
  ])("ignores %s", (_name, snapshots, generation, phase) => {
    const gate = new LifecycleGate();
    for (const snapshot of snapshots) gate.accept(snapshot);
    expect({ generation: gate.generation, phase: gate.phase }).toEqual({ generation, phase });
  });

  it("refuses commands on the page while updating, but lets the update status through", async () => {
    const { bridge, gate, layer } = setup();
    gate.accept({ generation: 1, phase: "updating" });
    await expect(layer.invoke("proxy_control_action", { request: { action: "start" } })).rejects.toBe(UPDATING_REFUSAL);
    await expect(layer.invoke("list_profiles")).rejects.toBe(UPDATING_REFUSAL);
    const status = layer.invoke("app_update_status");
    const lifecycle = layer.invoke("app_lifecycle_status");
    await settle();
    expect(bridge.calls.map((call) => call.name).sort()).toEqual(["app_lifecycle_status", "app_update_status"]);
    bridge.named("app_update_status")[0]!.resolve({ state: "installing" });
    bridge.named("app_lifecycle_status")[0]!.resolve({ generation: 1, phase: "updating" });
    expect(await status).toEqual({ state: "installing" });
    await lifecycle;
  });

  it.each(["preparing", "closing"])("refuses everything but the lifecycle read while %s", async (phase) => {
    const { bridge, gate, layer } = setup();
    gate.accept({ generation: 1, phase });
    await expect(layer.invoke("app_update_status")).rejects.toBe(CLOSING_REFUSAL);
    await expect(layer.invoke("set_app_locale", { preference: "en" })).rejects.toBe(CLOSING_REFUSAL);
    expect(bridge.calls).toHaveLength(0);
  });

  it("keeps a read begun at boot when the first snapshot only tells the generation", async () => {
    // The boot's reads start before the lifecycle read answers; an open first snapshot is no change.
    const { bridge, gate, layer } = setup();
    const read = layer.invoke("runtime_status");
    await settle();
    gate.accept({ generation: 7, phase: "open" });
    bridge.calls[0]!.resolve({ state: "running" });
    expect(await read).toEqual({ state: "running" });
  });

  it("fails a read whose lifecycle generation moved while it ran", async () => {
    const { bridge, gate, layer } = setup();
    gate.accept({ generation: 1, phase: "open" });
    const read = layer.invoke("runtime_status").catch((error: unknown) => error);
    await settle();
    gate.accept({ generation: 2, phase: "open" });
    bridge.calls[0]!.resolve({ state: "running" });
    expect(await read).toBe(GENERATION_MOVED);
  });
});

describe("page methods", () => {
  it("send their argument keys and the fixed values", async () => {
    const { bridge, layer } = setup();
    const api = createApi(layer);
    void api.deleteProfile({ profileId: "p", confirmed: false });
    void api.activateProfile({ profileId: "p" });
    void api.activateProfile({ profileId: "p", revisionId: "r" });
    void api.logs();
    void api.testProxyDelay({ proxy: "n" });
    void api.saveUpdatePreferences({ autoCheck: true, autoDownload: false, source: "other" });
    // The install's confirmation is the user's answer, not a fixed value.
    void api.installAppUpdate({ versionTag: "v2", confirmed: false });
    await settle();
    // Reads start on the next microtask, after the mutations: compare without the order.
    const sent = bridge.calls.map((call) => [call.name, call.args]);
    const byName = (a: unknown[], b: unknown[]) => JSON.stringify(a).localeCompare(JSON.stringify(b));
    expect(sent.sort(byName)).toEqual([
      ["delete_profile", { profileId: "p", confirmed: true }],
      ["activate_profile", { profileId: "p", revisionId: null }],
      ["activate_profile", { profileId: "p", revisionId: "r" }],
      ["runtime_logs", { limit: 500 }],
      ["test_proxy_delay", { proxy: "n", url: null, timeoutMs: 5000 }],
      ["save_update_preferences", { autoCheck: true, autoDownload: false, source: "hk" }],
      ["install_app_update", { versionTag: "v2", confirmed: false }],
    ].sort(byName));
  });
});
