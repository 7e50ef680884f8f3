// The AI proxy view: the generated OpenAI failover policy of the active profile, its task, health
// check, recommendations, the manual choice within the AI group and the cost panel.

import { html, Markup } from "./escape";
import { Fixed, isolated, localNumber, outside, say } from "./i18n/sentence";
import { field, text, type Row } from "./fields";
import { localTime, pageLocale } from "./local_time";
import { attr } from "./manual_view";
import type { NodeActions } from "./node_actions";
import {
  AI_GROUP,
  aiApplied,
  aiNodeRefusal,
  CHECK_LABELS,
  currentChoice,
  knownMultiplier,
  manualText,
  membersOf,
  modeInEffect,
  parseMultiplier,
  pausedPin,
  PHASE_LABELS,
  progressPercent,
  recommendations,
  selectionCounts,
  streamNote,
  testRunning,
  testSummary,
  type Recommendation,
} from "./node_model";
import type { Page } from "./page";
import { t, tList } from "./shell";

const SOURCE_LABELS: Record<string, string> = { manual: "手动倍率", name: "名称识别", unknown: "倍率未知" };

// A time in the page's language (not the browser's).
function formatTime(value: unknown): string {
  return localTime(value, pageLocale()) ?? "—";
}

export class ProxiesView {
  // A press inside the card is in progress: the card keeps its last markup until it ends.
  held = false;
  private lastCard = "";
  costOpen = false;
  costSearch = "";
  // The cost form's values as edited, kept across renders.
  costMode: "quality" | "value" | "" = "";
  costMax: string | null = null;
  costAllowUnknown: boolean | null = null;
  readonly costEdits = new Map<string, string>();

  constructor(
    private readonly page: Page,
    private readonly nodes: NodeActions,
  ) {}

  private policy(): Row | null {
    return (field(this.nodes.profile(), "openaiPolicy") as Row | undefined) ?? null;
  }

  private taskOfThisProfile(): boolean {
    const task = this.page.state.openAiTask;
    return field(task, "running") === true && field(task, "profileId") === field(this.nodes.profile(), "id");
  }

  markup(): string {
    const enabled = modeInEffect(this.page.state.manualOutbound, "ai");
    const notice = enabled
      ? ""
      : html`<div class="card notice-card" id="ai-paused-notice" data-render-key="notice"><p>${t("自选节点正在生效，AI 策略已暂停。二者只能启用一个；Codex 路由接入保持独立。")}</p><button type="button" class="button button-primary" data-action="node-mode" data-mode="ai" id="use-ai"${attr("disabled", this.nodes.modeSwitching)}>${t("使用 AI 代理")}</button></div>`;
    return html`<h2 data-render-key="title">${t("AI 代理")}</h2>
${notice}
<fieldset class="node-controls" data-render-key="controls"${attr("disabled", !enabled)}>
${new Markup(this.heldCard())}
${this.costPanel()}
</fieldset>`.html;
  }

  private heldCard(): string {
    if (!this.held || !this.lastCard) this.lastCard = this.card();
    return this.lastCard;
  }

