// The node views' operations: node choices and clears, switching the selection mode, node tests,
// the AI health check, policy generation and the cost panel. The views render from its state.

import { errorText } from "./errors";
import { field, text, type Row } from "./fields";
import type { ConfirmRequest } from "./modal";
import {
  AI_GROUP,
  aiApplied,
  aiNodeRefusal,
  choiceConfirmation,
  choiceOutcome,
  costInput,
  manualTestReady,
  membersOf,
  modeInEffect,
  modeSwitched,
  modeSwitchConfirmation,
  OUTLET_TEXTS,
  pausedPin,
  proxyEntries,
  singleResult,
  takesSnapshot,
  testRunning,
  updatedGroup,
  type CostForm,
  type OutboundMode,
} from "./node_model";
import type { Page } from "./page";

export interface NodeHooks {
  confirm(request: ConfirmRequest): Promise<boolean>;
  // Re-reads the rules the running kernel has loaded (the rules view owns them).
  effectiveRules?(): void;
}

interface PendingOperation {
  group: string;
  node: string | null;
  context: string;
}

export class NodeActions {
  pending: PendingOperation | null = null;
  // The draft choice in the AI group, with the context it was made in.
  draft: { node: string; context: string } | null = null;
  readonly limits = new Map<string, number>();
  manualTest: unknown = null;
  aiTest: unknown = null;
  testStatus = "";
  healthStatus = "";
  batchBusy = "";
  healthBusy = "";
  readonly singles = new Map<string, { state: string; delayMs?: number }>();
  readonly singleRunning = new Set<string>();
  modeSwitching = false;
  private line = "";
  // Whether the line says that a switch made with the kernel stopped applies from its next start:
  // no longer true once the kernel runs (it started with the switched configuration).
  private untilStart = false;
  // The cost panel.
  costRecord: Row | null = null;
  costDirty = false;
  costStatus = "";
  costError = "";
  costLoading = false;
  costSaving = false;
  private costEditedDuringLoad = false;
  private lastTaskFinished: unknown = undefined;

  constructor(
    private readonly page: Page,
    private readonly hooks: NodeHooks,
  ) {}

  // The manual view's result line, as long as what it says is still true.
  get resultLine(): string {
    if (this.untilStart && this.page.network.kernelRunning) {
      this.line = "";
      this.untilStart = false;
    }
    return this.line;
  }

  set resultLine(value: string) {
    this.line = value;
    this.untilStart = false;
  }

  // ---- what the page knows ----

  profile(): Row | null {
    return (field(this.page.state.activeProfile, "profile") as Row | undefined) ?? null;
  }

  routing(): string {
    return text(field(this.profile(), "routingMode")) || "rule";
  }

  // The node context: profile, revision, mode revision and kernel run.
  context(): string {
    const s = this.page.state;
    const profile = this.profile();
    return [
      field(profile, "id") ?? "",
      field(profile, "activeRevisionId") ?? "",
      field(s.manualOutbound, "revision") ?? "",
      field(s.runtime, "pid") ?? "",
      field(s.runtime, "startedAt") ?? "",
      this.routing(),
    ].join("/");
  }

  groups(): Map<string, Row> {
    return proxyEntries(this.page.state.proxies?.groups);
  }

  private dataMatches(): boolean {
    const data = this.page.state.proxies?.groups;
    const profile = this.profile();
    return !!data && field(data, "profileId") === field(profile, "id") && field(data, "revisionId") === field(profile, "activeRevisionId") &&
      field(data, "modeRevision") === field(this.page.state.manualOutbound, "revision");
  }

  private policyApplying(): boolean {
    const task = this.page.state.openAiTask;
    return field(task, "profileId") === field(this.profile(), "id") && field(task, "phase") === "applying";
  }

  testConditions() {
    return {
      activeRevision: !!field(this.profile(), "activeRevisionId"),
      kernelRunning: this.page.kernelRunning,
      outbound: this.page.state.manualOutbound,
      routing: this.routing(),
      operation: this.page.operationInProgress,
    };
  }

