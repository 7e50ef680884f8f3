// The subscriptions view: summary, table with details, refresh and selection, the download
// options with the task list, and the add and edit dialogs.

import { outside, received, say } from "./i18n/sentence";
import { field, text, type Row } from "./fields";
import { errorText } from "./errors";
import { escapeHtml, html, Markup } from "./escape";
import type { Page } from "./page";
import { listRefreshButton } from "./profiles_view";
import { t, tList } from "./shell";
import {
  alertsOf,
  downloadOptions,
  expiryText,
  formatBytes,
  importResultText,
  progressText,
  rankable,
  rankOrder,
  relativeTime,
  sampleHeading,
  taskEnded,
  usageFigures,
  usageOf,
  usageText,
  type DownloadOptions,
} from "./subscription_model";

function attr(name: string, on: boolean): Markup {
  return new Markup(on ? ` ${name}` : "");
}

function idOf(entry: unknown): string {
  return text(field(field(entry, "profile"), "id"));
}

function nameOf(entry: unknown): string {
  return text(field(field(entry, "profile"), "displayName"));
}

const ROUTING = { global: "全局", direct: "直连", rule: "规则" } as Record<string, string>;
export const POLL_MS = 400;
const KEPT_TASKS = 12;

export interface DialogHooks {
  // Opens or closes the add dialog (the page keeps `is-modal-open` in step).
  showAdd(open: boolean): void;
  showEdit(open: boolean): void;
  confirm(request: { title: string; message: string; confirmLabel?: string }): Promise<boolean>;
  toastTop(text: string, kind: "info" | "success" | "error"): void;
  uuid(): string;
}

export class SubscriptionsView {
  readonly refreshing = new Set<string>();
  activating: string | null = null;
  readonly expanded = new Set<string>();
  readonly tasks = new Map<string, Row>();
  readonly cancelling = new Set<string>();
  importTask: string | null = null;
  importRunning = false;
  refreshAllRunning = false;
  downloadPath = "follow_core";
  proxyPort = "";
  // The line under the toolbar: the application's refusal (as it sent it) and the page's texts;
  // `seen` once the view showed it, so that it goes when the user moves on.
  toolbarLine: { texts: string[]; tone: string; refusal?: string; seen?: boolean } | null = null;
  // The add dialog's draft and its flags.
  addOpen = false;
  addFirstOpen = true;
  activationTouched = false;
  autoUnchecked = false;
  addStatus: string[] = [];
  // Why the last add failed, as the application said it.
  addRefusal: string | null = null;
  addAbort: { shown: boolean; disabled: boolean; label: string } = { shown: false, disabled: true, label: "取消添加" };
  editProfile: string | null = null;
  private editRead = 0;
  editRecord: Row | null = null;
  editStatus = "";

  constructor(
    private readonly page: Page,
    private readonly hooks: DialogHooks,
    private readonly now: () => number = () => Date.now(),
  ) {}

  private get locale(): string {
    return document.documentElement.lang || "zh-Hans";
  }

  private activeId(): string {
    return text(field(field(this.page.state.activeProfile, "profile"), "id"));
  }

  private busyWith(id: string): boolean {
    return this.refreshing.has(id) || this.activating === id;
  }

  // ---- markup ----

  markup(): string {
    const s = this.page.state;
    const list = s.subscriptions;
    const now = this.now();
    const ranks = rankOrder(list.map((entry) => rankable(entry, now)).filter((entry) => entry !== null));
    const bodies = list.map((entry) => this.body(entry, ranks.get(idOf(entry)) ?? 0, now));
    const table = list.length
      ? html`<div class="table-wrap" data-render-key="table"><table class="subscription-table">
<thead><tr><th>${t("订阅名称")}</th><th>${t("节点")}</th><th>${t("流量用量")}</th><th>${t("到期时间")}</th><th>${t("最近更新")}</th><th>${t("操作")}</th></tr></thead>
${bodies}</table></div>`
      : html`<p class="empty" data-render-key="empty">${t("还没有远程订阅，可在顶部添加。")}</p>`;
    const addLabel = this.importRunning && !this.addOpen ? "正在添加 · 查看进度" : "＋ 添加订阅";
    const line = this.toolbarLine
      ? html`<p class="toolbar-line" data-tone="${this.toolbarLine.tone}" id="subscriptions-toolbar-line" data-render-key="line">${this.toolbarLine.refusal ? html`${received(this.toolbarLine.refusal)} ` : ""}${tList(this.toolbarLine.texts, " ")}</p>`
      : "";
    return html`<h2 data-render-key="title">${t("订阅")}</h2>
<div class="toolbar" data-render-key="toolbar">
  <button type="button" class="button button-primary" id="add-subscription-button" data-action="sub-add-open">${t(addLabel)}</button>
  <button type="button" class="button" data-action="sub-refresh-all"${attr("disabled", this.refreshAllRunning)}>${t(this.refreshAllRunning ? "正在刷新…" : "刷新全部")}</button>
  ${listRefreshButton(this.page, "subscriptions-refresh", "button")}
  <button type="button" class="button" data-action="sub-safety">${t("安全检查")}</button>
</div>
${line}
${this.summary()}
${this.downloadMarkup()}
${table}`.html;
  }

