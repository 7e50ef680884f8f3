#pragma once
// What a profile deletion borrows of the kernel session: the manual permit, the resume
// cancellation, the session lock and the stop for a deletion.

#include "session/session.hpp"
#include "subscriptions/profile_commands.hpp"

namespace quorvine::shell {

// `context` must outlive the returned callables.
profile_service::DeletionSession deletion_session(session::SessionContext& context);

}  // namespace quorvine::shell
