import { describe, expect, it } from "vitest";
import {
  alertsOf,
  BAD_PATH,
  BAD_PORT,
  downloadOptions,
  expiryText,
  importResultText,
  mergeStatus,
  progressText,
  rankable,
  rankOrder,
  usageFigures,
  usageOf,
  usageText,
} from "../src/subscription_model";

const GIB = 1024 ** 3;
const NOW = Date.parse("2026-12-15T00:00:00Z");

describe("download options", () => {
  it.each([
    ["follow_core", "", { path: "follow_core" }],
    ["direct", "abc", { path: "direct" }],
    ["local_proxy", " 7890 ", { path: "local_proxy", proxyPort: 7890 }],
    ["local_proxy", "65535", { path: "local_proxy", proxyPort: 65535 }],
  ])("%s with port %j", (path, port, expected) => {
    expect(downloadOptions(path, port)).toEqual(expected);
  });

  it.each([["78a0"], ["65536"], ["0"], [""], ["-1"], ["1e3"]])("refuses the local proxy port %j", (port) => {
    expect(() => downloadOptions("local_proxy", port)).toThrow(BAD_PORT);
  });

  it("refuses a path outside the three", () => {
    expect(() => downloadOptions("socks", "1080")).toThrow(BAD_PATH);
  });
});

describe("usage figures", () => {
  it("calls 3 + 7 GiB of 10 GiB used up", () => {
    const entry = { status: { usage: { uploadBytes: 3 * GIB, downloadBytes: 7 * GIB, totalBytes: 10 * GIB, expiresAt: 0 } } };
    const figures = usageFigures(usageOf(entry), NOW);
    expect(figures).toMatchObject({ used: 10 * GIB, quota: 10 * GIB, exhausted: true, expired: false, remaining: 0, state: "额度已用尽" });
    expect(usageText(figures)).toBe("10.0 / 10.0 GiB");
  });

  it("reads an expiry of 0 as none", () => {
    const usage = usageOf({ latestMetadata: { usage: { uploadBytes: 1, downloadBytes: 1, totalBytes: 0, expiresAt: 0 } } });
    expect(expiryText(usage)).toBe("未提供");
    expect(usageFigures(usage, NOW)).toMatchObject({ expired: false, quota: null, state: "用量信息不完整" });
  });

  it.each<[string, Record<string, unknown>, Partial<ReturnType<typeof usageFigures>>, string]>([
    ["nearly used up", { uploadBytes: 0, downloadBytes: 95 * 1024 ** 2, totalBytes: 100 * 1024 ** 2 }, { state: "额度即将用尽" }, "95.0 / 100.0 MiB"],
    ["units differing", { uploadBytes: 512, downloadBytes: 0, totalBytes: GIB }, { state: "剩余流量" }, "512 B / 1.0 GiB"],
    ["expired yesterday", { uploadBytes: 0, downloadBytes: 0, totalBytes: GIB, expiresAt: NOW / 1000 - 86400 }, { expired: true }, "0 B / 1.0 GiB"],
    ["nothing usable", { uploadBytes: -1, downloadBytes: 1.5, totalBytes: "9" }, { used: null, quota: null }, "未提供"],
  ])("%s", (_name, usage, figures, shown) => {
    const computed = usageFigures(usageOf({ status: { usage } }), NOW);
    expect(computed).toMatchObject(figures);
    expect(usageText(computed)).toBe(shown);
  });
});

describe("AI recommendation ranks", () => {
  const entry = (id: string, scores: number[], backup: boolean, extra: Record<string, unknown> = {}) => ({
    profile: {
      id,
      routingMode: "rule",
      openaiPolicy: { enabled: true, benchmarkVersion: 2, independentBackup: backup, selectedNodes: scores.map((qualityScore) => ({ qualityScore })) },
      ...extra,
    },
  });

  it("puts an independent backup first inside a group of close scores", () => {
    const entries = [entry("a", [91, 40], false), entry("b", [89.5], true), entry("c", [80], true)];
    const ranks = rankOrder(entries.map((e) => rankable(e, NOW)!));
    expect([...ranks]).toEqual([["b", 1], ["a", 2], ["c", 3]]);
  });

  it.each([
    ["a disabled policy", entry("x", [90], true, { openaiPolicy: { enabled: false, benchmarkVersion: 2, selectedNodes: [{ qualityScore: 90 }] } })],
    ["an old benchmark", entry("x", [90], true, { openaiPolicy: { enabled: true, benchmarkVersion: 1, selectedNodes: [{ qualityScore: 90 }] } })],
    ["global routing", entry("x", [90], true, { routingMode: "global" })],
    ["no scores", entry("x", [], true)],
  ])("leaves out %s", (_name, row) => {
    expect(rankable(row, NOW)).toBeNull();
  });

  it("leaves out a used-up subscription", () => {
    const row = { ...entry("x", [90], true), status: { usage: { uploadBytes: 5, downloadBytes: 5, totalBytes: 10 } } };
    expect(rankable(row, NOW)).toBeNull();
  });
});

