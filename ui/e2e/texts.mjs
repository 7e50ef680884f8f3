// End-to-end walk of what the user reads where the application refuses or waits, in every
// language: a subscription and a hand-written profile the kernel refuses (the kernel's reason at
// the profile's own line, in the application's sentence), the application log keeping it, a
// subscription's details row, and the notice of a resume paused after the user changed the
// system proxy while the application was gone; each looked at with the toasts shown meanwhile.
// Debian's Chromium against the real headless application, the stand-in kernel, the stand-in
// network tools and a subscription server on 127.0.0.1.
// Usage: node e2e/texts.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { addSubscription, catalogWords, chooseLanguage, closeWalk, endLaunch, launchApp, launchBrowser, oneWifiService, openShownPage, OTHER_LANGUAGES, relaunchAfterUserChange, scanLanguages, standInWorld, startWalk, TIMEOUT, useFreePorts, waitForText } from "./harness.mjs";

const usage = "node e2e/texts.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>";
const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, usage);

// What the kernel says of a quoted port; the generated configuration has it on another line.
const REASON = "cannot unmarshal !!str `8443` into int";
// Flow style: the refused node on line 3.
const REFUSED_SUBSCRIPTION = [
  "mode: rule",
  "proxies:",
  '  - {name: a, type: http, server: 127.0.0.1, port: "8443"}',
  "rules:",
  "  - MATCH,DIRECT",
  "",
].join("\n");
// Two comment lines above a block-style node: its port on line 7.
const REFUSED_PROFILE = [
  "# written by hand",
  "# for the walk",
  "proxies:",
  "  - name: a",
  "    type: http",
  "    server: 127.0.0.1",
  '    port: "8443"',
  "rules:",
  "  - MATCH,DIRECT",
  "",
].join("\n");
const GOOD = [
  "mode: rule",
  "proxies:",
  "  - {name: 节点 A, type: http, server: 127.0.0.1, port: 18080}",
  "proxy-groups:",
  "  - {name: PROXY, type: select, proxies: [节点 A, DIRECT]}",
  "rules:",
  "  - MATCH,PROXY",
  "",
].join("\n");

