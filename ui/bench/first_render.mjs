// The first render of the overview in each language against a trivial page of the same bridge,
// paint to paint: when each page's first content reached the screen (the browser's first
// contentful paint), not the overview's own mark, which comes before its style, layout and paint.
// The real headless application runs as a user has it: a profile of a subscription's size active
// and the stand-in kernel started from it. Each page load runs in a fresh browser context (a new
// renderer, new connections, an empty cache), the overview and the trivial page taking turns.
// Reports the median of each per language, their ratio, and where the overview's time goes (its
// phase marks and when each resource arrived, from navigation start).
// A benchmark: it reports figures, it checks nothing; run it on a machine below full load. Each
// language's figures are printed once measured; a load that fails is told with its language and
// run, the others still count, and the run ends with the list of failures (exit status 1).
// Chromium is driven over its DevTools pipe with a handful of calls (devtools_pipe.mjs), not
// through the test driver, whose tracking of every response in its pages taxes the overview's
// large files and not the trivial page.
// Usage: node ui/bench/first_render.mjs <quorvine> <mihomo stand-in> [runs per language, at least 7]
import { rm } from "node:fs/promises";
import os from "node:os";
import { quitApp, TIMEOUT } from "../e2e/harness.mjs";
import { benchProfile, startBenchApp } from "./bench_app.mjs";
import { launchChromium } from "./devtools_pipe.mjs";

const [binary, kernel, runsArgument] = process.argv.slice(2);
if (!binary || !kernel) {
  console.error("usage: node ui/bench/first_render.mjs <quorvine> <mihomo> [runs, at least 7]");
  process.exit(2);
}
const RUNS = Math.max(7, Number(runsArgument) || 9);
const LANGUAGES = ["en", "ar", "zh-Hans"];
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// When the page's first content was painted, from navigation start, waited for in the page by one
// small expression: nothing else runs in the page while it loads. For the overview the paint must
// show the page's own first render: the application stays hidden until its first reads are in,
// or until a short wait for them passes. On a loaded machine the wait can pass first: the page is
// then shown (and painted) with placeholders before its reads, and its content reaches the screen
// with the frame after its mark, whose start is taken instead ("after the mark"): a frame later
// than the content's own paint at most.
const FIRST_PAINT = `new Promise((resolve, reject) => {
  const seen = () => ({
    paint: performance.getEntriesByName("first-contentful-paint")[0]?.startTime,
    mark: performance.getEntriesByName("quorvine-first-render")[0]?.startTime,
  });
  let settled = false;
  const done = (wantMark) => {
    const { paint, mark } = seen();
    if (settled || paint === undefined || (wantMark && mark === undefined)) return;
    settled = true;
    if (!wantMark || paint >= mark) resolve({ paint, early: false });
    else requestAnimationFrame(() => requestAnimationFrame((next) => resolve({ paint: next, early: true })));
  };
  const wantMark = location.pathname === "/";
  for (const type of ["paint", "mark"]) new PerformanceObserver(() => done(wantMark)).observe({ type, buffered: true });
  setTimeout(() => reject(new Error(\`no first contentful paint\${wantMark ? " with the overview's mark" : ""} within ${TIMEOUT} ms: \${JSON.stringify(seen())}\`)), ${TIMEOUT});
})`;

// The page's phase marks and each resource's arrival, by name, from navigation start.
const TIMELINE = `(${timeline})()`;
function timeline() {
  const at = {};
  for (const mark of performance.getEntriesByType("mark")) if (mark.name.startsWith("quorvine-")) at[mark.name.slice(9)] = mark.startTime;
  for (const entry of performance.getEntriesByType("resource")) {
    const name = new URL(entry.name).pathname.replace(/^\/invoke\/?/, "invoke ").trim();
    if (at[name] === undefined) at[name] = entry.responseEnd;
  }
  at.document = performance.getEntriesByType("navigation")[0].responseEnd;
  const paint = performance.getEntriesByName("first-contentful-paint")[0];
  if (paint) at.paint = paint.startTime;
  return at;
}

