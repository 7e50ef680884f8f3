#include "tun_daemon/reload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "platform/process_info.hpp"
#include "support/free_port.hpp"
#include "support/netns.hpp"
#include "support/port_squatter.hpp"
#include "support/throwaway_user.hpp"

namespace quorvine::tun_service::daemon {
namespace {

// The helper looked and saw its kernel listen on the controller's port, but the connection it
// then makes is served by another user, as when the kernel let the port go right after the look
// (gone, or its controller made again) and a stranger took it. A kernel that listens in a network
// namespace of its own makes that moment last: the look finds it, the connection finds the
// stranger. Neither the reload nor a mode change goes out, and the stranger is asked nothing.
TEST(HelperControllerTest, AConnectionAnotherUserServesCarriesNothing) {
  QUORVINE_REQUIRE_ROOT();
  const test::ThrowawayUser stranger;
  ASSERT_TRUE(stranger.made()) << stranger.failure();
  const std::uint16_t port = test::free_port();
  base::process::Command command;
  command.program = "/usr/bin/unshare";
  command.args = {"--net", "--", "/bin/sh", "-c",
                  "ip link set lo up && exec python3 -c '\n"
                  "import socket, sys, time\n"
                  "s = socket.socket()\n"
                  "s.bind((\"127.0.0.1\", int(sys.argv[1])))\n"
                  "s.listen(16)\n"
                  "time.sleep(600)\n"
                  "' " +
                      std::to_string(port)};
  command.die_with_parent = true;
  auto kernel = base::process::spawn(std::move(command));
  ASSERT_TRUE(kernel) << kernel.error().message();
  const test::PortSquatter squatter(stranger.uid(), stranger.gid(), port);
  ASSERT_TRUE(squatter.told("listening")) << squatter.said();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!platform::process_info::listens_on_loopback(kernel->pid(), port) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(platform::process_info::listens_on_loopback(kernel->pid(), port));

  const SessionKernel session{RootController{port, "the-session-secret"}, kernel->pid()};
  EXPECT_FALSE(forward_reload(session, "mode: rule\n"));
  auto client = controller_client(session);
  ASSERT_TRUE(client) << client.error();
  EXPECT_FALSE(client->write_mode(models::RoutingMode::Global));
  EXPECT_EQ(squatter.said().find("asked"), std::string::npos) << squatter.said();
  (void)kernel->kill_and_reap();
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