const server = http.createServer((request, response) => {
  response.writeHead(200, { "content-type": "text/yaml; charset=utf-8" });
  response.end(request.url.startsWith("/refused") ? REFUSED_SUBSCRIPTION : GOOD);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const address = (name) => `http://127.0.0.1:${server.address().port}/${name}`;

const AT_LINE = "配置第 { $p1 } 行未通过 Mihomo 校验：{ $p2 }";

const { root, env, statePath, dataDir } = await standInWorld("quorvine-texts-", kernel, networksetup, route);
await oneWifiService(statePath);
const started = [];
const context = await launchBrowser(root);
const HAN = /[\u3400-\u9fff]/u;

// Creates the refused profile from the profiles view's editor; the error toast it gives.
async function refusedEdit(page) {
  await page.click('[data-nav="profiles"]');
  await page.fill("#yaml-name", "手写配置");
  await page.fill("#yaml-source", REFUSED_PROFILE);
  // The toast of the refusal before, still shown (and shown again in the new language), is put
  // away, so that the same refusal is seen anew.
  const before = await page.evaluate(() => {
    document.getElementById("toast").hidden = true;
    return window.__toasts.length;
  });
  await page.click('#profiles-view [data-action="yaml-create"]');
  const shown = await page.waitForFunction((since) => window.__toasts.slice(since).find((toast) => toast.kind === "error"), before, { timeout: TIMEOUT })
    .catch(async (error) => {
      await page.screenshot({ path: path.join(artefacts, "texts-no-refusal.png"), fullPage: true });
      throw new Error(`no refusal shown; toasts: ${JSON.stringify(await page.evaluate((since) => window.__toasts.slice(since), before))}\n${error.message}`);
    });
  const toast = await shown.jsonValue();
  await page.evaluate((since) => window.__toasts.slice(since).forEach((each) => { each.expected = each.kind === "error"; }), before);
  return toast.text;
}

// The refusal names the profile's line and carries the kernel's reason, in the language's words.
async function checkRefusal(shown, language, line, where) {
  const parts = await catalogWords(language, AT_LINE);
  check(`${where} carries the kernel's reason in ${language}`, shown.includes(REASON), shown);
  check(`${where} names the profile's line ${line} in ${language}`, parts.every((part) => shown.includes(part)) && new RegExp(`\\b${line}\\b`, "u").test(shown.replace(REASON, "")), shown);
  check(`${where} has no Chinese left in ${language}`, !HAN.test(shown), shown);
}

try {
  let app = launchApp(binary, env, started);
  let opened = await openShownPage(context, await app.address);
  let { page } = opened;
  await useFreePorts(dataDir);

  console.log("step: a refused import and a refused edit, in English, Arabic and German");
  // ---- a refused import and a refused edit, in English, Arabic and German ----
  for (const language of ["en", "ar", "de"]) {
    await chooseLanguage(page, language);
    await page.click('[data-nav="subscriptions"]');
    await page.click("#add-subscription-button");
    await page.fill("#add-url", address("refused"));
    await page.fill("#add-name", "被拒绝的订阅");
    await page.click("#add-submit");
    await page.waitForSelector("#add-status bdi[data-received]", { timeout: TIMEOUT });
    await page.waitForFunction(() => !document.querySelector("#add-submit")?.disabled, null, { timeout: TIMEOUT });
    await checkRefusal(await page.textContent("#add-status"), language, 3, "the add dialog");
    await page.screenshot({ path: path.join(artefacts, `texts-refused-import-${language}.png`) });
    await page.evaluate(() => window.__toasts.forEach((each) => { each.expected ||= each.kind === "error"; }));
    await page.click("#add-close");
    await checkRefusal(await refusedEdit(page), language, 7, "the editor's refusal");
    await page.screenshot({ path: path.join(artefacts, `texts-refused-edit-${language}.png`) });
  }
  // The application log keeps what the user was told.
  await page.click('[data-nav="logs"]');
  if ((await page.inputValue("#log-source")) !== "app") await page.selectOption("#log-source", "app");
  // Both refusals, each at its line (the list is read again every 3 s).
  const logged = await page.waitForFunction((reason) => {
    const lines = [...document.querySelectorAll("#log-list .log-message")].map((line) => line.textContent).filter((line) => line.includes(reason));
    const at = (line) => lines.some((each) => new RegExp(`\\b${line}\\b`, "u").test(each.replace(reason, "")));
    return at(3) && at(7) ? lines : null;
  }, REASON, { timeout: TIMEOUT }).then((handle) => handle.jsonValue(), () => null);
  check("the application log keeps the refusal at the profile's line", logged !== null, await page.textContent("#log-list"));
  check("nothing refused was kept", JSON.parse(await readFile(path.join(dataDir, "state.json"), "utf8")).activeProfileId == null);
  await chooseLanguage(page, "zh-Hans");

  console.log("step: a subscription's details row, and a refused edit's toast, in every language");
  // ---- a subscription's details row, and a refused edit's toast, in every language ----
  await addSubscription(page, address("good"), "可用订阅");
  await page.click('#subscriptions-view [data-action="sub-more"]');
  await page.waitForSelector("#subscriptions-view .details-row", { timeout: TIMEOUT });
  await scanLanguages(page, check, artefacts, "texts-details", OTHER_LANGUAGES, {
    views: ["subscriptions"],
    dialogs: [],
    each: async () => { await refusedEdit(page); },
  });

  console.log("step: a resume paused after the user's change");
  // ---- a resume paused: the system proxy taken over, the application killed, the user's change ----
  await page.click('[data-nav="overview"]');
  ({ app, opened } = await relaunchAfterUserChange({ page, app, binary, env, started, context, statePath }, (machine) => {
    for (const protocol of ["HTTP", "HTTPS", "SOCKS"]) machine.services[0].proxies[`${protocol}Enable`] = 0;
  }));
  ({ page } = opened);
  const paused = await page.waitForSelector("#session-resume-notice:not([hidden]) bdi[data-received]", { timeout: 60_000 }).then(() => true, () => false);
  check("the resume waits for the user after the change", paused, await page.textContent("#session-resume-notice").catch(() => ""));
  await page.screenshot({ path: path.join(artefacts, "texts-paused-resume.png") });
  await scanLanguages(page, check, artefacts, "texts-resume", OTHER_LANGUAGES, { views: ["overview"], dialogs: [] });
  await endLaunch(tally, page, opened.problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  server.close();
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
