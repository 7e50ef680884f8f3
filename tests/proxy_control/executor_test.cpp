// The executor over a real store in a temporary folder, a real configuration guard and session
// resume manager, with a scripted network driver that moves a scripted kernel.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "proxy_control/executor.hpp"
#include "proxy_control/menu.hpp"
#include "proxy_control/scripted.hpp"
#include "store/app_log.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::proxy_control {
namespace {

using K = Step::Kind;

// Gives a step the text under which it is recorded and under which a failure is scripted. SetMode
// includes its target, so "SetMode tun" and "SetMode manual" can be told apart in a rollback.
std::string step_name(const Step& step) {
  switch (step.kind) {
    case K::PrepareTun:
      return "PrepareTun";
    case K::StopCore:
      return "StopCore";
    case K::WaitForTunPorts:
      return "WaitForTunPorts";
    case K::StartCore:
      return "StartCore";
    case K::SetMode:
      switch (step.mode) {
        case NetworkMode::Manual:
          return "SetMode manual";
        case NetworkMode::SystemProxy:
          return "SetMode system_proxy";
        case NetworkMode::Tun:
          return "SetMode tun";
      }
  }
  // Reached only with a value outside the enumerations. Without it the function could end without
  // returning a string.
  return "?";
}

// Wraps the text as a platform error, which is where the code PLATFORM_ERROR and the prefix in
// front of the scripted text come from in the failure test.
AppErrorDto step_error(std::string text) {
  return dto(AppError::platform(std::move(text)));
}

// Driver and fixture need each other: the driver keeps a reference to the fixture, which holds the
// driver as a member. The methods that reach into the fixture are therefore defined after it.
class ExecutorTest;

// Carries out steps on the fixture's kernel, store and system proxy; fails the scripted ones.
class ScriptedDriver final : public NetworkDriver {
 public:
  // Runs while the fixture is still being constructed, so the reference may be stored here but not
  // used.
  explicit ScriptedDriver(ExecutorTest& test) : test_(test) {}
  // Uses the production admission check on the scripted lifecycle, so closing that lifecycle
  // refuses actions as it would in the application.
  StepResult admit() override { return proxy_control::admit(lifecycle); }
  RuntimePhase phase() override;
  StepResult step(const Step& step) override;

  // The environment and the resume manager of the fixture refer to this same object, so all of
  // them see it closing.
  lifecycle::Lifecycle lifecycle;
  // Holds the attempted steps in order, the failed ones included. The occurrence of a step is
  // counted from this list, so clearing it starts the count again.
  std::vector<std::string> steps;
  // Step name and the occurrence (1-based) that fails.
  std::map<std::pair<std::string, int>, std::string> failures;
  // The kernel keeps running when a scripted StartCore fails.
  bool failed_start_leaves_running = false;

