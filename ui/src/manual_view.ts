// The manual node view: the selection mode, the active profile, the routing mode, node tests
// and the subscription's own proxy groups with their members.

import { html, Markup } from "./escape";
import { field, text, type Row } from "./fields";
import { isolated, outside, say } from "./i18n/sentence";
import type { NodeActions } from "./node_actions";
import {
  AI_GROUP,
  arrangeMembers,
  batchIdleText,
  delayLabel,
  lastHistoryDelay,
  manualTestReady,
  membersOf,
  modeInEffect,
  PAGE_ROWS,
  pageOf,
  takesChoice,
  testRunning,
  testSummary,
  type MemberSort,
} from "./node_model";
import type { Page } from "./page";
import { t } from "./shell";

export function attr(name: string, on: boolean): Markup {
  return new Markup(on ? ` ${name}` : "");
}

const ROUTING_LABELS: Record<string, string> = { global: "全局", rule: "规则", direct: "直连" };
const HIDDEN_GROUPS = new Set(["GLOBAL", "COMPATIBLE", "PASS", AI_GROUP]);

// The groups the user picks nodes in: GLOBAL in global routing, otherwise every group with members.
export function ordinaryGroups(entries: Map<string, Row>, routing: string): string[] {
  if (routing === "global") return membersOf(entries.get("GLOBAL")).length ? ["GLOBAL"] : [];
  return [...entries.values()].filter((g) => membersOf(g).length && !HIDDEN_GROUPS.has(text(field(g, "name")))).map((g) => text(field(g, "name")));
}

export class ManualView {
  search = "";
  sort: MemberSort = "order";
  readonly open = new Set<string>();
  // Once the user opens or closes a group, the first one is no longer opened by default.
  touched = false;
  refreshing = false;
  private limitKey = "";

  constructor(
    private readonly page: Page,
    private readonly nodes: NodeActions,
  ) {}

  private controlsEnabled(): boolean {
    return modeInEffect(this.page.state.manualOutbound, "manual");
  }

  // Per-group limits start again when the profile, its revision, the search or the sort change.
  limit(group: string): number {
    const profile = this.nodes.profile();
    const key = [field(profile, "id"), field(profile, "activeRevisionId"), this.search, this.sort].join("/");
    if (key !== this.limitKey) {
      this.limitKey = key;
      this.nodes.limits.clear();
    }
    return this.nodes.limits.get(group) ?? PAGE_ROWS;
  }

  showMore(group: string): void {
    this.nodes.limits.set(group, this.limit(group) + PAGE_ROWS);
  }

  markup(): string {
    return html`<h2 data-render-key="title">${t("自选节点")}</h2>
${this.modeBanner()}
<fieldset class="node-controls" data-render-key="controls"${attr("disabled", !this.controlsEnabled())}>
${this.profileCard()}
${this.testCard()}
${this.groupList()}
</fieldset>`.html;
  }

  private modeBanner(): Markup {
    const page = this.page;
    const outbound = page.state.manualOutbound;
    const mode = text(field(outbound, "mode"));
    const legacy = field(outbound, "legacySelection") === true;
    let line: string;
    if (legacy) line = "旧版固定出口待迁移：请确认使用订阅策略组选点。";
    else if (this.nodes.profile()) line = mode === "manual" ? "当前选点方式：自选节点" : "当前选点方式：AI 代理";
    else line = mode === "manual" ? "未启用 · 请先添加并选用配置（已选自选节点）" : "未启用 · 请先添加并选用配置（已选AI 代理）";
    const disabled = this.nodes.modeSwitching || (mode === "manual" && !legacy);
    return html`<div class="card mode-banner" id="manual-mode-banner" data-render-key="mode">
  <p class="mode-line" data-i18n-live>${line}</p>
  <button type="button" class="button button-primary" data-action="node-mode" data-mode="manual" id="use-manual"${attr("disabled", disabled)}>${t("使用自选节点")}</button>
  <button type="button" class="button" data-action="manual-refresh" id="manual-refresh"${attr("disabled", this.refreshing)}>${t(this.refreshing ? "正在刷新…" : "刷新")}</button>
  <p class="result-line" id="manual-result" data-i18n-live>${this.nodes.resultLine}</p>
</div>`;
  }

