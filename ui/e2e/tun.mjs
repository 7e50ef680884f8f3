// End-to-end walk of TUN mode from the page: the settings view's helper panel installs the helper
// for a copy of the built bundle (the stand-in launchd starts its helper as root), then the
// overview's TUN switch starts the kernel on the helper's device, a profile change and a node
// choice work while TUN runs, the switches go TUN → system proxy → TUN, and TUN off → on at once.
// Each switch is judged by the application's reply, the stored mode, the system proxy, the device
// and its routes, and the page's drawing. Needs root; it runs itself in a
// network namespace of its own, so that the device and its routes never touch the machine's
// network.
// Usage: node e2e/tun.mjs <bundled quorvine> <artefact folder> <platform root>
import { spawn } from "node:child_process";
import { cp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { closeWalk, endLaunch, launchApp, launchBrowser, oneWifiService, openShownPage, startWalk, temporaryHome, TIMEOUT, useFreePorts } from "./harness.mjs";
import { drawnSwitches, givenBack, helperReady, inPrivateNetwork, ip, pointsAt, profileAndNodeUnderTun, reached, routed, routeTable, switchFromPage, tunServers, until, uplink, utunDevices } from "./tun_world.mjs";

inPrivateNetwork();
const { args: [binary, artefacts, platformRoot], tally, check } = await startWalk(3, "node e2e/tun.mjs <quorvine> <artefacts> <platform root>");
const routesBefore = uplink();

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

const servers = await tunServers();
const { root, env } = await temporaryHome("quorvine-tun-", {
  QUORVINE_PLATFORM_ROOT: platformRoot,
  QUORVINE_SAFETY_TARGETS_FOR_TEST: servers.setting,
});
const dataDir = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon");
// launchd marks the executable of the application that installs the helper: the walk runs a copy
// of the bundle, so that the build's own stays as it was built.
const bundle = path.join(root, "Quorvine.app");
await cp(path.resolve(binary, "../../.."), bundle, { recursive: true, verbatimSymlinks: true });
const application = path.join(bundle, "Contents/MacOS/quorvine");
const storedMode = async () => JSON.parse(await readFile(path.join(dataDir, "settings.json"), "utf8")).networkMode;
const outcome = (name, reply, expected) => reached(check, name, reply, expected);
// The Wi-Fi service's proxy settings, as the system holds them.
const wifiProxies = async () => JSON.parse(await readFile(networkState, "utf8")).services[0].proxies ?? {};
const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

try {
  const app = launchApp(application, env, started);
  const { page, problems } = await openShownPage(context, await app.address);
  await useFreePorts(dataDir);
  // Two subscriptions: the second to change to while TUN runs.
  await servers.add(page);

  // ---- the helper panel: its state, then the installation ----
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('#tun-panel [data-action="tun-install"]', { timeout: TIMEOUT });
  check("the panel shows the helper as not installed", (await page.textContent("#tun-panel")).includes("首次使用 TUN，请安装辅助服务并在系统设置中允许后台运行"), await page.textContent("#tun-panel"));
  await page.locator("#tun-panel").screenshot({ path: path.join(artefacts, "tun-helper-not-installed.png") });
  await page.click('#tun-panel [data-action="tun-install"]');
  // The daemon launchd started answers soon after; the panel reads the status again on its view.
  const ready = await helperReady(page);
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
  const on = await until(async () => routed() && await page.locator('#overview-view input[data-mode="tun"]:checked:not([disabled])').count() === 1);
  check("the switch turns TUN on", on, await page.textContent("#top-bar-status"));
  const devices = utunDevices();
  check("the kernel runs on one helper device", devices.length === 1, ip("link", "show"));
  check("the default route goes through the device", devices.length === 1 && ip("route", "get", "1.1.1.1").includes(`dev ${devices[0]}`), routeTable());
  await shot(page, "tun-on");

  // A profile change and a node choice while TUN runs.
  await profileAndNodeUnderTun(page, check, dataDir);

  // TUN → system proxy → TUN: each switch stops the kernel and starts the next on the same ports,
  // which the stopped one's connections may still hold while they close.
  const proxySwitch = page.locator('#overview-view input[data-mode="system_proxy"]');
  const mixedPort = JSON.parse(await readFile(path.join(dataDir, "settings.json"), "utf8")).mixedPort;
  const drawn = (proxy, tun) => drawnSwitches(page, proxy, tun);
  const toSystemProxy = await switchFromPage(page, proxySwitch);
  outcome("TUN → system proxy: the application reports the system proxy running", toSystemProxy,
    toSystemProxy.network?.systemProxyActive === true && toSystemProxy.network?.tunActive === false && await storedMode() === "system_proxy");
  check("TUN → system proxy: the Wi-Fi proxies point at the kernel", pointsAt(await wifiProxies(), mixedPort), JSON.stringify(await wifiProxies()));
  check("TUN → system proxy: the device and its routes are gone", utunDevices().length === 0 && routeTable() === routesBefore, routeTable());
  check("TUN → system proxy: the page draws the system proxy on and TUN off",
    await drawn(true, false) && (await page.textContent("#top-bar-status")).includes("系统代理运行中"), await page.textContent("#top-bar-status"));
  await shot(page, "tun-to-system-proxy");

  const backToTun = await switchFromPage(page, tunSwitch);
  outcome("system proxy → TUN: the application reports TUN running", backToTun,
    backToTun.network?.tunActive === true && backToTun.network?.systemProxyActive === false && await storedMode() === "tun");
  check("system proxy → TUN: the Wi-Fi proxies are given back", givenBack(await wifiProxies()), JSON.stringify(await wifiProxies()));
  check("system proxy → TUN: the device carries the traffic", await until(routed), routeTable());
  check("system proxy → TUN: the page draws TUN on and the system proxy off", await drawn(false, true), await page.textContent("#top-bar-status"));

  const off = await switchFromPage(page, tunSwitch);
  outcome("the switch turns TUN off", off, off.network?.state === "closed");
  check("the page draws TUN off", await drawn(false, false), await page.textContent("#top-bar-status"));
  // TUN off → on at once: the next kernel binds the ports the stopped one held a moment ago.
  const onAgain = await switchFromPage(page, tunSwitch);
  outcome("TUN off → on at once: the application reports TUN running", onAgain, onAgain.network?.tunActive === true);
  check("TUN off → on at once: the device carries the traffic", await until(routed), routeTable());
  const offAgain = await switchFromPage(page, tunSwitch);
  outcome("TUN off again", offAgain, offAgain.network?.state === "closed");
  const gone = await until(() => utunDevices().length === 0 && routeTable() === routesBefore);
  check("the device is gone", gone, ip("link", "show"));
  check("the routes are as before", routeTable() === routesBefore, routeTable());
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
  servers.close();
}
tally.finish();
