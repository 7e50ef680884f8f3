// End-to-end run of the page: Debian's Chromium, driven by playwright-core, against the real
// headless application with a temporary HOME. Two launches of the application, one browser.
// Usage: node e2e/run.mjs <quorvine binary> <artefact folder>
import { mkdtemp, mkdir } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { CLOSED_RELEASE_HOSTS, closeWalk, endLaunch, launchApp as launch, launchBrowser, openPage as open, Tally, TIMEOUT } from "./harness.mjs";

const [binary, artefacts] = process.argv.slice(2);
if (!binary || !artefacts) {
  console.error("usage: node e2e/run.mjs <quorvine binary> <artefact folder>");
  process.exit(2);
}
await mkdir(artefacts, { recursive: true });

const VIEWS = [
  ["overview", "Overview"], ["profiles", "Profiles"], ["subscriptions", "Subscriptions"],
  ["proxies", "AI proxy"], ["manual", "Manual nodes"], ["routing", "Routing"], ["rules", "Rules"],
  ["connections", "Connections"], ["logs", "Logs"], ["diagnostics", "Diagnostics"], ["settings", "Settings"],
];
const LANGUAGES = ["zh-Hans", "zh-Hant", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"];
const tally = new Tally();
const check = (...args) => tally.check(...args);

const root = await mkdtemp(path.join(os.tmpdir(), "quorvine-e2e-"));
const env = {
  ...process.env,
  HOME: path.join(root, "home"),
  XDG_RUNTIME_DIR: path.join(root, "run"),
  QUORVINE_PLATFORM_ROOT: path.join(root, "platform"),
  // The application checks for updates by itself 3 s after its start: its release hosts lead to a
  // closed loopback port, so that no walk ever reaches beyond this machine.
  QUORVINE_RELEASE_HOSTS_FOR_TEST: CLOSED_RELEASE_HOSTS,
};
await mkdir(env.HOME, { recursive: true });
await mkdir(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });

const started = [];

const launchApp = () => launch(binary, env, started);
const context = await launchBrowser(root);
const openPage = (address) => open(context, address);

const lang = (page) => page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);

let firstRender = null;
try {
  // First launch: the language form, then English.
  const first = launchApp();
  const { page, problems } = await openPage(await first.address);
  await page.waitForSelector("#language-setup:not([hidden])", { timeout: TIMEOUT });
  check("the form offers eleven languages and the system choice", (await page.locator("#language-setup option").count()) === 12);
  check("the application waits behind the form", await page.locator("#app").isHidden());
  await page.screenshot({ path: path.join(artefacts, "language-setup.png") });
  await page.selectOption("#language-setup select", "en");
  await page.click("#language-setup button");
  await page.waitForSelector("#app:not([hidden])", { timeout: TIMEOUT });
  check("English is active", (await lang(page))[0] === "en");
  check("the navigation speaks English", (await page.locator('[data-nav="overview"]').textContent()) === "Overview");

  for (const [view, label] of VIEWS) {
    await page.click(`[data-nav="${view}"]`);
    const state = await page.evaluate((id) => ({
      dataView: document.documentElement.dataset.view,
      visible: [...document.querySelectorAll("section.view")].filter((s) => !s.hidden).map((s) => s.id),
      current: document.querySelector('[aria-current="page"]')?.getAttribute("data-nav"),
      heading: document.querySelector(`#${id}-view h2`)?.textContent,
      title: document.getElementById("page-title")?.textContent,
    }), view);
    check(`view ${view} is shown alone`, JSON.stringify(state.visible) === JSON.stringify([`${view}-view`]), JSON.stringify(state));
    check(`view ${view} is marked`, state.dataView === view && state.current === view);
    check(`view ${view} has its title`, state.heading === label && state.title === label, JSON.stringify(state));
  }
  await endLaunch(tally, page, problems, first.child, " on the first launch");

  // Second launch: English without asking, then every language from the settings view.
  const second = launchApp();
  const again = await openPage(await second.address);
  await again.page.waitForSelector("#app:not([hidden])", { timeout: TIMEOUT });
  check("the stored language is used at the next launch", (await lang(again.page))[0] === "en");
  check("no form at the next launch", await again.page.locator("#language-setup").isHidden());
  // The mark waits for the base reads as well, which a loaded machine can answer after the page shows.
  await again.page.waitForFunction(() => performance.getEntriesByName("quorvine-first-render").length > 0, null, { timeout: TIMEOUT }).catch(() => undefined);
  firstRender = await again.page.evaluate(() => performance.getEntriesByName("quorvine-first-render")[0]?.startTime ?? null);
  check("the first render is measured", typeof firstRender === "number");

  await again.page.click('[data-nav="settings"]');
  for (const id of LANGUAGES.filter((id) => id !== "en").concat("en", "ar")) {
    await again.page.waitForSelector("#settings-language:not([disabled])", { timeout: TIMEOUT });
    await again.page.selectOption("#settings-language", id);
    await again.page.waitForFunction((want) => document.documentElement.lang === want, id, { timeout: TIMEOUT });
    await again.page.waitForSelector("#settings-language:not([disabled])", { timeout: TIMEOUT });
    await again.page.screenshot({ path: path.join(artefacts, `${id}.png`) });
  }
  const [arLang, arDir] = await lang(again.page);
  check("Arabic sets the direction to right-to-left", arLang === "ar" && arDir === "rtl", `${arLang} ${arDir}`);
  check("Arabic texts are shown", (await again.page.locator('[data-nav="settings"]').textContent()) === "الإعدادات");
  await endLaunch(tally, again.page, again.problems, second.child, " on the second launch");
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
}

if (firstRender !== null) console.log(`first render of the overview: ${firstRender.toFixed(1)} ms after navigation start`);
console.log(`screenshots: ${artefacts}`);
tally.finish();
