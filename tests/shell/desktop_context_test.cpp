// The application's context on a recording desktop: the tray fallback and its handlers, the
// reveal of the main window, the theme and the relabelling after a language change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "config_tx/language_commands.hpp"
#include "menubar/macos_menu_panel_menu.hpp"
#include "menubar/macos_menu_panel_worker.hpp"
#include "shell/app_context.hpp"
#include "store/i18n.hpp"
#include "support/children.hpp"
#include "support/closed_release_hosts.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::shell {
namespace {

using namespace std::chrono_literals;

class RecordingDesktop final : public Desktop {
 public:
  void attach(MainLoop&) override {}
  void set_default_icon(std::string_view) override {}
  void run(MainLoop& main) override { main.run(); }
  void create_main_window(const std::string& address, WebviewEvents) override {
    record("create " + address);
    window = true;
  }
  bool has_main_window() const override { return window; }
  bool show() override { return record("show"); }
  bool unminimize() override { return record("unminimize"); }
  bool focus() override { return record("focus"); }
  bool visible() const override { return window; }
  bool navigate(const std::string& address) override { return record("navigate " + address); }
  bool ask(const std::string&, const std::string&, const std::string&) override { return false; }
  void dismiss_alert() override { record("dismiss"); }
  void set_theme(appearance::NativeTheme theme) override {
    dark = theme == appearance::NativeTheme::Dark;
    record(dark ? "theme dark" : "theme light or system");
  }
  bool prefers_dark() const override { return dark; }
  Status build_tray(const std::array<std::string, 3>& ids, const std::array<std::string, 3>& labels,
                    TrayHandlers handlers) override {
    record("tray " + ids[0] + "," + ids[1] + "," + ids[2]);
    tray_labels = labels;
    tray = std::move(handlers);
    return {};
  }
  Status relabel_tray(const std::array<std::string, 3>& labels) override {
    record("relabel");
    tray_labels = labels;
    return {};
  }
  Status show_tray_traffic(const TrayTraffic& traffic) override {
    const std::lock_guard lock(mutex);
    tray_traffic.push_back(traffic);
    return {};
  }
  std::vector<TrayTraffic> traffic_shown() {
    const std::lock_guard lock(mutex);
    return tray_traffic;
  }

  std::vector<std::string> take() {
    const std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  bool window = false;
  bool dark = false;
  std::array<std::string, 3> tray_labels;
  TrayHandlers tray;

 private:
  bool record(std::string call) {
    const std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<TrayTraffic> tray_traffic;
};

class DesktopContext : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextOptions options;
    options.data_root = data_.path();
    options.desktop = &desktop_;
    options.status_menu_worker = status_menu_worker();
    context_ = std::make_unique<AppContext>(std::move(options));
    events_ = context_->events().subscribe();
    main_thread_ = std::thread([this] { context_->main().run(); });
  }
  void TearDown() override {
    context_->main().quit();
    main_thread_.join();
    context_.reset();
    // The exit clean-up closes the one process-wide lifecycle; the next test starts open.
    lifecycle::PROCESS_LIFECYCLE.reset_for_test();
  }

  // Runs `work` on the context's main thread and waits for it.
  template <typename F>
  auto on_main(F work) {
    return *context_->main().call(std::move(work));
  }

