// The supervisor's TUN starts, heartbeat and port release wait, with the stand-in kernel as a real
// child and the helper scripted behind the supervisor's helper interface.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "base/yaml_edit.hpp"
#include "kernel/kernel_env.hpp"
#include "kernel/mihomo_api.hpp"
#include "kernel/ports.hpp"
#include "kernel_app/runtime.hpp"
#include "kernel_app/runtime_app.hpp"
#include "store/known_secrets.hpp"
#include "support/closing_connection.hpp"
#include "support/free_port.hpp"
#include "support/netns.hpp"
#include "support/port_squatter.hpp"
#include "support/temp_dir.hpp"
#include "support/throwaway_user.hpp"

namespace quorvine::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::seconds patience = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The helper as the supervisor sees it; each answer can be changed while a session lasts.
class ScriptedHelper final : public TunHelperHook {
 public:
  base::Status<std::string> require_ready() override {
    const std::lock_guard hold(mutex);
    if (not_ready) {
      return base::fail(*not_ready);
    }
    return {};
  }
  base::Result<HelperStart, std::string> start(std::string_view, std::string_view lease) override {
    const std::lock_guard hold(mutex);
    leases.emplace_back(lease);
    if (start_error) {
      return base::fail(*start_error);
    }
    return HelperStart{.pid = kernel_pid.value_or(static_cast<std::uint32_t>(::getpid())),
                       .version = "v1.19.30",
                       .config_path = config_path,
                       .controller_secret = std::string(kSessionSecret),
                       .uid = static_cast<std::uint32_t>(::geteuid())};
  }
  base::Result<base::process::Fd, std::string> open_device(std::string_view lease,
                                                           bool ipv6) override {
    const std::lock_guard hold(mutex);
    leases.emplace_back(lease);
    opened_ipv6.push_back(ipv6);
    // Any open descriptor stands in for the device: the stand-in kernel only keeps it.
    base::process::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return base::process::Fd(::fcntl(null.get(), F_DUPFD_CLOEXEC, 10));
  }
  base::Status<std::string> heartbeat(std::string_view) override {
    ++heartbeats;
    if (heartbeat_delay.count() > 0) {
      std::this_thread::sleep_for(heartbeat_delay);
    }
    if (heartbeat_fails) {
      return base::fail(std::string("TUN Helper 连接被拒绝或服务未运行"));
    }
    return {};
  }
  base::Status<std::string> set_device_route(std::string_view, std::uint32_t pid,
                                             bool running) override {
    const std::lock_guard hold(mutex);
    routes.emplace_back(pid, running);
    if (route_error) {
      return base::fail(*route_error);
    }
    return {};
  }
  base::Status<std::string> set_device_proxy(std::string_view,
                                             const std::optional<DeviceProxy>& proxy) override {
    const std::lock_guard hold(mutex);
    proxies.push_back(proxy ? proxy->port : 0);
    if (proxy_error) {
      return base::fail(*proxy_error);
    }
    return {};
  }
  base::Status<std::string> stop_lease(std::string_view lease) override {
    const std::lock_guard hold(mutex);
    stopped.emplace_back(lease);
    return {};
  }
  base::Result<std::vector<TunRuntimeLog>, std::string> logs(std::size_t) override {
    return std::vector<TunRuntimeLog>{};
  }
  base::Status<std::string> reload(std::string_view lease, std::string_view config) override {
    const std::lock_guard hold(mutex);
    changes.push_back(std::string(lease) + " reload " + std::string(config));
    if (change_error) {
      return base::fail(*change_error);
    }
    return {};
  }
  base::Status<std::string> set_mode(std::string_view lease, std::string_view mode) override {
    const std::lock_guard hold(mutex);
    changes.push_back(std::string(lease) + " mode " + std::string(mode));
    if (change_error) {
      return base::fail(*change_error);
    }
    return {};
  }

  static constexpr std::string_view kSessionSecret = "session-secret-of-the-helper";

