// Readings and observations over a real store in a temporary folder, with scripted kernel, system
// proxy, domain routing, helper and status menu.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "base/uuid.hpp"
#include "proxy_control/observe.hpp"
#include "proxy_control/scripted.hpp"
#include "store/app_log.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::proxy_control {
namespace {

using namespace std::chrono_literals;
using session_resume::ResumePhase;

// Checks how read(), observe_basic() and observe() turn settings, app state, kernel, system proxy,
// routing and helper into one Snapshot, and when that snapshot is published. env() ties the
// sources to fixture members, so a test steers a reading by changing a member, or by setting a
// hook that runs in the middle of it. Tests of read() look at the returned snapshot, while tests
// of observe() also follow the serial held by service_ and the events and menu updates sent out.
// The later tests hold reads open with promises or begin actions mid-read to fix the order of
// events.
class ObserveTest : public ::testing::Test {
 public:  // the case tables change the fixture through a reference to it
  // Saves the baseline the tests start from: an active profile and revision, manual mode and a
  // running kernel, which together read as "local_only". state_ and settings_ stay equal to what
  // was saved, so a test can edit a copy and later save the originals to get back.
  void SetUp() override {
    auto opened = storage::AppStorage::from_root(dir_.path() / "data");
    ASSERT_TRUE(opened.ok());
    store_.emplace(std::move(opened).value());
    state_.active_profile_id = profile_;
    state_.active_revision_id = revision_;
    ASSERT_TRUE(store_->save_state(state_).ok());
    settings_.network_mode = models::NetworkMode::Manual;
    settings_.controller_secret = "secret-1";
    ASSERT_TRUE(store_->save_settings(settings_).ok());
    kernel_.phase = RuntimePhase::Running;
    kernel_.state = "running";
    kernel_.pid = 4242;
    kernel_.started_at = base::now_utc();
    helper_->answer = session::TunHelperStatus{session::TunHelperState::NotInstalled,
                                               "辅助服务未安装", false, false, std::nullopt};
  }

  // The callbacks capture the fixture, so a member changed after env() returned is still seen the
  // next time its callback runs.
  Environment env() {
    return Environment{
        .lifecycle = lifecycle_,
        .service = service_,
        .open_store = [this]() -> Result<storage::AppStorage> { return *store_; },
        .kernel_status =
            [this] {
              // A reading may ask from another thread while a test changes the kernel, so the
              // status is copied out under the lock.
              const std::lock_guard lock(mutex_);
              return kernel_;
            },
        .resume_phase = [this] { return resume_.load(); },
        .system_proxy_status = [this]() -> Result<system_proxy::SystemProxyStatus> {
          // The hook runs while a reading is under way and before proxy_on_ is looked at; mutex_
          // is not held here, so a hook may lock it.
          if (during_basic_) {
            during_basic_();
          }
          // An empty proxy_on_ stands for a status that could not be read, which differs from
          // false, a successful reading of an inactive proxy.
          if (!proxy_on_) {
            return fail(AppError::platform("系统状态读取超时，请稍后刷新"));
          }
          return system_proxy::SystemProxyStatus{*proxy_on_, std::nullopt, "macos"};
        },
        .has_device_config = [this] { return device_.load(); },
        .helper = helper_,
        .routing = routing_,
        .menu = menu_,
        .events =
            [this](std::string_view event, std::string_view payload) {
              const std::lock_guard lock(mutex_);
              events_.emplace_back(std::string(event) + " " + std::string(payload));
            },
    };
  }

  // The profile and revision decide whether a reading accepts this status, so tests vary those two
  // and keep the rest fixed.
  RouteStatus route_for(std::optional<base::Uuid> profile, std::optional<base::Uuid> revision) {
    return RouteStatus{
        false,        9,       2,       "Proxy", "ready", "verified", IngressState::LocalOnly,
        "路由已就绪", profile, revision};
  }

  std::size_t event_count() {
    const std::lock_guard lock(mutex_);
    return events_.size();
  }

