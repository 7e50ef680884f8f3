// The rules view: the user's own rules as a draft (visual form and rule text), validation, save,
// undo and rollback, and the rules the running kernel has loaded.

import { errorText } from "./errors";
import { html, Markup } from "./escape";
import { outside, say } from "./i18n/sentence";
import { field, text, type Row } from "./fields";
import type { ConfirmRequest } from "./modal";
import type { Page } from "./page";
import {
  applyForm, EFFECTIVE_PAGE, effectiveRows, emptyForm, failureMessage, filterEffective, formFor, importTooLarge, IMPORT_TOO_LARGE,
  isCidrKind, notices, NOTE_LIMIT, parseVisual, RulesDraft, saveHint, statusLine, toDocument, toRules, VISUAL_KINDS,
  type RuleForm, type RulesOperation,
} from "./rules_model";
import { t } from "./shell";

export type RulesTab = "mine" | "text" | "effective";
const TABS: readonly [RulesTab, string][] = [["mine", "我的规则"], ["text", "高级文本"], ["effective", "生效规则"]];

export const FORM_PENDING_EDIT = "请先将当前表单加入草稿，或取消编辑。";
export const FORM_PENDING_LEAVE = "表单还有未加入草稿的更改，请先加入草稿或取消编辑。";

export interface RulesHooks {
  confirm(request: ConfirmRequest): Promise<boolean>;
  uuid(): string;
  copy(text: string): Promise<void>;
  // Mac platforms name the copy shortcut ⌘C.
  mac(): boolean;
}

function attr(name: string, on: boolean): Markup {
  return new Markup(on ? ` ${name}` : "");
}

export class RulesView {
  readonly draft = new RulesDraft();
  form: RuleForm = emptyForm();
  formEdited = false;
  tab: RulesTab = "mine";
  operation: RulesOperation | null = null;
  message = "";
  report: Row | null = null;
  effectiveLoaded = false;
  effectiveError = "";
  effectiveBusy = false;
  effectiveQuery = "";
  effectiveShown = EFFECTIVE_PAGE;
  exportOpen = false;
  exportSelected = false;
  historyChoice = "";

  constructor(
    private readonly page: Page,
    private readonly hooks: RulesHooks,
  ) {}

  get loaded(): boolean {
    return this.draft.base !== null;
  }

  private render(): void {
    this.page.render();
  }

  // One operation at a time; a failure keeps the draft and says so.
  private async operate(operation: RulesOperation, job: () => Promise<void>): Promise<void> {
    if (this.operation) return;
    this.operation = operation;
    this.render();
    try {
      await job();
    } catch (error) {
      this.message = failureMessage(errorText(error));
    } finally {
      this.operation = null;
      this.render();
    }
  }

  // Reads the saved document into the draft as far as the draft allows.
  private async read(): Promise<void> {
    const epoch = this.draft.epoch;
    const document = toDocument(await this.page.api.userRules());
    if (this.draft.epoch !== epoch && this.draft.dirty) return;
    if (this.formEdited) this.draft.observe(document);
    else this.draft.sync(document);
  }

  refresh(): Promise<void> {
    return this.operate("refresh", async () => {
      await this.read();
      this.message = "";
    });
  }

  // The view is shown: the saved rules and, while the kernel runs, the effective ones.
  arrived(): void {
    void this.refresh();
    if (this.page.kernelRunning) void this.loadEffective(false);
  }

  // The kernel's rules into the page state, under the page's single-flight runner; a failure is
  // kept only while the view and the running configuration are those the read started with.
  async loadEffective(fromButton: boolean): Promise<void> {
    const page = this.page;
    const contextNow = () => `${page.viewGeneration}/${page.runContextKey()}`;
    const context = contextNow();
    this.effectiveBusy = true;
    this.render();
    try {
      await page.single.run("rules", context, async () => {
        const rows = effectiveRows(await page.api.rules());
        if (contextNow() !== context) return;
        page.state.rules = rows;
        this.effectiveLoaded = true;
        this.effectiveError = "";
        this.effectiveShown = EFFECTIVE_PAGE;
      });
    } catch (error) {
      if (contextNow() === context) {
        this.effectiveError = errorText(error);
        if (fromButton) page.toast(this.effectiveError, "error");
      }
    } finally {
      this.effectiveBusy = page.single.isRunning("rules");
      this.render();
    }
  }

