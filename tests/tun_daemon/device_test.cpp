#include "tun_daemon/device.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "standin_control.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::tun_service::device {
namespace {

namespace fs = std::filesystem;
namespace tools = platform_tools;

// What a shell command prints (standard error folded in).
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  ::pclose(pipe);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A platform root of the test's own with the device tools at their macOS paths, so its call log
// and faults are its own.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/sbin/ifconfig", "/sbin/route", "/usr/bin/killall"}) {
      const fs::path target = root() / fs::path(tool).relative_path();
      fs::create_directories(target.parent_path());
      fs::create_symlink(fs::path(QUORVINE_TOOLS_ROOT) / fs::path(tool).relative_path(), target);
    }
    tools::clear_calls(root());
    if (test::in_private_network()) {
      network_before_ = test::network_namespace_state();
    }
  }

  void TearDown() override {
    if (network_before_) {
      EXPECT_EQ(test::network_namespace_state(), *network_before_)
          << "the test left the namespace changed";
    }
  }

  const fs::path& root() const { return dir_.path(); }

  std::vector<tools::Call> calls_of(std::string_view program) const {
    std::vector<tools::Call> found;
    for (const tools::Call& call : tools::calls(root())) {
      if (call.program == program) {
        found.push_back(call);
      }
    }
    return found;
  }

  Device open(bool ipv6 = false) {
    auto device = Device::open(ipv6, root());
    EXPECT_TRUE(device) << (device ? "" : device.error());
    return std::move(*device);
  }

 private:
  test::TempDir dir_;
  std::optional<std::string> network_before_;
};

TEST(UtunNameTest, OnlyUtunWithA32BitNumber) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  for (const Case& c : std::initializer_list<Case>{{"utun0", true},
                                                   {"utun12", true},
                                                   {"utun+3", true},
                                                   {"utun4294967295", true},
                                                   {"utun4294967296", false},
                                                   {"utun", false},
                                                   {"utunab", false},
                                                   {"utun1a", false},
                                                   {"tun0", false},
                                                   {"utun-1", false}}) {
    EXPECT_EQ(is_utun_name(c.name), c.valid) << c.name;
  }
}

TEST_F(DeviceTest, OpensAUtunWithItsAddressAndMtu) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  Device device = open();
  ASSERT_TRUE(is_utun_name(device.name())) << device.name();
  // A configuration may name such a device.
  EXPECT_TRUE(is_device_name(device.name())) << device.name();
  EXPECT_TRUE(device.routes().empty());
  const std::string link = shell("ip -o link show dev " + device.name());
  EXPECT_TRUE(contains(link, "mtu 9000")) << link;
  EXPECT_TRUE(contains(link, "UP")) << link;
  EXPECT_TRUE(contains(shell("ip -o -4 addr show dev " + device.name()), "198.18.0.1/30"));
  // Opening flushes nothing.
  EXPECT_TRUE(calls_of("killall").empty());
  const std::string name = device.name();
  { Device dropped = std::move(device); }
  EXPECT_TRUE(contains(shell("ip link show dev " + name), "does not exist"));
}

TEST_F(DeviceTest, ActiveRoutesTakeEveryLookupAndGoAgain) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  Device device = open();
  ASSERT_TRUE(device.set_active(true));
  ASSERT_EQ(device.routes().size(), kIpv4Routes.size());
  for (std::size_t i = 0; i < kIpv4Routes.size(); ++i) {
    EXPECT_EQ(device.routes()[i], Route(kInet, kIpv4Routes[i]));
  }
  EXPECT_TRUE(device.routes_complete());
  for (const char* address : {"1.1.1.1", "8.8.8.8", "203.0.113.9", "255.255.255.254"}) {
    EXPECT_TRUE(contains(shell(std::string("ip route get ") + address), "dev " + device.name()))
        << address;
  }
  EXPECT_EQ(calls_of("killall").size(), 1U);

  // Complete routes: a second switch runs nothing.
  tools::clear_calls(root());
  ASSERT_TRUE(device.set_active(true));
  EXPECT_TRUE(tools::calls(root()).empty());

  ASSERT_TRUE(device.set_active(false));
  EXPECT_TRUE(device.routes().empty());
  EXPECT_FALSE(contains(shell("ip route get 1.1.1.1"), "dev " + device.name()));
  EXPECT_EQ(calls_of("killall").size(), 1U);
}

