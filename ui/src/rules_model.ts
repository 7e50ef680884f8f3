// The user-rules draft without the DOM: rule records, the visual rule form, the rule text format
// shared with the application's parser, and the draft with its epoch and validated fingerprint.

import { field, text, type Row } from "./fields";

export interface UserRule {
  id: string;
  enabled: boolean;
  rule: string;
  note: string;
}

export interface UserRulesDocument {
  revision: number;
  rules: UserRule[];
  warnings: string[];
  routingMode: string | null;
  targets: string[];
  history: { id: string; createdAt: string; count: number }[];
}

export const VISUAL_KINDS = [
  "DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR", "IP-CIDR6", "PROCESS-NAME", "PROCESS-PATH", "NETWORK", "DST-PORT",
] as const;

const CIDR_KINDS = new Set(["IP-CIDR", "IP-CIDR6"]);

export function isCidrKind(kind: string): boolean {
  return CIDR_KINDS.has(kind);
}

export interface VisualRule {
  kind: string;
  value: string;
  target: string;
  noResolve: boolean;
}

// A rule line the form can edit, or null for one kept as an advanced rule.
export function parseVisual(line: string): VisualRule | null {
  const items = line.split(",").map((item) => item.trim());
  const [kind = "", value = "", target = ""] = items;
  if (!(VISUAL_KINDS as readonly string[]).includes(kind) || !value || !target) return null;
  if (items.length === 3) return { kind, value, target, noResolve: false };
  if (items.length === 4 && isCidrKind(kind) && items[3] === "no-resolve") return { kind, value, target, noResolve: true };
  return null;
}

export function writeVisual(rule: VisualRule): string {
  return `${rule.kind},${rule.value},${rule.target}${isCidrKind(rule.kind) && rule.noResolve ? ",no-resolve" : ""}`;
}

export const METADATA_MARKER = "# tarnwick-rule: ";

// The draft as text: each rule's metadata line, then its rule line; rules apart by one blank line.
export function rulesText(rules: readonly UserRule[]): string {
  return rules
    .map((rule) => `${METADATA_MARKER}${JSON.stringify({ id: rule.id, enabled: rule.enabled, note: rule.note })}\n${rule.rule}`)
    .join("\n\n");
}

export function toRule(value: unknown): UserRule {
  return {
    id: text(field(value, "id")),
    enabled: field(value, "enabled") !== false,
    rule: text(field(value, "rule")),
    note: text(field(value, "note")),
  };
}

export function toRules(value: unknown): UserRule[] {
  return Array.isArray(value) ? value.map(toRule) : [];
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.map((entry) => String(entry)) : [];
}

export function toDocument(value: unknown): UserRulesDocument {
  const revision = Number(field(value, "revision"));
  const history = Array.isArray(field(value, "history")) ? (field(value, "history") as unknown[]) : [];
  const mode = field(value, "routingMode");
  return {
    revision: Number.isSafeInteger(revision) && revision >= 0 ? revision : 0,
    rules: toRules(field(value, "rules")),
    warnings: texts(field(value, "warnings")),
    routingMode: typeof mode === "string" ? mode : null,
    targets: texts(field(value, "targets")),
    history: history.map((row) => ({
      id: text(field(row, "id")),
      createdAt: text(field(row, "createdAt")),
      count: Number(field(row, "count")) || 0,
    })),
  };
}

// The rules list as it is compared and validated: only the four fields, in their order.
export function fingerprint(rules: readonly UserRule[]): string {
  return JSON.stringify(rules.map((rule) => ({ id: rule.id, enabled: rule.enabled, rule: rule.rule, note: rule.note })));
}

export class RulesDraft {
  base: UserRulesDocument | null = null;
  latest: UserRulesDocument | null = null;
  rules: UserRule[] = [];
  text = "";
  textPending = false;
  epoch = 0;
  validated: string | null = null;

  get dirty(): boolean {
    return this.textPending || fingerprint(this.rules) !== fingerprint(this.base?.rules ?? []);
  }

  get conflict(): boolean {
    return !!this.base && !!this.latest && this.base.revision !== this.latest.revision;
  }

  get canSave(): boolean {
    return !!this.base && this.dirty && !this.conflict && !this.textPending && this.validated === fingerprint(this.rules);
  }

  // Every change of the draft list raises the epoch, so that answers to older drafts are ignored.
  setRules(rules: readonly UserRule[]): void {
    this.rules = rules.map((rule) => ({ ...rule }));
    this.text = rulesText(this.rules);
    this.textPending = false;
    this.epoch += 1;
  }

  editText(value: string): void {
    this.text = value;
    this.textPending = true;
    this.epoch += 1;
  }

  // A document that becomes both the base and the draft (first load, save, rollback).
  accept(document: UserRulesDocument): void {
    this.base = document;
    this.latest = document;
    this.setRules(document.rules);
  }

  // A fresh read: kept as the newest unless older; taken as the draft only by a clean draft.
  sync(document: UserRulesDocument): void {
    if (this.latest && document.revision < this.latest.revision) return;
    if (!this.base || !this.dirty) {
      this.accept(document);
      return;
    }
    this.latest = document;
  }

  // The newest read only (while the form holds unsaved edits).
  observe(document: UserRulesDocument): void {
    if (this.latest && document.revision < this.latest.revision) return;
    this.latest = document;
  }

  // "撤销草稿": the draft becomes the newest saved document.
  revert(): void {
    if (this.latest) this.accept(this.latest);
  }

  // A validation's normalised rules, taken only while the draft is the one that was sent.
  acceptValidation(epoch: number, report: Row): boolean {
    if (epoch !== this.epoch) return false;
    if (report["valid"] === true) {
      const normalized = toRules(report["normalizedRules"]);
      if (fingerprint(normalized) !== fingerprint(this.rules)) this.setRules(normalized);
      this.validated = fingerprint(this.rules);
    }
    return true;
  }