 private:
  ExecutorTest& test_;
};

// Fixture with a scripted world around the executor: the store holds the mode, kernel_ the process
// state, and proxy_on_ with routing_ the entry point of the traffic. Each test starts with a
// running kernel in manual mode and an active profile. The mutex covers kernel_ and events_.
class ExecutorTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = storage::AppStorage::from_root(dir_.path() / "data");
    ASSERT_TRUE(opened.ok());
    store_.emplace(std::move(opened).value());
    // A start without an active profile is refused, so both identifiers are set. The two flags
    // describe a session in use that has not been shut down.
    state_.active_profile_id = base::Uuid::v4();
    state_.active_revision_id = base::Uuid::v4();
    state_.desired_running = true;
    state_.clean_shutdown = false;
    ASSERT_TRUE(store_->save_state(state_).ok());
    set_stored_mode(NetworkMode::Manual);
    run(true);
  }

  // Reads the settings, changes the mode alone and writes them back, so the other settings
  // survive. An ASSERT that fails in here leaves this helper but not the test that called it.
  void set_stored_mode(NetworkMode mode) {
    auto settings = store_->settings();
    ASSERT_TRUE(settings.ok());
    models::AppSettings changed = settings.value();
    changed.network_mode = mode;
    ASSERT_TRUE(store_->save_settings(changed).ok());
  }
  NetworkMode stored_mode() { return store_->settings().value().network_mode; }

  // Replaces the whole kernel status. Each start gets a new process id and start time, so a
  // restart looks different from a kernel that kept running. It takes the mutex, so the caller
  // must not hold it, and it leaves the entry point alone; follow_mode brings that up to date.
  void run(bool running) {
    const std::lock_guard lock(mutex_);
    kernel_ = {};
    kernel_.phase = running ? RuntimePhase::Running : RuntimePhase::Stopped;
    kernel_.state = running ? "running" : "stopped";
    if (running) {
      kernel_.pid = next_pid_++;
      kernel_.started_at = base::now_utc();
    }
  }
  bool running() {
    const std::lock_guard lock(mutex_);
    return kernel_.phase == RuntimePhase::Running;
  }
  // The entry point follows the stored mode while the kernel runs.
  void follow_mode() {
    // Running with the system proxy stored gives proxy_on_ and an unknown ingress; running with
    // TUN stored gives the TUN ingress and no proxy. A stopped kernel gives neither, whatever mode
    // is stored.
    const NetworkMode mode = stored_mode();
    proxy_on_ = running() && mode == NetworkMode::SystemProxy;
    routing_->ingress =
        running() && mode == NetworkMode::Tun ? IngressState::Tun : IngressState::Unknown;
  }

  // Built for each action. Its callbacks read the fixture at the time of the call, so what a step
  // changes is seen by the checks the executor makes after it.
  Environment env() {
    return Environment{
        .lifecycle = driver_.lifecycle,
        .service = service_,
        .open_store = [this]() -> Result<storage::AppStorage> { return *store_; },
        .kernel_status =
            [this] {
              // The status is copied while the lock is held, so a reader gets a consistent one.
              const std::lock_guard lock(mutex_);
              return kernel_;
            },
        .resume_phase = [] { return session_resume::ResumePhase::Idle; },
        .system_proxy_status = [this]() -> Result<system_proxy::SystemProxyStatus> {
          if (proxy_read_fails_) {
            return fail(AppError::platform("系统状态读取超时，请稍后刷新"));
          }
          return system_proxy::SystemProxyStatus{proxy_on_, std::nullopt, "macos"};
        },
        .has_device_config = [] { return false; },
        .helper = helper_,
        .routing = routing_,
        .menu = menu_,
        .events =
            [this](std::string_view event, std::string_view payload) {
              // Name and payload are joined into one text, so a test can filter by the start of it
              // and search the JSON in the rest.
              const std::lock_guard lock(mutex_);
              events_.emplace_back(std::string(event) + " " + std::string(payload));
            },
    };
  }

  // A stop does not go through the steps of the driver. It is recorded in stops_ with its announce
  // flag, takes the kernel and the system proxy down, and hands back the notice the test has set.
  ActionContext actions() {
    return ActionContext{
        .driver = driver_,
        .resume = resume_,
        .guard = guard_,
        .stop_with_permit =
            [this](bool announce) -> base::Result<std::optional<std::string>, AppErrorDto> {
          stops_.push_back(announce);
          run(false);
          follow_mode();
          proxy_on_ = false;
          return stop_notice_;
        },
        .spawn_follow_up = [this] { follow_ups_ += 1; },
        .show_failure = [this](const AppErrorDto& failure) { shown_.push_back(failure); },
    };
  }

  // Environment and context are kept in local variables because they have to live until execute
  // returns.
  base::Result<Snapshot, AppErrorDto> act(Action action, std::optional<NetworkMode> mode = {}) {
    const Environment environment = env();
    ActionContext context = actions();
    return execute(environment, context, Request{action, mode});
  }

  // Returns the state events since the test began, not since the last action, so a test with
  // several actions compares against an earlier count.
  std::vector<std::string> state_events() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& event : events_) {
      if (event.starts_with(kProxyControlStateEvent)) {
        found.push_back(event);
      }
    }
    return found;
  }

 protected:
  // The driver reads the kernel and its mutex directly, and both are protected.
  friend class ScriptedDriver;
  test::TempDir dir_;
  std::optional<storage::AppStorage> store_;
  models::PersistentAppState state_;
  std::mutex mutex_;
  runtime::RuntimeStatus kernel_;
  std::int64_t next_pid_ = 4000;
  bool proxy_on_ = false;
  std::optional<std::string> stop_notice_;  // what the stop has to tell
  bool proxy_read_fails_ = false;
  Service service_;
  // Has to stay in front of resume_, which is constructed with the lifecycle inside this driver.
  ScriptedDriver driver_{*this};
  session_resume::SessionResumeManager resume_{[](std::string_view, std::string_view) {},
                                               driver_.lifecycle};
  user_rules::ConfigurationMutationGuard guard_;
  std::shared_ptr<ScriptedHelper> helper_ = std::make_shared<ScriptedHelper>();
  std::shared_ptr<ScriptedRouting> routing_ = std::make_shared<ScriptedRouting>();
  std::shared_ptr<RecordingMenu> menu_ = std::make_shared<RecordingMenu>();
  std::vector<std::string> events_;
  // One entry for each stop that was carried out, holding the announce flag it was given.
  std::vector<bool> stops_;
  int follow_ups_ = 0;
  std::vector<AppErrorDto> shown_;
};

RuntimePhase ScriptedDriver::phase() {
  const std::lock_guard lock(test_.mutex_);
  return test_.kernel_.phase;
}

StepResult ScriptedDriver::step(const Step& step) {
  const std::string name = step_name(step);
  // Recorded before the occurrence is counted, so the current step is included. With a failure
  // scripted for StartCore 2, the first start counts 1 and passes, and the second counts 2 and
  // fails.
  steps.push_back(name);
  int occurrence = 0;
  for (const auto& done : steps) {
    occurrence += done == name ? 1 : 0;
  }
  if (auto failure = failures.find({name, occurrence}); failure != failures.end()) {
    // A failed step otherwise changes nothing in the fixture. This is the exception: the start
    // reports a failure although the kernel is up, which the executor has to notice by itself.
    if (step.kind == K::StartCore && failed_start_leaves_running) {
      test_.run(true);
    }
    return base::fail(step_error(failure->second));
  }
  switch (step.kind) {
    case K::StopCore:
      test_.run(false);
      break;
    case K::StartCore:
      test_.run(true);
      break;
    case K::SetMode:
      test_.set_stored_mode(step.mode);
      break;
    case K::PrepareTun:
    // These two are recorded but change nothing here. What the preparation really checks is
    // covered with the production driver further down.
    case K::WaitForTunPorts:
      break;
  }
  // After a step that succeeded the entry point matches the new state. Without this a switch would
  // end with a mode that the system does not confirm.
  test_.follow_mode();
  return base::Unit{};
}

