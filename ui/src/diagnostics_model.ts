// The diagnosis without the DOM: eight checks in order, from the kernel binary to a real request
// through the proxy, each shown as it runs; leaving, a pause or a changed context interrupts it.

import { errorText } from "./errors";
import { field, text } from "./fields";
import type { Page } from "./page";

export type DiagnosisPhase = "idle" | "running" | "completed" | "interrupted";
export type RowStatus = "running" | "pass" | "warn" | "fail" | "skipped";

export interface DiagnosisRow {
  id: string;
  label: string;
  status: RowStatus;
  detail: string;
}

export const STEPS: readonly (readonly [string, string])[] = [
  ["binary", "Mihomo sidecar"],
  ["runtime", "运行状态"],
  ["profile", "活动配置"],
  ["system_proxy", "系统代理"],
  ["api", "Mihomo API"],
  ["local_proxy", "本地代理端口"],
  ["controller", "控制接口端口"],
  ["http_proxy", "实际代理请求"],
];

export const RUNTIME_UNREAD = "运行状态读取失败，未执行本项检查。";
export const KERNEL_STOPPED = "核心未运行，未执行本项检查。";
export const STEP_MISMATCH = "诊断步骤不匹配，请重新诊断。";
export const NOT_ADOPTED = "本项结果未采用，请重新诊断。";
export const LEFT_VIEW = "已离开诊断页面，本次诊断已中断。";
export const PAUSED = "会话正在结束或安装更新，本次诊断已中断。";
export const CONTEXT_CHANGED = "代理、配置或页面状态已变化，诊断已中断，请重新诊断。";
export const IDLE_STATUS = "按顺序检查核心、配置、端口与实际代理请求。";

export const STATUS_TEXT: Record<RowStatus, string> = {
  running: "检测中",
  pass: "通过",
  warn: "注意",
  fail: "未通过",
  skipped: "已跳过",
};
export const STATUS_ICON: Record<RowStatus, string> = { running: "…", pass: "✓", warn: "!", fail: "×", skipped: "—" };

type Outcome = { status: RowStatus; detail: string };

export interface DiagnosisHooks {
  // The lifecycle gate's generation, part of the context a run holds on to.
  generation(): number;
}

export class Diagnosis {
  phase: DiagnosisPhase = "idle";
  // A start asked for while an interrupted run still winds down.
  pending = false;
  run = 0;
  rows: DiagnosisRow[] = [];
  override = "";
  private active: Promise<void> | null = null;

  constructor(
    private readonly page: Page,
    private readonly hooks: DiagnosisHooks,
  ) {}

  get windingDown(): boolean {
    return this.active !== null && this.phase !== "running";
  }

  // What the context of a run is made of: when any of it moves, the run's answers no longer hold.
  context(): string {
    const s = this.page.state;
    return JSON.stringify([
      this.page.runContextKey(),
      field(s.runtime, "startedAt") ?? null,
      field(s.settings, "networkMode") ?? null,
      field(s.settings, "mixedPort") ?? null,
      field(s.settings, "controllerPort") ?? null,
      field(field(s.activeProfile, "profile"), "routingMode") ?? null,
      this.hooks.generation(),
    ]);
  }

  // Starts a run when the view is shown, the page is not paused and no run is going on.
  start(): void {
    if (this.page.state.view !== "diagnostics" || this.page.paused() || this.phase === "running") return;
    if (this.active) {
      this.pending = true;
      return;
    }
    const run = ++this.run;
    this.phase = "running";
    this.pending = false;
    this.rows = [];
    this.override = "";
    const active = this.execute(run, this.context()).finally(() => {
      if (this.active === active) this.active = null;
      this.page.render();
      if (this.pending) {
        this.pending = false;
        this.start();
      }
    });
    this.active = active;
    this.page.render();
  }

  interrupt(message: string): void {
    if (this.phase !== "running") return;
    this.phase = "interrupted";
    this.run += 1;
    this.override = message;
    for (const row of this.rows) {
      if (row.status === "running") Object.assign(row, { status: "skipped", detail: NOT_ADOPTED });
    }
    this.page.render();
  }

