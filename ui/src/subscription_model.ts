// What the subscriptions and profiles views compute from the application's records: usage
// figures, observation alerts, merging of statuses, AI recommendation ranks, download options,
// task progress and result texts. No DOM here.

import type { Markup } from "./escape";
import { field, text, type Row } from "./fields";
import { received, say } from "./i18n/sentence";
import { tList } from "./shell";

// A usage value counts only as a non-negative safe integer.
function count(value: unknown): number | null {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : null;
}

export interface Usage {
  upload: number | null;
  download: number | null;
  total: number | null;
  expiresAt: number | null;
}

// The status's usage, else the latest download's.
export function usageOf(entry: unknown): Usage | null {
  const usage = field(field(entry, "status"), "usage") ?? field(field(entry, "latestMetadata"), "usage");
  if (!usage || typeof usage !== "object") return null;
  return {
    upload: count(field(usage, "uploadBytes")),
    download: count(field(usage, "downloadBytes")),
    total: count(field(usage, "totalBytes")),
    expiresAt: count(field(usage, "expiresAt")),
  };
}

export interface UsageFigures {
  used: number | null;
  quota: number | null;
  percent: number | null;
  remaining: number | null;
  expired: boolean;
  exhausted: boolean;
  state: string;
}

export function usageFigures(usage: Usage | null, nowMs: number): UsageFigures {
  const used = usage && usage.upload !== null && usage.download !== null ? usage.upload + usage.download : null;
  const quota = usage && usage.total !== null && usage.total > 0 ? usage.total : null;
  const percent = used !== null && quota !== null ? (used / quota) * 100 : null;
  const remaining = used !== null && quota !== null ? Math.max(0, quota - used) : null;
  const expiresAt = usage?.expiresAt ?? 0;
  const expired = expiresAt > 0 && expiresAt * 1000 <= nowMs;
  const exhausted = used !== null && quota !== null && used >= quota;
  let state = "剩余流量";
  if (exhausted) state = "额度已用尽";
  else if (percent !== null && percent >= 90) state = "额度即将用尽";
  else if (used === null || quota === null) state = "用量信息不完整";
  return { used, quota, percent, remaining, expired, exhausted, state };
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

function scaled(bytes: number): [number, string] {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return [value, UNITS[unit]!];
}

export function formatBytes(bytes: number, locale = "zh-Hans", withUnit = true): string {
  const [value, unit] = scaled(bytes);
  const digits = unit === "B" ? 0 : 1;
  const number = new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value);
  return withUnit ? `${number} ${unit}` : number;
}

// "used / quota": the used figure drops its unit when the quota has the same one.
export function usageText(figures: UsageFigures, locale = "zh-Hans"): string {
  if (figures.used === null && figures.quota === null) return "未提供";
  const quota = figures.quota === null ? "额度未提供" : formatBytes(figures.quota, locale);
  if (figures.used === null) return `— / ${quota}`;
  const sameUnit = figures.quota !== null && scaled(figures.used)[1] === scaled(figures.quota)[1];
  return `${formatBytes(figures.used, locale, !sameUnit)} / ${quota}`;
}

export function expiryText(usage: Usage | null, locale = "zh-Hans", missing = "未提供"): string {
  const at = usage?.expiresAt ?? 0;
  if (!at) return missing;
  return new Date(at * 1000).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short", hour12: false });
}

// A time as the locale's word for today or yesterday and the 24-hour time, else a date and time.
export function relativeTime(iso: unknown, nowMs: number, locale = "zh-Hans", missing = "尚未记录"): string {
  const ms = typeof iso === "string" ? Date.parse(iso) : NaN;
  if (Number.isNaN(ms)) return missing;
  const at = new Date(ms);
  const dayStart = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((dayStart(new Date(nowMs)) - dayStart(at)) / 86_400_000);
  const time = at.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit", hour12: false });
  if (days === 0 || days === 1) {
    const word = new Intl.RelativeTimeFormat(locale, { numeric: "auto" }).format(-days, "day");
    return `${word} ${time}`;
  }
  return at.toLocaleString(locale, { dateStyle: "medium", timeStyle: "short", hour12: false });
}

export const PATH_LABELS: Record<string, string> = {
  pending: "正在确定下载路径",
  direct: "直连",
  quorvine: "经 Quorvine 当前核心",
  local_proxy: "经指定本地代理",
};

