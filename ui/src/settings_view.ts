// The settings view: language, appearance, the runtime settings form, software update, the
// system-proxy compatibility check (Windows), the TUN helper and the version facts; also the
// sidebar's traffic meter and version button and the update notice.

import { errorText, userMessage } from "./errors";
import { html, Markup } from "./escape";
import { field, text, type Row } from "./fields";
import { localTime, pageLocale } from "./local_time";
import { outside, received, say, sentences } from "./i18n/sentence";
import type { ConfirmRequest } from "./modal";
import type { Page } from "./page";
import {
  applyStartupMode, formatRate, helperVersionText, loginLine, privilegedKernelText, startupHelp, startupModeOf,
  STARTUP_MODES, THEME_COLORS, THEMES, trafficShown, trafficTooltip, tunButtons, tunPrecheckRefusal, tunRefusal,
  tunStateLabel, tunTone,
} from "./settings_model";
import { t, viewMarkup, type ShellFlags } from "./shell";
import { ThemeController } from "./theme";
import { attemptText, noticeVersion, receiptBroken, sourceLabel, UpdateController, updateProgress, updateView } from "./update_panel";

function attr(name: string, on: boolean): Markup {
  return new Markup(on ? ` ${name}` : "");
}

const RETENTION_HELP =
  "默认 3 天，可设置 1–90 天；正文上限 256 KiB / 2,000 条，满额时提前淘汰旧记录。缩短期限会清理过期记录，延长不会恢复已清理内容。不保存对话或订阅凭据。";
const MAC_TUN_HELP =
  "首次使用需安装并批准 TUN 权限服务；预检通过后才切换模式。服务正在检查时请稍候；升级后若提示重新关联，请先停止代理，再点击“重新关联辅助服务”；系统拒绝授权时请在登录项与扩展中允许。";
const STOPPED_PHASES = new Set(["uninitialized", "stopped", "crashed"]);
const HELPER_WAIT_MS = 8000;
const HELPER_POLL_MS = 200;

// What the form holds when it is submitted.
export interface SettingsValues {
  networkMode: string;
  mixedPort: number;
  controllerPort: number;
  startupMode: string;
  showGlobalTraffic: boolean;
  diagnosticsRetentionDays: number;
  appLogRetentionDays: number;
}

export interface SettingsHooks {
  confirm(request: ConfirmRequest): Promise<boolean>;
  prefersDark(): boolean;
  sleep?(ms: number): Promise<void>;
}

export class SettingsView {
  readonly theme: ThemeController;
  readonly update: UpdateController;
  // A startup mode chosen but not saved yet.
  unsavedStartup: string | null = null;
  // Field values typed but not saved yet, so a render does not put the stored ones back.
  readonly draft = new Map<string, string | boolean>();
  repairing = false;
  compatibility: unknown = null;
  private resumeLineError = "";

  constructor(
    private readonly page: Page,
    private readonly hooks: SettingsHooks,
  ) {
    this.theme = new ThemeController(page, hooks.prefersDark, () => page.flags.has("settings"));
    this.update = new UpdateController(page, { confirm: (request) => hooks.confirm(request) });
  }

  private get os(): string {
    return text(field(this.page.state.appInfo, "targetOs"));
  }

  private sleep(ms: number): Promise<void> {
    return this.hooks.sleep ? this.hooks.sleep(ms) : new Promise((resolve) => setTimeout(resolve, ms));
  }

  // ---- the document-wide theme attributes ----
  themeAttributes(): { theme: string; preference: string; scheme: string; color: string } {
    const snapshot = this.theme.snapshot();
    return {
      theme: snapshot.resolved,
      preference: snapshot.selected,
      scheme: snapshot.resolved === "light" ? "light" : "dark",
      color: THEME_COLORS[snapshot.resolved] ?? THEME_COLORS.light!,
    };
  }

