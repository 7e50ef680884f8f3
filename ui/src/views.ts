// The page's views, in navigation order, and the page-wide state they share.

export interface ViewInfo {
  id: string;
  label: string;
}

export const VIEWS: readonly ViewInfo[] = [
  { id: "overview", label: "概览" },
  { id: "profiles", label: "配置" },
  { id: "subscriptions", label: "订阅" },
  { id: "proxies", label: "AI 代理" },
  { id: "manual", label: "自选节点" },
  { id: "routing", label: "路由" },
  { id: "rules", label: "规则" },
  { id: "connections", label: "连接" },
  { id: "logs", label: "日志" },
  { id: "diagnostics", label: "诊断" },
  { id: "settings", label: "设置" },
];

export const PROGRAMS_VIEW: ViewInfo = { id: "programs", label: "程序代理" };
export const PROGRAMS_NOTICE = "程序代理暂时停用；已保存的条目保持不变。";

// Where a request to show a view leads: `programs` is shown as the overview; unknown ids nowhere.
export function resolveView(id: string): string | null {
  if (id === "programs") return "overview";
  return VIEWS.some((view) => view.id === id) ? id : null;
}

// The application may only send the user to these views.
export function navigateTarget(payload: unknown): string | null {
  return payload === "overview" || payload === "routing" ? payload : null;
}

export interface PageState {
  view: string;
  manualOutbound: unknown;
  appInfo: Record<string, unknown> | null;
  appUpdate: unknown;
  settings: Record<string, unknown> | null;
  binary: unknown;
  runtime: Record<string, unknown> | null;
  systemProxy: unknown;
  tunHelper: unknown;
  profiles: unknown[];
  subscriptions: unknown[];
  activeProfile: Record<string, unknown> | null;
  selectedProfile: Record<string, unknown> | null;
  proxies: { runIdentity: string; groups: unknown } | null;
  rules: unknown[];
  connections: unknown[];
  openAiTask: unknown;
  nodeDetails: unknown;
  networkSafety: unknown;
  globalTraffic: unknown;
  proxyControl: Record<string, unknown> | null;
  sessionResume: unknown;
  connectionFeedback: unknown;
  // The login-item status (settings view).
  startupStatus: unknown;
  // Upload and download totals of the last connections read; null before one.
  connectionTotals: { upload: unknown; download: unknown } | null;
}

export function initialState(): PageState {
  return {
    view: "overview",
    manualOutbound: null,
    appInfo: null,
    appUpdate: null,
    settings: null,
    binary: null,
    runtime: null,
    systemProxy: null,
    tunHelper: null,
    profiles: [],
    subscriptions: [],
    activeProfile: null,
    selectedProfile: null,
    proxies: null,
    rules: [],
    connections: [],
    openAiTask: null,
    nodeDetails: null,
    networkSafety: null,
    globalTraffic: null,
    proxyControl: null,
    sessionResume: null,
    connectionFeedback: null,
    startupStatus: null,
    connectionTotals: null,
  };
}