  private afterApplied(): void {
    if (this.page.kernelRunning) void this.loadEffective(false);
  }

  // Pending text becomes the draft list through the application's parser.
  private async parsePending(): Promise<void> {
    if (!this.draft.textPending) return;
    const previous = this.operation;
    this.operation = "parse";
    this.render();
    try {
      this.draft.setRules(toRules(await this.page.api.parseUserRulesText({ text: this.draft.text })));
    } finally {
      this.operation = previous;
    }
  }

  async selectTab(tab: RulesTab): Promise<void> {
    if (tab === this.tab || this.operation) return;
    if (this.tab === "mine" && this.formEdited) {
      this.message = FORM_PENDING_LEAVE;
      return this.render();
    }
    if (tab === "mine" && this.draft.textPending) {
      await this.operate("parse", async () => {
        await this.parsePending();
        this.tab = tab;
        this.message = "";
      });
      return;
    }
    this.tab = tab;
    this.render();
    if (tab === "effective") await this.loadEffective(false);
  }

  formInput(name: string, value: string | boolean): void {
    const form = this.form as unknown as Record<string, unknown>;
    if (!(name in form) || name === "editing") return;
    form[name] = name === "note" && typeof value === "string" ? value.slice(0, NOTE_LIMIT) : value;
    this.formEdited = true;
    this.message = "表单更改尚未加入草稿。";
    this.render();
  }

  textInput(value: string): void {
    this.draft.editText(value);
    this.message = "文本草稿尚未解析或保存。";
    this.render();
  }

  private resetForm(): void {
    this.form = emptyForm();
    this.formEdited = false;
  }

  cancelForm(): void {
    this.resetForm();
    this.message = "已取消表单编辑。";
    this.render();
  }

  submitForm(): void {
    if (this.operation || !this.loaded) return;
    const next = applyForm(this.draft.rules, this.form, () => this.hooks.uuid());
    if (typeof next === "string") {
      this.message = next;
      return this.render();
    }
    this.draft.setRules(next);
    this.resetForm();
    this.message = "草稿已更新，校验并保存后生效。";
    this.render();
  }

  edit(id: string): void {
    const rule = this.draft.rules.find((entry) => entry.id === id);
    if (!rule || this.operation) return;
    if (this.formEdited) {
      this.message = FORM_PENDING_EDIT;
      return this.render();
    }
    const form = formFor(rule);
    if (!form) {
      this.tab = "text";
      return this.render();
    }
    this.form = form;
    this.render();
  }

  move(index: number, step: -1 | 1): void {
    this.draft.move(index, step);
    this.render();
  }

  setEnabled(id: string, enabled: boolean): void {
    this.draft.setEnabled(id, enabled);
    this.render();
  }

  remove(id: string): Promise<void> {
    const rule = this.draft.rules.find((entry) => entry.id === id);
    if (!rule) return Promise.resolve();
    return this.operate("delete", async () => {
      const yes = await this.hooks.confirm({ title: "删除草稿规则", message: `删除后仍需校验并保存才会生效。\n${rule.rule}`, confirmLabel: "从草稿删除" });
      if (!yes) return;
      this.draft.remove(id);
      if (this.form.editing?.id === id) this.resetForm();
    });
  }

