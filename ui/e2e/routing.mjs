// End-to-end walk through the routing view: Debian's Chromium against the real headless
// application and the stand-in kernel. A draft is saved, routing is switched on and found first
// in the kernel's own /rules and verified, and the top bar's toggle follows and switches it off. A
// Codex attach of the retired relay that another program changed is shown, kept at start-up, and
// restored from the view once the user has put it back.
// Usage: node e2e/routing.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
import { existsSync } from "node:fs";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { checkStillWorks, chooseLanguage, closeWalk, drawnLeftToRight, endLaunch, kernelRules, scanLanguages, launchApp, launchBrowser, oneWifiService, openShownPage, standInWorld, startFromOverview, startWalk, TIMEOUT, useFreePorts, waitForText } from "./harness.mjs";

const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, "node e2e/routing.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>");

const { root, env, statePath, dataDir } = await standInWorld("quorvine-routing-", kernel, networksetup, route);
await oneWifiService(statePath);
// The kernel's rule list hangs while this file exists.
const rulesHang = path.join(root, "rules-hang");
env.MIHOMO_STANDIN_HTTP_FAULTS = "GET /rules=delay:600000";
env.MIHOMO_STANDIN_HTTP_FAULTS_WHILE = rulesHang;

// The retired relay's attach, which another program changed since: the start-up clean-up refuses.
const codexDir = path.join(env.HOME, ".codex");
const codexConfig = path.join(codexDir, "config.toml");
const codexLease = path.join(dataDir, "local-routing/codex-lease.json");
const codexOriginal = 'model = "o3"\n';
const codexInstalled = 'model = "o3"\nmodel_provider = "lanefold"\n\n[model_providers.lanefold]\nbase_url = "http://127.0.0.1:15731/v1"\n';
env.CODEX_HOME = codexDir;
await mkdir(codexDir, { recursive: true });
await writeFile(codexConfig, codexInstalled.replace('model_provider = "lanefold"', 'model_provider = "elsewhere"'));
await mkdir(path.dirname(codexLease), { recursive: true });
await writeFile(codexLease, JSON.stringify({ configPath: codexConfig, original: codexOriginal, installed: codexInstalled, backupName: "codex-backup.toml" }));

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
  const legacy = '[data-render-key="legacy"]';
  await page.waitForSelector(legacy, { timeout: TIMEOUT });
  const legacyText = await page.textContent(legacy);
  check("the changed attach is shown with its conflict and the failed start-up clean-up",
    legacyText.includes("配置已被其他程序修改；Quorvine 不会覆盖冲突字段。请查看备份后恢复。") && legacyText.includes("Codex 接入已被其他程序修改，未覆盖；原始备份仍保留"), legacyText);
  check("the start-up left the changed file and the lease alone", existsSync(codexLease) && (await readFile(codexConfig, "utf8")).includes("elsewhere"));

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

  // The kernel's rule list hangs for 30 s: the top bar's label holds its last state, marked as
  // being checked, and changes only once the list answers again.
  const topLabel = () => page.textContent(topRoute).then((label) => label?.trim());
  await page.waitForFunction((s) => document.querySelector(s)?.textContent?.trim() === "路由 · 本地", topRoute, { timeout: TIMEOUT });
  await writeFile(rulesHang, "");
  const hungLabels = await page.evaluate((s) => new Promise((resolve) => {
    const seen = [];
    const look = () => {
      const label = document.querySelector(s)?.textContent?.trim() ?? "";
      if (seen.at(-1) !== label) seen.push(label);
    };
    const observer = new MutationObserver(look);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
    setTimeout(() => {
      observer.disconnect();
      look();
      resolve(seen);
    }, 30_000);
  }), topRoute);
  await rm(rulesHang);
  check("with the rule list hung the label is shown as being checked, never anything else",
    hungLabels.at(-1) === "路由 · 核对中" && hungLabels.every((label) => label === "路由 · 本地" || label === "路由 · 核对中"), JSON.stringify(hungLabels));
  check("the label does not go back and forth while the list hangs", hungLabels.length <= 2, JSON.stringify(hungLabels));
  await page.waitForFunction((s) => document.querySelector(s)?.textContent?.trim() === "路由 · 本地", topRoute, { timeout: TIMEOUT });
  check("once the list answers the label is the answer's", (await topLabel()) === "路由 · 本地");
  // Every view in each language with domain routing on.
  await page.waitForSelector("#toast", { state: "hidden", timeout: TIMEOUT });
  await scanLanguages(page, check, artefacts, "routing");
  // In Arabic the hint's wildcard domain reads as it is typed, the star first.
  await chooseLanguage(page, "ar");
  await page.click('[data-nav="routing"]');
  const hint = "#routing-view .route-state .field-status";
  await page.waitForSelector(hint, { timeout: TIMEOUT });
  check("the hint's *.example.com is drawn star first in Arabic", await drawnLeftToRight(page, hint, ["*", ".", "example", ".", "com"]), await page.textContent(hint));
  await page.screenshot({ path: path.join(artefacts, "routing-ar-hint.png") });
  await chooseLanguage(page, "zh-Hans");

  // The user puts the attach back as it was; the view's restore then gives the original file back.
  await writeFile(codexConfig, codexInstalled);
  await page.click('[data-nav="routing"]');
  await page.click('[data-action="route-refresh"]');
  await waitText("#route-message", "状态已刷新，未修改网络设置。");
  // The message may still be an earlier refresh's: the restore must act on this read of the file.
  const changed = "配置已被其他程序修改；Quorvine 不会覆盖冲突字段。请查看备份后恢复。";
  await page.waitForFunction(([s, t]) => !document.querySelector(s)?.textContent?.includes(t), [legacy, changed], { timeout: TIMEOUT });
  await page.click('[data-action="route-restore"]');
  await confirm("恢复旧接入？");
  await waitText("#route-message", "旧接入已恢复；新域名路由未自动启用。");
  check("the restore closes the section", (await page.locator(legacy).count()) === 0);
  check("the original Codex file is back and the lease gone", (await readFile(codexConfig, "utf8")) === codexOriginal && !existsSync(codexLease));
  await shot(page, "routing-legacy-restored");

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
