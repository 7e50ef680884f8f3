// The routing view: the domain-routing draft (presets, custom domains, target), its save, the
// route toggle and apply with their confirmations, and the restore of a legacy attach.

import { errorText } from "./errors";
import { html, Markup } from "./escape";
import { field, text, type Row } from "./fields";
import type { ConfirmRequest } from "./modal";
import type { Page } from "./page";
import {
  applyButton, confirmation, documentRevision, draftIsApplied, draftPolicy, enabled, formDirty, formPolicy, needsReapply,
  readinessIssue, revisionLine, routeState, summary, targetOptions, toggleLabel, toggleTooltip, type ReadinessIssue,
  type RouteOperation, type RoutePolicy, type RouteState,
} from "./routing_model";
import { t } from "./shell";
import { say, sayText } from "./i18n/sentence";

export const CONTEXT_CHANGED = "当前配置已变化，请刷新路由状态后重试。";
export const RESULT_UNCERTAIN = "当前配置已变化，路由操作结果待核对，请刷新状态。";
export const SAVE_UNCERTAIN = "当前配置已变化，草稿保存结果待核对，请刷新状态。";

const FIELD_IDS: Record<string, string> = { target: "route-target", save: "route-save", domains: "route-custom" };

export interface RoutingHooks {
  confirm(request: ConfirmRequest): Promise<boolean>;
  focus(id: string): void;
}

function attr(name: string, on: boolean): Markup {
  return new Markup(on ? ` ${name}` : "");
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.map((entry) => String(entry)) : [];
}

// An error's details for the state line, else its text.
function readErrorText(error: unknown): string {
  const details = field(field(error, "userMessage"), "details");
  return typeof details === "string" && details ? details : errorText(error);
}

class Refused extends Error {}

export class RoutingView {
  status: Row | null = null;
  loaded = false;
  readError = "";
  operation: RouteOperation | null = null;
  counter = 0;
  stale = false;
  legacy: Row | null = null;
  // A refresh that is not quiet asked for the legacy attach too: read with the next status that is
  // accepted, even when that refresh was a quiet one under way or the asked one was superseded.
  private legacyWanted = false;
  // The refresh the user asked for still owes its "refreshed" message; an operation started since
  // says its own outcome, which a later read must not replace.
  private refreshAnnounced = false;
  message = "";
  messageTone: "info" | "success" | "error" = "info";
  // The form, kept here so that a re-render never loses it.
  tools = new Set<string>();
  custom = "";
  target = "";
  private formKey = "";
  private context = "";
  private refreshing: Promise<void> | null = null;

  constructor(
    private readonly page: Page,
    private readonly hooks: RoutingHooks,
  ) {
    this.context = this.contextKey();
  }

  contextKey(): string {
    const s = this.page.state;
    const active = field(s.activeProfile, "profile");
    return JSON.stringify([
      this.page.generation,
      field(active, "id") ?? null,
      field(active, "activeRevisionId") ?? null,
      field(active, "routingMode") ?? null,
      field(s.runtime, "phase") ?? null,
      field(s.runtime, "pid") ?? null,
      field(s.runtime, "startedAt") ?? null,
      field(s.settings, "networkMode") ?? null,
      field(s.systemProxy, "active") ?? null,
      field(s.tunHelper, "state") ?? null,
      field(s.tunHelper, "kernelRunning") ?? null,
      this.page.resumeInProgress,
    ]);
  }

  get formValue(): RoutePolicy | { error: string } {
    return formPolicy([...this.tools], this.custom, this.target);
  }

  get dirty(): boolean {
    return this.loaded && formDirty(this.status, this.formValue);
  }

  get issue(): ReadinessIssue | null {
    return this.loaded ? readinessIssue(this.status, this.dirty) : null;
  }

  // Any operation of the page that the route must wait for.
  get busy(): boolean {
    const network = this.page.network;
    return this.operation !== null || this.page.operationInProgress || network.busy || this.page.resumeInProgress;
  }

  get enabled(): boolean {
    return enabled(this.status);
  }

