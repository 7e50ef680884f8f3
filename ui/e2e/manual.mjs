// End-to-end walk through the manual node and AI proxy views: Debian's Chromium against the real
// headless application with the stand-in kernel and a subscription server on 127.0.0.1. The
// selection mode is switched both ways through its confirmation and checked in the stored settings;
// a node chosen in the manual view is read back from the kernel, and the overview's current-node
// card and the details panel show the node's route and facts. "测试全部" runs a node test round
// against the stand-in's scripted delays and shows each delay as it arrives, then the final states.
// Usage: node e2e/manual.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
import { readFile } from "node:fs/promises";
import path from "node:path";
import { checkStillWorks, closeWalk, endLaunch, scanLanguages, launchApp, launchBrowser, openShownPage, standInWorld, startFromOverview, startWalk, TIMEOUT, useFreePorts, waitForText, yamlServer } from "./harness.mjs";

const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, "node e2e/manual.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>");
const DETAILS_LANGUAGES = ["en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"];

const yaml = [
  "mixed-port: 7890",
  "mode: rule",
  "proxies:",
  "  - {name: 🇯🇵 节点 A 2x, type: http, server: 127.0.0.1, port: 18080, x-standin-delay-ms: 120}",
  "  - {name: 节点 B, type: http, server: 127.0.0.1, port: 18081, network: tcp, x-standin-delay-ms: fail}",
  "  - {name: 节点 C, type: http, server: 127.0.0.1, port: 18082, x-standin-delay-ms: 2500}",
  "proxy-groups:",
  "  - {name: PROXY, type: select, proxies: [🇯🇵 节点 A 2x, 节点 B, 节点 C, DIRECT]}",
  "rules:",
  "  - MATCH,PROXY",
  "",
].join("\n");
const server = await yamlServer(yaml);

const { root, env, dataDir } = await standInWorld("quorvine-manual-", kernel, networksetup, route);
const settingsFile = path.join(dataDir, "settings.json");
const storedMode = async () => JSON.parse(await readFile(settingsFile, "utf8").catch(() => "{}")).proxyMode;
// The group's choice as the kernel itself reports it.
const kernelNow = async (group) => {
  const { controllerPort, controllerSecret } = JSON.parse(await readFile(settingsFile, "utf8"));
  const answer = await fetch(`http://127.0.0.1:${controllerPort}/proxies/${encodeURIComponent(group)}`, { headers: { authorization: `Bearer ${controllerSecret}` } });
  return (await answer.json()).now;
};
// The overview's card of the shown ordinary group, once its current-node details are in.
const overviewCard = async (page, server) => {
  await page.click('[data-nav="overview"]');
  await waitForText(page, ".nodes-panel .node-card .masked-server", server);
  const card = page.locator(".nodes-panel .node-card").first();
  return { card, fact: async (name) => (await card.locator(`.${name}`).textContent()).trim() };
};

const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

