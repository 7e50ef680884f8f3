// The page's first script, a small deferred one, run while the page's own script is still arriving
// and being compiled, when the page's thread has nothing else to do. It sends the page's first
// call, the language read, and asks for the served language's catalog and reads it; the page's
// script takes both as they are (bridge.ts, i18n/catalogs.ts), so that neither waits for it.

import { launchSecretFound, STARTED_KEY, type Started } from "./started";

// Statuses whose answer has no body (a Response made with one is refused).
const NO_BODY = [101, 204, 205, 304];
const started: Started = {};
// The secret as the bridge takes it.
const { secret } = launchSecretFound();
if (secret) {
  // Read to its end here too: the page's script gets the answer whole, without waiting on the
  // network again.
  started.locale = fetch("/invoke/app_locale", {
    method: "POST",
    headers: { Authorization: `Bearer ${secret}`, "Content-Type": "application/json" },
    body: "{}",
  }).then(async (response) => {
    const body = NO_BODY.includes(response.status) ? null : await response.arrayBuffer();
    return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
  });
  // The page's script handles a failure when it takes this call; none goes unhandled.
  started.locale.catch(() => undefined);
}
const served = document.querySelector('meta[name="quorvine-language"]')?.getAttribute("content") ?? "";
if (/^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(served)) {
  const address = new URL(`locales/${encodeURIComponent(served)}.json`, document.baseURI).href;
  const catalog = fetch(address).then((response) => {
    if (!response.ok) throw new Error(`catalog ${served}: HTTP ${response.status}`);
    return response.json() as Promise<unknown>;
  });
  catalog.catch(() => undefined);
  started.catalog = { id: served, catalog };
}
(window as { [STARTED_KEY]?: Started })[STARTED_KEY] = started;
