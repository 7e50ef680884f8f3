#pragma once
// The install driver: the stages of one install in order, each announced in the receipt, the log
// and the status, and the record of a failure; generic over the host that does the work.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "store/app_log.hpp"
#include "store/error.hpp"
#include "update/install.hpp"
#include "update/macos_update_install.hpp"
#include "update/update_receipt.hpp"

namespace quorvine::app_update::transaction {

inline constexpr std::string_view kPreflight = "preflight";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kServices = "services";
inline constexpr std::string_view kReplacing = "replacing";
inline constexpr std::string_view kRestarting = "restarting";

// What `run_install` needs of the application, in the order it first uses it.
template <typename Host>
concept InstallHost = requires(Host& host, std::string_view text, const Candidate& candidate,
                               bool& refused, macos_update_install::RetainedBackup backup,
                               const updater::Release& update) {
  { host.stage(text, text) } -> std::same_as<Status>;
  {
    host.preflight(candidate, text, refused)
    } -> std::same_as<Result<macos_update_install::RetainedBackup>>;
  { host.stop() } -> std::same_as<Status>;
  { host.replace(std::move(backup), update) } -> std::same_as<Status>;
  { host.services() } -> std::same_as<const ServiceHandOver&>;
  host.restart();
  host.resume();
  { host.data_folder() } -> std::same_as<Result<fs::path>>;
};

// The host of this build: everything through the application.
class NativeHost {
 public:
  explicit NativeHost(const InstallApp& app) : app_(app) {}
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;
  // A bundle unpacked for an install that did not happen goes with the host.
  ~NativeHost();

  Result<fs::path> data_folder();
  // Writes the receipt and the log line of a stage.
  Status stage(std::string_view target, std::string_view word);
  // Service preflight, installation preflight, the backup copy, `package` unpacked beside it and
  // checked whole, and the backup's receipt entry, retained. `refused` tells that the package
  // itself was refused: nothing has stopped yet.
  Result<macos_update_install::RetainedBackup> preflight(const Candidate& candidate,
                                                         std::string_view package, bool& refused);
  // Stops the application's activity and records a clean shutdown; stops at the first failure.
  Status stop();
  // The backup's install with the bundle the preflight unpacked and checked as the new one.
  Status replace(macos_update_install::RetainedBackup backup, const updater::Release& update);
  const ServiceHandOver& services() const { return app_.services; }
  void restart();
  void resume();

 private:
  const InstallApp& app_;
  std::optional<fs::path> unpacked_;
};

namespace detail {

// Records the failure in the status, the log and the receipt; returns what the command answers.
template <InstallHost Host>
AppError record_failure(AppUpdateManager& manager, Host& host, std::string_view target,
                        AppError error) {
  std::string stage;
  bool retry = false;
  manager.with_session([&](Session& session) {
    AppUpdateStatus& status = session.status;
    retry = session.package.has_value() && status.stage == kPreflight;
    status.retry_install = retry;
    status.phase = "failed";
    status.error = app_log::sanitize(error.display());
    stage = status.stage;
  });
  app_log::record(app_log::LogLevel::Error, app_log::LogSource::App,
                  fmt::format("软件更新 v{} 失败 [{}，可重试安装={}]：{}", target, stage,
                              retry ? "true" : "false", error.display()));
  auto folder = host.data_folder();
  Status written = folder.ok() ? update_receipt::failed(*folder, target, stage, error.display(),
                                                        stage != kPreflight)
                               : Status(base::fail(std::move(folder).error()));
  if (!written.ok()) {
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::App,
                    "更新失败记录写入未完成：" + written.error().display());
  }
  return error;
}

}  // namespace detail

// Runs one install of `candidate`; returns only on a failure, or when a test's host returns from
// its restart.
template <InstallHost Host>
Status run_install(AppUpdateManager& manager, const Candidate& candidate,
                   std::string_view current_version, const UpdatePlatform& platform, Host& host) {
  const std::string target = candidate.update.version;
  const auto mark = [&](std::string_view word) -> Status {
    if (auto written = host.stage(target, word); !written.ok()) {
      return written;
    }
    manager.with_session([&](Session& session) { session.status.stage = std::string(word); });
    return base::Unit{};
  };
  const auto failed = [&](AppError error) -> Status {
    return base::fail(detail::record_failure(manager, host, target, std::move(error)));
  };

  if (auto marked = mark(kPreflight); !marked.ok()) {
    return failed(std::move(marked).error());
  }
  // The bytes are read back once, checked, and these very bytes are what the replacement gets.
  // The session's lock is not held over the reading, which may take a while.
  const auto kept = manager.with_session([](Session& session) { return session.package; });
  if (!kept) {
    return failed(failure(std::string(kVerificationGoneText)));
  }
  auto bytes = kept->second.bytes();
  Status verified = bytes.ok()
                        ? Candidate::verify_for_install(kept->first, candidate, (*bytes)->view(),
                                                        current_version, platform)
                        : Status(base::fail(failure(std::string(kVerificationGoneText))));
  if (!verified.ok()) {
    manager.with_session([](Session& session) { session.package.reset(); });  // download again
    return failed(std::move(verified).error());
  }
  // The package is unpacked and judged whole before anything stops: a refused one leaves the
  // proxy and everything else as it was, and is discarded, since installing it again would only
  // be refused again.
  bool refused = false;
  auto backup = host.preflight(candidate, (*bytes)->view(), refused);
  if (!backup.ok()) {
    if (refused) {
      manager.with_session([](Session& session) { session.package.reset(); });
    }
    return failed(std::move(backup).error());
  }
  if (auto marked = mark(kStopping); !marked.ok()) {
    return failed(std::move(marked).error());
  }
  auto package = manager.with_session(
      [](Session& session) { return std::exchange(session.package, std::nullopt); });
  if (!package) {
    return failed(failure(std::string(kTakeGoneText)));
  }
  if (auto stopped = host.stop(); !stopped.ok()) {
    return failed(failure(
        fmt::format("{}；{}", macos_update_install::inner_display(stopped.error()), kStoppedText)));
  }
  if (auto marked = mark(kServices); !marked.ok()) {
    return failed(std::move(marked).error());
  }
  auto replaced = install_with_service_transaction(
      host.services(), target,
      [&] { return host.replace(std::move(*backup), package->first.update); }, mark,
      [&] { host.resume(); });
  if (!replaced.ok()) {
    return failed(std::move(replaced).error());
  }
  if (auto marked = mark(kRestarting); !marked.ok()) {
    return failed(std::move(marked).error());
  }
  host.restart();
  return base::Unit{};
}

}  // namespace quorvine::app_update::transaction
