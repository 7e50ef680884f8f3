// End-to-end walk through the AI view's cost panel: Debian's Chromium against the real headless
// application and a subscription server on 127.0.0.1. A manual multiplier saved through the page
// survives a restart of the application and a refresh that leaves its node's entry alone, and is
// dropped once the provider changes that entry.
// Usage: node e2e/costs.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
import { readFile } from "node:fs/promises";
import path from "node:path";
import { addSubscription, closeWalk, endLaunch, launchApp, launchBrowser, openShownPage, profileDir, profileRecord, scanLanguages, standInWorld, startWalk, TIMEOUT, useAiMode, useFreePorts, waitForText, yamlServer } from "./harness.mjs";

const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, "node e2e/costs.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>");

// The provider's nodes; a refresh serves whatever the walk has set here by then.
const entries = [
  { name: "🇯🇵 节点 A 2x", port: 18080 },
  { name: "节点 B", port: 18081 },
  { name: "节点 C", port: 18082 },
];
const yaml = () => [
  "mixed-port: 7890",
  "mode: rule",
  "proxies:",
  ...entries.map(({ name, port }) => `  - {name: ${name}, type: http, server: 127.0.0.1, port: ${port}}`),
  "proxy-groups:",
  `  - {name: PROXY, type: select, proxies: [${entries.map(({ name }) => name).join(", ")}, DIRECT]}`,
  "rules:",
  "  - MATCH,PROXY",
  "",
].join("\n");
const server = await yamlServer(yaml);

const { root, env, dataDir } = await standInWorld("quorvine-costs-", kernel, networksetup, route);
const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `costs-${name}.png`), fullPage: true });
const NAMES = ["🇯🇵 节点 A 2x", "节点 B", "节点 C"];
const multiplierInput = (page, name) => page.locator(`#cost-form input.cost-multiplier[data-node="${name}"]`);

// Opens the AI view's cost panel and waits for the rows the application read.
async function openCosts(page) {
  await page.click('[data-nav="proxies"]');
  await page.waitForSelector("#proxies-view:not([hidden])", { timeout: TIMEOUT });
  if (!(await page.locator("#cost-panel").evaluate((element) => element.open))) await page.click("#cost-panel summary");
  await page.waitForSelector("#cost-form .cost-table", { timeout: TIMEOUT });
}

// The rows as listed: name → the manual multiplier field's value.
async function costRows(page) {
  return page.locator("#cost-form .cost-table tr").evaluateAll((rows) => Object.fromEntries(rows.map((row) =>
    [row.querySelector("td")?.textContent ?? "", row.querySelector("input.cost-multiplier")?.value ?? null])));
}

