// The helper daemon end to end: the built helper runs as root in the test's own network
// namespace, and the application's client asks it from an unprivileged user.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "platform/code_signature.hpp"
#include "platform/network_state.hpp"
#include "platform/platform_root.hpp"
#include "platform/xpc.hpp"
#include "support/captured.hpp"
#include "support/hostile_tun_config.hpp"
#include "support/netns.hpp"
#include "support/shell_output.hpp"
#include "support/temp_dir.hpp"
#include "tun_daemon/daemon.hpp"
#include "tun_daemon/session.hpp"
#include "tun_service/protocol.hpp"
#include "tun_service/proxy_preferences.hpp"

namespace quorvine::tun_service::daemon {
namespace {

namespace fs = std::filesystem;
namespace net = platform::network_state;
namespace signing = platform::code_signature;
using json = nlohmann::json;
using std::chrono::seconds;

constexpr uid_t kNobody = 65534;
const std::string kLeaseOne(64, '1');
const std::string kLeaseTwo(64, 'b');

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string shell(const std::string& command) {
  return test::shell_output(command);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

template <typename Condition>
bool eventually(Condition condition, seconds limit = seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

void copy_signed(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::copy_file(from.string() + ".signature", to.string() + ".signature",
                fs::copy_options::overwrite_existing);
  fs::permissions(to.string() + ".signature", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
}

// The build's bundle copied into a folder every user can read, with the client program as the
// application (signed like the real one) and an unsigned copy beside it.
class HelperDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVINE_REQUIRE_PRIVATE_NETWORK();
    network_before_ = test::network_namespace_state();
    fs::permissions(dir_.path(),
                    fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    macos_ = dir_.path() / "Quorvine.app/Contents/MacOS";
    fs::create_directories(macos_);
    const fs::path built = fs::path(QUORVINE_BUILT_BUNDLE) / "Contents/MacOS";
    copy_signed(built / "quorvine-tun-helper", macos_ / "quorvine-tun-helper");
    copy_signed(built / "mihomo", macos_ / "mihomo");
    fs::copy_file(QUORVINE_E2E_CLIENT, macos_ / "quorvine");
    fs::copy_file(QUORVINE_E2E_CLIENT, macos_ / "quorvine-unsigned");
    std::string secret = read_text(QUORVINE_SIGNING_KEY);
    secret.erase(secret.find_last_not_of(" \n") + 1);
    ASSERT_TRUE(signing::sign_executable(
        macos_ / "quorvine",
        signing::Identity{"com.nolbrek.pallidon", QUORVINE_BUILT_TEAM, true, false}, secret));
    fs::permissions(macos_ / "quorvine.signature",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(dir_.path() / "config.yaml") << test::accepted_tun_config();

    // The helper's network configuration lives under the build's platform root.
    state_file_ = net::state_path(platform::build_platform_root());
    if (fs::exists(state_file_)) {
      saved_state_ = read_text(state_file_);
    }
    net::State state;
    net::Service primary;
    primary.id = "A";
    primary.name = "Ethernet";
    primary.hardware_port = "Ethernet";
    primary.device = "en0";
    primary.ipv4 = "192.0.2.10";
    primary.proxies = json::parse(R"({"HTTPEnable":1,"HTTPProxy":"10.0.0.8","HTTPPort":3128,
                                      "HTTPSEnable":0,"SOCKSEnable":0,"ExceptionsList":["a"]})");
    state.services = {primary};
    state.default_route_interface = "en0";
    ASSERT_TRUE(net::write(platform::build_platform_root(), state));
    original_state_ = net::to_json(*net::read(platform::build_platform_root()));
    start_daemon();
  }

  void TearDown() override {
    for (auto& child : kernels_) {
      (void)child.kill_and_reap();
    }
    if (daemon_) {
      (void)daemon_->kill_and_reap();
    }
    if (!state_file_.empty()) {
      if (saved_state_) {
        std::ofstream(state_file_) << *saved_state_;
      } else {
        fs::remove(state_file_);
      }
    }
    if (network_before_) {
      EXPECT_EQ(test::network_namespace_state(), *network_before_)
          << "the test left the namespace changed";
    }
  }

  void start_daemon() {
    auto log = base::process::anonymous_temp_file();
    ASSERT_TRUE(log);
    auto reader = log->duplicate();
    ASSERT_TRUE(reader);
    daemon_log_ = std::move(*reader);
    base::process::Command command;
    command.program = macos_ / "quorvine-tun-helper";
    command.err = base::process::Output::file(std::move(*log));
    command.die_with_parent = true;
    auto child = base::process::spawn(std::move(command));
    ASSERT_TRUE(child) << child.error().message();
    daemon_ = std::move(*child);
    ASSERT_TRUE(eventually([&] {
      return contains(daemon_stderr(), "TUN Helper 已启动，协议版本 3");
    })) << daemon_stderr();
  }

  std::string daemon_stderr() const { return test::read_back(daemon_log_); }

  // Runs the client program as `uid` and reads its one line.
  json client(std::vector<std::string> args, std::string_view program = "quorvine",
              uid_t uid = kNobody) const {
    auto out = base::process::anonymous_temp_file();
    auto reader = out->duplicate();
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                    "--clear-groups", "--", (macos_ / std::string(program)).string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"HOME", "/nonexistent"}};
    command.out = base::process::Output::file(std::move(*out));
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child);
    auto ended = child->wait_for(std::chrono::seconds(180));
    EXPECT_TRUE(ended && *ended);
    const std::string text = test::read_back(*reader);
    const json parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }

  // A kernel process `uid` runs from `program`, kept until the test ends.
  pid_t kernel_as(const fs::path& program, uid_t uid) {
    const fs::path work = dir_.path() / ("kernel-" + std::to_string(kernels_.size()));
    fs::create_directories(work);
    fs::permissions(work, fs::perms::all);
    std::ofstream(work / "config.yaml") << "mixed-port: 0\nexternal-controller: 127.0.0.1:0\n";
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(uid),
                    "--regid=" + std::to_string(uid),
                    "--clear-groups",
                    "--",
                    program.string(),
                    "-d",
                    work.string(),
                    "-f",
                    (work / "config.yaml").string()};
    command.env = {{"HOME", work.string()}};
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child);
    const pid_t pid = child->pid();
    kernels_.push_back(std::move(*child));
    std::error_code error;
    EXPECT_TRUE(eventually([&] {
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program;
    }));
    return pid;
  }

  json primary_proxies() const {
    auto state = net::read(platform::build_platform_root());
    return json::parse(state->services.at(0).proxies->dump());
  }

  int daemon_descriptors() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd")) {
      ++count;
    }
    return count;
  }

  test::TempDir dir_;
  fs::path macos_;
  fs::path state_file_;
  std::optional<std::string> saved_state_;
  std::string original_state_;
  std::optional<base::process::Child> daemon_;
  base::process::Fd daemon_log_;
  std::vector<base::process::Child> kernels_;
  std::optional<std::string> network_before_;
};

// The helper refuses to start unless it is root and its application's signature can be read.
TEST(HelperDaemonStartTest, StartUpFailuresEndTheProcessWithStatusOne) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  const fs::path macos = dir.path() / "Quorvine.app/Contents/MacOS";
  fs::create_directories(macos);
  const fs::path built = fs::path(QUORVINE_BUILT_BUNDLE) / "Contents/MacOS";
  copy_signed(built / "quorvine-tun-helper", macos / "quorvine-tun-helper");
  fs::copy_file(QUORVINE_E2E_CLIENT, macos / "quorvine");
  struct Case {
    std::string name;
    uid_t uid;
    std::string expected;
  };
  for (const Case& c : {Case{"not_root", kNobody, "TUN Helper 必须由 launchd 以 root 运行"},
                        Case{"unsigned_application", 0, "读取主应用签名失败："}}) {
    SCOPED_TRACE(c.name);
    auto err = base::process::anonymous_temp_file();
    auto reader = err->duplicate();
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(c.uid), "--regid=" + std::to_string(c.uid),
                    "--clear-groups", "--", (macos / "quorvine-tun-helper").string()};
    command.err = base::process::Output::file(std::move(*err));
    auto child = base::process::spawn(std::move(command));
    ASSERT_TRUE(child);
    auto ended = child->wait_for(seconds(30));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(**ended, (base::process::ExitStatus{true, 1}));
    char buffer[4096] = {};
    const ssize_t got = ::pread(reader->get(), buffer, sizeof buffer - 1, 0);
    EXPECT_TRUE(got > 0 && contains(std::string(buffer), c.expected)) << buffer;
  }
}

TEST_F(HelperDaemonTest, RootRunSessionFromAnUnprivilegedClient) {
  const std::string config = (dir_.path() / "config.yaml").string();
  json status = client({"status"});
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["protocol_version"], 3);

  ASSERT_EQ(client({"prepare", config})["ok"], true);
  const json started = client({"start", config, kLeaseOne});
  ASSERT_EQ(started["ok"], true) << started << daemon_stderr();
  EXPECT_GT(started["pid"].get<int>(), 0);
  EXPECT_TRUE(contains(started["config_path"], "tun-runtime/65534/active.yaml"));
  status = client({"status"});
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], started["pid"]);

  EXPECT_EQ(client({"heartbeat", kLeaseOne})["ok"], true);
  const json logs = client({"logs", "50"});
  ASSERT_EQ(logs["ok"], true) << logs;
  EXPECT_TRUE(contains(logs["messages"].dump(), "特权 Mihomo 已启动")) << logs;
  // Another session cannot begin while this one runs.
  EXPECT_EQ(client({"open_device", kLeaseTwo, "0"})["error"],
            "TUN 正在运行，请先停止后再预检或启动新会话；当前连接未更改");
  // Another user is kept out.
  EXPECT_TRUE(contains(client({"status"}, "quorvine", 65533)["error"].dump(),
                       "另一个用户正在使用 TUN Helper"));

  const json unknown = client({"raw", "reboot"});
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_TRUE(contains(unknown["error"], "未知的 TUN Helper 操作")) << unknown;

  ASSERT_EQ(client({"stop_lease", kLeaseOne})["ok"], true);
  EXPECT_EQ(client({"status"})["running"], false);
}