// Runs one action for each combination of kernel state, stored mode and target, and compares the
// steps taken, the mode left in the store and the state reported.
TEST_F(ExecutorTest, StepsAndOutcomeOfEachPlannedAction) {
  struct Case {
    const char* name;
    bool running;
    NetworkMode stored;
    Action action;
    std::optional<NetworkMode> mode;
    std::vector<std::string> steps;
    NetworkMode stored_after;
    std::string state_after;
  };
  // The order in the restarts matters. TUN is prepared while the old kernel still runs, so a
  // refusal there costs no connection. The mode is saved between StopCore and StartCore, so the
  // new kernel starts with it. Leaving TUN also waits for its ports before the next start. The
  // first case shows that a start ignores its mode while the kernel runs: TUN is asked for, no
  // step is taken and manual stays stored.
  const std::vector<Case> cases = {
      {"start while running keeps the stored mode",
       true,
       NetworkMode::Manual,
       Action::Start,
       NetworkMode::Tun,
       {},
       NetworkMode::Manual,
       "local_only"},
      {"live switch is one step",
       true,
       NetworkMode::Manual,
       Action::Switch,
       NetworkMode::SystemProxy,
       {"SetMode system_proxy"},
       NetworkMode::SystemProxy,
       "system_proxy"},
      {"into tun restarts the kernel",
       true,
       NetworkMode::Manual,
       Action::Switch,
       NetworkMode::Tun,
       {"PrepareTun", "StopCore", "SetMode tun", "StartCore"},
       NetworkMode::Tun,
       "tun"},
      {"out of tun waits for its ports",
       true,
       NetworkMode::Tun,
       Action::Switch,
       NetworkMode::SystemProxy,
       {"StopCore", "WaitForTunPorts", "SetMode system_proxy", "StartCore"},
       NetworkMode::SystemProxy,
       "system_proxy"},
      {"to manual while stopped only saves",
       false,
       NetworkMode::SystemProxy,
       Action::Switch,
       NetworkMode::Manual,
       {"SetMode manual"},
       NetworkMode::Manual,
       "closed"},
      {"to system proxy while stopped starts",
       false,
       NetworkMode::Manual,
       Action::Switch,
       NetworkMode::SystemProxy,
       {"SetMode system_proxy", "StartCore"},
       NetworkMode::SystemProxy,
       "system_proxy"},
      {"to tun while stopped starts",
       false,
       NetworkMode::Manual,
       Action::Switch,
       NetworkMode::Tun,
       {"PrepareTun", "SetMode tun", "StartCore"},
       NetworkMode::Tun,
       "tun"},
      {"start while stopped",
       false,
       NetworkMode::Manual,
       Action::Start,
       std::nullopt,
       {"StartCore"},
       NetworkMode::Manual,
       "local_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.steps.clear();
    set_stored_mode(c.stored);
    run(c.running);
    // Comes last because it derives the entry point from the mode and the kernel state set just
    // before. Values left by the previous case would be read as the current system state.
    follow_mode();
    auto done = act(c.action, c.mode);
    ASSERT_TRUE(done.ok()) << done.error().message << " / "
                           << done.error().user_message.description;
    EXPECT_EQ(driver_.steps, c.steps);
    EXPECT_EQ(stored_mode(), c.stored_after);
    EXPECT_EQ(done.value().network.state, c.state_after);
    EXPECT_FALSE(done.value().busy.has_value());
    EXPECT_TRUE(done.value().detail.empty());
  }
}

TEST_F(ExecutorTest, EachActionAnnouncesItselfAndItsEndAndSpawnsOneFollowUp) {
  // Taken before the action, since the comparison below needs the value from before any resume was
  // cancelled.
  const std::uint64_t generation = resume_.generation();
  ASSERT_TRUE(act(Action::Switch, NetworkMode::SystemProxy).ok());
  const auto events = state_events();
  // One event when the action begins and one when it ends. The first names what is going on, and
  // the second clears it, so the interface does not stay busy.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_NE(events[0].find("\"busy\":\"switching\""), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("\"busy\":null"), std::string::npos) << events[1];
  EXPECT_EQ(menu_->updates.size(), 2U);
  EXPECT_EQ(follow_ups_, 1);
  EXPECT_NE(resume_.generation(), generation) << "a user action ends any automatic resume";
  EXPECT_EQ(service_.current().completed, 1U);
  EXPECT_FALSE(guard_.busy()) << "the configuration permit is given back";
}

TEST_F(ExecutorTest, RefreshNeitherCancelsAResumeNorSpawnsAndIsRefusedWhileBusy) {
  const std::uint64_t generation = resume_.generation();
  auto refreshed = act(Action::Refresh);
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(resume_.generation(), generation);
  EXPECT_EQ(follow_ups_, 0);
  // A refresh does not add to the count of completed actions, whereas the switch in the test above
  // raised it to 1.
  EXPECT_EQ(refreshed.value().completed, 0U);

  // Holding the permit by hand stands for another action in progress.
  ASSERT_TRUE(service_.action_permit().try_acquire());
  const auto before = state_events().size();
  auto refused = act(Action::Refresh);
  // Released before the assertions, so that one that fails cannot leave the permit held.
  service_.action_permit().release();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
  EXPECT_NE(refused.error().message.find(kBusyText), std::string::npos);
  EXPECT_EQ(state_events().size(), before) << "a refused action announces nothing";
}

TEST_F(ExecutorTest, RefreshReadingCheckingFailsVerificationButPublishesTheSnapshot) {
  // follow_mode is left out on purpose: the store says TUN while the ingress is still unknown,
  // which is the contradiction the refresh has to report.
  set_stored_mode(NetworkMode::Tun);  // running in tun without a confirmed entry point
  auto refreshed = act(Action::Refresh);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().code, "STATE_CONFLICT");
  EXPECT_EQ(refreshed.error().user_message.title, kUnverifiedTitle);
  // Read from the service, not from the result, because the action returned an error and carries
  // no snapshot.
  const Snapshot published = service_.current();
  EXPECT_EQ(published.network.state, "checking");
  EXPECT_FALSE(published.detail.empty());
  EXPECT_EQ(state_events().size(), 2U);
}

