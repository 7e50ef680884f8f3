// The automatic resume against the stand-in kernel and the stand-in network configuration: the
// restore attempt with its pre-flight, and the crash monitor restarting a kernel that exits.
#include "session/restore.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <tuple>

#include <fmt/format.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "session/kernel_session_fixture.hpp"
#include "session/recording_events.hpp"
#include "session/recording_feedback.hpp"
#include "store/app_log.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/restore.hpp"
#include "system_proxy/snapshot.hpp"
#include "system_proxy/takeover.hpp"

namespace quorvine::session_resume {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using models::NetworkMode;

// Two active services, Wi-Fi and a LAN, with the same proxy settings.
net::State two_services(test::StoredProxy http, test::StoredProxy https, test::StoredProxy socks,
                        const std::vector<std::string>& bypass) {
  net::State state;
  // Both rows get the same proxies and differ only in id, name, device and address, so index 0 is
  // Wi-Fi on en0 and index 1 the LAN on en7; later tests rely on that order.
  for (const auto& [id, name, device, address] :
       {std::tuple{"A1B2C3D4-0001", "Wi-Fi", "en0", "192.168.1.20"},
        std::tuple{"A1B2C3D4-0002", "USB 10/100/1000 LAN", "en7", "10.1.2.3"}}) {
    state.services.push_back(
        test::service(id, name, device, address, test::proxies(http, https, socks, bypass)));
  }
  return state;
}

// Every proxy off (servers kept, as a user leaves them): nothing for an automatic resume to
// overwrite.
net::State quiet_services() {
  return two_services({false, "proxy.example", 3128}, {false, "proxy.example", 3129},
                      {false, "proxy.example", 1080}, {"*.local"});
}

// Answers status() with whatever `state` holds, which is Checking unless changed, and refuses both
// ways of starting a kernel. A TUN resume can thus get no further than waiting for the helper.
class ScriptedHelper final : public session::TunHelperClient {
 public:
  session::TunHelperState state = session::TunHelperState::Checking;
  base::Result<session::TunHelperStatus, std::string> status() override {
    return session::TunHelperStatus{state, "helper", true, false, std::nullopt};
  }
  Result<runtime::RuntimeStatus> start_with_device(const runtime::AppHandle&,
                                                   runtime::MihomoRuntime&,
                                                   std::string_view) override {
    return fail(AppError::platform("no device"));
  }
  Result<runtime::RuntimeStatus> start_tun(const runtime::AppHandle&, runtime::MihomoRuntime&,
                                           std::string_view) override {
    return fail(AppError::platform("no helper kernel"));
  }
};

class RestoreTest : public test::KernelSessionFixture {
 protected:
  // The manual awake clock lets a test move run time forward at will instead of waiting for it.
  // The helper and feedback are replaced here, before a test calls context(), because context()
  // hands out whatever these members hold at that moment.
  RestoreTest() : KernelSessionFixture(AwakeClock::Manual) {
    machine_.set_state(quiet_services());
    store_profile();
    change_state([](models::PersistentAppState& state) { state.desired_running = true; });
    helper_ = scripted_;
    feedback_ = recorded_;
    targets_ = {};
    tun_client_ = {};
  }
  ~RestoreTest() override {
    (void)resume_.begin_exit();
    // Assigning an empty jthread requests stop on the monitor and joins it. This has to happen
    // before the base class destroys resume_, runtime_ and guard_, which the monitor reaches
    // through context(); a monitor still running then would use dead members.
    monitor_ = {};
  }

  // The start-up plan for what is stored now.
  ResumePlan plan() {
    auto made = resume_.prepare_expected(*store_.settings(), *store_.state(), {});
    EXPECT_TRUE(made);
    return made.value_or(ResumePlan{});
  }

  // Read from the stand-in configuration itself, outside the application's scaled budgets.
  bool taken_over(const net::State& original) {
    return fs::exists(machine_.snapshot_path()) && machine_.state() != original;
  }

  // The resume statuses sent so far, as their messages.
  std::vector<std::string> messages() {
    std::vector<std::string> found;
    for (const std::string& payload : events_.payloads(kSessionResumeStatusEvent)) {
      found.push_back(record::parse<SessionResumeStatus>(payload)->message);
    }
    return found;
  }

