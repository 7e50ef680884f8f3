import { afterEach, describe, expect, it, vi } from "vitest";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { Page } from "../src/page";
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
