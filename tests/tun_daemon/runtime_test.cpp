#include "tun_daemon/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "support/hostile_tun_config.hpp"
#include "support/temp_dir.hpp"
#include "tun_daemon/session.hpp"

namespace quorvine::tun_service::daemon {
namespace {

constexpr Uid kOwner = 501;
constexpr Uid kOther = 502;
const std::string kLease(64, 'b');
constexpr std::string_view kTunFailure =
    "Start TUN listening error: configure tun interface: Connect: operation not permitted";

// The 2000 places are shared by both owners. 2001 lines of kOwner and one of kOther make 2002, so
// "1" and "2" drop out and kOwner keeps "3" to "2001", which is 1999 lines.
TEST(TunRuntimeLogTest, RingKeepsTheNewest2000OfEachOwner) {
  LogRing ring;
  for (int i = 1; i <= 2001; ++i) {
    push_log(ring, kOwner, "info", "stdout", std::to_string(i));
  }
  push_log(ring, kOther, "info", "stdout", "other");
  const auto newest = ring.newest(kOwner, 2000);
  ASSERT_EQ(newest.size(), 1999U) << "the other owner's line pushed out the oldest";
  EXPECT_EQ(newest.front().message, "3");
  EXPECT_EQ(newest.back().message, "2001");
  // A smaller limit takes the newest lines but returns them oldest first, so "2000" stands before
  // "2001".
  const auto few = ring.newest(kOwner, 2);
  ASSERT_EQ(few.size(), 2U);
  EXPECT_EQ(few[0].message, "2000");
  ASSERT_EQ(ring.newest(kOther, 2000).size(), 1U);
  EXPECT_TRUE(ring.newest(503, 2000).empty());
}

TEST(TunRuntimeLogTest, LevelsFromTheLowerCaseLine) {
  // Matching ignores case, "warning" is shortened to "warn", "fatal" counts as "error", and a line
  // that names no level falls back to "info".
  const std::vector<std::pair<std::string, std::string>> table = {
      {"time=x level=warning msg=a", "warn"}, {"LEVEL=WARN msg=a", "warn"},
      {"level=FATAL msg=a", "error"},         {"level=error msg=a", "error"},
      {"level=info msg=a", "info"},           {"no level", "info"},
  };
  for (const auto& [line, level] : table) {
    EXPECT_EQ(classify_line(line), level) << line;
  }
}

TEST(TunRuntimeLogTest, TunErrorsOnlyFromSetUpFailuresSinceTheStart) {
  const base::Timestamp from = base::now_utc();
  // Both the level and the wording must fit. The same failure text at "warn" is passed over, and
  // so are errors that merely have "tun" inside a host or proxy name.
  const std::vector<std::tuple<std::string, std::string, bool>> table = {
      {"error", std::string(kTunFailure), true},
      {"error", "Start TUN listening error: file-descriptor 9: bad file descriptor", true},
      {"error", "add route 0.0.0.0/1 via utun4 failed", true},
      {"warn", std::string(kTunFailure), false},
      {"error", "dial tcp tunnel.example.com:443: i/o timeout", false},
      {"error", "proxy tunnelbear-hk failed its health check", false},
      {"error", "[TCP] 127.0.0.1:5 --> tun.example.com:443 error: no route to host", false},
  };
  for (const auto& [level, message, found] : table) {
    LogRing ring;
    push_log(ring, kOwner, level, "stderr", message);
    EXPECT_EQ(ring.recent_tun_error(kOwner, from).has_value(), found) << message;
    EXPECT_FALSE(ring.recent_tun_error(kOther, from)) << message;
  }

  LogRing ring;
  push_log(ring, kOwner, "error", "stderr", kTunFailure);
  // The start is put an hour ahead, so the line just pushed counts as one left from an earlier
  // run.
  EXPECT_FALSE(ring.recent_tun_error(kOwner, base::now_utc() + std::chrono::hours(1)))
      << "before the start";
  // These routine lines fill the whole scan window, so the failure is still in the ring but no
  // longer looked at.
  for (std::size_t i = 0; i < kTunErrorScanEntries; ++i) {
    push_log(ring, kOwner, "info", "stdout", "routine");
  }
  EXPECT_FALSE(ring.recent_tun_error(kOwner, from)) << "older than the newest 80";
}

// The stand-in kernel as the root-run child, its output read into the ring.
class TunRuntimeChildTest : public ::testing::Test {
 protected:
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    std::ofstream(dir_.path() / "config.yaml") << test::accepted_tun_config(test::free_port());
    base::process::Command command;
    command.program = QUORVINE_MIHOMO;
    command.args = {"-d", dir_.path().string(), "-f", (dir_.path() / "config.yaml").string()};
    command.env = std::move(env);
    command.out = base::process::Output::pipe();
    command.err = base::process::Output::pipe();
    auto child = base::process::spawn(std::move(command));
    ASSERT_TRUE(child) << child.error().message();
    // Set before the readers start, so that what they push comes after it.
    state_.start_began = base::now_utc();
    // The pipe ends are taken out of the child before it moves into the state. Each reader labels
    // its lines with the stream's name.
    ASSERT_TRUE(spawn_log_reader(state_.logs, kOwner, child->take_stdout(), "stdout"));
    ASSERT_TRUE(spawn_log_reader(state_.logs, kOwner, child->take_stderr(), "stderr"));
    state_.child = std::move(*child);
    begin_session(state_, kOwner, kLease);
  }

