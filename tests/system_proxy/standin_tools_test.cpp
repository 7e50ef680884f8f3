// The `networksetup` and `route` stand-ins: the outputs they print, the argument vectors they
// accept, and many of them changing the state at once.

#include "network_tools.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/process.hpp"
#include "platform/platform_root.hpp"
#include "support/captured.hpp"
#include "support/netns.hpp"
#include "system_proxy/network_machine.hpp"

namespace quorvine::platform_tools {
namespace {

using test::NetworkMachine;

TEST(NetworksetupStandIn, PrintsTheFormatsTheSystemReads) {
  const NetworkMachine machine;
  net::State state = test::two_configured_services();
  // Gives the listing a disabled service, which is marked by an asterisk between its number and
  // its name.
  state.services[1].enabled = false;
  state.default_route_interface = "en0";
  machine.set_state(state);
  const auto& root = machine.root();

  EXPECT_EQ(networksetup(root, {"-listnetworkserviceorder"}).out,
            "An asterisk (*) denotes that a network service is disabled.\n"
            "(1) Wi-Fi\n(Hardware Port: Ethernet, Device: en0)\n\n"
            "(2) *USB 10/100/1000 LAN\n(Hardware Port: Ethernet, Device: en7)\n\n");
  EXPECT_EQ(networksetup(root, {"-getsecurewebproxy", "Wi-Fi"}).out,
            "Enabled: Yes\nServer: secure.corp.example\nPort: 8443\n"
            "Authenticated Proxy Enabled: 0\n");
  EXPECT_EQ(networksetup(root, {"-getproxybypassdomains", "Wi-Fi"}).out,
            "*.corp.example\n10.0.0.0/8\n");
  // No domains gives a sentence instead of empty output, so whoever parses this has to recognise
  // it.
  EXPECT_EQ(networksetup(root, {"-getproxybypassdomains", "USB 10/100/1000 LAN"}).out,
            "There aren't any bypass domains set on USB 10/100/1000 LAN.\n");
  EXPECT_EQ(networksetup(root, {"-getautoproxyurl", "Wi-Fi"}).out,
            "URL: http://wpad.corp.example/proxy.pac\nEnabled: Yes\n");
  EXPECT_EQ(networksetup(root, {"-getproxyautodiscovery", "USB 10/100/1000 LAN"}).out,
            "Auto Proxy Discovery: Off\n");
  const std::string info = networksetup(root, {"-getinfo", "Wi-Fi"}).out;
  // The newlines on both sides make this a match on a whole line. Without the leading one, "IP
  // address: " would also be found inside the IPv6 line.
  EXPECT_NE(info.find("\nIP address: 192.168.1.20\n"), std::string::npos);
  EXPECT_NE(info.find("\nIPv6 IP address: none\n"), std::string::npos);
  EXPECT_NE(route(root, {"-n", "get", "default"}).out.find("\n  interface: en0\n"),
            std::string::npos);
}

TEST(NetworksetupStandIn, AcceptsExactlyTheArgumentVectorsTheSystemSends) {
  const NetworkMachine machine;
  machine.set_state(test::two_configured_services());
  const auto& root = machine.root();
  // Each vector is refused with exit code 1, for a wrong argument count, a port out of range or
  // with a sign, a state other than on or off, or a command that is not supported. Clearing the
  // bypass list takes the word Empty, so leaving the domains out is refused too.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"-listnetworkserviceorder", "extra"},
      {"-getwebproxy"},
      {"-getwebproxy", "Wi-Fi", "extra"},
      {"-setwebproxy", "Wi-Fi", "127.0.0.1"},
      {"-setwebproxy", "Wi-Fi", "127.0.0.1", "65536"},
      {"-setwebproxy", "Wi-Fi", "127.0.0.1", "+80"},
      {"-setwebproxystate", "Wi-Fi", "yes"},
      {"-setproxybypassdomains", "Wi-Fi"},
      {"-setautoproxyurl", "Wi-Fi", "http://pac"},
  };
  for (const auto& args : refused) {
    // The first vector is empty, so its label must not read args[0].
    EXPECT_EQ(networksetup(root, args).exit_code, 1) << (args.empty() ? "" : args[0]);
  }
  EXPECT_EQ(route(root, {"get", "default"}).exit_code, 1);
  // This command is well formed but names an unknown service, which has its own exit code, 4.
  EXPECT_EQ(networksetup(root, {"-setwebproxystate", "Nowhere", "on"}).exit_code, 4);
  // Comparing the whole state shows that no refused command changed part of it before failing.
  EXPECT_EQ(machine.state(), test::two_configured_services());

