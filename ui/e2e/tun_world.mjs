// What the walks of TUN mode share: root in a network namespace of the walk's own with an uplink
// whose default route TUN takes over, the connection checks' targets and two subscriptions on this
// machine, the overview's switches with the application's replies, and the profile change and
// node choice made while TUN runs.
import { spawnSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { TIMEOUT, waitForText, yamlServer } from "./harness.mjs";

// Runs the walk as root in a network namespace of its own (starting itself again inside one), or
// skips it visibly where root tests are not required (CI requires them).
export function inPrivateNetwork() {
  if (process.getuid() !== 0) {
    if (process.env.QUORVINE_REQUIRE_ROOT_TESTS === "1") {
      console.error("needs root in a network namespace of its own, and root tests are required");
      process.exit(1);
    }
    console.log("skipped: needs root in a network namespace of its own (unshare -n)");
    process.exit(77);
  }
  if (process.env.QUORVINE_PRIVATE_NETNS !== "1") {
    const again = spawnSync("unshare", ["-n", "--", process.execPath, ...process.argv.slice(1)], {
      stdio: "inherit",
      env: { ...process.env, QUORVINE_PRIVATE_NETNS: "1" },
    });
    process.exit(again.status ?? 1);
  }
}

export const ip = (...args) => spawnSync("ip", args, { encoding: "utf8" }).stdout ?? "";
export const routeTable = () => ip("route", "show", "table", "all");
export const utunDevices = () => [...ip("-o", "link", "show").matchAll(/^\d+: (utun\d+)[:@]/gm)].map((found) => found[1]);
// One helper device, which the default traffic goes through.
export function routed() {
  const found = utunDevices();
  return found.length === 1 && ip("route", "get", "1.1.1.1").includes(`dev ${found[0]}`);
}

// The namespace's uplink: a TUN device nobody reads, with the default route through it. Returns
// the routing table as it then stands.
export function uplink() {
  ip("link", "set", "lo", "up");
  ip("tuntap", "add", "dev", "uplink0", "mode", "tun");
  ip("link", "set", "uplink0", "up");
  ip("addr", "add", "192.0.2.10/24", "dev", "uplink0");
  ip("route", "add", "default", "via", "192.0.2.1", "dev", "uplink0");
  return routeTable();
}

// Whether `predicate` holds within `limit` ms.
export async function until(predicate, limit = 120_000) {
  for (const deadline = Date.now() + limit; Date.now() < deadline; await new Promise((resolve) => setTimeout(resolve, 200))) {
    if (await predicate()) return true;
  }
  return predicate();
}

// The connection checks' targets and two subscriptions on this machine: traffic stays direct, the
// group's other member is a node the page can choose; the second adds a rule of its own. `setting`
// points the application's checks at the targets.
export async function tunServers() {
  const targets = http.createServer((request, response) => {
    response.writeHead(request.url === "/models" ? 401 : 204);
    response.end();
  });
  await new Promise((resolve) => targets.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${targets.address().port}`;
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
  return {
    setting: JSON.stringify([
      { name: "google", url: `${base}/generate_204`, expectedStatus: 204, advisory: false },
      { name: "cloudflare", url: `${base}/generate_204`, expectedStatus: 204, advisory: false },
      { name: "openai", url: `${base}/models`, expectedStatus: 401, advisory: true },
    ]),
    // Adds the first subscription (chosen) and, unless `only`, the second (not chosen).
    async add(page, only = false) {
      await page.click('[data-nav="subscriptions"]');
      await page.click("#add-subscription-button");
      await page.fill("#add-url", `http://127.0.0.1:${subscription.address().port}/sub`);
      await page.fill("#add-name", "direct");
      await page.click("#add-submit");
      await waitForText(page, "#subscriptions-toolbar-line", "订阅已添加并选用。");
      if (only) return;
      await page.click("#add-subscription-button");
      await page.fill("#add-url", `http://127.0.0.1:${nextSubscription.address().port}/sub`);
      await page.fill("#add-name", "next");
      await page.setChecked("#add-activate", false);
      await page.click("#add-submit");
      await waitForText(page, "#subscriptions-toolbar-line", "订阅已添加，未切换当前配置。");
    },
    close() {
      targets.close();
      subscription.close();
      nextSubscription.close();
    },
  };
}