  card(): string {
    const profile = this.nodes.profile();
    if (!profile) {
      return html`<div class="card" id="openai-policy-card" data-render-key="card"><h3>${t("OpenAI 自动灾备")}</h3><p class="muted">${t("激活一个包含显式节点的订阅后即可生成。")}</p></div>`.html;
    }
    const page = this.page;
    const s = page.state;
    const policy = this.policy();
    const hasPolicy = field(policy, "enabled") === true;
    const version = typeof field(policy, "benchmarkVersion") === "number" ? (field(policy, "benchmarkVersion") as number) : 0;
    const task = s.openAiTask;
    const ownTask = this.taskOfThisProfile();
    const otherTask = field(task, "running") === true && !ownTask;
    const entries = this.nodes.groups();
    const group = entries.get(AI_GROUP);
    const selected = field(policy, "selectedNodes");
    const selectedCount = Array.isArray(selected) ? selected.length : 0;
    // The phase is the page's own word; counts and the other subscription's name are not.
    let line: Markup;
    if (ownTask) {
      const total = field(task, "total");
      line = html`${t(PHASE_LABELS[text(field(task, "phase"))] ?? "")} ${String(field(task, "completed") ?? 0)}/${typeof total === "number" ? String(total) : "—"}`;
    } else if (otherTask) {
      const other = s.profiles.find((p) => field(p, "id") === field(task, "profileId"));
      line = say("{ $p1 } 正在生成 OpenAI 容灾", { p1: text(field(other, "displayName")) });
    } else if (hasPolicy) {
      const healthy = Number(field(policy, "healthyCount") ?? 0);
      const candidates = Number(field(policy, "candidateCount") ?? 0);
      line = selectedCount === 1
        ? say("1 个候选节点 · 暂无备用 · { $p1 }/{ $p2 } 个候选通过", { p1: healthy, p2: candidates })
        : say("{ $p1 } 个候选节点 · { $p2 }/{ $p3 } 个候选通过", { p1: selectedCount, p2: healthy, p3: candidates });
    } else line = t("尚未创建托管策略");

    const generate = ownTask
      ? html`<button type="button" class="button" data-action="ai-stop">${t("停止检测")}</button>`
      : html`<button type="button" class="button button-primary" data-action="ai-generate"${attr("disabled", otherTask)}>${t(otherTask ? "其他订阅生成中" : hasPolicy ? "重新筛选节点" : "生成 AI 策略")}</button>`;
    const ai = this.nodes.aiTest;
    const healthLabel = this.nodes.healthBusy ? (this.nodes.healthBusy === "正在开始健康检查…" ? "正在启动检查…" : "正在取消检查…") : testRunning(ai) ? "健康检查中…" : "立即健康检查";
    const health = html`<button type="button" class="button" data-action="ai-health"${attr("disabled", !this.nodes.aiContext() || !!this.nodes.healthBusy || testRunning(ai))}>${t(healthLabel)}</button>`;
    const details = html`<button type="button" class="button" data-action="node-details" data-group="${AI_GROUP}"${attr("disabled", !hasPolicy || !page.kernelRunning)}>${t("节点详情")}</button>`;
    const disable = hasPolicy && field(task, "running") !== true ? html`<button type="button" class="button" data-action="ai-disable">${t("停用")}</button>` : "";

    const pinned = pausedPin(group);
    let pause: Markup | string = "";
    if (pinned) {
      pause = html`<div class="pause-notice" data-render-key="pause"><strong>${t("OpenAI 新连接已暂停")}</strong><p>${say("你固定的「{ $p1 }」已不符合本组的使用条件。为保留你的选择，Quorvine 没有更换出口。", { p1: pinned })}</p>
<button type="button" class="button" data-action="ai-pick-other">${t("选择其他节点")}</button> <button type="button" class="button" data-action="node-clear" data-group="${AI_GROUP}"${attr("disabled", !!this.nodes.pending)}>${t("恢复自动")}</button></div>`;
    } else if (text(field(group, "type")) === "Selector" && text(field(group, "now")) === "REJECT" && !text(field(group, "manualNode"))) {
      pause = html`<p class="note">${t("自动选点已开启，正在等待可用节点。")}</p>`;
    }
    const progress = ownTask
      ? html`<div class="progress"><span style="width: ${progressPercent(field(task, "completed"), field(task, "total"))}%"></span></div><p class="muted">${t(text(field(task, "message")))}</p>`
      : "";
    const ranking = field(s.proxies?.groups, "openaiRanking");
    const live = field(ranking, "running") === true && field(ranking, "profileId") === field(profile, "id") && field(ranking, "revisionId") === field(profile, "activeRevisionId");
    const taskOfProfile = field(task, "profileId") === field(profile, "id");
    const recs = recommendations(policy, group, ranking, field(profile, "id"), field(profile, "activeRevisionId"));
    return html`<div class="card" id="openai-policy-card" data-render-key="card">
  <h3>${t("OpenAI 自动灾备")} <span class="tag">${t("托管策略")}</span></h3>
  <p class="policy-line">${line}</p>
  <div class="buttons">${generate}${health}${details}${disable}</div>
  ${pause}
  ${version >= 2 && hasPolicy ? html`<p class="note">${t("完整筛选后，自动模式使用排名第一的合格节点；手动固定的选择保持不变。")}</p>` : ""}
  ${progress}
  <p class="note">${t("至少 1 个合格节点即可使用，最多保留 10 个优选节点。单节点时无备用出口，2 个及以上支持自动故障切换。")}</p>
  ${this.healthResults()}
  ${taskOfProfile && field(task, "diagnostics") ? html`<p class="muted counts">${selectionCounts(field(task, "diagnostics"))}</p>` : ""}
  ${this.nodes.routing() !== "rule" ? html`<p class="warning">${t("当前为全局或直连模式，AI 专用分流规则暂不参与。需要 AI 分流时，请先在「自选节点」选择规则模式，再切回 AI 代理。")}</p>` : ""}
  ${taskOfProfile && field(task, "phase") === "failed" && text(field(task, "error")) ? html`<p class="warning">${t(text(field(task, "error")))}</p>` : ""}
  ${live && field(ranking, "commonFailure") ? html`<p class="warning">${t("多个出口同时探测失败，等待复查。")}</p>` : ""}
  ${version >= 2 ? this.recommendationList(recs, entries, group) : html`<p class="muted">${t("重新筛选节点后可查看推荐顺序。")}</p>`}
  ${group && hasPolicy ? this.choiceForm(group, entries, recs.length ? recs : membersOf(group).filter((m) => Array.isArray(selected) && selected.some((n) => field(n, "name") === m)).map((name) => ({ name, rank: null }))) : html`<p class="muted">${t("生成灾备并启动核心后，可手动选择候选节点。不需要 OpenAI 灾备时，请在「自选节点」页切换为普通策略组选点。")}</p>`}
  ${this.facts(policy, group, recs, version)}
</div>`.html;
  }

