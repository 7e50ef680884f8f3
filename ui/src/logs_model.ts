// The logs view without the DOM: the application log or the kernel's, filtered, shown in pages of
// 200, refreshed one read at a time and cleared after a confirmation.

import type { Api } from "./invoke";
import { field, text } from "./fields";
import type { ConfirmRequest } from "./modal";

export type LogSource = "app" | "core";
export type LevelFilter = "all" | "info" | "warn" | "error";

export const PAGE_SIZE = 200;
export const SOURCES: readonly [LogSource, string][] = [["app", "应用日志"], ["core", "Mihomo 日志"]];
export const LEVELS: readonly [LevelFilter, string][] = [["all", "全部级别"], ["info", "信息"], ["warn", "警告"], ["error", "错误"]];
const LEVEL_TEXT: Record<string, string> = { info: "信息", warn: "警告", error: "错误" };

export const READ_FAILED = "日志读取失败，请点击刷新重试；未更改代理状态。";
export const CLEAR_FAILED = "清空失败，原日志可能仍保留；请刷新核对。";
export const HELP_PENDING = "正在读取应用日志保留策略…";
export const CORE_HELP = "Mihomo 当前会话日志保存在有界内存中；清空不会停止代理，也不会清除应用日志。";

export interface LogLine {
  timestamp: unknown;
  level: string;
  source: string;
  message: string;
  count: number;
  // The application's own text (shown in the active language when the catalogs have it), not the
  // kernel's.
  own: boolean;
}

// `warning` is the same level as `warn`.
export function normalLevel(level: string): string {
  const lower = level.toLowerCase();
  return lower === "warning" ? "warn" : lower;
}

export function levelText(level: string): string {
  return LEVEL_TEXT[normalLevel(level)] ?? level;
}

export function mergeNote(count: number): string {
  return count > 1 ? `（合并 ${count} 次）` : "";
}

const pad = (value: number) => String(value).padStart(2, "0");

// Local 24-hour date and time; the kernel writes RFC 3339 text, the application log milliseconds.
export function localDateTime(value: unknown): string {
  const parsed = typeof value === "string" ? new Date(value.replace(/(\.\d{3})\d+/, "$1")) : new Date(Number(value));
  if (Number.isNaN(parsed.getTime())) return String(value ?? "");
  return `${parsed.getFullYear()}-${pad(parsed.getMonth() + 1)}-${pad(parsed.getDate())} ${pad(parsed.getHours())}:${pad(parsed.getMinutes())}:${pad(parsed.getSeconds())}`;
}

// The kernel's log holds the kernel's own lines and, under this source, the application's.
const APPLICATION_IN_KERNEL_LOG = "runtime";

function toLine(row: unknown, source: LogSource): LogLine {
  const count = field(row, "count");
  const lineSource = text(field(row, "source"));
  return {
    timestamp: field(row, "timestamp"),
    level: text(field(row, "level")),
    source: lineSource,
    message: text(field(row, "message")),
    count: typeof count === "number" ? count : 1,
    own: source === "app" || lineSource === APPLICATION_IN_KERNEL_LOG,
  };
}

export function filterLines(lines: readonly LogLine[], level: LevelFilter, search: string): LogLine[] {
  const needle = search.trim().toLowerCase();
  return lines.filter(
    (line) =>
      (level === "all" || normalLevel(line.level) === level) &&
      (!needle || line.source.toLowerCase().includes(needle) || line.message.toLowerCase().includes(needle)),
  );
}

export function retentionHelp(hours: number, maxBytes: number): string {
  const days = Math.round((hours / 24) * 10) / 10;
  return `最多保留 ${days} 天 · 紧凑存储上限 ${Math.round(maxBytes / 1024)} KiB / 2,000 条，达到上限先淘汰旧记录 · 可在设置调整期限 · 相邻重复事件合并 · 不记录对话或订阅凭据。`;
}

