// The settings view's rules without the DOM: themes, startup modes, the login-item and resume
// texts, the traffic meter, the TUN helper panel and what saving into TUN needs first.

import type { UserMessage } from "./errors";
import { field, text, type Row } from "./fields";
import { localNumber } from "./i18n/sentence";

export const THEMES = [
  { id: "light", label: "浅色", description: "清爽浅底，清晰深字" },
  { id: "dark", label: "深色", description: "中性炭灰，柔和低亮" },
  { id: "purple", label: "深紫", description: "深紫底色，紫色光晕" },
  { id: "system", label: "跟随系统", description: "自动切换浅色与深色" },
] as const;
export const THEME_IDS: readonly string[] = THEMES.map((theme) => theme.id);
export const THEME_COLORS: Record<string, string> = { light: "#f5f5f7", dark: "#1e1f22", purple: "#191222" };

// ---- startup modes: a view of launchAtLogin, restoreLastSession and silentStartup ----

export const STARTUP_MODES = [
  { id: "manual", label: "不随系统启动" },
  { id: "background", label: "登录后后台恢复上次状态（推荐）" },
  { id: "window", label: "登录后打开窗口并恢复" },
  { id: "custom", label: "保留旧版自定义设置" },
] as const;
export const BAD_STARTUP_MODE = "启动模式无效";

export function startupModeOf(settings: unknown): string {
  if (field(settings, "launchAtLogin") !== true) return "manual";
  if (field(settings, "restoreLastSession") !== true) return "custom";
  return field(settings, "silentStartup") === true ? "background" : "window";
}

// The settings with a startup mode applied; `custom` leaves the flags as they are.
export function applyStartupMode(settings: Row, mode: string): Row {
  switch (mode) {
    case "manual":
      return { ...settings, launchAtLogin: false };
    case "background":
    case "window":
      return { ...settings, launchAtLogin: true, restoreLastSession: true, silentStartup: mode === "background" };
    case "custom":
      return { ...settings };
    default:
      throw new Error(BAD_STARTUP_MODE);
  }
}

const RESUME_TAIL =
  "上次已停止则保持停止；运行中则使用原模式与选用配置。临时网络故障时等待重试，点击停止可取消；TUN 服务需要处理或其他系统代理占用时暂停恢复，不会自动接入 Codex 或启动其他程序。";

// The resume behaviour, as whole sentences (each one catalog text).
export function resumeText(flags: Row): string[] {
  if (flags["restoreLastSession"] !== true) return ["恢复已关闭：打开应用时不会自动启动代理核心。"];
  let head = "未开启登录时启动：重启电脑后，手动打开应用才会恢复上次运行状态。";
  if (flags["launchAtLogin"] === true) head = flags["silentStartup"] === true ? "登录后在托盘后台恢复上次运行状态。" : "登录后自动打开应用并恢复上次运行状态。";
  return [head, RESUME_TAIL];
}

// The help under the startup select, for the settings as they would be saved, sentence by sentence.
export function startupHelp(settings: Row, mode: string, unsaved: boolean): string[] {
  const flags = applyStartupMode(settings, mode);
  const body = mode === "custom" ? ["保留旧版自定义设置；选择其他模式并保存后才会替换。", ...resumeText(flags)] : resumeText(flags);
  return unsaved ? ["待保存：", ...body] : body;
}

const LOGIN_STATES: Record<string, string> = {
  disabled: "未开启",
  requires_approval: "待系统允许",
  registered: "已登记",
  needs_repair: "需要修复",
  unknown: "待核对",
};

// The login item's line; `parts` holds its state, the system's message and the remembered state
// for a view that shows each in the active language.
export function loginLine(status: unknown): { text: string; issue: boolean; parts?: { state: string; message: string; remembered: string } } {
  if (!status || typeof status !== "object") return { text: "登录项状态尚未读取；核对状态不会修改系统设置。", issue: false };
  const state = text(field(status, "state"));
  const remembered = field(status, "desiredRunning") === true ? "已开启，恢复时沿用保存的模式与配置" : "已关闭，下次保持停止";
  const registered = field(status, "registered");
  const requested = field(status, "launchRequested");
  const issue =
    state === "needs_repair" ||
    typeof registered !== "boolean" ||
    registered !== requested ||
    (requested === true && field(status, "systemAllows") === false);
  const parts = { state: LOGIN_STATES[state] ?? LOGIN_STATES.unknown!, message: text(field(status, "message")), remembered };
  return { text: `${parts.state}：${parts.message} 记忆的代理状态：${parts.remembered}。`, issue, parts };
}

// ---- the compact traffic meter ----

export function formatRate(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "—";
  if (value < 1024) return `${Math.round(value)} B/s`;
  let scaled = value / 1024;
  for (const unit of ["KB/s", "MB/s"]) {
    if (scaled < 1024) return `${scaled < 100 ? localNumber(scaled, 1) : Math.round(scaled)} ${unit}`;
    scaled /= 1024;
  }
  return `${scaled < 100 ? localNumber(scaled, 1) : Math.round(scaled)} GB/s`;
}

export function trafficShown(settings: unknown, snapshot: unknown): boolean {
  const own = field(settings, "showGlobalTraffic");
  if (typeof own === "boolean") return own;
  const enabled = field(snapshot, "enabled");
  return typeof enabled === "boolean" ? enabled : true;
}

