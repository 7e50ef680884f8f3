// End-to-end walk through the logs, connections and diagnostics views: Debian's Chromium against
// the real headless application running the stand-in kernel, with a tunnel through the kernel's
// mixed port to an HTTP server on 127.0.0.1 as the live connection.
// Usage: node e2e/logs.mjs <quorvine> <artefact folder> <mihomo stand-in>
import { mkdir, writeFile } from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { applicationTextsShown, checkStillWorks, closeWalk, scanLanguages, endLaunch, launchApp, launchBrowser, openShownPage, startFromOverview, startWalk, temporaryHome, TIMEOUT, waitForText } from "./harness.mjs";

const { args: [binary, artefacts, kernel], tally, check } = await startWalk(3, "node e2e/logs.mjs <quorvine> <artefacts> <mihomo>");

// Free loopback ports for the kernel, so that parallel runs never meet.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
const mixedPort = await freePort();
const controllerPort = await freePort();
const secret = "e2e".padEnd(48, "0123456789abcdef");

// The destination: answers each request and keeps the connection open however long the walk
// takes (an HTTP server's own idle and header timers would end it under load).
const held = new Set();
const destination = net.createServer((socket) => {
  held.add(socket);
  socket.on("close", () => held.delete(socket));
  socket.on("error", () => {});
  let pending = "";
  socket.on("data", (chunk) => {
    pending += chunk;
    for (let end = pending.indexOf("\r\n\r\n"); end >= 0; end = pending.indexOf("\r\n\r\n")) {
      pending = pending.slice(end + 4);
      socket.write("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 5\r\nconnection: keep-alive\r\n\r\nhello");
    }
  });
});
await new Promise((resolve) => destination.listen(0, "127.0.0.1", resolve));
const destinationPort = destination.address().port;

const { root, env } = await temporaryHome("quorvine-logs-", { MIHOMO_BIN: kernel });
const dataDir = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon");
await mkdir(dataDir, { recursive: true });
await writeFile(path.join(dataDir, "settings.json"), `${JSON.stringify({
  schemaVersion: 3, locale: "zh-Hans", theme: "light", launchAtLogin: false, restoreLastSession: false,
  networkMode: "manual", mixedPort, controllerPort, controllerSecret: secret, updateChannel: "stable",
  diagnosticsRetentionDays: 7,
}, null, 2)}\n`);

const profileYaml = [
  `mixed-port: ${mixedPort}`,
  "mode: rule",
  "log-level: info",
  "proxies:",
  "  - {name: 本地节点, type: http, server: 127.0.0.1, port: 1}",
  "proxy-groups:",
  "  - {name: PROXY, type: select, proxies: [DIRECT, 本地节点]}",
  "rules:",
  "  - MATCH,DIRECT",
  "",
].join("\n");

