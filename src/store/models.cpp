#include "store/models.hpp"

#include <algorithm>
#include <cmath>

#include "base/random.hpp"
#include "base/url.hpp"

namespace quorvine::models {
namespace {

constexpr std::string_view kUnknownRemoteHost = "remote-subscription";

// Scoring weights: connection success, latency and jitter shares, and the cost share.
constexpr double kSuccessWeight = 25;
constexpr double kLatencyWeight = 7;
constexpr double kJitterWeight = 3;
constexpr double kLatencySpanMs = 3000;
constexpr double kJitterSpanMs = 1500;
constexpr double kCostWeight = 20;

double clamp_unit(double value) {
  return std::clamp(value, 0.0, 1.0);
}

bool passed_with_latency(const ProbeSample& sample) {
  return sample.outcome == ProbeOutcome::Passed && sample.latency_ms.has_value();
}

// The larger latency among the samples that passed with one; 0 when none did.
std::uint32_t larger_passed_latency(const std::array<ProbeSample, 2>& samples) {
  std::uint32_t larger = 0;
  for (const ProbeSample& sample : samples) {
    if (passed_with_latency(sample)) {
      larger = std::max(larger, *sample.latency_ms);
    }
  }
  return larger;
}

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
  return "";
}

std::string legacy_locale() {
  return "zh-CN";
}

AppSettings AppSettings::make_default() {
  AppSettings settings;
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

NodeMeasurements measure_node(const std::array<ProbeSample, 2>& primary,
                              const std::array<ProbeSample, 2>& api) {
  NodeMeasurements measured;
  for (const ProbeSample& sample : primary) {
    if (sample.outcome == ProbeOutcome::Passed || sample.outcome == ProbeOutcome::Failed) {
      ++measured.connection_samples;
    }
    if (sample.outcome == ProbeOutcome::Passed) {
      ++measured.connection_successes;
    }
  }
  measured.latency_ms = larger_passed_latency(primary);
  if (measured.latency_ms == 0) {
    measured.latency_ms = larger_passed_latency(api);
  }
  if (passed_with_latency(primary[0]) && passed_with_latency(primary[1])) {
    const std::uint32_t first = *primary[0].latency_ms;
    const std::uint32_t second = *primary[1].latency_ms;
    measured.jitter_ms = first > second ? first - second : second - first;
  }
  return measured;
}

double round_to_tenth(double value) {
  return std::round(value * 10.0) / 10.0;
}

NodeScores score_node(const NodeMeasurements& measured, std::optional<double> cost_multiplier) {
  const double success_rate = measured.connection_samples == 0
                                  ? 0.0
                                  : static_cast<double>(measured.connection_successes) /
                                        static_cast<double>(measured.connection_samples);
  double latency_part = 0;
  double weights = kSuccessWeight;
  if (measured.latency_ms > 0) {
    latency_part =
        kLatencyWeight *
            clamp_unit(1.0 - static_cast<double>(measured.latency_ms) / kLatencySpanMs) +
        kJitterWeight * clamp_unit(1.0 - static_cast<double>(measured.jitter_ms) / kJitterSpanMs);
    weights += kLatencyWeight + kJitterWeight;
  }
  double cost_part = 0;
  if (cost_multiplier && std::isfinite(*cost_multiplier) && *cost_multiplier > 0) {
    cost_part = kCostWeight / std::sqrt(1.0 + *cost_multiplier);
  }
  const double connection_part = kSuccessWeight * success_rate;
  NodeScores scores;
  scores.score = round_to_tenth(100.0 * (connection_part + latency_part + cost_part) /
                                (weights + kCostWeight));
  if (measured.connection_samples > 0) {
    scores.quality_score = round_to_tenth(100.0 * (connection_part + latency_part) / weights);
  }
  return scores;
}

std::string public_host(std::string_view url) {
  const auto parsed = base::url::parse(url);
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
  view.source = std::visit(
      [](const auto& source) -> PublicProfileSource {
        using Source = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<Source, RemoteSubscriptionSource>) {
          return PublicRemoteSubscriptionSource{public_host(source.url), source.user_agent};
        } else {
          return source;
        }
      },
      profile.source);
  return view;
}

}  // namespace quorvine::models
