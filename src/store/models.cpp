/*
 * Builds the two records the page may see, settings and profiles, from the stored ones, and merges
 * the page's settings back over the stored record. The views are filled field by field, so a new
 * public setting has to be added to from, merge_secret and the record table alike. A stored field
 * left out of a view stays hidden, and merge_secret keeps its stored value on a save.
 */
#include "store/models.hpp"

#include "base/random.hpp"
#include "base/url.hpp"

namespace quorvine::models {
namespace {

constexpr std::string_view kUnknownRemoteHost = "remote-subscription";

}  // namespace

std::string_view log_text(NetworkMode mode) {
  switch (mode) {
    case NetworkMode::Manual:
      return "Manual";
    case NetworkMode::SystemProxy:
      return "SystemProxy";
    case NetworkMode::Tun:
      return "Tun";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can
  // still warn when a new mode lacks a case.
  return "";
}

std::string legacy_locale() {
  return "zh-CN";
}

AppSettings AppSettings::make_default() {
  AppSettings settings;
  // The other fields keep their member initialisers; a plainly constructed AppSettings has an
  // empty secret.
  settings.controller_secret = base::random_alphanumeric(kControllerSecretLength);
  return settings;
}

PublicAppSettings PublicAppSettings::from(const AppSettings& settings) {
  PublicAppSettings view;
  view.schema_version = settings.schema_version;
  view.locale = settings.locale;
  view.theme = settings.theme;
  view.launch_at_login = settings.launch_at_login;
  view.silent_startup = settings.silent_startup;
  view.restore_last_session = settings.restore_last_session;
  view.show_global_traffic = settings.show_global_traffic;
  view.network_mode = settings.network_mode;
  view.mixed_port = settings.mixed_port;
  view.controller_port = settings.controller_port;
  view.update_channel = settings.update_channel;
  view.auto_check_updates = settings.auto_check_updates;
  view.update_source = settings.update_source;
  view.auto_download_updates = settings.auto_download_updates;
  view.diagnostics_retention_days = settings.diagnostics_retention_days;
  view.app_log_retention_days = settings.app_log_retention_days;
  return view;
}

AppSettings PublicAppSettings::merge_secret(PublicAppSettings view, const AppSettings& stored) {
  // Starting from the stored record preserves what the page cannot send. With port 7890 stored and
  // 7891 in the view, the result has 7891 and the stored controller secret.
  AppSettings merged = stored;
  merged.schema_version = view.schema_version;
  merged.locale = std::move(view.locale);
  merged.theme = std::move(view.theme);
  merged.launch_at_login = view.launch_at_login;
  merged.silent_startup = view.silent_startup;
  merged.restore_last_session = view.restore_last_session;
  merged.show_global_traffic = view.show_global_traffic;
  merged.network_mode = view.network_mode;
  merged.mixed_port = view.mixed_port;
  merged.controller_port = view.controller_port;
  merged.update_channel = std::move(view.update_channel);
  merged.auto_check_updates = view.auto_check_updates;
  merged.update_source = view.update_source;
  merged.auto_download_updates = view.auto_download_updates;
  merged.diagnostics_retention_days = view.diagnostics_retention_days;
  merged.app_log_retention_days = view.app_log_retention_days;
  return merged;
}

std::string public_host(std::string_view url) {
  const auto parsed = base::url::parse(url);
  // The parse result must be checked before its host is read; a URL can also parse and carry no
  // host.
  if (!parsed.ok() || !parsed->host.has_value()) {
    return std::string(kUnknownRemoteHost);
  }
  return *parsed->host;
}

PublicProfileRecord PublicProfileRecord::from(const ProfileRecord& profile) {
  PublicProfileRecord view;
  view.schema_version = profile.schema_version;
  view.id = profile.id;
  view.display_name = profile.display_name;
  view.routing_mode = profile.routing_mode;
  view.openai_policy = profile.openai_policy;
  view.active_revision_id = profile.active_revision_id;
  view.last_known_good_revision_id = profile.last_known_good_revision_id;
  view.created_at = profile.created_at;
  view.updated_at = profile.updated_at;
  // The lambda names its return type because std::visit needs one common type from all
  // alternatives.
  view.source = std::visit(
      [](const auto& source) -> PublicProfileSource {
        using Source = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<Source, RemoteSubscriptionSource>) {
          return PublicRemoteSubscriptionSource{public_host(source.url), source.user_agent};
        } else {
          // Local and inline sources are the same types in both variants, so their path or label
          // reaches the page unchanged.
          return source;
        }
      },
      profile.source);
  return view;
}

}  // namespace quorvine::models
