/*
 * Wires the application's services into one context and drives them from set-up to exit. The
 * constructor fills a table of hooks with closures over the context; run_setup opens the store,
 * undoes what an unclean run left behind and starts the menu and the background work, and cleanup
 * takes these down again in a fixed order. Small builder methods assemble a new environment of
 * callbacks per request, and the store they reach through store() is there only once run_setup has
 * published it. Pool work that borrows the context goes through spawn_borrowing, because the
 * destructor waits for what is registered there.
 */
#include "shell/app_context.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <utility>
#include <variant>

#include "base/build_version.hpp"
#include "base/clock.hpp"
#include "base/sync.hpp"
#include "base/threads.hpp"
#include "config_tx/language_commands.hpp"
#include "config_tx/manual_outbound_commands.hpp"
#include "config_tx/user_rules.hpp"
#include "config_tx/user_rules_commands.hpp"
#include "kernel/controller_commands.hpp"
#include "kernel/openai_group.hpp"
#include "kernel_app/left_kernel.hpp"
#include "kernel_app/runtime_commands.hpp"
#include "menubar/traffic_monitor_macos_title.hpp"
#include "openai/openai_cost.hpp"
#include "openai/openai_screening.hpp"
#include "openai/openai_stability_loop.hpp"
#include "platform/code_signature.hpp"
#include "platform/paths.hpp"
#include "platform/process_integrity.hpp"
#include "proxy_control/route_apply.hpp"
#include "routing/domain_routing.hpp"
#include "routing_app/route_status.hpp"
#include "session/restore.hpp"
#include "store/app_log.hpp"
#include "store/config.hpp"
#include "store/i18n.hpp"
#include "system_proxy/restore.hpp"
#include "system_proxy/snapshot.hpp"
#include "system_proxy/status.hpp"

namespace quorvine::shell {
namespace {

// The lifecycle listener is a plain function and can capture nothing, so it finds the event bus
// through this pointer. It is null before a context is built and after one is destroyed. There is
// room for one context at a time: a second one would redirect the events to its own bus.
constinit std::atomic<EventBus*> g_lifecycle_events{nullptr};

// Runs as the listener of the process lifecycle and is also called directly by cleanup. The
// pointer is loaded once, so the test and the use see the same value; without a bus the snapshot
// is dropped.
void send_lifecycle(const lifecycle::Snapshot& snapshot) {
  if (EventBus* bus = g_lifecycle_events.load()) {
    bus->emit(lifecycle::kAppLifecycleEvent, lifecycle::app_lifecycle_payload(snapshot));
  }
}

// The status-menu worker's supervisor as the controller reaches it.
class SupervisedMenuProcess final : public proxy_control::menu::MenuProcess {
 public:
  // Takes the supervisor by value: the context passes a copy of menu_ and keeps using its own for
  // start, stop and traffic. The arrangement therefore relies on copies of the supervisor
  // addressing the same worker.
  explicit SupervisedMenuProcess(macos_menu_panel::process::MenuProcess process)
      : process_(std::move(process)) {}
  void update_controls(proxy_control::menu::Controls controls) override {
    process_.update_controls(controls);
  }
  void reject(proxy_control::menu::Rejection rejection) override {
    process_.reject(rejection.command, std::move(rejection.detail));
  }

 private:
  macos_menu_panel::process::MenuProcess process_;
};

// The worker's event as the status-menu callback takes it.
MenuEvent menu_event(const macos_menu_panel::Event& event) {
  namespace panel = macos_menu_panel;
  // Starts from a default event and fills in only what belongs to the kind found. An event that is
  // neither a visibility change nor a command comes back with the defaults.
  MenuEvent converted;
  if (const auto* visible = std::get_if<panel::event::Visible>(&event)) {
    converted.kind = MenuEvent::Kind::Visible;
    converted.visible = visible->open;
  } else if (const auto* command = std::get_if<panel::event::Command>(&event)) {
    converted.kind = MenuEvent::Kind::Command;
    converted.command = command->command;
  }
  return converted;
}

// Skips a hook that was left empty, since calling an empty std::function throws
// std::bad_function_call. The hook's result is dropped, so a caller that has to know about a
// failure must test and call the hook itself, as run_setup does for the status menu.
template <typename Hook, typename... Args>
void run_hook(const Hook& hook, Args&&... args) {
  if (hook) {
    hook(std::forward<Args>(args)...);
  }
}

// The kernel supervisor's view of the node-test manager: its stop ends a running round first.
class NodeTestInvalidation final : public runtime::NodeTestHook {
 public:
  explicit NodeTestInvalidation(std::shared_ptr<node_test::NodeTestManager> manager)
      : manager_(std::move(manager)) {}
  void invalidate() override { manager_->invalidate(); }

