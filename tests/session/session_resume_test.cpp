// The session resume manager: the start-up decision, cancellation by generation, the session
// gate, the manual permit, and the bounded helper-status waits.
#include "session/session_resume.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "session/recording_events.hpp"
#include "session/restore.hpp"

namespace quorvine::session_resume {
namespace {

using namespace std::chrono_literals;

// Saved state for the start-up decision. An id whose flag is false is left unset, and the two ids
// differ so that a profile can't be mistaken for a revision. Calling value() directly is fine
// because both literals are well-formed UUIDs.
models::PersistentAppState state_with(bool desired, bool profile, bool revision) {
  models::PersistentAppState state;
  state.desired_running = desired;
  if (profile) {
    state.active_profile_id = base::Uuid::parse("11111111-1111-4111-8111-111111111111").value();
  }
  if (revision) {
    state.active_revision_id = base::Uuid::parse("22222222-2222-4222-8222-222222222222").value();
  }
  return state;
}

// manager_ is built from events_ and lifecycle_, so it must stay declared after them: members are
// constructed in declaration order and destroyed in reverse.
class SessionResumeTest : public ::testing::Test {
 protected:
  test::RecordingEvents events_;
  lifecycle::Lifecycle lifecycle_;
  SessionResumeManager manager_{events_.sink(), lifecycle_};
};

TEST_F(SessionResumeTest, StartUpDecisionTable) {
  struct Case {
    bool restore;
    bool desired;
    bool profile;
    bool revision;
    ResumePhase phase;
    std::string_view message;
  };
  // The first two rows carry complete ids, so only the setting or the recorded wish can make them
  // Idle. The last two drop one id each: either gap alone gives Paused with the same text.
  const Case cases[] = {
      {false, true, true, true, ResumePhase::Idle, kRestoreDisabledText},
      {true, false, true, true, ResumePhase::Idle, kNothingRecordedText},
      {true, true, true, true, ResumePhase::Pending, kPendingText},
      {true, true, true, false, ResumePhase::Paused, kProfileUnavailableText},
      {true, true, false, true, ResumePhase::Paused, kProfileUnavailableText},
  };
  for (const Case& c : cases) {
    models::AppSettings settings;
    settings.restore_last_session = c.restore;
    // Read again for each row because all five share one manager. The decision moves the
    // generation by exactly one even when it ends Idle or Paused, so anything started under the
    // previous generation goes stale in every case.
    const std::uint64_t before = manager_.generation();
    const auto plan =
        manager_.prepare_expected(settings, state_with(c.desired, c.profile, c.revision), {});
    const SessionResumeStatus status = manager_.snapshot();
    EXPECT_EQ(status.phase, c.phase) << c.message;
    EXPECT_EQ(status.message, c.message);
    EXPECT_FALSE(status.unexpected_exit);
    EXPECT_EQ(manager_.generation(), before + 1);
    EXPECT_EQ(plan.has_value(), c.phase == ResumePhase::Pending) << c.message;
    if (plan) {
      EXPECT_EQ(plan->generation, manager_.generation());
      EXPECT_FALSE(plan->after_crash);
    }
  }
  EXPECT_TRUE(events_.sent().empty()) << "the decision itself sends nothing";
}

// The resume is decided in two steps: prepare_expected hands out a generation as a reservation,
// and bootstrap_reserved starts the work only if that generation still holds. A cancel in between
// moves it on, so the callback never runs and the manual-control message stays.
TEST_F(SessionResumeTest, UserActionBetweenTheTwoDecisionsBreaksTheReservation) {
  models::AppSettings settings;
  const auto state = state_with(true, true, true);
  const auto first = manager_.prepare_expected(settings, state, {});
  ASSERT_TRUE(first);
  EXPECT_TRUE(manager_.cancel()) << "a pending resume was in progress";

  int spawned = 0;
  manager_.bootstrap_reserved(first->generation, settings, state,
                              [&](const ResumePlan&) { ++spawned; });
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(manager_.snapshot().message, kManualControlText);
  ASSERT_EQ(events_.payloads(kSessionResumeStatusEvent).size(), 1U) << "the event is still sent";
  // The payload is compared as a whole string, so the key order and the phase spelling are part of
  // what the test pins down.
  EXPECT_EQ(events_.payloads(kSessionResumeStatusEvent)[0],
            R"({"unexpectedExit":false,"phase":"idle","message":"当前运行状态由手动操作控制。"})");

  // Untouched, the reservation holds and the restore starts with the newer generation.
  const auto second = manager_.prepare_expected(settings, state, {});
  ASSERT_TRUE(second);
  manager_.bootstrap_reserved(second->generation, settings, state, [&](const ResumePlan& plan) {
    ++spawned;
    // Starting takes a further generation: with a reservation of 5, the plan reaches the callback
    // with 6. The spawned work must use the one in its plan, as the reserved number is already
    // stale.
    EXPECT_EQ(plan.generation, second->generation + 1);
  });
  EXPECT_EQ(spawned, 1);
}

// The return value of cancel() only tells whether a resume was in progress. The generation and the
// message change either way, which is what lets a user action overrule a decision made just before
// it.
TEST_F(SessionResumeTest, CancelWhileIdleStillTakesControl) {
  const std::uint64_t before = manager_.generation();
  EXPECT_FALSE(manager_.cancel());
  EXPECT_EQ(manager_.generation(), before + 1);
  EXPECT_EQ(manager_.snapshot().message, kManualControlText);
}

TEST_F(SessionResumeTest, StaleUpdateChangesNothingAndSendsNothing) {
  models::AppSettings settings;
  const auto plan = manager_.prepare_expected(settings, state_with(true, true, true), {});
  ASSERT_TRUE(plan);
  manager_.update(plan->generation, ResumePhase::Restoring, "正在恢复上次的代理设置。");
  // The one event comes from update(), since the decision sends none. The count is still one at
  // the end, so neither cancel() nor the stale update adds to it.
  ASSERT_EQ(events_.payloads(kSessionResumeStatusEvent).size(), 1U);

  manager_.cancel();
  // Taken after the cancel, so the comparison below shows that the late Restored doesn't overwrite
  // the manual-control status.
  const SessionResumeStatus cancelled = manager_.snapshot();
  manager_.update(plan->generation, ResumePhase::Restored, "已恢复");
  EXPECT_EQ(manager_.snapshot(), cancelled);
  EXPECT_EQ(events_.payloads(kSessionResumeStatusEvent).size(), 1U);
}

TEST_F(SessionResumeTest, WaitingForCancellationEndsWithTheGeneration) {
  const std::uint64_t generation = manager_.generation();
  EXPECT_FALSE(manager_.wait_cancelled(generation, 20ms)) << "nothing cancelled it";
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    manager_.cancel();
  });
  // The 20 s is only an upper limit; the wait returns once the other thread cancels, after about
  // 30 ms. Should the cancel come first, the generation has already moved and the result is still
  // true.
  EXPECT_TRUE(manager_.wait_cancelled(generation, 20s));
  canceller.join();
}

