// End-to-end walk of texts a user reads wrong when a language's own ways are ignored, each shown
// by the real application in English, German, Arabic, Japanese and Russian and checked against
// the catalogs and the platform's Intl formatters: a list of network services in the paused
// resume's notice (joined as the language joins a list, its verb agreeing), an update check
// against a refused connection (told as refused), the editor's sample (in the page's language,
// with resolvers that answer anywhere), the startup help's sentences (run on as the language runs
// them), the node details' provider label, the selection mode's notice (gone once the core runs),
// a screening no node passed (titled as such, none said as none), a score and a count of requests
// (the format locale's digits, the count's plural variant), the error toast beside the add
// dialog's buttons at 1280 x 800 (never over them), the update panel's failure in the user's
// words (told once, no transport's English), Japanese sentences run on after 。, the routing
// view's summary on one line, a refresh whose content was refused (its row's lasting status,
// after the toast, says so with the line and the reader's reason; Russian keeps a colon's next
// word lower-case), the add's notice gone once the user moved on, and, in Arabic, every field of
// code, YAML, addresses, domains and rules left to right with its label in the page's direction.
// Debian's Chromium against the real headless application, the stand-in kernel (also screening
// nodes that all refuse, then nodes that pass), the stand-in network tools with two services and
// a subscription server on 127.0.0.1.
// Usage: node e2e/formats.mjs <quorvine> <artefact folder> <mihomo stand-in> <networksetup> <route>
import { writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { addSubscription, applicationTextsShown, catalogWords, chooseLanguage, closeWalk, endLaunch, forbiddenHan, launchApp, launchBrowser, openShownPage, profileRecord, relaunchAfterUserChange, standInWorld, startFromOverview, startWalk, TIMEOUT, useAiMode, useFreePorts, waitForText } from "./harness.mjs";

const usage = "node e2e/formats.mjs <quorvine> <artefacts> <mihomo> <networksetup> <route>";
const { args: [binary, artefacts, kernel, networksetup, route], tally, check } = await startWalk(5, usage);

const LANGUAGES = ["en", "de", "ar", "ja", "ru"];
// The registry's format locale of each (ui/src/i18n/registry.ts): what the page writes numbers in.
const FORMAT = { en: "en", de: "de-DE", ar: "ar", ja: "ja-JP", ru: "ru-RU" };
const SERVICES = ["Wi-Fi", "USB 10/100 LAN"];
// Words that agree with a count, as each language writes them: the verb after two services, and
// one request counted ("#" the number, in the format locale).
const TWO_SERVICES_VERB = { en: "still point at", de: "zeigen noch", ar: "لا تزال", ja: "を指したまま", ru: "всё ещё указывают" };
const ONE_REQUEST = { en: "# request,", de: "# Anfrage,", ar: "الطلبات: #،", ja: "リクエスト # 回", ru: "# запрос," };

// ---- the catalogs, read as the page reads them ----

const words = catalogWords;
// A message without variables, whole.
async function text(language, source) {
  return (await words(language, source)).join("");
}
const plain = (shown) => (shown ?? "").replace(/[\u2068\u2069]/g, "");
const contains = (shown, parts) => parts.every((part) => plain(shown).includes(part));
const HAN = /[\u3400-\u9fff]/u;

// ---- the world: two network services, a subscription server ----

// The subscription's nodes: all refused by the screening's probes first, then answering.
const node = (name, server, script) => `  - {name: ${name}, type: socks5, server: ${server}, port: 1080, ${script}}`;
const profile = (lines) => [
  "mode: rule",
  "proxies:",
  ...lines,
  "proxy-groups:",
  "  - {name: PROXY, type: select, proxies: [🇺🇸 US 01, 🇯🇵 JP 02, DIRECT]}",
  "rules:",
  "  - MATCH,PROXY",
  "",
].join("\n");
const REFUSING = profile([node("🇺🇸 US 01", "a.example", "x-standin-delay-ms: 100, x-standin-status: 403"), node("🇯🇵 JP 02", "b.example", "x-standin-delay-ms: 100, x-standin-status: 403")]);
// A body the YAML reader stops at, line 5 (a tab for indentation).
const TAB = ["mixed-port: 7890", "mode: rule", "proxies:", "  - name: a", "\ttype: http", "    server: 127.0.0.1", "    port: 8080", "rules:", "  - MATCH,DIRECT", ""].join("\n");
const TAB_REASON = "found a tab character that violates indentation";
const PASSING = profile([node("🇺🇸 US 01", "a.example", "x-standin-delay-ms: 300"), node("🇯🇵 JP 02", "b.example", "x-standin-delay-ms: 500, x-standin-status: 401")]);
let served = REFUSING;
const server = http.createServer((request, response) => {
  // A subscription the provider does not have: one request, refused with its status.
  if (request.url.startsWith("/missing")) {
    response.writeHead(404, { "content-type": "text/plain" });
    response.end("not here");
    return;
  }
  response.writeHead(200, { "content-type": "text/yaml; charset=utf-8" });
  response.end(served);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const address = (name) => `http://127.0.0.1:${server.address().port}/${name}`;

const { root, env, statePath, dataDir } = await standInWorld("quorvine-formats-", kernel, networksetup, route);
await writeFile(statePath, `${JSON.stringify({
  services: [
    { id: "A1B2C3D4-0001", name: SERVICES[0], hardwarePort: "Wi-Fi", device: "en0", enabled: true, ipv4: "192.168.1.20", ipv6: "", proxies: {} },
    { id: "A1B2C3D4-0002", name: SERVICES[1], hardwarePort: "USB 10/100 LAN", device: "en5", enabled: true, ipv4: "192.168.2.20", ipv6: "", proxies: {} },
  ],
  // No default route: both services, each with an address, are taken over.
  defaultRouteInterface: "",
})}\n`);
const started = [];
const context = await launchBrowser(root);
// A screenshot is an artefact, not a check: one the browser cannot take at once (a busy machine
// makes Chromium refuse a capture now and then) is tried again, then only reported.
async function shot(page, name) {
  const take = () => page.screenshot({ path: path.join(artefacts, `formats-${name}.png`), fullPage: true });
  await take().catch(() => new Promise((resolve) => setTimeout(resolve, 500)).then(take)).catch((error) => console.log(`screenshot ${name} not taken: ${error.message.split("\n")[0]}`));
}

// In Arabic, every field that holds code, YAML, an address, a domain or a rule (the editor, the
// add and edit dialogs, the routing and rules views) reads left to right, and the words around it
// (its label) follow the page: its direction as the browser computes it.
// Each view or panel, then the fields it holds (the dialogs' fields are in the page throughout).
const CODE_FIELDS = [
  ["profiles", null, ["#yaml-source"]],
  ["subscriptions", null, ["#add-url", "#add-user-agent", "#edit-url", "#edit-user-agent", "#subscription-proxy-port"]],
  ["routing", null, ["#route-custom"]],
  ["rules", "#rules-tab-mine", ["#rule-value", "#rule-target"]],
  ["rules", "#rules-tab-text", ["#rules-text"]],
  ["rules", '[data-action="rules-export"]', ["#rules-export-text"]],
];
async function codeLeftToRight(page) {
  check("the page runs right to left in Arabic", await page.evaluate(() => getComputedStyle(document.body).direction) === "rtl", "");
  for (const [view, open, selectors] of CODE_FIELDS) {
    await page.click(`[data-nav="${view}"]`);
    if (open) await page.click(open);
    for (const selector of selectors) await page.waitForSelector(selector, { state: "attached", timeout: TIMEOUT });
    const directions = await page.evaluate((wanted) => wanted.map((selector) => {
      const field = document.querySelector(selector);
      // The words around the field: its label, else what holds it.
      const around = field.closest("label") ?? field.parentElement;
      return { selector, field: getComputedStyle(field).direction, around: getComputedStyle(around).direction, aroundText: around.textContent.trim().slice(0, 40) };
    }), selectors);
    for (const each of directions) {
      check(`${each.selector} reads left to right in Arabic, the words around it right to left`, each.field === "ltr" && each.around === "rtl", JSON.stringify(each));
    }
    // The routing presets' domains, shown as code too.
    if (view === "routing") {
      const domains = await page.$$eval("#routing-view .domains li > bdi", (items) => items.map((item) => getComputedStyle(item).direction));
      check("the routing presets' domains read left to right in Arabic", domains.length > 0 && domains.every((direction) => direction === "ltr"), JSON.stringify(domains));
    }
  }
  await page.click("#rules-tab-mine");
}

// The element's text as shown now ("" without the element).
async function shownText(page, selector) {
  return page.evaluate((wanted) => document.querySelector(wanted)?.textContent ?? "", selector);
}

try {
  let app = launchApp(binary, env, started);
  let opened = await openShownPage(context, await app.address);
  let { page } = opened;
  await page.setViewportSize({ width: 1280, height: 800 });
  await useFreePorts(dataDir);
  // The application's own update check, 3 s after its start, against release hosts that refuse.
  await applicationTextsShown(page);
  await addSubscription(page, address("sub"), "格式订阅");
  // The add's notice is news until the user moves on: to another view and back, it is gone.
  await page.click('[data-nav="overview"]');
  await page.click('[data-nav="subscriptions"]');
  check("the add's notice goes once the user moved on", await page.$("#subscriptions-toolbar-line") === null, await shownText(page, "#subscriptions-toolbar-line"));

  console.log("step: texts of a stopped core, language by language");
  for (const language of LANGUAGES) {
    await chooseLanguage(page, language);
    const format = FORMAT[language];

    // The update check's failure: a refused connection, told as refused.
    await page.click('[data-nav="settings"]');
    const detail = await shownText(page, "#update-panel");
    check(`the refused update check is told as refused in ${language}`,
      contains(detail, await words(language, "GitHub 发行服务器拒绝连接")) || contains(detail, await words(language, "{ $p1 } 更新服务器拒绝连接，请稍后重试")), detail);
    const unfinished = [await words(language, "GitHub 发行查询未完成：{ $p1 }"), await words(language, "{ $p1 } 更新清单读取或验证未完成，请稍后重试")];
    check(`the refused update check does not say it did not finish in ${language}`, !unfinished.some((parts) => contains(detail, parts)), detail);
    check(`the refused update check is told wholly in ${language}`, !new RegExp(`[${await forbiddenHan(language)}]`, "u").test(detail), detail);
    check(`the refused update check leaves the transport's English out in ${language}`, !/couldn't|connect to server|failed to connect/iu.test(detail), detail);
    // The failure already asks for a later try: the panel's own advice is not said again.
    const failedDetail = await shownText(page, "#update-detail");
    const advice = (await words(language, "{ $p1 }。请稍后重试检查或下载。")).map((part) => part.replace(/^[.。]\s*/u, ""));
    check(`the refused update check says to try later once in ${language}`, !contains(failedDetail, advice), failedDetail);

    // The startup help: its sentences run on as the language runs them.
    const help = plain(await shownText(page, "#startup-help"));
    const sentences = [];
    for (const source of ["未开启登录时启动：重启电脑后，手动打开应用才会恢复上次运行状态。", "上次已停止则保持停止；运行中则使用原模式与选用配置。临时网络故障时等待重试，点击停止可取消；TUN 服务需要处理或其他系统代理占用时暂停恢复，不会自动接入 Codex 或启动其他程序。"]) sentences.push(await text(language, source));
    const gap = language === "ja" ? "" : " ";
    check(`the startup help runs its sentences on in ${language}`, help === sentences.join(gap), `${JSON.stringify(help)} !== ${JSON.stringify(sentences.join(gap))}`);

    // The editor's sample: its node in the page's language, resolvers that answer anywhere.
    await page.click('[data-nav="profiles"]');
    await page.click('#profiles-view [data-action="yaml-sample"]');
    const sample = await page.inputValue("#yaml-source");
    const sampleNode = await text(language, "本地 SOCKS5 示例");
    check(`the sample names its node in ${language}`, sample.split(`"${sampleNode}"`).length === 3 && !HAN.test(sample), sample);
    check(`the sample asks resolvers that answer anywhere (${language})`, sample.includes("- 1.1.1.1") && sample.includes("- 9.9.9.9") && !/223\.5\.5\.5|119\.29\.29\.29/.test(sample), sample);
    await page.fill("#yaml-source", "");

    // A subscription the provider does not have: one request, counted as the language counts;
    // its error toast beside the dialog's buttons, never over them.
    await page.click('[data-nav="subscriptions"]');
    await page.click("#add-subscription-button");
    await page.fill("#add-url", address(`missing-${language}`));
    await page.fill("#add-name", "缺失订阅");
    // The refusal before, still shown (and shown again in this language), is put away, so that
    // the same refusal is seen anew.
    const before = await page.evaluate(() => {
      document.getElementById("toast").hidden = true;
      return window.__toasts.length;
    });
    await page.click("#add-submit");
    await page.waitForFunction((since) => window.__toasts.slice(since).some((toast) => toast.kind === "error"), before, { timeout: TIMEOUT }).catch(async (error) => {
      await shot(page, `add-not-failed-${language}`);
      throw new Error(`no error toast in ${language}: ${JSON.stringify(await page.evaluate((since) => window.__toasts.slice(since), before))}; status ${await shownText(page, "#add-status")}\n${error.message}`);
    });
    const boxes = await page.evaluate(() => {
      const box = (element) => {
        const rect = element.getBoundingClientRect();
        return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
      };
      const toast = document.getElementById("toast");
      return { toast: toast.hidden ? null : box(toast), buttons: box(document.querySelector("#add-subscription-form .buttons")), submit: box(document.getElementById("add-submit")) };
    });
    await shot(page, `add-failed-${language}`);
    const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
    check(`the error toast leaves the add dialog's buttons free in ${language}`, boxes.toast !== null && apart(boxes.toast, boxes.buttons) && apart(boxes.toast, boxes.submit), JSON.stringify(boxes));
    await page.evaluate((since) => window.__toasts.slice(since).forEach((toast) => { toast.expected ||= toast.kind === "error"; }), before);
    await page.waitForFunction(() => !document.querySelector("#add-submit")?.disabled, null, { timeout: TIMEOUT });
    // The provider answered the one request: its count in the variant its plural category takes.
    const failure = await shownText(page, "#add-status");
    const told = await words(language, "{ $p1 } 路径：{ $p2 }；已请求 { $p3 } 次，耗时 { $p4 } 秒。", new Intl.PluralRules(format).select(1));
    const one = ONE_REQUEST[language].replace("#", new Intl.NumberFormat(format).format(1));
    check(`one request is counted as one in ${language}`, contains(failure, [...told, one]), `${failure} | ${told.join(" | ")} | ${one}`);
    if (language === "ja") check("Japanese runs its sentences on after 。", !plain(failure).includes("。 "), failure);
    await page.click("#add-close");

    // The routing view's summary: one sentence on one line at this width.
    await page.click('[data-nav="routing"]');
    await page.waitForSelector("#route-summary", { timeout: TIMEOUT });
    const summaryLines = await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById("route-summary"));
      return new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top))).size;
    });
    check(`the routing summary reads on one line in ${language}`, summaryLines === 1, `${summaryLines} lines: ${await shownText(page, "#route-summary")}`);

    if (language === "ar") await codeLeftToRight(page);
  }
  await chooseLanguage(page, "zh-Hans");

  console.log("step: a refresh whose content is refused, its row once the toast is gone");
  served = TAB;
  // Refused while the page speaks Russian: its refusal's sentence, the line's words after a colon.
  await chooseLanguage(page, "ru");
  const toastsBefore = await page.evaluate(() => window.__toasts.length);
  await page.click('[data-nav="subscriptions"]');
  await page.click('#subscriptions-view [data-action="sub-refresh"]');
  const refusal = await page.waitForFunction((since) => window.__toasts.slice(since).find((toast) => toast.kind === "error")?.text, toastsBefore, { timeout: TIMEOUT }).then((handle) => handle.jsonValue());
  served = REFUSING;
  // The word after a sentence's colon, where another of the application's texts goes on.
  const afterColon = (shown, lead) => plain(shown).split(lead)[1]?.trim().charAt(0) ?? "";
  const [contentFault] = await words("ru", "订阅内容不符合配置格式：{ $p1 }。请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。");
  check("Russian keeps the word after a colon lower-case in the refusal", refusal.includes(TAB_REASON) && !/[А-ЯЁ]/u.test(afterColon(refusal, contentFault)), refusal);
  await page.evaluate((since) => window.__toasts.slice(since).forEach((toast) => { toast.expected ||= toast.kind === "error"; }), toastsBefore);
  await page.waitForSelector("#toast", { state: "hidden", timeout: TIMEOUT });
  await page.click('#subscriptions-view [data-action="sub-more"]:not([aria-expanded="true"])');
  for (const language of LANGUAGES) {
    await chooseLanguage(page, language);
    await page.click('[data-nav="subscriptions"]');
    const row = await shownText(page, "#subscriptions-view .details-row .alerts");
    const refused = await words(language, "订阅内容未通过检查：{ $p1 }；已保留原配置和用量记录");
    const atLine = await words(language, "YAML 第 { $p1 } 行解析失败：{ $p2 }");
    check(`a refused refresh's row says the content was refused, at its line, in ${language}`, contains(row, [...refused, ...atLine, TAB_REASON]) && /\b5\b|٥/u.test(plain(row)), row);
    check(`a refused refresh's row does not blame the request in ${language}`, !contains(row, await words(language, "订阅请求失败；已保留原配置和用量记录")), row);
    if (language === "ru") check("Russian keeps the word after a colon lower-case in the row", !/[А-ЯЁ]/u.test(afterColon(row, refused[0])), row);
    await shot(page, `refused-refresh-${language}`);
  }
  await chooseLanguage(page, "zh-Hans");

  console.log("step: the selection mode's note, gone once the core runs");
  for (const [index, language] of LANGUAGES.entries()) {
    await chooseLanguage(page, language);
    const toAi = index % 2 === 0;
    if (toAi) {
      await page.click('[data-nav="proxies"]');
      await page.click("#use-ai");
    } else {
      await page.click('[data-nav="manual"]');
      await page.click("#use-manual");
    }
    await page.waitForSelector("#confirmation-modal:not([hidden])", { timeout: TIMEOUT });
    await page.click("#confirmation-modal .modal-confirm");
    const note = toAi ? "已切换为AI 代理；核心未运行时，下次启动生效。" : "已切换为自选节点；核心未运行时，下次启动生效。";
    const said = await text(language, note);
    await page.click('[data-nav="manual"]');
    const shown = await page.waitForFunction((expected) => document.getElementById("manual-result")?.textContent === expected, said, { timeout: TIMEOUT }).then(() => true, () => false);
    check(`the selection mode's note is told in ${language}`, shown, `${await shownText(page, "#manual-result")} !== ${said}`);
    await page.click("#start-button");
    await page.waitForSelector('#top-runtime-line[data-state="local_only"]', { timeout: TIMEOUT });
    await page.click('[data-nav="manual"]');
    const cleared = await page.waitForFunction(() => document.getElementById("manual-result")?.textContent === "", null, { timeout: TIMEOUT }).then(() => true, () => false);
    check(`the note that waits for the next start is gone once the core runs (${language})`, cleared, await shownText(page, "#manual-result"));
    await page.click("#stop-button");
    await page.waitForSelector('#top-runtime-line[data-state="closed"]', { timeout: TIMEOUT });
  }
  await chooseLanguage(page, "zh-Hans");

  console.log("step: a screening no node passes");
  await page.click('[data-nav="proxies"]');
  await page.click('#openai-policy-card [data-action="ai-generate"]');
  await page.waitForSelector("#openai-policy-card .warning", { timeout: 90_000 });
  for (const language of LANGUAGES) {
    await chooseLanguage(page, language);
    await page.click('[data-nav="proxies"]');
    const shownFailure = await shownText(page, "#openai-policy-card .warning");
    check(`a screening no node passed is titled as such in ${language}`, plain(shownFailure).startsWith(await text(language, "没有节点通过筛选")) &&
      !contains(shownFailure, await words(language, "Mihomo 运行失败: { $p1 }")), shownFailure);
    check(`a screening no node passed says none passed in ${language}`, plain(shownFailure).includes(await text(language, "没有节点通过 OpenAI 连通性检测，至少需要 1 个")), shownFailure);
    await shot(page, `screening-failed-${language}`);
  }
  await page.evaluate(() => window.__toasts.forEach((toast) => { toast.expected ||= toast.kind === "error"; }));
  await chooseLanguage(page, "zh-Hans");

  console.log("step: a screening that passes, its scores, and the current node's details");
  served = PASSING;
  // The refresh's end: the answering nodes in a new active revision (its button only turns busy).
  const refused = (await profileRecord(dataDir)).activeRevisionId;
  await page.click('[data-nav="subscriptions"]');
  await page.click('#subscriptions-view [data-action="sub-refresh"]');
  for (const until = Date.now() + TIMEOUT; (await profileRecord(dataDir)).activeRevisionId === refused; await new Promise((resolve) => setTimeout(resolve, 200))) {
    if (Date.now() > until) throw new Error(`the refresh stored no new revision: ${await shownText(page, "#subscriptions-view")}`);
  }
  await page.click('[data-nav="proxies"]');
  await page.click('#openai-policy-card [data-action="ai-generate"]');
  // The run's end: the policy in the profile's record.
  let policy = null;
  for (const until = Date.now() + 90_000; Date.now() < until && !policy?.enabled; await new Promise((resolve) => setTimeout(resolve, 500))) {
    policy = (await profileRecord(dataDir)).openaiPolicy;
  }
  check("the passing screening stored a policy", policy?.enabled === true && policy.selectedNodes?.length > 0, JSON.stringify(policy));
  await startFromOverview(page);
  for (const language of LANGUAGES) {
    await chooseLanguage(page, language);
    const format = FORMAT[language];
    await page.click('[data-nav="proxies"]');
    await page.waitForSelector("#openai-policy-card .recommendations li", { timeout: TIMEOUT });
    const rows = await page.$$eval("#openai-policy-card .recommendations li", (items) => items.map((item) => item.textContent));
    for (const selected of policy?.selectedNodes ?? []) {
      if (typeof selected.score !== "number") continue;
      const rounded = Math.round(selected.score * 10) / 10;
      const number = new Intl.NumberFormat(format, { useGrouping: false, minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(rounded);
      const category = new Intl.PluralRules(format, { minimumFractionDigits: 1 }).select(rounded);
      const row = rows.find((each) => each.includes(selected.name)) ?? "";
      check(`${selected.name}'s score is written for ${language}`, plain(row).includes(number) && contains(row, await words(language, "{ $p1 } 分", category)), `${row} | ${number} ${category}`);
    }
    // The current node's details: every label in the page's language.
    await page.click('[data-nav="overview"]');
    const details = '#overview-view [data-action="node-details"]:not([disabled])';
    await page.waitForSelector(details, { timeout: TIMEOUT });
    await page.click(details);
    await page.waitForSelector(".node-details", { timeout: TIMEOUT });
    const labels = await page.$$eval(".node-details dt", (items) => items.map((item) => item.textContent.trim()));
    const provider = await text(language, "Provider");
    check(`the node details name the provider in ${language}`, labels.includes(provider) && (language === "en" || !labels.includes("Provider")), labels.join(" | "));
    await shot(page, `node-details-${language}`);
    await page.click("#node-details-close");
    await page.waitForSelector(".node-details", { state: "hidden", timeout: TIMEOUT });
  }
  await chooseLanguage(page, "zh-Hans");

  console.log("step: a resume paused with two services still on the stopped core");
  await page.click('[data-nav="overview"]');
  await page.click("#stop-button");
  await page.waitForSelector('#top-runtime-line[data-state="closed"]', { timeout: TIMEOUT });
  // The user's own change while the application was gone: a bypass entry on both services.
  ({ app, opened } = await relaunchAfterUserChange({ page, app, binary, env, started, context, statePath }, (machine) => {
    for (const service of machine.services) service.proxies.ExceptionsList = [...(service.proxies.ExceptionsList ?? []), "intranet.example"];
  }));
  ({ page } = opened);
  await page.setViewportSize({ width: 1280, height: 800 });
  // The resume paused for the user's change (before, it says it is restoring).
  await waitForText(page, "#session-resume-notice", "自动恢复已暂停");
  for (const language of LANGUAGES) {
    await chooseLanguage(page, language);
    await page.click('[data-nav="overview"]');
    const notice = await shownText(page, "#session-resume-notice");
    const list = new Intl.ListFormat(FORMAT[language], { style: "long", type: "conjunction" }).format(SERVICES);
    const parts = await words(language, "系统代理已变化，保留当前设置；{ $p1 } 仍指向已停止的核心（127.0.0.1:{ $p2 }），请在系统设置中核对", new Intl.PluralRules(FORMAT[language]).select(SERVICES.length));
    check(`the paused resume joins its services as ${language} joins a list`, plain(notice).includes(list) && (language === "ja" || !plain(notice).includes("、")), notice);
    check(`the paused resume's words agree with its two services in ${language}`, contains(notice, [...parts, TWO_SERVICES_VERB[language]]), `${notice} | ${parts.join(" | ")}`);
    await shot(page, `paused-${language}`);
  }
  await chooseLanguage(page, "zh-Hans");
  await endLaunch(tally, page, opened.problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  server.close();
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