  private summary(): Markup {
    const s = this.page.state;
    const list = s.subscriptions;
    const active = list.find((entry) => idOf(entry) === this.activeId());
    let nodes = 0;
    let providers = 0;
    let newest = "";
    let auto = 0;
    for (const entry of list) {
      nodes += Number(field(field(entry, "summary"), "nodeCount") ?? 0) || 0;
      providers += Number(field(field(entry, "summary"), "proxyProviderCount") ?? 0) || 0;
      const fetched = text(field(entry, "latestFetchedAt"));
      if (fetched && (!newest || Date.parse(fetched) > Date.parse(newest))) newest = fetched;
      if (field(field(field(entry, "profile"), "openaiPolicy"), "autoMaintain") === true) auto++;
    }
    const report = s.networkSafety;
    let safety = this.page.network.kernelRunning ? "等待检查" : "内核未运行";
    if (report) {
      const warnings = field(report, "warnings");
      if (field(report, "passed") === false || field(report, "success") === false) safety = "代理预检失败";
      else safety = Array.isArray(warnings) && warnings.length ? "联网正常 · 部分检测未通过" : "代理预检通过";
    }
    return html`<div class="summary" data-render-key="summary">
  <div><span>${t("活动订阅")}</span><strong>${active ? outside(nameOf(active)) : t("未选择")}</strong></div>
  <div><span>${t("配置规模")}</span><strong>${say("{ $p1 } 节点 · { $p2 } 提供器", { p1: nodes, p2: providers })}</strong></div>
  <div><span>${t("最近更新")}</span><strong>${t(relativeTime(newest, this.now(), this.locale))}</strong></div>
  <div><span>${t("网络安全")}</span><strong>${t(safety)}</strong></div>
  <p class="caption">${say("{ $p1 } 个订阅 · { $p2 } 个自动维护", { p1: list.length, p2: auto })}</p>
</div>`;
  }

  private downloadMarkup(): Markup {
    const options: [string, string][] = [
      ["follow_core", "跟随 Quorvine（核心未运行时直连）"],
      ["direct", "直连订阅服务"],
      ["local_proxy", "使用指定本地 HTTP 代理"],
    ];
    const tasks = [...this.tasks.entries()].filter(([id, snapshot]) => id !== this.importTask && !taskEnded(snapshot));
    const lines = tasks.map(([id, snapshot]) => {
      const entry = this.page.state.subscriptions.find((row) => idOf(row) === text(snapshot["profileId"]));
      const cancelling = this.cancelling.has(id);
      const label = snapshot["cancelLabel"] ? text(snapshot["cancelLabel"]) : cancelling ? "正在结束…" : "取消更新";
      return html`<li data-render-key="task-${id}"><span>${entry ? outside(nameOf(entry)) : t("订阅")}：${tList(progressText(snapshot))}</span>
<button type="button" class="button" data-action="sub-task-cancel" data-task="${id}"${attr("disabled", cancelling || field(snapshot, "canCancel") !== true)}>${t(label)}</button></li>`;
    });
    return html`<details class="download-options" data-render-key="download"><summary>${t("订阅下载路径")}</summary>
<label>${t("下载方式")} <select id="subscription-download-path" data-action="sub-download-path">${options.map(([value, label]) => html`<option value="${value}"${attr("selected", value === this.downloadPath)}>${t(label)}</option>`)}</select></label>
<label${attr("hidden", this.downloadPath !== "local_proxy")}>${t("127.0.0.1 的 HTTP 代理端口")} <input id="subscription-proxy-port" dir="ltr" inputmode="numeric" placeholder="例如 7890" data-i18n-placeholder=""></label>
<p class="note">${t("仅影响本页手动添加与更新")}</p>
<ul class="task-list" id="subscription-tasks">${lines}</ul>
</details>`;
  }

