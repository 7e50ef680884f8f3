// The software-update panel: what a status shows and offers, and the check, download, install
// and status-read flows. No DOM here.

import { errorText } from "./errors";
import type { Markup } from "./escape";
import { Fixed, localNumber, received, say } from "./i18n/sentence";
import { t } from "./shell";
import { field, text, type Row } from "./fields";
import type { Page } from "./page";

export const DOWNLOAD_POLL_MS = 400;
export const INSTALL_POLL_MS = 500;

const SOURCES: Record<string, string> = {
  github: "GitHub 直连",
  github_accelerator: "GitHub 加速代理",
  github_proxy: "GitHub（Quorvine 代理）",
  hk: "下载中心",
};

export function sourceLabel(source: unknown): string {
  return SOURCES[text(source)] ?? "—";
}

const STAGES: Record<string, string> = {
  preflight: "安装预检",
  stopping: "停止旧进程",
  services: "准备服务",
  replacing: "替换应用",
  restarting: "等待重启",
  verify: "验证完整性",
  verified: "验证完成",
  download: "下载文件",
  retrying: "等待重试",
  recovering: "重新确认同版本更新包",
};

export function stageLabel(stage: unknown): string {
  return STAGES[text(stage)] ?? "准备中";
}

const BUSY_PHASES = new Set(["checking", "downloading", "installing"]);

export function updateAvailable(status: unknown): boolean {
  return field(field(status, "info"), "available") === true;
}

export function latestVersion(status: unknown): string {
  return text(field(field(status, "info"), "latestVersion"));
}

export function retryablePreflight(status: unknown): boolean {
  return (
    field(status, "phase") === "failed" &&
    field(status, "stage") === "preflight" &&
    field(status, "retryInstall") === true &&
    updateAvailable(status)
  );
}

export interface UpdateView {
  phase: string;
  busy: boolean;
  retryable: boolean;
  badge: string;
  title: string;
  detail: string;
  // Actions offered: 打开发布页, 下载更新, the install button's label (or none), 取消下载.
  release: boolean;
  download: boolean;
  install: string | null;
  cancel: boolean;
}

function failedDetail(status: unknown): string {
  const error = text(field(status, "error")) || "更新来源暂不可用，请稍后重试。";
  const stage = text(field(status, "stage"));
  if (retryablePreflight(status)) return `${error} 已验证的安装包仍保留；处理上述问题后可重新安装，无需重复下载。`;
  if (stage === "preflight") return `${error} 请按具体原因处理，当前应用保持运行。`;
  if (["stopping", "services", "replacing", "restarting"].includes(stage)) {
    return `${error} 请核对代理与回退状态；恢复资料保留，重新打开应用后再继续。`;
  }
  // An error that already asks for a later try is told whole, once; any other gets the advice
  // as a sentence of its own.
  if (ADVISES_RETRY.test(error)) return error;
  return `${error}。请稍后重试检查或下载。`;
}

// The application's words for "try again later", in any of its failures.
const ADVISES_RETRY = /稍后(?:重试|再试)/;

export function updateView(status: unknown): UpdateView {
  const phase = text(field(status, "phase")) || "idle";
  const info = field(status, "info");
  const source = sourceLabel(field(info, "source"));
  const stage = field(status, "stage");
  const rows: Record<string, [string, string, string]> = {
    idle: ["待检查", "尚未检查", "按顺序检查已配置的更新来源。"],
    checking: ["检查中", "正在检查更新", "正在按更新路径检查正式版…"],
    current: ["版本一致", "已是最新版本", "当前版本与已核对的稳定版一致。"],
    ahead: ["本地领先", "本地版本高于发行版", "当前构建较新，保留当前版本。"],
    available: ["有新版本", `发现新版本 ${latestVersion(status)}`, `将从 ${source} 下载并验证更新签名，安装前由你确认。`],
    downloading: [
      "下载中",
      text(field(status, "message")) || `正在从 ${source} 下载并验证更新`,
      `${text(field(status, "networkPath")) || "正在确定网络路径"}。代理保持运行；验证通过后才会显示安装按钮。`,
    ],
    ready: ["已验证", "更新已就绪，等待你确认", "更新签名和 SHA-256 校验通过。安装会暂时停止代理并重新打开 Quorvine，请先结束重要连接。"],
    installing: [
      "安装中",
      `正在安装更新 · ${stageLabel(stage)}`,
      stage === "preflight" ? "正在核对安装条件，尚未停止代理。" : "确认后安全停止旧进程，再替换应用。TUN 等可选服务恢复单独处理。",
    ],
    cancelled: ["已取消", "下载已取消", "未执行安装，代理未改变；可以重新下载。"],
    failed: ["操作失败", stage === "preflight" ? "安装前检查未通过，代理未停止" : "更新暂未完成", failedDetail(status)],
  };
  const [badge, title, detail] = rows[phase] ?? rows.idle!;
  const busy = BUSY_PHASES.has(phase);
  const retryable = retryablePreflight(status);
  const available = updateAvailable(status);
  let install: string | null = null;
  if (retryable) install = "重新安装";
  else if (phase === "ready" && available) install = "安装并更新";
  return {
    phase,
    busy,
    retryable,
    badge,
    title,
    detail,
    release: !busy && !!info && typeof info === "object",
    download: !busy && available && phase !== "ready" && !retryable,
    install,
    cancel: phase === "downloading",
  };
}

