import { describe, expect, it } from "vitest";
import {
  applyForm, EDITED_AWAY, emptyForm, filterEffective, formFor, notices, parseVisual, RulesDraft, rulesText, saveHint, SINGLE_ITEMS,
  statusLine, toDocument, writeVisual, type UserRule,
} from "../src/rules_model";

const rule = (id: string, line: string, extra: Partial<UserRule> = {}): UserRule => ({ id, enabled: true, rule: line, note: "", ...extra });

function doc(revision: number, rules: UserRule[], extra: Record<string, unknown> = {}) {
  return toDocument({ revision, rules, history: [], targets: ["PROXY"], warnings: [], routingMode: "rule", ...extra });
}

describe("visual rules", () => {
  it.each([
    ["IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", { kind: "IP-CIDR", value: "10.0.0.0/8", target: "DIRECT", noResolve: true }],
    ["IP-CIDR6, 2001:db8::/32 ,PROXY", { kind: "IP-CIDR6", value: "2001:db8::/32", target: "PROXY", noResolve: false }],
    ["DOMAIN-SUFFIX,example.com,REJECT", { kind: "DOMAIN-SUFFIX", value: "example.com", target: "REJECT", noResolve: false }],
    ["DST-PORT,443,PROXY", { kind: "DST-PORT", value: "443", target: "PROXY", noResolve: false }],
  ])("%s is edited in the visual form", (line, expected) => {
    expect(parseVisual(line)).toEqual(expected);
  });

  it.each([
    "MATCH,DIRECT",
    "DOMAIN,example.com,DIRECT,no-resolve",
    "IP-CIDR,10.0.0.0/8,DIRECT,extra",
    "DOMAIN,,DIRECT",
    "DOMAIN,example.com,",
    "RULE-SET,ads,REJECT",
    "AND,((DOMAIN,a.com),(NETWORK,udp)),REJECT",
  ])("%s is kept as an advanced rule", (line) => {
    expect(parseVisual(line)).toBeNull();
    expect(formFor(rule("r", line))).toBeNull();
  });

  it("writes no-resolve back only for the CIDR kinds", () => {
    expect(writeVisual({ kind: "IP-CIDR", value: "10.0.0.0/8", target: "DIRECT", noResolve: true })).toBe("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve");
    expect(writeVisual({ kind: "DOMAIN", value: "a.com", target: "DIRECT", noResolve: true })).toBe("DOMAIN,a.com,DIRECT");
  });
});

describe("rule text", () => {
  it("puts each rule's metadata line above it and one blank line between rules", () => {
    const text = rulesText([rule("a", "DOMAIN,a.com,DIRECT", { note: "说明" }), rule("b", "MATCH,DIRECT", { enabled: false })]);
    expect(text).toBe(
      '# tarnwick-rule: {"id":"a","enabled":true,"note":"说明"}\nDOMAIN,a.com,DIRECT\n\n# tarnwick-rule: {"id":"b","enabled":false,"note":""}\nMATCH,DIRECT',
    );
  });
});

describe("rule form", () => {
  const rules = [rule("a", "DOMAIN,a.com,DIRECT"), rule("b", "MATCH,DIRECT")];

  it.each([
    ["a value with a comma", { value: "a.com,b.com" }],
    ["a target with a line break", { target: "PROXY\nDIRECT" }],
    ["an empty value", { value: "  " }],
  ])("refuses %s", (_name, change) => {
    expect(applyForm(rules, { ...emptyForm(), value: "x.com", ...change }, () => "new")).toBe(SINGLE_ITEMS);
  });

  it("adds a rule with a new id at the end and updates one in place", () => {
    const added = applyForm(rules, { ...emptyForm(), kind: "IP-CIDR", value: " 10.0.0.0/8 ", target: "DIRECT", noResolve: true }, () => "new");
    expect(added).toEqual([...rules, { id: "new", enabled: true, rule: "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", note: "" }]);
    const form = { ...formFor(rules[0]!)!, target: "PROXY", note: "公司" };
    expect(applyForm(rules, form, () => "unused")).toEqual([{ id: "a", enabled: true, rule: "DOMAIN,a.com,PROXY", note: "公司" }, rules[1]]);
  });

  it("refuses to update a rule changed or removed since the form took it", () => {
    const form = formFor(rules[0]!)!;
    expect(applyForm([rule("a", "DOMAIN,a.com,REJECT"), rules[1]!], form, () => "x")).toBe(EDITED_AWAY);
    expect(applyForm([rules[1]!], form, () => "x")).toBe(EDITED_AWAY);
  });
});

