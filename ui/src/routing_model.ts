// The domain-routing view without the DOM: the custom domain list, the form's value, readiness,
// the route state shown, the toggle and apply button, and the confirmation texts.

import { field, text, type Row } from "./fields";

export const TOO_MANY_DOMAINS = "域名名单最多 100 条。";
export const BAD_DOMAIN = "请填域名或 *.子域通配符，不含端口、参数或具体路径；域名规则覆盖所有路径。";
export const REPEATED_DOMAIN = "域名重复，请合并后保存。";
export const DOMAIN_LIMIT = 100;

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const DOTTED_IPV4 = /^\d{1,3}(?:\.\d{1,3}){3}$/;

function validName(name: string): boolean {
  if (name.length > 253 || !name.includes(".") || DOTTED_IPV4.test(name)) return false;
  return name.split(".").every((label) => LABEL.test(label));
}

// One entry per non-empty trimmed line, lower-cased, without "https://" and a trailing "/" or "/*".
export function parseCustomDomains(source: string): { domains: string[] } | { error: string } {
  const lines = source.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== "");
  if (lines.length > DOMAIN_LIMIT) return { error: TOO_MANY_DOMAINS };
  const domains: string[] = [];
  for (const line of lines) {
    let entry = line.toLowerCase();
    if (entry.startsWith("https://")) entry = entry.slice("https://".length);
    if (entry.endsWith("/*")) entry = entry.slice(0, -2);
    else if (entry.endsWith("/")) entry = entry.slice(0, -1);
    const name = entry.startsWith("*.") ? entry.slice(2) : entry;
    if (!validName(name)) return { error: BAD_DOMAIN };
    if (domains.includes(entry)) return { error: REPEATED_DOMAIN };
    domains.push(entry);
  }
  return { domains };
}

export interface RoutePolicy {
  tools: string[];
  customDomains: string[];
  target: string;
}

export function formPolicy(tools: readonly string[], custom: string, target: string): RoutePolicy | { error: string } {
  const parsed = parseCustomDomains(custom);
  if ("error" in parsed) return parsed;
  return { tools: [...tools].sort(), customDomains: parsed.domains, target: target.trim() };
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.map((entry) => String(entry)) : [];
}

export function draftPolicy(status: unknown): RoutePolicy {
  const draft = field(field(status, "document"), "draft");
  return { tools: texts(field(draft, "tools")), customDomains: texts(field(draft, "customDomains")), target: text(field(draft, "target")) };
}

// The form differs from the loaded draft; a list that does not parse counts as a difference.
export function formDirty(status: unknown, form: RoutePolicy | { error: string }): boolean {
  if ("error" in form) return true;
  const draft = draftPolicy(status);
  return JSON.stringify(form) !== JSON.stringify({ ...draft, tools: [...draft.tools].sort() });
}

export type IssueField = "target" | "save" | "domains";

export interface ReadinessIssue {
  text: string;
  field: IssueField;
}

export function readinessIssue(status: unknown, dirty: boolean): ReadinessIssue | null {
  const profileId = field(status, "profileId");
  if (typeof profileId !== "string" || !profileId) return { text: "请先在配置页选用订阅，再设置路由出口。", field: "target" };
  if (dirty) return { text: "编辑尚未保存。请保存草稿，再确认开启路由。", field: "save" };
  const draft = field(field(status, "document"), "draft");
  if (texts(field(draft, "domains")).length === 0) return { text: "请勾选 AI 工具或添加自定义域名，再保存草稿。", field: "domains" };
  if (!texts(field(status, "targets")).includes(text(field(draft, "target")))) {
    return { text: "请选择当前配置中的有效出口，并保存草稿。", field: "target" };
  }
  if (field(status, "readiness") === "wrong_mode") return { text: "当前不是规则模式，请先在配置页切换为规则模式。", field: "target" };
  return null;
}

export type Tone = "error" | "info" | "active" | "";

export interface RouteState {
  text: string;
  label: string;
  tone: Tone;
}

const NOT_READY = new Set(["missing_target", "wrong_mode", "mismatch", "unavailable", "changed"]);
const REAPPLY = new Set(["mismatch", "unavailable", "changed"]);

export function enabled(status: unknown): boolean {
  return field(field(status, "document"), "enabled") === true;
}

export function routeState(input: { loaded: boolean; readError: string; status: unknown; issue: ReadinessIssue | null }): RouteState {
  if (input.readError) return { text: `状态待核对，请刷新重试：${input.readError}`, label: "路由 · 待核对", tone: "error" };
  if (!input.loaded) return { text: "正在核对路由与代理状态…", label: "路由 · 核对中", tone: "info" };
  const status = input.status;
  const statusText = text(field(status, "status"));
  if (!enabled(status)) {
    return { text: input.issue ? `已关闭 · ${input.issue.text}` : statusText || "已关闭", label: "路由", tone: "" };
  }
  const verification = text(field(status, "verification"));
  const ingress = text(field(field(status, "ingress"), "state"));
  if (NOT_READY.has(verification)) return { text: statusText, label: "路由 · 未就绪", tone: "error" };
  if (ingress === "stopped") return { text: "已启用 · 暂停，等待代理启动", label: "路由 · 待启动", tone: "info" };
  if (ingress === "unknown" || ingress === "unavailable") {
    const message = text(field(field(status, "ingress"), "message")) || "代理入口状态待核对，请刷新重试";
    return { text: `已启用 · ${message}`, label: ingress === "unavailable" ? "路由 · 未接管" : "路由 · 待核对", tone: "error" };
  }
  if (verification !== "verified") return { text: statusText || "已启用 · 等待核对核心规则", label: "路由 · 核对中", tone: "info" };
  if (ingress === "local_only") return { text: "已启用 · 规则已加载，仅本地代理入口生效，系统未接管", label: "路由 · 本地", tone: "info" };
  const ready = ingress === "tun" ? "已启用 · 规则就绪（TUN），仅处理进入核心的新连接" : "已启用 · 规则就绪（系统代理），仅处理进入核心的新连接";
  return { text: ready, label: "路由", tone: "active" };
}

