// End-to-end walk through the settings view's update panel: the application checks its release
// sources, played by one loopback HTTPS server under each release host's name, shows the offer,
// and downloads and verifies the package with its progress shown.
// Usage: node e2e/update.mjs <quorvine> <artefact folder> <mihomo stand-in> <quorvine-update-sign> <signing key>
import { execFileSync } from "node:child_process";
import { randomBytes, createHash } from "node:crypto";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import https from "node:https";
import path from "node:path";
import { closeWalk, drawnLeftToRight, endLaunch, launchApp, launchBrowser, openShownPage, OTHER_LANGUAGES, scanLanguages, startWalk, temporaryHome, TIMEOUT, waitForText } from "./harness.mjs";

const usage = "node e2e/update.mjs <quorvine> <artefacts> <mihomo> <quorvine-update-sign> <signing key>";
const { args: [binary, artefacts, kernel, signTool, signingKey], tally, check } = await startWalk(5, usage);
const { root, env } = await temporaryHome("quorvine-update-", { MIHOMO_BIN: kernel });
const hosts = ["api.github.com", "github.com", "update.nolbrek.com", "mirror.nolbrek.com", "download.nolbrek.com"];

// A throw-away authority and a certificate for every release host name.
const ca = path.join(root, "ca.pem");
const openssl = (...args) => execFileSync("openssl", args, { cwd: root, stdio: "pipe" });
openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", ca, "-days", "2", "-subj", "/CN=Quorvine walk authority");
openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "host.key", "-out", "host.csr", "-subj", "/CN=github.com");
await writeFile(path.join(root, "host.ext"), `subjectAltName=${hosts.map((host) => `DNS:${host}`).join(",")}\n`);
openssl("x509", "-req", "-in", "host.csr", "-CA", ca, "-CAkey", "ca.key", "-CAcreateserial", "-out", "host.pem", "-days", "2", "-extfile", "host.ext");