// A CONNECT tunnel through the mixed port with one request answered inside it, left open.
function openTunnel() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(mixedPort, "127.0.0.1");
    let seen = "";
    socket.setEncoding("utf8");
    socket.on("error", reject);
    setTimeout(() => reject(new Error(`no answer through the tunnel: ${JSON.stringify(seen)}`)), TIMEOUT);
    socket.on("connect", () => socket.write(`CONNECT 127.0.0.1:${destinationPort} HTTP/1.1\r\nHost: 127.0.0.1:${destinationPort}\r\n\r\n`));
    socket.on("data", (chunk) => {
      seen += chunk;
      if (/^HTTP\/1\.[01] 200/.test(seen) && seen.includes("\r\n\r\n") && !seen.includes("hello")) {
        if (!socket.asked) {
          socket.asked = true;
          socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${destinationPort}\r\n\r\n`);
        }
      }
      if (seen.includes("hello")) resolve(socket);
    });
  });
}

async function kernelConnections() {
  const response = await fetch(`http://127.0.0.1:${controllerPort}/connections`, { headers: { authorization: `Bearer ${secret}` } });
  return (await response.json()).connections ?? [];
}

const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

try {
  const app = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await app.address);
  const waitText = (selector, text) => waitForText(page, selector, text);
  const confirm = async () => {
    await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
    const danger = (await page.getAttribute("#confirmation-modal .modal-confirm", "class")).includes("button-danger");
    const title = await page.textContent("#confirmation-title");
    await page.click("#confirmation-modal .modal-confirm");
    return { title, danger };
  };

  // A local profile, then the kernel started from the overview.
  await page.click('[data-nav="profiles"]');
  await page.fill("#yaml-source", profileYaml);
  await page.fill("#yaml-name", "日志测试");
  await page.click('#profiles-view [data-action="yaml-create"]');
  await page.waitForFunction(() => document.getElementById("toast")?.textContent?.includes("配置已创建"), null, { timeout: TIMEOUT });
  await startFromOverview(page);
  const tunnel = await openTunnel();
  const tunnelClosed = new Promise((resolve) => tunnel.on("close", resolve));

  // The application log: listed, then cleared after the confirmation.
  await page.click('[data-nav="logs"]');
  await page.waitForSelector("#log-list .log-line", { timeout: TIMEOUT });
  const appLines = await page.locator("#log-list .log-line").count();
  check("the application log is listed newest first", appLines > 0 && (await page.textContent("#logs-status")).includes("最新在前"));
  check("the retention help is shown", (await page.textContent("#logs-help")).startsWith("最多保留 3 天"), await page.textContent("#logs-help"));
  await shot(page, "logs");
  await applicationTextsShown(page);
  await scanLanguages(page, check, artefacts, "logs");
  await page.click('[data-nav="logs"]');
  await page.click("#logs-clear");
  const appClear = await confirm();
  check("clearing asks first, danger-styled", appClear.title === "清空当前日志" && appClear.danger, JSON.stringify(appClear));
  await page.waitForFunction((before) => document.querySelectorAll("#log-list .log-line").length < before, appLines, { timeout: TIMEOUT });
  check("the application log is cleared", !(await page.textContent("#logs-status")).includes("清空失败"));

  // The kernel's log: its lines, including the tunnel's, then cleared.
  await page.selectOption("#log-source", "core");
  await page.waitForFunction((port) => [...document.querySelectorAll("#log-list .log-message")].some((e) => e.textContent.includes(`127.0.0.1:${port}`)), destinationPort, { timeout: TIMEOUT });
  check("the kernel's help line is shown", (await page.textContent("#logs-help")).startsWith("Mihomo 当前会话日志"));
  await page.click("#logs-clear");
  await confirm();
  await waitText("#logs-empty", "暂无日志");
  check("the kernel log is cleared", (await page.locator("#log-list .log-line").count()) === 0);

  // The live connection, listed and closed.
  await page.click('[data-nav="connections"]');
  const target = `127.0.0.1:${destinationPort}`;
  await page.waitForFunction((t) => [...document.querySelectorAll("#connections-view .connection-row .target")].some((e) => e.textContent === t), target, { timeout: TIMEOUT });
  const listed = await kernelConnections();
  const ours = listed.find((entry) => String(entry.metadata?.destinationPort) === String(destinationPort));
  check("the kernel holds the tunnel", ours !== undefined, JSON.stringify(listed));
  check("the count is shown", Number(await page.textContent("#connections-count")) === listed.length);
  await shot(page, "connections");
  const row = page.locator(`#connections-view tr.connection-row[data-connection="${ours?.id}"]`);
  await row.locator('[data-action="conn-close"]').click();
  await page.waitForFunction(() => document.getElementById("toast")?.textContent === "连接已关闭", null, { timeout: TIMEOUT });
  await page.waitForFunction((id) => !document.querySelector(`#connections-view tr[data-connection="${id}"]`), ours?.id, { timeout: TIMEOUT });
  check("the kernel no longer holds the closed connection", !(await kernelConnections()).some((entry) => entry.id === ours?.id));
  await Promise.race([tunnelClosed, new Promise((resolve) => setTimeout(resolve, TIMEOUT))]);
  check("the tunnel is closed", tunnel.destroyed || tunnel.readyState === "closed", tunnel.readyState);

  // The diagnosis runs on entry, all eight steps.
  await page.click('[data-nav="diagnostics"]');
  await waitText("#diagnosis-status", "诊断完成");
  const steps = await page.$$eval("#diagnosis-list .diagnosis-row", (rows) => rows.map((row) => `${row.dataset.step}:${row.dataset.status}`));
  check("the diagnosis shows eight steps in order",
    steps.map((step) => step.split(":")[0]).join() === "binary,runtime,profile,system_proxy,api,local_proxy,controller,http_proxy", steps.join());
  check("the running kernel passes the first three steps", steps.slice(0, 3).every((step) => step.endsWith(":pass")), steps.join());
  check("the button offers another run", (await page.textContent("#diagnosis-run")) === "重新诊断");
  // The application's three stages against the running kernel: both ports answer; the request
  // through the mixed port reaches the kernel, which dials only loopback, so the public
  // connectivity endpoint stays out of reach and the stage fails with the client's text.
  const stages = async () => page.$$eval("#diagnosis-list .diagnosis-row", (rows) => Object.fromEntries(rows
    .filter((row) => ["local_proxy", "controller", "http_proxy"].includes(row.dataset.step))
    .map((row) => [row.dataset.step, [row.dataset.status, row.querySelector(".diagnosis-detail")?.textContent ?? ""]])));
  const running = await stages();
  check("the mixed port answers", running.local_proxy?.[0] === "pass" && /^127\.0\.0\.1:\d+ 可连接 · \d+ ms$/.test(running.local_proxy?.[1])
    && running.local_proxy[1].startsWith(`127.0.0.1:${mixedPort} `), JSON.stringify(running));
  check("the controller port answers", running.controller?.[0] === "pass" && running.controller[1].startsWith(`127.0.0.1:${controllerPort} 可连接`), JSON.stringify(running));
  check("the request through the kernel fails with the client's text and its time",
    running.http_proxy?.[0] === "fail" && /· \d+ ms$/.test(running.http_proxy[1]) && !running.http_proxy[1].startsWith("HTTP "), JSON.stringify(running));
  await shot(page, "diagnostics");
  // Nothing was refused here: any entry the log holds since it was cleared is the real read.
  await checkStillWorks(page, check, "the diagnosis", "");

  // With the kernel stopped the diagnosis refuses the stages that need it.
  await page.click('[data-nav="overview"]');
  await page.click("#stop-button");
  await waitText("#top-runtime-line", "已关闭");
  // Entering the view runs the diagnosis (a click on the run button would wait for that run's end
  // and start another, whose rows the checks below could then read half drawn). The status may
  // still read the last run's end: wait for this run's rows of the three stages.
  await page.click('[data-nav="diagnostics"]');
  const skipped = await page.waitForFunction(() => ["local_proxy", "controller", "http_proxy"].every((step) =>
    document.querySelector(`#diagnosis-list .diagnosis-row[data-step="${step}"]`)?.dataset.status === "skipped"),
  null, { timeout: TIMEOUT }).then(() => "", (error) => String(error));
  await waitText("#diagnosis-status", "诊断完成");
  const stopped = await stages();
  check("a stopped kernel's stages show the refusal",
    Object.values(stopped).length === 3 && Object.values(stopped).every(([status, detail]) => status === "skipped" && detail === "核心未运行，未执行本项检查。"),
    `${JSON.stringify(stopped)} ${skipped} status: ${await page.textContent("#diagnosis-status")}`);
  await shot(page, "diagnostics-stopped");

  await endLaunch(tally, page, problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  for (const socket of held) socket.destroy();
  destination.close();
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