  private body(entry: unknown, rank: number, now: number): Markup {
    const id = idOf(entry);
    const profile = field(entry, "profile") as Row;
    const status = field(entry, "status");
    const usage = usageOf(entry);
    const figures = usageFigures(usage, now);
    const alerts = alertsOf(status, figures.used !== null || figures.quota !== null);
    const active = id === this.activeId();
    const warned = figures.expired || (figures.percent !== null && figures.percent >= 90);
    const name = nameOf(entry);
    const refreshing = this.refreshing.has(id);
    const busy = this.busyWith(id);
    const otherActivation = this.activating !== null && this.activating !== id;
    let tag: Markup | string = "";
    if (alerts) tag = html`<span class="tag" data-tone="${alerts.tone}">${t(alerts.heading)}</span>`;
    else if (figures.expired) tag = html`<span class="tag" data-tone="warning">${t("到期时间 · 已到期")}</span>`;
    else if (figures.exhausted) tag = html`<span class="tag" data-tone="warning">${t("额度已用尽")}</span>`;
    const nodes = field(field(entry, "summary"), "nodeCount");
    const percent = figures.percent === null ? null : Math.min(100, figures.percent);
    const selectLabel = active ? "已选用" : this.activating === id ? "选用中…" : "选用";
    const auto = field(field(profile, "openaiPolicy"), "autoMaintain") === true;
    const main = html`<tr class="subscription-row${active ? " is-active" : ""}${warned || figures.exhausted ? " is-warned" : ""}" data-render-key="main" data-subscription="${id}" tabindex="-1">
  <td>${rank ? html`<span class="rank" title="上次筛选 AI 推荐第 ${rank} 名" data-i18n-title="">${rank}.</span> ` : ""}<span class="name">${outside(name)}</span>${auto ? html` <span class="tag">${t("自动维护")}</span>` : ""} ${tag}</td>
  <td class="node-count">${typeof nodes === "number" ? nodes : "—"}</td>
  <td class="usage"><span class="usage-text">${t(usageText(figures, this.locale))}</span>${percent !== null ? html`<span class="bar"><span style="width:${percent.toFixed(1)}%"></span></span><span class="percent">${new Intl.NumberFormat(this.locale, { style: "percent", maximumFractionDigits: 0 }).format(percent / 100)}</span>` : ""}</td>
  <td>${t(expiryText(usage, this.locale))}</td>
  <td>${t(relativeTime(field(entry, "latestFetchedAt"), now, this.locale))}</td>
  <td class="actions">
    <button type="button" class="button" data-action="sub-activate" data-id="${id}"${attr("disabled", active)}${attr("aria-disabled", otherActivation || refreshing)}>${t(selectLabel)}</button>
    <button type="button" class="button icon" data-action="sub-refresh" data-id="${id}" aria-label="${refreshing ? "刷新中…" : `刷新 ${name}`}" data-i18n-aria-label=""${attr("aria-busy", refreshing)}>${refreshing ? t("刷新中…") : "⟳"}</button>
    <button type="button" class="button icon" data-action="sub-more" data-id="${id}" aria-expanded="${this.expanded.has(id)}" aria-label="${name}：详情与更多操作" data-i18n-aria-label="">⋯</button>
  </td>
</tr>`;
    const details = this.expanded.has(id) ? this.details(entry, figures, alerts, busy) : "";
    return html`<tbody data-render-key="sub-${id}" data-subscription="${id}">${main}${details}</tbody>`;
  }