// "<downloaded MiB> / <total MiB> MiB · <percent>%" and the bar's width, or null.
export function updateProgress(status: unknown): { text: string; percent: number } | null {
  const phase = field(status, "phase");
  if (phase !== "downloading" && phase !== "ready") return null;
  const done = Number(field(status, "downloadedBytes") ?? 0) || 0;
  const total = Number(field(status, "totalBytes") ?? 0) || 0;
  const share = total > 0 ? Math.min(100, Math.max(0, (done / total) * 100)) : 0;
  const mib = (bytes: number) => localNumber(bytes / 1024 / 1024, 1);
  return { text: `${mib(done)} / ${mib(total)} MiB · ${localNumber(Math.floor(share))}%`, percent: share };
}

// One attempt: its source, its number, the result the application gave and its duration.
export function attemptText(attempt: unknown): Markup {
  const number = field(attempt, "number");
  const elapsed = field(attempt, "elapsedMs");
  const source = t(sourceLabel(field(attempt, "source")));
  const result = text(field(attempt, "result"));
  const seconds = new Fixed(typeof elapsed === "number" ? elapsed / 1000 : 0, 1);
  if (typeof number === "number") {
    return typeof elapsed === "number"
      ? say("{ $p1 } · 第 { $p2 } 次：{ $p3 } · { $p4 } 秒", { p1: source, p2: number, p3: received(result), p4: seconds })
      : say("{ $p1 } · 第 { $p2 } 次：{ $p3 }", { p1: source, p2: number, p3: received(result) });
  }
  return typeof elapsed === "number"
    ? say("{ $p1 }：{ $p2 } · { $p3 } 秒", { p1: source, p2: received(result), p3: seconds })
    : say("{ $p1 }：{ $p2 }", { p1: source, p2: received(result) });
}

// A `lastInstall` that is the receipt reader's refusal: the receipt blocks every install until
// the user clears it.
export function receiptBroken(status: unknown): boolean {
  return text(field(status, "lastInstall")).startsWith("应用更新失败: 更新记录");
}

// The version the notice announces, if any.
export function noticeVersion(status: unknown, dismissed: ReadonlySet<string>): string | null {
  const version = text(field(status, "noticeVersion"));
  if (!version || !updateAvailable(status) || latestVersion(status) !== version || dismissed.has(version)) return null;
  return version;
}

export interface UpdateHooks {
  confirm(request: { title: string; message: string; confirmLabel: string }): Promise<boolean>;
}

export class UpdateController {
  status: unknown = null;
  checking = false;
  downloading = false;
  installing = false;
  // Task ids an automatic download already started for.
  readonly autoTasks = new Set<string>();
  // Versions whose notice was dismissed on this page.
  readonly dismissed = new Set<string>();
  private serial = 0;
  private run = 0;
  // Status reads started; only the newest may store its answer.
  private reads = 0;

  constructor(
    private readonly page: Page,
    private readonly hooks: UpdateHooks,
  ) {}

  get view(): UpdateView {
    return updateView(this.status);
  }

  get pageBusy(): boolean {
    return this.checking || this.downloading || this.installing;
  }

  private store(status: unknown): void {
    this.serial += 1;
    this.status = status;
    this.page.state.appUpdate = status;
    this.page.render();
  }

  private failLocally(error: unknown): void {
    this.store({ ...((this.status as Row | null) ?? {}), phase: "failed", error: errorText(error) });
  }

  // After a failure: the status as the application reports it, else a local failure.
  private async readAfterFailure(error: unknown): Promise<void> {
    try {
      this.store(await this.page.api.appUpdateStatus());
    } catch {
      this.failLocally(error);
    }
  }

  // `app-update-changed`, boot and the window shown again.
  async readStatus(): Promise<void> {
    if (this.pageBusy || this.page.paused()) return;
    const serial = this.serial;
    const read = ++this.reads;
    let status: unknown;
    try {
      status = await this.page.api.appUpdateStatus();
    } catch {
      return;
    }
    // An older read's answer may predate a newer one's, whichever comes back first; a flow of this
    // page that stored meanwhile is newer than both.
    if (read === this.reads && serial === this.serial && !this.pageBusy) this.store(status);
    await this.autoDownload();
  }

  async check(): Promise<void> {
    if (this.view.busy || this.pageBusy) return;
    this.checking = true;
    this.store({ ...((this.status as Row | null) ?? {}), phase: "checking" });
    try {
      const answer = await this.page.api.checkAppUpdate();
      this.store(answer);
      this.page.toast(updateView(answer).title, "info");
    } catch (error) {
      await this.readAfterFailure(error);
      if (field(this.status, "phase") !== "checking") this.page.toast(errorText(error), "error");
    } finally {
      this.checking = false;
      this.page.render();
    }
    await this.autoDownload();
  }