  private profileCard(): Markup {
    const page = this.page;
    const active = this.nodes.profile();
    const options = page.state.profiles.map((profile) => {
      const id = text(field(profile, "id"));
      const local = field(field(profile, "source"), "type") !== "remote_subscription";
      return html`<option value="${id}"${attr("selected", id === field(active, "id"))}>${isolated(text(field(profile, "displayName")))}${local ? t(" · 本地 YAML") : ""}</option>`;
    });
    const routing = this.nodes.routing();
    const segmentsDisabled = !active || page.network.busy;
    const segments = ["rule", "global", "direct"].map(
      (id) => html`<button type="button" class="segment" data-action="routing" data-mode="${id}" aria-pressed="${String(!!active && routing === id)}"${attr("disabled", segmentsDisabled)}>${t(ROUTING_LABELS[id]!)}</button>`,
    );
    return html`<div class="card" data-render-key="profile">
  <label>${t("当前配置")} <select id="manual-profile" data-action="manual-profile"><option value=""${attr("selected", !active)} disabled>${t("请选择配置")}</option>${options}</select></label>
  <div class="segments" role="group">${segments}</div>
  <p class="hint">${t("规则：按分流规则使用各组；全局：使用 GLOBAL；直连：不使用代理节点。自动组手动优先，失效时仍可由核心回退。")}</p>
</div>`;
  }

  private testCard(): Markup {
    const nodes = this.nodes;
    const ready = manualTestReady(nodes.testConditions());
    const running = testRunning(nodes.manualTest);
    const status = nodes.testStatus || (nodes.manualTest ? testSummary(nodes.manualTest) : batchIdleText(ready));
    const starting = nodes.batchBusy === "正在开始测试…";
    const stopping = nodes.batchBusy === "正在停止…";
    const button = html`<button type="button" class="button" data-action="node-batch" id="batch-test"${attr("disabled", !ready || !!nodes.batchBusy || running)}>${t(starting ? "正在开始测试…" : running ? "测试进行中…" : "测试全部")}</button>${running
      ? html` <button type="button" class="button" data-action="node-batch-cancel" id="batch-cancel"${attr("disabled", stopping)}>${t(stopping ? "正在停止…" : "停止测试")}</button>`
      : ""}`;
    return html`<div class="card test-card" data-render-key="tests">
  ${button}
  <p class="test-status" id="batch-status" data-i18n-live>${status}</p>
  <label>${t("搜索节点")} <input type="search" id="manual-search" value="${this.search}"></label>
  <label>${t("排序")} <select id="manual-sort">${(["order", "delay", "name"] as const).map((id) => html`<option value="${id}"${attr("selected", this.sort === id)}>${t({ order: "订阅顺序", delay: "延迟", name: "名称" }[id])}</option>`)}</select></label>
</div>`;
  }

  private groupList(): Markup {
    const page = this.page;
    const routing = this.nodes.routing();
    let message = "";
    if (!this.nodes.profile()) message = "还没有选用配置。请添加订阅或导入本地 YAML 后选用。";
    else if (!page.state.proxies) {
      if (routing === "direct") message = "直连模式不使用代理节点，切回规则或全局模式后选择。";
      else message = page.proxiesError || "启动核心后查看订阅策略组及提供器节点。";
    }
    if (message) return html`<div class="card groups" data-render-key="groups"><p class="empty" id="manual-groups-empty" data-i18n-live>${message}</p></div>`;
    const entries = this.nodes.groups();
    const names = ordinaryGroups(entries, routing);
    const searching = this.search.trim() !== "";
    const anyOpen = this.touched || names.some((name) => this.open.has(name));
    const groups = names.map((name, index) => this.group(entries, name, searching || this.open.has(name) || (!anyOpen && index === 0)));
    return html`<div class="groups" data-render-key="groups">${groups}</div>`;
  }

