// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { LifecycleGate } from "../src/gate";
import { createApi, InvokeLayer } from "../src/invoke";
import { Page } from "../src/page";
import { FORM_PENDING_EDIT, RulesView } from "../src/rules_view";
import { FakeBridge, settle } from "./fake_bridge";

const A = { id: "a", enabled: true, rule: "DOMAIN,a.com,DIRECT", note: "" };
const B = { id: "b", enabled: true, rule: "MATCH,DIRECT", note: "兜底" };

function setup(confirmAnswer = true) {
  const bridge = new FakeBridge();
  const page = new Page(createApi(new InvokeLayer(bridge, new LifecycleGate())), {
    render: () => undefined,
    toast: () => undefined,
    theme: () => undefined,
    navigate: () => undefined,
    refreshBusy: () => undefined,
  });
  const confirms: string[] = [];
  const view = new RulesView(page, {
    confirm: async (request) => {
      confirms.push(request.title);
      return confirmAnswer;
    },
    uuid: () => "new-id",
    copy: async () => undefined,
    mac: () => false,
  });
  return { bridge, page, view, confirms };
}

function document(revision: number, rules: unknown[]) {
  return { revision, rules, history: [{ id: "h1", createdAt: "2026-12-01T08:00:00Z", count: 1 }], targets: ["PROXY"], warnings: [], routingMode: "rule" };
}

async function loaded(rules: unknown[] = [A], revision = 3) {
  const context = setup();
  const refresh = context.view.refresh();
  await settle();
  context.bridge.named("get_user_rules")[0]!.resolve(document(revision, rules));
  await refresh;
  return context;
}

