#include "tun_daemon/staging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "base/yaml_edit.hpp"
#include "support/free_port.hpp"
#include "support/hostile_tun_config.hpp"
#include "support/netns.hpp"
#include "support/root_store.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "tun_daemon/reload.hpp"
#include "tun_daemon/session.hpp"

namespace quorvine::tun_service::daemon {
namespace {

namespace fs = std::filesystem;

constexpr Uid kCaller = 4242;
constexpr Uid kStranger = 4343;
const std::string kLease(64, 'c');
constexpr std::string_view kTunFailure =
    "Start TUN listening error: configure tun interface: Connect: operation not permitted";

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void own(const fs::path& path, Uid uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The configuration `sent` as the helper stages it: the same but for the controller's secret,
// which is the staging's own.
void expect_staged_as_sent(const std::string& staged, const std::string& sent,
                           std::string_view secret) {
  namespace yaml = base::yaml;
  auto staged_tree = yaml::parse(staged);
  auto sent_tree = yaml::parse(sent);
  ASSERT_TRUE(staged_tree && sent_tree);
  EXPECT_EQ(yaml::as_string(yaml::find(*staged_tree, "secret")), secret);
  yaml::insert(*sent_tree, "secret", yaml::string_node(secret));
  std::string staged_text;
  std::string sent_text;
  ASSERT_TRUE(yaml::write_normalized(*staged_tree, staged_text));
  ASSERT_TRUE(yaml::write_normalized(*sent_tree, sent_text));
  EXPECT_EQ(staged_text, sent_text);
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A signed bundle whose kernel is the stand-in, a platform root and the caller's home, all in
// the test's own folder. Staging writes as root, so these tests run only as root.
class TunStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Staging writes into root-owned folders.
    QUORVINE_REQUIRE_ROOT();
    fs::create_directories(dir_.path() / "root");
    bundle_.emplace(dir_.path() / "bundle");
    bundle_->copy_executable("mihomo", QUORVINE_MIHOMO);
    bundle_->sign_all();
    place_ = Place{dir_.path() / "root", bundle_->executable("mihomo"),
                   [this](Uid uid) -> std::optional<fs::path> {
                     if (uid == kCaller) {
                       return home_;
                     }
                     return std::nullopt;
                   }};
    fs::create_directories(runtime_folder());
    for (fs::path path = runtime_folder(); path != dir_.path(); path = path.parent_path()) {
      own(path, kCaller);
    }
  }

  fs::path runtime_folder() const {
    return home_ / "Library" / "Application Support" / "com.nolbrek.pallidon" / "runtime";
  }
  fs::path staged() const {
    return dir_.path() / "root" / "Library" / "Application Support" / "com.nolbrek.pallidon" /
           "tun-runtime" / std::to_string(kCaller);
  }
  // A geodata source of the caller's own.
  fs::path source(std::string_view name, std::string_view content = "geo") const {
    const fs::path path = runtime_folder() / name;
    write(path, content);
    own(path, kCaller);
    return path;
  }
  // A file only root may read, outside the caller's folders.
  fs::path root_only() const {
    const fs::path path = dir_.path() / "secret";
    write(path, "root only");
    ::chmod(path.c_str(), 0600);
    return path;
  }

  Status prepare(std::string_view config = {}) {
    const std::string text =
        config.empty() ? test::accepted_tun_config(controller_port_) : std::string(config);
    return prepare_locked(runtime_.state, kCaller, text, place_);
  }

  // What a staging left in the per-user folder besides the files it stages: its temporary files.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(staged(), ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with('.') || name.find(".next") != std::string::npos) {
        found.push_back(name);
      }
    }
    return found;
  }

  test::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  std::optional<test::SignedBundle> bundle_;
  Place place_;
  Runtime runtime_;
  // Where a started kernel's controller listens.
  std::uint16_t controller_port_ = test::free_port();
};

