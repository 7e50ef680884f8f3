#pragma once
// The application's context: the long-lived objects every command and callback shares, created
// in one order, the command table wired to the owners that stand, and the set-up and exit
// clean-up that run on the main thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/build_version.hpp"
#include "base/sync.hpp"
#include "base/threads.hpp"
#include "checks/diagnostics.hpp"
#include "checks/network_safety.hpp"
#include "config_tx/transaction.hpp"
#include "feedback/connection_feedback.hpp"
#include "guard/mutation_guard.hpp"
#include "guard/subscription_task.hpp"
#include "kernel/effective.hpp"
#include "kernel_app/runtime.hpp"
#include "kernel_app/runtime_app.hpp"
#include "lifecycle/lifecycle.hpp"
#include "menubar/macos_menu_panel_process.hpp"
#include "menubar/traffic_monitor.hpp"
#include "openai/openai_policy.hpp"
#include "openai/openai_screening.hpp"
#include "openai/openai_stability.hpp"
#include "programs/program_proxy.hpp"
#include "proxy_control/observe.hpp"
#include "proxy_control/proxy_control.hpp"
#include "routing_app/ingress.hpp"
#include "routing_app/local_routing_manager.hpp"
#include "routing_app/route_status.hpp"
#include "selection/node_selection.hpp"
#include "selection/node_test.hpp"
#include "session/neighbours.hpp"
#include "session/session.hpp"
#include "session/session_resume.hpp"
#include "shell/appearance.hpp"
#include "shell/commands.hpp"
#include "shell/desktop.hpp"
#include "shell/events.hpp"
#include "shell/macos_upgrade.hpp"
#include "shell/macos_window_recovery.hpp"
#include "shell/main_loop.hpp"
#include "shell/settings_commands.hpp"
#include "shell/startup.hpp"
#include "shell/status_menu_callback.hpp"
#include "shell/tun_commands.hpp"
#include "shell/tun_helper.hpp"
#include "store/storage.hpp"
#include "subscriptions/subscription_commands.hpp"
#include "subscriptions/subscription_quota.hpp"
#include "system_proxy/app.hpp"
#include "update/app_update.hpp"
#include "update/install.hpp"