export interface Alerts {
  heading: string;
  tone: "error" | "warning";
  lines: { text: Markup; small?: Markup }[];
}

function stampOf(observation: unknown): number {
  const at = field(observation, "requestStartedAt") ?? field(observation, "checkedAt");
  const ms = typeof at === "string" ? Date.parse(at) : NaN;
  return Number.isNaN(ms) ? -Infinity : ms;
}

// The observation alerts of one status, or null without any error.
export function alertsOf(status: unknown, hasUsage: boolean): Alerts | null {
  const config = field(status, "config");
  const quota = field(status, "quota");
  const configError = text(field(config, "lastError"));
  const quotaError = text(field(quota, "lastError"));
  const legacyError = text(field(status, "legacyLastError")) || (!config && !quota ? text(field(status, "lastError")) : "");
  if (!configError && !quotaError && !legacyError) return null;
  let heading = "用量信息暂未更新";
  if (configError && quotaError) heading = "配置和用量更新未完成";
  else if (configError) heading = "订阅配置更新未完成";
  else if (legacyError) heading = "上次订阅检查未完成";
  const lines: Alerts["lines"] = [];
  if (configError) {
    const small: string[] = [];
    const path = PATH_LABELS[text(field(config, "path"))];
    if (path && field(config, "path") !== "pending") small.push(path);
    const attempts = field(config, "attempts");
    if (typeof attempts === "number") small.push(`已请求 ${attempts} 次`);
    const elapsed = field(config, "elapsedMs");
    if (typeof elapsed === "number") small.push(`耗时 ${(elapsed / 1000).toFixed(1)} 秒`);
    lines.push({ text: say("订阅配置更新未完成 · { $p1 }", { p1: received(configError) }), small: tList(small) });
  }
  if (quotaError) {
    const line = hasUsage ? "用量信息暂未更新 · 保留上次记录。{ $p1 }" : "用量信息暂未更新。{ $p1 }";
    lines.push({ text: say(line, { p1: received(quotaError) }) });
  }
  if (legacyError) lines.push({ text: say("上次订阅检查未完成 · { $p1 }（旧版记录，未区分配置与用量）", { p1: received(legacyError) }) });
  return { heading, tone: configError ? "error" : "warning", lines };
}

// The heading of a subscription without alerts.
export function sampleHeading(status: unknown, hasUsage: boolean, locale = "zh-Hans", nowMs = Date.now()): { text: string; warning: boolean } {
  const sampled = field(status, "usageUpdatedAt");
  const quotaChecked = stampOf(field(status, "quota"));
  const sampledMs = typeof sampled === "string" ? Date.parse(sampled) : NaN;
  if (hasUsage && !Number.isNaN(sampledMs) && quotaChecked > sampledMs) return { text: "用量沿用上次采样", warning: true };
  if (hasUsage && !Number.isNaN(sampledMs)) return { text: `用量采样 ${relativeTime(sampled, nowMs, locale)}`, warning: false };
  if (hasUsage) return { text: "尚无用量采样时间", warning: false };
  return { text: "流量信息未提供", warning: false };
}

// Merges an incoming status into the one shown: the newer whole status wins, and each
// observation comes from the side whose own observation is newer (the incoming one on ties).
export function mergeStatus(shown: unknown, incoming: unknown): unknown {
  if (!shown || typeof shown !== "object") return incoming;
  if (!incoming || typeof incoming !== "object") return shown;
  const base = stampOf(incoming) >= stampOf(shown) ? incoming : shown;
  const names = ["config", "quota"] as const;
  if (!names.some((name) => field(shown, name) || field(incoming, name))) return base;
  const merged: Row = { ...(base as Row) };
  for (const name of names) {
    const mine = field(shown, name);
    const theirs = field(incoming, name);
    merged[name] = !mine || (theirs && stampOf(theirs) >= stampOf(mine)) ? theirs ?? null : mine;
  }
  return merged;
}

export interface Rankable {
  id: string;
  score: number;
  independentBackup: boolean;
}