// Refreshes the subscription from its row and waits for the application's answer.
async function refreshSubscription(page, count) {
  await page.click('[data-nav="subscriptions"]');
  await page.waitForSelector("#subscriptions-view tr.subscription-row .node-count", { timeout: TIMEOUT });
  const before = await activeRevision();
  await page.click('#subscriptions-view [data-action="sub-refresh"]');
  // A toast of the previous refresh may still be up: the new revision tells this one is done.
  const deadline = Date.now() + TIMEOUT;
  while ((await activeRevision()) === before && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
  check("the refresh makes a new revision", (await activeRevision()) !== before);
  const reported = await page.waitForFunction((want) => [...document.querySelectorAll(".toast")].some((toast) => toast.textContent.includes(want)), "订阅检查完成", { timeout: TIMEOUT })
    .then(() => true, () => false);
  check("the refresh is reported", reported);
  await page.waitForSelector('#subscriptions-view [data-action="sub-refresh"]:not([aria-busy])', { timeout: TIMEOUT });
  check(`the refresh keeps ${count} nodes`, (await page.textContent("#subscriptions-view tr.subscription-row .node-count")) === String(count));
}

// The revision the application keeps active in the profile.
const activeRevision = async () => (await profileRecord(dataDir)).activeRevisionId;

// The stored preferences as the application wrote them.
async function storedCosts() {
  const folder = await profileDir(dataDir);
  return folder ? JSON.parse(await readFile(path.join(folder, "openai-costs.json"), "utf8").catch(() => "{}")) : {};
}

try {
  // ---- first launch: the subscription, the AI mode, and a multiplier saved ----
  const first = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await first.address);
  await useFreePorts(dataDir);
  await addSubscription(page, `http://127.0.0.1:${server.address().port}/sub`, "成本订阅");
  await useAiMode(page);

  await openCosts(page);
  let rows = await costRows(page);
  check("the panel lists every node of the profile", NAMES.every((name) => name in rows) && Object.keys(rows).length === 3, JSON.stringify(rows));
  check("no node starts with a manual multiplier", NAMES.every((name) => rows[name] === ""), JSON.stringify(rows));
  check("the name's multiplier is offered as a hint", (await multiplierInput(page, "🇯🇵 节点 A 2x").getAttribute("placeholder")) === "2");

  // A value out of range is refused before anything is sent.
  const before = JSON.stringify(await storedCosts());
  await multiplierInput(page, "节点 B").fill("0");
  await page.click('#cost-panel [data-action="cost-save"]');
  await waitForText(page, "#cost-status", "倍率需在").catch(() => undefined);
  check("an out-of-range multiplier is refused in the form", await page.locator("#confirmation-modal").isHidden() &&
    (await multiplierInput(page, "节点 B").getAttribute("aria-invalid")) === "true", await page.textContent("#cost-status"));
  check("the refusal says why", (await page.textContent("#cost-status")).includes("倍率需在 0.01～1000 之间"), await page.textContent("#cost-status"));
  check("a refused form stores nothing", JSON.stringify(await storedCosts()) === before);

  await multiplierInput(page, "节点 B").fill("1.5");
  await page.click('#cost-panel [data-action="cost-save"]');
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  await page.click("#confirmation-modal .modal-confirm");
  await waitForText(page, "#cost-status", "成本策略已保存");
  rows = await costRows(page);
  check("the saved multiplier is read back", rows["节点 B"] === "1.5", JSON.stringify(rows));
  check("the other nodes stay without one", rows["节点 C"] === "" && rows["🇯🇵 节点 A 2x"] === "", JSON.stringify(rows));
  check("the multiplier is stored by the application", JSON.stringify(await storedCosts()).includes("1.5"), JSON.stringify(await storedCosts()));
  await shot(page, "saved");
  await endLaunch(tally, page, problems, first.child, " on the first launch");

  // ---- second launch on the same home: the multiplier reads back ----
  const second = launchApp(binary, env, started);
  const again = await openShownPage(context, await second.address);
  await openCosts(again.page);
  rows = await costRows(again.page);
  check("the multiplier survives a restart", rows["节点 B"] === "1.5", JSON.stringify(rows));

  // A refresh that renames another node keeps it; the renamed row shows the panel read anew.
  entries[2] = { name: "节点 C 3x", port: 18092 };
  await refreshSubscription(again.page, 3);
  await openCosts(again.page);
  await again.page.waitForSelector('#cost-form input.cost-multiplier[data-node="节点 C 3x"]', { timeout: TIMEOUT });
  rows = await costRows(again.page);
  check("a refresh that leaves the node's entry alone keeps its multiplier", rows["节点 B"] === "1.5" && !("节点 C" in rows), JSON.stringify(rows));
  await shot(again.page, "kept");

  // A refresh that serves the node on another port drops it.
  entries[1] = { name: "节点 B", port: 18091 };
  await refreshSubscription(again.page, 3);
  await openCosts(again.page);
  await again.page.waitForFunction(() => document.querySelector('#cost-form input.cost-multiplier[data-node="节点 B"]')?.value === "", null, { timeout: TIMEOUT })
    .catch(() => undefined);
  rows = await costRows(again.page);
  check("a changed entry drops the node's multiplier", rows["节点 B"] === "" && Object.keys(rows).length === 3, JSON.stringify(rows));
  await shot(again.page, "dropped");

  // The open panel in the other languages: every text of it through the catalogs.
  await openCosts(again.page);
  await scanLanguages(again.page, check, artefacts, "costs");
  await endLaunch(tally, again.page, again.problems, second.child, " on the second launch");
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  server.close();
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
