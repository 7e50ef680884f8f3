/*
 * Exercises the guarded reads through run, which returns the outcome to its caller, and start,
 * which hands it to a callback. Tests park reads inside a ReadGate, whose locked counters show how
 * many overlap, and gather the answers of start in Answers. The slots are shared by all tests
 * here, and a parked read refers to its test's local gate. A test whose reads outlive their
 * callers therefore opens the gate first and then waits for every permit, before its locals go
 * away.
 */
#include "lifecycle/ui_read.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/threads.hpp"
#include "store/app_log.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::ui_read {
namespace {

using namespace std::chrono_literals;
using Outcome = base::Result<int, AppErrorDto>;

// Keeps reads blocked until the test opens it, and counts how many run at once.
class ReadGate {
 public:
  // Sleeping in the wait releases the mutex, so other reads can enter and be counted while this
  // one is parked. A read arriving after open() passes straight through, as opened_ is never
  // reset.
  Outcome read(int value) {
    {
      std::unique_lock lock(mutex_);
      ++running_;
      most_ = std::max(most_, running_);
      // Parked reads and wait_for_running share one condition variable. Waking a single waiter
      // could pick a read whose own condition is still false and leave the test asleep.
      changed_.notify_all();
      changed_.wait(lock, [&] { return opened_; });
      --running_;
    }
    return value;
  }
  void wait_for_running(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ >= count; });
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      // Set under the mutex so that a read between testing opened_ and falling asleep cannot miss
      // the notification.
      opened_ = true;
    }
    changed_.notify_all();
  }
  int most() {
    const std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int most_ = 0;
  bool opened_ = false;
};

// Abandoned reads keep their permit until they end; no test may leave one behind.
void wait_until_all_permits_are_back() {
  // Loops without a time limit, so a permit that never returns shows up as a hanging test. The
  // gate has to be open before this is called.
  while (free_slots() != kReadPermits) {
    std::this_thread::yield();
  }
}

void expect_dto(const AppErrorDto& dto, std::string_view code, std::string_view stage,
                bool retryable, std::string_view message, std::string_view action) {
  EXPECT_EQ(dto.code, code);
  EXPECT_EQ(dto.stage, stage);
  EXPECT_EQ(dto.retryable, retryable);
  EXPECT_EQ(dto.message, message);
  EXPECT_EQ(dto.user_message.action, action);
}

TEST(GuardedRead, PassesTheReadsValueAndItsOwnErrorThroughUnchanged) {
  const lifecycle::Lifecycle lifecycle;
  EXPECT_EQ(run(lifecycle, [] { return Outcome(5); }).value(), 5);
  const AppErrorDto own = AppError::not_found("配置不存在").dto();
  // The read's own error must come back as it is, without the CORE_ERROR code or message prefix
  // that the guard puts on its timeouts and refusals.
  const auto failed = run(lifecycle, [&] { return Outcome(base::fail(own)); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, own.message);
  EXPECT_EQ(failed.error().code, "NOT_FOUND");
}

TEST(GuardedRead, FiveReadsRunAtMostFourAtOnceAndAllSucceed) {
  const base::TimeScaleForTest fast(0.1);
  const lifecycle::Lifecycle lifecycle;
  ReadGate gate;
  // Each thread writes only its own element and the vector is never resized, so no lock is needed;
  // the joins make the results visible here.
  std::vector<Outcome> outcomes(5, Outcome(0));
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back(
        [&, i] { outcomes[i] = run(lifecycle, [&gate, i] { return gate.read(i); }); });
  }
  // The fifth caller waits for a slot while four reads hold theirs.
  gate.wait_for_running(4);
  // The gate stays open, so the fifth read does not block once it gets a freed slot.
  gate.open();
  for (auto& caller : callers) {
    caller.join();
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(outcomes[i]) << outcomes[i].error().message;
    EXPECT_EQ(outcomes[i].value(), i);
  }
  // Exactly four: wait_for_running(4) proves that many overlapped, and a fifth overlapping read
  // would have raised the peak to 5.
  EXPECT_EQ(gate.most(), 4);
  wait_until_all_permits_are_back();
}

