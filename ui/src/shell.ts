// The page's skeleton and navigation between its views.

import { escapeHtml, html, Markup } from "./escape";
import { LANGUAGES } from "./i18n/registry";
import type { Localizer } from "./i18n/localizer";
import { render } from "./morph";
import { PROGRAMS_NOTICE, PROGRAMS_VIEW, resolveView, VIEWS, type PageState } from "./views";

// A Chinese text in markup, translated by the localisation binding. The empty comment after it
// ends its text node, so that words or separators written next to it are never looked up with it.
export function t(text: string): Markup {
  return new Markup(`<!--i18n:-->${escapeHtml(text)}<!---->`);
}

// A Chinese text the catalogs carry under a key of its own, for words that mean something else
// elsewhere on the page (a state that reads like a button's verb).
export function tKeyed(key: string, text: string): Markup {
  return new Markup(`<!--i18n:${escapeHtml(key)}-->${escapeHtml(text)}<!---->`);
}

// Separate texts shown as one line, each translated on its own: every text is an element of its
// own, so the separator never joins the text the catalogs are asked for.
export function tList(texts: string[], separator = " · "): Markup {
  return new Markup(texts.map((text) => `<span>${t(text).html}</span>`).join(escapeHtml(separator)));
}

export function skeleton(): string {
  const nav = VIEWS.map(
    (view) => html`<li><button type="button" class="nav-item" data-nav="${view.id}" data-render-key="nav-${view.id}">${t(view.label)}</button></li>`,
  );
  const sections = [...VIEWS, PROGRAMS_VIEW].map(
    (view) => html`<section id="${view.id}-view" class="view" data-render-key="${view.id}-view" hidden></section>`,
  );
  return html`
<aside class="sidebar">
  <div class="brand"><img src="icon.png" alt="" width="32" height="32"><span>Quorvine</span></div>
  <nav><ul class="nav-list">${nav}</ul></nav>
  <p id="runtime-status-line" class="runtime-status-line"></p>
  <div id="traffic-meter" class="traffic-meter"></div>
  <button type="button" id="version-button" class="version-button"></button>
</aside>
<div class="main-column">
  <header class="top-bar">
    <div class="top-titles"><h1 id="page-title"></h1><p class="top-subtitle">${t("AI 工具与自定义域名的独立出口")}</p></div>
    <div id="top-bar-status" class="top-bar-status"></div>
  </header>
  <div id="page-scroll" class="page-scroll">
    <div id="session-resume-notice" hidden></div>
    <aside id="connection-feedback" class="status-banner" hidden></aside>
    ${sections}
  </div>
</div>
${addDialog()}
${editDialog()}
<div id="subscription-context-menu" class="context-menu" role="menu" hidden><button type="button" role="menuitem" class="menu-item" id="context-edit">${t("编辑订阅信息")}</button></div>
<div id="toast" class="toast" hidden></div>
<div id="app-update-notice" class="update-notice" hidden></div>
<div id="confirmation-modal" class="modal-backdrop" hidden>
  <div class="modal" role="alertdialog" aria-modal="true" aria-labelledby="confirmation-title">
    <h2 id="confirmation-title" class="modal-title"></h2>
    <p class="modal-message"></p>
    <div class="modal-buttons">
      <button type="button" class="button modal-cancel">${t("取消")}</button>
      <button type="button" class="button modal-confirm"></button>
    </div>
  </div>
</div>
<div id="node-details-modal" class="modal-backdrop node-details-modal" hidden></div>`.html;
}

function addDialog(): Markup {
  return html`<div id="managed-subscription-panel" class="dialog-backdrop" hidden>
<form class="dialog" id="add-subscription-form" role="dialog" aria-modal="true" aria-labelledby="add-subscription-title" novalidate>
  <h2 id="add-subscription-title">${t("添加订阅")}</h2>
  <p class="intro">${t("粘贴地址，验证后保存。收起窗口会保留本次填写。")}</p>
  <p class="note" id="add-path-line" data-i18n-live></p>
  <label>${t("订阅地址")} <input id="add-url" type="url" dir="ltr" required spellcheck="false" autocomplete="off"></label>
  <label>${t("订阅名称")} <input id="add-name" required maxlength="128"></label>
  <label class="check"><input type="checkbox" id="add-activate"> ${t("添加后选用")}</label>
  <p class="note" id="add-hint" data-i18n-live></p>
  <label class="check"><input type="checkbox" id="add-openai"> ${t("OpenAI 灾备")}</label>
  <p class="note">${t("仅 AI 代理模式可用；生成结果单独提示，不自动切换模式。")}</p>
  <details id="add-advanced"><summary>${t("高级选项")}</summary><label>User-Agent <input id="add-user-agent" dir="ltr" value="clash.meta" spellcheck="false"></label></details>
  <p class="dialog-status" id="add-status" role="status" data-i18n-live></p>
  <div class="buttons">
    <button type="button" class="button" id="add-abort" hidden disabled data-i18n-live>取消添加</button>
    <button type="button" class="button" id="add-close">${t("关闭")}</button>
    <button type="submit" class="button button-primary" id="add-submit" data-i18n-live>验证并添加</button>
  </div>
</form></div>`;
}

