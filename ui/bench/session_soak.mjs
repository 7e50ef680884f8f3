// A session held for minutes: the real headless application with a large profile active (10,000
// nodes by default, the size the proxy list is measured at) and the stand-in kernel running, its
// page open in Chromium and going through every view in turn, each polling as it does. The
// application's resident memory is read from /proc once a second.
//
// The warm-up is one pass through every view: by its end each view's reads have run at their
// largest, the proxy list keeps its client and cost facts, and the kernel's log ring and the
// application log are at or near their caps (2000 lines, 2000 entries). From then on the session
// holds nothing more, so its memory may grow only by what the allocator does not give back at
// once: the bound is GROWTH_BOUND_MIB over the highest value after the warm-up, well below one
// more copy of the list (tens of MiB), the growth a leak or an allocator keeping each thread's
// peak would show.
// Reports the memory every 10 s, at the warm-up's end, its highest and last value after it, and
// whether the growth stayed within the bound (exit status 1 when it did not).
// Usage: node ui/bench/session_soak.mjs <quorvine> <mihomo stand-in> [seconds, default 240] [nodes]
import { readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { quitApp, TIMEOUT, useFreePorts } from "../e2e/harness.mjs";
import { benchProfile, startBenchApp } from "./bench_app.mjs";
import { launchChromium } from "./devtools_pipe.mjs";

const [binary, kernel, secondsArgument, nodesArgument] = process.argv.slice(2);
if (!binary || !kernel) {
  console.error("usage: node ui/bench/session_soak.mjs <quorvine> <mihomo> [seconds]");
  process.exit(2);
}
const NODES = Math.max(1, Number(nodesArgument) || 10_000);
const VIEWS = ["overview", "profiles", "subscriptions", "proxies", "manual", "routing", "rules", "connections", "logs",
  "diagnostics", "settings"];
const VIEW_SECONDS = 10;
const WARM_UP_SECONDS = VIEWS.length * VIEW_SECONDS;
const SECONDS = Math.max(2 * WARM_UP_SECONDS, Number(secondsArgument) || 240);
const GROWTH_BOUND_MIB = 8;

async function residentMiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

const started = [];
const browser = await launchChromium();
let root;
try {
  const bench = await startBenchApp(binary, kernel, started, "quorvine-soak-");
  root = bench.root;
  const { app, address, env, invoke } = bench;
  // Off the default ports: other runs on the machine may hold them.
  await useFreePorts(path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon"));
  await invoke("create_inline_profile", { displayName: "Soak subscription", source: benchProfile(NODES) });
  const running = await invoke("start_active_profile", {});
  if (running.state !== "running") throw new Error(`the kernel is not running: ${JSON.stringify(running)}`);
  const page = await browser.newPage({ width: 1180, height: 780 });
  await page.goto(address, TIMEOUT);
  await page.loaded(TIMEOUT);

  const samples = [];
  const start = Date.now();
  for (let second = 0; second < SECONDS; second++) {
    if (second % VIEW_SECONDS === 0) {
      const view = VIEWS[(second / VIEW_SECONDS) % VIEWS.length];
      await page.evaluate(`document.querySelector('[data-nav="${view}"]')?.click()`);
    }
    samples.push(await residentMiB(app.child.pid));
    const next = start + (second + 1) * 1000;
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, next - Date.now())));
  }
  const line = samples.map((value, second) => `${second}s ${value.toFixed(1)}`).filter((_, i) => i % 10 === 0);
  const warm = samples[WARM_UP_SECONDS - 1];
  const after = samples.slice(WARM_UP_SECONDS);
  const growth = Math.max(...after) - warm;
  console.log(`resident memory (MiB) of the application with ${NODES} nodes, every 10 s: ${line.join(", ")}`);
  console.log(`start ${samples[0].toFixed(1)}, end of the warm-up (${WARM_UP_SECONDS} s) ${warm.toFixed(1)}, ` +
    `highest after ${Math.max(...after).toFixed(1)}, last ${after.at(-1).toFixed(1)}: growth ${growth.toFixed(1)} MiB ` +
    `(bound ${GROWTH_BOUND_MIB}) ${growth <= GROWTH_BOUND_MIB ? "held" : "EXCEEDED"}`);
  console.log(`load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  if (growth > GROWTH_BOUND_MIB) process.exitCode = 1;
} finally {
  await browser.close();
  for (const child of started) await quitApp(child);
  if (root) await rm(root, { recursive: true, force: true });
}
