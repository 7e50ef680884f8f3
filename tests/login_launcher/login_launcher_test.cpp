// The login-item launcher as the system starts it: a copy inside a bundle opens that bundle in
// the background with `--autostart` through the `open` stand-in (the tests' build of it, which
// trusts only the tests' signing key), and each failure prints its one line and exits 1. `open`
// starts only a bundle whose signature it checked, and never as root.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "platform/code_signature.hpp"
#include "standin_control.hpp"
#include "support/captured.hpp"
#include "support/netns.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"

namespace quorvine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace tools = platform_tools;

struct LauncherRun {
  base::process::ExitStatus status;
  std::string err;
};

class LoginLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    fs::create_directories(root_ / "usr/bin");
    fs::create_symlink(QUORVINE_OPEN_STANDIN, root_ / "usr/bin/open");
    tools::clear_calls(root_);
    // An ordinary user runs the launcher and what it opens: every user may reach the folder.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::create_directories(out_);
    // The tools' call log is written by whoever runs them (as root: nobody).
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(out_.c_str(), kUser, kUser), 0);
      ASSERT_EQ(::lchown(root_.c_str(), kUser, kUser), 0);
      for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
      }
    }
  }

  // The launcher copied to `place` (a copy: the system reports a copy's own path).
  fs::path install(const fs::path& place) {
    fs::create_directories(place.parent_path());
    fs::copy_file(QUORVINE_LOGIN_HELPER, place);
    return place;
  }

  // A bundle whose application records the arguments it was started with.
  fs::path bundle(const std::string& name) {
    const fs::path bundle = dir_.path() / "Applications" / name;
    fs::create_directories(bundle / "Contents/MacOS");
    const fs::path app = bundle / "Contents/MacOS/quorvine";
    std::ofstream(app) << "#!/bin/sh\necho \"$@\" > '" << (out_ / "launched.tmp").string()
                       << "' && mv '" << (out_ / "launched.tmp").string() << "' '"
                       << (out_ / "launched").string() << "'\n";
    fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return bundle;
  }

  // Signs every executable of the bundle and then the bundle with the tests' key, as the build
  // signs the application.
  static void sign(const fs::path& bundle) {
    namespace signing = platform::code_signature;
    test::write_info_plist(bundle / "Contents/Info.plist", "com.nolbrek.pallidon", "quorvine",
                           "0.7.54");
    std::ifstream key_file(QUORVINE_TEST_SIGNING_KEY);
    std::string secret;
    key_file >> secret;
    const auto identity = [](std::string identifier) {
      return signing::Identity{std::move(identifier), QUORVINE_TEST_TEAM, true, false};
    };
    for (const auto& [name, identifier] :
         {std::pair<std::string, std::string>{"quorvine", "com.nolbrek.pallidon"},
          {"quorvine-login-helper", "com.nolbrek.pallidon.login-helper"}}) {
      const fs::path executable = bundle / "Contents/MacOS" / name;
      if (fs::exists(executable)) {
        ASSERT_TRUE(signing::sign_executable(executable, identity(identifier), secret)) << name;
      }
    }
    ASSERT_TRUE(signing::sign_bundle(bundle, identity("com.nolbrek.pallidon"), secret));
  }

  // As an ordinary user, which the launcher and what it opens are (as root: nobody).
  static std::vector<std::string> as_user() {
    if (::geteuid() != 0) {
      return {};
    }
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser),
            "--regid=" + std::to_string(kUser), "--clear-groups", "--"};
  }

  LauncherRun launch(const fs::path& program, std::vector<std::string> prefix = {}) {
    base::process::Command command;
    if (prefix.empty()) {
      command.program = program;
    } else {
      command.program = prefix.front();
      command.args.assign(prefix.begin() + 1, prefix.end());
      command.args.push_back(program.string());
    }
    command.env = {{"QUORVINE_PLATFORM_ROOT", root_.string()}};
    auto files = base::process::capture_to_files(command);
    EXPECT_TRUE(files);
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child) << program;
    auto status = child->wait_for(60s);
    EXPECT_TRUE(status && *status) << "the launcher did not end";
    if (!status || !*status) {
      (void)child->kill_and_reap();
      return {};
    }
    return LauncherRun{**status, test::read_back(files->err)};
  }

  static constexpr uid_t kUser = 65534;
  test::TempDir dir_;
  fs::path root_;
  fs::path out_ = dir_.path() / "out";
};

