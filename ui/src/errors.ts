// How a rejected command is put into words on the page.

export type BannerAction =
  | "retry" | "refresh" | "settings" | "profiles" | "subscriptions" | "diagnostics" | "recheck" | "details";

export interface UserMessage {
  title: string;
  description: string;
  action?: string;
  details?: string;
}

type ErrorRecord = {
  code?: unknown;
  message?: unknown;
  userMessage?: { title?: unknown; description?: unknown; action?: unknown; details?: unknown };
};

function record(error: unknown): ErrorRecord | null {
  return error && typeof error === "object" ? (error as ErrorRecord) : null;
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  const value = record(error);
  if (!value) return String(error);
  const title = value.userMessage?.title;
  if (typeof title === "string" && title) {
    return `${title}。${String(value.userMessage?.description ?? "")}`;
  }
  const body = typeof value.message === "string" ? value.message : JSON.stringify(error);
  return typeof value.code === "string" && value.code ? `${value.code}: ${body}` : body;
}

const BY_CODE: Record<string, [string, string, BannerAction]> = {
  CONFIG_ERROR: ["代理配置需要检查", "请检查当前选用的配置，再重新开启代理。", "profiles"],
  NETWORK_CHECK_FAILED: ["连接检查暂未通过", "检测请求未收到预期响应，请查看诊断结果。", "diagnostics"],
  TUN_START_FAILED: ["TUN 启动验收未完成", "请查看详情中的网卡、路由、DNS 或外网检测结果。", "diagnostics"],
  STATE_CONFLICT: ["当前操作暂未完成", "配置或运行状态可能正在变化，请刷新后重试。", "refresh"],
  CORE_ERROR: ["代理服务操作未完成", "请重试或查看应用日志。", "retry"],
  PLATFORM_ERROR: ["系统设置操作未完成", "请检查系统权限和当前网络设置。", "settings"],
};
const OTHER: [string, string, BannerAction] = ["操作暂未完成", "请重试，或在应用日志中查看具体原因。", "diagnostics"];

export function userMessage(error: unknown): UserMessage {
  const value = record(error);
  const given = value?.userMessage;
  if (given && typeof given.title === "string" && given.title && typeof given.description === "string" && given.description) {
    return {
      title: given.title,
      description: given.description,
      ...(typeof given.action === "string" ? { action: given.action } : {}),
      ...(typeof given.details === "string" ? { details: given.details } : {}),
    };
  }
  const code = typeof value?.code === "string" ? value.code : "";
  const [title, description, action] = BY_CODE[code] ?? OTHER;
  return { title, description, action, details: code };
}

export const ACTION_LABELS: Record<BannerAction, string> = {
  retry: "重试",
  refresh: "刷新状态",
  settings: "打开设置",
  profiles: "查看配置",
  subscriptions: "查看订阅",
  diagnostics: "查看诊断",
  recheck: "重新检查",
  details: "查看详情",
};

export function actionLabel(action: string): string {
  return ACTION_LABELS[action as BannerAction] ?? ACTION_LABELS.details;
}

// A confirmation that destroys, clears, restores, stops, closes or uninstalls is danger-styled.
const DANGER_WORDS = ["删除", "清空", "恢复", "停止", "关闭", "卸载"];

export function isDangerTitle(title: string): boolean {
  return DANGER_WORDS.some((word) => title.includes(word));
}
