import { describe, expect, it } from "vitest";
import {
  applyButton, BAD_DOMAIN, confirmation, formDirty, formPolicy, parseCustomDomains, readinessIssue, REPEATED_DOMAIN, routeState,
  summary, targetOptions, toggleLabel, toggleTooltip, TOO_MANY_DOMAINS,
} from "../src/routing_model";

function status(overrides: {
  enabled?: boolean;
  draft?: Record<string, unknown>;
  applied?: Record<string, unknown>;
  verification?: string;
  ingress?: string;
  readiness?: string;
  profileId?: string | null;
  targets?: string[];
  statusText?: string;
} = {}) {
  const draft = { tools: ["openai"], customDomains: ["a.example.com"], domains: ["openai.com", "a.example.com"], target: "PROXY", ...overrides.draft };
  return {
    document: { revision: 4, enabled: overrides.enabled ?? true, draft, applied: { domains: draft.domains, target: draft.target, ...overrides.applied } },
    presets: [{ id: "openai", name: "OpenAI", domains: ["openai.com"], note: "" }],
    targets: overrides.targets ?? ["PROXY", "香港"],
    readiness: overrides.readiness ?? "ready",
    verification: overrides.verification ?? "verified",
    status: overrides.statusText ?? "路由已生效",
    ingress: { state: overrides.ingress ?? "system_proxy", message: "" },
    profileId: overrides.profileId === undefined ? "p1" : overrides.profileId,
    profileRevision: "r1",
  };
}

describe("custom domain list", () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `d${i}.example.com`).join("\n");

  it("accepts 100 domains and refuses 101", () => {
    expect(parseCustomDomains(lines(100))).toMatchObject({ domains: expect.arrayContaining(["d99.example.com"]) });
    expect(parseCustomDomains(lines(101))).toEqual({ error: TOO_MANY_DOMAINS });
  });

  it.each([
    ["HTTPS://A.Example.COM/*", ["a.example.com"]],
    ["  *.Example.org/ \n\n b-c.example.net", ["*.example.org", "b-c.example.net"]],
    ["", []],
  ])("normalises %j", (source, domains) => {
    expect(parseCustomDomains(source)).toEqual({ domains });
  });

  it.each([
    "a.example.com:8080",
    "192.168.1.1",
    "*.10.0.0.1",
    "localhost",
    "http://a.example.com",
    "a.example.com/path",
    "a.example.com?x=1",
    "-a.example.com",
    "a-.example.com",
    `${"a".repeat(64)}.com`,
    `${"abcdefghi.".repeat(26)}com`,
  ])("refuses %s", (entry) => {
    expect(parseCustomDomains(entry)).toEqual({ error: BAD_DOMAIN });
  });

  it("refuses a repeated entry, also when written differently", () => {
    expect(parseCustomDomains("a.example.com\nhttps://A.example.com/")).toEqual({ error: REPEATED_DOMAIN });
  });

  it("compares the form with the loaded draft, tools sorted; an unparsable list is dirty", () => {
    const loaded = status({ draft: { tools: ["b", "a"], customDomains: ["x.example.com"] } });
    expect(formDirty(loaded, formPolicy(["a", "b"], "X.example.com", " PROXY "))).toBe(false);
    expect(formDirty(loaded, formPolicy(["a"], "x.example.com", "PROXY"))).toBe(true);
    expect(formDirty(loaded, formPolicy(["a", "b"], "x.example.com:1", "PROXY"))).toBe(true);
  });
});

describe("readiness", () => {
  it.each([
    ["no active profile", status({ profileId: null }), true, "请先在配置页选用订阅，再设置路由出口。", "target"],
    ["unsaved edits", status(), true, "编辑尚未保存。请保存草稿，再确认开启路由。", "save"],
    ["an empty list", status({ draft: { domains: [] } }), false, "请勾选 AI 工具或添加自定义域名，再保存草稿。", "domains"],
    ["a missing target", status({ draft: { target: "美国" } }), false, "请选择当前配置中的有效出口，并保存草稿。", "target"],
    ["the wrong mode", status({ readiness: "wrong_mode" }), false, "当前不是规则模式，请先在配置页切换为规则模式。", "target"],
  ])("%s", (_name, loaded, dirty, text, fieldName) => {
    expect(readinessIssue(loaded, dirty)).toEqual({ text, field: fieldName });
  });

  it("has none when everything is in place", () => {
    expect(readinessIssue(status(), false)).toBeNull();
  });
});

