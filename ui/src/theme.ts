// The page's theme controller: the stored preference, the theme being saved, and a revision that
// lets a refresh which began before a change know it must not undo it. No DOM here.

import { errorText } from "./errors";
import { field, text, type Row } from "./fields";
import type { Page } from "./page";
import { THEME_IDS } from "./settings_model";

export const THEME_SAVE_FAILED = "保存失败，已恢复此前外观，请重试。";

export interface ThemeSnapshot {
  preference: string;
  selected: string;
  resolved: string;
  saving: boolean;
}

export class ThemeController {
  preference = "system";
  pending: string | null = null;
  revision = 0;
  error = "";

  constructor(
    private readonly page: Page,
    private readonly prefersDark: () => boolean,
    // True while the runtime settings form is being saved.
    private readonly settingsSaving: () => boolean,
  ) {}

  snapshot(): ThemeSnapshot {
    const selected = this.pending ?? this.preference;
    const resolved = selected === "system" ? (this.prefersDark() ? "dark" : "light") : selected;
    return { preference: this.preference, selected, resolved, saving: this.pending !== null };
  }

  // Settings read by a refresh that began at `revision`; returns the theme those settings are to
  // carry: their own, or the controller's when the refresh is older than a change.
  sync(theme: unknown, revision: number): string {
    if (this.pending !== null || revision !== this.revision) return this.preference;
    const next = THEME_IDS.includes(text(theme)) ? text(theme) : "system";
    if (next !== this.preference) {
      this.preference = next;
      this.revision += 1;
    }
    this.page.render();
    return next;
  }

  async select(id: string): Promise<void> {
    const page = this.page;
    if (!page.state.settings || this.settingsSaving() || this.pending !== null || id === this.preference) return;
    if (!THEME_IDS.includes(id)) {
      page.toast("无效主题", "error");
      return;
    }
    this.revision += 1;
    this.pending = id;
    this.error = "";
    page.render();
    try {
      const saved = (await page.api.setTheme({ theme: id })) as Row;
      const theme = text(field(saved, "theme"));
      if (!THEME_IDS.includes(theme)) throw new Error("保存主题返回了无效设置");
      page.state.settings = saved;
      this.preference = theme;
    } catch (error) {
      this.error = THEME_SAVE_FAILED;
      page.toast(errorText(error instanceof Error ? error.message : error), "error");
    } finally {
      this.pending = null;
      this.revision += 1;
      page.render();
    }
  }

  // The platform's scheme changed.
  schemeChanged(): void {
    this.error = "";
    this.page.render();
  }

  status(): string {
    if (this.pending !== null) return "正在保存外观…";
    if (this.error) return this.error;
    return this.preference === "system" ? "外观跟随系统" : "外观已自动保存";
  }
}
