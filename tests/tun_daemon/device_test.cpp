/*
 * Tests the TUN device against a real kernel: a test opens a device in a private network
 * namespace, switches its routes on or off and compares the device's own route list with what the
 * ip command shows. The device runs its tools from a temporary platform root, where a test can
 * count their runs, slow them down or make them fail. The fixture records the namespace before
 * each such test and expects it unchanged afterwards. The last test needs root instead of a
 * namespace and checks which tool files may be run at all, judged by owner, mode and folder.
 */
#include "tun_daemon/device.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "standin_control.hpp"
#include "support/netns.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tun_daemon/daemon.hpp"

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
  // A line longer than the buffer arrives in several pieces, which are joined again here.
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
    // The calls counted by a test start from zero.
    tools::clear_calls(root());
    // Outside a private namespace nothing is recorded, and TearDown then skips its comparison.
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

  // Compares the bare program name, such as "route", and not the path it was started by. The calls
  // keep the order of the log.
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
    // The error is read only when the open failed, since a result that holds a device has none.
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
  // The number may run up to 4294967295, which is 2^32 - 1; one more is refused. A leading plus is
  // accepted and a minus is not, and digits followed by a letter fail as a whole.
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
  // Opening gives the device its address and brings it up, but takes no traffic yet: routes come
  // only with set_active.
  EXPECT_TRUE(device.routes().empty());
  const std::string link = shell("ip -o link show dev " + device.name());
  EXPECT_TRUE(contains(link, "mtu 9000")) << link;
  EXPECT_TRUE(contains(link, "UP")) << link;
  EXPECT_TRUE(contains(shell("ip -o -4 addr show dev " + device.name()), "198.18.0.1/30"));
  // Opening flushes nothing.
  EXPECT_TRUE(calls_of("killall").empty());
  // The name is copied first because the device is moved away and destroyed in the next block, and
  // the check after it still needs the name.
  const std::string name = device.name();
  { Device dropped = std::move(device); }
  // Destroying the object is enough to remove the link; no explicit close is called.
  EXPECT_TRUE(contains(shell("ip link show dev " + name), "does not exist"));
}

TEST_F(DeviceTest, ActiveRoutesTakeEveryLookupAndGoAgain) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  Device device = open();
  ASSERT_TRUE(device.set_active(true));
  // The list must match the table entry by entry, in the table's order.
  ASSERT_EQ(device.routes().size(), kIpv4Routes.size());
  for (std::size_t i = 0; i < kIpv4Routes.size(); ++i) {
    EXPECT_EQ(device.routes()[i], Route(kInet, kIpv4Routes[i]));
  }
  EXPECT_TRUE(device.routes_complete());
  // Addresses from both halves of the IPv4 range, the last one close to its top, to show that the
  // routes together cover ordinary lookups.
  for (const char* address : {"1.1.1.1", "8.8.8.8", "203.0.113.9", "255.255.255.254"}) {
    EXPECT_TRUE(contains(shell(std::string("ip route get ") + address), "dev " + device.name()))
        << address;
  }
  // One flush for the whole switch, not one for each route.
  EXPECT_EQ(calls_of("killall").size(), 1U);

  // Complete routes: a second switch runs nothing.
  tools::clear_calls(root());
  ASSERT_TRUE(device.set_active(true));
  EXPECT_TRUE(tools::calls(root()).empty());

  ASSERT_TRUE(device.set_active(false));
  EXPECT_TRUE(device.routes().empty());
  EXPECT_FALSE(contains(shell("ip route get 1.1.1.1"), "dev " + device.name()));
  // The log was cleared after the switch-on, so this single flush belongs to the switch-off.
  EXPECT_EQ(calls_of("killall").size(), 1U);
}