// Goes through the stops in sequence on one fixture, so each part starts from the state the
// previous one left. The entries in stops_ show whether a stop was carried out or merely answered.
TEST_F(ExecutorTest, StopDecidesWhetherThereIsAnythingToStop) {
  // A stop naming another mode than the stored one changes nothing.
  auto other = act(Action::Stop, NetworkMode::Tun);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(stops_.empty());
  EXPECT_TRUE(running());

  // The system proxy asked while manual: only a takeover still in place is stopped.
  ASSERT_TRUE(act(Action::Stop, NetworkMode::SystemProxy).ok());
  EXPECT_TRUE(stops_.empty());
  // The takeover is switched on by hand while manual is stored, as if it had outlived its mode.
  // That is enough to make the stop run.
  proxy_on_ = true;
  ASSERT_TRUE(act(Action::Stop, NetworkMode::SystemProxy).ok());
  EXPECT_EQ(stops_, std::vector<bool>{true});

  // Stopped cleanly with no takeover: nothing to do, and closed is expected.
  stops_.clear();
  // The kernel is already down from the stop above. These flags record that this was wanted and
  // clean, so closed is the expected state and not a failure.
  state_.desired_running = false;
  state_.clean_shutdown = true;
  ASSERT_TRUE(store_->save_state(state_).ok());
  auto closed = act(Action::Stop);
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(stops_.empty());
  EXPECT_EQ(closed.value().network.state, "closed");

  // Stopped but the system proxy still points here: the stop runs, announced.
  proxy_on_ = true;
  ASSERT_TRUE(act(Action::Stop).ok());
  EXPECT_EQ(stops_, std::vector<bool>{true});
  // The stops went through their own callback, so the driver has not been asked for a step in this
  // whole test.
  EXPECT_TRUE(driver_.steps.empty());

  // What the stop switched off beside the takeover is told with its answer, until the next
  // action.
  for (const std::optional<std::string>& notice :
       {std::optional<std::string>("Wi-Fi 的系统代理已关闭"), std::optional<std::string>()}) {
    // The first pass has a notice and the second has none, which shows that the detail of one stop
    // does not linger in the next.
    stop_notice_ = notice;
    // Set again in each pass because the stop switches it off, and without a takeover there would
    // be nothing left to stop.
    proxy_on_ = true;
    const auto told = act(Action::Stop);
    ASSERT_TRUE(told.ok());
    EXPECT_EQ(told.value().detail, notice.value_or(""));
    EXPECT_EQ(service_.current().detail, notice.value_or(""));
  }
}