  // The condition is asked once more after the loop, so one that turns true during the last pause
  // still counts. The limit is real time and is not shortened by TimeScaleForTest.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  void start_monitor() {
    monitor_ = crash::start_monitor([this] { return context(); });
  }

  std::shared_ptr<ScriptedHelper> scripted_ = std::make_shared<ScriptedHelper>();
  std::shared_ptr<session::RecordingFeedback> recorded_ =
      std::make_shared<session::RecordingFeedback>();
  std::jthread monitor_;
};

std::string paused_by(std::string_view pattern, const AppError& error) {
  return fmt::format(fmt::runtime(pattern), error.user_message().title);
}

TEST_F(RestoreTest, SystemProxySessionIsRestoredTakenOverAndArmed) {
  change_settings([](models::AppSettings& s) { s.network_mode = NetworkMode::SystemProxy; });
  const auto original = machine_.state();
  const ResumePlan made = plan();
  // A stop made on seeing "restored" finds the guard free.
  std::optional<bool> free_when_told;
  // The hook runs on the sender's thread in the middle of restore_attempt, so the guard is tried
  // at the very moment the status goes out. If the attempt still held its permit, ok() would be
  // false; if no Restored event came, the optional would stay empty and the comparison with true
  // would fail as well.
  events_.on_event = [&](std::string_view event, std::string_view payload) {
    if (event == kSessionResumeStatusEvent &&
        record::parse<SessionResumeStatus>(std::string(payload))->phase == ResumePhase::Restored) {
      free_when_told = user_rules::acquire_configuration(guard_).ok();
    }
  };
  session::SessionContext session = context();
  // The result is false here for a restored session and in the tests below for a paused one, so
  // the outcome has to be read from the status.
  EXPECT_FALSE(restore_attempt(session, made));
  EXPECT_EQ(free_when_told, true);
  EXPECT_EQ(resume_.snapshot().phase, ResumePhase::Restored);
  EXPECT_EQ(resume_.snapshot().message, kRestoredText);
  EXPECT_TRUE(runtime_.running_identity());
  EXPECT_TRUE(taken_over(original));
  EXPECT_TRUE(resume_.crash_supervisor().armed);
  EXPECT_TRUE(store_.state()->desired_running) << "the intent is left as it was";

  auto stopped = session::stop_runtime_by_user(session);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ(machine_.state(), original);
}

