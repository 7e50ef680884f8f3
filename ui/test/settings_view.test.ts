import { afterEach, describe, expect, it, vi } from "vitest";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { Page } from "../src/page";
import { SettingsView, type SettingsValues } from "../src/settings_view";
import { type Call, FakeBridge, settle } from "./fake_bridge";

const STORED = {
  schemaVersion: 3,
  locale: "zh-Hans",
  theme: "light",
  launchAtLogin: false,
  silentStartup: false,
  restoreLastSession: true,
  showGlobalTraffic: true,
  networkMode: "manual",
  mixedPort: 7890,
  controllerPort: 9090,
  updateChannel: "stable",
  autoCheckUpdates: true,
  updateSource: "hk",
  autoDownloadUpdates: true,
  diagnosticsRetentionDays: 3,
  appLogRetentionDays: 3,
};

function setup(stored: Record<string, unknown> = STORED) {
  const bridge = new FakeBridge();
  const api = createApi(new InvokeLayer(bridge, new LifecycleGate()));
  const toasts: [string, string][] = [];
  let view: SettingsView;
  const page = new Page(api, {
    render: () => undefined,
    toast: (text, kind) => toasts.push([text, kind]),
    theme: (theme, revision) => view.theme.sync(theme, revision),
    themeRevision: () => view.theme.revision,
    navigate: () => undefined,
    refreshBusy: () => undefined,
    // As the page wires it: an announced change is read by the update panel.
    updateChanged: () => void view.update.readStatus(),
  });
  view = new SettingsView(page, { confirm: async () => true, prefersDark: () => false, sleep: async () => undefined });
  page.state.settings = { ...stored };
  view.theme.sync(stored["theme"], view.theme.revision);
  return { bridge, page, view, toasts };
}

// Answers the pending calls with these names, in order of arrival.
async function answer(bridge: FakeBridge, answers: Record<string, unknown>): Promise<void> {
  await settle();
  for (const call of [...bridge.calls]) {
    if (!(call.name in answers)) continue;
    bridge.calls.splice(bridge.calls.indexOf(call), 1);
    call.resolve(answers[call.name]);
  }
  await settle();
}

// Answers the base refresh's reads, again whenever they start over, until it has ended.
async function answerBase(bridge: FakeBridge, refresh: Promise<void>, theme: string): Promise<void> {
  let done = false;
  void refresh.then(() => (done = true));
  for (let round = 0; round < 5 && !done; round++) {
    await answer(bridge, {
      app_info: {}, get_settings: { ...STORED, theme }, probe_mihomo: {}, runtime_status: {},
      system_proxy_status: {}, list_profiles: [], list_subscriptions: [], get_active_profile: null,
      get_openai_policy_task: {}, global_traffic_snapshot: {}, get_manual_outbound: {},
    });
  }
  await refresh;
}

const VALUES: SettingsValues = {
  networkMode: "manual",
  mixedPort: 7891,
  controllerPort: 9091,
  startupMode: "manual",
  showGlobalTraffic: false,
  diagnosticsRetentionDays: 7,
  appLogRetentionDays: 30,
};

afterEach(() => {
  vi.useRealTimers();
});

describe("saving the runtime settings", () => {
  it("sends the startup mode as flags with every other key as read", async () => {
    const { bridge, view, page, toasts } = setup();
    const saving = view.submit({ ...VALUES, startupMode: "window" });
    await settle();
    const [call] = bridge.named("update_settings");
    expect(call!.args["settings"]).toEqual({
      ...STORED,
      launchAtLogin: true,
      restoreLastSession: true,
      silentStartup: false,
      mixedPort: 7891,
      controllerPort: 9091,
      showGlobalTraffic: false,
      diagnosticsRetentionDays: 7,
      appLogRetentionDays: 30,
    });
    expect(page.flags.has("settings")).toBe(true);
    const saved = { ...(call!.args["settings"] as object), locale: "zh-Hans" };
    await answer(bridge, { update_settings: saved, get_session_resume_status: {}, get_startup_status: { state: "registered" } });
    await saving;
    expect(page.state.settings).toEqual(saved);
    expect(page.flags.has("settings")).toBe(false);
    expect(toasts).toEqual([["设置已保存", "success"]]);
  });

  it("keeps stored custom flags as they are", async () => {
    const custom = { ...STORED, launchAtLogin: true, restoreLastSession: false, silentStartup: true };
    const { bridge, view } = setup(custom);
    expect(view.markup({ languageEnabled: true, languageBusy: false })).toContain("保留旧版自定义设置");
    void view.submit({ ...VALUES, startupMode: "custom" });
    await settle();
    expect(bridge.named("update_settings")[0]!.args["settings"]).toMatchObject({
      launchAtLogin: true,
      restoreLastSession: false,
      silentStartup: true,
    });
  });
});