  private details(entry: unknown, figures: ReturnType<typeof usageFigures>, alerts: ReturnType<typeof alertsOf>, busy: boolean): Markup {
    const id = idOf(entry);
    const profile = field(entry, "profile") as Row;
    const status = field(entry, "status");
    const usage = usageOf(entry);
    const hasUsage = figures.used !== null || figures.quota !== null;
    const heading = alerts ? alerts.heading : sampleHeading(status, hasUsage, this.locale, this.now()).text;
    const summary = field(entry, "summary");
    const validation = field(entry, "latestValidation");
    const configState = !validation ? "尚未验证配置" : field(validation, "valid") === true ? "配置校验通过" : "配置校验未通过";
    const policy = field(profile, "openaiPolicy");
    const task = this.page.state.openAiTask;
    const taskRunning = field(task, "running") === true;
    const taskMine = taskRunning && field(task, "profileId") === id;
    const progress = { p1: Number(field(task, "completed") ?? 0), p2: Number(field(task, "total") ?? 0) };
    let backup = t("未启用 OpenAI 灾备");
    if (taskMine) backup = say("正在生成灾备 { $p1 }/{ $p2 }", progress);
    else if (field(policy, "lastError")) backup = say("上次灾备生成失败 { $p1 }", { p1: received(text(field(policy, "lastError"))) });
    else if (field(policy, "enabled") === true) backup = say("OpenAI 灾备 · { $p1 } 个节点", { p1: (field(policy, "selectedNodes") as unknown[] | undefined)?.length ?? 0 });
    const quotaNewer = hasUsage && sampleHeading(status, hasUsage, this.locale, this.now()).warning;
    const note = quotaNewer
      ? "本次检查未获取新用量，保留上次采样。"
      : hasUsage ? "每 5 分钟直接检查订阅用量。用量更新与配置更新独立。" : "刷新订阅以获取用量。服务商未提供的字段显示为 —。";
    const generationLabel = taskMine ? say("停止生成 { $p1 }/{ $p2 }", progress) : t(field(policy, "enabled") === true ? "重新生成灾备" : "OpenAI 灾备");
    const bytes = field(field(entry, "latestMetadata"), "bytes");
    const usageFacts = say("已用 { $p1 } · { $p2 } · { $p3 }", {
      p1: html`${figures.used !== null ? formatBytes(figures.used, this.locale) : "—"}`,
      p2: figures.quota !== null ? html`${formatBytes(figures.quota, this.locale)}` : t("额度未提供"),
      p3: figures.remaining !== null ? html`${formatBytes(figures.remaining, this.locale)}` : t(figures.state),
    });
    const fact = (label: string, value: unknown) => html`<dt>${t(label)}</dt><dd>${value}</dd>`;
    return html`<tr class="details-row" data-render-key="details"><td colspan="6">
  <h3>${outside(nameOf(entry))} <small>${t(heading)}</small></h3>
  <dl class="facts">
    ${fact("套餐流量", usageFacts)}
    ${fact("到期时间", t(expiryText(usage, this.locale, "服务商未提供有效时间")))}
    ${fact("最近更新", t(relativeTime(field(entry, "latestFetchedAt"), this.now(), this.locale)))}
    ${fact("节点", say("{ $p1 } · { $p2 }模式", { p1: new Markup(escapeHtml(field(summary, "nodeCount") ?? "—")), p2: t(ROUTING[text(field(profile, "routingMode")) || "rule"] ?? "规则") }))}
    ${fact("订阅来源", say("{ $p1 } · 凭据已隐藏", { p1: text(field(field(profile, "source"), "host")) }))}
    ${fact("配置状态", html`${t(configState)} · ${say("{ $p1 } 节点 · { $p2 } 提供器", { p1: Number(field(summary, "nodeCount") ?? 0), p2: Number(field(summary, "proxyProviderCount") ?? 0) })}`)}
    ${fact("上传", usage?.upload !== null && usage?.upload !== undefined ? formatBytes(usage.upload, this.locale) : "—")}
    ${fact("下载", usage?.download !== null && usage?.download !== undefined ? formatBytes(usage.download, this.locale) : "—")}
    ${fact("用量采样", t(field(status, "usageUpdatedAt") ? relativeTime(field(status, "usageUpdatedAt"), this.now(), this.locale) : "尚无采样"))}
    ${fact("最近用量检查", t(relativeTime(field(field(status, "quota"), "checkedAt") ?? field(status, "checkedAt"), this.now(), this.locale, "—")))}
    ${fact("配置文件", say("{ $p1 } · { $p2 } 个版本", { p1: html`${typeof bytes === "number" ? formatBytes(bytes, this.locale) : "—"}`, p2: Number(field(entry, "revisionCount") ?? 0) }))}
    ${fact("灾备状态", backup)}
  </dl>
  ${alerts ? html`<ul class="alerts" data-tone="${alerts.tone}">${alerts.lines.map((line) => html`<li>${line.text}${line.small ? html`<br><small>${line.small}</small>` : ""}</li>`)}</ul>` : ""}
  <p class="note">${t(note)}</p>
  <div class="buttons">
    <button type="button" class="button" data-action="sub-openai" data-id="${id}"${attr("disabled", busy || (taskRunning && !taskMine))}>${generationLabel}</button>
    <button type="button" class="button" data-action="sub-edit" data-id="${id}"${attr("disabled", busy)}>${t("编辑信息")}</button>
    <button type="button" class="button" data-action="sub-versions" data-id="${id}"${attr("disabled", busy)}>${t("版本")}</button>
    <button type="button" class="button button-danger" data-action="sub-delete" data-id="${id}"${attr("disabled", busy)}>${t("删除")}</button>
  </div>
</td></tr>`;
  }

