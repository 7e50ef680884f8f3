// Boot: skeleton, localisation and language flow, views, events, the base refresh, timers.

import { connectBridge } from "./bridge";
import { errorText } from "./errors";
import { escapeHtml } from "./escape";
import { field } from "./fields";
import { LifecycleGate } from "./gate";
import { loadCatalogs } from "./i18n/catalogs";
import { Localizer } from "./i18n/localizer";
import { languageById, servedLanguage } from "./i18n/registry";
import { Translator } from "./i18n/translator";
import { received, useTranslator } from "./i18n/sentence";
import { createApi, InvokeLayer } from "./invoke";
import { bindSettingsLanguage, runLanguageFlow } from "./language_setup";
import { ConfirmationModal, trapTab } from "./modal";
import { render } from "./morph";
import { OverviewView } from "./overview_view";
import { Page } from "./page";
import { ProfilesView } from "./profiles_view";
import { RoutingView } from "./routing_view";
import { RulesView, type RulesTab } from "./rules_view";
import { Navigator, renderViews, skeleton, tList, type ShellFlags } from "./shell";
import { SubscriptionsView } from "./subscriptions_view";
import { SettingsView, type SettingsValues } from "./settings_view";
import { SmoothScroll } from "./smooth_scroll";
import { ManualView } from "./manual_view";
import { NodeActions } from "./node_actions";
import { NodeDetails } from "./node_details";
import { NODE_ACTION_PREFIXES, NODE_CHANGE_ACTIONS, nodeAct, nodeInput, type NodeParts } from "./node_dispatch";
import { testRunning } from "./node_model";
import { ProxiesView } from "./proxies_view";
import { ReachPanel } from "./reach_view";
import { Toast } from "./toast";
import { ConnectionsView } from "./connections_view";
import { Diagnosis, LEFT_VIEW, PAUSED } from "./diagnostics_model";
import { DiagnosticsView } from "./diagnostics_view";
import { LogsModel } from "./logs_model";
import { LogsView } from "./logs_view";