  private group(entries: Map<string, Row>, name: string, open: boolean): Markup {
    const nodes = this.nodes;
    const group = entries.get(name);
    const type = text(field(group, "type"));
    const all = membersOf(group);
    const now = text(field(group, "now"));
    const pending = nodes.pending;
    const pendingClear = pending?.group === name && pending.node === null;
    const fixed = (type === "Fallback" || type === "URLTest") && !!text(field(group, "fixed"));
    const restore = pendingClear || fixed
      ? html`<button type="button" class="button" data-action="node-clear" data-group="${name}"${attr("disabled", !!pending || !this.controlsEnabled())}>${t(pendingClear ? "正在恢复自动…" : "恢复自动")}</button>`
      : "";
    let body: Markup | string = "";
    if (open) {
      const arranged = arrangeMembers(all, entries, this.search, this.sort);
      const { shown, more } = pageOf(arranged, this.limit(name));
      const choosable = takesChoice(group, name);
      body = html`${choosable ? "" : html`<p class="note">${t("此组由配置决定出口，不支持单节点手动选择。")}</p>`}
<ul class="member-list">${shown.map((member) => this.member(entries, name, member, now, choosable))}</ul>
${more ? html`<button type="button" class="button more" data-action="manual-more" data-group="${name}">${t(more)}</button>` : ""}`;
    }
    return html`<section class="card node-group" data-render-key="group-${name}" data-group="${name}">
  <div class="group-head">
    <button type="button" class="group-toggle" data-action="manual-toggle" data-group="${name}" aria-expanded="${String(open)}"><strong>${outside(name)}</strong> <span class="muted">${say("{ $p1 } · { $p2 } 节点", { p1: now ? outside(now) : html`${t("按组策略")}`, p2: all.length })}</span> <span class="tag">${type}</span></button>
    <button type="button" class="button" data-action="node-details" data-group="${name}">${t("当前出口详情")}</button>
    ${restore}
  </div>
  ${body}
</section>`;
  }

  private member(entries: Map<string, Row>, group: string, name: string, now: string, choosable: boolean): Markup {
    const nodes = this.nodes;
    const entry = entries.get(name);
    const pending = nodes.pending;
    const applying = pending?.group === group && pending.node === name;
    const state = applying ? "正在应用…" : name === now ? "当前选中" : "候选";
    const chooseDisabled = !this.controlsEnabled() || !!pending || !choosable;
    const result = nodes.singles.get(name) ?? batchResult(nodes.manualTest, name);
    const history = lastHistoryDelay(entry);
    let delay = result ? delayLabel(result) : history !== null ? `${history} ms` : "测速";
    if (nodes.singleRunning.has(name)) delay = "测速中…";
    const testDisabled = !this.controlsEnabled() || testRunning(nodes.manualTest) || nodes.singleRunning.has(name);
    return html`<li class="member${name === now ? " is-current" : ""}" data-render-key="m-${name}">
  <button type="button" class="member-choice" data-action="node-choose" data-group="${group}" data-node="${name}" aria-pressed="${String(name === now)}"${attr("disabled", chooseDisabled)}><span class="member-name">${outside(name)}</span> <span class="muted">${text(field(entry, "type")) || t("节点")} · ${t(state)}</span></button>
  <button type="button" class="button delay" data-action="node-test" data-node="${name}"${attr("disabled", testDisabled)}>${t(delay)}</button>
</li>`;
  }
}

function batchResult(snapshot: unknown, name: string): { state: string; delayMs?: number } | undefined {
  const list = field(snapshot, "nodes");
  const node = Array.isArray(list) ? list.find((entry) => field(entry, "name") === name) : undefined;
  if (!node) return undefined;
  const delay = field(node, "delayMs");
  return { state: text(field(node, "state")), ...(typeof delay === "number" ? { delayMs: delay } : {}) };
}
