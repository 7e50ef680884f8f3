import { afterEach, describe, expect, it, vi } from "vitest";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { OverviewView } from "../src/overview_view";
import { Page } from "../src/page";
import { ProfilesView } from "../src/profiles_view";
import { BAD_PORT } from "../src/subscription_model";
import { POLL_MS, SubscriptionsView } from "../src/subscriptions_view";
import { FakeBridge, settle } from "./fake_bridge";

function setup() {
  const bridge = new FakeBridge();
  const api = createApi(new InvokeLayer(bridge, new LifecycleGate()));
  const toasts: [string, string][] = [];
  const page = new Page(api, {
    render: () => undefined,
    toast: (text, kind) => toasts.push([text, kind]),
    theme: () => undefined,
    navigate: () => undefined,
    refreshBusy: () => undefined,
  });
  let ids = 0;
  const view = new SubscriptionsView(page, {
    showAdd: () => undefined,
    showEdit: () => undefined,
    confirm: async () => true,
    toastTop: () => undefined,
    uuid: () => `task-${++ids}`,
  });
  return { bridge, page, view, toasts };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("download task", () => {
  it("refuses a bad local proxy port before any command is sent", async () => {
    const { bridge, view, toasts } = setup();
    view.downloadPath = "local_proxy";
    view.proxyPort = "80a";
    expect(await view.refreshOne("p1")).toBeNull();
    await settle();
    expect(bridge.calls).toEqual([]);
    expect(toasts).toEqual([[BAD_PORT, "error"]]);
    expect(view.refreshing.size).toBe(0);
  });

  it("polls every 400 ms after the last poll settled, keeps newer snapshots and stops with the command", async () => {
    vi.useFakeTimers();
    const { bridge, view } = setup();
    view.downloadPath = "direct";
    const done = view.refreshOne("p1");
    await settle();
    const [refresh] = bridge.named("refresh_profile");
    expect(refresh!.args).toEqual({ profileId: "p1", taskId: "task-1", download: { path: "direct" } });
    const polls = () => bridge.named("subscription_task_status");
    expect(polls()).toHaveLength(1);
    // An unanswered poll holds the next one back.
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    expect(polls()).toHaveLength(1);
    polls()[0]!.resolve({ id: "task-1", sequence: 2, phase: "downloading", message: "下载中", path: "direct", elapsedMs: 0 });
    await settle();
    await vi.advanceTimersByTimeAsync(POLL_MS - 1);
    expect(polls()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls()).toHaveLength(2);
    // An older sequence and another task's snapshot are ignored.
    polls()[1]!.resolve({ id: "task-1", sequence: 1, phase: "queued" });
    await vi.advanceTimersByTimeAsync(POLL_MS);
    polls()[2]!.resolve({ id: "task-9", sequence: 5, phase: "saving" });
    await settle();
    expect(view.tasks.get("task-1")).toMatchObject({ sequence: 2, phase: "downloading", profileId: "p1" });

    refresh!.resolve({ updated: true });
    await settle();
    // The final read after the command.
    const final = polls()[polls().length - 1]!;
    final.resolve({ id: "task-1", sequence: 9, phase: "completed", profileId: "p1" });
    await settle();
    expect(await done).toEqual({ updated: true });
    const count = polls().length;
    await vi.advanceTimersByTimeAsync(POLL_MS * 5);
    expect(polls()).toHaveLength(count);
    expect(view.tasks.get("task-1")).toMatchObject({ phase: "completed" });
    expect(view.refreshing.size).toBe(0);
  });

  it("forgets a task whose final status cannot be read", async () => {
    const { bridge, view } = setup();
    const done = view.refreshOne("p1");
    await settle();
    bridge.named("refresh_profile")[0]!.reject("下载失败");
    await settle();
    for (const poll of bridge.named("subscription_task_status")) poll.reject("gone");
    await done;
    expect(view.tasks.size).toBe(0);
  });

  it.each([
    [true, "正在取消…"],
    [false, "正在完成保存…"],
  ])("a cancel answered %s reads %s", async (answer, label) => {
    const { bridge, view } = setup();
    view.tasks.set("t", { id: "t", canCancel: true, phase: "saving" });
    const done = view.cancelTask("t");
    await settle();
    bridge.named("cancel_subscription_task")[0]!.resolve(answer);
    await done;
    expect(view.tasks.get("t")!["cancelLabel"]).toBe(label);
  });

  it("refuses a second add while one is validating", async () => {
    const { bridge, view, toasts } = setup();
    const values = { url: "http://127.0.0.1/s", name: "我的订阅", userAgent: "", activate: false, openai: false };
    void view.submitAdd(values);
    await settle();
    expect(await view.submitAdd(values)).toBeNull();
    expect(toasts).toContainEqual(["已有订阅正在导入，请等待当前校验完成", "info"]);
    expect(bridge.named("create_subscription_profile")).toHaveLength(1);
    expect(bridge.named("create_subscription_profile")[0]!.args).toMatchObject({ userAgent: "clash.meta", activateAfterImport: false });
  });
});

describe("deletion and routing mode", () => {
  // Answers every pending command with null until the operation has ended.
  async function drain(bridge: FakeBridge, done: Promise<unknown>): Promise<void> {
    let over = false;
    void done.then(() => (over = true));
    for (let i = 0; i < 20 && !over; i++) {
      await settle();
      for (const call of bridge.calls.splice(0)) call.resolve(null);
    }
    expect(over).toBe(true);
  }

  it.each([
    ["the active profile", "p1", "停止并删除当前配置？", "停止并删除", "会停止当前代理并恢复由 Quorvine 接管的系统代理设置；不会自动选用其他订阅。"],
    ["another profile", "p2", "删除配置？", "确认删除", "不影响当前正在使用的其他配置。"],
  ])("deleting %s asks first, sends the confirmed deletion and clears the selection", async (_name, id, title, label, line) => {
    const bridge = new FakeBridge();
    const api = createApi(new InvokeLayer(bridge, new LifecycleGate()));
    const page = new Page(api, { render: () => undefined, toast: () => undefined, theme: () => undefined, navigate: () => undefined, refreshBusy: () => undefined });
    const asked: { title: string; message: string; confirmLabel?: string }[] = [];
    const view = new SubscriptionsView(page, {
      showAdd: () => undefined, showEdit: () => undefined, toastTop: () => undefined, uuid: () => "t",
      confirm: async (request) => (asked.push(request), true),
    });
    const profiles = new ProfilesView(page, view);
    page.state.activeProfile = { profile: { id: "p1", displayName: "当前" } };
    page.state.selectedProfile = { profile: { id, displayName: "名字" } };
    const button = { dataset: { action: "profile-delete", id } } as unknown as HTMLElement;
    const done = profiles.act(button);
    await settle();
    expect(asked).toHaveLength(1);
    expect(asked[0]).toMatchObject({ title, confirmLabel: label });
    expect(asked[0]!.message).toBe(`删除“名字”及其本地版本记录。${line}本地原始 YAML 文件及 Codex 路由接入设置保持不变。`);
    expect(bridge.named("delete_profile").map((call) => call.args)).toEqual([{ profileId: id, confirmed: true }]);
    expect(page.flags.has("profile")).toBe(true);
    await drain(bridge, done);
    expect(page.state.selectedProfile).toBeNull();
    expect(page.flags.size).toBe(0);
  });

  it("switches the active profile's routing mode and shows the returned record", async () => {
    const { bridge, page, toasts } = setup();
    const overview = new OverviewView(page);
    page.state.activeProfile = { profile: { id: "p1", routingMode: "rule" }, summary: null, revisions: [] };
    const done = overview.act({ dataset: { action: "routing", mode: "global" } } as unknown as HTMLElement);
    await settle();
    const [call] = bridge.named("set_profile_routing_mode");
    expect(call!.args).toEqual({ profileId: "p1", mode: "global" });
    const details = { profile: { id: "p1", routingMode: "global" }, summary: null, revisions: [] };
    call!.resolve(details);
    await settle();
    expect(page.state.activeProfile).toEqual(details);
    expect(toasts).toContainEqual(["已切换为全局代理", "success"]);
    for (let i = 0; i < 5; i++) {
      await settle();
      for (const pending of bridge.calls.splice(0)) pending.resolve(null);
    }
    await done;
  });
});

describe("safety check", () => {
  const check = (target: string, actualStatus: number | null, success: boolean) => ({
    target,
    url: `https://${target}/`,
    success,
    expectedStatus: 204,
    actualStatus,
    latencyMs: 12,
    detail: "HTTP 204",
    failureKind: null,
  });

  it.each([
    ["every check answered", [check("google", 204, true), check("cloudflare", 204, true)], "代理安全预检通过：google 204 · cloudflare 204"],
    ["a check with no response", [check("google", 204, true), check("openai", null, true)], "代理安全预检通过：google 204 · openai 失败"],
  ])("reads each check's received status in the toast: %s", async (_name, checks, toast) => {
    const { bridge, page, view, toasts } = setup();
    page.state.runtime = { phase: "running" };
    const done = view.safetyCheck();
    await settle();
    // The application's answer as run_network_safety_check sends it.
    bridge.named("run_network_safety_check")[0]!.resolve({ success: true, proxyEndpoint: "http://127.0.0.1:7890", checks, warnings: [] });
    await done;
    expect(toasts).toEqual([[toast, "success"]]);
  });
});
