// End-to-end walk through the settings view: the runtime settings saved and read back after the
// application restarts, the theme switched to dark and purple, and a screenshot of every view.
// Usage: node e2e/settings.mjs <quorvine> <artefact folder> <mihomo stand-in>
import { readFile } from "node:fs/promises";
import path from "node:path";
import { closeWalk, endLaunch, launchApp, launchBrowser, openShownPage, startWalk, temporaryHome, TIMEOUT } from "./harness.mjs";

const { args: [binary, artefacts, kernel], tally, check } = await startWalk(3, "node e2e/settings.mjs <quorvine> <artefacts> <mihomo>");
const { root, env } = await temporaryHome("quorvine-settings-", { MIHOMO_BIN: kernel });
const settingsFile = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon/settings.json");

const started = [];
const context = await launchBrowser(root);
const shotPath = (name) => path.join(artefacts, `${name}.png`);

// Opens the application's page with the settings view shown and its settings read.
async function openSettings(address) {
  const opened = await openShownPage(context, address);
  await opened.page.click('[data-nav="settings"]');
  await opened.page.waitForSelector("#settings-save:not([disabled])", { timeout: TIMEOUT });
  return opened;
}
const toastIs = (page, text) =>
  page.waitForFunction((t) => document.getElementById("toast")?.textContent === t, text, { timeout: TIMEOUT });
const themeIs = (page, theme) =>
  page.waitForFunction((t) => document.documentElement.dataset.theme === t && !document.querySelector(".theme-option[aria-disabled='true']"), theme, { timeout: TIMEOUT });

try {
  // ---- first launch: save the form, then switch the theme ----
  const first = launchApp(binary, env, started);
  const { page, problems } = await openSettings(await first.address);
  check("the form shows the stored ports", (await page.inputValue("#settings-mixed-port")) === "7890", await page.inputValue("#settings-mixed-port"));
  await page.fill("#settings-mixed-port", "17890");
  await page.fill("#settings-controller-port", "19090");
  await page.fill("#settings-diagnostics-days", "14");
  await page.fill("#settings-log-days", "30");
  await page.selectOption("#settings-startup-mode", "window");
  // The page draws a change in the next frame: wait for the help to say what the choice does.
  const helpStarts = (prefix, on) =>
    page.waitForFunction(([p, want]) => (document.getElementById("startup-help")?.textContent ?? "").startsWith(p) === want, [prefix, on], { timeout: TIMEOUT }).then(() => true, () => false);
  check("an unsaved startup choice is marked", await helpStarts("待保存：登录后自动打开应用并恢复", true), await page.textContent("#startup-help"));
  await page.click("#settings-save");
  await toastIs(page, "设置已保存");
  const stored = JSON.parse(await readFile(settingsFile, "utf8"));
  check("the settings file holds the form", stored.mixedPort === 17890 && stored.controllerPort === 19090 && stored.diagnosticsRetentionDays === 14 && stored.appLogRetentionDays === 30, JSON.stringify(stored));
  check("the window startup mode is saved as its flags", stored.launchAtLogin === true && stored.restoreLastSession === true && stored.silentStartup === false, JSON.stringify(stored));
  check("the startup choice is no longer pending", await helpStarts("待保存", false), await page.textContent("#startup-help"));

  const shots = {};
  for (const theme of ["dark", "purple"]) {
    await page.click(`.theme-option[data-theme-id="${theme}"]`);
    await themeIs(page, theme);
    check(`the ${theme} theme is chosen and saved`, (await page.getAttribute("html", "data-theme-preference")) === theme && (await page.textContent("#theme-status")) === "外观已自动保存");
    shots[theme] = await page.screenshot({ path: shotPath(`settings-${theme}`), fullPage: true });
  }
  check("dark and purple look different", !shots.dark.equals(shots.purple));
  check("the theme is stored", JSON.parse(await readFile(settingsFile, "utf8")).theme === "purple");

  await endLaunch(tally, page, problems, first.child, " on the first launch");

  // ---- second launch: everything reads back ----
  const second = launchApp(binary, env, started);
  const again = await openSettings(await second.address);
  const read = async (selector) => again.page.inputValue(selector);
  check("the ports read back", (await read("#settings-mixed-port")) === "17890" && (await read("#settings-controller-port")) === "19090");
  check("the retention days read back", (await read("#settings-diagnostics-days")) === "14" && (await read("#settings-log-days")) === "30");
  check("the startup mode reads back", (await read("#settings-startup-mode")) === "window");
  await themeIs(again.page, "purple");
  check("the purple theme is applied at start", (await again.page.getAttribute('.theme-option[data-theme-id="purple"]', "aria-checked")) === "true");

  // ---- every view, whatever views the navigation holds ----
  const views = await again.page.$$eval("[data-nav]", (items) => items.map((item) => item.dataset.nav));
  for (const view of views) {
    await again.page.click(`[data-nav="${view}"]`);
    await again.page.waitForSelector(`#${view}-view:not([hidden])`, { timeout: TIMEOUT });
    await again.page.screenshot({ path: shotPath(`view-${view}`), fullPage: true });
  }
  check("every view was shown", views.length >= 11, views.join(","));
  await endLaunch(tally, again.page, again.problems, second.child, " on the second launch");
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
