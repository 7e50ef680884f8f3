/*
 * Drives a TUN session through its life under a lease: which strings are a lease, who may renew
 * one, how long silence lasts before the watchdog ends the session, and who then learns why.
 * Session sets up the helper's state by hand around a real child and a manual clock, and the
 * simpler tests call heartbeat and watchdog_check on that state directly. The last two move the
 * state into a Runtime, so that its lock and the watchdog thread take part; the clock stays behind
 * in the Session, which the runtime's state keeps pointing to.
 */
#include "tun_daemon/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/sync.hpp"

namespace quorvine::tun_service::daemon {
namespace {

using std::chrono::seconds;

const std::string kLease(64, 'a');
constexpr Uid kOwner = 501;

// A running session of `kOwner` whose clock moves only when the test moves it; the child is a
// plain sleeper, since only its presence matters here.
struct Session {
  base::ManualClockForTest clock{base::now_utc()};
  HelperRuntime state;

  Session() {
    state.clock = &clock;
    base::process::Command command;
    command.program = "/bin/sleep";
    // These 60 seconds are real time, while the lease runs on the manual clock, so a test can jump
    // to second 135 without the sleeper exiting by itself.
    command.args = {"60"};
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child);
    state.child = std::move(*child);
    // Comes after the clock is set, because the lease's first renewal is stamped with the manual
    // clock's time.
    begin_session(state, kOwner, kLease);
  }

  // Moves the awake-time clock to `at` seconds after the last renewal's start and checks.
  bool check_at(seconds at) {
    // The clock moves by steps, so the absolute second becomes a difference: after a check at 60,
    // check_at(62s) advances 2 s. Events must therefore come in ascending order; a repeated second
    // advances by nothing.
    clock.advance(at - elapsed_);
    elapsed_ = at;
    return watchdog_check(state, clock.steady_now());
  }
  void renew_at(seconds at) {
    clock.advance(at - elapsed_);
    elapsed_ = at;
    ASSERT_TRUE(heartbeat(state, kOwner, kLease));
  }

