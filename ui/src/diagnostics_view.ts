// The diagnostics view: the run button, the status line and one row per check.

import { Diagnosis, STATUS_ICON, STATUS_TEXT } from "./diagnostics_model";
import { html } from "./escape";
import { outside, say } from "./i18n/sentence";
import { attr } from "./logs_view";
import { t } from "./shell";

export class DiagnosticsView {
  constructor(readonly model: Diagnosis) {}

  // The status line; while running, the step's name is a text of its own inside the sentence.
  private statusLine() {
    const progress = this.model.progress();
    if (!progress) return t(this.model.status());
    const { step, done, total } = progress;
    return step
      ? say("正在检测：{ $p1 } · 已完成 { $p2 }/{ $p3 } 项", { p1: t(step), p2: done, p3: total })
      : say("正在准备诊断 · 已完成 { $p1 }/{ $p2 } 项", { p1: done, p2: total });
  }

  markup(): string {
    const model = this.model;
    const button = model.button();
    // The profile's name is the user's own and stays untranslated.
    const rows = model.rows.map(
      (row) => html`<li class="diagnosis-row" data-status="${row.status}" data-step="${row.id}" data-render-key="d-${row.id}">
  <span class="diagnosis-icon" aria-hidden="true">${STATUS_ICON[row.status]}</span>
  <strong class="diagnosis-label">${t(row.label)}</strong>
  <span class="diagnosis-status">${t(STATUS_TEXT[row.status])}</span>
  <span class="diagnosis-detail">${row.id === "profile" && row.status === "pass" ? outside(row.detail) : t(row.detail)}</span></li>`,
    );
    return html`<h2 data-render-key="title">${t("诊断")}</h2>
<div class="toolbar" data-render-key="toolbar"><button type="button" class="button button-primary" id="diagnosis-run" data-action="diag-run" aria-busy="${button.busy}"${attr("disabled", button.busy)}>${t(button.label)}</button></div>
<p class="toolbar-line" id="diagnosis-status" data-render-key="status" role="status">${this.statusLine()}</p>
<ol class="diagnosis-list" id="diagnosis-list" data-render-key="list">${rows}</ol>`.html;
  }

  act(element: HTMLElement): Promise<void> {
    if (element.dataset.action === "diag-run") this.model.start();
    return Promise.resolve();
  }
}
