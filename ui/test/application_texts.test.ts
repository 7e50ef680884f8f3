// The application's own texts that reach the page (errors, messages, statuses) have an entry in
// every catalog: the Chinese string literals of the application's sources are read here and looked
// up in the source catalog, whose values the page translates by (Part of a sentence built with
// `+` only has to appear in some entry, where the rest is a variable).
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { FluentResource } from "@fluent/bundle";
import { describe, expect, it } from "vitest";
import { CATALOGS } from "./catalogs";

const SOURCES = path.resolve(__dirname, "../../src");
// Every folder of the application's sources, so that a new one is covered too.
const FOLDERS = readdirSync(SOURCES, { withFileTypes: true }).filter((entry) => entry.isDirectory()).map((entry) => entry.name);
// Texts that never reach the page on their own, each group with its reason: the window's own notices,
// the status menu's own failure, and those below.
const NOT_SHOWN: readonly string[] = [
  "macOS 主窗口 WebKit 内容进程已终止",
  "macOS 主窗口页面加载已恢复",
  "菜单栏按钮不可用", "已登记状态项",
  // Words looked for in subscription node names (quota, expiry, notices), never shown.
  "距离下次重置", "下次重置", "套餐到期", "订阅到期", "建议：感到卡顿", "建议:感到卡顿", "官网:", "官网：",
  // Ends of a numbered warning: the page matches the whole warning to its pattern.
  "不是对象", "缺少 type",
  // The end of a helper tool's failure, shown after the tool's name ("{tool}：未在时限内完成").
  "未在时限内完成",
  // Each language's own name: the picker shows it as written.
  "简体中文", "繁體中文", "日本語",
  // Words looked for in a subscription failure to choose its message, never shown.
  "规则资源未就绪", "格式不是", "首次添加", "为空",
  // Starts of a program's resolution message, looked for to tell how it is available.
  "未找到原关联的应用", "应用身份或签名方式已变化", "应用签名已变化", "原安装位置未找到应用", "发现多个相同身份的应用",
  // The TUN helper's stop reasons and pre-check note: written to its own log only.
  "应用请求停止 TUN", "拥有该会话的应用请求停止 TUN", "普通用户 TUN 核心已退出", "检测到 TUN 运行错误", "TUN 配置已在特权运行目录完成预检",
  // Patterns that read traffic multipliers from node names, and the word a name must hold for them.
  "倍", "((?P<n>[+-]?[0-9]+(?:\\.[0-9]+)?)\\s*(?:[x×]|倍(?!率)))", "(倍率\\s*[:=]?\\s*(?P<n>[+-]?[0-9]+(?:\\.[0-9]+)?))",
];
// Calls that write the TUN helper's own log (system log, and the log the application reads back as
// outside text). The application log is shown on the page, in the active language.
const LOG_ONLY = /daemon_log\(|fail_start\(|\bstate\.log\(|push_log\(/;
const HAN = /[\u3400-\u9fff]/;
// Languages written without Han characters: their entries must be translations.
const WITHOUT_HAN = ["en", "ko", "de", "fr", "es", "pt-BR", "ru", "ar"];

interface Literal {
  file: string;
  text: string;
  // Part of a sentence put together with `+`, or a prefix that one is built from.
  part: boolean;
}

function sourceFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(full);
    return /\.(cpp|hpp)$/.test(entry.name) ? [full] : [];
  });
}

// The string literals of one C++ file with Han characters, adjacent literals joined as the
// compiler joins them, `{}` written as the catalogs write a variable; those of a statement that
// writes the application log are left out.
export function chineseLiterals(file: string, code: string): Literal[] {
  const withoutComments = code.replace(/("(?:[^"\\\n]|\\.)*")|\/\/[^\n]*|\/\*[\s\S]*?\*\//g, (_match, literal: string | undefined) => literal ?? " ");
  const found: Literal[] = [];
  // Statements end at a semicolon or brace outside a literal.
  const statements: string[] = [];
  let start = 0;
  for (const token of withoutComments.matchAll(/"(?:[^"\\\n]|\\.)*"|[;{}]/g)) {
    if (token[0].length !== 1) continue;
    statements.push(withoutComments.slice(start, token.index! + 1));
    start = token.index! + 1;
  }
  statements.push(withoutComments.slice(start));
  for (const statement of statements) {
    if (LOG_ONLY.test(statement)) continue;
    const joined = /"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*/g;
    for (const match of statement.matchAll(joined)) {
      const parts = [...match[0].matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((each) => each[1]!);
      let text = parts.join("").replace(/\\n/g, "\n").replace(/\\"/g, '"');
      if (!HAN.test(text)) continue;
      let variable = 0;
      text = text.replace(/\{\}/g, () => `{ $p${++variable} }`);
      const before = statement.slice(0, match.index).trimEnd();
      const after = statement.slice(match.index! + match[0].length).trimStart();
      const part = before.endsWith("+") || after.startsWith("+") || /[：:，（(\s]$/.test(text) || /^[\s。；，]/.test(text);
      found.push({ file, text: text.trim(), part });
    }
  }
  return found;
}

// The source catalog's values as the page matches them: variables as `{ $name }`.
function sourceValues(): string[] {
  const values: string[] = [];
  for (const message of new FluentResource(CATALOGS["zh-Hans"]!).body) {
    const value = message.value;
    if (typeof value === "string") values.push(value);
    else if (value) values.push(value.map((element) => (typeof element === "string" ? element : element.type === "var" ? `{ $${element.name} }` : "")).join(""));
  }
  return values;
}

function entries(language: string): Map<string, string> {
  const byKey = new Map<string, string>();
  for (const line of CATALOGS[language]!.split("\n")) {
    const equals = line.indexOf(" = ");
    if (equals > 0 && !line.startsWith("#")) byKey.set(line.slice(0, equals), line.slice(equals + 3));
  }
  return byKey;
}

describe("the application's texts", () => {
  const literals = FOLDERS.flatMap((folder) => sourceFiles(path.join(SOURCES, folder)).flatMap((file) => chineseLiterals(path.relative(SOURCES, file), readFileSync(file, "utf8"))));
  const values = sourceValues();
  const exact = new Set(values);

  it("are read from the sources", () => {
    const [logged, joined] = chineseLiterals(
      "x.cpp",
      'app_log::record(Info, "应用日志");\ndaemon_log(3, "助手日志");\nstate.log("info", "助手会话日志");\n// "注释"\nreturn fail(fmt::format("第一段{}"\n  "第二段"));\nauto t = "网络服务 " + name + " 未应用";',
    );
    expect(logged).toEqual({ file: "x.cpp", text: "应用日志", part: false });
    expect(joined).toEqual({ file: "x.cpp", text: "第一段{ $p1 }第二段", part: false });
    expect(chineseLiterals("x.cpp", 'auto t = "网络服务 " + name + " 未应用";').map(({ text, part }) => [text, part])).toEqual([
      ["网络服务", true],
      ["未应用", true],
    ]);
  });

  it("have an entry in the source catalog", () => {
    const missing = literals
      .filter(({ text }) => !NOT_SHOWN.includes(text))
      .filter(({ text, part }) => (part ? !values.some((value) => value.includes(text)) : !exact.has(text)))
      .map(({ file, text }) => `${file}: ${text}`);
    expect(missing).toEqual([]);
  });

  it("are translated in every language, not copied", () => {
    const source = entries("zh-Hans");
    const shown = new Set(literals.map(({ text }) => text));
    const keys = [...source].filter(([, value]) => shown.has(value)).map(([key]) => key);
    expect(keys.length).toBeGreaterThan(0);
    for (const language of WITHOUT_HAN) {
      const catalog = entries(language);
      const copied = keys.filter((key) => !catalog.has(key) || HAN.test(catalog.get(key)!));
      expect(copied, language).toEqual([]);
    }
  });
});
