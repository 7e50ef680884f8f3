// The page's one toast.

export type ToastKind = "info" | "success" | "error";
export type ToastPlacement = "bottom-right" | "top-right";
export const TOAST_MS = 4200;

// The button rows of the dialogs and modals that are open.
const DIALOG_BUTTONS = ".dialog-backdrop:not([hidden]) .buttons, .modal-backdrop:not([hidden]) .modal-buttons, .modal-backdrop:not([hidden]) .buttons";

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

function overlaps(a: Box, b: Box): boolean {
  const area = (box: Box) => box.right > box.left && box.bottom > box.top;
  return area(a) && area(b) && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The first of the placements (the one asked for first) where the toast leaves every open
// dialog's buttons free; the one asked for when none does. `measure` places the toast and gives
// its box.
export function freePlacement(asked: ToastPlacement, measure: (placement: ToastPlacement) => Box, buttons: readonly Box[]): ToastPlacement {
  const order: ToastPlacement[] = asked === "bottom-right" ? ["bottom-right", "top-right"] : ["top-right", "bottom-right"];
  return order.find((placement) => !buttons.some((row) => overlaps(measure(placement), row))) ?? asked;
}

export class Toast {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private asked: ToastPlacement = "bottom-right";

  constructor(
    private readonly element: HTMLElement,
    private readonly setText: (element: Element, text: string) => void,
    private readonly quiet: (kind: ToastKind) => boolean = () => false,
  ) {
    // A dialog opened, closed or laid out anew under a toast that is shown: the toast moves off
    // its buttons, or back where it was asked for.
    const doc = element.ownerDocument;
    const view = doc.defaultView;
    if (view && "MutationObserver" in view) {
      new view.MutationObserver(() => this.place()).observe(doc.body, { subtree: true, attributes: true, attributeFilter: ["hidden"] });
      view.addEventListener("resize", () => this.place());
    }
  }

  show(text: string, kind: ToastKind = "info", placement: ToastPlacement = "bottom-right"): void {
    if (this.quiet(kind)) return;
    this.setText(this.element, text);
    this.element.dataset.kind = kind;
    this.asked = placement;
    this.element.setAttribute("role", kind === "error" ? "alert" : "status");
    this.element.hidden = false;
    this.place();
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.element.hidden = true;
    }, TOAST_MS);
  }

  // Never over an open dialog's buttons, which the user is about to press.
  private place(): void {
    const element = this.element;
    if (element.hidden) return;
    const buttons = [...element.ownerDocument.querySelectorAll(DIALOG_BUTTONS)].map((row) => row.getBoundingClientRect());
    const measure = (placement: ToastPlacement) => {
      element.dataset.placement = placement;
      return element.getBoundingClientRect();
    };
    element.dataset.placement = freePlacement(this.asked, measure, buttons);
  }
}
