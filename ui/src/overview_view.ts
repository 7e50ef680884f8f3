// What the user sees of the running system: the top bar's status and controls, the sidebar's
// status line, the overview view, the status banner and the session-resume notice.

import { chain as routeChain, localNumber, outside, received, say, sayText } from "./i18n/sentence";
import { field, text, type Row } from "./fields";
import { bannerView, elapsedSeconds } from "./banner";
import { actionLabel, errorText } from "./errors";
import { html, Markup } from "./escape";
import { modeLabel, PHASE_LABELS, switchRequest, topBarRequest } from "./network_state";
import { leftToRight, tlsState } from "./node_details";
import type { Page } from "./page";
import { t } from "./shell";

function attr(name: string, on: boolean): Markup {
  return new Markup(on ? ` ${name}` : "");
}

// Characters of a profile's name the top bar keeps in view.
const NAME_KEPT = 4;

const ROUTING_LABELS: Record<string, string> = { global: "全局", direct: "直连", rule: "规则" };
const AI_GROUP = "🤖 OpenAI 自动灾备";
const HIDDEN_GROUPS = new Set(["GLOBAL", "COMPATIBLE", "PASS", AI_GROUP]);

export function activeProfileRecord(page: Page): Row | null {
  return (field(page.state.activeProfile, "profile") as Row | undefined) ?? null;
}

function numberOf(value: unknown): number {
  return typeof value === "number" ? value : 0;
}

export function resumeBusy(status: unknown): boolean {
  return ["pending", "restoring", "waiting_network"].includes(text(field(status, "phase")));
}

// The proxy groups as a name → group map, from the kernel's `{proxies: {...}}` or a list.
function groupsOf(value: unknown): Map<string, Row> {
  const groups = new Map<string, Row>();
  const source = field(value, "proxies") ?? value;
  if (Array.isArray(source)) {
    for (const group of source) if (typeof field(group, "name") === "string") groups.set(text(field(group, "name")), group as Row);
  } else if (source && typeof source === "object") {
    for (const [name, group] of Object.entries(source as Row)) groups.set(name, { name, ...(group as Row) });
  }
  return groups;
}

function members(group: Row | undefined): string[] {
  const all = field(group, "all");
  return Array.isArray(all) ? all.filter((name): name is string => typeof name === "string") : [];
}

// Follows `now` through nested groups to the outlet, at most 16 steps; null when there is no
// single outlet.
export function resolveOutlet(groups: Map<string, Row>, start: string): string[] | null {
  const chain = [start];
  let current = groups.get(start);
  for (let step = 0; step < 16; step++) {
    if (!current) return null;
    const type = text(field(current, "type"));
    if (type === "LoadBalance" || type === "Relay") return null;
    const now = text(field(current, "now"));
    if (!now || chain.includes(now)) return null;
    chain.push(now);
    const next = groups.get(now);
    if (!next || !members(next).length) return next || now === "DIRECT" || now.startsWith("REJECT") ? chain : null;
    current = next;
  }
  return null;
}

// Whole labels, one per source of the multiplier, so each translates as one sentence.
const MULTIPLIER_LABELS: Record<string, string> = {
  name: "流量倍率（名称识别）",
  manual: "流量倍率（手动覆盖）",
  unknown: "流量倍率（倍率未知）",
  conflict: "流量倍率（倍率冲突）",
  invalid: "流量倍率（倍率无效）",
};

function sameRoute(route: unknown, chain: string[]): boolean {
  return Array.isArray(route) && route.length === chain.length && route.every((hop, index) => hop === chain[index]);
}

// "443 / tcp · TLS" from the current node's details; "—" for what they do not say.
export function portAndTransport(details: Row | null): Markup | string {
  if (!details) return "—";
  const port = field(details, "port");
  const network = text(field(details, "network"));
  // The application names an undeclared or switched-off TLS in its own words, states of the page.
  const tls = tlsState(field(details, "tls"));
  return html`${typeof port === "number" ? String(port) : "—"} / ${network || "—"}${tls ? html` · ${tls}` : ""}`;
}

