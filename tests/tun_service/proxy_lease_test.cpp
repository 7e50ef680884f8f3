/*
 * Exercises the lease that points a network service's proxies at a loopback port and later gives
 * the user's own settings back. The fixture writes a network state under a temporary root; a test
 * enables a lease on it, may then change the state as the user or the system would, and restores.
 * The lease and the test's helpers meet in that stored state, so each helper reads it afresh.
 * Several tests also pin when a lease stays held after a failure, because the held lease is what a
 * later restore works from.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/network_state.hpp"
#include "platform/system_configuration.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "tun_service/proxy_preferences.hpp"

namespace quorvine::tun_service::proxy_preferences {
namespace {

namespace net = platform::network_state;
using Json = base::json::Value;

Json parse(std::string_view text) {
  return Json::parse(text);
}

// The user's own settings: an HTTP proxy elsewhere, PAC on, exceptions of their own.
Json users_proxies() {
  return parse(R"({"HTTPEnable":1,"HTTPProxy":"10.0.0.8","HTTPPort":3128,
                   "HTTPSEnable":0,"SOCKSEnable":0,"ProxyAutoConfigEnable":1,
                   "ProxyAutoConfigURLString":"http://wpad.example/wpad.dat",
                   "ExceptionsList":["localhost","*.local","corp.example"]})");
}

// The id is copied, not moved, because the name is built from it as well. All services share one
// address, so tests tell them apart by id and device.
net::Service service(std::string id, std::string device, Json proxies) {
  net::Service made;
  made.id = id;
  made.name = "Service " + id;
  made.hardware_port = "Ethernet";
  made.device = std::move(device);
  made.ipv4 = "192.0.2.10";
  made.proxies = std::move(proxies);
  return made;
}

// A machine whose primary service is "A" (on the default route), with a second service "B".
class ProxyLeaseTest : public ::testing::Test {
 protected:
  // The default route names an interface, not a service: "A" is primary because its device is en0.
  // A failed write is fatal here, so the test body does not run without a state.
  void SetUp() override {
    net::State state;
    state.services = {service("A", "en0", users_proxies()), service("B", "en1", Json::object())};
    state.default_route_interface = "en0";
    ASSERT_TRUE(net::write(root(), state));
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  // The whole state as text, for comparisons byte by byte. A state that cannot be read comes out
  // as an empty string.
  std::string state_text() const {
    auto state = net::read(root());
    return state ? net::to_json(*state) : std::string();
  }
  // Returns a copy of the service's stored dictionary, so editing the result changes nothing on
  // disk. The state must be readable and the service must have proxies, since both are
  // dereferenced directly; an unknown id gives a null value.
  Json proxies_of(std::string_view id) const {
    auto state = net::read(root());
    for (const net::Service& s : state->services) {
      if (s.id == id) {
        return *s.proxies;
      }
    }
    return {};
  }
  // A change the user makes in System Settings while the lease holds.
  void user_sets(std::string_view id, const std::function<void(Json&)>& edit) const {
    // An id that matches no service leaves the state as it was and still counts as success. A
    // failed assertion ends this helper, not the test that called it.
    ASSERT_TRUE(net::update(root(), [&](net::State& state) -> base::Status<std::string> {
      for (net::Service& s : state.services) {
        if (s.id == id) {
          edit(*s.proxies);
        }
      }
      return base::Unit{};
    }));
  }

 private:
  test::TempDir dir_;
};

// The platform root of a build an ordinary user made is the user's, its network configuration
// too: root changes it only as that user could, so a link the user puts in its place leads root's
// write nowhere the user could not write.
TEST(ProxyLeaseOwnerTest, RootChangesAUsersConfigurationOnlyAsThatUserCould) {
  // Giving files to another user and changing the process's groups, as done below, needs root.
  QUORVINE_REQUIRE_ROOT();
  namespace fs = std::filesystem;
  constexpr uid_t kUser = 65534;
  const test::TempDir dir;
  // Others must be able to enter this directory; otherwise kUser could not reach the root beneath
  // it, and enable would fail for a reason this test is not about.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::group_exec);
  net::State state;
  state.services = {service("A", "en0", users_proxies())};
  state.default_route_interface = "en0";
  const fs::path root = dir.path() / "build/platform-root";
  const fs::path folder = net::state_path(root).parent_path();
  ASSERT_TRUE(net::write(root, state));
  // The iterator visits what lies inside "build" but not "build" itself, which is why that folder
  // gets its own lchown after the loop.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "build")) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
  }
  ASSERT_EQ(::lchown((dir.path() / "build").c_str(), kUser, kUser), 0);
  // Uses lstat, so for a link it reports the owner of the link and not of its target.
  const auto owner_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_uid;
  };
  {
    // This lease ends with its block, before the folder it wrote to is replaced by a link. It also
    // shows that the user's rights suffice for an ordinary enable and restore.
    ProxyLease lease(root, kUser);
    ASSERT_TRUE(lease.enable(7890, "A"));
    EXPECT_EQ(owner_of(net::state_path(root)), kUser) << "written as the user";
    ASSERT_TRUE(lease.restore());
  }

  // Another configuration, in a folder only root writes; the user's folder becomes a link to it.
  const fs::path other = dir.path() / "other-root";
  ASSERT_TRUE(net::write(other, state));
  const fs::path others = net::state_path(other).parent_path();
  // With no rights left for group and others, kUser cannot enter this folder while root still can.
  // A write that got through would therefore have been made with root's rights.
  fs::permissions(others, fs::perms::owner_all);
  // Joins the name and contents of each file, so an added, removed or altered file changes the
  // text.
  const auto listing = [&] {
    std::string all;
    for (const auto& entry : fs::directory_iterator(others)) {
      std::ifstream in(entry.path());
      all += entry.path().filename().string() + ":" +
             std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    return all;
  };
  const std::string before = listing();
  // The folder has to go first: a symlink cannot be created over an existing name.
  fs::remove_all(folder);
  fs::create_directory_symlink(others, folder);
  // lchown gives the link itself to kUser. A plain chown would follow it and hand over the folder
  // only root may write.
  ASSERT_EQ(::lchown(folder.c_str(), kUser, kUser), 0);
  ProxyLease lease(root, kUser);
  EXPECT_FALSE(lease.enable(7890, "A"));
  // Nothing may stay held after the refusal, or the lease would later try to restore through the
  // link.
  EXPECT_FALSE(lease.held());
  EXPECT_EQ(listing(), before);

  // Nor through root's groups: a folder of root's group that the user may not enter.
  const int count = ::getgroups(0, nullptr);
  // The first getgroups call asked for the number alone; this one fetches the list. It is put back
  // at the end of the test because groups belong to the process, which other tests share.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  ASSERT_EQ(::getgroups(count, groups.data()), count);
  // Puts the process in group 0 for certain, whatever groups it was started with.
  const gid_t with_root[] = {0};
  ASSERT_EQ(::setgroups(1, with_root), 0);
  // Group 0 may now enter and write the folder, and the files in it are opened likewise. If the
  // lease changed its user id but kept root's supplementary groups, this enable would get through.
  fs::permissions(others, fs::perms::owner_all | fs::perms::group_all);
  for (const auto& entry : fs::directory_iterator(others)) {
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::group_write);
  }
  const std::string grouped = listing();
  ProxyLease through_group(root, kUser);
  EXPECT_FALSE(through_group.enable(7890, "A"));
  EXPECT_EQ(listing(), grouped);
  ASSERT_EQ(::setgroups(groups.size(), groups.data()), 0);
}

// Only the lock's owner opens the preferences lock: another user holding it could keep the lease
// from ever being given back, the proxy left on the kernel's port.
TEST_F(ProxyLeaseTest, NoOtherUserCanHoldTheLeasesLock) {
  QUORVINE_REQUIRE_ROOT();
  namespace fs = std::filesystem;
  // Opens each folder from the one holding the state up to and including the root. The child's
  // open can then be refused by the lock file's own mode and not by a folder it cannot enter.
  for (fs::path path = net::state_path(root()).parent_path(); path != root().parent_path();
       path = path.parent_path()) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  // As an earlier version made it, open to readers.
  const fs::path lock = net::state_path(root()).parent_path() / "preferences.lock";
  std::ofstream{lock};
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ProxyLease lease(root());
  ASSERT_TRUE(lease.enable(7890, "A"));
  struct stat info {};
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  // The mask drops the file type bits. The file started at 0644, so 0600 shows that enable
  // tightens a lock file that already exists instead of keeping its mode.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  // A child process does the attempt because giving up root cannot be undone. It leaves through
  // _exit, which runs no destructors, so its copy of the lease never restores anything.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The groups go before the user id: once that is no longer root, the kernel refuses to change
    // them. Exit code 2 means the rights could not be dropped, 1 that the lock could be opened, 0
    // that it was refused.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    ::_exit(::open(lock.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(lease.restore());
}

TEST(RestoreOwnedFieldsTest, PutsBackOnlyTheGroupsNobodyChanged) {
  const Json previous = parse(R"({"HTTPEnable":0,"HTTPSEnable":0,"SOCKSEnable":0,
                                  "ExceptionsList":["a"],"Other":1})");
  const Json applied = parse(R"({"HTTPEnable":1,"HTTPProxy":"127.0.0.1","HTTPPort":7890,
                                 "HTTPSEnable":1,"HTTPSProxy":"127.0.0.1","HTTPSPort":7890,
                                 "SOCKSEnable":1,"SOCKSProxy":"127.0.0.1","SOCKSPort":7890,
                                 "ExceptionsList":["a","localhost"],"Other":1})");
  struct Case {
    std::string name;
    Json current;
    Json expected;
  };
  const std::vector<Case> cases = {
      // Untouched since the lease wrote: the previous dictionary whole, its other keys included.
      {"unchanged", applied, previous},
      // The same dictionary in another key order is still unchanged.
      {"reordered", parse(R"({"Other":1,"ExceptionsList":["a","localhost"],
                             "SOCKSPort":7890,"SOCKSProxy":"127.0.0.1","SOCKSEnable":1,
                             "HTTPSPort":7890,"HTTPSProxy":"127.0.0.1","HTTPSEnable":1,
                             "HTTPPort":7890,"HTTPProxy":"127.0.0.1","HTTPEnable":1})"),
       previous},
      // The user moved HTTPS elsewhere: kept; the rest goes back, keys P lacks removed.
      {"https_changed", parse(R"({"HTTPEnable":1,"HTTPProxy":"127.0.0.1","HTTPPort":7890,
                 "HTTPSEnable":1,"HTTPSProxy":"10.1.1.1","HTTPSPort":8080,
                 "SOCKSEnable":1,"SOCKSProxy":"127.0.0.1","SOCKSPort":7890,
                 "ExceptionsList":["a","localhost"],"Other":2})"),
       parse(R"({"HTTPEnable":0,"HTTPSEnable":1,"HTTPSProxy":"10.1.1.1","HTTPSPort":8080,
                 "SOCKSEnable":0,"ExceptionsList":["a"],"Other":2})")},
      // The user added an exception: the list stays as edited, the protocols go back.
      {"exception_added", parse(R"({"HTTPEnable":1,"HTTPProxy":"127.0.0.1","HTTPPort":7890,
                 "HTTPSEnable":1,"HTTPSProxy":"127.0.0.1","HTTPSPort":7890,
                 "SOCKSEnable":1,"SOCKSProxy":"127.0.0.1","SOCKSPort":7890,
                 "ExceptionsList":["a","localhost","b"],"Other":1})"),
       parse(R"({"HTTPEnable":0,"HTTPSEnable":0,"SOCKSEnable":0,
                 "ExceptionsList":["a","localhost","b"],"Other":1})")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same_dictionary(restore_owned_fields(c.current, applied, previous), c.expected))
        << c.name << ": " << restore_owned_fields(c.current, applied, previous).dump();
  }
}

TEST(ProxyDictionaryTest, BinaryPropertyListRoundTrip) {
  // A negative integer, a real, a boolean, nested containers and text outside ASCII: kinds of
  // value that could lose their type or content on the way through a property list.
  const Json value = parse(R"({"HTTPEnable":1,"HTTPPort":-5,"Real":1.5,"On":true,
                               "ExceptionsList":["x",{"nested":[1,2]}],"Text":"代理"})");
  auto bytes = serialized(value);
  ASSERT_TRUE(bytes) << bytes.error();
  // Fatal, because the next line reads the first eight bytes, the header of a binary property
  // list.
  ASSERT_GE(bytes->size(), 8U);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  auto back = deserialize(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(same_dictionary(*back, value)) << back->dump();

  // An array is a valid property list but no proxy dictionary, so it can be written and must still
  // be refused on reading.
  auto array = serialized(parse("[1,2]"));
  ASSERT_TRUE(array);
  auto refused = deserialize(*array);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kBackupFormText);
  EXPECT_FALSE(deserialize(Bytes{'n', 'o', 'p', 'e'}));
  // A property list has no null, so the value is refused, not silently dropped.
  EXPECT_FALSE(serialized(parse(R"({"HTTPProxy":null})")));
}

TEST_F(ProxyLeaseTest, EnableTwiceThenRestoreGivesBackTheOriginalBytes) {
  const std::string original = state_text();
  ProxyLease lease(root());
  ASSERT_TRUE(lease.enable(7890, "A"));
  Json now = proxies_of("A");
  EXPECT_TRUE(matches_loopback(now, 7890));
  // The lease leaves the user's automatic configuration switched on; its own changes are to the
  // three protocols and the exceptions.
  EXPECT_EQ(now["ProxyAutoConfigEnable"], 1);
  EXPECT_EQ(now["HTTPSPort"].get<std::int64_t>(), 7890);
  // Existing entries first; of the four, only the missing ones, in their order.
  EXPECT_EQ(now["ExceptionsList"],
            parse(R"(["localhost","*.local","corp.example","127.0.0.1","::1"])"));
  // A second enable moves the port but must keep the first backup. Had it saved the dictionary of
  // port 7890 as the original, the comparison after the restore would fail.
  ASSERT_TRUE(lease.enable(7891, "A"));
  EXPECT_TRUE(matches_loopback(proxies_of("A"), 7891));
  ASSERT_TRUE(lease.restore());
  EXPECT_FALSE(lease.held());
  EXPECT_EQ(state_text(), original);
  // Nothing held: a second restore writes nothing.
  ASSERT_TRUE(lease.restore());
  EXPECT_EQ(state_text(), original);
}

TEST_F(ProxyLeaseTest, TheUsersOwnChangeSurvivesTheRestore) {
  ProxyLease lease(root());
  ASSERT_TRUE(lease.enable(7890, "A"));
  user_sets("A", [](Json& p) {
    p["HTTPSProxy"] = "10.9.9.9";
    p["HTTPSPort"] = 8443;
  });
  // Another enable now finds the settings changed and keeps the lease as it was.
  auto again = lease.enable(7891, "A");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kLeaseChangedText);
  EXPECT_TRUE(lease.held());
  ASSERT_TRUE(lease.restore());
  const Json back = proxies_of("A");
  EXPECT_EQ(back["HTTPSProxy"], "10.9.9.9");
  EXPECT_EQ(back["HTTPSEnable"], 1);
  EXPECT_EQ(back["HTTPProxy"], "10.0.0.8");
  EXPECT_FALSE(back.contains("SOCKSProxy"));
  EXPECT_EQ(back["ExceptionsList"], parse(R"(["localhost","*.local","corp.example"])"));
}

TEST_F(ProxyLeaseTest, RefusalsBeforeTheWriteChangeNothing) {
  const std::string original = state_text();
  ProxyLease lease(root());
  // "B" exists, but the default route runs over "A"'s interface, so a request naming "B" is out of
  // date.
  auto other = lease.enable(7890, "B");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kServiceChangedText);

  // Another process holds the preferences lock: refused at once.
  auto holder = platform::system_configuration::Preferences::create(root(), "other");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->lock(false));
  auto busy = lease.enable(7890, "A");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "锁定系统网络偏好失败（SystemConfiguration 3002）");
  // Released so that the next refusal comes from the missing service and not from the lock.
  holder->unlock();

  // An empty state has neither services nor a default route.
  net::State none;
  ASSERT_TRUE(net::write(root(), none));
  auto missing = lease.enable(7890, "A");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNoActiveServiceText);
  EXPECT_FALSE(lease.held());
  EXPECT_NE(state_text(), original);  // only the test's own write
}

TEST_F(ProxyLeaseTest, AReadBackTimeOutKeepsTheLeaseForALaterRestore) {
  const std::string original = state_text();
  ProxyLease lease(root());
  // The system never shows the new proxies in effect.
  lease.set_effective_proxies_for_test([] { return std::optional<Json>(Json::object()); });
  // The proxies are already written when the wait for them runs out. The call fails, yet the lease
  // must stay held, since it has the backup needed to undo that write.
  auto enabled = lease.enable(7890, "A");
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), kReadBackTimeoutText);
  EXPECT_TRUE(lease.held());
  EXPECT_TRUE(matches_loopback(proxies_of("A"), 7890));
  // Puts back a reader of the real state, so the restore can see its own write take effect. The
  // root is copied into the function, which the lease keeps.
  lease.set_effective_proxies_for_test(
      [root = root()] { return platform::system_configuration::dynamic_store_copy_proxies(root); });
  ASSERT_TRUE(lease.restore());
  EXPECT_EQ(state_text(), original);
}

TEST_F(ProxyLeaseTest, RestoreAfterThePrimaryMovedWritesWithoutWaiting) {
  const std::string original_b = proxies_of("B").dump();
  ProxyLease lease(root());
  ASSERT_TRUE(lease.enable(7890, "A"));
  // "B" becomes primary while the lease still holds "A".
  ASSERT_TRUE(net::update(root(), [](net::State& state) -> base::Status<std::string> {
    state.default_route_interface = "en1";
    return base::Unit{};
  }));
  // Counts how often the effective proxies are read. The empty dictionary it answers with would
  // never match "A"'s settings, so a restore that waited could not succeed.
  std::atomic<int> reads = 0;
  lease.set_effective_proxies_for_test([&reads] {
    ++reads;
    return std::optional<Json>(Json::object());
  });
  ASSERT_TRUE(lease.restore());
  // The effective proxies now come from "B", so waiting for "A"'s to appear there would be
  // pointless. "A" is still written back, and "B" is left alone.
  EXPECT_EQ(reads.load(), 0);
  EXPECT_TRUE(same_dictionary(proxies_of("A"), users_proxies()));
  EXPECT_EQ(proxies_of("B").dump(), original_b);
}

TEST_F(ProxyLeaseTest, ARestoreWithNothingToPutBackWritesNothing) {
  ProxyLease lease(root());
  ASSERT_TRUE(lease.enable(7890, "A"));
  // The user put everything back by hand.
  user_sets("A", [](Json& p) { p = users_proxies(); });
  std::atomic<int> reads = 0;
  lease.set_effective_proxies_for_test([&reads] {
    ++reads;
    return std::optional<Json>();
  });
  // No group equals what the lease applied any more, so the restored dictionary is the current
  // one. The lease still ends, although there was nothing to write.
  ASSERT_TRUE(lease.restore());
  EXPECT_FALSE(lease.held());
  EXPECT_EQ(reads.load(), 0) << "nothing written, nothing to wait for";
}

TEST_F(ProxyLeaseTest, ABackupThatIsNoDictionaryKeepsTheLease) {
  ProxyLease lease(root());
  ASSERT_TRUE(lease.enable(7890, "A"));
  auto array = serialized(parse("[1]"));
  ASSERT_TRUE(array);
  // Replaces the backup with a well-formed property list of the wrong kind, so the restore fails
  // on its form and not on reading it.
  lease.set_previous_for_test(*array);
  auto restored = lease.restore();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), kBackupFormText);
  // Without a usable backup the restore must leave both the settings and the hold as they are.
  EXPECT_TRUE(lease.held());
  EXPECT_TRUE(matches_loopback(proxies_of("A"), 7890));
}

TEST_F(ProxyLeaseTest, EndingTheLeaseRestores) {
  const std::string original = state_text();
  {
    ProxyLease lease(root());
    ASSERT_TRUE(lease.enable(7890, "A"));
    // Both objects end with the block, the moved-to one first. The hold must pass over with the
    // move, so that one restore puts the original back and the emptied lease does nothing.
    ProxyLease moved = std::move(lease);
  }
  EXPECT_EQ(state_text(), original);
}

}  // namespace
}  // namespace quorvine::tun_service::proxy_preferences
