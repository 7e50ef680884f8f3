// End-to-end walk of a stop that leaves a network service on the stopped kernel: Debian's Chromium
// against the real headless application with the stand-in kernel and the stand-in network tools.
// A stop switches off a proxy found on the application's port before the first takeover and says
// so on the page. A stop refused because the user changed Wi-Fi meanwhile stays shown unfinished
// once the application has read the system again, naming Wi-Fi, the port and the ways out, with
// Stop offered; switching the proxies off in the system settings and stopping then ends it. After a
// relaunch that finds the same, the page says it too, and a start then a stop ends it.
// Usage: node e2e/unfinished_stop.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup>
//        <route>
import { readFile, writeFile } from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { addSubscription, closeWalk, endLaunch, launchApp, launchBrowser, openShownPage, quitApp, standInWorld, startWalk, TIMEOUT, useFreePorts, waitForText, yamlServer } from "./harness.mjs";

const usage = "node e2e/unfinished_stop.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>";
const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, usage);

const server = await yamlServer("mode: rule\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n");
const { root, env, statePath, dataDir } = await standInWorld("quorvine-unfinished-stop-", kernel, networksetup, route);
const PROTOCOLS = ["HTTP", "HTTPS", "SOCKS"];
const proxy = (protocol, enabled, server, port) => ({ [`${protocol}Enable`]: enabled ? 1 : 0, [`${protocol}Proxy`]: server, [`${protocol}Port`]: port });
const wifi = (proxies) => ({
  services: [{
    id: "A1B2C3D4-0001", name: "Wi-Fi", hardwarePort: "Wi-Fi", device: "en0", enabled: true, ipv4: "192.168.1.20", ipv6: "",
    proxies: { ...proxies, ExceptionsList: [], ProxyAutoConfigEnable: 0, ProxyAutoConfigURLString: "", ProxyAutoDiscoveryEnable: 0 },
  }],
  defaultRouteInterface: "en0",
});
const machine = async () => JSON.parse(await readFile(statePath, "utf8"));
const editMachine = async (edit) => {
  const state = await machine();
  edit(state.services[0].proxies);
  await writeFile(statePath, `${JSON.stringify(state, null, 2)}\n`);
};
// The protocols of Wi-Fi still on the port, as the stand-in system holds them.
const onPort = async (port) => {
  const { proxies } = (await machine()).services[0];
  return PROTOCOLS.filter((protocol) => proxies[`${protocol}Enable`] === 1 && proxies[`${protocol}Proxy`] === "127.0.0.1" && proxies[`${protocol}Port`] === port);
};

// Whether the port on 127.0.0.1 stops accepting connections within the walk's time-out.
async function portFreed(port) {
  const refused = () => new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => { socket.destroy(); resolve(false); });
    socket.once("error", () => resolve(true));
  });
  const until = Date.now() + TIMEOUT;
  while (!(await refused())) {
    if (Date.now() > until) return false;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return true;
}

const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `unfinished-stop-${name}.png`), fullPage: true });
const stopOffered = async (page) => !(await page.locator("#stop-button").isDisabled());

// Waits until the element's text, without the marks that isolate names and numbers, holds `text`;
// whether it did.
const showsText = (page, selector, text) => page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent?.replace(/[\u2066-\u2069]/gu, "").includes(t), [selector, text], { timeout: TIMEOUT })
  .then(() => true, () => false);

// The unfinished stop as the page shows it once the application has read the system: the state,
// the service, the port and the ways out; and Stop offered.
async function checkUnfinished(page, port, when) {
  const wayOut = `Wi-Fi 仍指向已停止的核心（127.0.0.1:${port}）。请点击停止；若停止被拒绝，请先启动再停止，或在系统设置中关闭这些代理后再停止`;
  const shown = await showsText(page, "#runtime-card", wayOut);
  check(`${when}: the overview names the service, its port and the ways out`, shown, await page.textContent("#runtime-card"));
  check(`${when}: the state reads unfinished`, (await page.textContent("#top-runtime-line")).includes("关闭未完成"), await page.textContent("#top-runtime-line"));
  check(`${when}: Stop is offered`, await stopOffered(page));
  await shot(page, when.replaceAll(" ", "-"));
}