TEST(GuardedRead, HungReadsTimeOutKeepTheirSlotsAndTheFifthIsBusy) {
  const base::TimeScaleForTest fast(0.01);
  const test::TempDir dir;
  base::ManualClockForTest clock(base::Timestamp{});
  // Declared after the folder and the clock, so it is destroyed while both still exist.
  const app_log::ScopedJournalForTest journal((dir.path() / "app-log-v1.json").string(), 3, clock);
  const lifecycle::Lifecycle lifecycle;
  ReadGate gate;
  std::vector<Outcome> outcomes(5, Outcome(0));
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back(
        [&, i] { outcomes[i] = run(lifecycle, [&gate, i] { return gate.read(i); }); });
  }
  // These joins finish with the gate still closed: every caller gets an error back, while the four
  // started reads stay parked.
  for (auto& caller : callers) {
    caller.join();
  }
  int timed_out = 0;
  int busy = 0;
  for (const Outcome& outcome : outcomes) {
    ASSERT_FALSE(outcome);
    // Which caller loses the race for a slot depends on scheduling, so outcomes are told apart by
    // message and not by index.
    if (outcome.error().message == "Mihomo 运行失败: " + std::string(kTimeoutText)) {
      ++timed_out;
      expect_dto(outcome.error(), "CORE_ERROR", "runtime", true,
                 "Mihomo 运行失败: 状态读取超时，请稍后刷新；未更改代理设置", "retry");
    } else {
      ++busy;
      expect_dto(outcome.error(), "CORE_ERROR", "runtime", true,
                 "Mihomo 运行失败: 状态读取繁忙，请稍后刷新；未更改代理设置", "retry");
    }
  }
  EXPECT_EQ(timed_out, 4);
  EXPECT_EQ(busy, 1);

  // Until a hung read ends, later reads keep finding every slot taken.
  bool ran = false;
  EXPECT_EQ(run(lifecycle,
                [&] {
                  ran = true;
                  return Outcome(1);
                })
                .error()
                .message,
            "Mihomo 运行失败: " + std::string(kBusyText));
  EXPECT_FALSE(ran);

  gate.open();
  wait_until_all_permits_are_back();
  EXPECT_EQ(run(lifecycle, [] { return Outcome(9); }).value(), 9);
  // The guard's own refusals write nothing to the application log.
  EXPECT_TRUE(journal.entries().empty());
}

// The answers of reads started from the worker pool, as the command table starts them.
class Answers {
 public:
  // The callback keeps a pointer to this object, which must outlive every read given one.
  auto sink() {
    return [this](Outcome outcome) {
      // Notified under the lock: the test may end, and this object go, as soon as it sees the
      // last answer.
      const std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
      changed_.notify_all();
    };
  }
  std::vector<Outcome> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outcomes_.size() >= count; });
    // Copied while the lock is held, so a later answer cannot change what the caller examines.
    return outcomes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

TEST(GuardedRead, HungReadsTieUpNoWorkerAndTheRestAreRefusedAfterTheSlotWait) {
  const base::TimeScaleForTest fast(0.25);
  const lifecycle::Lifecycle lifecycle;
  ReadGate gate;
  Answers answers;
  constexpr int kReads = 50;
  for (int i = 0; i < kReads; ++i) {
    base::worker_pool().post([&, i] {
      start(
          lifecycle, [&gate, i] { return gate.read(i); }, answers.sink());
    });
  }
  // The unrelated command below is only a fair probe once all four slots are held by hanging
  // reads.
  gate.wait_for_running(4);

  // Another asynchronous command is still answered while every read hangs or waits for a slot.
  // The margin is wide against machine load; before, the workers were held for the slot wait.
  const auto asked = std::chrono::steady_clock::now();
  base::Future<int> other = base::worker_pool().submit([] { return 7; });
  ASSERT_EQ(other.wait_for(1500ms), base::WaitStatus::Ready);
  EXPECT_EQ(other.take(), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);

  // Without opening the gate: four reads time out holding their slots, the others are busy.
  const std::vector<Outcome> outcomes = answers.wait_for(kReads);
  int busy = 0;
  int timed_out = 0;
  for (const Outcome& outcome : outcomes) {
    ASSERT_FALSE(outcome);
    busy += outcome.error().message == "Mihomo 运行失败: " + std::string(kBusyText) ? 1 : 0;
    timed_out += outcome.error().message == "Mihomo 运行失败: " + std::string(kTimeoutText) ? 1 : 0;
  }
  // With 50 reads and 4 slots, 46 are refused.
  EXPECT_EQ(busy, kReads - 4);
  EXPECT_EQ(timed_out, 4);
  EXPECT_EQ(gate.most(), 4);
  // A timeout answers the caller but frees nothing: the slot stays taken until the read itself
  // returns.
  EXPECT_EQ(free_slots(), 0U);
  gate.open();
  wait_until_all_permits_are_back();
}