TEST_F(DeviceTest, Ipv6RoutesFollowTheIpv4Ones) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  Device device = open(true);
  EXPECT_TRUE(contains(shell("ip -o -6 addr show dev " + device.name()), "fdfe:dcba:9876::1/126"));
  ASSERT_TRUE(device.set_active(true));
  // Eight IPv4 routes and eight IPv6 ones: index 7 is the last of the first group and index 8 the
  // first of the second.
  ASSERT_EQ(device.routes().size(), 16U);
  EXPECT_EQ(device.routes()[7], Route(kInet, "128.0.0.0/1"));
  EXPECT_EQ(device.routes()[8], Route(kInet6, "100::/8"));
  EXPECT_TRUE(contains(shell("ip -6 route get 2001:db8::1"), "dev " + device.name()));
}

// On a busy machine every tool is slow: the switch-on and the switch-off each still end within one
// request's budget.
TEST_F(DeviceTest, SlowRouteToolsStillSwitchOnAndOffWithinOneRequestsBudget) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  Device device = open(true);
  // An eighth of the budget for each run: one after another, the 16 additions, or the lookups
  // alone, would take two budgets.
  const auto each = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(daemon::kRequestToolBudget).count() /
      8);
  // Each fault names only the first two arguments, so that it slows every addition, lookup or
  // deletion, whichever route it is for.
  ASSERT_TRUE(tools::set_faults(
      root(), {{.program = "route", .args = {"-n", "add"}, .sleep_ms = each},
               {.program = "route", .args = {"-n", "get"}, .sleep_ms = each},
               {.program = "route", .args = {"-n", "delete"}, .sleep_ms = each}}));
  {
    // The deadline lasts as long as this object. Each switch has a block of its own, so the
    // switch-off starts with a full budget and not with what the switch-on left over.
    const ToolDeadline request(std::chrono::steady_clock::now() + daemon::kRequestToolBudget);
    auto switched = device.set_active(true);
    ASSERT_TRUE(switched) << switched.error();
  }
  ASSERT_EQ(device.routes().size(), 16U);
  // Although the additions overlap, the list keeps the table's order; the first and last entries
  // would show routes listed as they happened to finish.
  EXPECT_EQ(device.routes()[0], Route(kInet, "1.0.0.0/8"));
  EXPECT_EQ(device.routes()[15], Route(kInet6, "8000::/1"));
  EXPECT_TRUE(contains(shell("ip route get 1.1.1.1"), "dev " + device.name()));
  EXPECT_TRUE(contains(shell("ip -6 route get 2001:db8::1"), "dev " + device.name()));
  // Leaves only the runs of the switch-off to be counted below.
  tools::clear_calls(root());
  {
    const ToolDeadline request(std::chrono::steady_clock::now() + daemon::kRequestToolBudget);
    auto switched = device.set_active(false);
    ASSERT_TRUE(switched) << switched.error();
  }
  EXPECT_TRUE(device.routes().empty());
  // Two runs for each of the 16 routes: a lookup that shows whose route it is, and the deletion.
  EXPECT_EQ(calls_of("route").size(), 32U);
  EXPECT_TRUE(shell("ip -4 route show dev " + device.name()).find("0.0.0/") == std::string::npos);
  EXPECT_FALSE(contains(shell("ip -6 route get 2001:db8::1"), "dev " + device.name()));
}