  // ---- the download task ----

  // Runs an add or a refresh as a download task, polling its progress every 400 ms.
  async runTask<T>(kind: "import" | "refresh", profileId: string | null, command: (taskId: string, download: DownloadOptions) => Promise<T>): Promise<T> {
    const download = downloadOptions(this.downloadPath, this.proxyPort);
    const taskId = this.hooks.uuid();
    if (kind === "import") this.importTask = taskId;
    let settled = false;
    let lastSequence = -1;
    const api = this.page.api;
    const poll = async () => {
      while (!settled) {
        try {
          const snapshot = await api.subscriptionTask({ taskId });
          const sequence = field(snapshot, "sequence");
          if (!settled && field(snapshot, "id") === taskId && typeof sequence === "number" && sequence >= lastSequence) {
            lastSequence = sequence;
            this.tasks.set(taskId, { ...(snapshot as Row), profileId: field(snapshot, "profileId") ?? profileId });
            if (kind === "import") this.showImportProgress(snapshot);
            this.page.render();
          }
        } catch {
          // A failed poll is tried again on the next round.
        }
        if (settled) break;
        await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      }
    };
    void poll();
    try {
      return await command(taskId, download);
    } finally {
      settled = true;
      if (kind === "refresh") {
        try {
          const final = (await api.subscriptionTask({ taskId })) as Row;
          for (const [id, snapshot] of this.tasks) {
            if (id !== taskId && snapshot["profileId"] === profileId && taskEnded(snapshot)) this.tasks.delete(id);
          }
          this.tasks.set(taskId, { ...final, profileId: final["profileId"] ?? profileId });
          for (const [id, snapshot] of this.tasks) {
            if (this.tasks.size <= KEPT_TASKS) break;
            if (taskEnded(snapshot)) this.tasks.delete(id);
          }
        } catch {
          this.tasks.delete(taskId);
        }
      } else {
        this.tasks.delete(taskId);
        this.importTask = null;
        this.addAbort = { shown: false, disabled: true, label: "取消添加" };
      }
      this.page.render();
    }
  }

  // An add's outcome is news until the user has seen it and moved on: to another view, or to
  // another action here. A running add's progress stays.
  private setOutcomeLine(line: { texts: string[]; tone: string; refusal?: string }): { texts: string[] } {
    this.toolbarLine = { ...line, seen: this.page.state.view === "subscriptions" };
    return this.toolbarLine;
  }

  arrived(): void {
    if (this.toolbarLine) this.toolbarLine.seen = true;
  }

  left(): void {
    this.dismissOutcome();
  }

  private dismissOutcome(): void {
    if (this.toolbarLine?.seen && !this.importRunning) this.toolbarLine = null;
  }

  private showImportProgress(snapshot: unknown): void {
    this.addStatus = progressText(snapshot);
    const canCancel = field(snapshot, "canCancel") === true;
    const label = this.addAbort.label === "正在取消…" ? "正在取消…" : canCancel ? "取消添加" : "正在完成…";
    this.addAbort = { shown: true, disabled: !canCancel || this.cancelling.has(this.importTask ?? ""), label };
    if (!this.addOpen) this.toolbarLine = { texts: this.addStatus, tone: "info" };
  }