describe("saving into TUN", () => {
  it("opens the helper's system settings and saves nothing while the helper awaits approval", async () => {
    const { bridge, view, page } = setup();
    const saving = view.submit({ ...VALUES, networkMode: "tun" });
    await answer(bridge, { tun_helper_status: { state: "requires_approval", supported: true, message: "请在系统设置中允许" } });
    await answer(bridge, { open_tun_helper_settings: null });
    await answer(bridge, { get_session_resume_status: {}, get_startup_status: {} });
    await saving;
    expect(page.network.banner.issue).toMatchObject({
      title: "TUN 还需要系统授权",
      description: "请在系统设置中允许 本次未切换网络模式。",
      action: "settings",
    });
    expect(bridge.calls.map((call) => call.name)).not.toContain("update_settings");
    expect(page.flags.has("settings")).toBe(false);
  });

  it("installs a missing helper once and saves when it comes back ready", async () => {
    const { bridge, view } = setup();
    const saving = view.submit({ ...VALUES, networkMode: "tun" });
    await answer(bridge, { tun_helper_status: { state: "checking" } });
    await answer(bridge, { tun_helper_status: { state: "not_installed", supported: true } });
    await answer(bridge, { install_tun_helper: { state: "ready", supported: true } });
    const names = () => bridge.calls.map((call) => call.name);
    expect(names()).toContain("update_settings");
    expect(bridge.named("install_tun_helper")).toHaveLength(0);
    await answer(bridge, { update_settings: { ...STORED, networkMode: "tun" }, get_session_resume_status: {}, get_startup_status: {} });
    await saving;
  });

  it("asks nothing of the helper when TUN is already stored", async () => {
    const { bridge, view } = setup({ ...STORED, networkMode: "tun" });
    void view.submit({ ...VALUES, networkMode: "tun" });
    await settle();
    expect(bridge.calls.map((call) => call.name)).toEqual(["update_settings"]);
  });
});

describe("theme", () => {
  it("is not undone by a base refresh that began before the click", async () => {
    const { bridge, page, view } = setup();
    const refresh = page.baseRefresh();
    await settle();
    const choosing = view.theme.select("dark");
    expect(view.theme.snapshot()).toMatchObject({ selected: "dark", resolved: "dark", saving: true });
    await answer(bridge, { set_app_theme: { ...STORED, theme: "dark" } });
    await choosing;
    // The refresh's settings were read before the theme was saved (the save makes reads in
    // flight start over; they still carry the old theme here).
    await answerBase(bridge, refresh, "light");
    expect(view.theme.snapshot()).toEqual({ preference: "dark", selected: "dark", resolved: "dark", saving: false });
    expect(page.state.settings!["theme"]).toBe("dark");
    expect(view.themeAttributes()).toMatchObject({ theme: "dark", scheme: "dark", color: "#1e1f22" });
    // A refresh that begins afterwards takes the stored theme again.
    await answerBase(bridge, page.baseRefresh(), "purple");
    expect(view.theme.preference).toBe("purple");
  });

  it("shows the previous theme again when the save fails or returns a bad theme", async () => {
    for (const outcome of [{ reject: { code: "STATE_CONFLICT", message: "配置正在保存或切换，请完成后重试" } }, { resolve: { theme: "Dark" } }]) {
      const { bridge, view, toasts } = setup();
      const choosing = view.theme.select("purple");
      await settle();
      const [call] = bridge.named("set_app_theme");
      if ("reject" in outcome) call!.reject(outcome.reject);
      else call!.resolve(outcome.resolve);
      await choosing;
      expect(view.theme.snapshot()).toMatchObject({ selected: "light", resolved: "light", saving: false });
      expect(view.theme.status()).toBe("保存失败，已恢复此前外观，请重试。");
      expect(toasts[0]![1]).toBe("error");
    }
  });
});

