import { describe, expect, it } from "vitest";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { Page } from "../src/page";
import { CONTEXT_CHANGED, RoutingView } from "../src/routing_view";
import { CATALOGS } from "./catalogs";
import { FakeBridge, settle } from "./fake_bridge";

function routeStatus(enabled: boolean, revision = 4) {
  const draft = { tools: ["openai"], customDomains: [] as string[], domains: ["openai.com"], target: "PROXY" };
  return {
    document: { revision, enabled, draft, applied: enabled ? { domains: draft.domains, target: "PROXY" } : { domains: [], target: "" } },
    presets: [{ id: "openai", name: "OpenAI", domains: ["openai.com"], note: "" }],
    targets: ["PROXY"],
    readiness: "ready",
    verification: enabled ? "verified" : "unavailable",
    status: "就绪",
    ingress: { state: "system_proxy", message: "" },
    profileId: "p1",
    profileRevision: "r1",
  };
}

function setup(confirmAnswer = true) {
  const bridge = new FakeBridge();
  const navigated: string[] = [];
  const page = new Page(createApi(new InvokeLayer(bridge, new LifecycleGate())), {
    render: () => undefined,
    toast: () => undefined,
    theme: () => undefined,
    navigate: (view) => navigated.push(view),
    refreshBusy: () => undefined,
  });
  const focused: string[] = [];
  const confirms: string[] = [];
  const view = new RoutingView(page, {
    confirm: async (request) => {
      confirms.push(request.title);
      return confirmAnswer;
    },
    focus: (id) => focused.push(id),
  });
  return { bridge, page, view, focused, confirms, navigated };
}

async function loaded(enabled = false, confirmAnswer = true) {
  const context = setup(confirmAnswer);
  const refresh = context.view.refresh(true);
  await settle();
  context.bridge.named("domain_route_status")[0]!.resolve(routeStatus(enabled));
  await refresh;
  return context;
}

