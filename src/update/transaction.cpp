/*
 * Does the host side of one update install: receipt and log entries, the checks before anything
 * stops, the shutdown, the swap of the bundle and the restart. `run_install` drives it, calling
 * the preflight, then the stop, then the replacement, with a stage written ahead of each. The
 * preflight leaves the unpacked bundle's path in `unpacked_`, which the replacement reads and the
 * destructor cleans up. Store and receipt failures are passed back to the caller as they are.
 */
#include "update/transaction.hpp"

#include "base/clock.hpp"
#include "tun_service/codesign.hpp"
#include "update/package.hpp"

namespace quorvine::app_update::transaction {

Result<fs::path> NativeHost::data_folder() {
  auto store = app_.open_store();
  if (!store.ok()) {
    return base::fail(std::move(store).error());
  }
  return store->root();
}

// The receipt comes first, so the log never names a stage the receipt could not take. The driver
// changes the session's stage only after this succeeds.
Status NativeHost::stage(std::string_view target, std::string_view word) {
  auto folder = data_folder();
  if (!folder.ok()) {
    return base::fail(std::move(folder).error());
  }
  if (auto written = update_receipt::write(*folder, target, word); !written.ok()) {
    return written;
  }
  app_log::record(app_log::LogLevel::Info, app_log::LogSource::App,
                  fmt::format("软件更新 v{}：{}", target, update_receipt::stage_label(word)));
  return base::Unit{};
}

// `unpacked_` is empty when the preflight ended before unpacking. The error_code overload keeps a
// failed removal from throwing out of the destructor.
NativeHost::~NativeHost() {
  if (unpacked_) {
    std::error_code ignored;
    fs::remove_all(unpacked_->parent_path(), ignored);
  }
}

Result<macos_update_install::RetainedBackup> NativeHost::preflight(const Candidate& candidate,
                                                                   std::string_view package,
                                                                   bool& refused) {
  if (app_.services.preflight) {
    if (auto ready = app_.services.preflight(); !ready.ok()) {
      return base::fail(std::move(ready).error());
    }
  }
  auto folder = data_folder();
  if (!folder.ok()) {
    return base::fail(std::move(folder).error());
  }
  // The application may supply its own volume list; otherwise the mounted volumes are read. The
  // space check runs before the backup copy is made.
  const std::vector<Volume> volumes = app_.volumes ? app_.volumes() : mounted_volumes();
  if (auto checked = installation_preflight(*folder, candidate.size, volumes); !checked.ok()) {
    return base::fail(std::move(checked).error());
  }
  auto backup = macos_update_install::Backup::prepare(app_.copy);
  if (!backup.ok()) {
    return base::fail(std::move(backup).error());
  }
  // Every entry, size and link, and the new bundle's signature, before anything stops. A failure
  // from here on discards the backup, which removes its staging folder.
  auto unpacked = updater::unpack_checked(package, backup->staging(), candidate.update.version);
  if (!unpacked.ok()) {
    // The package's own fault; a disk that could not take it is not, and the package stays for
    // another try once the disk has room.
    refused = unpacked.error().kind() == AppError::Kind::Update;
    // `refused` picks the wording here and tells the driver to drop the session's package.
    const std::string inner = macos_update_install::inner_display(unpacked.error());
    return base::fail(failure(refused ? fmt::format("{}；安装前已拒绝此更新包，尚未停止代理", inner)
                                      : fmt::format("{}；尚未停止代理", inner)));
  }
  // Kept before the receipt is written, so a failure there still leaves the destructor the path to
  // remove.
  unpacked_ = *unpacked;
  // The receipt learns of the staging folder before the backup is retained; a failed write returns
  // while the backup can still be discarded.
  if (auto recorded = update_receipt::set_backup(*folder, backup->staging()); !recorded.ok()) {
    return base::fail(std::move(recorded).error());
  }
  return std::move(*backup).retain(candidate.update.version);
}

// Hooks that are not set are skipped. A failing step returns at once, so the later ones do not
// run.
Status NativeHost::stop() {
  if (app_.shutdown_local_routing) {
    if (auto done = app_.shutdown_local_routing(); !done.ok()) {
      return done;
    }
  }
  if (app_.stop_stability_loop) {
    app_.stop_stability_loop();
  }
  if (app_.restore_system_proxy) {
    if (auto done = app_.restore_system_proxy(); !done.ok()) {
      return done;
    }
  }
  if (app_.stop_kernel) {
    if (auto done = app_.stop_kernel(); !done.ok()) {
      return done;
    }
  }
  if (app_.cancel_screening) {
    app_.cancel_screening();
  }
  if (app_.stop_traffic_monitor) {
    app_.stop_traffic_monitor();
  }
  auto store = app_.open_store();
  if (!store.ok()) {
    return base::fail(std::move(store).error());
  }
  auto state = store->state();
  if (!state.ok()) {
    return base::fail(std::move(state).error());
  }
  // Set last, on the state just loaded: the saved flag means every step above that can fail has
  // succeeded, and the other fields are written back as read.
  state->clean_shutdown = true;
  state->updated_at = base::Clock::system().now();
  return store->save_state(*state);
}

Status NativeHost::replace(macos_update_install::RetainedBackup backup,
                           const updater::Release& update) {
  // Copied out because `install` consumes the backup, while the callback below still needs both
  // paths.
  const fs::path bundle = backup.root();
  const fs::path staging = backup.staging();
  if (!unpacked_) {
    return base::fail(failure(std::string(kTakeGoneText)));
  }
  return std::move(backup).install(
      [&] { return updater::put_in_place(*unpacked_, bundle, staging, update.version); });
}

void NativeHost::resume() {
  if (app_.resume_background) {
    app_.resume_background();
  }
}

void NativeHost::restart() {
  if (app_.restart) {
    app_.restart();
  }
}

}  // namespace quorvine::app_update::transaction
