// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { ConfirmationModal } from "../src/modal";

function setup() {
  document.body.innerHTML = `<button id="asker">ask</button>
    <div id="confirmation-modal" hidden><div class="modal"><h2 class="modal-title"></h2><p class="modal-message"></p>
    <button class="modal-cancel">取消</button><button class="modal-confirm"></button></div></div>`;
  const opened: boolean[] = [];
  const modal = new ConfirmationModal(
    document.getElementById("confirmation-modal")!,
    (element, text) => (element.textContent = text),
    (open) => opened.push(open),
  );
  return { modal, opened, confirm: document.querySelector<HTMLButtonElement>(".modal-confirm")! };
}

beforeEach(() => {
  document.body.innerHTML = "";
});

describe("confirmation modal", () => {
  it("styles a destructive confirmation as danger and answers yes from its confirm button", async () => {
    const { modal, opened, confirm } = setup();
    const asker = document.getElementById("asker")!;
    asker.focus();
    const answer = modal.ask({ title: "删除配置？", message: "m" });
    expect(confirm.classList.contains("button-danger")).toBe(true);
    expect(confirm.textContent).toBe("确认");
    expect(document.activeElement).toBe(document.querySelector(".modal-cancel"));
    confirm.click();
    expect(await answer).toBe(true);
    expect(document.activeElement).toBe(asker);
    expect(opened).toEqual([true, false]);
  });

  it("answers no to a request it replaces, and to Escape", async () => {
    const { modal, confirm } = setup();
    const first = modal.ask({ title: "选用配置？", message: "m", confirmLabel: "选用" });
    expect(confirm.classList.contains("button-primary")).toBe(true);
    const second = modal.ask({ title: "停止代理？", message: "m" });
    expect(await first).toBe(false);
    document.getElementById("confirmation-modal")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(await second).toBe(false);
    expect(modal.isOpen).toBe(false);
  });
});