describe("statuses and alerts", () => {
  it("takes each observation from the side where it is newer", () => {
    const shown = {
      requestStartedAt: "2026-12-15T10:00:00Z",
      usage: { totalBytes: 1 },
      config: { requestStartedAt: "2026-12-15T10:00:00Z", lastError: null },
      quota: { requestStartedAt: "2026-12-15T09:00:00Z", lastError: "旧" },
    };
    const incoming = {
      requestStartedAt: "2026-12-15T09:30:00Z",
      usage: { totalBytes: 2 },
      config: { requestStartedAt: "2026-12-15T09:30:00Z", lastError: "过期的失败" },
      quota: { requestStartedAt: "2026-12-15T09:30:00Z", lastError: null },
    };
    expect(mergeStatus(shown, incoming)).toEqual({ ...shown, quota: incoming.quota });
    expect(mergeStatus(null, incoming)).toBe(incoming);
  });

  it.each<[string, Record<string, unknown>, string | null, string]>([
    ["both failing", { config: { lastError: "a" }, quota: { lastError: "b" } }, "配置和用量更新未完成", "error"],
    ["the configuration failing", { config: { lastError: "a", path: "direct", attempts: 2, elapsedMs: 1234 } }, "订阅配置更新未完成", "error"],
    ["a legacy error", { lastError: "旧错误" }, "上次订阅检查未完成", "warning"],
    ["the quota failing", { config: {}, quota: { lastError: "b" }, lastError: "ignored" }, "用量信息暂未更新", "warning"],
    ["nothing failing", { config: {}, quota: {} }, null, ""],
  ])("%s", (_name, status, heading, tone) => {
    const alerts = alertsOf(status, true);
    expect(alerts?.heading ?? null).toBe(heading);
    if (alerts) expect(alerts.tone).toBe(tone);
  });

  it("words the alert lines", () => {
    const alerts = alertsOf({ config: { lastError: "超时", path: "direct", attempts: 2, elapsedMs: 1234 }, quota: { lastError: "403" } }, true)!;
    // The lines as read: the page's words, the application's error text isolated in them.
    const plain = (markup: { html: string } | undefined) => markup?.html.replace(/<[^>]*>/g, "");
    expect(alerts.lines.map((line) => ({ text: plain(line.text), small: plain(line.small) }))).toEqual([
      { text: "订阅配置更新未完成 · 超时", small: "直连 · 已请求 2 次 · 耗时 1.2 秒" },
      { text: "用量信息暂未更新 · 保留上次记录。403", small: undefined },
    ]);
  });
});

describe("texts", () => {
  it.each<[string, Record<string, unknown>, string[], boolean]>([
    ["created and selected", { created: true, activated: true, openAiGeneration: "not_requested" }, ["订阅已添加并选用。"], false],
    ["existing and selected", { created: false, activated: true }, ["该订阅已存在，已选用保存的配置；未重新获取订阅。"], false],
    ["existing, nothing changed", { created: false, activated: false }, ["该订阅已存在，未重复添加，也未更改当前配置。"], false],
    ["created with an observation error", { created: true, activated: false, observationError: "用量未记录" }, ["订阅已添加，未切换当前配置。", "用量未记录"], true],
    ["a generation that failed", { created: true, activated: true, openAiGeneration: "failed", openAiError: null }, ["订阅已添加并选用。", "OpenAI 灾备未能开始：请在订阅详情中重试"], true],
    ["a generation that started", { created: true, activated: true, openAiGeneration: "started" }, ["订阅已添加并选用。", "OpenAI 灾备任务已提交，结果请查看订阅详情。"], false],
  ])("result of an add: %s", (_name, result, texts, warning) => {
    expect(importResultText(result)).toEqual({ texts, warning });
  });

  it.each([
    [{ message: "正在下载", path: "direct", elapsedMs: 2999, attempt: 1 }, ["正在下载", "直连", "2 秒"]],
    [{ message: "正在重试", path: "local_proxy", elapsedMs: 61000, attempt: 3 }, ["正在重试", "经指定本地代理", "61 秒", "第 3 次请求"]],
    [{ message: "准备", path: "pending", elapsedMs: 0 }, ["准备", "正在确定下载路径", "0 秒"]],
  ])("progress %#", (snapshot, text) => {
    expect(progressText(snapshot)).toEqual(text);
  });
});
