// What the end-to-end runs share: the tally of checks, launching and quitting the headless
// application, and Debian's Chromium with a fresh profile folder.
import http from "node:http";
import { spawn } from "node:child_process";
import { chown, mkdir, mkdtemp, readdir, readFile, rename, rm, symlink, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { FluentResource } from "@fluent/bundle";
import { chromium } from "playwright-core";

// Generous: CI runs the walks side by side with the rest of the suite, a dozen browsers at once.
export const TIMEOUT = 45_000;

export class Tally {
  passed = 0;
  failed = 0;

  check(name, condition, detail = "") {
    if (condition) {
      this.passed++;
    } else {
      this.failed++;
      console.error(`FAILED: ${name}${detail ? ` (${detail})` : ""}`);
    }
  }

  fail(error) {
    this.failed++;
    console.error(`FAILED: ${error?.stack ?? error}`);
  }

  // A walk that checked nothing proves nothing: it fails as one that found a fault.
  finish() {
    if (this.passed + this.failed === 0) {
      this.failed++;
      console.error("FAILED: the walk made no check");
    }
    console.log(`${this.passed} passed, ${this.failed} failed`);
    process.exit(this.failed ? 1 : 0);
  }
}

// Starts the application and waits for the address it prints.
export function launchApp(binary, env, started) {
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  started.push(child);
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  const address = new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no page address; stderr: ${errors}`)), TIMEOUT);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /Quorvine page: (\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`application ended with ${code}; stderr: ${errors}`)));
  });
  return { child, address };
}

export function quitApp(child) {
  return new Promise((resolve) => {
    // Ended already: by its own exit, or by a signal (then its exit code stays null).
    if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
    child.once("exit", (code) => resolve(code));
    child.kill("SIGTERM");
  });
}

// Debian's Chromium with a fresh profile; every page of it keeps the toasts it shows. Another
// executable (a wrapper that runs it as another user) and environment may be given.
export async function launchBrowser(root, { executablePath = "/usr/bin/chromium", env = undefined } = {}) {
  const context = await chromium.launchPersistentContext(path.join(root, "browser"), {
    executablePath,
    env,
    headless: true,
    viewport: { width: 1180, height: 780 },
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
  await context.addInitScript(recordToasts);
  return context;
}

// Runs in the page before its script: keeps each toast shown, with its kind, in
// `window.__toasts`, so that a walk can still find one after the toast was hidden again.
function recordToasts() {
  window.__toasts = [];
  let last = "";
  const seen = () => {
    const toast = document.getElementById("toast");
    const entry = toast && !toast.hidden ? `${toast.dataset.kind}|${toast.textContent}` : "";
    if (entry && entry !== last) window.__toasts.push({ kind: toast.dataset.kind, text: toast.textContent, expected: false });
    last = entry;
  };
  new MutationObserver(seen).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

// A page that collects console errors and uncaught exceptions.
export async function openPage(context, address) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(address);
  return { page, problems };
}

// The script's arguments, or its usage line and exit status 2 when any is missing.
export function scriptArgs(count, usage) {
  const args = process.argv.slice(2);
  if (args.length < count || args.slice(0, count).some((arg) => !arg)) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return args;
}

// The start every walk shares: its arguments (or the usage line and exit status 2), the artefact
// folder (the second argument) made, and the tally of checks.
export async function startWalk(count, usage) {
  const args = scriptArgs(count, usage);
  await mkdir(args[1], { recursive: true });
  const tally = new Tally();
  return { args, tally, check: (...checked) => tally.check(...checked) };
}

// Port 1 on loopback: nothing listens there, so a connection is refused at once.
export const CLOSED_RELEASE_HOSTS = "127.0.0.1:1";

// A temporary HOME, runtime folder and platform root for one run, with the environment naming them.
export async function temporaryHome(prefix, extra = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), prefix));
  const env = {
    ...process.env,
    HOME: path.join(root, "home"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
    QUORVINE_PLATFORM_ROOT: path.join(root, "platform"),
    // The application checks for updates by itself 3 s after its start: its release hosts lead to a
    // closed loopback port, so that no walk ever reaches beyond this machine.
    QUORVINE_RELEASE_HOSTS_FOR_TEST: CLOSED_RELEASE_HOSTS,
    ...extra,
  };
  await mkdir(env.HOME, { recursive: true });
  await mkdir(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  await mkdir(env.QUORVINE_PLATFORM_ROOT, { recursive: true });
  return { root, env };
}

// Puts the build's stand-in for one of the system's tools at its macOS place (say
// "usr/sbin/netstat") under the run's platform root.
export async function placeTool(env, place, tool) {
  const platform = env.QUORVINE_PLATFORM_ROOT;
  await mkdir(path.dirname(path.join(platform, place)), { recursive: true });
  await symlink(path.resolve(tool), path.join(platform, place));
}

// A temporary home for one run with the stand-in kernel and the stand-in network tools under a
// platform root; the caller writes the network state (at `statePath`) its walk starts from.
export async function standInWorld(prefix, kernel, networksetup, route) {
  const { root, env } = await temporaryHome(prefix, { MIHOMO_BIN: kernel });
  const platform = env.QUORVINE_PLATFORM_ROOT;
  await placeTool(env, "usr/sbin/networksetup", networksetup);
  await placeTool(env, "sbin/route", route);
  const statePath = path.join(platform, "Library/Preferences/SystemConfiguration/quorvine-network-state.json");
  await mkdir(path.dirname(statePath), { recursive: true });
  const dataDir = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon");
  return { root, env, statePath, dataDir };
}

// The page of a launch past the first-run language form (Simplified Chinese), once the
// application is shown.
export async function openShownPage(context, address) {
  const opened = await openPage(context, address);
  const { page } = opened;
  await page.waitForSelector("#language-setup:not([hidden]), #app:not([hidden])", { timeout: TIMEOUT });
  if (await page.locator("#language-setup").isVisible()) {
    await page.selectOption("#language-setup select", "zh-Hans");
    await page.click("#language-setup button");
  }
  await page.waitForSelector("#app:not([hidden])", { timeout: TIMEOUT });
  return opened;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Moves this run's kernel off the default ports, so that walks running side by side (other test
// runs on the machine included) never start two kernels on one port. The file stays `owner`'s
// ({uid, gid}) when the application runs as another user.
export async function useFreePorts(dataDir, owner = null) {
  const file = path.join(dataDir, "settings.json");
  const settings = JSON.parse(await readFile(file, "utf8"));
  settings.mixedPort = await freePort();
  settings.controllerPort = await freePort();
  await writeFile(`${file}.ports`, `${JSON.stringify(settings, null, 2)}\n`, { mode: 0o600 });
  if (owner) await chown(`${file}.ports`, owner.uid, owner.gid);
  await rename(`${file}.ports`, file);
  return settings;
}

// Adds the subscription at `url` from the subscriptions view and waits until it is selected.
export async function addSubscription(page, url, name) {
  await page.click('[data-nav="subscriptions"]');
  await page.click("#add-subscription-button");
  await page.fill("#add-url", url);
  await page.fill("#add-name", name);
  await page.click("#add-submit");
  await waitForText(page, "#subscriptions-toolbar-line", "订阅已添加并选用。");
}

// Switches to the AI proxy mode from the AI view, confirming it as the user does.
export async function useAiMode(page) {
  await page.click('[data-nav="proxies"]');
  await page.click("#use-ai");
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  await page.click("#confirmation-modal .modal-confirm");
  await page.waitForSelector("#ai-paused-notice", { state: "detached", timeout: TIMEOUT });
}

// The folder of the walk's one profile in the application's data; empty before there is one.
export async function profileDir(dataDir) {
  const profiles = path.join(dataDir, "profiles");
  const [entry] = (await readdir(profiles, { withFileTypes: true }).catch(() => [])).filter((found) => found.isDirectory());
  return entry ? path.join(profiles, entry.name) : "";
}

// The walk's one profile record as the application stored it.
export async function profileRecord(dataDir) {
  return JSON.parse(await readFile(path.join(await profileDir(dataDir), "metadata.json"), "utf8"));
}

// How the page shows the application's refusal of a command this build does not provide yet
// (the refusal's user message).
export const NOT_PROVIDED = "当前操作暂未完成。配置或运行状态可能正在变化，请刷新后重试。";

// Waits for an error toast holding `text` (shown now or earlier) and marks it as one the walk
// expected.
export async function expectErrorToast(page, text) {
  const found = (t) => window.__toasts.find((toast) => toast.kind === "error" && !toast.expected && toast.text.includes(t));
  await page.waitForFunction(found, text, { timeout: TIMEOUT });
  await page.evaluate((t) => {
    for (const toast of window.__toasts) if (toast.kind === "error" && toast.text.includes(t)) toast.expected = true;
  }, text);
}

// After a refusal the rest of the page still works: another view, and a real read there (the
// application log, which holds the refusal too, or a line holding `expected`).
export async function checkStillWorks(page, check, after, expected = "STATE_CONFLICT") {
  await page.click('[data-nav="logs"]');
  if ((await page.inputValue("#log-source")) !== "app") await page.selectOption("#log-source", "app");
  const read = await page.waitForFunction((text) => [...document.querySelectorAll("#log-list .log-message")].some((line) => line.textContent.includes(text)), expected, { timeout: TIMEOUT })
    .then(() => true, () => false);
  const shown = read ? "" : (await page.$$eval("#log-list .log-message", (lines) => lines.map((line) => line.textContent))).join(" | ");
  check(`the logs view reads the application log after ${after}`, read, shown);
}

// The end every launch shares: no console error, no error toast the walk did not expect, then a
// clean quit of the application.
export async function endLaunch(tally, page, problems, child, when = "") {
  tally.check(`no console error${when}`, problems.length === 0, problems.join(" | "));
  const unexpected = await page.evaluate(() => window.__toasts.filter((toast) => toast.kind === "error" && !toast.expected).map((toast) => toast.text));
  tally.check(`no unexpected error toast${when}`, unexpected.length === 0, unexpected.join(" | "));
  await page.close();
  tally.check(`the application quits cleanly${when}`, (await quitApp(child)) === 0);
}

// Closes the browser, ends every application still running and removes the run's folder.
export async function closeWalk(context, started, root) {
  await context.close();
  for (const child of started) await quitApp(child);
  if (!process.env.QUORVINE_E2E_KEEP) await rm(root, { recursive: true, force: true });
  else console.log(`kept: ${root}`);
}

// Waits until the element's text holds `text`.
// On a time-out the error tells what the element and the page's toast held instead.
export async function waitForText(page, selector, text) {
  try {
    return await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent?.includes(t), [selector, text], { timeout: TIMEOUT });
  } catch (error) {
    const seen = await page.evaluate(([s]) => ({
      element: document.querySelector(s)?.textContent ?? null,
      toast: document.querySelector("#toast")?.textContent ?? null,
    }), [selector]).catch(() => null);
    throw new Error(`"${text}" not shown in ${selector}; seen: ${JSON.stringify(seen)}\n${error.message}`);
  }
}

// Starts the kernel with the overview's start button and waits for the local proxy to run.
export async function startFromOverview(page) {
  await page.click('[data-nav="overview"]');
  await page.waitForSelector("#start-button:not([disabled])", { timeout: TIMEOUT });
  await page.click("#start-button");
  await waitForText(page, "#top-runtime-line", "本地代理运行中");
}

// The views of the navigation, in its order.
export const VIEW_IDS = ["overview", "profiles", "subscriptions", "proxies", "manual", "routing", "rules", "connections", "logs", "diagnostics", "settings"];
// The languages every walk is looked at in, besides Chinese.
export const SCANNED_LANGUAGES = ["en", "de", "ja", "ar", "ru"];
// Every language but the Chinese of the sources: the states the walks set up on purpose are
// looked at in each of them.
export const OTHER_LANGUAGES = ["zh-Hant", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"];

const LOCALES = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "..", "locales");

// Han characters that may not appear in a language: all of them, or, for Japanese and Traditional
// Chinese (written with Han characters themselves), those of the Simplified Chinese catalog that
// the language's own catalog never uses.
export async function forbiddenHan(language) {
  if (language !== "ja" && language !== "zh-Hant") return "\\u3400-\\u9fff";
  const han = (text) => new Set(text.match(/[\u3400-\u9fff]/gu) ?? []);
  const own = han(await readFile(path.join(LOCALES, `${language}.ftl`), "utf8"));
  return [...han(await readFile(path.join(LOCALES, "zh-Hans.ftl"), "utf8"))].filter((c) => !own.has(c)).join("");
}

// The application's own texts as the Chinese catalog has them: exact texts, and patterns for those
// with variables (only those whose fixed words hold Han characters, so that no name passes for one).
async function applicationTexts() {
  const exact = [];
  const patterns = [];
  for (const [, value] of (await readFile(path.join(LOCALES, "zh-Hans.ftl"), "utf8")).matchAll(/^ui-\S+ = (.*)$/gmu)) {
    const parts = value.split(/\{ \$[\w-]+ \}/u);
    if (parts.length === 1) exact.push(value.trim());
    else if (/[\u3400-\u9fff]/u.test(parts.join(""))) patterns.push(`^${parts.map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("[\\s\\S]*?")}$`);
  }
  return { exact, patterns };
}

// Resolves once the page's DOM has been quiet for a moment (the view's reads rendered).
export function settled(page) {
  return page.evaluate(() => new Promise((resolve) => {
    let timer;
    const done = () => {
      observer.disconnect();
      resolve();
    };
    const observer = new MutationObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(done, 250);
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    timer = setTimeout(done, 250);
    setTimeout(done, 3000);
  }));
}

// Everything the page and the application say on screen (texts, the attributes people read, the
// values of fields) holding a forbidden character. Only truly outside data is left out: elements
// marked `data-outside` (names, hosts, the kernel's own lines), a language's own name (an element in
// another language), and the arguments of a message, which the catalogs' formatting isolates
// between U+2068 and U+2069, unless an argument is itself one of the application's texts. A text
// the application sent (`data-received`: its log lines, errors, status lines) is its own word and
// is looked at like the page's.
function hanOnScreen([forbidden, texts]) {
  const pattern = new RegExp(`[${forbidden}]`, "u");
  const exact = new Set(texts.exact);
  const patterns = texts.patterns.map((source) => new RegExp(source, "u"));
  const names = new Set([...document.querySelectorAll("[data-outside]")].map((element) => element.textContent.trim()));
  for (const option of document.querySelectorAll("option")) {
    for (const [, name] of option.textContent.matchAll(/\u2068([^\u2068\u2069]*)\u2069/gu)) names.add(name.trim());
  }
  const applicationText = (value) => pattern.test(value) && !names.has(value.trim()) && (exact.has(value.trim()) || patterns.some((each) => each.test(value.trim())));
  const found = new Set();
  // Outside data is the user's and the kernel's: one of the application's own sentences marked so
  // was kept from translation. (Names may read like the page's words, a group named as the page
  // names the AI group, say, but not like its sentences.)
  const sentence = /[，。；：！？]/u;
  for (const element of document.body.querySelectorAll("[data-outside]")) {
    const value = element.textContent.trim();
    if (element.closest("[lang]") === document.documentElement && element.checkVisibility() && sentence.test(value) && exact.has(value)) {
      found.add(`marked outside: ${value.slice(0, 100)}`);
    }
  }
  const skipped = (element) => element.closest("[data-outside], script, style") || element.closest("[lang]") !== document.documentElement;
  // The text without its arguments, innermost first; an argument left in Chinese is reported.
  const own = (text) => {
    let rest = text;
    while (/\u2068[^\u2068\u2069]*\u2069/u.test(rest)) {
      rest = rest.replace(/\u2068([^\u2068\u2069]*)\u2069/gu, (_all, inner) => {
        if (applicationText(inner)) found.add(`argument: ${inner.trim().slice(0, 100)}`);
        return "";
      });
    }
    return rest;
  };
  const visible = (element) => element.checkVisibility();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement;
    if (!element || skipped(element)) continue;
    if (!visible(element.tagName === "OPTION" ? element.closest("select") ?? element : element)) continue;
    if (!pattern.test(own(node.nodeValue))) continue;
    found.add(`${element.closest("[data-received]") ? "received: " : ""}${node.nodeValue.trim().slice(0, 100)}`);
  }
  for (const element of document.body.querySelectorAll("[title], [aria-label], [placeholder], [alt], [aria-description]")) {
    if (skipped(element) || !visible(element)) continue;
    for (const attribute of ["title", "aria-label", "placeholder", "alt", "aria-description"]) {
      const value = element.getAttribute(attribute);
      if (value && pattern.test(own(value))) found.add(`${attribute}="${value.slice(0, 100)}"`);
    }
  }
  // What a field holds: a default the page filled in is its own word.
  for (const field of document.body.querySelectorAll("input, textarea")) {
    if (["checkbox", "radio", "file", "hidden"].includes(field.type) || skipped(field) || !visible(field)) continue;
    if (pattern.test(own(field.value))) found.add(`value of #${field.id}="${field.value.slice(0, 100)}"`);
  }
  return [...found];
}