// Fails one step of a switch and checks what is undone, what the user is told and whether the
// kernel is left running.
TEST_F(ExecutorTest, FailedStepsAndWhatTheRollbackSays) {
  struct Case {
    const char* name;
    bool running;
    NetworkMode stored;
    NetworkMode target;
    // The step and its occurrence. StartCore 1 is the start of the switch itself, and StartCore 2
    // is the one that is meant to restore the old mode.
    std::pair<std::string, int> failing;
    bool leaves_running;
    std::vector<std::string> steps;
    // Compared as endings, because the text of the step's own error comes before them. An empty
    // ending matches any text and so checks nothing.
    std::string description_end;
    std::string details_end;
    bool kernel_after;
    bool failure_shown;  // again in the connection feedback, after the rollback emptied it
  };
  // In the second case the sequence fails at its first StartCore, so manual is stored again and a
  // second StartCore brings the kernel back. In the third the kernel turns out to be running, so
  // nothing is undone. In the last case the kernel was stopped before the switch, so the rollback
  // restores the mode but does not start it.
  const std::vector<Case> cases = {
      {"live switch is not rolled back",
       true,
       NetworkMode::Manual,
       NetworkMode::SystemProxy,
       {"SetMode system_proxy", 1},
       false,
       {"SetMode system_proxy"},
       "",
       "",
       true,
       false},
      {"restart into tun put back and started again",
       true,
       NetworkMode::Manual,
       NetworkMode::Tun,
       {"StartCore", 1},
       false,
       {"PrepareTun", "StopCore", "SetMode tun", "StartCore", "SetMode manual", "StartCore"},
       std::string(kRestoredRunningDescription),
       "",
       true,
       false},
      {"kernel still running after the failure keeps the scene",
       true,
       NetworkMode::Manual,
       NetworkMode::Tun,
       {"StartCore", 1},
       true,
       {"PrepareTun", "StopCore", "SetMode tun", "StartCore"},
       std::string(kKeptInPlaceDescription),
       std::string(kKeptInPlaceDetails),
       true,
       false},
      {"restore failing says so",
       true,
       NetworkMode::Manual,
       NetworkMode::Tun,
       {"StartCore", 2},
       false,
       {"PrepareTun", "StopCore", "SetMode tun", "StartCore", "SetMode manual", "StartCore"},
       std::string(kRestoreTroubleDescription),
       "\n原模式恢复：系统网络设置失败: 第二次失败",
       false,
       false},
      {"a start from a stopped kernel puts the mode back and keeps its failure shown",
       false,
       NetworkMode::Manual,
       NetworkMode::SystemProxy,
       {"StartCore", 1},
       false,
       {"SetMode system_proxy", "StartCore", "SetMode manual"},
       std::string(kRestoredStoppedDescription),
       "",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.steps.clear();
    // A failure left from the previous case would still match its step and occurrence here.
    driver_.failures.clear();
    shown_.clear();
    driver_.failed_start_leaves_running = c.leaves_running;
    set_stored_mode(c.stored);
    run(c.running);
    follow_mode();
    // The restoring start is reached only if the first one failed, so both have to be scripted.
    // Their texts differ, which lets the checks tell the step's own error from the one of the
    // rollback.
    const bool restore_fails = c.failing.second == 2;
    if (restore_fails) {
      driver_.failures[{"StartCore", 1}] = "第一次失败";
      driver_.failures[c.failing] = "第二次失败";
    } else {
      driver_.failures[c.failing] = "第一次失败";
    }
    auto done = act(Action::Switch, c.target);
    ASSERT_FALSE(done.ok());
    const AppErrorDto& error = done.error();
    EXPECT_EQ(error.code, "PLATFORM_ERROR");
    // Holds for the failed restore too: the message stays with the first error, and the second one
    // is added at the end of the details.
    EXPECT_NE(error.message.find("第一次失败"), std::string::npos) << "the step's own error";
    EXPECT_EQ(driver_.steps, c.steps);
    EXPECT_TRUE(error.user_message.description.ends_with(c.description_end))
        << error.user_message.description;
    EXPECT_TRUE(error.user_message.details.ends_with(c.details_end)) << error.user_message.details;
    EXPECT_EQ(running(), c.kernel_after);
    // When the kernel was left running there was no rollback, so the store still holds the new
    // mode and is not compared with the old one.
    if (!c.leaves_running) {
      EXPECT_EQ(stored_mode(), c.stored);
    }
    EXPECT_FALSE(service_.current().detail.empty()) << "the published snapshot carries the error";
    if (c.failure_shown) {
      // The size is asserted because the next line reads the first element.
      ASSERT_EQ(shown_.size(), 1U);
      EXPECT_EQ(shown_[0].user_message.description, error.user_message.description);
    } else {
      EXPECT_TRUE(shown_.empty());
    }
  }
}

// Three refusals at three points: a missing profile and a held configuration are found after the
// action has announced itself, a closing lifecycle before that.
TEST_F(ExecutorTest, RefusalsBeforeAndDuringTheAction) {
  // No active profile.
  state_.active_revision_id.reset();
  ASSERT_TRUE(store_->save_state(state_).ok());
  run(false);
  auto no_profile = act(Action::Start);
  ASSERT_FALSE(no_profile.ok());
  // Tells the interface where to send the user, here to the profiles, since that is where the
  // missing piece is chosen.
  EXPECT_EQ(no_profile.error().user_message.action, "profiles");
  EXPECT_TRUE(driver_.steps.empty());

  // The configuration permit held elsewhere.
  auto held = user_rules::acquire_configuration(guard_);
  ASSERT_TRUE(held.ok());
  auto busy = act(Action::Stop);
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message.find("配置正在保存或切换，请完成后重试"), std::string::npos);
  // Two events from the start without a profile and two from this stop.
  EXPECT_EQ(state_events().size(), 4U) << "the action still announced its start and end";
  // Overwriting the result with an error drops the permit it held, so the next refusal cannot come
  // from the configuration being busy.
  held = Result<user_rules::SharedPermit>(fail(AppError::io("gone")));

  // The lifecycle closing: refused before anything is announced.
  const auto before = state_events().size();
  ASSERT_TRUE(driver_.lifecycle.begin_closing());
  auto closing = act(Action::Stop);
  ASSERT_FALSE(closing.ok());
  EXPECT_EQ(closing.error().code, "IO_ERROR");
  EXPECT_EQ(state_events().size(), before);
}

// The helper check before a switch into TUN, through the production driver with a stopped kernel.
class PrepareTunTest : public ::testing::Test {
 protected:
  // Performs the one step directly on the production driver, without the executor around it, so
  // the error is seen as the step returns it. The session is put together on each call and so
  // picks up the helper the current case has installed.
  StepResult prepare() {
    session::SessionContext session{
        .app = app_,
        .runtime = runtime_,
        .guard = guard_,
        .resume = resume_,
        .open_store = [this]() -> Result<storage::AppStorage> {
          return storage::AppStorage::from_root(dir_.path() / "data");
        },
        .proxy_app = system_proxy::App{dir_.path() / "data", nullptr},
        .helper = helper_,
        .feedback = nullptr,
        .events = {},
        .build_steps = {},
        .safety_targets = {},
        .tun_client = {},
        .set_delegated_route = {},
        .wake_stability = {},
    };
    NativeDriver driver(session, lifecycle_);
    return driver.step(Step{Step::Kind::PrepareTun});
  }

  // Declared first because app_ takes its data path from it. In the same way lifecycle_ has to
  // stay in front of resume_.
  test::TempDir dir_;
  runtime::AppHandle app_{.resource_dir = std::nullopt, .app_data_dir = dir_.path() / "data"};
  runtime::MihomoRuntime runtime_;
  user_rules::ConfigurationMutationGuard guard_;
  lifecycle::Lifecycle lifecycle_;
  session_resume::SessionResumeManager resume_{[](std::string_view, std::string_view) {},
                                               lifecycle_};
  std::shared_ptr<ScriptedHelper> helper_ = std::make_shared<ScriptedHelper>();
};