  private healthResults(): Markup | string {
    const nodes = this.nodes;
    const snapshot = nodes.aiTest;
    if (!snapshot && !nodes.healthStatus) return "";
    const list = field(snapshot, "nodes");
    const rows = Array.isArray(list) ? list : [];
    const running = testRunning(snapshot);
    const done = rows.filter((node) => !["pending", "testing"].includes(text(field(node, "state")))).length;
    const when = running
      ? `本次开始 ${formatTime(field(snapshot, "startedAt"))}`
      : `上次检查完成 ${formatTime(field(snapshot, "finishedAt"))}`;
    return html`<div class="health" data-render-key="health">
  <p class="muted" data-i18n-live>${nodes.healthStatus || testSummary(snapshot)}</p>
  ${snapshot ? html`<p class="muted">${say("{ $p1 } · 基础连通性检测，不代表账号登录或模型请求已验证。", { p1: t(when) })}</p>` : ""}
  ${running ? html`<div class="progress"><span style="width: ${progressPercent(done, rows.length)}%"></span></div><button type="button" class="button" data-action="ai-health-cancel"${attr("disabled", !!nodes.healthBusy)}>${t(nodes.healthBusy ? "正在取消…" : "取消检查")}</button>` : ""}
  ${snapshot ? html`<details><summary>${say("节点检查结果 · { $p1 }/{ $p2 }", { p1: done, p2: rows.length })}</summary><ul>${rows.map((node) => {
    const delay = field(node, "delayMs");
    return html`<li>${text(field(node, "name"))} · ${t(CHECK_LABELS[text(field(node, "state"))] ?? "暂未测得")}${typeof delay === "number" ? ` · ${delay} ms` : ""}</li>`;
  })}</ul></details>` : ""}
</div>`;
  }