  std::vector<std::string> stopped_leases() {
    const std::lock_guard hold(mutex);
    return stopped;
  }

  std::mutex mutex;
  std::string config_path;
  // The process the helper names as its kernel; this process when none.
  std::optional<std::uint32_t> kernel_pid;
  std::optional<std::string> not_ready;
  std::optional<std::string> start_error;
  std::optional<std::string> route_error;
  std::optional<std::string> proxy_error;
  std::optional<std::string> change_error;
  std::vector<std::string> changes;
  std::atomic<bool> heartbeat_fails{false};
  std::chrono::milliseconds heartbeat_delay{0};
  std::atomic<int> heartbeats{0};
  std::vector<std::string> leases;
  std::vector<bool> opened_ipv6;
  std::vector<std::pair<std::uint32_t, bool>> routes;
  std::vector<std::uint16_t> proxies;
  std::vector<std::string> stopped;
};

class TunStartTest : public ::testing::Test {
 protected:
  TunStartTest()
      : kernel_(test::copy_standin(dir_.path() / "bin")),
        home_("HOME", dir_.path().string()),
        bin_("MIHOMO_BIN", kernel_.string()),
        app_{.resource_dir = std::nullopt, .app_data_dir = dir_.path() / "data"} {
    runtime_.register_tun_helper(helper_);
    // The helper's staging folder with its copy of the kernel.
    fs::create_directories(dir_.path() / "tun-runtime");
    fs::copy_file(kernel_, dir_.path() / "tun-runtime" / "mihomo");
    helper_->config_path = (dir_.path() / "tun-runtime" / "config.yaml").string();
  }
  ~TunStartTest() override { (void)runtime_.stop(nullptr); }

  std::string config(std::string_view tun) const {
    return "mixed-port: " + std::to_string(mixed_) +
           "\nexternal-controller: 127.0.0.1:" + std::to_string(controller_) + "\n" +
           std::string(tun) + "rules:\n  - MATCH,DIRECT\n";
  }

  const test::TempDir dir_;
  const fs::path kernel_;
  const test::ScopedEnv home_;
  const test::ScopedEnv bin_;
  const AppHandle app_;
  const std::uint16_t mixed_ = test::free_port();
  const std::uint16_t controller_ = test::free_port();
  std::shared_ptr<ScriptedHelper> helper_ = std::make_shared<ScriptedHelper>();
  MihomoRuntime runtime_;
};

bool is_lease(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(TunStartTest, LeasesAreFreshLowerCaseHex) {
  const std::string first = new_tun_lease();
  const std::string second = new_tun_lease();
  EXPECT_TRUE(is_lease(first)) << first;
  EXPECT_TRUE(is_lease(second)) << second;
  EXPECT_NE(first, second);
}

TEST_F(TunStartTest, DelegatedStartWithoutATunSectionChangesNothing) {
  const auto started = runtime_.start_with_device(app_, config(""));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().dto().code, "CONFIG_ERROR");
  EXPECT_TRUE(started.error().display().ends_with("缺少 TUN 配置"));
  EXPECT_EQ(runtime_.status(&app_).phase, RuntimePhase::Stopped);
  EXPECT_TRUE(helper_->leases.empty());
}