// The newest successful delay in a node's history.
function lastDelay(node: Row | undefined): string {
  const history = field(node, "history");
  const delays = (Array.isArray(history) ? history : []).map((entry) => field(entry, "delay")).filter((d): d is number => typeof d === "number" && d > 0);
  return delays.length ? `${delays[delays.length - 1]} ms` : "—";
}

export class OverviewView {
  private shownGroup = "";
  // The current node's details per group, with the route they were asked for.
  private readonly details = new Map<string, Row>();
  private readonly detailsAsked = new Map<string, string>();
  private detailsData: unknown = undefined;

  constructor(private readonly page: Page) {}

  private profileName(): string {
    return text(field(activeProfileRecord(this.page), "displayName"));
  }

  topBar(): string {
    const page = this.page;
    const network = page.network;
    const state = network.networkState();
    const c = network.controls();
    const info = page.state.appInfo;
    const platform = info ? `${text(field(info, "targetOs"))} · ${text(field(info, "targetArch"))}` : "检测平台中";
    const busy = network.busy;
    // Only a long profile name is cut short; its tooltip, like the others, says it whole (the
    // platform's with the core label, the state's with its message).
    const name = this.profileName();
    const mode = modeLabel(field(page.state.settings, "networkMode"));
    const lineTitle = [state.label, state.message].filter(Boolean).map((part) => page.translate(part)).join(" · ");
    // A long name keeps its first characters however narrow the bar: its box takes the name's own
    // direction, so that a cut falls at the name's end, not at its start, in any page direction.
    const nameClass = [...name].length > NAME_KEPT ? "top-profile-name keeps-start" : "top-profile-name";
    // Two groups that each stay whole: what is running (the profile, the core and its state) and
    // what can be done. In a long language the second goes to a row of its own, rather than
    // cutting the title, the state or the name.
    const refreshing = page.baseRefreshing;
    return html`<div class="top-identity" data-render-key="identity"><div class="top-profile" data-render-key="profile"><span class="${nameClass}"${name ? html` title="${name}" dir="auto" data-outside` : new Markup(' title="未选择订阅" data-i18n-title=""')}>${name ? outside(name) : t("未选择订阅")}</span><span class="chip" title="${mode}" data-i18n-title="">${t(mode)}</span></div>
<span class="top-label" data-render-key="core">${t("代理核心")}</span>
<span class="chip" id="platform-chip" data-render-key="platform" dir="auto" title="${sayText("代理核心：{ $p1 }", { p1: platform })}">${t(platform)}</span>
<span class="runtime-line" id="top-runtime-line" data-render-key="line" title="${lineTitle}" data-state="${state.state}"><span class="dot${state.active ? " lit" : ""}${busy ? " pulse" : ""}"></span><span class="runtime-label">${t(state.label)}</span></span></div>
<div class="top-controls" data-render-key="controls"><button type="button" class="button toggle" data-action="top-system-proxy" data-render-key="sp" aria-pressed="${state.systemProxyActive}"${attr("disabled", c.switchDisabled)}>${t("系统代理")}</button>
<button type="button" class="button toggle" data-action="top-tun" data-render-key="tun" aria-pressed="${state.tunActive}" title="${c.tunTooltip}" data-i18n-title=""${attr("disabled", c.tunDisabled)}>${t("TUN 模式")}</button>
${page.routeToggle ? new Markup(page.routeToggle()) : html`<button type="button" class="button toggle" data-action="top-route" data-render-key="route" aria-pressed="${field(field(page.state.proxyControl, "route"), "active") === true}"${attr("disabled", busy || !field(page.state.proxyControl, "route"))}>${t("路由")}</button>`}
<button type="button" class="button button-primary" id="start-button" data-action="start" data-render-key="start" title="使用上次保存的网络模式与选用配置启动" data-i18n-title=""${attr("disabled", !c.startEnabled)}>${t("启动")}</button>
<button type="button" class="button" id="stop-button" data-action="stop" data-render-key="stop"${attr("disabled", !c.stopEnabled)}>${t("停止")}</button>
<button type="button" id="global-refresh" class="button" data-action="top-refresh" data-render-key="refresh" aria-busy="${refreshing}"${attr("disabled", c.refreshDisabled || refreshing)}>${t(refreshing ? "正在刷新…" : "刷新")}</button></div>`.html;
  }