  private recommendationList(recs: Recommendation[], entries: Map<string, Row>, group: Row | undefined): Markup {
    const now = text(field(group, "now"));
    const items = recs.map((rec) => {
      const notes: string[] = [];
      if (rec.name === now) notes.push("当前使用");
      if (rec.cooling) notes.push("冷却中 · 暂停自动选点");
      else if (!rec.eligible) notes.push("暂不参与自动选点");
      notes.push(streamNote(rec.streamSamples));
      notes.push(`连通性样本 ${rec.connectionSamples} 次`);
      const multiplier = knownMultiplier(entries.get(rec.name));
      const score = rec.score === null ? t("评分待更新") : say("{ $p1 } 分", { p1: new Fixed(rec.score, 1) });
      return html`<li class="recommendation"><span class="rank">${rec.rank === null ? "—" : rec.rank}</span> <strong>${outside(rec.name)}</strong> <span class="muted">${tList(notes)}</span> <span>${multiplier === null ? t("倍率未知") : `${localNumber(multiplier)}×`} · ${score}</span></li>`;
    });
    return html`<ol class="recommendations" data-render-key="recs">${items}</ol>`;
  }

  // The choice form of the AI group.
  private choiceForm(group: Row, entries: Map<string, Row>, ranked: { name: string; rank: number | null }[]): Markup {
    const candidates = ranked.map((entry) => entry.name);
    const nodes = this.nodes;
    const pending = nodes.pending?.group === AI_GROUP ? nodes.pending : null;
    const current = currentChoice(group);
    const selected = (pending && pending.node) || nodes.draftNode() || current;
    const refusal = (name: string) => aiNodeRefusal(group, entries.get(name), name);
    const valid = !!selected && candidates.includes(selected) && !refusal(selected);
    const type = text(field(group, "type"));
    const manual = text(field(group, "manualNode"));
    let modeLine = "自动选择";
    if (manual) modeLine = "手动固定 · 自动切换已暂停";
    else if (type === "Selector") modeLine = "自动 · 稳定优先";
    else if (text(field(group, "fixed"))) modeLine = "手动优先 · 失效时由核心回退";
    const options = ranked.map(({ name, rank }) => {
      const entry = entries.get(name);
      const multiplier = knownMultiplier(entry);
      const reason = refusal(name);
      // The name is outside data, isolated; the page's words after it are translated piece by piece.
      const label = html`${rank ? `${rank}. ` : ""}${isolated(name)}${multiplier === null ? t(" · 倍率未知") : ` · ${localNumber(multiplier)}×`}${field(entry, "cooldownSeconds") ? t(" · 冷却中") : ""}${reason ? html` · ${t(reason)}` : ""}`;
      return html`<option value="${name}"${attr("selected", name === selected)}${attr("disabled", !!reason)}>${label}</option>`;
    });
    const applied = aiApplied(group, selected);
    const busy = !!nodes.pending;
    const applyLabel = pending && pending.node ? "正在应用节点…" : applied ? "已应用" : "应用节点";
    const pinned = !!pausedPin(group);
    const fixedChoice = (type === "Fallback" || type === "URLTest") && !!text(field(group, "fixed"));
    const restore = !pinned && ((pending && pending.node === null) || manual || fixedChoice)
      ? html`<button type="button" class="button" data-action="node-clear" data-group="${AI_GROUP}"${attr("disabled", busy)}>${t(pending && pending.node === null ? "正在恢复自动…" : "恢复自动")}</button>`
      : "";
    let help: Markup | "" = "";
    if (!candidates.length) help = t("暂无可手动选用的节点。");
    else if (!valid) help = tList(["请先选择一个可用节点。", ...(selected && refusal(selected) ? [refusal(selected)] : [])], "");
    const lost = manual && !candidates.includes(manual) ? "原手动节点已不在候选中，请重新选择或恢复自动；不会静默恢复自动。" : "";
    return html`<div class="choice-form" data-render-key="choice">
  <p class="muted">${t(modeLine)}</p>
  <select id="ai-node-select" data-action="ai-draft">${valid ? "" : html`<option value="" disabled selected>${t("请选择节点")}</option>`}${options}</select>
  <button type="button" class="button button-primary" data-action="ai-apply"${attr("disabled", busy || applied || !valid)}>${t(applyLabel)}</button>
  ${restore}
  ${help ? html`<p class="note">${help}</p>` : ""}
  ${lost ? html`<p class="warning">${t(lost)}</p>` : ""}
</div>`;
  }