  // ---- node choices ----

  async applyChoice(groupName: string, node: string | null): Promise<void> {
    const page = this.page;
    const context = this.context();
    if (this.pending) {
      if (this.pending.context !== context) page.toast("上一项节点操作尚未结束，请稍后重试", "error");
      return;
    }
    const ai = groupName === AI_GROUP;
    const outbound = page.state.manualOutbound;
    const ready = !!field(this.profile(), "activeRevisionId") && page.kernelRunning && this.dataMatches() && !!outbound &&
      !page.operationInProgress && (ai ? !this.policyApplying() && modeInEffect(outbound, "ai") && this.routing() === "rule" : modeInEffect(outbound, "manual"));
    if (!ready) {
      page.toast("节点状态尚未就绪，请刷新后重试", "error");
      return;
    }
    const entries = this.groups();
    const group = entries.get(groupName);
    if (node !== null) {
      if (!membersOf(group).includes(node)) {
        page.toast("节点已不在当前策略组，请刷新后重新选择", "error");
        return;
      }
      if (ai) {
        const refusal = aiNodeRefusal(group, entries.get(node), node);
        if (refusal) {
          page.toast(refusal, "error");
          return;
        }
        if (aiApplied(group, node)) return;
      }
    }
    this.pending = { group: groupName, node, context };
    page.nodeOperation = true;
    page.render();
    let succeeded = false;
    try {
      const question = choiceConfirmation(groupName, node, node === null ? undefined : entries.get(node), ai && !!pausedPin(group));
      if (question && !(await this.hooks.confirm(question))) return;
      if (this.context() !== context) {
        page.toast("配置或运行状态已变化，请重新选择", "error");
        return;
      }
      const profile = this.profile();
      const args = {
        group: groupName,
        profileId: field(profile, "id"),
        revisionId: field(profile, "activeRevisionId"),
        modeRevision: field(page.state.manualOutbound, "revision"),
      };
      let result: unknown;
      try {
        result = node === null ? await page.api.clearProxySelection(args) : await page.api.selectProxy({ ...args, proxy: node });
      } catch (error) {
        page.toast(errorText(error), "error");
        return;
      }
      succeeded = true;
      this.storeResult(groupName, result);
      const outcome = choiceOutcome(groupName, node, result);
      if (outcome.confirmed && ai && node !== null) this.draft = null;
      page.toast(outcome.text, outcome.kind);
    } finally {
      this.pending = null;
      page.nodeOperation = false;
      page.render();
      if (succeeded) void page.refreshProxies(true);
    }
  }

  private storeResult(groupName: string, result: unknown): void {
    const data = this.page.state.proxies?.groups as Row | undefined;
    const proxies = field(data, "proxies") as Row | undefined;
    const entry = proxies?.[groupName];
    if (proxies && entry && typeof entry === "object") proxies[groupName] = updatedGroup(groupName, entry as Row, result);
    if (field(this.page.state.nodeDetails, "group") === groupName) this.page.state.nodeDetails = null;
  }

  setDraft(node: string): void {
    this.draft = { node, context: this.context() };
  }

  draftNode(): string {
    return this.draft && this.draft.context === this.context() ? this.draft.node : "";
  }

  // ---- the selection mode ----

  async switchMode(mode: OutboundMode): Promise<void> {
    const page = this.page;
    if (this.modeSwitching) return;
    if (!(await this.hooks.confirm(modeSwitchConfirmation(mode)))) return;
    this.modeSwitching = true;
    page.flags.add("settings");
    page.render();
    let snapshot: unknown;
    try {
      snapshot = await page.api.setManualOutbound({ mode, expectedRevision: field(page.state.manualOutbound, "revision") });
    } catch (error) {
      this.resultLine = errorText(error);
      page.toast(this.resultLine, "error");
      return;
    } finally {
      this.modeSwitching = false;
      page.flags.delete("settings");
      page.bumpGeneration();
      page.render();
    }
    page.state.manualOutbound = snapshot;
    page.state.proxies = null;
    const running = page.network.kernelRunning;
    this.resultLine = modeSwitched(mode, running);
    this.untilStart = !running;
    page.toast(this.resultLine, "success");
    page.render();
    // The base refresh reports its own failures.
    await page.baseRefresh();
  }

