// The page side of starting, stopping and switching the network: controller snapshots taken by
// serial, the proxy action flow, the runtime refresh, the stop outcome and the status banner's
// state. No DOM here; the page renders what this holds.

import { field, text, type Row } from "./fields";
import { acceptFeedback, type BannerState } from "./banner";
import { errorText, userMessage } from "./errors";
import type { Api } from "./invoke";
import {
  controls,
  deriveNetworkState,
  requestActivity,
  retryRequest,
  STOP_UNFINISHED_LABEL,
  type Controls,
  type NetworkState,
  type ProxyRequest,
} from "./network_state";
import type { Page } from "./page";

export const STOP_NOT_FINISHED = "代理停止或清理未完成，请查看日志并重试停止";

export class NetworkController {
  staleSerial = -1;
  stopIssue = "";
  readIssue = "";
  // The activity of the page's own running proxy action.
  localActivity: string | null = null;
  readonly banner: BannerState = { issue: null, feedback: null, acceptedAt: 0 };
  // Set by the routing view while a domain-route operation runs.
  routeBusy = false;
  private runtimeSerial = 0;
  // Part of the domain-route view; the overview reads it when it is known.
  ingress: { state: string; message: string } | null = null;

  constructor(
    private readonly page: Page,
    private readonly api: Api,
    private readonly now: () => number = () => Date.now(),
  ) {}

  private get snapshot(): Row | null {
    return this.page.state.proxyControl;
  }

  get controllerBusy(): boolean {
    return typeof field(this.snapshot, "busy") === "string" && !!field(this.snapshot, "busy");
  }

  get busy(): boolean {
    return this.page.operationInProgress || this.controllerBusy || this.routeBusy;
  }

  private systemProxyActive(): boolean | null {
    const active = field(this.page.state.systemProxy, "active");
    return typeof active === "boolean" ? active : null;
  }

  private phase(): string | null {
    return text(field(this.page.state.runtime, "phase")) || null;
  }

  get kernelRunning(): boolean {
    return this.phase() === "running";
  }

  storedMode(): string | null {
    return text(field(this.page.state.settings, "networkMode")) || null;
  }

  networkState(): NetworkState {
    const busy = text(field(this.snapshot, "busy"));
    return deriveNetworkState({
      activity: busy || this.localActivity,
      resumeBusy: this.page.resumeInProgress,
      stopIssue: this.stopIssue,
      snapshot: this.snapshot,
      staleSerial: this.staleSerial,
      readIssue: this.readIssue,
      runtime: this.page.state.runtime,
      systemProxyActive: this.systemProxyActive(),
      ingress: this.ingress,
      storedMode: this.storedMode(),
    });
  }

  controls(): Controls {
    const s = this.page.state;
    return controls({
      busy: this.busy,
      resumeBusy: this.page.resumeInProgress,
      resumePaused: field(s.sessionResume, "phase") === "paused",
      snapshot: this.snapshot,
      hasSettings: !!s.settings,
      hasActiveProfile: !!field(s.activeProfile, "profile"),
      os: text(field(s.appInfo, "targetOs")) || null,
      helper: s.tunHelper,
      phase: this.phase(),
      readIssue: this.readIssue,
      stopIssue: this.stopIssue,
      systemProxyActive: this.systemProxyActive(),
      shouldRun: field(s.startupStatus, "shouldRun") === true,
      baseRefreshing: this.page.single.isRunning("base"),
    });
  }

  // Takes a controller snapshot when its serial is above the last one taken.
  acceptSnapshot(snapshot: unknown): boolean {
    const serial = field(snapshot, "serial");
    if (typeof serial !== "number") return false;
    const previous = this.snapshot;
    const shown = field(previous, "serial");
    if (typeof shown === "number" && serial <= shown) return false;
    const page = this.page;
    page.state.proxyControl = snapshot as Row;
    const busy = text(field(snapshot, "busy"));
    if (field(field(snapshot, "network"), "state") === "closed" && !busy) this.stopIssue = "";
    const completed = field(snapshot, "completed");
    const before = field(previous, "completed");
    const completedGrew = typeof completed === "number" && typeof before === "number" && completed > before;
    if (!page.operationInProgress && (completedGrew || (busy && busy !== "refreshing"))) {
      this.stopIssue = "";
      page.bumpGeneration();
    }
    page.render();
    if (completedGrew) {
      void page.baseRefresh().catch(() => undefined);
      void page.readSessionResume();
    }
    return true;
  }

  acceptFeedback(snapshot: unknown): void {
    if (acceptFeedback(this.banner, snapshot, this.now())) this.page.render();
  }

