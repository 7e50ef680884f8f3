// The page's copy of the application's lifecycle word: while it is not open, commands are refused
// on the page and never reach the application.

export type Phase = "open" | "preparing" | "updating" | "closing";

export interface LifecycleSnapshot {
  generation: number;
  phase: Phase;
}

export const UPDATING_REFUSAL = "正在安装更新，已暂停新操作；安装结束后可继续使用。";
export const CLOSING_REFUSAL = "系统正在结束会话，已暂停新操作；取消关机后可继续使用。";
export const GENERATION_MOVED = "会话状态已变化，请重新刷新。";

const PHASES: readonly string[] = ["open", "preparing", "updating", "closing"];

export class LifecycleGate {
  generation = 0;
  phase: Phase = "open";
  // Moves with every accepted snapshot but the first open one: that one only tells the page the
  // generation it could not know at boot, so reads begun before it are still current.
  session = 0;
  private learned = false;
  private readonly listeners = new Set<(gate: LifecycleGate) => void>();

  get paused(): boolean {
    return this.phase !== "open";
  }

  onChange(listener: (gate: LifecycleGate) => void): void {
    this.listeners.add(listener);
  }

  // Takes a snapshot only when it is newer, well formed, and the page has not seen closing.
  accept(snapshot: unknown): boolean {
    if (!snapshot || typeof snapshot !== "object") return false;
    const { generation, phase } = snapshot as Record<string, unknown>;
    if (typeof generation !== "number" || !Number.isSafeInteger(generation)) return false;
    if (generation <= this.generation) return false;
    if (typeof phase !== "string" || !PHASES.includes(phase)) return false;
    if (this.phase === "closing") return false;
    if (this.learned || phase !== "open") this.session += 1;
    this.learned = true;
    this.generation = generation;
    this.phase = phase as Phase;
    for (const listener of [...this.listeners]) listener(this);
    return true;
  }

  // The refusal text for a command now, or null when it may go ahead.
  refusal(allowUpdating = false): string | null {
    if (!this.paused) return null;
    if (this.phase === "updating") return allowUpdating ? null : UPDATING_REFUSAL;
    return CLOSING_REFUSAL;
  }
}
