#include "tun_daemon/reload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "platform/process_info.hpp"
#include "support/captured.hpp"
#include "support/free_port.hpp"
#include "support/netns.hpp"
#include "support/port_squatter.hpp"
#include "support/throwaway_user.hpp"

namespace quorvine::tun_service::daemon {
namespace {

// A stand-in for the kernel's controller: listens on 127.0.0.1:<port>, answers every request
// with 204 and tells "asked <Authorization>" for each.
constexpr std::string_view kController = R"(
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(16)
while True:
    connection, _ = listener.accept()
    asked = b""
    while b"\r\n\r\n" not in asked:
        part = connection.recv(4096)
        if not part:
            break
        asked += part
    for line in asked.decode(errors="replace").split("\r\n"):
        if line.lower().startswith("authorization:"):
            print("asked " + line.split(":", 1)[1].strip(), flush=True)
    connection.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
    connection.close()
)";

// A configuration the policy accepts; the helper points its controller at the session's.
constexpr std::string_view kConfig =
    "allow-lan: false\nbind-address: 127.0.0.1\nexternal-controller: 127.0.0.1:9090\n"
    "tun:\n  enable: true\n  auto-route: true\n";

struct Case {
  const char* name;
  // The kernel listens in a network namespace of its own, where the helper's connection does not
  // reach it: the port it let go is another user's in the helper's.
  bool elsewhere;
};

class HelperControllerTest : public ::testing::TestWithParam<Case> {};

// The helper looks at its kernel's listener before each request, yet the port may go to another
// user between that look and the connection (the kernel gone, or its controller made again). A
// kernel listening in a network namespace of its own makes that moment last: the look finds it,
// the connection finds the stranger, who then is asked nothing, neither the reload nor the mode.
// The kernel that does serve the connection is asked both, with the session's secret.
TEST_P(HelperControllerTest, TheSecretGoesOnlyToTheKernelThatServesTheConnection) {
  QUORVINE_REQUIRE_ROOT();
  const Case& tried = GetParam();
  const test::ThrowawayUser stranger;
  ASSERT_TRUE(stranger.made()) << stranger.failure();
  const std::uint16_t port = test::free_port();
  auto out = base::process::anonymous_temp_file();
  ASSERT_TRUE(out);
  auto reader = out->duplicate();
  ASSERT_TRUE(reader);
  base::process::Command command;
  command.program = "/usr/bin/unshare";
  const std::string python =
      "exec python3 -c '" + std::string(kController) + "' " + std::to_string(port);
  command.args = {tried.elsewhere ? "--net" : "--uts", "--", "/bin/sh", "-c",
                  tried.elsewhere ? "ip link set lo up && " + python : python};
  command.out = base::process::Output::file(std::move(*out));
  command.die_with_parent = true;
  auto kernel = base::process::spawn(std::move(command));
  ASSERT_TRUE(kernel) << kernel.error().message();
  std::optional<test::PortSquatter> squatter;
  if (tried.elsewhere) {
    squatter.emplace(stranger.uid(), stranger.gid(), port);
    ASSERT_TRUE(squatter->told("listening")) << squatter->said();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!platform::process_info::listens_on_loopback(kernel->pid(), port) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(platform::process_info::listens_on_loopback(kernel->pid(), port));

  const SessionKernel session{RootController{port, "the-session-secret"}, kernel->pid()};
  const auto reloaded = forward_reload(session, kConfig);
  auto client = controller_client(session);
  ASSERT_TRUE(client) << client.error();
  const auto moded = client->write_mode(models::RoutingMode::Global);
  (void)kernel->kill_and_reap();
  if (tried.elsewhere) {
    EXPECT_FALSE(reloaded);
    EXPECT_FALSE(moded);
    EXPECT_EQ(squatter->said().find("asked"), std::string::npos) << squatter->said();
  } else {
    EXPECT_TRUE(reloaded) << reloaded.error();
    EXPECT_TRUE(moded);
    EXPECT_EQ(test::read_back(*reader),
              "asked Bearer the-session-secret\nasked Bearer the-session-secret\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, HelperControllerTest,
                         ::testing::Values(Case{"ItsOwn", false}, Case{"Elsewhere", true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace quorvine::tun_service::daemon
