// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { compileLanguage } from "../src/i18n/compiled_catalog";
import { fetchCatalog } from "../src/i18n/catalogs";
import { STARTED_KEY, type Started } from "../src/started";

const TEXTS = {
  "zh-Hans": "ui-list = 订阅列表\nui-count = 共 { $count } 个节点\n",
  en: "ui-list = Subscriptions\nui-count = { $count } nodes\n",
};
const EN = compileLanguage("en", "zh-Hans", "en", TEXTS)!;

function started(value: Started): void {
  (window as unknown as Record<string, Started>)[STARTED_KEY] = value;
}

afterEach(() => {
  vi.unstubAllGlobals();
  delete (window as unknown as Record<string, unknown>)[STARTED_KEY];
});

describe("the served language's catalog read by the page's first script", () => {
  it("is taken once instead of a fetch of its own; another language is fetched", async () => {
    const fetched: string[] = [];
    vi.stubGlobal("fetch", async (address: string) => {
      fetched.push(new URL(address).pathname);
      return new Response(JSON.stringify(EN), { status: 200 });
    });
    started({ catalog: { id: "en", catalog: Promise.resolve(EN) } });
    expect(await fetchCatalog("en")).toEqual(EN);
    expect(fetched).toEqual([]);
    // Taken: the next read of the same language goes to the bridge.
    expect(await fetchCatalog("en")).toEqual(EN);
    started({ catalog: { id: "en", catalog: Promise.resolve(EN) } });
    await fetchCatalog("ja").catch(() => undefined);
    expect(fetched).toEqual(["/locales/en.json", "/locales/ja.json"]);
  });

  it("is made again when it failed, and refused when what arrived is no catalog", async () => {
    const fetched: string[] = [];
    vi.stubGlobal("fetch", async (address: string) => {
      fetched.push(new URL(address).pathname);
      return new Response(JSON.stringify(EN), { status: 200 });
    });
    const failed = Promise.reject(new Error("catalog en: HTTP 500"));
    failed.catch(() => undefined);
    started({ catalog: { id: "en", catalog: failed } });
    expect(await fetchCatalog("en")).toEqual(EN);
    expect(fetched).toEqual(["/locales/en.json"]);
    started({ catalog: { id: "en", catalog: Promise.resolve({ messages: EN.messages, sources: { texts: {}, patterns: [["k"]], sources: {} } }) } });
    await expect(fetchCatalog("en")).rejects.toThrow("not a compiled catalog");
  });
});
