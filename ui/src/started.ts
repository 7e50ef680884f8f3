// What the page's first script (page_start.ts) started, taken by the page's own script: each part
// once, by whoever needs it first.

export const STARTED_KEY = "quorvineStarted";
const SECRET_KEY = "quorvine-bridge-secret";

// The launch's secret: from the address's fragment, else as kept for this tab by an earlier load.
export function launchSecretFound(): { secret: string; inAddress: boolean } {
  const inAddress = window.location.hash.replace(/^#/, "");
  if (inAddress) return { secret: inAddress, inAddress: true };
  return { secret: window.sessionStorage.getItem(SECRET_KEY) ?? "", inAddress: false };
}

// Keeps the secret for reloads of this tab only and takes it out of the visible address.
export function keepLaunchSecret(secret: string): void {
  window.sessionStorage.setItem(SECRET_KEY, secret);
  window.history.replaceState(null, "", window.location.pathname + window.location.search);
}

export interface Started {
  // The language read, sent with the launch's secret.
  locale?: Promise<Response>;
  // The served language's catalog, read as data.
  catalog?: { id: string; catalog: Promise<unknown> };
}

export function takeStarted<K extends keyof Started>(part: K): Started[K] {
  const started = (window as { [STARTED_KEY]?: Started })[STARTED_KEY];
  const value = started?.[part];
  if (started) delete started[part];
  return value;
}