  sidebarStatus(): string {
    const state = this.page.network.networkState();
    return html`<span class="dot${state.active ? " lit" : ""}"></span><span title="${state.message}" data-i18n-title="">${t(state.label)}</span>`.html;
  }

  overview(): string {
    const page = this.page;
    const s = page.state;
    const network = page.network;
    const state = network.networkState();
    const c = network.controls();
    const runtime = s.runtime;
    const profile = activeProfileRecord(page);
    const summary = field(s.activeProfile, "summary");
    const routing = text(field(profile, "routingMode")) || "rule";
    const settings = s.settings;
    const mode = field(settings, "networkMode");
    const manualMode = field(s.manualOutbound, "mode") === "manual";
    const segmentsDisabled = !profile || !manualMode || field(s.manualOutbound, "legacySelection") === true || network.busy;
    const phase = text(field(runtime, "phase"));
    // What the last action left to say: a stop's notice of what it switched off, or its failure.
    const notice = text(field(s.proxyControl, "detail"));
    const segments = ["global", "rule", "direct"].map(
      (id) => html`<button type="button" class="segment" data-action="routing" data-mode="${id}" data-render-key="seg-${id}" aria-pressed="${routing === id}"${attr("disabled", segmentsDisabled)}>${t(ROUTING_LABELS[id]!)}</button>`,
    );
    const hint = profile
      ? html`${outside(this.profileName())} · <span>${t(modeLabel(mode))}</span> · <span>${t(ROUTING_LABELS[routing] ?? "规则")}</span>`
      : t("先创建并激活一个订阅，再使用网络控制中心。");
    const pick = s.appInfo && !profile
      ? html`<div class="card notice-card" data-render-key="pick"><h3>${t("先选用一个配置")}</h3><button type="button" class="button button-primary" data-nav="subscriptions">${t("订阅")}</button></div>`
      : "";
    return html`<h2 data-render-key="title">${t("概览")}</h2>
${pick}
<div class="card-grid" data-render-key="cards">
  <div class="card" id="runtime-card" data-render-key="runtime">
    <h3>${t(state.label)}</h3>
    <p class="muted">${state.message ? t(state.message) : text(field(runtime, "message")) ? received(text(field(runtime, "message"))) : t("等待运行时状态")}</p>
    ${notice && notice !== state.message ? html`<p class="notice" id="proxy-notice" data-render-key="notice">${t(notice)}</p>` : ""}
    <dl class="facts">
      <dt>${t("内核版本")}</dt><dd>${text(field(runtime, "version")) || t("未找到")}</dd>
      <dt>PID</dt><dd>${field(runtime, "pid") ?? "—"}</dd>
      <dt>${t("配置路径")}</dt><dd class="path">${outside(text(field(runtime, "configPath")) || "—")}</dd>
    </dl>
  </div>
  <div class="card" id="takeover-card" data-render-key="takeover">
    <h3>${t(modeLabel(mode))}</h3>
    <dl class="facts">
      <dt>${t("本地端点")}</dt><dd>127.0.0.1:${field(settings, "mixedPort") ?? "—"}</dd>
      <dt>${t("系统代理")}</dt><dd>${t(field(s.systemProxy, "active") === true ? "已接管" : "未接管")}</dd>
      <dt>${t("当前配置")}</dt><dd>${this.profileName() ? outside(this.profileName()) : t("未选择")}</dd>
    </dl>
  </div>
</div>
<div class="card control-centre" data-render-key="control">
  <div class="switches">
    <label class="switch"><input type="checkbox" data-action="switch" data-mode="system_proxy"${attr("checked", state.systemProxyActive)}${attr("disabled", c.switchDisabled)}> ${t("系统代理")}</label>
    <label class="switch" title="${c.tunTooltip}" data-i18n-title=""><input type="checkbox" data-action="switch" data-mode="tun"${attr("checked", state.tunActive)}${attr("disabled", c.tunDisabled)}> ${t("TUN 模式")}</label>
    <div class="segments" role="group">${segments}</div>
  </div>
  <p class="caption">${this.profileName() ? say("当前订阅：{ $p1 }", { p1: this.profileName() }) : t("当前订阅：未选择")}</p>
  <span class="pill" data-state="${state.state}">${t(state.label)}</span>
  <p class="hint">${hint}</p>
</div>
${this.nodesPanel(profile, routing)}
<div class="metrics" data-render-key="metrics">
  <div class="metric"><span>${t("配置")}</span><strong>${s.profiles.length}</strong></div>
  <div class="metric"><span>${t("节点")}</span><strong>${numberOf(field(summary, "nodeCount")) + numberOf(field(summary, "proxyProviderCount"))}</strong></div>
  <div class="metric"><span>${t("规则")}</span><strong>${numberOf(field(summary, "ruleCount")) + numberOf(field(summary, "ruleProviderCount"))}</strong></div>
  <div class="metric"><span>${t("核心")}</span><strong>${t(PHASE_LABELS[phase] ?? "—")}</strong></div>
</div>`.html;
  }