  state(): RouteState {
    return routeState({ loaded: this.loaded, readError: this.readError, status: this.status, issue: this.issue });
  }

  invalidate(): void {
    this.loaded = false;
    this.status = null;
  }

  private setMessage(textValue: string, tone: "info" | "success" | "error"): void {
    this.message = textValue;
    this.messageTone = tone;
  }

  // Takes a status: a lower document revision than the loaded one is ignored.
  private accept(status: unknown): void {
    if (!status || typeof status !== "object") return;
    if (this.status && this.loaded && documentRevision(status) < documentRevision(this.status)) return;
    this.status = status as Row;
    this.loaded = true;
    this.readError = "";
    const key = JSON.stringify([documentRevision(status), field(field(status, "document"), "draft"), field(status, "presets"), field(status, "targets")]);
    if (key !== this.formKey && !this.formChanged()) this.loadForm();
    this.formKey = key;
    const ingress = field(status, "ingress");
    const network = this.page.network;
    network.ingress = ingress ? { state: text(field(ingress, "state")), message: text(field(ingress, "message")) } : null;
    const snapshot = this.page.state.proxyControl;
    const shownIngress = field(snapshot, "ingress");
    const shownState = typeof shownIngress === "string" ? shownIngress : text(field(shownIngress, "state"));
    const shownEnabled = field(field(snapshot, "route"), "enabled") === true;
    if (shownState !== text(field(ingress, "state")) || shownEnabled !== this.enabled) {
      void this.page.api.proxyControlStatus().then((value) => network.acceptSnapshot(value), () => undefined);
    }
  }

  // The form differs from what it was loaded with (before any status, nothing was typed).
  private formChanged(): boolean {
    return this.formKey !== "" && formDirty(this.formSource, this.formValue);
  }

  private formSource: unknown = null;

  private loadForm(): void {
    const draft = draftPolicy(this.status);
    this.formSource = this.status;
    this.tools = new Set(draft.tools);
    this.custom = draft.customDomains.join("\n");
    this.target = draft.target;
  }

  refresh(quiet: boolean): Promise<void> {
    if (!quiet) {
      this.legacyWanted = true;
      this.refreshAnnounced = true;
    }
    if (this.refreshing) {
      this.stale = true;
      return this.refreshing;
    }
    this.refreshing = this.refreshJob(quiet).finally(() => {
      this.refreshing = null;
    });
    return this.refreshing;
  }

  private async refreshJob(quiet: boolean): Promise<void> {
    const current = this.contextKey();
    if (current !== this.context) {
      this.context = current;
      this.counter += 1;
      this.stale = true;
      this.invalidate();
    }
    if (this.busy) {
      this.stale = true;
      return;
    }
    const api = this.page.api;
    for (let attempt = 0; attempt < 2; attempt++) {
      const counter = this.counter;
      const context = this.contextKey();
      let status: unknown;
      try {
        status = await api.domainRouteStatus();
      } catch (error) {
        if (this.contextKey() !== context) {
          this.stale = true;
          return;
        }
        this.loaded = false;
        this.readError = readErrorText(error);
        if (!quiet) this.setMessage(errorText(error), "error");
        this.page.render();
        return;
      }
      if (counter !== this.counter || this.contextKey() !== context || this.operation) {
        this.stale = true;
        if (this.busy) return;
        continue;
      }
      this.accept(status);
      this.stale = false;
      if (this.legacyWanted) {
        this.legacyWanted = false;
        try {
          this.legacy = (await api.legacyRouteStatus()) as Row;
          if (this.takeAnnouncement()) this.setMessage(this.dirty ? "编辑已保留；如设置已变化，请撤销编辑后重新读取。" : "状态已刷新，未修改网络设置。", "info");
        } catch (error) {
          if (this.takeAnnouncement()) this.setMessage(`路由状态已读取；旧接入信息读取失败：${errorText(error)}`, "error");
        }
      }
      this.page.render();
      return;
    }
  }

  private takeAnnouncement(): boolean {
    const owed = this.refreshAnnounced;
    this.refreshAnnounced = false;
    return owed;
  }

