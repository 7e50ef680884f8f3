/*
 * Packs parts of the session context and the screening task into one struct of callables, so that
 * deletion code can work through them without naming either. The callables made here hold
 * references and do their work only when called, so they see the state of that moment.
 */
#include "shell/deletion_session.hpp"

#include <utility>

namespace quorvine::shell {

profile_service::DeletionSession deletion_session(
    session::SessionContext& context, openai_policy::OpenAiPolicyTaskManager& openai_tasks,
    std::function<void()> update_policy_status) {
  return profile_service::DeletionSession{
      .acquire_manual_configuration =
          [&context] {
            return session_resume::acquire_manual_configuration(context.resume, context.guard);
          },
      .cancel_resume =
          [&context] {
            context.resume.cancel();
            context.resume.emit();
          },
      .while_open = [&context](const std::function<Status()>& body) -> Status {
        return context.resume.while_open(body);
      },
      .stop_for_deletion = [&context]() -> Status {
        // Only a failure is passed on; the value of a successful stop is dropped, as the caller
        // expects a plain status.
        auto stopped = session::stop_runtime_with_permit(context, true, true);
        if (!stopped) {
          return fail(std::move(stopped).error());
        }
        return {};
      },
      // The task's last run counts too: cancelling a finished one changes nothing.
      .openai_task_uses = [&openai_tasks](const base::Uuid& profile_id) -> Result<bool> {
        return openai_tasks.snapshot().profile_id == profile_id;
      },
      .cancel_openai_task = [&openai_tasks]() -> Status {
        (void)openai_tasks.cancel();
        // Whatever the cancel answered is dropped, so this step cannot fail a deletion.
        return {};
      },
      .update_policy_status = std::move(update_policy_status),
      .invalidate_feedback =
          [&context] {
            // A context without feedback has nothing to invalidate.
            if (context.feedback) {
              context.feedback->invalidate();
            }
          },
  };
}

}  // namespace quorvine::shell
