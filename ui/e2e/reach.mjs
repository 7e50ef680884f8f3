// End-to-end walk of the page's edges against the real headless application and the stand-in
// kernel: the scripts' size, the top bar at 1180 and 1280 px in every language with its title, the
// core and its state whole and the profile's name's first characters in view, the Arabic platform
// chip and helper protocol in their own order, a profile name with U+202E and markup, a group named
// with U+202E in the overview's route and in the node-details window, the side bar's figures in
// Arabic, a wrong and a missing secret in the browser's language, and the application killed under
// an open page. How fast the overview shows is measured by bench/first_render.mjs.
// Usage: node e2e/reach.mjs <quorvine> <artefact folder> <mihomo stand-in>
import path from "node:path";
import { chromium } from "playwright-core";
import { chooseLanguage, closeWalk, drawnLeftToRight, launchApp, launchBrowser, openPage, startFromOverview, startWalk, temporaryHome, TIMEOUT, useFreePorts } from "./harness.mjs";

const { args: [binary, artefacts, kernel], tally, check } = await startWalk(3, "node e2e/reach.mjs <quorvine> <artefacts> <mihomo>");
const { root, env } = await temporaryHome("quorvine-reach-", { MIHOMO_BIN: kernel });
const dataDir = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon");
const LANGUAGES = ["zh-Hans", "zh-Hant", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"];
const MAX_SCRIPT_BYTES = 350 * 1024;
const DISCONNECT_MS = 2000;
// Longer than the page's quickest timer (3 s), so that a call it would make shows.
const QUIET_MS = 3500;
const NAME = "\u202e<img src=x onerror=\"window.__hostile=3\">反转";
// A profile with a long name, whose first characters the top bar keeps in every language.
const LONG_NAME = "Büro Abonnement Nord";
// A group whose name turns the text after it around, with one node behind it.
const GROUP = "G\u202epuorg";
const NODE = "节点 A";
// As many characters as the top bar keeps of a long name.
const NAME_KEPT = 4;

const started = [];
const context = await launchBrowser(root);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
const report = [];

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

  console.log("step: the scripts' size and the icon's one fetch");
  let scriptBytes = 0;
  for (const file of ["start.js", "app.js"]) scriptBytes += (await (await fetch(`${origin}/${file}`)).arrayBuffer()).byteLength;
  check("the scripts before the first render are small", scriptBytes <= MAX_SCRIPT_BYTES, `${scriptBytes} bytes`);
  report.push(`scripts ${scriptBytes} bytes`);
  {
    // The tab icon and the side bar's image, in a context of their own: one fetch, the other use
    // from the browser's cache.
    const fresh = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const shown = await fresh.newPage();
    await shown.goto(address);
    await shown.waitForSelector("#app:not([hidden])", { timeout: TIMEOUT });
    const icon = (entries) => entries.filter((entry) => new URL(entry.name).pathname === "/icon.png");
    await shown.waitForFunction(() => performance.getEntriesByType("resource").filter((entry) => entry.name.endsWith("/icon.png")).length >= 2, null, { timeout: TIMEOUT }).catch(() => undefined);
    const loads = icon(await shown.evaluate(() => performance.getEntriesByType("resource").map(({ name, transferSize }) => ({ name, transferSize }))));
    check("the icon is used twice and fetched once", loads.length >= 2 && loads.filter((entry) => entry.transferSize > 0).length === 1, JSON.stringify(loads));
    await fresh.close();
  }

  // The steps below read the page's own words in Chinese.
  await page.click('[data-nav="settings"]');
  await page.waitForSelector("#settings-language:not([disabled])", { timeout: TIMEOUT });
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

  console.log("step: a route through a group named with U+202E, the running kernel's");
  // ---- a route through a group named with U+202E, the running kernel's ----
  await useFreePorts(dataDir);
  await page.click('[data-nav="profiles"]');
  await page.fill("#yaml-source", [
    "mode: rule",
    "proxies:",
    `  - {name: "${NODE}", type: http, server: 127.0.0.1, port: 1}`,
    "proxy-groups:",
    `  - {name: "${GROUP}", type: select, proxies: ["${NODE}", DIRECT]}`,
    "rules:",
    "  - MATCH,DIRECT",
    "",
  ].join("\n"));
  await page.fill("#yaml-name", LONG_NAME);
  await page.click('#profiles-view [data-action="yaml-create"]');
  await page.waitForFunction((name) => document.querySelector(".top-profile-name bdi")?.textContent === name, LONG_NAME, { timeout: TIMEOUT });
  await startFromOverview(page);
  await page.waitForFunction((node) => document.querySelector("#overview-view .route-chain")?.textContent.includes(node), NODE, { timeout: TIMEOUT });
  // In the DOM each name is isolated on its own, the page's arrow between them outside both;
  // on screen the names follow the page's direction, the arrow pointing from the group on.
  const route = () => page.evaluate(() => {
    const line = document.querySelector("#overview-view .route-chain");
    const names = [...line.querySelectorAll("bdi")];
    const boxes = names.map((name) => name.getBoundingClientRect());
    return {
      names: names.map((name) => name.textContent),
      isolated: names.every((name) => name.hasAttribute("data-outside") && getComputedStyle(name).unicodeBidi === "isolate"),
      between: [...line.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent),
      forward: boxes.length === 2 && boxes[1].left >= boxes[0].right - 1,
      backward: boxes.length === 2 && boxes[0].left >= boxes[1].right - 1,
    };
  });
  const ltr = await route();
  check("the route names the group and its node, each isolated", JSON.stringify(ltr.names) === JSON.stringify([GROUP, NODE]) && ltr.isolated, JSON.stringify(ltr));
  check("the route's arrow stands between the names, left to right", JSON.stringify(ltr.between) === JSON.stringify([" → "]) && ltr.forward, JSON.stringify(ltr));
  await page.screenshot({ path: path.join(artefacts, "reach-rtl-route.png") });

  console.log("step: the top bar at 1180 and 1280 px in every language: title, core, state and name in view");
  // ---- the top bar at 1180 (the window's own width) and 1280 px in every language ----
  // `short` narrows the name's box to that many pixels less than the name needs.
  const barOf = (short = 0) => page.evaluate(([kept, short]) => {
    const bar = document.querySelector(".top-bar");
    // The bar's rows: its groups (the titles, what runs, the controls) side by side share one.
    const rows = [...bar.querySelectorAll(".top-titles, .top-identity, .top-controls")].map((group) => group.getBoundingClientRect())
      .reduce((found, box) => (found.some((row) => box.top < row.bottom && row.top < box.bottom) ? found : [...found, box]), []).length;
    const name = document.querySelector(".top-profile-name");
    if (short) name.style.maxWidth = `${name.scrollWidth - short}px`;
    // The name's first characters where they are drawn, against the box that clips them: each one
    // inside it, not cut off before the ellipsis.
    const text = name.querySelector("bdi").firstChild;
    const box = name.getBoundingClientRect();
    const visible = [...Array(kept).keys()].every((index) => {
      const character = document.createRange();
      character.setStart(text, index);
      character.setEnd(text, index + 1);
      const drawn = character.getBoundingClientRect();
      return drawn.width > 0 && drawn.left >= box.left - 0.5 && drawn.right <= box.right + 0.5;
    });
    // A text is legible when all of it is drawn: nothing cut, inside the bar and the window.
    const frame = bar.getBoundingClientRect();
    const legible = (selector) => {
      const element = document.querySelector(selector);
      if (!element?.checkVisibility()) return false;
      const range = document.createRange();
      range.selectNodeContents(element);
      const drawn = range.getBoundingClientRect();
      return element.scrollWidth <= element.clientWidth + 1 && drawn.width > 0 && drawn.left >= frame.left - 0.5 && drawn.right <= Math.min(frame.right, window.innerWidth) + 0.5;
    };
    const shown = {
      height: Math.round(bar.getBoundingClientRect().height),
      overflow: bar.scrollWidth > bar.clientWidth + 1,
      rows,
      title: legible("#page-title"),
      core: legible(".top-label") && legible("#platform-chip"),
      state: legible(".runtime-label"),
      name: Math.round(box.width),
      nameWhole: legible(".top-profile-name"),
      cut: name.scrollWidth > name.clientWidth,
      visible,
      whole: name.title,
    };
    name.style.maxWidth = "";
    return shown;
  }, [NAME_KEPT, short]);
  // The route's names in the node-details window, as drawn.
  const detailsRoute = async () => {
    await page.click('#overview-view [data-action="node-details"]:not([disabled])');
    await page.waitForSelector(".node-details .chain", { timeout: TIMEOUT });
    const seen = await page.evaluate(() => {
      const line = document.querySelector(".node-details .chain");
      const names = [...line.querySelectorAll("bdi")];
      const boxes = names.map((name) => name.getBoundingClientRect());
      const mark = line.querySelector("i")?.getBoundingClientRect();
      return {
        names: names.map((name) => name.textContent),
        isolated: names.every((name) => name.hasAttribute("data-outside") && getComputedStyle(name).unicodeBidi === "isolate"),
        marks: [...line.querySelectorAll("i")].map((each) => each.textContent),
        forward: boxes.length === 2 && !!mark && mark.left >= boxes[0].right - 1 && boxes[1].left >= mark.right - 1,
        backward: boxes.length === 2 && !!mark && mark.left >= boxes[1].right - 1 && boxes[0].left >= mark.right - 1,
      };
    });
    await page.click("#node-details-close");
    await page.waitForSelector(".node-details", { state: "hidden", timeout: TIMEOUT });
    return seen;
  };
  for (const width of [1180, 1280]) {
    await page.setViewportSize({ width, height: 800 });
    for (const language of LANGUAGES) {
      await chooseLanguage(page, language);
      await page.click('[data-nav="overview"]');
      const bar = await barOf();
      check(`the top bar fits at ${width} px in ${language}, in two rows at most`, !bar.overflow && bar.rows <= 2, JSON.stringify(bar));
      check(`the top bar shows the view's title, the core and its state whole at ${width} px in ${language}`, bar.title && bar.core && bar.state, JSON.stringify(bar));
      check(`the top bar shows the profile's name whole at ${width} px in ${language}, and in its tooltip`, bar.nameWhole && bar.visible && bar.whole === LONG_NAME, JSON.stringify(bar));
      // A box one pixel too narrow cuts the name: at its end, whatever the page's direction.
      const short = await barOf(1);
      check(`a name one pixel too wide keeps its first characters at ${width} px in ${language}`, short.cut && short.visible, JSON.stringify(short));
      await page.screenshot({ path: path.join(artefacts, `top-bar-${width}-${language}.png`), clip: { x: 0, y: 0, width, height: 140 } });
      if (width !== 1180) continue;
      // The manual view's node cards: the node's name, its state and the delay button's words all
      // inside their boxes.
      await page.click('[data-nav="manual"]');
      await page.waitForSelector("#manual-view .member-choice", { timeout: TIMEOUT });
      const cards = await page.evaluate(() => [...document.querySelectorAll("#manual-view .member")].flatMap((card) =>
        [".member-name", ".member-choice .muted", ".delay"].map((part) => card.querySelector(part)).filter(Boolean)
          .filter((element) => element.scrollWidth > element.clientWidth + 1).map((element) => element.textContent)));
      check(`the node cards show their words whole at 1180 px in ${language}`, cards.length === 0, cards.join(" | "));
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  for (const language of ["en", "ar"]) {
    await chooseLanguage(page, language);
    await page.click('[data-nav="overview"]');
    if (language === "en") {
      const details = await detailsRoute();
      check("the details window's route names the group and its node, each isolated, left to right", JSON.stringify(details.names) === JSON.stringify([GROUP, NODE]) && details.isolated && JSON.stringify(details.marks) === JSON.stringify(["›"]) && details.forward, JSON.stringify(details));
    }
    if (language !== "ar") continue;
    // Mixed-direction texts keep their own order in Arabic: the platform, the helper's protocol.
    check("the platform chip reads left to right in Arabic", await drawnLeftToRight(page, "#platform-chip", ["macos", "x86_64"]), await page.textContent("#platform-chip"));
    await page.click('[data-nav="settings"]');
    const protocol = await page.locator("#tun-panel .facts dd").first().textContent();
    check("the helper's protocol version reads v before its number in Arabic", await drawnLeftToRight(page, "#tun-panel .facts dd", ["v", "0"]), protocol);
    await page.click('[data-nav="overview"]');
    const details = await detailsRoute();
    check("the details window's route keeps its order right to left in Arabic, the name turned by U+202E held in", JSON.stringify(details.names) === JSON.stringify([GROUP, NODE]) && details.isolated && details.backward, JSON.stringify(details));
    await page.screenshot({ path: path.join(artefacts, "reach-rtl-details.png") });
    const rtl = await route();
    check("the route's arrow points from the group on, right to left, in Arabic", JSON.stringify(rtl.between) === JSON.stringify([" ← "]) && rtl.backward, JSON.stringify(rtl));
    // The side bar's figures: each arrow before its figure in the reading order (to its right),
    // the upload's before the download's.
    const figures = await page.evaluate(() => {
      const rates = [...document.querySelectorAll("#traffic-meter .rate")];
      // The arrow is the rate's first character; its figure all after the space that follows.
      const box = (rate, from, to) => {
        const range = document.createRange();
        range.setStart(rate.firstChild, from);
        if (to === undefined) range.setEndAfter(rate.lastChild);
        else range.setEnd(rate.firstChild, to);
        return range.getBoundingClientRect();
      };
      return {
        shown: rates.length === 2 && rates.every((rate) => rate.checkVisibility()),
        text: rates.map((rate) => rate.textContent),
        arrowsFirst: rates.every((rate) => box(rate, 0, 1).left >= box(rate, 2).right - 1),
        uploadFirst: rates.length === 2 && rates[0].getBoundingClientRect().left >= rates[1].getBoundingClientRect().right - 1,
      };
    });
    check("the side bar's figures read with their arrows in order in Arabic", figures.shown && figures.arrowsFirst && figures.uploadFirst && /^↑ /.test(figures.text[0]) && /^↓ /.test(figures.text[1]), JSON.stringify(figures));
    await page.screenshot({ path: path.join(artefacts, "reach-rtl-side-bar.png") });
  }
  await page.click('[data-nav="settings"]');
  await page.selectOption("#settings-language", "zh-Hans");
  await page.waitForFunction(() => document.documentElement.lang === "zh-Hans", null, { timeout: TIMEOUT });
  await page.click('[data-nav="overview"]');
  await page.click("#stop-button");
  await page.waitForFunction(() => document.querySelector("#top-runtime-line")?.dataset.state === "closed", null, { timeout: TIMEOUT });

  console.log("step: a wrong secret: one refused view in the browser's language, no call after the refusal");
  // ---- a wrong secret: one refused view in the browser's language, no call after the refusal ----
  const REFUSED_IN = [
    ["en-US", "en", "This page is not authorized"],
    ["ar", "ar", "هذه الصفحة غير مصرّح لها"],
    ["de-DE", "de", "Diese Seite ist nicht berechtigt"],
  ];
  for (const [[browserLanguage, language, title], [label, url]] of REFUSED_IN.flatMap((refusal) => [["a wrong secret", `${origin}/#${"0".repeat(64)}`], ["no secret", `${origin}/`]].map((attempt) => [refusal, attempt]))) {
    const fresh = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: browserLanguage });
    const refused = await fresh.newPage();
    const calls = callsOf(refused);
    await refused.goto(url);
    await refused.waitForSelector("#bridge-reach:not([hidden])", { timeout: TIMEOUT });
    const refusedAt = Date.now();
    await refused.waitForFunction((want) => document.documentElement.lang === want, language, { timeout: TIMEOUT });
    // Once, long enough for any call the page would still make to show.
    if (browserLanguage === "de-DE") await refused.waitForTimeout(QUIET_MS);
    const view = await refused.evaluate(() => ({
      reach: document.documentElement.dataset.reach,
      text: document.getElementById("bridge-reach").textContent,
      app: document.getElementById("app").hidden,
      setup: document.getElementById("language-setup").hidden,
      toast: document.getElementById("toast")?.hidden !== false,
    }));
    view.lang = await refused.evaluate(() => document.documentElement.lang);
    check(`${label} gives the refused view alone, in the browser's language (${browserLanguage})`,
      view.reach === "refused" && view.app && view.setup && view.toast && view.lang === language && view.text.includes(title), JSON.stringify(view));
    const expected = label === "no secret" ? 0 : 1;
    check(`${label} makes ${expected} call (${browserLanguage})`, calls.length === expected && calls.every((call) => call.at <= refusedAt), JSON.stringify(calls));
    await refused.screenshot({ path: path.join(artefacts, `reach-refused-${label.replace(/ /g, "-")}-${language}.png`) });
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