// In each row the plan is made while nothing stands in its way, and after_plan then spoils one
// condition, so the attempt has to notice the difference itself. All five rows end Paused with
// their own conflict text.
TEST_F(RestoreTest, PreflightConflictsPauseAtOnce) {
  struct Case {
    std::string name;
    NetworkMode mode;
    std::function<void()> after_plan;
    std::function<AppError()> expected;
  };
  std::optional<user_rules::SharedPermit> held;
  const std::vector<Case> cases = {
      {"port changed", NetworkMode::Manual,
       [&] { change_settings([](models::AppSettings& s) { ++s.mixed_port; }); },
       [] { return AppError::conflict(std::string(kSessionChangedText)); }},
      {"intent cleared", NetworkMode::Manual,
       [&] { change_state([](models::PersistentAppState& s) { s.desired_running = false; }); },
       [] { return AppError::conflict(std::string(kSessionChangedText)); }},
      {"busy permit", NetworkMode::Manual,
       [&] { held = *user_rules::acquire_configuration(guard_); },
       [] { return AppError::conflict(std::string(user_rules::kGuardBusyMessage)); }},
      {"kernel running", NetworkMode::Manual,
       [&] {
         ASSERT_TRUE(runtime_.start(app_, "mixed-port: 0\nexternal-controller: 127.0.0.1:0\n" +
                                              std::string(test::kDirectProfile)));
       },
       [] { return AppError::conflict(std::string(kAlreadyRunningText)); }},
      {"foreign proxy", NetworkMode::SystemProxy,
       [&] { machine_.set_state(test::two_configured_services()); },
       [] {
         auto refused = system_proxy::prepare_automatic_proxy_resume();
         EXPECT_FALSE(refused);
         EXPECT_NE(refused.error().display().find(system_proxy::kProxyOccupiedText),
                   std::string::npos);
         return refused.error();
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto before = store_.settings().value();
    // The mode is stored before the plan is made; otherwise the mode itself would be a change
    // since the plan and hide the conflict the row is about.
    change_settings([&](models::AppSettings& s) { s.network_mode = row.mode; });
    const ResumePlan made = plan();
    row.after_plan();
    session::SessionContext session = context();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(restore_attempt(session, made));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "no waiting";
    const SessionResumeStatus status = resume_.snapshot();
    EXPECT_EQ(status.phase, ResumePhase::Paused);
    // expected() has to run before the clean-up below, since the foreign proxy row works out its
    // error from the machine's current state.
    EXPECT_EQ(status.message, paused_by(kPreflightPausedText, row.expected()));
    // Put the machine back for the next row.
    held.reset();
    (void)runtime_.stop(nullptr);
    ASSERT_TRUE(store_.save_settings(before));
    change_state([](models::PersistentAppState& s) { s.desired_running = true; });
    machine_.set_state(quiet_services());
  }
}

// The scripted helper keeps saying Checking, so the attempt asks until its limit, about 5 s of
// real time at half scale, and then pauses with the still-checking error. No kernel is left
// running.
TEST_F(RestoreTest, HelperStillCheckingPastTenSecondsPausesTheTunResume) {
  // The last read before the deadline has about one pause to answer; at half scale that is 100 ms,
  // enough for the blocking pool on a loaded machine, where 20 ms was not.
  const base::TimeScaleForTest fast(0.5);
  change_settings([](models::AppSettings& s) { s.network_mode = NetworkMode::Tun; });
  const ResumePlan made = plan();
  session::SessionContext session = context();
  EXPECT_FALSE(restore_attempt(session, made));
  const SessionResumeStatus status = resume_.snapshot();
  EXPECT_EQ(status.phase, ResumePhase::Paused);
  EXPECT_EQ(status.message,
            fmt::format(fmt::runtime(kHelperPausedText),
                        AppError::platform(std::string(kHelperStillCheckingText)).display()));
  const auto sent = messages();
  EXPECT_NE(std::find(sent.begin(), sent.end(), std::string(kWaitingHelperText)), sent.end());
  EXPECT_FALSE(runtime_.running_identity());
}

TEST_F(RestoreTest, UserStopDuringTheStartCleansUpAndKeepsTheUsersStatus) {
  change_settings([](models::AppSettings& s) { s.network_mode = NetworkMode::SystemProxy; });
  const auto original = machine_.state();
  const ResumePlan made = plan();
  // The user's stop takes control while the kernel is being accepted.
  recorded_->on_advance = [this](session::FeedbackPhase phase) {
    // The cancel lands while the attempt is still under way. The attempt must then undo its kernel
    // and proxy changes, and must not write over the message the cancel left.
    if (phase == session::FeedbackPhase::Enabled) {
      resume_.cancel();
    }
  };
  session::SessionContext session = context();
  EXPECT_FALSE(restore_attempt(session, made));
  EXPECT_EQ(resume_.snapshot().message, kManualControlText);
  EXPECT_FALSE(runtime_.running_identity());
  EXPECT_EQ(machine_.state(), original);
}

// ---- crashes ----

class CrashTest : public RestoreTest {
 protected:
  // Polls every 0.8 s, restarts after 0.4, 1.6 and 6 s; system commands keep 2 s each.
  const base::TimeScaleForTest scale_{0.2};
  // Every kernel of these tests exits on its own this long after it started: after its
  // acceptance, which in system-proxy mode takes a while on a loaded machine.
  const test::ScopedEnv crash_after_{"MIHOMO_STANDIN_CRASH_AFTER_MS", "3000"};

  // Matches whole messages, so waiting(2) and waiting(30) are counted apart, and counts from the
  // start of the test, not since the last call.
  std::size_t count_of(std::string_view message) {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), std::string(message)));
  }
  // Takes the unscaled delay: the text for the first restart says 2 although the test waits 2 x
  // 0.2 = 0.4 s.
  static std::string waiting(int seconds) {
    return fmt::format(fmt::runtime(crash::kRestartWaitingText), seconds);
  }

  // Starts a supervised session in system-proxy mode and waits for its takeover; the network
  // settings from before it.
  net::State start_taken_over() {
    change_settings([](models::AppSettings& s) { s.network_mode = NetworkMode::SystemProxy; });
    const net::State original = machine_.state();
    start_monitor();
    // A failed ASSERT inside start_session() leaves only that function, and this one returns a
    // value, so it cannot use ASSERT itself. Callers therefore check HasFailure() before they go
    // on to kill the kernel.
    start_session();
    EXPECT_TRUE(taken_over(original));
    return original;
  }

  // Waits for the restart to settle, then the user stops: the settings from before are back.
  void settle_and_stop(const net::State& original) {
    // Either ending is accepted because the restart's own takeover can fail on a loaded machine. A
    // stop made before it settled would cancel the restart halfway and test something else.
    EXPECT_TRUE(wait_until([&] {
      return count_of(kRestoredText) == 1 || resume_.snapshot().phase == ResumePhase::Paused;
    })) << ::testing::PrintToString(messages());
    session::SessionContext session = context();
    const auto stopped = session::stop_runtime_by_user(session);
    ASSERT_TRUE(stopped.ok()) << stopped.error().code << " " << stopped.error().message << "\n"
                              << ::testing::PrintToString(messages());
    EXPECT_EQ(machine_.state(), original);
  }
};

