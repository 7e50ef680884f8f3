// The profiles view: every profile in two groups, the chosen profile's details with its
// revisions and actions, and the local YAML editor.

import { outside, say } from "./i18n/sentence";
import { field, text, type Row } from "./fields";
import { userMessage } from "./errors";
import { html, Markup } from "./escape";
import type { Page } from "./page";
import { t } from "./shell";
import { relativeTime } from "./subscription_model";
import type { SubscriptionsView } from "./subscriptions_view";

function attr(name: string, on: boolean): Markup {
  return new Markup(on ? ` ${name}` : "");
}

const ROUTING = { global: "全局", direct: "直连", rule: "规则" } as Record<string, string>;

// The sample's one node, named in the page's language when the sample is loaded.
export const SAMPLE_NODE = "本地 SOCKS5 示例";

// The sample the editor loads: a local SOCKS5 node named `node`, a group offering it, rules and a
// fake-ip DNS with public resolvers that answer anywhere (Cloudflare and Quad9).
export function sampleYaml(node: string): string {
  // A double-quoted YAML scalar takes JSON's escapes: any name reads back as itself.
  const name = JSON.stringify(node);
  return `mixed-port: 7890
mode: rule
log-level: info
ipv6: false
proxies:
  - name: ${name}
    type: socks5
    server: 127.0.0.1
    port: 1080
proxy-groups:
  - name: PROXY
    type: select
    proxies:
      - ${name}
      - DIRECT
rules:
  - DOMAIN-SUFFIX,example.com,PROXY
  - MATCH,DIRECT
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver:
    - 1.1.1.1
    - 9.9.9.9
`;
}

// A list's refresh button, busy while the refresh it started runs.
export function listRefreshButton(page: Page, id: string, classes: string): Markup {
  const busy = page.single.isRunning("base-button");
  return html`<button type="button" class="${classes}" id="${id}" data-label="刷新列表" data-render-key="refresh-${id}" aria-busy="${busy}"${attr("disabled", busy)}>${t(busy ? "正在刷新…" : "刷新列表")}</button>`;
}

export function sourceLabel(profile: unknown): string {
  const source = field(profile, "source");
  const type = text(field(source, "type"));
  if (type === "remote_subscription") return text(field(source, "host"));
  return type === "local_file" ? "本地文件" : "内联配置";
}

// The name the local editor offers until the user gives one, in the active language.
export const DEFAULT_EDITOR_NAME = "本地配置";

export class ProfilesView {
  editorSummary = "";
  // The name typed or taken from an opened file; null while the default stands.
  editorName: string | null = null;

  constructor(
    private readonly page: Page,
    private readonly subscriptions: SubscriptionsView,
  ) {}

  private get locale(): string {
    return document.documentElement.lang || "zh-Hans";
  }

  private shown(): Row | null {
    return this.page.state.selectedProfile ?? this.page.state.activeProfile;
  }

  markup(): string {
    const s = this.page.state;
    const activeId = field(field(s.activeProfile, "profile"), "id");
    const selectedId = field(field(s.selectedProfile, "profile"), "id");
    const row = (profile: unknown) => {
      const id = text(field(profile, "id"));
      return html`<li data-render-key="p-${id}"><button type="button" class="profile-row${id === activeId ? " is-active" : ""}${id === selectedId ? " is-selected" : ""}" data-action="profile-open" data-id="${id}" aria-current="${id === selectedId}">
  <span class="name">${outside(text(field(profile, "displayName")))}</span>${id === activeId ? html` <span class="tag">${t("当前")}</span>` : ""}
  <small><span>${t(sourceLabel(profile))}</span> · <span>${t(relativeTime(field(profile, "updatedAt"), Date.now(), this.locale))}</span></small>
</button></li>`;
    };
    const remote = s.profiles.filter((p) => field(field(p, "source"), "type") === "remote_subscription");
    const local = s.profiles.filter((p) => field(field(p, "source"), "type") !== "remote_subscription");
    const groups = s.profiles.length
      ? html`<h3>${t("订阅配置 · 与订阅同步")}</h3>${remote.length ? html`<ul class="profile-list">${remote.map(row)}</ul>` : html`<p class="empty">${t("尚未添加订阅")}</p>`}
<h3>${t("本地 YAML")}</h3>${local.length ? html`<ul class="profile-list">${local.map(row)}</ul>` : html`<p class="empty">${t("尚无本地配置")}</p>`}`
      : html`<p class="empty">${t("还没有配置档案")}</p>`;
    return html`<h2 data-render-key="title">${t("配置")}</h2>
<div class="profiles-layout" data-render-key="layout">
  <div class="card profiles-list" data-render-key="list">${listRefreshButton(this.page, "profiles-refresh", "button list-refresh")}${groups}</div>
  <div class="card profile-detail" id="profile-detail" data-render-key="detail">${this.detail()}</div>
</div>
${this.editor()}`.html;
  }