  async cancelTask(taskId: string, fromAdd = false): Promise<void> {
    this.cancelling.add(taskId);
    if (fromAdd) this.addAbort = { ...this.addAbort, disabled: true };
    this.page.render();
    try {
      const answer = await this.page.api.cancelSubscriptionTask({ taskId });
      const label = answer === true ? "正在取消…" : "正在完成保存…";
      const snapshot = this.tasks.get(taskId);
      if (snapshot) snapshot["cancelLabel"] = label;
      if (fromAdd) this.addAbort = { ...this.addAbort, label };
    } catch {
      this.cancelling.delete(taskId);
      if (fromAdd) this.addAbort = { ...this.addAbort, disabled: false };
      if (field(this.tasks.get(taskId), "canCancel") === true) this.page.toast("取消请求未送达，请重试；任务仍在后台处理", "error");
    }
    this.page.render();
  }

  // ---- actions ----

  // Refreshes one subscription; the caller decides what to say on success.
  async refreshOne(id: string, success?: string): Promise<Row | null> {
    this.refreshing.add(id);
    this.page.render();
    try {
      const result = (await this.runTask("refresh", id, (taskId, download) =>
        this.page.api.refreshProfile({ profileId: id, taskId, download }))) as Row;
      if (success) this.page.toast(success, "success");
      return result;
    } catch (error) {
      this.page.toast(errorText(error), "error");
      return null;
    } finally {
      this.refreshing.delete(id);
      this.page.render();
    }
  }

  async refreshAll(): Promise<void> {
    const list = this.page.state.subscriptions;
    if (this.refreshing.size || this.refreshAllRunning) return this.page.toast("已有订阅正在刷新，请稍后再试", "info");
    if (!list.length) return this.page.toast("当前没有远程订阅", "info");
    try {
      downloadOptions(this.downloadPath, this.proxyPort);
    } catch (error) {
      return this.page.toast(errorText(error), "error");
    }
    this.refreshAllRunning = true;
    const ids = list.map(idOf);
    for (const id of ids) this.refreshing.add(id);
    this.page.render();
    let failed = 0;
    let updated = 0;
    for (const id of ids) {
      try {
        const result = (await this.runTask("refresh", id, (taskId, download) =>
          this.page.api.refreshProfile({ profileId: id, taskId, download }))) as Row;
        if (field(result, "updated") === true) updated++;
      } catch {
        failed++;
      } finally {
        this.refreshing.delete(id);
        this.page.render();
      }
    }
    for (const id of ids) this.refreshing.delete(id);
    this.refreshAllRunning = false;
    if (failed) this.page.toast(`刷新完成：${failed} 个失败，请查看对应订阅；${updated} 个配置有更新`, "error");
    else this.page.toast(`订阅检查完成，${updated} 个配置有更新`, "success");
    await this.page.baseRefresh().catch(() => undefined);
  }

  async activate(id: string): Promise<void> {
    const page = this.page;
    this.activating = id;
    page.render();
    try {
      await page.api.activateProfile({ profileId: id });
      page.bumpGeneration();
      await page.baseRefresh().catch(() => undefined);
      if (this.activeId() === id) page.toast("订阅已激活", "success");
      else page.toast(page.translateKey("ui-sub-table-verify", "选用已提交，请刷新列表核对当前订阅。"), "info");
    } catch (error) {
      page.toast(errorText(error), "error");
    } finally {
      this.activating = null;
      page.render();
    }
  }

  async safetyCheck(): Promise<void> {
    const page = this.page;
    if (!page.network.kernelRunning) return page.toast("请先启动 Mihomo，再执行本地代理安全检查", "error");
    try {
      const report = await page.api.networkSafety();
      page.state.networkSafety = report;
      page.render();
      const warnings = field(report, "warnings");
      if (Array.isArray(warnings) && warnings.length) {
        page.toast(`基础联网正常；${warnings.map((warning) => page.translate(String(warning))).join("；")}`, "info");
      } else {
        const checks = field(report, "checks");
        const list = (Array.isArray(checks) ? checks : []).map((check) => {
          // The HTTP status received; null when no response arrived.
          const status = field(check, "actualStatus");
          return `${text(field(check, "target"))} ${typeof status === "number" ? status : page.translate("失败")}`;
        });
        page.toast(`代理安全预检通过：${list.join(" · ")}`, "success");
      }
    } catch (error) {
      page.toast(errorText(error), "error");
    }
  }

