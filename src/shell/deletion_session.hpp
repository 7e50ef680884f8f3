#pragma once
// What a profile deletion borrows of the kernel session: the manual permit, the resume
// cancellation, the session lock and the stop for a deletion; and the OpenAI screening task.

#include <functional>

#include "openai/openai_policy.hpp"
#include "session/session.hpp"
#include "subscriptions/profile_commands.hpp"

namespace quorvine::shell {

// `context` and `openai_tasks` must outlive the returned callables; `update_policy_status` tells
// the stability loop that the active policy changed.
profile_service::DeletionSession deletion_session(
    session::SessionContext& context, openai_policy::OpenAiPolicyTaskManager& openai_tasks,
    std::function<void()> update_policy_status);

}  // namespace quorvine::shell