describe("routing view", () => {
  it("enabling with unsaved edits focuses the save button and sends nothing", async () => {
    const { bridge, view, focused, navigated } = await loaded();
    view.custom = "new.example.com";
    const before = bridge.calls.length;
    await view.toggle();
    await settle();
    expect(bridge.calls.slice(before)).toEqual([]);
    expect(focused).toEqual(["route-save"]);
    expect(navigated).toEqual(["routing"]);
    expect(view.message).toBe("编辑尚未保存。请保存草稿，再确认开启路由。");
  });

  it("keeps the route toggle disabled while a proxy action runs", async () => {
    const { bridge, page, view } = await loaded();
    expect(view.topToggle()).not.toMatch(/ disabled/);
    page.flags.add("proxy");
    expect(view.topToggle()).toMatch(/ disabled/);
    const before = bridge.calls.length;
    await view.toggle();
    expect(bridge.calls.length).toBe(before);
  });

  it("enables after a fresh read and a confirmation, with the read's revisions", async () => {
    const { bridge, view, confirms } = await loaded();
    const enabling = view.toggle();
    await settle();
    expect(view.operation).toBe("enable");
    bridge.named("domain_route_status")[1]!.resolve(routeStatus(false, 5));
    await settle();
    expect(confirms).toEqual(["开启域名路由？"]);
    const [apply] = bridge.named("apply_domain_route");
    expect(apply!.args).toEqual({ enabled: true, expectedRevision: 5, profileId: "p1", profileRevision: "r1", confirmed: true });
    apply!.resolve(routeStatus(true, 6));
    await enabling;
    expect([view.enabled, view.operation, view.message]).toEqual([true, null, "已启用 · 规则就绪（系统代理），仅处理进入核心的新连接"]);
  });

  it("does not apply when the confirmation is declined", async () => {
    const { bridge, view } = await loaded(false, false);
    const enabling = view.toggle();
    await settle();
    bridge.named("domain_route_status")[1]!.resolve(routeStatus(false, 5));
    await enabling;
    expect(bridge.named("apply_domain_route")).toEqual([]);
  });

  it("fails when the configuration changes under the operation's read", async () => {
    const { bridge, page, view } = await loaded(true);
    const disabling = view.toggle();
    await settle();
    page.state.activeProfile = { profile: { id: "p2", activeRevisionId: "r9" } };
    bridge.named("domain_route_status")[1]!.resolve(routeStatus(true));
    await disabling;
    expect(bridge.named("apply_domain_route")).toEqual([]);
    expect(view.message).toBe(CONTEXT_CHANGED);
    expect(view.loaded).toBe(false);
  });

  it("refuses an unparsable list before saving and sends the policy with the loaded revision", async () => {
    const { bridge, view } = await loaded();
    view.custom = "a.example.com:443";
    await view.saveDraft();
    expect(bridge.named("save_domain_route")).toEqual([]);
    expect(view.message).toBe("请填域名或 *.子域通配符，不含端口、参数或具体路径；域名规则覆盖所有路径。");
    view.custom = "HTTPS://A.Example.COM/*";
    view.target = "PROXY";
    const saving = view.saveDraft();
    await settle();
    const [save] = bridge.named("save_domain_route");
    expect(save!.args).toEqual({ policy: { tools: ["openai"], customDomains: ["a.example.com"], target: "PROXY" }, expectedRevision: 4 });
    const saved = routeStatus(false, 5);
    saved.document.draft = { ...saved.document.draft, customDomains: ["a.example.com"], domains: ["openai.com", "a.example.com"] };
    save!.resolve(saved);
    await saving;
    expect([view.dirty, view.message]).toEqual([false, "草稿已保存，当前流量未改变。点击开启路由并确认后生效。"]);
  });

  it("says a draft was saved when only its status could not be read, in a sentence the catalogs translate, and reads again", async () => {
    const { bridge, view } = await loaded();
    view.custom = "a.example.com";
    const saving = view.saveDraft();
    await settle();
    const [save] = bridge.named("save_domain_route");
    save!.reject({
      code: "CONFIG_ERROR",
      stage: "config",
      message: "配置处理失败: 用户规则文件无法解析",
      retryable: false,
      userMessage: { title: "路由草稿已保存", description: "路由状态暂时无法读取，请刷新后核对；网络未改变。", action: "refresh", details: "配置处理失败: 用户规则文件无法解析" },
    });
    await saving;
    const said = "路由草稿已保存。路由状态暂时无法读取，请刷新后核对；网络未改变。";
    expect(view.message).toBe(said);
    expect(CATALOGS["zh-Hans"]).toContain(` = ${said}\n`);
    await settle();
    expect(bridge.named("domain_route_status")).toHaveLength(2);
  });

  it("marks a refresh asked for during another as stale and shares it", async () => {
    const { bridge, view } = setup();
    const first = view.refresh(true);
    const second = view.refresh(true);
    expect(second).toBe(first);
    expect(view.stale).toBe(true);
    await settle();
    expect(bridge.named("domain_route_status")).toHaveLength(1);
    bridge.named("domain_route_status")[0]!.resolve(routeStatus(false));
    await first;
    expect([view.loaded, view.stale]).toEqual([true, false]);
  });
  it("reads the legacy attach for a refresh asked for while a quiet one runs", async () => {
    const { bridge, view } = setup();
    const quiet = view.refresh(true);
    const asked = view.refresh(false);
    await settle();
    bridge.named("domain_route_status")[0]!.resolve(routeStatus(false));
    await settle();
    expect(bridge.named("legacy_route_status")).toHaveLength(1);
    bridge.named("legacy_route_status")[0]!.resolve({ enabled: true, codex: { hasBackup: false } });
    await Promise.all([quiet, asked]);
    expect(view.legacyShown).toBe(true);
    // Read once: the quiet refreshes after it leave it alone.
    const next = view.refresh(true);
    await settle();
    bridge.named("domain_route_status")[1]!.resolve(routeStatus(false));
    await next;
    expect(bridge.named("legacy_route_status")).toHaveLength(1);
  });

  it("restores a legacy attach, then switches the old relay off with the restore's revision, and hides the section", async () => {
    const { bridge, view, confirms } = await loaded();
    const warning = "配置已被其他程序修改；Quorvine 不会覆盖冲突字段。请查看备份后恢复。";
    const legacy = (revision: number, enabled: boolean, hasBackup: boolean) => ({
      revision,
      enabled,
      active: 0,
      lastError: hasBackup ? "Codex 接入已被其他程序修改，未覆盖；原始备份仍保留" : null,
      codex: { configRevision: "c1", hasBackup, warning: hasBackup ? warning : null },
    });
    view.legacy = legacy(3, true, true);
    expect(view.legacyShown).toBe(true);
    // The application's texts are marked for the catalogs, not shown as written.
    expect(view.markup()).toContain(`<!--i18n:-->${warning}`);
    expect(view.markup()).toContain("<!--i18n:-->Codex 接入已被其他程序修改，未覆盖；原始备份仍保留");

    const restoring = view.restoreLegacy();
    await settle();
    expect(confirms).toEqual(["恢复旧接入？"]);
    const [codex] = bridge.named("set_codex_route");
    expect(codex!.args).toEqual({ attach: false, expectedConfigRevision: "c1", confirmed: true });
    codex!.resolve(legacy(3, true, false));
    await settle();
    const [relay] = bridge.named("set_local_route_enabled");
    expect(relay!.args).toEqual({ enabled: false, expectedRevision: 3, confirmed: true });
    relay!.resolve(legacy(4, false, false));
    await restoring;
    expect(view.legacyShown).toBe(false);
    expect(view.message).toBe("旧接入已恢复；新域名路由未自动启用。");
  });

  it("keeps an operation's outcome when the refresh asked for before it reads the legacy attach after it", async () => {
    const { bridge, view } = await loaded();
    const attach = (configRevision: string, hasBackup: boolean) => ({ revision: 3, enabled: false, active: 0, codex: { configRevision, hasBackup } });
    // Answers every read still waiting, until the view asks for nothing more.
    const answered = new Set<unknown>();
    const answerReads = async () => {
      for (let round = 0; round < 5; round++) {
        await settle();
        for (const call of bridge.calls.filter((c) => !answered.has(c))) {
          if (call.name === "domain_route_status") call.resolve(routeStatus(false));
          else if (call.name === "legacy_route_status") call.resolve(attach("c2", false));
          else continue;
          answered.add(call);
        }
      }
    };
    view.legacy = attach("c1", true);
    // Asked for, then overtaken by the restore before its read came back.
    const asked = view.refresh(false);
    const restoring = view.restoreLegacy();
    await answerReads();
    await asked;
    bridge.named("set_codex_route")[0]!.resolve(attach("c2", false));
    await restoring;
    // The reads after the operation still fetch the attach, but say nothing of their own.
    await answerReads();
    expect(bridge.named("legacy_route_status")).toHaveLength(1);
    expect(view.message).toBe("旧接入已恢复；新域名路由未自动启用。");
    // A refresh asked for afterwards says it refreshed.
    const again = view.refresh(false);
    await answerReads();
    await again;
    expect(view.message).toBe("状态已刷新，未修改网络设置。");
  });
});
