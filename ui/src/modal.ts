// The page's one confirmation modal.

import { isDangerTitle } from "./errors";

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel?: string;
}

const FOCUSABLE = "button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

// Keeps Tab and Shift+Tab inside a container.
export function trapTab(container: HTMLElement, event: KeyboardEvent): void {
  if (event.key !== "Tab") return;
  const items = [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((item) => !item.hidden);
  if (!items.length) return;
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const active = container.ownerDocument.activeElement;
  if (event.shiftKey && (active === first || !container.contains(active))) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !container.contains(active))) {
    event.preventDefault();
    first.focus();
  }
}

export class ConfirmationModal {
  private pending: ((answer: boolean) => void) | null = null;
  private returnFocus: Element | null = null;
  private readonly title: HTMLElement;
  private readonly message: HTMLElement;
  private readonly confirm: HTMLButtonElement;
  private readonly cancel: HTMLButtonElement;

  constructor(
    private readonly root: HTMLElement,
    private readonly setText: (element: Element, text: string) => void,
    private readonly modalOpen: (open: boolean) => void,
  ) {
    this.title = root.querySelector(".modal-title")!;
    this.message = root.querySelector(".modal-message")!;
    this.confirm = root.querySelector(".modal-confirm")!;
    this.cancel = root.querySelector(".modal-cancel")!;
    this.confirm.addEventListener("click", () => this.answer(true));
    this.cancel.addEventListener("click", () => this.answer(false));
    root.addEventListener("click", (event) => {
      if (event.target === root && event.detail <= 1) this.answer(false);
    });
    root.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        this.answer(false);
      } else {
        trapTab(root, event);
      }
    });
  }

  get isOpen(): boolean {
    return this.pending !== null;
  }

  ask(request: ConfirmRequest): Promise<boolean> {
    this.answer(false);
    const doc = this.root.ownerDocument;
    this.returnFocus = doc.activeElement;
    this.setText(this.title, request.title);
    this.setText(this.message, request.message);
    this.setText(this.confirm, request.confirmLabel ?? "确认");
    const danger = isDangerTitle(request.title);
    this.confirm.classList.toggle("button-danger", danger);
    this.confirm.classList.toggle("button-primary", !danger);
    this.root.hidden = false;
    this.modalOpen(true);
    this.cancel.focus();
    return new Promise((resolve) => {
      this.pending = resolve;
    });
  }

  private answer(value: boolean): void {
    const pending = this.pending;
    if (!pending) return;
    this.pending = null;
    this.root.hidden = true;
    this.modalOpen(false);
    const back = this.returnFocus;
    this.returnFocus = null;
    if (back instanceof HTMLElement && back.isConnected) back.focus();
    pending(value);
  }
}
