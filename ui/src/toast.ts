// The page's one toast.

export type ToastKind = "info" | "success" | "error";
export const TOAST_MS = 4200;

export class Toast {
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly element: HTMLElement,
    private readonly setText: (element: Element, text: string) => void,
    private readonly quiet: (kind: ToastKind) => boolean = () => false,
  ) {}

  show(text: string, kind: ToastKind = "info", placement: "bottom-right" | "top-right" = "bottom-right"): void {
    if (this.quiet(kind)) return;
    this.setText(this.element, text);
    this.element.dataset.kind = kind;
    this.element.dataset.placement = placement;
    this.element.setAttribute("role", kind === "error" ? "alert" : "status");
    this.element.hidden = false;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.element.hidden = true;
    }, TOAST_MS);
  }
}