TEST_F(TunStagingTest, StagesTheKernelTheConfigurationAndTheCallersGeodata) {
  source("GeoSite.dat", "sites");
  source("ASN.mmdb", "asn");
  ASSERT_TRUE(prepare()) << prepare().error();

  EXPECT_EQ(read(staged() / "GeoSite.dat"), "sites");
  EXPECT_EQ(read(staged() / "ASN.mmdb"), "asn");
  EXPECT_FALSE(fs::exists(staged() / "GeoIP.dat"));
  // The kernel's controller answers to a secret the staging made, whatever the caller sent.
  ASSERT_TRUE(runtime_.state.staged_controller);
  EXPECT_EQ(runtime_.state.staged_controller->secret.size(), 2 * kControllerSecretBytes);
  expect_staged_as_sent(read(staged() / "active.yaml"), test::accepted_tun_config(controller_port_),
                        runtime_.state.staged_controller->secret);
  EXPECT_EQ(read(staged() / "mihomo"), read(QUORVINE_MIHOMO));
  EXPECT_EQ(mode_of(staged() / "mihomo"), 0500U);
  EXPECT_EQ(mode_of(staged() / "active.yaml"), 0600U);
  EXPECT_EQ(mode_of(staged() / "GeoSite.dat"), 0600U);
  EXPECT_EQ(mode_of(staged()), 0700U);
  EXPECT_EQ(mode_of(staged().parent_path()), 0700U);
  EXPECT_FALSE(fs::exists(staged() / ".mihomo.next"));

  const HelperRuntime& state = runtime_.state;
  EXPECT_EQ(state.config_path, staged() / "active.yaml");
  ASSERT_TRUE(state.version);
  EXPECT_NE(state.version->find("v1.19.30"), std::string::npos) << *state.version;
  const auto logs = state.logs->newest(kCaller, 10);
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(logs[0].message, "TUN 配置已在特权运行目录完成预检");
  EXPECT_TRUE(state.logs->newest(kStranger, 10).empty());

  // A second staging replaces the files; a leftover temporary file is no obstacle.
  write(staged() / ".mihomo.next", "left over");
  source("GeoSite.dat", "sites 2");
  ASSERT_TRUE(prepare());
  EXPECT_EQ(read(staged() / "GeoSite.dat"), "sites 2");
}

// Sources that are not the caller's own regular file are not read: nothing is copied.
TEST_F(TunStagingTest, GeodataThatIsNotTheCallersOwnFileIsNotCopied) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> table = {
      {"symbolic link", [&](const fs::path& at) { fs::create_symlink(root_only(), at); }},
      {"FIFO",
       [&](const fs::path& at) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         own(at, kCaller);
       }},
      {"hard link to a root-only file",
       [&](const fs::path& at) { fs::create_hard_link(root_only(), at); }},
      {"hard link of the caller's own",
       [&](const fs::path& at) {
         const fs::path other = source("elsewhere");
         fs::create_hard_link(other, at);
       }},
      {"another owner",
       [&](const fs::path& at) {
         write(at, "theirs");
         own(at, kStranger);
       }},
      {"257 MiB",
       [&](const fs::path& at) {
         write(at, "");
         ASSERT_EQ(::truncate(at.c_str(), static_cast<off_t>(kGeodataLimit + 1)), 0);
         own(at, kCaller);
       }},
  };
  for (const auto& [name, make] : table) {
    const fs::path at = runtime_folder() / "GeoIP.dat";
    fs::remove_all(at);
    fs::remove_all(staged() / "GeoIP.dat");
    make(at);
    // The staging runs on a thread of its own: one that hangs (an open the FIFO blocks) fails at
    // the bound, and is then let go by a writer so that the test ends.
    std::promise<Status> outcome;
    auto prepared = outcome.get_future();
    std::thread preparing([&] { outcome.set_value(prepare()); });
    const bool ended = prepared.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
      const int writer = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        ::close(writer);
      }
    }
    preparing.join();
    EXPECT_TRUE(ended) << name << ": the staging did not end within 30 s";
    const Status status = prepared.get();
    ASSERT_TRUE(status) << name << ": " << status.error();
    EXPECT_FALSE(fs::exists(staged() / "GeoIP.dat")) << name;
    EXPECT_FALSE(fs::exists(staged() / "GeoIP.next")) << name;
  }
}