 private:
  std::shared_ptr<node_test::NodeTestManager> manager_;
};

}  // namespace

// Gives the first log line of a run: product name, build version, then system and architecture in
// full-width brackets.
std::string start_entry() {
  return std::string(kProductName) + " " + std::string(base::build_version()) + " 已启动（" +
         std::string(kTargetOs) + " / " + std::string(kTargetArch) + "）";
}

// Members are still being constructed while the initialiser list runs. status_menu_hooks() and
// traffic_app() are called in it, so they may only build closures that capture this; a call into a
// member declared later would touch an object that does not exist yet. The same holds for the
// emitter given to resume_.
AppContext::AppContext(ContextOptions options)
    : options_(std::move(options)),
      app_(runtime::AppHandle::current()),
      resume_([this](std::string_view event, std::string_view payload) {
        events_.emit(event, payload);
      }),
      build_steps_{
          .apply_openai_policy = effective::openai_failover_step(&openai_cost::resolve_carried),
          .merge_user_rules = &user_rules::merge_into_config,
          .merge_domain_routing = &domain_routing::merge_settings_document},
      commands_(main_, lifecycle::PROCESS_LIFECYCLE),
      menu_callback_(menu_state_, status_menu_hooks()),
      traffic_(traffic_app()) {
  // open_store uses the same override, so the documents and the application's data folder stay
  // under one root. It is set before the services below are built from app_.
  if (options_.data_root) {
    app_.app_data_dir = *options_.data_root;
  }
  // The timings are the supervisor's own defaults passed through base::scaled, so a scaled run
  // keeps their proportions. duration_cast cuts towards zero: a scaled value of 1.5 ms would
  // become 1 ms. An absent worker path becomes an empty one, which is not launched because the
  // start hook below is then left unset.
  menu_ = macos_menu_panel::process::MenuProcess(macos_menu_panel::process::MenuProcess::Options{
      .timing = {.quick_run = std::chrono::duration_cast<std::chrono::milliseconds>(
                     base::scaled(macos_menu_panel::process::MenuProcess::Timing{}.quick_run)),
                 .backoff_unit = std::chrono::duration_cast<std::chrono::milliseconds>(
                     base::scaled(macos_menu_panel::process::MenuProcess::Timing{}.backoff_unit))},
      .executable = options_.status_menu_worker.value_or(std::filesystem::path()),
      .error_line = [](const std::string& line) { std::cerr << line << '\n'; },
      // The menu-bar actions are never lost: the tray takes them over.
      .gave_up =
          [this] {
            // The three conditions are tested when the posted work runs, not when the supervisor
            // gives up. An exit that begins in between therefore gets no new tray, and a tray that
            // already stands is not built twice.
            main_.post([this] {
              if (options_.desktop != nullptr && !tray_built_ && !resume_.exiting()) {
                (void)build_tray();
              }
            });
          },
  });
  menu_process_ = std::make_shared<SupervisedMenuProcess>(menu_);
  status_menu_ = std::make_shared<proxy_control::menu::MenuProcessControls>(menu_process_);
  // With no worker the hook stays empty. run_setup then keeps its initial failed status and goes
  // straight to the tray, without logging a failed start.
  if (options_.status_menu_worker) {
    hooks_.start_status_menu = [this] { return start_status_menu(); };
  }
  hooks_.stop_status_menu = [this] { menu_.stop(); };
  hooks_.schedule_update_checks = [this] {
    update_schedule_ = app_update::schedule_checks(update_environment_, updates_);
  };
  // The status never waits on the kernel or the helper; what they answer late is published by
  // an observation of its own.
  slow_reads_ = std::make_shared<proxy_control::SlowReads>(
      [this](std::function<void()> work) {
        // The answer tells the caller whether the work was taken: it is false once the destructor
        // has closed the list of follow-ups.
        return spawn_borrowing(base::blocking_pool(), std::move(work));
      },
      [this] {
        (void)spawn_borrowing(base::blocking_pool(),
                              [this] { (void)proxy_control::observe(proxy_environment()); });
      });
  domain_routing_ = std::make_shared<proxy_control::AppDomainRouting>(
      [this]() -> Result<domain_routing::Snapshot> {
        // Store, context and sources are made anew on each call, so the verified state reflects
        // the moment of asking. A call before set-up has opened the store ends here with that
        // error.
        auto store = this->store();
        if (!store) {
          return fail(std::move(store).error());
        }
        const user_rules::AppContext context = rules_context(*store);
        return domain_routing::verified_state({.context = context,
                                               .lifecycle = lifecycle::PROCESS_LIFECYCLE,
                                               .sources = route_sources()});
      },
      [this](const models::AppSettings& settings) {
        return domain_routing::ingress::read_ingress(route_sources(), settings, true);
      });
  // The system proxy stands: an unclean exit, every exit and an update give the user's settings
  // back. What someone changed meanwhile stays theirs, a service they removed or renamed
  // included: said in the log, and no automatic resume takes the network over again.
  hooks_.restore_system_proxy = [this]() -> Status {
    auto given = system_proxy::give_back_system_proxy(system_proxy_app());
    if (!given.ok()) {
      return fail(std::move(given).error());
    }
    // A note alone is only logged. Automatic resume is held back just when a service was kept as
    // the user changed it or could not be found. In both cases the hook still reports success, so
    // cleanup can count the proxy as restored.
    if (const auto note = system_proxy::given_back_note(*given)) {
      app_log::record(app_log::LogLevel::Warn, app_log::LogSource::StateRestore, *note);
      if (!given->kept.empty() || !given->missing.empty()) {
        resume_.keep_users_proxy(*note);
      }
    }
    return {};
  };
  hooks_.start_crash_monitor = [this] {
    // The monitor gets a way to build a session context rather than a finished one, so each use
    // sees the data folder, hooks and services as they are then.
    crash_monitor_ = session_resume::crash::start_monitor([this] { return session_context(); });
  };
  // Every change of what a node test round depends on ends it, the kernel's stop among them.
  hooks_.invalidate_node_test = [tests = node_tests_] { tests->invalidate(); };
  local_routing_ =
      std::make_unique<local_routing::LocalRoutingManager>(local_routing::ManagerEnvironment{
          .open_store = [this] { return store(); },
          .home = []() -> std::optional<std::filesystem::path> {
            auto home = platform::home_directory();
            return home ? std::optional<std::filesystem::path>(*home) : std::nullopt;
          },
          .stability_snapshot = [this] { return stability_->snapshot_json(); },
      });
  // A failed clean-up is logged and shown by the manager; set-up and exit go on regardless.
  hooks_.bootstrap_local_routing = [this] { (void)local_routing_->bootstrap(); };
  // The outcome is dropped here because the exit goes on regardless. The installer below is given
  // the same shutdown with its status, so an update can react to a failure.
  hooks_.shutdown_local_routing = [this] { (void)shutdown_local_routing(); };
  // The stability loop: started at set-up, told to stop at exit without being waited for.
  hooks_.start_stability_loop = [this] {
    openai_stability::start(*stability_,
                            openai_stability::LoopEnvironment{
                                .guard = guard_,
                                .open_store = [this] { return store(); },
                                .running_identity = [this] { return runtime_.running_identity(); },
                                .clock = &base::Clock::system(),
                                .selection_target = [this]() -> Result<route_health::Target> {
                                  auto upstream = local_routing_->stability_target();
                                  if (!upstream) {
                                    return fail(std::move(upstream).error());
                                  }
                                  // There are two targets to choose from: the OpenaiApi upstream
                                  // maps to its own, and any other upstream counts as Chatgpt. A
                                  // new upstream value would silently fall into the second case
                                  // and needs a decision here.
                                  return *upstream == local_routing::Upstream::OpenaiApi
                                             ? route_health::Target::OpenaiApi
                                             : route_health::Target::Chatgpt;
                                }});
  };
  hooks_.stop_stability_loop = [this] { stability_->stop(); };
  runtime_.register_node_tests(std::make_shared<NodeTestInvalidation>(node_tests_));
  // The exit and a switch of the proxy mode stop a running screening.
  hooks_.cancel_openai_task = [this] { (void)openai_tasks_->cancel(); };
  // The exit takes control from any automatic resume.
  hooks_.cancel_session_restore = [this] {
    resume_.cancel();
    resume_.emit();
  };
  hooks_.start_quota_observer = [this] {
    quota_observer_ = subscription_quota::start(subscription_quota::ObserverEnvironment{
        .open_store = [this] { return store(); },
        .tasks = tasks_,
        .fetcher = subscription_task::fetcher_environment(runtime_, app_),
        .task_listener = task_listener(),
        .exiting = [this] { return resume_.exiting(); },
        .usage_updated =
            [this](std::string_view payload) {
              events_.emit(subscription_quota::kUsageUpdatedEvent, payload);
            },
    });
  };
  // Shared with the runtime and with the session contexts, so it can outlive a single operation.
  // The destructor closes it explicitly, because its callbacks capture this context.
  feedback_ =
      std::make_shared<connection_feedback::ConnectionFeedback>(connection_feedback::Environment{
          .open_store = [this] { return store(); },
          .running_identity = [this] { return runtime_.running_identity(); },
          .system_proxy_active = [this] { return system_proxy::status(system_proxy_app()).active; },
          .exiting = [this] { return resume_.exiting(); },
          .emit = [this](std::string_view event,
                         std::string_view payload) { events_.emit(event, payload); },
          .guard = &guard_,
          .reach = options_.safety_reach,
      });
  runtime_.register_connection_feedback(feedback_);
  hooks_.reset_connection_feedback = [this] { feedback_->invalidate(); };
  hooks_.start_traffic_monitor = [this](bool enabled) { traffic_.start(enabled); };
  hooks_.stop_traffic_monitor = [this] { traffic_.stop(); };
  runtime_.register_tun_helper(std::make_shared<tun_helper::HelperRequests>());
  // The network controller's TUN step runs the preflight while it holds the permit.
  tun_helper_ = std::make_shared<tun_helper::SessionHelper>(
      [this] { return tun_commands::preflight(tun_environment()); },
      [this] { take_identity_when_marked(); });
  install_app_ = app_update::InstallApp{
      .open_store = [this] { return store(); },
      .lifecycle = &lifecycle::PROCESS_LIFECYCLE,
      .acquire_configuration = [this]() -> Result<std::shared_ptr<const void>> {
        // The installer only has to keep the permit alive, so its type is erased to const void. A
        // shared pointer remembers how to destroy the original object, and dropping the last copy
        // still releases the configuration.
        auto permit = user_rules::acquire_configuration(guard_);
        if (!permit.ok()) {
          return base::fail(std::move(permit).error());
        }
        return std::shared_ptr<const void>(std::move(permit).value());
      },
      .services = {.preflight = [this] { return macos_upgrade::preflight(upgrade_app()); },
                   .prepare =
                       [this](std::string_view target) {
                         return macos_upgrade::prepare(upgrade_app(), target);
                       },
                   .recover =
                       [this] { return macos_upgrade::recover_after_install(upgrade_app()); }},
      .shutdown_local_routing = [this] { return shutdown_local_routing(); },
      .stop_stability_loop = [this] { stability_->stop(); },
      // Session transitions, as the exit's: under the session lock, with the phase "updating" set.
      .restore_system_proxy =
          [this] {
            return resume_.cleanup_transition([this] { return hooks_.restore_system_proxy(); });
          },
      .stop_kernel =
          [this] {
            // Runs the stop inside the transition and reduces its result to a plain status. What
            // the runtime reports on success is not passed on; an error is kept as it is.
            return resume_.cleanup_transition([this]() -> Status {
              auto stopped = runtime_.stop(&app_);
              if (!stopped.ok()) {
                return base::fail(std::move(stopped).error());
              }
              return base::Unit{};
            });
          },
      .cancel_screening = [this] { (void)openai_tasks_->cancel(); },
      .stop_traffic_monitor = [this] { traffic_.stop(); },
      .resume_background =
          [this] {
            // Not while the exit is under way: it stops them for good.
            if (lifecycle::PROCESS_LIFECYCLE.current().phase == lifecycle::Phase::Closing) {
              return;
            }
            traffic_.start(traffic_.enabled());
            stability_->resume();
            run_hook(hooks_.start_stability_loop);
          },
      .restart = [this] { request_restart(); },
      .volumes = {},
      .copy = {},
      .platform = {},
  };
  // The bus is stored before the listener is registered, so the first lifecycle change already
  // finds it. The commands are wired last, because a command may reach any of the services set up
  // above.
  g_lifecycle_events.store(&events_);
  lifecycle::PROCESS_LIFECYCLE.set_listener(&send_lifecycle);
  wire_commands();
}

AppContext::~AppContext() {
  // No worker event or give-up reaches a context that is going.
  menu_.stop();
  // Closed before the wait below, so that running work meets a closed feedback instead of starting
  // more of it.
  feedback_->close();
  // Waited for outside the lock: a task may still spawn another, which then runs too.
  while (true) {
    std::vector<base::Future<base::Unit>> running;
    {
      const std::lock_guard hold(follow_ups_mutex_);
      // Finding the list empty and closing it happen under one lock, so no task can slip in
      // between. Example: three tasks are running and one of them spawns a fourth. The first pass
      // waits for the three, the second for the fourth, and the third finds nothing and closes.
      // Waiting while holding the lock would deadlock, since spawn_borrowing takes the same mutex.
      if (follow_ups_.empty()) {
        follow_ups_closed_ = true;
        break;
      }
      running.swap(follow_ups_);
    }
    for (const auto& task : running) {
      task.wait();
    }
  }
  // The reverse of the constructor: the listener goes first, then the pointer it reads. Afterwards
  // send_lifecycle finds null and does nothing.
  lifecycle::PROCESS_LIFECYCLE.set_listener(nullptr);
  g_lifecycle_events.store(nullptr);
}

// Runs work that uses this context on a pool and remembers its future, which the destructor waits
// for. Returns false, with the work dropped, once the destructor has closed the list. Submitting
// and recording happen under one lock; otherwise the destructor could see an empty list while a
// task is already running.
bool AppContext::spawn_borrowing(base::ThreadPool& pool, std::function<void()> work) {
  const std::lock_guard hold(follow_ups_mutex_);
  if (follow_ups_closed_) {
    return false;
  }
  // Clears out finished tasks on each call, so the list does not grow for the life of the process.
  // A wait of zero only asks for the state: anything other than a timeout means there is nothing
  // left to wait for.
  std::erase_if(follow_ups_, [](const base::Future<base::Unit>& done) {
    return done.wait_for(std::chrono::nanoseconds::zero()) != base::WaitStatus::TimedOut;
  });
  follow_ups_.push_back(pool.submit(std::move(work)));
  return true;
}

// Appends one name per line to the trace file, or does nothing when no path is set. The file is
// opened and closed on each call, so the names already passed are in it even if the process dies
// in the next step.
void AppContext::step(std::string_view name) {
  if (options_.step_trace.empty()) {
    return;
  }
  std::ofstream trace(options_.step_trace, std::ios::app);
  trace << name << '\n';
}

// Opens the store from disk each time it is called, with the checks for the side documents
// attached. Most code should use store() instead, which hands out the one opened at set-up;
// cleanup calls this directly because it may run when there is none.
Result<storage::AppStorage> AppContext::open_store() const {
  const storage::SideDocumentChecks checks{.user_rules = &user_rules::validate_storage,
                                           .programs = {},
                                           .cost_preferences = &openai_cost::check_stored,
                                           .domain_routing = &domain_routing::read_for_settings};
  if (options_.data_root) {
    return storage::AppStorage::from_root(*options_.data_root, checks);
  }
  return storage::AppStorage::from_app(checks);
}

// The result holds a pointer to device_runtime_, so it must not be kept longer than this context.
system_proxy::App AppContext::system_proxy_app() const {
  return system_proxy::App{.data_dir = app_.app_data_dir, .runtime = &device_runtime_};
}

// Bundles what a session operation needs. Its callbacks capture this, so work on another thread
// has to be one the context waits for, such as spawn_borrowing work or one of its own threads.
session::SessionContext AppContext::session_context() {
  return session::SessionContext{
      .app = app_,
      .runtime = runtime_,
      .guard = guard_,
      .resume = resume_,
      .open_store = [this] { return store(); },
      .proxy_app = system_proxy_app(),
      .helper = tun_helper_,
      .feedback = feedback_,
      .events = [this](std::string_view event,
                       std::string_view payload) { events_.emit(event, payload); },
      .build_steps = build_steps_,
      .safety_targets = options_.safety_reach.targets,
      .tun_client = &network_safety::tun_client,
      // The device's routes switch in a session transition of their own.
      .set_delegated_route =
          [this] { return resume_.while_open([this] { return runtime_.set_device_route(true); }); },
      .wake_stability = [this] { stability_->wake(); },
  };
}

// Built for each observation or request. The readings are callbacks, so the kernel, resume phase
// and system proxy are asked when the controller wants them and not when the environment is put
// together.
proxy_control::Environment AppContext::proxy_environment() {
  return proxy_control::Environment{
      .lifecycle = lifecycle::PROCESS_LIFECYCLE,
      .service = proxy_control_,
      .open_store = [this] { return store(); },
      .kernel_status = [this] { return runtime_.status(&app_); },
      .resume_phase = [this] { return resume_.snapshot().phase; },
      .system_proxy_status = [this] { return system_proxy::checked_status(system_proxy_app()); },
      .has_device_config = [this] { return runtime_.device_config().has_value(); },
      .helper = tun_helper_,
      .routing = domain_routing_,
      .menu = status_menu_,
      .events = [this](std::string_view event,
                       std::string_view payload) { events_.emit(event, payload); },
      .slow_reads = slow_reads_,
  };
}

domain_routing::ingress::Sources AppContext::route_sources() {
  using domain_routing::ingress::HelperReading;
  return domain_routing::ingress::Sources{
      .app = app_,
      .runtime = runtime_,
      .system_proxy_active = [this]() -> Result<bool> {
        auto status = system_proxy::checked_status(system_proxy_app());
        if (!status) {
          return fail(std::move(status).error());
        }
        return status->active;
      },
      .helper_status = [helper = tun_helper_]() -> std::optional<HelperReading> {
        // No status at all becomes an empty optional, which is different from the state
        // Unreachable: that one is an answer the status itself gives. The closure holds the helper
        // by shared pointer and does not need the context.
        auto status = helper->status();
        if (!status) {
          return std::nullopt;
        }
        HelperReading reading{.supported = status->supported,
                              .runtime_running = status->runtime_running,
                              .runtime_pid = status->runtime_pid};
        switch (status->state) {
          case session::TunHelperState::Ready:
            reading.state = HelperReading::State::Ready;
            break;
          case session::TunHelperState::Checking:
            reading.state = HelperReading::State::Checking;
            break;
          case session::TunHelperState::Unreachable:
            reading.state = HelperReading::State::Unreachable;
            break;
          // Sources tells apart just the three states above. The remaining ones, and any added to
          // the helper later, are reported as Other.
          default:
            reading.state = HelperReading::State::Other;
            break;
        }
        return reading;
      },
      .flights = route_flights_,
  };
}

base::Result<domain_routing::Snapshot, AppErrorDto> AppContext::apply_domain_route(
    const proxy_control::RouteIntent& intent) {
  // Errors leave this method as DTOs for the page, so the store's error is converted here. The
  // context built from the store stays in this frame for the whole of apply_route.
  auto store = this->store();
  if (!store) {
    return base::fail(dto(std::move(store).error()));
  }
  const user_rules::AppContext context = rules_context(*store);
  const domain_routing::Environment routing{
      .context = context, .lifecycle = lifecycle::PROCESS_LIFECYCLE, .sources = route_sources()};
  // The last argument publishes a new observation in the background, so the caller does not wait
  // for it. If the context is already closing, spawn_borrowing refuses and the observation is
  // simply left out.
  return proxy_control::apply_route(proxy_environment(), routing, intent, [this] {
    spawn_borrowing(base::blocking_pool(), [this] { proxy_control::observe(proxy_environment()); });
  });
}

tun_commands::Environment AppContext::tun_environment() {
  // The callables left empty here are left to with_system_defaults. The ones that are set depend
  // on this context's store, runtime or upgrade state.
  return tun_commands::with_system_defaults(tun_commands::Environment{
      .resume = resume_,
      .guard = guard_,
      .kernel_phase = [this] { return runtime_.status(&app_).phase; },
      .status = {},
      .register_helper = {},
      .repair_helper = {},
      .unregister_helper = {},
      .open_settings = {},
      .recover_upgrade = [this] { return macos_upgrade::recover(upgrade_app()); },
      .forget_tun_intent = [this] { return macos_upgrade::forget_tun_intent(upgrade_app()); },
      .read_settings = [this]() -> Result<models::AppSettings> {
        auto store = this->store();
        if (!store) {
          return fail(std::move(store).error());
        }
        return store->settings();
      },
      .build_config = [this](const models::AppSettings& settings) -> Result<std::string> {
        // Builds from the settings passed in and not from the stored ones, so a configuration can
        // be produced for settings that are not saved. Only the YAML text of the result is handed
        // on.
        auto config = session::active_effective_config(session_context(), settings);
        if (!config) {
          return fail(std::move(config).error());
        }
        return std::move(config->yaml);
      },
      .validate =
          [this](std::string_view config) { return runtime::validate_source(app_, config); },
      .prepare = {},
  });
}

settings_commands::Environment AppContext::settings_environment() {
  return settings_commands::Environment{
      .guard = guard_,
      .open_store = [this] { return store(); },
      .kernel_phase = [this] { return runtime_.status(&app_).phase; },
      // The snapshot document is what a takeover leaves until it is given back; a folder that
      // cannot be named counts as one left behind.
      .takeover_left_behind =
          [this] {
            auto path = system_proxy::snapshot_path(system_proxy_app());
            return !path || system_proxy::snapshot_exists(*path);
          },
      .helper = tun_helper_,
      .resume = resume_,
      // The command's body runs off the main thread; the window is changed on it.
      .theme = settings_theme_target(),
      .migrate_login_entry = [this] { start_login_migration(); },
      .set_traffic_enabled = [this](bool enabled) { traffic_.set_enabled(enabled); },
  };
}

// Hands out a copy of the stored handle taken under the lock, so callers do their reading and
// writing without holding it. Until run_setup has published the store this is a conflict error,
// which callbacks that fire early have to pass on.
Result<storage::AppStorage> AppContext::store() const {
  const std::lock_guard lock(storage_mutex_);
  if (!storage_) {
    return fail(AppError::conflict(std::string(lifecycle::kChangedText)));
  }
  return *storage_;
}

Status AppContext::shutdown_local_routing() {
  return local_routing_->shutdown();
}

// The one place where a rules context is put together, used by routing and by the policy writer.
// Its hooks are copied from the hook table at the time of the call, so a hook assigned later does
// not reach a context already built.
user_rules::AppContext AppContext::rules_context(const storage::AppStorage& storage) {
  return user_rules::AppContext{
      .app = app_,
      .storage = storage,
      .guard = guard_,
      .runtime = runtime_,
      .invalidate_node_test = hooks_.invalidate_node_test,
      .cancel_session_resume = {},
      .cancel_openai_task = hooks_.cancel_openai_task,
      .update_policy_status = policy_status_hook(),
      .build_steps = build_steps_,
  };
}

base::Result<base::Unit, std::string> AppContext::setup() {
  auto outcome = run_setup();
  // Set on success and on failure alike, so that a thread waiting in await_setup is released in
  // both cases. It comes after run_setup has returned, when the store and the menu are settled.
  setup_done_.set_value(outcome.ok());
  return outcome;
}

void AppContext::start_login_migration() {
  startup::migrate_login_entry(startup::MigrationHost{
      .guard = &guard_,
      .open_store = [this] { return store(); },
      .spawn_blocking =
          [this](std::function<void()> work) {
            spawn_borrowing(base::blocking_pool(), std::move(work));
          },
  });
}

macos_upgrade::App AppContext::upgrade_app() {
  return macos_upgrade::App{
      .data_dir = app_.app_data_dir,
      .configured_identifier = std::string(storage::kApplicationIdentifier),
      .open_store = [this] { return store(); },
      .guard = &guard_,
      .resume = &resume_,
      .kernel_phase = [this] { return runtime_.status(&app_).phase; },
      .helper_changed = [this] { events_.emit(kTunHelperChangedEvent, "null"); },
      .spawn_blocking =
          [this](std::function<void()> work) {
            spawn_borrowing(base::blocking_pool(), std::move(work));
          },
      .await_setup =
          [this] {
            // The value is taken only when the wait ended as Ready; a missing or false value means
            // that set-up failed. This must not be called on the thread doing the set-up:
            // run_setup calls bootstrap before the promise is set, so a wait there would never
            // end.
            return setup_finished_.wait() == base::WaitStatus::Ready &&
                   setup_finished_.take().value_or(false);
          },
      .migrate_login_entry = [this] { start_login_migration(); },
      .restore =
          [this](session_resume::ResumePlan plan) {
            // Assigning to a std::jthread that is still running first requests a stop and then
            // joins it, so a second restore waits for the first to finish. The thread function
            // takes no stop token, so the stop request alone does not shorten that wait.
            session_restore_ = std::jthread([this, plan = std::move(plan)] {
              session::SessionContext context = session_context();
              session_resume::restore(resume_, plan, [&](const session_resume::ResumePlan& p) {
                return session_resume::restore_attempt(context, p);
              });
            });
          },
  };
}

base::Result<base::Unit, std::string> AppContext::run_setup() {
  // Turns an error into the display text that ends set-up. Steps already taken are not undone
  // here.
  auto abort = [](const AppError& error) { return base::fail(error.display()); };

  step("open_store");
  auto opened = open_store();
  if (!opened.ok()) {
    return abort(opened.error());
  }
  const storage::AppStorage store = std::move(opened).value();
  {
    // From here on store() succeeds, and with it the callbacks built in the constructor. The lock
    // is held just for the assignment; the rest of set-up works on its own local handle.
    const std::lock_guard lock(storage_mutex_);
    storage_ = store;
  }
  step("recover_profile_deletion");
  // Comes before the settings and the state are read, so both already reflect whatever the
  // recovery changed.
  if (auto recovered = store.recover_profile_deletion(); !recovered.ok()) {
    return abort(recovered.error());
  }
  step("read_settings");
  auto settings = store.settings();
  if (!settings.ok()) {
    return abort(settings.error());
  }
  step("activate_language");
  // The page asks for a language on first run while the choice is pending.
  i18n::Locale locale = i18n::resolve_preference(settings.value().locale);
  locale.selection_pending = settings.value().language_selection_pending;
  i18n::activate(std::move(locale));

  step("open_application_log");
  // Needs the retention days from the settings, which is why the log cannot be opened earlier in
  // the sequence.
  app_log::initialize((store.root() / app_log::kFileName).string(),
                      settings.value().app_log_retention_days);
  app_log::record(app_log::LogLevel::Info, app_log::LogSource::App, start_entry());

  step("service_upgrade_bootstrap");
  macos_upgrade::bootstrap(upgrade_app());
  step("apply_theme");
  if (const auto target = theme_target()) {
    target(appearance::startup_theme(settings.value().theme));
  }

  step("read_state");
  // This is still the mark of the previous run. It has to be read before the save below, which
  // overwrites it.
  auto state = store.state();
  if (!state.ok()) {
    return abort(state.error());
  }
  step("end_left_kernel");
  // A kernel outliving a killed run holds the ports the restore is about to start on.
  if (auto folder = runtime::runtime_directory(app_); folder.ok()) {
    (void)runtime::left_kernel::end_left_kernel(folder.value());
  }
  // So does a screening kernel of a killed run, and its folder holds every node's credentials.
  if (app_.app_data_dir.ok()) {
    openai_policy::remove_stale_benchmarks(app_.app_data_dir.value());
  }
  // The flag is false from set-up until cleanup writes true. Example: run 1 saves false and is
  // killed; run 2 reads false, gives the proxy back and saves false again; it exits cleanly and
  // writes true; run 3 reads true and skips this step.
  if (!state.value().clean_shutdown) {
    step("restore_system_proxy");
    if (hooks_.restore_system_proxy) {
      (void)hooks_.restore_system_proxy();  // a failure is left for the session to meet
    }
  }
  step("stop_helper_kernel");
  run_hook(hooks_.stop_helper_kernel);

  step("save_state");
  // Read again instead of reusing the copy from above: saving that one would undo anything the
  // steps in between wrote to the state.
  auto fresh = store.state();
  if (!fresh.ok()) {
    return abort(fresh.error());
  }
  models::PersistentAppState marked = std::move(fresh).value();
  // Saved before the menu, the monitors and the window start, so a crash in any of them is met by
  // a restore at the next start. If the save fails, set-up ends here.
  marked.clean_shutdown = false;
  marked.updated_at = base::Clock::system().now();
  if (auto saved = store.save_state(marked); !saved.ok()) {
    return abort(saved.error());
  }

  step("publish_proxy_controls");
  run_hook(hooks_.publish_proxy_controls);
  step("start_status_menu");
  // Without a status-menu worker, the tray stands in for it from the start.
  Status menu = fail(AppError::runtime("no status-menu worker"));
  // A failed start is logged and falls through to the tray, just as a missing worker does.
  if (hooks_.start_status_menu) {
    menu = hooks_.start_status_menu();
    if (!menu.ok()) {
      app_log::record(app_log::LogLevel::Warn, app_log::LogSource::App,
                      "原生状态菜单进程启动失败：" + menu.error().text());
    }
  }
  // The observe loop belongs to the status menu and is not started for the tray. A tray that
  // cannot be built ends set-up, because nothing further stands in for it; without a desktop,
  // set-up goes on with neither.
  if (menu.ok()) {
    observe_loop_ = start_observe_loop(menu_state_, status_menu_hooks());
  } else if (options_.desktop != nullptr) {
    step("build_tray");
    if (auto tray = build_tray(); !tray) {
      return abort(tray.error());
    }
  }
  step("start_crash_monitor");
  run_hook(hooks_.start_crash_monitor);
  step("start_traffic_monitor");
  run_hook(hooks_.start_traffic_monitor, settings.value().show_global_traffic);
  step("bootstrap_local_routing");
  run_hook(hooks_.bootstrap_local_routing);
  step("start_stability_loop");
  run_hook(hooks_.start_stability_loop);

  step("initial_window");
  if (startup::show_initial_window(settings.value(), options_.arguments)) {
    reveal_main_window();
  }
  step("start_quota_observer");
  run_hook(hooks_.start_quota_observer);
  step("schedule_update_checks");
  run_hook(hooks_.schedule_update_checks);

  step("start_log_prune_loop");
  // The wait comes first, so the first prune happens one interval after set-up. A stop request
  // ends the wait early and with it the loop, which keeps joining this thread short.
  log_prune_ = std::jthread([this](std::stop_token stop) {
    while (base::sleep_for(stop, base::scaled(kLogPruneInterval))) {
      if (resume_.exiting()) {
        return;
      }
      app_log::prune();
    }
  });
  return base::Unit{};
}

// Takes the application down once, on the main thread. Background work is told to stop first;
// then, in one session transition, the proxy is given back, the kernel stopped and the result
// saved. Failures do not stop the sequence: they only decide whether the run is marked as clean.
void AppContext::cleanup() {
  const bool changed = lifecycle::PROCESS_LIFECYCLE.begin_closing();
  // Several paths lead here: the status menu, the tray and a restart. begin_exit lets the first
  // one through, and a later call returns without repeating any step.
  if (!resume_.begin_exit()) {
    return;
  }
  step("stop_downloads");
  stop_downloads();
  step("cancel_session_restore");
  run_hook(hooks_.cancel_session_restore);
  step("stop_status_menu");
  run_hook(hooks_.stop_status_menu);
  // Sent only when this call changed the phase, and after the resume is cancelled and the menu
  // stopped.
  if (changed) {
    send_lifecycle(lifecycle::PROCESS_LIFECYCLE.current());
  }
  // Measured on the steady clock, so a change of the wall clock does not matter. The deadline
  // interrupts nothing: steps that overrun it still finish, but the run is then not recorded as
  // clean.
  const auto deadline = std::chrono::steady_clock::now() + base::scaled(kCleanupDeadline);
  step("reset_connection_feedback");
  run_hook(hooks_.reset_connection_feedback);
  app_log::record(app_log::LogLevel::Info, app_log::LogSource::App, kExitNotice);
  step("invalidate_node_test");
  run_hook(hooks_.invalidate_node_test);
  step("stop_stability_loop");
  run_hook(hooks_.stop_stability_loop);
  step("shutdown_local_routing");
  run_hook(hooks_.shutdown_local_routing);
  step("stop_traffic_monitor");
  run_hook(hooks_.stop_traffic_monitor);
  step("cancel_openai_task");
  run_hook(hooks_.cancel_openai_task);
  // Only asks the two loops to end. They are not joined here, so a loop in the middle of its work
  // does not hold up the exit steps.
  log_prune_.request_stop();
  observe_loop_.request_stop();
  step("settle_subscription_tasks");
  // Comes after stop_downloads has closed the task manager. The wait is limited; if tasks are
  // still running when it ends, the exit goes on and the result counts against a clean end.
  const bool settled = tasks_.wait_settled(base::scaled(kTaskSettleLimit));

  // The exit transition, under the session lock whatever the lifecycle says.
  const bool outcome = resume_.cleanup_transition([&] {
    step("restore_system_proxy");
    // The proxy is given back before the kernel stops; the other way round, the system would point
    // for a while at a port nobody serves. An empty hook counts as restored, and the kernel is
    // stopped even if this step failed.
    const bool restored = !hooks_.restore_system_proxy || hooks_.restore_system_proxy().ok();
    step("stop_kernel");
    const bool stopped = runtime_.stop(&app_).ok();
    // Opened directly and not through store(), which would fail if set-up ended before publishing
    // one. Returning false here or below leaves the mark on disk as it was, normally the false
    // from set-up, so the next start restores again.
    auto store = open_store();
    if (!store.ok()) {
      return false;
    }
    // A task still running could be writing a profile: not a clean end.
    bool clean = restored && stopped && settled && std::chrono::steady_clock::now() < deadline;
    step("save_state");
    auto state = store.value().state();
    if (!state.ok()) {
      return false;
    }
    models::PersistentAppState saved = std::move(state).value();
    saved.clean_shutdown = clean;
    saved.updated_at = base::Clock::system().now();
    // The state is saved with clean_shutdown false as well; the transition then still returns
    // false. Success needs both a clean run and a completed save.
    return store.value().save_state(saved).ok() && clean;
  });
  if (outcome) {
    app_log::record(app_log::LogLevel::Info, app_log::LogSource::App, kCleanupCompleted);
  } else if (std::chrono::steady_clock::now() >= deadline) {
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::App, kCleanupDeadlinePassed);
  } else {
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::App, kCleanupIncomplete);
  }
}