TEST_F(DeviceTest, Ipv6RoutesFollowTheIpv4Ones) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  Device device = open(true);
  EXPECT_TRUE(contains(shell("ip -o -6 addr show dev " + device.name()), "fdfe:dcba:9876::1/126"));
  ASSERT_TRUE(device.set_active(true));
  ASSERT_EQ(device.routes().size(), 16U);
  EXPECT_EQ(device.routes()[7], Route(kInet, "128.0.0.0/1"));
  EXPECT_EQ(device.routes()[8], Route(kInet6, "100::/8"));
  EXPECT_TRUE(contains(shell("ip -6 route get 2001:db8::1"), "dev " + device.name()));
}

TEST_F(DeviceTest, AFailingThirdRouteRollsBackTheFirstTwo) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    std::string name;
    bool cleanup_fails;
    std::string expected;
  };
  const std::string add_error = "/sbin/route：route: writing to routing socket: File exists";
  for (const Case& c : {Case{"clean", false, add_error},
                        Case{"cleanup_fails", true,
                             add_error + "（清理：读取 TUN 路由失败：route: lookup refused）"}}) {
    SCOPED_TRACE(c.name);
    Device device = open();
    std::vector<tools::Fault> faults = {
        {.program = "route",
         .args = {"-n", "add", "-inet", "-net", "4.0.0.0/6"},
         .exit_code = 1,
         .stderr_text = "route: writing to routing socket: File exists\n"}};
    if (c.cleanup_fails) {
      faults.push_back({.program = "route",
                        .args = {"-n", "get", "-inet", "-net", "1.0.0.0/8"},
                        .exit_code = 1,
                        .stderr_text = "route: lookup refused\n"});
    }
    ASSERT_TRUE(tools::set_faults(root(), faults));
    auto switched = device.set_active(true);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), c.expected);
    const std::string shown = shell("ip -4 route show dev " + device.name());
    EXPECT_FALSE(contains(shown, "2.0.0.0/7")) << shown;
    // A route whose removal failed stays listed for the next attempt.
    if (c.cleanup_fails) {
      EXPECT_EQ(device.routes(), std::vector<Route>{Route(kInet, "1.0.0.0/8")});
    } else {
      EXPECT_FALSE(contains(shown, "1.0.0.0/8")) << shown;
      EXPECT_TRUE(device.routes().empty());
    }
    ASSERT_TRUE(tools::set_faults(root(), {}));
    ASSERT_TRUE(device.set_active(false));
    EXPECT_FALSE(contains(shell("ip -4 route show dev " + device.name()), "1.0.0.0/8"));
  }
}

TEST_F(DeviceTest, RemovalToleratesRoutesGoneOrTakenOver) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  Device device = open();
  ASSERT_TRUE(device.set_active(true));
  // Another program deleted one route and pointed another at loopback; that one is its own and
  // goes with the test.
  struct OtherProgramsRoute {
    ~OtherProgramsRoute() { shell("ip route del 2.0.0.0/7 dev lo"); }
  } other_programs_route;
  shell("ip route del 1.0.0.0/8 dev " + device.name());
  shell("ip route del 2.0.0.0/7 dev " + device.name() + " && ip route add 2.0.0.0/7 dev lo");
  ASSERT_TRUE(device.remove_routes());
  EXPECT_TRUE(device.routes().empty());
  EXPECT_TRUE(contains(shell("ip -4 route show exact 2.0.0.0/7"), "dev lo"));
  EXPECT_TRUE(shell("ip -4 route show dev " + device.name()).find("0.0.0/") == std::string::npos);
}

TEST_F(DeviceTest, AFailingAddressCommandLeavesNoDevice) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(tools::set_faults(root(), {{.program = "ifconfig",
                                          .exit_code = 1,
                                          .stderr_text = "  ifconfig: SIOCAIFADDR: busy \n"}}));
  const std::string before = shell("ip -o link show");
  auto device = Device::open(false, root());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "/sbin/ifconfig：ifconfig: SIOCAIFADDR: busy");
  EXPECT_EQ(shell("ip -o link show"), before);
}

}  // namespace
}  // namespace quorvine::tun_service::device
