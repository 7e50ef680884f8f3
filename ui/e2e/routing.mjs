// End-to-end walk through the routing view: Debian's Chromium against the real headless
// application and the stand-in kernel. A draft is saved, routing is switched on and found first
// in the kernel's own /rules and verified, and the top bar's toggle follows and switches it off.
// Usage: node e2e/routing.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
import { readFile } from "node:fs/promises";
import path from "node:path";
import { checkStillWorks, closeWalk, endLaunch, kernelRules, scanLanguages, launchApp, launchBrowser, oneWifiService, openShownPage, standInWorld, startFromOverview, startWalk, TIMEOUT, useFreePorts, waitForText } from "./harness.mjs";

const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, "node e2e/routing.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>");

const { root, env, statePath, dataDir } = await standInWorld("quorvine-routing-", kernel, networksetup, route);
await oneWifiService(statePath);

const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

try {
  const app = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await app.address);
  await useFreePorts(dataDir);
  const waitText = (selector, text) => waitForText(page, selector, text);
  const topRoute = '[data-action="top-route"]';
  const confirm = async (title) => {
    await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
    check(`the change asks first: ${title}`, (await page.textContent("#confirmation-title")) === title, await page.textContent("#confirmation-title"));
    await page.click("#confirmation-modal .modal-confirm");
  };

  // A local profile from the sample (its group PROXY), then the kernel started in local mode.
  await page.click('[data-nav="profiles"]');
  await page.click('#profiles-view [data-action="yaml-sample"]');
  await page.fill("#yaml-name", "路由测试");
  await page.click('#profiles-view [data-action="yaml-create"]');
  await page.waitForFunction(() => document.querySelector("#profile-detail .profile-name")?.textContent === "路由测试", null, { timeout: TIMEOUT });
  await startFromOverview(page);

  // The view reads the default draft: off, with no target chosen yet.
  await page.click('[data-nav="routing"]');
  await waitText("#route-state-text", "已关闭");
  check("the OpenAI preset is chosen by default", await page.isChecked('[data-route-tool="openai"]'));
  check("the top bar's toggle is off", (await page.getAttribute(topRoute, "aria-pressed")) === "false");

  // Save a draft: the preset, one domain of our own and the profile's group.
  await page.fill("#route-custom", "E2E.example\n*.e2e.example");
  await page.selectOption("#route-target", "PROXY");
  await page.click("#route-save");
  await waitText("#route-message", "草稿已保存，当前流量未改变。点击开启路由并确认后生效。");
  const drafted = JSON.parse(await readFile(path.join(dataDir, "local-routing/domains.json"), "utf8"));
  check("the draft is stored, routing still off", drafted.revision === 1 && drafted.enabled === false && drafted.draft.target === "PROXY", JSON.stringify(drafted));
  check("custom domains are stored normalised after the preset's", JSON.stringify(drafted.draft.customDomains) === JSON.stringify(["e2e.example", "*.e2e.example"]) && drafted.draft.domains.at(-1) === "*.e2e.example", JSON.stringify(drafted.draft));

  // Enable: confirmed, loaded into the kernel first, and verified through the local entry.
  await page.click("#route-toggle");
  await confirm("开启域名路由？");
  await waitText("#route-state-label", "路由 · 本地");
  check("the view shows the rules verified", (await page.textContent("#route-state-text")) === "已启用 · 规则已加载，仅本地代理入口生效，系统未接管", await page.textContent("#route-state-text"));
  const rules = await kernelRules(dataDir);
  const count = drafted.draft.domains.length;
  check("the kernel's rules start with the domain rules", rules.slice(0, count).every((rule, i) => rule.payload === drafted.draft.domains[i] && rule.proxy === "PROXY"), JSON.stringify(rules.slice(0, count + 1)));
  check("a wildcard is a wildcard rule", rules[count - 1]?.type === "DomainWildcard", JSON.stringify(rules[count - 1]));
  const applied = JSON.parse(await readFile(path.join(dataDir, "local-routing/domains.json"), "utf8"));
  check("the document is enabled with the draft applied", applied.enabled === true && applied.revision === 2 && JSON.stringify(applied.applied) === JSON.stringify(applied.draft));
  await page.waitForFunction((s) => document.querySelector(s)?.getAttribute("aria-pressed") === "true", topRoute, { timeout: TIMEOUT });
  check("the top bar's toggle follows", (await page.getAttribute(topRoute, "aria-pressed")) === "true");
  await shot(page, "routing-enabled");
  // Every view in each language with domain routing on.
  await page.waitForSelector("#toast", { state: "hidden", timeout: TIMEOUT });
  await scanLanguages(page, check, artefacts, "routing");

  // The top bar's toggle switches it off again from another view.
  await page.click('[data-nav="overview"]');
  await page.click(topRoute);
  await confirm("关闭域名路由？");
  await page.waitForFunction((s) => document.querySelector(s)?.getAttribute("aria-pressed") === "false", topRoute, { timeout: TIMEOUT });
  // The toggle can show the stored document's state a moment before the kernel's reload ends.
  let after = [];
  for (const give_up = Date.now() + TIMEOUT; Date.now() < give_up; await new Promise((r) => setTimeout(r, 200))) {
    after = (await kernelRules(dataDir)).map((rule) => rule.payload);
    if (!after.includes("e2e.example")) break;
  }
  check("the kernel no longer routes the domains", !after.includes("e2e.example"), JSON.stringify(after));
  await page.click('[data-nav="routing"]');
  await waitText("#route-state-text", "已关闭");
  await shot(page, "routing-disabled");
  // The switch-off's own trace line: the walk's commands leave no refusal in the log.
  await checkStillWorks(page, check, "the routing walk", "action=disable phase=complete");

  await endLaunch(tally, page, problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