TEST_F(TunStagingTest, ALinkedFolderOnTheWayToTheSourcesIsNotFollowed) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / "GeoSite.dat", "sites");
  own(elsewhere / "GeoSite.dat", kCaller);
  fs::remove_all(runtime_folder());
  fs::create_directory_symlink(elsewhere, runtime_folder());
  ASSERT_TRUE(prepare());
  EXPECT_FALSE(fs::exists(staged() / "GeoSite.dat"));
}

// Root stages only below folders nobody but root can change, from "/" on: in a platform root of
// root's, a folder of a user's or a link on the way is refused and nothing is written where it
// leads.
TEST_F(TunStagingTest, AFolderOfTheUsersAboveTheRuntimeFolderIsRefused) {
  const fs::path library = dir_.path() / "root" / "Library";
  const fs::path support = library / "Application Support";
  const fs::path users = dir_.path() / "users-tree";
  fs::create_directories(library);
  own(library, kCaller);
  EXPECT_EQ(prepare().error(), "拒绝不安全的特权运行目录：" + library.string());
  EXPECT_FALSE(fs::exists(support));
  own(library, 0);
  fs::create_directories(users);
  own(users, kCaller);
  fs::create_directory_symlink(users, support);
  EXPECT_EQ(prepare().error(), "拒绝不安全的特权运行目录：" + support.string());
  EXPECT_TRUE(fs::is_empty(users));
  fs::remove(support);
  fs::create_directories(support / "com.nolbrek.pallidon");
  own(support, kCaller);
  EXPECT_EQ(prepare().error(), "拒绝不安全的特权运行目录：" + support.string());
  own(support, 0);
  fs::permissions(support / "com.nolbrek.pallidon", fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(prepare().error(),
            "拒绝不安全的特权运行目录：" + (support / "com.nolbrek.pallidon").string());
  fs::permissions(support / "com.nolbrek.pallidon", fs::perms::group_write,
                  fs::perm_options::remove);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(mode_of(staged().parent_path()), 0700U);
  EXPECT_EQ(mode_of(staged()), 0700U);
}

// A platform root a user can change (a build an ordinary user made, or a link in its place): root
// stages into its own store, and nothing of root's lands in the platform root or where its
// folders lead, whatever the user links there, before the staging or between two.
TEST_F(TunStagingTest, APlatformRootOfTheUsersIsStagedInRootsStore) {
  const fs::path root = dir_.path() / "root";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const test::RootStoreOf store(root);
  const fs::path in_store = store.path() / "Library/Application Support/com.nolbrek.pallidon" /
                            "tun-runtime" / std::to_string(kCaller);

  // The platform root itself a link.
  fs::remove(root);
  fs::create_directory_symlink(elsewhere, root);
  ASSERT_TRUE(prepare()) << prepare().error();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(runtime_.state.config_path, in_store / "active.yaml");
  fs::remove(root);

  // The user's own, with its Library and Application Support led elsewhere.
  fs::create_directories(root);
  own(root, kCaller);
  fs::create_directory_symlink(elsewhere, root / "Library");
  own(root / "Library", kCaller);
  ASSERT_TRUE(prepare()) << prepare().error();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(runtime_.state.config_path, in_store / "active.yaml");
  EXPECT_EQ(read(in_store / "mihomo"), read(QUORVINE_MIHOMO));
  for (fs::path folder = in_store; folder != store.path().parent_path();
       folder = folder.parent_path()) {
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_uid, 0U) << folder;
    EXPECT_EQ(info.st_mode & 022, 0U) << folder;
  }
}

