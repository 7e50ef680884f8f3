// The commands whose owners stand, wired to them; every other name of the table answers the
// not-available error until its owner lands.
#include <future>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/threads.hpp"
#include "checks/diagnostics.hpp"
#include "checks/network_safety.hpp"
#include "config_tx/language_commands.hpp"
#include "config_tx/manual_outbound.hpp"
#include "config_tx/manual_outbound_commands.hpp"
#include "config_tx/user_rules_commands.hpp"
#include "kernel/controller_commands.hpp"
#include "kernel_app/runtime_app.hpp"
#include "kernel_app/runtime_commands.hpp"
#include "lifecycle/ui_read.hpp"
#include "openai/openai_cost.hpp"
#include "openai/openai_cost_commands.hpp"
#include "openai/openai_policy.hpp"
#include "openai/openai_screening.hpp"
#include "openai/openai_stability_loop.hpp"
#include "platform/opener.hpp"
#include "proxy_control/executor.hpp"
#include "proxy_control/network_mode.hpp"
#include "proxy_control/observe.hpp"
#include "proxy_control/route_apply.hpp"
#include "routing_app/route_commands.hpp"
#include "routing_app/route_status.hpp"
#include "selection/node_details.hpp"
#include "selection/node_selection.hpp"
#include "selection/node_test.hpp"
#include "session/session.hpp"
#include "session/session_resume.hpp"
#include "shell/app_context.hpp"
#include "shell/deletion_session.hpp"
#include "shell/program_commands.hpp"
#include "shell/startup.hpp"
#include "shell/update_commands.hpp"
#include "store/app_log.hpp"
#include "store/config.hpp"
#include "subscriptions/profile_commands.hpp"
#include "subscriptions/profile_service.hpp"
#include "subscriptions/subscription_commands.hpp"
#include "subscriptions/subscription_edit.hpp"
#include "system_proxy/status.hpp"
#include "tun_client/admin.hpp"
#include "tun_client/macos_service.hpp"
#include "update/download.hpp"

