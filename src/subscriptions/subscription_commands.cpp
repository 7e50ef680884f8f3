// Subscription import, inline profile creation and subscription refresh.
#include "subscriptions/subscription_commands.hpp"

#include <utility>

#include "base/clock.hpp"
#include "store/app_log.hpp"

namespace quorvine::profile_service {
namespace {

using subscription_task::Task;

// The receipt for an import that stored nothing new: updated and created are both false, and no
// generation is requested. Only `activated` depends on the caller.
SubscriptionImportResult reused_receipt(ProfileOperationResult existing, bool activated) {
  return SubscriptionImportResult{.profile = std::move(existing.profile),
                                  .revision = std::move(existing.revision),
                                  .summary = std::move(existing.summary),
                                  .updated = false,
                                  .created = false,
                                  .activated = activated,
                                  .open_ai_generation = OpenAiGenerationStatus::NotRequested,
                                  .open_ai_error = std::nullopt,
                                  .observation_error = std::nullopt};
}

// A reuse found before the download activates through the public road, which takes the permit
// itself and refuses at once when another change holds it.
Result<SubscriptionImportResult> reuse_subscription(const user_rules::AppContext& context,
                                                    ProfileOperationResult existing,
                                                    bool activate) {
  if (activate) {
    auto details = activate_profile(context, existing.profile.id, existing.revision.id);
    if (!details) {
      return fail(std::move(details).error());
    }
    // Activation may change the profile record, so the receipt takes the one it returned. The
    // revision and summary found by the lookup stay as they are.
    existing.profile = std::move(details->profile);
  }
  return reused_receipt(std::move(existing), activate);
}

// The same under the permit the import already holds.
Result<SubscriptionImportResult> reuse_subscription_with_configuration(
    const AppProfileConfiguration& configuration, const storage::AppStorage& storage,
    ProfileOperationResult existing, bool activate) {
  if (activate) {
    if (Status activated = activate_profile_with_configuration(
            storage, configuration, existing.profile.id, existing.revision.id);
        !activated) {
      return fail(std::move(activated).error());
    }
    // This activation returns only a status, so the record is loaded again for the receipt to show
    // the profile as it is after activation.
    auto profile = storage.load_profile(existing.profile.id);
    if (!profile) {
      return fail(std::move(profile).error());
    }
    existing.profile = models::PublicProfileRecord::from(*profile);
  }
  return reused_receipt(std::move(existing), activate);
}

// Runs with the permit held by the caller, so the second lookup, the new profile and its first
// revision belong to one configuration change. A failure after the profile is created removes it
// again.
Result<SubscriptionImportResult> persist_new_subscription(
    const AppProfileConfiguration& configuration, const storage::AppStorage& storage,
    const CreateSubscriptionProfileArgs& args, Task& task, std::string body,
    const subscription::FetchedSubscription& fetched) {
  // A profile with this URL stored while the download ran wins over the download.
  auto existing = existing_subscription_result(storage, args.url);
  if (!existing) {
    return fail(std::move(existing).error());
  }
  if (*existing) {
    // Reuse ends the task's work just as storing would, so the commit begins before activation; a
    // task that refuses to commit leaves the active configuration alone.
    if (Status committing = task.begin_commit(); !committing) {
      return fail(std::move(committing).error());
    }
    // The import already holds the permit here. The public activation would ask for it a second
    // time and be refused by this very import.
    return reuse_subscription_with_configuration(configuration, storage, std::move(**existing),
                                                 args.activate_after_import);
  }
  // The profile has to exist first because the revision is stored under its id. Until the next
  // step succeeds it is a profile without a revision.
  auto profile = storage.create_profile(
      args.display_name,
      models::RemoteSubscriptionSource{.url = args.url, .user_agent = args.user_agent});
  if (!profile) {
    return fail(std::move(profile).error());
  }
  auto stored =
      persist_candidate_with_configuration(configuration, storage, profile->id, std::move(body),
                                           fetched.metadata(), args.activate_after_import);
  if (!stored) {
    // Refused while state.json names the profile active; it then stays, as it must.
    (void)storage.delete_profile(profile->id);
    // The caller gets the error of the failed store, whatever the deletion above returned.
    return fail(std::move(stored).error());
  }
  return subscription_import_receipt(storage, std::move(stored).value(), fetched.usage,
                                     args.activate_after_import);
}

// Releases the import guard however the command ends.
class GuardRelease {
 public:
  // Construct it only after `try_enter` returned true: the destructor leaves without checking, and
  // would otherwise free a slot that belongs to another import.
  explicit GuardRelease(SubscriptionImportGuard& guard) : guard_(guard) {}
  ~GuardRelease() { guard_.leave(); }
  // A copy would call `leave` a second time, perhaps when the next import has already entered.
  GuardRelease(const GuardRelease&) = delete;
  GuardRelease& operator=(const GuardRelease&) = delete;

