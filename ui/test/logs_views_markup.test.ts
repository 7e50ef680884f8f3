// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { ConnectionsView } from "../src/connections_view";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { LogsModel } from "../src/logs_model";
import { LogsView } from "../src/logs_view";
import { Page } from "../src/page";
import { FakeBridge } from "./fake_bridge";

function setup() {
  const api = createApi(new InvokeLayer(new FakeBridge(), new LifecycleGate()));
  const page = new Page(api, {
    render: () => undefined,
    toast: () => undefined,
    theme: () => undefined,
    navigate: () => undefined,
    refreshBusy: () => undefined,
  });
  return { page, logs: new LogsModel(api, { render: () => undefined, confirm: async () => true }) };
}

function shown(markup: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = markup;
  return root;
}

describe("logs and connections markup", () => {
  it("writes each log line's source, level and message with the merge note only above one", () => {
    const { logs } = setup();
    logs.lines = [
      { timestamp: 0, level: "warning", source: "运行", message: "重复事件", count: 3, own: true },
      { timestamp: 0, level: "debug", source: "应用", message: "<b>一次</b>", count: 1, own: false },
    ];
    const root = shown(new LogsView(logs, () => true).markup());
    const lines = [...root.querySelectorAll(".log-line")];
    expect(lines.map((line) => line.querySelector(".log-meta")!.textContent)).toEqual(["运行 · 警告", "应用 · debug"]);
    expect(lines.map((line) => line.querySelector(".log-message")!.textContent)).toEqual(["重复事件（合并 3 次）", "<b>一次</b>"]);
    expect(root.querySelector("#logs-status")!.textContent).toBe("共 2 条 · 已显示 2 条 · 最新在前");
    // The application's line is its own text, translated where the catalogs know it; the kernel's
    // is outside data, shown as it came.
    expect(lines.map((line) => line.querySelector(".log-message > bdi")!.hasAttribute("data-received"))).toEqual([true, false]);
    expect(lines.map((line) => line.querySelector(".log-message > bdi")!.hasAttribute("data-outside"))).toEqual([false, true]);
  });

  it("keeps the last list while the view is hidden", () => {
    const { logs } = setup();
    let visible = true;
    const view = new LogsView(logs, () => visible);
    const before = view.markup();
    visible = false;
    logs.lines = [{ timestamp: 0, level: "info", source: "运行", message: "新行", count: 1, own: true }];
    expect(view.markup()).toBe(before);
  });

  it("isolates a connection's host, rule payload and each name of its chain", () => {
    const { page } = setup();
    page.state.connectionTotals = { upload: 0, download: 0 };
    const reversing = "\u202eevil<i>";
    page.state.connections = [{
      id: "c1",
      metadata: { host: reversing, destinationPort: "443" },
      rule: "DomainSuffix",
      rulePayload: reversing,
      chains: [reversing, "节点 B"],
    }];
    const row = shown(new ConnectionsView(page).markup()).querySelector("tr.connection-row")!;
    const isolated = [...row.querySelectorAll("bdi[data-outside]")].map((element) => element.textContent);
    expect(isolated).toEqual([`${reversing}:443`, "DomainSuffix", reversing, reversing, "节点 B"]);
    expect(row.querySelector("i")).toBeNull();
    // The arrow between the names is the page's own, outside both.
    expect(row.querySelector(".chain")!.textContent).toBe(`${reversing} → 节点 B`);
  });

  it("lists 200 of 250 connections with the more button", () => {
    const { page } = setup();
    page.state.connectionTotals = { upload: 0, download: 0 };
    page.state.connections = Array.from({ length: 250 }, (_, i) => ({ id: `c${i}`, metadata: { host: "h.test", destinationPort: "80" } }));
    const root = shown(new ConnectionsView(page).markup());
    expect(root.querySelectorAll("tr.connection-row")).toHaveLength(200);
    expect(root.querySelector("#connections-more")!.textContent).toBe("显示更多（200/250）");
    expect(root.querySelector("#connections-count")!.textContent).toBe("250");
  });
});