TEST_F(SessionResumeTest, GateRefusesOnceExitingOrWhileTheLifecycleIsClosing) {
  auto run = [&] { return manager_.while_open([]() -> Result<int> { return 7; }); };
  ASSERT_TRUE(run().ok());

  // A separate lifecycle and manager, so that closing is tested without begin_exit(), and manager_
  // stays open for the exit half below.
  lifecycle::Lifecycle closing;
  ASSERT_TRUE(closing.begin_closing());
  SessionResumeManager closed_manager(events_.sink(), closing);
  auto refused = closed_manager.while_open([]() -> Result<int> { return 7; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(refused.error().text(), kExitingTransitionText);

  const std::uint64_t generation = manager_.generation();
  EXPECT_TRUE(manager_.begin_exit());
  EXPECT_FALSE(manager_.begin_exit()) << "the exit runs once";
  ASSERT_FALSE(run().ok());
  EXPECT_EQ(run().error().text(), kExitingTransitionText);
  // Exiting also ends the generation handed out before it, so work that polls current() stops and
  // a waiter is released at once, even with a zero timeout.
  EXPECT_FALSE(manager_.current(generation));
  EXPECT_TRUE(manager_.wait_cancelled(generation, 0ms));
  // These inputs would give a Pending plan in the start-up table; here the exit alone withholds
  // it.
  EXPECT_FALSE(manager_.prepare_expected({}, state_with(true, true, true), {}));
  // The clean-up transition still runs.
  EXPECT_EQ(manager_.cleanup_transition([] { return 3; }), 3);
}

TEST_F(SessionResumeTest, ManualPermitWaitsOnlyAfterCancellingAResume) {
  // Shortens waits that go through the time scale. The 100 ms sleep in the restore thread below is
  // plain real time and isn't shortened.
  const base::TimeScaleForTest fast(0.1);
  user_rules::ConfigurationMutationGuard guard;
  {
    // Held only within this block. The permit has to be free again before the second half can
    // acquire it on behalf of the restore.
    auto held = user_rules::acquire_configuration(guard);
    ASSERT_TRUE(held.ok());
    auto refused = acquire_manual_configuration(manager_, guard);
    ASSERT_FALSE(refused.ok()) << "nothing was being resumed: no waiting";
    EXPECT_EQ(refused.error().text(), user_rules::kGuardBusyMessage);
  }
  // The refused manual attempt sent this event, although it had no resume to cancel.
  EXPECT_EQ(events_.payloads(kSessionResumeStatusEvent).size(), 1U);

  // A restore holding the permit releases it a moment after it was cancelled.
  ASSERT_TRUE(manager_.prepare_expected({}, state_with(true, true, true), {}));
  // The decision just above leaves a resume pending, so this time the manual call has something to
  // cancel and waits for the permit rather than refusing at once.
  auto restore_permit = user_rules::acquire_configuration(guard);
  ASSERT_TRUE(restore_permit.ok());
  // Moved out of the result so that no second holder is left behind, and the reset() in the thread
  // is what gives the permit back.
  user_rules::SharedPermit held = std::move(restore_permit).value();
  std::thread restore([&] {
    std::this_thread::sleep_for(100ms);
    held.reset();
  });
  auto permit = acquire_manual_configuration(manager_, guard);
  // Joined before the check: the thread uses held by reference, and destroying a std::thread that
  // is still joinable terminates the program.
  restore.join();
  EXPECT_TRUE(permit.ok());
}

// ---- crash supervision ----

TEST(CrashSupervisorTest, TakeHandsTheRunOutOnceAndRenewsTheBudgetAfter300Seconds) {
  const auto armed_at = std::chrono::steady_clock::time_point(1000s);
  struct Case {
    std::chrono::steady_clock::time_point now;
    std::uint64_t count_after;
  };
  // The limit is inclusive: 299 s keeps the count of 2 and 300 s clears it. A clock reading one
  // second before the arming counts as too short, not as a huge span.
  for (const Case& row : {Case{armed_at + 299s, 2}, Case{armed_at + 300s, 0},
                          Case{armed_at + 3600s, 0}, Case{armed_at - 1s, 2}}) {
    crash::Supervisor supervisor;
    supervisor.restart_count = 2;
    supervisor.arm(crash::ArmedRun{
        .plan = ResumePlan{.settings = {}, .state = {}, .generation = 0, .after_crash = true},
        .armed_at = armed_at,
        .run = base::Timestamp(1s)});
    const std::uint64_t seen = supervisor.generation;
    // A mismatch must not consume the run; the take with the right generation below still has to
    // find it.
    EXPECT_FALSE(supervisor.take(seen + 1, row.now)) << "another generation";
    EXPECT_TRUE(supervisor.armed);
    auto plan = supervisor.take(seen, row.now);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->after_crash);
    EXPECT_EQ(supervisor.restart_count, row.count_after)
        << (row.now - armed_at).count() << " ns armed";
    EXPECT_FALSE(supervisor.armed);
    EXPECT_FALSE(supervisor.take(seen, row.now)) << "only once";
  }
}

class CrashDecisionTest : public ::testing::Test {
 protected:
  // Moves the generation on at least once, so that the seen - 1 used further down is a real
  // earlier value and can't wrap below zero.
  CrashDecisionTest() { manager_.cancel(); }
  void arm() {
    manager_.arm_crash_supervisor({}, state_with(true, true, true), base::Timestamp(5s));
  }
  test::RecordingEvents events_;
  lifecycle::Lifecycle lifecycle_;
  // Time moves only through advance(), which lets a test place a run exactly on either side of the
  // 300 s limit. Declared before manager_, which is built with it.
  base::ManualClockForTest clock_{base::Timestamp(1000s)};
  SessionResumeManager manager_{events_.sink(), lifecycle_, clock_};
};

// Each spend_restart() uses up one restart and returns the delay before it: 2 s, 8 s, 30 s, then
// nothing. It answers only for the supervisor's current generation.
TEST_F(CrashDecisionTest, BudgetOfThreeRestartsWithGrowingDelays) {
  arm();
  const std::uint64_t armed = manager_.crash_supervisor().generation;
  EXPECT_EQ(manager_.spend_restart(armed), 2s);
  EXPECT_EQ(manager_.spend_restart(armed), 8s);
  EXPECT_EQ(manager_.spend_restart(armed), 30s);
  EXPECT_FALSE(manager_.spend_restart(armed)) << "the fourth";
  // Re-arming keeps the count; the user's start renews it.
  arm();
  // Asked with the new generation, so the refusal comes from the spent budget and not from a stale
  // number.
  EXPECT_FALSE(manager_.spend_restart(manager_.crash_supervisor().generation));
  manager_.renew_crash_budget();
  EXPECT_EQ(manager_.spend_restart(manager_.crash_supervisor().generation), 2s);
  // Two restarts are left at this point, so only the old generation can be the reason for the
  // refusal.
  EXPECT_FALSE(manager_.spend_restart(armed)) << "a stale supervisor generation";
  // The user's stop disarms, renews and moves the generation.
  const std::uint64_t before = manager_.crash_supervisor().generation;
  manager_.reset_crash_supervisor();
  EXPECT_FALSE(manager_.crash_supervisor().armed);
  EXPECT_FALSE(manager_.spend_restart(before));
  // The generation moved by exactly one, and the first delay is back to 2 s. The answer comes
  // although nothing is armed: spending depends on generation and budget, not on an armed run.
  EXPECT_EQ(manager_.spend_restart(before + 1), 2s);
}

TEST_F(CrashDecisionTest, ArmedRunsRenewTheBudgetByAwakeTime) {
  for (const auto& [armed_for, count] : {std::pair{299s, 1U}, std::pair{300s, 0U}}) {
    // Set for each pass, since a run of 300 s clears the count. Arming afterwards keeps it and
    // starts the measured time anew from the advanced clock.
    manager_.set_restart_count_for_test(1);
    arm();
    clock_.advance(armed_for);
    auto plan =
        manager_.take_crashed_run(manager_.generation(), manager_.crash_supervisor().generation);
    ASSERT_TRUE(plan);
    EXPECT_EQ(manager_.crash_supervisor().restart_count, count) << armed_for.count() << " s";
    // Taking the run leaves a Pending resume, and a resume in progress makes the next take refuse.
    // Cancelling clears it for the following pass.
    manager_.cancel();
  }
}

// A crashed run is handed out only if both generations match, the session's and the supervisor's,
// and no update, resume or exit is under way. The refusals are set up one at a time, and the
// successful take afterwards shows that none of them used up the run.
TEST_F(CrashDecisionTest, TakingTheCrashedRunAnnouncesItOnlyWhenNothingElseHoldsTheSession) {
  arm();
  const std::uint64_t armed = manager_.crash_supervisor().generation;
  const std::uint64_t seen = manager_.generation();
  EXPECT_FALSE(manager_.take_crashed_run(seen, armed + 1)) << "re-armed meanwhile";
  EXPECT_FALSE(manager_.take_crashed_run(seen - 1, armed)) << "the user acted meanwhile";
  ASSERT_TRUE(lifecycle_.begin_update_pause().ok());
  EXPECT_FALSE(manager_.take_crashed_run(seen, armed)) << "while updating";
  lifecycle_.end_update_pause();
  // A resume in progress keeps it.
  ASSERT_TRUE(manager_.prepare_expected({}, state_with(true, true, true), {}));
  // Passes the generation as it is after prepare_expected, so the pending resume is what refuses
  // and not a stale number.
  EXPECT_FALSE(manager_.take_crashed_run(manager_.generation(), armed));
  manager_.cancel();
  EXPECT_TRUE(manager_.crash_supervisor().armed) << "refusals leave the run armed";

  const std::uint64_t now = manager_.generation();
  auto plan = manager_.take_crashed_run(now, armed);
  ASSERT_TRUE(plan);
  // Taking the run claims a new generation, and the plan carries it. Work begun under the old one
  // is stale from then on.
  EXPECT_EQ(plan->generation, now + 1);
  EXPECT_EQ(manager_.generation(), now + 1);
  EXPECT_EQ(manager_.snapshot(), (SessionResumeStatus{.unexpected_exit = true,
                                                      .phase = ResumePhase::Pending,
                                                      .message = std::string(kCrashPendingText)}));
  EXPECT_FALSE(manager_.crash_supervisor().armed);
  // Exiting refuses.
  arm();
  // Clears the Pending state left by the take above; otherwise the refusal could come from that
  // instead of the exit.
  manager_.cancel();
  ASSERT_TRUE(manager_.begin_exit());
  EXPECT_FALSE(
      manager_.take_crashed_run(manager_.generation(), manager_.crash_supervisor().generation));
}

// Answers status() from a list of states, repeating the last one for good. The list needs at least
// one entry, because the index is capped at size() - 1. Set delay and failure before handing the
// helper to a wait: a read may run on another thread while the test goes on, which is also why the
// counter is atomic.
class ScriptedHelper final : public session::TunHelperClient {
 public:
  explicit ScriptedHelper(std::vector<session::TunHelperState> states)
      : states_(std::move(states)) {}
  base::Result<session::TunHelperStatus, std::string> status() override {
    // Counted when the read begins, before the delay, so a read that never answers in time is
    // still included.
    const std::size_t read = reads_.fetch_add(1);
    std::this_thread::sleep_for(delay);
    if (failure) {
      return base::fail(*failure);
    }
    session::TunHelperStatus status;
    status.state = states_[std::min(read, states_.size() - 1)];
    status.message = "helper";
    return status;
  }
  Result<runtime::RuntimeStatus> start_with_device(const runtime::AppHandle&,
                                                   runtime::MihomoRuntime&,
                                                   std::string_view) override {
    return fail(AppError::platform("unused"));
  }
  Result<runtime::RuntimeStatus> start_tun(const runtime::AppHandle&, runtime::MihomoRuntime&,
                                           std::string_view) override {
    return fail(AppError::platform("unused"));
  }
  std::size_t reads() const { return reads_.load(); }
  std::chrono::milliseconds delay{0};
  std::optional<std::string> failure;

 private:
  std::vector<session::TunHelperState> states_;
  std::atomic<std::size_t> reads_{0};
};

TEST(SettledHelperStatusTest, ReadyAtOnceOrStillCheckingAtTheDeadline) {
  auto ready = std::make_shared<ScriptedHelper>(
      std::vector<session::TunHelperState>{session::TunHelperState::Ready});
  const auto start = std::chrono::steady_clock::now();
  auto settled = settled_helper_status(ready, start + kModeHelperDeadline);
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled->state, session::TunHelperState::Ready);
  EXPECT_EQ(ready->reads(), 1U) << "no pause after a settled first read";

  // The deadline falls half-way through the third pause, so the last read has half a pause to
  // answer even on a loaded machine, and the wait ends on "still checking", not on a late read.
  auto checking = std::make_shared<ScriptedHelper>(
      std::vector<session::TunHelperState>{session::TunHelperState::Checking});
  // Multiplied before dividing, because (5 / 2) would be 2 in integer arithmetic and put the
  // deadline right on a read. At two and a half pauses, the reads fall at about 0, 1 and 2 pauses,
  // which gives the three expected below.
  auto stuck = settled_helper_status(
      checking, std::chrono::steady_clock::now() + kHelperCheckingPause * 5 / 2);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().code(), "PLATFORM_ERROR");
  EXPECT_EQ(stuck.error().text(), kHelperStillCheckingText);
  EXPECT_GT(checking->reads(), 2U);
}