  // One operation at a time, never while the page is held by the lifecycle gate.
  private async operate(operation: RouteOperation, job: (counter: number) => Promise<void>): Promise<void> {
    if (this.operation || this.page.paused()) return;
    this.operation = operation;
    this.refreshAnnounced = false;
    this.counter += 1;
    const counter = this.counter;
    this.invalidate();
    this.page.flags.add("domain-route");
    this.page.network.routeBusy = true;
    this.page.render();
    try {
      await job(counter);
    } catch (error) {
      const message = error instanceof Refused ? error.message : errorText(error);
      this.setMessage(message, "error");
      if (this.page.state.view !== "routing") this.page.toast(message, "error");
    } finally {
      this.operation = null;
      this.page.flags.delete("domain-route");
      this.page.network.routeBusy = false;
      this.page.render();
      const issue = this.issue;
      if (issue) this.hooks.focus(FIELD_IDS[issue.field]!);
      const inFlight = this.refreshing ?? Promise.resolve();
      void inFlight.then(() => this.refresh(true));
    }
  }

  // The view's toggle and the top bar's: off when on, else on.
  toggle(): Promise<void> {
    return this.routeAction(this.enabled ? "disable" : "enable");
  }

  async routeAction(action: "enable" | "disable" | "apply"): Promise<void> {
    if (!this.loaded || this.busy) return;
    const issue = this.issue;
    if (action === "enable" && issue) {
      this.page.navigate("routing");
      this.setMessage(issue.text, "error");
      this.page.render();
      this.hooks.focus(FIELD_IDS[issue.field]!);
      return;
    }
    if (action === "apply" && draftIsApplied(this.status) && !needsReapply(this.status)) return;
    const api = this.page.api;
    await this.operate(action, async (counter) => {
      const context = this.contextKey();
      const status = await api.domainRouteStatus();
      if (this.contextKey() !== context || this.counter !== counter) throw new Refused(CONTEXT_CHANGED);
      if (action !== "apply" && enabled(status) === (action === "enable")) {
        this.accept(status);
        this.setMessage("路由状态已更新。", "info");
        return;
      }
      this.accept(status);
      if (action !== "disable") {
        const again = this.issue;
        if (again) throw new Refused(again.text);
      }
      if (!(await this.hooks.confirm(confirmation(action, status)))) return;
      if (this.contextKey() !== context || this.counter !== counter) throw new Refused(CONTEXT_CHANGED);
      const result = await api.applyDomainRoute({
        enabled: action !== "disable",
        expectedRevision: documentRevision(status),
        profileId: field(status, "profileId"),
        profileRevision: field(status, "profileRevision"),
      });
      if (this.contextKey() !== context) throw new Refused(RESULT_UNCERTAIN);
      this.accept(result);
      this.setMessage(this.state().text, this.state().tone === "error" ? "error" : "success");
    });
  }

  async saveDraft(): Promise<void> {
    if (!this.loaded || this.busy) return;
    const policy = this.formValue;
    if ("error" in policy) {
      this.setMessage(policy.error, "error");
      this.page.render();
      return;
    }
    const expectedRevision = documentRevision(this.status);
    const api = this.page.api;
    await this.operate("save", async () => {
      const context = this.contextKey();
      const result = await api.saveDomainRoute({ policy, expectedRevision });
      if (this.contextKey() !== context) throw new Refused(SAVE_UNCERTAIN);
      this.formKey = "";
      this.accept(result);
      const issue = readinessIssue(this.status, false);
      const done = this.enabled ? "草稿已保存，当前流量未改变。点击应用更改并确认后生效。" : "草稿已保存，当前流量未改变。点击开启路由并确认后生效。";
      this.setMessage(issue ? issue.text : done, issue ? "error" : "success");
    });
  }

  undoEdits(): void {
    if (!this.loaded) return;
    this.loadForm();
    this.setMessage("已恢复已保存草稿。", "info");
    this.page.render();
  }

  clearList(): void {
    this.tools.clear();
    this.custom = "";
    this.setMessage("名单已清空，尚未保存。立即停止请点击关闭路由。", "info");
    this.page.render();
  }