// Waits for the update check's end: "failed" when it ended in a failure, "free" when no check
// began within `startWithin` ms (the application's own check passes its turn when another update
// operation holds the slot) and the check button can be pressed. A check under way is waited for
// as long as the panel reports it: the application bounds its own release lookups, and a loaded
// machine stretches them.
export async function updateCheckEnded(page, { startWithin = 15_000 } = {}) {
  for (;;) {
    const state = await page.waitForFunction(() => {
      const phase = document.querySelector("#update-panel .pill")?.dataset.phase;
      return phase === "failed" || phase === "checking" ? phase : false;
    }, null, { timeout: startWithin }).then((handle) => handle.jsonValue(), () => null);
    if (state === "failed") return state;
    if (state === null) {
      await page.waitForSelector('#update-panel [data-action="update-check"]:not([disabled])', { timeout: TIMEOUT });
      return "free";
    }
    await page.waitForFunction(() => document.querySelector("#update-panel .pill")?.dataset.phase !== "checking", null, { timeout: 0 });
  }
}

// Waits until the page shows the application's own lines that a language scan has to find
// translated: its log lines in the logs view, the login item's state inside the settings view's
// sentence, and the failure of the update check the application made by itself (its release hosts
// are a closed port).
export async function applicationTextsShown(page) {
  await page.click('[data-nav="settings"]');
  // The background check passes its turn when another update operation holds the slot at that
  // moment (a busy machine makes that likelier); the user then checks by hand, and so does the walk.
  for (let tries = 0; (await updateCheckEnded(page)) !== "failed"; tries += 1) {
    if (tries === 3) throw new Error(`the update check ended without its failure; panel: ${await page.textContent("#update-panel")}`);
    await page.click('#update-panel [data-action="update-check"]:not([disabled])', { timeout: TIMEOUT });
  }
  await page.waitForSelector("#login-item-line bdi", { timeout: TIMEOUT });
  await page.click('[data-nav="logs"]');
  await page.waitForSelector("#log-list .log-message bdi[data-received]", { timeout: TIMEOUT });
}