namespace quorvine::shell {

inline constexpr std::string_view kProductName = "Quorvine";
inline constexpr std::string_view kTargetOs = "macos";
inline constexpr std::string_view kTargetArch = "x86_64";
inline constexpr std::string_view kAutostartArgument = "--autostart";
inline constexpr std::chrono::seconds kCleanupDeadline{30};
// How long the exit waits for the cancelled subscription tasks to end; they notice at once.
inline constexpr std::chrono::seconds kTaskSettleLimit{1};
inline constexpr std::chrono::seconds kLogPruneInterval{60};

inline constexpr std::string_view kExitNotice =
    "应用退出：清理本次代理接管，保留最后的运行意图与网络模式";
inline constexpr std::string_view kCleanupCompleted = "lifecycle cleanup=completed";
inline constexpr std::string_view kCleanupDeadlinePassed =
    "lifecycle cleanup=deadline; recovery journal retained";
inline constexpr std::string_view kCleanupIncomplete =
    "lifecycle cleanup=incomplete; recovery journal retained";

// The reply of `app_info`.
struct AppInfo {
  std::string product_name{kProductName};
  std::string version{base::build_version()};
  std::string target_os{kTargetOs};
  std::string target_arch{kTargetArch};
};

inline auto record_table(record::Tag<AppInfo>) {
  return record::table<AppInfo>("AppInfo", record::required("productName", &AppInfo::product_name),
                                record::required("version", &AppInfo::version),
                                record::required("targetOs", &AppInfo::target_os),
                                record::required("targetArch", &AppInfo::target_arch));
}

// "Quorvine 0.7.54 已启动（macos / x86_64）".
std::string start_entry();

// Work of subsystems that set-up and clean-up call. An empty hook is a step whose owner is not
// part of this build yet: it is skipped, and the step list still shows where it goes.
struct Hooks {
  std::function<Status()> restore_system_proxy;     // set-up 8 (after an unclean exit), clean-up
  std::function<void()> stop_helper_kernel;         // set-up 9
  std::function<void()> publish_proxy_controls;     // set-up 11
  std::function<Status()> start_status_menu;        // set-up 12
  std::function<void()> start_crash_monitor;        // set-up 13
  std::function<void(bool)> start_traffic_monitor;  // set-up 14, with `showGlobalTraffic`
  std::function<void()> bootstrap_local_routing;    // set-up 15
  std::function<void()> start_stability_loop;       // set-up 16
  std::function<void()> start_quota_observer;       // set-up 18
  std::function<void()> schedule_update_checks;     // set-up 19
  std::function<void()> cancel_session_restore;     // clean-up 3
  std::function<void()> stop_status_menu;           // clean-up 4
  std::function<void()> reset_connection_feedback;  // clean-up 6
  std::function<void()> invalidate_node_test;       // clean-up 8
  std::function<void()> stop_stability_loop;        // clean-up 9
  std::function<void()> shutdown_local_routing;     // clean-up 10
  std::function<void()> stop_traffic_monitor;       // clean-up 11
  std::function<void()> cancel_openai_task;         // clean-up 12
};

struct ContextOptions {
  std::vector<std::string> arguments;  // the process's arguments, program name excluded
  // Where the application-data store is; none: the per-user folder.
  std::optional<std::filesystem::path> data_root;
  // Called when the page should be shown (set-up's initial window, a second launch).
  std::function<void()> show_window;
  // The desktop with the main window and the tray; none: headless.
  Desktop* desktop = nullptr;
  // The executable started as the status-menu worker (empty: this one); none: no worker, and
  // the tray stands in for the status menu from the start.
  std::optional<std::filesystem::path> status_menu_worker;
  // Each set-up and clean-up step's name is appended here as it runs; empty: no trace.
  std::filesystem::path step_trace;
  // Where the network checks and the diagnostics' HTTP stage go and whom they trust; tests point
  // them at loopback servers with a throw-away CA.
  network_safety::Reach safety_reach;
  diagnostics::Endpoint diagnostics_endpoint;
};

class AppContext {
 public:
  explicit AppContext(ContextOptions options);
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Runs set-up on the calling thread (the main thread); the failure is the text for standard
  // error.
  base::Result<base::Unit, std::string> setup();
  // The one orderly shutdown; a second call returns after marking the lifecycle closed.
  void cleanup();
  // Cancels every subscription download and refuses new ones, and ends a running update check or
  // download; safe from any thread, so that a quit signal stops the downloads before the main
  // thread gets to the clean-up.
  void stop_downloads();
  // Ends the event loop as for an ordinary exit, after which the entry starts the executable at
  // the same path again; called from a worker, whose thread never continues. When a quit began
  // the exit first, the process just ends.
  [[noreturn]] void request_restart();
  bool restart_requested() const { return restart_requested_.load(); }
  // The helper serves only processes started from the executable launchd marked: once a
  // registration gave this executable the mark, a process that started before it starts again
  // to carry it (after the reply on its way, through the ordinary exit). Returns at once.
  void take_identity_when_marked();
  // A second launch with its arguments.
  void second_launch(const std::vector<std::string>& arguments);
  // Creates the hidden main window showing `page_address`, with its page recovery; desktop only.
  void open_main_window(const std::string& page_address);
  // Shows, un-minimises and focuses the main window and resumes its page recovery; true when it
  // exists (headless: the page the user opened, which always counts as there).
  bool reveal_main_window();
  macos_window_recovery::MainWindowRecovery* window_recovery() { return recovery_.get(); }
  // What the status-menu callback and the observe loop borrow of the application.
  StatusMenuHooks status_menu_hooks();
  // The callback the status-menu worker's relay calls with each event.
  StatusMenuCallback& status_menu_callback() { return menu_callback_; }
  // Whether set-up built the tray fallback.
  bool has_tray() const { return tray_built_; }
  traffic_monitor::GlobalTrafficMonitor& traffic() { return traffic_; }

