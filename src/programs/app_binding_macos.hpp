#pragma once
// The macOS side of application bindings: reading a bundle and its code identity, scanning the
// application folders, finding a bound application again, its running instances, the tracked
// launch through the workspace, and the open panel.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "platform/property_list.hpp"
#include "platform/workspace.hpp"
#include "programs/app_binding.hpp"

namespace quorvine::app_binding {

template <typename T>
using TextResult = base::Result<T, std::string>;

// One application as read from its bundle.
struct DesktopApplication {
  std::string name;
  std::string version;
  std::string package_root;  // the bundle with every link resolved
  std::string executable;    // with every link resolved
  std::string detail;
  std::vector<std::string> launch_arguments;  // none for a macOS bundle
  DesktopBinding binding;
  std::optional<std::string> working_folder;  // none for a macOS bundle
  AppAvailability availability = AppAvailability::Ready;
};

InstalledApplication to_installed(const DesktopApplication& application);

namespace macos {

inline constexpr std::uintmax_t kInfoPlistLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kScanEntryLimit = 10000;
inline constexpr std::chrono::seconds kScanTimeLimit{7};  // whole seconds past this fail
inline constexpr int kScanDepth = 2;
inline constexpr std::chrono::seconds kLaunchWait{15};
inline constexpr std::size_t kAttemptsPerApplication = 8;
inline constexpr std::size_t kTrackedApplications = 256;

inline constexpr std::string_view kOtherSystemText =
    "这个应用关联来自其他操作系统，请重新选择本机应用";
inline constexpr std::string_view kScanLimitText =
    "应用扫描耗时较长，上次列表已保留；可手动选择应用或稍后重新扫描";

// An Info.plist string that is not blank, as stored.
std::optional<std::string> string(const platform::property_list::TopLevel& dictionary,
                                  std::string_view key);

// A framework status with its value: the value when the status is 0 and the value is present.
template <typename T>
TextResult<T> checked(std::int32_t status, std::optional<T> value);
std::string signature_read_failure(std::int32_t status);

template <typename T>
TextResult<T> checked(std::int32_t status, std::optional<T> value) {
  if (status != 0 || !value) {
    return base::fail(signature_read_failure(status));
  }
  return std::move(*value);
}

// A path usable as a file URL: it must be valid UTF-8.
TextResult<std::filesystem::path> file_url(const std::filesystem::path& path);

// The designated requirement of the bundle (none when unsigned or ad hoc); with `strict` the
// signature must also pass the validity check, and `expected` must still hold.
TextResult<std::optional<std::string>> signature(const std::filesystem::path& path, bool strict,
                                                 const std::optional<std::string>& expected);

// Reads the `.app` bundle at `path`.
TextResult<DesktopApplication> bundle(const std::filesystem::path& path, bool strict);

// The applications of the application folders, sorted by name and package root.
TextResult<std::vector<DesktopApplication>> collect();
// The scan over given roots (in root order); `collect` passes the application folders.
TextResult<std::vector<DesktopApplication>> collect_from(
    const std::vector<std::filesystem::path>& roots);

// One running instance of an application.
struct RunningApplication {
  std::string bundle_id;
  std::filesystem::path bundle_path;  // every link resolved
  double launched = 0;                // seconds since 1970
  std::int32_t pid = 0;

  // Still the instance that was launched: a reused process id never passes.
  bool is_running() const;
};

TextResult<RunningApplication> record(const platform::workspace::RunningApplication& instance);

// What the macOS side asks of the system; the workspace stand-in unless a test replaces a part.
struct System {
  std::function<std::vector<std::filesystem::path>(std::string_view)> urls_for_bundle_identifier;
  std::function<std::vector<platform::workspace::RunningApplication>(std::string_view)>
      running_with_bundle_identifier;
  std::function<void(const std::filesystem::path&, const platform::workspace::OpenConfiguration&,
                     platform::workspace::CompletionHandler)>
      open_application;
  std::function<double()> now;
  std::function<bool()> on_main_thread;
};
System system();
// Replaces the system for its lifetime.
class SystemForTest {
 public:
  explicit SystemForTest(System replacement);
  ~SystemForTest();
  SystemForTest(const SystemForTest&) = delete;
  SystemForTest& operator=(const SystemForTest&) = delete;

 private:
  System previous_;
};
// Marks the calling thread as the main one (the shell's event loop marks its own thread).
void mark_main_thread();
bool on_main_thread();

// Finding a bound application again; `verify_signature` runs the full validity check.
TextResult<DesktopApplication> resolve_impl(const DesktopBinding& binding, bool verify_signature);
TextResult<DesktopApplication> verify_candidate(const DesktopBinding& binding,
                                                const std::filesystem::path& path,
                                                bool verify_signature);
// A running instance of the bound bundle identifier, wherever it lies.
std::optional<std::int32_t> running(const DesktopBinding& binding);

// The shared state of one launch attempt: pending, then settled once.
struct LaunchFailed {
  std::string message;
};
struct LaunchPending {};
using LaunchState = std::variant<LaunchPending, RunningApplication, LaunchFailed>;
struct LaunchStatus {
  std::mutex mutex;
  LaunchState state;
};
using SharedLaunchStatus = std::shared_ptr<LaunchStatus>;

// A copy of the state.
LaunchState launch_status(const SharedLaunchStatus& status);
void finish_attempt(const SharedLaunchStatus& status,
                    const std::variant<RunningApplication, std::string>& result);
// Registers an attempt for the bundle identifier.
TextResult<SharedLaunchStatus> begin_attempt(const std::string& bundle_id);
// The attempts registered for a bundle identifier, oldest first, and how many are kept.
std::vector<std::uint64_t> attempt_numbers_for_test(const std::string& bundle_id);
std::size_t tracked_applications_for_test();
void clear_attempts_for_test();

struct Started {
  RunningApplication application;
};
struct Unconfirmed {
  SharedLaunchStatus status;
};
using NativeLaunchOutcome = std::variant<Started, Unconfirmed>;

// Opens the bound application with these arguments and environment and waits up to 15 s for the
// system's answer. Never on the main thread.
TextResult<NativeLaunchOutcome> launch_tracked(
    const DesktopBinding& binding, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment);

// The open panel for one `.app` bundle; on the main thread. None when cancelled.
TextResult<std::optional<std::string>> choose();

}  // namespace macos

namespace desktop {

inline constexpr std::string_view kOtherPlatformText =
    "此应用属于其他平台或身份信息已变化，请重新关联。";

// The installed copy a binding names, its signature fully checked.
TextResult<DesktopApplication> resolve(const DesktopBinding& binding);
// The bundle at a chosen absolute path, its signature fully checked.
TextResult<DesktopApplication> inspect(const std::filesystem::path& path);

}  // namespace desktop

}  // namespace quorvine::app_binding
