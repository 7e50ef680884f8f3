#pragma once
// The page commands that remove a profile with all its revisions and that change a profile's
// routing mode, switching the running kernel at once when the profile runs.

#include <functional>
#include <string_view>

#include "base/uuid.hpp"
#include "config_tx/transaction.hpp"
#include "guard/mutation_guard.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"
#include "subscriptions/profile_service.hpp"

namespace quorvine::profile_service {

inline constexpr std::string_view kConfirmDeletion = "请确认删除及其对当前代理的影响。";
inline constexpr std::string_view kModeNotRestored = "路由模式未能恢复为原值：";

// What a deletion borrows of the kernel session, which owns the stop and the session lock.
struct DeletionSession {
  // Cancels a pending automatic restore, announces the resume status and takes the permit,
  // retrying for a while when a restore was just cancelled.
  std::function<Result<user_rules::SharedPermit>()> acquire_manual_configuration;
  // Cancels the automatic restore and announces the resume status.
  std::function<void()> cancel_resume;
  // Runs `body` under the session lock while the application's lifecycle admits a transition.
  std::function<Status(const std::function<Status()>& body)> while_open;
  // Stops the kernel for a profile deletion and sends `proxy-stop-finished`.
  std::function<Status()> stop_for_deletion;
  // Whether the OpenAI screening task works on the profile; empty: no such task exists.
  std::function<Result<bool>(const base::Uuid& profile_id)> openai_task_uses;
  std::function<Status()> cancel_openai_task;
  // Services that followed the running profile; each may be empty.
  std::function<void()> update_policy_status;
  std::function<void()> invalidate_feedback;
};

struct DeleteProfileArgs {
  base::Uuid profile_id;
  bool confirmed = false;
};

inline auto record_table(record::Tag<DeleteProfileArgs>) {
  using A = DeleteProfileArgs;
  return record::table<A>("DeleteProfileArgs", record::required("profileId", &A::profile_id),
                          record::required("confirmed", &A::confirmed));
}

// `delete_profile`: every refusal that can still come is checked before a running profile's
// kernel is stopped, so a refused deletion never leaves the proxy stopped.
Status delete_profile(const storage::AppStorage& storage,
                      user_rules::ConfigurationMutationGuard& guard, const DeletionSession& session,
                      const DeleteProfileArgs& args);

struct SetProfileRoutingModeArgs {
  base::Uuid profile_id;
  models::RoutingMode mode = models::RoutingMode::Rule;
};

inline auto record_table(record::Tag<SetProfileRoutingModeArgs>) {
  using A = SetProfileRoutingModeArgs;
  return record::table<A>("SetProfileRoutingModeArgs",
                          record::required("profileId", &A::profile_id),
                          record::required("mode", &A::mode));
}

// Stores `mode` on the profile with a new update time, also when it is unchanged.
Result<ProfileDetails> set_routing_mode(const storage::AppStorage& storage,
                                        const base::Uuid& profile_id, models::RoutingMode mode);

// `set_profile_routing_mode`: stores the mode and, for the running active profile, switches the
// kernel with one PATCH; when the kernel does not take it the previous mode is stored again.
Result<ProfileDetails> set_profile_routing_mode(const user_rules::AppContext& context,
                                                const SetProfileRoutingModeArgs& args);

}  // namespace quorvine::profile_service