describe("route state", () => {
  const shown = (loaded: ReturnType<typeof status>) => routeState({ loaded: true, readError: "", status: loaded, issue: null });

  it.each([
    ["mismatch", "system_proxy", "路由已生效", "路由 · 未就绪", "error"],
    ["verified", "stopped", "已启用 · 暂停，等待代理启动", "路由 · 待启动", "info"],
    ["verified", "unavailable", "已启用 · 代理入口状态待核对，请刷新重试", "路由 · 未接管", "error"],
    ["verified", "unknown", "已启用 · 代理入口状态待核对，请刷新重试", "路由 · 待核对", "error"],
    ["pending", "tun", "路由已生效", "路由 · 核对中", "info"],
    ["verified", "local_only", "已启用 · 规则已加载，仅本地代理入口生效，系统未接管", "路由 · 本地", "info"],
    ["verified", "tun", "已启用 · 规则就绪（TUN），仅处理进入核心的新连接", "路由", "active"],
    ["verified", "system_proxy", "已启用 · 规则就绪（系统代理），仅处理进入核心的新连接", "路由", "active"],
  ])("enabled, %s via %s", (verification, ingress, text, label, tone) => {
    expect(shown(status({ verification, ingress }))).toEqual({ text, label, tone });
  });

  it("reports a read error, a pending read and a disabled route", () => {
    expect(routeState({ loaded: false, readError: "超时", status: null, issue: null })).toEqual({ text: "状态待核对，请刷新重试：超时", label: "路由 · 待核对", tone: "error" });
    expect(routeState({ loaded: false, readError: "", status: null, issue: null }).label).toBe("路由 · 核对中");
    const off = status({ enabled: false });
    const issue = { text: "请勾选 AI 工具或添加自定义域名，再保存草稿。", field: "domains" as const };
    expect(routeState({ loaded: true, readError: "", status: off, issue }).text).toBe(`已关闭 · ${issue.text}`);
    expect(routeState({ loaded: true, readError: "", status: status({ enabled: false, statusText: "" }), issue: null }).text).toBe("已关闭");
  });
});

describe("apply button and toggle", () => {
  const button = (loaded: unknown, dirty = false) => applyButton({ status: loaded, loaded: true, busy: false, dirty, operation: null });

  it("offers 重新应用 when the draft equals the applied policy but the kernel's rules changed", () => {
    expect(button(status({ verification: "changed" }))).toEqual({ shown: true, label: "重新应用", disabled: false });
    expect(button(status({ verification: "verified" }))).toEqual({ shown: true, label: "应用更改", disabled: true });
    expect(button(status({ applied: { target: "香港" } }))).toEqual({ shown: true, label: "应用更改", disabled: false });
    expect(button(status({ applied: { target: "香港" } }), true).disabled).toBe(true);
    expect(button(status({ enabled: false })).shown).toBe(false);
  });

  it("labels the toggle by operation, state and readiness", () => {
    const issue = { text: "编辑尚未保存。请保存草稿，再确认开启路由。", field: "save" as const };
    expect(toggleLabel("apply", true, null)).toBe("正在应用…");
    expect(toggleLabel(null, true, issue)).toBe("关闭路由");
    expect(toggleLabel(null, false, issue)).toBe("设置路由");
    expect(toggleLabel(null, false, null)).toBe("开启路由");
    expect(toggleTooltip(false, issue, "x")).toEqual({ source: "{ $p1 } 点击前往设置。", args: { p1: issue.text } });
    expect(toggleTooltip(true, null, "已启用")).toEqual({ source: "{ $p1 }；点击关闭路由配置。仅影响名单规则，不启停主代理。", args: { p1: "已启用" } });
    expect(toggleTooltip(false, null, "已关闭").source).toBe("{ $p1 }；点击启用路由配置。仅影响名单规则，不启停主代理。");
  });

  it("shows the summary, the confirmation counts and the missing target", () => {
    expect(summary(status())).toBe("2 条域名 → PROXY");
    expect(summary(status({ enabled: false }))).toBe("配置后开启，仅影响名单内流量");
    expect(confirmation("enable", status()).message).toMatch(/^工具 1 个 \+ 自定义 1 条，去重后 2 条 → PROXY。/);
    expect(targetOptions(status({ draft: { target: "美国" } })).map((o) => o.label)).toEqual(["请明确选择出口", "PROXY", "香港", "美国 · 当前配置缺失"]);
  });
});