try {
  const app = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await app.address);
  await useFreePorts(dataDir);
  // Playwright does not count a disabled fieldset as disabled: ask the element.
  const fieldsetDisabled = (selector) => page.locator(selector).evaluate((element) => element.disabled);
  const waitText = (selector, text) => waitForText(page, selector, text);

  // A subscription, selected on import, and the kernel started from the overview.
  await page.click('[data-nav="subscriptions"]');
  await page.click("#add-subscription-button");
  await page.fill("#add-url", `http://127.0.0.1:${server.address().port}/sub`);
  await page.fill("#add-name", "测试订阅");
  await page.click("#add-submit");
  await waitText("#subscriptions-toolbar-line", "订阅已添加并选用。");
  await startFromOverview(page);

  // A fresh installation selects nodes manually: the manual view's controls are live.
  await page.click('[data-nav="manual"]');
  await waitText("#manual-mode-banner .mode-line", "当前选点方式：自选节点");
  check("the switch button is disabled in the manual mode", await page.locator("#use-manual").isDisabled());
  check("the manual controls are enabled", !(await fieldsetDisabled("#manual-view fieldset.node-controls")));

  // Direct routing: no batch test, and the idle text says why.
  await page.click('#manual-view [data-action="routing"][data-mode="direct"]');
  await page.waitForSelector('#manual-view [data-mode="direct"][aria-pressed="true"]', { timeout: TIMEOUT });
  check("direct routing disables the batch test", await page.locator("#batch-test").isDisabled());
  check("the idle text tells why", (await page.textContent("#batch-status")) === "在自选节点模式选用配置并启动核心后可测试；直连模式不测试代理节点。", await page.textContent("#batch-status"));
  // The running kernel's groups stay listed (the direct-routing note is for a page without them).
  await page.waitForSelector('#manual-view [data-action="manual-toggle"][data-group="PROXY"]', { timeout: TIMEOUT });
  check("direct routing keeps the kernel's groups listed", !(await page.locator("#manual-groups-empty").count()));
  await page.click('#manual-view [data-action="routing"][data-mode="rule"]');
  await page.waitForSelector('#manual-view [data-mode="rule"][aria-pressed="true"]', { timeout: TIMEOUT });
  check("rule routing enables the batch test", await page.locator("#batch-test").isEnabled());
  // "测试全部" measures every node through the kernel: each delay shows as it arrives, the slow
  // node still testing, then the final states and the summary.
  {
    const toggle = page.locator('#manual-view [data-action="manual-toggle"][data-group="PROXY"]');
    await toggle.waitFor({ timeout: TIMEOUT });
    if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
    const delay = (node) => page.locator(`#manual-view [data-action="node-test"][data-node="${node}"]`);
    await delay("节点 C").waitFor({ timeout: TIMEOUT });
    await page.click("#batch-test");
    await waitText(`#manual-view [data-action="node-test"][data-node="🇯🇵 节点 A 2x"]`, "120 ms");
    check("a delay shows while the round runs", (await delay("节点 C").textContent()).trim() === "测试中…" &&
      await page.locator("#batch-cancel").isVisible(), await delay("节点 C").textContent());
    check("the status counts the round's progress", (await page.textContent("#batch-status")).startsWith("正在测试延迟与连通性 · 已完成 "), await page.textContent("#batch-status"));
    await shot(page, "manual-test-running");
    await waitText("#batch-status", "测试完成；仅检查延迟与连通性，未主动改选节点");
    check("the slow node's delay arrives last", (await delay("节点 C").textContent()).trim() === "2500 ms", await delay("节点 C").textContent());
    check("a refused probe shows as failed", (await delay("节点 B").textContent()).trim() === "测试失败", await delay("节点 B").textContent());
    check("the summary counts the final states", (await page.textContent("#batch-status")) ===
      "测试完成；仅检查延迟与连通性，未主动改选节点 · 已完成 3/3 · 可用 2 · 超时 0 · 失败 1 · 暂未测得 0 · 未测试 0", await page.textContent("#batch-status"));
    check("the button is ready again", await page.locator("#batch-test").isEnabled() && !(await page.locator("#batch-cancel").count()));
    await shot(page, "manual-test-done");
  }

  // The AI view pauses its card in the manual mode; a refused question changes nothing.
  await page.click('[data-nav="proxies"]');
  await page.waitForSelector("#ai-paused-notice #use-ai", { timeout: TIMEOUT });
  check("the AI card is disabled in the manual mode", await fieldsetDisabled("#proxies-view fieldset.node-controls"));
  await page.click("#use-ai");
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  check("switching to the AI mode asks first", (await page.textContent("#confirmation-title")) === "切换为AI 代理？" &&
    (await page.textContent("#confirmation-modal .modal-confirm")) === "使用AI 代理", await page.textContent("#confirmation-title"));
  await page.click("#confirmation-modal .modal-cancel");
  await page.waitForSelector("#confirmation-modal", { state: "hidden", timeout: TIMEOUT });
  check("a refused switch keeps the manual mode", (await storedMode()) !== "ai" && await page.locator("#ai-paused-notice").isVisible());
  await page.click("#use-ai");
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  await page.click("#confirmation-modal .modal-confirm");
  await page.waitForSelector("#ai-paused-notice", { state: "detached", timeout: TIMEOUT });
  check("the AI mode is stored", (await storedMode()) === "ai", String(await storedMode()));
  check("the AI card is enabled", !(await fieldsetDisabled("#proxies-view fieldset.node-controls")));
  // In the AI mode the proxy list carries what each name claims; the card shows it beside the
  // current node's masked server, port and transport.
  {
    const { card, fact } = await overviewCard(page, "127.0.•••.•••");
    check("the card shows the route", (await card.locator("p").first().textContent()) === "PROXY → 🇯🇵 节点 A 2x", await card.locator("p").first().textContent());
    check("the card shows port and transport", (await fact("port-transport")) === "18080 / — · 未声明", await fact("port-transport"));
    check("the card names the region with its reason", (await fact("region")) === "名称地区在 API 支持名单内", await fact("region"));
    check("the card shows the multiplier with its source", (await fact("multiplier")) === "2×" && (await card.textContent()).includes("流量倍率（名称识别）"), await fact("multiplier"));
    await shot(page, "overview-ai-node");
    await page.click('[data-nav="proxies"]');
  }
  check("the card has no policy yet", (await page.textContent("#openai-policy-card .policy-line")) === "尚未创建托管策略", await page.textContent("#openai-policy-card .policy-line"));
  // A generation screens the one node whose name claims a region and applies the policy; the cost
  // panel lists the profile's nodes as the application reads them.
  await page.click('#proxies-view [data-action="ai-generate"]');
  await waitForText(page, "#openai-policy-card .policy-line", "1 个候选节点 · 暂无备用 · 1/1 个候选通过");
  check("the generation is reported", await page.evaluate(() => window.__toasts.some((toast) => toast.text.includes("已生成 1 个合格节点"))));
  await page.click('#cost-panel summary');
  await page.waitForSelector("#cost-form .cost-table", { timeout: TIMEOUT });
  const costNames = await page.locator("#cost-form .cost-table tr td:first-child").allTextContents();
  check("the cost panel lists the profile's nodes",
    ["🇯🇵 节点 A 2x", "节点 B", "节点 C"].every((name) => costNames.includes(name)), costNames.join(", "));
  check("the cost panel offers another read", await page.locator('#cost-panel [data-action="cost-reload"]').isVisible());
  await shot(page, "proxies");
  // Every view with the AI mode on, the kernel running and the cost panel open, in each language;
  // once the refusal's toast has gone, so that it is not shown again in another language.
  await page.waitForSelector("#toast", { state: "hidden", timeout: TIMEOUT });
  await scanLanguages(page, check, artefacts, "manual");
  await page.click('[data-nav="proxies"]');

  // Back in the manual view, its controls wait for the switch, which it asks about.
  await page.click('[data-nav="manual"]');
  await waitText("#manual-mode-banner .mode-line", "当前选点方式：AI 代理");
  check("the manual controls are disabled in the AI mode", await fieldsetDisabled("#manual-view fieldset.node-controls"));
  await page.click("#use-manual");
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  check("the switch asks first", (await page.textContent("#confirmation-title")) === "切换为自选节点？" &&
    (await page.textContent("#confirmation-modal .modal-confirm")) === "使用自选节点", await page.textContent("#confirmation-title"));
  check("the question names what the switch does", (await page.textContent("#confirmation-modal .modal-message")).startsWith("暂停 AI 自动筛选与灾备"));
  await page.click("#confirmation-modal .modal-confirm");
  await waitText("#manual-mode-banner .mode-line", "当前选点方式：自选节点");
  check("the switch is reported for the running core", (await page.textContent("#manual-result")) === "已切换为自选节点；核心已重新加载配置。", await page.textContent("#manual-result"));
  check("the manual mode is stored", (await storedMode()) === "manual", String(await storedMode()));
  check("the manual controls are enabled again", !(await fieldsetDisabled("#manual-view fieldset.node-controls")));
  check("the kernel still runs after the switches", (await page.textContent("#top-runtime-line")).includes("本地代理运行中"), await page.textContent("#top-runtime-line"));

  // Choosing a node in the manual view moves the kernel's group.
  check("the kernel starts on the first node", (await kernelNow("PROXY")) === "🇯🇵 节点 A 2x");
  const choice = page.locator('#manual-view [data-action="node-choose"][data-group="PROXY"][data-node="节点 B"]');
  // Opened only when shut: the list may still be loading, and a click on an open group shuts it.
  const toggle = page.locator('#manual-view [data-action="manual-toggle"][data-group="PROXY"]');
  await toggle.waitFor({ timeout: TIMEOUT });
  if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  await choice.click();
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  await page.click("#confirmation-modal .modal-confirm");
  await page.waitForFunction((t) => [...document.querySelectorAll(".toast")].some((toast) => toast.textContent.includes(t)), "已应用节点：节点 B", { timeout: TIMEOUT });
  check("the kernel uses the chosen node", (await kernelNow("PROXY")) === "节点 B", await kernelNow("PROXY"));
  await page.waitForSelector('#manual-view [data-node="节点 B"][aria-pressed="true"]', { timeout: TIMEOUT });
  // The details panel follows the group's route to the node.
  await page.click('#manual-view [data-action="node-details"][data-group="PROXY"]');
  await page.waitForSelector(".node-details", { timeout: TIMEOUT });
  check("the details panel shows the route", (await page.textContent(".node-details .chain")).replace(/\s+/g, " ").trim() === "PROXY › 节点 B", await page.textContent(".node-details .chain"));
  check("the details panel masks the server", (await page.textContent(".node-details")).includes("127.0.•••.•••"));
  await shot(page, "node-details");
  await page.click("#node-details-close");
  // The details window in every language not written with the Chinese catalog's characters.
  await scanLanguages(page, check, artefacts, "manual-details", DETAILS_LANGUAGES, { views: [], dialogs: ["node-details"], required: ["node-details"] });
  {
    const { fact } = await overviewCard(page, "127.0.•••.•••");
    await waitForText(page, ".nodes-panel .node-card .port-transport", "18081 / tcp · 未声明");
    check("the card follows the new node", (await fact("port-transport")) === "18081 / tcp · 未声明", await fact("port-transport"));
    check("the manual mode has no region facts", (await fact("region")) === "地区待确认", await fact("region"));
    await page.click('[data-nav="manual"]');
  }

  // 刷新 reads the mode back from the application.
  await page.click("#manual-refresh");
  await page.waitForSelector("#manual-refresh:not([disabled])", { timeout: TIMEOUT });
  check("the refreshed mode is still the manual one", (await page.textContent("#manual-mode-banner .mode-line")).includes("自选节点"));
  await shot(page, "manual");
  // The refused probe's line: the routing view's reads leave no refusal in the log.
  await checkStillWorks(page, check, "the refused node commands", "核心连接被拒绝");

  await endLaunch(tally, page, problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  server.close();
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
