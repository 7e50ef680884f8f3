// What the end-to-end runs share: the tally of checks, launching and quitting the headless
// application, and Debian's Chromium with a fresh profile folder.
import { spawn } from "node:child_process";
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

// Answers the named reads while the application itself says the command is not in this build
// yet; once it answers them, its answers pass through untouched.
export async function answerMissingReads(page, answers) {
  const names = Object.keys(answers).join("|");
  await page.route(new RegExp(`/invoke/(${names})$`), async (routed) => {
    const name = routed.request().url().split("/").pop();
    const response = await routed.fetch();
    const body = await response.text();
    const missing = response.headers()["quorvine-outcome"] === "rejected" && body.includes("尚未在此版本中提供");
    if (!missing) return routed.fulfill({ response, body });
    const headers = { "content-type": "application/json", "quorvine-outcome": "ok" };
    return routed.fulfill({ status: 200, headers, body: JSON.stringify(answers[name]) });
  });
}

// The script's arguments, or its usage line and exit status 2 when any is missing.
export function scriptArgs(count, usage) {
  const args = process.argv.slice(2);
  if (args.length < count || args.slice(0, count).some((arg) => !arg)) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return args;
}

// A temporary HOME, runtime folder and platform root for one run, with the environment naming them.
export async function temporaryHome(prefix, extra = {}) {
  const { mkdtemp, mkdir } = await import("node:fs/promises");
  const os = await import("node:os");
  const root = await mkdtemp(path.join(os.tmpdir(), prefix));
  const env = {
    ...process.env,
    HOME: path.join(root, "home"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
    QUORVINE_PLATFORM_ROOT: path.join(root, "platform"),
    ...extra,
  };
  await mkdir(env.HOME, { recursive: true });
  await mkdir(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  await mkdir(env.QUORVINE_PLATFORM_ROOT, { recursive: true });
  return { root, env };
}
