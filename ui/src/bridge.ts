// The page's only link to the application: commands over POST /invoke/<name> and events from the
// server-sent stream, both carrying this launch's secret. Nothing else on the page knows how the
// application is reached.

export type EventCallback = (payload: unknown) => void;

export interface Bridge {
  // Opens the event stream; listeners registered before it miss nothing it sends.
  open(): void;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: EventCallback): number;
  unlisten(event: string, id: number): void;
}

const SECRET_KEY = "quorvine-bridge-secret";
const RECONNECT_MS = 1000;

// The secret arrives in the address's fragment; it is kept for reloads of this tab only and
// taken out of the visible address.
function launchSecret(): string {
  const fromHash = window.location.hash.replace(/^#/, "");
  if (fromHash) {
    window.sessionStorage.setItem(SECRET_KEY, fromHash);
    window.history.replaceState(null, "", window.location.pathname + window.location.search);
    return fromHash;
  }
  return window.sessionStorage.getItem(SECRET_KEY) ?? "";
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

export function connectBridge(): Bridge {
  const secret = launchSecret();
  const headers = { Authorization: `Bearer ${secret}` };
  const listeners = new Map<string, Map<number, EventCallback>>();
  let nextId = 1;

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

  const stream = async (): Promise<void> => {
    for (;;) {
      try {
        const response = await fetch("/events", { headers, cache: "no-store" });
        if (response.ok && response.body) {
          const reader = response.body.getReader();
          const decoder = new TextDecoder();
          let buffer = "";
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buffer += decoder.decode(value, { stream: true });
            const parsed = eventData(buffer);
            buffer = parsed.rest;
            parsed.events.forEach(dispatch);
          }
        }
      } catch {
        // The application went away or restarted its bridge; try again shortly.
      }
      await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS));
    }
  };
  let opened = false;

  return {
    open() {
      if (opened) return;
      opened = true;
      void stream();
    },
    async invoke(name, args = {}) {
      const response = await fetch(`/invoke/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { ...headers, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return commandOutcome(response);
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