function boot(): void {
  // Phases of the first render, for the walk that measures it.
  performance.mark("quorvine-script");
  const doc = document;
  const app = doc.getElementById("app")!;
  app.hidden = true;

  // The language read and the catalogs go out first; everything below is done while they are on
  // their way.
  const bridge = connectBridge();
  const gate = new LifecycleGate();
  const layer = new InvokeLayer(bridge, gate);
  const api = createApi(layer);
  const localizer = new Localizer(new Translator({}), doc);
  // The application serves the page in its active language, whose catalog the browser is fetching
  // already; the language read still decides. That language is made active while the page waits
  // for the read, so that its answer, when it agrees, leaves nothing to do.
  const served = servedLanguage(doc);
  void loadCatalogs(localizer.translator, served).then(() => {
    localizer.translator.prepare(served);
    const language = languageById(served);
    if (!language || localizer.activations > 0) return;
    try {
      localizer.setLocale({ preference: served, language: served, formatLocale: language.format });
    } catch {
      // The catalog did not arrive: the language read decides alone.
    }
  });
  useTranslator(localizer.translator);
  let localeRead!: () => void;
  const localeSettled = new Promise<void>((resolve) => (localeRead = resolve));
  void runLanguageFlow(doc, api, localizer, showApp, () => localeRead());

  app.innerHTML = skeleton();
  doc.documentElement.dataset.view = "overview";
  const reachPanel = new ReachPanel(doc, localizer, doc.getElementById("bridge-reach")!);
  bridge.onReach((reach) => reachPanel.show(reach));
  if (bridge.reach === "refused") reachPanel.show("refused");
  localizer.bind(app);
  const setText = (element: Element, text: string) => localizer.setText(element, text);

  const flags: ShellFlags = { languageEnabled: false, languageBusy: false };
  // An error while the application is unreachable or refuses the page is the panel's to tell.
  const toast = new Toast(doc.getElementById("toast")!, setText, (kind) => kind === "error" && bridge.reach !== "connected");
  const modalOpen = (open: boolean) => doc.documentElement.classList.toggle("is-modal-open", open);
  // The views ask for confirmations through it.
  const confirmation = new ConfirmationModal(doc.getElementById("confirmation-modal")!, setText, modalOpen);

  // The palette in use comes from the settings view's theme controller; "system" follows the
  // platform's scheme.
  const darkScheme = window.matchMedia("(prefers-color-scheme: dark)");
  let settingsView: SettingsView;
  const applyTheme = () => {
    const theme = settingsView.themeAttributes();
    const root = doc.documentElement;
    root.dataset.theme = theme.theme;
    root.dataset.themePreference = theme.preference;
    root.style.colorScheme = theme.scheme;
    let meta = doc.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
    if (!meta) {
      meta = doc.createElement("meta");
      meta.name = "theme-color";
      doc.head.append(meta);
    }
    meta.content = theme.color;
  };
  darkScheme.addEventListener("change", () => settingsView.theme.schemeChanged());

  let navigator: Navigator;
  let overview: OverviewView;
  let subscriptions: SubscriptionsView;
  let profiles: ProfilesView;
  let routing: RoutingView;
  let rules: RulesView;
  let nodeParts: NodeParts;
  let logs: LogsView;
  let connections: ConnectionsView;
  let diagnostics: DiagnosticsView;
  // The views shown at least once; only they are kept rendered.
  const visited = new Set<string>();
  // Until it is revealed the application is hidden: what would be rendered before (in Chinese, or
  // with placeholders for the first reads) would be rendered anew, so the first render is the
  // reveal's.
  let revealed = false;
  // Reads and events that settle within one frame are drawn together, once, before the frame;
  // navigation and what must focus a fresh element draw at once (renderNow).
  let frame = 0;
  const renderAll = () => {
    if (!revealed || frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      renderNow();
    });
  };
  const renderNow = () => {
    if (frame) {
      cancelAnimationFrame(frame);
      frame = 0;
    }
    if (!revealed) return;
    visited.add(page.state.view);
    renderViews(doc, flags, {
      overview: () => overview.overview(),
      subscriptions: () => subscriptions.markup(),
      profiles: () => profiles.markup(),
      routing: () => routing.markup(),
      rules: () => rules.markup(),
      settings: () => settingsView.markup(flags),
      proxies: () => nodeParts.proxies.markup(),
      manual: () => nodeParts.manual.markup(),
      logs: () => logs.markup(),
      connections: () => connections.markup(),
      diagnostics: () => diagnostics.markup(),
    }, (view) => visited.has(view));
    nodeParts.details.check();
    routing.syncDom(doc);
    rules.syncDom(doc);
    applyTheme();
    renderSidebarExtras();
    render(doc.getElementById("top-bar-status")!, overview.topBar());
    render(doc.getElementById("runtime-status-line")!, overview.sidebarStatus());
    const banner = overview.banner(Date.now());
    const bannerElement = doc.getElementById("connection-feedback")!;
    bannerElement.hidden = banner.hidden;
    bannerElement.dataset.tone = banner.tone;
    render(bannerElement, banner.markup);
    const notice = overview.resumeNotice();
    const noticeElement = doc.getElementById("session-resume-notice")!;
    noticeElement.hidden = notice.hidden;
    render(noticeElement, notice.markup);
    syncAddDialog();
    syncEditDialog();
    const select = doc.getElementById("settings-language") as HTMLSelectElement | null;
    if (select && !flags.languageBusy && doc.activeElement !== select) select.value = localizer.locale.preference;
  };
  // The traffic meter, the version button with its update dot, and the update notice.
  let announced = "";
  const cardTitle = (version: string) => localizer.translator.formatByKey("update-card-title", { version }) ?? `Quorvine ${version} 可用`;
  function renderSidebarExtras(): void {
    const meter = settingsView.trafficMeter();
    const meterElement = doc.getElementById("traffic-meter")!;
    meterElement.hidden = meter.hidden;
    localizer.setAttribute(meterElement, "title", meter.title);
    render(meterElement, meter.markup);
    const info = page.state.appInfo;
    const version = doc.getElementById("version-button")!;
    const available = settingsView.updateCardVersion();
    const label = available ? cardTitle(available) : "软件更新";
    render(version, `${info ? `v${escapeHtml(String(info["version"] ?? ""))}` : ""}${available ? '<span class="update-dot" aria-hidden="true"></span>' : ""}`);
    localizer.setAttribute(version, "title", label);
    localizer.setAttribute(version, "aria-label", label);
    const notice = doc.getElementById("app-update-notice")!;
    const shown = settingsView.noticeVersion();
    if (!shown) {
      notice.hidden = true;
      return;
    }
    if (doc.visibilityState !== "visible" || app.hidden) return;
    const title = cardTitle(shown);
    render(notice, `<p role="status" aria-live="polite">${escapeHtml(title)}</p><button type="button" class="button" data-notice="open">${escapeHtml(localizer.translator.formatByKey("update-card-open") ?? "查看更新")}</button><button type="button" class="button icon" data-notice="dismiss" aria-label="×">×</button>`);
    notice.dataset.version = shown;
    notice.hidden = false;
    announced = shown;
  }
  // 查看更新 and the version button: the settings view, focused on what to do next.
  function openUpdate(): void {
    const version = settingsView.noticeVersion() ?? announced;
    if (version) settingsView.update.dismiss(version);
    navigator.navigate("settings");
    renderNow();
    const target = doc.getElementById("update-install") ?? doc.getElementById("update-download") ?? doc.getElementById("update-heading");
    target?.focus();
    target?.scrollIntoView({ block: "center" });
  }
  const page: Page = new Page(api, {
    render: renderAll,
    toast: (text, kind) => toast.show(text, kind),
    theme: (theme, revision) => settingsView.theme.sync(theme, revision),
    themeRevision: () => settingsView.theme.revision,
    updateChanged: () => void settingsView.update.readStatus(),
    navigate: (view) => navigator.navigate(view),
    refreshBusy: () => render(doc.getElementById("top-bar-status")!, overview.topBar()),
    translateKey: (key, fallback, args) => localizer.translator.formatByKey(key, args) ?? fallback,
    translate: (text) => localizer.translate(text),
  });
  page.paused = () => gate.paused;

  // ---- the add and edit dialogs ----
  const byId = <T extends HTMLElement>(id: string) => doc.getElementById(id) as T;
  const addPanel = byId<HTMLElement>("managed-subscription-panel");
  const addForm = byId<HTMLFormElement>("add-subscription-form");
  const activationBox = byId<HTMLInputElement>("add-activate");
  // The name the dialog offers is a default: its attribute follows the active language, and a
  // field the user has typed in keeps what was typed.
  localizer.setAttribute(byId("add-name"), "value", "我的订阅");
  let addFocusTaken = false;
  function syncAddDialog(): void {
    const view = subscriptions;
    const running = view.importRunning;
    const select = doc.getElementById("subscription-download-path") as HTMLSelectElement | null;
    const option = select?.selectedOptions[0]?.textContent ?? "";
    byId("add-path-line").hidden = running;
    setText(byId("add-path-line"), running ? "" : `下载路径：${option}。如需更改，请先收起窗口。`);
    for (const id of ["add-url", "add-name", "add-activate", "add-user-agent"]) byId<HTMLInputElement>(id).disabled = running;
    byId<HTMLInputElement>("add-openai").disabled = running || field(page.state.manualOutbound, "mode") !== "ai";
    const submit = byId<HTMLButtonElement>("add-submit");
    submit.disabled = running;
    setText(submit, running ? "正在处理…" : "验证并添加");
    render(byId("add-status"), (view.addRefusal ? received(view.addRefusal) : tList(view.addStatus, " ")).html);
    const abort = byId<HTMLButtonElement>("add-abort");
    abort.hidden = !view.addAbort.shown;
    abort.disabled = view.addAbort.disabled;
    setText(abort, view.addAbort.label);
    setText(byId("add-hint"), view.activationHint(activationBox));
  }
  function showAdd(open: boolean): void {
    addPanel.hidden = !open;
    modalOpen(open || confirmation.isOpen);
    syncAddDialog();
    if (open) {
      addFocusTaken = false;
      (subscriptions.importRunning ? byId("add-close") : byId("add-url")).focus();
    } else {
      doc.getElementById("add-subscription-button")?.focus();
    }
    renderAll();
  }
  const editPanel = byId<HTMLElement>("subscription-edit-dialog");
  let editFilled: unknown = null;
  function syncEditDialog(): void {
    const record = subscriptions.editRecord;
    if (record && record !== editFilled) {
      editFilled = record;
      byId<HTMLInputElement>("edit-name").value = String(record["displayName"] ?? "");
      byId<HTMLInputElement>("edit-url").value = String(record["url"] ?? "");
      byId<HTMLInputElement>("edit-user-agent").value = String(record["userAgent"] ?? "");
    }
    if (!record) {
      editFilled = null;
      (byId("subscription-edit-form") as HTMLFormElement).reset();
    }
    byId<HTMLButtonElement>("edit-save").disabled = !record;
    setText(byId("edit-status"), subscriptions.editStatus);
  }
  function showEdit(open: boolean): void {
    editPanel.hidden = !open;
    syncEditDialog();
    if (open && !editPanel.contains(doc.activeElement)) byId("edit-name").focus();
  }
  // A refresh button: busy while its job runs under the single-flight runner; a failure is shown
  // only while the view and the running configuration are still those it started with.
  async function refreshButton(button: HTMLButtonElement, name: string, job: () => Promise<void>): Promise<void> {
    const context = `${page.viewGeneration}/${page.runContextKey()}`;
    const label = button.dataset.label ?? "";
    button.disabled = true;
    button.setAttribute("aria-busy", "true");
    setText(button, "正在刷新…");
    try {
      await page.single.run(name, context, job);
    } catch (error) {
      if (`${page.viewGeneration}/${page.runContextKey()}` === context) toast.show(errorText(error), "error");
    } finally {
      setText(button, label);
      button.disabled = false;
      button.setAttribute("aria-busy", "false");
    }
  }

  overview = new OverviewView(page);
  subscriptions = new SubscriptionsView(page, {
    showAdd,
    showEdit,
    confirm: (request) => confirmation.ask(request),
    toastTop: (text, kind) => toast.show(text, kind, "top-right"),
    uuid: () => crypto.randomUUID(),
  });
  profiles = new ProfilesView(page, subscriptions);
  routing = new RoutingView(page, {
    confirm: (request) => confirmation.ask(request),
    focus: (id) => doc.getElementById(id)?.focus(),
  });
  page.routeToggle = () => routing.topToggle();
  page.quietRefreshes.push(() => void routing.refresh(true));
  rules = new RulesView(page, {
    confirm: (request) => confirmation.ask(request),
    uuid: () => crypto.randomUUID(),
    copy: (value) => window.navigator.clipboard.writeText(value),
    mac: () => field(page.state.appInfo, "targetOs") === "macos",
  });
  settingsView = new SettingsView(page, {
    confirm: (request) => confirmation.ask(request),
    prefersDark: () => darkScheme.matches,
  });
  applyTheme();
  {
    const confirm = (request: { title: string; message: string; confirmLabel?: string }) => confirmation.ask(request);
    const nodes = new NodeActions(page, { confirm, effectiveRules: () => void rules.loadEffective(false) });
    const detailsModal = doc.getElementById("node-details-modal")!;
    const details = new NodeDetails(page, nodes, (markup) => {
      detailsModal.hidden = markup === null;
      if (markup !== null) {
        render(detailsModal, markup);
        doc.getElementById("node-details-close")?.focus();
      }
      modalOpen(markup !== null || confirmation.isOpen);
    });
    nodeParts = { page, nodes, manual: new ManualView(page, nodes), proxies: new ProxiesView(page, nodes), details, confirm };
    page.aiTaskPolled = (previous, next) => nodes.taskPolled(previous, next);
    detailsModal.addEventListener("click", (event) => {
      if (event.target === detailsModal) details.close();
    });
    detailsModal.addEventListener("keydown", (event) => {
      if (event.key === "Escape") details.close();
      else trapTab(detailsModal, event);
    });
    // The AI card is not re-rendered while a press inside it is in progress.
    const hold = (held: boolean) => (event: Event) => {
      if (held && !(event.target as Element | null)?.closest?.("#openai-policy-card")) return;
      if (nodeParts.proxies.held === held) return;
      nodeParts.proxies.held = held;
      if (!held) renderAll();
    };
    doc.addEventListener("pointerdown", hold(true));
    doc.addEventListener("keydown", hold(true));
    for (const name of ["pointerup", "pointercancel", "keyup"]) doc.addEventListener(name, hold(false));
    window.addEventListener("blur", hold(false));
    // The node tests' status, every 800 ms in their view while one is shown running.
    setInterval(() => {
      const view = page.state.view;
      if (view === "manual" && testRunning(nodes.manualTest)) void nodes.pollTest("manual");
      if (view === "proxies" && testRunning(nodes.aiTest)) void nodes.pollTest("ai");
    }, 800);
  }

  logs = new LogsView(
    new LogsModel(api, { render: () => renderAll(), confirm: (request) => confirmation.ask(request) }),
    () => page.state.view === "logs",
  );
  connections = new ConnectionsView(page);
  diagnostics = new DiagnosticsView(new Diagnosis(page, { generation: () => gate.generation }));
  gate.onChange(() => {
    if (gate.paused) diagnostics.model.interrupt(PAUSED);
  });

  navigator = new Navigator(doc, page.state, localizer, {
    leaving: (view) => {
      if (view === "diagnostics") diagnostics.model.interrupt(LEFT_VIEW);
      nodeParts.details.close();
      if (view === "subscriptions") subscriptions.left();
      if (subscriptions.addOpen) subscriptions.closeAdd();
      if (subscriptions.editProfile) subscriptions.closeEdit();
      page.viewGeneration += 1;
      modalOpen(confirmation.isOpen);
    },
    arrived: (view) => {
      if (!visited.has(view)) renderNow();
      page.arrived(view);
      if (view === "subscriptions") subscriptions.arrived();
      if (view === "routing") void routing.refresh(false);
      if (view === "rules") rules.arrived();
      if (view === "settings") void settingsView.readStartup(false);
      if (view === "proxies" && nodeParts.proxies.costOpen) void nodeParts.nodes.loadCosts();
      if (view === "logs") void logs.model.refresh();
      if (view === "diagnostics") diagnostics.model.start();
    },
    renderAll: renderNow,
  });

  // The overview's content is shown once the application is visible and the first base refresh
  // has rendered into it; the mark lets the walks measure it. The application stays hidden a
  // moment longer while those reads are on their way, so that it is drawn once, with them, and
  // not once with placeholders and again.
  const FIRST_READS_WAIT_MS = 500;
  let firstReadsIn = false;
  let revealTimer = 0;
  const firstRenderParts = new Set<string>();
  function firstRender(part: "shown" | "read"): void {
    firstRenderParts.add(part);
    if (firstRenderParts.size !== 2 || performance.getEntriesByName("quorvine-first-render").length) return;
    // The mark counts what is drawn: a render waiting for its frame is drawn now.
    if (frame) renderNow();
    performance.mark("quorvine-first-render");
  }
  function firstReadsDone(): void {
    performance.mark("quorvine-read");
    firstReadsIn = true;
    if (revealTimer) {
      clearTimeout(revealTimer);
      revealTimer = 0;
      reveal();
    }
    firstRender("read");
  }
  // Called by the language flow once a language is settled, after boot has run to its end.
  function showApp(): void {
    if (bridge.reach === "refused") return;
    performance.mark("quorvine-language");
    doc.getElementById("language-setup")!.hidden = true;
    flags.languageEnabled = true;
    if (firstReadsIn) reveal();
    else revealTimer = window.setTimeout(() => {
      revealTimer = 0;
      reveal();
    }, FIRST_READS_WAIT_MS);
  }
  function reveal(): void {
    if (bridge.reach === "refused") return;
    // Showing the view renders everything once.
    revealed = true;
    navigator.show();
    app.hidden = false;
    localizer.flush();
    performance.mark("quorvine-shown");
    firstRender("shown");
  }
  bindSettingsLanguage(doc, api, localizer, {
    busy: (busy) => {
      flags.languageBusy = busy;
      renderAll();
    },
    saved: (locale) => {
      if (page.state.settings) page.state.settings["locale"] = locale.preference;
      navigator.show();
      renderAll();
    },
  });

  // Controls that act on change rather than on click.
  const ON_CHANGE = new Set(["switch", "shown-group", "sub-download-path", ...NODE_CHANGE_ACTIONS]);
  const dispatch = (element: HTMLElement): Promise<void> => {
    const action = element.dataset.action ?? "";
    if (action.startsWith("sub-")) return subscriptions.act(element);
    if (action.startsWith("profile-") || action.startsWith("yaml-")) return profiles.act(element);
    if (action.startsWith("route-") || action === "top-route") return routing.act(element);
    if (action.startsWith("rules-")) return rules.act(element);
    if (NODE_ACTION_PREFIXES.some((prefix) => action.startsWith(prefix))) return nodeAct(nodeParts, element);
    if (action.startsWith("logs-")) return logs.act(element);
    if (action.startsWith("conn-")) return connections.act(element);
    if (action.startsWith("diag-")) return diagnostics.act(element);
    if (element.closest("#settings-view")) return settingsView.act(element);
    return overview.act(element);
  };
  doc.addEventListener("click", (event) => {
    const target = (event.target as Element | null)?.closest<HTMLElement>("[data-nav]");
    if (target?.dataset.nav) navigator.navigate(target.dataset.nav);
    const refresh = (event.target as Element | null)?.closest<HTMLButtonElement>("#subscriptions-refresh, #profiles-refresh");
    if (refresh) {
      void refreshButton(refresh, "base-button", () => page.baseRefresh());
      return;
    }
    // The cost panel opens and closes through its own state.
    if ((event.target as Element | null)?.closest("#cost-panel > summary")) event.preventDefault();
    const actor = (event.target as Element | null)?.closest<HTMLElement>("[data-action]");
    if (!actor || ON_CHANGE.has(actor.dataset.action ?? "") || (actor as HTMLButtonElement).disabled) return;
    if (actor.getAttribute("aria-disabled") === "true") return;
    void dispatch(actor).catch((error) => toast.show(errorText(error), "error"));
  });
  doc.addEventListener("change", (event) => {
    const target = event.target as HTMLElement;
    if (target.id === "subscription-download-path") {
      subscriptions.downloadPath = (target as HTMLSelectElement).value;
      renderAll();
    } else if (target.id === "yaml-file") {
      const file = (target as HTMLInputElement).files?.[0];
      if (file) void profiles.openFile(file, doc);
    } else if (target.id === "rules-import") {
      const input = target as HTMLInputElement;
      const file = input.files?.[0];
      input.value = "";
      if (file) void rules.importFile(file);
    } else if (target.id === "add-activate") {
      subscriptions.activationTouched = true;
      syncAddDialog();
    } else if (target.id === "manual-sort" || target.id === "cost-mode" || target.id === "cost-allow-unknown") {
      nodeInput(nodeParts, target as HTMLInputElement);
    } else if (logs.changed(target, doc)) {
      return;
    } else if (ON_CHANGE.has(target.dataset.action ?? "")) {
      void dispatch(target).catch((error) => toast.show(errorText(error), "error"));
    }
  });
  doc.addEventListener("input", (event) => {
    const target = event.target as HTMLInputElement;
    if (target.id === "subscription-proxy-port") subscriptions.proxyPort = target.value;
    else if (target.id === "yaml-name") profiles.editorName = target.value;
    else if (target.dataset.ruleField) {
      rules.formInput(target.dataset.ruleField, target.type === "checkbox" ? target.checked : target.value);
    } else if (target.id === "rules-text") rules.textInput(target.value);
    else if (target.id === "rules-search") rules.searchEffective(target.value);
    else if (!routing.input(target)) nodeInput(nodeParts, target);
    if (target.id === "log-search") logs.changed(target, doc);
    bindSettingsDraft(target);
  });
  // The two view forms submit on Enter as well as by their buttons.
  doc.addEventListener("submit", (event) => {
    const form = event.target as HTMLElement;
    if (form.id === "rule-form") rules.submitForm();
    else if (form.id === "route-form") void routing.saveDraft();
    else return;
    event.preventDefault();
  });
  // Arrow keys, Home and End move between the rules view's tabs.
  doc.addEventListener("keydown", (event) => {
    const tab = (event.target as Element | null)?.closest<HTMLElement>("[data-action=\"rules-tab\"]");
    if (!tab) return;
    const next: RulesTab | null = rules.tabKey(event.key);
    if (!next) return;
    event.preventDefault();
    void rules.selectTab(next).then(() => doc.getElementById(`rules-tab-${rules.tab}`)?.focus());
  });
  // The subscription context menu: one item, opening the edit dialog.
  const menu = byId<HTMLElement>("subscription-context-menu");
  let menuFor = "";
  const closeMenu = () => {
    menu.hidden = true;
  };
  const openMenu = (id: string, x: number, y: number) => {
    menuFor = id;
    menu.style.left = `${x}px`;
    menu.style.top = `${y}px`;
    menu.hidden = false;
    byId("context-edit").focus();
  };
  const subscriptionsView = doc.getElementById("subscriptions-view")!;
  subscriptionsView.addEventListener("contextmenu", (event) => {
    const body = (event.target as Element).closest<HTMLElement>("tbody[data-subscription]");
    if (!body?.dataset.subscription) return;
    event.preventDefault();
    const box = body.getBoundingClientRect();
    openMenu(body.dataset.subscription, event.clientX || box.left + 16, event.clientY || box.top + 16);
  });
  subscriptionsView.addEventListener("keydown", (event) => {
    if (!(event.key === "F10" && event.shiftKey)) return;
    const body = (doc.activeElement as Element | null)?.closest<HTMLElement>("tbody[data-subscription]");
    if (!body?.dataset.subscription) return;
    event.preventDefault();
    const box = body.getBoundingClientRect();
    openMenu(body.dataset.subscription, box.left + 16, box.top + 16);
  });
  byId("context-edit").addEventListener("click", () => {
    closeMenu();
    void subscriptions.openEdit(menuFor);
  });
  doc.addEventListener("pointerdown", (event) => {
    if (!menu.hidden && !menu.contains(event.target as Node)) closeMenu();
  });
  menu.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeMenu();
  });
  doc.getElementById("page-scroll")!.addEventListener("scroll", closeMenu);
  subscriptionsView.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    const body = (doc.activeElement as Element | null)?.closest<HTMLElement>("tbody[data-subscription]");
    if (body?.dataset.subscription && subscriptions.expanded.delete(body.dataset.subscription)) renderAll();
  });

  // The add dialog: closing keeps the draft; a press and release both outside the box close it.
  let pressedOutside = false;
  addPanel.addEventListener("pointerdown", (event) => {
    pressedOutside = event.button === 0 && event.target === addPanel;
  });
  addPanel.addEventListener("pointerup", (event) => {
    if (pressedOutside && event.button === 0 && event.target === addPanel) subscriptions.closeAdd();
    pressedOutside = false;
  });
  addPanel.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      subscriptions.closeAdd();
    } else {
      trapTab(addForm, event);
    }
  });
  // Focus that moves somewhere else on the page; a disabled control dropping it does not count.
  addPanel.addEventListener("focusout", (event) => {
    const next = event.relatedTarget as Node | null;
    if (next && !addPanel.contains(next)) addFocusTaken = true;
  });
  byId("add-close").addEventListener("click", () => subscriptions.closeAdd());
  byId("add-abort").addEventListener("click", () => {
    if (subscriptions.importTask) void subscriptions.cancelTask(subscriptions.importTask, true);
  });
  addForm.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!addForm.reportValidity()) return;
    const openThroughout = { value: subscriptions.addOpen };
    const values = {
      url: byId<HTMLInputElement>("add-url").value,
      name: byId<HTMLInputElement>("add-name").value,
      userAgent: byId<HTMLInputElement>("add-user-agent").value,
      activate: activationBox.checked,
      openai: byId<HTMLInputElement>("add-openai").checked,
    };
    addFocusTaken = false;
    void subscriptions.submitAdd(values).then((outcome) => {
      if (!outcome) {
        syncAddDialog();
        return;
      }
      openThroughout.value = openThroughout.value && subscriptions.addOpen && !addFocusTaken;
      addForm.reset();
      (byId("add-advanced") as HTMLDetailsElement).open = false;
      if (subscriptions.addOpen) subscriptions.closeAdd();
      renderNow();
      const row = doc.querySelector<HTMLElement>(`#subscriptions-view tr[data-subscription="${CSS.escape(outcome.id)}"]`);
      if (openThroughout.value && row) row.focus();
    });
    syncAddDialog();
  });

  editPanel.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      subscriptions.closeEdit();
    }
  });
  editPanel.addEventListener("click", (event) => {
    if (event.target === editPanel) subscriptions.closeEdit();
  });
  byId("edit-close").addEventListener("click", () => subscriptions.closeEdit());
  byId<HTMLFormElement>("subscription-edit-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = event.target as HTMLFormElement;
    if (!form.reportValidity()) return;
    void subscriptions.saveEdit({
      name: byId<HTMLInputElement>("edit-name").value,
      url: byId<HTMLInputElement>("edit-url").value,
      userAgent: byId<HTMLInputElement>("edit-user-agent").value,
    });
  });

  // ---- the settings view's forms ----
  const settingsDraftNames: Record<string, string> = { "update-auto-check": "autoCheck", "update-auto-download": "autoDownload" };
  function bindSettingsDraft(target: HTMLInputElement): void {
    if (!target.closest("#settings-view")) return;
    const name = settingsDraftNames[target.id] ?? target.name;
    if (!name || name === "startupMode") return;
    settingsView.draft.set(name, target.type === "checkbox" ? target.checked : target.value);
  }
  doc.addEventListener("change", (event) => {
    const target = event.target as HTMLInputElement;
    if (target.id === "settings-startup-mode") settingsView.chooseStartup(target.value);
    else bindSettingsDraft(target);
    if (target.name === "networkMode") (doc.getElementById("settings-network-mode") as HTMLSelectElement).value = target.value;
  });
  doc.addEventListener("submit", (event) => {
    const form = event.target as HTMLFormElement;
    if (form.id === "update-preferences") {
      event.preventDefault();
      void settingsView.update.savePreferences(byId<HTMLInputElement>("update-auto-check").checked, byId<HTMLInputElement>("update-auto-download").checked);
      return;
    }
    if (form.id !== "settings-form") return;
    event.preventDefault();
    if (!form.reportValidity()) return;
    const number = (id: string) => Number(byId<HTMLInputElement>(id).value);
    const values: SettingsValues = {
      networkMode: form.querySelector<HTMLInputElement>('input[name="networkMode"]:checked')?.value ?? "manual",
      mixedPort: number("settings-mixed-port"),
      controllerPort: number("settings-controller-port"),
      startupMode: byId<HTMLSelectElement>("settings-startup-mode").value,
      showGlobalTraffic: byId<HTMLInputElement>("settings-show-traffic").checked,
      diagnosticsRetentionDays: number("settings-diagnostics-days"),
      appLogRetentionDays: number("settings-log-days"),
    };
    void settingsView.submit(values);
  });
  // Theme radios: arrows, Home and End move the focus and select.
  doc.addEventListener("keydown", (event) => {
    const option = (event.target as Element | null)?.closest<HTMLElement>(".theme-option");
    if (!option) return;
    const options = [...doc.querySelectorAll<HTMLElement>(".theme-option")];
    const index = options.indexOf(option);
    const moves: Record<string, number> = { ArrowRight: index + 1, ArrowDown: index + 1, ArrowLeft: index - 1, ArrowUp: index - 1, Home: 0, End: options.length - 1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const next = options[(moves[event.key]! + options.length) % options.length]!;
    next.focus();
    void settingsView.theme.select(next.dataset.themeId ?? "");
  });
  byId("version-button").addEventListener("click", openUpdate);
  byId("app-update-notice").addEventListener("click", (event) => {
    const action = (event.target as Element).closest<HTMLElement>("[data-notice]")?.dataset.notice;
    if (action === "open") openUpdate();
    if (action === "dismiss") settingsView.update.dismiss(byId("app-update-notice").dataset.version ?? "");
  });

  // Event listeners, then the reads that follow registration.
  for (const event of [
    "proxy-control-state", "proxy-stop-finished", "connection-feedback", "network-safety-report",
    "session-resume-status", "global-traffic", "subscription-usage-updated", "tun-helper-changed",
    "navigate-view",
  ]) {
    bridge.listen(event, (payload) => page.handleEvent(event, payload));
  }
  bridge.listen("app-update-changed", (payload) => page.handleEvent("app-update-changed", payload));
  // The first reads go out once the language read has settled (a refused secret costs that one
  // call alone), together, before the language is made active. The page stays hidden until then.
  void localeSettled.then(() => {
    void api.proxyControlStatus().then((snapshot) => page.network.acceptSnapshot(snapshot), () => undefined);
    void api.connectionFeedback().then((snapshot) => page.handleEvent("connection-feedback", snapshot), () => undefined);
    void page.readSessionResume();
    void page.baseRefresh().catch(() => undefined).finally(firstReadsDone);
    page.handleEvent("app-update-changed", null);
  });
  doc.addEventListener("visibilitychange", () => {
    if (doc.visibilityState !== "visible" || gate.paused) return;
    page.handleEvent("app-update-changed", null);
    void page.baseRefresh().catch(() => undefined);
    if (page.state.view === "connections") void page.refreshConnections(true);
  });
  bridge.listen("app-lifecycle", (snapshot) => gate.accept(snapshot));
  // Reads go out from a microtask, the lifecycle read and the event stream directly: queued behind
  // the reads, so that the language read stays the page's first call (a refused secret costs that
  // one alone) and nothing waits for an answer it does not need.
  queueMicrotask(() => {
    void api.lifecycle().then((snapshot) => gate.accept(snapshot), () => undefined);
    bridge.open();
  });

  const active = () => !gate.paused && doc.visibilityState === "visible";
  setInterval(() => active() && page.every3s(), 3000);
  setInterval(() => active() && void routing.refresh(true), 3000);
  setInterval(() => active() && page.every10s(), 10_000);
  setInterval(() => active() && page.state.view === "logs" && void logs.model.refresh(), 3000);
  setInterval(() => page.every1s(), 1000);
  // The banner's clock, while it shows something busy.
  setInterval(() => {
    const elapsed = doc.querySelector("#connection-feedback .elapsed");
    if (elapsed && !doc.getElementById("connection-feedback")!.hidden) renderAll();
  }, 500);

  const smoothScroll = new SmoothScroll(doc);
  window.addEventListener("pagehide", () => {
    localizer.disconnect();
    smoothScroll.dispose();
  });
}

boot();
