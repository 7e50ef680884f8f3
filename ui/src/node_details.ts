// The node-details modal: the current node of a group, its chain, transport and recent delays.

import { errorText } from "./errors";
import { escapeHtml, html, Markup } from "./escape";
import { field, text, type Row } from "./fields";
import { localTime, pageLocale } from "./local_time";
import { AI_GROUP } from "./node_model";
import type { NodeActions } from "./node_actions";
import type { Page } from "./page";
import { t, tKeyed } from "./shell";
import { outside, say } from "./i18n/sentence";

// The application's words for a node's setting that is off, and for one its configuration does
// not give; "关闭" is also the close button's verb, so the state has a key of its own.
const OFF = "关闭";
const UNDECLARED = "未声明";
export const OFF_KEY = "ui-state-off";
// The proxy provider a node comes from: a word the Chinese page keeps in English, which other
// languages say in their own words, so it is asked for by its key.
const PROVIDER_KEY = "ui-472590ae974d4c";

export function offState(): Markup {
  return tKeyed(OFF_KEY, OFF);
}

// The TLS the application reports ("TLS", "Reality", or its own words for off and undeclared);
// null when it reports none.
export function tlsState(value: unknown): Markup | null {
  if (value === OFF || value === false) return offState();
  if (value === UNDECLARED) return t(UNDECLARED);
  if (value === true) return new Markup("TLS");
  return typeof value === "string" && value ? new Markup(escapeHtml(value)) : null;
}

// An address, masked or not, or a time, read left to right whatever the page's direction.
export function leftToRight(value: string): Markup {
  return new Markup(`<bdi dir="ltr" data-outside>${escapeHtml(value)}</bdi>`);
}

// A part of a line of parts, isolated so that the line's separators follow the page's direction.
function part(value: Markup | string): Markup {
  return html`<bdi>${value}</bdi>`;
}

export interface DelayBar {
  delay: number;
  height: number;
  opacity: number;
}

// The last five positive delays as bars: 18 px plus up to 16 px by relative delay; opacity rising.
export function delayBars(history: unknown): DelayBar[] {
  const list = Array.isArray(history) ? history : [];
  const delays = list.map((entry) => field(entry, "delayMs")).filter((d): d is number => typeof d === "number" && d > 0).slice(-5);
  const most = Math.max(...delays, 1);
  return delays.map((delay, index) => ({ delay, height: 18 + Math.round((delay / most) * 16), opacity: Math.min(1, 0.65 + 0.07 * index) }));
}

function mark(name: string): string {
  return [...name.replace(/\s+/g, "")].slice(0, 2).join("").toUpperCase() || "—";
}

// A probe's time (RFC 3339) as a date and time of the user's locale, isolated; the text as it
// came when it reads as no time.
export function probeTime(value: string, locale: string): Markup {
  const shown = localTime(value, locale);
  return shown === null ? leftToRight(value) : new Markup(`<bdi data-outside>${escapeHtml(shown)}</bdi>`);
}

