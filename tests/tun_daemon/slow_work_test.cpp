// Requests that hold the runtime lock through slow work: the kernel's test mode of a "prepare",
// and a device tool that hangs. Status and heartbeat keep answering at once meanwhile, and the
// hung tool ends inside the client's reply bound with the helper's own error.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "platform/code_signature.hpp"
#include "platform/network_state.hpp"
#include "standin_control.hpp"
#include "support/hostile_tun_config.hpp"
#include "support/netns.hpp"
#include "support/primary_service.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "tun_daemon/daemon.hpp"
#include "tun_daemon/session.hpp"

namespace quorvine::tun_service::daemon {
namespace {

namespace fs = std::filesystem;
namespace tools = platform_tools;
namespace xpc = platform::xpc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The kernel a delegated session binds must run as its caller: here root.
constexpr Uid kCaller = 0;
const std::string kLease(64, 'e');
// What a waiting status or heartbeat may take at most.
constexpr auto kPromptly = 1s;

xpc::Dictionary request(std::string_view op) {
  xpc::Dictionary made;
  made.set_string("op", std::string(op));
  return made;
}

xpc::Dictionary leased(std::string_view op) {
  xpc::Dictionary made = request(op);
  made.set_string("lease", kLease);
  return made;
}

std::string message_of(const xpc::Dictionary& reply) {
  return std::string(reply.get_string("message").value_or("<none>"));
}

// A signed bundle with the stand-in kernel whose helper this process plays, the device tools
// under a platform root of the test's own, and the dispatcher over a runtime of its own.
class SlowWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVINE_REQUIRE_PRIVATE_NETWORK();
    network_before_ = test::network_namespace_state();
    bundle_.emplace(dir_.path());
    bundle_->copy_executable("mihomo", QUORVINE_MIHOMO);
    bundle_->sign_all();
    for (const char* tool : {"/sbin/ifconfig", "/sbin/route", "/usr/bin/killall"}) {
      const fs::path target = root() / fs::path(tool).relative_path();
      fs::create_directories(target.parent_path());
      fs::create_symlink(fs::path(QUORVINE_TOOLS_ROOT) / fs::path(tool).relative_path(), target);
    }
    runtime_.state.platform_root = root();
    service_.emplace(Service{runtime_, Place{root(), bundle_->executable("mihomo"),
                                             [](Uid) { return std::optional<fs::path>(); }}});
  }

  void TearDown() override {
    if (!network_before_) {
      return;
    }
    EXPECT_TRUE(tools::set_faults(root(), {}));
    {
      std::lock_guard lock(runtime_);
      runtime_.state.stop_child("test over");
    }
    if (kernel_) {
      (void)kernel_->kill_and_reap();
    }
    EXPECT_EQ(test::network_namespace_state(), *network_before_)
        << "the test left the namespace changed";
  }

  fs::path root() const { return dir_.platform_root("root"); }

  xpc::Dictionary ask(const xpc::Dictionary& message, Uid caller = kCaller) {
    return handle_request(*service_, message, caller);
  }

  // The answer to `message`, which must come promptly.
  xpc::Dictionary ask_promptly(const xpc::Dictionary& message, Uid caller = kCaller) {
    const auto began = Clock::now();
    xpc::Dictionary reply = ask(message, caller);
    const auto took = Clock::now() - began;
    EXPECT_LT(took, kPromptly)
        << message.get_string("op").value_or("") << " waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    return reply;
  }

  // Runs `slow` on a thread of its own and, until it is done, `meanwhile` over and over; returns
  // the slow request's reply and how long it took, and how often `meanwhile` ran.
  template <typename Slow, typename Meanwhile>
  std::tuple<xpc::Dictionary, Clock::duration, int> while_running(Slow slow, Meanwhile meanwhile) {
    std::atomic<bool> done{false};
    xpc::Dictionary reply;
    Clock::duration took{};
    std::thread worker([&] {
      const auto began = Clock::now();
      reply = slow();
      took = Clock::now() - began;
      done = true;
    });
    int rounds = 0;
    while (!done) {
      meanwhile();
      ++rounds;
      // Paces the rounds; the loop ends on the condition above, not on this.
      std::this_thread::sleep_for(50ms);
    }
    worker.join();
    return {std::move(reply), took, rounds};
  }

  // The bundle's kernel run as root, the way the application would run it on the device.
  pid_t start_kernel() {
    const fs::path work = dir_.path() / "kernel";
    fs::create_directories(work);
    std::ofstream(work / "config.yaml") << "mixed-port: 0\nexternal-controller: 127.0.0.1:0\n";
    base::process::Command command;
    command.program = bundle_->executable("mihomo");
    command.args = {"-d", work.string(), "-f", (work / "config.yaml").string()};
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    kernel_ = std::move(*child);
    return kernel_->pid();
  }

  test::TempDir dir_;
  std::optional<test::SignedBundle> bundle_;
  Runtime runtime_;
  std::optional<Service> service_;
  std::optional<base::process::Child> kernel_;
  std::optional<std::string> network_before_;
};