  validate(): Promise<void> {
    if (this.formEdited) {
      this.message = FORM_PENDING_EDIT;
      this.render();
      return Promise.resolve();
    }
    return this.operate("validate", async () => {
      await this.parsePending();
      const epoch = this.draft.epoch;
      const report = (await this.page.api.validateUserRules({ rules: this.draft.rules })) as Row;
      if (!this.draft.acceptValidation(epoch, report ?? {})) return;
      this.report = report;
      this.message = report?.["valid"] === true ? "校验通过，可保存并应用。" : "请修正校验列出的规则后重试。";
    });
  }

  // A failed save or rollback re-reads the saved document (the draft stays) before reporting.
  private async rereadThenThrow(error: unknown): Promise<never> {
    await this.read().catch(() => undefined);
    throw error;
  }

  save(): Promise<void> {
    if (!this.draft.canSave || this.formEdited) return Promise.resolve();
    return this.operate("save", async () => {
      const epoch = this.draft.epoch;
      const answer = await this.page.api
        .saveUserRules({ rules: this.draft.rules, expectedRevision: this.draft.base!.revision })
        .catch((error: unknown) => this.rereadThenThrow(error));
      const document = toDocument(answer);
      if (this.draft.epoch === epoch) {
        this.draft.accept(document);
      } else {
        this.draft.base = document;
        this.draft.latest = document;
      }
      this.report = null;
      this.resetForm();
      this.message = "规则已保存并应用；现有连接可能继续使用原路径，新连接按最新规则匹配。";
      this.afterApplied();
    });
  }

  undo(): Promise<void> {
    if (!this.draft.dirty && !this.formEdited) return Promise.resolve();
    return this.operate("undo", async () => {
      const yes = await this.hooks.confirm({
        title: "撤销未保存更改",
        message: "当前规则草稿、表单和文本更改将被最新保存版本替换。可先导出文本保留副本。",
        confirmLabel: "撤销草稿",
      });
      if (!yes) return;
      this.draft.revert();
      this.resetForm();
      this.report = null;
      this.message = "已还原到最新读取的保存版本。";
    });
  }

  rollback(revisionId: string): Promise<void> {
    if (!revisionId || !this.loaded) return Promise.resolve();
    return this.operate("rollback", async () => {
      const replaced = this.draft.dirty || this.formEdited;
      const yes = await this.hooks.confirm({
        title: "回滚规则版本",
        message: replaced
          ? "当前未保存草稿及表单更改将被替换。历史规则将重新校验并应用；配置中的其他设置保持不变。"
          : "历史规则将重新校验并应用；配置中的其他设置保持不变。",
        confirmLabel: "确认回滚",
      });
      if (!yes) return;
      const answer = await this.page.api
        .rollbackUserRules({ revisionId, expectedRevision: this.draft.base!.revision })
        .catch((error: unknown) => this.rereadThenThrow(error));
      this.draft.accept(toDocument(answer));
      this.resetForm();
      this.report = null;
      this.message = "已回滚并应用规则。";
      this.afterApplied();
    });
  }

  async importFile(file: { size: number; text(): Promise<string> }): Promise<void> {
    if (importTooLarge(file.size)) {
      this.message = IMPORT_TOO_LARGE;
      return this.render();
    }
    const source = await file.text();
    await this.operate("import", async () => {
      const rules = toRules(await this.page.api.parseUserRulesText({ text: source }));
      if (this.draft.dirty || this.formEdited) {
        const yes = await this.hooks.confirm({ title: "替换规则草稿", message: "导入内容将替换当前未保存草稿及表单更改，是否继续？", confirmLabel: "替换草稿" });
        if (!yes) return;
      }
      this.draft.setRules(rules);
      this.resetForm();
      this.message = `已导入 ${rules.length} 条规则到草稿，尚未保存。`;
    });
  }

  showExport(open: boolean): void {
    this.exportOpen = open;
    this.exportSelected = false;
    this.render();
  }

