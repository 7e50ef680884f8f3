/*
 * Tests exclusive access to the configuration and readings of it that hold no permit. One guard
 * carries a busy flag and a generation number: a configuration permit sets the flag and raises the
 * number, a presentation permit sets the flag alone, and a refused attempt changes neither. The
 * first tests contend for permits directly or through the waiting variants for routes, node
 * selection and tasks, with long waits shortened by a time scale. The observation tests take a
 * snapshot, let something change, then hand the snapshot back with a value that is either returned
 * or refused.
 */
#include "guard/mutation_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::user_rules {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using subscription_task::Phase;
using subscription_task::Task;

// Design durations run 20 times faster: 2 s becomes 100 ms.
constexpr double kTimeScale = 0.05;

// The listener keeps the raw pointer, so the vector must outlive the task. With null, updates go
// unrecorded.
Task make_task(std::vector<Phase>* phases = nullptr) {
  return Task(base::Uuid::v4(), "import", std::nullopt, [phases](const auto& snapshot) {
    if (phases != nullptr) {
      phases->push_back(snapshot.phase);
    }
  });
}

// Holds a permit on another thread for `hold` (a design duration).
std::jthread hold_for(SharedPermit permit, std::chrono::nanoseconds hold) {
  // The permit moves into the thread, which then decides when it is dropped. `hold` is scaled
  // inside the thread, so the time scale in force when it runs counts. The jthread joins on
  // destruction, so a caller must keep it: a discarded one would block on the spot until the hold
  // is over.
  return std::jthread([permit = std::move(permit), hold]() mutable {
    std::this_thread::sleep_for(base::scaled(hold));
    permit.reset();
  });
}

