/*
 * Tests the Lifecycle word, which packs phase bits and a generation into one number, and the gate
 * that admits process creation. The first group begins and ends phases and checks the generation,
 * the phase text and what the listener hears. The second takes guards from admission(), partly on
 * another thread through contend(), and checks the refusal texts and the log lines. The wait
 * counter and the heard snapshots are statics shared by the whole process, so each test that uses
 * them resets them first.
 */
#include "lifecycle/lifecycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "store/app_log.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::lifecycle {
namespace {

using namespace std::chrono_literals;

// A fixed moment, 07:00 on 6 May 2024, so that the journal's time does not depend on when the test
// runs.
const base::Timestamp kStart = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h;

// Records what the application log receives during a test.
class LogFixture {
 public:
  // Gives each entry's message with its fold count. Level and source are checked here on the way,
  // so the tests need to compare only these two values.
  std::vector<std::pair<std::string, std::uint32_t>> lines() const {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& entry : journal_.entries()) {
      EXPECT_EQ(entry.level, 0);   // info
      EXPECT_EQ(entry.source, 1);  // 运行
      out.emplace_back(entry.message, entry.count);
    }
    return out;
  }

 private:
  // The order matters: the journal is built from the directory and the clock, so it must come
  // after them, and it is destroyed before them.
  test::TempDir dir_;
  base::ManualClockForTest clock_{kStart};
  app_log::ScopedJournalForTest journal_{(dir_.path() / "app-log-v1.json").string(), 3, clock_};
};

// Counts the steps in which an admission waited for the gate.
std::atomic<int>& gate_waits() {
  static std::atomic<int> count{0};
  return count;
}
// A plain function, since the hook is installed by address and carries no state of its own; the
// count therefore lives in a static. It is atomic because one thread raises it while another polls
// it.
void count_gate_wait() {
  ++gate_waits();
}

// Before the contender starts, the counter must be set to 0 and the hook installed. An old count
// would end the wait too early, and without the hook it would never end, as there is no time
// limit.
void wait_until_gate_waiting() {
  while (gate_waits().load() == 0) {
    std::this_thread::yield();
  }
}

// What an admission on another thread gave. The guard is let go on that thread: the gate's mutex
// must be unlocked by the thread that locked it.
struct Contender {
  // Stays false, with a reason in refusal, when the gate said no.
  bool admitted = false;
  std::string refusal;
};

std::thread contend(Lifecycle& lifecycle, Purpose purpose, Contender& outcome) {
  // The lifecycle and the outcome are captured by reference, so both must outlive the thread. The
  // outcome's fields are not atomic: read them only after join().
  return std::thread([&lifecycle, purpose, &outcome] {
    auto guard = lifecycle.admission(purpose);
    if (guard) {
      outcome.admitted = true;
      guard->release();
    } else {
      outcome.refusal = guard.error().text();
    }
  });
}

std::string payload(const Lifecycle& lifecycle) {
  return app_lifecycle_payload(lifecycle.current());
}

TEST(Lifecycle, AFreshWordIsOpenAtGenerationZero) {
  const Lifecycle lifecycle;
  EXPECT_EQ(payload(lifecycle), R"({"generation":0,"phase":"open"})");
  // This status is not taken from the local object, so the expectation holds only while nothing
  // else in the process has changed it.
  EXPECT_EQ(app_lifecycle_payload(app_lifecycle_status()), R"({"generation":0,"phase":"open"})");
  EXPECT_EQ(lifecycle.admitting().value(), 0U);
}

TEST(Lifecycle, ClosingRaisesTheGenerationOnceAndRefusesEverythingAfter) {
  Lifecycle lifecycle;
  EXPECT_TRUE(lifecycle.begin_closing());
  EXPECT_EQ(payload(lifecycle), R"({"generation":1,"phase":"closing"})");
  // Only the call that starts the closing returns true; a repeated one leaves the generation at 1.
  EXPECT_FALSE(lifecycle.begin_closing());
  EXPECT_EQ(payload(lifecycle), R"({"generation":1,"phase":"closing"})");

  const auto refused = lifecycle.admitting();
  // An ASSERT, because error() may be read only from a refused result.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "IO_ERROR");
  EXPECT_EQ(refused.error().text(), kChangedText);
  // Closing bars an update pause too, with the same text as any other refusal.
  EXPECT_EQ(lifecycle.begin_update_pause().error().text(), kChangedText);
}

