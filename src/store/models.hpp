/*
 * Defines the application's stored and exchanged records as plain structs, each serialised one
 * with a table that pairs its members with JSON keys. The table overload is chosen by the type
 * inside record::Tag, and nested records, enumerations and unions bring descriptions of their own.
 * A member that is missing from its table exists in memory only, which is how the secret-free
 * views and the store's side documents are kept apart from the files. Settings travel to the page
 * through PublicAppSettings::from and return through merge_secret, while profiles only travel
 * outwards, with the subscription URL cut down to its host.
 */
#pragma once
// The records the application stores and exchanges with the page: settings, state, profiles,
// revisions, subscription status and the OpenAI policy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "store/proxy_mode.hpp"
#include "store/record.hpp"
#include "store/update_source.hpp"
#include "store/user_rule_records.hpp"

namespace quorvine::models {

using base::Timestamp;
using base::Uuid;

// ---- shared enumerations ----

// How the machine's traffic reaches the kernel.
enum class NetworkMode : std::uint8_t { Manual, SystemProxy, Tun };

// These texts are the stored and exchanged form and differ from log_text: SystemProxy is
// "system_proxy" here and "SystemProxy" in a log line. Renaming one changes the format of
// settings.json.
inline auto record_enum(record::Tag<NetworkMode>) {
  return record::enumeration<NetworkMode>("NetworkMode",
                                          {{NetworkMode::Manual, "manual"},
                                           {NetworkMode::SystemProxy, "system_proxy"},
                                           {NetworkMode::Tun, "tun"}});
}

// The name used in log lines: "Manual", "SystemProxy", "Tun".
std::string_view log_text(NetworkMode mode);

// The kernel's routing mode.
enum class RoutingMode : std::uint8_t { Rule, Global, Direct };

// The same texts serve profile metadata and the page's view of a profile, so a change affects
// both.
inline auto record_enum(record::Tag<RoutingMode>) {
  return record::enumeration<RoutingMode>("RoutingMode", {{RoutingMode::Rule, "rule"},
                                                          {RoutingMode::Global, "global"},
                                                          {RoutingMode::Direct, "direct"}});
}

// The kernel supervisor's phase; only ever written.
enum class RuntimePhase : std::uint8_t {
  Uninitialized,
  Stopped,
  Validating,
  Starting,
  Running,
  Stopping,
  Crashed,
  Recovering,
};

// Each phase is paired with its text by hand; a new enumerator needs its own row here to have one.
inline auto record_enum(record::Tag<RuntimePhase>) {
  return record::enumeration<RuntimePhase>("RuntimePhase",
                                           {{RuntimePhase::Uninitialized, "uninitialized"},
                                            {RuntimePhase::Stopped, "stopped"},
                                            {RuntimePhase::Validating, "validating"},
                                            {RuntimePhase::Starting, "starting"},
                                            {RuntimePhase::Running, "running"},
                                            {RuntimePhase::Stopping, "stopping"},
                                            {RuntimePhase::Crashed, "crashed"},
                                            {RuntimePhase::Recovering, "recovering"}});
}

// ---- settings ----

inline constexpr std::uint32_t kSettingsSchemaVersion = 3;
// Far above known_secrets::kMinSecretBytes, which is 6, so a generated secret is long enough to be
// masked in output.
inline constexpr std::size_t kControllerSecretLength = 48;

// The locale a settings file without the key was written for.
std::string legacy_locale();

// The user's settings (settings.json).
struct AppSettings {
  // The member has the same name as the namespace. The next line still compiles because a name
  // before "::" is looked up among namespaces and types only, ignoring data members.
  std::optional<manual_outbound::ManualOutbound> manual_outbound;
  // This is the mode of a new record. A settings file without the key gets Ai from the table
  // below, so the two defaults are separate and changing one leaves the other as it was.
  manual_outbound::ProxyMode proxy_mode = manual_outbound::ProxyMode::Manual;
  // Belongs with proxy_mode: neither is in the page's view, and merge_secret carries both over
  // from the stored settings.
  Uuid proxy_mode_revision;
  std::uint32_t schema_version = kSettingsSchemaVersion;
  // A new record follows the system's languages, whereas a file without the key is read as
  // legacy_locale(), "zh-CN".
  std::string locale = "system";
  // The page's settings have no such field, so saving them through merge_secret neither sets nor
  // clears it.
  bool language_selection_pending = false;
  std::string theme = "system";
  bool launch_at_login = false;
  bool silent_startup = true;
  bool restore_last_session = true;
  bool show_global_traffic = true;
  NetworkMode network_mode = NetworkMode::Manual;
  std::uint16_t mixed_port = 7890;
  std::uint16_t controller_port = 9090;
  // Empty until make_default or a settings file fills it. Adding it to PublicAppSettings would
  // expose it to the page.
  std::string controller_secret;  // stored in clear; never sent to the page
  std::string update_channel = "stable";
  bool auto_check_updates = true;
  app_update::UpdateSource update_source = app_update::UpdateSource::Hk;
  bool auto_download_updates = false;
  std::uint16_t diagnostics_retention_days = 7;
  std::uint16_t app_log_retention_days = 3;

