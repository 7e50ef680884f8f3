// What the page shows when the application cannot be reached or refuses it: one panel over
// everything, in the active language, saying what happened and how to open the page again.

import type { Reach } from "./bridge";
import type { Localizer } from "./i18n/localizer";
import { useBrowserLanguage } from "./language_setup";

export const REACH_TEXTS: Record<Exclude<Reach, "connected">, [string, string]> = {
  unreachable: [
    "无法连接 Quorvine",
    "Quorvine 已退出或已重新启动，此页面无法再连接到它。请重新打开 Quorvine，然后从菜单栏图标选择“打开主窗口”。",
  ],
  refused: [
    "此页面未获授权",
    "Quorvine 拒绝了此页面的请求：页面地址中的凭据缺失或已失效。请从 Quorvine 菜单栏图标选择“打开主窗口”重新打开。",
  ],
};

export class ReachPanel {
  constructor(
    private readonly doc: Document,
    private readonly localizer: Localizer,
    private readonly element: HTMLElement,
  ) {}

  show(reach: Reach): void {
    this.doc.documentElement.dataset.reach = reach;
    if (reach === "connected") {
      this.element.hidden = true;
      return;
    }
    const [title, description] = REACH_TEXTS[reach];
    const heading = this.doc.createElement("h1");
    const body = this.doc.createElement("p");
    this.localizer.setText(heading, title);
    this.localizer.setText(body, description);
    this.element.replaceChildren(heading, body);
    this.element.hidden = false;
    if (reach === "refused") {
      // Nothing else of the page is shown, and the application speaks no more to this page.
      this.doc.getElementById("app")!.hidden = true;
      this.doc.getElementById("language-setup")!.hidden = true;
      this.localizer.fromApplication = false;
    }
    // Without the application's answer the browser's languages are all the page knows of the user;
    // once the application said, the page keeps its language.
    if (!this.localizer.fromApplication) void useBrowserLanguage(this.doc, this.localizer);
  }
}