// Four kernels run and each exits after 3 s. The first three exits use up the restarts, with real
// delays of 0.4, 1.6 and 6 s, and the fourth finds none left. That makes 4 x 3 + 8 = 20 s plus
// starts and polls, well inside the 90 s limit.
TEST_F(CrashTest, QuickExitsAreRestartedAfterTwoEightAndThirtySecondsThenPaused) {
  start_monitor();
  start_session();
  ASSERT_TRUE(wait_until([&] { return count_of(crash::kBudgetSpentText) == 1; }, 90s))
      << ::testing::PrintToString(messages());
  std::vector<std::string> seen;
  for (const std::string& message : messages()) {
    if (message.find("代理意外退出") != std::string::npos || message == crash::kBudgetSpentText ||
        message == kRestoredText) {
      seen.push_back(message);
    }
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                waiting(2), std::string(kRestoredText), waiting(8), std::string(kRestoredText),
                waiting(30), std::string(kRestoredText), std::string(crash::kBudgetSpentText)}));
  EXPECT_EQ(count_of(kCrashPendingText), 4U);
  EXPECT_TRUE(resume_.snapshot().unexpected_exit);
  EXPECT_FALSE(runtime_.running_identity());
  EXPECT_TRUE(store_.state()->desired_running);
}

TEST_F(CrashTest, SystemProxyIsReleasedOnTheCrashAndTakenOverAgainByTheRestart) {
  // The test ends the kernel itself once the takeover holds: a kernel that crashes on a timer
  // could end the restarted run too before its slower acceptance under load counts it restored.
  const test::ScopedEnv no_self_crash{"MIHOMO_STANDIN_CRASH_AFTER_MS", "600000"};
  const auto original = start_taken_over();
  ASSERT_FALSE(HasFailure());
  const auto pid = runtime_.status(&app_).pid;
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  // The crash is announced, the dead kernel's proxy given back, then the restart takes it over.
  ASSERT_TRUE(wait_until([&] { return count_of(waiting(2)) == 1; }));
  // This read has to fall within the announced 2 s delay, 0.4 s at this scale; after that the
  // restart may have set the proxy again.
  EXPECT_EQ(machine_.state(), original) << "released during the delay";
  ASSERT_TRUE(wait_until([&] {
    return count_of(kRestoredText) == 1 || resume_.snapshot().phase == ResumePhase::Paused;
  })) << ::testing::PrintToString(messages());
  ASSERT_EQ(count_of(kRestoredText), 1U) << ::testing::PrintToString(messages());
  EXPECT_TRUE(runtime_.running_identity());
  EXPECT_TRUE(taken_over(original));
  session::SessionContext session = context();
  ASSERT_TRUE(session::stop_runtime_by_user(session).ok());
  EXPECT_EQ(machine_.state(), original);
}