  // The copy; on failure the caller selects the text for the user.
  copyText(): Promise<void> {
    return this.operate("copy", async () => {
      try {
        await this.hooks.copy(this.draft.text);
        this.message = "规则文本已复制到剪贴板；尚未写入文件。";
      } catch {
        this.exportSelected = true;
        this.message = `自动复制未完成。文本已全选，请按 ${this.hooks.mac() ? "⌘C" : "Ctrl+C"} 复制；尚未写入文件。`;
      }
    });
  }

  searchEffective(query: string): void {
    this.effectiveQuery = query;
    this.effectiveShown = EFFECTIVE_PAGE;
    this.render();
  }

  moreEffective(): void {
    this.effectiveShown += EFFECTIVE_PAGE;
    this.render();
  }

  // ---- markup ----

  markup(): string {
    const busy = this.operation !== null;
    const locked = busy || !this.loaded;
    const tabs = TABS.map(([id, label]) => {
      const count = id === "mine" ? html` <span class="count">${this.draft.rules.length}</span>` : "";
      return html`<button type="button" role="tab" id="rules-tab-${id}" class="tab" data-action="rules-tab" data-tab="${id}" aria-selected="${this.tab === id}" aria-controls="rules-panel-${id}" tabindex="${this.tab === id ? 0 : -1}"${attr("disabled", locked)}>${t(label)}${count}</button>`;
    });
    const status = statusLine(this.draft, this.operation, this.message);
    const noticeList = notices(this.draft);
    return html`<h2 data-render-key="title">${t("规则")}</h2>
<div class="toolbar rules-toolbar" data-render-key="toolbar">
  <button type="button" class="button" data-action="rules-refresh"${attr("disabled", busy)}>${t("刷新状态")}</button>
  <p class="toolbar-line" id="rules-status" role="status" data-render-key="status" data-i18n-live>${status}</p>
</div>
${noticeList.length ? html`<ul class="alerts rules-notices" data-render-key="notices">${noticeList.map((notice) => html`<li>${t(notice)}</li>`)}</ul>` : ""}
<div class="rules-tabs" role="tablist" data-render-key="tabs">${tabs}</div>
<div class="card rules-panel" id="rules-panel-${this.tab}" role="tabpanel" aria-labelledby="rules-tab-${this.tab}" data-render-key="panel-${this.tab}">${this.panel(locked)}</div>
${this.tab !== "effective" ? this.actions(locked) : ""}`.html;
  }

  private panel(locked: boolean): Markup {
    if (this.tab === "text") return this.textPanel(locked);
    if (this.tab === "effective") return this.effectivePanel();
    return html`${this.formMarkup(locked)}${this.rowsMarkup(locked)}`;
  }

  private formMarkup(locked: boolean): Markup {
    const form = this.form;
    const targets = [...new Set(["DIRECT", "REJECT", ...(this.draft.latest?.targets ?? [])])];
    const kinds = VISUAL_KINDS.map((kind) => html`<option value="${kind}"${attr("selected", form.kind === kind)}>${kind}</option>`);
    return html`<form class="rule-form" id="rule-form" data-render-key="form" novalidate>
  <h3>${t(form.editing ? "编辑规则" : "添加规则")}</h3>
  <label>${t("类型")} <select id="rule-kind" data-rule-field="kind"${attr("disabled", locked)}>${kinds}</select></label>
  <label>${t("匹配内容")} <input id="rule-value" dir="ltr" data-rule-field="value" value="${form.value}" spellcheck="false" autocomplete="off"${attr("disabled", locked)}></label>
  <label>${t("策略")} <input id="rule-target" dir="ltr" data-rule-field="target" value="${form.target}" list="rule-targets" spellcheck="false" autocomplete="off"${attr("disabled", locked)}></label>
  <datalist id="rule-targets">${targets.map((target) => html`<option value="${target}"></option>`)}</datalist>
  <label>${t("备注")} <input id="rule-note" data-rule-field="note" value="${form.note}" maxlength="${NOTE_LIMIT}"${attr("disabled", locked)}></label>
  <label class="check"><input type="checkbox" id="rule-enabled" data-rule-field="enabled"${attr("checked", form.enabled)}${attr("disabled", locked)}> ${t("启用")}</label>
  ${isCidrKind(form.kind) ? html`<label class="check"><input type="checkbox" id="rule-no-resolve" data-rule-field="noResolve"${attr("checked", form.noResolve)}${attr("disabled", locked)}> no-resolve</label>` : ""}
  <div class="buttons">
    ${this.formEdited ? html`<button type="button" class="button" data-action="rules-form-cancel"${attr("disabled", locked)}>${t("取消编辑")}</button>` : ""}
    <button type="submit" class="button button-primary" id="rule-submit"${attr("disabled", locked)}>${t(form.editing ? "更新草稿" : "加入草稿")}</button>
  </div>
</form>`;
  }