 private:
  // Seconds since the session began. A renewal does not set it back, so all events of a row share
  // one timeline.
  seconds elapsed_{0};
};

TEST(TunSessionTest, LeaseForm) {
  EXPECT_TRUE(is_lease_form(std::string(64, 'f')));
  EXPECT_TRUE(is_lease_form(std::string(32, 'A') + std::string(32, '9')));
  EXPECT_FALSE(is_lease_form(std::string(63, 'a')));
  EXPECT_FALSE(is_lease_form(std::string(65, 'a')));
  EXPECT_FALSE(is_lease_form(std::string(63, 'a') + "g"));
  // The "é" takes two bytes in UTF-8, so the string has the right length of 64 and fails for its
  // non-hex bytes alone.
  EXPECT_FALSE(is_lease_form(std::string(62, 'a') + "é"));

  platform::xpc::Dictionary request;
  EXPECT_EQ(read_operation_lease(request).error(), "缺少 TUN 运行 lease");
  request.set_string("lease", "abc");
  EXPECT_EQ(read_operation_lease(request).error(), "TUN lease 必须是 64 位十六进制字符串");
  platform::xpc::Dictionary good;
  good.set_string("lease", kLease);
  EXPECT_EQ(*read_operation_lease(good), kLease);
}

// Each row: checks (and renewals, as negative seconds) at seconds after the session began, and
// the check that ends the session (0: none does).
TEST(TunSessionTest, WatchdogEndsASilentSessionAfter68To70Seconds) {
  struct Row {
    std::string name;
    // A negative number only marks a renewal: -67 renews at second 67.
    std::vector<int> events;
    int ends_at;
  };
  // A check is overdue from 60 s after the last renewal, and the session ends once overdue checks
  // span 8 s. On time, the first is at 60 and 68 ends it; a first one at 62 moves the end to 70.
  // In the last row the renewal at 67 makes 126 (59 s later) still in time, 127 the first overdue
  // check and 135 the end.
  const std::vector<Row> rows = {
      {"59 s is never overdue", {59, 59, 59, 59}, 0},
      {"on time", {60, 62, 64, 66, 68, 70}, 68},
      {"late first check", {62, 64, 66, 68, 70}, 70},
      {"three checks within 8 s are not enough", {60, 61, 62, 63, 67}, 0},
      {"a stalled thread catches up", {60, 61, 62, 63, 68}, 68},
      {"a heartbeat resets the count", {60, 62, 64, 66, -67, 68, 70, 126, 127, 128, 135}, 135},
  };
  for (const Row& row : rows) {
    Session session;
    // Zero means still running; once a check ends the session, the row's later checks are skipped.
    int ended_at = 0;
    for (int event : row.events) {
      if (event < 0) {
        session.renew_at(seconds(-event));
        EXPECT_EQ(session.state.heartbeat->stale_checks, 0) << row.name;
        EXPECT_FALSE(session.state.heartbeat->stale_since) << row.name;
      } else if (ended_at == 0 && session.check_at(seconds(event))) {
        ended_at = event;
      }
    }
    EXPECT_EQ(ended_at, row.ends_at) << row.name;
    EXPECT_EQ(session.state.runs(), row.ends_at == 0) << row.name;
  }
}

TEST(TunSessionTest, TheEndIsReportedToTheOwnerOnly) {
  Session session;
  for (int at : {60, 62, 64, 66, 68}) {
    session.check_at(seconds(at));
  }
  ASSERT_FALSE(session.state.runs());
  EXPECT_FALSE(session.state.owner_uid);
  EXPECT_FALSE(session.state.lease);
  EXPECT_FALSE(session.state.heartbeat);
  const auto logs = session.state.logs->newest(kOwner, 10);
  ASSERT_EQ(logs.size(), 2U);
  EXPECT_EQ(logs[0].message, "TUN 租约连续未收到心跳（清醒时间 68 秒），回收本会话");
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_EQ(logs[0].source, "helper");
  EXPECT_TRUE(logs[1].message.starts_with("TUN 控制端心跳超时，PID ")) << logs[1].message;

  // The owner's uid is gone from the state by now, yet the reason is still kept for that user;
  // another user just hears that nothing runs.
  EXPECT_EQ(heartbeat(session.state, kOwner, kLease).error(), "TUN 控制端心跳超时，已安全停止内核");
  EXPECT_EQ(heartbeat(session.state, kOwner + 1, kLease).error(), "TUN 内核未运行");
  EXPECT_TRUE(session.state.logs->newest(kOwner + 1, 10).empty());
}

TEST(TunSessionTest, HeartbeatNeedsTheOwnerAndTheExactLease) {
  Session session;
  EXPECT_EQ(heartbeat(session.state, kOwner, "not a lease").error(), "TUN lease 已失效");
  // The same hexadecimal value in capitals is refused: the lease is compared as text, not as a
  // number.
  EXPECT_EQ(heartbeat(session.state, kOwner, std::string(64, 'A')).error(), "TUN lease 已失效");
  EXPECT_EQ(heartbeat(session.state, kOwner + 1, kLease).error(), "TUN lease 已失效");
  EXPECT_TRUE(heartbeat(session.state, kOwner, kLease));
}

// While another request holds the runtime lock (a kernel test, a hung tool), status and heartbeat
// answer from what its last holder left; the heartbeat counts once the lock is free.
TEST(TunSessionTest, HeartbeatAndStatusDoNotWaitForTheRuntimeLock) {
  Runtime runtime;
  Session session;
  runtime.state = std::move(session.state);
  runtime.state.clock = &session.clock;
  const AwakeInstant began = session.clock.steady_now();
  {
    // Leaves the view of the running session.
    std::lock_guard lock(runtime);
  }
  std::promise<void> release;
  std::promise<void> held;
  std::thread holder([&] {
    std::lock_guard lock(runtime);
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait the status below could run before the holder has the lock, and the test
  // would prove nothing.
  held.get_future().wait();
  session.clock.advance(seconds(59));
  auto status = runtime_status(runtime, kOwner);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(runtime.state.child->pid()));
  EXPECT_EQ(runtime_status(runtime, kOwner + 1).error(), "另一个用户正在使用 TUN Helper");
  EXPECT_EQ(heartbeat(runtime, kOwner, std::string(64, 'A')).error(), "TUN lease 已失效");
  EXPECT_TRUE(heartbeat(runtime, kOwner, kLease));
  // Reading the state without the lock is possible here because the holder just waits and changes
  // nothing.
  EXPECT_EQ(runtime.state.heartbeat->last_renewal, began) << "the holder's state is untouched";
  release.set_value();
  holder.join();

  std::lock_guard lock(runtime);
  EXPECT_EQ(runtime.state.heartbeat->last_renewal, began + seconds(59));
  // Sixty seconds after the start, the session was renewed a second ago: no overdue check.
  session.clock.advance(seconds(1));
  EXPECT_FALSE(watchdog_check(runtime.state, session.clock.steady_now()));
  EXPECT_EQ(runtime.state.heartbeat->stale_checks, 0);
}

// The thread itself: sleep, lock, refresh, check, with the period scaled down.
TEST(TunSessionTest, WatchdogThreadEndsTheSession) {
  const base::TimeScaleForTest fast(0.005);
  Runtime runtime;
  Session session;
  runtime.state = std::move(session.state);
  runtime.state.clock = &session.clock;
  // Declared last, so it is destroyed first: the jthread asks the loop to stop and joins it before
  // the runtime and the clock go away.
  std::jthread watchdog([&](std::stop_token stop) { watchdog_loop(runtime, stop); });

  // Returns quietly on its 10 s real-time deadline too, so the caller has to check the state
  // itself.
  const auto wait_for_checks = [&](std::uint8_t checks) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::lock_guard lock(runtime);
      // An ended session has no heartbeat, so that is tested before its count is read.
      if (!runtime.state.heartbeat || runtime.state.heartbeat->stale_checks >= checks) {
        return;
      }
    }
  };
  // The clock then stands still at 60, so the thread's checks add up while no time passes between
  // them: five overdue checks, but a span of 0 s.
  session.clock.advance(seconds(60));
  wait_for_checks(5);
  {
    std::lock_guard lock(runtime);
    ASSERT_TRUE(runtime.state.runs()) << "all checks came less than 8 s after the first";
  }
  // Now at 68, 8 s after the first overdue check, so the thread's next check ends the session.
  session.clock.advance(seconds(8));
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Sleeps before taking the lock, which leaves the watchdog thread room to get it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(runtime);
    ended = !runtime.state.runs();
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
