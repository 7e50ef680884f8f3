/*
 * Checks the user's routing rules against the active configuration, has the kernel test the result
 * and stores it as a new revision. Reading, checking and saving work on a captured context, from
 * which validate_in_context judges the rules and effective_for builds the configuration text. save
 * and rollback both take the configuration permit and meet in save_with_permit, which prepares the
 * configurations, the kernel test and the reply before it hands the recheck and commit steps to
 * transact. The revision the caller saw ties these steps together: it is compared when the
 * document is read and again in the recheck.
 */
#include "config_tx/user_rules_commands.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "base/yaml_edit.hpp"
#include "kernel/mihomo_api.hpp"
#include "kernel/runtime_log.hpp"
#include "lifecycle/ui_read.hpp"
#include "store/app_log.hpp"

namespace quorvine::user_rules {
namespace {

constexpr std::string_view kPlaceholder = "{}";
constexpr std::string_view kMatchPrefix = "MATCH,";
constexpr std::string_view kProcessMarker = "PROCESS-";
constexpr std::string_view kRulesKey = "rules";

// Replaces each {} with the next value, left to right. The search goes on behind the placeholder,
// so braces inside an inserted value stay as they are. When values run out the rest is copied
// unchanged: "a {} b {}" with the single value "x" gives "a x b {}". Surplus values are dropped.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  while (true) {
    const std::size_t at = format.find(kPlaceholder);
    if (at == std::string_view::npos || value == values.end()) {
      out.append(format);
      return out;
    }
    out.append(format.substr(0, at)).append(*value++);
    format.remove_prefix(at + kPlaceholder.size());
  }
}

// An empty list gives an empty string, and {"a", "b"} gives "a；b". The separator depends on text
// already written, so empty parts at the front add none.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) {
      out.append(kErrorSeparator);
    }
    out.append(part);
  }
  return out;
}

// A vector with a linear search, not a set, so that the texts keep the order in which they were
// first added.
void add_once(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) {
    list.emplace_back(text);
  }
}

// Shows only what would be loaded: disabled rules are skipped, and with none enabled the result is
// still a mapping whose `rules` is an empty list.
Result<std::string> preview_of(const std::vector<UserRule>& rules) {
  base::yaml::Node list = base::yaml::sequence_node();
  for (const UserRule& rule : rules) {
    if (rule.enabled) {
      list.push_back(base::yaml::string_node(rule.rule));
    }
  }
  base::yaml::Node root = base::yaml::mapping_node();
  base::yaml::insert(root, kRulesKey, list);
  auto text = base::yaml::write(root);
  if (!text) {
    return fail(AppError::config(std::move(text).error()));
  }
  return std::move(text).value();
}

// The kernel's test on the blocking pool: the outer error is a failure of the task itself.
Result<Status> kernel_test(const runtime::AppHandle& app, std::string_view yaml) {
  // The job owns a copy of the text but holds only a reference to app, so app must stay alive
  // until the job has ended.
  auto job = base::blocking_pool().submit(
      [&app, text = std::string(yaml)] { return native_validate_with_task(app, text, nullptr); });
  if (job.wait() != base::WaitStatus::Ready) {
    // A job may end without giving a reason; the fixed message then keeps the error from being
    // blank.
    std::string why = job.failure();
    return fail(AppError::runtime(why.empty() ? std::string(kValidationAbortedMessage) : why));
  }
  // A finished job can still carry a refusal from the kernel in the inner Status, so callers must
  // test both layers before they treat the configuration as accepted.
  return std::move(*job.take());
}

// Captures the context and reads the document afresh instead of trusting the values the save began
// with, because time passes while the configurations are built and the kernel tests them.
Status unchanged_since(const AppContext& context, const std::string& fingerprint,
                       std::uint64_t expected) {
  auto now = capture_context(context);
  if (!now) {
    return fail(std::move(now).error());
  }
  auto document = context.storage.user_rules();
  if (!document) {
    return fail(std::move(document).error());
  }
  // Either difference is a conflict. With expected 7 this passes only while the stored revision is
  // 7; once the commit has written revision 8 it would fail, so it belongs before the commit.
  if (now->fingerprint != fingerprint || document->revision != expected) {
    return fail(AppError::conflict(std::string(kContextChangedMessage)));
  }
  return {};
}