export function detailsMarkup(details: Row, locale = "zh-Hans"): string {
  const name = text(field(details, "nodeName"));
  const alive = field(details, "alive");
  const delay = field(details, "lastDelayMs");
  const history = field(details, "history");
  const list = Array.isArray(history) ? history : [];
  const lastTime = list.length ? text(field(list[list.length - 1], "time")) : "";
  const tls = field(details, "tls");
  const udp = field(details, "udp");
  const chain = field(details, "routeChain");
  const hops = (Array.isArray(chain) ? chain : []).map((hop) => String(hop));
  const bars = delayBars(history);
  const average = bars.length ? Math.round(bars.reduce((sum, bar) => sum + bar.delay, 0) / bars.length) : 0;
  const server = text(field(details, "maskedServer"));
  const provider = text(field(details, "providerName"));
  const network = text(field(details, "network"));
  const nodeType = text(field(details, "nodeType"));
  // In the protocol line an explicit "off" reads as no TLS.
  const protocolTls = tls === OFF || tls === false ? t("无 TLS") : tlsState(tls) ?? t("无 TLS");
  const probe = t(alive === true ? "最近探测可达" : alive === false ? "最近探测失败" : "尚未验证");
  // Each name of the route isolated on its own, the page's separator between them: the mark is
  // mirrored in a right-to-left page.
  const route = hops.map((hop, index) => html`${index ? html` <i>›</i> ` : ""}${outside(hop)}`);
  return html`<div class="modal node-details" role="dialog" aria-modal="true" aria-labelledby="node-details-title">
  <div class="node-mark" aria-hidden="true" data-outside>${mark(name)}</div>
  <h2 id="node-details-title">${t("当前节点信息")}</h2>
  <p class="muted">${say("{ $p1 } · 当前生效链路", { p1: text(field(details, "group")) })}</p>
  <dl class="facts">
    <dt>${t("状态")}</dt><dd>${probe}</dd>
    <dt>${t("延迟")}</dt><dd>${typeof delay === "number" && delay > 0 ? `${delay} ms` : "—"}</dd>
    <dt>${t("协议")}</dt><dd>${part(nodeType ? outside(nodeType) : "—")} · ${part(protocolTls)}</dd>
    <dt>${t("最近检测")}</dt><dd>${lastTime ? probeTime(lastTime, locale) : t("暂无")}</dd>
  </dl>
  <p class="chain">${route}</p>
  <dl class="facts">
    <dt>${t("节点名称")}</dt><dd>${outside(name)}</dd>
    <dt>${t("传输网络")}</dt><dd>${network ? outside(network.toUpperCase()) : t(UNDECLARED)}</dd>
    <dt>${t("服务器")}</dt><dd>${server ? leftToRight(server) : t("由 Provider 托管")}</dd>
    <dt>TLS</dt><dd>${tlsState(tls) ?? t(UNDECLARED)}</dd>
    <dt>${t("端口")}</dt><dd>${field(details, "port") ?? "—"}</dd>
    <dt>UDP</dt><dd>${udp === true ? t("支持") : udp === false ? offState() : t("未知")}</dd>
    <dt>${tKeyed(PROVIDER_KEY, "Provider")}</dt><dd>${provider ? outside(provider) : t("本地配置")}</dd>
    <dt>${t("探测状态")}</dt><dd>${probe}</dd>
  </dl>
  ${bars.length
    ? html`<div class="delay-bars">${bars.map((bar) => html`<span style="height: ${bar.height}px; opacity: ${bar.opacity.toFixed(2)}" title="${bar.delay} ms"></span>`)}</div>
<p class="muted">${say("最近 { $p1 } 次检测", { p1: bars.length })}</p><p class="muted">${say(alive === false ? "平均 { $p1 } ms · 等待故障切换" : "平均 { $p1 } ms · 未触发切换", { p1: average })}</p>`
    : html`<p class="muted">${t("暂无有效延迟记录")}</p>`}
  <p class="note">${t("敏感凭据已隐藏，仅展示诊断所需信息")}</p>
  <div class="buttons">
    <button type="button" class="button" data-action="details-retest">${t("重新测速")}</button>
    <button type="button" class="button" data-action="details-switch">${t("切换节点")}</button>
    <button type="button" class="button button-primary" data-action="details-close" id="node-details-close">${t("关闭")}</button>
  </div>
</div>`.html;
}

export class NodeDetails {
  group = "";
  details: Row | null = null;
  private opening = 0;
  private openContext = "";
  private openView = "";

  constructor(
    private readonly page: Page,
    private readonly nodes: NodeActions,
    private readonly show: (markup: string | null) => void,
  ) {}

  get isOpen(): boolean {
    return this.details !== null;
  }

  async open(group: string): Promise<void> {
    const page = this.page;
    if (!page.kernelRunning) {
      page.toast("请先启动 Mihomo，再读取当前节点信息", "error");
      return;
    }
    const opening = ++this.opening;
    try {
      const details = (await page.api.currentNodeDetails({ group })) as Row;
      if (opening !== this.opening) return;
      this.group = group;
      this.details = details;
      this.openContext = this.nodes.context();
      this.openView = page.state.view;
      page.state.nodeDetails = { group, ...details };
      this.show(detailsMarkup(details, pageLocale()));
    } catch (error) {
      if (opening === this.opening) page.toast(errorText(error), "error");
    }
  }

  close(): void {
    this.opening += 1;
    this.details = null;
    this.show(null);
  }

  // Closes by itself when the view, the profile, its revision, the mode revision or the run changed.
  check(): void {
    if (this.details && (this.page.state.view !== this.openView || this.nodes.context() !== this.openContext)) this.close();
  }

  async retest(): Promise<void> {
    const page = this.page;
    const node = text(field(this.details, "nodeName"));
    if (!node) return;
    try {
      await page.api.testProxyDelay({ proxy: node });
    } catch (error) {
      page.toast(errorText(error), "error");
    }
    if (this.details) await this.open(this.group);
  }

  switchNode(): void {
    const group = this.group;
    this.close();
    this.page.navigate(group === AI_GROUP ? "proxies" : "manual");
  }
}
