// End-to-end walk of profiles that do not read as YAML (a tab for indentation, a key indented out
// of line), in English and German. Added as subscriptions through the add dialog: the dialog shows
// the title of a content fault with the line of the text served and the YAML reader's reason
// inside the application's sentence, in the page's language; the application's answer and the
// subscription task's status carry the same. Pasted into the profiles view's YAML editor: the
// error toast shows the configuration fault's title and the line of the pasted text with the
// reader's reason, in the page's language, as the application's answer says them. Checked only
// in the editor: the toast and the line under the editor say the parse failure with the line and
// the reader's reason, in the page's language, and nothing about turning the proxy on. Nothing is
// stored. Debian's Chromium against the real headless application and a subscription server on
// 127.0.0.1.
// Usage: node e2e/unreadable.mjs <quorvine> <artefact folder> <mihomo stand-in>
import { readdir, readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { chooseLanguage, closeWalk, endLaunch, launchApp, launchBrowser, openShownPage, startWalk, temporaryHome, TIMEOUT } from "./harness.mjs";

const usage = "node e2e/unreadable.mjs <quorvine> <artefacts> <mihomo>";
const { args: [binary, artefacts, kernel], tally, check } = await startWalk(3, usage);

// Each served or pasted text, the line it stops reading at and the reader's reason there.
const FIXTURES = [
  {
    name: "tab",
    text: ["mixed-port: 7890", "mode: rule", "proxies:", "  - name: a", "\ttype: http", "    server: 127.0.0.1", "    port: 8080", "rules:", "  - MATCH,DIRECT", ""].join("\n"),
    line: 5,
    reason: "found a tab character that violates indentation, while scanning a plain scalar",
  },
  {
    // A blank line first, which the check skips before it reads: the line is still the text's.
    name: "indent",
    text: ["", "# served with a bad indent", "mode: rule", "proxies:", "  - name: a", "    type: http", "    server: 127.0.0.1", "   port: 8080", "rules:", "  - MATCH,DIRECT", ""].join("\n"),
    line: 8,
    reason: "did not find expected '-' indicator, while parsing a block collection",
  },
];

const server = http.createServer((request, response) => {
  const fixture = FIXTURES.find((each) => request.url === `/${each.name}`);
  response.writeHead(fixture ? 200 : 404, { "content-type": "text/yaml; charset=utf-8" });
  response.end(fixture?.text ?? "");
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const address = (name) => `http://127.0.0.1:${server.address().port}/${name}`;

// The application's sentences, as the zh-Hans catalog holds them.
const AT_LINE = "YAML 第 { $p1 } 行解析失败：{ $p2 }";
const CONTENT_FAULT = "订阅内容不符合配置格式：{ $p1 }。请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。";
const TASK_FAILED = "订阅任务未完成";
const CONFIG_FAULT = "代理配置需要检查";
const PARSE_FAILED = "Mihomo YAML 解析失败: { $p1 }";
const LINE_REASON = "第 { $p1 } 行：{ $p2 }";
// The advice of a configuration fault met while turning the proxy on, which the editor's check
// has no use for.
const TURN_ON_AGAIN = "请查看配置中的问题，再重新开启代理。";

// A catalog message in a language, its variables filled in.
const LOCALES = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "..", "locales");
async function sentence(language, source, values) {
  const zh = await readFile(path.join(LOCALES, "zh-Hans.ftl"), "utf8");
  const key = zh.split("\n").find((line) => line.endsWith(` = ${source}`))?.split(" = ")[0];
  const line = (await readFile(path.join(LOCALES, `${language}.ftl`), "utf8")).split("\n").find((each) => each.startsWith(`${key} = `));
  if (!key || !line) throw new Error(`no message ${source} in ${language}`);
  return line.slice(key.length + 3).replace(/\{ \$(\w+) \}/gu, (_all, name) => String(values[name]));
}
// What a fixture's refusal says, in a language.
async function told(language, fixture) {
  const where = await sentence(language, AT_LINE, { p1: fixture.line, p2: fixture.reason });
  return sentence(language, CONTENT_FAULT, { p1: where });
}

// The application's answer to the page's call of `command`, and the call's arguments: the call goes
// on its own or in a batch with others (an import's with the task's first poll). The answer is
// taken as it passes to the page, unchanged: a streamed batch's body is not kept for a later read.
function callAnswer(command, request, body) {
  const route = new URL(request.url()).pathname;
  const sent = JSON.parse(request.postData() ?? "null");
  if (route === `/invoke/${command}`) return { args: sent, answer: JSON.parse(body) };
  const index = sent.findIndex((call) => call.name === command);
  const reply = body.split("\n").filter(Boolean).map((line) => JSON.parse(line)).find((each) => each.index === index);
  return { args: sent[index].args, answer: reply?.body };
}
function isCall(command, request) {
  const route = new URL(request.url()).pathname;
  if (request.method() !== "POST") return false;
  if (route === `/invoke/${command}`) return true;
  return route === "/invoke" && (request.postData() ?? "").includes(`"${command}"`);
}
// Waits for the page's next call of `command`: its request and the application's answer, passed
// on to the page as it came. Returns once the page's calls are watched.
async function nextCall(page, command) {
  let settle;
  const answered = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  const handler = async (route, request) => {
    if (!isCall(command, request)) return route.continue();
    try {
      const response = await route.fetch();
      const body = await response.text();
      await route.fulfill({ response, body });
      settle.resolve(callAnswer(command, request, body));
    } catch (error) {
      settle.reject(error);
    }
  };
  await page.route("**/invoke**", handler);
  const timer = setTimeout(() => settle.reject(new Error(`no ${command} call within the time-out`)), TIMEOUT);
  // In an object: a promise returned as such would be waited for here.
  return { answered: answered.finally(() => { clearTimeout(timer); return page.unroute("**/invoke**", handler); }) };
}

// The task's status as the application answers the page's poll, asked once the import has ended.
function taskStatus(page, taskId) {
  return page.evaluate(async (id) => {
    const secret = sessionStorage.getItem("quorvine-bridge-secret") || location.hash.slice(1);
    const response = await fetch("/invoke/subscription_task_status", {
      method: "POST",
      headers: { Authorization: `Bearer ${secret}`, "Content-Type": "application/json" },
      body: JSON.stringify({ taskId: id }),
    });
    return response.json();
  }, taskId);
}

const { root, env } = await temporaryHome("quorvine-unreadable-", { MIHOMO_BIN: kernel });
const dataDir = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon");
const started = [];
const context = await launchBrowser(root);
const HAN = /[\u3400-\u9fff]/u;

try {
  const app = launchApp(binary, env, started);
  const { page, problems } = await openShownPage(context, await app.address);

  for (const language of ["en", "de"]) {
    console.log(`step: unreadable subscriptions in ${language}`);
    await chooseLanguage(page, language);
    for (const fixture of FIXTURES) {
      const where = `the ${fixture.name} in ${language}`;
      await page.click('[data-nav="subscriptions"]');
      await page.click("#add-subscription-button");
      await page.fill("#add-url", address(fixture.name));
      await page.fill("#add-name", `unreadable ${fixture.name}`);
      const { answered } = await nextCall(page, "create_subscription_profile");
      await page.click("#add-submit");
      const { args, answer } = await answered;

      // The answer: the task's title, the content fault's title with where and why in its
      // description, and where and why in its details.
      const atLine = `YAML 第 ${fixture.line} 行解析失败：${fixture.reason}`;
      const status = CONTENT_FAULT.replace("{ $p1 }", atLine);
      const message = answer?.userMessage ?? {};
      check(`the answer to ${where} is the task's refusal`, answer?.code === "SUBSCRIPTION_ERROR" && message.title === TASK_FAILED, JSON.stringify(answer));
      check(`the answer to ${where} says the line and the reason`, String(message.description).startsWith(`${status} 路径：`), message.description);
      check(`the answer's details for ${where} say the line and the reason`, String(message.details).includes(atLine), message.details);

      // The task's status, as the page polls it.
      const task = await taskStatus(page, args.taskId);
      check(`the task of ${where} failed on the content`, task.phase === "failed" && task.errorKind === "content" && task.failurePhase === "checking", JSON.stringify(task));
      check(`the task's status for ${where} says the line and the reason`, task.message === status, task.message);

      // The dialog, in the page's language.
      const expected = await told(language, fixture);
      // The answer has come: the dialog shows its refusal once the page has taken it.
      await page.waitForFunction(() => document.querySelector("#add-status bdi[data-received]") && !document.querySelector("#add-submit")?.disabled, null, { timeout: TIMEOUT });
      // Put into the page's language as it is drawn; the check below tells what was left.
      await page.waitForFunction((han) => !new RegExp(han, "u").test(document.querySelector("#add-status")?.textContent ?? ""), HAN.source, { timeout: 5_000 }).catch(() => undefined);
      const shown = (await page.textContent("#add-status")).replace(/[\u2068\u2069]/gu, "");
      check(`the dialog shows ${where} in the language's sentence`, shown.includes(expected), `${shown}\nexpected: ${expected}`);
      check(`the dialog shows ${where} with no Chinese left`, !HAN.test(shown), shown);
      await page.screenshot({ path: path.join(artefacts, `unreadable-${fixture.name}-${language}.png`) });
      await page.evaluate(() => window.__toasts.forEach((each) => { each.expected ||= each.kind === "error"; }));
      await page.click("#add-close");
    }

    console.log(`step: unreadable pasted profiles in ${language}`);
    await page.click('[data-nav="profiles"]');
    for (const fixture of FIXTURES) {
      const where = `the pasted ${fixture.name} in ${language}`;
      await page.fill("#yaml-name", `pasted ${fixture.name}`);
      await page.fill("#yaml-source", fixture.text);
      const toastsBefore = await page.evaluate(() => window.__toasts.length);
      const { answered } = await nextCall(page, "create_inline_profile");
      await page.click('#profiles-view [data-action="yaml-create"]');
      const { answer } = await answered;

      // The answer: the configuration fault's title, where and why as its description and details.
      const atLine = `YAML 第 ${fixture.line} 行解析失败：${fixture.reason}`;
      const message = answer?.userMessage ?? {};
      check(`the answer to ${where} is a configuration fault`, answer?.code === "CONFIG_ERROR" && message.title === CONFIG_FAULT, JSON.stringify(answer));
      check(`the answer to ${where} says the line and the reason`, message.description === atLine, message.description);
      check(`the answer's details for ${where} say the line and the reason`, message.details === atLine, message.details);

      // The error toast, in the page's language: the title, then where and why.
      const title = await sentence(language, CONFIG_FAULT, {});
      const expected = await sentence(language, AT_LINE, { p1: fixture.line, p2: fixture.reason });
      const shown = await page.waitForFunction(([before, reason, han]) => {
        const refusals = window.__toasts.slice(before).filter((toast) => toast.kind === "error");
        const last = refusals.at(-1)?.text.replace(/[\u2068\u2069]/gu, "");
        return last?.includes(reason) && !new RegExp(han, "u").test(last) ? last : null;
      }, [toastsBefore, fixture.reason, HAN.source], { timeout: TIMEOUT }).then((handle) => handle.jsonValue(),
        () => page.evaluate((before) => window.__toasts.slice(before).map((toast) => `${toast.kind}: ${toast.text}`).join(" | "), toastsBefore));
      check(`the toast shows ${where} in the language's sentence`, shown.includes(title) && shown.includes(expected), `${shown}\nexpected: ${title} … ${expected}`);
      check(`the toast shows ${where} with no Chinese left`, !HAN.test(shown), shown);
      await page.screenshot({ path: path.join(artefacts, `unreadable-pasted-${fixture.name}-${language}.png`) });
      await page.evaluate(() => window.__toasts.forEach((each) => { each.expected ||= each.kind === "error"; }));
    }

    console.log(`step: unreadable profiles checked only in ${language}`);
    for (const fixture of FIXTURES) {
      const where = `the checked ${fixture.name} in ${language}`;
      await page.fill("#yaml-source", fixture.text);
      const toastsBefore = await page.evaluate(() => window.__toasts.length);
      const { answered } = await nextCall(page, "inspect_mihomo_yaml");
      await page.click('#profiles-view [data-action="yaml-inspect"]');
      const { answer } = await answered;

      // The answer: the configuration fault's title, the parse failure at its line as the description.
      const told = `Mihomo YAML 解析失败: 第 ${fixture.line} 行：${fixture.reason}`;
      const message = answer?.userMessage ?? {};
      check(`the answer to ${where} is a configuration fault`, answer?.code === "CONFIG_ERROR" && message.title === CONFIG_FAULT, JSON.stringify(answer));
      check(`the answer to ${where} says the line and the reason`, message.description === told, message.description);

      // The error toast and the line under the editor, in the page's language.
      const title = await sentence(language, CONFIG_FAULT, {});
      const expected = await sentence(language, PARSE_FAILED, { p1: await sentence(language, LINE_REASON, { p1: fixture.line, p2: fixture.reason }) });
      const advice = await sentence(language, TURN_ON_AGAIN, {});
      const shown = await page.waitForFunction(([before, reason, han]) => {
        const refusals = window.__toasts.slice(before).filter((toast) => toast.kind === "error");
        const last = refusals.at(-1)?.text.replace(/[\u2068\u2069]/gu, "");
        return last?.includes(reason) && !new RegExp(han, "u").test(last) ? last : null;
      }, [toastsBefore, fixture.reason, HAN.source], { timeout: TIMEOUT }).then((handle) => handle.jsonValue(),
        () => page.evaluate((before) => window.__toasts.slice(before).map((toast) => `${toast.kind}: ${toast.text}`).join(" | "), toastsBefore));
      check(`the toast shows ${where} in the language's sentence`, shown.includes(title) && shown.includes(expected), `${shown}\nexpected: ${title} … ${expected}`);
      check(`the toast for ${where} says nothing of turning the proxy on`, !shown.includes(advice), shown);
      check(`the toast shows ${where} with no Chinese left`, !HAN.test(shown), shown);
      const summary = await page.waitForFunction(([reason, han]) => {
        const text = document.querySelector("#yaml-summary")?.textContent?.replace(/[\u2068\u2069]/gu, "") ?? "";
        return text.includes(reason) && !new RegExp(han, "u").test(text) ? text : null;
      }, [fixture.reason, HAN.source], { timeout: TIMEOUT }).then((handle) => handle.jsonValue(),
        async () => (await page.textContent("#yaml-summary")) ?? "");
      check(`the editor shows ${where} in the language's sentence`, summary.trim() === expected, `${summary}\nexpected: ${expected}`);
      await page.screenshot({ path: path.join(artefacts, `unreadable-checked-${fixture.name}-${language}.png`) });
      await page.evaluate(() => window.__toasts.forEach((each) => { each.expected ||= each.kind === "error"; }));
    }
  }
  const stored = await readdir(path.join(dataDir, "profiles")).catch(() => []);
  check("nothing unreadable was stored, added or pasted", stored.length === 0, stored.join(", "));
  await endLaunch(tally, page, problems, app.child);
} catch (error) {
  tally.fail(error);
} finally {
  await closeWalk(context, started, root);
  server.close();
}
console.log(`screenshots: ${artefacts}`);
tally.finish();