  get legacyShown(): boolean {
    return field(field(this.legacy, "codex"), "hasBackup") === true || field(this.legacy, "enabled") === true;
  }

  async restoreLegacy(): Promise<void> {
    const legacy = this.legacy;
    if (!legacy || this.busy || legacy["active"] === true) return;
    const api = this.page.api;
    await this.operate("restore", async () => {
      const yes = await this.hooks.confirm({
        title: "恢复旧接入？",
        message: "仅恢复此前 Quorvine 管理的接入字段；其他程序修改时保留备份。恢复后关闭旧模型中转。",
        confirmLabel: "恢复旧接入并关闭中转",
      });
      if (!yes) return;
      const codex = field(legacy, "codex");
      if (field(codex, "hasBackup") === true) {
        this.legacy = (await api.setCodexRoute({ attach: false, expectedConfigRevision: field(codex, "configRevision"), confirmed: true })) as Row;
      }
      if (field(legacy, "enabled") === true) {
        this.legacy = (await api.setLocalRouteEnabled({ enabled: false, expectedRevision: field(this.legacy, "revision"), confirmed: true })) as Row;
      }
      this.setMessage("旧接入已恢复；新域名路由未自动启用。", "success");
    });
  }

  // ---- markup ----

  private toggleDisabled(): boolean {
    return this.busy || !this.loaded;
  }

  // The top bar's 路由 button.
  topToggle(): string {
    const state = this.state();
    const route = field(this.page.state.proxyControl, "route");
    const busyLabel = this.operation ? toggleLabel(this.operation, this.enabled, null) : "";
    const useController = this.loaded && !this.readError && !this.dirty && typeof field(route, "label") === "string";
    const label = busyLabel || (useController ? text(field(route, "label")) : state.label);
    const active = field(route, "active") === true || state.tone === "active";
    const tooltip = toggleTooltip(this.enabled, this.issue, state.text);
    const title = sayText(tooltip.source, tooltip.args);
    return html`<button type="button" class="button toggle${active ? " is-active" : ""}" data-action="top-route" data-render-key="route" aria-pressed="${String(this.enabled)}" title="${title}"${attr("disabled", this.toggleDisabled())}>${t(label)}</button>`.html;
  }