TEST(MutationGuard, ConcurrentTryAcquireAdmitsExactlyOne) {
  ConfigurationMutationGuard guard;
  constexpr int kContenders = 2;
  // Lines up both threads so that their attempts come as close together as possible.
  std::barrier start(kContenders);
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  // Declared outside the block that joins the threads, so the winner's permit stays alive until
  // the test ends. If it were dropped inside the thread, a late contender could find the guard
  // free and win too.
  std::vector<SharedPermit> kept(kContenders);
  {
    // Leaving this block joins both threads, which makes the counters below final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kContenders; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto permit = acquire_configuration(guard);
        if (permit) {
          // Each thread writes its own slot, so the vector needs no lock.
          kept[static_cast<std::size_t>(i)] = *permit;
          ++won;
        } else {
          EXPECT_EQ(permit.error().code(), "STATE_CONFLICT");
          EXPECT_EQ(permit.error().text(), kGuardBusyMessage);
          ++refused;
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  // One success and one refusal leave the generation at 1: a refused attempt does not count.
  EXPECT_EQ(guard.generation(), 1u);
}

TEST(MutationGuard, PermitIsReleasedWithItsLastHolderOnly) {
  ConfigurationMutationGuard guard;
  auto permit = acquire_configuration(guard);
  ASSERT_TRUE(permit);
  SharedPermit second_holder = *permit;
  // Overwriting the result with an error drops the first holder. The copy in second_holder must
  // keep the guard busy by itself.
  permit = fail(AppError::conflict("dropped"));
  EXPECT_TRUE(guard.busy());
  EXPECT_FALSE(acquire_configuration(guard));
  second_holder.reset();
  EXPECT_FALSE(guard.busy());
  EXPECT_TRUE(acquire_configuration(guard));
  // The first permit and the one just taken make 2; the refused attempt in between adds nothing.
  // That last permit is a temporary, dropped at the end of its own statement.
  EXPECT_EQ(guard.generation(), 2u);
}

TEST(MutationGuard, PresentationSettingsDoNotAdvanceTheGeneration) {
  ConfigurationMutationGuard guard;
  {
    auto permit = acquire_presentation_settings(guard);
    ASSERT_TRUE(permit);
    EXPECT_TRUE(guard.busy());
    // Presentation permits exclude each other through the same flag as configuration permits, with
    // the same message.
    auto refused = acquire_presentation_settings(guard);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kGuardBusyMessage);
  }
  EXPECT_EQ(guard.generation(), 0u);
  EXPECT_FALSE(guard.busy());
}

// A holder that lets go well inside a waiter's window; the window runs at its design length so
// that a loaded machine cannot stretch the holder past it.
constexpr auto kShortHold = 200ms;
// Slack allowed past a waiter's window before it must have given up.
constexpr auto kGiveUpSlack = 2s;

TEST(MutationGuard, RouteWaitOutlastsAShortHolderAndGivesUpOnALongOne) {
  ConfigurationMutationGuard guard;
  {
    auto held = acquire_configuration(guard);
    ASSERT_TRUE(held);
    // The hold is 200 ms against a route window of 2 s, both unscaled here, so the waiter must
    // succeed.
    auto holder = hold_for(std::move(*held), kShortHold);
    // Replaces the moved-from result, so that this scope keeps no hold on the permit and the
    // thread's release frees the guard.
    held = fail(AppError::conflict("moved"));
    auto permit = acquire_configuration_for_route(guard);
    ASSERT_TRUE(permit) << permit.error().text();
    EXPECT_EQ(guard.generation(), 2u);
  }
  // Starts only now, because the block above relies on design lengths. From here the 2 s window
  // lasts 2 s * 0.05 = 100 ms.
  const base::TimeScaleForTest scale(kTimeScale);
  // Held for the rest of the test.
  auto held = acquire_configuration(guard);
  ASSERT_TRUE(held);
  const auto began = Clock::now();
  auto permit = acquire_configuration_for_route(guard);
  const auto waited = Clock::now() - began;
  ASSERT_FALSE(permit);
  EXPECT_EQ(permit.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(permit.error().text(), kRouteBusyMessage);
  EXPECT_GE(waited, base::scaled(2s));
  // The wait must last at least 100 ms and less than 100 ms + 2 s = 2.1 s. The slack stays
  // unscaled, as delays of a loaded machine do not shrink with the design durations.
  EXPECT_LT(waited, base::scaled(2s) + kGiveUpSlack);
}

TEST(MutationGuard, NodeSelectionWaitsTwoUnitsThenRefuses) {
  ConfigurationMutationGuard guard;
  auto held = acquire_configuration(guard);
  ASSERT_TRUE(held);
  {
    const base::TimeScaleForTest scale(kTimeScale);
    const auto began = Clock::now();
    auto permit = acquire_configuration_for_node_selection(guard);
    ASSERT_FALSE(permit);
    EXPECT_EQ(permit.error().text(), kNodeSelectionBusyMessage);
    EXPECT_GE(Clock::now() - began, base::scaled(2s));
    // Still the 1 from the held permit: waiting and giving up must not advance the generation.
    EXPECT_EQ(guard.generation(), 1u);
  }
  // The scale ended with the block above, so this half runs at design length: the holder lets go
  // after 200 ms, well before the 2 s are up.
  auto holder = hold_for(std::move(*held), kShortHold);
  held = fail(AppError::conflict("moved"));
  EXPECT_TRUE(acquire_configuration_for_node_selection(guard));
}

TEST(MutationGuard, TaskWaitShowsWaitingAndEndsOnCancellation) {
  const base::TimeScaleForTest scale(kTimeScale);
  ConfigurationMutationGuard guard;
  auto held = acquire_configuration(guard);
  ASSERT_TRUE(held);
  std::vector<Phase> phases;
  Task task = make_task(&phases);
  // Declared after the task, so it is joined before the task it refers to is destroyed. Scaled, it
  // cancels after 50 ms, while the task's own limit of 8 s becomes 400 ms; returning earlier than
  // that shows the cancellation ended the wait.
  std::jthread canceller([&task] {
    std::this_thread::sleep_for(base::scaled(1s));
    EXPECT_TRUE(task.cancel());
  });
  const auto began = Clock::now();
  auto permit = acquire_configuration_for_task(guard, task);
  ASSERT_FALSE(permit);
  EXPECT_EQ(permit.error().code(), "SUBSCRIPTION_ERROR");
  EXPECT_EQ(permit.error().text(), "订阅任务已取消");
  EXPECT_LT(Clock::now() - began, base::scaled(8s));
  // Exactly one entry: Waiting is reported once however long the wait lasts, and the cancellation
  // sends no update of its own.
  EXPECT_EQ(phases, std::vector<Phase>{Phase::Waiting});
  EXPECT_EQ(guard.generation(), 1u);
}

TEST(MutationGuard, TaskWaitGivesUpAfterItsLimit) {
  const base::TimeScaleForTest scale(kTimeScale);
  ConfigurationMutationGuard guard;
  auto held = acquire_configuration(guard);
  ASSERT_TRUE(held);
  Task task = make_task();
  const auto began = Clock::now();
  auto permit = acquire_configuration_for_task(guard, task);
  ASSERT_FALSE(permit);
  EXPECT_EQ(permit.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(permit.error().text(), kTaskBusyMessage);
  EXPECT_GE(Clock::now() - began, base::scaled(8s));
  // Giving up does not finish the task; it stays in Waiting until something else ends it.
  EXPECT_EQ(task.snapshot().phase, Phase::Waiting);
}

TEST(MutationGuard, TaskWaitTakesTheGuardWhenItFrees) {
  const base::TimeScaleForTest scale(kTimeScale);
  ConfigurationMutationGuard guard;
  Task task = make_task();
  {
    auto free_permit = acquire_configuration_for_task(guard, task);
    ASSERT_TRUE(free_permit);
    EXPECT_EQ(task.snapshot().phase, Phase::Preparing);  // no wait, no phase change
  }
  auto held = acquire_configuration(guard);
  ASSERT_TRUE(held);
  // Scaled to 50 ms, well inside the task limit of 400 ms.
  auto holder = hold_for(std::move(*held), 1s);
  held = fail(AppError::conflict("moved"));
  EXPECT_TRUE(acquire_configuration_for_task(guard, task));
  // Three successes count: the free permit, the held one and the one gained by waiting.
  EXPECT_EQ(guard.generation(), 3u);
}

TEST(MutationGuard, CancelledTaskIsRefusedBeforeTrying) {
  ConfigurationMutationGuard guard;
  Task task = make_task();
  ASSERT_TRUE(task.cancel());
  auto permit = acquire_configuration_for_task(guard, task);
  ASSERT_FALSE(permit);
  EXPECT_EQ(permit.error().text(), "订阅任务已取消");
  // The guard was free, so only the cancellation can explain the refusal. A generation of 0 shows
  // that no permit was taken and given back on the way.
  EXPECT_FALSE(guard.busy());
  EXPECT_EQ(guard.generation(), 0u);
}

// ---- observation ----

class Observation : public ::testing::Test {
 protected:
  Observation() : storage_(*storage::AppStorage::from_root(dir_.path())) {}

  void SetUp() override {
    ASSERT_TRUE(storage_.settings());  // writes the first-run settings
  }

  // Reads, changes and saves the whole settings record, so fields the callback leaves alone keep
  // their stored values. A failed ASSERT returns from this helper only; the calling test runs on.
  void change_settings(const std::function<void(models::AppSettings&)>& change) {
    auto settings = storage_.settings();
    ASSERT_TRUE(settings);
    change(*settings);
    ASSERT_TRUE(storage_.save_settings(*settings));
  }

  // Reads running_ at the moment of the call, so a test can change the identity between two
  // observations. There is no lock: running_ must not be written while another thread may be
  // probing.
  RunningIdentityProbe probe() {
    return [this] { return running_; };
  }

  // Must stay ahead of storage_: members are built in this order, so the directory exists when the
  // storage opens on it and is removed after the storage is gone.
  test::TempDir dir_;
  storage::AppStorage storage_;
  ConfigurationMutationGuard guard_;
  std::optional<RunningIdentity> running_ =
      RunningIdentity{.process_id = 4242, .started_at = base::Timestamp(1000s)};
};

TEST_F(Observation, ComputedValueComesBackWhenNothingChanged) {
  auto snapshot = observe_configuration(guard_, storage_, probe());
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_FALSE(guard_.busy());
  EXPECT_EQ(snapshot->running, *running_);
  // A language change in between takes the flag without a new generation.
  ASSERT_TRUE(acquire_presentation_settings(guard_));
  // This form takes the earlier snapshot and an already computed value, here 7, and passes the
  // value through only if the configuration still matches.
  auto value = observe_configuration(guard_, storage_, probe(), *snapshot, 7);
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(guard_.generation(), 0u);
}

TEST_F(Observation, RelevantChangesRefuseTheValueAndTheMixedPortDoesNot) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool refused;
  };
  // The generation case takes a permit as a temporary, so the guard is free again by the second
  // observation and only the number differs. The mixed port is the counterexample: a settings
  // change that must not cost the value.
  const std::vector<Case> cases = {
      {"generation", [this] { ASSERT_TRUE(acquire_configuration(guard_)); }, true},
      {"process id", [this] { running_->process_id = 4243; }, true},
      {"start time", [this] { running_->started_at += 1s; }, true},
      {"kernel stopped", [this] { running_.reset(); }, true},
      {"controller port", [this] { change_settings([](auto& s) { s.controller_port = 9191; }); },
       true},
      {"controller secret",
       [this] { change_settings([](auto& s) { s.controller_secret = "other"; }); }, true},
      {"mixed port", [this] { change_settings([](auto& s) { s.mixed_port = 7999; }); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case did to the identity. Settings changes do stay in storage, which
    // is harmless because each case takes a fresh snapshot before its change.
    running_ = RunningIdentity{.process_id = 4242, .started_at = base::Timestamp(1000s)};
    auto snapshot = observe_configuration(guard_, storage_, probe());
    ASSERT_TRUE(snapshot);
    c.change();
    auto value = observe_configuration(guard_, storage_, probe(), *snapshot, 1);
    EXPECT_EQ(!value.ok(), c.refused);
    if (!value) {
      EXPECT_EQ(value.error().code(), "STATE_CONFLICT");
      EXPECT_EQ(value.error().text(), kObservationChangedMessage);
    }
    EXPECT_FALSE(guard_.busy());
  }
}

TEST_F(Observation, NoRunningKernelRefusesTheSnapshot) {
  running_.reset();
  auto snapshot = observe_configuration(guard_, storage_, probe());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().text(), kObservationChangedMessage);
  EXPECT_FALSE(guard_.busy());
}

TEST_F(Observation, FailingAgainstAHeldPermitKeepsTheHolder) {
  auto snapshot = observe_configuration(guard_, storage_, probe());
  ASSERT_TRUE(snapshot);
  auto permit = acquire_configuration(guard_);
  ASSERT_TRUE(permit);

  auto observed = observe_configuration(guard_, storage_, probe());
  ASSERT_FALSE(observed);
  EXPECT_EQ(observed.error().text(), kGuardBusyMessage);
  auto verified = observe_configuration(guard_, storage_, probe(), *snapshot, 1);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), kGuardBusyMessage);

  // A refused observation must not clear a flag it does not own; otherwise a second writer could
  // get in beside the holder.
  EXPECT_TRUE(guard_.busy());
  EXPECT_FALSE(acquire_configuration(guard_));
}