  // In memory only, filled by the store from their own documents and never written here. The
  // domain routing document is carried as compact JSON text until its owner reads it.
  std::vector<user_rules::UserRule> user_rule_list;
  // The text is the JSON literal null, which a parser accepts as a document; an empty string would
  // not be valid JSON.
  std::string domain_routing_document = "null";

  // The record of a first run, with a fresh random controller secret.
  static AppSettings make_default();
};

// The user rules and the domain routing document are left out on purpose of the format: a row for
// either would write it into settings.json as well as into its own document.
inline auto record_table(record::Tag<AppSettings>) {
  using S = AppSettings;
  // The third argument of optional is the value for a file without that key. A file that has
  // neither proxyMode nor locale therefore loads as Ai and "zh-CN", not as the Manual and "system"
  // of a new record. Keys added to the format later should be optional too, or existing files
  // would lack a required key.
  return record::table<S>(
      "AppSettings", record::optional("manualOutbound", &S::manual_outbound),
      record::optional("proxyMode", &S::proxy_mode, manual_outbound::ProxyMode::Ai),
      record::optional("proxyModeRevision", &S::proxy_mode_revision),
      record::required("schemaVersion", &S::schema_version),
      record::optional("locale", &S::locale, legacy_locale()),
      record::optional("languageSelectionPending", &S::language_selection_pending),
      record::required("theme", &S::theme), record::required("launchAtLogin", &S::launch_at_login),
      record::optional("silentStartup", &S::silent_startup),
      record::optional("restoreLastSession", &S::restore_last_session),
      record::optional("showGlobalTraffic", &S::show_global_traffic),
      record::required("networkMode", &S::network_mode),
      record::required("mixedPort", &S::mixed_port),
      record::required("controllerPort", &S::controller_port),
      record::required("controllerSecret", &S::controller_secret),
      record::required("updateChannel", &S::update_channel),
      record::optional("autoCheckUpdates", &S::auto_check_updates),
      record::optional("updateSource", &S::update_source),
      record::optional("autoDownloadUpdates", &S::auto_download_updates),
      record::required("diagnosticsRetentionDays", &S::diagnostics_retention_days),
      record::optional("appLogRetentionDays", &S::app_log_retention_days));
}

// The settings as the page sees and sends them: no secret, no proxy mode, no pending flag.
struct PublicAppSettings {
  // This number goes to the page and comes back: merge_secret writes the view's value over the
  // stored one.
  std::uint32_t schema_version = kSettingsSchemaVersion;
  std::string locale;
  std::string theme;
  bool launch_at_login = false;
  bool silent_startup = true;
  bool restore_last_session = true;
  bool show_global_traffic = true;
  NetworkMode network_mode = NetworkMode::Manual;
  // The zero ports and empty texts of this struct are not usable defaults like those of
  // AppSettings. They are overwritten by from, or by the page's message, in which these keys are
  // required.
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;
  std::string update_channel;
  bool auto_check_updates = true;
  app_update::UpdateSource update_source = app_update::UpdateSource::Hk;
  bool auto_download_updates = false;
  std::uint16_t diagnostics_retention_days = 0;
  std::uint16_t app_log_retention_days = 3;

