// The page's runtime without the DOM: state, operation flags, generations, the run context key,
// the base refresh and the reactions to the application's events.

import type { Api } from "./invoke";
import { errorText } from "./errors";
import { GENERATION_MOVED } from "./gate";
import { SingleFlight } from "./single_flight";
import { NetworkController } from "./network";
import { mergeStatus } from "./subscription_model";
import { matchesExpected, proxiesRefusal, withNodeMetadata } from "./node_model";
import { initialState, navigateTarget, type PageState } from "./views";

export type OperationFlag = "proxy" | "network" | "settings" | "profile" | "domain-route";

export interface PageHooks {
  render(): void;
  toast(text: string, kind: "info" | "success" | "error"): void;
  // The stored theme from a refresh that began at `revision`; returns the theme to keep in the settings.
  theme(theme: unknown, revision: number): string | void;
  // The theme controller's revision when a refresh begins.
  themeRevision?(): number;
  // `app-update-changed`: the update panel reads the status itself.
  updateChanged?(): void;
  navigate(view: string): void;
  refreshBusy(busy: boolean): void;
  // A catalog message by key, when the page has one.
  translateKey?(key: string, fallback: string, args?: Record<string, string>): string;
  // A text of the page in the active language, for a toast made of several texts.
  translate?(text: string): string;
}

type Row = Record<string, unknown>;

// What one base read round ended with: shown (its answer, or its failure as a toast), overtaken
// by a change, or refused for a moment by the application.
type BaseOutcome = "shown" | "overtaken" | "refused";
const BASE_ATTEMPTS = 4;
const REFUSED_READ_PAUSE_MS = 250;

// A refusal that only says the configuration was changing while it was read.
function briefRefusal(error: unknown): boolean {
  return error === GENERATION_MOVED || field(error, "code") === "STATE_CONFLICT";
}

// Events whose payload is simply kept in the page state and shown.
const STORED_EVENTS: Record<string, "connectionFeedback" | "networkSafety" | "sessionResume" | "globalTraffic"> = {
  "connection-feedback": "connectionFeedback",
  "network-safety-report": "networkSafety",
  "session-resume-status": "sessionResume",
  "global-traffic": "globalTraffic",
};

function field(value: unknown, name: string): unknown {
  return value && typeof value === "object" ? (value as Row)[name] : undefined;
}

// The active profile is a details record: the profile itself sits under `profile`.
function activeId(details: unknown): unknown {
  return field(field(details, "profile"), "id");
}