TEST(GuardedRead, QueuedCallersTakeTheFreedSlots) {
  const lifecycle::Lifecycle lifecycle;
  ReadGate gate;
  Answers held;
  for (int i = 0; i < 4; ++i) {
    start(
        lifecycle, [&gate, i] { return gate.read(i); }, held.sink());
  }
  gate.wait_for_running(4);
  Answers queued;
  // These reads never touch the gate, so only the lack of a slot can hold them back.
  for (int i = 10; i < 13; ++i) {
    start(
        lifecycle, [i] { return Outcome(i); }, queued.sink());
  }
  gate.open();
  const std::vector<Outcome> later = queued.wait_for(3);
  for (const Outcome& outcome : later) {
    ASSERT_TRUE(outcome) << outcome.error().message;
  }
  // Also keeps the test from ending before the four held reads have delivered into held.
  EXPECT_EQ(held.wait_for(4).size(), 4U);
  wait_until_all_permits_are_back();
}

TEST(GuardedRead, APhaseBitRefusesWithoutRunningTheRead) {
  lifecycle::Lifecycle lifecycle;
  ASSERT_TRUE(lifecycle.begin_update_pause());
  bool ran = false;
  const auto refused = run(lifecycle, [&] {
    ran = true;
    return Outcome(1);
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(refused);
  expect_dto(refused.error(), "STATE_CONFLICT", "state", false,
             "状态冲突: 应用正在结束会话或会话状态已变化，请稍后重试", "refresh");
  // Checked at once, without waiting, because no read was started that could still hold a permit.
  EXPECT_EQ(free_slots(), kReadPermits);
}

TEST(GuardedRead, AGenerationChangeDuringTheReadDropsItsValue) {
  lifecycle::Lifecycle lifecycle;
  // The phase looks the same before and after the read, so only the changed generation can reveal
  // the pause; the value 1 must not reach the caller.
  const auto refused = run(lifecycle, [&] {
    // An update pause begins and ends while the read runs: open again, one generation on.
    EXPECT_TRUE(lifecycle.begin_update_pause());
    lifecycle.end_update_pause();
    return Outcome(1);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
}

TEST(GuardedRead, AnExceptionInsideTheReadIsInterruptedAndFreesTheSlot) {
  const lifecycle::Lifecycle lifecycle;
  // The return type is spelled out because a body that only throws would be deduced as void.
  const auto broken =
      run(lifecycle, []() -> Outcome { throw std::runtime_error("settings reader crashed"); });
  ASSERT_FALSE(broken);
  expect_dto(broken.error(), "CORE_ERROR", "runtime", true,
             "Mihomo 运行失败: 状态读取中断，请重新刷新", "retry");
  wait_until_all_permits_are_back();
}

TEST(GuardedRead, RunsTheApplicationLogCommandWithoutALogLineForItsFailure) {
  const lifecycle::Lifecycle lifecycle;
  // Run before any journal is installed in this test, so the command itself fails and its error
  // passes through.
  const auto absent = run(lifecycle, app_log::application_logs);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "文件操作失败: 应用日志尚未初始化");

  const test::TempDir dir;
  base::ManualClockForTest clock(base::Timestamp{} + 1000ms);
  const app_log::ScopedJournalForTest journal((dir.path() / "app-log-v1.json").string(), 3, clock);
  app_log::record(app_log::LogLevel::Warn, app_log::LogSource::Settings, "已保存");
  const auto view = run(lifecycle, app_log::application_logs);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->entries.size(), 1U);
  EXPECT_EQ(view->entries[0].source, "设置");
  // The one entry is the warning recorded above; reading the log through the guard added none.
  EXPECT_EQ(journal.entries().size(), 1U);
}

}  // namespace
}  // namespace quorvine::ui_read