  // Passing the result straight to merge_secret with the same stored settings gives those settings
  // back unchanged, since both functions cover the same fields. Keep them in step when a field is
  // added.
  static PublicAppSettings from(const AppSettings& settings);
  // The settings to save: every public field from the view; the secret, the proxy mode and its
  // revision, the manual outbound, the pending flag and the in-memory documents from `stored`.
  static AppSettings merge_secret(PublicAppSettings view, const AppSettings& stored);
};

inline auto record_table(record::Tag<PublicAppSettings>) {
  using P = PublicAppSettings;
  // Some keys are stricter here than in AppSettings: locale and showGlobalTraffic may be missing
  // from an older settings file, but the page has to send them.
  return record::table<P>(
      "PublicAppSettings", record::required("schemaVersion", &P::schema_version),
      record::required("locale", &P::locale), record::required("theme", &P::theme),
      record::required("launchAtLogin", &P::launch_at_login),
      record::optional("silentStartup", &P::silent_startup),
      record::optional("restoreLastSession", &P::restore_last_session),
      record::required("showGlobalTraffic", &P::show_global_traffic),
      record::required("networkMode", &P::network_mode),
      record::required("mixedPort", &P::mixed_port),
      record::required("controllerPort", &P::controller_port),
      record::required("updateChannel", &P::update_channel),
      record::optional("autoCheckUpdates", &P::auto_check_updates),
      record::optional("updateSource", &P::update_source),
      record::optional("autoDownloadUpdates", &P::auto_download_updates),
      record::required("diagnosticsRetentionDays", &P::diagnostics_retention_days),
      record::optional("appLogRetentionDays", &P::app_log_retention_days));
}

// ---- persistent state ----

inline constexpr std::uint32_t kStateSchemaVersion = 3;

// What the application remembers between runs about the kernel session (state.json). A
// default-constructed record is the state of a first run.
struct PersistentAppState {
  std::uint32_t schema_version = kStateSchemaVersion;
  // The active profile and revision are separate optionals, so the type itself allows one without
  // the other; code that reads them has to check each.
  std::optional<Uuid> active_profile_id;
  std::optional<Uuid> active_revision_id;
  // Records only that a snapshot exists; its contents are not part of this record.
  bool system_proxy_snapshot_present = false;
  // Starts as true because a first run has no earlier run that could have ended badly.
  bool clean_shutdown = true;
  bool desired_running = false;
  std::optional<Timestamp> updated_at;
};

inline auto record_table(record::Tag<PersistentAppState>) {
  using S = PersistentAppState;
  // The three required keys have to be in every state file, while the identifiers, desiredRunning
  // and updatedAt may be missing.
  return record::table<S>(
      "PersistentAppState", record::required("schemaVersion", &S::schema_version),
      record::optional("activeProfileId", &S::active_profile_id),
      record::optional("activeRevisionId", &S::active_revision_id),
      record::required("systemProxySnapshotPresent", &S::system_proxy_snapshot_present),
      record::required("cleanShutdown", &S::clean_shutdown),
      record::optional("desiredRunning", &S::desired_running),
      record::optional("updatedAt", &S::updated_at));
}

// ---- subscription status ----

// The traffic quota a subscription's provider reports.
struct SubscriptionUsage {
  // Each figure is optional by itself, as a provider may report only some of them. An absent value
  // means not reported and is not the same as 0, also when two records are compared.
  std::optional<std::uint64_t> upload_bytes;
  std::optional<std::uint64_t> download_bytes;
  std::optional<std::uint64_t> total_bytes;
  // A plain number, unlike the Timestamp fields of the other records, so it needs converting
  // before the two are compared. For example, 86400 is midnight UTC on 2 January 1970.
  std::optional<std::uint64_t> expires_at;  // whole seconds since the Unix epoch

  friend bool operator==(const SubscriptionUsage&, const SubscriptionUsage&) = default;
};

inline auto record_table(record::Tag<SubscriptionUsage>) {
  using U = SubscriptionUsage;
  return record::table<U>("SubscriptionUsage", record::optional("uploadBytes", &U::upload_bytes),
                          record::optional("downloadBytes", &U::download_bytes),
                          record::optional("totalBytes", &U::total_bytes),
                          record::optional("expiresAt", &U::expires_at));
}

// The HTTP facts of one configuration download.
struct SubscriptionMetadata {
  std::optional<std::string> content_type;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // The size is the one required key of this record; the values beside it may be absent from a
  // response.
  std::uint64_t bytes = 0;
  // No usage at all differs from a usage whose figures are all empty, and the comparison below
  // treats the two as unequal.
  std::optional<SubscriptionUsage> usage;

