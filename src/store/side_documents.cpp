// The subscription status of a profile and the interface language choice.
#include <sys/stat.h>

#include "store/storage.hpp"
#include "store/subscription_errors.hpp"

namespace quorvine::storage {
namespace {

constexpr std::string_view kSubscriptionStatusFile = "subscription-status.json";

// The time an observation, or the whole status, was taken at: when its request began, else when
// it was recorded.
template <typename Observed>
std::optional<base::Timestamp> reference_time(const Observed& observed) {
  return observed.request_started_at ? observed.request_started_at : observed.checked_at;
}

bool earlier_than(base::Timestamp request_started_at, const std::optional<base::Timestamp>& time) {
  return time && request_started_at < *time;
}

}  // namespace

std::optional<models::SubscriptionStatus> AppStorage::subscription_status(
    const base::Uuid& profile_id) const {
  const fs::path path = profile_dir(profile_id) / kSubscriptionStatusFile;
  if (!file_present(path)) {
    return std::nullopt;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 ||
      static_cast<std::uintmax_t>(info.st_size) > kSubscriptionStatusLimit) {
    return std::nullopt;
  }
  auto text = read_file(path);
  if (!text) {
    return std::nullopt;
  }
  auto status = record::parse<models::SubscriptionStatus>(*text);
  if (!status) {
    return std::nullopt;
  }
  return std::move(status).value();
}

Status AppStorage::record_subscription_observation(
    const base::Uuid& profile_id, const std::optional<models::SubscriptionUsage>& usage,
    const std::optional<AppError>& failure, base::Timestamp request_started_at,
    ObservationKind kind, const std::optional<subscription_task::Snapshot>& outcome) const {
  return OBSERVATION_WRITE.run("订阅检查记录暂时无法保存", [&]() -> Status {
    auto profile = load_profile(profile_id);
    if (!profile) {
      return fail(std::move(profile).error());
    }
    // The request went to a source the user has replaced since.
    if (earlier_than(request_started_at, profile->subscription_source_updated_at)) {
      return {};
    }
    models::SubscriptionStatus status =
        subscription_status(profile_id).value_or(models::SubscriptionStatus{});
    if (!status.config && !status.quota && status.last_error && !status.legacy_last_error) {
      status.legacy_last_error = status.last_error;
    }
    std::optional<models::SubscriptionObservation>& observation =
        kind == ObservationKind::QuotaCheck ? status.quota : status.config;
    if (kind == ObservationKind::ConfigDownload) {
      status.legacy_last_error.reset();
    }
    if (observation && earlier_than(request_started_at, reference_time(*observation))) {
      return {};
    }

    const base::Timestamp now = this->now();
    const std::optional<std::string> error_text =
        failure ? std::optional<std::string>(subscription::safe_subscription_error(*failure))
                : std::nullopt;
    if (!observation) {
      observation.emplace();
    }
    observation->checked_at = now;
    observation->request_started_at = request_started_at;
    observation->last_error = error_text;
    if (!failure) {
      observation->last_success_at = now;
    }
    observation->path = outcome ? std::optional<std::string>(outcome->path) : std::nullopt;
    observation->attempts = outcome ? outcome->attempt : 0;
    observation->elapsed_ms = outcome ? outcome->elapsed_ms : 0;
    observation->failure_phase.reset();
    if (outcome && failure) {
      observation->failure_phase =
          std::string(subscription_task::log_name(outcome->failure_phase.value_or(outcome->phase)));
    }

    if (!earlier_than(request_started_at, reference_time(status))) {
      status.checked_at = now;
      status.request_started_at = request_started_at;
      status.last_error = error_text;
      if (!failure && usage) {
        status.usage = usage;
        status.usage_updated_at = now;
      }
    }
    return write_json_atomic(profile_dir(profile_id) / kSubscriptionStatusFile, status);
  });
}

Result<models::AppSettings> AppStorage::save_locale_preference(std::string_view preference) const {
  auto settings = this->settings();
  if (!settings) {
    return settings;
  }
  if (settings->locale == preference && !settings->language_selection_pending) {
    return settings;
  }
  settings->locale = std::string(preference);
  settings->language_selection_pending = false;
  if (auto saved = save_settings(*settings); !saved) {
    return fail(std::move(saved).error());
  }
  return settings;
}

}  // namespace quorvine::storage