  MainLoop& main() { return main_; }
  EventBus& events() { return events_; }
  const CommandTable& commands() const { return commands_; }
  CommandTable& commands() { return commands_; }
  Hooks& hooks() { return hooks_; }
  runtime::MihomoRuntime& runtime() { return runtime_; }
  subscription_task::TaskManager& tasks() { return tasks_; }
  // What a subscription task is started with: each change goes to the page as `subscription-task`.
  subscription_task::Task::Listener task_listener();
  const runtime::AppHandle& app_handle() const { return app_; }
  // What the system-proxy code needs of the application.
  system_proxy::App system_proxy_app() const;
  session_resume::SessionResumeManager& session_resume() { return resume_; }
  // What the kernel session borrows of the application.
  session::SessionContext session_context();
  proxy_control::Service& proxy_control() { return proxy_control_; }
  // One action of the network mode controller, run on the calling thread to its end.
  base::Result<proxy_control::Snapshot, AppErrorDto> execute_proxy_request(
      const proxy_control::Request& request);
  // What a reading of the network state borrows of the application.
  proxy_control::Environment proxy_environment();
  // One domain-route apply through the network controller, run on the calling thread to its end.
  base::Result<domain_routing::Snapshot, AppErrorDto> apply_domain_route(
      const proxy_control::RouteIntent& intent);
  // What the domain routing's status reads borrow of the application.
  domain_routing::ingress::Sources route_sources();
  // What `update_settings` borrows of the application.
  settings_commands::Environment settings_environment();
  // The store set-up opened; the commands that need it refuse before set-up.
  Result<storage::AppStorage> store() const;
  // What the service hand-over around an upgrade borrows of the application.
  macos_upgrade::App upgrade_app();
  // The retired relay's exit clean-up: run by the exit clean-up and before an update install,
  // whose stop step fails with its error.
  Status shutdown_local_routing();

 private:
  void wire_commands();
  base::Result<base::Unit, std::string> run_setup();
  // Moves a legacy login entry to the login item on the blocking pool, when the setting asks.
  void start_login_migration();
  // What the traffic monitor borrows of the application.
  traffic_monitor::App traffic_app();
  // Draws a sample on the tray when no status-menu worker carries it; main thread.
  void update_legacy_tray(const traffic_monitor::GlobalTrafficSnapshot& snapshot);
  Status build_tray();
  // Starts the status-menu worker with the stored traffic display, and has the controller publish
  // its first controls to it.
  Status start_status_menu();
  appearance::ThemeTarget theme_target();
  // The same, posted to the main thread (for commands whose body runs elsewhere).
  appearance::ThemeTarget settings_theme_target();
  void step(std::string_view name);
  user_rules::AppContext rules_context(const storage::AppStorage& storage);
  // What an import or a refresh borrows; `context` must outlive it.
  profile_service::SubscriptionEnvironment subscription_environment(
      const user_rules::AppContext& context);
  // What an OpenAI policy generation start borrows.
  openai_policy::Environment openai_environment();
  openai_policy::GenerationEnvironment generation_environment();
  // What node test rounds borrow.
  node_test::Environment node_test_environment();
  // What node choices and the proxy list borrow.
  node_selection::Environment selection_environment();
  // What the OpenAI policy's revision apply borrows.
  openai_policy::RevisionWriter revision_writer();
  // Tells the stability loop that the active policy changed.
  std::function<void()> policy_status_hook();
  Result<storage::AppStorage> open_store() const;
  // What the helper commands and the TUN preflight borrow.
  tun_commands::Environment tun_environment();

