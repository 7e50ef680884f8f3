// Smooth wheel scrolling inside the page's scrolling containers: a wheel step becomes a target
// that the nearest container able to move is animated towards, each frame covering the remaining
// distance times 1 - e^(-dt/65).

const CONTAINERS = ".page-scroll, .nav-list, .log-list, .node-details-modal, .table-wrap, .app-update-notes";
const LINE_PX = 32;
const MIN_PIXEL_DELTA = 40;
const TIME_CONSTANT_MS = 65;

// The distance of one wheel event in pixels, or null when the browser should scroll natively.
export function wheelDistance(deltaY: number, deltaMode: number, containerHeight: number): number | null {
  if (deltaY === 0) return null;
  if (deltaMode === 1) return deltaY * LINE_PX;
  if (deltaMode === 2) return deltaY * containerHeight;
  return Number.isInteger(deltaY) && Math.abs(deltaY) >= MIN_PIXEL_DELTA ? deltaY : null;
}

// One frame's step towards the target: at least one pixel, never past it.
export function frameStep(remaining: number, frameMs: number): number {
  const dt = Math.min(64, Math.max(1, frameMs));
  const step = remaining * (1 - Math.exp(-dt / TIME_CONSTANT_MS));
  const atLeastOne = Math.sign(remaining) * Math.max(1, Math.abs(step));
  return Math.abs(atLeastOne) > Math.abs(remaining) ? remaining : atLeastOne;
}

function canMove(element: Element, direction: number): boolean {
  const max = element.scrollHeight - element.clientHeight;
  return direction < 0 ? element.scrollTop > 0 : element.scrollTop < max - 0.5;
}

function editable(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest("input, textarea, select, [contenteditable=''], [contenteditable='true']");
}

export class SmoothScroll {
  private container: Element | null = null;
  private target = 0;
  private frame = 0;
  private last = 0;
  private expected = 0;
  private readonly reducedMotion: MediaQueryList;
  private readonly stopHandler = () => this.stop();
  private readonly wheelHandler = (event: WheelEvent) => this.wheel(event);

  constructor(private readonly doc: Document) {
    this.reducedMotion = doc.defaultView!.matchMedia("(prefers-reduced-motion: reduce)");
    doc.addEventListener("wheel", this.wheelHandler, { passive: false });
    for (const name of ["keydown", "pointerdown", "visibilitychange"]) doc.addEventListener(name, this.stopHandler, true);
    this.reducedMotion.addEventListener("change", this.stopHandler);
    doc.addEventListener("scroll", (event) => {
      // Someone else moved the container: the animation gives way.
      if (event.target === this.container && Math.abs(this.container!.scrollTop - this.expected) > 1) this.stop();
    }, true);
  }

  dispose(): void {
    this.stop();
    this.doc.removeEventListener("wheel", this.wheelHandler);
    for (const name of ["keydown", "pointerdown", "visibilitychange"]) this.doc.removeEventListener(name, this.stopHandler, true);
    this.reducedMotion.removeEventListener("change", this.stopHandler);
  }

  private wheel(event: WheelEvent): void {
    if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
    if (event.deltaX !== 0 || this.reducedMotion.matches || editable(event.target)) return;
    const start = event.target instanceof Element ? event.target.closest(CONTAINERS) : null;
    if (!start) return;
    const direction = Math.sign(event.deltaY);
    let container: Element | null = start;
    while (container && !canMove(container, direction)) {
      const overscroll = getComputedStyle(container).overscrollBehaviorY;
      if (overscroll === "contain" || overscroll === "none") return;
      container = container.parentElement?.closest(CONTAINERS) ?? null;
    }
    if (!container) return;
    const distance = wheelDistance(event.deltaY, event.deltaMode, container.clientHeight);
    if (distance === null) return;
    event.preventDefault();
    if (container !== this.container) {
      this.stop();
      this.container = container;
      this.target = container.scrollTop;
      this.expected = container.scrollTop;
    }
    const max = container.scrollHeight - container.clientHeight;
    this.target = Math.min(max, Math.max(0, this.target + distance));
    if (!this.frame) {
      this.last = performance.now();
      this.frame = requestAnimationFrame((now) => this.animate(now));
    }
  }

  private animate(now: number): void {
    const container = this.container;
    if (!container) return;
    const remaining = this.target - container.scrollTop;
    if (Math.abs(remaining) <= 0.5) {
      this.stop();
      return;
    }
    this.expected = container.scrollTop + frameStep(remaining, now - this.last);
    this.last = now;
    container.scrollTop = this.expected;
    this.frame = requestAnimationFrame((next) => this.animate(next));
  }

  stop(): void {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.container = null;
  }
}