TEST_F(CrashTest, AFailedReleaseIsTriedAgainWithoutTheUser) {
  // Ended by the test, not on a timer that could also cut the restarted kernel short.
  const test::ScopedEnv no_self_crash{"MIHOMO_STANDIN_CRASH_AFTER_MS", "600000"};
  const auto original = start_taken_over();
  ASSERT_FALSE(HasFailure());
  const auto pid = runtime_.status(&app_).pid;
  ASSERT_TRUE(pid);
  // The release's bypass writes are refused until two retries have been announced.
  machine_.set_faults(
      {{.args = {"-setproxybypassdomains"}, .exit_code = 1, .stderr_text = "denied"}});
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  const auto retries = [&] {
    const auto all = messages();
    return std::count_if(all.begin(), all.end(), [](const std::string& message) {
      return message.starts_with("系统代理仍指向已停止的核心");
    });
  };
  ASSERT_TRUE(wait_until([&] { return retries() >= 2; })) << ::testing::PrintToString(messages());
  EXPECT_TRUE(fs::exists(machine_.snapshot_path())) << "kept while the proxy points at the port";
  machine_.set_faults({});
  ASSERT_TRUE(wait_until([&] { return count_of(waiting(2)) == 1; }))
      << ::testing::PrintToString(messages());
  EXPECT_EQ(machine_.state(), original) << "released before the restart";
  settle_and_stop(original);
}

TEST_F(CrashTest, AReleaseWhoseFirstTwoToolCallsFailSucceedsOnARetry) {
  const test::ScopedEnv no_self_crash{"MIHOMO_STANDIN_CRASH_AFTER_MS", "600000"};
  const auto original = start_taken_over();
  ASSERT_FALSE(HasFailure());
  const auto pid = runtime_.status(&app_).pid;
  ASSERT_TRUE(pid);
  // Numbered from here on: the release's first and second runs of the tool are refused.
  machine_.clear_calls();
  // Each refused call ends one release attempt: call 1 the first, call 2 the second. The third
  // attempt meets no fault, which leaves exactly two retry messages to expect.
  machine_.set_faults(
      {{.program = "networksetup", .call = 1, .exit_code = 1, .stderr_text = "busy"},
       {.program = "networksetup", .call = 2, .exit_code = 1, .stderr_text = "busy"}});
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return count_of(waiting(2)) == 1; }))
      << ::testing::PrintToString(messages());
  EXPECT_EQ(machine_.state(), original) << "released before the restart";
  std::vector<std::string> retries;
  for (const std::string& message : messages()) {
    if (message.starts_with("系统代理仍指向已停止的核心")) {
      retries.push_back(message);
    }
  }
  const std::string port = std::to_string(store_.settings()->mixed_port);
  EXPECT_EQ(retries, (std::vector<std::string>{
                         fmt::format(fmt::runtime(crash::kReleaseRetryText), port, 2),
                         fmt::format(fmt::runtime(crash::kReleaseRetryText), port, 5)}));
  const auto calls = machine_.calls();
  ASSERT_GE(calls.size(), 3U);
  EXPECT_EQ(calls[0].program, "networksetup");
  EXPECT_EQ(calls[1].program, "networksetup");
  // The restart may take over again or pause (its own takeover can fail on a busy machine);
  // either way the user's settings come back and nothing is left saved.
  settle_and_stop(original);
  EXPECT_FALSE(fs::exists(machine_.snapshot_path()));
}