TEST_F(TunStagingTest, UnsafeFoldersAndDestinationsAreRefused) {
  const fs::path root = staged().parent_path();
  fs::create_directories(root.parent_path());
  fs::create_directory_symlink(dir_.path(), root);
  EXPECT_EQ(prepare().error(), "拒绝不安全的特权运行目录：" + root.string());
  fs::remove(root);

  fs::create_directories(root);
  own(root, kCaller);
  EXPECT_EQ(prepare().error(), "拒绝不安全的特权运行目录：" + root.string());
  own(root, 0);

  ASSERT_TRUE(prepare());
  const auto staged_path = runtime_.state.config_path;
  fs::remove(staged() / "active.yaml");
  fs::create_symlink(root_only(), staged() / "active.yaml");
  EXPECT_EQ(prepare().error(), "拒绝覆盖不安全的特权配置文件");
  EXPECT_FALSE(fs::exists(staged() / ".active.yaml.next"));
  EXPECT_EQ(read(root_only()), "root only");

  fs::remove(staged() / "active.yaml");
  write(staged() / "active.yaml", "x");
  own(staged() / "active.yaml", kCaller);
  EXPECT_EQ(prepare().error(), "拒绝覆盖不安全的特权配置文件");

  fs::remove(staged() / "active.yaml");
  fs::remove(staged() / "mihomo");
  fs::create_symlink(root_only(), staged() / "mihomo");
  EXPECT_EQ(prepare().error(), "拒绝覆盖不安全的特权 Mihomo 文件");
  EXPECT_EQ(read(root_only()), "root only");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(TunStagingTest, AKernelWithABrokenSignatureIsNeverStaged) {
  std::ofstream(bundle_->executable("mihomo"), std::ios::app) << "tampered";
  EXPECT_FALSE(prepare());
  EXPECT_FALSE(fs::exists(staged() / "mihomo"));
  EXPECT_FALSE(runtime_.state.config_path);
}

// Only the kernel of the helper's own signer runs as root: a signature anyone can make, one of
// another team or for another program, or one by a key nobody trusts, is refused, and nothing of
// the attempt is left.
TEST_F(TunStagingTest, AKernelNotSignedAsTheHelpersKernelIsNeverStaged) {
  namespace signing = platform::code_signature;
  const std::string untrusted = signing::generate_key_pair().secret_hex;
  struct Case {
    std::string name;
    signing::Identity identity;
    std::optional<std::string> secret;
    std::string refusal;
  };
  for (const Case& c :
       {Case{"ad hoc", {"mihomo", "", false, true}, std::nullopt, "代码签名无效：OSStatus -67050"},
        Case{"another team",
             {"mihomo", "OTHERTEAM1", true, false},
             std::nullopt,
             "代码签名无效：OSStatus -67050"},
        Case{"another program",
             {"com.nolbrek.pallidon", std::string(test::kTestTeam), true, false},
             std::nullopt,
             "代码签名无效：OSStatus -67050"},
        Case{"untrusted key",
             {"mihomo", std::string(test::kTestTeam), true, false},
             untrusted,
             "代码签名无效：OSStatus -67061"}}) {
    SCOPED_TRACE(c.name);
    bundle_->sign_executable("mihomo", c.identity, c.secret);
    const Status outcome = prepare();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.refusal);
    EXPECT_FALSE(fs::exists(staged() / "mihomo"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  bundle_->sign_executable("mihomo", test::SignedBundle::identity_of("mihomo"));
  EXPECT_TRUE(prepare());
}

// The registered user changes and grows the bundle's kernel right after the helper checked it:
// the copy reads only the checked descriptor, up to the size it was checked at, under a lease the
// user's open breaks. Either the copy notices the break and refuses with a clear text, leaving no
// file behind, or it had already read every checked byte, and the staged kernel is exactly what
// was checked; never anything the user wrote. The changed kernel is then refused by its size
// before a byte of it is read.
TEST_F(TunStagingTest, AKernelGrownAfterItsCheckIsRefusedAndLeavesNothing) {
  namespace signing = platform::code_signature;
  const fs::path kernel = bundle_->executable("mihomo");
  // Padded so that the copy takes long enough to be caught in the act.
  const auto checked_size = static_cast<off_t>(fs::file_size(kernel) + (64U << 20));
  ASSERT_EQ(::truncate(kernel.c_str(), checked_size), 0);
  bundle_->sign_executable("mihomo", test::SignedBundle::identity_of("mihomo"));
  const fs::path checked = dir_.path() / "checked-mihomo";
  fs::copy_file(kernel, checked);
  const auto grown = static_cast<off_t>(signing::kExecutableSizeLimit + (1U << 20));

  std::atomic<bool> done{false};
  std::atomic<bool> broke{false};
  std::thread grower([&] {
    // Once the copy has begun (its temporary file is there), the check lies behind it.
    while (!done && !fs::exists(staged() / ".mihomo.next")) {
    }
    if (!done) {
      // Opened for writing while the helper holds the kernel: its lease breaks at once.
      const int refused = ::open(kernel.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      broke = refused < 0 && errno == EWOULDBLOCK;
      if (refused >= 0) {
        ::close(refused);
      }
    }
    // Then it writes into the checked bytes (at their end, where the copy comes last) and grows
    // the kernel, as soon as the helper lets go of it.
    const int writer = ::open(kernel.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string changed = "changed";
    ASSERT_EQ(::pwrite(writer, changed.data(), changed.size(),
                       checked_size - static_cast<off_t>(changed.size())),
              static_cast<ssize_t>(changed.size()));
    ASSERT_EQ(::ftruncate(writer, grown), 0);
    ::close(writer);
  });
  const Status first = prepare();
  done = true;
  grower.join();
  if (!first) {
    // The copy saw the user's open: the helper's hold on the kernel was there to break.
    EXPECT_TRUE(broke) << "refused without the helper's hold on the kernel being seen";
    EXPECT_EQ(first.error(), kBundleKernelChangedText);
    EXPECT_FALSE(fs::exists(staged() / "mihomo"));
    EXPECT_FALSE(runtime_.state.config_path);
  } else {
    // The copy had ended before the user's open: what was staged is the checked kernel.
    EXPECT_TRUE(read(staged() / "mihomo") == read(checked))
        << "the staged kernel is not the one that was checked";
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(kernel), static_cast<std::uintmax_t>(grown));

  const auto began = std::chrono::steady_clock::now();
  const Status bounded = prepare();
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(), "代码签名无效：OSStatus -67061");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A kernel that grows while it is copied, where no lease tells of the writer (a file nobody else
// writes, read by another caller than root): the copy stops at the size the kernel was checked at
// and refuses, never copying what was added.
TEST(CheckedKernelCopyTest, AKernelGrownDuringTheCopyIsCopiedOnlyToItsCheckedSize) {
  test::TempDir dir;
  const fs::path kernel = dir.path() / "mihomo";
  constexpr std::size_t kSize = 1U << 20;
  write(kernel, std::string(kSize, 'k'));
  CheckedKernel checked{kernel, base::process::Fd(::open(kernel.c_str(), O_RDONLY | O_CLOEXEC))};
  ASSERT_TRUE(checked.fd.valid());
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::process::Fd reading(ends[0]);
  base::process::Fd writing(ends[1]);
  Status copied = base::Unit{};
  std::thread copying([&] {
    copied = copy_checked_kernel(checked, writing.get());
    writing.reset();
  });
  // The copy has begun once its first bytes wait in the pipe (it then waits for room): the
  // kernel grows behind it.
  pollfd ready{reading.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1);
  std::ofstream(kernel, std::ios::binary | std::ios::app) << std::string(kSize, 'g');
  std::string received;
  char buffer[65536];
  for (ssize_t got; (got = ::read(reading.get(), buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  copying.join();
  EXPECT_EQ(received, std::string(kSize, 'k'));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), kBundleKernelChangedText);
}

TEST_F(TunStagingTest, AConfigurationTheKernelRefusesKeepsTheLastStaging) {
  ASSERT_TRUE(prepare());
  const auto version = runtime_.state.version;
  const test::ScopedEnvironment fatal("MIHOMO_STANDIN_TEST_FATAL", "bad rule");
  const std::string next = test::accepted_tun_config(controller_port_) + "mode: global\n";
  auto refused = prepare(next);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("bad rule"), std::string::npos) << refused.error();
  const std::string written = read(staged() / "active.yaml");
  const auto tree = base::yaml::parse(written);
  ASSERT_TRUE(tree);
  const auto staged_secret = base::yaml::as_string(base::yaml::find(*tree, "secret"));
  ASSERT_TRUE(staged_secret);
  expect_staged_as_sent(written, next, *staged_secret);
  EXPECT_EQ(runtime_.state.config_path, staged() / "active.yaml");
  EXPECT_EQ(runtime_.state.version, version);
}

// The bound is a real child's: it runs its full ten seconds, so that a busy machine never cuts a
// kernel short that was merely slow.
TEST_F(TunStagingTest, AHungVersionQueryIsKilledAtItsBound) {
  const test::ScopedEnvironment hang("MIHOMO_STANDIN_VERSION_MODE", "hang");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(prepare());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, kCommandLimit);
  EXPECT_LT(took, kCommandLimit * 4) << "the hung query was not ended at its bound";
  EXPECT_FALSE(runtime_.state.version);
  auto requirement = kernel_requirement();
  ASSERT_TRUE(requirement) << requirement.error();
  auto kernel = open_kernel(staged() / "mihomo", *requirement);
  ASSERT_TRUE(kernel) << kernel.error();
  EXPECT_EQ(core_version(*kernel).error(), "Mihomo 版本检查超时（10 秒），已终止检查进程");
}

// The root start, with the runtime lock held as the "start" request holds it.
class TunRootStartTest : public TunStagingTest {
 protected:
  Status start(Uid caller = kCaller) {
    std::unique_lock lock(runtime_);
    if (auto staged = prepare_locked(runtime_.state, caller,
                                     test::accepted_tun_config(controller_port_), place_);
        !staged) {
      return staged;
    }
    return runtime_start(runtime_, lock, caller, kLease);
  }
  bool logged(std::string_view part) const {
    for (const TunRuntimeLog& line : runtime_.state.logs->newest(kCaller, 2000)) {
      if (line.message.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(TunRootStartTest, StartsTheStagedKernelForItsOwner) {
  ASSERT_TRUE(start()) << start().error();
  ASSERT_TRUE(runtime_.state.runs());
  EXPECT_TRUE(logged("特权 Mihomo 已启动，PID " + std::to_string(runtime_.state.child->pid())));
  EXPECT_TRUE(lease_matches(runtime_.state, kCaller, kLease));

  std::lock_guard lock(runtime_);
  EXPECT_EQ(prepare().error(), "TUN 正在运行，请先停止后再预检或启动新会话；当前连接未更改");
  EXPECT_EQ(prepare_locked(runtime_.state, kStranger, test::accepted_tun_config(), place_).error(),
            "另一个用户正在使用 TUN Helper");
  runtime_.state.stop_child("应用请求停止 TUN");
}

// The kernel's controller answers to a secret made for the session, passed so that no other user
// sees it, on the port the configuration named.
TEST_F(TunRootStartTest, TheKernelAnswersToASecretOfItsSession) {
  ASSERT_TRUE(start());
  std::lock_guard lock(runtime_);
  const auto& controller = runtime_.state.controller;
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->secret.size(), 2 * kControllerSecretBytes);
  EXPECT_EQ(controller->port, controller_port_);
  const auto staged_tree = base::yaml::parse(read(staged() / "active.yaml"));
  ASSERT_TRUE(staged_tree);
  EXPECT_EQ(base::yaml::as_string(base::yaml::find(*staged_tree, "secret")), controller->secret);
  const fs::path process = "/proc/" + std::to_string(runtime_.state.child->pid());
  EXPECT_NE(read(process / "environ").find(std::string(kSecretVariable) + "=" + controller->secret),
            std::string::npos);
  EXPECT_EQ(read(process / "cmdline").find(controller->secret), std::string::npos);
  EXPECT_TRUE(root_controller(runtime_.state, kCaller, kLease));
  EXPECT_EQ(root_controller(runtime_.state, kStranger, kLease).error(), "TUN lease 已失效");
  runtime_.state.stop_child("应用请求停止 TUN");
  EXPECT_FALSE(runtime_.state.controller);
}

// A controller port the helper cannot pin nor look for (the kernel's own pick) stages nothing,
// even where the policy's check was passed by: no kernel starts, so no secret goes out unchecked.
TEST_F(TunRootStartTest, AControllerPortTheHelperCannotPinStartsNothing) {
  std::string config = test::accepted_tun_config(controller_port_);
  config.replace(config.find(std::to_string(controller_port_)),
                 std::to_string(controller_port_).size(), "0");
  std::unique_lock lock(runtime_);
  EXPECT_EQ(prepare_locked(runtime_.state, kCaller, config, place_).error(), kControllerPortText);
  EXPECT_FALSE(runtime_.state.config_path);
  EXPECT_EQ(runtime_start(runtime_, lock, kCaller, kLease).error(), "TUN 配置尚未准备");
  EXPECT_FALSE(runtime_.state.runs());
  EXPECT_FALSE(runtime_.state.controller);
}

// A tree put where the staged one was, after the staging, with a signed kernel and a
// configuration of its own: the kernel starts in the folder the staging checked and reads the
// configuration that passed.
TEST_F(TunRootStartTest, TheKernelRunsInTheFolderTheStagingChecked) {
  {
    std::unique_lock lock(runtime_);
    ASSERT_TRUE(prepare());
  }
  const fs::path support = dir_.path() / "root" / "Library" / "Application Support";
  fs::rename(support, support.parent_path() / "moved");
  fs::create_directories(staged());
  for (fs::path path = staged(); path != support.parent_path(); path = path.parent_path()) {
    own(path, path == staged() ? 0 : kCaller);
  }
  const fs::path moved_folder =
      support.parent_path() / "moved" / staged().lexically_relative(support);
  for (const char* name : {"mihomo", "mihomo.signature"}) {
    fs::copy_file(moved_folder / name, staged() / name);
  }
  // Not a configuration the kernel takes: a kernel that read it would exit at once.
  write(staged() / "active.yaml", "proxies: [unclosed\n");
  std::unique_lock lock(runtime_);
  const Status started = runtime_start(runtime_, lock, kCaller, kLease);
  ASSERT_TRUE(started) << started.error();
  const std::string command_line =
      read("/proc/" + std::to_string(runtime_.state.child->pid()) + "/cmdline");
  EXPECT_EQ(command_line.find((staged() / "active.yaml").string()), std::string::npos)
      << command_line;
  runtime_.state.stop_child("应用请求停止 TUN");
}

TEST_F(TunRootStartTest, AKernelThatExitsAtOnceFailsTheStart) {
  const test::ScopedEnvironment crash("MIHOMO_STANDIN_CRASH_AFTER_MS", "10");
  EXPECT_EQ(start().error(), "特权 Mihomo 已退出：exit status: 2");
  EXPECT_FALSE(runtime_.state.runs());
  ASSERT_TRUE(runtime_.state.last_error);
  EXPECT_EQ(runtime_.state.last_error->owner, kCaller);
}

TEST_F(TunRootStartTest, ATunSetUpErrorStopsTheKernel) {
  const test::ScopedEnvironment tun_error("MIHOMO_STANDIN_RUN_ERROR", std::string(kTunFailure));
  // The kernel reports the error once it has started, which on a loaded machine can take longer
  // than the settle wait itself: the wait is stretched so the report falls inside it.
  const base::TimeScaleForTest slower(3.0);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("configure tun interface"), std::string::npos) << started.error();
  EXPECT_FALSE(runtime_.state.runs());
  ASSERT_TRUE(runtime_.state.last_error);
  EXPECT_EQ(runtime_.state.last_error->text, started.error());
  EXPECT_TRUE(logged("TUN 初始化失败，PID "));
}

// On a slow machine the kernel reports its TUN set-up failure only after the settle wait, when the
// start was already answered: the helper still ends that kernel, and says why.
TEST_F(TunRootStartTest, ATunSetUpErrorAfterTheSettleWaitEndsTheSession) {
  const test::ScopedEnvironment tun_error("MIHOMO_STANDIN_RUN_ERROR", std::string(kTunFailure));
  const test::ScopedEnvironment late("MIHOMO_STANDIN_RUN_ERROR_AFTER_MS", "5000");
  ASSERT_TRUE(start()) << "the error comes seconds after the settle wait";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool running = true;
  while (running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto status = runtime_status(runtime_, kCaller);
    ASSERT_TRUE(status) << status.error();
    running = status->running;
  }
  ASSERT_FALSE(running) << "the late TUN set-up error was never acted on";
  const std::string reported = runtime_status(runtime_, kCaller)->last_error.value_or("");
  EXPECT_NE(reported.find(kTunFailure), std::string::npos) << reported;
  std::lock_guard lock(runtime_);
  EXPECT_EQ(heartbeat(runtime_.state, kCaller, kLease).error(), reported);
  EXPECT_TRUE(logged("检测到 TUN 运行错误，PID "));
}

TEST_F(TunRootStartTest, ARoutineErrorLineDoesNotStopTheKernel) {
  const test::ScopedEnvironment routine("MIHOMO_STANDIN_RUN_ERROR",
                                        "dial tcp tunnel.example.com:443: i/o timeout");
  ASSERT_TRUE(start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!logged("tunnel.example.com") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(logged("tunnel.example.com"));
  std::lock_guard lock(runtime_);
  runtime_.state.refresh_child();
  EXPECT_TRUE(runtime_.state.runs());
  runtime_.state.stop_child("应用请求停止 TUN");
}

// A stop and another user's session during the settle wait: the first start reports the change
// and leaves the session now recorded alone.
TEST_F(TunRootStartTest, ASessionReplacedDuringTheSettleWaitIsLeftAlone) {
  std::atomic<bool> finished{false};
  Status first = base::Unit{};
  std::thread starter([&] {
    first = start();
    finished = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool replaced = false;
  while (!replaced && !finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(runtime_);
    if (!finished && runtime_.state.runs() && runtime_.state.owner_uid == kCaller) {
      runtime_.state.stop_child("应用请求停止 TUN");
      base::process::Command command;
      command.program = "/bin/sleep";
      command.args = {"60"};
      auto other = base::process::spawn(std::move(command));
      ASSERT_TRUE(other);
      runtime_.state.child = std::move(*other);
      begin_session(runtime_.state, kStranger, std::string(64, 'd'));
      replaced = true;
    }
  }
  starter.join();
  ASSERT_TRUE(replaced) << "the start never released the lock for its settle wait";
  EXPECT_EQ(first.error(), "TUN 会话已变化，已忽略旧会话的启动结果");
  std::lock_guard lock(runtime_);
  runtime_.state.refresh_child();
  EXPECT_TRUE(runtime_.state.runs());
  EXPECT_EQ(runtime_.state.owner_uid, kStranger);
  runtime_.state.stop_child("应用请求停止 TUN");
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
