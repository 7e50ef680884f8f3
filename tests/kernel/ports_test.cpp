// Port checks before a start, the closing-only test of a listing, and the netstat snapshot.

#include "kernel/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kernel/kernel_env.hpp"
#include "kernel_app/runtime_app.hpp"
#include "support/closing_connection.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::runtime {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A loopback socket owned by the test.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int fd() const { return fd_; }

  // Listens on an ephemeral loopback port and returns it.
  std::uint16_t listen_ephemeral() {
    sockaddr_in address = loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    return local_port();
  }

  void connect_to(std::uint16_t port) {
    sockaddr_in address = loopback(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }

  std::uint16_t local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  int fd_;
};

std::uint16_t free_port() {
  Socket probe;
  return probe.listen_ephemeral();
}

std::string config_with(std::uint16_t mixed, std::uint16_t controller) {
  return "mixed-port: " + std::to_string(mixed) +
         "\nexternal-controller: 127.0.0.1:" + std::to_string(controller) + "\n";
}

TEST(PreflightPorts, AHeldMixedPortFailsAndSkipsTheController) {
  Socket mixed;
  Socket controller;
  const std::uint16_t mixed_port = mixed.listen_ephemeral();
  const std::uint16_t controller_port_number = controller.listen_ephemeral();
  const auto result = preflight_ports(config_with(mixed_port, controller_port_number));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Startup);
  EXPECT_EQ(result.error().reason(), StartupReason::PortInUse);
  // Told in the user's words, naming the port: the catalogs carry the sentence.
  EXPECT_EQ(result.error().text(), "混合端口 " + std::to_string(mixed_port) + " 已被其他进程占用");
  EXPECT_EQ(result.error().user_message().details, result.error().text());

  mixed.close();
  const auto controller_held = preflight_ports(config_with(mixed_port, controller_port_number));
  ASSERT_FALSE(controller_held.ok());
  EXPECT_EQ(controller_held.error().text(),
            "控制端口 " + std::to_string(controller_port_number) + " 已被其他进程占用");
}

// An ended kernel's listener that set no address reuse leaves closing connections the probe
// is refused by; the check given a closing-only test takes them for free, and nothing else.
TEST(PreflightPorts, PortsHeldOnlyByClosingConnectionsCountAsFreeWithTheClosingOnlyTest) {
  const ScopedEnv root("QUORVINE_PLATFORM_ROOT", std::nullopt);
  const std::uint16_t mixed_port = free_port();
  const std::uint16_t controller_port_number = free_port();
  const test::ClosingConnection kept_alive(controller_port_number, {}, /*peer_closes=*/false);
  const test::ClosingConnection time_wait(mixed_port, {}, /*peer_closes=*/true);
  ASSERT_TRUE(kept_alive.made() && time_wait.made());
  const std::string config = config_with(mixed_port, controller_port_number);
  const auto refused = preflight_ports(config);
  ASSERT_FALSE(refused.ok()) << "the probe alone refuses the ports";
  EXPECT_EQ(refused.error().reason(), StartupReason::PortInUse);

  const auto closing_only = [](std::uint16_t port) {
    const auto listing =
        tcp_socket_snapshot(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    return listing.ok() && only_closing_tcp_sockets(*listing, port);
  };
  const auto passed = preflight_ports(config, closing_only);
  ASSERT_TRUE(passed.ok()) << passed.error().text();
  EXPECT_EQ((*passed)[0], (PreflightPort{"mixed port", mixed_port}));

  Socket listening;
  const std::uint16_t held = listening.listen_ephemeral();
  const auto still_refused =
      preflight_ports(config_with(held, controller_port_number), closing_only);
  ASSERT_FALSE(still_refused.ok()) << "a listener is no closing connection";
  EXPECT_EQ(still_refused.error().text(), "混合端口 " + std::to_string(held) + " 已被其他进程占用");
}

TEST(PreflightPorts, ReadsThePortsInTheirForms) {
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  struct Case {
    std::string config;
    std::optional<std::uint16_t> mixed;
    std::optional<std::uint16_t> controller;
  };
  const Case cases[] = {
      {"mixed-port: " + p + "\nexternal-controller: 127.0.0.1:" + p, port, port},
      {"external-controller: \"[::1]:" + p + "\"", std::nullopt, port},
      {"external-controller: !!str 127.0.0.1:+" + p, std::nullopt, port},
      {"external-controller: " + p, std::nullopt, std::nullopt},
      {"external-controller: \"127.0.0.1:-" + p + "\"", std::nullopt, std::nullopt},
      {"external-controller: \"127.0.0.1:\"", std::nullopt, std::nullopt},
      {"external-controller: \"127.0.0.1:70000\"", std::nullopt, std::nullopt},
      {"mixed-port: \"" + p + "\"", std::nullopt, std::nullopt},
      {"mixed-port: 70000", std::nullopt, std::nullopt},
      {"mixed-port: -1", std::nullopt, std::nullopt},
      {"mode: rule", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto result = preflight_ports(c.config);
    ASSERT_TRUE(result.ok()) << c.config << ": " << result.error().text();
    EXPECT_EQ((*result)[0], (PreflightPort{"mixed port", c.mixed})) << c.config;
    EXPECT_EQ((*result)[1], (PreflightPort{"controller port", c.controller})) << c.config;
  }
}

TEST(PreflightPorts, RefusesWhatIsNotAMapping) {
  const auto list = preflight_ports("- 1\n- 2\n");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind(), AppError::Kind::Config);
  EXPECT_EQ(list.error().text(), "配置根节点必须是 YAML 对象");
  const auto broken = preflight_ports("a: [1\n");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Config);
}

