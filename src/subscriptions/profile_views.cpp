// The read side of the profiles: lists, details and the summary cache. Nothing here writes a
// file or takes the configuration permit.
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "base/sha256.hpp"
#include "subscriptions/profile_service.hpp"

namespace quorvine::profile_service {
namespace {

struct SummaryCache {
  std::mutex mutex;
  std::deque<std::pair<std::string, config::ProfileSummary>> entries;  // oldest first
};

SummaryCache& summary_cache() {
  static SummaryCache cache;
  return cache;
}

std::atomic<ProfileInspector> inspector_for_test{nullptr};

base::Result<config::ProfileSummary, std::string> inspect(std::string_view text) {
  if (ProfileInspector replaced = inspector_for_test.load()) {
    return replaced(text);
  }
  return config::inspect_profile(text);
}

bool is_remote(const models::ProfileRecord& profile) {
  return std::holds_alternative<models::RemoteSubscriptionSource>(profile.source);
}

// The summary stored under `digest`.
std::optional<config::ProfileSummary> cached_by_digest(std::string_view digest) {
  SummaryCache& cache = summary_cache();
  const std::lock_guard lock(cache.mutex);
  for (const auto& [hash, summary] : cache.entries) {
    if (hash == digest) {
      return summary;
    }
  }
  return std::nullopt;
}

// The row's summary, from the text on disk: a source that cannot be read or inspected leaves the
// row without one.
std::optional<config::ProfileSummary> row_summary(const storage::AppStorage& storage,
                                                  const models::ProfileRecord& profile) {
  auto source = storage.read_revision_file(profile.id, *profile.active_revision_id, "source.yaml");
  if (!source) {
    return std::nullopt;
  }
  auto summary = cached_profile_summary(*source);
  if (!summary) {
    return std::nullopt;
  }
  return std::move(summary).value();
}

}  // namespace

void set_summary_inspector_for_test(ProfileInspector inspector) {
  inspector_for_test.store(inspector);
}

Result<config::ProfileSummary> cached_profile_summary(std::string_view profile_text) {
  const std::string key = base::sha256_hex(profile_text);
  // A hit does not move the entry: eviction is first in, first out.
  if (auto cached = cached_by_digest(key)) {
    return std::move(cached).value();
  }
  // Inspection reads megabytes: no lock is held meanwhile.
  auto inspected = inspect(profile_text);
  if (!inspected.ok()) {
    return fail(AppError::config(std::move(inspected).error()));
  }
  SummaryCache& cache = summary_cache();
  const std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= kSummaryCacheEntries) {
    cache.entries.pop_front();
  }
  cache.entries.emplace_back(key, inspected.value());
  return std::move(inspected).value();
}

Result<ProfileDetails> profile_details(const storage::AppStorage& storage,
                                       const base::Uuid& profile_id) {
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  auto revisions = storage.list_revisions(profile_id);
  if (!revisions) {
    return fail(std::move(revisions).error());
  }
  ProfileDetails details{.profile = models::PublicProfileRecord::from(*profile),
                         .revisions = std::move(revisions).value(),
                         .summary = std::nullopt};
  if (profile->active_revision_id) {
    auto source =
        storage.read_revision_file(profile_id, *profile->active_revision_id, "source.yaml");
    if (!source) {
      return fail(std::move(source).error());
    }
    auto summary = cached_profile_summary(*source);
    if (!summary) {
      return fail(std::move(summary).error());
    }
    details.summary = std::move(summary).value();
  }
  return details;
}

Result<std::vector<models::PublicProfileRecord>> list_profiles(const storage::AppStorage& storage) {
  auto profiles = storage.list_profiles();
  if (!profiles) {
    return fail(std::move(profiles).error());
  }
  std::vector<models::PublicProfileRecord> views;
  views.reserve(profiles->size());
  for (const models::ProfileRecord& profile : *profiles) {
    views.push_back(models::PublicProfileRecord::from(profile));
  }
  return views;
}

Result<std::vector<SubscriptionOverview>> list_subscriptions(const storage::AppStorage& storage) {
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  auto profiles = storage.list_profiles();
  if (!profiles) {
    return fail(std::move(profiles).error());
  }
  std::vector<SubscriptionOverview> rows;
  for (const models::ProfileRecord& profile : *profiles) {
    if (!is_remote(profile)) {
      continue;
    }
    auto revisions = storage.list_revisions(profile.id);
    if (!revisions) {
      return fail(std::move(revisions).error());
    }
    SubscriptionOverview row;
    row.profile = models::PublicProfileRecord::from(profile);
    if (profile.active_revision_id) {
      // The list stays usable when one source is gone or broken; the details report it.
      row.summary = row_summary(storage, profile);
    }
    row.revision_count = revisions->size();
    if (!revisions->empty()) {
      const models::ConfigRevision& newest = revisions->front();
      row.latest_fetched_at = newest.fetched_at;
      row.latest_metadata = newest.subscription;
      row.latest_validation = newest.validation;
    }
    row.active = state->active_profile_id == profile.id;
    row.status = storage.subscription_status(profile.id);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<ProfileDetails>> active_profile_details(const storage::AppStorage& storage) {
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  if (!state->active_profile_id) {
    return std::optional<ProfileDetails>();
  }
  auto details = profile_details(storage, *state->active_profile_id);
  if (!details) {
    return fail(std::move(details).error());
  }
  return std::optional<ProfileDetails>(std::move(details).value());
}

}  // namespace quorvine::profile_service