  async autoDownload(): Promise<void> {
    const status = this.status;
    const task = text(field(status, "taskId"));
    if (field(status, "phase") !== "available" || !updateAvailable(status) || !task || this.autoTasks.has(task)) return;
    if (this.pageBusy || this.page.paused() || field(this.page.state.settings, "autoDownloadUpdates") !== true) return;
    this.autoTasks.add(task);
    await this.download();
  }

  // Polls the status while the flow that started it is the latest; `accept` picks the answers taken.
  private poll(run: number, every: number, accept: (status: unknown) => boolean): () => void {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        const status = await this.page.api.appUpdateStatus();
        if (!stopped && run === this.run && accept(status)) this.store(status);
      } catch {
        // The next poll tries again.
      }
      if (!stopped) timer = setTimeout(() => void tick(), every);
    };
    timer = setTimeout(() => void tick(), every);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }

  async download(): Promise<void> {
    if (!this.view.download || this.pageBusy) return;
    const version = latestVersion(this.status);
    const run = ++this.run;
    this.downloading = true;
    this.store({ ...(this.status as Row), phase: "downloading", downloadedBytes: 0 });
    const stop = this.poll(run, DOWNLOAD_POLL_MS, (status) => field(status, "phase") === "downloading" && field(this.status, "phase") === "downloading");
    try {
      const answer = await this.page.api.downloadAppUpdate({ versionTag: version });
      this.store(answer);
      this.page.toast("更新包已验证；可在方便时确认安装", "success");
    } catch (error) {
      await this.readAfterFailure(error);
      if (field(this.status, "phase") !== "cancelled") this.page.toast(errorText(error), "error");
    } finally {
      stop();
      this.downloading = false;
      this.page.render();
    }
  }

  async cancel(): Promise<void> {
    this.page.toast("正在取消下载…", "info");
    try {
      await this.page.api.cancelAppUpdate();
    } catch (error) {
      this.page.toast(errorText(error), "error");
    }
  }

  async install(): Promise<void> {
    if (!this.view.install || this.pageBusy) return;
    const version = latestVersion(this.status);
    const yes = await this.hooks.confirm({
      title: `安装 Quorvine ${version}`,
      message:
        "Quorvine 安装包已通过签名和 SHA-256 校验。继续后将暂时停止代理并重启 Quorvine，正在进行的 Codex 对话、下载等连接可能中断。确认现在安装吗？",
      confirmLabel: "确认安装并重启",
    });
    if (!yes || this.pageBusy) return;
    const run = ++this.run;
    this.installing = true;
    this.store({ ...(this.status as Row), phase: "installing", stage: "preflight" });
    const stop = this.poll(run, INSTALL_POLL_MS, (status) => field(status, "phase") === "installing");
    try {
      this.store(await this.page.api.installAppUpdate({ versionTag: version, confirmed: true }));
    } catch (error) {
      await this.readAfterFailure(error);
      this.page.toast(errorText(error), "error");
      void this.page.baseRefresh().catch(() => undefined);
    } finally {
      stop();
      this.installing = false;
      this.page.render();
    }
  }

  async openRelease(): Promise<void> {
    const info = field(this.status, "info");
    await this.page.run(
      () => this.page.api.openOfficialRelease({ source: field(info, "source") ?? "hk", versionTag: latestVersion(this.status) }),
      "已打开 Quorvine 下载中心",
    );
  }

  async savePreferences(autoCheck: boolean, autoDownload: boolean): Promise<void> {
    const settings = await this.page.run(() => this.page.api.saveUpdatePreferences({ autoCheck, autoDownload }));
    if (settings === undefined) return;
    this.page.state.settings = settings as Row;
    try {
      this.store(await this.page.api.appUpdateStatus());
    } catch {
      this.page.render();
    }
    this.page.toast("更新偏好已保存；网络设置未改变", "success");
  }

  // Clears an install receipt the application cannot read, once the user confirmed it.
  async resetReceipt(): Promise<void> {
    if (!receiptBroken(this.status) || this.pageBusy) return;
    const yes = await this.hooks.confirm({
      title: "清除安装记录",
      message: "安装记录无法读取，会阻止以后的每次更新。清除后这份记录不可恢复，应用本身不受影响。确认清除吗？",
      confirmLabel: "确认清除",
    });
    if (!yes || this.pageBusy) return;
    if ((await this.page.run(() => this.page.api.resetUpdateReceipt({ confirmed: true }), "安装记录已清除")) === undefined) return;
    try {
      this.store(await this.page.api.appUpdateStatus());
    } catch {
      this.page.render();
    }
  }

  // × on the notice: hidden for this version until the page reloads.
  dismiss(version: string): void {
    this.dismissed.add(version);
    this.page.render();
    void this.page.api.dismissAppUpdateNotice({ versionTag: version }).catch(() => undefined);
  }
}