TEST_F(HelperDaemonTest, DelegatedDeviceWithRouteAndProxy) {
  const json opened = client({"open_device", kLeaseTwo, "0"});
  ASSERT_EQ(opened["ok"], true) << opened << daemon_stderr();
  const std::string device = opened["device"];
  EXPECT_TRUE(device.starts_with("utun"));
  EXPECT_TRUE(contains(shell("ip -o -4 addr show dev " + device), "198.18.0.1/30"));

  // Kernels the session must not take: one from elsewhere, one of another user.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(macos_ / "mihomo", elsewhere / "mihomo");
  const pid_t foreign = kernel_as(elsewhere / "mihomo", kNobody);
  const pid_t roots = kernel_as(macos_ / "mihomo", 0);
  const pid_t ours = kernel_as(macos_ / "mihomo", kNobody);
  EXPECT_EQ(client({"set_device_route", kLeaseTwo, std::to_string(foreign), "1"})["error"],
            "TUN 核心不属于当前签名应用");
  EXPECT_EQ(client({"set_device_route", kLeaseTwo, std::to_string(roots), "1"})["error"],
            "TUN 核心进程身份无法确认");
  EXPECT_EQ(client({"set_device_proxy", kLeaseTwo, "7890", "A"})["error"],
            "TUN 接口所用的核心尚未就绪");

  const json routed = client({"set_device_route", kLeaseTwo, std::to_string(ours), "1"});
  ASSERT_EQ(routed["ok"], true) << routed << daemon_stderr();
  const json status = client({"status"});
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], ours);
  EXPECT_TRUE(contains(shell("ip route get 1.1.1.1"), "dev " + device));
  // The session's kernel cannot change under it.
  EXPECT_EQ(client({"set_device_route", kLeaseTwo, std::to_string(foreign), "1"})["error"],
            "TUN 核心不属于当前签名应用");

  const json proxied = client({"set_device_proxy", kLeaseTwo, "7890", "A"});
  ASSERT_EQ(proxied["ok"], true) << proxied << daemon_stderr();
  EXPECT_TRUE(proxy_preferences::matches_loopback(primary_proxies(), 7890));

  ASSERT_EQ(client({"stop_lease", kLeaseTwo})["ok"], true);
  EXPECT_EQ(net::to_json(*net::read(platform::build_platform_root())), original_state_);
  EXPECT_TRUE(contains(shell("ip link show dev " + device), "does not exist"));
  EXPECT_FALSE(contains(shell("ip route get 1.1.1.1"), "dev " + device));
}

TEST_F(HelperDaemonTest, AnUnsignedClientIsRefusedAtConnect) {
  const json refused = client({"status"}, "quorvine-unsigned");
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_TRUE(eventually([&] {
    return contains(daemon_stderr(), "拒绝未通过签名约束的 XPC 客户端：OSStatus -67050");
  })) << daemon_stderr();
  // The signed client still gets through.
  EXPECT_EQ(client({"status"})["ok"], true);
}

TEST_F(HelperDaemonTest, ConcurrentClientsGetWellFormedRepliesWithoutLeaks) {
  ASSERT_EQ(client({"status"})["ok"], true);
  const int before = daemon_descriptors();
  constexpr int kClients = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::vector<json> results(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { results[i] = client({"status_loop", std::to_string(kEach)}); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const json& result : results) {
    EXPECT_EQ(result["good"], kEach) << result;
  }
  // Each connection's descriptor goes with its client.
  EXPECT_TRUE(eventually([&] { return daemon_descriptors() == before; }))
      << before << " before, " << daemon_descriptors() << " after";
}

TEST_F(HelperDaemonTest, ASilentClientLosesItsSessionToTheWatchdog) {
  const json opened = client({"open_device", kLeaseTwo, "0"});
  ASSERT_EQ(opened["ok"], true) << opened;
  const std::string device = opened["device"];
  // No heartbeat: 60 s overdue, then three checks over at least 8 s.
  ASSERT_TRUE(
      eventually([&] { return contains(shell("ip link show dev " + device), "does not exist"); },
                 seconds(150)));
  const json status = client({"status"});
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["last_error"], "TUN 控制端心跳超时，已安全停止内核");
  EXPECT_EQ(client({"heartbeat", kLeaseTwo})["error"], "TUN 控制端心跳超时，已安全停止内核");
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
