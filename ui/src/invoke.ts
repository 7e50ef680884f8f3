// Every command of the page passes through here: the lifecycle gate first, then either the read
// coalescer (reads) or the mutation path, which makes reads in flight start over.

import type { Bridge } from "./bridge";
import { ReadCoalescer } from "./coalescer";
import { GENERATION_MOVED, LifecycleGate } from "./gate";

// The language read among them: the page's first call, whose answer must not make the base reads
// sent right after it start over.
export const COALESCED_READS: ReadonlySet<string> = new Set([
  "app_locale", "proxy_control_status", "run_connectivity_diagnostic_step", "read_subscription_edit",
  "domain_route_status", "node_test_status", "get_manual_outbound", "connection_feedback",
  "legacy_route_status", "local_route_status", "app_info", "app_update_status", "get_settings",
  "global_traffic_snapshot", "list_profiles", "list_subscriptions", "get_profile_details",
  "get_active_profile", "probe_mihomo", "runtime_status", "get_session_resume_status",
  "get_startup_status", "system_proxy_status", "tun_helper_status", "get_proxies", "get_rules",
  "get_connections", "get_openai_policy_task", "get_current_node_details", "application_logs",
  "runtime_logs", "get_user_rules", "get_openai_costs",
]);

export type Args = Record<string, unknown>;

export class InvokeLayer {
  readonly coalescer: ReadCoalescer;

  constructor(
    private readonly bridge: Pick<Bridge, "invoke">,
    readonly gate: LifecycleGate,
    coalescer = new ReadCoalescer(),
  ) {
    this.coalescer = coalescer;
  }

  // The application announced that what `command` reads changed: its reads in flight start over.
  changed(command: string): void {
    this.coalescer.invalidateReads((key) => key === command || key.startsWith(`${command}:`));
  }

  // The lifecycle read alone skips the gate: it is how the gate learns it may reopen.
  lifecycle(): Promise<unknown> {
    return this.bridge.invoke("app_lifecycle_status", {});
  }

  async invoke<T = unknown>(name: string, args: Args = {}): Promise<T> {
    if (name === "app_lifecycle_status") return (await this.lifecycle()) as T;
    if (name === "app_update_status") {
      this.refuseWhenPaused(true);
      return this.coalescer.read<T>(name, () => this.bridge.invoke(name, args) as Promise<T>);
    }
    this.refuseWhenPaused(false);
    if (COALESCED_READS.has(name)) {
      const key = `${name}:${JSON.stringify(args)}`;
      return this.coalescer.read<T>(key, async () => {
        const session = this.gate.session;
        const value = await this.bridge.invoke(name, args);
        if (this.gate.session !== session) throw GENERATION_MOVED;
        return value as T;
      });
    }
    this.coalescer.invalidate();
    try {
      return (await this.bridge.invoke(name, args)) as T;
    } finally {
      this.coalescer.invalidate();
    }
  }

  private refuseWhenPaused(allowUpdating: boolean): void {
    const refusal = this.gate.refusal(allowUpdating);
    if (refusal) throw refusal;
  }
}

// The page's named methods: method -> [command, argument keys, fixed argument values].
type MethodEntry = readonly [string, (readonly string[])?, Args?];