constexpr std::string_view kHeader =
    "Active Internet connections (including servers)\n"
    "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)\n";

TEST(OnlyClosingTcpSockets, Listings) {
  const std::string closing =
      std::string(kHeader) +
      "tcp4       0      0  127.0.0.1.7890         127.0.0.1.50000        TIME_WAIT\r\n"
      "tcp4       0      0  127.0.0.1.7890         127.0.0.1.50001        FIN_WAIT_2\n";
  struct Case {
    const char* name;
    std::string listing;
    bool expected;
  };
  const Case cases[] = {
      {"only closing", closing, true},
      {"plus a listener",
       closing + "tcp46      0      0  *.7890                 *.*                    LISTEN\n",
       false},
      {"established on the mapped address",
       closing + "tcp6 0 0 ::ffff:127.0.0.1.7890 ::ffff:127.0.0.1.5 ESTABLISHED\n", false},
      {"no state field", closing + "tcp4 0 0 127.0.0.1.7890 *.*\n", false},
      {"other host ignored",
       std::string(kHeader) + "tcp4 0 0 192.168.1.2.7890 10.0.0.1.443 ESTABLISHED\n", false},
      {"other host beside closing",
       closing + "tcp4 0 0 192.168.1.2.7890 10.0.0.1.443 ESTABLISHED\n", true},
      {"other port", std::string(kHeader) + "tcp4 0 0 127.0.0.1.7891 *.* LISTEN\n", false},
      {"not tcp", "udp4 0 0 127.0.0.1.7890 *.* TIME_WAIT\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(only_closing_tcp_sockets(c.listing, 7890), c.expected) << c.name;
  }
}

TEST(TcpSocketSnapshot, ListsARealListenerAndATimeWaitSocket) {
  const ScopedEnv root("QUORVINE_PLATFORM_ROOT", std::nullopt);
  Socket listener;
  const std::uint16_t listen_port = listener.listen_ephemeral();
  std::uint16_t client_port = 0;
  {
    Socket client;
    client.connect_to(listen_port);
    client_port = client.local_port();
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The side that closes first keeps the TIME_WAIT socket.
    client.close();
    char byte = 0;
    EXPECT_EQ(::read(accepted, &byte, 1), 0);
    ::close(accepted);
  }
  const auto listing =
      tcp_socket_snapshot(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(listing.ok()) << listing.error().text();
  EXPECT_NE(listing->find("127.0.0.1." + std::to_string(listen_port)), std::string::npos);
  EXPECT_FALSE(only_closing_tcp_sockets(*listing, listen_port)) << *listing;
  EXPECT_TRUE(only_closing_tcp_sockets(*listing, client_port)) << *listing;
}

void write_tool(const fs::path& root, std::string_view script) {
  const fs::path tool = root / "usr/sbin/netstat";
  fs::create_directories(tool.parent_path());
  std::ofstream(tool) << script;
  fs::permissions(tool, fs::perms::owner_all);
}

TEST(TcpSocketSnapshot, RunsTheToolUnderThePlatformRootWithinItsLimit) {
  const test::TempDir dir;
  const ScopedEnv root("QUORVINE_PLATFORM_ROOT", dir.path().string());
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };

  const auto missing = tcp_socket_snapshot(soon());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  // Arguments and LC_ALL reach the tool as the listing it prints.
  write_tool(dir.path(), "#!/bin/sh\necho \"$LC_ALL $*\"\n");
  const auto echoed = tcp_socket_snapshot(soon());
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(*echoed, "C -an -p tcp\n");

  write_tool(dir.path(), "#!/bin/sh\nexit 3\n");
  const auto failed = tcp_socket_snapshot(soon());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "无法在时限内核对 TCP 端口");

  write_tool(dir.path(), "#!/bin/sh\nexec sleep 30\n");
  const auto slow = tcp_socket_snapshot(soon());
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().text(), "无法在时限内核对 TCP 端口");
}

}  // namespace
}  // namespace quorvine::runtime