  test::TempDir dir_;
  std::optional<storage::AppStorage> store_;
  base::Uuid profile_ = base::Uuid::v4();
  base::Uuid revision_ = base::Uuid::v4();
  models::PersistentAppState state_;
  models::AppSettings settings_;
  lifecycle::Lifecycle lifecycle_;
  Service service_;
  // Guards kernel_ and events_, which callbacks use and which may be touched from more than one
  // thread.
  std::mutex mutex_;
  runtime::RuntimeStatus kernel_;
  // Atomic because its callback loads it without taking mutex_.
  std::atomic<ResumePhase> resume_{ResumePhase::Idle};
  std::optional<bool> proxy_on_ = false;
  std::function<void()> during_basic_;  // runs inside the observation body
  std::atomic<bool> device_{false};
  std::shared_ptr<ScriptedHelper> helper_ = std::make_shared<ScriptedHelper>();
  std::shared_ptr<ScriptedRouting> routing_ = std::make_shared<ScriptedRouting>();
  std::shared_ptr<RecordingMenu> menu_ = std::make_shared<RecordingMenu>();
  std::vector<std::string> events_;
};

TEST_F(ObserveTest, ReadGathersEverySourceIntoOneSnapshot) {
  routing_->status = route_for(profile_, revision_);
  const Snapshot snapshot = read(env(), ReadRoute{});
  EXPECT_EQ(snapshot.network.state, "local_only");
  EXPECT_EQ(snapshot.mode, models::NetworkMode::Manual);
  ASSERT_TRUE(snapshot.route);
  EXPECT_EQ(snapshot.route->message, "路由已就绪");
  EXPECT_EQ(snapshot.tun_hint, "辅助服务未安装");
  EXPECT_FALSE(snapshot.tun_supported);
  EXPECT_TRUE(snapshot.can_stop);
  EXPECT_TRUE(snapshot.can_switch);
  EXPECT_EQ(helper_->calls, 1);
  EXPECT_EQ(routing_->ingress_calls, 0) << "the route status brought its own ingress";
}

// Each case makes one change, either in the middle of the reading or ahead of it, and expects
// Snapshot::initial() rather than a mix of old and new values.
TEST_F(ObserveTest, AnythingChangingOrFailingUnderTheReadGivesThePlaceholder) {
  struct Case {
    std::string name;
    std::function<void(ObserveTest&)> during;
    std::function<void(ObserveTest&)> before;
  };
  // Builds a hook from a single settings edit. The edit goes to a copy, so settings_ keeps the
  // baseline that is saved again after the case. change is captured by value because the hook runs
  // after this call has returned.
  auto change_settings = [](std::function<void(models::AppSettings&)> change) {
    return [change](ObserveTest& t) {
      models::AppSettings changed = t.settings_;
      change(changed);
      ASSERT_TRUE(t.store_->save_settings(changed).ok());
    };
  };
  const std::vector<Case> cases = {
      {"controller port", change_settings([](auto& s) { s.controller_port += 1; }), {}},
      {"controller secret", change_settings([](auto& s) { s.controller_secret = "secret-2"; }), {}},
      {"mixed port", change_settings([](auto& s) { s.mixed_port += 1; }), {}},
      {"network mode",
       change_settings([](auto& s) { s.network_mode = models::NetworkMode::SystemProxy; }),
       {}},
      {"kernel restarted",
       [](ObserveTest& t) {
         const std::lock_guard lock(t.mutex_);
         // The phase stays Running, so a restart has to be noticed from the process id and start
         // time.
         t.kernel_.pid = 4343;
         t.kernel_.started_at = base::now_utc();
       },
       {}},
      {"kernel stopped",
       [](ObserveTest& t) {
         const std::lock_guard lock(t.mutex_);
         t.kernel_.phase = RuntimePhase::Stopped;
       },
       {}},
      {"active revision",
       [](ObserveTest& t) {
         models::PersistentAppState changed = t.state_;
         changed.active_revision_id = base::Uuid::v4();
         ASSERT_TRUE(t.store_->save_state(changed).ok());
       },
       {}},
      {"intent to run",
       [](ObserveTest& t) {
         models::PersistentAppState changed = t.state_;
         changed.desired_running = true;
         ASSERT_TRUE(t.store_->save_state(changed).ok());
       },
       {}},
      {"resume phase", [](ObserveTest& t) { t.resume_ = ResumePhase::Paused; }, {}},
      {"settings unreadable",
       {},
       [](ObserveTest& t) { std::ofstream(t.store_->root() / "settings.json") << "{not json"; }},
      {"closing", {}, [](ObserveTest& t) { ASSERT_TRUE(t.lifecycle_.begin_closing()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObserveTest& self = *this;
    if (c.before) {
      c.before(self);
    }
    // The hook refers to c and self by reference, which holds because it is cleared again before
    // the loop moves to the next case.
    during_basic_ =
        c.during ? std::function<void()>([&c, &self] { c.during(self); }) : std::function<void()>();
    EXPECT_EQ(read(env(), ReadRoute{}), Snapshot::initial());
    during_basic_ = {};
    // Back to the starting point for the next case.
    if (c.name == "closing") {
      break;  // the last case: a closed lifecycle does not open again
    }
    // Saving also replaces the broken settings.json left by the "settings unreadable" case.
    ASSERT_TRUE(store_->save_settings(settings_).ok());
    ASSERT_TRUE(store_->save_state(state_).ok());
    const std::lock_guard lock(mutex_);
    kernel_.phase = RuntimePhase::Running;
    kernel_.pid = 4242;
    resume_ = ResumePhase::Idle;
  }
}

TEST_F(ObserveTest, RouteStatusOfAnotherRevisionIsIgnoredAndTheIngressReadAfresh) {
  settings_.network_mode = models::NetworkMode::Tun;
  ASSERT_TRUE(store_->save_settings(settings_).ok());
  // The profile matches and only the revision differs, so the revision alone must be enough to
  // reject the status.
  RouteStatus other = route_for(profile_, base::Uuid::v4());
  // The rejected status says Tun and the fresh reading says LocalOnly, so the label shows which of
  // the two was used.
  other.ingress = IngressState::Tun;
  routing_->status = other;
  routing_->ingress = IngressState::LocalOnly;
  // Taken before the reading begins, so a deadline set during it cannot be earlier than this time
  // plus kIngressDeadline.
  const auto before = std::chrono::steady_clock::now();
  const Snapshot snapshot = read(env(), ReadRoute{});
  EXPECT_FALSE(snapshot.route);
  EXPECT_EQ(routing_->ingress_calls, 1);
  EXPECT_GE(routing_->ingress_deadline, before + kIngressDeadline);
  EXPECT_EQ(snapshot.network.label, "TUN 尚未接管") << "the fresh ingress, not the stale route's";

  // Outside TUN mode nothing is read for the ingress.
  settings_.network_mode = models::NetworkMode::Manual;
  ASSERT_TRUE(store_->save_settings(settings_).ok());
  EXPECT_EQ(read(env(), ReadRoute{}).network.state, "local_only");
  // Still 1 from the TUN reading above: the manual one added no call.
  EXPECT_EQ(routing_->ingress_calls, 1);
}

TEST_F(ObserveTest, RouteStatusForNoProfileMatchesNoActiveProfile) {
  // A default state has neither an active profile nor a revision, so a status with two empty
  // identities is a match.
  ASSERT_TRUE(store_->save_state(models::PersistentAppState{}).ok());
  routing_->status = route_for(std::nullopt, std::nullopt);
  EXPECT_TRUE(read(env(), ReadRoute{}).route);
  routing_->status = route_for(profile_, std::nullopt);
  EXPECT_FALSE(read(env(), ReadRoute{}).route) << "absent and present identities differ";
}

TEST_F(ObserveTest, GivenStatusKeepsTheControllersTunFieldsUnlessADeviceIsDelegated) {
  // A begin and finish pair is how a test places a snapshot in service_. The reading below takes
  // its TUN support and hint from that stored copy instead of asking the helper.
  service_.begin(kStarting);
  Snapshot stored = Snapshot::initial();
  stored.tun_supported = false;
  stored.tun_hint = "控制器的提示";
  service_.finish(stored, kStarting, base::Unit{});

  const Snapshot given = read(env(), GivenRoute{});
  EXPECT_FALSE(given.route);
  EXPECT_FALSE(given.tun_supported);
  EXPECT_EQ(given.tun_hint, "控制器的提示");
  EXPECT_EQ(helper_->calls, 0);
  EXPECT_EQ(routing_->calls, 0);
  EXPECT_EQ(routing_->ingress_calls, 0) << "no entry point outside TUN mode";

  // In TUN mode without a status for the active revision the entry point is read afresh.
  settings_.network_mode = models::NetworkMode::Tun;
  ASSERT_TRUE(store_->save_settings(settings_).ok());
  routing_->ingress = IngressState::Tun;
  EXPECT_EQ(read(env(), GivenRoute{}).network.state, "tun");
  EXPECT_EQ(routing_->ingress_calls, 1);

  // A delegated device overrides the stored fields: support turns true and the hint is emptied,
  // although the stored copy still says otherwise.
  device_ = true;
  const Snapshot delegated = read(env(), GivenRoute{route_for(profile_, revision_)});
  EXPECT_TRUE(delegated.tun_supported);
  EXPECT_EQ(delegated.tun_hint, "");
  ASSERT_TRUE(delegated.route) << "the caller's own status for the active revision is used";
  EXPECT_EQ(routing_->calls, 0);
  EXPECT_EQ(routing_->ingress_calls, 1) << "the given status brought its own entry point";
}

// All three answers are missing at once, yet the reading is not replaced by the placeholder. A
// helper without an answer does not count as unsupported: support stays true with a general hint,
// whereas the NotInstalled answer of the baseline gives false.
TEST_F(ObserveTest, FailingNeighboursOnlyLeaveTheirInputsOut) {
  helper_->answer.reset();
  routing_->status.reset();
  proxy_on_.reset();
  const Snapshot snapshot = read(env(), ReadRoute{});
  EXPECT_EQ(snapshot.network.state, "local_only") << "manual mode with the proxy undetermined";
  EXPECT_FALSE(snapshot.route);
  EXPECT_TRUE(snapshot.tun_supported);
  EXPECT_EQ(snapshot.tun_hint, "TUN 权限与接管状态待核对");
}

// Each of the three sources waits for the others to have begun: read one after another, they
// would each give up waiting.
TEST_F(ObserveTest, BasicReadRoutingAndHelperRunSideBySide) {
  // A meeting point for three threads. Read one after another, the first two sources would time
  // out with arrived at 1 and 2, and the third would pass at once with 3, leaving met at 1 instead
  // of 3.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    // True when all three arrived within the wait.
    bool arrive() {
      std::unique_lock lock(mutex);
      arrived += 1;
      changed.notify_all();
      // The predicate is checked before waiting, so the last to arrive returns at once; the wait
      // gives up the mutex so that the others can get in.
      return changed.wait_for(lock, 5s, [this] { return arrived == 3; });
    }
  } meeting;
  // Atomic because the three sources add to it from their own threads.
  std::atomic<int> met{0};
  auto meet = [&] { met += meeting.arrive() ? 1 : 0; };
  during_basic_ = meet;
  routing_->during = [&](int) { meet(); };
  helper_->during = meet;
  EXPECT_EQ(read(env(), ReadRoute{}).network.state, "local_only");
  EXPECT_EQ(met, 3);
}

TEST_F(ObserveTest, ObservationBodyMarksClosingDuringTheRead) {
  app_log::ScopedJournalForTest journal((dir_.path() / "app-log-v1.json").string(), 3,
                                        base::Clock::system());
  // Closing begins inside the observation body, after it has started. The result is still
  // delivered with its other values filled in, and admitted turns false.
  during_basic_ = [this] { ASSERT_TRUE(lifecycle_.begin_closing()); };
  // Makes the proxy reading fail as well, so that there is a failure which could have been logged.
  proxy_on_.reset();
  const auto observed = observe_basic(env());
  ASSERT_TRUE(observed.ok());
  EXPECT_FALSE(observed.value().admitted);
  EXPECT_EQ(observed.value().system_proxy, ProxyReading::Undetermined);
  EXPECT_EQ(observed.value().active_revision_id, revision_);
  EXPECT_EQ(observed.value().runtime.pid, 4242U);
  EXPECT_TRUE(journal.entries().empty()) << "a closing application is not logged as a failure";
}

TEST_F(ObserveTest, TwoObservationsAtOnceReadAndPublishOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the first routing read open until the test lets it go, which keeps the first observation
  // in flight while the second one runs.
  routing_->during = [&](int call) {
    if (call == 1) {
      entered.set_value();
      released.wait();
    }
  };
  auto first = std::async(std::launch::async, [this] { return observe(env()); });
  // Without this wait the second observation could come first, enter the blocking read itself and
  // hang the test.
  entered.get_future().wait();
  const Snapshot second = observe(env());
  EXPECT_EQ(second, Snapshot::initial()) << "the stored copy, at once";
  // Nothing may be published while the first observation is still held, and the second one sends
  // nothing of its own.
  EXPECT_EQ(event_count(), 0U);
  release.set_value();
  const Snapshot published = first.get();
  EXPECT_EQ(published.serial, 1U);
  EXPECT_EQ(published.network.state, "local_only");
  EXPECT_EQ(routing_->calls, 1);
  ASSERT_EQ(event_count(), 1U);
  EXPECT_EQ(events_.front(), "proxy-control-state " + snapshot_json(published));
  ASSERT_EQ(menu_->updates.size(), 1U);
  EXPECT_EQ(menu_->updates.front().serial, 1U);
  EXPECT_EQ(service_.current(), published);
}

TEST_F(ObserveTest, WithSlowReadsAnObservationNeverWaitsAndMarksAHangingReadsPart) {
  // The reads' windows in tens of milliseconds; each wait below is a lower bound.
  std::optional<base::TimeScaleForTest> fast(std::in_place, 0.01);
  std::mutex started_mutex;
  std::vector<std::thread> background;
  std::atomic<int> follow_ups{0};
  std::promise<void> first_read;
  std::promise<void> second_read;
  std::future<Snapshot> answering;
  // The first callback starts a read on a thread of its own and reports that it was started; the
  // second is called when a read's end is worth another observation and is merely counted here.
  const auto slow = std::make_shared<SlowReads>(
      [&](std::function<void()> work) {
        const std::lock_guard hold(started_mutex);
        background.emplace_back(std::move(work));
        return true;
      },
      [&] { ++follow_ups; });
  Environment with = env();
  with.slow_reads = slow;
  // Only the routing read: the helper's, which ends at once, would be news or not as its thread
  // comes, and the follow-ups counted are the routing read's.
  with.helper = nullptr;
  routing_->status = route_for(profile_, revision_);
  // The first call waits for first_read and later calls for second_read. Shared futures are used
  // because the hook is a std::function, which must be copyable, and a plain future is not.
  routing_->during = [first = first_read.get_future().share(),
                      second = second_read.get_future().share()](int call) {
    (call == 1 ? first : second).wait();
  };
  // However the test ends, a failed check included: the hanging reads are let go, the observation
  // in flight is waited for and the reads' threads are joined, so that a failure is reported as
  // one and never ends the test binary.
  struct Settle {
    // Declared after the promises, the threads and the observation it works on, so it is destroyed
    // before them, and its cleanup runs on an early return from a failed ASSERT too.
    std::function<void()> run;
    ~Settle() { run(); }
  } settle{[&] {
    for (std::promise<void>* read : {&first_read, &second_read}) {
      try {
        // Setting a promise twice throws. Ignoring that lets run() be called by the test and again
        // by the destructor.
        read->set_value();
      } catch (const std::future_error&) {  // let go already
      }
    }
    if (answering.valid()) {
      answering.wait();
    }
    // Repeats until no thread is left, since one could be added while others are being joined. The
    // list is swapped out under the lock and joined without it; joining with the lock held would
    // block whoever tries to add a thread.
    for (;;) {
      std::vector<std::thread> started;
      {
        const std::lock_guard hold(started_mutex);
        started.swap(background);
      }
      if (started.empty()) {
        break;
      }
      for (std::thread& work : started) {
        work.join();
      }
    }
  }};

  // The routing read hangs: the observation answers without it.
  answering = std::async(std::launch::async, [&] { return observe(with); });
  // A bounded wait turns an observation that hangs into a failed check; the guard above then lets
  // the read go.
  ASSERT_TRUE(answering.wait_for(10s) == std::future_status::ready)
      << "the observation waited on the hanging routing read";
  const Snapshot without = answering.get();
  EXPECT_EQ(without.network.state, "local_only");
  EXPECT_FALSE(without.route);
  // Its late answer is news: an observation of its own publishes it.
  first_read.set_value();
  const auto published_by = std::chrono::steady_clock::now() + 30s;
  // The late answer arrives on its own thread, so the count is polled, for up to 30 s under load
  // and normally far less.
  while (follow_ups == 0 && std::chrono::steady_clock::now() < published_by) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(follow_ups, 1);

  // Past the fresh window a new read starts and hangs; past the stale window the last answer is
  // shown as being checked.
  std::this_thread::sleep_for(50ms);
  // Starts the second read but still shows the first one's answer, as that read is hanging by now.
  const Snapshot starting = observe(with);
  ASSERT_TRUE(starting.route) << "the late answer was not kept";
  std::this_thread::sleep_for(50ms);
  // Finds the second read still open and does not start a third, which the call count of 2 below
  // confirms.
  const Snapshot hanging = observe(with);
  ASSERT_TRUE(hanging.route) << "the last answer was dropped while a read hangs";
  EXPECT_EQ(hanging.route->label, kRouteCheckingLabel);
  EXPECT_EQ(hanging.route->message, "路由已就绪");
  EXPECT_EQ(routing_->calls, 2) << "one read at a time";

  // Its end is published, the mark gone, though it found what was shown.
  second_read.set_value();
  // Joins the read's thread, so the count is final before it is compared: one follow-up for the
  // first answer and one for the end of the second read.
  settle.run();
  EXPECT_EQ(follow_ups, 2);
  // Within the fresh window the answer is current.
  fast.reset();
  // At full length the fresh window still covers the answer that just came in, so it is shown
  // without the mark.
  const Snapshot settled = observe(with);
  ASSERT_TRUE(settled.route);
  EXPECT_NE(settled.route->label, kRouteCheckingLabel);
}

// A rule check the kernel leaves without an answer is no news: the last answer stands, marked as
// being checked, until a read answers (a failed read included).
TEST_F(ObserveTest, AnUnansweredRuleCheckKeepsTheLastAnswerMarkedUntilOneComes) {
  const base::TimeScaleForTest fast(0.01);  // the fresh window in milliseconds
  Environment with = env();
  // Runs the work inline, so a read has ended before the observation goes on and no waiting or
  // thread cleanup is needed.
  with.slow_reads = std::make_shared<SlowReads>(
      [](std::function<void()> work) {
        work();
        return true;
      },
      [] {});
  with.helper = nullptr;
  RouteStatus verified = route_for(profile_, revision_);
  verified.enabled = true;
  RouteStatus hung = verified;
  hung.verification = "unavailable";
  hung.status = "核心规则暂未核对";
  hung.answered = false;
  // Differs from hung in the answered flag alone, so that flag is what separates a failed read
  // that counts from one that leaves the last answer standing.
  RouteStatus refused = hung;
  refused.answered = true;
  struct Step {
    const char* what;
    RouteStatus read;
    std::string_view label;
    std::string_view message;
  };
  // The steps build on one another. After "an answer", a hung read keeps the message 路由已就绪 and
  // changes just the label; after the failed read, the next hung one keeps 核心规则暂未核对, because that
  // failure has become the last answer.
  const std::vector<Step> steps = {
      {"nothing known yet", hung, kRouteCheckingLabel, "核心规则暂未核对"},
      {"an answer", verified, "路由 · 本地", "路由已就绪"},
      {"no answer", hung, kRouteCheckingLabel, "路由已就绪"},
      {"no answer again", hung, kRouteCheckingLabel, "路由已就绪"},
      {"a failed read answers", refused, "路由 · 未就绪", "核心规则暂未核对"},
      {"no answer after it", hung, kRouteCheckingLabel, "核心规则暂未核对"},
      {"an answer again", verified, "路由 · 本地", "路由已就绪"},
  };
  int reads = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    routing_->status = step.read;
    // Past the fresh window: each observation starts a read of its own.
    std::this_thread::sleep_for(40ms);
    const Snapshot shown = observe(with);
    // One more call per step shows that a read was made, and that the kept answer is not merely
    // the result of skipping it.
    EXPECT_EQ(routing_->calls, ++reads);
    ASSERT_TRUE(shown.route);
    EXPECT_EQ(shown.route->label, step.label);
    EXPECT_EQ(shown.route->message, step.message);
  }
}

// An action that begins mid-read makes the result stale. The retry finds the action still running
// and returns the busy copy, with the serial of 1 that begin() left, without reading or
// publishing.
TEST_F(ObserveTest, ActionBeginningMidReadDiscardsItAndReturnsTheBusyCopy) {
  routing_->during = [this](int call) {
    if (call == 1) {
      service_.begin(kSwitching);
    }
  };
  const Snapshot result = observe(env());
  EXPECT_EQ(result.busy, "switching");
  EXPECT_EQ(result.serial, 1U);
  EXPECT_EQ(routing_->calls, 1) << "the second attempt found the action running";
  EXPECT_EQ(event_count(), 0U);
  EXPECT_TRUE(menu_->updates.empty());
}

// The action both begins and ends inside the first read, so the retry is free to read again. The
// serial goes to 1 at begin, 2 at finish and 3 when the second reading is published, while
// action_serial stays at 2.
TEST_F(ObserveTest, ActionEndingMidReadMakesTheSecondAttemptFollowIt) {
  routing_->during = [this](int call) {
    if (call == 1) {
      service_.begin(kStarting);
      service_.finish(Snapshot::initial(), kStarting, base::Unit{});
    }
  };
  const Snapshot result = observe(env());
  EXPECT_EQ(routing_->calls, 2);
  EXPECT_EQ(result.serial, 3U) << "one above the serial the action's end left";
  EXPECT_EQ(result.action_serial, 2U);
  EXPECT_EQ(result.completed, 1U);
  EXPECT_EQ(result.network.state, "local_only");
  EXPECT_EQ(event_count(), 1U);
}

// An action passes during both reads, so neither result may be stored. Two actions of two steps
// each bring the serial to 4, and no third attempt follows.
TEST_F(ObserveTest, TwoStaleReadingsReturnTheStoredCopyUnpublished) {
  routing_->during = [this](int) {
    service_.begin(kStarting);
    service_.finish(Snapshot::initial(), kStarting, base::Unit{});
  };
  const Snapshot result = observe(env());
  EXPECT_EQ(routing_->calls, 2);
  EXPECT_EQ(result.serial, 4U);
  EXPECT_EQ(result, service_.current());
  EXPECT_EQ(event_count(), 0U);
  // A permit kept after giving up would make later observations return the stored copy without
  // reading.
  EXPECT_TRUE(service_.observation_permit().try_acquire()) << "the permit was given back";
}

TEST_F(ObserveTest, PlaceholderIsPublishedWithTheStoredDetailWhenEverySourceFails) {
  // A failed action leaves its title and description in the stored copy at serial 2. The
  // placeholder published below takes its network fields from Snapshot::initial(), but keeps this
  // detail and the completed count.
  service_.begin(kSwitching);
  AppErrorDto error;
  error.user_message.title = "切换失败";
  error.user_message.description = "原因";
  service_.finish(Snapshot::initial(), kSwitching, base::fail(error));
  // A closing application turns any reading into the placeholder, which spares the test from
  // breaking the sources one by one.
  ASSERT_TRUE(lifecycle_.begin_closing());
  const Snapshot result = observe(env());
  EXPECT_EQ(result.network, Snapshot::initial().network);
  EXPECT_EQ(result.serial, 3U);
  EXPECT_EQ(result.completed, 1U);
  EXPECT_EQ(result.detail, "切换失败：原因");
  EXPECT_EQ(event_count(), 1U);
}

// Follows the serial from 2, after the failed stop, through three published observations to 5. The
// unfinished label must last as long as the kernel runs or the system proxy is active, and go once
// both are off.
TEST_F(ObserveTest, UnfinishedStopIsStickyAcrossObservationsUntilClosed) {
  service_.begin(kStopping);
  AppErrorDto error;
  error.user_message.title = "停止失败";
  error.user_message.description = "系统代理未恢复";
  service_.finish(Snapshot::initial(), kStopping, base::fail(error));

  const Snapshot running = observe(env());  // the kernel still runs in manual mode
  EXPECT_EQ(running.network.label, "关闭未完成");
  EXPECT_TRUE(running.can_stop);
  EXPECT_EQ(running.detail, "停止失败：系统代理未恢复");
  EXPECT_TRUE(running.can_switch) << "the reading's own fields are stored";

  {
    const std::lock_guard lock(mutex_);
    kernel_.phase = RuntimePhase::Stopped;
    kernel_.pid.reset();
  }
  // The kernel is gone but the proxy is still on, so the stop does not count as finished yet.
  proxy_on_ = true;
  EXPECT_EQ(observe(env()).network.label, "关闭未完成");
  proxy_on_ = false;
  // With the kernel stopped and the proxy off the state becomes "closed", and the failure text
  // kept until now is cleared with it.
  const Snapshot closed = observe(env());
  EXPECT_EQ(closed.network.state, "closed");
  EXPECT_EQ(closed.detail, "");
  EXPECT_EQ(closed.serial, 5U);
}

}  // namespace
}  // namespace quorvine::proxy_control