TEST_F(Observation, AWriterThatComesInDuringTheReadsRefusesTheReading) {
  struct Case {
    const char* name;
    bool keep_permit;
  };
  for (const Case c : {Case{"permit still held", true}, Case{"permit already dropped", false}}) {
    SCOPED_TRACE(c.name);
    std::optional<SharedPermit> held;
    // The probe runs inside observe_configuration, which makes it a hook for placing a writer in
    // the middle of the reads. That the permit is granted there shows that a reading does not
    // occupy the guard.
    const RunningIdentityProbe writer_in_between = [&]() -> std::optional<RunningIdentity> {
      auto permit = acquire_configuration(guard_);
      EXPECT_TRUE(permit);
      // When the permit is not kept, it is dropped on return and the guard looks free again after
      // the reads. The busy flag alone would then miss the writer; the generation, one higher,
      // still shows it.
      if (c.keep_permit && permit) {
        held = std::move(permit).value();
      }
      return running_;
    };
    auto observed = observe_configuration(guard_, storage_, writer_in_between);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().text(), kGuardBusyMessage);
    held.reset();
    EXPECT_FALSE(guard_.busy());
  }
}

TEST_F(Observation, ReadersPollingWithoutPauseNeverRefuseAWriter) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> readings{0};
  std::jthread reader([&] {
    while (!stop.load()) {
      if (auto snapshot = observe_configuration(guard_, storage_, probe())) {
        (void)observe_configuration(guard_, storage_, probe(), *snapshot, 1);
        // Counts snapshots that succeeded, whatever became of the check that followed.
        readings.fetch_add(1);
      }
    }
  });
  for (int i = 0; i < 500; ++i) {
    auto permit = acquire_configuration(guard_);
    // The permit lives for one pass of the loop, so each attempt competes with the reader and not
    // with the previous permit.
    ASSERT_TRUE(permit) << "attempt " << i;
  }
  // Waits for at least one successful reading, so that the test cannot pass without the reader
  // having worked.
  while (readings.load() == 0) {
    std::this_thread::yield();
  }
  // Has to come before the reader goes out of scope: its destructor joins, and the loop watches
  // this flag, not the jthread's own stop token.
  stop.store(true);
}

}  // namespace
}  // namespace quorvine::user_rules