TEST_F(PrepareTunTest, EachHelperStateAndWhatTheUserIsTold) {
  using S = session::TunHelperState;
  using session::TunHelperStatus;
  struct Case {
    const char* name;
    TunHelperStatus status;
    // What the helper answers once it has been installed. It is empty where no installation is
    // expected.
    std::optional<TunHelperStatus> after_install;
    bool ok;
    std::string title;
    std::string action;
    std::string details;
    int installs;
    int approval_panes;
  };
  // Only the state NotInstalled leads to an installation, and to a single one: if the helper is
  // still missing afterwards, the step gives up. The approval pane is opened only when the state
  // read last asks for approval. The remaining refusals leave the system as it is and differ in
  // title and in where they send the user.
  const std::vector<Case> cases = {
      {"ready with the kernel stopped needs no pre-check",
       {S::Ready, "就绪", true, false, std::nullopt},
       std::nullopt,
       true,
       "",
       "",
       "",
       0,
       0},
      {"installed once, then approval asked",
       {S::NotInstalled, "未安装", true, false, std::nullopt},
       TunHelperStatus{S::RequiresApproval, "需要在系统设置中允许", true, false, std::nullopt},
       false,
       "TUN 还需要系统授权",
       "settings",
       "",
       1,
       1},
      {"still not installed after the one install",
       {S::NotInstalled, "未安装", true, false, std::nullopt},
       TunHelperStatus{S::NotInstalled, "仍未安装", true, false, std::nullopt},
       false,
       "TUN 服务尚未就绪",
       "settings",
       "",
       1,
       0},
      {"invalid installation",
       {S::InvalidInstallation, "安装包签名不符", true, false, std::string("签名校验失败")},
       std::nullopt,
       false,
       "此安装包暂未满足 TUN 要求",
       "diagnostics",
       "签名校验失败",
       0,
       0},
      {"needs repair",
       {S::NeedsRepair, "辅助服务需要修复", true, false, std::nullopt},
       std::nullopt,
       false,
       "辅助服务需要重新关联",
       "settings",
       "",
       0,
       0},
      {"unsupported platform",
       {S::Unsupported, "此平台不支持", false, false, std::nullopt},
       std::nullopt,
       false,
       "当前平台尚未支持 TUN",
       "settings",
       "",
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new helper for each case, so that its counters start at zero.
    helper_ = std::make_shared<ScriptedHelper>();
    helper_->answer = c.status;
    helper_->after_install = c.after_install;
    auto prepared = prepare();
    // Has to be an ASSERT, because the lines below read the error and a result that succeeded has
    // none.
    ASSERT_EQ(prepared.ok(), c.ok);
    EXPECT_EQ(helper_->installs, c.installs);
    EXPECT_EQ(helper_->approval_panes, c.approval_panes);
    // The kernel is stopped in every case, so no pre-check is made, not even when the helper is
    // ready.
    EXPECT_EQ(helper_->prechecks, 0);
    if (c.ok) {
      continue;
    }
    const AppErrorDto& error = prepared.error();
    // The user is told the latest state, so after an installation its message replaces the one
    // that led to it.
    const TunHelperStatus& shown = c.after_install ? *c.after_install : c.status;
    EXPECT_EQ(error.code, "PLATFORM_ERROR");
    EXPECT_EQ(error.user_message.title, c.title);
    EXPECT_EQ(error.user_message.action, c.action);
    // The sentence added to the helper's message says that the network mode was not switched,
    // which holds because this step comes before any change.
    EXPECT_EQ(error.user_message.description, shown.message + " 本次未切换网络模式。");
    EXPECT_EQ(error.user_message.details, c.details);
  }
}

// ---- the status menu ----

class RecordingMenuProcess final : public menu::MenuProcess {
 public:
  void update_controls(menu::Controls controls) override { sent.push_back(std::move(controls)); }
  void reject(menu::Rejection rejection) override { rejections.push_back(std::move(rejection)); }
  // Controls and rejections are kept in separate lists, so their order among each other is not
  // recorded.
  std::vector<menu::Controls> sent;
  std::vector<menu::Rejection> rejections;
};

// Sends menu commands through the executor of the base fixture, with a recording process in place
// of the real menu. This shows which commands get as far as an action and what the menu is told
// about the others.
class MenuCommandTest : public ExecutorTest {
 protected:
  // Runs `action` as the menu would, from controls showing `serial`; the requests it executed.
  std::vector<Request> choose(menu::Action action, std::uint64_t serial) {
    std::vector<Request> executed;
    const menu::ActionTarget target{
        .service = service_,
        .menu = process_,
        .execute =
            [&](const Request& request) {
              // Recorded before it is executed, so a request that the executor refuses is counted
              // too. An empty list therefore means that the menu command was turned away earlier,
              // or that it was a route toggle.
              executed.push_back(request);
              const Environment environment = env();
              ActionContext context = actions();
              return execute(environment, context, request);
            },
        .apply_route = [this](const RouteIntent& intent) -> base::Result<base::Unit, AppErrorDto> {
          // Records the intent and reports success without changing the snapshot, so a test sets
          // the route it needs by itself.
          routes_.push_back(intent);
          return base::Unit{};
        },
    };
    menu::run_menu_command(target, menu::Command{std::move(action), serial, id_});
    return executed;
  }
  // The number a menu drawn at this moment would carry. It moves when an action runs and is
  // separate from the serial used for accepting a read.
  std::uint64_t shown() { return service_.current().action_serial; }

  RecordingMenuProcess process_;
  std::vector<RouteIntent> routes_;  // the route toggles applied
  const base::Uuid id_ = base::Uuid::v4();
};

// A route toggle does what its row said while the controller would still do it, whatever ran
// meanwhile; once the controller would toggle otherwise it is refused with the menu's text.
TEST_F(MenuCommandTest, ARouteToggleRunsWhileItsIntentStandsAndIsRefusedOnceItChanged) {
  const base::Uuid profile = base::Uuid::v4();
  const menu::RouteToken token{
      .enabled = false, .revision = 4, .profile = profile, .profile_revision = std::nullopt};
  // The route is added to the current snapshot and published under the current serial, which makes
  // the service accept it.
  Snapshot with_route = service_.current();
  with_route.route = RouteControl{};
  with_route.route->intent = RouteIntent{false, 4, profile, std::nullopt, true};
  ASSERT_TRUE(service_.accept_read(service_.current().serial, with_route));
  const std::uint64_t drawn = shown();
  // The controller acts after the menu was drawn: the status moves on, the intent stands.
  ASSERT_TRUE(act(Action::Refresh).ok());
  ASSERT_GT(shown(), drawn);
  // The refresh has published a snapshot of its own, so the route is put in once more with the
  // same intent.
  with_route = service_.current();
  with_route.route = RouteControl{};
  with_route.route->intent = RouteIntent{false, 4, profile, std::nullopt, true};
  ASSERT_TRUE(service_.accept_read(service_.current().serial, with_route));

  // Empty because a route toggle goes to apply_route and not to execute. Its number is out of date
  // by now, which alone would have refused a start.
  EXPECT_TRUE(choose(menu::Route{token}, drawn).empty());
  EXPECT_EQ(routes_, (std::vector<RouteIntent>{{false, 4, profile, std::nullopt, true}}));
  EXPECT_TRUE(process_.rejections.empty());

  // What the row said is no longer what the controller would do.
  struct Case {
    const char* what;
    std::optional<RouteIntent> now;
  };
  // Each case departs from the token in one point: revision 5 instead of 4, enabled instead of
  // disabled, another profile, or no route at all.
  const std::vector<Case> cases = {
      {"another revision", RouteIntent{false, 5, profile, std::nullopt, true}},
      {"the other way", RouteIntent{true, 4, profile, std::nullopt, true}},
      {"another profile", RouteIntent{false, 4, base::Uuid::v4(), std::nullopt, true}},
      {"no route row", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    routes_.clear();
    process_.sent.clear();
    process_.rejections.clear();
    Snapshot changed = service_.current();
    changed.route.reset();
    if (c.now) {
      changed.route = RouteControl{};
      changed.route->intent = *c.now;
    }
    ASSERT_TRUE(service_.accept_read(service_.current().serial, changed));
    EXPECT_TRUE(choose(menu::Route{token}, drawn).empty());
    EXPECT_TRUE(routes_.empty());
    // The menu receives the current controls first of all so that it can redraw, and the rejection
    // names the command by its identifier.
    ASSERT_EQ(process_.sent.size(), 1U);
    EXPECT_EQ(process_.sent[0], menu::controls_of(service_.current()));
    EXPECT_EQ(process_.rejections,
              (std::vector<menu::Rejection>{{id_, std::string(menu::kStaleMenuText)}}));
  }
}

TEST_F(MenuCommandTest, StaleMenuIsRefusedWithTheControlsSentAgainAndNoAction) {
  // An action has to run first to raise the number above zero. It is unsigned, so subtracting 1
  // from zero would wrap around to a huge value instead of giving an older one.
  ASSERT_TRUE(act(Action::Refresh).ok());
  const std::uint64_t now = shown();
  ASSERT_GT(now, 0U);
  EXPECT_TRUE(choose(menu::Start{}, now - 1).empty());
  EXPECT_TRUE(driver_.steps.empty());
  // The refused command did not begin an action, so the number has not moved.
  EXPECT_EQ(shown(), now);
  ASSERT_EQ(process_.sent.size(), 1U);
  EXPECT_EQ(process_.sent[0], menu::controls_of(service_.current()));
  EXPECT_EQ(process_.rejections,
            (std::vector<menu::Rejection>{{id_, std::string(menu::kStaleMenuText)}}));
}

TEST_F(MenuCommandTest, RefusalBeforeTheActionBeganIsRejectedButAFailureAfterItIsNot) {
  run(false);
  // Another action holds the controller: refused at once, with that refusal's title.
  ASSERT_TRUE(service_.action_permit().try_acquire());
  // Made directly to obtain the refusal whose title the menu is expected to show.
  const auto busy = act(Action::Start);
  ASSERT_FALSE(busy.ok());
  // The number is current, so the command is not stale and reaches the executor, which is where it
  // is refused.
  EXPECT_EQ(choose(menu::Start{}, shown()).size(), 1U);
  service_.action_permit().release();
  EXPECT_EQ(process_.rejections,
            (std::vector<menu::Rejection>{{id_, busy.error().user_message.title}}));
  EXPECT_TRUE(driver_.steps.empty());

  // Without a profile the action begins and then fails: the controls tell, no rejection.
  process_.rejections.clear();
  state_.active_profile_id.reset();
  state_.active_revision_id.reset();
  ASSERT_TRUE(store_->save_state(state_).ok());
  const std::uint64_t before = shown();
  EXPECT_EQ(choose(menu::Start{}, before).size(), 1U);
  // The number grew, so the action had begun. Its failure reaches the menu as the detail of the
  // published snapshot, and a rejection would tell it a second time.
  EXPECT_GT(shown(), before);
  EXPECT_NE(service_.current().detail, "");
  EXPECT_TRUE(process_.rejections.empty());
}

// Checks the translation from menu rows to operations on its own, and then one row through the
// controller.
TEST_F(MenuCommandTest, EachActionIsOneOperation) {
  const auto request = [](Action action, std::optional<NetworkMode> mode) {
    return std::optional<menu::Operation>(Request{action, mode});
  };
  struct Case {
    menu::Action action;
    std::optional<menu::Operation> operation;
  };
  const base::Uuid profile = base::Uuid::v4();
  // Switching a mode off becomes a stop that names this mode, not a switch to manual, so the
  // executor can ignore it if another mode is stored. A route row becomes an intent with the
  // values of its token and a final true. The rows for the windows and for quitting have no
  // operation here.
  const std::vector<Case> cases = {
      {menu::SystemProxy{true}, request(Action::Switch, NetworkMode::SystemProxy)},
      {menu::SystemProxy{false}, request(Action::Stop, NetworkMode::SystemProxy)},
      {menu::Tun{true}, request(Action::Switch, NetworkMode::Tun)},
      {menu::Tun{false}, request(Action::Stop, NetworkMode::Tun)},
      {menu::Refresh{}, request(Action::Refresh, std::nullopt)},
      {menu::Start{}, request(Action::Start, std::nullopt)},
      {menu::Stop{}, request(Action::Stop, std::nullopt)},
      {menu::Route{{false, 3, profile, std::nullopt}},
       std::optional<menu::Operation>(RouteIntent{false, 3, profile, std::nullopt, true})},
      {menu::OpenWindow{}, std::nullopt},
      {menu::OpenRoute{}, std::nullopt},
      {menu::Quit{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = menu::operation_of(cases[i].action);
    ASSERT_EQ(got.has_value(), cases[i].operation.has_value()) << i;
    // Both sides are known to be empty at this point, so there is nothing to compare.
    if (!got) {
      continue;
    }
    if (const auto* wanted = std::get_if<Request>(&*cases[i].operation)) {
      const auto* request_got = std::get_if<Request>(&*got);
      // Stops the test if the operation is of the other kind, as the pointer is used right after.
      ASSERT_NE(request_got, nullptr) << i;
      EXPECT_EQ(request_got->action, wanted->action) << i;
      EXPECT_EQ(request_got->mode, wanted->mode) << i;
    } else {
      EXPECT_EQ(std::get<RouteIntent>(*got), std::get<RouteIntent>(*cases[i].operation)) << i;
    }
  }
  // Through the controller: the system proxy off is a stop with its mode.
  set_stored_mode(NetworkMode::SystemProxy);
  // Puts the system proxy in place to match the stored mode, so the stop has a takeover to remove.
  follow_mode();
  const auto executed = choose(menu::SystemProxy{false}, shown());
  ASSERT_EQ(executed.size(), 1U);
  EXPECT_EQ(executed[0].action, Action::Stop);
  EXPECT_EQ(executed[0].mode, NetworkMode::SystemProxy);
  EXPECT_EQ(stops_.size(), 1U);
}

TEST(MenuControlsTest, SnapshotBecomesTheMenusControlsWithAndWithoutARouteRow) {
  Snapshot snapshot;
  snapshot.serial = 9;
  snapshot.action_serial = 7;
  snapshot.busy = "starting";
  snapshot.network.state = "system_proxy";
  snapshot.network.label = "系统代理运行中";
  snapshot.network.system_proxy_active = true;
  snapshot.can_stop = true;
  snapshot.tun_supported = false;
  snapshot.tun_hint = "hint";
  snapshot.detail = "detail";
  // The status line takes the label of the network, not its state name. The fields that the
  // snapshot leaves at their defaults, such as can_switch and can_start, are expected to be false.
  menu::Controls expected{.serial = 9,
                          .action_serial = 7,
                          .busy = "starting",
                          .status = "系统代理运行中",
                          .can_switch = false,
                          .can_start = false,
                          .can_stop = true,
                          .system_proxy = true,
                          .tun = false,
                          .tun_supported = false,
                          .tun_hint = "hint",
                          .route = std::nullopt,
                          .detail = "detail"};
  EXPECT_EQ(menu::controls_of(snapshot), expected);

  const base::Uuid profile = base::Uuid::v4();
  snapshot.route = RouteControl{true, true,   "路由",
                                "ok", true,   RouteIntent{false, 4, profile, std::nullopt, true},
                                2,    "Proxy"};
  // The token takes over the first four values of the intent and leaves out its last flag, which
  // is why a menu command has to supply that again.
  expected.route = menu::RouteRow{.token = {false, 4, profile, std::nullopt},
                                  .label = "路由",
                                  .message = "ok",
                                  .can_toggle = true,
                                  .active = true,
                                  .domains = 2,
                                  .target = "Proxy"};
  EXPECT_EQ(menu::controls_of(snapshot), expected);
  // Compares the written text, so it depends on the order of the fields and on there being no
  // spaces.
  EXPECT_NE(record::write_compact(menu::controls_of(snapshot))
                .find(R"("token":{"enabled":false,"revision":4,)"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvine::proxy_control