// Writes the next document and, with a profile active, the candidate; puts both back on failure.
Status commit_files(const storage::AppStorage& storage, const UserRulesDocument& next_document,
                    const UserRulesDocument& previous_document, bool active,
                    std::string_view candidate, const std::optional<std::string>& snapshot) {
  // The document goes first, and the runtime configuration is written only if that succeeded and a
  // profile is active.
  Status written = storage.save_user_rules(next_document);
  if (written && active) {
    written = storage.restore_active_runtime_config(std::string(candidate));
  }
  if (written) {
    return {};
  }
  // Both files are put back whichever write failed, since a failed write does not tell what is on
  // disk. The second attempt runs even if the first fails, and the failures are collected for one
  // message.
  std::vector<std::string> put_back_failures;
  if (Status restored = storage.save_user_rules(previous_document); !restored) {
    put_back_failures.push_back(restored.error().display());
  }
  // The snapshot is an optional: an empty one records that there was no runtime configuration
  // before the save, and it is handed back in that form.
  if (Status restored = storage.restore_active_runtime_config(snapshot); !restored) {
    put_back_failures.push_back(restored.error().display());
  }
  // With the old state back in place the caller gets the original write error. Otherwise an I/O
  // error names that error and the failed restores together.
  if (put_back_failures.empty()) {
    return written;
  }
  return fail(AppError::io(
      fill(kPersistFailedFormat, {written.error().display(), join(put_back_failures)})));
}

// Moves a result from the store's error type to AppErrorDto. Commands call it once, at the
// outermost level, so inner functions can pass AppError along untouched.
template <typename T>
base::Result<T, AppErrorDto> converted(Result<T> outcome) {
  if (!outcome) {
    return base::fail(dto(std::move(outcome).error()));
  }
  return std::move(outcome).value();
}

}  // namespace

// Builds with an empty rule list and parses the text back, so targets are looked up in what the
// context itself provides and not in the rules under test.
Result<base::yaml::Node> base_document(const ActiveContext& context) {
  auto built = effective_for(context, {});
  if (!built) {
    return fail(std::move(built).error());
  }
  auto parsed = base::yaml::parse(built->yaml);
  if (!parsed) {
    return fail(AppError::config(std::move(parsed).error()));
  }
  base::yaml::Node root = std::move(parsed).value();
  // Later lookups go by key, so text that parses as a list or a single value has to be refused
  // here.
  if (!root.IsMap()) {
    return fail(AppError::config(std::string(kRootInvalidMessage)));
  }
  return root;
}

// Faults in the rules are reported inside the returned value, while a failed Result means the
// check could not be carried out. Callers therefore test the Result first and `valid` second.
Result<UserRulesValidation> validate_in_context(const ActiveContext& context,
                                                const std::vector<UserRule>& rules) {
  UserRulesValidation validation;
  // Runs before the configuration is built, so a malformed list gets its message even when that
  // build would fail. This early return leaves warnings, preview and normalized_rules empty.
  auto normalized = normalize_rules(rules);
  if (!normalized) {
    validation.errors.push_back(normalized.error().display());
    return validation;
  }
  auto base = base_document(context);
  if (!base) {
    return fail(std::move(base).error());
  }
  // Without an active profile only the three basic built-in policies are offered next to the names
  // in the configuration; with one, all seven are.
  const std::set<std::string> targets = target_names(*base, context.active);

  std::vector<std::string>& warnings = validation.warnings;
  add_once(warnings, kScopeWarning);
  if (context.active) {
    if (context.routing_mode != models::RoutingMode::Rule) {
      add_once(warnings, kModeWarning);
    }
    if (!context.running) {
      add_once(warnings, kStoppedWarning);
    }
  } else {
    add_once(warnings, kNoProfileWarning);
  }
  // Disabled rules are left out, since they are not loaded and cannot cause the effects these
  // warnings describe.
  const auto any_enabled = [&](auto test) {
    return std::any_of(normalized->begin(), normalized->end(),
                       [&](const UserRule& rule) { return rule.enabled && test(rule.rule); });
  };
  // Normalisation has already put the type word in upper case, so a plain prefix test also catches
  // a rule typed as `match,DIRECT`.
  if (any_enabled([](const std::string& text) { return text.starts_with(kMatchPrefix); })) {
    add_once(warnings, kMatchWarning);
  }
  // Searches the whole line, not just its start, so that a process condition nested in a payload
  // counts as well.
  if (any_enabled(
          [](const std::string& text) { return text.find(kProcessMarker) != std::string::npos; })) {
    add_once(warnings, kProcessWarning);
  }
  if (std::any_of(normalized->begin(), normalized->end(),
                  [](const UserRule& rule) { return !rule.enabled; })) {
    add_once(warnings, kDisabledWarning);
  }

  for (std::size_t i = 0; i < normalized->size(); ++i) {
    const UserRule& rule = (*normalized)[i];
    auto parsed = parse_rule(rule.rule);
    if (!parsed) {
      return fail(AppError::invalid_input(std::move(parsed).error()));
    }
    // The same finding is an error for an enabled rule but only a warning for a disabled one, so a
    // rule can be kept after its target has gone. Positions count from 1: index 2 is reported as
    // rule 3.
    if (missing_target(*parsed, *base, &targets)) {
      std::string text = fill(kMissingTargetFormat, {std::to_string(i + 1)});
      (rule.enabled ? validation.errors : warnings).push_back(std::move(text));
    }
  }

  // The preview has to be made before the list is moved into the result below. Both are filled in
  // even when a target is missing.
  auto preview = preview_of(*normalized);
  if (!preview) {
    return fail(std::move(preview).error());
  }
  validation.preview = std::move(preview).value();
  validation.normalized_rules = std::move(normalized).value();
  // Set last, when the loop has added all its errors; warnings have no influence on it.
  validation.valid = validation.errors.empty();
  return validation;
}