  move(index: number, step: -1 | 1): void {
    const next = index + step;
    if (index < 0 || next < 0 || next >= this.rules.length) return;
    const rules = [...this.rules];
    [rules[index], rules[next]] = [rules[next]!, rules[index]!];
    this.setRules(rules);
  }

  setEnabled(id: string, enabled: boolean): void {
    this.setRules(this.rules.map((rule) => (rule.id === id ? { ...rule, enabled } : rule)));
  }

  remove(id: string): void {
    this.setRules(this.rules.filter((rule) => rule.id !== id));
  }
}

// The rule form (添加规则 / 编辑规则).
export interface RuleForm {
  kind: string;
  value: string;
  target: string;
  note: string;
  enabled: boolean;
  noResolve: boolean;
  // The rule being edited, as it was when the form took it.
  editing: UserRule | null;
}

export function emptyForm(): RuleForm {
  return { kind: "DOMAIN-SUFFIX", value: "", target: "DIRECT", note: "", enabled: true, noResolve: false, editing: null };
}

export function formFor(rule: UserRule): RuleForm | null {
  const visual = parseVisual(rule.rule);
  if (!visual) return null;
  return { ...visual, note: rule.note, enabled: rule.enabled, editing: { ...rule } };
}

export const SINGLE_ITEMS = "匹配内容和策略需填写为单项；复杂规则请使用高级文本。";
export const EDITED_AWAY = "编辑中的规则已变化，请重新选择。";
export const NOTE_LIMIT = 500;

// The draft after adding or updating the form's rule, or the reason it is refused.
export function applyForm(rules: readonly UserRule[], form: RuleForm, newId: () => string): UserRule[] | string {
  const value = form.value.trim();
  const target = form.target.trim();
  const single = (item: string) => item !== "" && !/[,\r\n]/.test(item);
  if (!single(value) || !single(target) || !(VISUAL_KINDS as readonly string[]).includes(form.kind)) return SINGLE_ITEMS;
  const note = form.note.slice(0, NOTE_LIMIT);
  const line = writeVisual({ kind: form.kind, value, target, noResolve: form.noResolve });
  if (form.editing) {
    const index = rules.findIndex((rule) => rule.id === form.editing!.id);
    if (index < 0 || fingerprint([rules[index]!]) !== fingerprint([form.editing])) return EDITED_AWAY;
    const next = [...rules];
    next[index] = { id: form.editing.id, enabled: form.enabled, rule: line, note };
    return next;
  }
  return [...rules, { id: newId(), enabled: form.enabled, rule: line, note }];
}

export type RulesOperation = "refresh" | "validate" | "save" | "rollback" | "parse" | "import" | "undo" | "delete" | "copy";

const OPERATION_TEXT: Record<RulesOperation, string> = {
  refresh: "正在读取规则状态…",
  validate: "正在校验草稿…",
  save: "正在保存并应用…",
  rollback: "正在回滚规则…",
  parse: "正在解析规则文本…",
  import: "正在导入规则文本…",
  undo: "等待确认撤销…",
  delete: "等待确认删除…",
  copy: "正在复制规则文本…",
};

export function statusLine(draft: RulesDraft, operation: RulesOperation | null, message: string): string {
  if (operation) return OPERATION_TEXT[operation];
  if (message) return message;
  if (!draft.base) return "尚未加载规则，可点击刷新重试。";
  return `版本 ${draft.base.revision} · ${draft.rules.length} 条规则 · ${draft.dirty ? "有未保存更改" : "已与本地保存同步"}`;
}

export function failureMessage(error: string): string {
  return `${error}；当前草稿已保留。`;
}

const MODE_NOTICES: Record<string, string> = {
  global: "当前为 全局 模式，规则只在 Rule 规则模式参与匹配。",
  direct: "当前为 直连 模式，规则只在 Rule 规则模式参与匹配。",
};

export const CONFLICT_NOTICE =
  "本地保存版本已由其他操作更新。当前草稿完整保留；请先导出文本，或撤销草稿载入最新版本后再编辑。";

export function notices(draft: RulesDraft): string[] {
  const document = draft.latest ?? draft.base;
  if (!document) return [];
  const out: string[] = [];
  const mode = document.routingMode;
  if (mode && mode !== "rule") out.push(MODE_NOTICES[mode] ?? `当前为 ${mode} 模式，规则只在 Rule 规则模式参与匹配。`);
  if (draft.conflict) out.push(CONFLICT_NOTICE);
  return [...out, ...document.warnings];
}

export function saveHint(draft: RulesDraft, formEdited: boolean): string {
  if (formEdited) return "先将表单更改加入草稿，或取消编辑";
  if (draft.conflict) return "版本已变化，请保留草稿或撤销后重新编辑";
  if (draft.canSave) return "校验已通过，等待应用";
  if (draft.dirty) return "更改后需重新校验";
  return "当前没有待保存更改";
}

// The effective rules (the kernel's own list), filtered and paged.
export const EFFECTIVE_PAGE = 200;

export function effectiveRows(answer: unknown): Row[] {
  const rules = Array.isArray(answer) ? answer : field(answer, "rules");
  return Array.isArray(rules) ? rules.filter((rule): rule is Row => !!rule && typeof rule === "object") : [];
}

export function filterEffective(rows: readonly Row[], query: string): Row[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return [...rows];
  return rows.filter((row) => JSON.stringify(row).toLowerCase().includes(needle));
}

export const IMPORT_LIMIT = 1024 * 1024;
export const IMPORT_TOO_LARGE = "规则文件需小于 1 MB";

export function importTooLarge(size: number): boolean {
  return size > IMPORT_LIMIT;
}