  // Refreshes until the child is gone, at most 10 s.
  bool refresh_until_gone() {
    // The deadline turns a kernel that never goes away into a false result instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      state_.refresh_child();
      if (!state_.child) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool logged(std::string_view part) const {
    for (const TunRuntimeLog& line : state_.logs->newest(kOwner, 2000)) {
      if (line.message.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Declared before state_, so it is destroyed after it and the kernel's configuration folder
  // outlasts the state.
  test::TempDir dir_;
  HelperRuntime state_;
};

TEST_F(TunRuntimeChildTest, AnExitedKernelIsReapedAndReportedToItsOwner) {
  start({{"MIHOMO_STANDIN_CRASH_AFTER_MS", "100"}, {"MIHOMO_STANDIN_CRASH_EXIT_CODE", "1"}});
  ASSERT_TRUE(refresh_until_gone());
  ASSERT_TRUE(state_.last_error);
  EXPECT_EQ(state_.last_error->text, "特权 Mihomo 已退出：exit status: 1");
  EXPECT_FALSE(state_.owner_uid);
  EXPECT_FALSE(state_.lease);
  // The lease is already cleared, yet a heartbeat that still carries it gets the reason for the
  // exit, not just a refusal.
  EXPECT_EQ(heartbeat(state_, kOwner, kLease).error(), "特权 Mihomo 已退出：exit status: 1");
  EXPECT_TRUE(logged("特权 Mihomo 已退出：exit status: 1"));

  Runtime runtime;
  // state_ is moved from here on, so logged() has to be asked before this.
  runtime.state = std::move(state_);
  auto mine = runtime_status(runtime, kOwner);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->running);
  // The error outlives the session: owner_uid is empty by now, but kOwner still reads the text.
  EXPECT_EQ(mine->last_error, "特权 Mihomo 已退出：exit status: 1");
  auto other = runtime_status(runtime, kOther);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, RuntimeSnapshot{}) << "another uid sees nothing of the previous owner";
}

// The next test uses the same variable with a harmless message and the kernel keeps running, so it
// is the message that ends the session here.
TEST_F(TunRuntimeChildTest, ATunSetUpErrorEndsTheSession) {
  start({{"MIHOMO_STANDIN_RUN_ERROR", std::string(kTunFailure)}});
  ASSERT_TRUE(refresh_until_gone());
  ASSERT_TRUE(state_.last_error);
  EXPECT_NE(state_.last_error->text.find("configure tun interface"), std::string::npos)
      << state_.last_error->text;
  EXPECT_TRUE(logged("检测到 TUN 运行错误，PID "));
}

TEST_F(TunRuntimeChildTest, ARunningKernelIsReportedToItsOwnerOnly) {
  start({{"MIHOMO_STANDIN_RUN_ERROR", "proxy tunnelbear-hk failed its health check"}});
  Runtime runtime;
  // The ring is held through a pointer, so the readers go on filling the same one after the move.
  runtime.state = std::move(state_);
  // The routine error line arrives and is kept; the session runs on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runtime.state.logs->newest(kOwner, 2000).size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto mine = runtime_status(runtime, kOwner);
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_TRUE(mine->running);
  EXPECT_EQ(mine->pid, static_cast<std::uint32_t>(runtime.state.child->pid()));
  // While the session runs another uid gets an error; once the kernel has exited it gets an empty
  // snapshot instead.
  EXPECT_EQ(runtime_status(runtime, kOther).error(), "另一个用户正在使用 TUN Helper");

  // Runtime is itself the lock, held here because the test changes the state directly.
  std::lock_guard lock(runtime);
  runtime.state.stop_child("应用请求停止 TUN");
  EXPECT_FALSE(runtime.state.runs());
  EXPECT_FALSE(runtime.state.owner_uid);
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