// Stored rules can stop fitting when the profile changes, so validation errors are shown here as
// extra warnings and the page still opens. The rules are returned as stored, not in normalised
// form.
Result<UserRulesState> state_for(const UserRulesDocument& document, const ActiveContext& context) {
  auto validation = validate_in_context(context, document.rules);
  if (!validation) {
    return fail(std::move(validation).error());
  }
  UserRulesState state;
  state.warnings = std::move(validation->warnings);
  state.warnings.insert(state.warnings.end(), validation->errors.begin(), validation->errors.end());
  state.rules = document.rules;
  state.revision = document.revision;
  for (const UserRulesRevision& entry : document.history) {
    state.history.push_back(
        {.id = entry.id, .created_at = entry.created_at, .count = entry.rules.size()});
  }
  // Built a second time because the validation result does not carry the target list.
  auto base = base_document(context);
  if (!base) {
    return fail(std::move(base).error());
  }
  const std::set<std::string> targets = target_names(*base, context.active);
  state.targets.assign(targets.begin(), targets.end());
  if (context.active) {
    state.routing_mode = context.routing_mode;
  }
  return state;
}

Result<UserRulesState> get(const AppContext& context) {
  auto document = context.storage.user_rules();
  if (!document) {
    return fail(std::move(document).error());
  }
  auto captured = capture_context(context);
  if (!captured) {
    return fail(std::move(captured).error());
  }
  return state_for(*document, *captured);
}

// The permit must cover the whole call, because the document read at the start is the one replaced
// at the end. Up to transact no file is written here, so an early return leaves the stored rules
// as they were.
Result<UserRulesState> save_with_permit(const AppContext& context, const SharedPermit& permit,
                                        std::vector<UserRule> rules, std::uint64_t expected) {
  (void)permit;  // held by the caller until the road ends
  const storage::AppStorage& storage = context.storage;
  auto previous_document = storage.user_rules();
  if (!previous_document) {
    return fail(std::move(previous_document).error());
  }
  if (previous_document->revision != expected) {
    return fail(AppError::conflict(std::string(kSaveStaleMessage)));
  }
  auto captured = capture_context(context);
  if (!captured) {
    return fail(std::move(captured).error());
  }
  auto validation = validate_in_context(*captured, rules);
  if (!validation) {
    return fail(std::move(validation).error());
  }
  if (!validation->valid) {
    return fail(AppError::invalid_input(join(validation->errors)));
  }
  if (context.invalidate_node_test) {
    context.invalidate_node_test();
  }
  auto next_document = next(*previous_document, validation->normalized_rules, expected);
  if (!next_document) {
    return fail(std::move(next_document).error());
  }
  // Candidate and previous come from the same captured context and differ only in the user rules.
  auto candidate = effective_for(*captured, next_document->rules);
  if (!candidate) {
    return fail(std::move(candidate).error());
  }
  auto previous = effective_for(*captured, previous_document->rules);
  if (!previous) {
    return fail(std::move(previous).error());
  }
  // Taken before the commit, as commit_files needs the old contents to undo a failed write.
  auto snapshot = storage.active_runtime_config();
  if (!snapshot) {
    return fail(std::move(snapshot).error());
  }
  auto tested = kernel_test(context.app, candidate->yaml);
  if (!tested) {
    return fail(std::move(tested).error());
  }
  if (!*tested) {
    return fail(std::move(*tested).error());
  }
  // The reply is built before anything is committed, so a failure here cannot report an error for
  // a save that already took effect.
  auto state = state_for(*next_document, *captured);
  if (!state) {
    return fail(std::move(state).error());
  }
  // Only a running kernel with an active profile gets a client; otherwise transact receives a null
  // pointer.
  std::optional<mihomo_api::MihomoApiClient> client;
  if (captured->active && captured->running) {
    auto made = mihomo_api::MihomoApiClient::for_reload(captured->settings,
                                                        context.runtime.device_config());
    if (!made) {
      return fail(std::move(made).error());
    }
    client = std::move(made).value();
  }
  const Recheck recheck = [&] { return unchanged_since(context, captured->fingerprint, expected); };
  const CommitStep commit = [&] {
    return commit_files(storage, *next_document, *previous_document, captured->active,
                        candidate->yaml, *snapshot);
  };
  if (Status done =
          transact(recheck, client ? &*client : nullptr, candidate->yaml, previous->yaml, commit);
      !done) {
    return fail(std::move(done).error());
  }
  return state;
}

