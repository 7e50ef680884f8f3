import { describe, expect, it } from "vitest";
import { actionLabel, errorText, isDangerTitle, userMessage } from "../src/errors";
import { SingleFlight } from "../src/single_flight";
import { frameStep, wheelDistance } from "../src/smooth_scroll";
import { navigateTarget, resolveView } from "../src/views";

describe("confirmation modal's danger rule", () => {
  it.each([
    ["删除配置？", true],
    ["清空日志？", true],
    ["恢复原设置？", true],
    ["停止代理？", true],
    ["关闭连接？", true],
    ["卸载 TUN 助手？", true],
    ["选用配置？", false],
    ["保存规则？", false],
  ])("%s -> danger %s", (title, danger) => {
    expect(isDangerTitle(title)).toBe(danger);
  });
});

describe("error presentation", () => {
  it.each([
    ["a string", "已暂停", "已暂停"],
    ["a user message", { code: "CONFIG_ERROR", message: "m", userMessage: { title: "标题", description: "说明" } }, "标题。说明"],
    ["a coded record", { code: "IO_ERROR", message: "文件操作失败: x" }, "IO_ERROR: 文件操作失败: x"],
    ["a record without message", { detail: 1 }, '{"detail":1}'],
  ])("words %s", (_name, error, text) => {
    expect(errorText(error)).toBe(text);
  });

  it("takes the record's user message, else the one of its code, else the general one", () => {
    const given = { title: "T", description: "D", action: "recheck" };
    expect(userMessage({ code: "STATE_CONFLICT", userMessage: given })).toEqual(given);
    expect(userMessage({ code: "STATE_CONFLICT", userMessage: { title: "T" } })).toEqual({
      title: "当前操作暂未完成",
      description: "配置或运行状态可能正在变化，请刷新后重试。",
      action: "refresh",
      details: "STATE_CONFLICT",
    });
    expect(userMessage({ code: "SOMETHING" })).toMatchObject({ title: "操作暂未完成", action: "diagnostics", details: "SOMETHING" });
    expect(actionLabel("nonsense")).toBe("查看详情");
  });
});

describe("navigation requests", () => {
  it.each([
    ["overview", "overview"],
    ["routing", "routing"],
    ["settings", null],
    [{ view: "routing" }, null],
  ])("navigate-view %j goes to %s", (payload, target) => {
    expect(navigateTarget(payload)).toBe(target);
  });

  it("shows programs as the overview and knows no other view", () => {
    expect(resolveView("programs")).toBe("overview");
    expect(resolveView("diagnostics")).toBe("diagnostics");
    expect(resolveView("elsewhere")).toBeNull();
  });
});

describe("single-flight runner", () => {
  it("shares a job under the same context and queues one under another", async () => {
    const runner = new SingleFlight();
    const order: string[] = [];
    let release!: () => void;
    const first = runner.run("base", "k1", () => new Promise<string>((resolve) => (release = () => resolve("one"))));
    const shared = runner.run("base", "k1", async () => "never");
    const next = runner.run("base", "k2", async () => {
      order.push("second started");
      return "two";
    });
    await Promise.resolve();
    expect(order).toEqual([]);
    release();
    expect(await first).toBe("one");
    expect(await shared).toBe("one");
    expect(await next).toBe("two");
    expect(order).toEqual(["second started"]);
  });

  it("starts the next job even when the running one failed", async () => {
    const runner = new SingleFlight();
    const failing = runner.run("rules", "a", async () => {
      throw new Error("boom");
    });
    const after = runner.run("rules", "b", async () => "ran");
    await expect(failing).rejects.toThrow("boom");
    expect(await after).toBe("ran");
  });
});

describe("smooth scrolling", () => {
  it.each([
    [3, 1, 600, 96],
    [-1, 2, 600, -600],
    [120, 0, 600, 120],
    [39, 0, 600, null],
    [40.5, 0, 600, null],
    [0, 1, 600, null],
  ])("a wheel delta of %d in mode %d (container %d px) moves %s px", (delta, mode, height, distance) => {
    expect(wheelDistance(delta, mode, height)).toBe(distance);
  });

  it("covers the remaining distance by 1 - e^(-dt/65) per frame, at least a pixel, never past it", () => {
    expect(frameStep(1000, 16)).toBeCloseTo(1000 * (1 - Math.exp(-16 / 65)));
    expect(frameStep(1000, 500)).toBeCloseTo(1000 * (1 - Math.exp(-64 / 65)));
    expect(frameStep(1000, 0)).toBeCloseTo(1000 * (1 - Math.exp(-1 / 65)));
    expect(frameStep(-10, 16)).toBe(-Math.max(1, 10 * (1 - Math.exp(-16 / 65))));
    expect(frameStep(2, 1)).toBe(1);
    expect(frameStep(0.7, 1)).toBe(0.7);
  });
});
