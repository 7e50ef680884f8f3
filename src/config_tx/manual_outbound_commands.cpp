/*
 * Switches between AI and manual node selection and reads the current choice for the page. A
 * switch goes from the confirmation to the permit, then to the revision check, and from there
 * takes one of two paths. Without an active profile it just saves the settings; with one it builds
 * a new effective config and applies it, with `commit_selection` as the commit step. The follow-up
 * hooks run only after either path has succeeded.
 */
#include "config_tx/manual_outbound_commands.hpp"

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/time.hpp"
#include "kernel/effective.hpp"
#include "lifecycle/ui_read.hpp"
#include "store/app_log.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"

namespace quorvine::session_resume {

// Takes the configuration permit for a user's action, waiting for it only if a session resume was
// cancelled to make way. Otherwise a refusal is returned at once.
Result<user_rules::SharedPermit> acquire_manual_configuration(
    const user_rules::AppContext& context) {
  // Must come before the first attempt, so that the resume has been told to stop when the permit
  // is asked for. An unset hook counts as nothing cancelled.
  const bool cancelled = context.cancel_session_resume && context.cancel_session_resume();
  auto permit = user_rules::acquire_configuration(context.guard);
  if (permit || !cancelled) {
    return permit;
  }
  // Starts at 1 because the attempt above counts: a limit of 3 would mean two pauses and two more
  // tries. If all fail, the last refusal is returned.
  for (std::size_t attempt = 1; attempt < kManualAcquireAttempts; ++attempt) {
    const base::WaitScope waiting;
    std::this_thread::sleep_for(base::scaled(kManualAcquireRetry));
    permit = user_rules::acquire_configuration(context.guard);
    if (permit) {
      break;
    }
  }
  return permit;
}

}  // namespace quorvine::session_resume

namespace quorvine::manual_outbound {
namespace {

Result<Snapshot> switch_under_permit(const user_rules::AppContext& context,
                                     const user_rules::SharedPermit& permit,
                                     const SetManualOutboundArgs& args) {
  const storage::AppStorage& storage = context.storage;
  auto stored = storage.settings();
  if (!stored) {
    return fail(std::move(stored).error());
  }
  // Checked under the permit against freshly read settings, so a page showing an older state
  // cannot overwrite a newer switch.
  if (Status current = require_revision(*stored, args.expected_revision); !current) {
    return fail(std::move(current).error());
  }
  // Nothing to change: the revision stays as it is and no hook runs. A leftover legacy record
  // rules this out, so choosing the mode already in force still clears it.
  if (stored->proxy_mode == args.mode && !stored->manual_outbound) {
    return snapshot(storage);
  }
  if (context.invalidate_node_test) {
    context.invalidate_node_test();
  }
  // Works on a copy, since `stored` is needed unchanged for the rollback. The new revision makes
  // every earlier `expected_revision` stale.
  models::AppSettings next = *stored;
  next.proxy_mode = args.mode;
  next.proxy_mode_revision = base::Uuid::v4();
  next.manual_outbound = std::nullopt;

  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  const std::optional<base::Uuid>& profile_id = state->active_profile_id;
  const std::optional<base::Uuid>& revision_id = state->active_revision_id;
  // Both ids missing means no active profile, so there is no config to rebuild. Just one of them
  // missing is refused below as a conflict.
  if (!profile_id && !revision_id) {
    if (Status saved = storage.save_settings(next); !saved) {
      return fail(std::move(saved).error());
    }
  } else if (!profile_id || !revision_id) {
    return fail(AppError::conflict(std::string(kIncompleteSelectionMessage)));
  } else {
    // From here to the built candidate nothing is written, so a missing file or a failed build
    // leaves the stored settings as they were.
    auto profile = storage.load_profile(*profile_id);
    if (!profile) {
      return fail(std::move(profile).error());
    }
    auto source = storage.read_revision_file(*profile_id, *revision_id, "source.yaml");
    if (!source) {
      return fail(std::move(source).error());
    }
    auto revision = storage.load_revision(*profile_id, *revision_id);
    if (!revision) {
      return fail(std::move(revision).error());
    }
    // Built from `next`, not from the stored settings, so the config already reflects the new mode
    // while the old one is still on disk.
    auto candidate = effective::build_effective_config_with_policy(
        *source, next, profile->routing_mode, &revision->openai_policy, context.build_steps);
    if (!candidate) {
      return fail(std::move(candidate).error());
    }
    // The round already ended above; the transaction must not end it twice.
    user_rules::AppContext quiet = context;
    quiet.invalidate_node_test = {};
    // Captures locals by reference, so this step must not be kept beyond the call. It writes the
    // same YAML that is being applied.
    const user_rules::CommitStep commit = [&] {
      return commit_selection(storage, *stored, next, *profile_id, *revision_id, candidate->yaml);
    };
    if (Status applied =
            user_rules::apply_profile_config(quiet, permit, candidate->yaml, std::nullopt, commit);
        !applied) {
      return fail(std::move(applied).error());
    }
  }
  // Reached only once the new mode is stored, so a failed switch leaves a running task alone.
  if (context.cancel_openai_task) {
    context.cancel_openai_task();
  }
  if (context.update_policy_status) {
    context.update_policy_status();
  }
  return snapshot(storage);
}

}  // namespace

Result<Snapshot> switch_mode(const user_rules::AppContext& context,
                             const SetManualOutboundArgs& args) {
  // Refused before the permit is sought, so an unconfirmed request does not cancel a session
  // resume.
  if (!args.confirmed) {
    return fail(AppError::invalid_input(std::string(kUnconfirmedMessage)));
  }
  auto permit = session_resume::acquire_manual_configuration(context);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  // The permit stays in this frame, so it is held until the whole switch has returned.
  return switch_under_permit(context, *permit, args);
}

base::Result<Snapshot, AppErrorDto> get_manual_outbound(const user_rules::AppContext& context,
                                                        const lifecycle::Lifecycle& lifecycle) {
  // A copy: a read the caller gave up on runs on after this frame is gone.
  return ui_read::run(lifecycle, [context]() -> base::Result<Snapshot, AppErrorDto> {
    auto read = snapshot(context.storage);
    if (!read) {
      return base::fail(dto(std::move(read).error()));
    }
    return std::move(read).value();
  });
}

base::Result<Snapshot, AppErrorDto> set_manual_outbound(const user_rules::AppContext& context,
                                                        const SetManualOutboundArgs& args) {
  auto switched = switch_mode(context, args);
  if (!switched) {
    return base::fail(dto(std::move(switched).error()));
  }
  return std::move(switched).value();
}

}  // namespace quorvine::manual_outbound