  bool saw_event(std::string_view part) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    std::stop_source never;
    while (std::chrono::steady_clock::now() < give_up) {
      auto next = events_->next(never.get_token(), 100ms);
      if (next && next->find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  virtual std::optional<std::filesystem::path> status_menu_worker() { return std::nullopt; }

  const test::ScopedEnvironment release_hosts_{test::kReleaseHostsVariable,
                                               test::kClosedReleaseHosts};
  test::TempDir data_;
  RecordingDesktop desktop_;
  std::unique_ptr<AppContext> context_;
  std::shared_ptr<EventBus::Subscription> events_;
  std::thread main_thread_;
};

TEST_F(DesktopContext, WithoutAStatusMenuTheTrayStandsInAndItsItemsWork) {
  ASSERT_TRUE(on_main([this] {
    context_->open_main_window("http://127.0.0.1:4711/#secret");
    return context_->setup().ok();
  }));
  const auto calls = desktop_.take();
  // Created hidden before set-up, the theme applied, the tray built, then the window revealed.
  const std::vector<std::string> expected = {"create http://127.0.0.1:4711/#secret",
                                             "theme light or system",
                                             "tray show,stop,quit",
                                             "show",
                                             "unminimize",
                                             "focus"};
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(context_->has_tray());
  EXPECT_EQ(desktop_.tray_labels[1], i18n::text("停止 Mihomo"));

  // The icon's own click reveals the window and turns the page to the overview.
  on_main([this] {
    desktop_.tray.activate();
    return true;
  });
  EXPECT_EQ(desktop_.take(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(saw_event(R"({"event":"navigate-view","payload":"overview"})"));

  // A language change relabels the tray.
  const Reply locale = context_->commands().dispatch("set_app_locale", R"({"preference":"fr"})");
  ASSERT_EQ(locale.kind, Reply::Kind::Ok) << locale.body;
  EXPECT_EQ(desktop_.take(), std::vector<std::string>{"relabel"});
  EXPECT_EQ(desktop_.tray_labels[2], i18n::text("退出"));

  // The theme command reaches the desktop.
  const Reply theme = context_->commands().dispatch("set_app_theme", R"({"theme":"purple"})");
  ASSERT_EQ(theme.kind, Reply::Kind::Ok) << theme.body;
  EXPECT_TRUE(desktop_.dark);

  // Stop with no kernel running: the stop runs and reports through its own event.
  on_main([this] {
    desktop_.tray.selected("stop");
    return true;
  });
  EXPECT_TRUE(saw_event("proxy-stop-finished"));

  // Quit runs the exit clean-up and ends the main loop.
  on_main([this] {
    desktop_.tray.selected("quit");
    return true;
  });
  main_thread_.join();
  main_thread_ = std::thread([] {});
  std::ifstream state(data_.path() / "state.json");
  std::stringstream text;
  text << state.rdbuf();
  EXPECT_NE(text.str().find("\"cleanShutdown\": true"), std::string::npos) << text.str();
}

TEST_F(DesktopContext, AWorkingStatusMenuMeansNoTray) {
  context_->hooks().start_status_menu = [] { return Status{}; };
  ASSERT_TRUE(on_main([this] {
    context_->open_main_window("http://127.0.0.1:4711/#secret");
    return context_->setup().ok();
  }));
  EXPECT_FALSE(context_->has_tray());
  for (const std::string& call : desktop_.take()) {
    EXPECT_EQ(call.rfind("tray", 0), std::string::npos);
  }
  const Reply locale = context_->commands().dispatch("set_app_locale", R"({"preference":"de"})");
  ASSERT_EQ(locale.kind, Reply::Kind::Ok) << locale.body;
  EXPECT_TRUE(desktop_.take().empty());  // no tray to relabel

  // The worker's events reach the window and the controller through the context's callback.
  MenuEvent route;
  route.kind = MenuEvent::Kind::Command;
  route.command.action = proxy_control::menu::OpenRoute{};
  context_->status_menu_callback()(route);
  EXPECT_TRUE(saw_event(R"({"event":"navigate-view","payload":"routing"})"));
  EXPECT_EQ(desktop_.take(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  MenuEvent start = route;
  start.command.action = proxy_control::menu::Start{};
  start.command.action_serial = context_->proxy_control().current().action_serial;
  context_->status_menu_callback()(start);
  // Without an active profile the controller begins the start and reports its failure.
  EXPECT_TRUE(saw_event("proxy-control-state"));
  on_main([this] {
    context_->cleanup();
    return true;
  });
}

TEST_F(DesktopContext, TheProxyActionTakesEachFormOfItsRequest) {
  ASSERT_TRUE(on_main([this] { return context_->setup().ok(); }));
  struct Case {
    const char* args;
    Reply::Kind kind;
    std::string mentions;
  };
  const Case cases[] = {
      {R"({"request":["refresh"]})", Reply::Kind::Ok, R"("network")"},
      {R"({"request":{"action":"refresh"}})", Reply::Kind::Ok, R"("network")"},
      {R"({"request":["switch"]})", Reply::Kind::BadArguments, "missing field `mode`"},
      {R"({"request":"refresh"})", Reply::Kind::BadArguments, "an object or an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Reply reply = context_->commands().dispatch("proxy_control_action", c.args);
    EXPECT_EQ(reply.kind, c.kind) << reply.body;
    EXPECT_NE(reply.body.find(c.mentions), std::string::npos) << reply.body;
  }
  on_main([this] {
    context_->cleanup();
    return true;
  });
}

TEST_F(DesktopContext, TheRoutingCommandsAndTheStatusMenuRouteToggleSwitchRouting) {
  ASSERT_TRUE(on_main([this] { return context_->setup().ok(); }));
  const Reply saved = context_->commands().dispatch(
      "save_domain_route",
      R"({"policy":{"target":"","tools":["gemini"],"customDomains":["a.example"]},"expectedRevision":0})");
  ASSERT_EQ(saved.kind, Reply::Kind::Ok) << saved.body;
  EXPECT_NE(saved.body.find(R"("revision":1)"), std::string::npos) << saved.body;

  // The menu's toggle, built for the current controls: no profile, so switching off only stores.
  namespace menu = proxy_control::menu;
  const MenuCommand toggle{
      .action =
          menu::Route{{.enabled = false, .revision = 1, .profile = {}, .profile_revision = {}}},
      .action_serial = context_->proxy_control().current().action_serial,
      .id = base::Uuid::v4()};
  context_->status_menu_hooks().proxy_action(toggle);
  EXPECT_TRUE(saw_event("proxy-control-state"));
  const Reply status = context_->commands().dispatch("domain_route_status", "{}");
  ASSERT_EQ(status.kind, Reply::Kind::Ok) << status.body;
  EXPECT_NE(status.body.find(R"("revision":2)"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("verification":"off")"), std::string::npos) << status.body;

  // Switching on without a profile is the controller's refusal, with the phase it reached.
  const Reply refused = context_->commands().dispatch(
      "apply_domain_route",
      R"({"enabled":true,"expectedRevision":2,"profileId":null,"profileRevision":null,"confirmed":true})");
  EXPECT_EQ(refused.kind, Reply::Kind::Failed);
  EXPECT_NE(refused.body.find("domain_route/prepare"), std::string::npos) << refused.body;
  on_main([this] {
    context_->cleanup();
    return true;
  });
}

TEST(RestartRequest, AQuitThatBeganFirstIsNotTurnedIntoARestart) {
  for (const bool quit_first : {false, true}) {
    SCOPED_TRACE(quit_first ? "a quit queued before the restart" : "the restart alone");
    const test::TempDir data;
    ContextOptions options;
    options.data_root = data.path();
    options.step_trace = data.path() / "steps";
    AppContext context(std::move(options));
    // The test is the main thread: it counts what was posted and runs it when all is queued.
    std::atomic<int> posted{0};
    context.main().drive_externally([&posted] { ++posted; });
    if (quit_first) {
      (void)context.main().post([&context] {
        context.cleanup();
        context.main().quit();
      });
    }
    // The install's worker never comes back from the request.
    std::thread([&context] { context.request_restart(); }).detach();
    const int queued = quit_first ? 2 : 1;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (posted.load() < queued && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(posted.load(), queued);
    while (context.main().drain()) {
    }
    EXPECT_EQ(context.restart_requested(), !quit_first);
    // The exit clean-up ran once either way.
    std::ifstream trace(data.path() / "steps");
    std::stringstream steps;
    steps << trace.rdbuf();
    const std::string text = steps.str();
    std::size_t runs = 0;
    for (std::size_t at = 0; (at = text.find("stop_downloads", at)) != std::string::npos; ++at) {
      ++runs;
    }
    EXPECT_EQ(runs, 1U) << text;
    lifecycle::PROCESS_LIFECYCLE.reset_for_test();
  }
}

}  // namespace
}  // namespace quorvine::shell

namespace quorvine::shell {
namespace {

// The real status-menu worker (this build's application in worker mode, headless), driven by
// scripted clicks through its test control pipe.
class StatusMenuWorkerContext : public DesktopContext {
 protected:
  std::optional<std::filesystem::path> status_menu_worker() override {
    ::mkfifo(control_.c_str(), 0600);
    return std::filesystem::path(QUORVINE_APP_BINARY);
  }
  void click(int row_tag) {
    std::ofstream fifo(control_);
    fifo << "click " << row_tag << '\n';
  }
  // The title of the worker's row `row_tag` once it is no longer `before`; empty when it stays.
  std::string row_changes(int row_tag, const std::string& before) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      std::ifstream in(rows_);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(std::to_string(row_tag) + "\t", 0) == 0) {
          std::string title = line.substr(line.rfind('\t') + 1);
          if (title != before) {
            return title;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  test::TempDir folder_;
  std::filesystem::path control_ = folder_.path() / "control";
  std::filesystem::path rows_ = folder_.path() / "rows";
  test::ScopedEnvironment control_variable_{macos_menu_panel::worker::kControlVariableForTest,
                                            control_.string()};
  test::ScopedEnvironment rows_variable_{macos_menu_panel::worker::kRowsVariableForTest,
                                         rows_.string()};
  // No display: the worker keeps its rows on the headless toolkit.
  test::ScopedEnvironment display_{"DISPLAY", std::nullopt};
  test::ScopedEnvironment wayland_display_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(StatusMenuWorkerContext, TheWorkerShowsTheControlsAndItsClicksReachTheApplication) {
  ASSERT_TRUE(on_main([this] {
    context_->open_main_window("http://127.0.0.1:4711/#secret");
    return context_->setup().ok();
  }));
  EXPECT_FALSE(context_->has_tray());
  EXPECT_FALSE(test::children().empty());
  // The first controls are published to the worker: it does not stay on its waiting text.
  namespace tag = macos_menu_panel::menu::tag;
  const std::string status =
      row_changes(tag::kStatus, "Quorvine · " + i18n::text("正在读取代理状态…"));
  EXPECT_EQ(status, "Quorvine · " + i18n::text(context_->proxy_control().current().network.label));
  desktop_.take();

  click(tag::kOpenWindow);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> calls;
  while (calls.size() < 3 && std::chrono::steady_clock::now() < give_up) {
    for (std::string& call : desktop_.take()) {
      calls.push_back(std::move(call));
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "unminimize", "focus"}));

  click(tag::kOpenRouteSettings);
  EXPECT_TRUE(saw_event(R"({"event":"navigate-view","payload":"routing"})"));

  // A refresh runs in the controller; its new controls reach the worker and end the pending state.
  click(tag::kRefresh);
  EXPECT_TRUE(saw_event("proxy-control-state"));
  EXPECT_NE(row_changes(tag::kStatus, "Quorvine · " + i18n::text("正在提交…")), "");

  // Quit runs the exit clean-up, which ends the worker, and the main loop.
  click(tag::kQuit);
  main_thread_.join();
  main_thread_ = std::thread([] {});
  const auto ended = std::chrono::steady_clock::now() + 20s;
  while (!test::children().empty() && std::chrono::steady_clock::now() < ended) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(test::children(), "");
}

}  // namespace
}  // namespace quorvine::shell

namespace quorvine::shell {

void PrintTo(const TrayTraffic& traffic, std::ostream* out) {
  *out << (traffic.enabled ? "on " : "off ") << traffic.upload << "/" << traffic.download;
}

namespace {

// A worker that ends at once, every time: supervision gives up and the tray takes over.
class FailingWorkerContext : public DesktopContext {
 protected:
  std::optional<std::filesystem::path> status_menu_worker() override {
    return std::filesystem::path("/bin/true");
  }
  base::TimeScaleForTest fast_{0.01};
};

TEST_F(FailingWorkerContext, GivingUpBuildsTheTray) {
  ASSERT_TRUE(on_main([this] { return context_->setup().ok(); }));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!on_main([this] { return context_->has_tray(); }) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(on_main([this] { return context_->has_tray(); }));
  const auto calls = desktop_.take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "tray show,stop,quit"), 1);

  // With no worker to carry it, the traffic goes to the tray, on and off as the display goes.
  const TrayTraffic off{.enabled = false, .upload = 0, .download = 0};
  context_->traffic().set_enabled(true);
  const auto drawn = [this](bool enabled) {
    const auto shown_by = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < shown_by) {
      const auto shown = desktop_.traffic_shown();
      if (!shown.empty() && shown.back().enabled == enabled) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(drawn(true));

  // The main thread is held while the display goes on and off again: the sampling task keeps
  // handing samples over meanwhile, and each of them, like the switch-on, is stale by the time
  // the main thread runs. Only the switch-off is drawn.
  std::promise<void> release;
  std::promise<std::size_t> held;
  ASSERT_TRUE(context_->main().post([&] {
    held.set_value(desktop_.traffic_shown().size());
    release.get_future().wait();
  }));
  const std::size_t drawn_before = held.get_future().get();
  context_->traffic().set_enabled(true);
  context_->traffic().set_enabled(false);
  release.set_value();
  on_main([] { return true; });  // everything handed over before now has run
  const auto shown = desktop_.traffic_shown();
  EXPECT_EQ(std::vector<TrayTraffic>(shown.begin() + static_cast<std::ptrdiff_t>(drawn_before),
                                     shown.end()),
            std::vector<TrayTraffic>{off});
  on_main([this] {
    context_->cleanup();
    return true;
  });
}

}  // namespace
}  // namespace quorvine::shell