std::vector<std::string>& heard() {
  static std::vector<std::string> snapshots;
  return snapshots;
}
void hear(const Snapshot& snapshot) {
  heard().push_back(app_lifecycle_payload(snapshot));
}

TEST(Lifecycle, AnUpdatePauseIsAnnouncedAtBeginAndAtEveryEnd) {
  heard().clear();
  Lifecycle lifecycle;
  lifecycle.set_listener(&hear);
  ASSERT_TRUE(lifecycle.begin_update_pause());
  EXPECT_FALSE(lifecycle.admitting());
  lifecycle.end_update_pause();
  // A second pause may not begin while one holds, and ending an open word changes nothing.
  ASSERT_TRUE(lifecycle.begin_update_pause());
  // The refused second begin announces nothing, while the surplus end announces generation 4
  // again. That makes five snapshots from two pauses, with each real change raising the generation
  // by one.
  EXPECT_EQ(lifecycle.begin_update_pause().error().text(), kChangedText);
  lifecycle.end_update_pause();
  lifecycle.end_update_pause();
  EXPECT_EQ(heard(),
            (std::vector<std::string>{
                R"({"generation":1,"phase":"updating"})", R"({"generation":2,"phase":"open"})",
                R"({"generation":3,"phase":"updating"})", R"({"generation":4,"phase":"open"})",
                R"({"generation":4,"phase":"open"})"}));
}

TEST(Lifecycle, APauseEndingAfterClosingBeganLeavesClosingAndTheGeneration) {
  heard().clear();
  Lifecycle lifecycle;
  lifecycle.set_listener(&hear);
  ASSERT_TRUE(lifecycle.begin_update_pause());
  EXPECT_TRUE(lifecycle.begin_closing());
  // The pause took the generation to 1 and the closing to 2. Closing is added to the updating bit
  // and does not replace it.
  EXPECT_EQ(lifecycle.load(), kClosing | kUpdating | 2 * kGenerationStep);
  lifecycle.end_update_pause();
  // The whole word is compared, which shows that the late end neither clears a bit nor counts a
  // step.
  EXPECT_EQ(lifecycle.load(), kClosing | kUpdating | 2 * kGenerationStep);
  EXPECT_EQ(heard().back(), R"({"generation":2,"phase":"closing"})");
}

TEST(Lifecycle, ThePhaseNamesTheStrongestBit) {
  // Closing outranks preparing, and preparing outranks updating, when several bits are set
  // together.
  const std::vector<std::pair<std::uint64_t, std::string_view>> cases = {
      {0, "open"},
      {kPreparing, "preparing"},
      {kUpdating, "updating"},
      {kClosing, "closing"},
      {kPreparing | kUpdating, "preparing"},
      {kClosing | kPreparing | kUpdating, "closing"}};
  for (const auto& [word, phase] : cases) {
    // The generation sits above the phase bits, so adding five steps must leave the phase text as
    // it was and read back as 5.
    EXPECT_EQ(phase_text(word + 5 * kGenerationStep), phase) << word;
    EXPECT_EQ(snapshot_of(word + 5 * kGenerationStep).generation, 5U);
  }
}

// ---- the admission gate ----

TEST(Admission, RefusesAtOnceWhileAPhaseBitIsSetAndLogsOneLinePerRefusal) {
  const LogFixture log;
  Lifecycle lifecycle;
  ASSERT_TRUE(lifecycle.begin_update_pause());
  const auto refused = lifecycle.admission(Purpose::Version);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kChangedText);
  // Closing begins while the pause still holds, so the next log line names closing, the stronger
  // of the two phases.
  lifecycle.begin_closing();
  EXPECT_FALSE(lifecycle.admission(Purpose::Validation));
  EXPECT_FALSE(lifecycle.admission(Purpose::Validation));
  EXPECT_EQ(log.lines(), (std::vector<std::pair<std::string, std::uint32_t>>{
                             {"core_process purpose=version action=skip phase=updating", 1},
                             // Identical lines within a minute fold: one entry, two refusals.
                             {"core_process purpose=validation action=skip phase=closing", 2}}));
}