TEST(SettledHelperStatusTest, ReadThatFailsOrOutlivesTheDeadline) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds delay;
    std::optional<std::string> failure;
    std::string_view text;
  };
  const Case cases[] = {
      {"the deadline passes during the read", 2s, std::nullopt, kHelperWaitTimeoutText},
      {"the read fails; its own text is not kept", 0ms, "xpc: connection invalid",
       kHelperReadFailedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared ownership matters in the first case: the wait returns while the read is still asleep,
    // and the helper must outlive this loop pass.
    auto helper = std::make_shared<ScriptedHelper>(
        std::vector<session::TunHelperState>{session::TunHelperState::Ready});
    helper->delay = c.delay;
    helper->failure = c.failure;
    const auto begun = std::chrono::steady_clock::now();
    auto settled = settled_helper_status(helper, begun + 200ms);
    ASSERT_FALSE(settled.ok());
    EXPECT_EQ(settled.error().code(), "PLATFORM_ERROR");
    EXPECT_EQ(settled.error().text(), c.text);
    // Lies between the 200 ms deadline and the 2 s read, so it fails if the wait blocks until the
    // read is done, yet leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms) << "the read is not waited for";
  }
}

TEST_F(SessionResumeTest, RestoreLoopWaitsOneThenFiveFifteenThirtyAndSixtySecondsOnwards) {
  // One second becomes 2 ms and sixty become 120 ms, so the 231 s of waiting checked here take
  // about half a second.
  const double scale = 0.002;
  const base::TimeScaleForTest fast(scale);
  auto plan = manager_.prepare_expected({}, state_with(true, true, true), {});
  ASSERT_TRUE(plan);
  std::vector<std::chrono::steady_clock::time_point> tries;
  const auto began = std::chrono::steady_clock::now();
  restore(manager_, *plan, [&](const ResumePlan&) {
    tries.push_back(std::chrono::steady_clock::now());
    // True asks for another try and false ends the loop. The size already includes the current
    // try, so tries one to six go on and the seventh stops.
    return tries.size() < 7;  // six temporary failures, then an end
  });
  ASSERT_EQ(tries.size(), 7U);
  const std::chrono::seconds delays[] = {1s, 5s, 15s, 30s, 60s, 60s, 60s};
  auto previous = began;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    // Only a lower bound is checked, since a busy machine can make any wait longer. The first gap
    // counts from before restore() was called, which shows that even the first try is delayed.
    EXPECT_GE(tries[i] - previous, base::scaled(delays[i])) << "try " << i;
    previous = tries[i];
  }
  std::vector<std::string> waiting;
  for (const std::string& payload : events_.payloads(kSessionResumeStatusEvent)) {
    if (payload.find("waiting_network") != std::string::npos) {
      waiting.push_back(payload);
    }
  }
  ASSERT_EQ(waiting.size(), 6U) << "no waiting message before the first try";
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    // Each message announces the wait still to come, hence i + 1: the first one, after the first
    // failure, says 5 seconds. The text keeps the unscaled figure although the real wait here is
    // 10 ms.
    EXPECT_NE(waiting[i].find("网络暂未就绪，" + std::to_string(delays[i + 1].count()) +
                              " 秒后继续恢复；保留上次模式，点击停止可取消。"),
              std::string::npos)
        << waiting[i];
  }

  // A user action during a wait ends the loop without another try.
  auto next = manager_.prepare_expected({}, state_with(true, true, true), {});
  ASSERT_TRUE(next);
  int attempts = 0;
  std::thread user([&] {
    // Scaled, this is 4 ms: normally after the first try at 2 ms and inside the 10 ms wait for the
    // second.
    std::this_thread::sleep_for(base::scaled(2s));
    manager_.cancel();
  });
  // Keeps asking for more, with a cap at 100 so that a cancel without effect fails the check below
  // and doesn't hang the test.
  restore(manager_, *next, [&](const ResumePlan&) { return ++attempts < 100; });
  user.join();
  EXPECT_LT(attempts, 100);
  EXPECT_EQ(manager_.snapshot().message, kManualControlText);
}

}  // namespace
}  // namespace quorvine::session_resume
