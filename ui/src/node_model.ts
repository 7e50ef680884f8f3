// The node views' rules without the DOM: which proxy-group reads count, which nodes may be chosen,
// what a choice asks and tells, the cost panel's numbers, node-test contexts and member paging.

import { escapeHtml, html, Markup } from "./escape";
import { field, text, type Row } from "./fields";
import { say } from "./i18n/sentence";
import type { ConfirmRequest } from "./modal";
import { t } from "./shell";

export const AI_GROUP = "🤖 OpenAI 自动灾备";
export const PAGE_ROWS = 200;
const CHOOSABLE_TYPES = new Set(["Selector", "Fallback", "URLTest"]);

// What the proxy-group data must belong to: the active profile, its revision, the shown mode revision.
export interface Expected {
  profileId: unknown;
  revisionId: unknown;
  modeRevision: unknown;
}

// Why a `get_proxies` answer cannot be shown, or "" when it can.
export function proxiesRefusal(result: unknown, expected: Expected): string {
  if (field(result, "modeRevision") !== expected.modeRevision) return "选点方式已变化，请刷新页面状态后重试";
  if (field(result, "profileId") !== expected.profileId || field(result, "revisionId") !== expected.revisionId) {
    return "节点信息与当前配置不一致，请刷新重试";
  }
  return "";
}

export function matchesExpected(result: unknown, expected: Expected): boolean {
  return proxiesRefusal(result, expected) === "";
}

// A `get_proxies` answer carries each distinct node metadata once, in `nodeMetadata`, and an
// entry's `metadata` is its place there: the entries get the shared object back, so every reader
// sees an entry's metadata as an object. A place outside the table leaves the entry without one.
export function withNodeMetadata(answer: unknown): unknown {
  const table = field(answer, "nodeMetadata");
  const entries = field(answer, "proxies");
  if (!Array.isArray(table) || !entries || typeof entries !== "object") return answer;
  for (const entry of Object.values(entries as Row)) {
    if (!entry || typeof entry !== "object") continue;
    const place = (entry as Row).metadata;
    if (typeof place !== "number") continue;
    const shared = Number.isInteger(place) ? table[place] : undefined;
    if (shared && typeof shared === "object") (entry as Row).metadata = shared;
    else delete (entry as Row).metadata;
  }
  return answer;
}

// The proxy entries of a `get_proxies` answer, by name.
export function proxyEntries(result: unknown): Map<string, Row> {
  const entries = new Map<string, Row>();
  const source = field(result, "proxies") ?? result;
  if (source && typeof source === "object" && !Array.isArray(source)) {
    for (const [name, entry] of Object.entries(source as Row)) {
      if (entry && typeof entry === "object") entries.set(name, { name, ...(entry as Row) });
    }
  }
  return entries;
}

export function membersOf(group: unknown): string[] {
  const all = field(group, "all");
  return Array.isArray(all) ? all.filter((name): name is string => typeof name === "string") : [];
}

// Whether a group takes a manual choice at all.
export function takesChoice(group: unknown, name: string): boolean {
  return name === AI_GROUP || (CHOOSABLE_TYPES.has(text(field(group, "type"))) && membersOf(group).length > 0);
}

// Why an AI-group member cannot be chosen, or "" when it can.
export function aiNodeRefusal(group: unknown, node: unknown, name: string): string {
  if (!membersOf(group).includes(name)) return "节点已不在当前策略组";
  const metadata = field(node, "metadata");
  if (field(metadata, "eligible") !== true) return text(field(metadata, "regionReason")) || "节点资格尚未核实";
  if (field(node, "withinCostBudget") === false) return "超出当前流量倍率预算";
  return "";
}

