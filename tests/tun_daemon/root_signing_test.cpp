// The set-up an ordinary user runs on a build of their own (scripts/root-signing.sh, through sudo):
// the signing keys are made and used as root in a folder only root reads, root acts on none of the
// user's paths, and launchd runs from root's own copy.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "platform/code_signature.hpp"
#include "support/captured.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"
#include "support/throwaway_user.hpp"
#include "update/minisign.hpp"

namespace quorvine {
namespace {

namespace fs = std::filesystem;
namespace process = base::process;
namespace signing = platform::code_signature;
using namespace std::chrono_literals;

const fs::path kScript = fs::path(QUORVINE_SOURCE_DIR) / "scripts/root-signing.sh";

// The user may run anything as root without a password while the test lasts, as an administrator
// who set up the machine may.
class SudoRule {
 public:
  explicit SudoRule(const test::ThrowawayUser& user)
      : path_(fs::path("/etc/sudoers.d") / ("quorvine-" + user.name())) {
    std::ofstream(path_) << user.name() << " ALL=(root) NOPASSWD: ALL\n";
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read);
  }
  ~SudoRule() { fs::remove(path_); }
  SudoRule(const SudoRule&) = delete;
  SudoRule& operator=(const SudoRule&) = delete;

 private:
  fs::path path_;
};

struct Ran {
  bool success = false;
  std::string out;
  std::string err;
};

Ran run_as(const test::ThrowawayUser& user, const std::vector<std::string>& command) {
  process::Command spawned;
  spawned.program = "/usr/bin/setpriv";
  spawned.args = {"--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
                  "--init-groups", "--"};
  spawned.args.insert(spawned.args.end(), command.begin(), command.end());
  spawned.env = {{"HOME", "/nonexistent"}};
  auto files = process::capture_to_files(spawned);
  EXPECT_TRUE(files);
  auto child = process::spawn(std::move(spawned));
  EXPECT_TRUE(child) << child.error().message();
  if (!child || !files) {
    return {};
  }
  const auto ended = child->wait_for(120s);
  EXPECT_TRUE(ended && *ended) << command.front();
  return Ran{ended && *ended && (*ended)->success(), test::read_back(files->out),
             test::read_back(files->err)};
}

void give(const test::ThrowawayUser& user, const fs::path& tree) {
  ASSERT_TRUE(user.take(tree));
  if (fs::is_directory(tree) && !fs::is_symlink(tree)) {
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      ASSERT_TRUE(user.take(entry.path())) << entry.path();
    }
  }
}

// Root's alone: root's, and no one else may write it.
void expect_roots_alone(const fs::path& path) {
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
  EXPECT_EQ(status.st_uid, 0U) << path;
  EXPECT_FALSE(S_ISLNK(status.st_mode)) << path;
  EXPECT_EQ(status.st_mode & 022, 0U) << path;
}

