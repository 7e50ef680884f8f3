// The page's runtime without the DOM: state, operation flags, generations, the run context key,
// the base refresh and the reactions to the application's events.

import type { Api } from "./invoke";
import { errorText } from "./errors";
import { SingleFlight } from "./single_flight";
import { initialState, navigateTarget, type PageState } from "./views";

export type OperationFlag = "proxy" | "network" | "settings" | "profile" | "domain-route";

export interface PageHooks {
  render(): void;
  toast(text: string, kind: "info" | "success" | "error"): void;
  theme(theme: unknown): void;
  navigate(view: string): void;
  refreshBusy(busy: boolean): void;
}

type Row = Record<string, unknown>;

function field(value: unknown, name: string): unknown {
  return value && typeof value === "object" ? (value as Row)[name] : undefined;
}

function kernelRunning(state: PageState): boolean {
  return field(state.runtime, "state") === "running";
}

export class Page {
  readonly state: PageState = initialState();
  generation = 0;
  viewGeneration = 0;
  readonly flags = new Set<OperationFlag>();
  readonly single = new SingleFlight();
  private baseSerial = 0;

  constructor(
    private readonly api: Api,
    private readonly hooks: PageHooks,
  ) {}

  get operationInProgress(): boolean {
    return this.flags.size > 0;
  }

  // Raised by every page action that changes the network or the configuration.
  bumpGeneration(): void {
    this.generation += 1;
  }

  runContextKey(): string {
    const s = this.state;
    return [
      this.generation,
      field(s.activeProfile, "id") ?? "",
      field(s.activeProfile, "activeRevisionId") ?? "",
      field(s.manualOutbound, "revision") ?? "",
      field(s.runtime, "phase") ?? "",
      field(s.runtime, "pid") ?? "",
    ].join("/");
  }

  baseRefresh(): Promise<void> {
    const context = this.runContextKey();
    return this.single.run("base", context, async () => {
      if (this.runContextKey() !== context) return;
      this.hooks.refreshBusy(true);
      try {
        await this.baseRefreshJob();
      } finally {
        this.hooks.refreshBusy(false);
      }
    });
  }

  private async baseRefreshJob(): Promise<void> {
    const serial = ++this.baseSerial;
    const generation = this.generation;
    const busyAtStart = this.operationInProgress;
    const api = this.api;
    const shownProfile = this.state.view === "profiles" ? field(this.state.selectedProfile, "id") : undefined;
    let reads: unknown[];
    try {
      reads = await Promise.all([
        api.appInfo(),
        api.settings(),
        api.binary(),
        api.runtime(),
        api.systemProxy(),
        api.profiles(),
        api.subscriptions(),
        api.activeProfile(),
        api.openAiPolicyTask(),
        api.globalTraffic(),
        api.manualOutbound().catch(() => this.state.manualOutbound),
        typeof shownProfile === "string" ? api.profileDetails({ profileId: shownProfile }).catch(() => null) : null,
      ]);
    } catch (error) {
      this.hooks.toast(errorText(error), "error");
      return;
    }
    if (serial !== this.baseSerial || generation !== this.generation || busyAtStart || this.operationInProgress) {
      return;
    }
    const [appInfo, settings, binary, runtime, systemProxy, profiles, subscriptions, activeProfile, openAiTask, traffic, manual, details] = reads;
    const s = this.state;
    this.hooks.theme(field(settings, "theme"));
    const runChanged =
      field(activeProfile, "id") !== field(s.activeProfile, "id") ||
      field(activeProfile, "activeRevisionId") !== field(s.activeProfile, "activeRevisionId") ||
      (field(runtime, "state") === "running") !== kernelRunning(s);
    if (runChanged) {
      s.proxies = null;
      s.rules = [];
      s.connections = [];
      s.nodeDetails = null;
    }
    s.appInfo = appInfo as Row;
    s.settings = settings as Row;
    s.binary = binary;
    s.runtime = runtime as Row;
    s.systemProxy = systemProxy;
    s.subscriptions = Array.isArray(subscriptions) ? subscriptions : [];
    s.profiles = orderProfiles(Array.isArray(profiles) ? profiles : [], s.subscriptions);
    s.activeProfile = activeProfile as Row | null;
    s.openAiTask = openAiTask;
    s.globalTraffic = traffic;
    s.manualOutbound = manual;
    s.selectedProfile = details && sameRevision(details, s.profiles) ? (details as Row) : null;
    this.hooks.render();
    void api.proxyControlStatus().then((snapshot) => this.acceptProxyControl(snapshot), () => undefined);
    void api.tunHelperStatus().then((status) => {
      this.state.tunHelper = status;
    }, () => undefined);
    void this.readSessionResume();
  }

  readSessionResume(): Promise<void> {
    return this.api.sessionResume().then((status) => {
      this.state.sessionResume = status;
    }, () => undefined);
  }

  refreshRuntime(): Promise<void> {
    return this.single.run("runtime", this.runContextKey(), async () => {
      try {
        this.state.runtime = (await this.api.runtime()) as Row;
        this.hooks.render();
      } catch {
        // A background read keeps what is shown.
      }
    });
  }

  // A controller snapshot is taken only when it is newer than the one shown.
  acceptProxyControl(snapshot: unknown): boolean {
    const serial = field(snapshot, "serial");
    const shown = field(this.state.proxyControl, "serial");
    if (typeof serial === "number" && typeof shown === "number" && serial <= shown) return false;
    this.state.proxyControl = snapshot as Row;
    return true;
  }

  // The application's events, except the lifecycle, which the gate takes.
  handleEvent(event: string, payload: unknown): void {
    const s = this.state;
    switch (event) {
      case "proxy-control-state":
        if (this.acceptProxyControl(payload)) this.hooks.render();
        break;
      case "connection-feedback":
        s.connectionFeedback = payload;
        this.hooks.render();
        break;
      case "network-safety-report":
        s.networkSafety = payload;
        this.hooks.render();
        break;
      case "session-resume-status":
        s.sessionResume = payload;
        this.hooks.render();
        if (!this.single.isRunning("base")) void this.baseRefresh();
        break;
      case "global-traffic":
        s.globalTraffic = payload;
        this.hooks.render();
        break;
      case "tun-helper-changed":
        void this.refreshRuntime();
        break;
      case "navigate-view": {
        const target = navigateTarget(payload);
        if (target) this.hooks.navigate(target);
        break;
      }
      case "app-update-changed":
        void this.api.appUpdateStatus().then((status) => {
          s.appUpdate = status;
          this.hooks.render();
        }, () => undefined);
        break;
      default:
        break;
    }
  }
}

// Subscription profiles in the order of the subscription list, then every other profile.
function orderProfiles(profiles: unknown[], subscriptions: unknown[]): unknown[] {
  const order = new Map<unknown, number>();
  subscriptions.forEach((entry, index) => {
    const id = field(entry, "profileId") ?? field(field(entry, "profile"), "id") ?? field(entry, "id");
    if (id !== undefined) order.set(id, index);
  });
  const listed = profiles.filter((profile) => order.has(field(profile, "id")));
  listed.sort((a, b) => order.get(field(a, "id"))! - order.get(field(b, "id"))!);
  return [...listed, ...profiles.filter((profile) => !order.has(field(profile, "id")))];
}

function sameRevision(details: unknown, profiles: unknown[]): boolean {
  const profile = field(details, "profile") ?? details;
  const listed = profiles.find((entry) => field(entry, "id") === field(profile, "id"));
  return !!listed && field(listed, "activeRevisionId") === field(profile, "activeRevisionId");
}
