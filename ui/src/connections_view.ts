// The connections view: totals, the refresh button and one row per connection with its close
// button.

import { ConnectionsModel } from "./connections_model";
import { errorText } from "./errors";
import { html } from "./escape";
import { chain, outside } from "./i18n/sentence";
import { attr } from "./logs_view";
import type { Page } from "./page";
import { t } from "./shell";

export class ConnectionsView {
  readonly model: ConnectionsModel;
  refreshing = false;

  constructor(private readonly page: Page) {
    this.model = new ConnectionsModel(page);
  }

  markup(): string {
    const model = this.model;
    const totals = model.totals();
    const shown = model.shown();
    const busy = this.refreshing;
    const rows = shown.rows.map((row) => {
      const closing = model.closing.has(row.id);
      return html`<tr class="connection-row" data-render-key="c-${row.id}" data-connection="${row.id}">
  <td class="target">${outside(row.target)}</td><td>${row.network}</td>
  <td>${outside(row.rule)}${row.payload ? html` <small class="muted">${outside(row.payload)}</small>` : ""}</td>
  <td class="chain">${row.chainNames.length ? chain(row.chainNames) : row.chain}</td><td class="traffic">${row.upload}<br>${row.download}</td>
  <td><button type="button" class="button" data-action="conn-close" data-id="${row.id}"${attr("disabled", closing)}>${t(closing ? "正在关闭…" : "关闭")}</button></td></tr>`;
    });
    return html`<h2 data-render-key="title">${t("连接")}</h2>
<div class="summary connection-totals" data-render-key="totals">
  <div><span>${t("上传")}</span><strong id="connections-upload">${totals.upload}</strong></div>
  <div><span>${t("下载")}</span><strong id="connections-download">${totals.download}</strong></div>
  <div><span>${t("连接")}</span><strong id="connections-count">${totals.count}</strong></div>
</div>
<div class="toolbar" data-render-key="toolbar"><button type="button" class="button" id="connections-refresh" data-action="conn-refresh" aria-busy="${busy}"${attr("disabled", busy)}>${t(busy ? "正在刷新…" : "刷新")}</button></div>
${shown.rows.length ? html`<div class="table-wrap" data-render-key="table"><table class="subscription-table connection-table"><tbody>${rows}</tbody></table></div>` : ""}
${shown.empty ? html`<p class="empty" id="connections-empty" data-render-key="empty">${t(shown.empty)}</p>` : ""}
${shown.more ? html`<button type="button" class="button" id="connections-more" data-action="conn-more" data-render-key="more">${t(shown.more)}</button>` : ""}`.html;
  }

  // The refresh button: busy while its read runs under the single-flight runner; a failure is
  // shown only while the view and the running configuration are those it started with.
  async refresh(): Promise<void> {
    if (this.refreshing) return;
    const page = this.page;
    const context = () => `${page.viewGeneration}/${page.runContextKey()}`;
    const started = context();
    this.refreshing = true;
    page.render();
    try {
      await page.single.run("connections", started, () => page.loadConnections());
    } catch (error) {
      if (context() === started) page.toast(errorText(error), "error");
    } finally {
      this.refreshing = false;
      page.render();
    }
  }

  act(element: HTMLElement): Promise<void> {
    if (element.dataset.action === "conn-refresh") return this.refresh();
    if (element.dataset.action === "conn-close") return this.model.close(element.dataset.id ?? "");
    if (element.dataset.action === "conn-more") this.model.showMore();
    return Promise.resolve();
  }
}

