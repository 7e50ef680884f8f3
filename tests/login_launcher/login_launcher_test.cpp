// The login-item launcher as the system starts it: a copy inside a bundle opens that bundle in
// the background with `--autostart` through the `open` stand-in (the tests' build of it, which
// trusts only the tests' signing key), and each failure prints its one line and exits 1. `open`
// starts only a bundle whose signature it checked, and never as root.
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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
    root_ = dir_.platform_root("root");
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

// How a traced run of `open` went: its exit code, and how many system calls it made from its
// first open of the application's executable until it forked the application's process.
struct TracedOpen {
  int exit_code = -1;
  int calls_until_fork = 0;
  bool swapped = false;
};

// Runs `open` for `app` as an ordinary user, traced through its system calls; at the `swap_at`-th
// call from its first open of the application's executable (none: never), `swap` runs.
TracedOpen trace_open(const fs::path& root, const fs::path& app, uid_t user,
                      std::optional<int> swap_at, const std::function<void()>& swap) {
  const std::string program = QUORVINE_OPEN_STANDIN;
  std::vector<std::string> args = {program, "-g", "-a", app.string(), "--args", "signed"};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::string root_setting = "QUORVINE_PLATFORM_ROOT=" + root.string();
  char* envp[] = {root_setting.data(), nullptr};
  TracedOpen run;
  const pid_t traced = ::fork();
  if (traced < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }
  if (traced == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      ::_exit(126);
    }
    ::raise(SIGSTOP);
    ::execve(program.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(traced, &status, 0), traced);
  EXPECT_EQ(::ptrace(PTRACE_SETOPTIONS, traced, nullptr,
                     PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC),
            0);
  // The path a system call names at `address` of the traced process.
  const auto path_at = [&](std::uint64_t address) {
    std::string text(4096, '\0');
    iovec local{text.data(), text.size()};
    iovec remote{reinterpret_cast<void*>(address), text.size()};
    const ssize_t got = ::process_vm_readv(traced, &local, 1, &remote, 1, 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return std::string(text.c_str());
  };
  bool counting = false;
  bool forked = false;
  int calls = 0;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, traced, nullptr, deliver) != 0 ||
        ::waitpid(traced, &status, 0) != traced) {
      ADD_FAILURE() << "lost the traced open";
      return run;
    }
    deliver = 0;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      break;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // An event or a signal: the exec's event is passed over, a signal delivered.
      deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, traced, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY) {
      continue;
    }
    const std::uint64_t call = info.entry.nr;
    if (!counting && (call == SYS_openat2 || call == SYS_openat) &&
        path_at(info.entry.args[1]).ends_with("Contents/MacOS/quorvine")) {
      counting = true;
    }
    if (!counting) {
      continue;
    }
    ++calls;
    if (swap_at && calls == *swap_at) {
      swap();
      run.swapped = true;
    }
    if (!forked && (call == SYS_clone || call == SYS_clone3 || call == SYS_fork)) {
      forked = true;
      run.calls_until_fork = calls;
    }
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// `open` runs the very file whose signature it checked. Traced through its system calls, `open` has
// an unsigned program put in the place of the application at each moment in turn, from its first
// look at the application to its start: it either refuses (the swap came within the check) or
// starts the signed application it checked, never the unsigned one.
TEST_F(LoginLauncherTest, OpenRunsTheFileItChecked) {
  QUORVINE_REQUIRE_ROOT();  // traces `open` run as an ordinary user
  const fs::path app = bundle("Quorvine.app");
  sign(app);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path executable = app / "Contents/MacOS/quorvine";
  const fs::path kept = dir_.path() / "signed";
  fs::copy_file(executable, kept, fs::copy_options::copy_symlinks);
  const fs::path impostor = dir_.path() / "impostor";
  const fs::path launched = out_ / "launched";
  const auto swap = [&] {
    std::ofstream(impostor) << "#!/bin/sh\necho unsigned > '" << launched.string() << "'\n";
    fs::permissions(impostor, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::rename(impostor, executable);
  };
  const auto what_ran = [&](const TracedOpen& run) {
    std::string line;
    // Only an open that started something is waited for.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (run.exit_code == 0 && !fs::exists(launched) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream(launched) >> line;
    return line;
  };
  const TracedOpen untouched = trace_open(root_, app, kUser, std::nullopt, swap);
  ASSERT_EQ(untouched.exit_code, 0);
  EXPECT_EQ(what_ran(untouched), "signed");
  ASSERT_GT(untouched.calls_until_fork, 0);
  for (int at = 1; at <= untouched.calls_until_fork; ++at) {
    SCOPED_TRACE("swapped at call " + std::to_string(at));
    fs::remove(launched);
    fs::copy_file(kept, executable, fs::copy_options::overwrite_existing);
    const TracedOpen run = trace_open(root_, app, kUser, at, swap);
    ASSERT_TRUE(run.swapped);
    const std::string ran = what_ran(run);
    EXPECT_TRUE(run.exit_code == 1 || (run.exit_code == 0 && ran == "signed"))
        << "exit " << run.exit_code << ", ran " << ran;
    EXPECT_NE(ran, "unsigned");
  }
}

}  // namespace
}  // namespace quorvine
