#pragma once
// The install of a verified package: the command's admission, the selection of the package, its
// re-verification, the installation preflight with its space reserve, the lifecycle pause, and
// the service hand-over wrapped around the replacement.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/lifecycle.hpp"
#include "store/error.hpp"
#include "store/storage.hpp"
#include "update/app_update.hpp"
#include "update/macos_update_install.hpp"

namespace quorvine::app_update {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kBundleWalkLimit = 100'000;
inline constexpr std::uint64_t kReserveAllowance = 134'217'728;
inline constexpr std::string_view kRemovableVolumes = "/Volumes";
inline constexpr std::string_view kTranslocationMarker = "/AppTranslocation/";

inline constexpr std::string_view kConfirmationText = "安装需要用户确认；安装期间代理会暂时停止";
inline constexpr std::string_view kNoVerifiedDownloadText = "请先下载并验证当前选定的新版本";
inline constexpr std::string_view kSelectionGoneText = "已验证安装包已失效，请重新下载";
inline constexpr std::string_view kVerificationGoneText = "安装包已失效，请重新下载";
inline constexpr std::string_view kTakeGoneText = "安装包已失效";
inline constexpr std::string_view kNotNewerText =
    "此安装包不是更新版本，请重新检查更新；未执行安装";
inline constexpr std::string_view kChangedCandidateText =
    "待安装版本或平台信息已变化，请重新检查更新；未执行安装";
inline constexpr std::string_view kNotWritableText = "更新目录不可写；尚未停止代理，请检查磁盘权限";
inline constexpr std::string_view kMoveFirstText =
    "请先把 Quorvine 完整应用移到应用程序目录，再启动并更新；尚未停止代理";
inline constexpr std::string_view kTooManyFilesText = "应用文件数量异常，请使用完整安装包升级";
inline constexpr std::string_view kNoSpaceText = "安装预留空间不足；请清理磁盘后重试，尚未停止代理";
inline constexpr std::string_view kWorkerEndedText = "安装工作线程意外结束，请重新打开应用核对状态";
inline constexpr std::string_view kNoPlatformText = "此平台不支持更新";
// A stop that failed part-way leaves what it stopped stopped; the user restarts the application.
inline constexpr std::string_view kStoppedText =
    "安装已中止；代理已停止或部分停止，后台任务不会自动恢复，请重新打开 Quorvine 后再启动代理";

// An update error carrying a fixed text.
AppError failure(std::string text);

// The helper's service hand-over around the replacement, as the application wires it.
struct ServiceHandOver {
  // Refuses a leftover marker, an unconfirmed unregistration or an unreadable registration.
  std::function<Status()> preflight;
  // Records the marker and detaches the helper and the login item in use.
  std::function<Status(std::string_view target)> prepare;
  // Binds the services again as the marker records; false when no marker recorded any, so
  // that there was nothing to bind.
  std::function<Result<bool>()> recover;
};

// A mounted volume and the space its users may still take (none: asked when needed).
struct Volume {
  fs::path mount_point;
  std::optional<std::uint64_t> available;
};

// A fresh list of the mounted volumes, their space not yet asked.
std::vector<Volume> mounted_volumes();

// The space still free at a mount point; none when it cannot be read.
using SpaceReader = std::function<std::optional<std::uint64_t>(const fs::path& mount_point)>;
std::optional<std::uint64_t> available_space(const fs::path& mount_point);

// What the install borrows of the application.
struct InstallApp {
  std::function<Result<storage::AppStorage>()> open_store;
  lifecycle::Lifecycle* lifecycle = &lifecycle::PROCESS_LIFECYCLE;
  // The configuration permit (Conflict when busy), held by its last owner.
  std::function<Result<std::shared_ptr<const void>>()> acquire_configuration;
  ServiceHandOver services;
  // The host stop, in its order; an empty step has no owner in this build.
  std::function<Status()> shutdown_local_routing;
  std::function<void()> stop_stability_loop;
  std::function<Status()> restore_system_proxy;
  std::function<Status()> stop_kernel;
  std::function<void()> cancel_screening;
  std::function<void()> stop_traffic_monitor;
  // Starts again what the stop ended for good (the stability loop, the traffic monitor), after an
  // install refused before it changed anything: the application goes on as it was.
  std::function<void()> resume_background;
  // Ends the event loop as for an ordinary exit and starts the executable at the same path
  // again; the product's never returns.
  std::function<void()> restart;
  std::function<std::vector<Volume>()> volumes;  // empty: mounted_volumes
  macos_update_install::CopyOptions copy;
  std::function<Result<UpdatePlatform>()> platform;  // empty: UpdatePlatform::native
};

// Holds the lifecycle phase "updating" while an install runs.
class InstallLifecyclePause {
 public:
  static Result<InstallLifecyclePause> begin(lifecycle::Lifecycle& word);
  InstallLifecyclePause(InstallLifecyclePause&& other) noexcept
      : word_(std::exchange(other.word_, nullptr)) {}
  InstallLifecyclePause& operator=(InstallLifecyclePause&&) = delete;
  InstallLifecyclePause(const InstallLifecyclePause&) = delete;
  InstallLifecyclePause& operator=(const InstallLifecyclePause&) = delete;
  // Ends the pause: the phase goes back to "open" unless the exit began meanwhile.
  ~InstallLifecyclePause() { end(); }
  void end();
  // A successful install keeps the phase until the process is gone.
  void keep() { word_ = nullptr; }

 private:
  explicit InstallLifecyclePause(lifecycle::Lifecycle& word) : word_(&word) {}
  lifecycle::Lifecycle* word_;
};

// The session's package for `version_tag`, its status moved to "installing" / "preflight".
Result<Candidate> select_install(Session& session, std::string_view version_tag);

// The bytes of every regular file under `root`, links not followed; refuses a bundle of more
// than `limit` entries.
Result<std::uint64_t> bundle_size(const fs::path& root, std::uint64_t limit = kBundleWalkLimit);

// Writability of the data folder, the bundle's location and the free space the install needs;
// `space` is asked only about the volumes the checked paths lie on.
Status installation_preflight(const fs::path& data_folder, std::uint64_t package_size,
                              const std::vector<Volume>& volumes,
                              const SpaceReader& space = available_space);

// The hand-over around `replace`; every failure from the preparation on recovers the services.
// A package refused before anything changed, with no service to bind again, calls `resume`: then
// nothing is left for the user to check.
Status install_with_service_transaction(const ServiceHandOver& services, std::string_view target,
                                        const std::function<Status()>& replace,
                                        const std::function<Status(std::string_view)>& stage,
                                        const std::function<void()>& resume = {});

// `install_app_update`: admission, then the transaction on the blocking pool; returns only on a
// failure (a successful install restarts the application).
Status install_app_update(const InstallApp& app, AppUpdateManager& manager,
                          std::string_view version_tag, bool confirmed);

}  // namespace quorvine::app_update
