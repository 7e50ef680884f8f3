import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { commandOutcome, createBridge, MAX_BATCH, REFUSED, UNREACHABLE } from "../src/bridge";

// Answers /<status>/<outcome header or "-">/<body> exactly as asked.
let server: Server;
let base = "";

beforeAll(async () => {
  server = createServer((request, response) => {
    const [, status, outcome, body] = decodeURIComponent(request.url ?? "").split("/");
    response.statusCode = Number(status);
    if (outcome !== "-") response.setHeader("Quorvine-Outcome", outcome!);
    response.setHeader("Content-Type", "application/json");
    response.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

async function answer(status: number, outcome: string, body: string): Promise<{ ok: boolean; value: unknown }> {
  const response = await fetch(`${base}/${status}/${outcome}/${encodeURIComponent(body)}`);
  return commandOutcome(response).then(
    (value) => ({ ok: true, value }),
    (value: unknown) => ({ ok: false, value }),
  );
}

describe("command answers", () => {
  it.each([
    ["a reply", 200, "ok", '{"version":"1"}', true, { version: "1" }],
    ["a null reply", 200, "ok", "null", true, null],
    ["a rejection with a record", 200, "rejected", '{"code":"STATE_CONFLICT"}', false, { code: "STATE_CONFLICT" }],
    ["a rejection with a text", 200, "rejected", '"该功能尚未在此版本中提供"', false, "该功能尚未在此版本中提供"],
    ["an answer without the header", 200, "-", '{"version":"1"}', false, { version: "1" }],
    ["a refused request", 403, "-", "", false, ""],
    ["an error status even with ok", 500, "ok", "boom", false, "boom"],
  ])("%s", async (_name, status, outcome, body, ok, value) => {
    expect(await answer(status, outcome, body)).toEqual({ ok, value });
  });
});

describe("reaching the application", () => {
  // Counts what arrives; refuses every request with 403 when `refuse` is set.
  async function serve(refuse: boolean): Promise<{ origin: string; requests: string[]; close: () => Promise<void> }> {
    const requests: string[] = [];
    const app = createServer((request, response) => {
      requests.push(request.url ?? "");
      if (refuse) {
        response.statusCode = 403;
        response.end();
        return;
      }
      response.setHeader("Quorvine-Outcome", "ok");
      response.end("{}");
    });
    await new Promise<void>((resolve) => app.listen(0, "127.0.0.1", resolve));
    const origin = `http://127.0.0.1:${(app.address() as AddressInfo).port}`;
    return { origin, requests, close: () => new Promise<void>((resolve) => app.close(() => resolve())) };
  }
  const failure = (promise: Promise<unknown>) => promise.then(() => "answered", (error: unknown) => error);

  it("sends nothing after a refused secret, and nothing at all without one", async () => {
    const app = await serve(true);
    const bridge = createBridge("wrong", app.origin);
    const calls = [bridge.invoke("app_locale"), bridge.invoke("get_settings"), bridge.invoke("list_profiles")];
    bridge.open();
    expect(await Promise.all(calls.map(failure))).toEqual([REFUSED, REFUSED, REFUSED]);
    expect(await failure(bridge.invoke("runtime_status"))).toBe(REFUSED);
    expect(bridge.reach).toBe("refused");
    expect(app.requests).toEqual(["/invoke/app_locale"]);
    const none = createBridge("", app.origin);
    expect(await failure(none.invoke("app_locale"))).toBe(REFUSED);
    expect(app.requests).toHaveLength(1);
    await app.close();
  });

  it("takes the language read the page's first script sent as its first call, and sends it again only for other calls", async () => {
    for (const refuse of [false, true]) {
      const app = await serve(refuse);
      let taken = 0;
      const early = fetch(`${app.origin}/invoke/app_locale`, { method: "POST", body: "{}" });
      const bridge = createBridge("secret", app.origin, () => (taken++ ? undefined : early));
      const first = failure(bridge.invoke("app_locale"));
      const later = failure(bridge.invoke("get_settings"));
      if (refuse) {
        expect(await first).toBe(REFUSED);
        expect(await later).toBe(REFUSED);
        expect(bridge.reach).toBe("refused");
        // The early call was the one request: the refusal stops everything after it.
        expect(app.requests).toEqual(["/invoke/app_locale"]);
      } else {
        expect(await first).toBe("answered");
        expect(await later).toBe("answered");
        expect(app.requests).toEqual(["/invoke/app_locale", "/invoke/get_settings"]);
      }
      expect(taken).toBe(1);
      await app.close();
    }
  });

  it("sends a first call other than the language read itself, leaving the early read unused", async () => {
    const app = await serve(false);
    let asked = 0;
    const bridge = createBridge("secret", app.origin, () => {
      asked++;
      return Promise.reject(new TypeError("not this one"));
    });
    expect(await failure(bridge.invoke("get_settings"))).toBe("answered");
    expect(asked).toBe(0);
    expect(app.requests).toEqual(["/invoke/get_settings"]);
    await app.close();
  });

  it("tells that the application is gone in its own words, not the browser's", async () => {
    const app = await serve(false);
    const bridge = createBridge("secret", app.origin);
    const seen: string[] = [];
    bridge.onReach((reach) => seen.push(reach));
    expect(await bridge.invoke("app_locale")).toEqual({});
    await app.close();
    expect(await failure(bridge.invoke("get_settings"))).toBe(UNREACHABLE);
    expect(seen).toEqual(["unreachable"]);
  });

  it("opens a cut event stream again at once without telling the application gone, and tells it once it is", async () => {
    let streams = 0;
    const app = createServer((request, response) => {
      if (request.url !== "/events") return void response.end("{}");
      streams++;
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      response.write(": ready\n\n");
      // The first stream is cut as a change of the machine's network cuts it; the second stays.
      if (streams === 1) setTimeout(() => response.socket?.destroy(), 50);
    });
    await new Promise<void>((resolve) => app.listen(0, "127.0.0.1", resolve));
    const bridge = createBridge("secret", `http://127.0.0.1:${(app.address() as AddressInfo).port}`);
    const seen: string[] = [];
    bridge.onReach((reach) => seen.push(reach));
    bridge.open();
    for (const deadline = Date.now() + 5000; streams < 2 && Date.now() < deadline; ) await new Promise((resolve) => setTimeout(resolve, 10));
    expect(streams).toBe(2);
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(seen).toEqual([]);
    // The application gone: told at once, the open stream's end being the first sign.
    app.closeAllConnections();
    await new Promise<void>((resolve) => app.close(() => resolve()));
    for (const deadline = Date.now() + 5000; !seen.length && Date.now() < deadline; ) await new Promise((resolve) => setTimeout(resolve, 10));
    expect(seen).toEqual(["unreachable"]);
  });

  it("sends calls made together as one request and takes each reply as it comes", async () => {
    const requests: { url: string; body: string }[] = [];
    const app = createServer((request, response) => {
      let body = "";
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => {
        requests.push({ url: request.url ?? "", body });
        response.setHeader("Quorvine-Outcome", "ok");
        if (request.url !== "/invoke") return void response.end('"first"');
        // The second reply first; the third never comes: the application is gone mid-way.
        response.write('{"index":1,"outcome":"rejected","body":{"code":"STATE_CONFLICT"}}\n{"index":0,"outcome":"ok","body":');
        setTimeout(() => response.write('{"v":1}}\n', () => setTimeout(() => response.socket?.destroy(), 50)), 50);
      });
    });
    await new Promise<void>((resolve) => app.listen(0, "127.0.0.1", resolve));
    const bridge = createBridge("secret", `http://127.0.0.1:${(app.address() as AddressInfo).port}`);
    expect(await bridge.invoke("app_locale")).toBe("first");
    const order: string[] = [];
    const calls = ["get_settings", "list_profiles", "runtime_status"].map((name, index) =>
      bridge.invoke(name, { n: index }).then((value) => (order.push(name), value), (error: unknown) => error));
    expect(await Promise.all(calls)).toEqual([{ v: 1 }, { code: "STATE_CONFLICT" }, UNREACHABLE]);
    expect(order).toEqual(["get_settings"]);
    expect(requests.map(({ url }) => url)).toEqual(["/invoke/app_locale", "/invoke"]);
    expect(JSON.parse(requests[1]!.body)).toEqual([
      { name: "get_settings", args: { n: 0 } },
      { name: "list_profiles", args: { n: 1 } },
      { name: "runtime_status", args: { n: 2 } },
    ]);
    expect(bridge.reach).toBe("unreachable");
    await new Promise<void>((resolve) => app.close(() => resolve()));
  });

  it("splits calls made together into requests the application takes", async () => {
    const batches: number[] = [];
    const app = createServer((request, response) => {
      let body = "";
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => {
        response.setHeader("Quorvine-Outcome", "ok");
        if (request.url !== "/invoke") return void response.end("null");
        const calls = JSON.parse(body) as unknown[];
        batches.push(calls.length);
        response.end(calls.map((_call, index) => JSON.stringify({ index, outcome: "ok", body: index }) + "\n").join(""));
      });
    });
    await new Promise<void>((resolve) => app.listen(0, "127.0.0.1", resolve));
    const bridge = createBridge("secret", `http://127.0.0.1:${(app.address() as AddressInfo).port}`);
    await bridge.invoke("app_locale");
    const answers = await Promise.all(Array.from({ length: MAX_BATCH * 2 + 1 }, () => bridge.invoke("get_settings")));
    expect(batches).toEqual([MAX_BATCH, MAX_BATCH]);
    expect(answers.slice(MAX_BATCH - 1, MAX_BATCH + 1)).toEqual([MAX_BATCH - 1, 0]);
    expect(answers.at(-1)).toBeNull();
    await new Promise<void>((resolve) => app.close(() => resolve()));
  });
});