// The routes are added side by side: every other one was added, and goes again.
TEST_F(DeviceTest, AFailingThirdRouteRollsBackEveryOtherRoute) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    std::string name;
    bool cleanup_fails;
    std::string expected;
  };
  // The error is the tool's path followed by what the tool wrote to standard error, without the
  // line break.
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
    for (std::string_view route : kIpv4Routes) {
      // A route whose removal failed stays, listed for the next attempt.
      EXPECT_EQ(contains(shown, std::string(route)), c.cleanup_fails && route == "1.0.0.0/8")
          << route << "\n"
          << shown;
    }
    EXPECT_EQ(device.routes(), c.cleanup_fails ? std::vector<Route>{Route(kInet, "1.0.0.0/8")}
                                               : std::vector<Route>{});
    // With the faults gone, switching off removes the leftover route. That works only because the
    // failed rollback kept it in the list.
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
    // A destructor does the cleaning so that it also happens when an ASSERT leaves the test early.
    // It runs before TearDown, which would otherwise find the loopback route and report a changed
    // namespace.
    ~OtherProgramsRoute() { shell("ip route del 2.0.0.0/7 dev lo"); }
  } other_programs_route;
  shell("ip route del 1.0.0.0/8 dev " + device.name());
  shell("ip route del 2.0.0.0/7 dev " + device.name() + " && ip route add 2.0.0.0/7 dev lo");
  // Neither route is an error: the first is no longer there, and the lookup of the second leads to
  // loopback and not to this device.
  ASSERT_TRUE(device.remove_routes());
  EXPECT_TRUE(device.routes().empty());
  // The other program's route has survived, so removal goes by the interface as well as by the
  // destination.
  EXPECT_TRUE(contains(shell("ip -4 route show exact 2.0.0.0/7"), "dev lo"));
  EXPECT_TRUE(shell("ip -4 route show dev " + device.name()).find("0.0.0/") == std::string::npos);
}

TEST_F(DeviceTest, AFailingAddressCommandLeavesNoDevice) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  // No arguments are given, so the fault applies to whichever ifconfig command is run first.
  ASSERT_TRUE(tools::set_faults(root(), {{.program = "ifconfig",
                                          .exit_code = 1,
                                          .stderr_text = "  ifconfig: SIOCAIFADDR: busy \n"}}));
  // The full list of links is compared, because a failed open returns no name to look for.
  const std::string before = shell("ip -o link show");
  auto device = Device::open(false, root());
  ASSERT_FALSE(device);
  // The blanks and the line break around the tool's message are trimmed.
  EXPECT_EQ(device.error(), "/sbin/ifconfig：ifconfig: SIOCAIFADDR: busy");
  EXPECT_EQ(shell("ip -o link show"), before);
}