  private nodesPanel(profile: Row | null, routing: string): Markup {
    const page = this.page;
    let message = "";
    if (!page.network.kernelRunning) message = "核心未运行，没有当前生效的代理节点。";
    else if (!profile) message = "请先选用配置。";
    else if (routing === "direct") message = "当前为直连模式，不使用代理节点。切回规则或全局模式后可选点。";
    else if (!page.state.proxies) message = page.proxiesError || "正在读取节点信息…";
    if (message) return html`<div class="card nodes-panel" data-render-key="nodes"><h3>${t("当前节点")}</h3><p class="muted">${t(message)}</p></div>`;
    const groups = groupsOf(page.state.proxies!.groups);
    const ordinary = routing === "global"
      ? (members(groups.get("GLOBAL")).length ? ["GLOBAL"] : [])
      : [...groups.values()].filter((g) => members(g).length && !HIDDEN_GROUPS.has(text(field(g, "name")))).map((g) => text(field(g, "name")));
    const shown = ordinary.includes(this.shownGroup) ? this.shownGroup : ordinary[0] ?? "";
    const selector = ordinary.length >= 2
      ? html`<label>${t("查看普通策略组（仅切换展示）")} <select data-action="shown-group">${ordinary.map((name) => html`<option value="${name}"${attr("selected", name === shown)}>${name}</option>`)}</select></label>`
      : "";
    const cards = shown ? [this.groupCard(groups, shown, routing === "global" ? "全局代理" : "普通代理")] : [];
    const policy = field(profile, "openaiPolicy");
    if (routing === "rule" && field(page.state.manualOutbound, "mode") === "ai" && field(policy, "enabled") === true && groups.has(AI_GROUP)) {
      cards.push(this.groupCard(groups, AI_GROUP, "OpenAI 专用出口"));
    }
    return html`<div class="card nodes-panel" data-render-key="nodes"><h3>${t("当前节点")}</h3>${selector}${cards}</div>`;
  }

  // The details of the group's current node when they describe `chain`; asks once per route.
  private currentDetails(name: string, chain: string[] | null): Row | null {
    if (!chain) return null;
    // Each new reading of the groups asks again, so the delays stay those of the reading.
    const data = this.page.state.proxies?.groups;
    if (data !== this.detailsData) {
      this.detailsData = data;
      this.detailsAsked.clear();
    }
    const cached = this.details.get(name);
    if (cached && text(field(cached, "nodeName")) === chain[chain.length - 1] && sameRoute(field(cached, "routeChain"), chain)) return cached;
    const route = chain.join("\u0000");
    if (this.detailsAsked.get(name) !== route) {
      this.detailsAsked.set(name, route);
      void this.loadDetails(name);
    }
    return null;
  }