function activeRevision(details: unknown): unknown {
  return field(field(details, "profile"), "activeRevisionId");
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
  // Set by the node views while a node test or selection runs; the quiet group poll waits.
  nodeOperation = false;
  readonly network: NetworkController;

  // Told of each polled policy task with the one it replaces (the AI view reports endings).
  aiTaskPolled: ((previous: unknown, next: unknown) => void) | null = null;

  // The last failure of the proxy-group read, shown until a read succeeds.
  proxiesError = "";

  // Quiet refreshes of views with state of their own, run after each base refresh.
  readonly quietRefreshes: (() => void)[] = [];
  // The top bar's route toggle, given by the routing view.
  routeToggle: (() => string) | null = null;

  constructor(
    readonly api: Api,
    private readonly hooks: PageHooks,
  ) {
    this.network = new NetworkController(this, api);
  }

  render(): void {
    this.hooks.render();
  }

  navigate(view: string): void {
    this.hooks.navigate(view);
  }

  toast(text: string, kind: "info" | "success" | "error"): void {
    this.hooks.toast(text, kind);
  }

  translate(text: string): string {
    return this.hooks.translate?.(text) ?? text;
  }

  translateKey(key: string, fallback: string, args?: Record<string, string>): string {
    return this.hooks.translateKey?.(key, fallback, args) ?? fallback;
  }

  // Reads a profile's details into the profiles view and goes there.
  async showProfile(profileId: string): Promise<void> {
    const details = await this.run(() => this.api.profileDetails({ profileId }));
    if (details === undefined) return;
    this.state.selectedProfile = details as Row;
    this.hooks.navigate("profiles");
    this.hooks.render();
  }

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
      activeId(s.activeProfile) ?? "",
      activeRevision(s.activeProfile) ?? "",
      field(s.manualOutbound, "revision") ?? "",
      field(s.runtime, "phase") ?? "",
      field(s.runtime, "pid") ?? "",
    ].join("/");
  }

  // Reads everything the page shows. An answer overtaken by a change of the application (the
  // generation moved, or it began during a page operation) or briefly refused is read again, so
  // the caller ends up showing the true state; an operation under way refreshes when it ends.
  async baseRefresh(): Promise<void> {
    for (let attempt = 1; ; attempt++) {
      const last = attempt === BASE_ATTEMPTS;
      const context = this.runContextKey();
      const outcome = await this.single.run("base", context, async (): Promise<BaseOutcome> => {
        if (this.runContextKey() !== context) return "overtaken";
        this.hooks.refreshBusy(true);
        try {
          return await this.baseRefreshJob(last);
        } finally {
          this.hooks.refreshBusy(false);
        }
      });
      if (outcome === "shown" || last || this.operationInProgress) return;
      if (outcome === "refused") await new Promise((resolve) => setTimeout(resolve, REFUSED_READ_PAUSE_MS));
    }
  }

  private async baseRefreshJob(last: boolean): Promise<BaseOutcome> {
    const serial = ++this.baseSerial;
    const generation = this.generation;
    const busyAtStart = this.operationInProgress;
    const themeRevision = this.hooks.themeRevision?.() ?? 0;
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
      if (!last && briefRefusal(error)) return "refused";
      this.hooks.toast(errorText(error), "error");
      return "shown";
    }
    if (serial !== this.baseSerial || generation !== this.generation || busyAtStart || this.operationInProgress) {
      return "overtaken";
    }
    const [appInfo, settings, binary, runtime, systemProxy, profiles, subscriptions, activeProfile, openAiTask, traffic, manual, details] = reads;
    const s = this.state;
    const theme = this.hooks.theme(field(settings, "theme"), themeRevision);
    if (typeof theme === "string" && settings && typeof settings === "object") (settings as Row)["theme"] = theme;
    const runChanged =
      activeId(activeProfile) !== activeId(s.activeProfile) ||
      activeRevision(activeProfile) !== activeRevision(s.activeProfile) ||
      (field(runtime, "state") === "running") !== kernelRunning(s);
    if (runChanged) {
      s.proxies = null;
      s.rules = [];
      s.connections = [];
      s.connectionTotals = null;
      s.nodeDetails = null;
    }
    s.appInfo = appInfo as Row;
    s.settings = settings as Row;
    s.binary = binary;
    s.runtime = runtime as Row;
    s.systemProxy = systemProxy;
    s.subscriptions = mergeStatuses(s.subscriptions, Array.isArray(subscriptions) ? subscriptions : []);
    s.profiles = orderProfiles(Array.isArray(profiles) ? profiles : [], s.subscriptions);
    s.activeProfile = activeProfile as Row | null;
    // A run that ended since the last poll is told here too, or its end would pass unannounced.
    const previousTask = s.openAiTask;
    s.openAiTask = openAiTask;
    this.aiTaskPolled?.(previousTask, openAiTask);
    s.globalTraffic = traffic;
    s.manualOutbound = manual;
    s.selectedProfile = details && sameRevision(details, s.profiles) ? (details as Row) : null;
    this.hooks.render();
    for (const refresh of this.quietRefreshes) refresh();
    void api.proxyControlStatus().then((snapshot) => this.network.acceptSnapshot(snapshot), () => undefined);
    void api.tunHelperStatus().then((status) => {
      this.state.tunHelper = status;
    }, () => undefined);
    void this.readSessionResume();
    void this.refreshProxies(true);
    return "shown";
  }

  // Runs a user's operation: its success text, or its error as an error toast and no result.
  async run<T>(operation: () => Promise<T>, success?: string): Promise<T | undefined> {
    try {
      const result = await operation();
      if (success) this.hooks.toast(success, "success");
      return result;
    } catch (error) {
      this.hooks.toast(errorText(error), "error");
      return undefined;
    }
  }

  private viewContext(): string {
    return `${this.viewGeneration}/${this.runContextKey()}`;
  }

  // A refresh whose result only counts while the view and the running configuration stay as
  // they were when it started; a quiet one keeps its failures to itself.
  private refreshInto(name: string, quiet: boolean, read: () => Promise<unknown>, store: (value: unknown) => void): Promise<void> {
    const context = this.viewContext();
    return this.single.run(name, context, async () => {
      try {
        const value = await read();
        if (this.viewContext() !== context) return;
        store(value);
        this.hooks.render();
      } catch (error) {
        if (!quiet && this.viewContext() === context) this.hooks.toast(errorText(error), "error");
      }
    });
  }

  refreshProxies(quiet: boolean): Promise<void> {
    const s = this.state;
    const expected = {
      profileId: activeId(s.activeProfile),
      revisionId: activeRevision(s.activeProfile),
      modeRevision: field(s.manualOutbound, "revision"),
    };
    if (!this.kernelRunning || expected.profileId === undefined) {
      if (s.proxies) {
        s.proxies = null;
        this.hooks.render();
      }
      return Promise.resolve();
    }
    // A kernel run is its process id and its start time together.
    const runtime = s.runtime;
    const runIdentity = `${String(field(runtime, "pid") ?? "")}/${String(field(runtime, "startedAt") ?? "")}`;
    const context = this.viewContext();
    return this.single.run("proxies", context, async () => {
      let groups: unknown;
      let failure = "";
      try {
        groups = withNodeMetadata(await this.api.proxies());
        failure = proxiesRefusal(groups, expected);
      } catch (error) {
        failure = errorText(error);
      }
      if (failure) {
        if (this.viewContext() !== context) return;
        this.proxiesError = failure;
        // A quiet failure keeps data that still belong to what is shown.
        const kept = quiet && groups === undefined && s.proxies && matchesExpected(s.proxies.groups, expected);
        if (!kept) s.proxies = null;
        if (!quiet) this.hooks.toast(this.proxiesError, "error");
        this.hooks.render();
        return;
      }
      if (this.viewContext() !== context) return;
      this.proxiesError = "";
      s.proxies = { runIdentity, groups };
      this.hooks.render();
    });
  }

  refreshConnections(quiet: boolean): Promise<void> {
    return this.refreshInto("connections", quiet, () => this.api.connections(), (value) => this.storeConnections(value));
  }

  // The connections refresh button's job: the button's runner shows a failure.
  async loadConnections(): Promise<void> {
    const context = this.viewContext();
    const value = await this.api.connections();
    if (this.viewContext() !== context) return;
    this.storeConnections(value);
    this.hooks.render();
  }

  private storeConnections(value: unknown): void {
    const list = Array.isArray(value) ? value : field(value, "connections");
    this.state.connections = Array.isArray(list) ? list : [];
    this.state.connectionTotals = { upload: field(value, "uploadTotal"), download: field(value, "downloadTotal") };
  }

  refreshAiTask(): Promise<void> {
    return this.refreshInto("ai-task", true, () => this.api.openAiPolicyTask(), (task) => {
      const previous = this.state.openAiTask;
      this.state.openAiTask = task;
      this.aiTaskPolled?.(previous, task);
    });
  }

  get kernelRunning(): boolean {
    return kernelRunning(this.state);
  }

  get resumeInProgress(): boolean {
    const phase = field(this.state.sessionResume, "phase");
    return phase === "pending" || phase === "restoring" || phase === "waiting_network";
  }

  // The reads a view needs when it is shown.
  arrived(view: string): void {
    if (view === "overview") void this.refreshProxies(true);
    if (view === "proxies") {
      void this.refreshAiTask();
      if (this.kernelRunning) void this.refreshProxies(true);
    }
    if (view === "manual") {
      void this.api.manualOutbound().then((value) => {
        this.state.manualOutbound = value;
      }, () => undefined);
      void this.refreshProxies(true);
    }
    if (view === "connections" && this.kernelRunning) void this.refreshConnections(true);
    if (view === "settings") void this.readSessionResume();
  }

  // The periodic work; the caller skips it while the page is paused or hidden.
  every3s(): void {
    if (this.resumeInProgress) void this.readSessionResume();
    if (!this.kernelRunning) return;
    void this.network.refreshRuntime().catch(() => undefined);
    if (this.state.view === "connections") void this.refreshConnections(true);
  }

  every10s(): void {
    const viewed = ["overview", "proxies", "manual"].includes(this.state.view);
    if (viewed && this.kernelRunning && !this.nodeOperation && !this.single.isRunning("proxies")) {
      void this.refreshProxies(true);
    }
  }

  // A task poll: it goes on while the page is hidden.
  every1s(): void {
    if (field(this.state.openAiTask, "running") === true) void this.refreshAiTask();
  }

  readSessionResume(): Promise<void> {
    return this.api.sessionResume().then((status) => {
      const wasBusy = this.resumeInProgress;
      this.state.sessionResume = status;
      this.hooks.render();
      // A restore that has ended changed what runs.
      if (wasBusy && !this.resumeInProgress) void this.baseRefresh().catch(() => undefined);
    }, () => undefined);
  }

  // A controller snapshot is taken only when it is newer than the one shown.
  acceptProxyControl(snapshot: unknown): boolean {
    return this.network.acceptSnapshot(snapshot);
  }

  // Whether the lifecycle gate holds the page; main sets it.
  paused: () => boolean = () => false;

  // `subscription-usage-updated`: the newer observation wins; true when the shown status changed.
  private mergeUsage(payload: unknown): boolean {
    const id = field(payload, "profileId");
    const entry = this.state.subscriptions.find((row) => field(field(row, "profile"), "id") === id) as Row | undefined;
    if (!entry) return false;
    const merged = mergeStatus(entry["status"], field(payload, "status"));
    if (JSON.stringify(merged) === JSON.stringify(entry["status"])) return false;
    entry["status"] = merged;
    return true;
  }

  // The application's events, except the lifecycle, which the gate takes.
  handleEvent(event: string, payload: unknown): void {
    const s = this.state;
    switch (event) {
      case "proxy-control-state":
        this.network.acceptSnapshot(payload);
        break;
      case "proxy-stop-finished":
        this.network.stopFinished(payload, this.paused());
        break;
      case "connection-feedback":
        this.network.acceptFeedback(payload);
        break;
      case "subscription-usage-updated":
        if (this.mergeUsage(payload)) this.hooks.render();
        break;
      case "network-safety-report":
      case "session-resume-status":
      case "global-traffic":
        s[STORED_EVENTS[event]!] = payload;
        this.hooks.render();
        if (event === "session-resume-status" && !this.single.isRunning("base")) void this.baseRefresh();
        break;
      case "tun-helper-changed":
        void this.network.refreshRuntime().catch(() => undefined);
        break;
      case "navigate-view": {
        const target = navigateTarget(payload);
        if (target) this.hooks.navigate(target);
        break;
      }
      case "app-update-changed":
        // A read of the status sent before the change must not answer for it.
        this.api.changed("app_update_status");
        if (this.hooks.updateChanged) {
          this.hooks.updateChanged();
          break;
        }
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

// Each listed subscription keeps the newer of its shown and its listed observations.
function mergeStatuses(shown: unknown[], listed: unknown[]): unknown[] {
  const before = new Map(shown.map((row) => [field(field(row, "profile"), "id"), field(row, "status")]));
  return listed.map((row) => {
    const id = field(field(row, "profile"), "id");
    if (!before.has(id) || !row || typeof row !== "object") return row;
    return { ...(row as Row), status: mergeStatus(before.get(id), field(row, "status")) };
  });
}

function sameRevision(details: unknown, profiles: unknown[]): boolean {
  const profile = field(details, "profile") ?? details;
  const listed = profiles.find((entry) => field(entry, "id") === field(profile, "id"));
  return !!listed && field(listed, "activeRevisionId") === field(profile, "activeRevisionId");
}
