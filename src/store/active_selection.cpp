/*
 * Copies the profile record, the state and the runtime config before asking storage to select the
 * revision, so that a failed selection can be undone by saving those copies back.
 */
#include "store/active_selection.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvine::profile_service {
namespace {

constexpr std::string_view kPartialRestorePrefix = "配置选择失败且部分文件恢复失败：";
constexpr std::string_view kJoin = "；";

}  // namespace

Result<models::ProfileRecord> commit_active_selection(const storage::AppStorage& storage,
                                                      const base::Uuid& profile_id,
                                                      const base::Uuid& revision_id,
                                                      std::string_view config_text) {
  // All three reads come before the selection: a copy read after it could already hold the new
  // values and be useless for undoing. A failed read returns its error with nothing to put back.
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return profile;
  }
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  auto runtime = storage.active_runtime_config();
  if (!runtime) {
    return fail(std::move(runtime).error());
  }
  auto selected = storage.select_revision(profile_id, revision_id, true, std::string(config_text));
  if (selected) {
    return selected;
  }
  // Each put-back is tried whatever happened to the others.
  std::vector<std::string> failed;
  if (Status restored = storage.save_profile(*profile); !restored) {
    failed.push_back(restored.error().display());
  }
  if (Status restored = storage.save_state(*state); !restored) {
    failed.push_back(restored.error().display());
  }
  if (Status restored = storage.restore_active_runtime_config(*runtime); !restored) {
    failed.push_back(restored.error().display());
  }
  // With everything put back, the caller gets the selection's own error unchanged.
  if (failed.empty()) {
    return selected;
  }
  // The selection error comes first, then the put-back errors in the order tried; if the state and
  // runtime saves fail, the text is prefix, selection error, "；", state error, "；", runtime error.
  std::string text = std::string(kPartialRestorePrefix) + selected.error().display();
  for (const std::string& failure : failed) {
    text += kJoin;
    text += failure;
  }
  return fail(AppError::io(std::move(text)));
}

}  // namespace quorvine::profile_service