describe("automatic update download", () => {
  it("starts exactly one download per task id", async () => {
    vi.useFakeTimers();
    const { bridge, view } = setup();
    const available = { phase: "available", taskId: "t1", info: { available: true, latestVersion: "2.0.0", source: "hk" } };
    const read = view.update.readStatus();
    await answer(bridge, { app_update_status: available });
    await settle();
    expect(bridge.named("download_app_update").map((call) => call.args)).toEqual([{ versionTag: "2.0.0" }]);
    // A status read while the download runs starts nothing.
    void view.update.readStatus();
    await settle();
    expect(bridge.named("app_update_status")).toHaveLength(0);
    await answer(bridge, { download_app_update: { ...available, phase: "ready" } });
    await read;
    // The same task announced again does not download again; a new task does.
    void view.update.readStatus();
    await answer(bridge, { app_update_status: available });
    expect(bridge.named("download_app_update")).toHaveLength(0);
    void view.update.readStatus();
    await answer(bridge, { app_update_status: { ...available, taskId: "t2" } });
    expect(bridge.named("download_app_update")).toHaveLength(1);
  });

  it.each([
    ["the status read fails too", null, "failed", true],
    ["the application reports the download cancelled", { phase: "cancelled" }, "cancelled", false],
  ])("after a failed download, when %s, shows what is known", async (_name, status, phase, toasted) => {
    const { bridge, view, toasts } = setup({ ...STORED, autoDownloadUpdates: false });
    view.update.status = { phase: "available", info: { available: true, latestVersion: "2.0.0" } };
    const download = view.update.download();
    await settle();
    bridge.named("download_app_update")[0]!.reject({ code: "NETWORK_ERROR", message: "连接中断" });
    await settle();
    const read = bridge.named("app_update_status").at(-1)!;
    if (status) read.resolve(status);
    else read.reject({ code: "IO_ERROR", message: "x" });
    await download;
    expect(view.update.status).toMatchObject({ phase });
    expect(view.update.downloading).toBe(false);
    expect(toasts).toEqual(toasted ? [["NETWORK_ERROR: 连接中断", "error"]] : []);
  });

  it("waits for the setting", async () => {
    const { bridge, view } = setup({ ...STORED, autoDownloadUpdates: false });
    const read = view.update.readStatus();
    await answer(bridge, { app_update_status: { phase: "available", taskId: "t1", info: { available: true, latestVersion: "2.0.0" } } });
    await read;
    expect(bridge.named("download_app_update")).toHaveLength(0);
  });
});

describe("the update status the application announces", () => {
  const checking = { phase: "checking", taskId: "t1" };
  const failed = { phase: "failed", taskId: "t1", error: "更新来源暂不可用" };

  it("shows a failure announced while the read of the check's start is still on its way", async () => {
    const { bridge, page, view } = setup({ ...STORED, autoDownloadUpdates: false });
    page.handleEvent("app-update-changed", null); // the check began
    await settle();
    page.handleEvent("app-update-changed", null); // and failed before that read came back
    // The application answered the first read before the failure, every later one after it.
    await settle();
    for (let answered = 0, read: Call | undefined; (read = bridge.named("app_update_status")[0]); answered++) {
      bridge.calls.splice(bridge.calls.indexOf(read), 1);
      read.resolve(answered === 0 ? checking : failed);
      await settle();
    }
    expect(view.update.status).toMatchObject({ phase: "failed" });
    expect(view.update.view.title).toBe("更新暂未完成");
  });

  it.each([
    ["the older read is answered first", [0, 1]],
    ["the newer read is answered first", [1, 0]],
  ])("keeps the newer of two reads when %s", async (_name, order) => {
    const { page, view } = setup({ ...STORED, autoDownloadUpdates: false });
    // Two reads that went out apart, as two announcements a moment apart send them.
    const answers: ((status: unknown) => void)[] = [];
    page.api.appUpdateStatus = () => new Promise((resolve) => answers.push(resolve));
    const reads = [view.update.readStatus(), view.update.readStatus()];
    for (const index of order) {
      answers[index]!(index === 0 ? checking : failed);
      await settle();
    }
    await Promise.all(reads);
    expect(view.update.status).toMatchObject({ phase: "failed" });
  });
});