// Whether an element is there, shown and enabled, without waiting for it.
async function offered(page, selector) {
  return page.evaluate((wanted) => {
    const element = document.querySelector(wanted);
    return !!element && element.checkVisibility() && !element.disabled;
  }, selector);
}

async function showView(page, view) {
  await page.click(`[data-nav="${view}"]`);
  await page.waitForSelector(`#${view}-view:not([hidden])`, { timeout: TIMEOUT });
  await settled(page);
}

// The dialogs a user opens from the views, in the order they are tried: each opens (true) when
// the walk's state offers it, and closes again after its scan. None changes anything.
export const DIALOGS = {
  // The current node of a group, from the overview's card or the manual view's group.
  "node-details": async (page) => {
    // Only a running kernel tells a group's current node.
    if ((await page.getAttribute("#top-runtime-line", "data-state")) === "closed") return false;
    for (const view of ["overview", "manual", "proxies"]) {
      await showView(page, view);
      const button = `#${view}-view [data-action="node-details"]:not([disabled])`;
      if (!(await offered(page, button))) continue;
      const toasts = await page.evaluate(() => window.__toasts.length);
      await page.click(button);
      // The window, or the refusal the page shows instead.
      const shown = await page.waitForFunction((before) => document.querySelector(".node-details") ? "window" : window.__toasts.slice(before).some((toast) => toast.kind === "error") ? "refused" : null, toasts, { timeout: TIMEOUT }).then((handle) => handle.jsonValue(), () => null);
      if (shown === "window") return true;
    }
    return false;
  },
  "add-subscription": async (page) => {
    await showView(page, "subscriptions");
    if (!(await offered(page, "#add-subscription-button"))) return false;
    await page.click("#add-subscription-button");
    await page.waitForSelector("#managed-subscription-panel:not([hidden])", { timeout: TIMEOUT });
    return true;
  },
  "edit-subscription": async (page) => {
    await showView(page, "subscriptions");
    const name = "#subscriptions-view tr.subscription-row .name";
    if (!(await offered(page, name))) return false;
    await page.click(name, { button: "right" });
    await page.click("#context-edit");
    await page.waitForFunction(() => document.getElementById("edit-name")?.value !== "", null, { timeout: TIMEOUT });
    return true;
  },
  "rules-export": async (page) => {
    await showView(page, "rules");
    const button = '#rules-view [data-action="rules-export"]';
    if (!(await offered(page, button))) return false;
    await page.click(button);
    await page.waitForSelector("#rules-export-text", { timeout: TIMEOUT });
    return true;
  },
  // A question: the switch of the selection mode, answered "no".
  confirmation: async (page) => {
    for (const [view, button] of [["manual", "#use-manual"], ["proxies", "#use-ai"]]) {
      await showView(page, view);
      if (!(await offered(page, button))) continue;
      await page.click(button);
      await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
      return true;
    }
    return false;
  },
};