  // 刷新 in the manual view.
  async refreshManual(): Promise<void> {
    const page = this.page;
    try {
      page.state.manualOutbound = await page.api.manualOutbound();
      this.resultLine = "";
      await page.baseRefresh();
      await page.refreshProxies(true);
    } catch (error) {
      this.resultLine = errorText(error);
    }
    page.render();
  }

  // ---- node tests ----

  manualScope(): Row {
    const profile = this.profile();
    const runtime = this.page.state.runtime;
    return {
      kind: "manual",
      profileId: field(profile, "id"),
      revisionId: field(profile, "activeRevisionId"),
      modeRevision: field(this.page.state.manualOutbound, "revision"),
      runtimePid: field(runtime, "pid"),
      runtimeStartedAt: field(runtime, "startedAt"),
      routingMode: this.routing(),
    };
  }

  async startBatch(): Promise<void> {
    if (this.batchBusy || testRunning(this.manualTest) || !manualTestReady(this.testConditions())) return;
    await this.startTest("manual");
  }

  // Starts a batch test or the AI health check for the shown profile, revision and mode revision.
  private async startTest(kind: "manual" | "ai"): Promise<void> {
    const page = this.page;
    const busy = (text: string) => {
      if (kind === "manual") this.batchBusy = text;
      else this.healthBusy = text;
    };
    busy(kind === "manual" ? "正在开始测试…" : "正在开始健康检查…");
    if (kind === "manual") page.nodeOperation = true;
    page.render();
    try {
      const profile = this.profile();
      const args = {
        profileId: field(profile, "id"),
        revisionId: field(profile, "activeRevisionId"),
        modeRevision: field(page.state.manualOutbound, "revision"),
      };
      this.acceptTest(kind, await (kind === "manual" ? page.api.startNodeTest(args) : page.api.startAiHealthCheck(args)));
    } catch (error) {
      page.toast(errorText(error), "error");
    } finally {
      busy("");
      if (kind === "manual") page.nodeOperation = false;
      page.render();
    }
  }

  async cancelTest(kind: "manual" | "ai"): Promise<void> {
    const page = this.page;
    const shown = kind === "manual" ? this.manualTest : this.aiTest;
    if (!testRunning(shown)) return;
    if (kind === "manual") this.batchBusy = "正在停止…";
    else this.healthBusy = "正在取消健康检查…";
    page.render();
    try {
      this.acceptTest(kind, await page.api.cancelNodeTest({ taskId: field(shown, "id") }));
    } catch (error) {
      page.toast(errorText(error), "error");
    } finally {
      if (kind === "manual") this.batchBusy = "";
      else this.healthBusy = "";
      page.render();
    }
  }

  private acceptTest(kind: "manual" | "ai", snapshot: unknown): void {
    const scope = kind === "manual" ? this.manualScope() : { ...this.manualScope(), kind: "ai" };
    const shown = kind === "manual" ? this.manualTest : this.aiTest;
    if (field(snapshot, "valid") === false && shown && field(shown, "id") === field(snapshot, "id")) {
      if (kind === "manual") {
        this.manualTest = null;
        this.testStatus = text(field(snapshot, "message"));
      } else {
        this.aiTest = null;
        this.healthStatus = text(field(snapshot, "message"));
      }
      return;
    }
    if (!takesSnapshot(shown, snapshot, scope)) return;
    if (kind === "manual") {
      this.manualTest = snapshot;
      this.testStatus = "";
    } else {
      this.aiTest = snapshot;
      this.healthStatus = "";
    }
  }

  // The 800 ms status poll of the shown view's test.
  async pollTest(kind: "manual" | "ai"): Promise<void> {
    try {
      this.acceptTest(kind, await this.page.api.nodeTestStatus());
    } catch {
      if (kind === "manual") this.testStatus = "测试状态暂未读取成功，正在重试；不要重复启动任务。";
      else this.healthStatus = "健康检查状态暂未读取成功，正在重试；无需重复启动。";
    }
    this.page.render();
  }

