// The connections view without the DOM: the running kernel's connections as rows, shown in pages
// of 200, and closing one of them.

import { errorText } from "./errors";
import { field, text } from "./fields";
import { localNumber } from "./i18n/sentence";
import type { Page } from "./page";

export const PAGE_SIZE = 200;
export const CLOSED = "连接已关闭";

const UNITS = ["KiB", "MiB", "GiB"];

// Bytes as B, or KiB, MiB or GiB with one decimal.
export function formatSize(value: unknown): string {
  let size = typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
  if (size < 1024) return `${Math.round(size)} B`;
  let unit = -1;
  while (unit < UNITS.length - 1 && size >= 1024) {
    size /= 1024;
    unit += 1;
  }
  return `${localNumber(size, 1)} ${UNITS[unit]}`;
}

export interface ConnectionRow {
  id: string;
  target: string;
  network: string;
  rule: string;
  payload: string;
  chain: string;
  // The names of the chain, each outside data of its own.
  chainNames: string[];
  upload: string;
  download: string;
}

export function connectionRow(connection: unknown): ConnectionRow {
  const metadata = field(connection, "metadata");
  const host = text(field(metadata, "host")) || text(field(metadata, "destinationIP")) || "—";
  const port = field(metadata, "destinationPort");
  const chains = field(connection, "chains");
  const names = Array.isArray(chains) ? chains.filter((name) => typeof name === "string") : [];
  return {
    id: text(field(connection, "id")),
    target: port !== undefined && port !== null && port !== "" ? `${host}:${String(port)}` : host,
    network: text(field(metadata, "network")) || text(field(metadata, "type")),
    rule: text(field(connection, "rule")),
    payload: text(field(connection, "rulePayload")),
    chain: names.length ? names.join(" → ") : "—",
    chainNames: names,
    upload: `↑ ${formatSize(field(connection, "upload"))}`,
    download: `↓ ${formatSize(field(connection, "download"))}`,
  };
}

export function moreLabel(shown: number, total: number): string {
  return `显示更多（${shown}/${total}）`;
}

export class ConnectionsModel {
  limit = PAGE_SIZE;
  readonly closing = new Set<string>();

  constructor(private readonly page: Page) {}

  // Rows, the more button's text (empty when all are shown) and the empty text.
  shown(): { rows: ConnectionRow[]; more: string; empty: string; count: number } {
    const all = this.page.state.connections;
    const rows = all.slice(0, this.limit).map(connectionRow);
    const empty = all.length ? "" : this.page.state.connectionTotals ? "暂无活动连接" : "启动后加载连接";
    return { rows, more: all.length > rows.length ? moreLabel(rows.length, all.length) : "", empty, count: all.length };
  }

  totals(): { upload: string; download: string; count: number } {
    const totals = this.page.state.connectionTotals;
    return { upload: formatSize(totals?.upload), download: formatSize(totals?.download), count: this.page.state.connections.length };
  }

  showMore(): void {
    this.limit += PAGE_SIZE;
    this.page.render();
  }

  // Closes a listed connection that is not already closing, then reads the list again.
  async close(id: string): Promise<void> {
    const listed = this.page.state.connections.some((connection) => field(connection, "id") === id);
    if (!listed || this.closing.has(id)) return;
    this.closing.add(id);
    this.page.render();
    try {
      await this.page.api.closeConnection({ connectionId: id });
      this.page.toast(CLOSED, "success");
    } catch (error) {
      this.page.toast(errorText(error), "error");
    } finally {
      this.closing.delete(id);
      this.page.render();
    }
    await this.page.refreshConnections(true);
  }
}