  friend bool operator==(const SubscriptionMetadata&, const SubscriptionMetadata&) = default;
};

inline auto record_table(record::Tag<SubscriptionMetadata>) {
  using M = SubscriptionMetadata;
  return record::table<M>(
      "SubscriptionMetadata", record::optional("contentType", &M::content_type),
      record::optional("etag", &M::etag), record::optional("lastModified", &M::last_modified),
      record::required("bytes", &M::bytes), record::optional("usage", &M::usage));
}

// The outcome of one observed request of one kind (configuration download or quota check).
struct SubscriptionObservation {
  std::optional<Timestamp> request_started_at;
  std::optional<Timestamp> checked_at;
  // Kept apart from checked_at, so one record can hold a failed check together with the time of
  // the success before it.
  std::optional<Timestamp> last_success_at;
  std::optional<std::string> last_error;
  std::optional<std::string> path;  // "direct", "quorvine" or "local_proxy"
  // Holds at most 255; a counter increased past that wraps to 0.
  std::uint8_t attempts = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> failure_phase;

  friend bool operator==(const SubscriptionObservation&, const SubscriptionObservation&) = default;
};

inline auto record_table(record::Tag<SubscriptionObservation>) {
  using O = SubscriptionObservation;
  // With no required key, an empty JSON object is a complete observation whose attempts and
  // elapsed time are 0.
  return record::table<O>(
      "SubscriptionObservation", record::optional("requestStartedAt", &O::request_started_at),
      record::optional("checkedAt", &O::checked_at),
      record::optional("lastSuccessAt", &O::last_success_at),
      record::optional("lastError", &O::last_error), record::optional("path", &O::path),
      record::optional("attempts", &O::attempts), record::optional("elapsedMs", &O::elapsed_ms),
      record::optional("failurePhase", &O::failure_phase));
}

// Everything observed for one profile's subscription (subscription-status.json).
struct SubscriptionStatus {
  // A separate key from lastError, so both can be present in one record with different texts.
  std::optional<std::string> legacy_last_error;
  // Empty means that no request of this kind is recorded. Downloads and quota checks have an
  // observation each, so the failure of one need not overwrite the outcome of the other.
  std::optional<SubscriptionObservation> config;
  std::optional<SubscriptionObservation> quota;
  std::optional<Timestamp> request_started_at;
  std::optional<Timestamp> checked_at;
  std::optional<std::string> last_error;
  std::optional<SubscriptionUsage> usage;
  // The usage figures have a time of their own because they can be older than the latest check in
  // checked_at.
  std::optional<Timestamp> usage_updated_at;

  friend bool operator==(const SubscriptionStatus&, const SubscriptionStatus&) = default;
};

inline auto record_table(record::Tag<SubscriptionStatus>) {
  using S = SubscriptionStatus;
  return record::table<S>(
      "SubscriptionStatus", record::optional("legacyLastError", &S::legacy_last_error),
      record::optional("config", &S::config), record::optional("quota", &S::quota),
      record::optional("requestStartedAt", &S::request_started_at),
      record::optional("checkedAt", &S::checked_at), record::optional("lastError", &S::last_error),
      record::optional("usage", &S::usage),
      record::optional("usageUpdatedAt", &S::usage_updated_at));
}

// ---- OpenAI policy ----

inline constexpr std::uint8_t kDefaultMaxNodes = 10;
// Gives a policy without its own benchmark version the number 1; it is independent of the schema
// versions of the files.
inline constexpr std::uint32_t kDefaultBenchmarkVersion = 1;

// One screened node chosen for the OpenAI failover group.
struct OpenAiNodeScore {
  std::string name;
  std::uint32_t latency_ms = 0;
  std::uint32_t jitter_ms = 0;
  // Empty stands for no measurement, which a reader must not confuse with a measured 0.
  std::optional<double> bandwidth_mbps;
  double score = 0;
  Timestamp checked_at{};
  // The samples and successes are stored as counts, not as a rate: 19 successes in 20 samples are
  // 0.95. Both start at 0 and may be missing from a file, so check for 0 samples before dividing.
  std::uint64_t connection_samples = 0;
  std::uint64_t connection_successes = 0;
  std::optional<double> quality_score;