export function clearRequest(source: LogSource): ConfirmRequest {
  return {
    title: "清空当前日志",
    message: source === "app"
      ? "仅清空应用日志，无法恢复；不会更改代理、订阅或其他日志。"
      : "仅清空Mihomo日志，无法恢复；不会更改代理、订阅或其他日志。",
    confirmLabel: "清空",
  };
}

export class LogsModel {
  source: LogSource = "app";
  level: LevelFilter = "all";
  search = "";
  limit = PAGE_SIZE;
  lines: LogLine[] = [];
  // The status line's text when it is not the count: a storage or read or clear failure.
  message = "";
  retention: { hours: number; maxBytes: number } | null = null;
  clearing = false;
  private read: { source: LogSource; promise: Promise<void> } | null = null;

  constructor(
    private readonly api: Api,
    private readonly hooks: { render(): void; confirm(request: ConfirmRequest): Promise<boolean> },
  ) {}

  get refreshing(): boolean {
    return this.read !== null;
  }

  // One read at a time; a read for a source no longer selected is dropped.
  refresh(): Promise<void> {
    if (this.read) return this.read.promise;
    const source = this.source;
    const entry = { source, promise: Promise.resolve() };
    entry.promise = this.readSource(source).finally(() => {
      if (this.read === entry) this.read = null;
      this.hooks.render();
    });
    this.read = entry;
    this.hooks.render();
    return entry.promise;
  }

  private async readSource(source: LogSource): Promise<void> {
    try {
      const reply = source === "app" ? await this.api.applicationLogs() : await this.api.logs();
      if (this.source !== source) return;
      if (source === "app") {
        const entries = field(reply, "entries");
        this.lines = Array.isArray(entries) ? entries.map((row) => toLine(row, "app")) : [];
        const hours = field(reply, "retentionHours");
        const maxBytes = field(reply, "maxBytes");
        if (typeof hours === "number" && typeof maxBytes === "number") this.retention = { hours, maxBytes };
        const storageError = text(field(reply, "storageError"));
        if (storageError) this.message = storageError;
        else if (this.message === READ_FAILED) this.message = "";
      } else {
        // The kernel's lines come oldest first.
        this.lines = (Array.isArray(reply) ? reply.map((row) => toLine(row, "core")) : []).reverse();
        if (this.message === READ_FAILED) this.message = "";
      }
    } catch {
      if (this.source === source) this.message = READ_FAILED;
    }
  }

  setSource(source: LogSource): void {
    if (source === this.source) return;
    this.source = source;
    this.lines = [];
    this.read = null;
    this.limit = PAGE_SIZE;
    this.message = "";
    void this.refresh();
  }

  setFilter(level: LevelFilter, search: string): void {
    this.level = level;
    this.search = search;
    this.limit = PAGE_SIZE;
    this.hooks.render();
  }

  showMore(): void {
    this.limit += PAGE_SIZE;
    this.hooks.render();
  }

  async clear(): Promise<void> {
    const source = this.source;
    if (this.clearing || !(await this.hooks.confirm(clearRequest(source)))) return;
    if (this.source !== source) return;
    this.clearing = true;
    this.hooks.render();
    try {
      await (source === "app" ? this.api.clearApplicationLogs() : this.api.clearLogs());
      if (this.source === source) this.lines = [];
    } catch {
      if (this.source === source) this.message = CLEAR_FAILED;
    } finally {
      this.clearing = false;
      this.hooks.render();
    }
    await this.refresh();
  }

  // What the view shows now.
  shown(): { lines: LogLine[]; total: number; more: boolean; empty: string; status: string; help: string } {
    const matching = filterLines(this.lines, this.level, this.search);
    const lines = matching.slice(0, this.limit);
    const empty = matching.length ? "" : this.lines.length ? "没有匹配的日志" : "暂无日志";
    const status = this.message || `共 ${matching.length} 条 · 已显示 ${lines.length} 条 · 最新在前`;
    const help =
      this.source === "core" ? CORE_HELP : this.retention ? retentionHelp(this.retention.hours, this.retention.maxBytes) : HELP_PENDING;
    return { lines, total: matching.length, more: matching.length > lines.length, empty, status, help };
  }
}
