// End-to-end walk through the overview, subscriptions and profiles views: Debian's Chromium
// against the real headless application, the stand-in kernel, the stand-in network
// configuration tools and a subscription server on 127.0.0.1.
// Usage: node e2e/views.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
import { readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { checkStillWorks, closeWalk, scanLanguages, endLaunch, expectErrorToast, launchApp, launchBrowser, openShownPage, standInWorld, startFromOverview, startWalk, TIMEOUT, useFreePorts, waitForText } from "./harness.mjs";

const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, "node e2e/views.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>");

const GIB = 1024 ** 3;
const HOSTILE = `<img src=x onerror="window.__hostile=1">订阅`;
const HOSTILE_NODE = `<script>window.__hostile=2</script>`;

// The subscription: two nodes first, three after the provider changes it.
function subscriptionYaml(nodes) {
  const names = [HOSTILE_NODE, "节点 B", "节点 C"].slice(0, nodes);
  return [
    "mixed-port: 7890",
    "mode: rule",
    "proxies:",
    ...names.map((name, i) => `  - {name: ${JSON.stringify(name)}, type: http, server: 127.0.0.1, port: ${18080 + i}}`),
    "proxy-groups:",
    `  - {name: PROXY, type: select, proxies: [${names.map((n) => JSON.stringify(n)).join(", ")}, DIRECT]}`,
    "rules:",
    "  - MATCH,DIRECT",
    "",
  ].join("\n");
}
let nodes = 2;
const server = http.createServer((request, response) => {
  response.writeHead(200, {
    "content-type": "text/yaml; charset=utf-8",
    "subscription-userinfo": `upload=${GIB}; download=${2 * GIB}; total=${10 * GIB}; expire=0`,
  });
  response.end(subscriptionYaml(nodes));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const subscriptionUrl = `http://127.0.0.1:${server.address().port}/sub?token=abc`;

const { root, env, statePath, dataDir } = await standInWorld("quorvine-views-", kernel, networksetup, route);
// One Wi-Fi service whose proxies are configured but off, as a Mac that used a proxy once.
const off = (protocol) => ({ [`${protocol}Enable`]: 0, [`${protocol}Proxy`]: "proxy.lan", [`${protocol}Port`]: 3128 });
await writeFile(statePath, `${JSON.stringify({
  services: [{
    id: "A1B2C3D4-0001", name: "Wi-Fi", hardwarePort: "Wi-Fi", device: "en0", enabled: true, ipv4: "192.168.1.20", ipv6: "",
    proxies: { ...off("HTTP"), ...off("HTTPS"), ...off("SOCKS"), ExceptionsList: [], ProxyAutoConfigEnable: 0, ProxyAutoConfigURLString: "", ProxyAutoDiscoveryEnable: 0 },
  }],
  defaultRouteInterface: "en0",
}, null, 2)}\n`);
// The configuration's content, whatever the key order the tools write it in.
const canonical = (value) => Array.isArray(value) ? value.map(canonical)
  : value && typeof value === "object" ? Object.fromEntries(Object.keys(value).sort().map((key) => [key, canonical(value[key])])) : value;
const networkState = async () => JSON.stringify(canonical(JSON.parse(await readFile(statePath, "utf8"))));
const originalState = await networkState();
const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

try {
  const app = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await app.address);
  await useFreePorts(dataDir);
  // Every label the runtime line shows, in order.
  await page.evaluate(() => {
    window.__labels = [];
    const record = () => {
      const text = document.querySelector("#top-runtime-line")?.textContent?.trim();
      if (text && window.__labels[window.__labels.length - 1] !== text) window.__labels.push(text);
    };
    new MutationObserver(record).observe(document.getElementById("top-bar-status"), { subtree: true, childList: true, characterData: true });
    record();
  });
  const toast = () => page.locator("#toast").textContent();
  const waitText = (selector, text) => waitForText(page, selector, text);

  // Add a subscription from the dialog, selected on import.
  await page.click('[data-nav="subscriptions"]');
  await page.click("#add-subscription-button");
  check("the add dialog opens with focus on the address", await page.evaluate(() => document.activeElement?.id === "add-url"));
  check("with no active profile the new one is selected", await page.isChecked("#add-activate"));
  await page.fill("#add-url", subscriptionUrl);
  await page.fill("#add-name", HOSTILE);
  await page.click("#add-submit");
  await waitText("#subscriptions-toolbar-line", "订阅已添加并选用。");
  // The line shows as soon as the import answers; the dialog closes once the lists are read again.
  const closed = await page.waitForSelector("#managed-subscription-panel", { state: "hidden", timeout: TIMEOUT }).then(() => true, () => false);
  check("the dialog closes after the add", closed);
  check("the new subscription's row takes the focus", await page.evaluate(() => document.activeElement?.matches("tr.subscription-row") === true));
  const row = page.locator("#subscriptions-view tr.subscription-row").first();
  await page.waitForFunction(() => document.querySelector("#subscriptions-view tr.subscription-row .node-count")?.textContent === "2", null, { timeout: TIMEOUT });
  check("the hostile name is shown as text", (await row.locator(".name").textContent()) === HOSTILE);
  check("the usage comes from subscription-userinfo", (await row.locator(".usage-text").textContent()) === "3.0 / 10.0 GiB", await row.locator(".usage-text").textContent());
  check("the new subscription is the active one", await row.evaluate((element) => element.classList.contains("is-active")));
  await shot(page, "subscriptions");

  // Start from the overview in the stored (local) mode.
  await startFromOverview(page);
  const labels = await page.evaluate(() => window.__labels);
  check("the start passes through its activity", labels.includes("正在开启代理") && labels.indexOf("正在开启代理") < labels.indexOf("本地代理运行中"), JSON.stringify(labels));
  await shot(page, "overview");
  await scanLanguages(page, check, artefacts, "views");

  // The safety check goes through the kernel, which dials only loopback: the public targets stay
  // out of reach, so the check fails, the page says so and goes on.
  await page.click('[data-nav="subscriptions"]');
  await page.click('#subscriptions-view [data-action="sub-safety"]');
  await expectErrorToast(page, "连接检查暂未通过。检测请求未收到预期响应，请查看诊断结果。");
  await checkStillWorks(page, check, "the failed safety check", "NETWORK_CHECK_FAILED");
  await page.click('[data-nav="overview"]');

  // Take over the system proxy from the top bar, then stop.
  await page.waitForSelector('[data-action="top-system-proxy"]:not([disabled])', { timeout: TIMEOUT });
  await page.click('[data-action="top-system-proxy"]');
  await waitText("#top-runtime-line", "系统代理运行中");
  const taken = JSON.parse(await readFile(statePath, "utf8")).services[0].proxies;
  check("the system proxy points at the kernel", taken.HTTPEnable === 1 && taken.HTTPProxy === "127.0.0.1", JSON.stringify(taken));
  check("the top-bar button is pressed", (await page.getAttribute('[data-action="top-system-proxy"]', "aria-pressed")) === "true");
  await page.waitForSelector("#stop-button:not([disabled])", { timeout: TIMEOUT });
  await page.click("#stop-button");
  await waitText("#top-runtime-line", "已关闭");
  check("stopping restores the network configuration", (await networkState()) === originalState, await networkState());

  // The routing mode from the overview's segments.
  await page.waitForSelector('#overview-view [data-action="routing"][data-mode="global"]:not([disabled])', { timeout: TIMEOUT });
  await page.click('#overview-view [data-action="routing"][data-mode="global"]');
  await page.waitForSelector('#overview-view [data-mode="global"][aria-pressed="true"]', { timeout: TIMEOUT });
  check("the routing mode is switched to global", (await toast()) === "已切换为全局代理", await toast());

  // Refresh: the provider now lists three nodes.
  nodes = 3;
  await page.click('[data-nav="subscriptions"]');
  await page.click('#subscriptions-view [data-action="sub-refresh"]');
  await page.waitForFunction(() => document.querySelector("#subscriptions-view tr.subscription-row .node-count")?.textContent === "3", null, { timeout: TIMEOUT });
  check("the refresh says so", (await toast()).includes("订阅检查完成"), await toast());

  // Edit the name, from the row's context menu.
  await page.click("#subscriptions-view tr.subscription-row .name", { button: "right" });
  await page.click("#context-edit");
  await page.waitForFunction(() => document.getElementById("edit-name")?.value !== "", null, { timeout: TIMEOUT });
  await page.fill("#edit-name", "改名后的订阅");
  await page.click("#edit-save");
  await waitText("#edit-status", "已保存");
  await page.keyboard.press("Escape");
  await waitText("#subscriptions-view tr.subscription-row .name", "改名后的订阅");
  check("the edit dialog closes", await page.locator("#subscription-edit-dialog").isHidden());

  // Versions, rollback and deletion from the profiles view.
  await page.click('#subscriptions-view [data-action="sub-more"]');
  await page.click('#subscriptions-view [data-action="sub-versions"]');
  await page.waitForSelector("#profiles-view .revision-list li:nth-child(2)", { timeout: TIMEOUT });
  check("the profiles view shows both revisions", (await page.locator("#profiles-view .revision-list li").count()) === 2);
  await shot(page, "profiles");
  if (await page.locator('#profiles-view [data-action="profile-rollback"]').count()) {
    await page.click('#profiles-view [data-action="profile-rollback"]');
    await page.waitForFunction(() => document.getElementById("toast")?.textContent?.includes("已回滚"), null, { timeout: TIMEOUT });
  } else {
    check("a rollback is offered after a refresh", false);
  }
  await page.click('#profiles-view [data-action="profile-delete"]');
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  check("deleting the active profile asks to stop and delete",
    (await page.textContent("#confirmation-title")) === "停止并删除当前配置？" &&
    (await page.getAttribute("#confirmation-modal .modal-confirm", "class")).includes("button-danger"));
  await page.click("#confirmation-modal .modal-confirm");
  await page.waitForFunction(() => !document.querySelector("#profiles-view .profile-row") || document.getElementById("toast")?.dataset.kind === "error", null, { timeout: TIMEOUT });
  check("the deletion empties the list", (await page.locator("#profiles-view .profile-row").count()) === 0, await toast());
  await page.click('[data-nav="subscriptions"]');
  check("no subscription is left", (await page.textContent("#subscriptions-view .empty")) === "还没有远程订阅，可在顶部添加。");
  await page.click('[data-nav="profiles"]');

  // A local profile from the YAML editor's sample.
  await page.click('#profiles-view [data-action="yaml-sample"]');
  await page.click('#profiles-view [data-action="yaml-inspect"]');
  await waitText("#yaml-summary", "1 节点 · 1 组 · 2 规则");
  await page.fill("#yaml-name", "示例配置");
  await page.click('#profiles-view [data-action="yaml-create"]');
  await page.waitForFunction(() => [...document.querySelectorAll("#profiles-view .profile-row .name")].some((e) => e.textContent === "示例配置"), null, { timeout: TIMEOUT });
  check("the local profile is created and shown", (await page.textContent("#profile-detail .profile-name")) === "示例配置" && (await toast()).includes("配置已创建、校验并激活"), await toast());

  check("nothing from a name ran", await page.evaluate(() => window.__hostile === undefined));
  await endLaunch(tally, page, problems, app.child);
  check("the network configuration is as it was", (await networkState()) === originalState);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  server.close();
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