  private rowsMarkup(locked: boolean): Markup {
    const rules = this.draft.rules;
    if (!rules.length) {
      return html`<div class="empty rules-empty" data-render-key="empty"><h3>${t("还没有本地规则")}</h3><p>${t("添加一个域名直连、拦截或指定策略组规则开始使用。")}</p></div>`;
    }
    const rows = rules.map((rule, index) => {
      const visual = parseVisual(rule.rule);
      return html`<tr data-render-key="rule-${rule.id}" data-rule="${rule.id}">
  <td>${index + 1}</td>
  <td><input type="checkbox" data-action="rules-enable" data-id="${rule.id}" aria-label="启用" data-i18n-aria-label=""${attr("checked", rule.enabled)}${attr("disabled", locked)}></td>
  <td><span class="tag kind">${visual ? visual.kind : t("高级规则")}</span></td>
  <td class="rule-value" dir="ltr" title="${rule.rule}" data-outside>${outside(visual ? visual.value : rule.rule)}</td>
  <td class="muted">${rule.note ? outside(rule.note) : t("无备注")}</td>
  <td><span class="tag">${visual ? outside(visual.target) : t("原样保留")}</span></td>
  <td class="actions">
    <button type="button" class="button" data-action="rules-up" data-index="${index}" aria-label="上移" data-i18n-aria-label=""${attr("disabled", locked || index === 0)}>↑</button>
    <button type="button" class="button" data-action="rules-down" data-index="${index}" aria-label="下移" data-i18n-aria-label=""${attr("disabled", locked || index === rules.length - 1)}>↓</button>
    <button type="button" class="button" data-action="rules-edit" data-id="${rule.id}"${attr("disabled", locked)}>${t(visual ? "编辑" : "高级编辑")}</button>
    <button type="button" class="button button-danger" data-action="rules-delete" data-id="${rule.id}"${attr("disabled", locked)}>${t("删除")}</button>
  </td>
</tr>`;
    });
    return html`<div class="table-wrap" data-render-key="rows"><table class="rules-table"><tbody>${rows}</tbody></table></div>`;
  }

  private textPanel(locked: boolean): Markup {
    const busy = this.operation !== null;
    return html`<p class="note" data-render-key="text-note">${t("每条规则前一行是它的元数据（编号、启用、备注）；规则之间空一行。")}</p>
<textarea id="rules-text" dir="ltr" class="rules-text" rows="16" spellcheck="false" data-outside data-render-key="text"${attr("disabled", locked)}></textarea>
<div class="buttons" data-render-key="text-buttons">
  <label class="button${locked ? " is-disabled" : ""}">${t("导入文本")}<input type="file" id="rules-import" accept=".txt,.yaml,.yml,text/plain" hidden${attr("disabled", locked)}></label>
  <button type="button" class="button" data-action="rules-export"${attr("disabled", locked)}>${t("导出文本")}</button>
</div>
${this.exportOpen ? html`<div class="rules-export" data-render-key="export">
  <textarea id="rules-export-text" dir="ltr" readonly rows="10" spellcheck="false" data-outside></textarea>
  <div class="buttons">
    <button type="button" class="button" data-action="rules-copy"${attr("disabled", busy)}>${t("复制文本")}</button>
    <button type="button" class="button" data-action="rules-select">${t("全选文本")}</button>
    <button type="button" class="button" data-action="rules-export-close">${t("关闭")}</button>
  </div>
</div>` : ""}`;
  }

