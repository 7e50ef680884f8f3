// End-to-end walk of TUN mode from the page: the settings view's helper panel installs the helper
// for a copy of the built bundle (the stand-in launchd starts its helper as root), then the
// overview's TUN switch starts the kernel on the helper's device, a profile change and a node
// choice work while TUN runs, the switches go TUN → system proxy → TUN, and TUN off → on at once.
// Each switch is judged by the application's reply, the stored mode, the system proxy, the device
// and its routes, and the page's drawing. Needs root; it runs itself in a
// network namespace of its own, so that the device and its routes never touch the machine's
// network.
// Usage: node e2e/tun.mjs <bundled quorvine> <artefact folder> <platform root>
import { spawn, spawnSync } from "node:child_process";
import { cp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { closeWalk, endLaunch, launchApp, launchBrowser, oneWifiService, openShownPage, startWalk, temporaryHome, TIMEOUT, useFreePorts, waitForText, yamlServer } from "./harness.mjs";

// Root tests skip visibly elsewhere, unless they are required (CI).
const SKIPPED = 77;
if (process.getuid() !== 0) {
  if (process.env.QUORVINE_REQUIRE_ROOT_TESTS === "1") {
    console.error("needs root in a network namespace of its own, and root tests are required");
    process.exit(1);
  }
  console.log("skipped: needs root in a network namespace of its own (unshare -n)");
  process.exit(SKIPPED);
}
if (process.env.QUORVINE_PRIVATE_NETNS !== "1") {
  const again = spawnSync("unshare", ["-n", "--", process.execPath, ...process.argv.slice(1)], {
    stdio: "inherit",
    env: { ...process.env, QUORVINE_PRIVATE_NETNS: "1" },
  });
  process.exit(again.status ?? 1);
}

const { args: [binary, artefacts, platformRoot], tally, check } = await startWalk(3, "node e2e/tun.mjs <quorvine> <artefacts> <platform root>");
const ip = (...args) => spawnSync("ip", args, { encoding: "utf8" }).stdout ?? "";
// Whether `predicate` holds within two minutes.
async function until(page, predicate) {
  for (const deadline = Date.now() + 120_000; Date.now() < deadline; await page.waitForTimeout(200)) {
    if (await predicate()) return true;
  }
  return predicate();
}
const utunDevices = () => [...ip("-o", "link", "show").matchAll(/^\d+: (utun\d+)[:@]/gm)].map((found) => found[1]);

// The namespace's uplink: a TUN device nobody reads, with the default route through it.
ip("link", "set", "lo", "up");
ip("tuntap", "add", "dev", "uplink0", "mode", "tun");
ip("link", "set", "uplink0", "up");
ip("addr", "add", "192.0.2.10/24", "dev", "uplink0");
ip("route", "add", "default", "via", "192.0.2.1", "dev", "uplink0");
const routesBefore = ip("route", "show", "table", "all");

// A fresh service registry under the build's root, where the helper takes its paths from.
const registry = path.join(platformRoot, "private/var/db/com.apple.xpc.ServiceManagement/quorvine-registry.json");
const savedRegistry = await readFile(registry, "utf8").catch(() => null);
await rm(registry, { force: true });
// One Wi-Fi service, whose proxy the system-proxy mode takes over and gives back.
const networkState = path.join(platformRoot, "Library/Preferences/SystemConfiguration/quorvine-network-state.json");
const savedNetworkState = await readFile(networkState, "utf8").catch(() => null);
await mkdir(path.dirname(networkState), { recursive: true });
await oneWifiService(networkState);
const launchd = spawn(path.join(platformRoot, "sbin/launchd"), [], { stdio: ["ignore", "ignore", "inherit"] });

// The connection checks' targets and the subscription, on this machine.
const targets = http.createServer((request, response) => {
  response.writeHead(request.url === "/models" ? 401 : 204);
  response.end();
});
await new Promise((resolve) => targets.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${targets.address().port}`;
// Traffic stays direct; the group's other member is a node the page can choose.
const profile = (rules) => [
  "proxies:",
  "  - {name: 节点 A, type: http, server: 127.0.0.1, port: 9}",
  "proxy-groups:",
  "  - {name: PROXY, type: select, proxies: [DIRECT, 节点 A]}",
  "rules:",
  ...rules.map((rule) => `  - ${rule}`),
  "",
].join("\n");
const subscription = await yamlServer(profile(["MATCH,DIRECT"]));
const nextSubscription = await yamlServer(profile(["DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,DIRECT"]));

const { root, env } = await temporaryHome("quorvine-tun-", {
  QUORVINE_PLATFORM_ROOT: platformRoot,
  QUORVINE_SAFETY_TARGETS_FOR_TEST: JSON.stringify([
    { name: "google", url: `${base}/generate_204`, expectedStatus: 204, advisory: false },
    { name: "cloudflare", url: `${base}/generate_204`, expectedStatus: 204, advisory: false },
    { name: "openai", url: `${base}/models`, expectedStatus: 401, advisory: true },
  ]),
});
const dataDir = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon");
// launchd marks the executable of the application that installs the helper: the walk runs a copy
// of the bundle, so that the build's own stays as it was built.
const bundle = path.join(root, "Quorvine.app");
await cp(path.resolve(binary, "../../.."), bundle, { recursive: true, verbatimSymlinks: true });
const application = path.join(bundle, "Contents/MacOS/quorvine");
// What the kernel the application runs reports, asked with the stored controller secret.
const kernelAnswer = async (route) => {
  const { controllerPort, controllerSecret } = JSON.parse(await readFile(path.join(dataDir, "settings.json"), "utf8"));
  const answer = await fetch(`http://127.0.0.1:${controllerPort}${route}`, { headers: { authorization: `Bearer ${controllerSecret}` } });
  return answer.json();
};
// One click of an overview switch as soon as the page enables it, answered with what the
// application replied to the page's action ({ok, ...snapshot} or {ok: false, error}).
async function switchFromPage(page, input) {
  await input.and(page.locator(":not([disabled])")).waitFor({ timeout: TIMEOUT });
  const reply = page.waitForResponse((response) => response.url().endsWith("/invoke/proxy_control_action"), { timeout: 120_000 });
  await input.click();
  const response = await reply;
  const body = await response.json().catch(() => null);
  return response.ok() && response.headers()["quorvine-outcome"] === "ok" ? { ok: true, ...body } : { ok: false, error: body };
}
const storedMode = async () => JSON.parse(await readFile(path.join(dataDir, "settings.json"), "utf8")).networkMode;
// A switch's reply, checked; the walk's later switches build on it, so a wrong one ends the walk.
function outcome(name, reply, expected) {
  check(name, reply.ok && expected, JSON.stringify(reply));
  if (!reply.ok || !expected) throw new Error(`${name}: not reached`);
}
// The Wi-Fi service's proxy settings, as the system holds them.
const wifiProxies = async () => JSON.parse(await readFile(networkState, "utf8")).services[0].proxies ?? {};
const pointsAt = (proxies, port) => ["HTTP", "HTTPS", "SOCKS"].every((kind) =>
  proxies[`${kind}Enable`] === 1 && proxies[`${kind}Proxy`] === "127.0.0.1" && proxies[`${kind}Port`] === port);
const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

try {
  const app = launchApp(application, env, started);
  const { page, problems } = await openShownPage(context, await app.address);
  await useFreePorts(dataDir);
  await page.click('[data-nav="subscriptions"]');
  await page.click("#add-subscription-button");
  await page.fill("#add-url", `http://127.0.0.1:${subscription.address().port}/sub`);
  await page.fill("#add-name", "direct");
  await page.click("#add-submit");
  await waitForText(page, "#subscriptions-toolbar-line", "订阅已添加并选用。");
  // A second one, to change to while TUN runs.
  await page.click("#add-subscription-button");
  await page.fill("#add-url", `http://127.0.0.1:${nextSubscription.address().port}/sub`);
  await page.fill("#add-name", "next");
  await page.setChecked("#add-activate", false);
  await page.click("#add-submit");
  await waitForText(page, "#subscriptions-toolbar-line", "订阅已添加，未切换当前配置。");

  // ---- the helper panel: its state, then the installation ----
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('#tun-panel [data-action="tun-install"]', { timeout: TIMEOUT });
  check("the panel shows the helper as not installed", (await page.textContent("#tun-panel")).includes("首次使用 TUN，请安装辅助服务并在系统设置中允许后台运行"), await page.textContent("#tun-panel"));
  await page.locator("#tun-panel").screenshot({ path: path.join(artefacts, "tun-helper-not-installed.png") });
  await page.click('#tun-panel [data-action="tun-install"]');
  // The daemon launchd started answers soon after; the panel reads the status again on its view.
  const ready = await (async () => {
    const deadline = Date.now() + 90_000;
    while (Date.now() < deadline) {
      if ((await page.textContent("#tun-panel"))?.includes("TUN 辅助服务已就绪")) return true;
      await page.waitForTimeout(500);
      await page.click('[data-nav="overview"]');
      await page.click('[data-nav="settings"]');
      await page.waitForSelector("#tun-panel", { timeout: TIMEOUT });
    }
    return false;
  })();
  check("the installed helper is ready", ready, await page.textContent("#tun-panel"));
  check("the panel names the helper's version", (await page.textContent("#tun-panel")).includes("0.7.54"), await page.textContent("#tun-panel"));
  await page.locator("#tun-panel").screenshot({ path: path.join(artefacts, "tun-helper-ready.png") });

  // ---- the overview's TUN switch ----
  await page.click('[data-nav="overview"]');
  const tunSwitch = page.locator('#overview-view input[data-mode="tun"]');
  await page.waitForSelector('#overview-view input[data-mode="tun"]:not([disabled])', { timeout: TIMEOUT });
  await tunSwitch.click();
  // The browser ticks a clicked box at once: the switch is on once the page, done with its
  // action, draws it ticked and enabled, and the routes are in place.
  const routed = () => {
    const found = utunDevices();
    return found.length === 1 && ip("route", "get", "1.1.1.1").includes(`dev ${found[0]}`);
  };
  const on = await until(page, async () => routed() && await page.locator('#overview-view input[data-mode="tun"]:checked:not([disabled])').count() === 1);
  check("the switch turns TUN on", on, await page.textContent("#top-bar-status"));
  const devices = utunDevices();
  check("the kernel runs on one helper device", devices.length === 1, ip("link", "show"));
  check("the default route goes through the device", devices.length === 1 && ip("route", "get", "1.1.1.1").includes(`dev ${devices[0]}`), ip("route", "show", "table", "all"));
  await shot(page, "tun-on");

  // A profile change while TUN runs: the kernel takes the new rules and keeps the device.
  await page.click('[data-nav="subscriptions"]');
  const next = page.locator('[data-action="sub-activate"]:not([disabled])');
  await next.waitFor({ timeout: TIMEOUT });
  await next.click();
  await page.waitForFunction((text) => [...document.querySelectorAll(".toast")].some((toast) => toast.textContent.includes(text)), "订阅已激活", { timeout: TIMEOUT });
  const rules = (await kernelAnswer("/rules")).rules ?? [];
  check("the kernel runs the new profile's rules", rules.length === 2 && rules[0].payload === "example.com", JSON.stringify(rules));
  check("the device still carries the traffic", routed(), ip("route", "show", "table", "all"));

  // A node choice while TUN runs.
  await page.click('[data-nav="manual"]');
  const toggle = page.locator('#manual-view [data-action="manual-toggle"][data-group="PROXY"]');
  await toggle.waitFor({ timeout: TIMEOUT });
  if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  await page.click('#manual-view [data-action="node-choose"][data-group="PROXY"][data-node="节点 A"]');
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  await page.click("#confirmation-modal .modal-confirm");
  await page.waitForFunction((text) => [...document.querySelectorAll(".toast")].some((toast) => toast.textContent.includes(text)), "已应用节点：节点 A", { timeout: TIMEOUT });
  check("the kernel uses the chosen node", (await kernelAnswer("/proxies/PROXY")).now === "节点 A");
  await page.click('[data-nav="overview"]');

  // TUN → system proxy → TUN: each switch stops the kernel and starts the next on the same ports,
  // which the stopped one's connections may still hold while they close.
  const proxySwitch = page.locator('#overview-view input[data-mode="system_proxy"]');
  const mixedPort = JSON.parse(await readFile(path.join(dataDir, "settings.json"), "utf8")).mixedPort;
  const drawn = (proxy, tun) => until(page, async () =>
    await page.locator(`#overview-view input[data-mode="system_proxy"]${proxy ? ":checked" : ":not(:checked)"}:not([disabled])`).count() === 1 &&
    await page.locator(`#overview-view input[data-mode="tun"]${tun ? ":checked" : ":not(:checked)"}:not([disabled])`).count() === 1);
  const toSystemProxy = await switchFromPage(page, proxySwitch);
  outcome("TUN → system proxy: the application reports the system proxy running", toSystemProxy,
    toSystemProxy.network?.systemProxyActive === true && toSystemProxy.network?.tunActive === false && await storedMode() === "system_proxy");
  check("TUN → system proxy: the Wi-Fi proxies point at the kernel", pointsAt(await wifiProxies(), mixedPort), JSON.stringify(await wifiProxies()));
  check("TUN → system proxy: the device and its routes are gone", utunDevices().length === 0 && ip("route", "show", "table", "all") === routesBefore, ip("route", "show", "table", "all"));
  check("TUN → system proxy: the page draws the system proxy on and TUN off",
    await drawn(true, false) && (await page.textContent("#top-bar-status")).includes("系统代理运行中"), await page.textContent("#top-bar-status"));
  await shot(page, "tun-to-system-proxy");

  const backToTun = await switchFromPage(page, tunSwitch);
  outcome("system proxy → TUN: the application reports TUN running", backToTun,
    backToTun.network?.tunActive === true && backToTun.network?.systemProxyActive === false && await storedMode() === "tun");
  const givenBack = await wifiProxies();
  check("system proxy → TUN: the Wi-Fi proxies are given back", ["HTTP", "HTTPS", "SOCKS"].every((kind) => givenBack[`${kind}Enable`] !== 1), JSON.stringify(givenBack));
  check("system proxy → TUN: the device carries the traffic", await until(page, async () => routed()), ip("route", "show", "table", "all"));
  check("system proxy → TUN: the page draws TUN on and the system proxy off", await drawn(false, true), await page.textContent("#top-bar-status"));

  const off = await switchFromPage(page, tunSwitch);
  outcome("the switch turns TUN off", off, off.network?.state === "closed");
  check("the page draws TUN off", await drawn(false, false), await page.textContent("#top-bar-status"));
  // TUN off → on at once: the next kernel binds the ports the stopped one held a moment ago.
  const onAgain = await switchFromPage(page, tunSwitch);
  outcome("TUN off → on at once: the application reports TUN running", onAgain, onAgain.network?.tunActive === true);
  check("TUN off → on at once: the device carries the traffic", await until(page, async () => routed()), ip("route", "show", "table", "all"));
  const offAgain = await switchFromPage(page, tunSwitch);
  outcome("TUN off again", offAgain, offAgain.network?.state === "closed");
  const gone = await until(page, async () => utunDevices().length === 0 && ip("route", "show", "table", "all") === routesBefore);
  check("the device is gone", gone, ip("link", "show"));
  check("the routes are as before", ip("route", "show", "table", "all") === routesBefore, ip("route", "show", "table", "all"));
  await shot(page, "tun-off");
  await endLaunch(tally, page, problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  launchd.kill("SIGTERM");
  await new Promise((resolve) => (launchd.exitCode !== null ? resolve() : launchd.once("exit", resolve)));
  if (savedRegistry !== null) await writeFile(registry, savedRegistry);
  else await rm(registry, { force: true });
  if (savedNetworkState !== null) await writeFile(networkState, savedNetworkState);
  else await rm(networkState, { force: true });
  targets.close();
  subscription.close();
  nextSubscription.close();
}
tally.finish();