// The crash leaves one service aimed at the dead port and the other changed by the user, so a
// plain restore would write over the user's choice. The settings are left as they are and the
// resume pauses, naming the service that still points at the port.
TEST_F(CrashTest, AServiceTheUserSwitchedOffStaysOffAndNoRestartRuns) {
  const test::ScopedEnv no_self_crash{"MIHOMO_STANDIN_CRASH_AFTER_MS", "600000"};
  // Two services without proxy servers. A restore can switch a proxy off but cannot take its
  // server away, so after one start and stop both are saved "off at 127.0.0.1:<port>".
  machine_.set_state(two_services({false, "", 0}, {false, "", 0}, {false, "", 0}, {}));
  change_settings([](models::AppSettings& s) { s.network_mode = NetworkMode::SystemProxy; });
  start_session();
  {
    session::SessionContext session = context();
    ASSERT_TRUE(session::stop_runtime_by_user(session).ok());
  }
  const std::uint16_t port = store_.settings()->mixed_port;
  const auto left_off = [&](const net::State& state, std::size_t service) {
    const auto& proxies = *state.services[service].proxies;
    return proxies["HTTPEnable"] == 0 && proxies["HTTPSEnable"] == 0 &&
           proxies["SOCKSEnable"] == 0 && proxies["HTTPProxy"] == "127.0.0.1" &&
           proxies["HTTPPort"] == port;
  };
  ASSERT_TRUE(left_off(machine_.state(), 0) && left_off(machine_.state(), 1));

  start_monitor();
  // The intent is set again after the user's stop. Without it the pause would come from the
  // changed intent, as in ClearedIntentPausesWithTheConflict, and not from the proxy settings.
  change_state([](models::PersistentAppState& state) { state.desired_running = true; });
  start_session();
  ASSERT_FALSE(HasFailure());
  const auto pid = runtime_.status(&app_).pid;
  ASSERT_TRUE(pid);
  // The user switches Wi-Fi's proxies off by hand before the crash is handled.
  net::State changed = machine_.state();
  for (const char* key : {"HTTPEnable", "HTTPSEnable", "SOCKSEnable"}) {
    (*changed.services[0].proxies)[key] = 0;
  }
  machine_.set_state(changed);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);

  ASSERT_TRUE(wait_until([&] { return resume_.snapshot().phase == ResumePhase::Paused; }))
      << ::testing::PrintToString(messages());
  const AppError kept = AppError::conflict(fmt::format(
      fmt::runtime(system_proxy::kChangedStillPointingText), "USB 10/100/1000 LAN", port));
  EXPECT_EQ(resume_.snapshot().message,
            fmt::format(fmt::runtime(crash::kNotRestartedText), kept.display()));
  EXPECT_EQ(machine_.state(), changed) << "the user's settings are kept";
  EXPECT_EQ(count_of(waiting(2)), 0U) << ::testing::PrintToString(messages());
  EXPECT_FALSE(runtime_.running_identity());
}

// The kernel killed at random moments while PAC is on for one service and auto-discovery for the
// other: how each trial ended.
class PacKillTest : public CrashTest {
 protected:
  // restarted, paused and unsettled split the finished trials between them, while dead_port is
  // counted apart and can overlap with them.
  struct Tally {
    int restarted = 0;
    int paused = 0;  // with the user's settings back
    int unsettled = 0;
    int dead_port = 0;  // no kernel, and the machine still pointing at its port
  };

  // Repeats start, wait, kill and settle, with one monitor and one original state for all trials.
  // The user's stop at the end of a trial brings the settings back, so the next takeover starts
  // from the same point. If a kernel is already gone before the kill, the counts so far are
  // returned and the test is marked as failed.
  Tally kill_at_random(int trials) {
    const test::ScopedEnv no_self_crash{"MIHOMO_STANDIN_CRASH_AFTER_MS", "600000"};
    net::State with_pac = quiet_services();
    (*with_pac.services[0].proxies)["ProxyAutoConfigEnable"] = 1;
    (*with_pac.services[0].proxies)["ProxyAutoConfigURLString"] = "http://proxy.corp.example/p.pac";
    (*with_pac.services[1].proxies)["ProxyAutoDiscoveryEnable"] = 1;
    machine_.set_state(with_pac);
    change_settings([](models::AppSettings& s) { s.network_mode = NetworkMode::SystemProxy; });
    const auto original = machine_.state();
    start_monitor();
    // Seeded from the system, so the moments differ from one run to the next. The monitor's 0.8 s
    // poll interval lies inside the 0 to 1500 ms range, so a kill can come before or after its
    // next look at the kernel.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment_ms(0, 1500);
    Tally tally;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(trial);
      start_session();
      EXPECT_TRUE(taken_over(original));
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
      const auto pid = runtime_.status(&app_).pid;
      if (!pid) {
        ADD_FAILURE() << "no kernel to kill";
        return tally;
      }
      const std::size_t seen = messages().size();
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
      const bool settled = wait_until([&] {
        // The phase could still be one left from before the kill, so it is not read until two new
        // messages have come. With 5 seen before the kill, 6 is not enough and 7 is: the crash is
        // announced first, and a later message gives the outcome.
        if (messages().size() <= seen + 1) {
          return false;
        }
        const auto phase = resume_.snapshot().phase;
        return phase == ResumePhase::Paused || phase == ResumePhase::Restored;
      });
      // Sampled once the trial has settled or timed out, and before the stop below, which would
      // put the settings back and hide a dead port.
      const bool running = runtime_.running_identity().has_value();
      if (!running && machine_.state() != original) {
        ++tally.dead_port;
      }
      if (!settled) {
        ++tally.unsettled;
      } else if (resume_.snapshot().phase == ResumePhase::Restored) {
        ++tally.restarted;
      } else {
        ++tally.paused;
        // Paused means the user's settings are back, PAC and discovery included.
        EXPECT_EQ(machine_.state(), original) << resume_.snapshot().message;
        EXPECT_FALSE(fs::exists(machine_.snapshot_path()));
      }
      session::SessionContext session = context();
      EXPECT_TRUE(session::stop_runtime_by_user(session).ok());
      EXPECT_EQ(machine_.state(), original);
    }
    return tally;
  }
};