TEST_F(TunStartTest, DelegatedStartRunsTheOwnKernelOnTheDeviceAndStopEndsTheLease) {
  struct Case {
    const char* tun;
    bool ipv6;
  };
  const std::vector<Case> cases = {
      {"tun: {enable: true, stack: system, auto-route: true, file-descriptor: 9, "
       "inet6-address: []}\nipv6: false\n",
       false},
      {"tun: {enable: true, inet6-address: ['fdfe:dcba:9876::1/126']}\n", true},
      // The configuration's IPv6 choice must agree with the device's.
      {"tun: {enable: true}\nipv6: false\n", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.tun);
    const auto started = runtime_.start_with_device(app_, config(row.tun));
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->phase, RuntimePhase::Running);
    ASSERT_EQ(helper_->opened_ipv6.back(), row.ipv6);
    const auto device = runtime_.device_config();
    ASSERT_TRUE(device);
    EXPECT_EQ(base::yaml::as_string(base::yaml::find(*device, "stack")), "gvisor");
    EXPECT_EQ(base::yaml::as_bool(base::yaml::find(*device, "auto-route")), false);
    const auto descriptor = runtime_.device_descriptor();
    ASSERT_TRUE(descriptor);
    EXPECT_GE(*descriptor, 3);
    // The helper learns the kernel's process with the routes still off.
    ASSERT_FALSE(helper_->routes.empty());
    EXPECT_EQ(helper_->routes.back(),
              std::make_pair(static_cast<std::uint32_t>(*started->pid), false));
    // Our own copy of the descriptor is closed; the kernel keeps its inherited one.
    EXPECT_EQ(::fcntl(static_cast<int>(*descriptor), F_GETFD), -1);
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(*started->pid) + "/fd/" +
                           std::to_string(*descriptor)));

    ASSERT_TRUE(runtime_.set_device_route(true));
    EXPECT_EQ(helper_->routes.back(),
              std::make_pair(static_cast<std::uint32_t>(*started->pid), true));

    const std::string lease = helper_->leases.back();
    EXPECT_TRUE(is_lease(lease));
    ASSERT_TRUE(runtime_.stop(&app_));
    EXPECT_EQ(helper_->stopped_leases().back(), lease);
    EXPECT_FALSE(runtime_.device_descriptor());
    EXPECT_EQ(runtime_.set_device_route(true).error().dto().code, "CORE_ERROR");
  }
}

TEST_F(TunStartTest, AnUnconfirmedRouteStopsTheNewKernel) {
  helper_->route_error = "辅助服务未确认当前核心的 TUN 路由";
  const auto started =
      runtime_.start_with_device(app_, config("tun: {enable: true}\nipv6: false\n"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().dto().code, "PLATFORM_ERROR");
  EXPECT_TRUE(started.error().display().ends_with("辅助服务未确认当前核心的 TUN 路由"));
  EXPECT_FALSE(runtime_.running_identity());
  EXPECT_EQ(helper_->stopped_leases().size(), 1U);
}

TEST_F(TunStartTest, DeviceProxyStaysMarkedUntilItIsGivenBack) {
  ASSERT_TRUE(runtime_.start_with_device(app_, config("tun: {enable: true}\nipv6: false\n")));
  helper_->proxy_error = "代理设置失败";
  EXPECT_FALSE(runtime_.set_device_proxy(DeviceProxy{.port = mixed_, .service = "A"}));
  EXPECT_TRUE(runtime_.device_proxy_active());
  helper_->proxy_error.reset();
  ASSERT_TRUE(runtime_.set_device_proxy(std::nullopt));
  EXPECT_FALSE(runtime_.device_proxy_active());
}

TEST_F(TunStartTest, RootStartRefusalsLeaveTheKernelStoppedWithoutALease) {
  struct Case {
    std::optional<std::string> not_ready;
    std::optional<std::string> start_error;
    const char* code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"请在系统设置中允许 TUN 辅助服务", std::nullopt, "PLATFORM_ERROR",
       "请在系统设置中允许 TUN 辅助服务"},
      {std::nullopt, "TUN Helper 启动后没有返回 PID", "CORE_ERROR",
       "TUN Helper 启动后没有返回 PID"},
  };
  for (const Case& row : cases) {
    helper_->not_ready = row.not_ready;
    helper_->start_error = row.start_error;
    const auto started = runtime_.start_tun(app_, config("tun: {enable: true}\nipv6: false\n"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().dto().code, row.code);
    const RuntimeStatus status = runtime_.status(&app_);
    EXPECT_EQ(status.phase, RuntimePhase::Stopped);
    ASSERT_TRUE(status.last_error);
    EXPECT_EQ(*status.last_error, started.error().display());
    EXPECT_TRUE(status.last_error->ends_with(row.text)) << *status.last_error;
    ASSERT_TRUE(runtime_.stop(&app_));
    EXPECT_TRUE(helper_->stopped_leases().empty());
  }
}

TEST_F(TunStartTest, RootStartRecordsTheHelpersKernelAndItsPortsAfterTheStop) {
  const auto started = runtime_.start_tun(app_, config("tun: {enable: true}\nipv6: false\n"));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->phase, RuntimePhase::Running);
  EXPECT_EQ(started->pid, ::getpid());
  EXPECT_EQ(started->version, "v1.19.30");
  EXPECT_EQ(started->binary_path, (dir_.path() / "tun-runtime" / "mihomo").string());
  EXPECT_EQ(started->config_path, helper_->config_path);

  // Before the stop nothing is waited for.
  EXPECT_TRUE(runtime_.wait_for_tun_ports(mixed_, controller_, {}));
  ASSERT_TRUE(runtime_.stop(&app_));
  EXPECT_EQ(helper_->stopped_leases(), std::vector<std::string>{helper_->leases.back()});

  // Free ports pass at once; a listener of another program fails at once.
  const auto free_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime_.wait_for_tun_ports(mixed_, controller_, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - free_start, 5s);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mixed_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const auto held = runtime_.wait_for_tun_ports(mixed_, controller_, {});
  ::close(listener);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().dto().code, "CORE_ERROR");
  EXPECT_EQ(held.error().display(), "混合端口 " + std::to_string(mixed_) + " 已被其他进程占用");

  // The exit ends the wait before it looks.
  const auto exiting = runtime_.wait_for_tun_ports(mixed_, controller_, [] { return true; });
  ASSERT_FALSE(exiting);
  EXPECT_TRUE(exiting.error().display().ends_with("应用正在退出，模式切换已取消"));
}