function editDialog(): Markup {
  return html`<div id="subscription-edit-dialog" class="dialog-backdrop" hidden>
<form class="dialog" id="subscription-edit-form" role="dialog" aria-modal="true" aria-labelledby="subscription-edit-title" novalidate>
  <h2 id="subscription-edit-title">${t("编辑订阅")}</h2>
  <p class="note">${t("保存名称、订阅地址与客户端标识；保留配置版本、已选用状态与历史记录。新地址不会自动下载，请保存后点击刷新。地址可能含私人凭据，请勿分享。")}</p>
  <label>${t("订阅名称")} <input id="edit-name" required maxlength="100" data-outside></label>
  <label>${t("订阅地址")} <input id="edit-url" type="url" dir="ltr" required maxlength="8192" spellcheck="false" autocomplete="off" data-outside></label>
  <label>${t("客户端标识（User-Agent）")} <input id="edit-user-agent" dir="ltr" maxlength="512" placeholder="clash.meta" data-outside></label>
  <p class="dialog-status" id="edit-status" role="status" data-i18n-live></p>
  <div class="buttons">
    <button type="button" class="button" id="edit-close">${t("关闭")}</button>
    <button type="submit" class="button button-primary" id="edit-save">${t("保存")}</button>
  </div>
</form></div>`;
}

// Each view's content; until a view has its own controller it shows its title.
export interface ShellFlags {
  // The settings language select works once the application is shown and while no save runs.
  languageEnabled: boolean;
  languageBusy: boolean;
}

export function viewMarkup(id: string, flags: ShellFlags): string {
  if (id === PROGRAMS_VIEW.id) {
    return html`<h2 data-render-key="title">${t(PROGRAMS_VIEW.label)}</h2><p data-render-key="notice">${t(PROGRAMS_NOTICE)}</p>`.html;
  }
  const view = VIEWS.find((entry) => entry.id === id)!;
  let body = html``;
  if (id === "settings") {
    const languages = LANGUAGES.map(
      (language) => html`<option value="${language.id}" lang="${language.id}" dir="${language.direction}" data-render-key="${language.id}">${language.name}</option>`,
    );
    body = html`<div class="field" data-render-key="language">
  <label for="settings-language" data-i18n-text="language-label">界面语言</label>
  <select id="settings-language"${flags.languageEnabled && !flags.languageBusy ? "" : new Markup(" disabled")}${flags.languageBusy ? new Markup(' aria-busy="true"') : ""}>${languages}<option value="system" data-render-key="system" data-i18n-text="language-system">跟随系统</option></select>
  <p id="settings-language-status" class="field-status" hidden></p>
</div>`;
  }
  return html`<h2 data-render-key="title">${t(view.label)}</h2>${body}`.html;
}

export class Navigator {
  private readonly scrollOffsets = new Map<string, number>();

  constructor(
    private readonly doc: Document,
    private readonly state: PageState,
    private readonly localizer: Localizer,
    private readonly hooks: { leaving(view: string): void; arrived(view: string): void; renderAll(): void },
  ) {}

  navigate(requested: string): void {
    const view = resolveView(requested);
    if (!view || view === this.state.view) return;
    const scroll = this.doc.getElementById("page-scroll")!;
    this.hooks.leaving(this.state.view);
    this.scrollOffsets.set(this.state.view, scroll.scrollTop);
    this.state.view = view;
    this.show();
    this.hooks.arrived(view);
    requestAnimationFrame(() => {
      scroll.scrollTop = this.scrollOffsets.get(view) ?? 0;
    });
  }

  // Marks the current view everywhere it shows.
  show(): void {
    const view = this.state.view;
    const info = VIEWS.find((entry) => entry.id === view)!;
    this.doc.documentElement.dataset.view = view;
    this.localizer.setComputed(this.doc.getElementById("page-title")!, () => this.localizer.translate(info.label));
    this.doc.title = `${this.localizer.translate(info.label)} · Quorvine`;
    for (const item of this.doc.querySelectorAll<HTMLElement>("[data-nav]")) {
      if (item.dataset.nav === view) item.setAttribute("aria-current", "page");
      else item.removeAttribute("aria-current");
    }
    for (const section of this.doc.querySelectorAll<HTMLElement>("section.view")) {
      section.hidden = section.id !== `${view}-view`;
    }
    this.hooks.renderAll();
  }
}

// Views with a controller of their own give their markup here.
export type ViewRenderers = Partial<Record<string, () => string>>;

// Renders the views `shown` allows (all by default); a view not yet shown stays empty until then,
// so that the first render builds one view and not eleven.
export function renderViews(doc: Document, flags: ShellFlags, renderers: ViewRenderers = {}, shown: (view: string) => boolean = () => true): void {
  for (const view of [...VIEWS, PROGRAMS_VIEW]) {
    if (!shown(view.id)) continue;
    const own = renderers[view.id];
    render(doc.getElementById(`${view.id}-view`)!, own ? own() : viewMarkup(view.id, flags));
  }
}