  // ---- markup ----
  markup(flags: ShellFlags): string {
    const parts = [this.appearance(), this.form(), this.updatePanel()];
    if (this.os === "windows") parts.push(this.compatibilityPanel());
    parts.push(this.tunPanel(), this.versions());
    return viewMarkup("settings", flags) + parts.map((part) => part.html).join("");
  }

  private appearance(): Markup {
    const snapshot = this.theme.snapshot();
    const blocked = !this.page.state.settings;
    const unavailable = snapshot.saving || this.page.flags.has("settings");
    const options = THEMES.map(
      (theme) => html`<button type="button" role="radio" class="theme-option" data-action="theme" data-theme-id="${theme.id}" data-render-key="${theme.id}" aria-checked="${snapshot.selected === theme.id}" tabindex="${snapshot.selected === theme.id ? 0 : -1}"${attr("disabled", blocked)} aria-disabled="${unavailable}"><strong>${t(theme.label)}</strong><small>${t(theme.description)}</small></button>`,
    );
    return html`<section class="card settings-panel" id="appearance-panel" data-render-key="appearance"><h3>${t("外观")}</h3>
<div class="theme-options" role="radiogroup" aria-label="外观" data-i18n-aria-label="">${options}</div>
<p class="field-status" id="theme-status" data-tone="${this.theme.error ? "error" : ""}">${t(this.theme.status())}</p></section>`;
  }

  private value(name: string, stored: unknown): string {
    const drafted = this.draft.get(name);
    return typeof drafted === "string" ? drafted : stored === undefined || stored === null ? "" : String(stored);
  }

