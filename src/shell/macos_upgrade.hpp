#pragma once
// The service hand-over around an application upgrade: the marker that records which services
// (the TUN helper, the login item) were in use and between which versions, detaching them before
// a replacement, binding them again afterwards (at start-up, after a failed replacement, on the
// user's repair, after the user's approval), and the helper status shown meanwhile.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "guard/mutation_guard.hpp"
#include "session/session_resume.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"
#include "tun_client/status.hpp"

namespace quorvine::macos_upgrade {

namespace fs = std::filesystem;

inline constexpr std::string_view kMarkerFileName = "macos-service-upgrade-v1.json";
inline constexpr std::uint32_t kSchema = 1;
inline constexpr std::uintmax_t kMarkerMaxBytes = 8192;

inline constexpr std::string_view kMalformedText = "服务升级记录格式异常，请在设置中检查辅助服务";
inline constexpr std::string_view kOversizedText = "服务升级记录超出大小限制";
inline constexpr std::string_view kMismatchText =
    "待恢复的服务关联与当前应用位置、身份或版本不一致；请安装原位置的正确版本后重试";
inline constexpr std::string_view kNoParentText = "升级记录目录缺失";
inline constexpr std::string_view kPersistFailedPrefix = "failed to persist temporary file: ";
inline constexpr std::string_view kPendingPrefix = "辅助服务关联待处理：";
inline constexpr std::string_view kCheckingText =
    "正在与更新后的应用重新关联辅助服务，请稍候；尚未确认就绪";
inline constexpr std::string_view kApprovalResumedDetail = "Service Management enabled the service";
// Clearing a marker that cannot be acted on.
inline constexpr std::string_view kResetNeedsConfirmationText = "清除服务升级记录需要确认";
inline constexpr std::string_view kResetRefusedText =
    "服务升级记录可以正常恢复，请点击“重新关联辅助服务”完成恢复；未清除";

// The approval recheck's polls of the registration.
inline constexpr int kApprovalPolls = 5;
inline constexpr std::chrono::milliseconds kApprovalPollStep{500};

// The service-upgrade marker, as stored.
struct Marker {
  std::uint32_t schema = kSchema;
  std::string identifier;
  std::string bundle_path;
  std::string source_version;
  std::string target_version;
  bool tun_was_enabled = false;
  bool login_was_enabled = false;

  // Whether the replacement has taken place (the target or a later version runs), or the
  // mismatch refusal. `identifier` is the shell's configured one, `bundle` the running bundle's
  // canonical path.
  Result<bool> validate(std::string_view identifier, const fs::path& bundle) const;

  friend bool operator==(const Marker&, const Marker&) = default;
};

inline auto record_table(record::Tag<Marker>) {
  return record::strict_table<Marker>(
      "Marker", record::required("schema", &Marker::schema),
      record::required("identifier", &Marker::identifier),
      record::required("bundlePath", &Marker::bundle_path),
      record::required("sourceVersion", &Marker::source_version),
      record::required("targetVersion", &Marker::target_version),
      record::required("tunWasEnabled", &Marker::tun_was_enabled),
      record::required("loginWasEnabled", &Marker::login_was_enabled));
}

namespace transaction_phase {
// Three dot-separated parts of 1 to 10 ASCII digits each; none otherwise.
std::optional<std::array<std::uint64_t, 3>> tuple(std::string_view version);
// With S < T: true when T <= R (replaced), false when R = S (the old version runs again); none
// for anything else or an unreadable version.
std::optional<bool> phase(std::string_view source, std::string_view target,
                          std::string_view running);
}  // namespace transaction_phase

// What the hand-over borrows of the application. The system steps (the helper's and the login
// item's registrations, code signatures) are the real ones, under the platform root.
struct App {
  // The application-data folder, or the shell's error text.
  base::Result<fs::path, std::string> data_dir = base::fail(std::string("no data folder"));
  // The identifier the shell names its data folder with.
  std::string configured_identifier{storage::kApplicationIdentifier};
  std::function<Result<storage::AppStorage>()> open_store;
  user_rules::ConfigurationMutationGuard* guard = nullptr;
  session_resume::SessionResumeManager* resume = nullptr;
  std::function<models::RuntimePhase()> kernel_phase;
  // Sends "tun-helper-changed" to the page.
  std::function<void()> helper_changed;
  // Runs detached work on the blocking pool.
  std::function<void(std::function<void()>)> spawn_blocking;
  // Waits until the shell's set-up has ended; false when it failed.
  std::function<bool()> await_setup;
  // Starts the login-entry migration.
  std::function<void()> migrate_login_entry;
  // Starts the restore attempt of a pending resume plan.
  std::function<void(session_resume::ResumePlan)> restore;
};

Result<fs::path> marker_path(const App& app);
// None when there is no file at the path; the marker unvalidated.
Result<std::optional<Marker>> load(const fs::path& path);
Status persist_marker(const fs::path& path, const Marker& marker);
// False only when the metadata read failed because nothing is at the path.
bool marker_entry_requires_recovery(const std::error_code& metadata_error);

Status preflight(const App& app);
Status prepare(const App& app, std::string_view target);
Status recover(const App& app);
// `recover` after a failed install: false when no marker recorded a service to bind again.
Result<bool> recover_after_install(const App& app);
Status recover_on_startup(const App& app);
void bootstrap(const App& app);
void resume_after_approval(const App& app);
Status check_approved(const App& app);
std::optional<tun_service::TunHelperStatus> status_override();
Status forget_tun_intent(const App& app);
// Archives a marker that no operation can act on (unreadable, oversized or not this
// application's) beside it and clears the pending state; refuses a marker that recovers.
Status reset_marker(const App& app, bool confirmed);

void record_stage(std::string_view stage, std::string_view detail);
void set_pending(std::optional<std::string> failure);
void clear_pending();

// The process-wide state, for tests and for the shell's status reads.
struct Flags {
  bool pending = false;
  bool tun_pending = false;
  bool awaiting_approval = false;
  bool approval_recheck = false;
  bool stale_rebind_attempted = false;
  std::optional<std::string> failure;

  friend bool operator==(const Flags&, const Flags&) = default;
};
Flags flags();
void set_flags_for_test(const Flags& value);
void reset_for_test();

}  // namespace quorvine::macos_upgrade
