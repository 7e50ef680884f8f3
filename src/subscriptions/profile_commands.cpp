/*
 * Removes a profile or changes its routing mode while keeping the stored records and the running
 * kernel in step. Both commands take the configuration permit and read the state under it, so that
 * what they decide about the active profile still holds when they act. Deletion finishes its
 * checks, stops the kernel and removes the records last. A mode change goes the other way: it
 * stores first, asks the kernel second, and stores the previous mode again when the kernel refuses
 * the new one.
 */
#include "subscriptions/profile_commands.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "config_tx/manual_outbound.hpp"
#include "kernel/mihomo_api.hpp"
#include "kernel_app/runtime.hpp"
#include "store/app_log.hpp"

namespace quorvine::profile_service {
namespace {

// Calling an empty std::function throws std::bad_function_call, so a hook that was left unset is
// skipped.
template <typename Hook>
void run_hook(const Hook& hook) {
  if (hook) {
    hook();
  }
}

// The kernel's routing mode as GET /configs reports it.
std::optional<std::string> live_mode(const mihomo_api::MihomoApiClient& client) {
  auto configs = client.runtime_config(client.request_limit());
  // A failed request and an answer of the wrong shape both come back as no mode. That compares
  // unequal to every spelling, so the caller then treats the switch as not applied.
  if (!configs || !configs->is_object()) {
    return std::nullopt;
  }
  const auto found = configs->find("mode");
  if (found == configs->end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace

Status delete_profile(const storage::AppStorage& storage,
                      user_rules::ConfigurationMutationGuard& guard, const DeletionSession& session,
                      const DeleteProfileArgs& args) {
  if (!args.confirmed) {
    return fail(AppError::invalid_input(std::string(kConfirmDeletion)));
  }
  // This first read serves only to choose how the permit is taken. Until the permit is held the
  // active profile can still change, so `active` below comes from a second read.
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  // The profile in use may have a restore pending that still holds the permit.
  auto permit = state->active_profile_id == args.profile_id
                    ? session.acquire_manual_configuration()
                    : user_rules::acquire_configuration(guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  // Loaded only for its error: a profile that cannot be read ends the deletion here, while the
  // kernel still runs.
  if (auto profile = storage.load_profile(args.profile_id); !profile) {
    return fail(std::move(profile).error());
  }
  auto current = storage.state();
  if (!current) {
    return fail(std::move(current).error());
  }
  const bool active = current->active_profile_id == args.profile_id;

  // Whatever could still refuse the deletion is asked before the kernel stops: a refusal must
  // not leave the user's proxy stopped as a side effect.
  if (Status clear = storage.refuse_unfinished_deletion(); !clear) {
    return clear;
  }
  // The empty body asks whether the session admits a transition at all. The removal asks again
  // through the same call, because the answer can change in between.
  if (Status open = session.while_open([] { return Status{}; }); !open) {
    return open;
  }
  bool screening = false;
  if (session.openai_task_uses) {
    auto uses = session.openai_task_uses(args.profile_id);
    if (!uses) {
      return fail(std::move(uses).error());
    }
    screening = *uses;
  }

  if (active) {
    // If the profile became active between the two state reads, the permit was taken the plain way
    // and no pending restore has been cancelled yet; this call covers that case.
    run_hook(session.cancel_resume);
    if (Status stopped = session.stop_for_deletion(); !stopped) {
      return stopped;
    }
  }
  if (screening && session.cancel_openai_task) {
    if (Status cancelled = session.cancel_openai_task(); !cancelled) {
      return cancelled;
    }
  }
  // Check and removal share one hold of the session lock, so the lifecycle answer still applies
  // while the records go.
  if (Status deleted = session.while_open(
          [&storage, &args] { return storage.delete_profile_transaction(args.profile_id); });
      !deleted) {
    return deleted;
  }
  if (active) {
    run_hook(session.update_policy_status);
    run_hook(session.invalidate_feedback);
  }
  return {};
}

// A plain load, change and save of the whole record that takes no permit itself; the caller must
// hold one, or a concurrent change to the profile could be overwritten.
Result<ProfileDetails> set_routing_mode(const storage::AppStorage& storage,
                                        const base::Uuid& profile_id, models::RoutingMode mode) {
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  profile->routing_mode = mode;
  profile->updated_at = base::Clock::system().now();
  if (Status saved = storage.save_profile(*profile); !saved) {
    return fail(std::move(saved).error());
  }
  return profile_details(storage, profile_id);
}

Result<ProfileDetails> set_profile_routing_mode(const user_rules::AppContext& context,
                                                const SetProfileRoutingModeArgs& args) {
  auto permit = user_rules::acquire_configuration(context.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  const storage::AppStorage& storage = context.storage;
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  if (Status manual = manual_outbound::require_manual_mode(*settings); !manual) {
    return fail(std::move(manual).error());
  }
  auto profile = storage.load_profile(args.profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  // Remembered before the new mode overwrites it; this is the value stored again if the kernel
  // refuses.
  const models::RoutingMode previous = profile->routing_mode;
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  if (state->active_profile_id == args.profile_id) {
    run_hook(context.invalidate_node_test);
  }
  auto details = set_routing_mode(storage, args.profile_id, args.mode);
  if (!details) {
    return details;
  }

  auto current = storage.state();
  if (!current) {
    return fail(std::move(current).error());
  }
  // For a profile that is not running, storing is enough: activation_candidate builds from the
  // stored mode at the next activation.
  if (current->active_profile_id != args.profile_id ||
      context.runtime.status(&context.app).phase != models::RuntimePhase::Running) {
    return details;
  }
  auto client = mihomo_api::MihomoApiClient::with_timeout(
      *settings, std::chrono::duration_cast<std::chrono::milliseconds>(
                     base::scaled(mihomo_api::kRequestLimit)));
  if (!client) {
    return fail(std::move(client).error());
  }
  auto written = client->write_mode(args.mode);
  if (written) {
    return details;
  }
  mihomo_api::ModeWriteFailure failure = std::move(written).error();
  // A request that timed out may still have been applied: the kernel decides which mode the
  // record keeps, so the two agree.
  if (failure.timed_out && live_mode(*client) == record::spelling(args.mode)) {
    app_log::record(
        app_log::LogLevel::Warn, app_log::LogSource::Runtime,
        "路由模式请求超时，核心已采用新模式：" + std::string(record::spelling(args.mode)));
    return details;
  }
  // Suppose the record held Rule and the kernel refused another mode: Rule is stored again, with a
  // fresh update time. If that fails as well, the reply carries both errors, since record and
  // kernel may now differ.
  auto restored = set_routing_mode(storage, args.profile_id, previous);
  if (!restored) {
    return fail(AppError::runtime(failure.error.text() + "；" + std::string(kModeNotRestored) +
                                  restored.error().display()));
  }
  return fail(std::move(failure.error));
}

}  // namespace quorvine::profile_service