  // Floating-point members are compared exactly. Scores that differ only by rounding make two
  // records unequal, and a NaN score makes a record unequal to itself.
  friend bool operator==(const OpenAiNodeScore&, const OpenAiNodeScore&) = default;
};

inline auto record_table(record::Tag<OpenAiNodeScore>) {
  using N = OpenAiNodeScore;
  return record::table<N>(
      "OpenAiNodeScore", record::required("name", &N::name),
      record::required("latencyMs", &N::latency_ms), record::required("jitterMs", &N::jitter_ms),
      record::optional("bandwidthMbps", &N::bandwidth_mbps), record::required("score", &N::score),
      record::required("checkedAt", &N::checked_at),
      record::optional("connectionSamples", &N::connection_samples),
      record::optional("connectionSuccesses", &N::connection_successes),
      record::optional("qualityScore", &N::quality_score));
}

// The default cost preferences of a profile without openai-costs.json, as compact JSON text until
// their owner reads them: revision 0, mode "quality", no maximum multiplier, unknown costs not
// allowed, no nodes.
inline constexpr std::string_view kDefaultCostPreferences =
    R"({"revision":0,"mode":"quality","maxMultiplier":null,"allowUnknown":false,"nodes":{}})";

// The OpenAI node policy of a profile or revision. A default-constructed record is the default
// policy.
struct OpenAiPolicy {
  bool stability_enabled = false;
  bool enabled = false;
  bool auto_maintain = false;
  // The type limits this to 255, and nothing in the record ties it to the length of
  // selected_nodes; the code that fills the list has to respect it.
  std::uint8_t max_nodes = kDefaultMaxNodes;
  std::vector<OpenAiNodeScore> selected_nodes;
  // The two counts are stored values, not derived from selected_nodes, so they have to be updated
  // along with the list.
  std::uint64_t candidate_count = 0;
  std::uint64_t healthy_count = 0;
  std::optional<Timestamp> last_benchmarked_at;
  std::uint32_t benchmark_version = kDefaultBenchmarkVersion;
  bool independent_backup = false;

