#include "system_proxy/transaction.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "system_proxy/restore.hpp"
#include "system_proxy/snapshot.hpp"
#include "system_proxy/status.hpp"
#include "system_proxy/takeover.hpp"

namespace quorvine::system_proxy {

namespace {

// Puts the proxy settings and the document back as they were when the run began. They are
// compared as they act: a restore cannot clear a server the system never had (a takeover's
// 127.0.0.1 stays behind, off), and that leftover must not make a clean rollback look failed.
bool roll_back(const SystemProxySnapshot& before, const fs::path& path,
               const std::optional<std::string>& prior_document) {
  if (!restore_snapshot(before).ok()) {
    return false;
  }
  auto after = capture_system_proxy();
  if (!after || !(in_effect(std::move(*after)) == in_effect(before))) {
    return false;
  }
  if (!prior_document) {
    return !snapshot_exists(path) || delete_snapshot(path).ok();
  }
  // The exact bytes: a document the run never parsed comes back unchanged.
  return write_snapshot_bytes(path, *prior_document).ok();
}

}  // namespace

Status proxy_transaction(const App& app, const std::function<Status()>& body) {
  auto before = capture_system_proxy();
  if (!before) {
    return fail(std::move(before).error());
  }
  auto path = snapshot_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  std::optional<std::string> prior_document;
  if (snapshot_exists(*path)) {
    auto bytes = read_snapshot_bytes(*path);
    if (!bytes) {
      return fail(std::move(bytes).error());
    }
    prior_document = std::move(*bytes);
  }
  auto done = body();
  if (done) {
    return done;
  }
  const bool restored = roll_back(*before, *path, prior_document);
  return fail(AppError::startup(StartupReason::ProxyApply, done.error(), restored));
}

Result<models::AppSettings> set_network_mode_transaction(const App& app, models::NetworkMode target,
                                                         const models::AppSettings& current,
                                                         const storage::AppStorage& store) {
  models::AppSettings saved;
  auto outcome = proxy_transaction(app, [&]() -> Status {
    if (target == models::NetworkMode::SystemProxy) {
      bool started = false;
      if (auto taken = enable_system_proxy_guarded(app, current.mixed_port, std::nullopt, started);
          !taken) {
        return fail(std::move(taken).error());
      }
      if (auto verified = verify_system_proxy(current.mixed_port); !verified) {
        return verified;
      }
    } else if (auto restored = restore_system_proxy(app); !restored) {
      return fail(std::move(restored).error());
    }
    models::AppSettings changed = current;
    changed.network_mode = target;
    if (auto written = store.save_settings(changed); !written) {
      return written;
    }
    saved = std::move(changed);
    return {};
  });
  if (!outcome) {
    return fail(std::move(outcome).error());
  }
  return saved;
}

Status kernel_start_transaction(const App& app, const models::AppSettings& settings) {
  return proxy_transaction(app, [&]() -> Status {
    bool started = false;
    if (auto taken = enable_system_proxy_guarded(app, settings.mixed_port, std::nullopt, started);
        !taken) {
      return fail(std::move(taken).error());
    }
    return verify_system_proxy_for_app(app, settings.mixed_port);
  });
}

Result<SystemProxyStatus> enable_automatic_system_proxy(const App& app, std::uint16_t port,
                                                        const ResumeProxyGuard& baseline) {
  auto seen = prepare_automatic_proxy_resume();
  if (!seen) {
    return fail(std::move(seen).error());
  }
  if (!(*seen == baseline)) {
    return fail(
        AppError::startup(StartupReason::ProxyChanged, std::string(kChangedDuringStartText)));
  }
  bool started = false;
  auto taken = enable_system_proxy_guarded(app, port, baseline, started);
  if (!taken && started) {
    // The takeover's error is what the caller needs; the restore is a best effort.
    (void)restore_system_proxy(app);
  }
  return taken;
}

}  // namespace quorvine::system_proxy