// Whether every socket on `port` is closing, at least one of them.
bool only_closing_on(std::uint16_t port) {
  const auto listing = tcp_socket_snapshot(std::chrono::steady_clock::now() + 5s);
  return listing && only_closing_tcp_sockets(*listing, port);
}

// The kernel stopped after TUN leaves its controller's end of a keep-alive the application still
// holds, and TIME_WAIT once the application has closed it: its listeners set address reuse, as a
// real kernel's do, so nothing holds the next start back.
TEST_F(TunStartTest, AStartRightAfterATunStopBindsBesideTheStoppedKernelsConnections) {
  const std::string tun = config("tun: {enable: true}\nipv6: false\n");
  for (const bool application_closed : {false, true}) {
    SCOPED_TRACE(application_closed ? "TIME_WAIT" : "a keep-alive held");
    ASSERT_TRUE(runtime_.start_with_device(app_, tun));
    const int held = test::keep_alive_connection(controller_);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(runtime_.stop(&app_));
    if (application_closed) {
      ::close(held);
    }
    ASSERT_TRUE(eventually([&] { return only_closing_on(controller_); }));

    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(bind_local_port(controller_)) << "as a real kernel's listener leaves its port";
    const auto free = runtime_.wait_for_tun_ports(mixed_, controller_, {});
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    ASSERT_TRUE(free) << free.error().display();
    ASSERT_TRUE(runtime_.start_with_device(app_, tun));
    const int answered = test::keep_alive_connection(controller_);
    EXPECT_GE(answered, 0) << "the new kernel took the controller port";
    ::close(answered);
    if (!application_closed) {
      ::close(held);
    }
    ASSERT_TRUE(runtime_.stop(&app_));
  }
}

