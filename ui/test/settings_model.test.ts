import { describe, expect, it } from "vitest";
import { applyStartupMode, formatRate, loginLine, startupHelp, startupModeOf, tunRefusal } from "../src/settings_model";
import { updateProgress, updateView } from "../src/update_panel";

const FLAGS = (launchAtLogin: boolean, restoreLastSession: boolean, silentStartup: boolean) => ({
  launchAtLogin,
  restoreLastSession,
  silentStartup,
});

describe("startup modes", () => {
  it.each([
    ["manual", FLAGS(false, true, true)],
    ["manual", FLAGS(false, false, false)],
    ["background", FLAGS(true, true, true)],
    ["window", FLAGS(true, true, false)],
    ["custom", FLAGS(true, false, true)],
    ["custom", FLAGS(true, false, false)],
  ])("reads %s from %o", (mode, flags) => {
    expect(startupModeOf(flags)).toBe(mode);
  });

  it.each([
    // mode, flags before, flags after
    ["manual", FLAGS(true, true, true), FLAGS(false, true, true)],
    ["background", FLAGS(false, false, false), FLAGS(true, true, true)],
    ["window", FLAGS(false, false, true), FLAGS(true, true, false)],
    ["custom", FLAGS(true, false, true), FLAGS(true, false, true)],
  ])("applies %s", (mode, before, after) => {
    const applied = applyStartupMode({ ...before, mixedPort: 7890 }, mode);
    expect(applied).toEqual({ ...after, mixedPort: 7890 });
    // What is applied reads back as the mode chosen.
    expect(startupModeOf(applied)).toBe(mode);
  });

  it("refuses an unknown mode", () => {
    expect(() => applyStartupMode({}, "later")).toThrow("启动模式无效");
  });

  it("tells what an unsaved or kept custom choice will do", () => {
    expect(startupHelp(FLAGS(false, true, false), "background", true).join("")).toMatch(/^待保存：登录后在托盘后台恢复上次运行状态。/);
    expect(startupHelp(FLAGS(true, false, false), "custom", false).join("")).toBe(
      "保留旧版自定义设置；选择其他模式并保存后才会替换。恢复已关闭：打开应用时不会自动启动代理核心。",
    );
    expect(startupHelp(FLAGS(true, true, true), "manual", false).join("")).toMatch(/^未开启登录时启动：重启电脑后，手动打开应用才会恢复上次运行状态。/);
  });

  it("styles the login-item line as an issue when the system and the request disagree", () => {
    expect(loginLine(null).text).toBe("登录项状态尚未读取；核对状态不会修改系统设置。");
    const ok = { state: "registered", registered: true, launchRequested: true, systemAllows: true, desiredRunning: true, message: "正常" };
    expect(loginLine(ok)).toMatchObject({ text: "已登记：正常 记忆的代理状态：已开启，恢复时沿用保存的模式与配置。", issue: false });
    expect(loginLine({ ...ok, registered: false }).issue).toBe(true);
    expect(loginLine({ ...ok, registered: null }).issue).toBe(true);
    expect(loginLine({ ...ok, systemAllows: false }).issue).toBe(true);
    expect(loginLine({ ...ok, state: "needs_repair" }).issue).toBe(true);
  });
});

