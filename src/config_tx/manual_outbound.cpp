/*
 * Guards the choice between AI and manual node selection, and commits a change of it across two
 * stores, the settings and the active selection. The guards only inspect the settings passed in,
 * so a caller that needs the answer to stay true must hold off other writers itself. The commit
 * undoes its first write when the second fails.
 */
#include "config_tx/manual_outbound.hpp"

#include <string>
#include <utility>

#include "store/active_selection.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"

namespace quorvine::manual_outbound {
namespace {

constexpr std::string_view kRestoreFailedPrefix = "选点方式提交失败且设置恢复失败：";
constexpr std::string_view kJoin = "；";

Status refuse(std::string_view message) {
  return fail(AppError::conflict(std::string(message)));
}

}  // namespace

Status require_proxy_mode(const models::AppSettings& settings) {
  if (Status legacy = require_profile(settings); !legacy) {
    return legacy;
  }
  if (settings.proxy_mode != ProxyMode::Ai) {
    return refuse(kManualModeActiveMessage);
  }
  return {};
}

Status require_manual_mode(const models::AppSettings& settings) {
  if (Status legacy = require_profile(settings); !legacy) {
    return legacy;
  }
  if (settings.proxy_mode != ProxyMode::Manual) {
    return refuse(kAiModeActiveMessage);
  }
  return {};
}

// Catches a caller acting on an outdated view: a switch writes a fresh revision, so one read
// before it no longer matches.
Status require_revision(const models::AppSettings& settings, const base::Uuid& expected) {
  if (settings.proxy_mode_revision != expected) {
    return refuse(kRevisionChangedMessage);
  }
  return {};
}

Status commit_selection(const storage::AppStorage& storage, const models::AppSettings& previous,
                        const models::AppSettings& next, const base::Uuid& profile_id,
                        const base::Uuid& revision_id, std::string_view effective_yaml) {
  // A failure here returns before the selection is touched, so there is no rollback on this path.
  if (Status saved = storage.save_settings(next); !saved) {
    return saved;
  }
  auto committed =
      profile_service::commit_active_selection(storage, profile_id, revision_id, effective_yaml);
  if (committed) {
    return {};
  }
  // Kept aside before the rollback, because a successful rollback must still report why the commit
  // failed.
  AppError primary = std::move(committed).error();
  if (Status restored = storage.save_settings(previous); !restored) {
    // Both failures are reported: the file now holds `next`, and the cause must not be lost.
    return fail(AppError::io(std::string(kRestoreFailedPrefix) + primary.display() +
                             std::string(kJoin) + restored.error().display()));
  }
  return fail(std::move(primary));
}

Result<Snapshot> snapshot(const storage::AppStorage& storage) {
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  // Tells only whether a legacy record exists, not what it holds.
  return Snapshot{.mode = settings->proxy_mode,
                  .revision = settings->proxy_mode_revision,
                  .active_profile_id = state->active_profile_id,
                  .legacy_selection = settings->manual_outbound.has_value()};
}

}  // namespace quorvine::manual_outbound