describe("update panel and notice", () => {
  const info = { available: true, latestVersion: "2.0.0", source: "hk" };
  const flags = { languageEnabled: true, languageBusy: false };

  it("offers 重新安装 without 下载更新 after a retryable pre-flight failure", () => {
    const { view } = setup();
    view.update.status = { phase: "failed", stage: "preflight", retryInstall: true, error: "磁盘空间不足", info };
    const markup = view.markup(flags);
    expect(markup).toContain('id="update-install"');
    expect(markup).toContain("重新安装");
    expect(markup).not.toContain('id="update-download"');
    expect(markup).toContain("安装前检查未通过，代理未停止");
  });

  it("keeps a dismissed version's notice hidden, but announces a newer one", async () => {
    const { bridge, view } = setup();
    view.update.status = { phase: "available", noticeVersion: "2.0.0", info };
    expect(view.noticeVersion()).toBe("2.0.0");
    view.update.dismiss("2.0.0");
    await settle();
    expect(bridge.named("dismiss_app_update_notice").map((call) => call.args)).toEqual([{ versionTag: "2.0.0" }]);
    bridge.calls[0]!.reject({ code: "IO_ERROR", message: "x" });
    view.update.status = { phase: "available", noticeVersion: "2.0.0", info: { ...info } };
    expect(view.noticeVersion()).toBeNull();
    view.update.status = { phase: "available", noticeVersion: "2.1.0", info: { ...info, latestVersion: "2.1.0" } };
    expect(view.noticeVersion()).toBe("2.1.0");
  });
});

describe("a broken install receipt", () => {
  const broken = { phase: "idle", lastInstall: "应用更新失败: 更新记录超出大小限制" };

  it("is offered for clearing only when the receipt could not be read", () => {
    const { view } = setup();
    view.update.status = broken;
    expect(view.markup({ languageEnabled: true, languageBusy: false })).toContain('data-action="update-reset-receipt"');
    view.update.status = { phase: "idle", lastInstall: "历史安装目标 v0.7.53 的记录：等待重启。" };
    expect(view.markup({ languageEnabled: true, languageBusy: false })).not.toContain("update-reset-receipt");
  });

  it("is cleared once confirmed, and the status read again", async () => {
    const { bridge, view, toasts } = setup();
    view.update.status = broken;
    const clearing = view.update.resetReceipt();
    await settle();
    expect(bridge.named("reset_update_receipt").map((call) => call.args)).toEqual([{ confirmed: true }]);
    await answer(bridge, { reset_update_receipt: null });
    await answer(bridge, { app_update_status: { phase: "idle", lastInstall: null } });
    await clearing;
    expect(view.update.status).toEqual({ phase: "idle", lastInstall: null });
    expect(toasts).toContainEqual(["安装记录已清除", "success"]);
  });
});

describe("a service upgrade record the application cannot act on", () => {
  const blocked = {
    supported: true,
    state: "unreachable",
    message: "辅助服务关联待处理：系统网络设置失败: 服务升级记录格式异常，请在设置中检查辅助服务",
    lastError: "辅助服务关联待处理：系统网络设置失败: 服务升级记录格式异常，请在设置中检查辅助服务",
  };

  it("is offered for clearing only while the helper status tells of it", () => {
    const { page, view } = setup();
    page.state.appInfo = { targetOs: "macos" };
    page.state.tunHelper = blocked;
    expect(view.markup({ languageEnabled: true, languageBusy: false })).toContain('data-action="tun-reset-marker"');
    page.state.tunHelper = { supported: true, state: "requires_approval", message: "x", lastError: "待恢复的服务关联与当前应用位置、身份或版本不一致；请安装原位置的正确版本后重试" };
    expect(view.markup({ languageEnabled: true, languageBusy: false })).toContain('data-action="tun-reset-marker"');
    page.state.tunHelper = { supported: true, state: "unreachable", message: "辅助服务关联待处理：系统网络设置失败: 拒绝", lastError: null };
    expect(view.markup({ languageEnabled: true, languageBusy: false })).not.toContain("tun-reset-marker");
  });

  it("is archived once confirmed, and the helper status read again", async () => {
    const { bridge, page, view, toasts } = setup();
    page.state.appInfo = { targetOs: "macos" };
    page.state.tunHelper = blocked;
    const element = { dataset: { action: "tun-reset-marker" } } as unknown as HTMLElement;
    const clearing = view.act(element);
    await settle();
    expect(bridge.named("reset_service_upgrade_marker").map((call) => call.args)).toEqual([{ confirmed: true }]);
    await answer(bridge, { reset_service_upgrade_marker: null });
    await answer(bridge, { tun_helper_status: { supported: true, state: "not_installed", message: "首次使用 TUN，请安装辅助服务并在系统设置中允许后台运行" } });
    await answerBase(bridge, clearing, "light");
    expect(page.state.tunHelper).toMatchObject({ state: "not_installed" });
    expect(toasts).toContainEqual(["服务升级记录已归档并清除", "success"]);
  });
});
