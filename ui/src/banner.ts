// The status banner: which connection-feedback snapshot it takes and what it shows. No DOM here.

import { field, text, type Row } from "./fields";
import type { UserMessage } from "./errors";

export type Tone = "info" | "warning" | "error";

export interface BannerView {
  tone: Tone;
  title: string;
  description: string;
  busy: boolean;
  action: string | null;
  details: string;
  // One block per check, unless an issue is what the banner shows.
  checks: { name: string; verdict: string; latency: string; detail: string }[];
}

const BUSY_TITLES: Record<string, string> = {
  validating: "正在检查代理配置…",
  starting: "正在启动代理服务…",
  applying: "正在应用代理设置…",
  tun_interface: "正在等待 TUN 网卡就绪…",
  tun_route: "正在验证 TUN 路由…",
  tun_dns: "正在验证 TUN DNS…",
  tun_internet: "正在检查 TUN 外网连接…",
};

// Phases of a new operation that clear an issue the page raised itself.
const CLEARING_PHASES = new Set(["failed", "validating", "starting", "applying", "tun_interface", "tun_route", "tun_dns", "tun_internet", "enabled"]);

const MODE_TITLES: Record<string, string> = { system_proxy: "系统代理已开启", tun: "TUN 模式已开启" };
const CHECK_NAMES: Record<string, string> = { openai: "OpenAI", google: "Google" };

export interface BannerState {
  issue: UserMessage | null;
  feedback: Row | null;
  acceptedAt: number;
}

// Takes a snapshot unless it is older than the one shown; returns whether it was taken.
export function acceptFeedback(state: BannerState, snapshot: unknown, now: number): boolean {
  if (!snapshot || typeof snapshot !== "object") return false;
  const revision = field(snapshot, "revision");
  const shown = field(state.feedback, "revision");
  if (typeof revision === "number" && typeof shown === "number" && revision < shown) return false;
  const operation = field(snapshot, "operation");
  if (operation !== field(state.feedback, "operation") && CLEARING_PHASES.has(text(field(snapshot, "phase")))) {
    state.issue = null;
  }
  state.feedback = snapshot as Row;
  state.acceptedAt = now;
  return true;
}

function checks(feedback: Row | null): BannerView["checks"] {
  const list = field(feedback, "checks");
  if (!Array.isArray(list)) return [];
  return list.map((check) => {
    const target = text(field(check, "target"));
    const latency = field(check, "latencyMs");
    // The verdict is the page's own word, translated on its own; name and latency are not words.
    return {
      name: CHECK_NAMES[target] ?? "Cloudflare",
      verdict: field(check, "success") === true ? "通过" : "未通过",
      latency: `${typeof latency === "number" ? latency : "—"} ms`,
      detail: text(field(check, "detail")),
    };
  });
}

function healthDescription(feedback: Row): string {
  const list = Array.isArray(field(feedback, "checks")) ? (field(feedback, "checks") as unknown[]) : [];
  const failedWith = (kinds: string[]) =>
    list.some((check) => field(check, "success") !== true && kinds.includes(text(field(check, "failureKind"))));
  switch (field(feedback, "health")) {
    case "checking":
      return field(feedback, "retrying") === true ? "连接检查用时较长，正在重试。" : "正在检查网络连接。";
    case "healthy":
      return "基础连接检查通过。OpenAI 接口可达，模型会话尚未验证。";
    case "partial": {
      const otherPassed = list.some((check) => field(check, "target") !== "openai" && field(check, "success") === true);
      const openAiFailed = list.some((check) => field(check, "target") === "openai" && field(check, "success") !== true);
      return otherPassed && openAiFailed
        ? "基础连接正常，OpenAI 检查未通过。代理保持开启。"
        : "部分检测请求未收到预期响应。代理保持开启，可查看详情。";
    }
    case "unavailable":
      if (failedWith(["certificate"])) return "安全连接校验未通过。请确认系统日期和时间，并查看详情。";
      if (failedWith(["tls", "tls_handshake_interrupted"])) return "连接建立时中断。代理保持开启，可以重新检查。";
      return "连接检查暂未通过。代理保持开启，请重试或查看诊断。";
    default:
      return "联网状态尚未检查。";
  }
}

// What the banner shows, or null when it is hidden.
export function bannerView(state: BannerState): BannerView | null {
  const feedback = state.feedback;
  if (state.issue) {
    return {
      tone: "error",
      title: state.issue.title,
      description: state.issue.description,
      busy: false,
      action: state.issue.action ?? null,
      details: state.issue.details ?? "",
      checks: [],
    };
  }
  const phase = text(field(feedback, "phase"));
  if (!feedback || phase === "idle" || !phase) return null;
  const issue = field(feedback, "issue");
  if (phase === "failed" && issue) {
    return {
      tone: "error",
      title: text(field(issue, "title")),
      description: text(field(issue, "description")),
      busy: false,
      action: text(field(issue, "action")) || null,
      details: text(field(issue, "details")),
      checks: [],
    };
  }
  const details = text(field(issue, "details"));
  if (BUSY_TITLES[phase]) {
    let description = "完成后会更新状态，请稍候。";
    if (phase === "tun_internet") {
      description = field(feedback, "retrying") === true
        ? "连接暂时中断，正在有限重试；完成后更新状态。"
        : "正在检查基础联网；尚未验证模型会话。";
    }
    return { tone: "info", title: BUSY_TITLES[phase]!, description, busy: true, action: null, details, checks: checks(feedback) };
  }
  const health = field(feedback, "health");
  const mode = text(field(feedback, "mode"));
  return {
    tone: health === "partial" || health === "unavailable" ? "warning" : "info",
    title: MODE_TITLES[mode] ?? "本地代理已开启",
    description: healthDescription(feedback),
    busy: health === "checking",
    action: mode === "tun" ? "diagnostics" : "recheck",
    details,
    checks: checks(feedback),
  };
}

// "已等待 N 秒": the snapshot's elapsed time plus the time since it was accepted.
export function elapsedSeconds(state: BannerState, now: number): number {
  const elapsed = field(state.feedback, "elapsedMs");
  return Math.floor(((typeof elapsed === "number" ? elapsed : 0) + Math.max(0, now - state.acceptedAt)) / 1000);
}
