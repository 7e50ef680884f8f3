// End-to-end walk from a fresh installation, with nothing answered in the browser: Debian's
// Chromium against the real headless application and the stand-in kernel. An inline profile and
// a subscription from a server on 127.0.0.1; the kernel started and stopped from the overview;
// the side bar's traffic figures while a download passes through the kernel's mixed port; a start
// right after the stop.
// The download's server lives in a network namespace of this run, behind a veth pair: the
// traffic monitor leaves loopback out, so only traffic over a real interface can move it.
// Usage: node e2e/fresh.mjs <quorvine> <artefact folder> <mihomo stand-in> <netstat stand-in>
import { execFile, spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { closeWalk, endLaunch, launchApp, launchBrowser, openPage, placeTool, startFromOverview, startWalk, temporaryHome, TIMEOUT, useFreePorts, waitForText, yamlServer } from "./harness.mjs";

// The veth pair must not appear in the machine's own network namespace: a new interface there
// makes every browser of a parallel walk fail its loads with a network change. So the walk runs
// in a network and mount namespace of its own, with loopback up and /sys showing its interfaces.
if (process.env.QUORVINE_FRESH_OWN_NAMESPACE !== "1") {
  const inner = spawn("unshare", ["--net", "--mount", "--", "sh", "-c",
    'mount -t sysfs sysfs /sys && ip link set lo up && exec "$@"', "sh", process.execPath, ...process.argv.slice(1)],
    { stdio: "inherit", env: { ...process.env, QUORVINE_FRESH_OWN_NAMESPACE: "1" } });
  const code = await new Promise((resolve) => {
    inner.on("error", (error) => { console.error(`cannot enter a namespace of its own: ${error.message}`); resolve(1); });
    inner.on("exit", (status, signal) => resolve(signal ? 1 : status));
  });
  process.exit(code);
}

const { args: [binary, artefacts, kernel, netstat], tally, check } = await startWalk(4, "node e2e/fresh.mjs <quorvine> <artefacts> <mihomo> <netstat>");
const run = promisify(execFile);

// The subscription: one node the traffic never uses, everything else direct.
const SUBSCRIPTION = [
  "mixed-port: 7890",
  "mode: rule",
  "proxies:",
  "  - {name: 回环节点, type: http, server: 127.0.0.1, port: 1}",
  "proxy-groups:",
  "  - {name: PROXY, type: select, proxies: [回环节点, DIRECT]}",
  "rules:",
  "  - MATCH,DIRECT",
  "",
].join("\n");
const INLINE = SUBSCRIPTION.replace("回环节点", "内联节点").replace("[回环节点", "[内联节点");
const subscriptionServer = await yamlServer(SUBSCRIPTION);

// A namespace of this run with one end of a veth pair in it and the download server behind it.
const CHUNK = 256 << 10;
const SERVER = `
const http = require("node:http");
const chunk = Buffer.alloc(${CHUNK}, 120);
const server = http.createServer((request, response) => {
  response.writeHead(200, { "content-type": "application/octet-stream", "content-length": 4 * chunk.length });
  for (let i = 0; i < 4; i++) response.write(chunk);
  response.end();
});
server.listen(0, process.argv[1], () => console.log("port " + server.address().port));
process.stdin.on("end", () => process.exit(0)).resume();
`;
const slot = process.pid % 16384;
const namespace = `qvf${slot}`;
const hostEnd = `${namespace}h`;
const hostAddress = `10.213.${slot >> 6}.${(slot & 63) * 4 + 1}`;
const serverAddress = `10.213.${slot >> 6}.${(slot & 63) * 4 + 2}`;
let destination = null;

async function removeNamespace() {
  destination?.stdin.end();
  await run("ip", ["netns", "delete", namespace]).catch(() => undefined);
  await run("ip", ["link", "delete", hostEnd]).catch(() => undefined);
}

async function namespacedServer() {
  await removeNamespace();
  const inside = (...args) => run("ip", ["netns", "exec", namespace, ...args]);
  await run("ip", ["netns", "add", namespace]);
  await run("ip", ["link", "add", hostEnd, "type", "veth", "peer", "name", `${namespace}p`, "netns", namespace]);
  await run("ip", ["address", "add", `${hostAddress}/30`, "dev", hostEnd]);
  await run("ip", ["link", "set", hostEnd, "up"]);
  await inside("ip", "address", "add", `${serverAddress}/30`, "dev", `${namespace}p`);
  await inside("ip", "link", "set", `${namespace}p`, "up");
  destination = spawn("ip", ["netns", "exec", namespace, process.execPath, "-e", SERVER, serverAddress], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the download server did not start: ${out}`)), TIMEOUT);
    destination.stdout.on("data", (data) => {
      out += data;
      const port = /port (\d+)/.exec(out)?.[1];
      if (port) {
        clearTimeout(timer);
        resolve(Number(port));
      }
    });
    destination.on("exit", (code) => reject(new Error(`the download server ended with ${code}`)));
  });
}

// One download through the mixed port as an HTTP proxy; the bytes received.
function download(mixedPort, port) {
  return new Promise((resolve, reject) => {
    const target = `http://${serverAddress}:${port}/blob`;
    const request = http.get({ host: "127.0.0.1", port: mixedPort, path: target, headers: { host: `${serverAddress}:${port}` }, timeout: TIMEOUT }, (response) => {
      let bytes = 0;
      response.on("data", (data) => (bytes += data.length));
      response.on("end", () => resolve(response.statusCode === 200 ? bytes : 0));
      response.on("error", reject);
    });
    request.on("timeout", () => request.destroy(new Error("the download timed out")));
    request.on("error", reject);
  });
}

