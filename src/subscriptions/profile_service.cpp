/*
 * Turns a subscription's source text, or a revision stored earlier, into the configuration the
 * kernel runs, and records which revision is selected. New text is built into a candidate and then
 * either checked and stored only, or applied to the kernel with the storing done in a commit step.
 * Activation and rollback store no new text: they pick a revision under the configuration permit,
 * rebuild its candidate and apply it the same way. Validation, the start of a commit and the apply
 * go through ProfileConfiguration, whose application version passes on the task, if there is one.
 */
#include "subscriptions/profile_service.hpp"

#include <utility>

#include "kernel/refusal_location.hpp"
#include "store/app_log.hpp"
#include "store/proxy_mode.hpp"

namespace quorvine::profile_service {
namespace {

// States as fact that the kernel has accepted the configuration, without checking it. Use it only
// where that holds: store_only validates first, and the other caller builds the report inside the
// commit step of an apply.
models::ValidationReport checked_report(const config::ProfileSummary& summary) {
  return models::ValidationReport{
      .valid = true, .warnings = summary.warnings, .errors = {}, .native_core_validated = true};
}

// Stores and selects the revision without touching the state or the runtime file; a failed
// selection puts the profile record back.
Result<models::ConfigRevision> store_only(const ProfileConfiguration& configuration,
                                          const storage::AppStorage& storage,
                                          const models::ProfileRecord& stored,
                                          const std::string& source,
                                          std::optional<models::SubscriptionMetadata> metadata,
                                          const effective::EffectiveConfig& candidate) {
  // Validation comes before the commit begins and before the first write, so a rejected candidate
  // leaves the profile and its revisions as they were.
  if (Status valid = configuration.validate_candidate(candidate.yaml); !valid) {
    return fail(std::move(valid).error());
  }
  // The last step that can refuse before something is written: a task that does not enter its
  // commit ends the operation here.
  if (Status committing = configuration.begin_commit(); !committing) {
    return fail(std::move(committing).error());
  }
  auto revision = storage.save_revision(stored.id, source, candidate.yaml, std::move(metadata),
                                        checked_report(candidate.summary), stored.openai_policy);
  if (!revision) {
    return revision;
  }
  auto selected = storage.select_revision(stored.id, revision->id, false, candidate.yaml);
  if (!selected) {
    // `stored` is the record as loaded before the revision was saved, so writing it back returns
    // the profile to its former selection. If this write fails too, its error is reported in place
    // of the selection's.
    if (Status restored = storage.save_profile(stored); !restored) {
      return fail(std::move(restored).error());
    }
    return fail(std::move(selected).error());
  }
  return revision;
}

// A profile refused on its way to becoming the kernel's configuration, told so that the user can
// fix it: in the builder's own words (which name the profile's lines already), the line where the
// text stops reading as YAML with the reader's reason, or the kernel's reason at the profile's line
// rather than the generated configuration's. The application log keeps what the user is told.
AppError told_in_profile(AppError error, std::string_view source, std::string_view candidate) {
  // Storage errors, conflicts and the like say nothing about the profile's text; they pass through
  // unchanged and are not logged here.
  if (error.kind() != AppError::Kind::Config) {
    return error;
  }
  // Only a refusal that did not come from the kernel and carries details keeps details in the
  // result. With details "D", the text, description and details all become "D"; without them, the
  // error's text is used for the first two. A kernel refusal becomes the located sentence, with no
  // details attached.
  const bool located = !error.kernel_refused() && error.details();
  std::string told =
      error.kernel_refused()
          ? refusal_location::sentence(refusal_location::locate(error.text(), candidate, source))
          : error.details().value_or(error.text());
  app_log::record(app_log::LogLevel::Error, app_log::LogSource::Runtime, told);
  AppError refused = AppError::config(told).with_description(told);
  return located ? std::move(refused).with_details(std::move(told)) : refused;
}

}  // namespace

// Rebuilds the configuration from the revision's stored source instead of reusing the one saved
// with it, so that the present settings and the profile's present routing mode take effect.
Result<effective::EffectiveConfig> activation_candidate(const storage::AppStorage& storage,
                                                        const effective::Steps& steps,
                                                        const base::Uuid& profile_id,
                                                        const base::Uuid& revision_id) {
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  // The revision is needed for its own policy, and loading it under `profile_id` also stops an id
  // that cannot be found for this profile.
  auto revision = storage.load_revision(profile_id, revision_id);
  if (!revision) {
    return fail(std::move(revision).error());
  }
  auto source = storage.read_revision_file(profile_id, revision_id, "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  if (Status current = manual_outbound::require_profile(*settings); !current) {
    return fail(std::move(current).error());
  }
  // The policy comes from the revision, not from the profile as in
  // persist_candidate_with_configuration: an older revision is activated with the policy it was
  // saved with.
  return effective::build_effective_config_with_policy(*source, *settings, profile->routing_mode,
                                                       &revision->openai_policy, steps);
}

Status AppProfileConfiguration::validate_candidate(std::string_view yaml) const {
  return user_rules::validate_config_with_task(context_.app, yaml, task_.get());
}

// Without a task there is no commit to announce, and the operation simply goes on.
Status AppProfileConfiguration::begin_commit() const {
  if (!task_) {
    return {};
  }
  return task_->begin_commit();
}

// The commit step is handed on, not run here, so the records are written as part of the apply and
// its failure becomes a failure of the apply.
Status AppProfileConfiguration::apply(std::string_view yaml,
                                      const user_rules::CommitStep& commit) const {
  return user_rules::apply_profile_config_with_task(context_, permit_, task_.get(), yaml,
                                                    std::nullopt, commit);
}

// Builds `source` into a candidate and keeps it as a new revision of an existing profile. The
// result is read back from the store after the change, and a failure of the build, the check or
// the apply is reworded in terms of the profile's own text.
Result<ProfileOperationResult> persist_candidate_with_configuration(
    const ProfileConfiguration& configuration, const storage::AppStorage& storage,
    const base::Uuid& profile_id, std::string source,
    std::optional<models::SubscriptionMetadata> metadata, std::optional<bool> activate) {
  auto stored = storage.load_profile(profile_id);
  if (!stored) {
    return fail(std::move(stored).error());
  }
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  // An explicit `activate` wins. Left empty, a refresh of the active profile is applied at once,
  // while a refresh of another profile is only stored; `false` stores without applying even for
  // the active profile.
  const bool apply = activate.value_or(state->active_profile_id == profile_id);
  // This is a local copy, so clearing a field below affects this build alone and is not saved to
  // the settings.
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  if (apply) {
    if (Status current = manual_outbound::require_profile(*settings); !current) {
      return fail(std::move(current).error());
    }
  } else {
    // Storing does not run the configuration; the migration is asked for when it is applied.
    settings->manual_outbound = std::nullopt;
  }
  auto candidate = effective::build_effective_config_with_policy(
      source, *settings, stored->routing_mode, &stored->openai_policy, configuration.build_steps());
  if (!candidate) {
    // The generated text is passed as empty because the build failed before there was one.
    return fail(told_in_profile(std::move(candidate).error(), source, {}));
  }

  // Filled by whichever route runs. A commit step can return nothing but a Status, so the applying
  // route hands its revision out through this captured variable.
  std::optional<models::ConfigRevision> revision;
  if (!apply) {
    auto kept =
        store_only(configuration, storage, *stored, source, std::move(metadata), *candidate);
    if (!kept) {
      return fail(told_in_profile(std::move(kept).error(), source, candidate->yaml));
    }
    revision = std::move(kept).value();
  } else {
    // The step captures locals by reference, so it must have run by the time this function
    // returns; it must not be kept for later.
    const user_rules::CommitStep commit = [&]() -> Status {
      // The metadata is copied here, whereas the storing route moves it: a captured variable that
      // had been moved from would be empty if the step ran again.
      auto saved = storage.save_revision(profile_id, source, candidate->yaml, metadata,
                                         checked_report(candidate->summary), stored->openai_policy);
      if (!saved) {
        return fail(std::move(saved).error());
      }
      // Saving comes first because the selection needs the new revision's id. `revision` is set
      // only once both have succeeded, so a half-finished commit does not look like a result.
      auto selected = commit_active_selection(storage, profile_id, saved->id, candidate->yaml);
      if (!selected) {
        return fail(std::move(selected).error());
      }
      revision = std::move(saved).value();
      return {};
    };
    if (Status applied = configuration.apply(candidate->yaml, commit); !applied) {
      return fail(told_in_profile(std::move(applied).error(), source, candidate->yaml));
    }
  }
  // Catches an apply that reports success without having run the commit step, in which case
  // nothing was stored and there is no revision to return.
  if (!revision) {
    return fail(AppError::runtime(std::string(kNoRevisionProduced)));
  }

  // Loaded again because `stored` dates from before the selection and would show the page the
  // previous revision.
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  return ProfileOperationResult{.profile = models::PublicProfileRecord::from(*profile),
                                .revision = std::move(*revision),
                                .summary = std::move(candidate->summary),
                                .updated = true};
}

// Applies a revision that already exists. The commit step only moves the selection to it; no
// revision is saved, and a candidate that cannot be built ends the call before the kernel is
// involved.
Status activate_profile_with_configuration(const storage::AppStorage& storage,
                                           const ProfileConfiguration& configuration,
                                           const base::Uuid& profile_id,
                                           const base::Uuid& revision_id) {
  auto candidate =
      activation_candidate(storage, configuration.build_steps(), profile_id, revision_id);
  if (!candidate) {
    return fail(std::move(candidate).error());
  }
  const user_rules::CommitStep commit = [&]() -> Status {
    auto selected = commit_active_selection(storage, profile_id, revision_id, candidate->yaml);
    if (!selected) {
      return fail(std::move(selected).error());
    }
    return {};
  };
  return configuration.apply(candidate->yaml, commit);
}

namespace {

// The activation itself, under a permit the caller took.
Result<ProfileDetails> activate_held(const user_rules::AppContext& context,
                                     const user_rules::SharedPermit& permit,
                                     const base::Uuid& profile_id, const base::Uuid& revision_id) {
  // The null task means that this activation has no commit phase to announce, and validation and
  // apply receive a null task pointer.
  const AppProfileConfiguration configuration(context, permit, nullptr);
  if (Status activated = activate_profile_with_configuration(context.storage, configuration,
                                                             profile_id, revision_id);
      !activated) {
    return fail(std::move(activated).error());
  }
  return profile_details(context.storage, profile_id);
}

}  // namespace

namespace {

// Takes the permit, loads the profile and activates the revision `choose` picks from the record
// as loaded under the permit.
template <typename Choose>
Result<ProfileDetails> activate_chosen(const user_rules::AppContext& context,
                                       const base::Uuid& profile_id, Choose choose) {
  // The permit stays in this scope until activate_held has returned, so the choice, the apply and
  // the final read of the details all happen under one hold.
  auto permit = user_rules::acquire_configuration(context.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  auto profile = context.storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  // `choose` may refuse, and its error is returned before a candidate is built or the kernel is
  // touched.
  Result<base::Uuid> chosen = choose(*profile);
  if (!chosen) {
    return fail(std::move(chosen).error());
  }
  return activate_held(context, *permit, profile_id, *chosen);
}

}  // namespace

Result<ProfileDetails> activate_profile(const user_rules::AppContext& context,
                                        const base::Uuid& profile_id,
                                        const std::optional<base::Uuid>& revision_id) {
  return activate_chosen(context, profile_id,
                         [&](const models::ProfileRecord& profile) -> Result<base::Uuid> {
                           // A revision the caller names takes precedence. It is not checked here:
                           // activation_candidate fails if it cannot be loaded for this profile.
                           if (revision_id) {
                             return *revision_id;
                           }
                           if (profile.active_revision_id) {
                             return *profile.active_revision_id;
                           }
                           return fail(AppError::not_found(std::string(kNothingToActivate)));
                         });
}

// Returns to the revision recorded as last known good, going through the same rebuild and apply as
// an activation. A profile that has none recorded gives a conflict, and its present selection
// stays.
Result<ProfileDetails> rollback_profile(const user_rules::AppContext& context,
                                        const base::Uuid& profile_id) {
  return activate_chosen(context, profile_id,
                         [](const models::ProfileRecord& profile) -> Result<base::Uuid> {
                           if (profile.last_known_good_revision_id) {
                             return *profile.last_known_good_revision_id;
                           }
                           return fail(AppError::conflict(std::string(kNothingToRollBack)));
                         });
}

}  // namespace quorvine::profile_service