// The release v0.7.55: 6 MiB signed with the build's own key, sent slowly enough to be seen.
const packageBytes = randomBytes(6 * 1024 * 1024);
const packagePath = path.join(root, "Quorvine_0.7.55_x64.app.tar.gz");
await writeFile(packagePath, packageBytes);
const signature = execFileSync(signTool, ["--key", signingKey, packagePath]).toString("utf8");
const packageUrl = "https://github.com/nolbrek/quorvine/releases/download/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz";
const manifest = JSON.stringify({
  version: "0.7.55",
  notes: "Faster node tests",
  pub_date: "2026-12-01T00:00:00Z",
  platforms: {
    "darwin-x86_64": {
      signature: Buffer.from(signature).toString("base64"),
      url: packageUrl,
      sha256: createHash("sha256").update(packageBytes).digest("hex"),
      size: packageBytes.length,
    },
  },
});
const release = JSON.stringify({ tag_name: "v0.7.55", draft: false, prerelease: false, assets: [{ name: "latest-quorvine.json" }] });
const seen = [];
const server = https.createServer({ key: await readFile(path.join(root, "host.key")), cert: await readFile(path.join(root, "host.pem")) }, async (request, response) => {
  const where = `${request.headers.host}${request.url}`;
  seen.push(where);
  if (where === "api.github.com/repos/nolbrek/quorvine/releases/latest") return response.end(release);
  if (where === "github.com/nolbrek/quorvine/releases/download/v0.7.55/latest-quorvine.json") return response.end(manifest);
  if (`https://${where}` === packageUrl) {
    response.writeHead(200, { "Content-Length": packageBytes.length });
    const piece = 256 * 1024;
    for (let at = 0; at < packageBytes.length; at += piece) {
      if (!response.write(packageBytes.subarray(at, at + piece))) await new Promise((resolve) => response.once("drain", resolve));
      await new Promise((resolve) => setTimeout(resolve, 120));
    }
    return response.end();
  }
  response.writeHead(404).end("not here");
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
env.QUORVINE_RELEASE_HOSTS_FOR_TEST = `127.0.0.1:${server.address().port}`;
env.QUORVINE_RELEASE_CA_FOR_TEST = ca;

// The record of an earlier install that stopped at its preflight: the panel words it with the
// stage's label and the failure, an error whose kind's prefix stands around another text.
const dataDir = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon");
await mkdir(dataDir, { recursive: true, mode: 0o700 });
const failure = { stage: "preflight", reason: "应用更新失败: 更新备份位置异常，已保留供诊断", disruptionStarted: false };
await writeFile(path.join(dataDir, "app-update-receipt-v2.json"), JSON.stringify({ schema: 2, target: "0.7.50", stage: "failed", failure }), { mode: 0o600 });

const started = [];
const context = await launchBrowser(root);
try {
  const app = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await app.address);
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('#settings-view [data-action="update-check"]:not([disabled])', { timeout: TIMEOUT });

  // ---- the background check 3 s after the start, announced to the page ----
  await waitForText(page, "#update-title", "发现新版本 v0.7.55");
  check("the background check reached the release hosts by itself", seen.includes("api.github.com/repos/nolbrek/quorvine/releases/latest"), seen.join(" "));

  // ---- the check ----
  await page.click('#settings-view [data-action="update-check"]');
  await waitForText(page, "#update-title", "发现新版本 v0.7.55");
  const panel = async () => page.textContent("#update-panel");
  check("the offer names its source and path", (await panel()).includes("网络路径：GitHub 直连") && (await page.textContent(".channel-list")).includes("GitHub 直连 · v0.7.55"), await panel());
  check("the release notes are shown", (await page.textContent("#update-panel pre.notes")) === "Faster node tests");
  await page.screenshot({ path: path.join(artefacts, "update-available.png"), fullPage: true });
  // The offer, its source named inside the panel's sentences, in every language.
  await scanLanguages(page, check, artefacts, "update-available", OTHER_LANGUAGES, { views: ["settings"], dialogs: [] });
  await waitForText(page, "#update-title", "发现新版本 v0.7.55");

  // ---- the download, with its progress ----
  await page.click("#update-download");
  const midway = await page.waitForFunction(() => {
    const line = document.querySelector("#update-panel .update-progress")?.textContent ?? "";
    const percent = Number(/(\d+)%/.exec(line)?.[1] ?? "0");
    return document.querySelector('#update-panel .pill[data-phase="downloading"]') && percent > 0 && percent < 100 ? line : null;
  }, null, { timeout: TIMEOUT, polling: 50 }).then((handle) => handle.jsonValue(), () => null);
  check("the progress shows part of the package while it downloads", midway !== null && midway.includes("/ 6.0 MiB"), String(midway));
  await page.waitForSelector("#update-install", { timeout: 60_000 });
  check("the verified package waits for the install", (await page.textContent("#update-title")) === "更新已就绪，等待你确认");
  check("the progress is complete", (await page.textContent("#update-panel .update-progress")).includes("6.0 / 6.0 MiB · 100%"));
  check("the attempt is listed as verified", (await page.textContent("#update-panel .attempts")).includes("更新签名与 SHA-256 验证通过"));
  check("the package was fetched once from its release address", seen.filter((where) => `https://${where}` === packageUrl).length === 1, seen.join(" "));
  await page.screenshot({ path: path.join(artefacts, "update-ready.png"), fullPage: true });
  const record = await page.$eval("#update-panel details:not([open]) .notes", (notes) => notes.textContent).catch(() => "");
  check("the earlier install's record names its stage and failure", record.includes("历史安装目标 v0.7.50 的记录：安装预检；未停止代理；应用更新失败: 更新备份位置异常"), record);

  // ---- the panel in other languages, the record unfolded ----
  await scanLanguages(page, check, artefacts, "update", undefined, {
    views: ["settings"],
    open: "#update-panel details",
    // The sizes and the share keep their order in a right-to-left page.
    each: async (language) => {
      if (language !== "ar") return;
      await page.click('[data-nav="settings"]');
      check("the progress reads left to right in Arabic", await drawnLeftToRight(page, "#update-panel .update-progress", ["6.0", "/", "6.0", "MiB", "100%"]), await page.textContent("#update-panel .update-progress"));
    },
  });
  await endLaunch(tally, page, problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  server.close();
  await closeWalk(context, started, root);
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
