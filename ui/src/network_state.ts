// The page's picture of the network, derived from what the application reports, and the rules
// that say which network controls work and what a click on them asks for. No DOM here.

import { field, text, type Row } from "./fields";

export interface NetworkState {
  state: string;
  label: string;
  message: string;
  active: boolean;
  systemProxyActive: boolean;
  tunActive: boolean;
}

export interface ProxyRequest {
  action: "start" | "stop" | "switch" | "refresh";
  mode?: string;
}

export const ACTIVITY_LABELS: Record<string, string> = {
  starting: "正在开启代理",
  stopping: "正在关闭代理",
  switching: "正在切换网络",
  restoring: "正在恢复代理",
  working: "正在处理代理",
  refreshing: "正在刷新状态",
  routing: "正在应用路由",
};

export const PHASE_LABELS: Record<string, string> = {
  uninitialized: "未初始化",
  stopped: "已停止",
  validating: "校验中",
  starting: "启动中",
  running: "运行中",
  stopping: "停止中",
  crashed: "异常退出",
  recovering: "恢复中",
};

export const MODE_LABELS: Record<string, string> = { system_proxy: "系统代理", tun: "TUN" };
export const LOCAL_MODE_LABEL = "本地端口";

export function modeLabel(mode: unknown): string {
  return MODE_LABELS[String(mode)] ?? LOCAL_MODE_LABEL;
}

export const STOP_LEFT_OVER = "核心已停止，系统代理仍指向本应用，请重试停止或查看日志";
export const READING_STATE = "正在读取代理状态";
export const STOP_UNFINISHED_LABEL = "关闭未完成";

export function networkState(state: string, label: string, message = ""): NetworkState {
  return {
    state,
    label,
    message,
    active: state === "system_proxy" || state === "tun",
    systemProxyActive: state === "system_proxy",
    tunActive: state === "tun",
  };
}

// A snapshot's own network record; the flags follow from its state.
function fromSnapshot(network: unknown): NetworkState {
  return networkState(text(field(network, "state")), text(field(network, "label")), text(field(network, "message")));
}

export interface NetworkInputs {
  // The snapshot's busy activity, else the page's own running action.
  activity: string | null;
  resumeBusy: boolean;
  stopIssue: string;
  snapshot: Row | null;
  // Snapshots whose serial is at most this are not trusted for the network state.
  staleSerial: number;
  readIssue: string;
  runtime: Row | null;
  // The system proxy's `active`, or null before it was read.
  systemProxyActive: boolean | null;
  ingress: { state: string; message: string } | null;
  storedMode: string | null;
}

// The first of the ordered rules that applies.
export function deriveNetworkState(i: NetworkInputs): NetworkState {
  const activity = i.activity ?? (i.resumeBusy ? "restoring" : null);
  if (activity) return networkState("checking", ACTIVITY_LABELS[activity] ?? ACTIVITY_LABELS.working!);
  if (i.stopIssue) return networkState("error", STOP_UNFINISHED_LABEL, i.stopIssue);
  const serial = field(i.snapshot, "serial");
  if (i.snapshot && typeof serial === "number" && serial > i.staleSerial && field(i.snapshot, "network")) {
    return fromSnapshot(field(i.snapshot, "network"));
  }
  if (i.readIssue || !i.runtime) return networkState("checking", "状态待确认", i.readIssue || READING_STATE);
  const phase = text(field(i.runtime, "phase"));
  if (phase === "stopping") return networkState("checking", "正在关闭代理");
  if (phase === "recovering") return networkState("checking", "正在恢复代理");
  if (phase === "validating" || phase === "starting") return networkState("checking", "正在开启代理");
  if (phase === "crashed") {
    return networkState("error", "代理异常退出", text(field(i.runtime, "lastError")) || text(field(i.runtime, "message")));
  }
  if (phase !== "running") {
    if (i.systemProxyActive === true) return networkState("error", STOP_UNFINISHED_LABEL, STOP_LEFT_OVER);
    if (i.systemProxyActive === false) return networkState("closed", "已关闭");
    return networkState("checking", "关闭状态待确认", "尚未读到系统代理状态");
  }
  if (i.ingress?.state === "tun") return networkState("tun", "TUN 运行中", i.ingress.message);
  if (i.storedMode === "system_proxy") {
    if (i.systemProxyActive === true) return networkState("system_proxy", "系统代理运行中");
    if (i.systemProxyActive === false) {
      return networkState("unavailable", "系统代理未接管", "核心仍在运行，系统代理设置未指向本应用");
    }
    return networkState("checking", "系统代理待确认");
  }
  if (i.storedMode === "tun") {
    const ingress = i.ingress?.state;
    if (!ingress || ingress === "unknown" || ingress === "stopped") {
      return networkState("checking", "TUN 接管待确认", i.ingress?.message ?? "");
    }
    return networkState("unavailable", "TUN 尚未接管", i.ingress?.message ?? "");
  }
  if (i.systemProxyActive === true) return networkState("system_proxy", "系统代理运行中");
  return networkState("local_only", "本地代理运行中", "高级 Manual 模式，仅向明确使用本地端口的应用提供代理");
}

