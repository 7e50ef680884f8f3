// The main window's page recovery as a state machine: navigation, the reload check and the alert
// are recorded, the main thread is this test's thread.
#include "shell/macos_window_recovery.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace quorvine::macos_window_recovery {
namespace {

// Every navigation must carry this whole string, fragment included, while the loads fed in by run
// name just the root of port 4711 or 4712. So a load is matched by origin, not by comparing the
// full address, and the port alone makes 4712 foreign.
constexpr const char* kAddress = "http://127.0.0.1:4711/#secret";

// Script and record in one: the first fields steer what the port answers, the rest collect what
// the recovery asked of it. The port's lambdas keep a reference to it, so it must outlive the
// recovery and stay in place.
struct Recorded {
  bool visible = true;
  bool main_thread = true;
  bool navigation_works = true;
  std::deque<bool> answers;  // the alert's answers, retry = true; none left: close
  std::vector<std::string> navigations;
  // No timer runs here. An armed check is merely noted, and a "failed:N" step plays its firing,
  // which lets a row fire a check late or twice.
  std::vector<std::uint64_t> checks;
  std::vector<std::string> alerts;
  std::vector<std::string> logs;
  std::size_t dismissals = 0;
  // Posted work stays here until a "main" step, so a death reported by "die" is not handled before
  // the row says so.
  std::deque<std::function<void()>> main_queue;
};

WindowPort port_of(Recorded& r) {
  return WindowPort{
      .visible = [&r] { return r.visible; },
      .navigate =
          [&r](const std::string& address) {
            r.navigations.push_back(address);
            // A refused navigation is recorded as well, so the navigations count attempts and not
            // successes.
            return r.navigation_works;
          },
      .arm_check = [&r](std::uint64_t attempt) { r.checks.push_back(attempt); },
      .ask_retry =
          [&r](const std::string& message, const std::string& retry, const std::string& close) {
            r.alerts.push_back(message + "|" + retry + "|" + close);
            // With no answer left the alert is closed, which also keeps a row from retrying
            // without end.
            if (r.answers.empty()) {
              return false;
            }
            const bool answer = r.answers.front();
            r.answers.pop_front();
            return answer;
          },
      .dismiss_alert = [&r] { ++r.dismissals; },
      .on_main_thread = [&r] { return r.main_thread; },
      .post_main = [&r](std::function<void()> work) { r.main_queue.push_back(std::move(work)); },
      .log =
          [&r](bool error, std::string_view text) {
            // Level and text are joined into one string, so a test that compares a log entry
            // checks both.
            r.logs.push_back(std::string(error ? "error " : "warn ") + std::string(text));
          },
      .translate = [](std::string_view source) { return std::string(source); },
  };
}

// Runs the steps of one row: "die", "die-other" (another webview), "load" (own origin),
// "load-other" (another origin), "resume", "failed:N", "hide", "show" (reveal: resume),
// "offmain", "main" (the main thread work that was handed over).
void run(MainWindowRecovery& recovery, Recorded& r, const std::vector<std::string>& steps) {
  for (const std::string& step : steps) {
    if (step == "die") {
      recovery.terminated("main");
    } else if (step == "die-other") {
      recovery.terminated("settings");
    } else if (step == "load") {
      recovery.loaded("main", "http://127.0.0.1:4711/");
    } else if (step == "load-other") {
      recovery.loaded("main", "http://127.0.0.1:4712/");
    } else if (step == "resume" || step == "show") {
      // Both steps make the window visible first, so a plain "resume" after "hide" acts as a
      // reveal too.
      r.visible = true;
      recovery.resume();
    } else if (step.rfind("failed:", 0) == 0) {
      // Cuts off the seven characters of "failed:", so "failed:1" reports attempt 1.
      recovery.failed(std::stoull(step.substr(7)));
    } else if (step == "hide") {
      // Just the flag changes and the recovery is not told; it finds out when it next asks the
      // port.
      r.visible = false;
    } else if (step == "offmain") {
      // No step turns this back on, so it holds for the rest of the row.
      r.main_thread = false;
    } else if (step == "main") {
      // The queue is looked at again after each piece of work, so work posted by other work runs
      // within the same step.
      while (!r.main_queue.empty()) {
        auto work = std::move(r.main_queue.front());
        // Removed before it is called, so the running work does not find itself still at the front
        // of the queue.
        r.main_queue.pop_front();
        work();
      }
    } else {
      // FAIL leaves this function but not the calling test, whose expectations still run on the
      // half-finished row.
      FAIL() << "unknown step " << step;
    }
  }
}

TEST(MainWindowRecovery, StateTable) {
  struct Row {
    const char* name;
    std::vector<bool> answers;
    std::vector<std::string> steps;
    // The number is the running reload attempt; in these rows it is 0 in every state but
    // Reloading.
    Page page;
    std::size_t navigations;
    // The attempts for which a check was armed, in order. A retry gives {1, 2}, because the second
    // reload gets a check of its own number.
    std::vector<std::uint64_t> checks;
    std::size_t alerts;
    std::size_t recovered_logs;
  };
  // The stale check row shows what the attempt number is for. The first "failed:1" ends reload 1,
  // the answer true starts reload 2, and the second "failed:1" names a reload that is over. It is
  // ignored, so the page stays at Reloading 2 with one alert.
  const std::vector<Row> rows = {
      {"first load", {}, {"load"}, {PageState::Loaded, 0}, 0, {}, 0, 0},
      {"death while visible reloads",
       {},
       {"load", "die", "main"},
       {PageState::Reloading, 1},
       1,
       {1},
       0,
       0},
      {"death while hidden waits for the reveal",
       {},
       {"load", "hide", "die", "main"},
       {PageState::Terminated, 0},
       0,
       {},
       0,
       0},
      {"revealed after a hidden death",
       {},
       {"hide", "die", "main", "show"},
       {PageState::Reloading, 1},
       1,
       {1},
       0,
       0},
      {"reload finished in time",
       {},
       {"die", "main", "load", "failed:1"},
       {PageState::Loaded, 0},
       1,
       {1},
       0,
       1},
      {"reload unfinished: alert, closed",
       {},
       {"die", "main", "failed:1"},
       {PageState::Failed, 0},
       1,
       {1},
       1,
       0},
      {"retry starts reload n + 1",
       {true},
       {"die", "main", "failed:1"},
       {PageState::Reloading, 2},
       2,
       {1, 2},
       1,
       0},
      {"closed alert asks again on the next reveal",
       {false, true},
       {"die", "main", "failed:1", "show"},
       {PageState::Reloading, 2},
       2,
       {1, 2},
       2,
       0},
      {"death during a reload fails at once",
       {},
       {"die", "main", "die", "main"},
       {PageState::Failed, 0},
       1,
       {1},
       1,
       0},
      {"stale check of an older reload",
       {true},
       {"die", "main", "failed:1", "failed:1"},
       {PageState::Reloading, 2},
       2,
       {1, 2},
       1,
       0},
      {"another origin does not count",
       {},
       {"die", "main", "load-other", "failed:1"},
       {PageState::Failed, 0},
       1,
       {1},
       1,
       0},
      {"another webview's death does not count",
       {},
       {"load", "die-other", "main"},
       {PageState::Loaded, 0},
       0,
       {},
       0,
       0},
      {"recovery after the alert was closed",
       {},
       {"die", "main", "failed:1", "load"},
       {PageState::Loaded, 0},
       1,
       {1},
       1,
       1},
      {"off the main thread: no alert",
       {},
       {"die", "main", "offmain", "failed:1"},
       {PageState::Failed, 0},
       1,
       {1},
       0,
       0},
      {"hidden when the check fails: no alert until shown",
       {},
       {"die", "main", "hide", "failed:1"},
       {PageState::Failed, 0},
       1,
       {1},
       0,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorded r;
    r.answers.assign(row.answers.begin(), row.answers.end());
    // The recovery is built anew for each row, so attempts count from 1 again and no answer or
    // queued work carries over.
    MainWindowRecovery recovery(port_of(r), kAddress);
    run(recovery, r, row.steps);
    EXPECT_EQ(recovery.page(), row.page) << static_cast<int>(recovery.page().state);
    EXPECT_EQ(r.navigations.size(), row.navigations);
    // A retry goes to the same full address as the first reload.
    for (const std::string& address : r.navigations) {
      EXPECT_EQ(address, kAddress);
    }
    EXPECT_EQ(r.checks, row.checks);
    EXPECT_EQ(r.alerts.size(), row.alerts);
    EXPECT_EQ(r.dismissals, 0U) << "no alert was up when the page loaded";
    // Counts the exact warning, level included. A first load gives none; a load that ends a reload
    // or a failure gives one.
    EXPECT_EQ(std::count(r.logs.begin(), r.logs.end(), "warn macOS 主窗口页面加载已恢复"),
              static_cast<std::ptrdiff_t>(row.recovered_logs));
  }
}

// When navigate returns false there is no load to wait for, so the page goes straight to Failed
// and the alert comes up without a "failed:N" step. No answers are scripted, so the alert is
// closed and no second reload starts.
TEST(MainWindowRecovery, FailedNavigationCountsAsAFailedReload) {
  Recorded r;
  r.navigation_works = false;
  MainWindowRecovery recovery(port_of(r), kAddress);
  run(recovery, r, {"die", "main"});
  EXPECT_EQ(recovery.page(), (Page{PageState::Failed, 0}));
  EXPECT_TRUE(r.checks.empty());
  // Must stop the test when it fails, since the next line reads the first alert.
  ASSERT_EQ(r.alerts.size(), 1u);
  EXPECT_EQ(r.alerts[0], "主窗口未能加载|重试|关闭");
  ASSERT_FALSE(r.logs.empty());
  EXPECT_EQ(r.logs[0], "error macOS 主窗口 WebKit 内容进程已终止");
}

// The page may finish loading while the alert is up: the alert is taken down, and its answer
// (no, once taken down) changes nothing.
TEST(MainWindowRecovery, APageLoadedUnderTheAlertTakesItDown) {
  Recorded r;
  // The port has to exist before the recovery that its alert calls back into, so the pointer is
  // filled in afterwards, before any step runs.
  MainWindowRecovery* self = nullptr;
  std::size_t dismissed_while_up = 0;
  WindowPort port = port_of(r);
  port.ask_retry = [&](const std::string&, const std::string&, const std::string&) {
    // Calls into the recovery while its own failed call is still waiting for the alert's answer,
    // so the recovery must bear being re-entered here.
    self->loaded("main", "http://127.0.0.1:4711/");
    // Copied before the answer is given, which shows that the load itself took the alert down and
    // not the code that runs after it.
    dismissed_while_up = r.dismissals;
    return false;
  };
  MainWindowRecovery recovery(port, kAddress);
  self = &recovery;
  run(recovery, r, {"die", "main", "failed:1"});
  EXPECT_EQ(dismissed_while_up, 1U);
  EXPECT_EQ(recovery.page(), (Page{PageState::Loaded, 0}));
  EXPECT_EQ(r.navigations.size(), 1U);
  // A reveal later asks nothing: the page is there.
  run(recovery, r, {"show"});
  EXPECT_EQ(r.dismissals, 1U);
  EXPECT_EQ(recovery.page(), (Page{PageState::Loaded, 0}));
}

// The page may finish loading while the alert is up; the late answer changes nothing.
TEST(MainWindowRecovery, AnswerAfterTheStateChangedIsIgnored) {
  Recorded r;
  MainWindowRecovery* self = nullptr;
  WindowPort port = port_of(r);
  port.ask_retry = [&](const std::string&, const std::string&, const std::string&) {
    self->loaded("main", "http://127.0.0.1:4711/");
    // The answer is retry, the one that could do harm: acting on it would start a second reload
    // over the page that has just loaded.
    return true;
  };
  MainWindowRecovery recovery(port, kAddress);
  self = &recovery;
  run(recovery, r, {"die", "main", "failed:1"});
  EXPECT_EQ(recovery.page(), (Page{PageState::Loaded, 0}));
  // The one navigation is the reload after the death.
  EXPECT_EQ(r.navigations.size(), 1u);
}

}  // namespace
}  // namespace quorvine::macos_window_recovery