function refused(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.on("connect", () => {
      socket.destroy();
      resolve(false);
    });
    socket.on("error", () => resolve(true));
  });
}

const stand = await run(kernel, ["-v"]);
const kernelVersion = stand.stdout.trim().split("\n")[0];

// The stand-in dials loopback only unless told otherwise; here it must reach the namespace.
const { root, env } = await temporaryHome("quorvine-fresh-", { MIHOMO_BIN: kernel, MIHOMO_STANDIN_ALLOW_REMOTE: "1" });
const dataDir = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon");
// The tool a Mac lists its sockets with: the next kernel's port check tells by it the closing
// remains of the last one from a port in use.
await placeTool(env, "usr/sbin/netstat", netstat);
const started = [];
// The interfaces come up before the browser starts: a browser takes a new interface for a
// network change and fails the loads it has in flight.
const downloadPort = await namespacedServer();
const context = await launchBrowser(root);

try {
  const app = launchApp(binary, env, started);
  const { page, problems } = await openPage(context, await app.address);
  const waitText = (selector, text) => waitForText(page, selector, text);
  const toastSays = (text) => page.waitForFunction((t) => window.__toasts.some((toast) => toast.kind !== "error" && toast.text.includes(t)), text, { timeout: TIMEOUT });
  const profileNames = () => page.$$eval("#profiles-view .profile-list", (lists) => lists.map((list) => [...list.querySelectorAll(".name")].map((name) => name.textContent)));

  // A fresh installation asks for the language first.
  await page.waitForSelector("#language-setup:not([hidden])", { timeout: TIMEOUT });
  await page.selectOption("#language-setup select", "zh-Hans");
  await page.click("#language-setup button");
  await page.waitForSelector("#app:not([hidden])", { timeout: TIMEOUT });
  const ports = await useFreePorts(dataDir);

  // The base refresh reads everything: the platform, no profile, an empty profiles view.
  await page.waitForFunction(() => document.getElementById("platform-chip")?.textContent !== "检测平台中", null, { timeout: TIMEOUT });
  check("the platform chip names the platform", (await page.textContent("#platform-chip")) === "macos · x86_64", await page.textContent("#platform-chip"));
  check("the top bar has no profile yet", (await page.textContent(".top-profile-name")) === "未选择订阅");
  await page.click('[data-nav="profiles"]');
  check("the profiles view has none yet", (await page.textContent("#profiles-view .profiles-list .empty")) === "还没有配置档案");

  // An inline profile, created and activated.
  await page.fill("#yaml-source", INLINE);
  await page.fill("#yaml-name", "内联配置");
  await page.click('#profiles-view [data-action="yaml-create"]');
  await toastSays("配置已创建、校验并激活");
  await waitText(".top-profile-name", "内联配置");
  check("the top bar names the inline profile", (await page.textContent(".top-profile-name")) === "内联配置");

  // A subscription imported beside it: an active profile leaves the activation box unchecked.
  await page.click('[data-nav="subscriptions"]');
  await page.click("#add-subscription-button");
  await page.fill("#add-url", `http://127.0.0.1:${subscriptionServer.address().port}/sub`);
  await page.fill("#add-name", "回环订阅");
  check("an active profile is not replaced on import", !(await page.isChecked("#add-activate")) &&
    (await page.textContent("#add-hint")) === "仅保存，不替换当前配置；需要时再点击卡片上的「选用」。", await page.textContent("#add-hint"));
  await page.click("#add-submit");
  await waitText("#subscriptions-toolbar-line", "订阅已添加，未切换当前配置。");
  await page.waitForFunction(() => document.querySelector("#subscriptions-view tr.subscription-row .node-count")?.textContent === "1", null, { timeout: TIMEOUT });
  check("the subscription is listed", (await page.textContent("#subscriptions-view tr.subscription-row .name")) === "回环订阅");
  check("the inline profile stays active", (await page.textContent(".top-profile-name")) === "内联配置");

  // Both in the profiles view, each in its group; choosing the subscription names it on top.
  await page.click('[data-nav="profiles"]');
  const listed = await profileNames();
  check("the profiles view lists both in their groups", JSON.stringify(listed) === JSON.stringify([["回环订阅"], ["内联配置"]]), JSON.stringify(listed));
  await page.click('[data-nav="subscriptions"]');
  await page.click('#subscriptions-view [data-action="sub-activate"]');
  await toastSays("订阅已激活");
  await waitText(".top-profile-name", "回环订阅");
  check("the top bar names the chosen subscription", (await page.textContent(".top-profile-name")) === "回环订阅");

  // The overview: the stand-in's version; start, traffic, stop.
  await page.click('[data-nav="overview"]');
  await waitText("#runtime-card", kernelVersion);
  check("the overview shows the kernel's version", (await page.textContent("#runtime-card")).includes(kernelVersion), kernelVersion);
  await startFromOverview(page);
  check("the kernel runs with a process id", /^\d+$/.test(((await page.textContent("#runtime-card dd:nth-of-type(2)")) ?? "").trim()));
  check("the kernel serves the mixed port", (await download(ports.mixedPort, downloadPort)) === 4 * CHUNK);

  // The side bar's figures while downloads pass: the veth is counted and the rate shows them.
  const meter = () => page.$eval("#traffic-meter", (element) => ({ text: element.textContent, title: element.title, hidden: element.hidden }));
  check("the traffic meter is shown", !(await meter()).hidden);
  let pumping = true;
  let pumped = 0;
  const pump = (async () => {
    const until = Date.now() + TIMEOUT;
    for (let i = 0; pumping && i < 400 && Date.now() < until; i++) {
      pumped += await download(ports.mixedPort, downloadPort);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  })();
  const counted = await page.waitForFunction((end) => {
    const element = document.getElementById("traffic-meter");
    const rate = /↓\s*([\d.]+)\s*(B|KB|MB|GB)\/s/.exec(element?.textContent ?? "");
    const bytes = rate ? Number(rate[1]) * 1024 ** ["B", "KB", "MB", "GB"].indexOf(rate[2]) : 0;
    return element?.title.includes(end) && bytes >= 256 * 1024;
  }, hostEnd, { timeout: TIMEOUT }).then(() => true, () => false);
  const seen = await meter();
  pumping = false;
  await pump;
  check("the side bar counts the download over the veth", counted, `${JSON.stringify(seen)} after ${pumped} bytes`);

  await page.click("#stop-button");
  await waitText("#top-runtime-line", "已关闭");
  check("the mixed port is closed after the stop", await refused(ports.mixedPort));

  // Started again at once, as a user clicks: the stopped kernel's connections still closing on
  // its ports do not keep the new one from them.
  await page.waitForSelector("#start-button:not([disabled])", { timeout: TIMEOUT });
  await page.click("#start-button");
  await waitText("#top-runtime-line", "本地代理运行中");
  check("the kernel started right after the stop carries traffic", (await download(ports.mixedPort, downloadPort)) === 4 * CHUNK);
  await page.click("#stop-button");
  await waitText("#top-runtime-line", "已关闭");
  await page.screenshot({ path: path.join(artefacts, "fresh.png"), fullPage: true });
  await endLaunch(tally, page, problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  await removeNamespace();
  subscriptionServer.close();
}
console.log(`screenshot: ${artefacts}`);
tally.finish();
