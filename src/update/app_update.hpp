#pragma once
// The update manager: the status the page reads, the offer of the last check and the verified
// package, one update operation at a time; the status records and the release check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"
#include "store/update_source.hpp"
#include "update/kept_package.hpp"
#include "update/release_check.hpp"

namespace quorvine::app_update {

inline constexpr std::size_t kMaxNotesChars = 20'000;
inline constexpr std::string_view kBusyText = "已有更新操作正在进行";
inline constexpr std::string_view kInterruptedText = "操作已中断，请核对状态后重试";
inline constexpr std::string_view kReplacedText = "应用已替换，请重新打开 Quorvine 核对版本";

struct UpdateChannelStatus {
  UpdateSource source = UpdateSource::Hk;
  std::optional<std::string> version;
  std::optional<std::string> error;

  friend bool operator==(const UpdateChannelStatus&, const UpdateChannelStatus&) = default;
};

inline auto record_table(record::Tag<UpdateChannelStatus>) {
  return record::table<UpdateChannelStatus>(
      "UpdateChannelStatus", record::required("source", &UpdateChannelStatus::source),
      record::required("version", &UpdateChannelStatus::version),
      record::required("error", &UpdateChannelStatus::error));
}

struct AppUpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool available = false;
  bool ahead = false;
  std::string notes;
  std::optional<std::string> published_at;
  std::string release_url;
  UpdateSource source = UpdateSource::Hk;
  std::vector<UpdateChannelStatus> channels;
};

inline auto record_table(record::Tag<AppUpdateInfo>) {
  return record::table<AppUpdateInfo>(
      "AppUpdateInfo", record::required("currentVersion", &AppUpdateInfo::current_version),
      record::required("latestVersion", &AppUpdateInfo::latest_version),
      record::required("available", &AppUpdateInfo::available),
      record::required("ahead", &AppUpdateInfo::ahead),
      record::required("notes", &AppUpdateInfo::notes),
      record::required("publishedAt", &AppUpdateInfo::published_at),
      record::required("releaseUrl", &AppUpdateInfo::release_url),
      record::required("source", &AppUpdateInfo::source),
      record::required("channels", &AppUpdateInfo::channels));
}

struct UpdateAttempt {
  UpdateSource source = UpdateSource::Hk;
  std::string result;
  std::string stage;
  std::uint8_t number = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::string> error_kind;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> detail;
};

inline auto record_table(record::Tag<UpdateAttempt>) {
  return record::table<UpdateAttempt>(
      "UpdateAttempt", record::required("source", &UpdateAttempt::source),
      record::required("result", &UpdateAttempt::result),
      record::required("stage", &UpdateAttempt::stage),
      record::required("number", &UpdateAttempt::number),
      record::required("elapsedMs", &UpdateAttempt::elapsed_ms),
      record::required("receivedBytes", &UpdateAttempt::received_bytes),
      record::required("errorKind", &UpdateAttempt::error_kind),
      record::required("httpStatus", &UpdateAttempt::http_status),
      record::required("detail", &UpdateAttempt::detail));
}

struct AppUpdateStatus {
  std::string task_id;
  std::optional<std::string> message;
  std::uint8_t attempt = 0;
  std::uint8_t max_attempts = 2;
  std::optional<std::string> error_kind;
  std::string phase = "idle";
  std::string stage;
  std::string network_path = "待确定";
  std::vector<UpdateAttempt> attempts;
  std::optional<std::string> last_install;
  bool retry_install = false;
  std::optional<AppUpdateInfo> info;
  std::optional<std::string> notice_version;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;
};

inline auto record_table(record::Tag<AppUpdateStatus>) {
  return record::table<AppUpdateStatus>(
      "AppUpdateStatus", record::required("taskId", &AppUpdateStatus::task_id),
      record::required("message", &AppUpdateStatus::message),
      record::required("attempt", &AppUpdateStatus::attempt),
      record::required("maxAttempts", &AppUpdateStatus::max_attempts),
      record::required("errorKind", &AppUpdateStatus::error_kind),
      record::required("phase", &AppUpdateStatus::phase),
      record::required("stage", &AppUpdateStatus::stage),
      record::required("networkPath", &AppUpdateStatus::network_path),
      record::required("attempts", &AppUpdateStatus::attempts),
      record::required("lastInstall", &AppUpdateStatus::last_install),
      record::required("retryInstall", &AppUpdateStatus::retry_install),
      record::required("info", &AppUpdateStatus::info),
      record::required("noticeVersion", &AppUpdateStatus::notice_version),
      record::required("downloadedBytes", &AppUpdateStatus::downloaded_bytes),
      record::required("totalBytes", &AppUpdateStatus::total_bytes),
      record::required("error", &AppUpdateStatus::error));
}

// Everything the status commands read and write, behind the manager's mutex.
struct Session {
  // Verified, awaiting installation; in a file of its own rather than in memory.
  std::optional<std::pair<Candidate, KeptPackage>> package;
  AppUpdateStatus status;
  std::vector<Candidate> candidates;
  std::set<std::string> dismissed;

  // Recomputes the notice after a successful check; `force` for background checks.
  void update_notice(const AppUpdateInfo& info, bool force);
};

class AppUpdateManager;

// Proof of holding the operation slot. Dropping the last holder repairs a status left running
// and frees the slot.
class Operation {
 public:
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  friend class AppUpdateManager;
  explicit Operation(AppUpdateManager& manager) : manager_(manager) {}
  AppUpdateManager& manager_;
};

class AppUpdateManager {
 public:
  AppUpdateManager() = default;
  AppUpdateManager(const AppUpdateManager&) = delete;
  AppUpdateManager& operator=(const AppUpdateManager&) = delete;

