// Boot: skeleton, localisation and language flow, views, events, the base refresh, timers.

import { connectBridge } from "./bridge";
import { errorText } from "./errors";
import { LifecycleGate } from "./gate";
import { CATALOGS } from "./i18n/catalogs";
import { Localizer } from "./i18n/localizer";
import { Translator } from "./i18n/translator";
import { createApi, InvokeLayer } from "./invoke";
import { bindSettingsLanguage, runLanguageFlow } from "./language_setup";
import { ConfirmationModal } from "./modal";
import { Page } from "./page";
import { Navigator, renderViews, skeleton, type ShellFlags } from "./shell";
import { SmoothScroll } from "./smooth_scroll";
import { Toast } from "./toast";


function boot(): void {
  const doc = document;
  const app = doc.getElementById("app")!;
  app.hidden = true;
  app.innerHTML = skeleton();
  doc.documentElement.dataset.view = "overview";

  const bridge = connectBridge();
  const gate = new LifecycleGate();
  const layer = new InvokeLayer(bridge, gate);
  const api = createApi(layer);
  const localizer = new Localizer(new Translator(CATALOGS), doc);
  // The language read goes out first; everything below is done while it is on its way.
  void runLanguageFlow(doc, api, localizer, showApp);
  localizer.bind(app);
  const setText = (element: Element, text: string) => localizer.setText(element, text);

  const flags: ShellFlags = { languageEnabled: false, languageBusy: false };
  const toast = new Toast(doc.getElementById("toast")!, setText);
  const modalOpen = (open: boolean) => doc.documentElement.classList.toggle("is-modal-open", open);
  // The views ask for confirmations through it.
  const confirmation = new ConfirmationModal(doc.getElementById("confirmation-modal")!, setText, modalOpen);

  // The palette in use: the stored theme, with "system" following the platform's scheme.
  let storedTheme = "system";
  const darkScheme = window.matchMedia("(prefers-color-scheme: dark)");
  const applyTheme = () => {
    const palette = ["light", "dark", "purple"].includes(storedTheme) ? storedTheme : darkScheme.matches ? "dark" : "light";
    doc.documentElement.dataset.theme = palette;
  };
  darkScheme.addEventListener("change", applyTheme);
  applyTheme();

  let navigator: Navigator;
  const renderAll = () => {
    renderViews(doc, flags);
    const select = doc.getElementById("settings-language") as HTMLSelectElement | null;
    if (select && !flags.languageBusy && doc.activeElement !== select) select.value = localizer.locale.preference;
    const info = page.state.appInfo;
    const version = doc.getElementById("version-button")!;
    version.textContent = info ? `${String(info["productName"] ?? "Quorvine")} ${String(info["version"] ?? "")}` : "";
  };
  const page: Page = new Page(api, {
    render: renderAll,
    toast: (text, kind) => toast.show(text, kind),
    theme: (theme) => {
      storedTheme = typeof theme === "string" ? theme : "system";
      applyTheme();
    },
    navigate: (view) => navigator.navigate(view),
    refreshBusy: (busy) => {
      const button = doc.getElementById("global-refresh")!;
      button.toggleAttribute("disabled", busy);
      button.setAttribute("aria-busy", String(busy));
    },
  });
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

  navigator = new Navigator(doc, page.state, localizer, {
    leaving: () => {
      for (const id of ["node-details-modal", "add-subscription-dialog"]) doc.getElementById(id)!.hidden = true;
      page.viewGeneration += 1;
      modalOpen(confirmation.isOpen);
    },
    arrived: (view) => page.arrived(view),
    renderAll,
  });

  // Called by the language flow once a language is settled, after boot has run to its end.
  function showApp(): void {
    doc.getElementById("language-setup")!.hidden = true;
    flags.languageEnabled = true;
    navigator.show();
    app.hidden = false;
    localizer.flush();
    performance.mark("quorvine-first-render");
  }
  bindSettingsLanguage(doc, api, localizer, {
    busy: (busy) => {
      flags.languageBusy = busy;
      renderAll();
    },
    saved: (locale) => {
      if (page.state.settings) page.state.settings["locale"] = locale.preference;
      navigator.show();
    },
  });

  doc.addEventListener("click", (event) => {
    const target = (event.target as Element | null)?.closest<HTMLElement>("[data-nav]");
    if (target?.dataset.nav) navigator.navigate(target.dataset.nav);
    const refresh = (event.target as Element | null)?.closest<HTMLButtonElement>("#global-refresh");
    if (refresh) void refreshButton(refresh, "base-button", () => page.baseRefresh());
  });

  // Event listeners, then the reads that follow registration.
  for (const event of [
    "proxy-control-state", "proxy-stop-finished", "connection-feedback", "network-safety-report",
    "session-resume-status", "global-traffic", "subscription-usage-updated", "tun-helper-changed",
    "navigate-view",
  ]) {
    bridge.listen(event, (payload) => page.handleEvent(event, payload));
  }
  void api.proxyControlStatus().then((snapshot) => page.acceptProxyControl(snapshot), () => undefined);
  void api.connectionFeedback().then((snapshot) => page.handleEvent("connection-feedback", snapshot), () => undefined);
  void page.readSessionResume();
  void page.baseRefresh().catch(() => undefined);
  bridge.listen("app-update-changed", (payload) => page.handleEvent("app-update-changed", payload));
  page.handleEvent("app-update-changed", null);
  doc.addEventListener("visibilitychange", () => {
    if (doc.visibilityState !== "visible" || gate.paused) return;
    page.handleEvent("app-update-changed", null);
    void page.baseRefresh().catch(() => undefined);
    if (page.state.view === "connections") void page.refreshConnections(true);
  });
  bridge.listen("app-lifecycle", (snapshot) => gate.accept(snapshot));
  void api.lifecycle().then((snapshot) => gate.accept(snapshot), () => undefined);
  bridge.open();

  const active = () => !gate.paused && doc.visibilityState === "visible";
  setInterval(() => active() && page.every3s(), 3000);
  setInterval(() => active() && page.every10s(), 10_000);
  setInterval(() => page.every1s(), 1000);

  const smoothScroll = new SmoothScroll(doc);
  window.addEventListener("pagehide", () => {
    localizer.disconnect();
    smoothScroll.dispose();
  });
}

boot();