namespace quorvine::shell {
namespace {

// The page's record of an error that its owner does not log.
template <typename T>
base::Result<T, AppErrorDto> unlogged(Result<T> result) {
  // The error is read in place through its own dto() method, whereas converted hands it to the
  // free function dto. Both give reply the same type, so swapping one for the other compiles
  // without complaint and changes whether the failure can leave a log entry. Keep this one where a
  // command must leave none.
  if (!result.ok()) {
    return base::fail(result.error().dto());
  }
  // value() is called on an rvalue so the payload is moved out instead of copied, which also lets
  // move-only results pass through. The result must not be read after this.
  return std::move(result).value();
}

// Turns the internal error of a Result into the record the page receives and leaves a success as
// it is. Handlers wrap a call in this when the callee still returns the internal error type; a
// callee whose result goes straight to reply needs no such step. The error is moved into dto, so
// the Result passed in is used up.
template <typename T>
base::Result<T, AppErrorDto> converted(Result<T> result) {
  if (!result.ok()) {
    return base::fail(dto(std::move(result).error()));
  }
  return std::move(result).value();
}

// There is no fallback for a missing key or a value that is not a string: at and get throw in both
// cases. Use it only for a key that the command table has already checked as a required string,
// such as "preference" in set_app_locale.
std::string string_argument(const base::json::Value& args, const char* key) {
  return args.at(key).get<std::string>();
}

// A handler that reads its arguments as the record `Args` first.
template <typename Args, typename Body>
Handler with_args(Body body) {
  // The body is copied into the handler because the handler outlives the call that builds it. The
  // arguments are read anew on each call, and a read that fails is returned before the body runs,
  // so a body may take every field of its record as present and well typed. The record lives only
  // for the call, so a body that starts later work must copy what it needs.
  return [body](const base::json::Value& args) -> Outcome {
    auto read = read_args<Args>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    return body(read.value());
  };
}

// The failure is built by hand: a false flag, two empty strings and the error record in the fourth
// place. An unreadable request in proxy_control_action has the opposite shape, with a true flag,
// the argument's name, a message and an empty record. The error is already in the page's form
// here, so neither converted nor unlogged is involved.
Outcome proxy_control_reply(base::Result<proxy_control::Snapshot, AppErrorDto> result) {
  if (!result.ok()) {
    return base::fail(HandlerFailure{false, "", "", std::move(result).error()});
  }
  return proxy_control::snapshot_json(result.value());
}

}  // namespace

// Builds a new bundle of hooks on each call. The hooks capture only this, so runtime_ and
// stability_ are looked up when a hook runs and not when the bundle is made. That lets handlers be
// wired before those members are used, and it means a bundle must not outlive the context.
node_selection::Environment AppContext::selection_environment() {
  return node_selection::Environment{
      .guard = guard_,
      .open_store = [this] { return store(); },
      .running_identity = [this] { return runtime_.running_identity(); },
      .resolve_costs = &openai_cost::resolve_carried,
      .cost_rows = &openai_cost::list_rows,
      .stability =
          node_selection::Stability{
              .invalidate_observations = [this] { stability_->invalidate_observations(); },
              .resume_ranked_selection = [this] { stability_->resume_ranked_selection(); },
              .wake = [this] { stability_->wake(); },
              .confirm_screened_outlet =
                  [this](const base::Uuid& profile_id, const base::Uuid& revision_id,
                         const user_rules::RunningIdentity& run) {
                    stability_->confirm_screened_outlet(profile_id, revision_id, run);
                  },
              .permits_screened_node =
                  [this](const base::Uuid& profile_id, const base::Uuid& revision_id,
                         std::string_view name) {
                    return stability_->permits_screened_node(profile_id, revision_id, name);
                  },
              .snapshot = [this] { return stability_->snapshot_json(); },
          },
      .list_cache = list_cache_,
  };
}

// Runs one network mode request to its end on the calling thread. The session and the driver are
// locals that the action context refers to, so execute has to finish with them before this
// function returns. Work that goes on afterwards must not touch them, which is why the follow-up
// hook captures this while the other two hooks capture the session by reference.
base::Result<proxy_control::Snapshot, AppErrorDto> AppContext::execute_proxy_request(
    const proxy_control::Request& request) {
  session::SessionContext session = session_context();
  proxy_control::NativeDriver driver(session);
  proxy_control::ActionContext actions{
      .driver = driver,
      .resume = resume_,
      .guard = guard_,
      .stop_with_permit =
          [&session](bool announce) -> base::Result<std::optional<std::string>, AppErrorDto> {
        // The stop writes its notice through the pointer, and the notice is handed on only when
        // the stop succeeded; it may still be empty then, which means there is nothing to tell. A
        // failed stop returns its converted error, and whatever was written to the notice is
        // dropped with the local.
        std::optional<std::string> notice;
        auto stopped = session::stop_runtime_with_permit(session, false, announce, &notice);
        if (!stopped) {
          return base::fail(dto(std::move(stopped).error()));
        }
        return notice;
      },
      .spawn_follow_up =
          [this] {
            // The observation's result is thrown away; the task is run for what observing does,
            // not for its answer. The environment is built inside the task, so it reflects the
            // state at the time the task runs, and nothing from this stack frame is borrowed,
            // since the frame may be gone by then.
            spawn_borrowing(base::blocking_pool(),
                            [this] { proxy_control::observe(proxy_environment()); });
          },
      .show_failure =
          [&session](const AppErrorDto& failure) {
            // The feedback pointer may be null, so it is tested first. Once the program is exiting
            // the failure is not shown either. Otherwise it is attached to whichever attempt is
            // current when the hook runs, which is why current() is asked here and not stored
            // beforehand.
            if (session.feedback && !session.resume.exiting()) {
              session.feedback->fail(session.feedback->current(), failure);
            }
          },
  };
  return proxy_control::execute(proxy_environment(), actions, request);
}

// Registers a handler under each command name; the commands themselves run later, when the page
// calls them. Handlers therefore take this and the local helper lambdas by copy, because a
// reference to a local of this function would dangle on the first call. A handler answers with
// finished JSON text or with a failure, so a command without a value returns the text null, and
// one with a yes or no returns the text true or false.
void AppContext::wire_commands() {
  CommandTable& table = commands_;

  // ---- the shell's own ----
  table.wire("app_info",
             [](const base::json::Value&) -> Outcome { return record::write_compact(AppInfo{}); });
  table.wire("app_lifecycle_status", [](const base::json::Value&) -> Outcome {
    return record::write_compact(lifecycle::app_lifecycle_status());
  });

  // ---- every command that needs the store opens it through the context ----
  auto with_store = [this](auto body) {
    return [this, body](const base::json::Value& args) -> Outcome {
      // The explicit this-> is needed: the new local has the same name as the member function and
      // already hides it inside its own initializer. The store is asked for on each call and not
      // at wiring time, so a store that cannot be opened fails the one command and a later call
      // tries again.
      auto store = this->store();
      if (!store.ok()) {
        return failure(std::move(store).error());
      }
      return body(store.value(), args);
    };
  };

  // The same, with the arguments read as the record `Args`.
  auto with_store_args = [with_store](auto tag, auto body) {
    using Args = typename decltype(tag)::type;
    // The tag carries no data, only the record type, because a lambda's template argument is
    // awkward to name at the call; std::type_identity lets it be deduced. The store is opened
    // before the arguments are read, so when both would fail the page gets the store's error. With
    // with_args the argument error is the first one possible.
    return with_store(
        [body](const storage::AppStorage& store, const base::json::Value& args) -> Outcome {
          auto read = read_args<Args>(args);
          if (!read.ok()) {
            return base::fail(std::move(read).error());
          }
          return body(store, read.value());
        });
  };

  // ---- user rules ----
  table.wire("get_user_rules", with_store([this](const storage::AppStorage& store,
                                                 const base::json::Value&) -> Outcome {
               return reply(converted(user_rules::get(rules_context(store))));
             }));
  // Parsing works on the submitted text alone, so it is wired through with_args without a store.
  // It still answers when the store cannot be opened, unlike validate_user_rules just below.
  table.wire("parse_user_rules_text",
             with_args<user_rules::ParseUserRulesTextArgs>(
                 [](const user_rules::ParseUserRulesTextArgs& args) -> Outcome {
                   return reply(user_rules::parse_user_rules_text(args));
                 }));
  table.wire(
      "validate_user_rules",
      with_store_args(std::type_identity<user_rules::ValidateUserRulesArgs>{},
                      [this](const storage::AppStorage& store,
                             const user_rules::ValidateUserRulesArgs& args) -> Outcome {
                        return reply(user_rules::validate_user_rules(rules_context(store), args));
                      }));
  table.wire(
      "save_user_rules",
      with_store_args(std::type_identity<user_rules::SaveUserRulesArgs>{},
                      [this](const storage::AppStorage& store,
                             const user_rules::SaveUserRulesArgs& args) -> Outcome {
                        return reply(user_rules::save_user_rules(rules_context(store), args));
                      }));
  table.wire(
      "rollback_user_rules",
      with_store_args(std::type_identity<user_rules::RollbackUserRulesArgs>{},
                      [this](const storage::AppStorage& store,
                             const user_rules::RollbackUserRulesArgs& args) -> Outcome {
                        return reply(user_rules::rollback_user_rules(rules_context(store), args));
                      }));

  // ---- settings and theme ----
  table.wire("get_settings",
             with_store([](const storage::AppStorage& store, const base::json::Value&) -> Outcome {
               return reply(converted(settings_commands::get_settings(store)));
             }));
  // This goes through with_args, not with_store_args, because settings_environment supplies what
  // the update works on. Unreadable arguments are therefore refused before that environment is
  // even built.
  table.wire(
      "update_settings",
      with_args<settings_commands::UpdateSettingsArgs>(
          [this](const settings_commands::UpdateSettingsArgs& args) -> Outcome {
            return reply(settings_commands::update_settings(settings_environment(), args.settings));
          }));
  table.wire("set_app_theme",
             with_store_args(std::type_identity<appearance::SetAppThemeArgs>{},
                             [this](const storage::AppStorage& store,
                                    const appearance::SetAppThemeArgs& args) -> Outcome {
                               return reply(appearance::set_app_theme(guard_, store, args.theme,
                                                                      theme_target()));
                             }));

  // ---- language ----
  table.wire("app_locale", [](const base::json::Value&) -> Outcome {
    return record::write_compact(language_commands::app_locale());
  });
  table.wire("set_app_locale", with_store([this](const storage::AppStorage& store,
                                                 const base::json::Value& args) -> Outcome {
               // Only a tray that set-up built is relabelled.
               language_commands::Hooks hooks;
               // This hook is set for every call, while the tray hook below stays empty when there
               // is no tray. Code that receives the hooks has to test the tray one before calling
               // it. tray_built_ is read per call, so a tray built after the wiring is still
               // relabelled.
               hooks.refresh_status_menu = [this] { menu_.refresh_locale(); };
               if (tray_built_) {
                 hooks.relabel_tray = [this](const std::array<std::string, 3>& labels) {
                   return options_.desktop->relabel_tray(labels);
                 };
               }
               return reply(language_commands::set_app_locale(
                   guard_, store, string_argument(args, "preference"), hooks));
             }));

  // ---- profile inspection ----
  table.wire("inspect_mihomo_yaml", with_args<config::InspectMihomoYamlArgs>(
                                        [](const config::InspectMihomoYamlArgs& args) -> Outcome {
                                          return reply(config::inspect_mihomo_yaml(args));
                                        }));

  // ---- profiles ----
  table.wire("list_profiles",
             with_store([](const storage::AppStorage& store, const base::json::Value&) -> Outcome {
               return reply(converted(profile_service::list_profiles(store)));
             }));
  table.wire("list_subscriptions",
             with_store([](const storage::AppStorage& store, const base::json::Value&) -> Outcome {
               return reply(converted(profile_service::list_subscriptions(store)));
             }));
  table.wire("get_profile_details",
             with_store_args(std::type_identity<profile_service::ProfileIdArgs>{},
                             [](const storage::AppStorage& store,
                                const profile_service::ProfileIdArgs& args) -> Outcome {
                               return reply(converted(
                                   profile_service::profile_details(store, args.profile_id)));
                             }));
  table.wire("get_active_profile",
             with_store([](const storage::AppStorage& store, const base::json::Value&) -> Outcome {
               // Two layers are unpacked here: the Result says whether the read worked, and the
               // optional inside says whether a profile is active. A readable store with no active
               // profile answers the text null, not an error, so the page can tell "nothing
               // active" from "could not read".
               auto details = profile_service::active_profile_details(store);
               if (!details.ok()) {
                 return failure(std::move(details).error());
               }
               return details.value() ? record::write_compact(*details.value())
                                      : std::string("null");
             }));
  // A profile made active changes the policy the stability loop watches.
  auto after_activation = [](const user_rules::AppContext& context,
                             Result<profile_service::ProfileDetails> details) -> Outcome {
    // The hook runs only after a successful change, and it may be unset, so both are tested. It
    // has to come before the return, because converted takes details by move and ok() could not be
    // relied on afterwards. Activation and rollback share this step; a new command that changes
    // the active profile should pass through it too.
    if (details.ok() && context.update_policy_status) {
      context.update_policy_status();
    }
    return reply(converted(std::move(details)));
  };
  table.wire(
      "activate_profile",
      with_store_args(
          std::type_identity<profile_service::ActivateProfileArgs>{},
          [this, after_activation](const storage::AppStorage& store,
                                   const profile_service::ActivateProfileArgs& args) -> Outcome {
            // The context gets a name so that the activation and the hook that follows it use the
            // same one. activate_profile is an argument of after_activation, so it has finished
            // before the hook can run.
            const user_rules::AppContext context = rules_context(store);
            return after_activation(context, profile_service::activate_profile(
                                                 context, args.profile_id, args.revision_id));
          }));
  table.wire("rollback_profile",
             with_store_args(
                 std::type_identity<profile_service::ProfileIdArgs>{},
                 [this, after_activation](const storage::AppStorage& store,
                                          const profile_service::ProfileIdArgs& args) -> Outcome {
                   // A rollback is treated like an activation here: the same context serves the
                   // change and the policy hook, and the hook is skipped when the rollback fails.
                   const user_rules::AppContext context = rules_context(store);
                   return after_activation(
                       context, profile_service::rollback_profile(context, args.profile_id));
                 }));
  table.wire("delete_profile",
             with_store_args(std::type_identity<profile_service::DeleteProfileArgs>{},
                             [this](const storage::AppStorage& store,
                                    const profile_service::DeleteProfileArgs& args) -> Outcome {
                               // The session is a named local because deletion_session is built
                               // from it and is used during the whole of delete_profile. Folding
                               // it into the call chain or moving it into a narrower scope could
                               // leave the deletion working on a session that is gone.
                               session::SessionContext session = session_context();
                               auto deleted = profile_service::delete_profile(
                                   store, guard_,
                                   deletion_session(session, *openai_tasks_, policy_status_hook()),
                                   args);
                               if (!deleted.ok()) {
                                 return failure(std::move(deleted).error());
                               }
                               // A deletion has nothing to return, so success is the JSON text
                               // null. An empty string would not do, as it is not a JSON value.
                               return std::string("null");
                             }));
  table.wire(
      "set_profile_routing_mode",
      with_store_args(std::type_identity<profile_service::SetProfileRoutingModeArgs>{},
                      [this](const storage::AppStorage& store,
                             const profile_service::SetProfileRoutingModeArgs& args) -> Outcome {
                        return reply(converted(
                            profile_service::set_profile_routing_mode(rules_context(store), args)));
                      }));
  table.wire(
      "read_subscription_edit",
      with_store_args(std::type_identity<profile_service::ProfileIdArgs>{},
                      [](const storage::AppStorage& store,
                         const profile_service::ProfileIdArgs& args) -> Outcome {
                        return reply(unlogged(subscription_edit::read(store, args.profile_id)));
                      }));
  table.wire(
      "save_subscription_edit",
      with_store_args(std::type_identity<subscription_edit::SaveSubscriptionEditArgs>{},
                      [this](const storage::AppStorage& store,
                             const subscription_edit::SaveSubscriptionEditArgs& args) -> Outcome {
                        return reply(subscription_edit::save_subscription_edit(
                            guard_, store, args.input, args.confirmed));
                      }));

  table.wire("create_subscription_profile",
             with_store_args(
                 std::type_identity<profile_service::CreateSubscriptionProfileArgs>{},
                 [this](const storage::AppStorage& store,
                        const profile_service::CreateSubscriptionProfileArgs& args) -> Outcome {
                   // The context is kept in a local so that it lives through the whole call, since
                   // the subscription environment is made from it. Creation also passes
                   // import_guard_, which refresh_profile does not take.
                   const user_rules::AppContext context = rules_context(store);
                   return reply(profile_service::create_subscription_profile_command(
                       subscription_environment(context), import_guard_, args));
                 }));
  table.wire(
      "create_inline_profile",
      with_store_args(std::type_identity<profile_service::CreateInlineProfileArgs>{},
                      [this](const storage::AppStorage& store,
                             const profile_service::CreateInlineProfileArgs& args) -> Outcome {
                        return reply(converted(
                            profile_service::create_inline_profile(rules_context(store), args)));
                      }));
  table.wire("refresh_profile",
             with_store_args(std::type_identity<profile_service::RefreshProfileArgs>{},
                             [this](const storage::AppStorage& store,
                                    const profile_service::RefreshProfileArgs& args) -> Outcome {
                               const user_rules::AppContext context = rules_context(store);
                               return reply(profile_service::refresh_profile(
                                   subscription_environment(context), args));
                             }));

  // ---- subscription tasks ----
  table.wire("subscription_task_status",
             with_args<subscription_task::TaskIdArgs>(
                 [this](const subscription_task::TaskIdArgs& args) -> Outcome {
                   // An absent snapshot is an ordinary answer here and becomes null. The page may
                   // ask about a task id for which there is no status to give, and that must not
                   // show as a failed command.
                   const auto snapshot = subscription_task::subscription_task_status(tasks_, args);
                   return snapshot ? record::write_compact(*snapshot) : std::string("null");
                 }));
  table.wire("cancel_subscription_task",
             with_args<subscription_task::TaskIdArgs>(
                 [this](const subscription_task::TaskIdArgs& args) -> Outcome {
                   // The boolean is spelled out as JSON text because an Outcome carries finished
                   // text. Whether the cancel took effect is the command's answer, so false is a
                   // successful reply and not a failure.
                   return std::string(subscription_task::cancel_subscription_task(tasks_, args)
                                          ? "true"
                                          : "false");
                 }));

  // ---- the kernel ----
  table.wire("probe_mihomo", [this](const base::json::Value&) -> Outcome {
    return record::write_compact(runtime::probe_binary(app_));
  });
  table.wire("runtime_status", [this](const base::json::Value&) -> Outcome {
    return record::write_compact(runtime_.status(&app_));
  });

  // ---- the kernel session ----
  table.wire("start_active_profile", [this](const base::json::Value&) -> Outcome {
    // The session context is made for this one call and kept in a named local, as
    // start_active_profile takes it as an lvalue. Sharing one context between calls would tie
    // commands together that may run at the same time.
    session::SessionContext context = session_context();
    return reply(session::start_active_profile(context));
  });
  table.wire("stop_mihomo", [this](const base::json::Value&) -> Outcome {
    session::SessionContext context = session_context();
    return reply(session::stop_mihomo(context));
  });
  table.wire("get_session_resume_status", [this](const base::json::Value&) -> Outcome {
    return record::write_compact(session_resume::get_session_resume_status(resume_));
  });
  // ---- domain routing ----
  // The status converts its failures without a log entry, the store's included.
  table.wire("domain_route_status", [this](const base::json::Value&) -> Outcome {
    // The store is opened by hand because with_store would answer a failed open through failure(),
    // and this command has to use the error's own dto() instead. Moving it onto with_store would
    // look like a tidy-up but would change how that failure is reported.
    auto store = this->store();
    if (!store) {
      return base::fail(HandlerFailure{false, "", "", store.error().dto()});
    }
    const user_rules::AppContext context = rules_context(*store);
    return reply(domain_routing::domain_route_status({.context = context,
                                                      .lifecycle = lifecycle::PROCESS_LIFECYCLE,
                                                      .sources = route_sources()}));
  });
  table.wire("save_domain_route",
             with_store_args(std::type_identity<domain_routing::SaveArgs>{},
                             [this](const storage::AppStorage& store,
                                    const domain_routing::SaveArgs& args) -> Outcome {
                               const user_rules::AppContext context = rules_context(store);
                               return reply(domain_routing::save_domain_route(
                                   {.context = context,
                                    .lifecycle = lifecycle::PROCESS_LIFECYCLE,
                                    .sources = route_sources()},
                                   args));
                             }));
  table.wire("apply_domain_route", [this](const base::json::Value& args) -> Outcome {
    // An absent key and an explicit null mean the same: no id was given. For example,
    // {"profileId": null} and a request without profileId both give nullopt, while a well-formed
    // id gives its parsed value. The null test must come before get, which would throw on a null.
    const auto uuid = [&args](const char* key) -> std::optional<base::Uuid> {
      const auto found = args.find(key);
      if (found == args.end() || found->is_null()) {
        return std::nullopt;
      }
      auto parsed = base::Uuid::parse(found->get<std::string>());
      return parsed ? std::optional<base::Uuid>(*parsed) : std::nullopt;  // checked by the table
    };
    // enabled, expectedRevision and confirmed are read with at and so must be present, whereas the
    // two ids may be missing. The intent is complete before the task starts and holds plain
    // values, so the task can take its own copy and owes nothing to the args reference.
    const proxy_control::RouteIntent intent{
        .enabled = args.at("enabled").get<bool>(),
        .expected_revision = args.at("expectedRevision").get<std::uint64_t>(),
        .profile_id = uuid("profileId"),
        .profile_revision = uuid("profileRevision"),
        .confirmed = args.at("confirmed").get<bool>(),
    };
    // A task of its own: an apply that began runs to its end even when the page stops waiting.
    auto task = base::blocking_pool().submit([this, intent] { return apply_domain_route(intent); });
    // The handler's own thread waits here for the task. take() may be dereferenced only after
    // Ready, because a task that ended otherwise has no result; in that case the text of
    // task.failure() is reported as a runtime error. An ordinary refusal by the apply arrives as a
    // Ready task whose result holds an error, and reply deals with that.
    if (task.wait() != base::WaitStatus::Ready) {
      return failure(AppError::runtime(task.failure()));
    }
    return reply(std::move(*task.take()));
  });
  // ---- the retired relay: converted without a log entry ----
  table.wire("set_codex_route",
             with_args<local_routing::SetCodexRouteArgs>(
                 [this](const local_routing::SetCodexRouteArgs& args) -> Outcome {
                   return reply(unlogged(local_routing_->set_codex_route(args)));
                 }));
  table.wire("set_local_route_enabled",
             with_args<local_routing::SetLocalRouteEnabledArgs>(
                 [this](const local_routing::SetLocalRouteEnabledArgs& args) -> Outcome {
                   return reply(unlogged(local_routing_->set_local_route_enabled(args)));
                 }));
  table.wire("save_local_route",
             with_args<local_routing::SaveLocalRouteArgs>(
                 [this](const local_routing::SaveLocalRouteArgs& args) -> Outcome {
                   return reply(unlogged(local_routing_->save_local_route(args)));
                 }));
  table.wire("legacy_route_status", [this](const base::json::Value&) -> Outcome {
    return reply(unlogged(local_routing_->legacy_route_status()));
  });
  table.wire("local_route_status", [this](const base::json::Value&) -> Outcome {
    return reply(unlogged(local_routing_->local_route_status()));
  });
  // ---- the network mode controller ----
  table.wire("proxy_control_status", [this](const base::json::Value&) -> Outcome {
    // observe hands back a snapshot and no Result, so this command has no error branch; anything
    // wrong with the network state has to be told within the snapshot itself.
    return proxy_control::snapshot_json(proxy_control::observe(proxy_environment()));
  });
  table.wire("proxy_control_action", [this](const base::json::Value& args) -> Outcome {
    // The request is read on the handler's thread, before any thread is started, so a malformed
    // one costs nothing and is reported against the argument "request". The task below then takes
    // the parsed request by copy.
    auto request = proxy_control::read_request(args.at("request"));
    if (!request.ok()) {
      return base::fail(HandlerFailure{true, "request", std::move(request).error(), {}});
    }
    // A task of its own: an action that began runs to its end even when the page stops waiting.
    auto action = std::async(std::launch::async, [this, request = request.value()] {
      // std::launch::async forces a real thread; the default policy could defer the work and run
      // it inside get(). The future returned by std::async also waits in its destructor, so
      // leaving this handler cannot abandon an action that has begun.
      return execute_proxy_request(request);
    });
    // get() rethrows what the action threw on its own thread. Without this block such an exception
    // would leave the handler; here one derived from std::exception becomes a runtime error
    // carrying its text. Errors that the action returns do not come this way: they are in the
    // result and go through proxy_control_reply.
    try {
      return proxy_control_reply(action.get());
    } catch (const std::exception& ended) {
      return failure(AppError::runtime(ended.what()));
    }
  });
  table.wire("set_network_mode",
             with_args<proxy_control::SetNetworkModeArgs>(
                 [this](const proxy_control::SetNetworkModeArgs& args) -> Outcome {
                   session::SessionContext session = session_context();
                   return reply(proxy_control::set_network_mode(session, args.mode));
                 }));
  table.wire(
      "runtime_logs",
      with_args<runtime::RuntimeLogsArgs>([this](const runtime::RuntimeLogsArgs& args) -> Outcome {
        return record::write_compact(runtime::runtime_logs(runtime_, args));
      }));
  table.wire("clear_runtime_logs", [this](const base::json::Value&) -> Outcome {
    // Clearing gives no result to check, so the reply is always null. These are the lines held
    // through runtime_; the application log has its own pair of commands further down.
    runtime::clear_runtime_logs(runtime_);
    return std::string("null");
  });
  table.wire("get_rules",
             with_store([](const storage::AppStorage& store, const base::json::Value&) -> Outcome {
               // Unlike get_settings or list_profiles, the controller commands pass their result
               // to reply without converted. Adding the wrapper here would not match the type they
               // return.
               return reply(controller_commands::get_rules(store));
             }));
  table.wire("get_connections",
             with_store([](const storage::AppStorage& store, const base::json::Value&) -> Outcome {
               return reply(controller_commands::get_connections(store));
             }));
  table.wire("test_proxy_delay",
             with_store_args(std::type_identity<controller_commands::TestProxyDelayArgs>{},
                             [](const storage::AppStorage& store,
                                const controller_commands::TestProxyDelayArgs& args) -> Outcome {
                               return reply(controller_commands::test_proxy_delay(store, args));
                             }));
  table.wire("test_proxy_group",
             with_store_args(std::type_identity<controller_commands::TestProxyGroupArgs>{},
                             [](const storage::AppStorage& store,
                                const controller_commands::TestProxyGroupArgs& args) -> Outcome {
                               return reply(controller_commands::test_proxy_group(store, args));
                             }));
  table.wire("close_connection",
             with_store_args(std::type_identity<controller_commands::CloseConnectionArgs>{},
                             [](const storage::AppStorage& store,
                                const controller_commands::CloseConnectionArgs& args) -> Outcome {
                               return reply(controller_commands::close_connection(store, args));
                             }));

  // ---- application log ----
  table.wire("application_logs", [](const base::json::Value&) -> Outcome {
    return reply(app_log::application_logs());
  });
  table.wire("clear_application_logs", [](const base::json::Value&) -> Outcome {
    return reply(app_log::clear_application_logs());
  });

  // ---- the system proxy ----
  table.wire("system_proxy_status", [this](const base::json::Value&) -> Outcome {
    return reply(converted(system_proxy::checked_status(system_proxy_app())));
  });
  table.wire("check_system_proxy_compatibility", [this](const base::json::Value&) -> Outcome {
    return reply(system_proxy::check_system_proxy_compatibility(system_proxy_app()));
  });

  // ---- the TUN helper: its status, installation, repair, removal, approval and preflight ----
  table.wire("tun_helper_status", [this](const base::json::Value&) -> Outcome {
    return reply(tun_commands::read_tun_helper_status(tun_environment()));
  });
  table.wire("install_tun_helper", [this](const base::json::Value&) -> Outcome {
    auto installed = tun_commands::install_tun_helper(tun_environment());
    // The identity step follows only a successful installation, and it runs before the reply is
    // built because the return moves installed away. The test asks whether the call succeeded, not
    // what it returned.
    if (installed) {
      take_identity_when_marked();
    }
    return reply(std::move(installed));
  });
  table.wire("repair_tun_helper", [this](const base::json::Value&) -> Outcome {
    auto repaired = tun_commands::repair_tun_helper(tun_environment());
    // A repair gets the same follow-up as an installation, so the two handlers should be changed
    // together. Uninstalling has no such step.
    if (repaired) {
      take_identity_when_marked();
    }
    return reply(std::move(repaired));
  });
  table.wire("uninstall_tun_helper", [this](const base::json::Value&) -> Outcome {
    return reply(tun_commands::uninstall_tun_helper(tun_environment()));
  });
  table.wire("open_tun_helper_settings", [this](const base::json::Value&) -> Outcome {
    return reply(tun_commands::open_tun_helper_settings(tun_environment()));
  });
  table.wire("prepare_tun_active_profile", [this](const base::json::Value&) -> Outcome {
    return reply(tun_commands::prepare_tun_active_profile(tun_environment()));
  });
  table.wire("reset_service_upgrade_marker", [this](const base::json::Value& args) -> Outcome {
    // The confirmation is passed on as the page sent it; the wiring does not judge it, so a false
    // value reaches reset_marker, which decides what to do with it.
    return reply(
        converted(macos_upgrade::reset_marker(upgrade_app(), args.at("confirmed").get<bool>())));
  });

  // ---- launch at login ----
  table.wire("get_startup_status", [this](const base::json::Value&) -> Outcome {
    auto store = this->store();
    if (!store) {
      return failure(std::move(store).error());
    }
    // The store is copied into the task, so the task does not depend on this handler's locals. The
    // handler then waits for it, so the pool changes where the work runs and not when the page
    // gets its answer.
    auto task =
        base::blocking_pool().submit([store = *store] { return startup::startup_status(store); });
    // A task that did not end as Ready has no result to take, and the page gets a fixed text.
    // apply_domain_route reports the task's own failure text in the same position.
    if (task.wait() != base::WaitStatus::Ready) {
      return failure(AppError::runtime(std::string(startup::kStatusIncompleteText)));
    }
    return reply(converted(std::move(*task.take())));
  });
  table.wire("repair_startup_registration", [this](const base::json::Value&) -> Outcome {
    // The configuration permit is taken before the store is opened, so the store that is read
    // cannot be one that another permit holder is in the middle of changing. When the permit is
    // refused the store is not touched at all. Keep this order, and keep the permit held until the
    // repair is over.
    auto permit = user_rules::acquire_configuration(guard_);
    if (!permit) {
      return failure(std::move(permit).error());
    }
    auto store = this->store();
    if (!store) {
      return failure(std::move(store).error());
    }
    // The permit goes with the task and ends with it; so does the unfinished hand-over of an
    // upgrade, which the repair finishes.
    auto task = base::blocking_pool().submit(
        [permit = std::move(*permit), store = *store, upgrade = upgrade_app()]() mutable {
          // recover is passed as a callback and not called here, so repair_registration decides
          // whether and when the hand-over is finished. It captures upgrade by reference, which is
          // sound because the closure that owns upgrade lives as long as this call.
          auto repaired = startup::repair_registration(
              store, [&upgrade] { return macos_upgrade::recover(upgrade); });
          // The permit is given back before the result is returned. Left to the closure's
          // destructor, it could still be held for a moment after the waiting handler had its
          // answer, and a command the page sends next might find the configuration taken. The
          // lambda is mutable so that this member can be reset.
          permit.reset();
          return repaired;
        });
    if (task.wait() != base::WaitStatus::Ready) {
      return failure(AppError::runtime(std::string(startup::kRepairIncompleteText)));
    }
    return reply(converted(std::move(*task.take())));
  });
  table.wire("open_startup_settings", [](const base::json::Value&) -> Outcome {
    auto opened = macos_service::open_settings();
    if (!opened) {
      // open_settings reports its error as plain material for a message, not as an AppError, so it
      // is wrapped as a platform error first. failure then treats it like the other internal
      // errors in this function.
      return failure(AppError::platform(std::move(opened).error()));
    }
    return std::string("null");
  });

  // ---- the global traffic monitor ----
  table.wire("global_traffic_snapshot", [this](const base::json::Value&) -> Outcome {
    return record::write_compact(traffic_.snapshot());
  });

  // ---- the OpenAI policy task ----
  table.wire("get_openai_policy_task", [this](const base::json::Value&) -> Outcome {
    return record::write_compact(openai_tasks_->snapshot());
  });
  table.wire("cancel_openai_policy_generation", [this](const base::json::Value&) -> Outcome {
    return record::write_compact(openai_tasks_->cancel());
  });
  table.wire("start_openai_policy_generation",
             with_args<openai_policy::StartGenerationArgs>(
                 [this](const openai_policy::StartGenerationArgs& args) -> Outcome {
                   return reply(converted(openai_policy::start_generation(
                       openai_environment(), args.profile_id, args.auto_maintain)));
                 }));

  // The policy switched off through the revision apply; any profile.
  table.wire("disable_openai_policy",
             with_args<profile_service::ProfileIdArgs>(
                 [this](const profile_service::ProfileIdArgs& args) -> Outcome {
                   // The change goes through revision_writer and needs no store from the wiring,
                   // so this handler uses with_args even though it acts on a stored profile.
                   return reply(converted(
                       openai_policy::disable_openai_policy(revision_writer(), args.profile_id)));
                 }));
  // The per-profile stability switch stays paused: refused without reading, changing or logging
  // anything.
  table.wire("set_openai_stability", [](const base::json::Value&) -> Outcome {
    return base::fail(
        HandlerFailure{false, "", "", openai_stability::set_openai_stability_refusal().dto()});
  });

  // ---- the cost preferences ----
  table.wire(
      "get_openai_costs",
      with_store_args(std::type_identity<profile_service::ProfileIdArgs>{},
                      [](const storage::AppStorage& store,
                         const profile_service::ProfileIdArgs& args) -> Outcome {
                        return reply(unlogged(openai_cost::snapshot(store, args.profile_id)));
                      }));
  table.wire("save_openai_costs",
             with_store_args(std::type_identity<openai_cost_commands::SaveArgs>{},
                             [this](const storage::AppStorage& store,
                                    const openai_cost_commands::SaveArgs& args) -> Outcome {
                               // Dropping the stability loop's observations is passed in as a
                               // callback, so save_openai_costs chooses the moment. Calling it
                               // here after the save would also run it when the save had failed,
                               // unless the result were tested first.
                               return reply(openai_cost_commands::save_openai_costs(
                                   rules_context(store), args,
                                   [this] { stability_->invalidate_observations(); }));
                             }));

  // ---- node choices, the proxy list and the current node ----
  const auto selection = [this] { return selection_environment(); };
  // selection is copied into the handlers below and called anew on each request, so each one works
  // on a fresh environment. proxies_text already returns finished JSON text, so it goes out as it
  // is; passing it through reply would risk encoding the text a second time as a JSON string.
  table.wire("get_proxies", [selection](const base::json::Value&) -> Outcome {
    auto listed = node_selection::proxies_text(selection());
    if (!listed.ok()) {
      return failure(std::move(listed).error());
    }
    return std::move(listed).value();
  });
  table.wire("select_proxy",
             with_args<node_selection::SelectProxyArgs>(
                 [selection](const node_selection::SelectProxyArgs& args) -> Outcome {
                   return reply(converted(
                       node_selection::select(selection(), args.group, args.proxy, args.profile_id,
                                              args.revision_id, args.mode_revision)));
                 }));
  table.wire("clear_proxy_selection",
             with_args<node_selection::ClearProxySelectionArgs>(
                 [selection](const node_selection::ClearProxySelectionArgs& args) -> Outcome {
                   // Clearing is a selection with no node: nullopt stands where select_proxy
                   // passes args.proxy, and the other arguments are the same. For a group "A",
                   // selecting node "B" calls select with "A" and "B", and clearing calls it with
                   // "A" and nullopt. Both therefore meet the same checks on profile, revision and
                   // mode revision.
                   return reply(converted(node_selection::select(
                       selection(), args.group, std::nullopt, args.profile_id, args.revision_id,
                       args.mode_revision)));
                 }));
  table.wire("get_current_node_details",
             with_store_args(std::type_identity<node_details::CurrentNodeDetailsArgs>{},
                             [](const storage::AppStorage& store,
                                const node_details::CurrentNodeDetailsArgs& args) -> Outcome {
                               return reply(converted(
                                   node_details::get_current_node_details(store, args.group)));
                             }));

  // ---- node test rounds ----
  for (const auto& [name, kind] : {std::pair{"start_node_test", node_test::Kind::Manual},
                                   std::pair{"start_ai_health_check", node_test::Kind::Ai}}) {
    // The two commands differ only in the kind they start. kind must be captured by value: it
    // names a member of a pair in the loop's temporary list, which is gone by the time a handler
    // runs. The name is a string literal and lives on.
    table.wire(
        name,
        with_args<node_test::StartArgs>([this, kind](const node_test::StartArgs& args) -> Outcome {
          return reply(converted(node_test::start_kind(node_test_environment(), args, kind)));
        }));
  }
  table.wire("node_test_status", [this](const base::json::Value&) -> Outcome {
    // No round to report is a normal state, so it answers null. The page has to accept null here
    // as well as a snapshot.
    const std::optional<node_test::Snapshot> current = node_test::status(node_test_environment());
    return current ? record::write_compact(*current) : std::string("null");
  });
  table.wire("cancel_node_test",
             with_args<node_test::CancelArgs>([this](const node_test::CancelArgs& args) -> Outcome {
               // Cancelling goes straight to node_tests_ and names the task, so no test
               // environment has to be built. The id ties the request to one round, so a late
               // click need not be taken as meant for a newer one.
               return reply(converted(node_tests_->cancel(args.task_id)));
             }));

  // ---- network checks and diagnostics ----
  table.wire(
      "run_network_safety_check",
      with_store([this](const storage::AppStorage& store, const base::json::Value&) -> Outcome {
        return reply(
            converted(network_safety::run_network_safety_check(store, options_.safety_reach)));
      }));
  table.wire(
      "run_connectivity_diagnostics",
      with_store([this](const storage::AppStorage& store, const base::json::Value&) -> Outcome {
        return reply(converted(
            diagnostics::run_connectivity_diagnostics(store, options_.diagnostics_endpoint)));
      }));
  table.wire("run_connectivity_diagnostic_step",
             with_args<diagnostics::StepArgs>([this](const diagnostics::StepArgs& args) -> Outcome {
               // Only the settings are read inside ui_read::run; the diagnostic step runs after
               // it, on the copy that came back. The step's own duration thus does not count as
               // part of the read. The lambda spells out its return type because both of its
               // branches must give the page's error record, not the internal error.
               auto settings =
                   ui_read::run([this]() -> base::Result<models::AppSettings, AppErrorDto> {
                     auto opened = store();
                     if (!opened.ok()) {
                       return base::fail(opened.error().dto());
                     }
                     return unlogged(opened.value().settings());
                   });
               if (!settings.ok()) {
                 // The error is already in the page's form, so it is wrapped directly with the
                 // flag false and both strings empty. Passing it to failure(), as other handlers
                 // do with an AppError, would not fit its type.
                 return base::fail(HandlerFailure{false, "", "", std::move(settings).error()});
               }
               // run_step returns a record and no Result, so a step that finds the network broken
               // is still a successful command, and what it found stands in the reply.
               return record::write_compact(diagnostics::run_step(settings.value(), args.stage,
                                                                  options_.diagnostics_endpoint));
             }));

  // ---- the connection feedback ----
  table.wire("connection_feedback", [this](const base::json::Value&) -> Outcome {
    return record::write_compact(feedback_->inspect_current());
  });
  table.wire("recheck_connection", [this](const base::json::Value&) -> Outcome {
    return reply(unlogged(connection_feedback::recheck_connection(*feedback_)));
  });

  // ---- the manual outbound mode ----
  table.wire("get_manual_outbound",
             with_store([](const storage::AppStorage& store, const base::json::Value&) -> Outcome {
               return reply(converted(manual_outbound::snapshot(store)));
             }));
  table.wire("set_manual_outbound",
             with_store_args(std::type_identity<manual_outbound::SetManualOutboundArgs>{},
                             [this](const storage::AppStorage& store,
                                    const manual_outbound::SetManualOutboundArgs& args) -> Outcome {
                               return reply(manual_outbound::set_manual_outbound(
                                   rules_context(store), args));
                             }));

  // ---- the application update ----
  auto update_environment = std::make_shared<app_update::UpdateEnvironment>();
  // The hooks are filled in on a shared object that the update commands and background checks will
  // hold. They capture this and look up the members at call time, so the context has to outlive
  // whoever keeps the environment.
  update_environment->open_store = [this] { return store(); };
  // The phase is asked for on each call. Storing it at wiring time would freeze the phase the
  // kernel had at launch.
  update_environment->runtime_phase = [this] { return runtime_.status(&app_).phase; };
  update_environment->lifecycle_word = [] { return lifecycle::PROCESS_LIFECYCLE.load(); };
  // The payload is the JSON text null: the event says that something changed but not what, so a
  // listener has to ask for the new state itself.
  update_environment->announce_changed = [this] { events_.emit("app-update-changed", "null"); };
  update_environment->acquire_configuration = [this]() -> Result<std::shared_ptr<const void>> {
    // The permit is wrapped as a shared_ptr<const void>, so the update code can hold it without
    // knowing its type. The pointer keeps the original deleter, and the permit is released when
    // the last copy goes. A holder must therefore keep its copy for as long as the configuration
    // must not change.
    auto permit = user_rules::acquire_configuration(guard_);
    if (!permit.ok()) {
      return base::fail(std::move(permit).error());
    }
    return std::shared_ptr<const void>(std::move(permit).value());
  };
  update_environment->open_address = [](const std::string& address) {
    return platform::open_url(address);
  };
  update_environment->spawn_background_check = [this](app_update::CheckTrigger trigger) {
    // The task copies the member update_environment_, read at call time, and not the local
    // pointer. Capturing the local in a hook stored on the same object would make the environment
    // own itself, and it would never be freed. The copy in the task keeps the environment alive
    // until the check ends. The member must be set before this hook is first called.
    spawn_borrowing(base::worker_pool(), [environment = update_environment_, this, trigger] {
      app_update::background_check(*environment, updates_, trigger);
    });
  };
  update_environment->public_key = std::string(app_update::build_public_key());
  // This stays below the assignments above, because an assignment made after it would overwrite
  // any field it had set.
  apply_release_network_for_test(*update_environment);
  // The member takes its copy before the local is moved into the update commands on the next
  // statement. In the other order the member would be left empty, and the background check hook
  // would dereference a null pointer.
  update_environment_ = update_environment;
  // The commands receive the same environment that update_environment_ holds, so both see one set
  // of hooks. install_app_ is passed by address, so it has to stay where it is for as long as the
  // commands are wired.
  wire_update_commands(table, {.manager = updates_,
                               .environment = std::move(update_environment),
                               .install = &install_app_});

  // ---- the program proxy: its gate refuses every call in this build ----
  wire_program_commands(
      table, {.manager = programs_,
              .open_store = [this] { return store(); },
              .core_running =
                  [this] { return runtime_.status(&app_).phase == models::RuntimePhase::Running; },
              .guard = guard_,
              .main = main_});
}

}  // namespace quorvine::shell