const started = [];
// Loads that failed, each with its language and run: told as they happen and again at the end.
const failures = [];
const browser = await launchChromium();
let root;
try {
  const bench = await startBenchApp(binary, kernel, started, "quorvine-first-render-");
  root = bench.root;
  const { address, origin, invoke } = bench;
  // The overview as a user sees it: a profile of a subscription's size active and the kernel running.
  await invoke("create_inline_profile", { displayName: "Bench subscription", source: benchProfile(60) });
  const running = await invoke("start_active_profile", {});
  if (running.state !== "running") throw new Error(`the kernel is not running: ${JSON.stringify(running)}`);
  // A fresh context's load of one address; the trivial page is the icon, the overview the page.
  const firstPaint = async (page) => (await page.evaluate(FIRST_PAINT)).paint;
  const load = async (url, measure = firstPaint) => {
    const page = await browser.newPage();
    try {
      await page.goto(url, TIMEOUT);
      return await measure(page);
    } finally {
      await page.close();
    }
  };
  const figures = (values) => `median ${median(values).toFixed(1)} ms (${values.map((value) => value.toFixed(0)).join(", ")})`;
  console.log(`first contentful paint of the overview (a profile active, the kernel running) against a trivial page of the same bridge, ${RUNS} runs each, fresh contexts, load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  for (const language of LANGUAGES) {
    await invoke("set_app_locale", { preference: language });
    const overview = [];
    const trivial = [];
    const phases = {};
    let early = 0;
    // A load that fails is told at once with its language and run, and counted out; the others
    // still count.
    const measured = (what, body) => body().catch((error) => {
      failures.push(`${language}, ${what}: ${error.message}`);
      console.error(`${language}, ${what}: ${error.message} (load ${os.loadavg()[0].toFixed(1)})`);
    });
    // One load of each first, not counted: the application's own first answers and the
    // browser's first start are not the page's cost.
    await measured("the first load of the overview", () => load(address));
    await measured("the first load of the trivial page", () => load(`${origin}/icon.png`));
    for (let run = 0; run < RUNS; run++) {
      const trivialLoad = () => measured(`run ${run + 1}, the trivial page`, async () => trivial.push(await load(`${origin}/icon.png`)));
      const overviewFirst = run % 2 === 0;
      if (!overviewFirst) await trivialLoad();
      await measured(`run ${run + 1}, the overview`, () => load(address, async (page) => {
        const painted = await page.evaluate(FIRST_PAINT);
        overview.push(painted.paint);
        if (painted.early) early += 1;
        for (const [name, value] of Object.entries(await page.evaluate(TIMELINE))) (phases[name] ??= []).push(value);
      }));
      if (overviewFirst) await trivialLoad();
    }
    // Each language as soon as it is measured: a later failure takes nothing away.
    if (!overview.length || !trivial.length) {
      console.log(`${language}: not measured (${overview.length} overview and ${trivial.length} trivial loads)`);
      continue;
    }
    console.log(`${language}: overview ${figures(overview)}; trivial ${figures(trivial)}; ratio ${(median(overview) / median(trivial)).toFixed(2)}${early ? `; ${early} of ${overview.length} overview loads shown before their first reads, timed after the mark` : ""}`);
    const order = Object.entries(phases).filter(([, values]) => values.length === overview.length).sort((a, b) => median(a[1]) - median(b[1]));
    console.log(`  where the time goes (median ms from navigation start): ${order.map(([name, values]) => `${name} ${median(values).toFixed(0)}`).join(", ")}`);
  }
} catch (error) {
  failures.push(`the benchmark stopped: ${error?.stack ?? error}`);
} finally {
  await browser.close();
  for (const child of started) await quitApp(child);
  if (root) await rm(root, { recursive: true, force: true });
}
if (failures.length) {
  console.error(`${failures.length} failed:\n${failures.map((failure) => `  ${failure}`).join("\n")}`);
  process.exitCode = 1;
}