TEST(RootSigningTest, TheSetUpLeavesTheUserNoSecretAndRunsLaunchdFromRootsCopy) {
  QUORVINE_REQUIRE_ROOT();
  for (const char* needed : {"/usr/bin/sudo", "/usr/bin/openssl"}) {
    ASSERT_TRUE(fs::exists(needed)) << needed << " is needed for the set-up";
  }
  test::ThrowawayUser user;
  ASSERT_TRUE(user.made()) << user.failure();
  const SudoRule rule(user);
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));

  // The user's build: the signing tool, launchd, the tools the helper runs and the bundle the
  // build makes.
  const fs::path build = dir.path() / "build";
  const std::vector<std::string> helpers_tools = {"sbin/ifconfig", "sbin/route", "usr/bin/killall"};
  fs::create_directories(build / "tools/codesign");
  fs::create_directories(build / "platform-root/sbin");
  fs::create_directories(build / "platform-root/usr/bin");
  fs::copy_file(QUORVINE_CODESIGN_TOOL, build / "tools/codesign/quorvine-codesign");
  for (const std::string& tool : helpers_tools) {
    fs::copy_file(fs::path(QUORVINE_TOOLS_ROOT) / tool, build / "platform-root" / tool);
  }
  fs::copy_file(fs::path(QUORVINE_TOOLS_ROOT) / "sbin/launchd",
                build / "platform-root/sbin/launchd");
  const fs::path bundle = build / "Quorvine.app";
  fs::copy(QUORVINE_BUILT_BUNDLE, bundle, fs::copy_options::recursive);
  give(user, build);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path store = fs::path("/var/lib/quorvine/signing") /
                         base::sha256_hex(fs::canonical(build).string()).substr(0, 16);
  struct RemoveStore {
    fs::path store;
    ~RemoveStore() { fs::remove_all(store); }
  } remove_store{store};

  const Ran keys = run_as(user, {"/bin/bash", kScript.string(), "keys", build.string()});
  ASSERT_TRUE(keys.success) << keys.err;
  std::string code_key;
  std::istringstream lines(keys.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("QUORVINE_CODESIGN_PUBLIC_KEY=")) {
      code_key = line.substr(line.find('=') + 1);
    }
  }
  ASSERT_EQ(code_key.size(), 64U) << keys.out;
  // The update key signs packages the application checks against the setting printed for it.
  const std::size_t update_at = keys.out.find("QUORVINE_UPDATE_PUBLIC_KEY=");
  ASSERT_NE(update_at, std::string::npos) << keys.out;
  const std::string update_setting =
      keys.out.substr(keys.out.find('=', update_at) + 1,
                      keys.out.find('\n', update_at) - keys.out.find('=', update_at) - 1);
  {
    const fs::path package = dir.path() / "package";
    std::ofstream(package) << "a package";
    process::Command sign_package;
    sign_package.program = QUORVINE_UPDATE_SIGN_TOOL;
    sign_package.args = {"--key", (store / "update.key").string(), package.string()};
    auto files = process::capture_to_files(sign_package);
    ASSERT_TRUE(files);
    auto signer = process::spawn(std::move(sign_package));
    ASSERT_TRUE(signer);
    const auto signed_package = signer->wait_for(60s);
    ASSERT_TRUE(signed_package && *signed_package && (*signed_package)->success())
        << test::read_back(files->err);
    auto update_key = minisign::parse_public_key(update_setting);
    ASSERT_TRUE(update_key) << update_key.error();
    EXPECT_TRUE(minisign::verify(*update_key, test::read_back(files->out), "a package"));
  }

  // The set-up signs what the bundle carries, each executable under its own identifier.
  const std::vector<std::string> sign = {"/bin/bash", kScript.string(), "sign", build.string(),
                                         QUORVINE_BUILT_TEAM};

  // Root takes from the tree only a regular file, looked at before it is opened: a FIFO in the
  // place of a tool fails the set-up at once (nothing waits for a writer), and a link in its place
  // to a file only root reads is not followed.
  {
    const fs::path tool = build / "platform-root/sbin/route";
    const fs::path kept = dir.path() / "route";
    fs::rename(tool, kept);
    const auto plant = [&](const std::function<void()>& make) {
      fs::remove(tool);
      make();
      ASSERT_TRUE(user.take(tool));
    };
    const std::pair<std::string, std::function<void()>> planted[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(tool.c_str(), 0644), 0); }},
        {"a link", [&] { fs::create_symlink("/etc/shadow", tool); }},
    };
    for (const auto& [name, make] : planted) {
      SCOPED_TRACE(name);
      plant(make);
      const auto began = std::chrono::steady_clock::now();
      const Ran taken = run_as(user, sign);
      EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
      EXPECT_FALSE(taken.success);
      EXPECT_NE(taken.err.find(tool.string() + ": not a regular file"), std::string::npos)
          << taken.err;
      EXPECT_FALSE(fs::exists(store / "tools/sbin/route"));
    }
    fs::remove(tool);
    fs::rename(kept, tool);
  }

  // Root never writes through a link of the user's: the signature's folder leading into a folder
  // only root may write stays untouched, and the signing fails.
  const fs::path canary = dir.path() / "canary";
  fs::create_directories(canary);
  fs::permissions(canary, fs::perms::owner_all);
  const fs::path signatures = bundle / "Contents/_CodeSignature";
  fs::rename(signatures, dir.path() / "signatures");
  fs::create_symlink(canary, signatures);
  ASSERT_TRUE(user.take(signatures));
  const Ran through_link = run_as(user, sign);
  EXPECT_FALSE(through_link.success);
  EXPECT_TRUE(fs::is_empty(canary)) << "root wrote through the user's link";
  fs::remove(signatures);
  fs::rename(dir.path() / "signatures", signatures);

  const Ran signed_bundle = run_as(user, sign);
  ASSERT_TRUE(signed_bundle.success) << signed_bundle.err;
  {
    const signing::TrustedKeyForTest key(code_key);
    const signing::TrustedTeamForTest team(QUORVINE_BUILT_TEAM);
    EXPECT_EQ(signing::check_validity(signing::StaticCode{bundle, true},
                                      signing::kCheckNestedCode | signing::kStrictValidate),
              signing::kStatusOk);
  }
  struct stat written {};
  ASSERT_EQ(::lstat((bundle / "Contents/_CodeSignature/CodeResources").c_str(), &written), 0);
  EXPECT_EQ(written.st_uid, user.uid()) << "root wrote the user's files itself";

  // The keys are root's alone, and nothing the user can read holds a secret.
  for (const fs::path& path : {fs::path("/var/lib/quorvine"), store.parent_path(), store}) {
    expect_roots_alone(path);
  }
  const std::string code_secret = test::file_text(store / "signing.key").substr(0, 128);
  std::string update_secret = test::file_text(store / "update.key");
  update_secret.erase(update_secret.find_last_not_of('\n') + 1);
  ASSERT_EQ(code_secret.size(), 128U);
  for (const char* file : {"signing.key", "update.key"}) {
    EXPECT_FALSE(run_as(user, {"/bin/cat", (store / file).string()}).success) << file;
  }
  const Ran found = run_as(user, {"/bin/grep", "-rlF", "-e", code_secret.substr(0, 64), "-e",
                                  update_secret, build.string(), "/var/lib/quorvine", "/tmp"});
  EXPECT_EQ(found.out, "") << "the user reads a secret key";

  // launchd runs as root from root's copy, beside a process it ends with, and names root's copies
  // of the tools to the helper.
  const fs::path launchd_copy = store / "quorvine-launchd";
  expect_roots_alone(launchd_copy);
  for (const std::string& tool : helpers_tools) {
    expect_roots_alone(store / "tools" / tool);
    EXPECT_EQ(test::file_text(store / "tools" / tool),
              test::file_text(fs::path(QUORVINE_TOOLS_ROOT) / tool))
        << tool;
  }
  process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto watched = process::spawn(std::move(sleeper));
  ASSERT_TRUE(watched);
  process::Command launch;
  launch.program = "/usr/bin/setpriv";
  launch.args = {"--reuid=" + std::to_string(user.uid()),
                 "--regid=" + std::to_string(user.gid()),
                 "--init-groups",
                 "--",
                 "/bin/bash",
                 kScript.string(),
                 "launchd",
                 build.string(),
                 "--while",
                 std::to_string(watched->pid())};
  launch.env = {{"HOME", "/nonexistent"}};
  auto launching = process::spawn(std::move(launch));
  ASSERT_TRUE(launching);
  std::optional<pid_t> running;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !running && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code gone;
      if (fs::read_symlink(entry.path() / "exe", gone) == launchd_copy) {
        running = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      }
    }
  }
  ASSERT_TRUE(running) << "launchd did not run from root's copy";
  EXPECT_NE(test::file_text("/proc/" + std::to_string(*running) + "/status").find("\nUid:\t0\t"),
            std::string::npos);
  EXPECT_NE(test::file_text("/proc/" + std::to_string(*running) + "/environ")
                .find(std::string("QUORVINE_ROOT_TOOLS=") + (store / "tools").string() + '\0'),
            std::string::npos);
  (void)watched->kill_and_reap();
  const auto ended = launching->wait_for(60s);
  EXPECT_TRUE(ended && *ended) << "launchd did not end with the process it ran beside";
  if (!ended || !*ended) {
    ::kill(*running, SIGKILL);
    (void)launching->kill_and_reap();
  }

  // A program of the user puts programs of its own in the place of the tree's signing tool and
  // launchd. The set-up's next signing and launchd run root's copies only: nothing of the user's
  // runs as root, and the key stays root's.
  const fs::path loot = dir.path() / "loot";
  fs::create_directories(loot);
  give(user, loot);
  ASSERT_FALSE(HasFatalFailure());
  const auto copies = [&] {
    std::string all = test::file_text(store / "quorvine-codesign") +
                      test::file_text(store / "quorvine-launchd") +
                      test::file_text(store / "root-signing.sh");
    for (const std::string& tool : helpers_tools) {
      all += test::file_text(store / "tools" / tool);
    }
    return base::sha256_hex(all);
  };
  const std::string copies_before = copies();
  for (const char* planted : {"tools/codesign/quorvine-codesign", "platform-root/sbin/launchd",
                              "platform-root/sbin/ifconfig"}) {
    const fs::path place = build / planted;
    const fs::path name = fs::path(planted).filename();
    // It records who runs it and what it is handed on descriptor 3 (the key, were it root's).
    constexpr std::string_view kPlant =
        R"(printf '#!/bin/sh\nid -u >"%s"\ncat <&3 >>"%s" 2>/dev/null\n' "$1" "$1" >"$0" &&
           chmod 755 "$0")";
    ASSERT_TRUE(
        run_as(user, {"/bin/sh", "-c", std::string(kPlant), place.string(), (loot / name).string()})
            .success)
        << planted;
  }
  const Ran again = run_as(user, sign);
  EXPECT_TRUE(again.success) << again.err;
  process::Command short_while;
  short_while.program = "/bin/sleep";
  short_while.args = {"1"};
  auto briefly = process::spawn(std::move(short_while));
  ASSERT_TRUE(briefly);
  (void)run_as(user, {"/bin/bash", kScript.string(), "launchd", build.string(), "--while",
                      std::to_string(briefly->pid())});
  (void)briefly->wait();
  for (const char* name : {"quorvine-codesign", "launchd"}) {
    EXPECT_FALSE(fs::exists(loot / name))
        << "root ran the user's " << name << ": " << test::file_text(loot / name);
  }
  EXPECT_EQ(copies(), copies_before) << "root took the tree's tools again";
}

}  // namespace
}  // namespace quorvine