 private:
  SubscriptionImportGuard& guard_;
};

}  // namespace

// The URL is looked up before the download, which spares the request for a known address, and
// again under the permit in `persist_new_subscription`. The download itself runs without the
// permit, so a slow server does not block other configuration changes.
Result<SubscriptionImportResult> create_subscription_profile(
    const SubscriptionEnvironment& environment, const CreateSubscriptionProfileArgs& args,
    const std::shared_ptr<Task>& task) {
  if (Status live = task->check(); !live) {
    return fail(std::move(live).error());
  }
  const user_rules::AppContext& context = environment.context;
  const storage::AppStorage& storage = context.storage;
  auto existing = existing_subscription_result(storage, args.url);
  if (!existing) {
    return fail(std::move(existing).error());
  }
  if (*existing) {
    if (Status committing = task->begin_commit(); !committing) {
      return fail(std::move(committing).error());
    }
    // No permit is held yet at this point, which is why the variant that takes its own is used.
    return reuse_subscription(context, std::move(**existing), args.activate_after_import);
  }
  auto fetcher =
      subscription_task::SubscriptionFetcher::for_task(environment.fetcher, args.download, task);
  if (!fetcher) {
    return fail(std::move(fetcher).error());
  }
  // A new import has no stored revision, so it sends neither an entity tag nor a date.
  auto fetched = fetcher->fetch(args.url, args.user_agent, std::nullopt, std::nullopt);
  if (!fetched) {
    return fail(std::move(fetched).error());
  }
  // Without validators a 304 has nothing to refer to, so it is refused together with an empty
  // body: either way there is no text to store.
  if (fetched->not_modified || fetched->body.empty()) {
    return fail(AppError::subscription(std::string(kNoImportContent)));
  }
  auto permit = user_rules::acquire_configuration_for_task(context.guard, *task);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  // The task may have been cancelled between the end of the download and the grant of the permit,
  // so it is checked again before anything is written.
  if (Status live = task->check(); !live) {
    return fail(std::move(live).error());
  }
  // Declared after the permit it borrows, and so destroyed before the permit is released.
  const AppProfileConfiguration configuration(context, *permit, task);
  // Only the body is moved out. The other fields of `fetched` are still read later for the
  // metadata and usage, and `length` is a field of its own that does not shrink with the emptied
  // body.
  std::string body = std::move(fetched->body);
  return persist_new_subscription(configuration, storage, args, *task, std::move(body), *fetched);
}

base::Result<SubscriptionImportResult, AppErrorDto> create_subscription_profile_command(
    const SubscriptionEnvironment& environment, SubscriptionImportGuard& guard,
    const CreateSubscriptionProfileArgs& args) {
  if (!guard.try_enter()) {
    return base::fail(dto(AppError::conflict(std::string(kImportRunning))));
  }
  // Comes after the refusal above, so a refused second import returns without releasing the slot
  // of the running one.
  const GuardRelease release(guard);
  // The task starts without a profile id because the import does not have a profile yet; a refresh
  // passes its own.
  auto task =
      environment.tasks.start(args.task_id, "import", std::nullopt, environment.task_listener);
  if (!task) {
    // There is no task to describe this error, so it is converted plainly. Later failures go
    // through the task's `error_dto`.
    return base::fail(dto(std::move(task).error()));
  }
  auto imported = create_subscription_profile(environment, args, *task);
  if (!imported) {
    return base::fail((*task)->error_dto(imported.error()));
  }
  (*task)->finish(std::nullopt);
  SubscriptionImportResult reply = std::move(imported).value();
  // Generation starts only once the import is stored and its task finished, so its outcome is
  // reported in the reply and cannot undo the import.
  reply.start_openai_generation(args.generate_open_ai, environment.start_generation,
                                reply.profile.id);
  return reply;
}

Result<ProfileOperationResult> create_inline_profile(const user_rules::AppContext& context,
                                                     const CreateInlineProfileArgs& args) {
  const storage::AppStorage& storage = context.storage;
  auto profile =
      storage.create_profile(args.display_name, models::InlineSource{.label = args.display_name});
  if (!profile) {
    return fail(std::move(profile).error());
  }
  // The lambda gathers each failure after the profile's creation into one result, so the cleanup
  // is written once. It also ends the permit's scope before that cleanup runs.
  auto stored = [&]() -> Result<ProfileOperationResult> {
    auto permit = user_rules::acquire_configuration(context.guard);
    if (!permit) {
      return fail(std::move(permit).error());
    }
    // An inline profile involves no download and no task, hence the null task.
    const AppProfileConfiguration configuration(context, *permit, nullptr);
    return persist_candidate_with_configuration(configuration, storage, profile->id, args.source,
                                                std::nullopt, true);
  }();
  if (!stored) {
    // Refused while state.json names the profile active; it then stays, as it must.
    (void)storage.delete_profile(profile->id);
  }
  return stored;
}

namespace {

// The revision a refresh compares with and takes its validators from: the one the profile runs,
// or, when none is current, the newest stored.
Result<std::optional<models::ConfigRevision>> reference_revision(
    const storage::AppStorage& storage, const models::ProfileRecord& profile) {
  auto revisions = storage.list_revisions(profile.id);
  if (!revisions) {
    return fail(std::move(revisions).error());
  }
  // Having no revisions is a success with an empty optional, which callers must tell apart from a
  // failed read.
  if (revisions->empty()) {
    return std::optional<models::ConfigRevision>();
  }
  // With revisions c, b, a (newest first) and b active, b is returned. With no active id, or one
  // that is not in the list, c is.
  if (profile.active_revision_id) {
    for (models::ConfigRevision& revision : *revisions) {
      if (revision.id == *profile.active_revision_id) {
        return std::optional<models::ConfigRevision>(std::move(revision));
      }
    }
  }
  return std::optional<models::ConfigRevision>(std::move(revisions->front()));
}

// The pointer refers into `profile`: it is null for another kind of source, and valid only while
// that record lives and its source is not replaced.
const models::RemoteSubscriptionSource* remote_source(const models::ProfileRecord& profile) {
  return std::get_if<models::RemoteSubscriptionSource>(&profile.source);
}

// Lets two optional revisions be compared by their source text: two absent ones are equal, an
// absent and a present one differ.
std::optional<std::string> sha_of(const std::optional<models::ConfigRevision>& revision) {
  return revision ? std::optional<std::string>(revision->source_sha256) : std::nullopt;
}

// What the download lambda in `refresh_profile` leaves for the code after it, which records the
// observation and builds the reply.
struct RefreshOutcome {
  Result<ProfileOperationResult> result;
  std::optional<models::SubscriptionUsage> usage;
  bool observe = false;  // whether the outcome is recorded as the configuration observation
};

// Even a refresh that stores nothing must enter the commit, so that a task refusing it reports
// that error and not a success.
Result<ProfileOperationResult> unchanged_after_commit(Task& task,
                                                      ProfileOperationResult unchanged) {
  if (Status committing = task.begin_commit(); !committing) {
    return fail(std::move(committing).error());
  }
  return unchanged;
}

// Everything after the download, under the permit.
Result<ProfileOperationResult> refresh_under_permit(
    const user_rules::AppContext& context, const std::shared_ptr<Task>& task,
    const models::ProfileRecord& before, const std::optional<models::ConfigRevision>& reference,
    subscription::FetchedSubscription& fetched) {
  const storage::AppStorage& storage = context.storage;
  auto permit = user_rules::acquire_configuration_for_task(context.guard, *task);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  // The download ran without the permit, so the profile may have changed or gone meanwhile. From
  // here on the fresh record is used, and `before` serves only for comparison.
  auto again = storage.load_profile(before.id);
  if (!again) {
    return fail(std::move(again).error());
  }
  // `then` is not null because `refresh_profile` has already refused other sources; `now` may be,
  // and is tested first.
  const auto* then = remote_source(before);
  const auto* now = remote_source(*again);
  // The timestamp catches what the other fields miss: an address edited from A to B and back to A
  // compares equal, but each of those saves moved `subscription_source_updated_at`.
  if (now == nullptr || now->url != then->url || now->user_agent != then->user_agent ||
      again->subscription_source_updated_at != before.subscription_source_updated_at) {
    return fail(AppError::conflict(std::string(kSourceEditedDuringDownload)));
  }
  auto current = reference_revision(storage, *again);
  if (!current) {
    return fail(std::move(current).error());
  }
  const bool has_body = !fetched.not_modified && !fetched.body.empty();
  // Hashes of the source text are compared, not revision ids, so a different revision with the
  // same text does not count as a change.
  if (sha_of(*current) != sha_of(reference)) {
    // Suppose the reference had text H1 and another change made H2 current. A downloaded body
    // equal to H2 is already in place and counts as unchanged; any other body is a conflict. A 304
    // confirms only H1, so it is a conflict too.
    if (*current && has_body) {
      auto same = unchanged_operation_if_source_matches(storage, *again, **current, fetched.body);
      if (!same) {
        return fail(std::move(same).error());
      }
      if (*same) {
        return unchanged_after_commit(*task, std::move(**same));
      }
    }
    return fail(AppError::conflict(std::string(kRevisionChangedDuringDownload)));
  }
  if (Status live = task->check(); !live) {
    return fail(std::move(live).error());
  }
  if (fetched.not_modified) {
    if (Status committing = task->begin_commit(); !committing) {
      return fail(std::move(committing).error());
    }
    // The hashes agreed above, so the reference was empty as well and no validators were sent: the
    // server answered 304 to an unconditional request.
    if (!*current) {
      return fail(AppError::not_found(std::string(kNoCurrentRevision)));
    }
    // A 304 brings no body, so the result is built from the text stored with the current revision.
    auto text = storage.read_revision_file(again->id, (*current)->id, "source.yaml");
    if (!text) {
      return fail(std::move(text).error());
    }
    return unchanged_operation_result(*again, std::move(**current), *text);
  }
  // The 304 case has returned above, so only an empty body gets here.
  if (!has_body) {
    return fail(AppError::subscription(std::string(kEmptyRefreshBody)));
  }
  // A server may send the full body although nothing changed; matching it against the current
  // source avoids storing the same text as a new revision.
  if (*current) {
    auto same = unchanged_operation_if_source_matches(storage, *again, **current, fetched.body);
    if (!same) {
      return fail(std::move(same).error());
    }
    if (*same) {
      return unchanged_after_commit(*task, std::move(**same));
    }
  }
  const AppProfileConfiguration configuration(context, *permit, task);
  // `metadata()` does not read the body, so it makes no difference which of the two arguments is
  // evaluated first.
  return persist_candidate_with_configuration(
      configuration, storage, again->id, std::move(fetched.body), fetched.metadata(), std::nullopt);
}

}  // namespace

// Downloads without the permit, then lets `refresh_under_permit` decide whether the result still
// fits the profile. Once the download stage is reached, success and failure are both recorded as
// an observation, except for a cancelled task.
base::Result<ProfileOperationResult, AppErrorDto> refresh_profile(
    const SubscriptionEnvironment& environment, const RefreshProfileArgs& args) {
  auto started =
      environment.tasks.start(args.task_id, "refresh", args.profile_id, environment.task_listener);
  if (!started) {
    return base::fail(dto(std::move(started).error()));
  }
  const std::shared_ptr<Task> task = std::move(started).value();
  const storage::AppStorage& storage = environment.context.storage;
  auto profile = storage.load_profile(args.profile_id);
  if (!profile) {
    return base::fail(task->error_dto(profile.error()));
  }
  const auto* remote = remote_source(*profile);
  if (remote == nullptr) {
    return base::fail(task->error_dto(AppError::conflict(std::string(kNotRemoteSubscription))));
  }
  // Taken before the request goes out, so that an observation can be ordered against an address
  // edit saved while the download was running.
  const base::Timestamp request_started = base::Clock::system().now();

  // The placeholder error is replaced by the lambda's result in the next statement.
  RefreshOutcome outcome{.result = fail(AppError::io("")), .usage = std::nullopt, .observe = false};
  outcome.result = [&]() -> Result<ProfileOperationResult> {
    auto reference = reference_revision(storage, *profile);
    if (!reference) {
      return fail(std::move(reference).error());
    }
    // Failures from here on are recorded for the profile. A failed read of the revisions, above,
    // is a local matter and is not.
    outcome.observe = true;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // An edited address or client identity must never receive a 304 meant for the old one.
    if (*reference && (*reference)->subscription &&
        (!profile->subscription_source_updated_at ||
         (*reference)->fetched_at > *profile->subscription_source_updated_at)) {
      // A revision fetched at 10:00 gives its validators if the source was last edited at 09:00,
      // but not if it was edited at 11:00 or at exactly 10:00. Without them the request is
      // unconditional and brings a full body.
      etag = (*reference)->subscription->etag;
      last_modified = (*reference)->subscription->last_modified;
    }
    auto fetcher =
        subscription_task::SubscriptionFetcher::for_task(environment.fetcher, args.download, task);
    if (!fetcher) {
      return fail(std::move(fetcher).error());
    }
    auto fetched = fetcher->fetch(remote->url, remote->user_agent, etag, last_modified);
    if (!fetched) {
      return fail(std::move(fetched).error());
    }
    outcome.usage = fetched->usage;
    return refresh_under_permit(environment.context, task, *profile, *reference, *fetched);
  }();

  if (!outcome.result) {
    // A cancelled refresh tells nothing about the subscription, so it leaves no observation. The
    // record's own failure is ignored, since the refresh error is what the caller needs.
    if (outcome.observe && !task->cancelled()) {
      (void)storage.record_subscription_observation(
          profile->id, std::nullopt, outcome.result.error(), request_started,
          storage::ObservationKind::ConfigDownload, task->snapshot());
    }
    return base::fail(task->error_dto(outcome.result.error()));
  }
  // The refresh has already taken effect, so a failure to save the observation is only logged and
  // does not turn the reply into an error.
  if (Status recorded = storage.record_subscription_observation(
          profile->id, outcome.usage, std::nullopt, request_started,
          storage::ObservationKind::ConfigDownload, task->snapshot());
      !recorded) {
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::SubscriptionTask,
                    kRefreshObservationNotSaved);
  }
  task->finish(std::nullopt);
  ProfileOperationResult reply = std::move(outcome.result).value();
  // An unchanged body starts no generation, even with `auto_maintain` set; the callback may be
  // empty and is tested before the call.
  if (reply.updated && reply.profile.openai_policy.auto_maintain && environment.start_generation) {
    constexpr bool kAutoMaintain = true;
    (void)environment.start_generation(reply.profile.id, kAutoMaintain);
  }
  return reply;
}

}  // namespace quorvine::profile_service