  private facts(policy: Row | null, group: Row | undefined, recs: Recommendation[], version: number): Markup {
    const now = text(field(group, "now"));
    const selected = field(policy, "selectedNodes");
    const first = recs.find((r) => r.rank !== null)?.name || (Array.isArray(selected) ? text(field(selected[0], "name")) : "") || "—";
    const count = Array.isArray(selected) ? selected.length : 0;
    let strategy = version >= 2 ? "按推荐顺序接替 · 健康节点保持" : "基础 Fallback · 可能自动回切";
    if (text(field(group, "manualNode"))) strategy = "手动固定 · 暂停自动切换";
    else if (text(field(group, "fixed"))) strategy = "手动优先 · 失效后由核心回退";
    else if (count === 1) strategy = "单节点 · 暂无备用";
    const footer = [
      version >= 2
        ? "评分权重为模型流完成率 45%、连通性 25%、流量倍率 20%、延迟与波动 10%。缺少可归因的模型流样本时，按现有证据暂定推荐。"
        : "基础探测仅验证接口可达。",
      "AI 自动选点通过当前订阅的规则模式生效。切换只影响后续命中此组的新连接，不会断开已有会话。域名路由或本地规则可能优先。",
    ];
    return html`<dl class="facts" data-render-key="facts">
  <dt>${t(now ? "当前节点" : "候选首选")}</dt><dd>${outside(now || first)}</dd>
  <dt>${t("自动维护")}</dt><dd>${t(field(policy, "autoMaintain") === true ? "订阅更新后执行" : "仅手动执行")}</dd>
  <dt>${t("上次筛选")}</dt><dd>${formatTime(field(policy, "lastBenchmarkedAt"))}</dd>
  <dt>${t("故障策略")}</dt><dd>${t(strategy)}</dd>
</dl>
<p class="note">${tList(footer, " ")}</p>`;
  }

  // ---- the cost panel ----

  private formFor: Row | null = null;

  private costPanel(): Markup {
    const nodes = this.nodes;
    const record = nodes.costRecord;
    if (record !== this.formFor) {
      this.formFor = record;
      this.resetCostForm();
    }
    const mode = this.costMode || (text(field(record, "mode")) as "quality" | "value") || "quality";
    const max = this.costMax ?? (typeof field(record, "maxMultiplier") === "number" ? String(field(record, "maxMultiplier")) : "");
    const caption = mode === "value" ? "性价比优先" : max ? "配置节点流量倍率" : "不限倍率";
    let body: Markup;
    if (!nodes.profile()) body = html`<p class="muted">${t("请先选用配置。")}</p>`;
    else if (!record) {
      body = nodes.costError
        ? html`<p class="warning">${t(nodes.costError)}</p><button type="button" class="button" data-action="cost-reload">${t("重试")}</button>`
        : html`<p class="muted">${t(nodes.costLoading ? "正在读取…" : nodes.costStatus)}</p>`;
    } else body = this.costForm(record, mode, max);
    return html`<details class="card cost-panel" id="cost-panel" data-render-key="cost"${attr("open", this.costOpen)}>
  <summary data-action="cost-toggle">${t("成本与性价比")} <span class="tag">${t(caption)}</span></summary>
  ${body}
</details>`;
  }

