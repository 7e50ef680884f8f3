// The login-item launcher as the system starts it: a copy inside a bundle opens that bundle in
// the background with `--autostart` through the `open` stand-in, and each failure prints its one
// line and exits 1.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "standin_control.hpp"
#include "support/captured.hpp"
#include "support/netns.hpp"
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
    std::ofstream(app) << "#!/bin/sh\necho \"$@\" > '" << (dir_.path() / "launched.tmp").string()
                       << "' && mv '" << (dir_.path() / "launched.tmp").string() << "' '"
                       << (dir_.path() / "launched").string() << "'\n";
    fs::permissions(app, fs::perms::owner_all);
    return bundle;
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

  test::TempDir dir_;
  fs::path root_;
};

TEST_F(LoginLauncherTest, OpensItsBundleInTheBackgroundWithAutostart) {
  const fs::path app = bundle("Quorvine.app");
  const fs::path launcher = install(app / "Contents/MacOS/quorvine-login-helper");
  const LauncherRun run = launch(launcher);
  EXPECT_TRUE(run.status.success()) << run.status.text() << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(
      tools::calls(root_),
      (std::vector<tools::Call>{{"open", {"-g", "-a", app.string(), "--args", "--autostart"}}}));
  // The application itself was started with the switch.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(dir_.path() / "launched") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  std::ifstream launched(dir_.path() / "launched");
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
  ASSERT_TRUE(tools::set_faults(root_, {tools::Fault{.program = "open", .exit_code = 1}}));
  LauncherRun run = launch(launcher);
  EXPECT_EQ(run.status, (base::process::ExitStatus{.exited = true, .code = 1}));
  EXPECT_EQ(run.err, "Quorvine login launch: LaunchServices did not open Quorvine\n");
  EXPECT_EQ(tools::calls(root_).size(), 1U);

  fs::remove(root_ / "usr/bin/open");
  run = launch(launcher);
  EXPECT_EQ(run.status, (base::process::ExitStatus{.exited = true, .code = 1}));
  EXPECT_EQ(run.err, "Quorvine login launch: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "launched"));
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
