// End-to-end walk of the overview's connection banner: Debian's Chromium against the real headless
// application with the stand-in kernel and the stand-in network tools. A start in the system-proxy
// mode shows each phase of the connection feedback, then the probe's verdict from connection
// targets on 127.0.0.1 reached through the kernel's mixed port; a later start meets a system that
// refuses the proxy settings and the banner shows the failure.
// Usage: node e2e/feedback.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
//        <netstat>
import { mkdir, readFile, symlink, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { closeWalk, endLaunch, launchApp, scanLanguages, launchBrowser, openShownPage, standInWorld, startWalk, TIMEOUT, useFreePorts, waitForText } from "./harness.mjs";

const { args: [binary, artefacts, kernel, networksetup, route, netstat], tally, check } = await startWalk(6, "node e2e/feedback.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route> <netstat>");

const yaml = "mixed-port: 7890\nmode: rule\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
// The subscription and the connection checks' targets.
const server = http.createServer((request, response) => {
  if (request.url.startsWith("/generate_204")) {
    response.writeHead(204).end();
  } else if (request.url.startsWith("/models")) {
    response.writeHead(401).end();
  } else {
    response.writeHead(200, { "content-type": "text/yaml; charset=utf-8" }).end(yaml);
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const { root, env, statePath, dataDir } = await standInWorld("quorvine-feedback-", kernel, networksetup, route);
// The probe's connections leave closing sockets on the mixed port; the next start asks netstat.
await symlink(path.resolve(netstat), path.join(env.QUORVINE_PLATFORM_ROOT, "usr/sbin/netstat"));
env.QUORVINE_SAFETY_TARGETS_FOR_TEST = JSON.stringify([
  { name: "google", url: `${base}/generate_204`, expectedStatus: 204, advisory: false },
  { name: "cloudflare", url: `${base}/generate_204`, expectedStatus: 204, advisory: false },
  { name: "openai", url: `${base}/models`, expectedStatus: 401, advisory: true },
]);
const off = (protocol) => ({ [`${protocol}Enable`]: 0, [`${protocol}Proxy`]: "", [`${protocol}Port`]: 0 });
await writeFile(statePath, `${JSON.stringify({
  services: [{
    id: "A1B2C3D4-0001", name: "Wi-Fi", hardwarePort: "Wi-Fi", device: "en0", enabled: true, ipv4: "192.168.1.20", ipv6: "",
    proxies: { ...off("HTTP"), ...off("HTTPS"), ...off("SOCKS"), ExceptionsList: [], ProxyAutoConfigEnable: 0, ProxyAutoConfigURLString: "", ProxyAutoDiscoveryEnable: 0 },
  }],
  defaultRouteInterface: "en0",
}, null, 2)}\n`);
// The stand-in tools' faults: the system refuses the secure web proxy setting while they stand.
const faultsFile = path.join(env.QUORVINE_PLATFORM_ROOT, "private/var/quorvine-standin/faults.json");
const refuseProxy = async (refuse) => {
  await mkdir(path.dirname(faultsFile), { recursive: true });
  const fault = { program: "networksetup", call: null, args: ["-setsecurewebproxy"], sleepMs: 0, exitCode: 1, stderr: "denied", stdout: null, stdoutBytes: 0 };
  await writeFile(faultsFile, JSON.stringify(refuse ? [fault] : []));
};

const BUSY = { validating: "正在检查代理配置…", starting: "正在启动代理服务…", applying: "正在应用代理设置…" };
const ENABLED = "系统代理已开启";
const UNCHECKED = "联网状态尚未检查。";
const CHECKING = "正在检查网络连接。";
const TAKEOVER_REFUSED = "系统代理设置未完成";
const HEALTHY = "基础连接检查通过。OpenAI 接口可达，模型会话尚未验证。";

const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

try {
  const app = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await app.address);
  await useFreePorts(dataDir);
  // Every state the banner shows, as "title|description", in order.
  await page.evaluate(() => {
    window.__banner = [];
    const banner = document.getElementById("connection-feedback");
    const record = () => {
      if (banner.hidden) return;
      const title = banner.querySelector(".banner-title")?.textContent?.trim() ?? "";
      const description = banner.querySelector(".banner-description")?.textContent?.trim() ?? "";
      const shown = `${title}|${description}`;
      if (title && window.__banner[window.__banner.length - 1] !== shown) window.__banner.push(shown);
    };
    new MutationObserver(record).observe(banner, { subtree: true, childList: true, characterData: true, attributes: true });
  });

  await page.click('[data-nav="subscriptions"]');
  await page.click("#add-subscription-button");
  await page.fill("#add-url", `${base}/sub`);
  await page.fill("#add-name", "直连");
  await page.click("#add-submit");
  await waitForText(page, "#subscriptions-toolbar-line", "订阅已添加并选用。");

  // A start in the system-proxy mode from the top bar, watched on the overview.
  await page.click('[data-nav="overview"]');
  await page.waitForSelector('[data-action="top-system-proxy"]:not([disabled])', { timeout: TIMEOUT });
  await page.click('[data-action="top-system-proxy"]');
  await waitForText(page, "#connection-feedback .banner-description", HEALTHY);
  const seen = await page.evaluate(() => window.__banner);
  const expected = [`${BUSY.validating}|`, `${BUSY.starting}|`, `${BUSY.applying}|`, `${ENABLED}|${UNCHECKED}`, `${ENABLED}|${CHECKING}`, `${ENABLED}|${HEALTHY}`];
  // Phases may pass between two frames; those shown keep their order and the end is the verdict.
  const positions = seen.map((shown) => expected.findIndex((state) => shown.startsWith(state)));
  check("the banner shows only the start's states, in their order",
    positions.every((at, i) => at >= 0 && (i === 0 || at >= positions[i - 1])), JSON.stringify(seen));
  // A state shorter than a frame is never drawn (the bridge test sees every event); at least one
  // of the takeover's phase and the check in progress lasts long enough to be shown.
  check("the takeover's phase or the check in progress is shown", positions.includes(2) || positions.includes(4), JSON.stringify(seen));
  check("the banner ends on the healthy verdict", positions[positions.length - 1] === 5, JSON.stringify(seen));
  check("the banner lists the three checks", (await page.locator("#connection-feedback .check").count()) === 3);
  check("the banner is informational", (await page.getAttribute("#connection-feedback", "data-tone")) === "info");
  await shot(page, "feedback-healthy");
  // Every view in each language with the running proxy's banner and its technical details open.
  await page.evaluate(() => document.querySelector("#connection-feedback details")?.setAttribute("open", ""));
  await page.waitForSelector("#toast", { state: "hidden", timeout: TIMEOUT });
  await scanLanguages(page, check, artefacts, "feedback");

  // Stopped, then started again against a system that refuses the proxy settings.
  await page.waitForSelector("#stop-button:not([disabled])", { timeout: TIMEOUT });
  await page.click("#stop-button");
  await waitForText(page, "#top-runtime-line", "已关闭");
  await refuseProxy(true);
  await page.evaluate(() => { window.__banner = []; });
  await page.waitForSelector('[data-action="top-system-proxy"]:not([disabled])', { timeout: TIMEOUT });
  await page.click('[data-action="top-system-proxy"]');
  await page.waitForSelector('#connection-feedback[data-tone="error"]:not([hidden])', { timeout: TIMEOUT * 3 });
  const failed = await page.evaluate(async () => {
    const banner = document.getElementById("connection-feedback");
    return { title: banner.querySelector(".banner-title")?.textContent?.trim() ?? "", seen: window.__banner };
  });
  check("the failure is the refused takeover", failed.title === TAKEOVER_REFUSED, JSON.stringify(failed));
  check("the failed start showed its phases first", failed.seen.some((shown) => shown.startsWith(BUSY.validating) || shown.startsWith(BUSY.applying)), JSON.stringify(failed.seen));
  check("the user's network settings are given back", JSON.parse(await readFile(statePath, "utf8")).services[0].proxies.HTTPEnable === 0);
  await shot(page, "feedback-failed");
  // The refused start is also told by a toast.
  await page.evaluate((title) => {
    for (const toast of window.__toasts) if (toast.kind === "error" && toast.text.includes(title)) toast.expected = true;
  }, failed.title);
  await refuseProxy(false);
  await endLaunch(tally, page, problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  server.close();
  await closeWalk(context, started, root);
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