  private effectivePanel(): Markup {
    const held = effectiveRows(this.page.state.rules);
    const rows = held.length || (this.effectiveLoaded && this.page.kernelRunning) ? held : null;
    const matches = rows ? filterEffective(rows, this.effectiveQuery) : [];
    const shown = matches.slice(0, this.effectiveShown);
    let body: Markup;
    if (!rows) body = html`<p class="empty" data-render-key="none">${t(this.effectiveError || "启动后加载规则")}</p>`;
    else if (!matches.length) body = html`<p class="empty" data-render-key="none">${t("没有匹配规则")}</p>`;
    else {
      body = html`<div class="table-wrap" data-render-key="effective"><table class="rules-table effective-table"><thead><tr><th>${t("类型")}</th><th>${t("内容")}</th><th>${t("策略")}</th></tr></thead><tbody>${shown.map(
        (row, index) => html`<tr data-render-key="e-${index}"><td>${text(field(row, "type"))}</td><td>${outside(text(field(row, "payload")))}</td><td>${outside(text(field(row, "proxy")))}</td></tr>`,
      )}</tbody></table></div>`;
    }
    const more = matches.length > shown.length
      ? html`<button type="button" class="button" data-action="rules-more" data-render-key="more">${say("显示更多（{ $p1 }/{ $p2 }）", { p1: shown.length, p2: matches.length })}</button>`
      : "";
    return html`<p class="note" data-render-key="effective-note">${t("这里展示运行核心当前加载的规则；本地草稿需保存后才会进入该列表。")}</p>
<div class="toolbar" data-render-key="effective-tools">
  <input type="search" id="rules-search" value="${this.effectiveQuery}" placeholder="搜索" data-i18n-placeholder="" aria-label="搜索" data-i18n-aria-label="">
  <button type="button" class="button" data-action="rules-effective-refresh" aria-busy="${this.effectiveBusy}"${attr("disabled", this.effectiveBusy)}>${t(this.effectiveBusy ? "正在刷新…" : "刷新生效规则")}</button>
</div>
${this.effectiveError && rows ? html`<p class="field-status" data-render-key="effective-error">${this.effectiveError}</p>` : ""}
${body}${more}`;
  }

  private actions(locked: boolean): Markup {
    const draft = this.draft;
    const report = this.report;
    const history = draft.latest?.history ?? draft.base?.history ?? [];
    const locale = document.documentElement.lang || "zh-Hans";
    const options = history.map((entry) => {
      const when = new Date(entry.createdAt);
      const label = Number.isNaN(when.getTime()) ? entry.createdAt : when.toLocaleString(locale);
      return html`<option value="${entry.id}"${attr("selected", entry.id === this.historyChoice)}>${say("{ $p1 } · { $p2 } 条规则", { p1: html`${label}`, p2: entry.count })}</option>`;
    });
    // The warnings are the application's fixed texts; an error may quote a rule, so it stays as sent.
    const list = (items: unknown, kind: string) =>
      Array.isArray(items) && items.length ? html`<ul class="${kind}">${items.map((item) => html`<li>${kind === "warnings" ? t(String(item)) : String(item)}</li>`)}</ul>` : "";
    return html`<div class="card rules-actions" data-render-key="actions">
  <div class="buttons">
    <button type="button" class="button" data-action="rules-validate" id="rules-validate"${attr("disabled", locked || this.formEdited)}>${t("校验草稿")}</button>
    <button type="button" class="button button-primary" data-action="rules-save" id="rules-save"${attr("disabled", locked || !draft.canSave || this.formEdited)}>${t("保存并应用")}</button>
    <button type="button" class="button" data-action="rules-undo" id="rules-undo"${attr("disabled", locked || !(draft.dirty || this.formEdited))}>${t("撤销草稿")}</button>
  </div>
  <p class="note" id="rules-save-hint">${t(saveHint(draft, this.formEdited))}</p>
  ${report ? html`<div class="rules-report" id="rules-report" data-render-key="report">
    <strong>${t(report["valid"] === true ? "✓ 校验通过" : "校验未通过")}</strong>
    ${list(report["errors"], "errors")}${list(report["warnings"], "warnings")}
    ${report["valid"] === true ? html`<details><summary>${t("查看合并预览")}</summary><pre dir="ltr">${text(report["preview"])}</pre></details>` : ""}
  </div>` : ""}
  <h3>${t("历史版本与回滚")}</h3>
  <div class="buttons">
    <select id="rules-history" aria-label="历史版本" data-i18n-aria-label=""${attr("disabled", locked || !history.length)}>${options}</select>
    <button type="button" class="button" data-action="rules-rollback" id="rules-rollback"${attr("disabled", locked || !history.length)}>${t("回滚到此版本")}</button>
  </div>
</div>`;
  }