// Closes whichever dialog is open, as its own close button or answer does.
async function closeDialog(page, name) {
  const close = { "node-details": "#node-details-close", "add-subscription": "#add-close", "edit-subscription": "#edit-close", "rules-export": '[data-action="rules-export-close"]', confirmation: "#confirmation-modal .modal-cancel" }[name];
  await page.click(close);
  const gone = { "node-details": ".node-details", "add-subscription": "#managed-subscription-panel", "edit-subscription": "#subscription-edit-dialog", "rules-export": "#rules-export-text", confirmation: "#confirmation-modal" }[name];
  await page.waitForSelector(gone, { state: "hidden", timeout: TIMEOUT });
}

// Chooses the page's language in the settings view, as the user does, and waits until it is shown.
export async function chooseLanguage(page, id) {
  await page.click('[data-nav="settings"]');
  await page.waitForSelector("#settings-language:not([disabled])", { timeout: TIMEOUT });
  await page.selectOption("#settings-language", id);
  await page.waitForFunction((want) => document.documentElement.lang === want, id, { timeout: TIMEOUT });
  await page.waitForSelector("#settings-language:not([disabled])", { timeout: TIMEOUT });
}

// Shows every view in each scanned language (chosen in the settings view), keeps a screenshot of
// each, and checks that no Chinese is left outside outside data; then opens each dialog the walk's
// state offers and checks it alike; ends back in Chinese. `views` narrows the walk to some views;
// `open` names folded parts (`details`) to unfold first; `dialogs` names the dialogs to open, and
// `required` those that must open; `each` runs in each language before its views are looked at
// (to show what a language is to be seen with). Every toast shown meanwhile is looked at too.
export async function scanLanguages(page, check, artefacts, walk, languages = SCANNED_LANGUAGES, { views = VIEW_IDS, open = null, dialogs = Object.keys(DIALOGS), required = [], each = null } = {}) {
  const choose = (id) => chooseLanguage(page, id);
  const folder = path.join(artefacts, "languages");
  await mkdir(folder, { recursive: true });
  const texts = await applicationTexts();
  for (const language of languages) {
    await choose(language);
    const toastsBefore = await page.evaluate(() => window.__toasts.length);
    const forbidden = await forbiddenHan(language);
    if (each) await each(language);
    for (const view of views) {
      await page.click(`[data-nav="${view}"]`);
      await page.waitForSelector(`#${view}-view:not([hidden])`, { timeout: TIMEOUT });
      await settled(page);
      if (open) {
        await page.$$eval(open, (folded) => folded.forEach((each) => { each.open = true; }));
        await settled(page);
      }
      await page.screenshot({ path: path.join(folder, `${walk}-${language}-${view}.png`), fullPage: true });
      const left = await page.evaluate(hanOnScreen, [forbidden, texts]);
      check(`no Chinese left in ${language} on the ${view} view (${walk})`, left.length === 0, left.join(" | "));
    }
    for (const dialog of dialogs) {
      const opened = await DIALOGS[dialog](page);
      if (required.includes(dialog)) check(`the ${dialog} dialog opens in ${language} (${walk})`, opened);
      if (!opened) continue;
      await settled(page);
      await page.screenshot({ path: path.join(folder, `${walk}-${language}-dialog-${dialog}.png`), fullPage: true });
      const left = await page.evaluate(hanOnScreen, [forbidden, texts]);
      check(`no Chinese left in ${language} in the ${dialog} dialog (${walk})`, left.length === 0, left.join(" | "));
      await closeDialog(page, dialog);
    }
    const toasts = await page.evaluate(hanInToasts, [forbidden, texts, toastsBefore]);
    check(`no Chinese left in ${language} in the toasts (${walk})`, toasts.length === 0, toasts.join(" | "));
  }
  await choose("zh-Hans");
}