  async openAi(id: string): Promise<void> {
    const page = this.page;
    const task = page.state.openAiTask;
    if (field(task, "running") === true && field(task, "profileId") === id) {
      await page.run(() => page.api.cancelOpenAiPolicyGeneration(), "正在停止检测");
      return;
    }
    if (field(page.state.manualOutbound, "mode") !== "ai") {
      page.navigate("proxies");
      page.toast("请先点击「使用 AI 代理」确认切换，再生成灾备策略。", "info");
      return;
    }
    const entry = page.state.subscriptions.find((row) => idOf(row) === id);
    const started = await page.run(() => page.api.startOpenAiPolicyGeneration({ profileId: id }), `${nameOf(entry)}：OpenAI 容灾生成已启动`);
    if (started !== undefined) {
      page.state.openAiTask = started;
      page.render();
    }
  }

  // The delete confirmation, shared with the profiles view; true when the profile was deleted.
  async deleteProfile(profile: Row): Promise<boolean> {
    const page = this.page;
    const active = text(profile["id"]) === this.activeId();
    const name = text(profile["displayName"]);
    const ok = await this.hooks.confirm({
      title: active ? "停止并删除当前配置？" : "删除配置？",
      message: active
        ? `删除“${name}”及其本地版本记录。会停止当前代理并恢复由 Quorvine 接管的系统代理设置；不会自动选用其他订阅。本地原始 YAML 文件及 Codex 路由接入设置保持不变。`
        : `删除“${name}”及其本地版本记录。不影响当前正在使用的其他配置。本地原始 YAML 文件及 Codex 路由接入设置保持不变。`,
      confirmLabel: active ? "停止并删除" : "确认删除",
    });
    if (!ok) return false;
    page.bumpGeneration();
    page.flags.add("profile");
    let deleted = false;
    try {
      await page.api.deleteProfile({ profileId: profile["id"] });
      deleted = true;
    } catch (error) {
      page.toast(errorText(error), "error");
    } finally {
      page.flags.delete("profile");
      // A refresh that began during the deletion would hand back a stale list.
      page.bumpGeneration();
    }
    await page.baseRefresh().catch(() => undefined);
    return deleted;
  }

  // ---- the add dialog ----

  openAdd(): void {
    if (this.addFirstOpen) {
      this.addFirstOpen = false;
      const box = document.getElementById("add-activate") as HTMLInputElement | null;
      if (box) box.checked = !!this.page.state.appInfo && !this.activeId();
    }
    this.addOpen = true;
    this.hooks.showAdd(true);
  }

  closeAdd(): void {
    this.addOpen = false;
    this.hooks.showAdd(false);
  }

  // The activation hint, and the automatic uncheck while the user has not touched the box.
  activationHint(box: HTMLInputElement): string {
    if (!this.importRunning && !this.activationTouched && box.checked && this.activeId()) {
      box.checked = false;
      this.autoUnchecked = true;
    }
    if (box.checked) {
      return this.page.network.kernelRunning
        ? "校验成功后切换运行中的配置，可能影响现有连接；不会改变系统代理或 TUN 模式。"
        : "校验成功后设为当前配置，不会自动启动核心或开启系统代理。";
    }
    return this.autoUnchecked
      ? "已有当前配置，未自动选用新订阅；如需替换，请勾选「添加后选用」。"
      : "仅保存，不替换当前配置；需要时再点击卡片上的「选用」。";
  }

  // Submits the add form's values; returns the result text shown, or null on failure.
  async submitAdd(values: { url: string; name: string; userAgent: string; activate: boolean; openai: boolean }): Promise<{ texts: string[]; warning: boolean; id: string } | null> {
    const page = this.page;
    if (this.importRunning) {
      page.toast("已有订阅正在导入，请等待当前校验完成", "info");
      return null;
    }
    this.importRunning = true;
    this.addRefusal = null;
    this.addStatus = ["正在准备订阅下载；连接、校验和保存进度会在这里显示。"];
    this.toolbarLine = null;
    page.render();
    try {
      const result = await this.runTask("import", null, (taskId, download) =>
        page.api.createSubscriptionProfile({
          displayName: values.name.trim(),
          url: values.url.trim(),
          userAgent: values.userAgent.trim() || "clash.meta",
          generateOpenai: values.openai,
          activateAfterImport: values.activate,
          taskId,
          download,
        }));
      const outcome = importResultText(result);
      this.addStatus = [];
      const line = this.setOutcomeLine({ texts: outcome.texts, tone: outcome.warning ? "warning" : "success" });
      page.toast(outcome.texts.map((each) => page.translate(each)).join(" "), outcome.warning ? "info" : "success");
      const newId = text(field(field(result, "profile"), "id"));
      await page.baseRefresh().catch(() => undefined);
      if (!page.state.subscriptions.some((entry) => idOf(entry) === newId)) {
        line.texts.push("列表状态未能刷新，请点击「刷新列表」；无需重复添加。");
      }
      return { ...outcome, id: newId };
    } catch (error) {
      const message = errorText(error);
      this.addStatus = [];
      this.addRefusal = message;
      if (!this.addOpen) this.setOutcomeLine({ texts: ["已保留草稿，打开「添加订阅」可重试。"], tone: "warning", refusal: message });
      page.toast(message, "error");
      return null;
    } finally {
      this.importRunning = false;
      page.render();
    }
  }