describe("update panel", () => {
  const info = { available: true, latestVersion: "2.0.0", source: "hk", currentVersion: "1.0.0" };
  it.each([
    ["available", { phase: "available", info }, { download: true, install: null, release: true }],
    ["ready", { phase: "ready", info }, { download: false, install: "安装并更新", release: true }],
    [
      "retryable pre-flight failure",
      { phase: "failed", stage: "preflight", retryInstall: true, error: "磁盘空间不足", info },
      { download: false, install: "重新安装", release: true },
    ],
    [
      "pre-flight failure without retry",
      { phase: "failed", stage: "preflight", retryInstall: false, error: "磁盘空间不足", info },
      { download: true, install: null, release: true },
    ],
    ["downloading", { phase: "downloading", info }, { download: false, install: null, release: false }],
    ["never checked", null, { download: false, install: null, release: false }],
  ])("offers the right actions when %s", (_name, status, offered) => {
    expect(updateView(status)).toMatchObject(offered);
  });

  it("words failures by stage", () => {
    const base = { phase: "failed", error: "签名不符", info };
    expect(updateView({ ...base, stage: "preflight", retryInstall: true })).toMatchObject({
      title: "安装前检查未通过，代理未停止",
      detail: "签名不符 已验证的安装包仍保留；处理上述问题后可重新安装，无需重复下载。",
    });
    expect(updateView({ ...base, stage: "replacing" }).detail).toBe("签名不符 请核对代理与回退状态；恢复资料保留，重新打开应用后再继续。");
    // An error that asks for a later try itself is told once; another gets the advice as its
    // own sentence.
    expect(updateView({ phase: "failed" })).toMatchObject({
      title: "更新暂未完成",
      detail: "更新来源暂不可用，请稍后重试。",
    });
    expect(updateView({ phase: "failed", error: "应用更新失败: GitHub 发行服务器拒绝连接；下载中心 更新服务器拒绝连接，请稍后重试" }).detail).toBe(
      "应用更新失败: GitHub 发行服务器拒绝连接；下载中心 更新服务器拒绝连接，请稍后重试",
    );
    expect(updateView({ phase: "failed", error: "所选发布标签与更新清单版本不一致" }).detail).toBe("所选发布标签与更新清单版本不一致。请稍后重试检查或下载。");
    expect(updateView({ phase: "installing", stage: "odd" }).title).toBe("正在安装更新 · 准备中");
  });

  it("shows progress in MiB with the percent rounded down and the bar clamped", () => {
    const mib = 1024 * 1024;
    expect(updateProgress({ phase: "downloading", downloadedBytes: 1.999 * mib, totalBytes: 4 * mib })).toEqual({
      text: "2.0 / 4.0 MiB · 49%",
      percent: 49.975,
    });
    expect(updateProgress({ phase: "ready", downloadedBytes: 9 * mib, totalBytes: 4 * mib })!.percent).toBe(100);
    expect(updateProgress({ phase: "available" })).toBeNull();
  });
});

describe("traffic meter and TUN helper", () => {
  it.each([
    [undefined, "—"],
    [-1, "—"],
    [0, "0 B/s"],
    [1023, "1023 B/s"],
    [1024, "1.0 KB/s"],
    [99.94 * 1024, "99.9 KB/s"],
    [150 * 1024, "150 KB/s"],
    [1024 ** 2 * 5.25, "5.3 MB/s"],
    [1024 ** 3 * 2, "2.0 GB/s"],
  ])("formats %s as %s", (value, shown) => {
    expect(formatRate(value)).toBe(shown);
  });

  it.each([
    [{ state: "ready" }, null],
    [{ state: "requires_approval", message: "等待批准", supported: true }, { title: "TUN 还需要系统授权", action: "settings" }],
    [{ state: "needs_repair", message: "需要关联", supported: true }, { title: "辅助服务需要重新关联", action: "settings" }],
    [{ state: "invalid_installation", message: "签名不符", supported: true }, { title: "此安装包暂未满足 TUN 要求", action: "diagnostics", description: "签名不符 本次未切换网络模式。" }],
    [{ state: "unreachable", message: "连接失败", supported: true, lastError: "EPIPE" }, { title: "TUN 服务尚未就绪", action: "refresh", details: "EPIPE" }],
    [{ state: "unsupported", message: "不支持", supported: false }, { title: "当前平台尚未支持 TUN", action: "settings" }],
  ])("judges the helper %o before saving into TUN", (status, refusal) => {
    const judged = tunRefusal(status);
    if (refusal === null) expect(judged).toBeNull();
    else expect(judged).toMatchObject(refusal);
  });
});