  EXPECT_EQ(networksetup(root, {"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "7890"}).exit_code,
            0);
  // Server and port are set by one command and the switch by another, so a takeover needs both.
  EXPECT_EQ(networksetup(root, {"-setsocksfirewallproxystate", "Wi-Fi", "on"}).exit_code, 0);
  EXPECT_EQ(networksetup(root, {"-getsocksfirewallproxy", "Wi-Fi"}).out,
            "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(networksetup(root, {"-setproxybypassdomains", "Wi-Fi", "Empty"}).exit_code, 0);
  // Empty is a keyword: the stored list becomes [] and not a list holding that word.
  EXPECT_EQ((*machine.state().services[0].proxies)["ExceptionsList"], base::json::Value::array());
}

TEST(NetworksetupStandIn, ConcurrentRunsKeepEveryChange) {
  const NetworkMachine machine;
  net::State state;
  constexpr int kServices = 12;
  for (int i = 0; i < kServices; ++i) {
    // One service per process: a run that wrote back an outdated copy of the state would wipe out
    // another's host, and the final loop would show which service lost it.
    state.services.push_back(test::service(std::to_string(i), "Service " + std::to_string(i),
                                           "en" + std::to_string(i), "10.0.0.1",
                                           test::proxies({}, {}, {}, {})));
  }
  machine.set_state(state);
  machine.clear_calls();
  std::vector<base::process::Child> children;
  for (int i = 0; i < kServices; ++i) {
    base::process::Command command;
    command.program = machine.root() / "usr/sbin/networksetup";
    command.args = {"-setproxybypassdomains", "Service " + std::to_string(i),
                    "host" + std::to_string(i) + ".example"};
    // The children are started in one loop and awaited in the next. Waiting here would run them
    // one after another, and no two would compete for the state.
    auto child = base::process::spawn(std::move(command));
    ASSERT_TRUE(child.ok());
    children.push_back(std::move(*child));
  }
  for (base::process::Child& child : children) {
    const auto status = child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success());
  }
  const net::State after = machine.state();
  for (int i = 0; i < kServices; ++i) {
    EXPECT_EQ((*after.services[i].proxies)["ExceptionsList"],
              base::json::Value::array({"host" + std::to_string(i) + ".example"}));
  }
  // The call record is shared as well, and 12 runs must leave 12 entries.
  EXPECT_EQ(machine.calls().size(), static_cast<std::size_t>(kServices));
}

// The network configuration root wrote (the helper holds a proxy lease) reads for every user,
// while its lock stays root's alone: a user who could hold it would stall root's next change.
TEST(NetworksetupStandIn, AnotherUserReadsWhatRootWrote) {
  // Switching to another user below needs root.
  QUORVINE_REQUIRE_ROOT();
  const NetworkMachine machine;
  // Leaves 0755 on the parent directory, so the other user can pass through it to reach the state.
  fs::permissions(machine.root().parent_path(),
                  fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  machine.set_state(test::two_configured_services());
  const fs::path state = net::state_path(machine.root());
  struct stat lock {};
  // set_state has already created the lock file, which sits beside the state under the same name
  // plus .lock.
  ASSERT_EQ(::stat((state.string() + ".lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_uid, 0U);
  // With this mode the other user cannot open the lock, so the read below has to succeed without
  // it.
  EXPECT_EQ(lock.st_mode & 0777, 0600U);

  auto out = base::process::anonymous_temp_file();
  // The duplicate is made before the original is moved into the command, and it is what reads the
  // output back afterwards.
  auto reader = out->duplicate();
  base::process::Command command;
  command.program = "/usr/bin/setpriv";
  // Dropping the supplementary groups matters: with root's groups kept, the read could succeed
  // through group access. The bare -- ends setpriv's own options, so the rest is the program to
  // run and its arguments.
  command.args = {"--reuid=65534",
                  "--regid=65534",
                  "--clear-groups",
                  "--",
                  platform::under_root(machine.root(), "/usr/sbin/networksetup").string(),
                  "-getsecurewebproxy",
                  "Wi-Fi"};
  command.out = base::process::Output::file(std::move(*out));
  auto child = base::process::spawn(std::move(command));
  ASSERT_TRUE(child);
  // The limit makes a reader that gets stuck fail the test instead of hanging it. The check below
  // asks first whether the wait worked, then whether the child ended in time.
  auto ended = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->success());
  EXPECT_EQ(test::read_back(*reader),
            "Enabled: Yes\nServer: secure.corp.example\nPort: 8443\n"
            "Authenticated Proxy Enabled: 0\n");
}

}  // namespace
}  // namespace quorvine::platform_tools
