import { describe, expect, it } from "vitest";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { CLEAR_FAILED, filterLines, localDateTime, LogsModel, READ_FAILED, type LogLine } from "../src/logs_model";
import type { ConfirmRequest } from "../src/modal";
import { FakeBridge, settle } from "./fake_bridge";

function setup() {
  const bridge = new FakeBridge();
  const asked: ConfirmRequest[] = [];
  let answer: (value: boolean) => void = () => undefined;
  const model = new LogsModel(createApi(new InvokeLayer(bridge, new LifecycleGate())), {
    render: () => undefined,
    confirm: (request) => {
      asked.push(request);
      return new Promise((resolve) => (answer = resolve));
    },
  });
  return { bridge, model, asked, answer: (value: boolean) => answer(value) };
}

const entry = (message: string, extra: Partial<LogLine> = {}): LogLine => ({ timestamp: 1_700_000_000_000, level: "info", source: "运行", message, count: 1, own: true, ...extra });

describe("logs view model", () => {
  it("shows application entries as given, with the merge note and the retention help", async () => {
    const { bridge, model } = setup();
    expect(model.shown().help).toBe("正在读取应用日志保留策略…");
    void model.refresh();
    await settle();
    bridge.named("application_logs")[0]!.resolve({
      entries: [entry("新", { count: 3 }), entry("旧")],
      retentionHours: 168,
      maxBytes: 524_288,
      storageError: null,
    });
    await settle();
    const shown = model.shown();
    expect(shown.lines.map((line) => line.message)).toEqual(["新", "旧"]);
    expect(shown.lines.every((line) => line.own)).toBe(true);
    expect(shown.status).toBe("共 2 条 · 已显示 2 条 · 最新在前");
    expect(shown.help).toBe("最多保留 7 天 · 紧凑存储上限 512 KiB / 2,000 条，达到上限先淘汰旧记录 · 可在设置调整期限 · 相邻重复事件合并 · 不记录对话或订阅凭据。");
  });

  it("reverses the kernel's lines, reads 500 of them and drops a read for a source no longer selected", async () => {
    const { bridge, model } = setup();
    void model.refresh();
    await settle();
    model.setSource("core");
    await settle();
    const [core] = bridge.named("runtime_logs");
    expect(core!.args).toEqual({ limit: 500 });
    bridge.named("application_logs")[0]!.resolve({ entries: [entry("应用")], retentionHours: 24, maxBytes: 1024, storageError: null });
    // The application's own lines in the kernel's log come under its source; the rest are the
    // kernel's.
    core!.resolve([entry("第一", { source: "runtime" }), entry("第二", { source: "stdout" }), entry("第三", { source: "stderr" })]);
    await settle();
    expect(model.lines.map((line) => [line.message, line.own])).toEqual([["第三", false], ["第二", false], ["第一", true]]);
    expect(model.shown().help).toBe("Mihomo 当前会话日志保存在有界内存中；清空不会停止代理，也不会清除应用日志。");
  });

  it("keeps the previous list on a failed read and shows the storage error as the status", async () => {
    const { bridge, model } = setup();
    void model.refresh();
    await settle();
    bridge.named("application_logs")[0]!.resolve({ entries: [entry("留下")], retentionHours: 24, maxBytes: 1024, storageError: "磁盘已满" });
    await settle();
    expect(model.shown().status).toBe("磁盘已满");
    void model.refresh();
    await settle();
    bridge.named("application_logs")[1]!.reject({ code: "IO_ERROR", message: "x" });
    await settle();
    expect(model.shown()).toMatchObject({ status: READ_FAILED, lines: [{ message: "留下" }] });
  });

  it.each([
    ["warn", "", ["警告一", "警告二"]],
    ["error", "", []],
    ["all", "TUN", ["连接 tun 成功"]],
    ["all", "网络预检", ["警告二"]],
  ] as const)("filters level %s and search %j", (level, search, expected) => {
    const lines = [
      entry("警告一", { level: "warn" }),
      entry("警告二", { level: "warning", source: "网络预检" }),
      entry("连接 tun 成功"),
    ];
    expect(filterLines(lines, level, search).map((line) => line.message)).toEqual(expected);
  });

  it("pages 200 at a time and resets the page on a filter change; empty texts", async () => {
    const { bridge, model } = setup();
    expect(model.shown().empty).toBe("暂无日志");
    void model.refresh();
    await settle();
    const entries = Array.from({ length: 450 }, (_, i) => entry(`e${i}`));
    bridge.named("application_logs")[0]!.resolve({ entries, retentionHours: 24, maxBytes: 1024, storageError: null });
    await settle();
    expect(model.shown()).toMatchObject({ more: true, status: "共 450 条 · 已显示 200 条 · 最新在前" });
    model.showMore();
    model.showMore();
    expect(model.shown()).toMatchObject({ more: false, total: 450 });
    expect(model.shown().lines).toHaveLength(450);
    model.setFilter("all", "不存在");
    expect(model.limit).toBe(200);
    expect(model.shown().empty).toBe("没有匹配的日志");
  });

  it("cancels the clear when the source changes while the confirmation is open", async () => {
    const { bridge, model, asked, answer } = setup();
    const clearing = model.clear();
    await settle();
    expect(asked[0]).toEqual({ title: "清空当前日志", message: "仅清空应用日志，无法恢复；不会更改代理、订阅或其他日志。", confirmLabel: "清空" });
    model.setSource("core");
    answer(true);
    await clearing;
    expect(bridge.named("clear_application_logs")).toHaveLength(0);
    expect(bridge.named("clear_runtime_logs")).toHaveLength(0);
  });

  it.each([
    [true, [], ""],
    [false, ["旧行"], CLEAR_FAILED],
  ])("a clear that succeeds %s empties the list or reports, then refreshes", async (ok, lines, status) => {
    const { bridge, model, asked, answer } = setup();
    model.setSource("core");
    await settle();
    bridge.named("runtime_logs")[0]!.resolve([entry("旧行")]);
    await settle();
    const clearing = model.clear();
    await settle();
    expect(asked[0]!.message).toBe("仅清空Mihomo日志，无法恢复；不会更改代理、订阅或其他日志。");
    answer(true);
    await settle();
    expect(model.clearing).toBe(true);
    const call = bridge.named("clear_runtime_logs")[0]!;
    if (ok) call.resolve(null);
    else call.reject("busy");
    await settle();
    expect(model.lines.map((line) => line.message)).toEqual(lines);
    if (status) expect(model.shown().status).toBe(status);
    expect(model.clearing).toBe(false);
    expect(bridge.named("runtime_logs")).toHaveLength(2);
    bridge.named("runtime_logs")[1]!.resolve([]);
    await clearing;
  });

  it("formats times as local 24-hour date and time, also from RFC 3339 with nanoseconds", () => {
    const at = new Date(2026, 11, 15, 16, 5, 9).getTime();
    expect(localDateTime(at)).toBe("2026-12-15 16:05:09");
    expect(localDateTime(new Date(at).toISOString().replace("Z", "123456Z"))).toBe("2026-12-15 16:05:09");
  });
});
