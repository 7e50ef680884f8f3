/*
 * Saves a profile's cost preferences together with the runtime configuration built from them. A
 * save must be confirmed; it then holds the configuration permit while it compares the request's
 * revisions with the stored ones, turns the rows into new preferences and builds a candidate
 * configuration. The candidate goes to the configuration transaction with a commit step that
 * writes both parts and puts the previous ones back when a write fails. After a successful save
 * the caller's observations are invalidated and a newly read snapshot is returned.
 */
#include "openai/openai_cost_commands.hpp"

#include <limits>
#include <set>
#include <utility>

#include "guard/mutation_guard.hpp"
#include "kernel/effective.hpp"

namespace quorvine::openai_cost_commands {
namespace {

using openai_cost::CostPreferences;
using openai_cost::CostSnapshot;

AppError stale() {
  return AppError::conflict(std::string(kStaleMessage));
}

// Everything that can fail before the transaction is read or built first, so an early return
// leaves the stored preferences and the runtime configuration as they were.
Status save_under_permit(const user_rules::AppContext& context,
                         const user_rules::SharedPermit& permit, const CostInput& input) {
  const storage::AppStorage& storage = context.storage;
  auto current = openai_cost::snapshot(storage, input.profile_id);
  if (!current) {
    return fail(std::move(current).error());
  }
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  // The request is stale if another profile became active, the profile got a new revision, or the
  // preferences were saved since the page read them. A page that read revision 4 is refused once
  // another save has stored 5, so it can't overwrite that save.
  if (state->active_profile_id != input.profile_id ||
      current->profile_revision != input.profile_revision || current->revision != input.revision) {
    return fail(stale());
  }
  // The check above made this the revision the page edited, so the rows are matched against that
  // revision's nodes.
  auto source =
      storage.read_revision_file(input.profile_id, current->profile_revision, "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  auto identities = openai_cost::identities(*source);
  if (!identities) {
    return fail(std::move(identities).error());
  }
  auto next = preferences_from(input, *current, *identities);
  if (!next) {
    return fail(std::move(next).error());
  }

  // What a failed commit puts back: the stored preferences (the defaults when there is no file)
  // and the runtime configuration (none when there is no file).
  auto previous = openai_cost::stored_preferences(storage, input.profile_id);
  if (!previous) {
    return fail(std::move(previous).error());
  }
  auto previous_runtime = storage.active_runtime_config();
  if (!previous_runtime) {
    return fail(std::move(previous_runtime).error());
  }

  auto profile = storage.load_profile(input.profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  // The same text feeds the build and the commit, so the stored preferences are exactly those the
  // candidate was built with.
  const std::string preferences = record::write_compact(*next);
  profile->openai_policy.cost_preferences = preferences;
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  auto candidate = effective::build_effective_config_with_policy(
      *source, *settings, profile->routing_mode, &profile->openai_policy, context.build_steps);
  if (!candidate) {
    return fail(std::move(candidate).error());
  }
  const std::string previous_preferences = record::write_compact(*previous);
  // The step captures locals by reference and so must run before this function returns.
  const user_rules::CommitStep commit_step = [&] {
    return commit(storage, input.profile_id, preferences, candidate->yaml, previous_preferences,
                  *previous_runtime);
  };
  return user_rules::apply_profile_config(context, permit, candidate->yaml, std::nullopt,
                                          commit_step);
}

}  // namespace

// The result replaces the old preferences as a whole and inherits only the revision count. With
// revision 7 holding multipliers for A and B, a request with A at 1.2 and B without one gives
// revision 8 with A alone.
Result<CostPreferences> preferences_from(const CostInput& input, const CostSnapshot& current,
                                         const openai_cost::Identities& identities) {
  // One more than the largest value would wrap to 0 and break the staleness check, which relies on
  // a new number for each save.
  if (current.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(AppError::conflict(std::string(kRevisionExhaustedMessage)));
  }
  CostPreferences next{.revision = current.revision + 1,
                       .mode = input.mode,
                       .max_multiplier = input.max_multiplier,
                       .allow_unknown = input.allow_unknown,
                       .nodes = {}};
  // Rows must name distinct known nodes, so 3 rows for 2 identities can't be valid and are refused
  // before the walk.
  if (input.nodes.size() > identities.size()) {
    return fail(AppError::invalid_input(std::string(kTooManyRowsMessage)));
  }
  std::set<std::string_view> seen;
  for (const CostRow& row : input.nodes) {
    const auto identity = identities.find(row.name);
    if (identity == identities.end()) {
      return fail(AppError::conflict(std::string(kUnknownNodeMessage)));
    }
    // Without this check the later of two rows would silently win. Rows without a multiplier count
    // too.
    if (!seen.insert(row.name).second) {
      return fail(AppError::invalid_input(std::string(kDuplicateRowMessage)));
    }
    if (row.multiplier) {
      // The identity comes from the source, not from the request.
      next.nodes[row.name] = {identity->second, *row.multiplier};
    }
  }
  if (Status valid = next.validate(); !valid) {
    return fail(std::move(valid).error());
  }
  return next;
}

Status commit(const storage::AppStorage& storage, const base::Uuid& profile_id,
              std::string_view preferences, std::string_view runtime,
              std::string_view previous_preferences,
              const std::optional<std::string>& previous_runtime) {
  Status written = storage.save_openai_costs(profile_id, preferences);
  // The runtime configuration is written only once the preferences are stored.
  if (written) {
    written = storage.restore_active_runtime_config(std::string(runtime));
  }
  if (written) {
    return written;
  }
  // The rollback restores both parts whichever write failed, preferences first.
  if (Status restored = storage.save_openai_costs(profile_id, previous_preferences); !restored) {
    return restored;
  }
  if (Status restored = storage.restore_active_runtime_config(previous_runtime); !restored) {
    return restored;
  }
  // Both parts are back, but the save still failed, so the caller gets the error of the write that
  // failed.
  return written;
}

Result<CostSnapshot> save(const user_rules::AppContext& context, const SaveArgs& args,
                          const std::function<void()>& invalidate_observations) {
  if (!args.confirmed) {
    return fail(AppError::invalid_input(std::string(kUnconfirmedMessage)));
  }
  // The permit lives until this function returns, so the closing snapshot is read under it as
  // well.
  auto permit = user_rules::acquire_configuration(context.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  if (Status saved = save_under_permit(context, *permit, args.input); !saved) {
    return fail(std::move(saved).error());
  }
  // Reached only after a successful save; an empty function is allowed.
  if (invalidate_observations) {
    invalidate_observations();
  }
  return openai_cost::snapshot(context.storage, args.input.profile_id);
}

base::Result<CostSnapshot, AppErrorDto> save_openai_costs(
    const user_rules::AppContext& context, const SaveArgs& args,
    const std::function<void()>& invalidate_observations) {
  auto saved = save(context, args, invalidate_observations);
  if (!saved) {
    return base::fail(saved.error().dto());
  }
  return std::move(saved).value();
}

}  // namespace quorvine::openai_cost_commands
