// What the page's first script (page_start.ts) started, taken by the page's own script: each part
// once, by whoever needs it first.

export const STARTED_KEY = "quorvineStarted";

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