  private form(): Markup {
    const page = this.page;
    const s = page.state.settings ?? {};
    const mode = this.value("networkMode", s["networkMode"] ?? "manual");
    const tunSupported = field(page.state.tunHelper, "supported") !== false && this.os !== "linux";
    const modes = [
      { id: "manual", label: "本地端口" },
      { id: "system_proxy", label: "系统代理" },
      { id: "tun", label: "TUN 模式" },
    ].map(
      (entry) => html`<label class="radio" data-render-key="mode-${entry.id}"><input type="radio" name="networkMode" value="${entry.id}"${attr("checked", mode === entry.id)}${attr("disabled", entry.id === "tun" && !tunSupported)}> ${t(entry.label)}</label>`,
    );
    const mirror = ["manual", "system_proxy", "tun"].map((id) => html`<option value="${id}"${attr("selected", mode === id)}>${id}</option>`);
    const stored = startupModeOf(s);
    const startup = this.unsavedStartup ?? stored;
    const startupOptions = STARTUP_MODES.filter((entry) => entry.id !== "custom" || stored === "custom").map(
      (entry) => html`<option value="${entry.id}" data-render-key="${entry.id}"${attr("selected", startup === entry.id)}>${t(entry.label)}</option>`,
    );
    const login = loginLine(page.state.startupStatus);
    const status = page.state.startupStatus;
    const saving = page.flags.has("settings");
    const blocked = saving || this.theme.snapshot().saving || page.flags.has("proxy");
    const traffic = this.draft.get("showGlobalTraffic") ?? s["showGlobalTraffic"] === true;
    const loginButtons: Markup[] = [html`<button type="button" class="button" data-action="startup-check" data-render-key="check">${t("核对状态")}</button>`];
    if (field(status, "repairAvailable") === true) {
      loginButtons.push(html`<button type="button" class="button" data-action="startup-repair" data-render-key="repair"${attr("disabled", this.repairing || saving || this.unsavedStartup !== null)}>${t(this.repairing ? "正在关联…" : "修复登录启动")}</button>`);
    }
    if (this.os === "macos" && field(status, "state") === "requires_approval") {
      loginButtons.push(html`<button type="button" class="button" data-action="startup-open" data-render-key="open">${t("打开系统登录项")}</button>`);
    }
    const resumeMessage = this.resumeLineError || text(field(page.state.sessionResume, "message"));
    return html`<form class="card settings-panel" id="settings-form" data-render-key="form" novalidate>
<h3>${t("运行设置")}</h3>
<fieldset class="field" data-render-key="mode"><legend>${t("网络模式")}</legend>${modes}
<select id="settings-network-mode" name="networkModeMirror" hidden tabindex="-1" aria-hidden="true">${mirror}</select></fieldset>
<label class="field" data-render-key="mixed">${t("混合端口")} <input type="number" id="settings-mixed-port" name="mixedPort" min="1024" max="65535" required value="${this.value("mixedPort", s["mixedPort"])}"></label>
<label class="field" data-render-key="controller">${t("控制端口")} <input type="number" id="settings-controller-port" name="controllerPort" min="1024" max="65535" required value="${this.value("controllerPort", s["controllerPort"])}"></label>
<label class="field" data-render-key="startup">${t("启动模式")} <select id="settings-startup-mode" name="startupMode"${attr("disabled", saving || !page.state.settings)}>${startupOptions}</select></label>
<p class="hint" id="startup-help" data-render-key="startup-help">${sentences(startupHelp(s, startup, this.unsavedStartup !== null).map((sentence) => t(sentence)))}</p>
<div class="field" data-render-key="login"><span>${t("系统登录项")}</span><div class="buttons">${loginButtons}</div>
<p class="hint" id="login-item-line" data-tone="${login.issue ? "warning" : ""}">${login.parts ? say("{ $p1 }：{ $p2 } 记忆的代理状态：{ $p3 }。", { p1: t(login.parts.state), p2: received(login.parts.message), p3: t(login.parts.remembered) }) : t(login.text)}</p>
<p class="hint" id="resume-line">${t(resumeMessage)}</p></div>
<label class="switch" data-render-key="traffic"><input type="checkbox" id="settings-show-traffic" name="showGlobalTraffic"${attr("checked", traffic === true)}> ${t("显示全局流量监控")}</label>
<label class="field" data-render-key="diag">${t("诊断报告保留天数")} <input type="number" id="settings-diagnostics-days" name="diagnosticsRetentionDays" min="1" max="90" required value="${this.value("diagnosticsRetentionDays", s["diagnosticsRetentionDays"])}"></label>
<label class="field" data-render-key="logs">${t("应用日志保留天数")} <input type="number" id="settings-log-days" name="appLogRetentionDays" min="1" max="90" required value="${this.value("appLogRetentionDays", s["appLogRetentionDays"])}"></label>
<p class="hint" data-render-key="retention-help">${t(RETENTION_HELP)}</p>
<details data-render-key="mode-help"><summary>${t("网络模式说明")}</summary><p class="hint">${t(this.tunHelp())}</p></details>
<div class="buttons" data-render-key="submit"><button type="submit" class="button button-primary" id="settings-save"${attr("disabled", blocked || !page.state.settings)}>${t("保存设置")}</button></div>
</form>`;
  }

  private tunHelp(): string {
    if (this.os === "macos") return MAC_TUN_HELP;
    if (this.os === "windows") return "TUN 模式需要以管理员身份运行 Quorvine；其他模式不受影响。";
    return "Linux 暂未提供 TUN 网络接管。可使用本地端口或系统代理。";
  }

