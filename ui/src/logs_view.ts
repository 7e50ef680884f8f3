// The logs view: source and level selects, the search field, refresh and clear, the status and
// help lines and the newest-first list.

import { html, Markup } from "./escape";
import { LEVELS, levelText, localDateTime, LogsModel, mergeNote, SOURCES, type LevelFilter, type LogSource } from "./logs_model";
import { outside, received, sentences } from "./i18n/sentence";
import { t } from "./shell";

// A boolean attribute, present or not.
export function attr(name: string, on: boolean): Markup {
  return new Markup(on ? ` ${name}` : "");
}

export class LogsView {
  // The markup last rendered: the list is redrawn only while the view is shown.
  private last = "";

  constructor(
    readonly model: LogsModel,
    private readonly visible: () => boolean,
  ) {}

  markup(): string {
    if (!this.visible() && this.last) return this.last;
    const model = this.model;
    const shown = model.shown();
    const seen = new Map<string, number>();
    const rows = shown.lines.map((line) => {
      const base = `${String(line.timestamp)}|${line.source}|${line.message.slice(0, 64)}`;
      const n = (seen.get(base) ?? 0) + 1;
      seen.set(base, n);
      return html`<li class="log-line" data-level="${line.level}" data-render-key="${base}#${n}">
  <time>${localDateTime(line.timestamp)}</time> <span class="log-meta"><span>${t(line.source)}</span> · <span>${t(levelText(line.level))}</span></span>
  <span class="log-message">${sentences([line.own ? received(line.message) : outside(line.message), ...(line.count > 1 ? [t(mergeNote(line.count))] : [])])}</span></li>`;
    });
    const option = <T extends string>(value: T, label: string, selected: T) =>
      html`<option value="${value}"${attr("selected", value === selected)}>${t(label)}</option>`;
    this.last = html`<h2 data-render-key="title">${t("日志")}</h2>
<div class="toolbar" data-render-key="toolbar">
  <select id="log-source" aria-label="日志来源" data-i18n-aria-label=""${attr("disabled", model.clearing)}>${SOURCES.map(([value, label]) => option<LogSource>(value, label, model.source))}</select>
  <select id="log-level" aria-label="日志级别" data-i18n-aria-label="">${LEVELS.map(([value, label]) => option<LevelFilter>(value, label, model.level))}</select>
  <input id="log-search" type="search" aria-label="搜索日志" data-i18n-aria-label="" spellcheck="false" autocomplete="off">
  <button type="button" class="button" id="logs-refresh" data-action="logs-refresh" aria-busy="${model.refreshing}"${attr("disabled", model.refreshing)}>${t(model.refreshing ? "正在刷新…" : "刷新")}</button>
  <button type="button" class="button" id="logs-clear" data-action="logs-clear"${attr("disabled", model.clearing)}>${t("清空当前日志")}</button>
</div>
<p class="toolbar-line" id="logs-status" data-render-key="status" role="status">${t(shown.status)}</p>
<p class="note" id="logs-help" data-render-key="help">${t(shown.help)}</p>
<ul class="log-list" id="log-list" data-render-key="list">${rows}</ul>
${shown.empty ? html`<p class="empty" id="logs-empty" data-render-key="empty">${t(shown.empty)}</p>` : ""}
${shown.more ? html`<button type="button" class="button" id="logs-more" data-action="logs-more" data-render-key="more">${t("显示更多")}</button>` : ""}`.html;
    return this.last;
  }

  act(element: HTMLElement): Promise<void> {
    const action = element.dataset.action;
    if (action === "logs-refresh") return this.model.refresh();
    if (action === "logs-clear") return this.model.clear();
    if (action === "logs-more") this.model.showMore();
    return Promise.resolve();
  }

  // The selects and the search field, on change or input.
  changed(element: HTMLElement, doc: Document): boolean {
    if (element.id === "log-source") {
      this.model.setSource((element as HTMLSelectElement).value as LogSource);
      return true;
    }
    if (element.id === "log-level" || element.id === "log-search") {
      const level = (doc.getElementById("log-level") as HTMLSelectElement).value as LevelFilter;
      this.model.setFilter(level, (doc.getElementById("log-search") as HTMLInputElement).value);
      return true;
    }
    return false;
  }
}
