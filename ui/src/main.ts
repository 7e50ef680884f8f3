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
import { Toast } from "./toast";

const RUNTIME_POLL_MS = 3000;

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
  const confirmation = new ConfirmationModal(doc.getElementById("confirmation-modal")!, setText, modalOpen);
  void confirmation;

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
      doc.documentElement.dataset.theme = typeof theme === "string" && theme !== "system" ? theme : "system";
    },
    navigate: (view) => navigator.navigate(view),
    refreshBusy: (busy) => {
      const button = doc.getElementById("global-refresh")!;
      button.toggleAttribute("disabled", busy);
      button.setAttribute("aria-busy", String(busy));
    },
  });
  navigator = new Navigator(doc, page.state, localizer, {
    leaving: () => {
      page.viewGeneration += 1;
      modalOpen(false);
    },
    arrived: (view) => {
      if (view === "settings") void page.readSessionResume();
    },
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
    if ((event.target as Element | null)?.closest("#global-refresh")) {
      page.baseRefresh().catch((error: unknown) => toast.show(errorText(error), "error"));
    }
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
  });
  bridge.listen("app-lifecycle", (snapshot) => gate.accept(snapshot));
  void api.lifecycle().then((snapshot) => gate.accept(snapshot), () => undefined);
  bridge.open();

  // The 3-second work that exists so far: the runtime while the kernel runs.
  setInterval(() => {
    if (gate.paused || doc.visibilityState !== "visible") return;
    if (page.state.runtime?.["state"] === "running") void page.refreshRuntime();
  }, RUNTIME_POLL_MS);

  window.addEventListener("pagehide", () => localizer.disconnect());
}

boot();