  private updatePanel(): Markup {
    const update = this.update;
    const status = update.status;
    const view = updateView(status);
    const info = field(status, "info");
    const locked = view.busy || update.pageBusy;
    const current = text(field(this.page.state.appInfo, "version")) || text(field(info, "currentVersion")) || "—";
    const path = text(field(status, "networkPath"));
    const buttons: Markup[] = [
      html`<button type="button" class="button" data-action="update-check" data-render-key="check"${attr("disabled", locked)}>${t(update.checking ? "正在检查…" : "检查更新")}</button>`,
    ];
    if (view.release) buttons.push(html`<button type="button" class="button" data-action="update-release" data-render-key="release"${attr("disabled", locked)}>${t("打开发布页")}</button>`);
    if (view.download) buttons.push(html`<button type="button" class="button button-primary" id="update-download" data-action="update-download" data-render-key="download"${attr("disabled", locked)}>${t("下载更新")}</button>`);
    if (view.install) buttons.push(html`<button type="button" class="button button-primary" id="update-install" data-action="update-install" data-render-key="install"${attr("disabled", locked)}>${t(view.install)}</button>`);
    if (receiptBroken(status)) buttons.push(html`<button type="button" class="button" data-action="update-reset-receipt" data-render-key="reset-receipt"${attr("disabled", locked)}>${t("清除安装记录")}</button>`);
    if (view.cancel) buttons.push(html`<button type="button" class="button" data-action="update-cancel" data-render-key="cancel">${t("取消下载")}</button>`);
    const channels = Array.isArray(field(info, "channels")) ? (field(info, "channels") as unknown[]) : [];
    const channelItems = channels.map((channel, index) => {
      const error = text(field(channel, "error"));
      return html`<li data-render-key="channel-${index}" data-tone="${error ? "warning" : ""}"><span>${t(sourceLabel(field(channel, "source")))}</span> · ${error ? received(error) : text(field(channel, "version")) || t("尚未检查")}</li>`;
    });
    const attempts = Array.isArray(field(status, "attempts")) ? (field(status, "attempts") as unknown[]) : [];
    const progress = updateProgress(status);
    const notes = text(field(info, "notes"));
    const last = field(status, "lastInstall");
    const settings = this.page.state.settings ?? {};
    const published = localTime(field(info, "publishedAt"), pageLocale(), "date");
    return html`<section class="card settings-panel" id="update-panel" data-render-key="update">
<h3 id="update-heading" tabindex="-1">${t("软件更新")}</h3>
<p><span class="pill" data-phase="${view.phase}"${attr("hidden", view.phase === "idle")}>${t(view.badge)}</span> <strong id="update-title">${t(view.title)}</strong></p>
<p class="hint" id="update-detail">${t(view.detail)}</p>
${path && path !== "待确定" ? html`<p class="hint">${t("网络路径：")}${received(path)}</p>` : ""}
<dl class="facts"><dt>${t("当前版本")}</dt><dd>${current}</dd><dt>${t("最新版本")}</dt><dd>${text(field(info, "latestVersion")) || t("尚未检查")}</dd>
<dt>${t("发布时间")}</dt><dd>${published ? outside(published) : text(field(info, "publishedAt")) || "—"}</dd><dt>${t("来源")}</dt><dd>${t(sourceLabel(field(info, "source")))}</dd></dl>
${channelItems.length ? html`<ul class="channel-list">${channelItems}</ul>` : ""}
${progress ? html`<p class="update-progress"><span class="bar"><span style="width:${progress.percent.toFixed(1)}%"></span></span> <bdi dir="ltr">${progress.text}</bdi></p>` : ""}
${notes && field(info, "available") === true ? html`<details open><summary>${t("更新说明")}</summary><pre class="notes">${notes}</pre></details>` : ""}
${attempts.length ? html`<ul class="attempts">${attempts.map((attempt, index) => html`<li data-render-key="attempt-${index}">${attemptText(attempt)}</li>`)}</ul>` : ""}
${last ? html`<details><summary>${t("上次安装")}</summary><p class="notes">${typeof last === "string" ? received(last) : JSON.stringify(last, null, 2)}</p></details>` : ""}
<div class="buttons">${buttons}</div>
<form id="update-preferences" class="update-preferences">
<label class="switch" title="启动时在后台检查，运行期间每 6 小时复查一次。" data-i18n-title=""><input type="checkbox" id="update-auto-check"${attr("checked", (this.draft.get("autoCheck") ?? settings["autoCheckUpdates"]) === true)}${attr("disabled", locked)}> ${t("自动检查更新")}</label>
<label class="switch" title="默认关闭；开启后会占用下载带宽，仍需确认安装。" data-i18n-title=""><input type="checkbox" id="update-auto-download"${attr("checked", (this.draft.get("autoDownload") ?? settings["autoDownloadUpdates"]) === true)}${attr("disabled", locked)}> ${t("自动下载更新")}</label>
<button type="submit" class="button"${attr("disabled", locked)}>${t("保存更新偏好")}</button></form>
</section>`;
  }