export interface ControlInputs {
  // A page operation, the controller busy, or a domain-route operation.
  busy: boolean;
  resumeBusy: boolean;
  resumePaused: boolean;
  snapshot: Row | null;
  hasSettings: boolean;
  hasActiveProfile: boolean;
  os: string | null;
  helper: unknown;
  phase: string | null;
  readIssue: string;
  stopIssue: string;
  systemProxyActive: boolean | null;
  // The login-item status says the session should be running.
  shouldRun: boolean;
  baseRefreshing: boolean;
}

export interface Controls {
  switchDisabled: boolean;
  tunDisabled: boolean;
  tunTooltip: string;
  startEnabled: boolean;
  stopEnabled: boolean;
  refreshDisabled: boolean;
}

export const TUN_DEFAULT_TOOLTIP = "TUN 使用最小权限 Helper 接管系统流量";

export function controls(i: ControlInputs): Controls {
  const snapshot = i.snapshot;
  const canSwitch = snapshot ? field(snapshot, "canSwitch") === true : i.hasSettings && i.hasActiveProfile;
  const switchDisabled = i.busy || i.resumeBusy || !canSwitch;
  const supported = snapshot && typeof field(snapshot, "tunSupported") === "boolean"
    ? field(snapshot, "tunSupported") === true
    : field(i.helper, "supported") !== false;
  const tunDisabled = switchDisabled || i.os === "linux" || !supported;
  const tunTooltip = text(field(snapshot, "tunHint")) || text(field(i.helper, "message")) || TUN_DEFAULT_TOOLTIP;
  const canStart = snapshot
    ? field(snapshot, "canStart") === true
    : ["uninitialized", "stopped", "crashed"].includes(i.phase ?? "") && i.hasSettings && i.hasActiveProfile && !i.readIssue;
  const canStop = snapshot
    ? field(snapshot, "canStop") === true
    : i.phase === "running" || i.resumeBusy || i.resumePaused || i.shouldRun || i.systemProxyActive === true || !!i.stopIssue;
  return {
    switchDisabled,
    tunDisabled,
    tunTooltip,
    startEnabled: canStart && !i.busy && !i.resumeBusy,
    stopEnabled: canStop && !i.busy,
    refreshDisabled: i.busy || i.baseRefreshing,
  };
}

// The top bar's 系统代理 / TUN buttons: on stops that mode, off switches to it.
export function topBarRequest(mode: "system_proxy" | "tun", state: NetworkState): ProxyRequest {
  const on = mode === "tun" ? state.tunActive : state.systemProxyActive;
  return on ? { action: "stop", mode } : { action: "switch", mode };
}

// The overview's switches: checking switches to the mode, unchecking stops.
export function switchRequest(mode: "system_proxy" | "tun", checked: boolean): ProxyRequest {
  return checked ? { action: "switch", mode } : { action: "stop" };
}

// The banner's retry: the feedback's mode, else the stored one, else the local mode; a running
// kernel is switched, a stopped one started (the local mode without a mode: the stored one).
export function retryRequest(feedbackMode: unknown, storedMode: unknown, kernelRunning: boolean): ProxyRequest {
  const mode = text(feedbackMode) || text(storedMode) || "manual";
  if (kernelRunning) return { action: "switch", mode };
  return mode === "manual" ? { action: "start" } : { action: "start", mode };
}

// The activity a request shows while it runs.
export function requestActivity(request: ProxyRequest): string {
  return { start: "starting", stop: "stopping", switch: "switching", refresh: "refreshing" }[request.action];
}