// AI recommendation ranks: best score first, entries within 3 points of a group's first entry
// form a group, and inside a group a subscription with an independent backup goes first.
export function rankOrder(entries: Rankable[]): Map<string, number> {
  const sorted = [...entries].sort((a, b) => b.score - a.score || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const ranks = new Map<string, number>();
  let index = 0;
  while (index < sorted.length) {
    const first = sorted[index]!;
    let end = index;
    while (end < sorted.length && first.score - sorted[end]!.score <= 3) end++;
    const group = sorted.slice(index, end);
    const ordered = [...group.filter((entry) => entry.independentBackup), ...group.filter((entry) => !entry.independentBackup)];
    for (const entry of ordered) ranks.set(entry.id, ranks.size + 1);
    index = end;
  }
  return ranks;
}

// Which subscriptions take part in the ranking, and with what.
export function rankable(entry: unknown, nowMs: number): Rankable | null {
  const profile = field(entry, "profile");
  const policy = field(profile, "openaiPolicy");
  const version = field(policy, "benchmarkVersion");
  if (field(policy, "enabled") !== true || typeof version !== "number" || version < 2) return null;
  if ((field(profile, "routingMode") ?? "rule") !== "rule") return null;
  const figures = usageFigures(usageOf(entry), nowMs);
  if (figures.expired || figures.exhausted) return null;
  const nodes = field(policy, "selectedNodes");
  const scores = (Array.isArray(nodes) ? nodes : [])
    .map((node) => field(node, "qualityScore"))
    .filter((score): score is number => typeof score === "number" && Number.isFinite(score));
  if (!scores.length) return null;
  return { id: text(field(profile, "id")), score: Math.max(...scores), independentBackup: field(policy, "independentBackup") === true };
}

export const BAD_PATH = "请选择有效的订阅下载路径";
export const BAD_PORT = "请填写 1～65535 之间的本地 HTTP 代理端口";

export type DownloadOptions = { path: "follow_core" | "direct" } | { path: "local_proxy"; proxyPort: number };

// The `download` argument, checked before any command is sent; an error is its text.
export function downloadOptions(path: string, port: string): DownloadOptions {
  if (path === "follow_core" || path === "direct") return { path };
  if (path !== "local_proxy") throw BAD_PATH;
  const trimmed = port.trim();
  if (!/^[0-9]+$/.test(trimmed)) throw BAD_PORT;
  const value = Number(trimmed);
  if (value < 1 || value > 65535) throw BAD_PORT;
  return { path, proxyPort: value };
}

// The parts of a task's progress line, each a text of its own.
export function progressText(snapshot: unknown): string[] {
  const elapsed = field(snapshot, "elapsedMs");
  const attempt = field(snapshot, "attempt");
  const parts = [
    text(field(snapshot, "message")),
    PATH_LABELS[text(field(snapshot, "path"))] ?? PATH_LABELS.pending!,
    `${Math.floor((typeof elapsed === "number" ? elapsed : 0) / 1000)} 秒`,
  ];
  if (typeof attempt === "number" && attempt > 1) parts.push(`第 ${attempt} 次请求`);
  return parts;
}

export function taskEnded(snapshot: unknown): boolean {
  return ["completed", "failed", "cancelled"].includes(text(field(snapshot, "phase")));
}

function generationState(result: unknown): string {
  const value = field(result, "openAiGeneration");
  return typeof value === "string" ? value : text(field(value, "status"));
}

// The texts an add ends with (each whole, shown one after another), and whether they read as a
// warning.
export function importResultText(result: unknown): { texts: string[]; warning: boolean } {
  const created = field(result, "created") === true;
  const activated = field(result, "activated") === true;
  const out = [created
    ? activated ? "订阅已添加并选用。" : "订阅已添加，未切换当前配置。"
    : activated ? "该订阅已存在，已选用保存的配置；未重新获取订阅。" : "该订阅已存在，未重复添加，也未更改当前配置。"];
  const observation = text(field(result, "observationError"));
  if (observation) out.push(observation);
  const generation = generationState(result);
  const generationError = text(field(result, "openAiError"));
  if (generation === "failed") out.push(generationError ? `OpenAI 灾备未能开始：${generationError}` : "OpenAI 灾备未能开始：请在订阅详情中重试");
  else if (generation === "started") out.push("OpenAI 灾备任务已提交，结果请查看订阅详情。");
  return { texts: out, warning: !!observation || generation === "failed" };
}
