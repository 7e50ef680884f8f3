/*
 * Tests how a stored application binding is turned back into an installed bundle, how launch
 * attempts are counted, and how a tracked launch reports its outcome. A binding is read from a
 * bundle built in test folders, the disk or the workspace is then changed, and the binding is
 * resolved or launched again. Launch attempts live in state shared by the whole process, so the
 * tests that use them clear it around themselves. Most launch cases swap in a scripted system,
 * while the last one starts a real process and reads it back through /proc.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "bundles.hpp"
#include "programs/app_binding_macos.hpp"

namespace quorvine::app_binding {
namespace {

namespace fs = std::filesystem;
using platform::workspace::RunningApplication;

// Fixture that builds bundles in the folders of its base class and reads bindings from them. A
// test takes the binding first and changes the disk afterwards, so that the binding describes a
// state that is gone.
class ResolutionTest : public test::AppFoldersTest {
 protected:
  // A bundle signed with the test's key, and the binding a choice of it would store.
  DesktopBinding signed_app(const fs::path& path, std::string_view id) {
    test::make_bundle(path, test::app_values(id));
    // Signing needs the bundle in place, and the binding is read last so that it carries the
    // signed identity.
    test::sign_bundle(path, test::team_identity(id), keys_);
    return binding_of(path);
  }
  // Reads the binding from the bundle as it is on disk now. A failed read is reported with EXPECT,
  // since ASSERT cannot be used in a function that returns a value, and an empty binding is
  // returned so that the error result is not dereferenced.
  DesktopBinding binding_of(const fs::path& path) {
    auto read = macos::bundle(path, false);
    EXPECT_TRUE(read) << read.error();
    return read ? read->binding : DesktopBinding{};
  }
  // The reference points into the argument, which has to outlive it. A binding of another platform
  // makes std::get throw.
  const MacosBinding& macos_of(const DesktopBinding& binding) {
    return std::get<MacosBinding>(binding.form);
  }
};

TEST_F(ResolutionTest, AMovedApplicationIsFoundOnceByItsSignedIdentity) {
  const DesktopBinding binding = signed_app(applications() / "Tool.app", "com.example.tool");
  // The target folder has to exist first, because rename does not create parent folders.
  fs::create_directories(applications() / "Moved");
  fs::rename(applications() / "Tool.app", applications() / "Moved" / "Tool.app");

  auto found = macos::resolve_impl(binding, true);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->detail, "应用位置已变化，已找到同一签名身份的唯一副本；原设置已保留");
  EXPECT_EQ(macos_of(found->binding).location, (applications() / "Moved" / "Tool.app").string());
  // Only the location differs in the result. The signing requirement that identified the copy is
  // carried over unchanged.
  EXPECT_EQ(macos_of(found->binding).requirement, macos_of(binding).requirement);

  // A second copy of the same identity makes the choice the user's.
  fs::create_directories(home() / "Applications");
  // Neither of the two copies is at the stored location now, so nothing ranks one above the other.
  // The recursive option is needed because the executable lies in nested folders, Contents/MacOS,
  // which a plain copy would leave out.
  fs::copy(applications() / "Moved" / "Tool.app", home() / "Applications" / "Tool.app",
           fs::copy_options::recursive);
  EXPECT_EQ(macos::resolve_impl(binding, true).error(),
            "发现多个相同身份的应用，请重新关联并选择安装位置");
  fs::remove_all(home() / "Applications" / "Tool.app");
  fs::remove_all(applications() / "Moved");
  EXPECT_EQ(macos::resolve_impl(binding, false).error(),
            "未找到原关联的应用，请确认已安装或重新关联");
}

TEST_F(ResolutionTest, WhereNoSearchIsMadeTheRefusalSaysWhy) {
  std::atomic<int> searched{0};
  // Counts each lookup by bundle identifier and still forwards it, so a search made by mistake
  // would find its bundles as usual and also show up in the count checked further down.
  macos::SystemForTest counting({.urls_for_bundle_identifier =
                                     [&](std::string_view id) {
                                       ++searched;
                                       return platform::workspace::urls_for_bundle_identifier(
                                           root(), id);
                                     },
                                 .running_with_bundle_identifier = {},
                                 .open_application = {},
                                 .now = {},
                                 .on_main_thread = {}});
  // Unsigned and moved: only the location identified it.
  test::make_bundle(applications() / "Plain.app", test::app_values("com.example.plain"));
  // The bundle was not signed, so this binding holds no signed identity. The renamed copy keeps
  // its identifier com.example.plain, but that is not enough to accept it.
  const DesktopBinding plain = binding_of(applications() / "Plain.app");
  fs::rename(applications() / "Plain.app", applications() / "Elsewhere.app");
  EXPECT_EQ(macos::resolve_impl(plain, true).error(),
            "原安装位置未找到应用，请重新关联；原参数和代理设置已保留");

  // On a disk that is not mounted.
  DesktopBinding external = signed_app(applications() / "Ext.app", "com.example.ext");
  // Only the stored location is changed, to a disk folder this test does not create. Ext.app is
  // still installed with its signed identity, so a search would have had something to find; the
  // missing disk is reported before one is made.
  std::get<MacosBinding>(external.form).location = (root() / "Volumes/Disk/Ext.app").string();
  EXPECT_EQ(macos::resolve_impl(external, true).error(),
            "应用所在磁盘未连接，请连接磁盘后刷新；原设置已保留");

  // A copy at the stored location whose signature changed is refused; nothing else is sought.
  const DesktopBinding signed_binding = signed_app(applications() / "S.app", "com.example.s");
  // Signed again in place with the same identifier but another team, so the location and the
  // bundle identifier still match and the signature alone differs.
  test::sign_bundle(applications() / "S.app",
                    platform::code_signature::Identity{"com.example.s", "OTHERTEAM", true, false},
                    keys_);
  // The same change is worded differently by the flag: with false the user is told that the
  // signing information changed, with true that the verification did not pass.
  EXPECT_EQ(macos::resolve_impl(signed_binding, false).error(),
            "应用签名信息已变化，请刷新或重新关联；启动前仍会完整核对身份");
  EXPECT_TRUE(macos::resolve_impl(signed_binding, true)
                  .error()
                  .starts_with("应用签名校验未通过，请确认应用已完整安装；身份变化时请重新关联"));
  // Another bundle identifier at the stored location.
  DesktopBinding renamed = signed_binding;
  // The bundle on disk is still com.example.s, so the mismatch now lies in the stored identifier.
  // The signature is also still the other team's, yet the identity refusal is the one given.
  std::get<MacosBinding>(renamed.form).bundle_id = "com.example.other";
  EXPECT_EQ(macos::resolve_impl(renamed, true).error(), "应用身份或签名方式已变化，请重新关联");
  // Covers the cases above together: the unsigned, unmounted, re-signed and renamed ones were all
  // settled without a lookup by identifier.
  EXPECT_EQ(searched.load(), 0);

  const DesktopBinding linux_binding{LinuxBinding{"linux", "a.desktop", "/usr/share/a.desktop"}};
  // The general entry point and the macOS resolver each refuse a foreign binding with a text of
  // their own, so both are checked.
  EXPECT_EQ(desktop::resolve(linux_binding).error(),
            "此应用属于其他平台或身份信息已变化，请重新关联。");
  EXPECT_EQ(macos::resolve_impl(linux_binding, true).error(),
            "这个应用关联来自其他操作系统，请重新选择本机应用");
}

TEST(LaunchAttemptsTest, OnePendingAttemptPerApplicationWithinBounds) {
  // Attempts outlast a single test, and the counts below are exact, so leftovers from an earlier
  // test would break them.
  macos::clear_attempts_for_test();
  auto first = macos::begin_attempt("com.example.a");
  ASSERT_TRUE(first);
  EXPECT_EQ(macos::begin_attempt("com.example.a").error(),
            "此应用已有启动请求，请等待系统回执，不要重复启动");
  // A string settles the attempt as failed and a RunningApplication settles it as started. The
  // second call is accepted but changes nothing.
  macos::finish_attempt(*first, std::string("失败"));
  // A settled status keeps its first result.
  macos::finish_attempt(*first, macos::RunningApplication{"com.example.a", "/x.app", 1, 1});
  EXPECT_EQ(std::get<macos::LaunchFailed>(macos::launch_status(*first)).message, "失败");

  // Each attempt is finished before the next begins, as a pending one would be refused. With the
  // first attempt this makes 1 + 8 = 9, one more than the eight that are kept.
  for (int i = 0; i < 8; ++i) {
    auto next = macos::begin_attempt("com.example.a");
    ASSERT_TRUE(next);
    macos::finish_attempt(*next, std::string("失败"));
  }
  const auto numbers = macos::attempt_numbers_for_test("com.example.a");
  ASSERT_EQ(numbers.size(), 8U);
  EXPECT_GT(numbers.front(), 1U);  // the ninth dropped the oldest

  // 256 applications: a new one evicts the settled application whose newest attempt is oldest.
  for (int i = 0; i < 255; ++i) {
    // These 255 are left pending. Together with com.example.a, whose attempts are all settled,
    // they fill the 256 places.
    ASSERT_TRUE(macos::begin_attempt("app." + std::to_string(i)));
  }
  ASSERT_EQ(macos::tracked_applications_for_test(), 256U);
  ASSERT_TRUE(macos::begin_attempt("app.new"));
  EXPECT_EQ(macos::tracked_applications_for_test(), 256U);
  // It was the one application without a pending attempt, so its whole history made room for
  // app.new and the total stayed at 256.
  EXPECT_TRUE(macos::attempt_numbers_for_test("com.example.a").empty());
  // Every one pending now: refused.
  EXPECT_EQ(macos::begin_attempt("app.refused").error(),
            "待确认的启动任务较多，请先核对已打开的应用");
  macos::clear_attempts_for_test();
}

// Fixture for launches of one unsigned bundle. It supplies a scripted system whose clock stands at
// 1000, so that an instance's launch time tells whether it started before or after the request.
class TrackedLaunchTest : public ResolutionTest {
 protected:
  // The workspace finds running instances among every process of the machine: an identifier of
  // this process's own, so that an instance another run of these tests started beside it (another
  // checkout on a shared machine included) never passes for one of this run.
  const std::string tool_id_ = "com.example.tool.p" + std::to_string(::getpid());

  // The bundle is made in the constructor, so the folders of the base class have to be ready
  // before SetUp runs.
  TrackedLaunchTest() {
    macos::clear_attempts_for_test();
    test::make_bundle(applications() / "Tool.app", test::app_values(tool_id_));
    binding_ = binding_of(applications() / "Tool.app");
  }
  // A test may end with its attempt still pending, which would make the next launch of the same
  // application be refused.
  ~TrackedLaunchTest() override { macos::clear_attempts_for_test(); }

  // A system whose workspace answers with `answer` (run on a thread of its own) or never.
  macos::System answering(std::function<void(platform::workspace::CompletionHandler)> answer) {
    // No instance runs and the caller is not on the main thread, so a launch gets as far as
    // open_application. The answer is called directly from there; one that should arrive from
    // another thread has to start that thread itself.
    return {.urls_for_bundle_identifier = {},
            .running_with_bundle_identifier =
                [](std::string_view) { return std::vector<RunningApplication>(); },
            .open_application =
                [answer, this](const fs::path&, const platform::workspace::OpenConfiguration& c,
                               platform::workspace::CompletionHandler handler) {
                  // Kept so that a test can check, after the launch, how the workspace was asked
                  // to open the bundle.
                  configuration_ = c;
                  answer(std::move(handler));
                },
            .now = [] { return 1000.0; },
            .on_main_thread = [] { return false; }};
  }
  // The process id is that of the test itself, so the instance refers to a process that is alive.
  // The second field is the one the exited case sets to true.
  RunningApplication instance(double launched, const fs::path& bundle) const {
    return RunningApplication{::getpid(), false, bundle, launched, tool_id_};
  }

  DesktopBinding binding_;
  platform::workspace::OpenConfiguration configuration_;
};

TEST_F(TrackedLaunchTest, TheSystemsAnswerDecidesTheOutcome) {
  const fs::path bundle = applications() / "Tool.app";
  // The same bundle identifier at another path, so that the path is the one thing that tells the
  // two copies apart.
  test::make_bundle(applications() / "Copy.app", test::app_values(tool_id_));
  struct Case {
    std::string label;
    std::optional<RunningApplication> application;
    std::optional<platform::workspace::OpenError> error;
    std::string message;  // empty: started
  };
  // The request is made at 1000. A launch time of 1000.5 is therefore a new start, while 999.0
  // belongs to an instance that was there before and did not get the proxy settings. The other
  // copy and the exited instance use 1001, so the time is not what refuses them.
  const std::vector<Case> cases = {
      {"launched after the request", instance(1000.5, bundle), std::nullopt, ""},
      {"running before the request", instance(999.0, bundle), std::nullopt,
       "应用已有实例，本次代理设置未应用；请先使用 ⌘Q 退出后重试"},
      {"another copy", instance(1001, applications() / "Copy.app"), std::nullopt,
       "系统返回了另一份应用，启动状态待确认；请检查已有实例"},
      {"an error", std::nullopt, platform::workspace::OpenError{"无法打开", 5},
       "macOS 未完成应用启动：无法打开（代码 5）"},
      {"nothing", std::nullopt, std::nullopt, "系统没有返回应用启动结果，请检查应用是否已打开"},
      {"exited", RunningApplication{0, true, bundle, 1001, tool_id_}, std::nullopt,
       "应用在启动过程中退出，请检查系统提示后重试"},
  };
  for (const Case& one : cases) {
    macos::SystemForTest system(answering([&](platform::workspace::CompletionHandler handler) {
      // The thread is detached and may outlive this pass of the loop, so it holds copies of the
      // handler and of the case.
      std::thread([handler, one] { handler(one.application, one.error); }).detach();
    }));
    auto outcome = macos::launch_tracked(binding_, {"--a"}, {{"HTTP_PROXY", "http://x"}});
    if (one.message.empty()) {
      ASSERT_TRUE(outcome) << one.label << ": " << outcome.error();
      const auto& started = std::get<macos::Started>(*outcome).application;
      EXPECT_EQ(started.bundle_path, bundle) << one.label;
      EXPECT_EQ(started.launched, 1000.5) << one.label;
    } else {
      ASSERT_FALSE(outcome) << one.label;
      EXPECT_EQ(outcome.error(), one.message) << one.label;
    }
    // The cases share one bundle identifier, so each starts without the attempts of the one
    // before.
    macos::clear_attempts_for_test();
  }
  // Holds the configuration of the last case. As no new instance is forced, macOS may hand back
  // one that is already running, which the comparison of launch times then reveals.
  EXPECT_FALSE(configuration_.allows_running_application_substitution);
  EXPECT_FALSE(configuration_.creates_new_application_instance);
  EXPECT_FALSE(configuration_.adds_to_recent_items);
  EXPECT_TRUE(configuration_.prompts_user_if_needed);
  EXPECT_EQ(configuration_.arguments, std::vector<std::string>{"--a"});
}

TEST_F(TrackedLaunchTest, ALateAnswerLeavesTheLaunchUnconfirmedAndSettlesItLater) {
  // The launch below waits for an answer that does not come, so the time scale has to be reduced
  // before it starts.
  const base::TimeScaleForTest quick(0.01);
  platform::workspace::CompletionHandler kept;
  macos::SystemForTest system(answering(
      [&](platform::workspace::CompletionHandler handler) { kept = std::move(handler); }));
  auto outcome = macos::launch_tracked(binding_, {}, {});
  ASSERT_TRUE(outcome) << outcome.error();
  // An unconfirmed launch is a success, not an error. It carries the number under which the
  // outcome can be asked for later.
  const auto status = std::get<macos::Unconfirmed>(*outcome).status;
  EXPECT_TRUE(std::holds_alternative<macos::LaunchPending>(macos::launch_status(status)));
  // While it is pending, the same application is not launched again.
  EXPECT_EQ(macos::launch_tracked(binding_, {}, {}).error(),
            "此应用已有启动请求，请等待系统回执，不要重复启动");
  // The handler runs on this thread, so the attempt is already settled when the call returns and
  // no waiting is needed.
  kept(instance(1002, applications() / "Tool.app"), std::nullopt);
  const auto settled = macos::launch_status(status);
  ASSERT_TRUE(std::holds_alternative<macos::RunningApplication>(settled));
  EXPECT_EQ(std::get<macos::RunningApplication>(settled).launched, 1002);
}

TEST_F(TrackedLaunchTest, ARunningInstanceOrTheMainThreadRefusesBeforeAnythingIsRegistered) {
  macos::System system = answering([](platform::workspace::CompletionHandler) {});
  // The instance reported here lies at another path than the binding. It counts as running all the
  // same, because it is looked up by bundle identifier.
  system.running_with_bundle_identifier = [this](std::string_view) {
    return std::vector<RunningApplication>{
        RunningApplication{4242, false, home() / "Elsewhere.app", 1, tool_id_}};
  };
  {
    macos::SystemForTest running(system);
    EXPECT_EQ(macos::running(binding_), 4242);
    EXPECT_EQ(macos::launch_tracked(binding_, {}, {}).error(),
              "应用仍在后台运行，请先使用 ⌘Q 退出，再从这里启动以应用代理设置");
  }
  // The refusal came before an attempt was recorded, so a retry after quitting the application is
  // not blocked by a pending one.
  EXPECT_TRUE(macos::attempt_numbers_for_test(tool_id_).empty());
  std::string on_main;
  // The thread that is marked is also the one that launches, which is what the refusal depends on.
  // The join makes sure the text is written before it is read.
  std::thread([&] {
    macos::mark_main_thread();
    on_main = macos::launch_tracked(binding_, {}, {}).error();
  }).join();
  EXPECT_EQ(on_main, "应用启动等待需要在后台执行");
}

// Reads the file as raw bytes, since the entries of environ and cmdline are separated by NUL. A
// process that is gone or a file that is still empty gives an empty string.
std::string proc_text(pid_t pid, std::string_view name) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The environment or command line of a started program: right after the start the new image may
// not have laid them out yet, so they are read once they are there.
std::string settled_proc_text(pid_t pid, std::string_view name) {
  std::string text = proc_text(pid, name);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 5 ms for at most 30 seconds. At the deadline the empty text is returned, so the
  // caller's expectation fails instead of the test hanging.
  while (text.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = proc_text(pid, name);
  }
  return text;
}

TEST_F(TrackedLaunchTest, TheWorkspaceOpensTheBundleWithTheEnvironmentAndTracksIt) {
  auto outcome = macos::launch_tracked(binding_, {"30"}, {{"HTTP_PROXY", "http://127.0.0.1:9"}});
  ASSERT_TRUE(outcome) << outcome.error();
  const auto started = std::get<macos::Started>(*outcome).application;
  EXPECT_EQ(started.bundle_id, tool_id_);
  // The workspace reports the path with symbolic links resolved, so the expected path is resolved
  // as well.
  EXPECT_EQ(started.bundle_path, fs::canonical(applications() / "Tool.app"));
  EXPECT_TRUE(started.is_running());
  // The NUL is part of the search text so that the whole entry has to match: a value ending in :90
  // would not pass for :9.
  EXPECT_NE(settled_proc_text(started.pid, "environ")
                .find(std::string("HTTP_PROXY=http://127.0.0.1:9") + '\0'),
            std::string::npos);
  // Expected are the path, a NUL, the argument 30 and a NUL. The length 4 is given because the
  // text contains NULs, and the literal is split because "\030" in one piece would be read as a
  // single octal escape.
  EXPECT_EQ(settled_proc_text(started.pid, "cmdline"),
            (applications() / "Tool.app/Contents/MacOS/Tool").string() + std::string("\0"
                                                                                     "30\0",
                                                                                     4));
  EXPECT_EQ(macos::running(binding_), started.pid);
  EXPECT_EQ(macos::launch_tracked(binding_, {"30"}, {}).error(),
            "应用仍在后台运行，请先使用 ⌘Q 退出，再从这里启动以应用代理设置");

  ::kill(started.pid, SIGKILL);
  // The process does not disappear at the moment the signal is sent, so its end is awaited for up
  // to 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (started.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(started.is_running());
  // The same process id in another instance never passes for the launched one.
  macos::RunningApplication other = started;
  other.launched += 1;
  EXPECT_FALSE(other.is_running());
}

}  // namespace
}  // namespace quorvine::app_binding