Result<UserRulesState> save(const AppContext& context, std::vector<UserRule> rules,
                            std::uint64_t expected) {
  auto permit = acquire_configuration(context.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  return save_with_permit(context, *permit, std::move(rules), expected);
}

// Calls save_with_permit, not save, because the permit is already held. A rollback is a save of
// old rules: going back from revision 5 produces revision 6, and the rules just replaced become
// the newest history entry.
Result<UserRulesState> rollback(const AppContext& context, std::string_view revision_id,
                                std::uint64_t expected) {
  auto permit = acquire_configuration(context.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  auto document = context.storage.user_rules();
  if (!document) {
    return fail(std::move(document).error());
  }
  // Checked before the lookup, so an outdated page is told to refresh instead of hearing that its
  // history entry is missing.
  if (document->revision != expected) {
    return fail(AppError::conflict(std::string(kRollbackStaleMessage)));
  }
  const auto entry =
      std::find_if(document->history.begin(), document->history.end(),
                   [&](const UserRulesRevision& item) { return item.id == revision_id; });
  if (entry == document->history.end()) {
    return fail(AppError::not_found(std::string(kHistoryMissingMessage)));
  }
  return save_with_permit(context, *permit, entry->rules, expected);
}

// Takes no permit and stores nothing, so the answer may be out of date by the time of a save,
// which repeats these checks.
Result<UserRulesValidation> validate(const AppContext& context,
                                     const std::vector<UserRule>& rules) {
  auto captured = capture_context(context);
  if (!captured) {
    return fail(std::move(captured).error());
  }
  auto validation = validate_in_context(*captured, rules);
  if (!validation || !validation->valid) {
    return validation;
  }
  auto candidate = effective_for(*captured, validation->normalized_rules);
  if (!candidate) {
    return fail(std::move(candidate).error());
  }
  auto tested = kernel_test(context.app, candidate->yaml);
  if (!tested) {
    return fail(std::move(tested).error());
  }
  // A kernel refusal is a result to display, so it becomes an error entry, passed through redact
  // first. A test that could not run fails the call instead.
  if (!*tested) {
    validation->valid = false;
    validation->errors.push_back(runtime::redact(tested->error().display()));
  }
  return validation;
}

base::Result<UserRulesState, AppErrorDto> get_user_rules(const AppContext& context,
                                                         const lifecycle::Lifecycle& lifecycle) {
  // A copy: a read the caller gave up on runs on after this frame is gone.
  return ui_read::run(lifecycle, [context]() { return converted(get(context)); });
}

// Needs no context, so unknown targets are not noticed until the rules are validated or saved.
base::Result<std::vector<UserRule>, AppErrorDto> parse_user_rules_text(
    const ParseUserRulesTextArgs& args) {
  return converted(parse_text(args.text));
}

base::Result<UserRulesValidation, AppErrorDto> validate_user_rules(
    const AppContext& context, const ValidateUserRulesArgs& args) {
  return converted(validate(context, args.rules));
}

base::Result<UserRulesState, AppErrorDto> save_user_rules(const AppContext& context,
                                                          const SaveUserRulesArgs& args) {
  return converted(save(context, args.rules, args.expected_revision));
}

base::Result<UserRulesState, AppErrorDto> rollback_user_rules(const AppContext& context,
                                                              const RollbackUserRulesArgs& args) {
  return converted(rollback(context, args.revision_id, args.expected_revision));
}

}  // namespace quorvine::user_rules
