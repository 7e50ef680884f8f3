// Clicks, changes and typing in the AI proxy view, the manual view and the node-details modal.

import { errorText } from "./errors";
import { field } from "./fields";
import type { ManualView } from "./manual_view";
import type { NodeActions } from "./node_actions";
import type { NodeDetails } from "./node_details";
import { AI_GROUP, type MemberSort } from "./node_model";
import type { Page } from "./page";
import type { ProxiesView } from "./proxies_view";

export interface NodeParts {
  page: Page;
  nodes: NodeActions;
  manual: ManualView;
  proxies: ProxiesView;
  details: NodeDetails;
  confirm(request: { title: string; message: string; confirmLabel?: string }): Promise<boolean>;
}

export const NODE_ACTION_PREFIXES = ["node-", "manual-", "ai-", "cost-", "details-"];
export const NODE_CHANGE_ACTIONS = ["manual-profile", "ai-draft"];

export async function nodeAct(parts: NodeParts, element: HTMLElement): Promise<void> {
  const { page, nodes, manual, proxies, details } = parts;
  const data = element.dataset;
  const group = data.group ?? "";
  switch (data.action) {
    case "node-mode":
      return nodes.switchMode(data.mode === "ai" ? "ai" : "manual");
    case "node-choose":
      return nodes.applyChoice(group, data.node ?? "");
    case "node-clear":
      return nodes.applyChoice(group, null);
    case "node-test":
      return nodes.singleTest(data.node ?? "");
    case "node-batch":
      await nodes.startBatch();
      return;
    case "node-batch-cancel":
      return nodes.cancelTest("manual");
    case "node-details":
      return details.open(group);
    case "manual-refresh":
      manual.refreshing = true;
      page.render();
      try {
        await nodes.refreshManual();
      } finally {
        manual.refreshing = false;
        page.render();
      }
      return;
    case "manual-toggle":
      if (element.getAttribute("aria-expanded") === "true") manual.open.delete(group);
      else manual.open.add(group);
      manual.touched = true;
      page.render();
      return;
    case "manual-more":
      manual.showMore(group);
      page.render();
      return;
    case "manual-profile":
      return chooseProfile(parts, (element as HTMLSelectElement).value);
    case "ai-draft":
      nodes.setDraft((element as HTMLSelectElement).value);
      page.render();
      return;
    case "ai-apply": {
      const select = element.ownerDocument.getElementById("ai-node-select") as HTMLSelectElement | null;
      if (select?.value) return nodes.applyChoice(AI_GROUP, select.value);
      return;
    }
    case "ai-pick-other": {
      const select = element.ownerDocument.getElementById("ai-node-select") as HTMLSelectElement | null;
      select?.focus();
      select?.showPicker?.();
      return;
    }
    case "ai-generate":
      return nodes.generate();
    case "ai-stop":
      return nodes.stopGeneration();
    case "ai-health":
      await nodes.startHealthCheck();
      return;
    case "ai-health-cancel":
      return nodes.cancelTest("ai");
    case "ai-disable":
      return nodes.disablePolicy();
    case "cost-toggle":
      proxies.costOpen = !proxies.costOpen;
      page.render();
      if (proxies.costOpen) return nodes.loadCosts();
      return;
    case "cost-reload":
      return nodes.loadCosts(true);
    case "cost-save":
      return nodes.saveCosts(proxies.costFormValues());
    case "details-close":
      details.close();
      return;
    case "details-retest":
      return details.retest();
    case "details-switch":
      // The manual view shows the group it was asked for opened.
      if (details.group !== AI_GROUP) manual.open.add(details.group);
      details.switchNode();
      return;
    default:
      return;
  }
}

async function chooseProfile(parts: NodeParts, profileId: string): Promise<void> {
  const { page } = parts;
  if (!profileId || profileId === field(parts.nodes.profile(), "id")) return;
  const ok = await parts.confirm({ title: "选用配置？", message: "将加载此配置的订阅策略组和分流规则，不自动开启系统代理或 TUN。", confirmLabel: "选用配置" });
  if (!ok) {
    page.render();
    return;
  }
  page.flags.add("profile");
  try {
    await page.api.activateProfile({ profileId });
    page.toast("配置已选用", "success");
  } catch (error) {
    page.toast(errorText(error), "error");
  } finally {
    page.flags.delete("profile");
    page.bumpGeneration();
  }
  await page.baseRefresh().catch(() => undefined);
}

// Typing in the node views' fields; true when the element was one of theirs.
export function nodeInput(parts: NodeParts, target: HTMLInputElement | HTMLSelectElement): boolean {
  const { page, nodes, manual, proxies } = parts;
  switch (target.id) {
    case "manual-search":
      manual.search = target.value;
      break;
    case "manual-sort":
      manual.sort = target.value as MemberSort;
      break;
    case "cost-search":
      proxies.costSearch = target.value;
      break;
    case "cost-mode":
      proxies.costMode = target.value === "value" ? "value" : "quality";
      nodes.costEdited();
      break;
    case "cost-max":
      proxies.costMax = target.value;
      nodes.costEdited();
      break;
    case "cost-allow-unknown":
      proxies.costAllowUnknown = (target as HTMLInputElement).checked;
      nodes.costEdited();
      break;
    default:
      if (!target.classList.contains("cost-multiplier")) return false;
      proxies.costEdits.set(target.dataset.node ?? "", target.value);
      nodes.costEdited();
  }
  page.render();
  return true;
}