TEST_F(LoginLauncherTest, OpensItsBundleInTheBackgroundWithAutostart) {
  const fs::path app = bundle("Quorvine.app");
  const fs::path launcher = install(app / "Contents/MacOS/quorvine-login-helper");
  sign(app);
  ASSERT_FALSE(HasFatalFailure());
  const LauncherRun run = launch(launcher, as_user());
  EXPECT_TRUE(run.status.success()) << run.status.text() << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(
      tools::calls(root_),
      (std::vector<tools::Call>{{"open", {"-g", "-a", app.string(), "--args", "--autostart"}}}));
  // The application itself was started with the switch.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(out_ / "launched") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  std::ifstream launched(out_ / "launched");
  std::string line;
  std::getline(launched, line);
  EXPECT_EQ(line, "--autostart");
}

TEST_F(LoginLauncherTest, RefusesToRunOutsideAnApplicationBundle) {
  const std::string refusal =
      "Quorvine login launch: login launcher is not inside an application bundle\n";
  for (const fs::path& place : {
           dir_.path() / "usr/local/bin/quorvine-login-helper",
           bundle("Quorvine.APP") / "Contents/MacOS/quorvine-login-helper",
           bundle("Quorvine.app2") / "Contents/MacOS/quorvine-login-helper",
       }) {
    const LauncherRun run = launch(install(place));
    EXPECT_EQ(run.status, (base::process::ExitStatus{.exited = true, .code = 1})) << place;
    EXPECT_EQ(run.err, refusal) << place;
  }
  EXPECT_TRUE(tools::calls(root_).empty());
}

TEST_F(LoginLauncherTest, ReportsOpenThatCannotStartOrFails) {
  const fs::path launcher =
      install(bundle("Quorvine.app") / "Contents/MacOS/quorvine-login-helper");
  // Started here as whoever runs the test: run as root, a tool takes planted faults only from a
  // folder of root's alone.
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(root_.c_str(), 0, 0), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0) << entry.path();
    }
  }
  ASSERT_TRUE(tools::set_faults(root_, {tools::Fault{.program = "open", .exit_code = 1}}));
  LauncherRun run = launch(launcher);
  EXPECT_EQ(run.status, (base::process::ExitStatus{.exited = true, .code = 1}));
  EXPECT_EQ(run.err, "Quorvine login launch: LaunchServices did not open Quorvine\n");
  EXPECT_EQ(tools::calls(root_).size(), 1U);

  fs::remove(root_ / "usr/bin/open");
  run = launch(launcher);
  EXPECT_EQ(run.status, (base::process::ExitStatus{.exited = true, .code = 1}));
  EXPECT_EQ(run.err, "Quorvine login launch: No such file or directory\n");
  EXPECT_FALSE(fs::exists(out_ / "launched"));
}

// `open` starts nothing whose signature does not hold (no signature, or an application changed
// after it was signed), and nothing as root.
TEST_F(LoginLauncherTest, OpenRefusesUnsignedBundlesAndRoot) {
  const fs::path app = bundle("Quorvine.app");
  const fs::path launcher = install(app / "Contents/MacOS/quorvine-login-helper");
  const std::string not_opened = "Quorvine login launch: LaunchServices did not open Quorvine\n";
  const std::string not_signed = "open: " + app.string() + " is not correctly signed\n";
  const LauncherRun unsigned_run = launch(launcher, as_user());
  EXPECT_EQ(unsigned_run.err, not_signed + not_opened);
  sign(app);
  ASSERT_FALSE(HasFatalFailure());
  std::ofstream(app / "Contents/MacOS/quorvine", std::ios::app)
      << "touch '" << out_.string() << "/changed'\n";
  const LauncherRun changed_run = launch(launcher, as_user());
  EXPECT_EQ(changed_run.err, not_signed + not_opened);
  if (::geteuid() == 0) {
    bundle("Quorvine.app");  // the application as it was signed
    const LauncherRun root_run = launch(launcher);
    EXPECT_EQ(root_run.err, "open: applications are not opened as root\n" + not_opened);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(out_ / "launched"));
  EXPECT_FALSE(fs::exists(out_ / "changed"));
}

// Without /proc the process cannot learn its own path: a mount namespace of the test's own hides
// it (root only).
TEST_F(LoginLauncherTest, ReportsItsOwnPathUnavailable) {
  // A mount namespace of its own, made with unshare.
  QUORVINE_REQUIRE_ROOT();
  ASSERT_TRUE(fs::exists("/usr/bin/unshare"));
  const fs::path launcher =
      install(bundle("Quorvine.app") / "Contents/MacOS/quorvine-login-helper");
  const LauncherRun run =
      launch(launcher, {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs none /proc && exec \"$0\""});
  EXPECT_EQ(run.status, (base::process::ExitStatus{.exited = true, .code = 1})) << run.err;
  EXPECT_EQ(run.err, "Quorvine login launch: No such file or directory\n");
  EXPECT_TRUE(tools::calls(root_).empty());
}

}  // namespace
}  // namespace quorvine