  private async loadDetails(name: string): Promise<void> {
    try {
      this.details.set(name, (await this.page.api.currentNodeDetails({ group: name })) as Row);
    } catch {
      this.details.delete(name);
    }
    this.page.render();
  }

  private groupCard(groups: Map<string, Row>, name: string, title: string): Markup {
    const chain = resolveOutlet(groups, name);
    const outlet = chain?.[chain.length - 1] ?? "";
    const group = groups.get(name);
    const node = groups.get(outlet);
    const details = this.currentDetails(name, chain);
    const metadata = field(node, "metadata");
    const multiplier = field(node, "trafficMultiplier") ?? field(metadata, "nameMultiplier");
    const multiplierLabel = MULTIPLIER_LABELS[text(field(metadata, "multiplierSource"))] ?? "流量倍率（倍率未知）";
    const provider = text(field(details, "providerName")) || text(field(node, "provider"));
    const delay = field(details, "lastDelayMs");
    let status = "尚无有效检测";
    if (outlet === "DIRECT") status = "直连出口";
    else if (outlet.startsWith("REJECT")) status = "阻断出口";
    else if (outlet) {
      const history = field(groups.get(outlet), "history");
      const last = Array.isArray(history) ? history[history.length - 1] : undefined;
      const delay = field(last, "delay");
      if (typeof delay === "number") status = delay > 0 ? "最近探测可达（非模型验证）" : "最近探测失败";
    }
    const manual = ["Selector", "Fallback", "URLTest"].includes(text(field(group, "type")));
    return html`<div class="node-card" data-render-key="group-${name}">
  <h4>${t(title)}</h4>
  <p class="route-chain">${chain ? routeChain(chain) : t("无法确定单一出口")}</p>
  <p class="muted">${t(status)}</p>
  <dl class="facts">
    <dt>${t("策略组")}</dt><dd>${outside(name)}</dd>
    <dt>${t("协议")}</dt><dd>${text(field(details, "nodeType")) || text(field(node, "type")) || "—"}</dd>
    <dt>${t("最近有效延迟")}</dt><dd>${typeof delay === "number" ? `${delay} ms` : lastDelay(node)}</dd>
    <dt>${t("服务器（脱敏）")}</dt><dd class="masked-server">${text(field(details, "maskedServer")) ? leftToRight(text(field(details, "maskedServer"))) : "—"}</dd>
    <dt>${t("端口 / 传输")}</dt><dd class="port-transport">${portAndTransport(details)}</dd>
    <dt>${t("来源")}</dt><dd>${provider ? outside(provider) : t(details || outlet ? "本地配置" : "待查询")}</dd>
    <dt>${t("地区资格")}</dt><dd class="region">${t(text(field(metadata, "regionReason")) || "地区待确认")}</dd>
    <dt>${t(multiplierLabel)}</dt><dd class="multiplier">${typeof multiplier === "number" ? `${localNumber(multiplier)}×` : t("未知")}</dd>
  </dl>
  <button type="button" class="button" data-action="open-group" data-group="${name}">${t(manual ? "切换节点" : "查看策略组")}</button>
  <button type="button" class="button" data-action="node-details" data-group="${name}"${attr("disabled", !chain)}${chain ? "" : new Markup(' title="当前无法确定单一节点，请查看策略组" data-i18n-title=""')}>${t("查看完整详情")}</button>
</div>`;
  }

  banner(now: number): { hidden: boolean; markup: string; tone: string } {
    const view = bannerView(this.page.network.banner);
    if (!view) return { hidden: true, markup: "", tone: "" };
    const details = view.details || view.checks.length
      ? html`${view.details ? html`<p>${t(view.details)}</p>` : ""}${view.checks.map((check) => html`<div class="check"><strong>${check.name} · ${t(check.verdict)} · ${check.latency}</strong><br>${t(check.detail)}</div>`)}`
      : html`<p>${t("当前没有更多诊断信息。")}</p>`;
    const elapsed = view.busy ? html`<span class="elapsed" data-render-key="elapsed">${say("已等待 { $p1 } 秒", { p1: elapsedSeconds(this.page.network.banner, now) })}</span>` : "";
    return {
      hidden: false,
      tone: view.tone,
      markup: html`<div class="banner-body" data-render-key="body"><strong class="banner-title">${t(view.title)}</strong><p class="banner-description">${t(view.description)}</p>${elapsed}</div>
${view.action ? html`<button type="button" class="button" data-action="banner-action" data-banner-action="${view.action}" data-render-key="action"${attr("disabled", this.page.network.busy)}>${t(actionLabel(view.action))}</button>` : ""}
<details class="banner-details" data-render-key="details"><summary>${t("技术详情")}</summary>${details}<button type="button" class="button" data-nav="diagnostics">${t("查看诊断")}</button></details>`.html,
    };
  }

