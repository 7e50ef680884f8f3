// The subscription list of 200 remote profiles with 50 revisions each, whose current sources are
// 20 distinct 4 MiB texts: with the summary cache cold (every source inspected) and warm, against
// the bare read and decode of the same metadata.json and validation.json files. Warm reads no
// settled source again (their digests are remembered by file stamp), so it should stay within
// 1.2x of the bare read; both must stay far under the guarded read's 10 s limit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/time.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"
#include "subscriptions/profile_service.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::profile_service {
namespace {

namespace fs = std::filesystem;

constexpr int kProfiles = 200;
constexpr int kRevisions = 50;
constexpr int kSources = 20;
constexpr std::size_t kSourceBytes = 4 * 1024 * 1024;

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A provider's profile of about 4 MiB, made distinct by `index`.
std::string large_source(int index) {
  std::string text = "proxies:\n";
  std::string group = "proxy-groups:\n  - {name: Proxy, type: select, proxies: [";
  for (int node = 0; text.size() < kSourceBytes - 4096; ++node) {
    const std::string name = "src" + std::to_string(index) + "-HK-" + std::to_string(node);
    text += "  - {name: " + name + ", type: ss, server: " + name +
            ".example.net, port: 8388, cipher: aes-128-gcm, password: pw}\n";
    if (node < 100) {
      group += (node == 0 ? "" : ", ") + name;
    }
  }
  return text + group + "]}\nrules:\n  - MATCH,Proxy\n";
}

// The store is written directly (the atomic writer's syncs would take minutes for 10,000
// revisions); the current revisions' sources are hard links to the 20 texts.
class Fixture {
 public:
  Fixture() : storage_(*storage::AppStorage::from_root(dir_.path() / "data")) {
    std::vector<fs::path> sources;
    std::vector<std::string> digests;
    for (int index = 0; index < kSources; ++index) {
      const std::string text = large_source(index);
      sources.push_back(dir_.path() / ("source-" + std::to_string(index) + ".yaml"));
      write(sources.back(), text);
      digests.push_back(base::sha256_hex(text));
    }
    const base::Timestamp start = *base::parse_rfc3339("2026-01-01T00:00:00Z");
    for (int index = 0; index < kProfiles; ++index) {
      models::ProfileRecord profile;
      profile.id = base::Uuid::v4();
      profile.display_name = "subscription " + std::to_string(index);
      profile.source = models::RemoteSubscriptionSource{
          .url = "https://sub" + std::to_string(index) + ".example/s?token=t", .user_agent = "ua"};
      profile.created_at = start;
      profile.updated_at = start + std::chrono::seconds(index);
      for (int number = 0; number < kRevisions; ++number) {
        models::ConfigRevision revision;
        revision.id = base::Uuid::v4();
        revision.profile_id = profile.id;
        revision.source_sha256 = digests[index % kSources];
        revision.effective_sha256 = revision.source_sha256;
        revision.fetched_at = start + std::chrono::minutes(number);
        revision.subscription = models::SubscriptionMetadata{.content_type = "text/yaml",
                                                             .etag = "\"e\"",
                                                             .last_modified = std::nullopt,
                                                             .bytes = kSourceBytes,
                                                             .usage = std::nullopt};
        revision.validation = models::ValidationReport{
            .valid = true, .warnings = {}, .errors = {}, .native_core_validated = true};
        const fs::path folder = storage_.revision_dir(profile.id, revision.id);
        fs::create_directories(folder);
        write(folder / "validation.json", record::write_pretty(revision));
        if (number == kRevisions - 1) {
          fs::create_hard_link(sources[index % kSources], folder / "source.yaml");
          profile.active_revision_id = revision.id;
        }
      }
      write(storage_.profile_dir(profile.id) / "metadata.json", record::write_pretty(profile));
    }
  }

  const storage::AppStorage& storage() const { return storage_; }

 private:
  test::TempDir dir_;
  storage::AppStorage storage_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Pushes every entry out of the summary cache with small texts of its own.
void evict_summaries() {
  static int round = 0;
  ++round;
  for (std::size_t index = 0; index < kSummaryCacheEntries; ++index) {
    (void)cached_profile_summary("proxies: []\n# evict " + std::to_string(round) + "-" +
                                 std::to_string(index) + "\n");
  }
}

void BM_ListSubscriptionsColdCache(benchmark::State& state) {
  const storage::AppStorage& storage = fixture().storage();
  for (auto _ : state) {
    state.PauseTiming();
    evict_summaries();
    state.ResumeTiming();
    auto rows = list_subscriptions(storage);
    if (!rows || rows->size() != kProfiles || !rows->front().summary) {
      state.SkipWithError("list failed");
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListSubscriptionsColdCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListSubscriptionsWarmCache(benchmark::State& state) {
  const storage::AppStorage& storage = fixture().storage();
  evict_summaries();
  (void)list_subscriptions(storage);
  for (auto _ : state) {
    auto rows = list_subscriptions(storage);
    if (!rows || rows->size() != kProfiles || !rows->front().summary) {
      state.SkipWithError("list failed");
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListSubscriptionsWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same records read and decoded, nothing else.
void BM_ReadAndDecodeProfileRecordsAlone(benchmark::State& state) {
  const storage::AppStorage& storage = fixture().storage();
  for (auto _ : state) {
    std::size_t revisions = 0;
    for (const auto& entry : fs::directory_iterator(storage.root() / "profiles")) {
      auto profile = storage::read_json<models::ProfileRecord>(entry.path() / "metadata.json");
      for (const auto& folder : fs::directory_iterator(entry.path() / "revisions")) {
        auto revision =
            storage::read_json<models::ConfigRevision>(folder.path() / "validation.json");
        revisions += revision.ok() ? 1 : 0;
      }
      benchmark::DoNotOptimize(profile);
    }
    if (revisions != static_cast<std::size_t>(kProfiles) * kRevisions) {
      state.SkipWithError("records missing");
    }
  }
}
BENCHMARK(BM_ReadAndDecodeProfileRecordsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the warm list's time goes: the store's own profile and revision listing, nothing else.
void BM_StoreListingsAlone(benchmark::State& state) {
  const storage::AppStorage& storage = fixture().storage();
  for (auto _ : state) {
    auto profiles = storage.list_profiles();
    std::size_t revisions = 0;
    for (const models::ProfileRecord& profile : *profiles) {
      revisions += storage.list_revisions(profile.id)->size();
    }
    if (revisions != static_cast<std::size_t>(kProfiles) * kRevisions) {
      state.SkipWithError("records missing");
    }
  }
}
BENCHMARK(BM_StoreListingsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvine::profile_service