  private detail(): Markup {
    const details = this.shown();
    const profile = field(details, "profile") as Row | undefined;
    if (!profile) return html`<h3>${t("选择一个配置")}</h3><p class="muted">${t("在左侧选择配置后查看版本和校验结果。")}</p>`;
    const summary = field(details, "summary");
    const revisions = (field(details, "revisions") as unknown[] | undefined) ?? [];
    const policy = field(profile, "openaiPolicy");
    const n = (name: string) => Number(field(summary, name) ?? 0) || 0;
    let openai: Markup = t("未启用");
    if (field(policy, "enabled") === true) {
      const count = (field(policy, "selectedNodes") as unknown[] | undefined)?.length ?? 0;
      openai = say(field(policy, "autoMaintain") === true ? "{ $p1 } 个节点 · 自动维护开启" : "{ $p1 } 个节点 · 自动维护关闭", { p1: count });
    }
    const remote = field(field(profile, "source"), "type") === "remote_subscription";
    const id = text(profile["id"]);
    const activeRevision = profile["activeRevisionId"];
    const busy = this.page.operationInProgress;
    const warnings = field(summary, "warnings");
    const revisionRows = revisions.map((revision) => {
      const rid = text(field(revision, "id"));
      const validated = field(field(revision, "validation"), "nativeCoreValidated") === true;
      const current = rid === activeRevision;
      return html`<li data-render-key="r-${rid}"${current ? new Markup(' class="is-active"') : ""}><button type="button" class="revision" data-action="profile-revision" data-id="${id}" data-revision="${rid}"${attr("disabled", busy || current)}>
  <span>${t(relativeTime(field(revision, "fetchedAt"), Date.now(), this.locale))}</span> <span>${t(validated ? "核心已校验" : "未经核心校验")}</span> <code>${text(field(revision, "effectiveSha256")).slice(0, 12)}</code>${current ? html` <span class="tag">${t("当前")}</span>` : ""}
</button></li>`;
    });
    return html`<h3 class="profile-name">${outside(text(profile["displayName"]))}</h3>
<dl class="facts">
  <dt>${t("来源")}</dt><dd>${t(sourceLabel(profile))}</dd>
  <dt>${t("路由模式")}</dt><dd>${t(ROUTING[text(profile["routingMode"]) || "rule"] ?? "规则")}</dd>
  <dt>${t("节点")}</dt><dd>${n("nodeCount")} + ${n("proxyProviderCount")}</dd>
  <dt>${t("代理组")}</dt><dd>${n("proxyGroupCount")}</dd>
  <dt>${t("规则")}</dt><dd>${n("ruleCount")} + ${n("ruleProviderCount")}</dd>
  <dt>${t("OpenAI 灾备")}</dt><dd>${openai}</dd>
</dl>
<div class="buttons">
  <button type="button" class="button button-primary" data-action="profile-activate" data-id="${id}"${attr("disabled", busy)}>${t("激活")}</button>
  ${remote ? html`<button type="button" class="button" data-action="profile-refresh" data-id="${id}"${attr("disabled", busy || this.subscriptions.refreshing.has(id))}>${t("更新")}</button>` : ""}
  ${profile["lastKnownGoodRevisionId"] ? html`<button type="button" class="button" data-action="profile-rollback" data-id="${id}"${attr("disabled", busy)}>${t("回滚")}</button>` : ""}
  <button type="button" class="button button-danger" data-action="profile-delete" data-id="${id}"${attr("disabled", busy)}>${t("删除")}</button>
</div>
<h4>${t("版本记录")}</h4>
${revisionRows.length ? html`<ul class="revision-list">${revisionRows}</ul>` : html`<p class="empty">${t("暂无版本")}</p>`}
${Array.isArray(warnings) && warnings.length ? html`<ul class="warnings">${warnings.map((w) => html`<li>${t(String(w))}</li>`)}</ul>` : ""}`;
  }

