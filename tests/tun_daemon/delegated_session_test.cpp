// A delegated session over a real device: how it ends when its kernel vanishes or its
// application falls silent.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "tun_daemon/runtime.hpp"
#include "tun_daemon/session.hpp"

namespace quorvine::tun_service::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr Uid kOwner = 0;
const std::string kLease(64, 'c');

// The kernel lists each network link of the namespace under its name in this folder, so no tool
// has to be run.
bool link_exists(const std::string& name) {
  return fs::exists(fs::path("/sys/class/net") / name);
}

class DelegatedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVINE_REQUIRE_PRIVATE_NETWORK();
    // Taken before the device exists, so that the comparison in TearDown covers its link, address
    // and routes. It also tells TearDown that the set-up got this far.
    network_before_ = test::network_namespace_state();
    for (const char* tool : {"/sbin/ifconfig", "/sbin/route", "/usr/bin/killall"}) {
      const fs::path target = dir_.path() / fs::path(tool).relative_path();
      fs::create_directories(target.parent_path());
      fs::create_symlink(fs::path(QUORVINE_TOOLS_ROOT) / fs::path(tool).relative_path(), target);
    }
    // The session's time moves only when a test advances this clock, so a heartbeat timeout needs
    // no real waiting.
    state_.clock = &clock_;
    state_.platform_root = dir_.path();
    auto device = device::Device::open(false, dir_.path());
    ASSERT_TRUE(device) << device.error();
    name_ = device->name();
    ASSERT_TRUE(device->set_active(true));
    // The session starts without a kernel; one is bound further down, once the sleeper is running
    // and its identity can be read.
    state_.delegated.emplace(
        DelegatedTun{std::nullopt, std::move(*device), proxy_preferences::ProxyLease(dir_.path())});
    begin_session(state_, kOwner, kLease);
    base::process::Command command;
    command.program = "/bin/sleep";
    command.args = {"60"};
    auto kernel = base::process::spawn(std::move(command));
    ASSERT_TRUE(kernel);
    auto identity = read_kernel_identity(static_cast<std::uint32_t>(kernel->pid()));
    ASSERT_TRUE(identity);
    state_.delegated->kernel = *identity;
    // The state knows the kernel only by its identity, while the handle stays with the fixture.
    // That lets a test reap the process itself and see how it ended.
    kernel_ = std::move(*kernel);
  }

  void TearDown() override {
    if (!network_before_) {
      return;
    }
    // Ends whatever session the test left, so that the device is gone before the namespace is
    // compared.
    state_.stop_child("test over");
    if (kernel_) {
      (void)kernel_->kill_and_reap();
    }
    EXPECT_EQ(test::network_namespace_state(), *network_before_)
        << "the test left the namespace changed";
  }

  test::TempDir dir_;
  base::ManualClockForTest clock_{base::now_utc()};
  HelperRuntime state_;
  std::string name_;
  std::optional<base::process::Child> kernel_;
  std::optional<std::string> network_before_;
};

TEST_F(DelegatedSessionTest, ABoundKernelWithAllRoutesCountsAsRunning) {
  EXPECT_TRUE(state_.kernel_running());
  Runtime runtime;
  // runtime_status takes a whole Runtime, so the state moves into a local one, which is destroyed
  // before TearDown runs. From here on the checks must go through runtime.state.
  runtime.state = std::move(state_);
  auto snapshot = runtime_status(runtime, kOwner);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->running);
  EXPECT_EQ(snapshot->pid, static_cast<std::uint32_t>(kernel_->pid()));
  // Routes off: the session stays, but its kernel no longer counts as running.
  ASSERT_TRUE(runtime.state.clear_device_routes());
  EXPECT_TRUE(runtime.state.delegated);
  EXPECT_FALSE(runtime_status(runtime, kOwner)->running);
}

TEST_F(DelegatedSessionTest, AVanishedKernelEndsTheSession) {
  // Reaping matters as well as killing: an unreaped child would keep its pid as a zombie.
  ASSERT_TRUE(kernel_->kill_and_reap());
  state_.refresh_child();
  EXPECT_FALSE(state_.delegated);
  EXPECT_FALSE(state_.owner_uid);
  EXPECT_FALSE(link_exists(name_));
}

TEST_F(DelegatedSessionTest, TheWatchdogSignalsTheBoundKernelAndClosesTheDevice) {
  // Five checks, at 60, 62, 64, 66 and 68 seconds of silence: one jump of a minute and then steps
  // of two seconds.
  for (int second = 60; second <= 68; second += 2) {
    clock_.advance(seconds(second == 60 ? 60 : 2));
    watchdog_check(state_, clock_.steady_now());
  }
  EXPECT_FALSE(state_.delegated);
  EXPECT_FALSE(link_exists(name_));
  ASSERT_TRUE(state_.last_error);
  EXPECT_EQ(state_.last_error->text, kHeartbeatTimeoutText);
  auto ended = kernel_->wait_for(seconds(10));
  ASSERT_TRUE(ended && *ended);
  // Not an exit of its own: the process was ended by a signal, whose number is in code.
  EXPECT_FALSE((*ended)->exited);
  EXPECT_EQ((*ended)->code, SIGTERM);
}

TEST_F(DelegatedSessionTest, TheWatchdogLeavesAReusedPidAlone) {
  // The bound identity names an instance that is gone: a process with that pid is someone else.
  state_.delegated->kernel->start_seconds += 1;
  // The same silence as in the test before, so only the changed start time can account for a
  // different outcome.
  for (int second = 60; second <= 68; second += 2) {
    clock_.advance(seconds(second == 60 ? 60 : 2));
    watchdog_check(state_, clock_.steady_now());
  }
  // The session ends and its device closes all the same; only the signal is held back.
  EXPECT_FALSE(state_.delegated);
  // The outer result says that the wait itself worked, and the empty value inside it that the
  // process was still running after 200 milliseconds.
  auto ended = kernel_->wait_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << "the process was signalled";
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