TEST_F(PacKillTest, KernelKilledAnyTimeLeavesTheUsersSettings) {
  // The restart's pre-flight leaves PAC to the user, so every trial ends paused.
  constexpr int kTrials = 5;
  const Tally tally = kill_at_random(kTrials);
  EXPECT_EQ(tally.paused, kTrials);
  EXPECT_EQ(tally.dead_port, 0);
}

// The long run, labelled reliability.
class SessionReliabilityTest : public PacKillTest {};

// Unlike the short test, this one accepts restarts as well as pauses; what it rules out is a trial
// that does not settle or that leaves the proxies at a dead port.
TEST_F(SessionReliabilityTest, TwentyKernelKillsWithPacAndDiscoveryOn) {
  constexpr int kTrials = 20;
  const Tally tally = kill_at_random(kTrials);
  std::cout << "reliability: " << kTrials
            << " kernel kills with PAC and discovery on: " << tally.restarted << " restarted, "
            << tally.paused << " paused with the user's settings, " << tally.unsettled
            << " unsettled, " << tally.dead_port << " left pointing at a dead port\n";
  RecordProperty("dead_port_trials", tally.dead_port);
  EXPECT_EQ(tally.dead_port, 0);
  EXPECT_EQ(tally.unsettled, 0);
  // Also fails when kill_at_random returned early, since the sum is then below 20.
  EXPECT_EQ(tally.restarted + tally.paused, kTrials);
}

// The two runs differ by one second of awake time. With three restarts already counted, 299 s
// leaves the budget spent, while 300 s renews it, so the next wait is the first one again, 2 s.
// The kernel still exits after 3 s of real time; only the manual clock says it ran longer.
TEST_F(CrashTest, RunOfThreeHundredSecondsRenewsTheBudgetAndShorterDoesNot) {
  start_monitor();
  for (const auto& [armed_for, expected] :
       {std::pair{299s, std::string(crash::kBudgetSpentText)}, std::pair{300s, waiting(2)}}) {
    SCOPED_TRACE(armed_for.count());
    start_session();
    resume_.set_restart_count_for_test(3);
    // Advanced after the start, so that the time counts as part of this run, and before the
    // kernel's own exit about 3 s in.
    awake_.advance(armed_for);
    ASSERT_TRUE(wait_until([&] { return count_of(expected) == 1; }));
    session::SessionContext session = context();
    ASSERT_TRUE(session::stop_runtime_by_user(session).ok());
  }
}

TEST_F(CrashTest, UserStopDuringTheDelayCancelsTheRestart) {
  start_monitor();
  start_session();
  // Two restarts counted makes the next wait the third, 30 s or 6 s scaled, which leaves time to
  // stop the session within it.
  resume_.set_restart_count_for_test(2);
  ASSERT_TRUE(wait_until([&] { return count_of(waiting(30)) == 1; }));
  session::SessionContext session = context();
  ASSERT_TRUE(session::stop_runtime_by_user(session).ok());
  EXPECT_EQ(resume_.snapshot().message, kManualControlText);
  // Sleeps 6 s plus a poll of 0.8 s, longer than the delay that was cancelled, so a restart that
  // survived the stop would show by now.
  std::this_thread::sleep_for(base::scaled(30s) + base::scaled(crash::kPollInterval));
  EXPECT_FALSE(runtime_.running_identity()) << "no restart after the delay";
  EXPECT_EQ(resume_.snapshot().message, kManualControlText);
}

