// The subscription status of a profile and the interface language choice.
#include "base/files.hpp"
#include "store/storage.hpp"
#include "store/subscription_errors.hpp"

namespace quorvine::storage {
namespace {

// Both the reader and the writer below join this name to the profile's directory, so each profile
// has its own status file.
constexpr std::string_view kSubscriptionStatusFile = "subscription-status.json";

// The time an observation, or the whole status, was taken at: when its request began, else when
// it was recorded.
template <typename Observed>
std::optional<base::Timestamp> reference_time(const Observed& observed) {
  return observed.request_started_at ? observed.request_started_at : observed.checked_at;
}

// An absent time never makes a request stale, and neither does an equal one, so a request is
// dropped only when something strictly newer is known.
bool earlier_than(base::Timestamp request_started_at, const std::optional<base::Timestamp>& time) {
  return time && request_started_at < *time;
}

}  // namespace

// An error means the file could not be checked or read; an empty optional means it is missing,
// over the limit or does not parse. The recording method relies on this difference to decide
// whether it may overwrite the file.
Result<std::optional<models::SubscriptionStatus>> AppStorage::stored_subscription_status(
    const base::Uuid& profile_id) const {
  const fs::path path = profile_dir(profile_id) / kSubscriptionStatusFile;
  auto present = file_present(path);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (!*present) {
    return std::optional<models::SubscriptionStatus>();
  }
  auto text = base::read_whole_file(path, base::Links::Refuse, kSubscriptionStatusLimit);
  if (!text) {
    // Too large: no status, replaced by the next observation, like a defective one.
    if (text.error() == base::FileError::TooLarge) {
      return std::optional<models::SubscriptionStatus>();
    }
    return fail(read_error(path, text.error()));
  }
  auto status = record::parse<models::SubscriptionStatus>(*text);
  if (!status) {
    return std::optional<models::SubscriptionStatus>();
  }
  return std::optional<models::SubscriptionStatus>(std::move(status).value());
}

// Turns a read error into an empty result too, so callers cannot tell an unreadable status from a
// missing one.
std::optional<models::SubscriptionStatus> AppStorage::subscription_status(
    const base::Uuid& profile_id) const {
  auto status = stored_subscription_status(profile_id);
  return status ? std::move(status).value() : std::nullopt;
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
      // A stale result counts as success and leaves the file untouched.
      return {};
    }
    // A status that is there but cannot be read is kept: only a missing, oversized or defective
    // one is started afresh.
    auto stored = stored_subscription_status(profile_id);
    if (!stored) {
      return fail(std::move(stored).error());
    }
    models::SubscriptionStatus status = stored->value_or(models::SubscriptionStatus{});
    // With neither observation present, the error cannot be assigned to a kind, so it is saved
    // before `last_error` is overwritten below. This must run before `emplace`, which would make
    // the test false.
    if (!status.config && !status.quota && status.last_error && !status.legacy_last_error) {
      status.legacy_last_error = status.last_error;
    }
    std::optional<models::SubscriptionObservation>& observation =
        kind == ObservationKind::QuotaCheck ? status.quota : status.config;
    if (kind == ObservationKind::ConfigDownload) {
      status.legacy_last_error.reset();
    }
    // Compares only with the same kind: a download begun at 10:00 is dropped if another download
    // began at 10:05, but not if a quota check did.
    if (observation && earlier_than(request_started_at, reference_time(*observation))) {
      return {};
    }

    const base::Timestamp now = this->now();
    const std::optional<std::string> error_text =
        failure ? std::optional<std::string>(subscription::safe_subscription_error(*failure))
                : std::nullopt;
    // An existing observation is updated in place so that `last_success_at` survives a later
    // failure.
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

    // The shared fields follow the latest-started request of either kind. If a quota check from
    // 10:05 is already recorded, a download begun at 10:00 updates its own observation but leaves
    // these alone.
    if (!earlier_than(request_started_at, reference_time(status))) {
      status.checked_at = now;
      status.request_started_at = request_started_at;
      status.last_error = error_text;
      // A failure, or a success without usage, keeps the earlier figures and their time, so
      // `usage_updated_at` may be older than `checked_at`.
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
  // A pending selection still needs saving when the locale is unchanged, because the flag has to
  // be cleared.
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