// The toasts shown since the `since`-th holding a forbidden character outside their arguments (the
// names and outside texts the catalogs' formatting isolates), or an argument that is one of the
// application's own texts left untranslated.
function hanInToasts([forbidden, texts, since]) {
  const pattern = new RegExp(`[${forbidden}]`, "u");
  const exact = new Set(texts.exact);
  const patterns = texts.patterns.map((source) => new RegExp(source, "u"));
  const applicationText = (value) => pattern.test(value) && (exact.has(value.trim()) || patterns.some((each) => each.test(value.trim())));
  const found = [];
  for (const { text } of window.__toasts.slice(since)) {
    let rest = text;
    let inner = false;
    while (/\u2068[^\u2068\u2069]*\u2069/u.test(rest)) {
      rest = rest.replace(/\u2068([^\u2068\u2069]*)\u2069/gu, (_all, argument) => {
        inner ||= applicationText(argument);
        return "";
      });
    }
    if (inner || pattern.test(rest)) found.push(text.slice(0, 160));
  }
  return found;
}

// One enabled Wi-Fi service carrying the default route, as the stand-in network tools report it.
export async function oneWifiService(statePath) {
  await writeFile(statePath, `${JSON.stringify({
    services: [{ id: "A1B2C3D4-0001", name: "Wi-Fi", hardwarePort: "Wi-Fi", device: "en0", enabled: true, ipv4: "192.168.1.20", ipv6: "", proxies: {} }],
    defaultRouteInterface: "en0",
  })}\n`);
}