export type RouteOperation = "save" | "enable" | "disable" | "apply" | "restore";

const OPERATION_LABEL: Partial<Record<RouteOperation, string>> = { enable: "正在开启…", disable: "正在关闭…", apply: "正在应用…" };

export function toggleLabel(operation: RouteOperation | null, enabledNow: boolean, issue: ReadinessIssue | null): string {
  const busy = operation ? OPERATION_LABEL[operation] : undefined;
  if (busy) return busy;
  if (enabledNow) return "关闭路由";
  return issue ? "设置路由" : "开启路由";
}

// A catalog message and its arguments, each argument a text of the page's own.
export interface Sentence {
  source: string;
  args: Record<string, string>;
}

export function toggleTooltip(enabledNow: boolean, issue: ReadinessIssue | null, message: string): Sentence {
  if (issue) return { source: "{ $p1 } 点击前往设置。", args: { p1: issue.text } };
  const source = enabledNow ? "{ $p1 }；点击关闭路由配置。仅影响名单规则，不启停主代理。" : "{ $p1 }；点击启用路由配置。仅影响名单规则，不启停主代理。";
  return { source, args: { p1: message } };
}

function appliedPolicy(status: unknown): { domains: string[]; target: string } {
  const applied = field(field(status, "document"), "applied");
  return { domains: texts(field(applied, "domains")), target: text(field(applied, "target")) };
}

// The draft as it would be applied equals what is applied.
export function draftIsApplied(status: unknown): boolean {
  const draft = field(field(status, "document"), "draft");
  const applied = appliedPolicy(status);
  return JSON.stringify(texts(field(draft, "domains"))) === JSON.stringify(applied.domains) && text(field(draft, "target")) === applied.target;
}

export function needsReapply(status: unknown): boolean {
  return draftIsApplied(status) && REAPPLY.has(text(field(status, "verification")));
}

export interface ApplyButton {
  shown: boolean;
  label: string;
  disabled: boolean;
}

export function applyButton(input: { status: unknown; loaded: boolean; busy: boolean; dirty: boolean; operation: RouteOperation | null }): ApplyButton {
  const status = input.status;
  const reapply = needsReapply(status);
  const label = input.operation === "apply" ? "正在应用并核对…" : reapply ? "重新应用" : "应用更改";
  const nothing = draftIsApplied(status) && !reapply;
  return { shown: enabled(status), label, disabled: input.busy || !input.loaded || input.dirty || nothing };
}

export function summary(status: unknown): string {
  if (!enabled(status)) return "配置后开启，仅影响名单内流量";
  const applied = appliedPolicy(status);
  return `${applied.domains.length} 条域名 → ${applied.target}`;
}

export function revisionLine(status: unknown, dirty: boolean): string {
  if (dirty) return "编辑尚未保存 · 保存不改变流量，应用需确认。";
  return draftIsApplied(status) ? "草稿与已应用设置一致 · 保存不改变流量，应用需确认。" : "草稿尚未应用 · 保存不改变流量，应用需确认。";
}

export function confirmation(operation: "enable" | "apply" | "disable", status: unknown): { title: string; message: string; confirmLabel: string } {
  if (operation === "disable") {
    return { title: "关闭域名路由？", message: "移除域名路由覆盖，其他本地及订阅规则保持不变。系统代理与 TUN 状态不变。", confirmLabel: "关闭路由" };
  }
  const draft = draftPolicy(status);
  const domains = texts(field(field(field(status, "document"), "draft"), "domains")).length;
  const message = `工具 ${draft.tools.length} 个 + 自定义 ${draft.customDomains.length} 条，去重后 ${domains} 条 → ${draft.target}。名单内流量优先使用该出口，其他流量保持原规则。仅处理进入核心的新流量，不修改 Codex，不切换系统代理或 TUN，不主动清空连接。`;
  return operation === "enable"
    ? { title: "开启域名路由？", message, confirmLabel: "开启路由" }
    : { title: "应用路由更改？", message, confirmLabel: "确认应用" };
}

// The target select: the placeholder, the targets, then the draft target when it is not one.
export function targetOptions(status: unknown): { value: string; label: string }[] {
  const targets = texts(field(status, "targets"));
  const draftTarget = draftPolicy(status).target;
  const options = [{ value: "", label: "请明确选择出口" }, ...targets.map((target) => ({ value: target, label: target }))];
  if (draftTarget && !targets.includes(draftTarget)) options.push({ value: draftTarget, label: `${draftTarget} · 当前配置缺失` });
  return options;
}

export function documentRevision(status: unknown): number {
  const revision = Number(field(field(status, "document"), "revision"));
  return Number.isFinite(revision) ? revision : -1;
}

export type { Row };
