// What the end-to-end runs share: the tally of checks, launching and quitting the headless
// application, and Debian's Chromium with a fresh profile folder.
import { spawn } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";

export const TIMEOUT = 20_000;

export class Tally {
  passed = 0;
  failed = 0;

  check(name, condition, detail = "") {
    if (condition) {
      this.passed++;
    } else {
      this.failed++;
      console.error(`FAILED: ${name}${detail ? ` (${detail})` : ""}`);
    }
  }

  fail(error) {
    this.failed++;
    console.error(`FAILED: ${error?.stack ?? error}`);
  }

  finish() {
    console.log(`${this.passed} passed, ${this.failed} failed`);
    process.exit(this.failed ? 1 : 0);
  }
}

// Starts the application and waits for the address it prints.
export function launchApp(binary, env, started) {
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  started.push(child);
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  const address = new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no page address; stderr: ${errors}`)), TIMEOUT);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /Quorvine page: (\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`application ended with ${code}; stderr: ${errors}`)));
  });
  return { child, address };
}

export function quitApp(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.once("exit", (code) => resolve(code));
    child.kill("SIGTERM");
  });
}

export function launchBrowser(root) {
  return chromium.launchPersistentContext(path.join(root, "browser"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1180, height: 780 },
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
}

// A page that collects console errors and uncaught exceptions.
export async function openPage(context, address) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(address);
  return { page, problems };
}

// Answers the reads whose owners are not in this build yet (settings from the run's own
// settings.json, secret left out), used only while the application itself says the command is
// not available; real answers pass through untouched.
export async function answerUnbuiltReads(page, dataDir) {
  const answer = async (name) => {
    if (name === "get_settings") {
      const stored = JSON.parse(await readFile(path.join(dataDir, "settings.json"), "utf8").catch(() => "{}"));
      const { controllerSecret: _secret, ...visible } = stored;
      return { networkMode: "manual", mixedPort: 7890, theme: "system", ...visible };
    }
    if (name === "global_traffic_snapshot") return {};
    if (name === "get_openai_policy_task") return { running: false };
    return undefined;
  };
  await page.route(/\/invoke\/(get_settings|global_traffic_snapshot|get_openai_policy_task)$/, async (routed) => {
    const name = routed.request().url().split("/").pop();
    const response = await routed.fetch();
    const body = await response.text();
    const unbuilt = response.headers()["quorvine-outcome"] === "rejected" && body.includes("尚未在此版本中提供");
    const value = unbuilt ? await answer(name) : undefined;
    if (value === undefined) return routed.fulfill({ response, body });
    return routed.fulfill({ status: 200, headers: { "content-type": "application/json", "quorvine-outcome": "ok" }, body: JSON.stringify(value) });
  });
}