  async singleTest(node: string): Promise<void> {
    const page = this.page;
    if (!manualTestReady(this.testConditions())) {
      page.toast("节点测试尚未就绪，请等待当前操作结束后重试", "error");
      return;
    }
    if (this.singleRunning.has(node) || testRunning(this.manualTest)) return;
    this.singleRunning.add(node);
    page.render();
    try {
      const result = singleResult(await page.api.testProxyDelay({ proxy: node }));
      this.singles.set(node, result);
      page.toast(result.state === "passed" ? `延迟：${result.delayMs} ms` : "本次暂未测得有效延迟", "info");
    } catch (error) {
      this.singles.set(node, { state: "unavailable" });
      page.toast(errorText(error), "error");
    } finally {
      this.singleRunning.delete(node);
      page.render();
    }
  }

  // ---- the AI health check ----

  aiContext(): boolean {
    const page = this.page;
    const task = page.state.openAiTask;
    return !!field(this.profile(), "activeRevisionId") && field(field(this.profile(), "openaiPolicy"), "enabled") === true &&
      page.kernelRunning && modeInEffect(page.state.manualOutbound, "ai") && this.routing() !== "direct" &&
      field(task, "running") !== true && !page.operationInProgress;
  }

  async startHealthCheck(): Promise<void> {
    if (this.healthBusy || testRunning(this.aiTest) || !this.aiContext()) return;
    await this.startTest("ai");
  }

  // ---- policy generation ----

  async generate(): Promise<void> {
    const page = this.page;
    const profile = this.profile();
    if (!profile) return;
    if (!modeInEffect(page.state.manualOutbound, "ai")) {
      page.navigate("proxies");
      page.toast("请先点击「使用 AI 代理」确认切换，再生成灾备策略。", "error");
      return;
    }
    try {
      const task = await page.api.startOpenAiPolicyGeneration({ profileId: field(profile, "id") });
      page.state.openAiTask = task;
      this.lastTaskFinished = field(task, "finishedAt");
      page.toast(`${text(field(profile, "displayName"))}：OpenAI 容灾生成已启动`, "success");
    } catch (error) {
      page.toast(errorText(error), "error");
    }
    page.render();
  }

  async stopGeneration(): Promise<void> {
    const page = this.page;
    try {
      page.state.openAiTask = await page.api.cancelOpenAiPolicyGeneration();
      page.toast("正在停止检测", "info");
    } catch (error) {
      page.toast(errorText(error), "error");
    }
    page.render();
  }

  // A task poll's answer: a task that was running and has a new end tells how it ended.
  taskPolled(previous: unknown, task: unknown): void {
    const page = this.page;
    if (field(previous, "running") !== true || field(task, "running") === true) return;
    const finished = field(task, "finishedAt");
    if (!finished || finished === this.lastTaskFinished) return;
    this.lastTaskFinished = finished;
    const phase = field(task, "phase");
    const message = text(field(task, "message"));
    const name = text(field(page.state.profiles.find((p) => field(p, "id") === field(task, "profileId")), "displayName"));
    if (phase === "completed") {
      const outlet = text(field(task, "outlet"));
      const outletText = OUTLET_TEXTS[outlet] ?? "";
      const shown = page.translateKey("ui-ai-screen-result", message, { name, detail: message, outlet: outletText });
      page.toast(shown, outlet === "waiting" || outlet === "unverified" ? "info" : "success");
    } else if (phase === "failed") {
      page.toast(text(field(task, "error")) || message, "error");
    } else if (phase === "cancelled") {
      page.toast("OpenAI 节点筛选已停止", "info");
    }
    // A new policy for the running active profile changes its groups and the kernel's rules.
    const running = phase === "completed" && page.kernelRunning && field(task, "profileId") === field(this.profile(), "id");
    void page.baseRefresh().catch(() => undefined).then(() => running && this.afterPolicyChange());
  }

