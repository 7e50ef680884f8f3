// End-to-end walk of the page's edges against the real headless application and the stand-in
// kernel: how fast the overview shows compared with a trivial page of the same bridge, the top bar
// at 1280 px in every language, a profile name with U+202E and markup, a wrong and a missing
// secret, and the application killed under an open page.
// Usage: node e2e/reach.mjs <quorvine> <artefact folder> <mihomo stand-in>
import path from "node:path";
import { chromium } from "playwright-core";
import { closeWalk, launchApp, launchBrowser, openPage, startWalk, temporaryHome, TIMEOUT } from "./harness.mjs";

const { args: [binary, artefacts, kernel], tally, check } = await startWalk(3, "node e2e/reach.mjs <quorvine> <artefacts> <mihomo>");
const { root, env } = await temporaryHome("quorvine-reach-", { MIHOMO_BIN: kernel });
const LANGUAGES = ["zh-Hans", "zh-Hant", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"];
const RUNS = 5;
const MAX_RATIO = 2;
const MAX_SCRIPT_BYTES = 350 * 1024;
const DISCONNECT_MS = 2000;
// Longer than the page's quickest timer (3 s), so that a call it would make shows.
const QUIET_MS = 3500;
const NAME = "\u202e<img src=x onerror=\"window.__hostile=3\">反转";

const started = [];
const context = await launchBrowser(root);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const report = [];

// The page's own mark of its first render (from navigation start), waited for in the page itself:
// the harness's polling script would compete with the page for its main thread.
function firstRenderMark(timeout) {
  return new Promise((resolve, reject) => {
    const found = () => performance.getEntriesByName("quorvine-first-render")[0]?.startTime;
    const observer = new PerformanceObserver(() => {
      if (found() === undefined) return;
      observer.disconnect();
      resolve(found());
    });
    observer.observe({ type: "mark", buffered: true });
    setTimeout(() => reject(new Error("no first render")), timeout);
  });
}

// The calls a page makes to the application (commands, batches of them, and the event stream).
function callsOf(page) {
  const calls = [];
  page.on("request", (request) => {
    const { pathname } = new URL(request.url());
    if (pathname.startsWith("/invoke") || pathname === "/events") calls.push({ pathname, at: Date.now() });
  });
  return calls;
}

try {
  const app = launchApp(binary, env, started);
  const address = await app.address;
  const origin = new URL(address).origin;
  const { page, problems } = await openPage(context, address);
  await page.waitForSelector("#language-setup:not([hidden])", { timeout: TIMEOUT });
  await page.selectOption("#language-setup select", "en");
  await page.click("#language-setup button");
  await page.waitForSelector("#app:not([hidden])", { timeout: TIMEOUT });

  console.log("step: first render: the overview vs a trivial page of the same bridge, fresh contexts");
  // ---- first render: the overview vs a trivial page of the same bridge, fresh contexts ----
  const script = await fetch(`${origin}/app.js`);
  const scriptBytes = (await script.arrayBuffer()).byteLength;
  check("the first script is small", scriptBytes <= MAX_SCRIPT_BYTES, `${scriptBytes} bytes`);
  // Each page in a fresh context of its own, in turns (a fresh context starts a new renderer and
  // opens new connections: neither page finds the other's connection or cache). The trivial page
  // opened after the overview in the overview's context is kept as the earlier figure.
  const overview = [];
  const trivial = [];
  const warmTrivial = [];
  const phases = {};
  const trivialPage = async () => {
    const fresh = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const plain = await fresh.newPage();
    await plain.goto(`${origin}/icon.png`, { waitUntil: "load" });
    trivial.push(await plain.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
    await fresh.close();
  };
  for (let run = 0; run < RUNS; run++) {
    if (run % 2) await trivialPage();
    const fresh = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const shown = await fresh.newPage();
    await shown.goto(address);
    overview.push(await shown.evaluate(firstRenderMark, TIMEOUT));
    // Where the time went: the page's own phase marks and when each resource arrived.
    const timeline = await shown.evaluate(() => {
      const at = {};
      for (const mark of performance.getEntriesByType("mark")) if (mark.name.startsWith("quorvine-")) at[mark.name.slice(9)] = mark.startTime;
      for (const entry of performance.getEntriesByType("resource")) {
        const name = new URL(entry.name).pathname.replace(/^\/invoke\//, "");
        if (at[name] === undefined) at[name] = entry.responseEnd;
      }
      const navigation = performance.getEntriesByType("navigation")[0];
      at["document"] = navigation.responseEnd;
      return at;
    });
    for (const [name, value] of Object.entries(timeline)) (phases[name] ??= []).push(value);
    if (run === 0) {
      // The tab icon and the side bar's image: one fetch, the other use from the browser's cache.
      const icon = (entries) => entries.filter((entry) => new URL(entry.name).pathname === "/icon.png");
      await shown.waitForFunction(() => performance.getEntriesByType("resource").filter((entry) => entry.name.endsWith("/icon.png")).length >= 2, null, { timeout: TIMEOUT }).catch(() => undefined);
      const loads = icon(await shown.evaluate(() => performance.getEntriesByType("resource").map(({ name, transferSize }) => ({ name, transferSize }))));
      check("the icon is used twice and fetched once", loads.length >= 2 && loads.filter((entry) => entry.transferSize > 0).length === 1, JSON.stringify(loads));
    }
    const plain = await fresh.newPage();
    await plain.goto(`${origin}/icon.png`, { waitUntil: "load" });
    warmTrivial.push(await plain.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
    await fresh.close();
    if (!(run % 2)) await trivialPage();
  }
  const figures = (values) => `median ${median(values).toFixed(1)} ms of ${values.map((v) => v.toFixed(0)).join(", ")}`;
  const ratio = median(overview) / median(trivial);
  const warmRatio = median(overview) / median(warmTrivial);
  report.push(`first render of the overview, fresh context: ${figures(overview)}`);
  report.push(`trivial page on the same bridge, fresh context: ${figures(trivial)}`);
  report.push(`ratio ${ratio.toFixed(2)}; first script ${scriptBytes} bytes`);
  report.push(`trivial page in the overview's context, after it: ${figures(warmTrivial)}; ratio against it ${warmRatio.toFixed(2)}`);
  const order = Object.entries(phases).filter(([, values]) => values.length === RUNS).sort((a, b) => median(a[1]) - median(b[1]));
  report.push(`where the first render's time goes (median ms from navigation start): ${order.map(([name, values]) => `${name} ${median(values).toFixed(0)}`).join(", ")}`);
  // A speed target, reported rather than checked: the figure depends on the machine's load.
  report.push(`target ≤ ${MAX_RATIO}× (fresh contexts): ${ratio <= MAX_RATIO ? "met" : "not met"}; in the overview's context: ${warmRatio <= MAX_RATIO ? "met" : "not met"}`);

  console.log("step: the top bar at 1280 px, in every language");
  // ---- the top bar at 1280 px, in every language ----
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.click('[data-nav="settings"]');
  const barOf = () => page.evaluate(() => {
    const bar = document.querySelector(".top-bar");
    const rows = new Set([...bar.querySelectorAll("button, .chip, .runtime-line, h1")].filter((e) => e.offsetParent).map((e) => Math.round(e.getBoundingClientRect().top)));
    return { height: bar.getBoundingClientRect().height, overflow: bar.scrollWidth > bar.clientWidth + 1, rows: rows.size };
  });
  let reference = null;
  for (const language of LANGUAGES) {
    await page.waitForSelector("#settings-language:not([disabled])", { timeout: TIMEOUT });
    await page.selectOption("#settings-language", language);
    await page.waitForFunction((want) => document.documentElement.lang === want, language, { timeout: TIMEOUT });
    const bar = await barOf();
    reference ??= bar;
    check(`the top bar fits at 1280 px in ${language}`, !bar.overflow && bar.height <= reference.height + 1, JSON.stringify(bar));
    await page.screenshot({ path: path.join(artefacts, `top-bar-1280-${language}.png`), clip: { x: 0, y: 0, width: 1280, height: 140 } });
  }
  await page.selectOption("#settings-language", "zh-Hans");
  await page.waitForFunction(() => document.documentElement.lang === "zh-Hans", null, { timeout: TIMEOUT });

  console.log("step: a profile named with U+202E and markup");
  // ---- a profile named with U+202E and markup ----
  await page.click('[data-nav="profiles"]');
  await page.click('#profiles-view [data-action="yaml-sample"]');
  await page.fill("#yaml-name", NAME);
  await page.click('#profiles-view [data-action="yaml-create"]');
  await page.waitForFunction((name) => [...document.querySelectorAll("#profiles-view .profile-row .name")].some((e) => e.textContent === name), NAME, { timeout: TIMEOUT });
  await page.click('[data-nav="overview"]');
  await page.waitForSelector("#overview-view .hint bdi", { timeout: TIMEOUT });
  // The page's words after the name, in the DOM and on screen: after it, in their own order.
  const hint = await page.evaluate(() => {
    const line = document.querySelector("#overview-view .hint");
    const name = line.querySelector("bdi");
    const after = document.createRange();
    after.setStartAfter(name);
    after.setEndAfter(line.lastChild);
    const nameBox = name.getBoundingClientRect();
    const afterBox = after.getBoundingClientRect();
    return {
      name: name.textContent,
      isolated: getComputedStyle(name).unicodeBidi,
      words: after.toString(),
      before: [...line.childNodes].slice(0, [...line.childNodes].indexOf(name)).map((n) => n.textContent).join(""),
      inOrder: afterBox.left >= nameBox.right - 1,
    };
  });
  check("the name is isolated from the page's words", hint.name === NAME && hint.isolated === "isolate", JSON.stringify(hint));
  check("the page's words around the name read in order", hint.before === "" && hint.words === " · 本地端口 · 规则" && hint.inOrder, JSON.stringify(hint));
  check("the top bar's name is isolated", await page.evaluate((name) => {
    const element = document.querySelector(".top-profile-name bdi");
    return element?.textContent === name && getComputedStyle(element).unicodeBidi === "isolate";
  }, NAME));
  check("nothing from the name ran", await page.evaluate(() => window.__hostile === undefined));
  await page.screenshot({ path: path.join(artefacts, "reach-rtl-name.png") });

  console.log("step: a wrong secret: one refused view, no call after the refusal");
  // ---- a wrong secret: one refused view, no call after the refusal ----
  for (const [label, url] of [["a wrong secret", `${origin}/#${"0".repeat(64)}`], ["no secret", `${origin}/`]]) {
    const fresh = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "de-DE" });
    const refused = await fresh.newPage();
    const calls = callsOf(refused);
    await refused.goto(url);
    await refused.waitForSelector("#bridge-reach:not([hidden])", { timeout: TIMEOUT });
    const refusedAt = Date.now();
    await refused.waitForFunction(() => document.documentElement.lang === "de", null, { timeout: TIMEOUT });
    await refused.waitForTimeout(QUIET_MS);
    const view = await refused.evaluate(() => ({
      reach: document.documentElement.dataset.reach,
      text: document.getElementById("bridge-reach").textContent,
      app: document.getElementById("app").hidden,
      setup: document.getElementById("language-setup").hidden,
      toast: document.getElementById("toast")?.hidden !== false,
    }));
    check(`${label} gives the refused view alone, in the browser's language`,
      view.reach === "refused" && view.app && view.setup && view.toast && view.text.includes("Diese Seite ist nicht berechtigt"), JSON.stringify(view));
    const expected = label === "no secret" ? 0 : 1;
    check(`${label} makes ${expected} call`, calls.length === expected && calls.every((call) => call.at <= refusedAt), JSON.stringify(calls));
    await refused.screenshot({ path: path.join(artefacts, `reach-refused-${label.replace(/ /g, "-")}.png`) });
    await fresh.close();
  }

  console.log("step: the application killed under the open page");
  // ---- the application killed under the open page ----
  await page.selectOption("#settings-language", "en").catch(() => undefined);
  await page.click('[data-nav="settings"]');
  await page.waitForSelector("#settings-language:not([disabled])", { timeout: TIMEOUT });
  await page.selectOption("#settings-language", "en");
  await page.waitForFunction(() => document.documentElement.lang === "en", null, { timeout: TIMEOUT });
  await page.click('[data-nav="overview"]');
  const killedAt = Date.now();
  app.child.kill("SIGKILL");
  started.splice(started.indexOf(app.child), 1);
  await page.waitForSelector("#bridge-reach:not([hidden])", { timeout: TIMEOUT });
  const noticed = Date.now() - killedAt;
  report.push(`disconnected state shown ${noticed} ms after SIGKILL`);
  check(`the page says the application is gone within ${DISCONNECT_MS} ms`, noticed <= DISCONNECT_MS, `${noticed} ms`);
  const box = await page.locator('[data-nav="subscriptions"]').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.waitForTimeout(QUIET_MS);
  const gone = await page.evaluate(() => ({
    panel: document.getElementById("bridge-reach").textContent,
    body: document.body.innerText,
    toasts: window.__toasts.map((toast) => toast.text),
  }));
  check("the disconnected state speaks the active language", gone.panel.includes("Cannot reach Quorvine") && gone.panel.includes("Open Quorvine again"), gone.panel);
  check("no raw browser error reaches the user", !/Failed to fetch/i.test(gone.body) && !gone.toasts.some((text) => /Failed to fetch/i.test(text)), JSON.stringify(gone.toasts));
  await page.screenshot({ path: path.join(artefacts, "reach-disconnected.png") });
  const faults = problems.filter((problem) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(problem));
  check("no page error", faults.length === 0, faults.join(" | "));
  await page.close();
} catch (error) {
  tally.fail(error);
} finally {
  await browser.close();
  await closeWalk(context, started, root);
}
for (const line of report) console.log(line);
console.log(`screenshots: ${artefacts}`);
tally.finish();