export const METHODS = {
  appLocale: ["app_locale"],
  setAppLocale: ["set_app_locale", ["preference"]],
  proxyControlStatus: ["proxy_control_status"],
  proxyControlAction: ["proxy_control_action", ["request"]],
  connectionFeedback: ["connection_feedback"],
  recheckConnection: ["recheck_connection"],
  systemProxy: ["system_proxy_status"],
  systemProxyCompatibility: ["check_system_proxy_compatibility"],
  networkSafety: ["run_network_safety_check"],
  sessionResume: ["get_session_resume_status"],
  binary: ["probe_mihomo"],
  runtime: ["runtime_status"],
  logs: ["runtime_logs", [], { limit: 500 }],
  clearLogs: ["clear_runtime_logs"],
  tunHelperStatus: ["tun_helper_status"],
  installTunHelper: ["install_tun_helper"],
  repairTunHelper: ["repair_tun_helper"],
  uninstallTunHelper: ["uninstall_tun_helper"],
  openTunHelperSettings: ["open_tun_helper_settings"],
  prepareTun: ["prepare_tun_active_profile"],
  profiles: ["list_profiles"],
  subscriptions: ["list_subscriptions"],
  profileDetails: ["get_profile_details", ["profileId"]],
  activeProfile: ["get_active_profile"],
  inspect: ["inspect_mihomo_yaml", ["source"]],
  createInlineProfile: ["create_inline_profile", ["displayName", "source"]],
  createSubscriptionProfile: [
    "create_subscription_profile",
    ["displayName", "url", "userAgent", "generateOpenai", "activateAfterImport", "taskId", "download"],
  ],
  subscriptionTask: ["subscription_task_status", ["taskId"]],
  cancelSubscriptionTask: ["cancel_subscription_task", ["taskId"]],
  refreshProfile: ["refresh_profile", ["profileId", "taskId", "download"]],
  activateProfile: ["activate_profile", ["profileId", "revisionId"], { revisionId: null }],
  rollbackProfile: ["rollback_profile", ["profileId"]],
  deleteProfile: ["delete_profile", ["profileId"], { confirmed: true }],
  setProfileRoutingMode: ["set_profile_routing_mode", ["profileId", "mode"]],
  readSubscriptionEdit: ["read_subscription_edit", ["profileId"]],
  saveSubscriptionEdit: ["save_subscription_edit", ["input"], { confirmed: true }],
  proxies: ["get_proxies"],
  currentNodeDetails: ["get_current_node_details", ["group"]],
  selectProxy: ["select_proxy", ["group", "proxy", "profileId", "revisionId", "modeRevision"]],
  clearProxySelection: ["clear_proxy_selection", ["group", "profileId", "revisionId", "modeRevision"]],
  testProxyDelay: ["test_proxy_delay", ["proxy"], { url: null, timeoutMs: 5000 }],
  startNodeTest: ["start_node_test", ["profileId", "revisionId", "modeRevision"]],
  startAiHealthCheck: ["start_ai_health_check", ["profileId", "revisionId", "modeRevision"]],
  nodeTestStatus: ["node_test_status"],
  cancelNodeTest: ["cancel_node_test", ["taskId"]],
  manualOutbound: ["get_manual_outbound"],
  setManualOutbound: ["set_manual_outbound", ["mode", "expectedRevision"], { confirmed: true }],
  startOpenAiPolicyGeneration: ["start_openai_policy_generation", ["profileId"], { autoMaintain: true }],
  openAiPolicyTask: ["get_openai_policy_task"],
  cancelOpenAiPolicyGeneration: ["cancel_openai_policy_generation"],
  disableOpenAiPolicy: ["disable_openai_policy", ["profileId"]],
  openAiCosts: ["get_openai_costs", ["profileId"]],
  saveOpenAiCosts: ["save_openai_costs", ["input"], { confirmed: true }],
  domainRouteStatus: ["domain_route_status"],
  saveDomainRoute: ["save_domain_route", ["policy", "expectedRevision"]],
  applyDomainRoute: [
    "apply_domain_route",
    ["enabled", "expectedRevision", "profileId", "profileRevision"],
    { confirmed: true },
  ],
  legacyRouteStatus: ["legacy_route_status"],
  setLocalRouteEnabled: ["set_local_route_enabled", ["enabled", "expectedRevision", "confirmed"]],
  setCodexRoute: ["set_codex_route", ["attach", "expectedConfigRevision", "confirmed"]],
  rules: ["get_rules"],
  userRules: ["get_user_rules"],
  validateUserRules: ["validate_user_rules", ["rules"]],
  saveUserRules: ["save_user_rules", ["rules", "expectedRevision"]],
  rollbackUserRules: ["rollback_user_rules", ["revisionId", "expectedRevision"]],
  parseUserRulesText: ["parse_user_rules_text", ["text"]],
  connections: ["get_connections"],
  closeConnection: ["close_connection", ["connectionId"]],
  applicationLogs: ["application_logs"],
  clearApplicationLogs: ["clear_application_logs"],
  diagnosticStep: ["run_connectivity_diagnostic_step", ["stage"]],
  settings: ["get_settings"],
  updateSettings: ["update_settings", ["settings"]],
  setTheme: ["set_app_theme", ["theme"]],
  globalTraffic: ["global_traffic_snapshot"],
  startupStatus: ["get_startup_status"],
  repairStartup: ["repair_startup_registration"],
  openStartupSettings: ["open_startup_settings"],
  appInfo: ["app_info"],
  checkAppUpdate: ["check_app_update"],
  appUpdateStatus: ["app_update_status"],
  dismissAppUpdateNotice: ["dismiss_app_update_notice", ["versionTag"]],
  downloadAppUpdate: ["download_app_update", ["versionTag"]],
  cancelAppUpdate: ["cancel_app_update"],
  installAppUpdate: ["install_app_update", ["versionTag", "confirmed"]],
  saveUpdatePreferences: ["save_update_preferences", ["autoCheck", "autoDownload"], { source: "hk" }],
  openOfficialRelease: ["open_official_release", ["source", "versionTag"]],
  resetUpdateReceipt: ["reset_update_receipt", ["confirmed"]],
  resetServiceUpgradeMarker: ["reset_service_upgrade_marker", ["confirmed"]],
  // Defined for completeness; no view calls these.
  localRouteStatus: ["local_route_status"],
  saveLocalRoute: ["save_local_route", ["settings", "expectedRevision"]],
  setOpenAiStability: ["set_openai_stability", ["input"]],
  startActiveProfile: ["start_active_profile"],
  stopMihomo: ["stop_mihomo"],
  listProxyPrograms: ["list_proxy_programs"],
  listInstalledProxyApplications: ["list_installed_proxy_applications"],
  inspectProxyApplication: ["inspect_proxy_application", ["path"]],
  saveProxyProgram: ["save_proxy_program", ["input"]],
  deleteProxyProgram: ["delete_proxy_program", ["programId"]],
  launchProxyProgram: ["launch_proxy_program", ["programId"]],
  chooseProxyProgram: ["choose_proxy_program"],
  setNetworkMode: ["set_network_mode", ["mode"]],
  testProxyGroup: ["test_proxy_group", ["group"]],
} as const satisfies Record<string, MethodEntry>;

export type MethodName = keyof typeof METHODS;
export type Api = { [K in MethodName]: (args?: Args) => Promise<unknown> } & {
  lifecycle(): Promise<unknown>;
  // The application announced a change of what `command` reads.
  changed(command: string): void;
};

// Builds the page's methods: only the listed argument keys are sent, with the fixed values.
export function createApi(layer: InvokeLayer): Api {
  const api = { lifecycle: () => layer.lifecycle(), changed: (command: string) => layer.changed(command) } as Api;
  for (const [method, entry] of Object.entries(METHODS) as [MethodName, MethodEntry][]) {
    const [command, keys = [], fixed = {}] = entry;
    api[method] = (args: Args = {}) => {
      const sent: Args = {};
      for (const key of keys) if (args[key] !== undefined) sent[key] = args[key];
      // A fixed value under a listed key is a default (revisionId null); any other is always sent.
      return layer.invoke(command, { ...fixed, ...sent });
    };
  }
  return api;
}