  private compatibilityPanel(): Markup {
    const result = this.compatibility;
    return html`<section class="card settings-panel" id="proxy-compatibility-panel" data-render-key="compatibility"><h3>${t("系统代理兼容性")}</h3>
<button type="button" class="button" data-action="compatibility-check">${t("检查")}</button>
${result ? html`<p class="hint">${text(field(result, "detail"))}</p><dl class="facts"><dt>${t("预期代理")}</dt><dd>${text(field(result, "expectedProxy"))}</dd><dt>${t("实际代理")}</dt><dd>${[text(field(result, "resolvedHttp")), text(field(result, "resolvedHttps"))].filter(Boolean).join(" · ") || "—"}</dd></dl>` : ""}</section>`;
  }

  private tunPanel(): Markup {
    const page = this.page;
    const status = page.state.tunHelper;
    const os = this.os;
    const label = tunStateLabel(status, os);
    const ready = field(status, "state") === "ready";
    let heading = "TUN 平台支持";
    let title = "此平台尚未提供 TUN 网络接管";
    if (os === "macos") {
      heading = "macOS TUN 权限服务";
      title = ready ? "TUN 辅助服务已就绪" : label;
    } else if (os === "windows") {
      heading = "Windows TUN 权限";
      title = ready ? "TUN 已可使用" : label;
    }
    const phase = text(field(page.state.runtime, "phase")) || text(field(page.state.runtime, "state"));
    const stopped = !phase || STOPPED_PHASES.has(phase);
    const buttons = tunButtons(status, os).map((button) => {
      const needsStop = button.action !== "tun-open-settings" && button.action !== "tun-reset-marker";
      const disabled = needsStop && (!stopped || page.operationInProgress);
      return html`<button type="button" class="button${button.action === "tun-uninstall" ? " button-danger" : ""}" data-action="${button.action}" data-render-key="${button.action}"${attr("disabled", disabled)}>${t(button.label)}</button>`;
    });
    return html`<section class="card settings-panel" id="tun-panel" data-render-key="tun"><h3>${t(heading)}</h3>
<p><span class="pill" data-tone="${tunTone(status)}">${t(label)}</span> <strong>${t(title)}</strong></p>
<p class="hint">${t(text(field(status, "message")) || "正在读取当前系统的 TUN 运行方式。")}</p>
<dl class="facts"><dt>${t("辅助服务 / 协议")}</dt><dd>${t(helperVersionText(status))}</dd><dt>${t("特权内核")}</dt><dd>${t(privilegedKernelText(status))}</dd></dl>
${buttons.length ? html`<div class="buttons">${buttons}</div>` : ""}</section>`;
  }

  private versions(): Markup {
    const s = this.page.state;
    const kernel = text(field(s.binary, "version")) || "未找到";
    const platform = `${text(field(s.appInfo, "targetOs"))} ${text(field(s.appInfo, "targetArch"))}`.trim();
    return html`<section class="card settings-panel" id="versions-panel" data-render-key="versions"><h3>${t("版本")}</h3>
<dl class="facts"><dt>${t("应用")}</dt><dd id="app-version">${text(field(s.appInfo, "version"))}</dd><dt>Mihomo</dt><dd>${kernel}</dd><dt>${t("平台")}</dt><dd>${platform}</dd></dl></section>`;
  }