  private afterPolicyChange(): void {
    void this.page.refreshProxies(true);
    this.hooks.effectiveRules?.();
  }

  async disablePolicy(): Promise<void> {
    const page = this.page;
    const profile = this.profile();
    if (!profile) return;
    try {
      await page.api.disableOpenAiPolicy({ profileId: field(profile, "id") });
      page.toast("OpenAI 自动灾备已停用", "success");
    } catch (error) {
      page.toast(errorText(error), "error");
      return;
    }
    await page.baseRefresh().catch(() => undefined);
    if (page.kernelRunning) this.afterPolicyChange();
  }

  // ---- the cost panel ----

  private costKey = "";

  async loadCosts(explicit = false): Promise<void> {
    const page = this.page;
    const profile = this.profile();
    if (!profile) {
      this.costRecord = null;
      this.costStatus = "请先选用配置。";
      page.render();
      return;
    }
    const key = `${String(field(profile, "id"))}/${String(field(profile, "activeRevisionId"))}`;
    if (this.costDirty && !explicit) {
      this.costStatus = key === this.costKey ? "有未保存的编辑，未覆盖草稿。" : "配置版本已变化，草稿未提交；请重新读取后编辑。";
      page.render();
      return;
    }
    if (explicit && this.costDirty) {
      const ok = await this.hooks.confirm({ title: "节点成本策略", message: "重新读取将放弃未保存的倍率编辑，是否继续？", confirmLabel: "确认" });
      if (!ok) return;
      this.costDirty = false;
    }
    this.costLoading = true;
    this.costEditedDuringLoad = false;
    page.render();
    try {
      const record = (await page.api.openAiCosts({ profileId: field(profile, "id") })) as Row;
      if (this.costEditedDuringLoad) {
        this.costStatus = "读取期间发生编辑，未覆盖草稿。";
      } else if (field(record, "profileId") !== field(this.profile(), "id") || field(record, "profileRevision") !== field(this.profile(), "activeRevisionId")) {
        this.costStatus = "配置已变化，请重新读取成本清单。";
      } else {
        this.costRecord = record;
        this.costKey = key;
        this.costDirty = false;
        this.costError = "";
        this.costStatus = "";
      }
    } catch (error) {
      if (!this.costRecord) this.costError = errorText(error);
      else this.costStatus = errorText(error);
    } finally {
      this.costLoading = false;
      page.render();
    }
  }

  costEdited(): void {
    this.costDirty = true;
    if (this.costLoading) this.costEditedDuringLoad = true;
    this.costStatus = "有未保存的更改";
  }

  async saveCosts(form: CostForm): Promise<void> {
    const page = this.page;
    const record = this.costRecord;
    if (!record || this.costSaving) return;
    const built = costInput(record, form);
    if (!built.ok) {
      this.costStatus = built.error;
      page.render();
      return;
    }
    const ok = await this.hooks.confirm({
      title: "节点成本策略",
      message: "保存将重新应用活动配置，限制托管候选节点的倍率；无符合预算的健康节点时可能拒绝后续新请求。不主动清空连接；超预算节点不会继续出现在托管候选中。是否保存？",
      confirmLabel: "确认",
    });
    if (!ok) return;
    const profile = this.profile();
    if (field(record, "profileId") !== field(profile, "id") || field(record, "profileRevision") !== field(profile, "activeRevisionId")) {
      this.costStatus = "活动配置已变化，请重新读取。";
      page.render();
      return;
    }
    const startedFor = field(profile, "id");
    this.costSaving = true;
    page.render();
    try {
      const saved = await page.api.saveOpenAiCosts({ input: built.input });
      if (field(this.profile(), "id") !== startedFor) return;
      if (saved && typeof saved === "object" && field(saved, "nodes")) this.costRecord = saved as Row;
      this.costDirty = false;
      this.costStatus = "成本策略已保存；未启动核心或生成灾备。";
      void page.refreshProxies(true);
    } catch (error) {
      this.costStatus = errorText(error);
    } finally {
      this.costSaving = false;
      page.render();
    }
  }
}