  // The slot, or Conflict "已有更新操作正在进行"; clears the cancel request.
  Result<std::shared_ptr<Operation>> begin();

  // Runs `work` with the session under the mutex.
  template <typename Work>
  auto with_session(Work&& work) {
    std::lock_guard lock(mutex_);
    return std::forward<Work>(work)(session_);
  }

  // Records a failed check or download in the status and the log; the page's record of it.
  AppErrorDto finish_error(const AppError& error);

  AppUpdateStatus status_copy();
  // The application is closing: a running check or download ends at its next look.
  void close() {
    closing_.store(true);
    cancel_requested_.store(true);
  }
  bool closing() const { return closing_.load(); }
  std::atomic<bool>& cancel_requested() { return cancel_requested_; }
  std::atomic<bool>& check_started() { return check_started_; }
  std::atomic<bool>& receipt_loaded() { return receipt_loaded_; }
  // Moves the session's verified package from memory to a file with no name in `folder`, on a
  // thread of its own: the memory goes once the file holds every byte.
  void keep_package_in(std::filesystem::path folder);

 private:
  friend class Operation;
  // The operation's end: an interrupted phase is put right and the slot freed under one lock, so
  // that whoever reads the repaired status may begin again at once.
  void end_operation();

  std::mutex mutex_;
  Session session_;
  std::atomic<bool> operation_slot_{false};
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> receipt_loaded_{false};
  std::atomic<bool> check_started_{false};
  std::atomic<bool> closing_{false};
  std::jthread keeper_;  // last: stopped and joined before the session goes
};

// `dismiss_app_update_notice`.
void dismiss_app_update_notice(AppUpdateManager& manager, std::string_view version_tag);

enum class CheckTrigger { Manual, Initial, Periodic };

// The download's time constants; tests scale them down.
struct DownloadLimits {
  std::chrono::milliseconds stall{45'000};      // no byte for this long ends an attempt
  std::chrono::milliseconds budget{600'000};    // one download over all paths
  std::chrono::milliseconds retry_unit{1'000};  // delay before attempt n+1 is unit × n
  std::chrono::milliseconds watch{50};          // cancel, size flag and stall looked at
};

// What the check and the download need of the application.
struct UpdateEnvironment {
  std::function<Result<storage::AppStorage>()> open_store;
  std::function<models::RuntimePhase()> runtime_phase;
  std::function<std::uint64_t()> lifecycle_word;  // phase bits in the lowest three
  std::function<void()> announce_changed;         // "app-update-changed"
  // The configuration permit (Conflict when busy), held by its last owner.
  std::function<Result<std::shared_ptr<const void>>()> acquire_configuration;
  // Hands an address to the system's default handler; the failure is the opener's text.
  std::function<base::Result<base::Unit, std::string>(const std::string&)> open_address;
  // Runs a background check detached on the asynchronous runtime.
  std::function<void(CheckTrigger)> spawn_background_check;
  CheckNetworkForTest network;  // the product passes none
  DownloadLimits limits;
  std::string public_key;  // minisign key packages must be signed with (base64 of the key file)
};

// The failure of a check that found no candidate: each source's reason, sources that failed alike
// named together before their one reason.
std::string failed_sources_text(const std::vector<SourceOutcome>& outcomes);

// The release check (`check_app_update` with the trigger Manual).
base::Result<AppUpdateStatus, AppErrorDto> check_update(const UpdateEnvironment& environment,
                                                        AppUpdateManager& manager,
                                                        CheckTrigger trigger);

// `app_update_status`: a copy of the status. The first read of the process that gets the
// operation slot takes the install receipt's summary (confirming a finished install) into
// `lastInstall`.
base::Result<AppUpdateStatus, AppErrorDto> app_update_status(const UpdateEnvironment& environment,
                                                             AppUpdateManager& manager);

// `save_update_preferences`: stores the release source and the two switches; a new source resets
// the session, switching automatic checks on starts one.
Result<models::PublicAppSettings> save_update_preferences(const UpdateEnvironment& environment,
                                                          AppUpdateManager& manager,
                                                          UpdateSource source, bool auto_check,
                                                          bool auto_download);

// `open_official_release`: the release page of `version_tag` in the user's browser.
Status open_official_release(const UpdateEnvironment& environment, UpdateSource source,
                             std::string_view version_tag);

// One background check: the release check with a background trigger, then "app-update-changed"
// whatever became of it.
void background_check(const UpdateEnvironment& environment, AppUpdateManager& manager,
                      CheckTrigger trigger);

inline constexpr std::chrono::seconds kFirstCheckDelay{3};
inline constexpr std::chrono::seconds kCheckPeriod{21'600};

// How time passes for the check loop.
struct ScheduleTiming {
  const base::Clock* clock = &base::Clock::system();
  // Waits until `clock`'s steady time reaches the deadline; false once stopped. Empty: waits on
  // the real steady clock (design durations scaled) and wakes at once at the stop.
  std::function<bool(std::stop_token, std::chrono::steady_clock::time_point)> wait_until_for_test;
};

// The check loop: a background check 3 s after the start, then one 6 h after the previous one
// ended; it ends at the first wake-up that finds the application closing, or at a stop of the
// returned thread.
std::jthread schedule_checks(std::shared_ptr<const UpdateEnvironment> environment,
                             AppUpdateManager& manager, ScheduleTiming timing = {});

// The local proxy of update requests, through the environment.
Result<std::optional<std::string>> proxy_for_update(const UpdateEnvironment& environment);

}  // namespace quorvine::app_update