  // In memory only: filled by the store from the profile's side files when one profile or
  // revision is loaded by its identifier; never written.
  std::string cost_preferences = std::string(kDefaultCostPreferences);
  // Empty means that no node was chosen by hand or that the side files have not been loaded, so
  // the value tells nothing about a policy read by another route.
  std::optional<std::string> manual_node;
};

// The cost preferences and the manual node have no row here. A policy that is written and read
// back has the default preferences and no manual node until the store fills them again.
inline auto record_table(record::Tag<OpenAiPolicy>) {
  using P = OpenAiPolicy;
  // Every key is optional, so an older profile or revision with a partial policy, or an empty
  // object, can still be read.
  return record::table<P>(
      "OpenAiPolicy", record::optional("stabilityEnabled", &P::stability_enabled),
      record::optional("enabled", &P::enabled), record::optional("autoMaintain", &P::auto_maintain),
      record::optional("maxNodes", &P::max_nodes),
      record::optional("selectedNodes", &P::selected_nodes),
      record::optional("candidateCount", &P::candidate_count),
      record::optional("healthyCount", &P::healthy_count),
      record::optional("lastBenchmarkedAt", &P::last_benchmarked_at),
      record::optional("benchmarkVersion", &P::benchmark_version),
      record::optional("independentBackup", &P::independent_backup));
}

// ---- profiles and revisions ----

inline constexpr std::uint32_t kProfileSchemaVersion = 3;
// Has the same value as the profile version but counts a different file format; raise only the one
// whose format changes.
inline constexpr std::uint32_t kRevisionSchemaVersion = 3;

// The stored form, with the full URL. It must not go to the page as it is;
// PublicRemoteSubscriptionSource takes its place there.
struct RemoteSubscriptionSource {
  std::string url;  // may carry access tokens; only the subscription editor shows it
  std::string user_agent;
  friend bool operator==(const RemoteSubscriptionSource&,
                         const RemoteSubscriptionSource&) = default;
};

// This type is an alternative of both the stored and the public variant, so a field added here is
// shown to the page too.
struct LocalFileSource {
  std::string source_path;
  friend bool operator==(const LocalFileSource&, const LocalFileSource&) = default;
};

// Shared with the public variant in the same way; put nothing in it that the page should not
// receive.
struct InlineSource {
  std::string label;
  friend bool operator==(const InlineSource&, const InlineSource&) = default;
};

// The keys inside a source are in snake case, unlike the camel case of the records around it. They
// are part of the stored format, so making them uniform would break existing metadata files.
inline auto record_table(record::Tag<RemoteSubscriptionSource>) {
  return record::table<RemoteSubscriptionSource>(
      "RemoteSubscription", record::required("url", &RemoteSubscriptionSource::url),
      record::required("user_agent", &RemoteSubscriptionSource::user_agent));
}

inline auto record_table(record::Tag<LocalFileSource>) {
  return record::table<LocalFileSource>(
      "LocalFile", record::required("source_path", &LocalFileSource::source_path));
}

inline auto record_table(record::Tag<InlineSource>) {
  return record::table<InlineSource>("Inline", record::required("label", &InlineSource::label));
}

// Where a profile's configuration comes from.
using ProfileSource = std::variant<RemoteSubscriptionSource, LocalFileSource, InlineSource>;

// The two lists follow the order of the variant's alternatives, and only the position links them:
// "local_file" is second because LocalFileSource is. Reordering the variant without the lists
// would give stored sources the wrong type.
inline auto record_union(record::Tag<ProfileSource>) {
  return record::tagged<ProfileSource>("ProfileSource", "type",
                                       {"remote_subscription", "local_file", "inline"},
                                       {"RemoteSubscription", "LocalFile", "Inline"});
}

// A profile (profiles/<id>/metadata.json).
struct ProfileRecord {
  std::uint32_t schema_version = kProfileSchemaVersion;
  Uuid id;
  std::string display_name;
  ProfileSource source;
  // Has no counterpart in PublicProfileRecord, so the page does not receive it.
  std::optional<Timestamp> subscription_source_updated_at;
  RoutingMode routing_mode = RoutingMode::Rule;
  OpenAiPolicy openai_policy;
  std::optional<Uuid> active_revision_id;
  // A separate identifier from the active revision, so a newly activated revision does not
  // displace the last one known to work. Either may be empty, as in a profile without revisions.
  std::optional<Uuid> last_known_good_revision_id;
  Timestamp created_at{};
  Timestamp updated_at{};
};

inline auto record_table(record::Tag<ProfileRecord>) {
  using P = ProfileRecord;
  // The routing mode, the policy and the revision identifiers may be missing from a metadata file;
  // the identity, source and creation and update times may not.
  return record::table<P>(
      "ProfileRecord", record::required("schemaVersion", &P::schema_version),
      record::required("id", &P::id), record::required("displayName", &P::display_name),
      record::required("source", &P::source),
      record::optional("subscriptionSourceUpdatedAt", &P::subscription_source_updated_at),
      record::optional("routingMode", &P::routing_mode),
      record::optional("openaiPolicy", &P::openai_policy),
      record::optional("activeRevisionId", &P::active_revision_id),
      record::optional("lastKnownGoodRevisionId", &P::last_known_good_revision_id),
      record::required("createdAt", &P::created_at), record::required("updatedAt", &P::updated_at));
}

// The page's view of a remote subscription: the URL reduced to its host.
struct PublicRemoteSubscriptionSource {
  // Filled by public_host, so it can be the placeholder "remote-subscription" and must not be used
  // to connect anywhere.
  std::string host;
  std::string user_agent;
};

// Keeps the record name of the stored source, but has the key "host" in place of "url", so the two
// forms cannot be read as each other.
inline auto record_table(record::Tag<PublicRemoteSubscriptionSource>) {
  return record::table<PublicRemoteSubscriptionSource>(
      "RemoteSubscription", record::required("host", &PublicRemoteSubscriptionSource::host),
      record::required("user_agent", &PublicRemoteSubscriptionSource::user_agent));
}

using PublicProfileSource =
    std::variant<PublicRemoteSubscriptionSource, LocalFileSource, InlineSource>;

// Uses the same "type" texts as ProfileSource, so the page can tell sources apart by the stored
// names. The lists must stay in the order of this variant as well.
inline auto record_union(record::Tag<PublicProfileSource>) {
  return record::tagged<PublicProfileSource>("PublicProfileSource", "type",
                                             {"remote_subscription", "local_file", "inline"},
                                             {"RemoteSubscription", "LocalFile", "Inline"});
}

// The host shown for a subscription URL: the host as a WHATWG URL parser serialises it, or
// "remote-subscription" when the URL does not parse or has no host.
std::string public_host(std::string_view url);

// The page's view of a profile; only ever written.
struct PublicProfileRecord {
  std::uint32_t schema_version = kProfileSchemaVersion;
  Uuid id;
  std::string display_name;
  PublicProfileSource source;
  RoutingMode routing_mode = RoutingMode::Rule;
  // The copy includes the policy's in-memory members, but the policy's table leaves them out when
  // the view is written.
  OpenAiPolicy openai_policy;
  std::optional<Uuid> active_revision_id;
  std::optional<Uuid> last_known_good_revision_id;
  Timestamp created_at{};
  Timestamp updated_at{};