export function trafficTooltip(snapshot: unknown): string {
  const interfaces = field(snapshot, "interfaces");
  const names = Array.isArray(interfaces) ? interfaces.filter((name): name is string => typeof name === "string") : [];
  return names.length ? `系统全局流量 · ${names.join(", ")}` : "系统全局流量";
}

// ---- the TUN permission panel ----

const TUN_STATES: Record<string, string> = {
  unsupported: "当前不可用",
  not_installed: "未安装",
  requires_approval: "等待批准",
  ready: "已就绪",
  checking: "正在确认服务",
  outdated: "需要更新",
  unreachable: "连接异常",
  needs_repair: "需要重新关联",
  invalid_installation: "安装包未满足 TUN 要求",
};

export function tunStateLabel(status: unknown, os: string): string {
  if (!status || typeof status !== "object") return "正在检查";
  const state = text(field(status, "state"));
  if (os === "windows" && state === "requires_approval") return "需要管理员权限";
  return TUN_STATES[state] ?? "正在检查";
}

export function tunTone(status: unknown): "running" | "warning" | "" {
  const state = text(field(status, "state"));
  if (state === "ready") return "running";
  return ["requires_approval", "outdated", "unreachable"].includes(state) ? "warning" : "";
}

export interface TunButton {
  action: "tun-install" | "tun-repair" | "tun-open-settings" | "tun-uninstall" | "tun-reset-marker";
  label: string;
}

// The service-upgrade record's faults that no repair gets past: the record is unreadable, too
// large, or belongs to another place, identity or version of the application.
const MARKER_FAULTS = [
  "服务升级记录格式异常，请在设置中检查辅助服务",
  "服务升级记录超出大小限制",
  "待恢复的服务关联与当前应用位置、身份或版本不一致；请安装原位置的正确版本后重试",
];

// The helper status tells of such a record (in its message or its last error).
export function upgradeMarkerBlocked(status: unknown): boolean {
  const said = `${text(field(status, "message"))}\n${text(field(status, "lastError"))}`;
  return MARKER_FAULTS.some((fault) => said.includes(fault));
}

// The helper buttons offered (macOS only).
export function tunButtons(status: unknown, os: string): TunButton[] {
  if (os !== "macos" || !status || typeof status !== "object") return [];
  const state = text(field(status, "state"));
  const buttons: TunButton[] = [];
  if (state === "not_installed") buttons.push({ action: "tun-install", label: "安装辅助服务" });
  if (["outdated", "unreachable", "needs_repair"].includes(state)) buttons.push({ action: "tun-repair", label: "重新关联辅助服务" });
  if (["requires_approval", "unreachable"].includes(state)) buttons.push({ action: "tun-open-settings", label: "打开系统设置" });
  if (state !== "unsupported" && state !== "not_installed") buttons.push({ action: "tun-uninstall", label: "卸载辅助服务" });
  if (upgradeMarkerBlocked(status)) buttons.push({ action: "tun-reset-marker", label: "清除服务升级记录" });
  return buttons;
}

export function privilegedKernelText(status: unknown): string {
  const state = text(field(status, "state"));
  if (field(status, "runtimeRunning") === true) return `运行中 · PID ${String(field(status, "runtimePid") ?? "")}`;
  if (state === "checking" || state === "unreachable") return "待确认";
  return field(status, "supported") === true ? "未运行" : "此平台未提供";
}

export function helperVersionText(status: unknown): string {
  const protocol = field(status, "protocolVersion");
  if (protocol === undefined || protocol === null) return "尚未读取";
  return `${text(field(status, "helperVersion")) || "版本尚未读取"} · 协议 v${String(protocol)}`;
}

// ---- saving into TUN: the same judgement as the network driver's TUN preparation ----

const NOT_SWITCHED = " 本次未切换网络模式。";
const TUN_TITLES: Record<string, [string | null, string]> = {
  unsupported: [null, "settings"],
  not_installed: [null, "settings"],
  requires_approval: ["TUN 还需要系统授权", "settings"],
  checking: [null, "refresh"],
  outdated: [null, "settings"],
  unreachable: [null, "refresh"],
  needs_repair: ["辅助服务需要重新关联", "settings"],
  invalid_installation: ["此安装包暂未满足 TUN 要求", "diagnostics"],
};

// Why the helper cannot serve TUN in this state, or null when it is ready.
export function tunRefusal(status: unknown): UserMessage | null {
  const state = text(field(status, "state"));
  if (state === "ready") return null;
  const [own, action] = TUN_TITLES[state] ?? [null, "settings"];
  const title = own ?? (field(status, "supported") === true ? "TUN 服务尚未就绪" : "当前平台尚未支持 TUN");
  const lastError = text(field(status, "lastError"));
  return {
    title,
    description: `${text(field(status, "message"))}${NOT_SWITCHED}`,
    action,
    ...(lastError ? { details: lastError } : {}),
  };
}

// A failed pre-check of the active profile, told as the network driver tells it.
export function tunPrecheckRefusal(message: UserMessage): UserMessage {
  return { ...message, title: "TUN 预检尚未通过", description: `${message.description}${NOT_SWITCHED}` };
}
