// The page's only link to the application: commands over POST /invoke/<name> and events from the
// server-sent stream, both carrying this launch's secret. Only the page's first script
// (page_start.ts) sends a call besides, the language read, which this bridge then takes as its
// first call.

import { keepLaunchSecret, launchSecretFound, takeStarted } from "./started";

export type EventCallback = (payload: unknown) => void;

// Whether the application answers: `unreachable` when a call or the event stream cannot reach it
// (it quit, or restarted on another port), `refused` when it turned the secret down.
export type Reach = "connected" | "unreachable" | "refused";

// What a call fails with in those two states, in place of the browser's own error.
export const UNREACHABLE = "无法连接 Quorvine";
export const REFUSED = "此页面未获授权";

export interface Bridge {
  // Opens the event stream; listeners registered before it miss nothing it sends.
  open(): void;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: EventCallback): number;
  unlisten(event: string, id: number): void;
  readonly reach: Reach;
  // Told of every change of `reach`.
  onReach(callback: (reach: Reach) => void): void;
}

const SECRET_KEPT_AFTER_MS = 1000;
const RECONNECT_MS = 1000;
// The most calls the application takes in one batch request.
export const MAX_BATCH = 64;

// The secret arrives in the address's fragment; it is kept for reloads of this tab only and
// taken out of the visible address a second later, past the first draw (each step costs a fresh
// page several milliseconds). Until then a reload still finds it in the address.
function launchSecret(): string {
  const { secret, inAddress } = launchSecretFound();
  if (inAddress) window.setTimeout(() => keepLaunchSecret(secret), SECRET_KEPT_AFTER_MS);
  return secret;
}

async function bodyOf(response: Response): Promise<unknown> {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// A command's answer: its reply, or its rejection thrown. A rejection is answered with status 200
// too, so only the outcome header says which it is; anything without "ok" there is a rejection.
export async function commandOutcome(response: Response): Promise<unknown> {
  const body = await bodyOf(response);
  if (!response.ok || response.headers.get("Quorvine-Outcome") !== "ok") throw body;
  return body;
}

// Splits a server-sent event stream into the data of its events; comments (": ready") are skipped.
export function eventData(buffer: string): { events: string[]; rest: string } {
  const events: string[] = [];
  const frames = buffer.split("\n\n");
  const rest = frames.pop() ?? "";
  for (const frame of frames) {
    const data = frame
      .split("\n")
      .filter((line) => line.startsWith("data:"))
      .map((line) => line.slice(5).replace(/^ /, ""));
    if (data.length) events.push(data.join("\n"));
  }
  return { events, rest };
}

// Reads a streamed body to its end: `take` is given what has arrived and not been taken yet, and
// returns the unfinished rest.
async function readBody(body: ReadableStream<Uint8Array>, take: (buffer: string) => string): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer = take(buffer + decoder.decode(value, { stream: true }));
  }
}

interface Queued {
  name: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

function commandRequest(body: unknown): RequestInit {
  return { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
}

export function connectBridge(): Bridge {
  return createBridge(launchSecret(), "", () => takeStarted("locale"));
}

// The bridge for a secret, at `origin` (the page's own when empty). Until the first command is
// answered no other request goes out, so that a refused secret costs exactly one; after a
// refusal nothing is sent at all.
// `startedCall` gives the language read when the page's first script already sent it.
export function createBridge(secret: string, origin = "", startedCall?: () => Promise<Response> | undefined): Bridge {
  const headers = { Authorization: `Bearer ${secret}` };
  const listeners = new Map<string, Map<number, EventCallback>>();
  const reachListeners: ((reach: Reach) => void)[] = [];
  let reach: Reach = secret ? "connected" : "refused";
  let admission: Promise<void> | null = null;
  let nextId = 1;

  const setReach = (next: Reach): void => {
    if (reach === next || reach === "refused") return;
    reach = next;
    for (const callback of reachListeners) callback(next);
  };
  // A request that reached the application or the reason it did not, as the page words it.
  const send = (path: string, init: RequestInit): Promise<Response> =>
    received(fetch(`${origin}${path}`, { ...init, headers: { ...headers, ...(init.headers ?? {}) } }));
  const received = async (request: Promise<Response>): Promise<Response> => {
    let response: Response;
    try {
      response = await request;
    } catch {
      setReach("unreachable");
      throw UNREACHABLE;
    }
    if (response.status === 403) {
      setReach("refused");
      throw REFUSED;
    }
    setReach("connected");
    return response;
  };
  const admitted = async (): Promise<void> => {
    if (admission) await admission;
    if (reach === "refused") throw REFUSED;
  };

  const dispatch = (data: string): void => {
    let message: { event?: unknown; payload?: unknown };
    try {
      message = JSON.parse(data) as typeof message;
    } catch {
      return;
    }
    if (typeof message.event !== "string") return;
    for (const callback of [...(listeners.get(message.event)?.values() ?? [])]) {
      try {
        callback(message.payload ?? null);
      } catch (error) {
        console.warn("event handler failed", message.event, error);
      }
    }
  };

  // The stream's end is the first sign that the application is gone: an open stream that ends is
  // asked for again at once, and when that cannot reach the application it is reported at once;
  // the stream is then tried again shortly (a brief outage heals itself). A stream the browser cut
  // because the machine's network changed (TUN switching on) so opens again without a word.
  const stream = async (): Promise<void> => {
    let askedAgainAt = -Infinity;
    for (;;) {
      try {
        await admitted();
      } catch {
        return;
      }
      let wasOpen = false;
      try {
        const response = await send("/events", { cache: "no-store" });
        if (response.ok && response.body) {
          wasOpen = true;
          await readBody(response.body, (buffer) => {
            const parsed = eventData(buffer);
            parsed.events.forEach(dispatch);
            return parsed.rest;
          });
        }
      } catch {
        if (reach === "refused") return;
      }
      // At once only once in a reconnection's time, so that a stream that keeps ending waits.
      if (wasOpen && performance.now() - askedAgainAt >= RECONNECT_MS) {
        askedAgainAt = performance.now();
        continue;
      }
      setReach("unreachable");
      await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS));
    }
  };
  let opened = false;