// Hands the exit to the main thread and never returns to the caller. It must not be called on the
// main thread itself, which would then sleep below while the posted clean-up waits for it.
void AppContext::request_restart() {
  (void)main_.post([this] {
    // Decided on the main thread, where every exit clean-up runs: a quit that began first wins,
    // and the process then just ends.
    if (!resume_.exiting()) {
      restart_requested_.store(true);
    }
    cleanup();
    main_.quit();
  });
  // The process ends (or becomes the new version) under this thread.
  for (;;) {
    // The length of the sleep has no meaning of its own; the loop only keeps this thread from
    // going on while the process ends.
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// Asks for the same restart as request_restart but returns at once, so the helper operation that
// triggered it can finish normally.
void AppContext::take_identity_when_marked() {
  // Root's processes are out of the user's reach anyway, and the helper serves them as they are.
  if (platform::process_integrity::carries_identity() || ::geteuid() == 0) {
    return;
  }
  auto self = platform::code_signature::running_executable();
  // If the running executable cannot be determined or is not marked, the process carries on as it
  // is; neither case is an error.
  if (!self || !platform::process_integrity::marked(*self)) {
    return;
  }
  (void)main_.post([this] {
    if (!resume_.exiting()) {
      restart_requested_.store(true);
    }
    cleanup();
    main_.quit();
  });
}

// Closing the tasks with a conflict error gives callers a reason they can show. cleanup relies on
// this coming before its limited wait for the tasks to settle.
void AppContext::stop_downloads() {
  tasks_.close(AppError::conflict(std::string(lifecycle::kChangedText)));
  updates_.close();
}

profile_service::SubscriptionEnvironment AppContext::subscription_environment(
    const user_rules::AppContext& context) {
  return profile_service::SubscriptionEnvironment{
      .context = context,
      .tasks = tasks_,
      .fetcher = subscription_task::fetcher_environment(runtime_, app_),
      .task_listener = task_listener(),
      .start_generation = [this](const base::Uuid& profile_id, bool auto_maintain) -> Status {
        // The caller needs to know only whether the generation started, so the value returned on
        // success is dropped and an error is passed on.
        auto started =
            openai_policy::start_generation(openai_environment(), profile_id, auto_maintain);
        if (!started) {
          return fail(std::move(started).error());
        }
        return {};
      }};
}

node_test::Environment AppContext::node_test_environment() {
  return node_test::Environment{
      .manager = node_tests_,
      .guard = &guard_,
      .open_store = [this] { return store(); },
      .runtime_status = [this] { return runtime_.status(&app_); },
      .policy_generation_running = [tasks = openai_tasks_]() -> Result<bool> {
        // Captures the task manager itself and reads a snapshot at the time of asking, so a node
        // test sees whether a policy generation is running at that moment.
        return tasks->snapshot().running;
      },
      .spawn = {},
  };
}

// The top of a chain of builders: the run uses generation_environment, which applies its result
// through revision_writer, which in turn makes its rules context with rules_context. A change to
// what a policy write needs usually belongs at the lower end.
openai_policy::Environment AppContext::openai_environment() {
  return openai_policy::Environment{
      .manager = openai_tasks_,
      .guard = guard_,
      .open_store = [this] { return store(); },
      .running_identity = [this] { return runtime_.running_identity(); },
      .run = openai_policy::screening_run(generation_environment()),
  };
}

openai_policy::GenerationEnvironment AppContext::generation_environment() {
  openai_policy::ScreeningServices screening{
      .app_data_dir = [this]() -> Result<std::filesystem::path> {
        // The folder was resolved when the context was built, and a failure is kept in app_. It
        // surfaces here as an I/O error when a screening needs the folder, not at start.
        if (!app_.app_data_dir.ok()) {
          return fail(AppError::io(app_.app_data_dir.error()));
        }
        return app_.app_data_dir.value();
      },
      .kernel_binary = [this] { return runtime::resolve_binary(&app_); },
      .validate =
          [](const std::filesystem::path& kernel, const std::filesystem::path& folder,
             const std::filesystem::path& file) {
            return runtime::validate_file_cancellable(kernel, folder, file, nullptr);
          },
      // Through the admission gate: never while the application closes or updates.
      .spawn = [](base::process::Command command) -> Result<base::process::Child> {
        auto child = runtime::spawn_core_command(std::move(command), lifecycle::Purpose::Runtime);
        if (!child) {
          return fail(AppError::runtime(child.error().text()));
        }
        return std::move(child).value();
      },
  };
  // revision_writer() is called when a revision is applied, not when the environment is built. A
  // screening can take a while, and the write then uses the hooks in force at its end.
  openai_policy::ApplyRevision apply = [this](openai_policy::OpenAiPolicyTaskManager& manager,
                                              const openai_policy::ApplyRequest& request) {
    return openai_policy::write_policy_revision(revision_writer(), manager, request);
  };
  return openai_policy::GenerationEnvironment{.open_store = [this] { return store(); },
                                              .screening = std::move(screening),
                                              .apply = std::move(apply),
                                              .probe = {},
                                              .clock = &base::Clock::system()};
}

openai_policy::RevisionWriter AppContext::revision_writer() {
  return openai_policy::RevisionWriter{
      .guard = guard_,
      .open_store = [this] { return store(); },
      .context = [this](const storage::AppStorage& opened) { return rules_context(opened); },
      .running_identity = [this] { return runtime_.running_identity(); },
      .selection = [this] { return selection_environment(); },
      .update_policy_status = policy_status_hook(),
  };
}

std::function<void()> AppContext::policy_status_hook() {
  // Passes on a way to open the store and not a store, so the hook can be made before set-up has
  // finished.
  return [this] { stability_->update_policy_status([this] { return store(); }); };
}

subscription_task::Task::Listener AppContext::task_listener() {
  return [this](const subscription_task::Snapshot& snapshot) {
    events_.emit(kSubscriptionTaskEvent, record::write_compact(snapshot));
  };
}

void AppContext::second_launch(const std::vector<std::string>& arguments) {
  // The autostart argument counts at any position. A launch that carries it leaves the running
  // window alone.
  for (const std::string& argument : arguments) {
    if (argument == kAutostartArgument) {
      return;
    }
  }
  if (reveal_main_window()) {
    // Event payloads are JSON text, so the quotes are part of the value: the page receives the
    // string overview. It is sent only if reveal_main_window reported success.
    events_.emit(kNavigateViewEvent, "\"overview\"");
  }
}

appearance::ThemeTarget AppContext::settings_theme_target() {
  // An empty target must be returned as empty, so that callers can test for it. Wrapping it in the
  // lambda would look usable and throw when the posted call runs.
  auto target = theme_target();
  if (!target) {
    return {};
  }
  return [this, target](appearance::NativeTheme theme) {
    (void)main_.post([target, theme] { target(theme); });
  };
}

appearance::ThemeTarget AppContext::theme_target() {
  if (options_.desktop == nullptr) {
    return {};
  }
  // Changes the window directly and so belongs on the main thread; run_setup uses it as it is,
  // other threads go through settings_theme_target. The trace records what the desktop reports
  // after the change, not what was asked for.
  return [this](appearance::NativeTheme theme) {
    options_.desktop->set_theme(theme);
    step(options_.desktop->prefers_dark() ? "window:prefers_dark=1" : "window:prefers_dark=0");
  };
}

void AppContext::open_main_window(const std::string& page_address) {
  Desktop* desktop = options_.desktop;
  if (desktop == nullptr) {
    return;
  }
  macos_window_recovery::WindowPort port{
      .visible = [desktop] { return desktop->has_main_window() && desktop->visible(); },
      .navigate = [desktop](const std::string& address) { return desktop->navigate(address); },
      .arm_check =
          [this](std::uint64_t attempt) {
            // A thread of its own: the wait must not hold a worker of the pool for 12 s.
            reload_checks_.emplace_back([this, attempt](std::stop_token stop) {
              if (base::sleep_for(stop, base::scaled(macos_window_recovery::kReloadCheckDelay))) {
                main_.post([this, attempt] { recovery_->failed(attempt); });
              }
            });
          },
      .ask_retry =
          [this, desktop](const std::string& message, const std::string& retry,
                          const std::string& close) {
            step("window:alert");
            // Returns only when the question has been answered, hence the trace steps before and
            // after it. dismiss_alert has to work while this call is still waiting.
            const bool retry_chosen = desktop->ask(message, retry, close);
            step("window:alert_answered");
            return retry_chosen;
          },
      .dismiss_alert =
          [this, desktop] {
            step("window:alert_dismissed");
            desktop->dismiss_alert();
          },
      .on_main_thread = [this] { return main_.on_loop(); },
      .post_main =
          [this](std::function<void()> work) {
            // Goes through a pool thread before posting, so a caller already on the main thread
            // gets its work run by the loop later instead of inside its own call. The work is lost
            // if the context is closing.
            spawn_borrowing(base::worker_pool(),
                            [this, work = std::move(work)] { main_.post(work); });
          },
      .log =
          [](bool error, std::string_view text) {
            app_log::record(error ? app_log::LogLevel::Error : app_log::LogLevel::Warn,
                            app_log::LogSource::App, std::string(text));
          },
      .translate = &i18n::text,  // texts the recovery passes are checked where it names them
  };
  // Must exist before the window is created: the web view's callbacks below use recovery_ without
  // testing it, and the first load may report at once.
  recovery_ =
      std::make_unique<macos_window_recovery::MainWindowRecovery>(std::move(port), page_address);
  desktop->create_main_window(
      page_address, WebviewEvents{
                        .terminated =
                            [this] {
                              step("window:content_process_terminated");
                              recovery_->terminated(macos_window_recovery::kMainWindowLabel);
                            },
                        .finished =
                            [this](const std::string& url) {
                              step("window:load_finished");
                              recovery_->loaded(macos_window_recovery::kMainWindowLabel, url);
                            },
                        .focused =
                            [this] {
                              step("window:focused");
                              // Runs on every focus of the window, so resume_after_approval is
                              // also called when no approval is pending.
                              macos_upgrade::resume_after_approval(upgrade_app());
                            },
                    });
}

// Brings the main window to the front. True also covers a context without a desktop, where the
// show_window hook is all there is to do; false means that a desktop exists but its main window
// does not, and callers then send no navigation event.
bool AppContext::reveal_main_window() {
  run_hook(options_.show_window);
  Desktop* desktop = options_.desktop;
  if (desktop == nullptr) {
    return true;
  }
  if (!desktop->has_main_window()) {
    return false;
  }
  // Each may fail on its own; presenting the window also brings the application to the front.
  (void)desktop->show();
  (void)desktop->unminimize();
  (void)desktop->focus();
  // Empty until open_main_window has run. Showing the window is the occasion for the recovery to
  // take up what it put off.
  if (recovery_) {
    recovery_->resume();
  }
  return true;
}

traffic_monitor::App AppContext::traffic_app() {
  // Each sample goes to the main thread: to the status menu once its supervision has started,
  // else to the tray.
  auto update_tray = [this](const traffic_monitor::GlobalTrafficSnapshot& snapshot) {
    (void)main_.post([this, snapshot] {
      // A sample that the exit or a switch of the display overtook shows nothing.
      if (traffic_.stopped() || traffic_.enabled() != snapshot.enabled) {
        return;
      }
      // True means that the status menu took the sample. Otherwise it goes to the tray, so one
      // sample is not shown in both places.
      if (menu_.set_traffic(macos_menu_panel::Traffic{
              .enabled = snapshot.enabled,
              .upload = snapshot.upload_bytes_per_second,
              .download = snapshot.download_bytes_per_second,
          })) {
        return;
      }
      update_legacy_tray(snapshot);
    });
  };
  return traffic_monitor::App{
      .emit = [this](std::string_view event,
                     std::string_view payload) { events_.emit(event, payload); },
      .update_tray_if_changed =
          [update_tray](const traffic_monitor::GlobalTrafficSnapshot& snapshot,
                        std::string& last_key) {
            // last_key belongs to the caller and carries what was shown last from one sample to
            // the next, which lets an unchanged title be skipped.
            traffic_monitor::update_tray_if_changed(snapshot, last_key, update_tray);
          },
      .update_tray = update_tray,
  };
}

void AppContext::update_legacy_tray(const traffic_monitor::GlobalTrafficSnapshot& snapshot) {
  // Reached when neither the menu nor a tray is there to show the sample, for instance before
  // set-up has built one. It goes to stderr and the sample is dropped.
  if (!tray_built_ || options_.desktop == nullptr) {
    std::fputs("global traffic tray icon not found\n", stderr);
    return;
  }
  step(snapshot.enabled ? "tray:traffic=" + traffic_monitor::macos_title::display_key(
                                                snapshot.upload_bytes_per_second,
                                                snapshot.download_bytes_per_second)
                        : std::string("tray:traffic=off"));
  (void)options_.desktop->show_tray_traffic(shell::TrayTraffic{
      .enabled = snapshot.enabled,
      .upload = snapshot.upload_bytes_per_second,
      .download = snapshot.download_bytes_per_second,
  });
}

// The actions behind the status menu, built once for the event callback and again for the observe
// loop. All state is reached through this, so both sets act on the same context.
StatusMenuHooks AppContext::status_menu_hooks() {
  return StatusMenuHooks{
      .exiting = [this] { return resume_.exiting(); },
      .observe = [this] { (void)proxy_control::observe(proxy_environment()); },
      .spawn =
          [this](std::function<void()> work) {
            spawn_borrowing(base::worker_pool(), std::move(work));
          },
      .post_main = [this](std::function<void()> work) { main_.post(std::move(work)); },
      .reveal = [this] { return reveal_main_window(); },
      .emit = [this](std::string_view event,
                     std::string_view payload) { events_.emit(event, payload); },
      .quit =
          [this] {
            // Clean-up comes before the loop is told to quit, so it runs in full while the main
            // loop is still there. The tray's quit item keeps the same order.
            cleanup();
            main_.quit();
          },
      .proxy_action =
          [this](const MenuCommand& command) {
            namespace menu = proxy_control::menu;
            // menu_process_ is created later in the constructor than this hook, so it is
            // dereferenced here, when a command arrives, and not captured earlier.
            const menu::ActionTarget target{
                .service = proxy_control_,
                .menu = *menu_process_,
                .execute =
                    [this](const proxy_control::Request& request) {
                      return execute_proxy_request(request);
                    },
                .apply_route = [this](const proxy_control::RouteIntent& intent)
                    -> base::Result<base::Unit, AppErrorDto> {
                  auto applied = apply_domain_route(intent);
                  if (!applied) {
                    return base::fail(std::move(applied).error());
                  }
                  return base::Unit{};
                },
            };
            menu::run_menu_command(target, command);
          },
  };
}

Status AppContext::start_status_menu() {
  // The title starts without traffic if the store or the settings cannot be read; that alone is no
  // reason to fail the menu.
  bool show_traffic = false;
  if (auto opened = store(); opened.ok()) {
    if (auto settings = opened.value().settings(); settings.ok()) {
      show_traffic = settings.value().show_global_traffic;
    }
  }
  auto started = menu_.start(show_traffic, [this](const macos_menu_panel::Event& event) {
    menu_callback_(menu_event(event));
  });
  if (!started) {
    return fail(AppError::io(started.error()));
  }
  // The controls held so far carry serial 0, which the worker never takes: one observation
  // publishes the first ones.
  spawn_borrowing(base::blocking_pool(),
                  [this] { (void)proxy_control::observe(proxy_environment()); });
  return {};
}

// Builds the fallback for the status menu, from run_setup or after the worker has been given up.
// It uses the desktop without a test, so callers check for one first, and they run it on the main
// thread.
Status AppContext::build_tray() {
  std::array<std::string, 3> labels;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Labels and ids are matched by position: entry 0 is the text for show, 1 for stop and 2 for
    // quit. Reordering kTrayItemSources without the id list below would put the wrong text on an
    // action. The texts are taken in the language active now, so the language has to be set first.
    labels[i] = i18n::text(language_commands::kTrayItemSources[i]);
  }
  auto show = [this] {
    if (reveal_main_window()) {
      events_.emit(kNavigateViewEvent, "\"overview\"");
    }
  };
  TrayHandlers handlers{
      .activate = show,
      .selected =
          [this, show](std::string_view id) {
            if (id == "show") {
              show();
            } else if (id == "stop") {
              // The page learns the outcome from its events and status reads.
              spawn_borrowing(base::worker_pool(), [this] {
                session::SessionContext context = session_context();
                (void)session::stop_runtime_by_user(context);
              });
            } else if (id == "quit") {
              cleanup();
              main_.quit();
            }
          },
  };
  auto built = options_.desktop->build_tray({"show", "stop", "quit"}, labels, std::move(handlers));
  if (!built) {
    return built;
  }
  // Set only after a successful build. The give-up handler reads it to avoid a second tray, and
  // update_legacy_tray to know that there is one to draw on.
  tray_built_ = true;
  return {};
}

}  // namespace quorvine::shell
