#include "base/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/sync.hpp"

namespace quorvine::base {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass in a test that works; only a broken wake-up would wait it out.
constexpr auto kForever = 60s;

// A latch the test opens to let blocked tasks finish.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_changed;
  bool opened = false;

  void open() {
    {
      const std::lock_guard lock(mutex);
      opened = true;
    }
    opened_changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened_changed.wait(lock, [&] { return opened; });
  }
};

TEST(TimeScale, ScalesDesignDurationsOnlyWhileInstalled) {
  EXPECT_EQ(scaled(2s), 2s);
  {
    const TimeScaleForTest scale(0.001);
    EXPECT_EQ(scaled(2s), 2ms);
    EXPECT_EQ(scaled(10s), 10ms);
  }
  EXPECT_EQ(scaled(2s), 2s);
}

TEST(Semaphore, TimedAcquireFailsWhenEmptyAndPermitsReturnWithTheirLastOwner) {
  Semaphore semaphore(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire_for(1ms);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(semaphore.try_acquire_for(1ms));
  EXPECT_EQ(semaphore.available(), 0U);

  // A permit moved into work stays taken until that work lets it go.
  auto owner = std::make_unique<Semaphore::Permit>(std::move(*first));
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(semaphore.try_acquire());
  owner.reset();
  EXPECT_EQ(semaphore.available(), 1U);
  second->release();
  second->release();  // a second release gives nothing back twice
  EXPECT_EQ(semaphore.available(), 2U);
}

TEST(Semaphore, AWaiterGetsThePermitReleasedByAnotherThread) {
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  std::thread releaser([&] { held->release(); });
  EXPECT_TRUE(semaphore.try_acquire_for(kForever));
  releaser.join();
}

TEST(Notify, StoresOneWakeUpWhenNobodyWaits) {
  Notify notify;
  const std::stop_source stop;
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(notify.wait_for(stop.get_token(), 1ms));
  EXPECT_FALSE(notify.wait_for(stop.get_token(), 1ms));
  // A broadcast with nobody waiting is not stored.
  notify.notify_all();
  EXPECT_FALSE(notify.wait_for(stop.get_token(), 1ms));
}

TEST(Notify, NotifyAllWakesEveryWaiterAndStopEndsAWait) {
  Notify notify;
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&](std::stop_token stop) {
      ++waiting;
      if (notify.wait_for(stop, kForever)) {
        ++woken;
      }
    });
  }
  // Broadcast until all three have been woken; waiters that were not yet waiting catch a later one.
  while (woken.load() < 3) {
    notify.notify_all();
    std::this_thread::yield();
  }
  waiters.clear();
  EXPECT_EQ(woken.load(), 3);

  std::atomic<bool> result{true};
  std::jthread stopped([&](std::stop_token stop) { result = notify.wait_for(stop, kForever); });
  stopped.request_stop();
  stopped.join();
  EXPECT_FALSE(result.load());
}

TEST(Watch, WaitersSeeANewerVersionOrGiveUp) {
  Watch<int> watch(1);
  const auto first = watch.get();
  EXPECT_EQ(first.value, 1);
  const std::stop_source stop;
  EXPECT_FALSE(watch.wait_newer(first.version, stop.get_token(), 1ms));

  std::jthread writer([&] { watch.set(2); });
  const auto seen = watch.wait_newer(first.version, stop.get_token(), kForever);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->value, 2);
  EXPECT_GT(seen->version, first.version);
}

TEST(SleepFor, ReturnsEarlyAndFalseWhenStopped) {
  std::atomic<bool> full{true};
  std::jthread sleeper([&](std::stop_token stop) { full = sleep_for(stop, kForever); });
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(full.load());
  const std::stop_source never;
  EXPECT_TRUE(sleep_for(never.get_token(), 1ms));
}

TEST(ThreadPool, DeliversValuesAndReportsAThrowingTaskAsAbandoned) {
  ThreadPool pool(PoolOptions{"test", 2, std::nullopt});
  auto value = pool.submit([] { return 42; });
  ASSERT_EQ(value.wait(), WaitStatus::Ready);
  EXPECT_EQ(value.take(), 42);

  auto thrown = pool.submit([]() -> int { throw std::runtime_error("read broke"); });
  ASSERT_EQ(thrown.wait(), WaitStatus::Abandoned);
  EXPECT_EQ(thrown.failure(), "read broke");
  EXPECT_FALSE(thrown.take());

  // The pool survives both and keeps working.
  auto done = pool.submit([] {});
  EXPECT_EQ(done.wait(), WaitStatus::Ready);
}

TEST(ThreadPool, AWaitThatGivesUpLeavesTheTaskRunningToItsEnd) {
  ThreadPool pool(PoolOptions{"test", 1, std::nullopt});
  Gate gate;
  std::atomic<bool> finished{false};
  auto task = pool.submit([&] {
    gate.wait();
    finished = true;
    return 7;
  });
  EXPECT_EQ(task.wait_for(1ms), WaitStatus::TimedOut);
  gate.open();
  EXPECT_EQ(task.wait(), WaitStatus::Ready);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(task.take(), 7);
}