export function knownMultiplier(node: unknown): number | null {
  const value = field(node, "trafficMultiplier");
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// The group's current choice: the manual node, else the fixed one, else the outlet.
export function currentChoice(group: unknown): string {
  return text(field(group, "manualNode")) || text(field(group, "fixed")) || text(field(group, "now"));
}

// For the AI group: whether the node is already applied and verified.
export function aiApplied(group: unknown, name: string): boolean {
  if (!name || field(group, "aiChoiceUnverified") === true || text(field(group, "now")) !== name) return false;
  const type = text(field(group, "type"));
  if (type === "Selector") return text(field(group, "manualNode")) === name;
  if (type === "Fallback" || type === "URLTest") return text(field(group, "fixed")) === name;
  return false;
}

// The AI group's pause: a verified Selector that rejects because its pinned node no longer qualifies.
export function pausedPin(group: unknown): string {
  if (text(field(group, "type")) !== "Selector" || field(group, "aiChoiceUnverified") === true) return "";
  if (text(field(group, "now")) !== "REJECT") return "";
  const manual = text(field(group, "manualNode"));
  return manual && text(field(group, "pausedManualNode")) === manual ? manual : "";
}

export const NODE_EFFECT =
  "只影响命中此组的后续新连接，不主动断开已有连接。Fallback / URLTest 的手动选择为优先使用，失效时核心仍可能回退。";

// The question asked before a choice (node) or a clear (null), or null when none is asked.
export function choiceConfirmation(groupName: string, node: string | null, entry: unknown, pauseShown: boolean): ConfirmRequest | null {
  if (groupName === AI_GROUP) {
    if (node === null) {
      if (pauseShown) return null;
    } else {
      if (knownMultiplier(entry) !== null) return null;
      return { title: "确认节点费用", message: "此节点的流量倍率未知，仍要应用吗？已有连接不会断开。", confirmLabel: "应用节点" };
    }
  }
  return node === null
    ? { title: "恢复自动选择？", message: `${groupName}：恢复该组的自动策略。${NODE_EFFECT}`, confirmLabel: "恢复自动" }
    : { title: "应用所选节点？", message: `${groupName} → ${node}。${NODE_EFFECT}`, confirmLabel: "应用节点" };
}

export interface ChoiceOutcome {
  text: string;
  kind: "info" | "success" | "error";
  // The choice was confirmed by the kernel's outlet (the AI draft can go).
  confirmed: boolean;
}

// What the page says after `select_proxy` (node) or `clear_proxy_selection` (null) answered.
export function choiceOutcome(groupName: string, node: string | null, result: unknown): ChoiceOutcome {
  const now = text(field(result, "now"));
  const fixed = text(field(result, "fixed"));
  const manual = text(field(result, "manualNode"));
  const type = text(field(result, "groupType"));
  const ai = groupName === AI_GROUP;
  const fallbackLike = type === "Fallback" || type === "URLTest";
  if (text(field(result, "group")) !== groupName || field(result, "writeState") !== "accepted") {
    return {
      text: now ? `节点操作结果未确认，核心当前出口：${now}。请刷新核对。` : "节点操作结果未确认，请刷新核对。",
      kind: "info",
      confirmed: false,
    };
  }
  if (node !== null && now === node && (!ai || type !== "Selector" || manual === node) && (!fallbackLike || fixed === node)) {
    return { text: `已应用节点：${node}`, kind: "success", confirmed: true };
  }
  if (node === null && (ai && type === "Selector" ? !manual : !fixed)) {
    const waiting = ai && now === "REJECT";
    return { text: waiting ? "自动选点已开启，正在等待可用节点。" : "已恢复自动选择", kind: "success", confirmed: true };
  }
  if (now) {
    return node !== null && fixed === node
      ? { text: `已设为优先节点，当前出口：${now}`, kind: "info", confirmed: false }
      : { text: `核心仍使用 ${now}，尚未切到所选节点。`, kind: "info", confirmed: false };
  }
  return { text: "节点操作已提交，但暂未核实实际出口，请刷新后查看。", kind: "info", confirmed: false };
}

// The cached group after a choice's answer.
export function updatedGroup(groupName: string, entry: Row, result: unknown): Row {
  const next: Row = { ...entry };
  const type = field(result, "groupType");
  if (typeof type === "string") next["type"] = type;
  next["now"] = field(result, "now");
  next["fixed"] = field(result, "fixed");
  if (next["type"] === "Selector") next["manualNode"] = field(result, "manualNode");
  if (groupName === AI_GROUP) next["aiChoiceUnverified"] = field(result, "writeState") !== "accepted";
  return next;
}

// ---- the selection mode ----

export type OutboundMode = "manual" | "ai";

export function modeName(mode: string): string {
  return mode === "manual" ? "自选节点" : "AI 代理";
}

// The result line of a switch: a running core reloads its configuration at once, a stopped one
// takes the mode at its next start.
export function modeSwitched(mode: OutboundMode, coreRunning: boolean): string {
  if (mode === "manual") return coreRunning ? "已切换为自选节点；核心已重新加载配置。" : "已切换为自选节点；核心未运行时，下次启动生效。";
  return coreRunning ? "已切换为AI 代理；核心已重新加载配置。" : "已切换为AI 代理；核心未运行时，下次启动生效。";
}

export function modeSwitchConfirmation(mode: OutboundMode): ConfirmRequest {
  const message = mode === "manual"
    ? "暂停 AI 自动筛选与灾备，恢复订阅原有策略组和分流规则。既有 AI 偏好会保留，域名路由设置不变。核心运行中会重新加载配置。"
    : "暂停自选节点操作，启用当前配置中已保存的 AI 策略；尚未生成策略时需在 AI 代理页生成。域名路由设置不变。核心运行中会重新加载配置。";
  // Whole texts for each mode: the mode's name is written directly into each.
  return mode === "manual"
    ? { title: "切换为自选节点？", message, confirmLabel: "使用自选节点" }
    : { title: "切换为AI 代理？", message, confirmLabel: "使用AI 代理" };
}

// Whether the mode is in effect as it is meant: the given mode without a legacy selection.
export function modeInEffect(outbound: unknown, mode: OutboundMode): boolean {
  return field(outbound, "mode") === mode && field(outbound, "legacySelection") !== true;
}

// ---- node tests ----

export interface TestConditions {
  activeRevision: boolean;
  kernelRunning: boolean;
  outbound: unknown;
  routing: string;
  operation: boolean;
}

// A batch (or single) node test in the manual view may start.
export function manualTestReady(c: TestConditions): boolean {
  return c.activeRevision && c.kernelRunning && modeInEffect(c.outbound, "manual") && c.routing !== "direct" && !c.operation;
}

export function batchIdleText(ready: boolean): string {
  return ready
    ? "测试当前配置全部实际节点，自动去重；仅测延迟与连通性，不主动切换出口，自动组仍按原策略运行。"
    : "在自选节点模式选用配置并启动核心后可测试；直连模式不测试代理节点。";
}

const SCOPE_KEYS = ["profileId", "revisionId", "modeRevision", "runtimePid", "routingMode"] as const;

function instant(value: unknown): number {
  const time = typeof value === "string" || typeof value === "number" ? new Date(value).getTime() : NaN;
  return Number.isNaN(time) ? -1 : time;
}

// Two test scopes are one when their kind, profile, revision, mode revision, process, start
// instant and routing mode agree.
export function sameScope(a: unknown, b: unknown): boolean {
  if (!a || !b) return false;
  const kind = (scope: unknown) => text(field(scope, "kind")) || "manual";
  if (kind(a) !== kind(b)) return false;
  if (SCOPE_KEYS.some((key) => field(a, key) !== field(b, key))) return false;
  return instant(field(a, "runtimeStartedAt")) === instant(field(b, "runtimeStartedAt"));
}

export function testRunning(snapshot: unknown): boolean {
  const phase = field(snapshot, "phase");
  return phase === "running" || phase === "cancelling";
}

// Whether a polled snapshot replaces the shown one.
export function takesSnapshot(shown: unknown, next: unknown, scope: unknown): boolean {
  if (!sameScope(field(next, "scope"), scope)) return false;
  if (!shown || field(shown, "id") !== field(next, "id")) return true;
  const sequence = (value: unknown) => (typeof field(value, "sequence") === "number" ? (field(value, "sequence") as number) : -1);
  return sequence(next) > sequence(shown);
}

// The round's message and its counts as one sentence; a finished round also counts what it left.
export function testSummary(snapshot: unknown): Markup {
  const nodes = field(snapshot, "nodes");
  const list = Array.isArray(nodes) ? nodes : [];
  const count = (state: string) => list.filter((node) => field(node, "state") === state).length;
  const done = list.length - count("pending") - count("testing");
  const args = { p1: t(text(field(snapshot, "message"))), p2: done, p3: list.length, p4: count("passed"), p5: count("timeout"), p6: count("failed"), p7: count("unavailable") };
  return testRunning(snapshot)
    ? say("{ $p1 } · 已完成 { $p2 }/{ $p3 } · 可用 { $p4 } · 超时 { $p5 } · 失败 { $p6 } · 暂未测得 { $p7 }", args)
    : say("{ $p1 } · 已完成 { $p2 }/{ $p3 } · 可用 { $p4 } · 超时 { $p5 } · 失败 { $p6 } · 暂未测得 { $p7 } · 未测试 { $p8 }", { ...args, p8: list.length - done });
}

export const TEST_STATE_LABELS: Record<string, string> = {
  pending: "未测试",
  testing: "测试中…",
  timeout: "超时",
  failed: "测试失败",
  unavailable: "暂未测得",
};

// A member's delay button text from a test result.
export function delayLabel(result: { state: string; delayMs?: number } | undefined): string {
  if (!result) return "";
  if (result.state === "passed") return `${result.delayMs ?? 0} ms`;
  return TEST_STATE_LABELS[result.state] ?? "暂未测得";
}

// A single test's answer: a positive delay passes.
export function singleResult(answer: unknown): { state: string; delayMs?: number } {
  const delay = field(answer, "delay");
  return typeof delay === "number" && delay > 0 ? { state: "passed", delayMs: delay } : { state: "unavailable" };
}

// ---- members ----

// The rows a group shows under its limit, and the "more" button's text when some are left.
export function pageOf<T>(rows: readonly T[], limit: number): { shown: T[]; more: string } {
  const shown = rows.slice(0, limit);
  return { shown, more: shown.length < rows.length ? `显示更多（${shown.length}/${rows.length}）` : "" };
}

export function lastHistoryDelay(entry: unknown): number | null {
  const history = field(entry, "history");
  const list = Array.isArray(history) ? history : [];
  for (let i = list.length - 1; i >= 0; i--) {
    const delay = field(list[i], "delay");
    if (typeof delay === "number" && delay > 0) return delay;
  }
  return null;
}

export type MemberSort = "order" | "delay" | "name";

// Members filtered by the search (name and type, case-insensitive) and sorted.
export function arrangeMembers(names: string[], entries: Map<string, Row>, search: string, sort: MemberSort): string[] {
  const needle = search.trim().toLowerCase();
  const hit = (name: string) =>
    !needle || name.toLowerCase().includes(needle) || text(field(entries.get(name), "type")).toLowerCase().includes(needle);
  const rows = names.filter(hit);
  if (sort === "name") rows.sort((a, b) => a.localeCompare(b));
  if (sort === "delay") {
    const delay = (name: string) => lastHistoryDelay(entries.get(name)) ?? Number.POSITIVE_INFINITY;
    rows.sort((a, b) => delay(a) - delay(b));
  }
  return rows;
}

// ---- the cost panel ----

export const MULTIPLIER_ERROR = "倍率需在 0.01～1000 之间；留空恢复名称识别。";

// A multiplier field: empty is none (name recognition), otherwise 0.01 to 1000.
export function parseMultiplier(raw: string): { ok: true; value: number | null } | { ok: false; error: string } {
  const trimmed = raw.trim();
  if (!trimmed) return { ok: true, value: null };
  const value = Number(trimmed);
  if (!Number.isFinite(value) || value < 0.01 || value > 1000) return { ok: false, error: MULTIPLIER_ERROR };
  return { ok: true, value };
}

export interface CostForm {
  mode: "quality" | "value";
  maxMultiplier: string;
  allowUnknown: boolean;
  multipliers: Map<string, string>;
}

// The save input: the loaded record with the form's choices and one `{name, multiplier}` per node.
export function costInput(record: Row, form: CostForm): { ok: true; input: Row } | { ok: false; error: string } {
  const max = parseMultiplier(form.maxMultiplier);
  if (!max.ok) return max;
  const nodes: Row[] = [];
  const listed = field(record, "nodes");
  for (const node of Array.isArray(listed) ? listed : []) {
    const name = text(field(node, "name"));
    const raw = form.multipliers.has(name) ? form.multipliers.get(name)! : manualText(node);
    const parsed = parseMultiplier(raw);
    if (!parsed.ok) return parsed;
    nodes.push(parsed.value === null ? { name } : { name, multiplier: parsed.value });
  }
  return {
    ok: true,
    input: { ...record, mode: form.mode, maxMultiplier: max.value, allowUnknown: form.allowUnknown, nodes },
  };
}

export function manualText(node: unknown): string {
  const value = field(node, "manualMultiplier");
  return typeof value === "number" ? String(value) : "";
}

// ---- the AI view's texts ----

export const PHASE_LABELS: Record<string, string> = {
  idle: "等待创建",
  preparing: "准备独立检测环境",
  checking: "检测 OpenAI 可达性",
  rechecking: "复测连通性",
  applying: "校验并应用配置",
  completed: "配置已生成",
  failed: "生成失败",
  cancelled: "任务已停止",
};

export const OUTLET_TEXTS: Record<string, string> = {
  confirmed: "已核对本轮推荐出口",
  manual: "已保留手动固定的节点",
  saved: "筛选结果已保存",
  waiting: "等待可用节点",
  unverified: "实际出口待核对",
};

// The progress bar's width in percent: 6 % while the total is unknown, at most 100 %.
export function progressPercent(completed: unknown, total: unknown): number {
  if (typeof total !== "number" || total <= 0) return 6;
  const done = typeof completed === "number" ? completed : 0;
  return Math.min(100, Math.max(0, Math.round((done / total) * 100)));
}

const COUNT_KEYS: [string, string, string][] = [
  ["可提取", "extracted", "待检测"],
  ["地区排除", "excludedRegion", "待检测"],
  ["成本排除", "excludedCost", "待检测"],
  ["符合条件", "eligible", "待检测"],
  ["本轮检测", "tested", "待检测"],
  ["初检通过", "reachable", "待检测"],
  ["质量通过", "qualityPassed", "待检测"],
  ["入选", "selected", "待确定"],
];

// Each label translated on its own, apart from its count: the counts never reach the catalogs.
export function selectionCounts(diagnostics: unknown): Markup {
  return new Markup(COUNT_KEYS.map(([label, key, unknown]) => {
    const value = field(diagnostics, key);
    return html`<span>${t(label)}</span> <span>${typeof value === "number" ? String(value) : t(unknown)}</span>`.html;
  }).join(escapeHtml(" · ")));
}

// The health-check node state labels.
export const CHECK_LABELS: Record<string, string> = {
  pending: "未测试",
  testing: "检查中",
  passed: "可达",
  timeout: "超时",
  failed: "检测未通过",
  unavailable: "暂未测得",
};

export interface Recommendation {
  rank: number | null;
  name: string;
  score: number | null;
  streamSamples: number;
  connectionSamples: number;
  cooling: boolean;
  eligible: boolean;
}

// The policy's selected nodes in the AI group, ranked by the live ranking when it belongs to
// this profile and revision, otherwise by position with the stored score; unknown ranks last.
export function recommendations(policy: unknown, group: unknown, ranking: unknown, profileId: unknown, revisionId: unknown): Recommendation[] {
  const selected = field(policy, "selectedNodes");
  const members = new Set(membersOf(group));
  const live = field(ranking, "running") === true && field(ranking, "eligible") === true && !!field(ranking, "lastCheck") &&
    field(ranking, "profileId") === profileId && field(ranking, "revisionId") === revisionId;
  const ranked = new Map<string, Row>();
  const rankedNodes = field(ranking, "nodes");
  if (live && Array.isArray(rankedNodes)) for (const node of rankedNodes) ranked.set(text(field(node, "name")), node as Row);
  const list = (Array.isArray(selected) ? selected : []).filter((node) => members.has(text(field(node, "name"))));
  const rows = list.map((node, index): Recommendation => {
    const name = text(field(node, "name"));
    const liveNode = ranked.get(name);
    const number = (value: unknown) => (typeof value === "number" ? value : null);
    return {
      rank: live ? number(field(liveNode, "rank")) : index + 1,
      name,
      score: live ? number(field(liveNode, "recommendationScore")) : number(field(node, "score")),
      streamSamples: number(field(liveNode, "streamSamples")) ?? 0,
      connectionSamples: number(field(liveNode, "connectionSamples")) ?? number(field(node, "connectionSamples")) ?? 0,
      cooling: (number(field(liveNode, "cooldownSeconds")) ?? 0) > 0,
      eligible: field(liveNode, "probeOk") !== false,
    };
  });
  return rows.sort((a, b) => (a.rank ?? Number.POSITIVE_INFINITY) - (b.rank ?? Number.POSITIVE_INFINITY));
}

export function streamNote(samples: number): string {
  if (samples >= 3) return `模型流样本 ${samples} 条`;
  return samples > 0 ? `真实模型流待验证（${samples} 条样本）` : "真实模型流待验证";
}
