// End-to-end walk through the rules and routing views: Debian's Chromium against the real headless
// application and the stand-in kernel. User rules are edited in the visual form and as text,
// validated, saved (and then seen in the kernel's own /rules), and rolled back; the routing view
// reads its status.
// Usage: node e2e/rules.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
import { readFile } from "node:fs/promises";
import path from "node:path";
import { checkStillWorks, closeWalk, endLaunch, kernelRules, scanLanguages, launchApp, launchBrowser, oneWifiService, openShownPage, standInWorld, startFromOverview, startWalk, TIMEOUT, useFreePorts, waitForText } from "./harness.mjs";

const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, "node e2e/rules.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>");

const { root, env, statePath, dataDir } = await standInWorld("quorvine-rules-", kernel, networksetup, route);
await oneWifiService(statePath);

const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

try {
  const app = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await app.address);
  const ports = await useFreePorts(dataDir);
  const waitText = (selector, text) => waitForText(page, selector, text);
  const status = () => page.textContent("#rules-status");

  // A local profile from the sample, then the kernel started in the stored (local) mode.
  await page.click('[data-nav="profiles"]');
  await page.click('#profiles-view [data-action="yaml-sample"]');
  await page.fill("#yaml-name", "规则测试");
  await page.click('#profiles-view [data-action="yaml-create"]');
  await page.waitForFunction(() => document.querySelector("#profile-detail .profile-name")?.textContent === "规则测试", null, { timeout: TIMEOUT });
  await startFromOverview(page);

  // The rules view loads the saved (empty) document.
  await page.click('[data-nav="rules"]');
  await waitText("#rules-status", "版本 0 · 0 条规则 · 已与本地保存同步");
  check("an empty draft says so", (await page.textContent("#rules-view .rules-empty h3")) === "还没有本地规则");

  // A rule from the visual form.
  await page.selectOption("#rule-kind", "DOMAIN-SUFFIX");
  await page.fill("#rule-value", "e2e.example");
  await page.fill("#rule-target", "DIRECT");
  await page.fill("#rule-note", "端到端");
  // The page draws on the next frame.
  await waitText("#rules-status", "表单更改尚未加入草稿。").catch(() => undefined);
  check("typing marks the form edited", (await status()) === "表单更改尚未加入草稿。", await status());
  check("the form's edits block validation", await page.isDisabled("#rules-validate"));
  await page.click("#rule-submit");
  await waitText("#rules-status", "草稿已更新，校验并保存后生效。");
  check("the rule is a row of the draft", (await page.textContent("#rules-view .rules-table .rule-value")) === "e2e.example");

  // A second rule as text; going back to the visual tab parses it.
  await page.click("#rules-tab-text");
  const drafted = await page.inputValue("#rules-text");
  check("the text holds the rule under its metadata line", /^# tarnwick-rule: \{"id":"[^"]+","enabled":true,"note":"端到端"\}\nDOMAIN-SUFFIX,e2e.example,DIRECT$/.test(drafted), drafted);
  await page.fill("#rules-text", `${drafted}\n\nIP-CIDR,10.0.0.0/8,DIRECT,no-resolve`);
  // The page draws on the next frame.
  await waitText("#rules-status", "文本草稿尚未解析或保存。").catch(() => undefined);
  check("edited text is pending", (await status()) === "文本草稿尚未解析或保存。", await status());
  await page.click("#rules-tab-mine");
  await page.waitForFunction(() => document.querySelectorAll("#rules-view .rules-table tbody tr").length === 2, null, { timeout: TIMEOUT });
  const kinds = await page.locator("#rules-view .rules-table .kind").allTextContents();
  check("the parsed CIDR rule is a visual rule", JSON.stringify(kinds) === JSON.stringify(["DOMAIN-SUFFIX", "IP-CIDR"]), JSON.stringify(kinds));
  check("nothing can be saved before validation", await page.isDisabled("#rules-save"));

  // Validate, save, and find both rules in the kernel's /rules.
  await page.click("#rules-validate");
  await waitText("#rules-status", "校验通过，可保存并应用。");
  check("the report says the draft passed", (await page.textContent("#rules-report strong")) === "✓ 校验通过");
  await page.click("#rules-save");
  await waitText("#rules-status", "规则已保存并应用");
  const config = await readFile(path.join(dataDir, "runtime/active.yaml"), "utf8");
  check("the kernel runs on this run's own controller port", config.includes(`127.0.0.1:${ports.controllerPort}`));
  const loaded = await kernelRules(dataDir);
  const payloads = loaded.map((rule) => rule.payload);
  check("the kernel runs the saved rules", payloads.includes("e2e.example") && payloads.includes("10.0.0.0/8"), JSON.stringify(loaded));
  check("the user's rules come first", loaded[0]?.payload === "e2e.example", JSON.stringify(loaded[0]));
  await page.click("#rules-tab-effective");
  await page.waitForSelector("#rules-view .effective-table", { timeout: TIMEOUT });
  await page.fill("#rules-search", "E2E.EXAMPLE");
  await page.waitForFunction(() => document.querySelectorAll("#rules-view .effective-table tbody tr").length === 1, null, { timeout: TIMEOUT });
  check("the effective rules show the saved rule", (await page.textContent("#rules-view .effective-table tbody tr")).includes("e2e.example"));
  await page.click("#rules-tab-mine");
  await shot(page, "rules");
  // Every view in each language with the user's rules saved into the running kernel.
  await page.waitForSelector("#toast", { state: "hidden", timeout: TIMEOUT });
  await scanLanguages(page, check, artefacts, "rules");
  await page.click('[data-nav="rules"]');
  await page.click("#rules-tab-mine");
  await page.waitForSelector("#rules-history:not([disabled])", { timeout: TIMEOUT });

  // Roll back to the empty version: the kernel drops both rules.
  await page.selectOption("#rules-history", "0");
  await page.click("#rules-rollback");
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  check("the rollback asks first", (await page.textContent("#confirmation-title")) === "回滚规则版本");
  await page.click("#confirmation-modal .modal-confirm");
  await waitText("#rules-status", "已回滚并应用规则。");
  const after = (await kernelRules(dataDir)).map((rule) => rule.payload);
  check("the rollback leaves the kernel without them", !after.includes("e2e.example") && !after.includes("10.0.0.0/8"), JSON.stringify(after));
  check("the draft is empty again", (await page.locator("#rules-view .rules-table tbody tr").count()) === 0);

  // The routing view reads its status: off, the default draft without a chosen target.
  await page.click('[data-nav="routing"]');
  await waitText("#route-state-text", "已关闭");
  check("the route toggle is ready", await page.isEnabled("#route-toggle"));
  await shot(page, "routing");
  // The walk's kernel start: reading the routing view leaves no refusal in the log.
  await checkStillWorks(page, check, "the routing view", "核心启动验收通过");

  await endLaunch(tally, page, problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