// One click of an overview switch as soon as the page enables it, answered with what the
// application replied to the page's action ({ok, ...snapshot} or {ok: false, error}).
export async function switchFromPage(page, input) {
  await input.and(page.locator(":not([disabled])")).waitFor({ timeout: TIMEOUT });
  const reply = page.waitForResponse((response) => response.url().endsWith("/invoke/proxy_control_action"), { timeout: 120_000 });
  await input.click();
  const response = await reply;
  const body = await response.json().catch(() => null);
  return response.ok() && response.headers()["quorvine-outcome"] === "ok" ? { ok: true, ...body } : { ok: false, error: body };
}

// A switch's reply, checked; the walk's later switches build on it, so a wrong one ends the walk.
export function reached(check, name, reply, expected) {
  check(name, reply.ok && expected, JSON.stringify(reply));
  if (!reply.ok || !expected) throw new Error(`${name}: not reached`);
}

// Whether a service's proxies point at the kernel's mixed port, or are given back (none on).
export const pointsAt = (proxies, port) => ["HTTP", "HTTPS", "SOCKS"].every((kind) =>
  proxies[`${kind}Enable`] === 1 && proxies[`${kind}Proxy`] === "127.0.0.1" && proxies[`${kind}Port`] === port);
export const givenBack = (proxies) => ["HTTP", "HTTPS", "SOCKS"].every((kind) => proxies[`${kind}Enable`] !== 1);

// What the kernel the application runs reports, asked with the stored controller secret.
export async function kernelAnswer(dataDir, route) {
  const { controllerPort, controllerSecret } = JSON.parse(await readFile(path.join(dataDir, "settings.json"), "utf8"));
  const answer = await fetch(`http://127.0.0.1:${controllerPort}${route}`, { headers: { authorization: `Bearer ${controllerSecret}` } });
  return answer.json();
}

// While TUN runs: the second subscription activated (the kernel takes its rules and keeps the
// device), then the group's node chosen from the manual view; ends on the overview.
export async function profileAndNodeUnderTun(page, check, dataDir, name = "") {
  const named = (text) => (name ? `${name}: ${text}` : text);
  await page.click('[data-nav="subscriptions"]');
  const next = page.locator('[data-action="sub-activate"]:not([disabled])');
  await next.waitFor({ timeout: TIMEOUT });
  await next.click();
  await page.waitForFunction((text) => [...document.querySelectorAll(".toast")].some((toast) => toast.textContent.includes(text)), "订阅已激活", { timeout: TIMEOUT });
  const rules = (await kernelAnswer(dataDir, "/rules")).rules ?? [];
  check(named("the kernel runs the new profile's rules"), rules.length === 2 && rules[0].payload === "example.com", JSON.stringify(rules));
  check(named("the device still carries the traffic"), routed(), routeTable());

  await page.click('[data-nav="manual"]');
  const toggle = page.locator('#manual-view [data-action="manual-toggle"][data-group="PROXY"]');
  await toggle.waitFor({ timeout: TIMEOUT });
  if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  await page.click('#manual-view [data-action="node-choose"][data-group="PROXY"][data-node="节点 A"]');
  await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
  await page.click("#confirmation-modal .modal-confirm");
  await page.waitForFunction((text) => [...document.querySelectorAll(".toast")].some((toast) => toast.textContent.includes(text)), "已应用节点：节点 A", { timeout: TIMEOUT });
  check(named("the kernel uses the chosen node"), (await kernelAnswer(dataDir, "/proxies/PROXY")).now === "节点 A" && routed(), routeTable());
  await page.click('[data-nav="overview"]');
}

// Whether the settings view's helper panel shows the helper ready within 90 s; the panel reads the
// status again each time its view is shown.
export async function helperReady(page) {
  await page.click('[data-nav="settings"]');
  await page.waitForSelector("#tun-panel", { timeout: TIMEOUT });
  return until(async () => {
    if ((await page.textContent("#tun-panel"))?.includes("TUN 辅助服务已就绪")) return true;
    await page.click('[data-nav="overview"]');
    await page.click('[data-nav="settings"]');
    await page.waitForSelector("#tun-panel", { timeout: TIMEOUT });
    return false;
  }, 90_000);
}

// Whether the overview draws the system proxy and TUN switches as given, both enabled again.
export function drawnSwitches(page, proxy, tun) {
  return until(async () =>
    await page.locator(`#overview-view input[data-mode="system_proxy"]${proxy ? ":checked" : ":not(:checked)"}:not([disabled])`).count() === 1 &&
    await page.locator(`#overview-view input[data-mode="tun"]${tun ? ":checked" : ":not(:checked)"}:not([disabled])`).count() === 1);
}
