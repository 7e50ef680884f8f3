import { describe, expect, it } from "vitest";
import { connectionRow, ConnectionsModel, formatSize } from "../src/connections_model";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { Page } from "../src/page";
import { FakeBridge, settle } from "./fake_bridge";

function setup() {
  const bridge = new FakeBridge();
  const toasts: [string, string][] = [];
  const page = new Page(createApi(new InvokeLayer(bridge, new LifecycleGate())), {
    render: () => undefined,
    toast: (text, kind) => toasts.push([text, kind]),
    theme: () => undefined,
    navigate: () => undefined,
    refreshBusy: () => undefined,
  });
  page.state.view = "connections";
  return { bridge, page, toasts, model: new ConnectionsModel(page) };
}

const connection = (id: string) => ({ id, metadata: { host: "example.com", destinationPort: "443", network: "tcp" }, chains: ["DIRECT"], upload: 1, download: 2 });

describe("connections", () => {
  it("stores the list and the totals of a read, and says when none was read yet", async () => {
    const { bridge, page, model } = setup();
    expect(model.shown().empty).toBe("启动后加载连接");
    void page.refreshConnections(true);
    await settle();
    bridge.named("get_connections")[0]!.resolve({ uploadTotal: 1536, downloadTotal: 3 * 1024 ** 3, connections: null });
    await settle();
    expect(model.shown().empty).toBe("暂无活动连接");
    expect(model.totals()).toEqual({ upload: "1.5 KiB", download: "3.0 GiB", count: 0 });
  });

  it("shows 200 of 250 connections with the more button, then all", () => {
    const { page, model } = setup();
    page.state.connections = Array.from({ length: 250 }, (_, i) => connection(`c${i}`));
    expect(model.shown().rows).toHaveLength(200);
    expect(model.shown().more).toBe("显示更多（200/250）");
    model.showMore();
    expect(model.shown()).toMatchObject({ more: "", count: 250 });
    expect(model.shown().rows).toHaveLength(250);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [5 * 1024 ** 2 + 512 * 1024, "5.5 MiB"],
    [2048 * 1024 ** 3, "2048.0 GiB"],
    [null, "0 B"],
  ])("size %s reads %s", (bytes, expected) => {
    expect(formatSize(bytes)).toBe(expected);
  });

  it.each([
    [{ metadata: { host: "a.test", destinationIP: "1.2.3.4", destinationPort: "80", network: "tcp" }, chains: ["节点", "PROXY"] }, "a.test:80", "tcp", "节点 → PROXY"],
    [{ metadata: { host: "", destinationIP: "1.2.3.4", destinationPort: 53, type: "HTTP" }, chains: [] }, "1.2.3.4:53", "HTTP", "—"],
    [{ metadata: {} }, "—", "", "—"],
  ])("row of %j", (record, target, network, chain) => {
    expect(connectionRow({ id: "x", ...record })).toMatchObject({ target, network, chain, upload: "↑ 0 B", download: "↓ 0 B" });
  });

  it("closes a listed connection once, toasts and refreshes; a failure is an error toast", async () => {
    const { bridge, page, model, toasts } = setup();
    page.state.connections = [connection("c1")];
    const closing = model.close("c1");
    void model.close("c1");
    void model.close("unlisted");
    await settle();
    expect(model.closing.has("c1")).toBe(true);
    expect(bridge.named("close_connection").map((call) => call.args)).toEqual([{ connectionId: "c1" }]);
    bridge.named("close_connection")[0]!.resolve(null);
    await settle();
    expect(toasts).toEqual([["连接已关闭", "success"]]);
    expect(model.closing.size).toBe(0);
    bridge.named("get_connections")[0]!.resolve({ uploadTotal: 0, downloadTotal: 0, connections: [] });
    await closing;
    expect(page.state.connections).toEqual([]);

    page.state.connections = [connection("c2")];
    const failing = model.close("c2");
    await settle();
    bridge.named("close_connection")[1]!.reject({ code: "CORE_ERROR", message: "连接不存在" });
    await settle();
    bridge.named("get_connections")[1]!.resolve({ connections: [] });
    await failing;
    expect(toasts[1]).toEqual(["CORE_ERROR: 连接不存在", "error"]);
  });
});
