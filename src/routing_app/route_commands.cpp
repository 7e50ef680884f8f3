/*
 * Saves the draft of the domain routing document and switches the routing on or off, in both cases
 * holding the configuration permit and passing the revision the caller last saw. A save rewrites
 * the document alone. An apply with an active profile revision also rebuilds the kernel
 * configuration and hands persist to the transaction as its commit, so that document and active
 * configuration change together. Both then read the status back through route_status. A failure
 * before the write is a plain error, while after it the answer still has to show that the change
 * is stored.
 */
#include "routing_app/route_commands.hpp"

#include <algorithm>
#include <utility>

#include "base/uuid.hpp"
#include "config_tx/transaction.hpp"
#include "guard/mutation_guard.hpp"
#include "kernel/effective.hpp"
#include "store/app_log.hpp"

namespace quorvine::domain_routing {
namespace {

constexpr std::string_view kReadbackFailedPrefix =
    "domain_route readback=unavailable; change stored, page re-reads: ";

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void note_unread_view(const AppError& why) {
  app_log::record(app_log::LogLevel::Warn, app_log::LogSource::LocalRouting,
                  std::string(kReadbackFailedPrefix) + why.display());
}

// The answer when an apply is stored but its snapshot cannot be built: the view taken before it
// with the stored document, marked as changing where it is enabled, so that the page reads the
// status again.
Snapshot stored_answer(const Document& document, const Snapshot& before, const AppError& why) {
  // The reason goes to the log here because the caller gets a usable snapshot instead of the
  // error.
  note_unread_view(why);
  Snapshot answer = before;
  // Targets, profile and readiness stay as they were seen before the change. The document is the
  // one just written, so the page holds the new revision for its next request.
  answer.document = document;
  answer.ingress = ingress::make(ingress::IngressState::Unknown);
  answer.verification = document.enabled ? "changed" : "off";
  answer.status = ingress::route_status(answer.verification, answer.ingress);
  return answer;
}

// The snapshot after a stored change, or the stored answer when it cannot be built.
template <typename Read>
Snapshot after_change(const Document& stored, const Snapshot& before, Read read) {
  auto snapshot = read();
  if (snapshot) {
    return std::move(snapshot).value();
  }
  return stored_answer(stored, before, snapshot.error());
}

// `stored` tells whether the draft was written when it fails.
Result<Snapshot> save_locked(const Environment& env, const SaveArgs& args, bool& stored) {
  // The permit lives until this function returns, so the read, the revision step, the write and
  // the status read all happen under it.
  auto permit = user_rules::acquire_configuration_for_route(env.context.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  const storage::AppStorage& storage = env.context.storage;
  auto document = Document::read(storage.root());
  if (!document) {
    return fail(std::move(document).error());
  }
  // The step and the new draft change the copy in memory alone, so a failure up to the write
  // leaves the stored document as it was.
  if (Status bumped = Document::bump(*document, args.expected_revision); !bumped) {
    return fail(std::move(bumped).error());
  }
  auto draft = expand(args.policy);
  if (!draft) {
    return fail(std::move(draft).error());
  }
  document->draft = std::move(draft).value();
  if (Status written = Document::write(storage.root(), *document); !written) {
    return fail(std::move(written).error());
  }
  // Set between the write and the status read, so a failure with this flag true can come from the
  // status read alone.
  stored = true;
  return state_with_runtime(env, std::nullopt);
}

}  // namespace

void record_operation(const Operation& operation, const AppError* error) {
  // Counted from the creation of the operation, not from its latest phase. Lines at 40 ms and 900
  // ms of one operation mean that 860 ms passed between them.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - operation.start)
                           .count();
  std::string line = "domain_route operation=" + operation.id.to_string() +
                     " action=" + operation.action + " phase=" + operation.phase +
                     " elapsed_ms=" + std::to_string(elapsed) + " result=";
  line += error == nullptr ? std::string_view("OK") : error->code();
  app_log::record(error == nullptr ? app_log::LogLevel::Info : app_log::LogLevel::Error,
                  app_log::LogSource::LocalRouting, line);
}

Status persist(const storage::AppStorage& storage, const Document& next, const Document& previous,
               std::string_view active_text, const std::optional<std::string>& previous_active) {
  Status first = Document::write(storage.root(), next);
  if (first) {
    first = storage.restore_active_runtime_config(std::string(active_text));
    if (first) {
      return {};
    }
  }
  // Both write-backs run whichever write failed, and the second runs even if the first fails.
  // Example: revision 8 is written but the active text is not, so revision 7 and the previous
  // active text, which may be none, are put back.
  Status document_back = Document::write(storage.root(), previous);
  Status active_back = storage.restore_active_runtime_config(previous_active);
  if (document_back && active_back) {
    return first;
  }
  app_log::record(app_log::LogLevel::Error, app_log::LogSource::LocalRouting,
                  std::string(kDoubleFailureLine));
  // When both write-backs fail, the document's error is the one returned.
  return !document_back ? document_back : active_back;
}

base::Result<Snapshot, AppErrorDto> save_domain_route(const Environment& env,
                                                      const SaveArgs& args) {
  Operation operation{.id = base::Uuid::v4(), .action = "save", .phase = std::string(kSave)};
  bool stored = false;
  auto saved = save_locked(env, args, stored);
  // The trace borrows the error by pointer, so it has to come before the conversion below moves
  // the error away.
  record_operation(operation, saved ? nullptr : &saved.error());
  if (!saved) {
    if (stored) {
      note_unread_view(saved.error());
    }
    AppErrorDto error = dto(std::move(saved).error());
    if (stored) {
      // No view is made up for the page: it is told the draft is saved, and reads again.
      error.user_message.title = kSavedUnreadTitle;
      error.user_message.description = kSavedUnreadDescription;
      error.user_message.action = "refresh";
    }
    return base::fail(std::move(error));
  }
  return std::move(saved).value();
}

Result<Snapshot> apply_confirmed(const Environment& env, const Intent& intent,
                                 Operation& operation) {
  if (!intent.confirmed) {
    return fail(AppError::invalid_input(std::string(kNotConfirmedText)));
  }
  auto permit = user_rules::acquire_configuration_for_route(env.context.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  const storage::AppStorage& storage = env.context.storage;
  auto stored = Document::read(storage.root());
  if (!stored) {
    return fail(std::move(stored).error());
  }
  // The revision step and the switch work on a copy, because the commit needs the untouched
  // original for its write-back.
  Document next = *stored;
  if (Status bumped = Document::bump(next, intent.expected_revision); !bumped) {
    return fail(std::move(bumped).error());
  }
  auto state = state_with_runtime(env, std::nullopt);
  if (!state) {
    return fail(std::move(state).error());
  }
  // Two empty ids compare equal, so routing can still be switched off while no profile is active.
  if (intent.profile_id != state->profile_id ||
      intent.profile_revision != state->profile_revision) {
    return fail(AppError::conflict(std::string(kProfileChangedText)));
  }
  if (intent.enabled) {
    if (next.draft.domains.empty() || !contains(state->targets, next.draft.target)) {
      return fail(AppError::invalid_input(std::string(kNotReadyText)));
    }
    next.enabled = true;
    // The applied selection is a copy of the draft, so later saves alter the draft without
    // touching what is in force. Switching off keeps the last applied selection in the document.
    next.applied = next.draft;
  } else {
    next.enabled = false;
  }

  if (intent.profile_id && intent.profile_revision) {
    auto profile = storage.load_profile(*intent.profile_id);
    if (!profile) {
      return fail(std::move(profile).error());
    }
    // The mode matters for switching on alone; switching off works in any mode.
    if (intent.enabled && profile->routing_mode != models::RoutingMode::Rule) {
      return fail(AppError::conflict(std::string(kRuleModeText)));
    }
    auto source =
        storage.read_revision_file(*intent.profile_id, *intent.profile_revision, "source.yaml");
    if (!source) {
      return fail(std::move(source).error());
    }
    auto settings = storage.settings();
    if (!settings) {
      return fail(std::move(settings).error());
    }
    // The new document reaches the builder through the settings in memory, so the candidate
    // contains the change before the stored document does.
    settings->domain_routing_document = record::write_compact(next);
    auto built = effective::build_effective_config_with_policy(
        *source, *settings, profile->routing_mode, &profile->openai_policy,
        env.context.build_steps);
    if (!built) {
      return fail(std::move(built).error());
    }
    // Read before the transaction, since the commit overwrites this text and may have to restore
    // it.
    auto previous_active = storage.active_runtime_config();
    if (!previous_active) {
      return fail(std::move(previous_active).error());
    }
    // Traced with result OK on entering the phase, so the log shows how far an apply came even if
    // the transaction then fails.
    operation.phase = std::string(kTransaction);
    record_operation(operation, nullptr);
    const std::string& candidate = built->yaml;
    Status applied = user_rules::apply_profile_config(
        env.context, *permit, candidate, operation.id,
        [&storage, &next, &stored, &candidate, &previous_active]() -> Status {
          // The captures are references to locals of this function, so the commit has to run
          // before it returns.
          return persist(storage, next, *stored, candidate, *previous_active);
        });
    if (!applied) {
      return fail(std::move(applied).error());
    }
  } else if (!intent.enabled) {
    // Without an active revision there is no configuration to rebuild, and switching off comes
    // down to writing the document.
    if (Status written = Document::write(storage.root(), next); !written) {
      return fail(std::move(written).error());
    }
  } else {
    return fail(AppError::conflict(std::string(kChooseProfileText)));
  }

  operation.phase = std::string(kReadback);
  // From here on the change is stored, so a failed reading becomes a marked snapshot instead of an
  // error. The check of the live kernel is tried first, then the stored view, then the view taken
  // before the change.
  return after_change(next, *state, [&] {
    auto verified = verified_state(env);
    if (verified) {
      return verified;
    }
    // The stored view at least, marked as changing.
    auto plain = state_with_runtime(env, std::nullopt);
    if (plain) {
      Snapshot fallback = stored_answer(plain->document, *plain, verified.error());
      return Result<Snapshot>(std::move(fallback));
    }
    return verified;
  });
}

}  // namespace quorvine::domain_routing