  // Values the renderer cannot keep: the text areas and selects follow the model unless in use.
  syncDom(doc: Document): void {
    const area = doc.getElementById("rules-text") as HTMLTextAreaElement | null;
    if (area && doc.activeElement !== area && area.value !== this.draft.text) area.value = this.draft.text;
    const exported = doc.getElementById("rules-export-text") as HTMLTextAreaElement | null;
    if (exported && exported.value !== this.draft.text) exported.value = this.draft.text;
    if (exported && this.exportSelected) {
      exported.focus();
      exported.select();
      this.exportSelected = false;
    }
    const kind = doc.getElementById("rule-kind") as HTMLSelectElement | null;
    if (kind && doc.activeElement !== kind) kind.value = this.form.kind;
    const history = doc.getElementById("rules-history") as HTMLSelectElement | null;
    if (history) this.historyChoice = history.value;
  }

  // Arrow keys, Home and End move between the tabs.
  tabKey(key: string): RulesTab | null {
    const order = TABS.map(([id]) => id);
    const index = order.indexOf(this.tab);
    const next = { ArrowRight: index + 1, ArrowDown: index + 1, ArrowLeft: index - 1, ArrowUp: index - 1, Home: 0, End: order.length - 1 }[key];
    if (next === undefined) return null;
    return order[(next + order.length) % order.length]!;
  }

  async act(element: HTMLElement): Promise<void> {
    const id = element.dataset.id ?? "";
    const index = Number(element.dataset.index);
    switch (element.dataset.action) {
      case "rules-refresh":
        return this.refresh();
      case "rules-tab":
        return this.selectTab(element.dataset.tab as RulesTab);
      case "rules-form-cancel":
        return this.cancelForm();
      case "rules-enable":
        return this.setEnabled(id, (element as HTMLInputElement).checked);
      case "rules-up":
        return this.move(index, -1);
      case "rules-down":
        return this.move(index, 1);
      case "rules-edit":
        return this.edit(id);
      case "rules-delete":
        return this.remove(id);
      case "rules-validate":
        return this.validate();
      case "rules-save":
        return this.save();
      case "rules-undo":
        return this.undo();
      case "rules-rollback": {
        const select = element.ownerDocument.getElementById("rules-history") as HTMLSelectElement | null;
        return this.rollback(select?.value ?? "");
      }
      case "rules-export":
        return this.showExport(true);
      case "rules-export-close":
        return this.showExport(false);
      case "rules-copy":
        return this.copyText();
      case "rules-select":
        this.exportSelected = true;
        return this.render();
      case "rules-effective-refresh":
        return this.loadEffective(true);
      case "rules-more":
        return this.moreEffective();
      default:
        return;
    }
  }
}