// The running kernel's own rule list, read from its controller with the configuration's secret.
export async function kernelRules(dataDir) {
  const config = await readFile(path.join(dataDir, "runtime/active.yaml"), "utf8");
  const controller = /^external-controller:\s*['"]?([^'"\s]+)/m.exec(config)?.[1];
  const secret = /^secret:\s*['"]?([^'"\s]*)/m.exec(config)?.[1] ?? "";
  const response = await fetch(`http://${controller}/rules`, { headers: { Authorization: `Bearer ${secret}` } });
  return (await response.json()).rules ?? [];
}

// A subscription server on 127.0.0.1 answering every request with `body` (or what it returns) as
// YAML.
export async function yamlServer(body) {
  const server = http.createServer((_request, response) => {
    response.writeHead(200, { "content-type": "text/yaml; charset=utf-8" });
    response.end(typeof body === "function" ? body() : body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

// Whether the parts of an element's text (each found after the one before) are drawn left to right,
// as a number, a version or a size reads in every page direction; false when a part is missing.
export function drawnLeftToRight(page, selector, parts) {
  return page.evaluate(([wanted, pieces]) => {
    const element = document.querySelector(wanted);
    if (!element) return false;
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const nodes = [];
    let text = "";
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      nodes.push([node, text.length]);
      text += node.nodeValue;
    }
    const box = (at, length) => {
      const range = document.createRange();
      const place = (offset) => {
        const [node, start] = nodes.filter(([, begin]) => begin <= offset).pop();
        return [node, Math.min(offset - start, node.nodeValue.length)];
      };
      range.setStart(...place(at));
      range.setEnd(...place(at + length));
      return range.getBoundingClientRect();
    };
    let from = 0;
    let left = -Infinity;
    for (const piece of pieces) {
      const at = text.indexOf(piece, from);
      if (at < 0) return false;
      const drawn = box(at, piece.length);
      if (drawn.width === 0 || drawn.left < left - 0.5) return false;
      left = drawn.right;
      from = at + piece.length;
    }
    return true;
  }, [selector, parts]);
}

// ---- the catalogs, read as the page reads them ----

const catalogs = new Map();
async function catalog(language) {
  if (!catalogs.has(language)) {
    const body = new FluentResource(await readFile(path.join(LOCALES, `${language}.ftl`), "utf8")).body;
    catalogs.set(language, new Map(body.map((entry) => [entry.id, entry.value])));
  }
  return catalogs.get(language);
}

// The key of a Chinese source text (variables written `{ $p1 }`), as the zh-Hans catalog has it.
async function catalogKey(source) {
  const text = await readFile(path.join(LOCALES, "zh-Hans.ftl"), "utf8");
  const line = text.split("\n").find((each) => each.endsWith(` = ${source}`));
  if (!line) throw new Error(`no source text ${source}`);
  return line.slice(0, line.indexOf(" = "));
}

// The fixed words of a language's message for a Chinese source, around its variables, in the
// variant the plural category chooses (the default variant when none is named so).
export async function catalogWords(language, source, category = "other") {
  const value = (await catalog(language)).get(await catalogKey(source));
  if (value === undefined) throw new Error(`no message for ${source} in ${language}`);
  const parts = [];
  const walk = (elements) => {
    if (typeof elements === "string") return parts.push(elements);
    for (const element of elements) {
      if (typeof element === "string") parts.push(element);
      else if (element.type === "str") parts.push(element.value);
      else if (element.type === "select") {
        const chosen = element.variants.find((variant) => (variant.key.value ?? variant.key.name) === category) ?? element.variants[element.star];
        walk(chosen.value);
      } else parts.push("\u0000");
    }
  };
  walk(value);
  return parts.join("").split("\u0000").map((part) => part.trim()).filter(Boolean);
}

// The system proxy taken over from the overview, the application killed, `change` made to the
// stand-in machine's state while it is gone (the user's own change), the application launched
// again: its launch and its shown page.
export async function relaunchAfterUserChange({ page, app, binary, env, started, context, statePath }, change) {
  await page.waitForSelector('[data-action="top-system-proxy"]:not([disabled])', { timeout: TIMEOUT });
  await page.click('[data-action="top-system-proxy"]');
  await waitForText(page, "#top-runtime-line", "系统代理运行中");
  app.child.kill("SIGKILL");
  await quitApp(app.child);
  const machine = JSON.parse(await readFile(statePath, "utf8"));
  change(machine);
  await writeFile(statePath, `${JSON.stringify(machine, null, 2)}\n`);
  await page.close();
  const again = launchApp(binary, env, started);
  return { app: again, opened: await openShownPage(context, await again.address) };
}