// A stopped kernel whose listeners set no address reuse leaves closing connections that refuse
// the probe: as the start's own port check, the release check takes them for free at once rather
// than wait for the peer or the system's TIME_WAIT.
TEST_F(TunStartTest, PortsHeldOnlyByClosingConnectionsAreFreeAfterATunStop) {
  ASSERT_TRUE(runtime_.start_tun(app_, config("tun: {enable: true}\nipv6: false\n")));
  ASSERT_TRUE(runtime_.stop(&app_));
  const test::ClosingConnection kept_alive(controller_, {}, /*peer_closes=*/false);
  const test::ClosingConnection time_wait(mixed_, {}, /*peer_closes=*/true);
  ASSERT_TRUE(kept_alive.made() && time_wait.made());
  ASSERT_FALSE(bind_local_port(controller_)) << "the probe alone refuses the port";
  ASSERT_FALSE(bind_local_port(mixed_)) << "the probe alone refuses the port";
  ASSERT_TRUE(only_closing_on(controller_));
  ASSERT_TRUE(only_closing_on(mixed_));

  const auto begun = std::chrono::steady_clock::now();
  const auto free = runtime_.wait_for_tun_ports(mixed_, controller_, {});
  EXPECT_TRUE(free) << free.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

// The helper's kernel answers only to the secret the helper gave the session, and takes its
// configuration changes only through the helper: every client of its controller port follows
// that while the session lasts, and only then.
TEST_F(TunStartTest, TheRootKernelsControllerIsReachedThroughTheSession) {
  // Started while its ports are free; the kernel's controller then listens on one.
  ASSERT_TRUE(runtime_.start_tun(app_, config("tun: {enable: true}\nipv6: false\n")));
  const std::string lease = helper_->leases.back();
  // Each request is seen before its answer leaves.
  httplib::Server controller;
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  const auto note = [&](const httplib::Request& request) {
    const std::lock_guard hold(seen_mutex);
    seen.push_back(request.method + " " + request.path + " " +
                   request.get_header_value("Authorization"));
  };
  controller.Get("/version", [&](const httplib::Request& request, httplib::Response& response) {
    note(request);
    response.set_content(R"({"meta":true,"version":"v1.19.30"})", "application/json");
  });
  const auto accept = [&](const httplib::Request& request, httplib::Response& response) {
    note(request);
    response.status = 204;
  };
  controller.Put("/configs", accept);
  controller.Patch("/configs", accept);
  ASSERT_TRUE(controller.bind_to_port("127.0.0.1", controller_));
  std::thread serving([&] { controller.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{controller, serving};
  const auto last_seen = [&] {
    const std::lock_guard hold(seen_mutex);
    return seen.empty() ? std::string() : seen.back();
  };

  auto client = mihomo_api::MihomoApiClient::build_client(controller_, "settings-secret");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->get("version"));
  EXPECT_EQ(last_seen(), "GET /version Bearer " + std::string(ScriptedHelper::kSessionSecret));
  ASSERT_TRUE(client->reload_config("mode: global\n"));
  ASSERT_TRUE(client->write_mode(models::RoutingMode::Direct));
  EXPECT_EQ(helper_->changes,
            (std::vector<std::string>{lease + " reload mode: global\n", lease + " mode direct"}));
  EXPECT_EQ(last_seen().rfind("GET /version", 0), 0U) << "a change went to the kernel directly";
  helper_->change_error = "特权 TUN 配置禁止字段：listeners";
  const auto refused = client->reload_config("listeners: []\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().dto().code, "CORE_ERROR");
  EXPECT_TRUE(refused.error().display().ends_with("特权 TUN 配置禁止字段：listeners"));
  // The secret never shows in a text.
  EXPECT_EQ(known_secrets::mask(ScriptedHelper::kSessionSecret), "[REDACTED]");

  ASSERT_TRUE(runtime_.stop(&app_));
  auto after = mihomo_api::MihomoApiClient::build_client(controller_, "settings-secret");
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->reload_config("mode: rule\n"));
  EXPECT_EQ(last_seen(), "PUT /configs Bearer settings-secret");
  EXPECT_EQ(helper_->changes.size(), 3U);
}

// A stand-in for the helper's kernel: a process that runs until it is killed.
base::process::Child kernel_process() {
  base::process::Command command;
  command.program = "/bin/sleep";
  command.args = {"600"};
  command.die_with_parent = true;
  auto child = base::process::spawn(std::move(command));
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

// Once the helper's kernel is gone, the run shows as ended at once, and the port it listened on
// is asked nothing by any client, one built before (with its kept connection) or after, neither
// with the session's secret nor with the settings' one, whatever listens there now; the stop then
// ends the session.
TEST_F(TunStartTest, AGoneRootKernelShowsStoppedAndItsPortIsAskedNothing) {
  base::process::Child kernel = kernel_process();
  helper_->kernel_pid = static_cast<std::uint32_t>(kernel.pid());
  ASSERT_TRUE(runtime_.start_tun(app_, config("tun: {enable: true}\nipv6: false\n")));
  httplib::Server listener;
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  listener.Get("/version", [&](const httplib::Request& request, httplib::Response& response) {
    const std::lock_guard hold(seen_mutex);
    seen.push_back(request.get_header_value("Authorization"));
    response.set_content("{}", "application/json");
  });
  ASSERT_TRUE(listener.bind_to_port("127.0.0.1", controller_));
  std::thread serving([&] { listener.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{listener, serving};
  const auto asked = [&] {
    const std::lock_guard hold(seen_mutex);
    return seen;
  };

  auto before = mihomo_api::MihomoApiClient::build_client(controller_, "settings-secret");
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->get("version")) << "the kernel's own listener is asked";
  const std::vector<std::string> first{"Bearer " + std::string(ScriptedHelper::kSessionSecret)};
  ASSERT_EQ(asked(), first);
  EXPECT_EQ(runtime_.status(&app_).phase, RuntimePhase::Running);

  ASSERT_TRUE(kernel.kill_and_reap());
  const RuntimeStatus status = runtime_.status(&app_);
  EXPECT_EQ(status.phase, RuntimePhase::Crashed);
  EXPECT_EQ(status.state, "stopped");
  EXPECT_EQ(status.last_error, "TUN 核心未运行");
  EXPECT_EQ(status.pid, std::nullopt);
  EXPECT_EQ(runtime_.is_running().value_or(true), false);
  EXPECT_EQ(runtime_.running_identity(), std::nullopt);

  auto after = mihomo_api::MihomoApiClient::build_client(controller_, "settings-secret");
  ASSERT_TRUE(after);
  for (const auto* client : {&*before, &*after}) {
    const auto answer = client->get("version");
    EXPECT_FALSE(answer) << "an answer of a listener that is not the session's kernel was taken";
  }
  EXPECT_EQ(asked(), first);
  ASSERT_TRUE(runtime_.stop(&app_));
  EXPECT_EQ(helper_->stopped_leases(), std::vector<std::string>{helper_->leases.back()});
}

// Another user who holds the port while the kernel the helper named still runs (where the
// process alone cannot tell: the user's sockets do) is asked nothing.
TEST_F(TunStartTest, AnotherUsersListenerOnTheRootKernelsPortIsAskedNothing) {
  QUORVINE_REQUIRE_ROOT();
  const test::ThrowawayUser stranger;
  ASSERT_TRUE(stranger.made()) << stranger.failure();
  base::process::Child kernel = kernel_process();
  helper_->kernel_pid = static_cast<std::uint32_t>(kernel.pid());
  ASSERT_TRUE(runtime_.start_tun(app_, config("tun: {enable: true}\nipv6: false\n")));
  const test::PortSquatter squatter(stranger.uid(), stranger.gid(), controller_);
  ASSERT_TRUE(squatter.told("listening")) << squatter.said();
  auto client = mihomo_api::MihomoApiClient::build_client(controller_, "settings-secret");
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->get("version"));
  EXPECT_FALSE(client->get("configs"));
  EXPECT_EQ(runtime_.status(&app_).phase, RuntimePhase::Running);
  EXPECT_EQ(squatter.said().find("asked"), std::string::npos) << squatter.said();
  (void)kernel.kill_and_reap();
}

class HeartbeatTest : public TunStartTest {
 protected:
  // 4 s beats in 40 ms, the 60 s limit in 600 ms. The scale applies to the beats only: a kernel
  // these tests start as a real child is given its bounds in full (see `unscaled`).
  std::optional<base::TimeScaleForTest> scale_{std::in_place, 0.01};
  void unscaled() { scale_.reset(); }
};

TEST_F(HeartbeatTest, ASilentHelperIsGivenUpAndTheLeaseEnded) {
  helper_->heartbeat_fails = true;
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime_.start_tun(app_, config("tun: {enable: true}\nipv6: false\n")));
  const std::string lease = helper_->leases.back();
  ASSERT_TRUE(eventually([&] { return !helper_->stopped_leases().empty(); }));
  EXPECT_EQ(helper_->stopped_leases().front(), lease);
  // Not before three stale beats: 60 s, then at least 8 s more.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, base::scaled(68s));
  EXPECT_GE(helper_->heartbeats, 3);
  const RuntimeStatus status = runtime_.status(&app_);
  EXPECT_EQ(status.phase, RuntimePhase::Crashed);
  ASSERT_TRUE(status.last_error);
  EXPECT_TRUE(status.last_error->starts_with("TUN Helper 心跳失败：Mihomo 运行失败: "))
      << *status.last_error;

  // The next start, without a stop between, is a run of its own: the given-up session's failure
  // does not make the new kernel read as crashed.
  unscaled();
  const auto again = runtime_.start(app_, config(""));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->phase, RuntimePhase::Running);
  EXPECT_EQ(runtime_.status(&app_).phase, RuntimePhase::Running);
}

TEST_F(HeartbeatTest, ABeatThatGetsThroughInTimeKeepsTheSession) {
  // 45 s of failures against the 60 s limit: at the usual scale a thread held up for 150 ms on a
  // loaded machine would cross it. Here each margin is 750 ms.
  const base::TimeScaleForTest wider(0.05);
  helper_->heartbeat_fails = true;
  ASSERT_TRUE(runtime_.start_tun(app_, config("tun: {enable: true}\nipv6: false\n")));
  // 45 s of failures in design time, then one success.
  std::this_thread::sleep_for(base::scaled(45s));
  helper_->heartbeat_fails = false;
  const int seen = helper_->heartbeats;
  ASSERT_TRUE(eventually([&] { return helper_->heartbeats > seen + 1; }));
  helper_->heartbeat_fails = true;
  // A fresh 60 s from the success: still kept well before that.
  std::this_thread::sleep_for(base::scaled(30s));
  EXPECT_TRUE(helper_->stopped_leases().empty());
  EXPECT_EQ(runtime_.status(&app_).phase, RuntimePhase::Running);
}

TEST_F(HeartbeatTest, AStopDuringABeatAndASupersededThreadRecordNothing) {
  helper_->heartbeat_fails = true;
  helper_->heartbeat_delay = 200ms;
  ASSERT_TRUE(runtime_.start_tun(app_, config("tun: {enable: true}\nipv6: false\n")));
  ASSERT_TRUE(eventually([&] { return helper_->heartbeats > 0; }));
  runtime_.stop_tun_heartbeat();
  // A newer heartbeat of another lease: the old thread, long overdue, never ends that session.
  helper_->heartbeat_fails = false;
  runtime_.start_tun_heartbeat(new_tun_lease());
  std::this_thread::sleep_for(base::scaled(90s));
  EXPECT_TRUE(helper_->stopped_leases().empty());
  EXPECT_EQ(runtime_.status(&app_).phase, RuntimePhase::Running);
}

}  // namespace
}  // namespace quorvine::runtime