  ContextOptions options_;
  runtime::AppHandle app_;
  // Managed objects, in the order the shell registers them; those kept elsewhere are marked.
  //  2 MainWindowRecovery: recovery_, below, made with the main window.
  runtime::MihomoRuntime runtime_;        // 3
  proxy_control::Service proxy_control_;  // 4
  // 5; shared with the kernel supervisor and the sessions. Closed first as the context ends: its
  // probes borrow the store, the guard and the event bus.
  std::shared_ptr<connection_feedback::ConnectionFeedback> feedback_;
  session_resume::SessionResumeManager resume_;  // 6
  // The privileged helper's client; set in the constructor.
  std::shared_ptr<session::TunHelperClient> tun_helper_;
  // The supervisor's helper-opened device as the system-proxy code reaches it.
  mutable tun_helper::DeviceRuntime device_runtime_{runtime_};
  // The domain routing's slow status reads, one in flight each, shared by every caller.
  std::shared_ptr<domain_routing::ingress::ReadFlights> route_flights_ =
      std::make_shared<domain_routing::ingress::ReadFlights>();
  // The controller's reader of the domain routing status; set in the constructor.
  std::shared_ptr<proxy_control::DomainRouting> domain_routing_;
  // The observations' reads of the kernel and the helper, run beside them; set in the
  // constructor.
  std::shared_ptr<proxy_control::SlowReads> slow_reads_;
  // 1; the status-menu worker's supervisor, and the same as the controller and the status-menu
  // proxy actions reach it.
  macos_menu_panel::process::MenuProcess menu_;
  std::shared_ptr<proxy_control::menu::MenuProcess> menu_process_;
  std::shared_ptr<proxy_control::StatusMenuControls> status_menu_;
  program_proxy::ProgramProxyManager programs_;  // 8
  app_update::AppUpdateManager updates_;         // 7
  // 9; 10 StabilityManager: last, below.
  std::unique_ptr<local_routing::LocalRoutingManager> local_routing_;
  profile_service::SubscriptionImportGuard import_guard_;  // 11
  subscription_task::TaskManager tasks_;                   // 12
  // 13; shared with the round's worker, which may outlive a command.
  std::shared_ptr<node_test::NodeTestManager> node_tests_ =
      std::make_shared<node_test::NodeTestManager>();
  // 14; shared with the screening run it starts, which may outlive a command.
  std::shared_ptr<openai_policy::OpenAiPolicyTaskManager> openai_tasks_ =
      std::make_shared<openai_policy::OpenAiPolicyTaskManager>();
  // 15 GlobalTrafficMonitor: below, after the main loop and the event bus it publishes through.
  user_rules::ConfigurationMutationGuard guard_;  // 16

  std::shared_ptr<node_selection::ListCache> list_cache_ =
      std::make_shared<node_selection::ListCache>();
  effective::Steps build_steps_;
  Hooks hooks_;
  MainLoop main_;
  EventBus events_;
  CommandTable commands_;
  mutable std::mutex storage_mutex_;
  std::optional<storage::AppStorage> storage_;  // under storage_mutex_
  std::unique_ptr<macos_window_recovery::MainWindowRecovery> recovery_;
  std::vector<std::jthread> reload_checks_;  // main thread only; one per reload
  bool tray_built_ = false;                  // main thread only
  StatusMenuState menu_state_;
  StatusMenuCallback menu_callback_;
  std::jthread observe_loop_;
  std::jthread log_prune_;
  // What the update commands and the scheduled checks share; the check loop, stopped first.
  std::shared_ptr<const app_update::UpdateEnvironment> update_environment_;
  // What the install borrows of the application; its task borrows it until the command ends.
  app_update::InstallApp install_app_;
  std::atomic<bool> restart_requested_{false};
  std::jthread update_schedule_;
  traffic_monitor::GlobalTrafficMonitor traffic_;  // 15
  // Whether set-up ended well, for the start-up hand-over's task that waits for it.
  base::Promise<bool> setup_done_;
  base::Future<bool> setup_finished_ = setup_done_.future();
  // Last, so that they end before anything they borrow.
  std::jthread session_restore_;  // started once, by the start-up hand-over's task
  std::jthread crash_monitor_;
  std::jthread quota_observer_;
  // 10; its loop borrows the store, the guard and the kernel supervisor.
  std::unique_ptr<openai_stability::StabilityManager> stability_ =
      std::make_unique<openai_stability::StabilityManager>();
  // Work on the pools that borrows the context (follow-up observations, the status menu's and
  // the tray's actions): it waits for all of it as it ends, and refuses more from then on
  // (false).
  bool spawn_borrowing(base::ThreadPool& pool, std::function<void()> work);
  std::mutex follow_ups_mutex_;
  std::vector<base::Future<base::Unit>> follow_ups_;  // under follow_ups_mutex_
  bool follow_ups_closed_ = false;                    // under follow_ups_mutex_
};

}  // namespace quorvine::shell
