#pragma once
// The download of the release the last check found: the network paths in order, attempts with
// retries, the stall and budget limits, the cancel flag, size, SHA-256 and signature checks, and
// the attempt records.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "update/app_update.hpp"
#include "update/transport.hpp"

namespace quorvine::app_update {

// The minisign public key the build verifies packages with (base64 of the key file): the build's,
// unless a test build of the application replaced it.
std::string build_public_key();

class UpdateKeyForTest {
 public:
  explicit UpdateKeyForTest(std::string public_key);
  ~UpdateKeyForTest();
  UpdateKeyForTest(const UpdateKeyForTest&) = delete;
  UpdateKeyForTest& operator=(const UpdateKeyForTest&) = delete;
};

struct RecoveryPolicy {
  std::chrono::milliseconds stall{45'000};
  std::chrono::milliseconds remaining_budget{600'000};
  std::chrono::milliseconds retry_unit{1'000};
  std::uint8_t attempts = 1;
};

// `download_app_update`: the status after a verified download (phase "ready").
base::Result<AppUpdateStatus, AppErrorDto> download_app_update(const UpdateEnvironment& environment,
                                                               AppUpdateManager& manager,
                                                               std::string_view version_tag);

// `cancel_app_update`: asks a running download to stop.
void cancel_app_update(AppUpdateManager& manager);

// The package must have the candidate's size and SHA-256.
Status verify_download(const Candidate& candidate, std::string_view package);

namespace transport {

// The verified package of one attempt, or its failure; `budget_spent` when the path loop's budget
// ran out during the attempt (nothing is recorded then).
struct AttemptOutcome {
  std::optional<KeptPackage> package;
  std::optional<TransportFailure> failure;
  bool budget_spent = false;
};

// One attempt on one path, the transfer ended once `deadline` passes.
AttemptOutcome download_once(const UpdateEnvironment& environment, AppUpdateManager& manager,
                             const Candidate& candidate, UpdateSource path,
                             const std::optional<std::string>& local_proxy,
                             std::chrono::milliseconds stall,
                             std::chrono::steady_clock::time_point deadline);

// Records one attempt in the status and the log.
void record(AppUpdateManager& manager, UpdateSource source, std::uint8_t number,
            std::string_view stage, std::chrono::steady_clock::time_point started,
            const TransportFailure* failure, std::string_view result);

}  // namespace transport

}  // namespace quorvine::app_update
