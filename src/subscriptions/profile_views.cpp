// The read side of the profiles: lists, details and the summary cache. Nothing here writes a
// file or takes the configuration permit.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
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

constinit std::atomic<ProfileInspector> inspector_for_test{nullptr};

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

// The summary stored under `digest`, or the text inspected and stored under it.
Result<config::ProfileSummary> summary_of(const std::string& digest, std::string_view text) {
  // A hit does not move the entry: eviction is first in, first out.
  if (auto cached = cached_by_digest(digest)) {
    return std::move(cached).value();
  }
  // Inspection reads megabytes: no lock is held meanwhile.
  auto inspected = inspect(text);
  if (!inspected.ok()) {
    return fail(AppError::config(std::move(inspected).error()));
  }
  SummaryCache& cache = summary_cache();
  const std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= kSummaryCacheEntries) {
    cache.entries.pop_front();
  }
  cache.entries.emplace_back(digest, inspected.value());
  return std::move(inspected).value();
}

// What a source file was when it was last read and hashed. Any write to a file moves its change
// time, which no caller can set back, so a file whose identity, size and times all match still
// holds the text of the recorded digest. The list then skips reading and hashing megabytes of
// unchanged sources on every refresh of the page.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{.device = info.st_dev,
                   .inode = info.st_ino,
                   .size = info.st_size,
                   .modified_ns = ns(info.st_mtim),
                   .changed_ns = ns(info.st_ctim)};
}

// A write within the clock's granularity of the last one can leave the times as they were, so a
// file changed this recently is read again rather than trusted.
constexpr std::chrono::seconds kSettledAfter{2};
constexpr std::size_t kDigestMemoEntries = 4096;

struct DigestMemo {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<FileStamp, std::string>> entries;  // by path
};

DigestMemo& digest_memo() {
  static DigestMemo memo;
  return memo;
}

std::optional<std::string> remembered_digest(const std::string& path, const FileStamp& stamp) {
  DigestMemo& memo = digest_memo();
  const std::lock_guard lock(memo.mutex);
  const auto found = memo.entries.find(path);
  if (found == memo.entries.end() || found->second.first != stamp) {
    return std::nullopt;
  }
  return found->second.second;
}

void remember_digest(const std::string& path, const FileStamp& stamp, std::string digest) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (std::chrono::nanoseconds(stamp.changed_ns) > now - kSettledAfter) {
    return;
  }
  DigestMemo& memo = digest_memo();
  const std::lock_guard lock(memo.mutex);
  if (memo.entries.size() >= kDigestMemoEntries) {
    memo.entries.clear();
  }
  memo.entries.insert_or_assign(path, std::pair{stamp, std::move(digest)});
}

// The row's summary, from the text on disk: a source that cannot be read or inspected leaves the
// row without one.
std::optional<config::ProfileSummary> row_summary(const storage::AppStorage& storage,
                                                  const models::ProfileRecord& profile) {
  const std::filesystem::path path =
      storage.revision_dir(profile.id, *profile.active_revision_id) / "source.yaml";
  const std::optional<FileStamp> before = stamp_of(path);
  if (before) {
    if (auto digest = remembered_digest(path.string(), *before)) {
      if (auto cached = cached_by_digest(*digest)) {
        return cached;
      }
    }
  }
  auto source = storage.read_revision_file(profile.id, *profile.active_revision_id, "source.yaml");
  if (!source) {
    return std::nullopt;
  }
  std::string digest = base::sha256_hex(*source);
  auto summary = summary_of(digest, *source);
  if (!summary) {
    return std::nullopt;
  }
  // Only a file that did not move while it was read is remembered.
  if (before && stamp_of(path) == before) {
    remember_digest(path.string(), *before, std::move(digest));
  }
  return std::move(summary).value();
}

}  // namespace

void set_summary_inspector_for_test(ProfileInspector inspector) {
  inspector_for_test.store(inspector);
}

Result<config::ProfileSummary> cached_profile_summary(std::string_view profile_text) {
  return summary_of(base::sha256_hex(profile_text), profile_text);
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