  resumeNotice(): { hidden: boolean; markup: string } {
    const status = this.page.state.sessionResume;
    const phase = text(field(status, "phase"));
    const busy = resumeBusy(status);
    if (!busy && phase !== "paused") return { hidden: true, markup: "" };
    const unexpected = field(status, "unexpectedExit") === true;
    let title = "正在恢复上次运行状态";
    if (unexpected) title = phase === "paused" ? "意外退出后未恢复" : "正在恢复代理";
    else if (phase === "paused") title = "上次运行状态暂未恢复";
    else if (phase === "waiting_network") title = "等待网络恢复";
    return { hidden: false, markup: html`<strong>${t(title)}</strong><p>${text(field(status, "message")) ? received(text(field(status, "message"))) : t("尚未读取恢复状态。")}</p>`.html };
  }

  // Clicks and changes inside the top bar, the overview and the banner.
  async act(element: HTMLElement): Promise<void> {
    const page = this.page;
    const network = page.network;
    const action = element.dataset.action;
    const hasBasics = () => !!page.state.settings && !!activeProfileRecord(page);
    switch (action) {
      case "start":
        return network.action({ action: "start" });
      case "stop":
        return network.action({ action: "stop" });
      case "top-refresh":
        return network.action({ action: "refresh" });
      case "top-system-proxy":
      case "top-tun":
        if (!hasBasics()) return;
        return network.action(topBarRequest(action === "top-tun" ? "tun" : "system_proxy", network.networkState()));
      case "switch": {
        const input = element as HTMLInputElement;
        return network.action(switchRequest(element.dataset.mode === "tun" ? "tun" : "system_proxy", input.checked));
      }
      case "routing":
        return this.setRouting(element.dataset.mode ?? "rule");
      case "banner-action": {
        const wanted = element.dataset.bannerAction ?? "details";
        if (wanted !== "details") return network.bannerAction(wanted);
        const panel = element.ownerDocument.querySelector<HTMLDetailsElement>("#connection-feedback .banner-details");
        if (panel) panel.open = true;
        return;
      }
      case "shown-group":
        this.shownGroup = (element as HTMLSelectElement).value;
        page.render();
        return page.refreshProxies(true);
      case "open-group":
        page.navigate(element.dataset.group === AI_GROUP ? "proxies" : "manual");
        return;
      default:
        return;
    }
  }

  private async setRouting(mode: string): Promise<void> {
    const page = this.page;
    const profile = activeProfileRecord(page);
    if (!profile) {
      page.toast("请先创建并激活订阅", "error");
      page.navigate("profiles");
      return;
    }
    const success = { global: "已切换为全局代理", direct: "已切换为直连" }[mode] ?? "已切换为规则模式";
    page.flags.add("profile");
    try {
      // The reply is the profile's details record.
      const details = (await page.api.setProfileRoutingMode({ profileId: field(profile, "id"), mode })) as Row;
      page.state.activeProfile = details;
      if (field(field(page.state.selectedProfile, "profile"), "id") === field(field(details, "profile"), "id")) {
        page.state.selectedProfile = details;
      }
      page.toast(success, "success");
    } catch (error) {
      page.toast(errorText(error), "error");
    } finally {
      page.flags.delete("profile");
      // A refresh that began during the change would hand back the old mode.
      page.bumpGeneration();
      page.render();
    }
    await page.baseRefresh().catch(() => undefined);
  }
}