  // Calls made together (a refresh's reads) go out as one request once a round of microtasks has
  // brought no more: a browser keeps few connections to one host, and each request costs the
  // page's thread too.
  let queued: Queued[] = [];
  let gathering = false;
  const sendSoon = (): void => {
    if (gathering) return;
    gathering = true;
    let seen = -1;
    const settle = (): void => {
      if (queued.length !== seen) {
        seen = queued.length;
        queueMicrotask(settle);
        return;
      }
      gathering = false;
      const calls = queued;
      queued = [];
      // The application takes at most MAX_BATCH calls in one request.
      for (let start = 0; start < calls.length; start += MAX_BATCH) {
        const part = calls.slice(start, start + MAX_BATCH);
        void (part.length === 1 ? sendOne(part[0]!) : sendBatch(part));
      }
    };
    queueMicrotask(settle);
  };
  const sendOne = async (call: Queued): Promise<void> => {
    try {
      call.resolve(await commandOutcome(await send(`/invoke/${encodeURIComponent(call.name)}`, commandRequest(call.args))));
    } catch (error) {
      call.reject(error);
    }
  };
  // The replies come back one JSON line each, as the application has them.
  const sendBatch = async (calls: Queued[]): Promise<void> => {
    const open = new Set(calls.keys());
    const settle = (line: string): void => {
      let reply: { index?: unknown; outcome?: unknown; body?: unknown };
      try {
        reply = JSON.parse(line) as typeof reply;
      } catch {
        return;
      }
      const index = reply.index;
      if (typeof index !== "number" || !open.delete(index)) return;
      if (reply.outcome === "ok") calls[index]!.resolve(reply.body);
      else calls[index]!.reject(reply.body);
    };
    try {
      const response = await send("/invoke", commandRequest(calls.map(({ name, args }) => ({ name, args }))));
      if (!response.ok || !response.body) throw await bodyOf(response);
      await readBody(response.body, (buffer) => {
        const lines = buffer.split("\n");
        const rest = lines.pop() ?? "";
        lines.forEach(settle);
        return rest;
      });
      if (open.size) {
        setReach("unreachable");
        throw UNREACHABLE;
      }
    } catch (error) {
      // A batch cut short: what did not come back did not reach the page.
      const failure = error instanceof TypeError ? UNREACHABLE : error;
      if (failure === UNREACHABLE) setReach("unreachable");
      for (const index of open) calls[index]!.reject(failure);
    }
  };

  return {
    get reach() {
      return reach;
    },
    onReach(callback) {
      reachListeners.push(callback);
    },
    open() {
      if (opened) return;
      opened = true;
      void stream();
    },
    async invoke(name, args = {}) {
      if (reach === "refused") throw REFUSED;
      if (!admission) {
        // The language read the page's first script sent with this secret is this call.
        const early = name === "app_locale" && Object.keys(args).length === 0 ? startedCall?.() : undefined;
        const first = early ? received(early) : send(`/invoke/${encodeURIComponent(name)}`, commandRequest(args));
        admission = first.then(() => undefined, () => undefined);
        return commandOutcome(await first);
      }
      await admitted();
      return new Promise((resolve, reject) => {
        queued.push({ name, args, resolve, reject });
        sendSoon();
      });
    },
    listen(event, callback) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, callback);
      return id;
    },
    unlisten(event, id) {
      listeners.get(event)?.delete(id);
    },
  };
}