  markup(): string {
    const status = this.status;
    const state = this.state();
    const busy = this.busy;
    const locked = busy || !this.loaded;
    const issue = this.issue;
    const apply = applyButton({ status, loaded: this.loaded, busy, dirty: this.dirty, operation: this.operation });
    const presets = (Array.isArray(field(status, "presets")) ? (field(status, "presets") as unknown[]) : []).map((preset) => {
      const id = text(field(preset, "id"));
      const domains = texts(field(preset, "domains"));
      return html`<li data-render-key="preset-${id}"><label class="check"><input type="checkbox" data-route-tool="${id}"${attr("checked", this.tools.has(id))}${attr("disabled", locked)}> ${t(text(field(preset, "name")))}</label>
  <details><summary>${say("{ $p1 } 条域名 · 查看范围", { p1: domains.length })}</summary><p class="note">${t(text(field(preset, "note")))}</p><ul class="domains">${domains.map((domain) => html`<li><bdi dir="ltr">${domain}</bdi></li>`)}</ul></details></li>`;
    });
    const options = targetOptions(status).map(
      (option) => html`<option value="${option.value}"${attr("selected", option.value === this.target)}>${t(option.label)}</option>`,
    );
    const legacy = this.legacy;
    const legacySection = this.legacyShown
      ? html`<div class="card route-legacy" data-render-key="legacy"><h3>${t("旧接入恢复")}</h3>
  ${text(field(field(legacy, "codex"), "warning")) ? html`<p class="note">${t(text(field(field(legacy, "codex"), "warning")))}</p>` : ""}
  ${text(field(legacy, "lastError")) ? html`<p class="field-status">${t(text(field(legacy, "lastError")))}</p>` : ""}
  <p class="note">${t("只恢复 Quorvine 仍拥有的字段，保留其他程序的修改和原备份；不会新增 Codex 接入。")}</p>
  <button type="button" class="button button-danger" data-action="route-restore"${attr("disabled", busy || field(legacy, "active") === true)}>${t("恢复旧接入并关闭中转")}</button>
</div>`
      : "";
    const warning = text(field(status, "warning"));
    const tooltip = toggleTooltip(this.enabled, issue, state.text);
    return html`<h2 data-render-key="title">${t("路由")}</h2>
<div class="card route-state" data-render-key="state" data-tone="${state.tone}">
  <div class="toolbar">
    <strong id="route-state-label">${t(state.label)}</strong>
    <button type="button" class="button toggle${state.tone === "active" ? " is-active" : ""}" id="route-toggle" data-action="route-toggle" aria-pressed="${String(this.enabled)}" title="${sayText(tooltip.source, tooltip.args)}"${attr("disabled", this.toggleDisabled())}>${t(toggleLabel(this.operation, this.enabled, issue))}</button>
    ${apply.shown ? html`<button type="button" class="button button-primary" id="route-apply" data-action="route-apply"${attr("disabled", apply.disabled)}>${t(apply.label)}</button>` : ""}
    <button type="button" class="button" data-action="route-refresh"${attr("disabled", busy)}>${t("刷新状态")}</button>
  </div>
  <p id="route-state-text">${t(state.text)}</p>
  <p id="route-summary">${t(summary(status))}</p>
  ${this.loaded ? html`<p class="note" id="route-revision">${t(revisionLine(status, this.dirty))}</p>` : ""}
  ${warning ? html`<p class="field-status">${t(warning)}</p>` : ""}
  <p class="toolbar-line" id="route-message" role="status" data-tone="${this.messageTone}" data-i18n-live>${this.message}</p>
</div>
<form class="card route-form" id="route-form" data-render-key="form" novalidate>
  <h3>${t("AI 工具")}</h3>
  <ul class="route-presets">${presets}</ul>
  <label>${t("自定义域名")} <textarea id="route-custom" dir="ltr" rows="6" spellcheck="false" data-outside placeholder="example.com&#10;*.example.org"${attr("disabled", locked)}></textarea></label>
  <label>${t("出口")} <select id="route-target"${attr("disabled", locked)}>${options}</select></label>
  <div class="buttons">
    <button type="button" class="button" data-action="route-undo"${attr("disabled", locked || !this.dirty)}>${t("撤销编辑")}</button>
    <button type="button" class="button" data-action="route-clear"${attr("disabled", locked)}>${t("清空名单")}</button>
    <button type="submit" class="button button-primary" id="route-save"${attr("disabled", locked)}>${t("保存草稿")}</button>
  </div>
</form>
${legacySection}`.html;
  }

  syncDom(doc: Document): void {
    const custom = doc.getElementById("route-custom") as HTMLTextAreaElement | null;
    if (custom && doc.activeElement !== custom && custom.value !== this.custom) custom.value = this.custom;
    const target = doc.getElementById("route-target") as HTMLSelectElement | null;
    if (target && doc.activeElement !== target) target.value = this.target;
  }

  input(element: HTMLElement): boolean {
    if (element.id === "route-custom") this.custom = (element as HTMLTextAreaElement).value;
    else if (element.id === "route-target") this.target = (element as HTMLSelectElement).value;
    else if (element.dataset.routeTool) {
      const id = element.dataset.routeTool;
      if ((element as HTMLInputElement).checked) this.tools.add(id);
      else this.tools.delete(id);
    } else return false;
    this.page.render();
    return true;
  }

  async act(element: HTMLElement): Promise<void> {
    switch (element.dataset.action) {
      case "route-toggle":
      case "top-route":
        return this.toggle();
      case "route-apply":
        return this.routeAction("apply");
      case "route-refresh":
        return this.refresh(false);
      case "route-undo":
        return this.undoEdits();
      case "route-clear":
        return this.clearList();
      case "route-restore":
        return this.restoreLegacy();
      default:
        return;
    }
  }
}
