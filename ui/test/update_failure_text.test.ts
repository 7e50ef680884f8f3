// The update panel's failure reads under one punctuation and case rule per language: one kind of
// colon, a colon after every source's name, and a capital after each colon where the language has
// case (the error's prefix and the source's name alike). The source texts are the system's own
// and are left as they are.
import { describe, expect, it } from "vitest";
import { Translator } from "../src/i18n/translator";
import { updateView } from "../src/update_panel";
import { CATALOGS } from "./catalogs";

const FULL_WIDTH = new Set(["ja", "zh-Hant"]);
const CASED = new Set(["en", "de", "fr", "es", "pt-BR", "ru"]);
const LABELS = ["下载中心", "GitHub 加速代理"];
// Failures as the update check and the install word them.
const FAILURES = [
  "应用更新失败: GitHub 发行服务器拒绝连接；下载中心 更新服务器拒绝连接，请稍后重试",
  "应用更新失败: GitHub 加速代理；下载中心 更新清单读取或验证未完成，请稍后重试：Connection refused",
  "应用更新失败: GitHub 发行查询未完成；下载中心 更新清单读取或验证未完成，请稍后重试",
  "应用更新失败: 下载中心 检查更新超时，请稍后重试",
  "应用更新失败: 文件操作失败: 磁盘空间不足：在 /Applications 解压更新包需要约 3 MiB 可用空间；请清理磁盘后重试安装；尚未停止代理",
];

// The text as read: the marks that isolate its parts dropped.
const strip = (text: string) => text.replace(/[\u2066-\u2069]/gu, "");

// Where each colon stands, and the first character after it and its spaces.
function colons(shown: string): { colon: string; next: string }[] {
  return [...shown.matchAll(/([:：])[\s\u00a0\u202f]*(.?)/gu)].map((found) => ({ colon: found[1]!, next: found[2]! }));
}

describe("the update panel's failure", () => {
  const languages = Object.keys(CATALOGS).filter((id) => id !== "zh-Hans");
  for (const id of languages) {
    it(`reads under one rule in ${id}`, () => {
      const t = new Translator(CATALOGS as Record<string, string>);
      t.setActive(id);
      const colon = FULL_WIDTH.has(id) ? "：" : ":";
      for (const failure of FAILURES) {
        const shown = strip(t.translate(updateView({ phase: "failed", stage: "", error: failure } as never).detail ?? ""));
        for (const each of colons(shown)) {
          expect(each.colon, shown).toBe(colon);
          if (CASED.has(id) && /\p{L}/u.test(each.next)) expect(each.next, shown).toBe(each.next.toLocaleUpperCase(id));
        }
        for (const label of LABELS) {
          const name = t.translate(label);
          const at = shown.indexOf(name);
          if (at < 0 || !failure.includes(`${label} 更新`) && !failure.includes(`${label} 检查`)) continue;
          expect(shown.slice(at + name.length).trimStart().charAt(0), shown).toBe(colon);
        }
      }
    });
  }
});
