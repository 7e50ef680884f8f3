#pragma once
// The release check of one source and of the sources in order: the latest release, its manifest
// and the verified offer (candidate) made from it.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "store/error.hpp"
#include "update/release_lookup.hpp"
#include "update/release_sources.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"

namespace quorvine::app_update {

inline constexpr std::chrono::milliseconds kSourceAttemptLimit{12'000};
inline constexpr std::chrono::milliseconds kManifestReadLimit{12'000};
inline constexpr std::chrono::milliseconds kCandidateDownloadLimit{600'000};
inline constexpr std::size_t kMaxSignatureBytes = 4096;

// The verified update offer of one source.
struct Candidate {
  updater::Release update;
  std::string url;  // where the download fetches the package
  std::string sha256;
  std::string platform_key;
  Version version;
  std::uint64_t size = 0;
  UpdateSource source = UpdateSource::Hk;

  static Result<Candidate> from_update(updater::Release release, UpdateSource source,
                                       const UpdatePlatform& platform);
  // Before an install: the stored offer made again as a check makes it, newer than the running
  // version, agreeing with the selected one, and the package's size and SHA-256.
  static Status verify_for_install(const Candidate& stored, const Candidate& selected,
                                   std::string_view package, std::string_view current_version,
                                   const UpdatePlatform& platform);
};

// Asked while a check waits: true drops the attempt in flight.
using AbandonCheck = std::function<bool()>;

// What tests change about a check's network and time limits; the product passes none.
struct CheckNetworkForTest {
  ReleaseNetworkForTest lookup;
  std::chrono::milliseconds attempt_limit = kSourceAttemptLimit;
  std::chrono::milliseconds manifest_limit = kManifestReadLimit;
};

// One attempt at `source`, without a time limit of its own.
Result<Candidate> check_source_at(const std::optional<std::string>& tag,
                                  const std::optional<std::string>& local_proxy,
                                  UpdateSource source, std::stop_token cancel,
                                  const CheckNetworkForTest& network = {});

// One attempt at `source` within kSourceAttemptLimit; a late attempt is abandoned, and so is one
// that `abandon` (asked every 50 ms) ends, with the text "下载已取消".
Result<Candidate> check_source(const std::optional<std::string>& tag,
                               const std::optional<std::string>& local_proxy, UpdateSource source,
                               const CheckNetworkForTest& network = {},
                               const AbandonCheck& abandon = {});

struct SourceOutcome {
  UpdateSource source = UpdateSource::Hk;
  std::optional<Candidate> candidate;
  std::optional<AppError> error;
};

// Tries the sources in order until one yields a candidate; github_proxy is skipped without a
// local proxy. `after_each` sees every outcome as it is made; once `abandon` answers true no
// further source is asked and the one in flight is dropped.
std::vector<SourceOutcome> first_update_candidate(
    const std::optional<std::string>& local_proxy,
    const std::function<void(const SourceOutcome&)>& after_each = {},
    const CheckNetworkForTest& network = {}, const AbandonCheck& abandon = {});

}  // namespace quorvine::app_update