try {
  await writeFile(statePath, `${JSON.stringify(wifi({}), null, 2)}\n`);
  let app = launchApp(binary, env, started);
  let opened = await openShownPage(context, await app.address);
  let { page } = opened;
  const { mixedPort: port } = await useFreePorts(dataDir);
  await addSubscription(page, `http://127.0.0.1:${server.address().port}/sub`, "直连");
  await page.click('[data-nav="overview"]');

  console.log("step: a stop switches off what was on the port before the first takeover, and says so");
  await editMachine((proxies) => Object.assign(proxies, ...PROTOCOLS.map((protocol) => proxy(protocol, true, "127.0.0.1", port))));
  await page.waitForSelector('[data-action="top-system-proxy"]:not([disabled])', { timeout: TIMEOUT });
  await page.click('[data-action="top-system-proxy"]');
  await waitForText(page, "#top-runtime-line", "系统代理运行中");
  await page.click("#stop-button");
  await waitForText(page, "#top-runtime-line", "已关闭");
  const notice = `Wi-Fi 的系统代理在首次接管前已指向本应用（127.0.0.1:${port}），已随停止一并关闭`;
  check("the stop's notice of what it switched off is on the overview", await showsText(page, "#proxy-notice", notice), await page.textContent("#runtime-card"));
  check("the stop left nothing on the port", (await onPort(port)).length === 0, JSON.stringify(await onPort(port)));
  await shot(page, "notice");

  console.log("step: a stop refused after the user's change stays unfinished, and a stop after the system settings ends it");
  await page.click('[data-action="top-system-proxy"]');
  await waitForText(page, "#top-runtime-line", "系统代理运行中");
  check("the notice of the earlier stop is gone once another action ran", (await page.locator("#proxy-notice").count()) === 0);
  await editMachine((proxies) => { proxies.SOCKSEnable = 0; });
  await page.click("#stop-button");
  await checkUnfinished(page, port, "after the refused stop");
  // The refusal's own toast, if one is still up, was expected.
  await page.evaluate(() => window.__toasts.forEach((toast) => { toast.expected ||= toast.kind === "error"; }));
  // The user switches the proxies off in the system settings, then stops.
  await editMachine((proxies) => { proxies.HTTPEnable = 0; proxies.HTTPSEnable = 0; });
  await page.click("#stop-button");
  await waitForText(page, "#top-runtime-line", "已关闭");
  check("the stop after the system settings is no longer offered", !(await stopOffered(page)));
  check("nothing is left on the port", (await onPort(port)).length === 0);

  console.log("step: after a relaunch the page says what is left, and a start then a stop ends it");
  await page.click('[data-action="top-system-proxy"]');
  await waitForText(page, "#top-runtime-line", "系统代理运行中");
  app.child.kill("SIGKILL");
  await quitApp(app.child);
  await page.close();
  check("the killed application's kernel ends with it", await portFreed(port));
  await editMachine((proxies) => { proxies.SOCKSEnable = 0; });
  app = launchApp(binary, env, started);
  opened = await openShownPage(context, await app.address);
  ({ page } = opened);
  await page.click('[data-nav="overview"]');
  await checkUnfinished(page, port, "after the relaunch");
  await page.waitForSelector("#start-button:not([disabled])", { timeout: TIMEOUT });
  await page.click("#start-button");
  await waitForText(page, "#top-runtime-line", "系统代理运行中");
  await page.click("#stop-button");
  await waitForText(page, "#top-runtime-line", "已关闭");
  check("the start then stop left nothing on the port", (await onPort(port)).length === 0, JSON.stringify(await onPort(port)));
  const { proxies } = (await machine()).services[0];
  check("the user's SOCKS switch-off is kept", proxies.SOCKSEnable === 0);
  await endLaunch(tally, page, opened.problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  server.close();
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
