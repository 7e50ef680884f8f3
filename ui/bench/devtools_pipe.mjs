// Debian's Chromium driven over its DevTools pipe, with nothing but the calls a benchmark makes:
// no test driver's instrumentation in its pages (a driver's network tracking copies every response
// body to it, a cost the application's own web view does not have, and one that grows with the
// page's size and not the trivial page's).
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

export async function launchChromium(args = []) {
  const profile = await mkdtemp(path.join(os.tmpdir(), "quorvine-devtools-"));
  const child = spawn("/usr/bin/chromium", [
    "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--user-data-dir=${profile}`, ...args, "about:blank",
  ], { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
  const [, , , toBrowser, fromBrowser] = child.stdio;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Set();
  let buffer = Buffer.alloc(0);
  fromBrowser.on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
      const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
      buffer = buffer.subarray(end + 1);
      if (message.id !== undefined && pending.has(message.id)) {
        const { resolve, reject } = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) reject(new Error(`${message.error.message} (${message.error.code})`));
        else resolve(message.result);
      } else {
        for (const listener of listeners) listener(message);
      }
    }
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  exited.then(() => {
    for (const { reject } of pending.values()) reject(new Error("the browser ended"));
    pending.clear();
  });
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    toBrowser.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
  });
  const waitFor = (predicate, timeoutMs, what) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      listeners.delete(listener);
      reject(new Error(`timed out waiting for ${what}`));
    }, timeoutMs);
    const listener = (message) => {
      if (!predicate(message)) return;
      clearTimeout(timer);
      listeners.delete(listener);
      resolve(message);
    };
    listeners.add(listener);
  });
  await send("Browser.getVersion");

  // A page in a fresh browser context (its own renderer, connections and cache).
  async function newPage({ width = 1280, height = 800 } = {}) {
    const { browserContextId } = await send("Target.createBrowserContext", { disposeOnDetach: true });
    const { targetId } = await send("Target.createTarget", { url: "about:blank", browserContextId, width, height });
    const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
    await send("Page.enable", {}, sessionId);
    return {
      // Starts a navigation; resolves once the new document has committed.
      async goto(url, timeoutMs) {
        const navigated = waitFor((m) => m.sessionId === sessionId && m.method === "Page.frameNavigated" && !m.params.frame.parentId && m.params.frame.url.startsWith(url.split("#")[0]), timeoutMs, `navigation to ${url}`);
        const { errorText } = await send("Page.navigate", { url }, sessionId);
        if (errorText) throw new Error(`${url}: ${errorText}`);
        await navigated;
      },
      loaded(timeoutMs) {
        return waitFor((m) => m.sessionId === sessionId && m.method === "Page.loadEventFired", timeoutMs, "the load event");
      },
      async evaluate(expression) {
        const { result, exceptionDetails } = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
        if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
        return result.value;
      },
      async close() {
        await send("Target.closeTarget", { targetId }).catch(() => undefined);
        await send("Target.disposeBrowserContext", { browserContextId }).catch(() => undefined);
      },
    };
  }

  async function close() {
    await send("Browser.close").catch(() => undefined);
    await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
    if (child.exitCode === null) child.kill("SIGKILL");
    await rm(profile, { recursive: true, force: true });
  }
  return { newPage, close, send, waitFor };
}