  private editor(): Markup {
    return html`<div class="card yaml-editor" data-render-key="editor">
  <h3>${t("本地 YAML")}</h3>
  <label>${t("名称")} <input id="yaml-name" value="${this.editorName ?? this.page.translate(DEFAULT_EDITOR_NAME)}"${this.editorName === null ? "" : new Markup(" data-outside")}></label>
  <div class="buttons">
    <label class="button">${t("打开 YAML")}<input type="file" id="yaml-file" accept=".yaml,.yml,.txt,text/plain" hidden></label>
    <button type="button" class="button" data-action="yaml-sample">${t("载入示例")}</button>
    <button type="button" class="button" data-action="yaml-inspect">${t("只检查")}</button>
    <button type="button" class="button button-primary" data-action="yaml-create">${t("创建并激活")}</button>
  </div>
  <textarea id="yaml-source" dir="ltr" rows="12" spellcheck="false" data-outside></textarea>
  <p class="editor-summary" id="yaml-summary">${t(this.editorSummary)}</p>
</div>`;
  }

  private async afterAction(id: string, deleted: boolean): Promise<void> {
    const page = this.page;
    await page.baseRefresh().catch(() => undefined);
    if (deleted) {
      page.state.selectedProfile = null;
    } else {
      const details = await page.api.profileDetails({ profileId: id }).catch(() => null);
      if (details) page.state.selectedProfile = details as Row;
    }
    page.render();
  }

  async act(element: HTMLElement): Promise<void> {
    const page = this.page;
    const id = element.dataset.id ?? "";
    const doc = element.ownerDocument;
    switch (element.dataset.action) {
      case "profile-open": {
        const details = await page.run(() => page.api.profileDetails({ profileId: id }));
        if (details !== undefined) {
          page.state.selectedProfile = details as Row;
          page.render();
        }
        return;
      }
      case "profile-activate":
        if ((await page.run(() => page.api.activateProfile({ profileId: id }), "配置已激活")) !== undefined) page.bumpGeneration();
        return this.afterAction(id, false);
      case "profile-revision":
        if ((await page.run(() => page.api.activateProfile({ profileId: id, revisionId: element.dataset.revision }), "指定版本已激活")) !== undefined) page.bumpGeneration();
        return this.afterAction(id, false);
      case "profile-rollback":
        if ((await page.run(() => page.api.rollbackProfile({ profileId: id }), "已回滚到上一稳定版本")) !== undefined) page.bumpGeneration();
        return this.afterAction(id, false);
      case "profile-refresh":
        await this.subscriptions.refreshOne(id, "订阅已更新");
        return this.afterAction(id, false);
      case "profile-delete": {
        const profile = field(this.shown(), "profile") as Row | undefined;
        if (!profile) return;
        const deleted = await this.subscriptions.deleteProfile(profile);
        if (deleted) {
          page.state.selectedProfile = null;
          page.render();
        }
        return;
      }
      case "yaml-sample":
        (doc.getElementById("yaml-source") as HTMLTextAreaElement).value = sampleYaml(page.translate(SAMPLE_NODE));
        this.editorSummary = "已载入示例";
        page.render();
        return;
      case "yaml-inspect": {
        const source = (doc.getElementById("yaml-source") as HTMLTextAreaElement).value;
        let refusal = "";
        const summary = await page.run(() => page.api.inspect({ source }).catch((error: unknown) => {
          refusal = userMessage(error).description;
          throw error;
        }));
        if (summary === undefined) {
          // What is wrong with the text and where stays beside the editor once the toast has gone.
          if (refusal) {
            this.editorSummary = refusal;
            page.render();
          }
          return;
        }
        const n = (name: string) => Number(field(summary, name) ?? 0) || 0;
        this.editorSummary = `${n("nodeCount")} 节点 · ${n("proxyGroupCount")} 组 · ${n("ruleCount")} 规则`;
        const warnings = field(summary, "warnings");
        if (Array.isArray(warnings) && warnings.length) page.toast(String(warnings[0]), "info");
        else page.toast("配置结构检查通过", "success");
        page.render();
        return;
      }
      case "yaml-create": {
        const displayName = (doc.getElementById("yaml-name") as HTMLInputElement).value.trim();
        const source = (doc.getElementById("yaml-source") as HTMLTextAreaElement).value;
        if (!displayName || !source.trim()) return page.toast("请填写名称和 YAML 配置", "error");
        const created = await page.run(() => page.api.createInlineProfile({ displayName, source }), "配置已创建、校验并激活");
        if (created === undefined) return;
        page.bumpGeneration();
        const newId = text(field(field(created, "profile"), "id"));
        return this.afterAction(newId, false);
      }
      default:
        return;
    }
  }

  // "打开 YAML": the file's text into the editor, its name without the extension into the name.
  async openFile(file: File, doc: Document): Promise<void> {
    const source = await file.text();
    (doc.getElementById("yaml-source") as HTMLTextAreaElement).value = source;
    this.editorName = file.name.replace(/\.[^.]+$/, "");
    this.editorSummary = `${new TextEncoder().encode(source).length} 字节`;
    this.page.render();
  }
}