TEST(Admission, ASecondCallerWaitsForTheFirstCreationToEnd) {
  const LogFixture log;
  Lifecycle lifecycle;
  // Reset before the contender starts, as an earlier test may have left a count behind.
  gate_waits() = 0;
  lifecycle.set_gate_wait_hook_for_test(&count_gate_wait);
  auto first = lifecycle.admission(Purpose::Runtime);
  ASSERT_TRUE(first);
  Contender second;
  std::thread contender = contend(lifecycle, Purpose::Validation, second);
  // Releasing only after the contender is known to wait makes sure that the wait itself is tested;
  // otherwise it might arrive at a gate that is already free.
  wait_until_gate_waiting();
  first->release();
  contender.join();
  EXPECT_TRUE(second.admitted) << second.refusal;
  EXPECT_TRUE(log.lines().empty());
}

TEST(Admission, AGateHeldPastTheLimitRefusesWithTheBusyText) {
  const LogFixture log;
  // Scales time down so that the gate's wait limit is reached quickly.
  const base::TimeScaleForTest fast(0.01);
  Lifecycle lifecycle;
  auto first = lifecycle.admission(Purpose::Runtime);
  ASSERT_TRUE(first);
  Contender second;
  std::thread contender = contend(lifecycle, Purpose::Runtime, second);
  // The first guard is held to the end of the test, so the contender can finish only by giving up.
  // Its log line still says phase=open, because no phase bit caused the refusal.
  contender.join();
  EXPECT_FALSE(second.admitted);
  EXPECT_EQ(second.refusal, kGateBusyText);
  EXPECT_EQ(log.lines(), (std::vector<std::pair<std::string, std::uint32_t>>{
                             {"core_process purpose=runtime action=skip phase=open", 1}}));
}

TEST(Admission, APauseThatBeginsAndEndsDuringTheWaitRefuses) {
  const LogFixture log;
  Lifecycle lifecycle;
  gate_waits() = 0;
  lifecycle.set_gate_wait_hook_for_test(&count_gate_wait);
  auto first = lifecycle.admission(Purpose::Runtime);
  ASSERT_TRUE(first);
  Contender second;
  std::thread contender = contend(lifecycle, Purpose::Validation, second);
  wait_until_gate_waiting();
  // Both calls happen while the contender waits: the generation goes from 0 to 2 and the phase is
  // open again. A check of the phase alone would admit it, so the generation must be compared as
  // well.
  ASSERT_TRUE(lifecycle.begin_update_pause());
  lifecycle.end_update_pause();
  first->release();
  contender.join();
  EXPECT_FALSE(second.admitted);
  EXPECT_EQ(second.refusal, kChangedText);
  // Open again by now, yet the generation moved.
  EXPECT_EQ(log.lines(), (std::vector<std::pair<std::string, std::uint32_t>>{
                             {"core_process purpose=validation action=skip phase=open", 1}}));
}

TEST(Admission, AnExceptionLeavingTheGuardBreaksTheGateForGood) {
  const LogFixture log;
  Lifecycle lifecycle;
  try {
    auto guard = lifecycle.admission(Purpose::Runtime);
    ASSERT_TRUE(guard);
    // The guard is destroyed by the unwinding instead of being released in the normal way, and
    // that is what marks the gate as broken.
    throw std::runtime_error("spawn blew up");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lifecycle.gate_broken());
  // Asking twice shows that the refusal is lasting. The two equal log lines fold into one entry
  // with a count of 2, and the phase in it is still open, since a broken gate is not a phase.
  for (int i = 0; i < 2; ++i) {
    const auto refused = lifecycle.admission(Purpose::Version);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kGateBrokenText);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::pair<std::string, std::uint32_t>>{
                             {"core_process purpose=version action=skip phase=open", 2}}));
}

TEST(Admission, CreationUnderTheGateTurnsAThrowIntoAnErrorAndKeepsTheGate) {
  Lifecycle lifecycle;
  // Here the exception is caught inside create_admitted, before it can unwind through the guard.
  // It becomes an error that carries the exception's text, and the gate stays whole, unlike in the
  // test above.
  const auto thrown = lifecycle.create_admitted(
      Purpose::Runtime, []() -> Result<int> { throw std::runtime_error("fork failed"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "进程创建失败: fork failed");
  EXPECT_FALSE(lifecycle.gate_broken());

  // A second creation succeeds, which shows that the failed one let go of the gate.
  const auto created =
      lifecycle.create_admitted(Purpose::Runtime, []() -> Result<int> { return 4242; });
  EXPECT_EQ(created.value(), 4242);

  lifecycle.begin_closing();
  // Proves that a refusal comes before the callable runs, so no process would be created once
  // closing has begun.
  bool ran = false;
  const auto refused = lifecycle.create_admitted(Purpose::Runtime, [&]() -> Result<int> {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(refused);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvine::lifecycle