  // One proxy action, from the click to the refreshes after it.
  async action(request: ProxyRequest): Promise<void> {
    const page = this.page;
    if (page.operationInProgress || this.controllerBusy) return;
    const wasStopUnfinished = this.networkState().label === STOP_UNFINISHED_LABEL;
    this.banner.issue = null;
    this.stopIssue = "";
    page.flags.add("proxy");
    if (request.action === "switch") page.flags.add("network");
    this.localActivity = requestActivity(request);
    page.bumpGeneration();
    page.render();
    let returned: unknown = null;
    try {
      returned = await this.api.proxyControlAction({ request });
      this.acceptSnapshot(returned);
    } catch (error) {
      this.banner.issue = userMessage(error);
      if (request.action === "stop" && wasStopUnfinished) this.stopIssue = errorText(error);
    }
    try {
      page.state.settings = (await this.api.settings()) as Row;
    } catch {
      // The settings shown stay.
    }
    await this.refreshRuntime(true).catch(() => undefined);
    void this.readFeedback();
    const network = field(returned, "network");
    if (request.action !== "refresh" && field(network, "active") === true && !this.banner.issue) {
      const claimsProxy = field(network, "systemProxyActive") === true && this.systemProxyActive() === false;
      if (!this.kernelRunning || claimsProxy) {
        this.banner.issue = {
          title: "操作后状态待确认",
          description: "网络接管状态已变化，请刷新核对。本次未自动重启代理。",
          action: "refresh",
        };
      }
    }
    page.flags.delete("proxy");
    page.flags.delete("network");
    this.localActivity = null;
    page.bumpGeneration();
    page.render();
    if (this.banner.issue?.action === "profiles") page.navigate("profiles");
    void page.readSessionResume();
    await page.baseRefresh().catch(() => undefined);
  }

  readFeedback(): Promise<void> {
    return this.api.connectionFeedback().then((snapshot) => this.acceptFeedback(snapshot), () => undefined);
  }

  // Reads the kernel and system-proxy status; a forced refresh runs during the page's own
  // operations and passes its failure on.
  refreshRuntime(forced = false): Promise<void> {
    const page = this.page;
    return page.single.run("runtime", `${forced}/${page.generation}`, async () => {
      if (!forced && page.operationInProgress) return;
      const serial = ++this.runtimeSerial;
      const generation = page.generation;
      let runtime: Row;
      let systemProxy: unknown;
      try {
        [runtime, systemProxy] = (await Promise.all([this.api.runtime(), this.api.systemProxy()])) as [Row, unknown];
      } catch (error) {
        if (generation === page.generation && serial === this.runtimeSerial) {
          this.readIssue = errorText(error);
          page.render();
        }
        if (forced) throw error;
        return;
      }
      void this.api.tunHelperStatus().then((status) => {
        if (generation !== page.generation) return;
        page.state.tunHelper = status;
        page.render();
      }, () => undefined);
      if (generation !== page.generation || serial !== this.runtimeSerial) return;
      if (!forced && page.operationInProgress) return;
      const s = page.state;
      const running = field(runtime, "phase") === "running";
      const proxyOn = field(systemProxy, "active") === true;
      const claimed = field(this.snapshot, "network");
      const claimedActive = field(claimed, "active") === true || field(claimed, "state") === "local_only";
      if ((claimedActive && !running) || (field(claimed, "systemProxyActive") === true && !proxyOn)) {
        const snapshotSerial = field(this.snapshot, "serial");
        if (typeof snapshotSerial === "number") this.staleSerial = snapshotSerial;
      }
      const changed =
        field(s.runtime, "phase") !== field(runtime, "phase") ||
        field(s.runtime, "pid") !== field(runtime, "pid") ||
        field(s.systemProxy, "active") !== field(systemProxy, "active");
      s.runtime = runtime;
      s.systemProxy = systemProxy;
      this.readIssue = "";
      if (!running) {
        s.networkSafety = null;
        s.proxies = null;
      }
      page.render();
      if (changed && !page.operationInProgress) {
        void this.api.proxyControlStatus().then((snapshot) => this.acceptSnapshot(snapshot), () => undefined);
      }
      void this.readFeedback();
    });
  }

  // The session stop's outcome, unless the page is busy with its own operation.
  stopFinished(value: unknown, paused: boolean): void {
    const page = this.page;
    if (paused || page.operationInProgress || typeof value !== "boolean") return;
    this.stopIssue = value ? "" : STOP_NOT_FINISHED;
    page.bumpGeneration();
    void this.refreshRuntime().catch(() => undefined);
    void page.readSessionResume();
    page.render();
  }

  // The banner's action button; a failure becomes the banner's issue.
  async bannerAction(action: string): Promise<void> {
    const page = this.page;
    try {
      if (["settings", "profiles", "subscriptions", "diagnostics"].includes(action)) {
        page.navigate(action);
      } else if (action === "refresh") {
        await this.refreshRuntime(true);
        await this.readFeedback();
      } else if (action === "retry") {
        const mode = field(this.banner.feedback, "mode");
        await this.action(retryRequest(mode, this.storedMode(), this.kernelRunning));
      } else if (action === "recheck") {
        this.acceptFeedback(await this.api.recheckConnection());
      }
    } catch (error) {
      this.banner.issue = userMessage(error);
      page.render();
    }
  }
}
