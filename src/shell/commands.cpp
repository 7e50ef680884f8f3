/*
 * Holds the table of commands the shell answers and carries a call by name from its JSON arguments
 * to a JSON reply. A call is looked up in the table, its arguments are checked against the listed
 * keys, and the entry's mode then decides where the handler runs: on the main loop, on a thread
 * pool or as a guarded read. Handlers are attached by name with wire and report an Outcome, which
 * is turned into a Reply of one of a few kinds. The table is built once and stays unchanged, so
 * queued work keeps plain pointers to its entries. Wiring has to come before dispatching, because
 * a call also keeps a pointer to its handler.
 */
#include <nlohmann/json.hpp>

#include "shell/commands.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/threads.hpp"
#include "lifecycle/ui_read.hpp"

namespace quorvine::shell {
namespace {

using M = Mode;
using S = Shape;

// These constants name the positional flags in the table below, where a bare true would not show
// which flag it sets.
constexpr bool kOptional = true;
// Matters for Sync entries only: the call still takes its turn on the main loop, but the handler
// itself runs on a pool.
constexpr bool kBodyOffMain = true;
// Picks the blocking pool instead of the worker pool, so a body that waits long does not occupy a
// worker thread. It has an effect only when the body goes to a pool at all.
constexpr bool kBodyBlocking = true;

// Each row gives the name, the arguments, the mode and then the optional body flags by position,
// so kBodyBlocking can only follow a value for the off-main flag. Names must be unique, since the
// lookup stops at the first match.
std::vector<CommandEntry> build_entries() {
  const Argument profile_id{"profileId", S::Uuid};
  // For required UUID revisions only. Rows that need the same key as a plain string, such as
  // rollback_user_rules, or as optional, such as activate_profile, spell it out themselves.
  const Argument revision_id{"revisionId", S::Uuid};
  const Argument mode_revision{"modeRevision", S::Uuid};
  const Argument confirmed{"confirmed", S::Boolean};
  // The numeric form of the key. The row set_manual_outbound uses the same key with a UUID, so
  // this constant must not be put there.
  const Argument expected_number{"expectedRevision", S::Unsigned};
  // The order of arguments inside a row decides which problem is reported first: select_proxy
  // called with an empty object is refused for `group`, not for `profileId`.
  return {
      {"app_info", {}, M::Sync},
      {"app_lifecycle_status", {}, M::Sync},
      {"get_settings", {}, M::GuardedRead},
      {"get_user_rules", {}, M::GuardedRead},
      {"parse_user_rules_text", {{"text", S::String}}, M::Sync},
      {"validate_user_rules", {{"rules", S::Array}}, M::Async},
      {"save_user_rules", {{"rules", S::Array}, expected_number}, M::Async},
      {"rollback_user_rules", {{"revisionId", S::String}, expected_number}, M::Async},
      {"app_locale", {}, M::Sync},
      {"set_app_locale", {{"preference", S::String}}, M::Sync},
      {"set_app_theme", {{"theme", S::String}}, M::Sync},
      // Changing the login item waits for the system's confirmation (up to 17 s).
      {"update_settings", {{"settings", S::Object}}, M::Sync, kBodyOffMain, kBodyBlocking},
      {"global_traffic_snapshot", {}, M::Sync},
      {"inspect_mihomo_yaml", {{"source", S::String}}, M::Sync, kBodyOffMain},
      {"list_profiles", {}, M::GuardedRead},
      {"list_subscriptions", {}, M::GuardedRead},
      {"get_profile_details", {profile_id}, M::GuardedRead},
      {"get_active_profile", {}, M::GuardedRead},
      {"create_inline_profile", {{"displayName", S::String}, {"source", S::String}}, M::Async},
      {"create_subscription_profile",
       {{"displayName", S::String},
        {"url", S::String},
        {"userAgent", S::String},
        // The page's spelling, and the one the import's own description gives.
        {"generateOpenai", S::Boolean, kOptional, "generateOpenAi"},
        {"activateAfterImport", S::Boolean, kOptional},
        {"taskId", S::Uuid, kOptional},
        {"download", S::Object, kOptional}},
       M::Async},
      {"subscription_task_status", {{"taskId", S::Uuid}}, M::Sync},
      {"cancel_subscription_task", {{"taskId", S::Uuid}}, M::Sync},
      {"refresh_profile",
       {profile_id, {"taskId", S::Uuid, kOptional}, {"download", S::Object, kOptional}},
       M::Async},
      {"activate_profile", {profile_id, {"revisionId", S::Uuid, kOptional}}, M::Async},
      {"rollback_profile", {profile_id}, M::Async},
      {"delete_profile", {profile_id, confirmed}, M::Async},
      {"probe_mihomo", {}, M::GuardedRead},
      {"runtime_status", {}, M::GuardedRead},
      {"start_active_profile", {}, M::Async},
      {"stop_mihomo", {}, M::Async},
      {"runtime_logs", {{"limit", S::Unsigned, kOptional}}, M::Sync},
      {"application_logs", {}, M::GuardedRead},
      {"clear_application_logs", {}, M::Sync},
      {"clear_runtime_logs", {}, M::Sync},
      {"system_proxy_status", {}, M::GuardedRead},
      {"check_system_proxy_compatibility", {}, M::Sync},
      {"tun_helper_status", {}, M::Async},
      {"install_tun_helper", {}, M::Async},
      {"repair_tun_helper", {}, M::Async},
      {"uninstall_tun_helper", {}, M::Async},
      {"open_tun_helper_settings", {}, M::Sync},
      {"prepare_tun_active_profile", {}, M::Async},
      {"set_network_mode", {{"mode", S::String}}, M::Async},
      {"set_profile_routing_mode", {profile_id, {"mode", S::String}}, M::Async},
      {"get_proxies", {}, M::Async},
      {"get_manual_outbound", {}, M::GuardedRead},
      {"set_manual_outbound",
       {{"mode", S::String}, {"expectedRevision", S::Uuid}, confirmed},
       M::Async},
      {"get_current_node_details", {{"group", S::String}}, M::Async},
      {"get_rules", {}, M::Async},
      {"get_connections", {}, M::Async},
      {"select_proxy",
       {{"group", S::String}, {"proxy", S::String}, profile_id, revision_id, mode_revision},
       M::Async},
      {"clear_proxy_selection",
       {{"group", S::String}, profile_id, revision_id, mode_revision},
       M::Async},
      {"start_node_test", {profile_id, revision_id, mode_revision}, M::Async},
      {"start_ai_health_check", {profile_id, revision_id, mode_revision}, M::Async},
      {"node_test_status", {}, M::GuardedRead},
      {"cancel_node_test", {{"taskId", S::Uuid}}, M::Sync},
      {"test_proxy_delay",
       {{"proxy", S::String}, {"url", S::String, kOptional}, {"timeoutMs", S::Unsigned, kOptional}},
       M::Async},
      {"test_proxy_group",
       {{"group", S::String},
        {"url", S::String, kOptional},
        {"expectedStatus", S::String, kOptional},
        {"timeoutMs", S::Unsigned, kOptional}},
       M::Async},
      {"start_openai_policy_generation",
       {profile_id, {"autoMaintain", S::Boolean, kOptional}},
       M::Sync},
      {"get_openai_policy_task", {}, M::Sync},
      {"cancel_openai_policy_generation", {}, M::Sync},
      {"disable_openai_policy", {profile_id}, M::Async},
      {"close_connection", {{"connectionId", S::String}}, M::Async},
      {"run_connectivity_diagnostics", {}, M::Async},
      {"run_connectivity_diagnostic_step", {{"stage", S::String}}, M::Async},
      {"run_network_safety_check", {}, M::Async},
      {"save_openai_costs", {{"input", S::Object}, confirmed}, M::Async},
      {"get_openai_costs", {profile_id}, M::GuardedRead},
      {"list_installed_proxy_applications", {{"refresh", S::Boolean, kOptional}}, M::Async},
      {"inspect_proxy_application", {{"path", S::String}}, M::Async},
      {"choose_proxy_program", {}, M::Async},
      {"launch_proxy_program", {{"programId", S::Uuid}, expected_number}, M::Async},
      {"delete_proxy_program", {{"programId", S::Uuid}, expected_number}, M::Async},
      {"save_proxy_program", {{"input", S::Object}, expected_number}, M::Async},
      {"list_proxy_programs", {{"refresh", S::Boolean, kOptional}}, M::Async},
      {"proxy_control_action", {{"request", S::Record}}, M::Async},
      // Runs its own two guarded reads; wrapping it in a third would hold a slot they wait for.
      {"proxy_control_status", {}, M::Async},
      {"save_subscription_edit", {{"input", S::Object}, confirmed}, M::Sync},
      {"read_subscription_edit", {profile_id}, M::GuardedRead},
      {"open_official_release", {{"source", S::String}, {"versionTag", S::String}}, M::Sync},
      {"install_app_update", {{"versionTag", S::String}, confirmed}, M::Async},
      {"cancel_app_update", {}, M::Sync},
      {"download_app_update", {{"versionTag", S::String}}, M::Async},
      {"dismiss_app_update_notice", {{"versionTag", S::String}}, M::Sync},
      {"save_update_preferences",
       {{"source", S::String}, {"autoCheck", S::Boolean}, {"autoDownload", S::Boolean}},
       M::Sync},
      {"app_update_status", {}, M::Sync},
      {"check_app_update", {}, M::Async},
      {"set_openai_stability",
       {{"enabled", S::Boolean}, profile_id, revision_id, confirmed},
       M::Async},
      {"set_codex_route",
       {{"attach", S::Boolean}, {"expectedConfigRevision", S::String}, confirmed},
       M::Sync},
      {"set_local_route_enabled", {{"enabled", S::Boolean}, expected_number, confirmed}, M::Sync},
      {"save_local_route", {{"settings", S::Object}, expected_number}, M::Sync},
      {"legacy_route_status", {}, M::Sync},
      {"local_route_status", {}, M::Sync},
      {"apply_domain_route",
       {{"enabled", S::Boolean},
        expected_number,
        {"profileId", S::Uuid, kOptional},
        {"profileRevision", S::Uuid, kOptional},
        confirmed},
       M::Async},
      {"save_domain_route", {{"policy", S::Object}, expected_number}, M::Async},
      {"domain_route_status", {}, M::Async},
      {"open_startup_settings", {}, M::Sync},
      {"repair_startup_registration", {}, M::Async},
      {"get_startup_status", {}, M::Async},
      {"get_session_resume_status", {}, M::Sync},
      {"recheck_connection", {}, M::Async},
      {"connection_feedback", {}, M::GuardedRead},
      // Last, so that the update commands keep their places: clears a broken install receipt.
      {"reset_update_receipt", {confirmed}, M::Sync},
      // Clears a service-upgrade marker that no operation can act on.
      {"reset_service_upgrade_marker", {confirmed}, M::Sync},
  };
}

// The phrase completes "expected ..." in a refusal, for example "expected a UUID string", so each
// one carries its article.
std::string_view shape_name(Shape shape) {
  switch (shape) {
    case Shape::String:
      return "a string";
    case Shape::Uuid:
      return "a UUID string";
    case Shape::Boolean:
      return "a boolean";
    case Shape::Unsigned:
      return "an unsigned integer";
    case Shape::Array:
      return "an array";
    case Shape::Object:
      return "an object";
    case Shape::Record:
      return "an object or an array";
  }
  // Reached only for a value outside the listed shapes. Leaving out a default case lets a compiler
  // warn when a new Shape has no phrase.
  return "a value";
}

// Tests the JSON type without converting anything: the text "true" is not a boolean and "5" is not
// a number.
bool has_shape(const base::json::Value& value, Shape shape) {
  switch (shape) {
    case Shape::String:
      return value.is_string();
    case Shape::Uuid:
      // The type test must come first, because reading a non-string value as std::string throws.
      return value.is_string() && base::Uuid::parse(value.get<std::string>()).ok();
    case Shape::Boolean:
      return value.is_boolean();
    case Shape::Unsigned:
      // The parser stores 5 as unsigned and -1 as signed, while a value built in code from a
      // signed 5 is signed too and passes by the second test. Testing unsigned first also keeps
      // numbers above the int64 range from being read as signed. 5.0 is a floating-point number
      // and fails both.
      return value.is_number_unsigned() ||
             (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case Shape::Array:
      return value.is_array();
    case Shape::Object:
      return value.is_object();
    case Shape::Record:
      return value.is_object() || value.is_array();
  }
  // An unlisted shape matches nothing, so its argument is refused rather than let through
  // unchecked.
  return false;
}

// Makes a plain message a quoted and escaped JSON string, so that error replies carry JSON as
// well.
std::string json_text(std::string_view text) {
  return base::json::write_compact(base::json::Value(std::string(text)));
}

// Builds, for example, "invalid args for command `get_profile_details`: key `profileId`: missing
// required key". An empty key leaves out the middle part, for refusals that concern the arguments
// as a whole.
Reply argument_refusal(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args for command `" + std::string(command) + "`";
  if (!key.empty()) {
    text += ": key `" + std::string(key) + "`";
  }
  text += ": " + std::string(reason);
  return {Reply::Kind::BadArguments, json_text(text)};
}

// Returns null for an unknown name. The pointer stays valid until the program ends its static
// objects, which is why queued jobs may hold it.
const CommandEntry* find_entry(std::string_view name) {
  for (const CommandEntry& entry : command_entries()) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

// Checks the listed keys in order; drops nulls of optional keys so owners read them as absent,
// and hands a key given under its second spelling on under its own.
std::optional<Reply> check_arguments(const CommandEntry& entry, base::json::Value& args) {
  // Goes through the listed keys only, so a key the entry does not list is neither refused nor
  // removed and reaches the handler.
  for (const Argument& argument : entry.arguments) {
    const std::string key(argument.key);
    // The lookup runs before the emptiness test, but an argument without a second spelling skips
    // the block whatever was found.
    if (const auto other = args.find(std::string(argument.also));
        !argument.also.empty() && other != args.end()) {
      // Presence alone counts here: {"generateOpenai": null, "generateOpenAi": true} is refused
      // too, as the null has not been dropped yet.
      if (args.contains(key)) {
        return argument_refusal(entry.name, argument.also, "given twice, also as `" + key + "`");
      }
      // The value is moved out before the erase, which ends the life of the element and makes the
      // iterator invalid. {"generateOpenAi": true} becomes {"generateOpenai": true} and then goes
      // through the normal checks below.
      base::json::Value value = std::move(*other);
      args.erase(std::string(argument.also));
      args[key] = std::move(value);
    }
    const auto found = args.find(key);
    // Looked up after the renaming, so both spellings meet the same rules. Null counts as absent,
    // so a required key set to null is reported as missing, not as having the wrong shape.
    if (found == args.end() || found->is_null()) {
      if (argument.optional) {
        if (found != args.end()) {
          args.erase(found);
        }
        continue;
      }
      return argument_refusal(entry.name, argument.key, "missing required key");
    }
    // An optional key that is present must still fit: {"limit": -1} for runtime_logs is refused
    // with "expected an unsigned integer".
    if (!has_shape(*found, argument.shape)) {
      return argument_refusal(entry.name, argument.key,
                              "expected " + std::string(shape_name(argument.shape)));
    }
  }
  return std::nullopt;
}

// The call's arguments as one object with the listed keys checked; a refusal is the reply.
base::Result<base::json::Value, Reply> read_arguments(const CommandEntry& entry,
                                                      std::string_view arguments) {
  // Empty argument text stands for an empty object. Required keys are still demanded then, so only
  // commands without them accept it.
  base::json::Value args = base::json::Value::object();
  if (!arguments.empty()) {
    std::string error;
    // Valid JSON that is not an object, such as [] or null, gets the same refusal as text that
    // does not parse. The key lookups that follow rely on having an object.
    if (!base::json::parse(arguments, args, error) || !args.is_object()) {
      return base::fail(argument_refusal(entry.name, "", "the arguments must be one JSON object"));
    }
  }
  // The check edits args in place, so what is returned has its second spellings renamed and its
  // optional nulls removed.
  if (auto refused = check_arguments(entry, args)) {
    return base::fail(std::move(*refused));
  }
  return args;
}

// On success the handler's text becomes the reply body unchanged, so a handler must already return
// it encoded the way the caller expects.
Reply to_reply(std::string_view command, Outcome outcome) {
  if (outcome.ok()) {
    return {Reply::Kind::Ok, std::move(outcome).value()};
  }
  HandlerFailure failed = std::move(outcome).error();
  // A handler may reject a key for reasons the shape check cannot see. Its refusal then reads the
  // same as one from the table's own check, and the dto is not used.
  if (failed.bad_argument) {
    return argument_refusal(command, failed.key, failed.reason);
  }
  return {Reply::Kind::Failed, record::write_compact(failed.dto)};
}

// The answer of a command that comes too late: the application is ending.
Reply ending_refusal(std::string_view command) {
  return to_reply(command, base::fail(HandlerFailure{false, "", "", ui_read::conflict_error()}));
}

}  // namespace

const std::vector<CommandEntry>& command_entries() {
  // A function-local static is initialised once even when threads race for it, and the vector is
  // const, so entry addresses never change.
  static const std::vector<CommandEntry> entries = build_entries();
  return entries;
}

// Wraps an AppError as an ordinary failure, not tied to an argument, so to_reply sends its dto
// with the Failed kind.
Outcome failure(AppError error) {
  return base::fail(HandlerFailure{false, "", "", dto(std::move(error))});
}

// Jobs posted by dispatch_async capture this and point into the handlers, so the table must
// outlive the work it has queued.
CommandTable::CommandTable(MainLoop& main, const lifecycle::Lifecycle& lifecycle)
    : main_(main), lifecycle_(lifecycle) {}

// Wiring a name a second time replaces the earlier handler. No lock is taken here, and running
// commands point at the stored handler, so finish wiring before the first dispatch.
void CommandTable::wire(std::string_view name, Handler handler) {
  // A misspelt name fails at once here; otherwise the real command would just stay without a
  // handler.
  if (find_entry(name) == nullptr) {
    throw std::logic_error("not a command of the table: " + std::string(name));
  }
  handlers_[std::string(name)] = std::move(handler);
}

// Lists, in table order, the commands that would answer with the not-available conflict if called
// now.
std::vector<std::string_view> CommandTable::unwired() const {
  std::vector<std::string_view> names;
  for (const CommandEntry& entry : command_entries()) {
    if (!handlers_.contains(entry.name)) {
      names.push_back(entry.name);
    }
  }
  return names;
}

// The reply may arrive on the calling thread before this returns, on the main loop or on a pool
// thread. The callback must therefore cope with any of these, and the caller should not hold a
// lock it needs.
void CommandTable::dispatch_async(std::string_view name, std::string arguments,
                                  std::function<void(Reply)> done) const {
  // The name is only a view and may be gone by the time a queued job runs, so the later code uses
  // entry->name instead.
  const CommandEntry* entry = find_entry(name);
  if (entry == nullptr) {
    done({Reply::Kind::NotFound, json_text("command " + std::string(name) + " not found")});
    return;
  }
  // A missing handler is only noted here. It is reported after the argument check, so a call with
  // bad arguments gets the same refusal whether or not the command is wired.
  const auto handler = handlers_.find(name);
  const Handler* chosen = handler == handlers_.end() ? nullptr : &handler->second;
  // Shared because a job takes its own reference while this function keeps one, which it needs to
  // answer when the post is refused and the job is dropped.
  auto shared_done = std::make_shared<std::function<void(Reply)>>(std::move(done));

  if (entry->mode == Mode::GuardedRead) {
    // The argument check runs first; then the body as a guarded read.
    auto checked = read_arguments(*entry, arguments);
    if (!checked.ok()) {
      (*shared_done)(std::move(checked).error());
      return;
    }
    if (chosen == nullptr) {
      (*shared_done)(
          to_reply(entry->name, failure(AppError::conflict(std::string(kNotAvailableText)))));
      return;
    }
    // The checked arguments move into the closure, as the read may run after this function has
    // returned.
    auto read = [chosen,
                 args = std::move(checked).value()]() -> base::Result<std::string, AppErrorDto> {
      Outcome outcome = (*chosen)(args);
      if (outcome.ok()) {
        return std::move(outcome).value();
      }
      return base::fail(std::move(outcome).error().dto);
    };
    // Waiting for a slot or for a hung read holds no thread: the reply comes when it is there.
    ui_read::start(lifecycle_, std::move(read),
                   [shared_done](base::Result<std::string, AppErrorDto> result) {
                     if (!result.ok()) {
                       (*shared_done)({Reply::Kind::Failed, record::write_compact(result.error())});
                       return;
                     }
                     (*shared_done)({Reply::Kind::Ok, std::move(result).value()});
                   });
    return;
  }

  // Reading the arguments happens where the handler runs, as the mode says. A handler that throws
  // answers with its text, as a task of the pool would.
  auto run = [entry, chosen, arguments = std::move(arguments)]() -> Reply {
    // Without this an exception would leave the job with no reply made. The callback is called
    // with the finished Reply outside this block, so what the callback itself throws is not turned
    // into a second reply.
    try {
      auto args = read_arguments(*entry, arguments);
      if (!args.ok()) {
        return std::move(args).error();
      }
      if (chosen == nullptr) {
        return to_reply(entry->name, failure(AppError::conflict(std::string(kNotAvailableText))));
      }
      return to_reply(entry->name, (*chosen)(args.value()));
    } catch (const std::exception& thrown) {
      return to_reply(entry->name, failure(AppError::runtime(thrown.what())));
    } catch (...) {
      // For thrown values not derived from std::exception, which have no text to pass on.
      return to_reply(entry->name, failure(AppError::runtime("unknown exception")));
    }
  };

  auto on_worker = [this, entry, shared_done](auto body) {
    // A command still queued when the exit began starts nothing (no download, no kernel).
    base::ThreadPool& pool = entry->body_blocking ? base::blocking_pool() : base::worker_pool();
    // The job gets its own copy of the shared callback and the body moves into it. Nothing here
    // waits for the job, so the calling thread, often the main loop, is free at once.
    const bool posted = pool.post([this, entry, shared_done, body = std::move(body)]() {
      // Checked when the job starts, not when it is posted, because the exit may begin while it
      // waits in the queue. The body is then skipped, but the caller still gets an answer.
      if (lifecycle_.current().phase == lifecycle::Phase::Closing) {
        (*shared_done)(ending_refusal(entry->name));
        return;
      }
      (*shared_done)(body());
    });
    // A refused post means the job will not run, so the reply has to be given here.
    if (!posted) {
      (*shared_done)(ending_refusal(entry->name));
    }
  };

  switch (entry->mode) {
    case Mode::Sync: {
      // On the loop thread the work is done directly. Posting would put it behind the current
      // task, and a caller blocked in dispatch on this thread would then wait for itself.
      if (main_.on_loop()) {
        if (entry->body_off_main) {
          on_worker(std::move(run));
        } else {
          (*shared_done)(run());
        }
        return;
      }
      // Two hops: first to the loop, then from there to a pool. The inner lambda is not mutable,
      // so on_worker receives a copy of run.
      if (entry->body_off_main) {
        // Taken on the main thread in turn, like every sync command; the loop is free again
        // before the long body starts.
        if (!main_.post([on_worker, run = std::move(run)] { on_worker(run); })) {
          (*shared_done)(ending_refusal(entry->name));
        }
        return;
      }
      // From another thread, both the handler and the callback run later on the main loop. A loop
      // that takes no more work gives the ending refusal instead.
      if (!main_.post([shared_done, run = std::move(run)] { (*shared_done)(run()); })) {
        (*shared_done)(ending_refusal(entry->name));
      }
      return;
    }
    case Mode::Async:
      on_worker(std::move(run));
      return;
    // Handled before the switch; the case is listed so that the switch names each mode it can
    // meet.
    case Mode::GuardedRead:
      return;  // started above
  }
}

// Blocks the calling thread until the reply is there, whichever thread makes it, so a long command
// holds the caller for its full length.
Reply CommandTable::dispatch(std::string_view name, std::string_view arguments) const {
  base::Promise<Reply> promise;
  // Taken before the promise is moved away on the next line.
  base::Future<Reply> future = promise.future();
  // std::function needs a callable that can be copied, and a shared pointer to the promise can be.
  auto shared = std::make_shared<base::Promise<Reply>>(std::move(promise));
  dispatch_async(name, std::string(arguments),
                 [shared](Reply reply) { shared->set_value(std::move(reply)); });
  future.wait();
  std::optional<Reply> reply = future.take();
  // An empty result still becomes a proper Failed reply, so callers need not handle a missing one.
  if (!reply) {
    return to_reply(name, failure(AppError::runtime("the command ended without a reply")));
  }
  return std::move(*reply);
}

}  // namespace quorvine::shell
