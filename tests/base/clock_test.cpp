/*
 * Checks the hand-driven test clock and the real system clock, both read through the Clock
 * interface. The manual clock holds a wall time and a steady time: advance() moves the two
 * together, set() moves the wall time alone. The tests therefore compare steady readings only with
 * an earlier steady reading, because its starting value is not fixed here.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvine::base {
namespace {

using namespace std::chrono_literals;

const Timestamp kStart = std::chrono::sys_days{2024y / std::chrono::May / 6} + 7h;

TEST(ManualClockForTest, StandsStillUntilAdvanced) {
  const ManualClockForTest manual(kStart);
  const Clock& clock = manual;
  const auto steady = clock.steady_now();
  EXPECT_EQ(clock.now(), kStart);
  EXPECT_EQ(clock.steady_now(), steady);
  // Code that keeps a default time point as "never" must see it as long past.
  EXPECT_GT(steady - std::chrono::steady_clock::time_point{}, 24h);
}

TEST(ManualClockForTest, AdvanceMovesWallAndSteadyTimeTogether) {
  ManualClockForTest clock(kStart);
  const auto steady = clock.steady_now();
  clock.advance(90s);
  clock.advance(1ns);
  EXPECT_EQ(clock.now(), kStart + 90s + 1ns);
  EXPECT_EQ(clock.steady_now(), steady + 90s + 1ns);
}

TEST(ManualClockForTest, SetMovesOnlyTheWallTime) {
  ManualClockForTest clock(kStart);
  const auto steady = clock.steady_now();
  // Going backwards is the telling case: wall time may do so, while code that measures intervals
  // relies on steady time not following.
  clock.set(kStart - 1h);
  EXPECT_EQ(clock.now(), kStart - 1h);
  EXPECT_EQ(clock.steady_now(), steady);
  // After the jump, the two times advance from where they now stand, an hour apart from their old
  // relation.
  clock.advance(5s);
  EXPECT_EQ(clock.now(), kStart - 1h + 5s);
  EXPECT_EQ(clock.steady_now(), steady + 5s);
}

TEST(ManualClockForTest, ConcurrentAdvancesAreAllCounted) {
  constexpr int kThreads = 4;
  constexpr int kStepsPerThread = 10'000;
  ManualClockForTest clock(kStart);
  const auto steady = clock.steady_now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&clock] {
      for (int step = 0; step < kStepsPerThread; ++step) {
        clock.advance(1ns);
        // Reads run among the writes, so now() is exercised under contention as well.
        static_cast<void>(clock.now());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // 4 threads times 10,000 steps make 40,000 ns; a single lost update would leave the sum short.
  const std::chrono::nanoseconds total{kThreads * kStepsPerThread};
  EXPECT_EQ(clock.now(), kStart + total);
  EXPECT_EQ(clock.steady_now(), steady + total);
}

TEST(SystemClock, ReadsTheRealClocks) {
  const Clock& clock = Clock::system();
  EXPECT_EQ(&clock, &Clock::system());

  // The outer samples bracket the clock's own readings, so the order of these six calls is what
  // makes the comparisons below hold.
  const auto wall_before = std::chrono::system_clock::now();
  const auto steady_before = std::chrono::steady_clock::now();
  const Timestamp wall = clock.now();
  const auto steady = clock.steady_now();
  const auto steady_after = std::chrono::steady_clock::now();
  const auto wall_after = std::chrono::system_clock::now();
  EXPECT_LE(wall_before, wall);
  EXPECT_LE(wall, wall_after);
  EXPECT_LE(steady_before, steady);
  EXPECT_LE(steady, steady_after);
}

}  // namespace
}  // namespace quorvine::base