  // Converts one way only: the full URL cannot be recovered from the view, so a profile must not
  // be rebuilt from it.
  static PublicProfileRecord from(const ProfileRecord& profile);
};

inline auto record_table(record::Tag<PublicProfileRecord>) {
  using P = PublicProfileRecord;
  // Keys that are optional in ProfileRecord are required here, as the view is never read back from
  // an older file and needs no allowance for missing keys.
  return record::table<P>(
      "PublicProfileRecord", record::required("schemaVersion", &P::schema_version),
      record::required("id", &P::id), record::required("displayName", &P::display_name),
      record::required("source", &P::source), record::required("routingMode", &P::routing_mode),
      record::required("openaiPolicy", &P::openai_policy),
      record::required("activeRevisionId", &P::active_revision_id),
      record::required("lastKnownGoodRevisionId", &P::last_known_good_revision_id),
      record::required("createdAt", &P::created_at), record::required("updatedAt", &P::updated_at));
}

// The outcome of checking a configuration.
struct ValidationReport {
  // A new report counts as failed until a check sets this. Nothing here links it to the errors
  // list, so whoever fills the report has to keep the two consistent.
  bool valid = false;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  // Separate from valid, so a report can tell whether the native core took part in the check and
  // not just how the check ended.
  bool native_core_validated = false;

  friend bool operator==(const ValidationReport&, const ValidationReport&) = default;
};

inline auto record_table(record::Tag<ValidationReport>) {
  using V = ValidationReport;
  return record::table<V>("ValidationReport", record::required("valid", &V::valid),
                          record::required("warnings", &V::warnings),
                          record::required("errors", &V::errors),
                          record::required("nativeCoreValidated", &V::native_core_validated));
}

// One stored revision of a profile (profiles/<id>/revisions/<id>/validation.json).
struct ConfigRevision {
  std::uint32_t schema_version = kRevisionSchemaVersion;
  Uuid id;
  // Repeats the profile identifier from the file's path, so a loaded revision can be matched to
  // its profile without the path.
  Uuid profile_id;
  std::string source_sha256;
  std::string effective_sha256;
  Timestamp fetched_at{};
  // Empty when the revision has no download to describe, so check it before reading the size or
  // the usage.
  std::optional<SubscriptionMetadata> subscription;
  ValidationReport validation;
  // The revision's own copy of the policy. Later changes to the profile's policy do not alter it,
  // and the two can differ.
  OpenAiPolicy openai_policy;
};

inline auto record_table(record::Tag<ConfigRevision>) {
  using R = ConfigRevision;
  // Only the download facts and the policy may be missing; the digests, the fetch time and the
  // validation report are part of every stored revision.
  return record::table<R>("ConfigRevision", record::required("schemaVersion", &R::schema_version),
                          record::required("id", &R::id),
                          record::required("profileId", &R::profile_id),
                          record::required("sourceSha256", &R::source_sha256),
                          record::required("effectiveSha256", &R::effective_sha256),
                          record::required("fetchedAt", &R::fetched_at),
                          record::optional("subscription", &R::subscription),
                          record::required("validation", &R::validation),
                          record::optional("openaiPolicy", &R::openai_policy));
}

}  // namespace quorvine::models