  private costForm(record: Row, mode: string, max: string): Markup {
    const nodes = this.nodes;
    const listed = field(record, "nodes");
    const all = Array.isArray(listed) ? (listed as Row[]) : [];
    const needle = this.costSearch.trim().toLowerCase();
    const rows = all.filter((node) => !needle || text(field(node, "name")).toLowerCase().includes(needle));
    const eligible = all.filter((node) => field(field(node, "metadata"), "eligible") === true).length;
    const allow = this.costAllowUnknown ?? field(record, "allowUnknown") === true;
    const disabled = nodes.costSaving;
    const rowMarkup = rows.map((node) => {
      const name = text(field(node, "name"));
      const metadata = field(node, "metadata");
      const derived = field(node, "multiplier");
      const value = this.costEdits.get(name) ?? manualText(node);
      const invalid = !parseMultiplier(value).ok;
      const nameMultiplier = field(metadata, "nameMultiplier");
      const source = text(field(metadata, "multiplierSource"));
      // A multiplier read from the name is a number, the other hint a text of the page.
      const hint = typeof nameMultiplier === "number"
        ? html` placeholder="${String(nameMultiplier)}"`
        : new Markup(' placeholder="自动 / 未知" data-i18n-placeholder=""');
      return html`<tr data-render-key="c-${name}"><td>${outside(name)}</td><td>${t(text(field(metadata, "regionReason")) || "地区待确认")}</td><td>${t(SOURCE_LABELS[source] ?? source)}${typeof derived === "number" ? html` <span class="derived">${localNumber(derived)}×</span>` : ""}</td>
<td><input class="cost-multiplier" data-node="${name}" inputmode="decimal" value="${value}"${hint}${invalid ? new Markup(' aria-invalid="true"') : ""}></td></tr>`;
    });
    return html`<form id="cost-form" class="cost-form"${attr("inert", disabled)}>
  <label>${t("自动选点预算")} <select id="cost-mode"><option value="quality"${attr("selected", mode === "quality")}>${t("不限倍率")}</option><option value="value"${attr("selected", mode === "value")}>${t("性价比优先")}</option></select></label>
  <label>${t("倍率上限（仅性价比模式）")} <input id="cost-max" inputmode="decimal" value="${max}" placeholder="不限制" data-i18n-placeholder=""${attr("disabled", mode !== "value")}></label>
  <label class="check"><input type="checkbox" id="cost-allow-unknown"${attr("checked", allow)}> ${t("允许未知倍率兜底（不能保证费用上限）")}</label>
  <label>${t("搜索节点")} <input type="search" id="cost-search" value="${this.costSearch}"></label>
  <p class="muted">${say("地区筛选：{ $p1 } 个名称符合 · { $p2 } 个排除。未知或冲突地区待确认；名称不是实际出口证明。", { p1: eligible, p2: all.length - eligible })}</p>
  ${all.length ? html`<table class="cost-table"><tbody>${rowMarkup}</tbody></table>` : html`<p class="muted">${t("没有可定价的显式节点；Provider 动态节点暂不支持 OpenAI 筛选。")}</p>`}
  <p class="dialog-status" id="cost-status" data-i18n-live>${nodes.costStatus}</p>
  <div class="buttons"><button type="button" class="button button-primary" data-action="cost-save"${attr("disabled", disabled)}>${t("保存成本策略")}</button><button type="button" class="button" data-action="cost-reload"${attr("disabled", disabled)}>${t("重新读取")}</button></div>
</form>`;
  }

  // The form as edited.
  costFormValues() {
    const record = this.nodes.costRecord;
    return {
      mode: (this.costMode || (text(field(record, "mode")) as "quality" | "value") || "quality") as "quality" | "value",
      maxMultiplier: this.costMax ?? (typeof field(record, "maxMultiplier") === "number" ? String(field(record, "maxMultiplier")) : ""),
      allowUnknown: this.costAllowUnknown ?? field(record, "allowUnknown") === true,
      multipliers: new Map(this.costEdits),
    };
  }

  // A loaded record starts the form afresh.
  resetCostForm(): void {
    this.costMode = "";
    this.costMax = null;
    this.costAllowUnknown = null;
    this.costEdits.clear();
  }
}