describe("rules view", () => {
  it.each([
    ["answered for the draft it was sent for", false, true],
    ["answered after further edits", true, false],
  ])("a validation %s", async (_name, editMeanwhile, taken) => {
    const { bridge, view } = await loaded();
    view.setEnabled("a", false);
    const validating = view.validate();
    await settle();
    const [call] = bridge.named("validate_user_rules");
    expect(call!.args).toEqual({ rules: [{ ...A, enabled: false }] });
    if (editMeanwhile) view.draft.setRules([...view.draft.rules, B]);
    call!.resolve({ valid: true, errors: [], warnings: [], normalizedRules: [{ ...A, enabled: false, note: "规范" }], preview: "rules: []" });
    await validating;
    expect(view.draft.canSave).toBe(taken);
    expect(view.report !== null).toBe(taken);
    expect(view.draft.rules.map((r) => r.note)).toEqual(taken ? ["规范"] : ["", "兜底"]);
  });

  it("parses edited text before validating it", async () => {
    const { bridge, view } = await loaded();
    view.textInput("MATCH,DIRECT");
    const validating = view.validate();
    await settle();
    expect(bridge.named("validate_user_rules")).toHaveLength(0);
    expect(view.operation).toBe("parse");
    bridge.named("parse_user_rules_text")[0]!.resolve([B]);
    await settle();
    const [call] = bridge.named("validate_user_rules");
    expect(call!.args).toEqual({ rules: [B] });
    call!.resolve({ valid: false, errors: ["规则 1 无效"], warnings: [], normalizedRules: [], preview: "" });
    await validating;
    expect(view.message).toBe("请修正校验列出的规则后重试。");
    expect(view.draft.textPending).toBe(false);
    expect(view.draft.canSave).toBe(false);
  });

  it("refuses to validate while the form holds edits", async () => {
    const { bridge, view } = await loaded();
    view.formInput("value", "b.com");
    await view.validate();
    expect(bridge.named("validate_user_rules")).toHaveLength(0);
    expect(view.message).toBe(FORM_PENDING_EDIT);
  });

  it("keeps the draft when a save fails, after re-reading the saved document", async () => {
    const { bridge, view } = await loaded();
    view.draft.setRules([A, B]);
    view.draft.acceptValidation(view.draft.epoch, { valid: true, normalizedRules: [A, B] });
    const saving = view.save();
    await settle();
    expect(bridge.named("save_user_rules")[0]!.args).toEqual({ rules: [A, B], expectedRevision: 3 });
    bridge.named("save_user_rules")[0]!.reject({ code: "STATE_CONFLICT", message: "规则已被其他操作修改" });
    await settle();
    bridge.named("get_user_rules")[1]!.resolve(document(4, [A]));
    await saving;
    expect(view.draft.rules).toEqual([A, B]);
    expect(view.draft.conflict).toBe(true);
    expect(view.message).toMatch(/；当前草稿已保留。$/);
    // A conflict blocks saving: no command goes out.
    await view.save();
    expect(bridge.named("save_user_rules")).toHaveLength(1);
  });

  it("accepts a saved document and reads the effective rules while the kernel runs", async () => {
    const { bridge, page, view } = await loaded();
    page.state.runtime = { state: "running", phase: "running" };
    view.draft.setRules([A, B]);
    view.draft.acceptValidation(view.draft.epoch, { valid: true, normalizedRules: [A, B] });
    const saving = view.save();
    await settle();
    bridge.named("save_user_rules")[0]!.resolve(document(4, [A, B]));
    await saving;
    expect([view.draft.base!.revision, view.draft.dirty]).toEqual([4, false]);
    expect(view.message).toBe("规则已保存并应用；现有连接可能继续使用原路径，新连接按最新规则匹配。");
    await settle();
    expect(bridge.named("get_rules")).toHaveLength(1);
  });

  it("rolls back to a history entry after confirming, and not without", async () => {
    for (const answer of [false, true]) {
      const context = setup(answer);
      const refresh = context.view.refresh();
      await settle();
      context.bridge.named("get_user_rules")[0]!.resolve(document(3, [A]));
      await refresh;
      const rolling = context.view.rollback("h1");
      await settle();
      const calls = context.bridge.named("rollback_user_rules");
      expect(calls).toHaveLength(answer ? 1 : 0);
      if (answer) {
        expect(calls[0]!.args).toEqual({ revisionId: "h1", expectedRevision: 3 });
        calls[0]!.resolve(document(5, [B]));
      }
      await rolling;
      expect(context.confirms).toEqual(["回滚规则版本"]);
      expect(context.view.draft.rules).toEqual(answer ? [B] : [A]);
    }
  });

  it("asks before an import replaces a dirty draft and refuses a file over 1 MB", async () => {
    const { bridge, view, confirms } = await loaded();
    await view.importFile({ size: 1024 * 1024 + 1, text: async () => "" });
    expect(view.message).toBe("规则文件需小于 1 MB");
    view.setEnabled("a", false);
    const importing = view.importFile({ size: 12, text: async () => "MATCH,DIRECT" });
    await settle();
    bridge.named("parse_user_rules_text")[0]!.resolve([B]);
    await importing;
    expect(confirms).toEqual(["替换规则草稿"]);
    expect(view.draft.rules).toEqual([B]);
    expect(view.message).toBe("已导入 1 条规则到草稿，尚未保存。");
  });

  it("pages the effective rules 200 at a time", async () => {
    const { page, view } = await loaded();
    page.state.runtime = { state: "running" };
    page.state.rules = Array.from({ length: 450 }, (_, i) => ({ type: "Domain", payload: `d${i}.com`, proxy: "DIRECT" }));
    view.effectiveLoaded = true;
    view.tab = "effective";
    const region = window.document.createElement("div");
    const rows = () => {
      region.innerHTML = view.markup();
      return [region.querySelectorAll(".effective-table tbody tr").length, region.querySelector("[data-action=rules-more]")?.textContent ?? null];
    };
    expect(rows()).toEqual([200, "显示更多（200/450）"]);
    view.moreEffective();
    expect(rows()).toEqual([400, "显示更多（400/450）"]);
    view.moreEffective();
    expect(rows()).toEqual([450, null]);
    view.searchEffective("D449.COM");
    expect(rows()).toEqual([1, null]);
  });

  it("shows a CIDR rule in the visual editor and a MATCH rule only as advanced", async () => {
    const cidr = { id: "c", enabled: true, rule: "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", note: "" };
    const { view } = await loaded([cidr, B]);
    const region = window.document.createElement("div");
    region.innerHTML = view.markup();
    const cells = [...region.querySelectorAll(".rules-table tbody tr")].map((row) => [
      row.querySelector(".kind")!.textContent,
      row.querySelector("[data-action=rules-edit]")!.textContent,
    ]);
    expect(cells).toEqual([["IP-CIDR", "编辑"], ["高级规则", "高级编辑"]]);
    view.edit("c");
    expect(view.form).toMatchObject({ kind: "IP-CIDR", value: "10.0.0.0/8", target: "DIRECT", noResolve: true });
    view.cancelForm();
    view.edit("b");
    expect(view.tab).toBe("text");
  });
});