  // ---- the edit dialog ----

  async openEdit(id: string): Promise<void> {
    const read = ++this.editRead;
    this.editProfile = id;
    this.editRecord = null;
    this.editStatus = "正在读取订阅信息…";
    this.hooks.showEdit(true);
    try {
      const record = (await this.page.api.readSubscriptionEdit({ profileId: id })) as Row;
      if (read !== this.editRead) return;
      this.editRecord = record;
      this.editStatus = "";
    } catch (error) {
      if (read !== this.editRead) return;
      this.editStatus = errorText(error);
    }
    this.hooks.showEdit(true);
  }

  closeEdit(): void {
    this.editRead++;
    const id = this.editProfile;
    this.editProfile = null;
    this.editRecord = null;
    this.editStatus = "";
    this.hooks.showEdit(false);
    if (id) document.querySelector<HTMLElement>(`tr[data-subscription="${CSS.escape(id)}"]`)?.focus();
  }

  async saveEdit(values: { name: string; url: string; userAgent: string }): Promise<boolean> {
    if (!this.editRecord) return false;
    const input = { ...this.editRecord, displayName: values.name.trim(), url: values.url.trim(), userAgent: values.userAgent.trim() };
    this.editStatus = "正在保存信息…";
    this.hooks.showEdit(true);
    try {
      const saved = (await this.page.api.saveSubscriptionEdit({ input })) as Row;
      this.editRecord = saved && typeof saved === "object" ? saved : input;
      this.editStatus = "已保存；选用状态与版本未改变。新地址请手动刷新。";
      this.hooks.showEdit(true);
      await this.page.baseRefresh().catch(() => undefined);
      return true;
    } catch (error) {
      this.editStatus = errorText(error);
      this.hooks.showEdit(true);
      return false;
    }
  }

  // Clicks in the view (the dialogs have their own handlers in the page's boot).
  async act(element: HTMLElement): Promise<void> {
    const action = element.dataset.action;
    const id = element.dataset.id ?? "";
    const blocked = this.busyWith(id) || (this.activating !== null && action !== "sub-more" && action !== "sub-edit");
    switch (action) {
      case "sub-add-open":
        return this.openAdd();
      case "sub-refresh-all":
        this.dismissOutcome();
        return this.refreshAll();
      case "sub-safety":
        this.dismissOutcome();
        return this.safetyCheck();
      case "sub-more":
        if (this.expanded.has(id)) this.expanded.delete(id);
        else this.expanded.add(id);
        this.page.render();
        return;
      case "sub-edit":
        return this.openEdit(id);
      case "sub-task-cancel":
        return this.cancelTask(element.dataset.task ?? "");
      default:
        break;
    }
    if (blocked) return;
    this.dismissOutcome();
    this.page.render();
    const entry = this.page.state.subscriptions.find((row) => idOf(row) === id);
    switch (action) {
      case "sub-refresh":
        await this.refreshOne(id, "订阅检查完成，用量以服务商返回信息为准");
        await this.page.baseRefresh().catch(() => undefined);
        return;
      case "sub-activate":
        return this.activate(id);
      case "sub-openai":
        return this.openAi(id);
      case "sub-versions":
        return this.page.showProfile(id);
      case "sub-delete":
        if (entry && (await this.deleteProfile(field(entry, "profile") as Row))) this.hooks.toastTop("订阅删除成功", "success");
        return;
      default:
        return;
    }
  }
}