TEST_F(CrashTest, ClearedIntentPausesWithTheConflict) {
  start_monitor();
  start_session();
  // The kernel is still running here and exits on its own later, so the monitor meets the cleared
  // intent only when it handles the crash.
  change_state([](models::PersistentAppState& s) { s.desired_running = false; });
  const std::string expected =
      fmt::format(fmt::runtime(crash::kNotRestartedText),
                  AppError::conflict(std::string(crash::kIntentChangedText)).display());
  ASSERT_TRUE(wait_until([&] { return resume_.snapshot().message == expected; }))
      << resume_.snapshot().message;
  EXPECT_EQ(resume_.snapshot().phase, ResumePhase::Paused);
  EXPECT_FALSE(runtime_.running_identity());
}

TEST_F(CrashTest, ASettingChangedSinceTheStartStillGivesTheCrashedKernelsProxyBack) {
  // Ended by the test once the takeover holds.
  const test::ScopedEnv no_self_crash{"MIHOMO_STANDIN_CRASH_AFTER_MS", "600000"};
  const auto original = start_taken_over();
  ASSERT_FALSE(HasFailure());
  // The mixed port changes for the next start; the run keeps the one it was taken over for.
  change_settings(
      [](models::AppSettings& s) { s.mixed_port = static_cast<std::uint16_t>(s.mixed_port + 1); });
  const auto pid = runtime_.status(&app_).pid;
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  const std::string expected =
      fmt::format(fmt::runtime(crash::kNotRestartedText),
                  AppError::conflict(std::string(crash::kIntentChangedText)).display());
  ASSERT_TRUE(wait_until([&] { return resume_.snapshot().message == expected; }))
      << ::testing::PrintToString(messages());
  EXPECT_EQ(resume_.snapshot().phase, ResumePhase::Paused);
  EXPECT_FALSE(runtime_.running_identity());
  // The release has to go by the port the run was taken over for; looking for the newly stored one
  // would find no match and leave the old port set.
  EXPECT_EQ(machine_.state(), original) << "no proxy left on the dead kernel's port";
  EXPECT_FALSE(system_proxy::snapshot_exists(machine_.snapshot_path()));
}

TEST_F(CrashTest, RunArmedWithoutAStartTimeIsNeverTakenForCrashed) {
  auto settings = *store_.settings();
  ASSERT_TRUE(runtime_.start(app_, "mixed-port: 0\nexternal-controller: 127.0.0.1:0\n" +
                                       std::string(test::kDirectProfile)));
  resume_.arm_crash_supervisor(settings, *store_.state(), std::nullopt);
  start_monitor();
  ASSERT_TRUE(
      wait_until([&] { return runtime_.status(nullptr).phase == models::RuntimePhase::Crashed; }));
  // The runtime has already reported the crash, so what follows tests the monitor alone. Three
  // polls, 2.4 s at this scale, give it time to act; no messages and a supervisor still armed show
  // that it did not.
  std::this_thread::sleep_for(3 * base::scaled(crash::kPollInterval));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(resume_.crash_supervisor().armed);
}

TEST_F(CrashTest, AnUpdateThatSetsAndClearsItsPhaseLeavesSupervisionRunning) {
  start_monitor();
  ASSERT_TRUE(lifecycle_.begin_update_pause().ok());
  // Two polls, 1.6 s at this scale, so the monitor wakes while the pause is in force; a monitor
  // that quit on seeing it would not report the crash below.
  std::this_thread::sleep_for(2 * base::scaled(crash::kPollInterval));
  lifecycle_.end_update_pause();
  start_session();
  ASSERT_TRUE(wait_until([&] { return count_of(kRestoredText) == 1; }))
      << ::testing::PrintToString(messages());
  // Read right after the restore: the restarted kernel also exits after 3 s, and its crash then
  // announces a wait of 8 s, not a second one of 2.
  EXPECT_EQ(count_of(waiting(2)), 1U);
}

}  // namespace
}  // namespace quorvine::session_resume