TEST_F(SlowWorkTest, StatusAnswersWhileAPrepareTestsForTenSeconds) {
  const test::ScopedEnvironment slow("MIHOMO_STANDIN_TEST_DELAY_MS", "10000");
  const std::string config = test::accepted_tun_config();
  auto [prepared, took, rounds] = while_running(
      [&] {
        xpc::Dictionary message = request("prepare");
        message.set_data("config", xpc::Data(config.begin(), config.end()));
        return ask(message);
      },
      [&] {
        const xpc::Dictionary status = ask_promptly(request("status"));
        EXPECT_EQ(status.get_int64("status"), 0) << message_of(status);
        EXPECT_EQ(status.get_bool("running"), false);
        // Nothing runs during a prepare: the heartbeat says so at once.
        EXPECT_EQ(message_of(ask_promptly(leased("heartbeat"))), kNotRunningText);
      });
  ASSERT_EQ(prepared.get_int64("status"), 0) << message_of(prepared);
  EXPECT_GE(took, 10s) << "the kernel's test mode ran its ten seconds under the lock";
  EXPECT_GE(rounds, 10);
  // The finished staging shows in the next status.
  EXPECT_TRUE(ask_promptly(request("status")).get_string("config_path"));
}

TEST_F(SlowWorkTest, StatusAndHeartbeatAnswerWhileARouteToolHangs) {
  ASSERT_EQ(ask(leased("open_device")).get_int64("status"), 0);
  const pid_t kernel = start_kernel();
  ASSERT_TRUE(tools::set_faults(
      root(), {{.program = "route", .args = {"-n", "add"}, .sleep_ms = 600'000}}));
  AwakeInstant last_beat{};
  auto [routed, took, rounds] = while_running(
      [&] {
        xpc::Dictionary message = leased("set_device_route");
        message.set_uint64("pid", static_cast<std::uint64_t>(kernel));
        message.set_bool("running", true);
        return ask(message);
      },
      [&] {
        const xpc::Dictionary status = ask_promptly(request("status"));
        EXPECT_EQ(status.get_int64("status"), 0) << message_of(status);
        last_beat = runtime_.state.clock->steady_now();
        const xpc::Dictionary beat = ask_promptly(leased("heartbeat"));
        EXPECT_EQ(beat.get_int64("status"), 0) << message_of(beat);
      });
  // The tool was killed in time for the client to read why.
  EXPECT_EQ(message_of(routed), "/sbin/route：未在时限内完成");
  EXPECT_LT(took, protocol::kReplyBound);
  EXPECT_GE(rounds, 10);
  // The session keeps its kernel, and the heartbeats sent meanwhile renewed it.
  std::lock_guard lock(runtime_);
  ASSERT_TRUE(runtime_.state.delegated);
  EXPECT_TRUE(runtime_.state.delegated->kernel);
  EXPECT_TRUE(runtime_.state.delegated->device.routes().empty());
  ASSERT_TRUE(runtime_.state.heartbeat);
  EXPECT_GE(runtime_.state.heartbeat->last_renewal, last_beat);
}

// A process that holds a write lease on `path` until it is killed (the file's owner may take one;
// root here). None when it could not take it.
std::optional<pid_t> hold_write_lease(const fs::path& path) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  const pid_t holder = ::fork();
  if (holder == 0) {
    // A breaking lease signals its holder; it keeps holding.
    ::signal(SIGIO, SIG_IGN);
    const int file = ::open(path.c_str(), O_RDONLY);
    const char taken = file >= 0 && ::fcntl(file, F_SETLEASE, F_WRLCK) == 0 ? 1 : 0;
    (void)!::write(ready[1], &taken, 1);
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char taken = 0;
  const bool held = holder > 0 && ::read(ready[0], &taken, 1) == 1 && taken == 1;
  ::close(ready[0]);
  if (!held && holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  return held ? std::optional<pid_t>(holder) : std::nullopt;
}

// What a user leaves in the place of a file root reads from the bundle (the kernel and its
// signature) never holds the helper: a FIFO without a writer, a socket, a device, a folder and a
// file under a write lease of another process are each refused at once, and another session's
// request that waits for the runtime lock (a stop) is answered meanwhile.
TEST_F(SlowWorkTest, WhatStandsInPlaceOfTheBundlesKernelIsRefusedAtOnce) {
  constexpr Uid kOtherSession = 4343;
  constexpr auto kBound = 10s;
  const fs::path kernel = bundle_->executable("mihomo");
  const fs::path signature =
      kernel.string() + std::string(platform::code_signature::kExecutableSignatureSuffix);
  const std::string config = test::accepted_tun_config();
  std::optional<pid_t> lease_holder;
  struct Kind {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Kind> kinds = {
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"socket",
       [](const fs::path& at) {
         base::process::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, at.c_str(), sizeof(address.sun_path) - 1);
         ASSERT_EQ(
             ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
       }},
      {"device",
       [](const fs::path& at) {
         ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0);
       }},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"file under another's write lease",
       [&](const fs::path& at) {
         fs::copy_file(dir_.path() / "aside", at);
         lease_holder = hold_write_lease(at);
         ASSERT_TRUE(lease_holder);
       }},
  };
  for (const fs::path& place : {kernel, signature}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(place.filename().string() + " as a " + kind.name);
      const fs::path aside = dir_.path() / "aside";
      fs::rename(place, aside);
      kind.make(place);
      std::atomic<bool> prepared_done{false};
      std::atomic<bool> stopped_done{false};
      xpc::Dictionary prepared;
      xpc::Dictionary stopped;
      Clock::duration stop_took{};
      const auto began = Clock::now();
      std::thread preparing([&] {
        xpc::Dictionary message = request("prepare");
        message.set_data("config", xpc::Data(config.begin(), config.end()));
        prepared = ask(message);
        prepared_done = true;
      });
      // The prepare asked first, as a request that came before the other session's.
      while (!prepared_done && Clock::now() - began < 200ms) {
        std::this_thread::sleep_for(5ms);
      }
      std::thread stopping([&] {
        const auto asked = Clock::now();
        stopped = ask(request("stop"), kOtherSession);
        stop_took = Clock::now() - asked;
        stopped_done = true;
      });
      while (!(prepared_done && stopped_done) && Clock::now() - began < kBound) {
        std::this_thread::sleep_for(10ms);
      }
      const bool in_time = prepared_done && stopped_done;
      if (!in_time && kind.name == "FIFO") {
        // A writer lets a waiting open go, so that the test can end.
        base::process::Fd writer(::open(place.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
      if (!in_time && lease_holder) {
        // The lease goes with its holder, and with it the waiting open.
        ::kill(*lease_holder, SIGKILL);
      }
      preparing.join();
      stopping.join();
      if (lease_holder) {
        ::kill(*lease_holder, SIGKILL);
        ::waitpid(*lease_holder, nullptr, 0);
        lease_holder.reset();
      }
      EXPECT_TRUE(in_time) << "the helper waited on what stands in the file's place";
      EXPECT_EQ(prepared.get_int64("status"), 1);
      EXPECT_EQ(stopped.get_int64("status"), 0) << message_of(stopped);
      EXPECT_LT(stop_took, kPromptly) << "the other session's stop waited for the prepare";
      fs::remove_all(place);
      fs::rename(aside, place);
    }
  }
  // Put back, the kernel stages again.
  xpc::Dictionary message = request("prepare");
  message.set_data("config", xpc::Data(config.begin(), config.end()));
  const xpc::Dictionary prepared = ask(message);
  EXPECT_EQ(prepared.get_int64("status"), 0) << message_of(prepared);
}

// A lock of the user's network configuration the user keeps (any program of theirs may open it)
// holds a request's proxy restore no longer than the request's budget: the request answers in
// time with its failure, another session's request waits no longer, and once the lock is let go
// the restore goes through.
TEST_F(SlowWorkTest, TheUsersNetworkLockHoldsARequestNoLongerThanItsBudget) {
  constexpr Uid kOtherSession = 4343;
  namespace net = platform::network_state;
  net::State state;
  net::Service primary = test::primary_ethernet();
  primary.proxies = net::default_proxies();
  state.services = {primary};
  state.default_route_interface = "en0";
  ASSERT_TRUE(net::write(root(), state));
  const std::string before = net::to_json(*net::read(root()));

  ASSERT_EQ(ask(leased("open_device")).get_int64("status"), 0);
  xpc::Dictionary route = leased("set_device_route");
  route.set_uint64("pid", static_cast<std::uint64_t>(start_kernel()));
  route.set_bool("running", true);
  const xpc::Dictionary routed = ask(route);
  ASSERT_EQ(routed.get_int64("status"), 0) << message_of(routed);
  xpc::Dictionary proxy = leased("set_device_proxy");
  proxy.set_uint64("proxy_port", 7890);
  proxy.set_string("proxy_service", "A");
  const xpc::Dictionary proxied = ask(proxy);
  ASSERT_EQ(proxied.get_int64("status"), 0) << message_of(proxied);

  const fs::path lock = net::state_path(root()).string() + ".lock";
  base::process::Fd held(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  std::atomic<bool> stopped_done{false};
  Clock::duration other_took{};
  std::thread other([&] {
    // Asked while the stop below holds the runtime lock.
    std::this_thread::sleep_for(200ms);
    const auto asked = Clock::now();
    (void)ask(request("stop"), kOtherSession);
    other_took = Clock::now() - asked;
    stopped_done = true;
  });
  const auto began = Clock::now();
  const xpc::Dictionary refused = ask(leased("stop_lease"));
  const auto took = Clock::now() - began;
  other.join();
  EXPECT_EQ(refused.get_int64("status"), 1);
  EXPECT_LT(took, kRequestToolBudget + 500ms) << "the stop waited past its budget for the lock";
  EXPECT_LT(other_took, protocol::kReplyBound) << "another session waited past its reply bound";

  ::flock(held.get(), LOCK_UN);
  const xpc::Dictionary stopped = ask(leased("stop_lease"));
  EXPECT_EQ(stopped.get_int64("status"), 0) << message_of(stopped);
  EXPECT_EQ(net::to_json(*net::read(root())), before);
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