  // ---- the sidebar and the notice ----
  trafficMeter(): { hidden: boolean; title: string; markup: string } {
    const s = this.page.state;
    const snapshot = s.globalTraffic;
    return {
      hidden: !trafficShown(s.settings, snapshot),
      title: trafficTooltip(snapshot),
      // Each figure reads left to right whatever the page's direction; its arrow stands before it.
      markup: html`<span class="rate">↑ <bdi dir="ltr">${formatRate(field(snapshot, "uploadBytesPerSecond"))}</bdi></span> <span class="rate">↓ <bdi dir="ltr">${formatRate(field(snapshot, "downloadBytesPerSecond"))}</bdi></span>`.html,
    };
  }

  // The version to announce on the sidebar and in the notice, when an update is available.
  updateCardVersion(): string | null {
    const status = this.update.status;
    return field(field(status, "info"), "available") === true ? text(field(field(status, "info"), "latestVersion")) : null;
  }

  noticeVersion(): string | null {
    return noticeVersion(this.update.status, this.update.dismissed);
  }

  // ---- actions ----
  async act(element: HTMLElement): Promise<void> {
    const action = element.dataset.action ?? "";
    switch (action) {
      case "theme":
        return this.theme.select(element.dataset.themeId ?? "");
      case "startup-check":
        return this.readStartup(true);
      case "startup-repair":
        return this.repairStartup();
      case "startup-open":
        await this.page.run(() => this.page.api.openStartupSettings());
        return;
      case "update-check":
        return this.update.check();
      case "update-download":
        return this.update.download();
      case "update-install":
        return this.update.install();
      case "update-cancel":
        return this.update.cancel();
      case "update-release":
        return this.update.openRelease();
      case "update-reset-receipt":
        return this.update.resetReceipt();
      case "compatibility-check": {
        const result = await this.page.run(() => this.page.api.systemProxyCompatibility());
        if (result !== undefined) this.compatibility = result;
        this.page.render();
        return;
      }
      case "tun-install":
        return this.helperOperation(() => this.page.api.installTunHelper(), "TUN 辅助服务已提交安装，请核对授权状态");
      case "tun-repair":
        return this.helperOperation(() => this.page.api.repairTunHelper(), "辅助服务已与当前版本关联并通过身份核对");
      case "tun-uninstall": {
        const yes = await this.hooks.confirm({
          title: "卸载 TUN 辅助服务",
          message: "卸载后 TUN 模式将停止使用，Manual 与系统代理不受影响。",
          confirmLabel: "确认卸载",
        });
        if (yes) await this.helperOperation(() => this.page.api.uninstallTunHelper(), "TUN 辅助服务已卸载");
        return;
      }
      case "tun-open-settings":
        await this.page.run(() => this.page.api.openTunHelperSettings());
        return;
      case "tun-reset-marker": {
        const yes = await this.hooks.confirm({
          title: "清除服务升级记录",
          message: "服务升级记录无法使用，会阻止 TUN 与以后的更新。清除后原记录归档保存在应用数据目录中，之后可按需重新关联辅助服务与登录项。确认清除吗？",
          confirmLabel: "确认清除",
        });
        if (yes) await this.helperOperation(() => this.page.api.resetServiceUpgradeMarker({ confirmed: true }), "服务升级记录已归档并清除");
        return;
      }
      default:
        return;
    }
  }

  // The resume status and, with the view shown or when forced, the login item.
  async readStartup(forced: boolean): Promise<void> {
    const page = this.page;
    this.resumeLineError = "";
    await page.readSessionResume();
    if (!forced && page.state.view !== "settings" && page.state.startupStatus) return;
    try {
      page.state.startupStatus = await page.api.startupStatus();
    } catch {
      this.resumeLineError = "恢复状态暂时无法读取，可点击刷新重试。";
    }
    page.render();
  }

  private async repairStartup(): Promise<void> {
    if (this.repairing) return;
    this.repairing = true;
    this.page.render();
    try {
      const answer = await this.page.api.repairStartup();
      this.page.toast(text(field(answer, "message")), field(answer, "registered") === true ? "success" : "info");
    } catch (error) {
      this.page.toast(errorText(error), "error");
    } finally {
      this.repairing = false;
    }
    await this.readStartup(true);
  }

