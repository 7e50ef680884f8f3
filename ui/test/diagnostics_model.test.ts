import { describe, expect, it } from "vitest";
import { CONTEXT_CHANGED, Diagnosis, KERNEL_STOPPED, LEFT_VIEW, RUNTIME_UNREAD } from "../src/diagnostics_model";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { Page } from "../src/page";
import { FakeBridge, settle } from "./fake_bridge";

function setup() {
  const bridge = new FakeBridge();
  const page = new Page(createApi(new InvokeLayer(bridge, new LifecycleGate())), {
    render: () => undefined,
    toast: () => undefined,
    theme: () => undefined,
    navigate: () => undefined,
    refreshBusy: () => undefined,
  });
  page.state.view = "diagnostics";
  page.state.settings = { networkMode: "system_proxy", mixedPort: 7890, controllerPort: 9090 };
  const diagnosis = new Diagnosis(page, { generation: () => 0 });
  // Answers the next unanswered call of a command.
  const answer = async (name: string, value: unknown, fail = false) => {
    await settle();
    const call = bridge.calls.find((entry) => entry.name === name && !(entry as { done?: boolean }).done);
    if (!call) throw new Error(`no call of ${name}`);
    (call as { done?: boolean }).done = true;
    if (fail) call.reject(value);
    else call.resolve(value);
    await settle();
  };
  return { bridge, page, diagnosis, answer };
}

const summary = (d: Diagnosis) => d.rows.map((row) => [row.id, row.status, row.detail]);

describe("diagnosis", () => {
  it("with the kernel stopped judges the first four steps and skips the last four without commands", async () => {
    const { bridge, diagnosis, answer } = setup();
    diagnosis.start();
    expect(diagnosis.status()).toBe("正在检测：Mihomo sidecar · 已完成 0/8 项");
    expect(diagnosis.rows[0]).toMatchObject({ status: "running", detail: "检测中…" });
    await answer("probe_mihomo", { available: true, version: "v1.19.0", message: "已找到 Mihomo 内核" });
    await answer("runtime_status", { state: "stopped", message: "" });
    await answer("get_active_profile", { profile: { displayName: "我的订阅" } });
    await answer("system_proxy_status", { active: false });
    expect(summary(diagnosis)).toEqual([
      ["binary", "pass", "v1.19.0"],
      ["runtime", "warn", "未运行"],
      ["profile", "pass", "我的订阅"],
      ["system_proxy", "warn", "未接管系统代理"],
      ["api", "skipped", KERNEL_STOPPED],
      ["local_proxy", "skipped", KERNEL_STOPPED],
      ["controller", "skipped", KERNEL_STOPPED],
      ["http_proxy", "skipped", KERNEL_STOPPED],
    ]);
    expect(bridge.named("get_proxies")).toHaveLength(0);
    expect(bridge.named("run_connectivity_diagnostic_step")).toHaveLength(0);
    expect(diagnosis.phase).toBe("completed");
    expect(diagnosis.status()).toBe("诊断完成 · 通过 2 · 注意 2 · 未通过 0 · 跳过 4");
    expect(diagnosis.button().label).toBe("重新诊断");
  });

  it("runs every step with the kernel running: stage mismatch, latency, thrown checks", async () => {
    const { bridge, page, diagnosis, answer } = setup();
    page.state.settings = { networkMode: "tun" };
    diagnosis.start();
    await answer("probe_mihomo", { available: false, message: "" });
    await answer("runtime_status", { state: "running", message: "运行中" });
    await answer("get_active_profile", null);
    await answer("system_proxy_status", { active: false });
    await answer("get_proxies", null, true);
    await answer("run_connectivity_diagnostic_step", { stage: "local_proxy", success: true, latencyMs: 3, detail: "端口可连接" });
    await answer("run_connectivity_diagnostic_step", { stage: "local_proxy", success: true, latencyMs: 1, detail: "x" });
    await answer("run_connectivity_diagnostic_step", { code: "IO_ERROR", message: "读取失败" }, true);
    expect(bridge.named("run_connectivity_diagnostic_step").map((call) => call.args)).toEqual([
      { stage: "local_proxy" }, { stage: "controller" }, { stage: "http_proxy" },
    ]);
    expect(summary(diagnosis)).toEqual([
      ["binary", "fail", "未找到"],
      ["runtime", "pass", "运行中"],
      ["profile", "fail", "未激活配置"],
      ["system_proxy", "skipped", "当前模式不要求接管系统代理。"],
      ["api", "fail", "控制接口请求失败"],
      ["local_proxy", "pass", "端口可连接 · 3 ms"],
      ["controller", "fail", "诊断步骤不匹配，请重新诊断。"],
      ["http_proxy", "fail", "IO_ERROR: 读取失败"],
    ]);
  });

  it("skips the last four with the read failure text when the runtime cannot be read", async () => {
    const { diagnosis, answer } = setup();
    diagnosis.start();
    await answer("probe_mihomo", { available: true, version: "", message: "已找到 Mihomo 内核" });
    await answer("runtime_status", "读取超时", true);
    await answer("get_active_profile", null);
    await answer("system_proxy_status", { active: true });
    expect(summary(diagnosis).slice(0, 5)).toEqual([
      ["binary", "pass", "已找到 Mihomo 内核"],
      ["runtime", "fail", "读取超时"],
      ["profile", "fail", "未激活配置"],
      ["system_proxy", "pass", "已保存快照并接管"],
      ["api", "skipped", RUNTIME_UNREAD],
    ]);
  });

  it("leaving mid-run marks the running step skipped and ignores its late answer", async () => {
    const { bridge, diagnosis, answer } = setup();
    diagnosis.start();
    await answer("probe_mihomo", { available: true, version: "v1" });
    diagnosis.interrupt(LEFT_VIEW);
    expect(diagnosis.rows[1]).toMatchObject({ id: "runtime", status: "skipped", detail: "本项结果未采用，请重新诊断。" });
    expect(diagnosis.status()).toBe("已离开诊断页面，本次诊断已中断。");
    expect(diagnosis.button()).toEqual({ label: "正在结束…", busy: true });
    // Coming back while it winds down starts a new run once the old one has ended.
    diagnosis.start();
    await answer("runtime_status", { state: "running" });
    expect(diagnosis.rows.map((row) => row.id)).toEqual(["binary"]);
    expect(diagnosis.phase).toBe("running");
    await settle();
    expect(bridge.named("get_active_profile")).toHaveLength(0);
    expect(bridge.named("probe_mihomo")).toHaveLength(2);
  });

  it("does not start outside the view, while paused or twice at once", async () => {
    const { bridge, page, diagnosis } = setup();
    page.state.view = "logs";
    diagnosis.start();
    page.state.view = "diagnostics";
    page.paused = () => true;
    diagnosis.start();
    page.paused = () => false;
    diagnosis.start();
    diagnosis.start();
    await settle();
    expect(bridge.named("probe_mihomo")).toHaveLength(1);
  });

  it("a changed context interrupts the run", async () => {
    const { page, diagnosis, answer } = setup();
    diagnosis.start();
    await settle();
    page.state.settings = { ...page.state.settings, mixedPort: 7891 };
    await answer("probe_mihomo", { available: true, version: "v1" });
    expect(diagnosis.phase).toBe("interrupted");
    expect(diagnosis.status()).toBe(CONTEXT_CHANGED);
    expect(diagnosis.rows).toEqual([{ id: "binary", label: "Mihomo sidecar", status: "skipped", detail: "本项结果未采用，请重新诊断。" }]);
  });
});