describe("draft", () => {
  const saved = [rule("a", "DOMAIN,a.com,DIRECT")];

  it("can be saved only once the current list has been validated", () => {
    const draft = new RulesDraft();
    draft.accept(doc(3, saved));
    expect([draft.dirty, draft.canSave]).toEqual([false, false]);
    draft.setEnabled("a", false);
    expect([draft.dirty, draft.canSave]).toEqual([true, false]);
    expect(draft.acceptValidation(draft.epoch, { valid: true, normalizedRules: draft.rules })).toBe(true);
    expect(draft.canSave).toBe(true);
    draft.editText(draft.text);
    expect(draft.canSave).toBe(false);
  });

  it("takes the normalised rules of a valid report and ignores a report for an older draft", () => {
    const draft = new RulesDraft();
    draft.accept(doc(1, saved));
    draft.setRules([rule("b", "domain-suffix,b.com,DIRECT")]);
    const epoch = draft.epoch;
    const normalized = [rule("b", "DOMAIN-SUFFIX,b.com,DIRECT")];
    expect(draft.acceptValidation(epoch, { valid: true, normalizedRules: normalized })).toBe(true);
    expect(draft.rules).toEqual(normalized);
    expect(draft.canSave).toBe(true);
    draft.move(0, 1);
    const stale = draft.epoch;
    draft.setEnabled("b", false);
    expect(draft.acceptValidation(stale, { valid: true, normalizedRules: normalized })).toBe(false);
    expect(draft.rules[0]!.enabled).toBe(false);
  });

  it("keeps a dirty draft when a newer document arrives, and then blocks saving as a conflict", () => {
    const draft = new RulesDraft();
    draft.accept(doc(5, saved));
    draft.setRules([...saved, rule("b", "MATCH,DIRECT")]);
    draft.acceptValidation(draft.epoch, { valid: true, normalizedRules: draft.rules });
    draft.sync(doc(6, []));
    expect(draft.rules).toHaveLength(2);
    expect([draft.conflict, draft.canSave]).toEqual([true, false]);
    expect(saveHint(draft, false)).toBe("版本已变化，请保留草稿或撤销后重新编辑");
    expect(notices(draft)).toContain("本地保存版本已由其他操作更新。当前草稿完整保留；请先导出文本，或撤销草稿载入最新版本后再编辑。");
    // An older read changes nothing; undo takes the newest document.
    draft.sync(doc(4, saved));
    expect(draft.latest!.revision).toBe(6);
    draft.revert();
    expect([draft.rules, draft.conflict, draft.dirty]).toEqual([[], false, false]);
  });

  it("takes a newer document as the draft while clean", () => {
    const draft = new RulesDraft();
    draft.accept(doc(1, saved));
    draft.sync(doc(2, [rule("z", "MATCH,DIRECT")]));
    expect(draft.base!.revision).toBe(2);
    expect(draft.rules.map((r) => r.id)).toEqual(["z"]);
  });

  it("describes itself in the status line, the save hint and the notices", () => {
    const draft = new RulesDraft();
    expect(statusLine(draft, null, "")).toBe("尚未加载规则，可点击刷新重试。");
    draft.accept(doc(7, saved, { routingMode: "global", warnings: ["规则 2 未使用"] }));
    expect(statusLine(draft, null, "")).toBe("版本 7 · 1 条规则 · 已与本地保存同步");
    expect(statusLine(draft, "save", "ignored")).toBe("正在保存并应用…");
    expect(notices(draft)).toEqual(["当前为 全局 模式，规则只在 Rule 规则模式参与匹配。", "规则 2 未使用"]);
    expect(saveHint(draft, false)).toBe("当前没有待保存更改");
    expect(saveHint(draft, true)).toBe("先将表单更改加入草稿，或取消编辑");
    draft.remove("a");
    expect(statusLine(draft, null, "")).toBe("版本 7 · 0 条规则 · 有未保存更改");
    expect(saveHint(draft, false)).toBe("更改后需重新校验");
  });
});

describe("effective rules", () => {
  it("filters on the rule's JSON text, whatever the case", () => {
    const rows = [
      { type: "DomainSuffix", payload: "OpenAI.com", proxy: "PROXY" },
      { type: "Match", payload: "", proxy: "DIRECT" },
    ];
    expect(filterEffective(rows, "openai")).toEqual([rows[0]]);
    expect(filterEffective(rows, "match")).toEqual([rows[1]]);
    expect(filterEffective(rows, "  ")).toEqual(rows);
    expect(filterEffective(rows, "nothing")).toEqual([]);
  });
});