  private async helperOperation(run: () => Promise<unknown>, success: string): Promise<void> {
    const page = this.page;
    if (page.operationInProgress) return;
    page.flags.add("network");
    page.bumpGeneration();
    page.render();
    try {
      await run();
      const status = await page.api.tunHelperStatus();
      page.state.tunHelper = status;
      const state = field(status, "state");
      if (state === "ready" || state === "not_installed") page.toast(success, "success");
      else page.toast(text(field(status, "message")), "info");
    } catch (error) {
      page.network.banner.issue = userMessage(error);
    } finally {
      page.flags.delete("network");
      page.render();
    }
    await page.baseRefresh().catch(() => undefined);
  }

  // A startup mode chosen in the select, kept apart until the form is saved.
  chooseStartup(mode: string): void {
    this.unsavedStartup = mode === startupModeOf(this.page.state.settings) ? null : mode;
    this.page.render();
  }

  // The settings record the form would save.
  record(values: SettingsValues): Row {
    const settings = applyStartupMode(this.page.state.settings ?? {}, values.startupMode);
    return {
      ...settings,
      networkMode: values.networkMode,
      mixedPort: values.mixedPort,
      controllerPort: values.controllerPort,
      theme: this.theme.preference,
      showGlobalTraffic: values.showGlobalTraffic,
      diagnosticsRetentionDays: values.diagnosticsRetentionDays,
      appLogRetentionDays: values.appLogRetentionDays,
    };
  }

  // 保存设置.
  async submit(values: SettingsValues): Promise<void> {
    const page = this.page;
    const stored = page.state.settings;
    if (!stored || page.flags.has("settings") || this.theme.snapshot().saving) return;
    if (page.flags.has("proxy") || page.flags.has("network") || page.flags.has("domain-route")) return;
    let record: Row;
    try {
      record = this.record(values);
    } catch (error) {
      page.toast(errorText(error instanceof Error ? error.message : error), "error");
      return;
    }
    page.flags.add("settings");
    page.bumpGeneration();
    page.state.startupStatus = null;
    page.render();
    try {
      if (record["networkMode"] === "tun" && stored["networkMode"] !== "tun" && !(await this.prepareTun())) return;
      const saved = await page.run(() => page.api.updateSettings({ settings: record }), "设置已保存");
      if (saved === undefined) return;
      page.state.settings = saved as Row;
      this.unsavedStartup = null;
      this.draft.clear();
    } finally {
      page.flags.delete("settings");
      page.render();
      void this.readStartup(true);
    }
  }

  // Before saving into TUN: the helper must serve it, judged as the network driver judges it. A
  // helper that is not installed is installed once; one awaiting approval gets the system settings
  // opened. Any refusal goes to the status banner and nothing is saved.
  private async prepareTun(): Promise<boolean> {
    const page = this.page;
    const refuse = (issue: ReturnType<typeof userMessage>) => {
      page.network.banner.issue = issue;
      return false;
    };
    try {
      let status = await page.api.tunHelperStatus();
      for (let waited = 0; field(status, "state") === "checking" && waited < HELPER_WAIT_MS; waited += HELPER_POLL_MS) {
        await this.sleep(HELPER_POLL_MS);
        status = await page.api.tunHelperStatus();
      }
      if (field(status, "state") === "not_installed") {
        const installed = await page.api.installTunHelper();
        status = field(installed, "state") !== undefined ? installed : await page.api.tunHelperStatus();
      }
      page.state.tunHelper = status;
      if (field(status, "state") === "requires_approval") await page.api.openTunHelperSettings();
      const refusal = tunRefusal(status);
      if (refusal) return refuse(refusal);
      if (page.kernelRunning) {
        try {
          await page.api.prepareTun();
        } catch (error) {
          return refuse(tunPrecheckRefusal(userMessage(error)));
        }
      }
      return true;
    } catch (error) {
      return refuse(userMessage(error));
    }
  }
}