TEST(ThreadPool, BlockedTasksNeverDelayANewOneWhileThreadsRemain) {
  ThreadPool pool(PoolOptions{"test", 8, std::nullopt});
  Gate gate;
  std::vector<Future<Unit>> blocked;
  for (int i = 0; i < 5; ++i) {
    blocked.push_back(pool.submit([&] { gate.wait(); }));
  }
  auto free_task = pool.submit([] { return 1; });
  EXPECT_EQ(free_task.wait(), WaitStatus::Ready);
  EXPECT_EQ(pool.thread_count(), 6U);
  gate.open();
  for (auto& future : blocked) {
    EXPECT_EQ(future.wait(), WaitStatus::Ready);
  }
}

TEST(ThreadPool, WaitingWorkersLendTheirPlacesUpToTheCeilingAndTheStandInsLeaveAfterwards) {
  ThreadPool pool(PoolOptions{
      .name = "test", .max_threads = 1, .keep_alive = std::nullopt, .max_lent_threads = 2});
  Promise<Unit> opened;
  const Future<Unit> gate = opened.future();
  // Three tasks wait (the way a download waits, in a WaitScope); only two stand-ins may come.
  std::vector<Future<Unit>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(pool.submit([gate] { (void)gate.wait(); }));
  }
  while (pool.thread_count() < 3) {
    std::this_thread::yield();
  }
  auto queued = pool.submit([] { return 5; });
  EXPECT_EQ(queued.wait_for(20ms), WaitStatus::TimedOut);
  EXPECT_EQ(pool.thread_count(), 3U);

  opened.set_value(Unit{});
  EXPECT_EQ(queued.wait_for(kForever), WaitStatus::Ready);
  for (auto& future : waiting) {
    EXPECT_EQ(future.wait_for(kForever), WaitStatus::Ready);
  }
  // Back to one working thread once the waits are over.
  while (pool.thread_count() > 1) {
    std::this_thread::yield();
  }
  EXPECT_EQ(pool.submit([] { return 6; }).wait_for(kForever), WaitStatus::Ready);
}

TEST(ThreadPool, AWaitingWorkerNeverDelaysTheNextTaskWhileAPoolThatLendsNothingDoes) {
  struct Case {
    std::size_t max_lent_threads;
    WaitStatus next_task;
  };
  for (const Case& c : {Case{8, WaitStatus::Ready}, Case{0, WaitStatus::TimedOut}}) {
    SCOPED_TRACE(c.max_lent_threads);
    ThreadPool pool(PoolOptions{.name = "test",
                                .max_threads = 1,
                                .keep_alive = std::nullopt,
                                .max_lent_threads = c.max_lent_threads});
    Promise<Unit> opened;
    const Future<Unit> gate = opened.future();
    auto slow = pool.submit([gate] { (void)gate.wait(); });
    auto next = pool.submit([] { return 1; });
    EXPECT_EQ(next.wait_for(c.next_task == WaitStatus::Ready ? kForever : 50ms), c.next_task);
    opened.set_value(Unit{});
    EXPECT_EQ(slow.wait_for(kForever), WaitStatus::Ready);
    EXPECT_EQ(next.wait_for(kForever), WaitStatus::Ready);
  }
}

TEST(ThreadPool, IdleThreadsEndAfterTheKeepAliveAndNewWorkStartsOneAgain) {
  ThreadPool pool(PoolOptions{"test", 4, 1ms});
  EXPECT_EQ(pool.submit([] {}).wait(), WaitStatus::Ready);
  while (pool.thread_count() != 0) {
    std::this_thread::yield();
  }
  EXPECT_EQ(pool.submit([] { return 3; }).wait(), WaitStatus::Ready);
}

TEST(ThreadPool, DestructionRunsWhatWasQueued) {
  std::atomic<int> ran{0};
  std::vector<Future<Unit>> futures;
  {
    ThreadPool pool(PoolOptions{"test", 1, std::nullopt});
    Gate gate;
    futures.push_back(pool.submit([&] {
      gate.wait();
      ++ran;
    }));
    for (int i = 0; i < 3; ++i) {
      futures.push_back(pool.submit([&] { ++ran; }));
    }
    gate.open();
  }
  EXPECT_EQ(ran.load(), 4);
  for (auto& future : futures) {
    EXPECT_EQ(future.wait(), WaitStatus::Ready);
  }
}

TEST(Promise, DroppedWithoutAResultReportsAbandoned) {
  Future<int> future;
  {
    Promise<int> promise;
    future = promise.future();
  }
  EXPECT_EQ(future.wait_for(1ms), WaitStatus::Abandoned);
}

}  // namespace
}  // namespace quorvine::base
