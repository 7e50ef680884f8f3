// End-to-end walk through the AI view's policy generation: Debian's Chromium against the real
// headless application, a subscription server on 127.0.0.1 and the stand-in kernel as the
// screening kernel, its nodes scripted to answer slowly, with the OpenAI API's status only, or
// with a refusal. The page starts the run, shows its progress while the nodes are probed, and
// shows the policy the run stored in a new revision; with the kernel started, the policy's
// recommendation rows in every language.
// Usage: node e2e/screening.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
import { readdir } from "node:fs/promises";
import path from "node:path";
import { addSubscription, closeWalk, endLaunch, launchApp, launchBrowser, openShownPage, OTHER_LANGUAGES, profileRecord, SCANNED_LANGUAGES, scanLanguages, standInWorld, startFromOverview, startWalk, TIMEOUT, useAiMode, useFreePorts, waitForText, yamlServer } from "./harness.mjs";

const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, "node e2e/screening.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>");

// Slow enough answers that the page polls the run while it probes.
const nodes = [
  { name: "🇺🇸 US 01", server: "a.example", script: "x-standin-delay-ms: 1800" },
  { name: "🇺🇸 US 02", server: "b.example", script: "x-standin-delay-ms: 2000" },
  { name: "🇯🇵 JP 03", server: "c.example", script: "x-standin-delay-ms: 800, x-standin-status: 401" },
  { name: "🇯🇵 JP 04", server: "d.example", script: "x-standin-delay-ms: 700, x-standin-status: 403" },
];
const yaml = [
  "mixed-port: 7890",
  "mode: rule",
  "proxies:",
  ...nodes.map(({ name, server, script }) => `  - {name: ${name}, type: socks5, server: ${server}, port: 1080, ${script}}`),
  "proxy-groups:",
  `  - {name: PROXY, type: select, proxies: [${nodes.map(({ name }) => name).join(", ")}, DIRECT]}`,
  "rules:",
  "  - MATCH,PROXY",
  "",
].join("\n");
const server = await yamlServer(yaml);

const { root, env, dataDir } = await standInWorld("quorvine-screening-", kernel, networksetup, route);
const started = [];
const context = await launchBrowser(root);
const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `screening-${name}.png`), fullPage: true });

const metadata = () => profileRecord(dataDir);
const screeningFolders = async () => (await readdir(path.join(dataDir, "benchmarks")).catch(() => [])).filter((name) => name.startsWith("openai-"));

try {
  const launch = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await launch.address);
  await useFreePorts(dataDir);
  await addSubscription(page, `http://127.0.0.1:${server.address().port}/sub`, "筛选订阅");
  await useAiMode(page);
  const before = (await metadata()).activeRevisionId;

  await page.click('#openai-policy-card [data-action="ai-generate"]');
  // The run's own progress, as the application reports it while the nodes are probed.
  const progressed = await page.waitForFunction(() => {
    const card = document.querySelector("#openai-policy-card");
    return !!card?.querySelector(".progress") && /连通性|复测/.test(card.textContent ?? "");
  }, null, { timeout: TIMEOUT }).then(() => true, () => false);
  check("the card shows the run's progress", progressed, await page.textContent("#openai-policy-card"));
  check("a running generation can be stopped", await page.locator('#openai-policy-card [data-action="ai-stop"]').isVisible());
  await shot(page, "progress");

  // The result: three nodes qualified of four screened, and a new revision holding the policy.
  await waitForText(page, "#openai-policy-card", "3 个候选节点 · 3/4 个候选通过");
  const done = await page.evaluate(() => [...document.querySelectorAll(".toast")].map((toast) => toast.textContent).join(" | "));
  check("the result is reported", done.includes("已生成 3 个节点，3 个候选通过检测"), done);
  const stored = await metadata();
  check("the policy is in a new active revision", stored.activeRevisionId !== before && stored.openaiPolicy?.enabled === true &&
    stored.openaiPolicy?.selectedNodes?.length === 3, JSON.stringify(stored.openaiPolicy));
  check("the refused node is not chosen", !stored.openaiPolicy.selectedNodes.some((node) => node.name === "🇯🇵 JP 04"));
  check("the screening kernel's folder is gone", (await screeningFolders()).length === 0, (await screeningFolders()).join(", "));
  check("the generate button is back", await page.locator('#openai-policy-card [data-action="ai-generate"]').isVisible());
  await shot(page, "result");

  // The policy's recommendation rows (multiplier, score, samples) list the nodes of the running
  // kernel's group: looked at in every language, with every view in some of them.
  await startFromOverview(page);
  await page.click('[data-nav="proxies"]');
  const listed = await page.waitForFunction(() => document.querySelectorAll("#openai-policy-card .recommendations li").length === 3, null, { timeout: TIMEOUT }).then(() => true, () => false);
  check("the policy's recommendations are listed", listed, await page.textContent("#openai-policy-card"));
  await scanLanguages(page, check, artefacts, "screening");
  await scanLanguages(page, check, artefacts, "screening-ai", OTHER_LANGUAGES.filter((language) => !SCANNED_LANGUAGES.includes(language)), { views: ["proxies"], dialogs: [] });
  await endLaunch(tally, page, problems, launch.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  server.close();
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