// Root runs a tool only when nobody but root could have put it there or changed it, and then the
// file it checked; root's own copies where launchd names them, under the platform root's name.
TEST(DeviceTools, RootRunsOnlyToolsNobodyElseCouldChange) {
  QUORVINE_REQUIRE_ROOT();
  // A bare number is enough: changing a file's owner does not need an account with that uid.
  constexpr uid_t kUser = 4242;
  const test::TempDir dir;
  const fs::path root = dir.platform_root("root");
  const fs::path copies = dir.path() / "copies";
  const fs::path users = dir.path() / "users";
  const fs::path built = fs::path(QUORVINE_TOOLS_ROOT) / "usr/bin/killall";
  // The stand-in itself, which logs its runs under the platform root it is started under.
  const auto place = [&](const fs::path& path, uid_t owner, fs::perms mode) {
    // Folders created here belong to root, as the test itself does, so a case has to hand one over
    // explicitly to make it a user's.
    fs::create_directories(path.parent_path());
    fs::copy_file(built, path, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    fs::permissions(path, mode);
  };
  const fs::perms plain = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
  const fs::path tool = root / "usr/bin/killall";
  const auto flush = [&] { return command(root, kKillall, {"-HUP", "mDNSResponder"}); };
  // The refusal names the path that was asked for. The text is a format string held in a constant,
  // hence fmt::runtime.
  const auto refusal = [](const fs::path& path) {
    return std::string(kKillall) + "：" + fmt::format(fmt::runtime(kUnsafeToolText), path.string());
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"root's tool", [&] { place(tool, 0, plain); }, true},
      {"a user's tool", [&] { place(tool, kUser, plain); }, false},
      {"root's tool others may write", [&] { place(tool, 0, plain | fs::perms::others_write); },
       false},
      {"root's tool in a user's folder",
       [&] {
         // The file itself passes every check. Its folder is what counts here: whoever owns the
         // folder can replace the file in it.
         place(tool, 0, plain);
         ASSERT_EQ(::lchown(tool.parent_path().c_str(), kUser, kUser), 0);
       },
       false},
      {"a user's link to root's tool",
       [&] {
         place(users / "killall", 0, plain);
         fs::create_symlink(users / "killall", tool);
         // lchown changes the link and not the file it points to, so the target stays root's and
         // only the link is a user's.
         ASSERT_EQ(::lchown(tool.c_str(), kUser, kUser), 0);
       },
       false},
      {"root's link to root's tool in a user's folder",
       [&] {
         // Link and file are both root's and the link's folder is too; what fails is the folder
         // the link leads into, so the checks must follow the link.
         place(users / "killall", 0, plain);
         ASSERT_EQ(::lchown(users.c_str(), kUser, kUser), 0);
         fs::create_symlink(users / "killall", tool);
       },
       false},
      {"root's link to root's tool",
       [&] {
         // The counterpart to the two cases before it: a link as such is no reason to refuse.
         place(users / "killall", 0, plain);
         fs::create_symlink(users / "killall", tool);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from empty trees, so no owner or mode is carried over from the one before.
    fs::remove_all(root);
    fs::remove_all(users);
    // The link cases need this folder to exist, because place() creates only the folders of the
    // file it copies.
    fs::create_directories(tool.parent_path());
    tools::clear_calls(root);
    c.plant();
    const Status ran = flush();
    EXPECT_EQ(ran.ok(), c.runs) << (ran ? "" : ran.error());
    // A refused tool must not have been started at all, so the log stays empty; an error alone
    // would not show that.
    EXPECT_EQ(tools::calls(root).size(), c.runs ? 1U : 0U);
    if (!c.runs && !ran) {
      EXPECT_EQ(ran.error(), refusal(tool));
    }
  }

  // The tool's test controls are taken only from a folder of root's alone: a user's control
  // folder neither gets root's call log nor plants a failure.
  ASSERT_TRUE(
      tools::set_faults(root, {{.program = "killall", .exit_code = 1, .stderr_text = "x"}}));
  // First shows that the planted failure works while the folders are root's; without this, the
  // successes below would prove nothing.
  EXPECT_FALSE(flush());
  const fs::path control = root / fs::path(tools::kControlFolder).relative_path();
  const std::size_t logged = tools::calls(root).size();
  // The control folder and the folder above it are handed over one at a time, and each is given
  // back before the next, so either alone must be enough to have the controls ignored.
  for (const fs::path& owned : {control, control.parent_path()}) {
    ASSERT_EQ(::lchown(owned.c_str(), kUser, kUser), 0);
    EXPECT_TRUE(flush()) << owned;
    EXPECT_EQ(tools::calls(root).size(), logged) << owned;
    ASSERT_EQ(::lchown(owned.c_str(), 0, 0), 0);
  }
  // With both folders root's again the failure is back, so it was still planted during the loop
  // and had only been ignored.
  EXPECT_FALSE(flush());

  // Root's copies, named by launchd: the platform root's own tool is never run, and the copy
  // starts under the platform root's name, which it logs under.
  fs::remove_all(root);
  fs::create_directories(tool.parent_path());
  tools::clear_calls(root);
  // A tool that would be refused if it were looked at, so a successful flush can only have used
  // the copy.
  place(tool, kUser, plain);
  place(copies / "usr/bin/killall", 0, plain);
  // Sets the variable for this scope only, so that later tests do not find their tools in the
  // copies.
  const test::ScopedEnvironment named(std::string(kRootToolsVariable), copies.string());
  ASSERT_TRUE(flush());
  // The run is logged under the platform root although the file came from the copies.
  EXPECT_EQ(tools::calls(root).size(), 1U);
  ASSERT_EQ(::lchown(copies.c_str(), kUser, kUser), 0);
  // The refusal names the copy, not the platform root's tool, and there is no falling back from
  // one to the other.
  EXPECT_EQ(flush().error(), refusal(copies / "usr/bin/killall"));
  EXPECT_EQ(tools::calls(root).size(), 1U);
}

}  // namespace
}  // namespace quorvine::tun_service::device