  private async execute(run: number, context: string): Promise<void> {
    let skip = "";
    for (const [id, label] of STEPS) {
      if (this.run !== run) return;
      const row: DiagnosisRow = { id, label, status: "running", detail: "检测中…" };
      this.rows.push(row);
      this.page.render();
      let outcome: Outcome;
      if (skip && STEPS.findIndex(([step]) => step === id) >= 4) {
        outcome = { status: "skipped", detail: skip };
      } else {
        try {
          outcome = await this.check(id);
        } catch (error) {
          outcome = { status: "fail", detail: errorText(error) };
          if (id === "runtime") skip = RUNTIME_UNREAD;
        }
        if (this.run !== run) return;
        if (this.context() !== context) {
          this.interrupt(CONTEXT_CHANGED);
          return;
        }
        if (id === "runtime" && outcome.status === "warn") skip = KERNEL_STOPPED;
      }
      Object.assign(row, outcome);
      this.page.render();
    }
    if (this.run === run) this.phase = "completed";
  }

  private async check(id: string): Promise<Outcome> {
    const api = this.page.api;
    switch (id) {
      case "binary": {
        const binary = await api.binary();
        const message = text(field(binary, "message"));
        if (field(binary, "available") === true) return { status: "pass", detail: text(field(binary, "version")) || message };
        return { status: "fail", detail: message || "未找到" };
      }
      case "runtime": {
        const runtime = await api.runtime();
        const message = text(field(runtime, "message"));
        if (field(runtime, "state") === "running") return { status: "pass", detail: message };
        return { status: "warn", detail: message || "未运行" };
      }
      case "profile": {
        const details = await api.activeProfile();
        const name = field(field(details, "profile"), "displayName");
        if (details) return { status: "pass", detail: text(name) };
        return { status: "fail", detail: "未激活配置" };
      }
      case "system_proxy": {
        const status = await api.systemProxy();
        if (field(status, "active") === true) return { status: "pass", detail: "已保存快照并接管" };
        if (field(this.page.state.settings, "networkMode") !== "system_proxy") {
          return { status: "skipped", detail: "当前模式不要求接管系统代理。" };
        }
        return { status: "warn", detail: "未接管系统代理" };
      }
      case "api": {
        const groups = await api.proxies().catch(() => null);
        return groups ? { status: "pass", detail: "控制接口可访问" } : { status: "fail", detail: "控制接口请求失败" };
      }
      default: {
        const check = await api.diagnosticStep({ stage: id });
        if (field(check, "stage") !== id) return { status: "fail", detail: STEP_MISMATCH };
        const latency = field(check, "latencyMs");
        const detail = text(field(check, "detail")) + (typeof latency === "number" ? ` · ${latency} ms` : "");
        return { status: field(check, "success") === true ? "pass" : "fail", detail };
      }
    }
  }

  // While a diagnosis runs: the step being checked (null before the first) and how many are done.
  progress(): { step: string | null; done: number; total: number } | null {
    if (this.phase !== "running") return null;
    const current = this.rows.find((row) => row.status === "running");
    return { step: current?.label ?? null, done: this.rows.filter((row) => row.status !== "running").length, total: STEPS.length };
  }

  status(): string {
    if (this.phase === "interrupted") return this.override;
    const progress = this.progress();
    if (progress) {
      const { step, done, total } = progress;
      return step ? `正在检测：${step} · 已完成 ${done}/${total} 项` : `正在准备诊断 · 已完成 ${done}/${total} 项`;
    }
    if (this.phase === "completed") {
      const count = (status: RowStatus) => this.rows.filter((row) => row.status === status).length;
      return `诊断完成 · 通过 ${count("pass")} · 注意 ${count("warn")} · 未通过 ${count("fail")} · 跳过 ${count("skipped")}`;
    }
    return IDLE_STATUS;
  }

  button(): { label: string; busy: boolean } {
    if (this.phase === "running") return { label: "正在诊断…", busy: true };
    if (this.windingDown) return { label: "正在结束…", busy: true };
    return { label: this.phase === "idle" ? "立即诊断" : "重新诊断", busy: false };
  }
}
