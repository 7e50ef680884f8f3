// Launch at login against the ServiceManagement layer and the launchctl stand-in under a platform
// root of the test's own: launchd's disabled list, the legacy agent, the settings save with its
// rollback, the status, the repair and the migration.
#include "shell/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.hpp"
#include "platform/code_signature.hpp"
#include "platform/service_management.hpp"
#include "shell/startup_macos.hpp"
#include "standin_control.hpp"
#include "store/app_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tun_client/macos_service.hpp"

namespace quorvine::startup {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::service_management;
namespace tools = platform_tools;
using namespace std::chrono_literals;

// Used both as the file name inside the bundle and as the key of the registration in the registry
// state. The two must agree, or the tests would edit one entry while the code reads another.
constexpr std::string_view kPlist = "com.nolbrek.pallidon.login.plist";

// Joins the text without XML escaping, so labels and arguments must be free of characters such as
// & and <. An empty argument list still writes an empty array, which one of the ownership rows
// needs.
std::string plist_with(const std::string& label, const std::vector<std::string>& arguments) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>Label</key><string>" +
      label + "</string><key>ProgramArguments</key><array>";
  for (const std::string& argument : arguments) {
    text += "<string>" + argument + "</string>";
  }
  return text + "</array></dict></plist>\n";
}

// The list states what is disabled, so the answer is the inverse: "=> true" gives false. A job
// that is not listed counts as allowed. Text that cannot be read as a complete list gives no
// answer at all, so callers can tell "unknown" from "refused".
TEST(LaunchdAllowsLogin, ReadsTheLegacyJobFromTheDisabledList) {
  struct Case {
    std::string output;
    std::optional<bool> expected;
  };
  // Line endings with a carriage return and a trailing comma are accepted. A readable entry is not
  // enough without the closing brace, as the row with "=> false" and no brace shows. When the job
  // is listed as true and then false, the answer is that it is disabled.
  const std::vector<Case> cases = {
      {"disabled services = {\n\t\"Quorvine\" => true\n}\n", false},
      {"disabled services = {\n\t\"Quorvine\" => false\n}\n", true},
      {"disabled services = {\r\n\t\"Quorvine\" => false,\r\n}", true},
      {"disabled services = {\n\t\"com.other\" => true\n}", true},
      {"disabled services = {\n}", true},
      {"disabled services = {\n\t\"Quorvine\" => maybe\n}", std::nullopt},
      {"disabled services = {\n\t\"Quorvine\" =>\n}", std::nullopt},
      {"disabled services = {\n\t\"Quorvine\" => true\n\t\"Quorvine\" => false\n}", false},
      {"enabled services = {\n\t\"Quorvine\" => true\n}", std::nullopt},
      {"disabled services = {\n\t\"Quorvine\" => false\n", std::nullopt},
      {"disabled services = {", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launchd_allows_login(c.output), c.expected) << c.output;
  }
}

TEST(ShowInitialWindow, HiddenOnlyWhenSilentAndStartedAtLogin) {
  models::AppSettings settings = models::AppSettings::make_default();
  settings.silent_startup = true;
  EXPECT_FALSE(show_initial_window(settings, {"quorvine", "--autostart"}));
  // The switch must match the whole argument: "--autostart=1" does not count as a start at login,
  // so the window is shown.
  EXPECT_TRUE(show_initial_window(settings, {"quorvine", "--autostart=1"}));
  EXPECT_TRUE(show_initial_window(settings, {"quorvine"}));
  settings.silent_startup = false;
  EXPECT_TRUE(show_initial_window(settings, {"quorvine", "--autostart"}));
}

// A bundle, a home and a platform root of the test's own; the system's waits scaled down.
class LoginItemTest : public ::testing::Test {
 protected:
  // Builds the smallest installation the login item code accepts: a launchctl under the platform
  // root, a bundle with its launcher and agent file, a home folder, and a store with both settings
  // and state.
  void SetUp() override {
    fs::create_directories(root() / "bin");
    fs::create_symlink(QUORVINE_LAUNCHCTL_STANDIN, root() / "bin/launchctl");
    fs::create_directories(bundle() / "Contents/MacOS");
    fs::create_directories(bundle() / "Contents/Library/LaunchAgents");
    // The contents are placeholders; one test removes this file to make the bundle incomplete. The
    // unnamed stream is destroyed at the end of the statement, which closes the file before the
    // next step.
    std::ofstream(bundle() / "Contents/MacOS/quorvine-login-helper") << "launcher";
    std::ofstream(bundle() / "Contents/Library/LaunchAgents" / std::string(kPlist)) << "agent";
    // write_legacy does not create folders, and a stream on a missing folder would fail without a
    // word, so the folder is made here.
    fs::create_directories(home() / "Library/LaunchAgents");
    fs::create_directories(dir_.path() / "data");
    ASSERT_TRUE(store().save_settings(models::AppSettings::make_default()));
    ASSERT_TRUE(store().save_state(models::PersistentAppState{}));
  }

  void TearDown() override {
    // A removal left waiting by a test ends here, so the next test starts clear.
    registry::release_held_completions_for_test();
  }

  fs::path root() const { return dir_.platform_root("root"); }
  fs::path bundle() const { return dir_.path() / "Applications/Quorvine.app"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path legacy() const { return home() / "Library/LaunchAgents/Quorvine.plist"; }
  // Opens the folder anew and dereferences the result unchecked, so call it while the data folder
  // is intact. The rollback test takes its store before it replaces that folder.
  storage::AppStorage store() const {
    return *storage::AppStorage::from_root(dir_.path() / "data");
  }
  std::string program() const { return (bundle() / "Contents/MacOS/quorvine").string(); }

  void write_legacy(const std::string& text) { std::ofstream(legacy()) << text; }
  // The form with the switch, one of the two argument lists that count as our own legacy agent.
  void write_owned_legacy() { write_legacy(plist_with("Quorvine", {program(), "--autostart"})); }
  // What launchd answers for the legacy job.
  void launchd_says(const std::string& value) {
    ASSERT_TRUE(tools::set_faults(
        root(), {tools::Fault{.program = "launchctl",
                              .stdout_text =
                                  "disabled services = {\n\t\"Quorvine\" => " + value + "\n}\n"}}));
  }

  // Edits the system's side of the registry, for example to inject a failure or to approve nothing
  // by itself. The callback reports success so that the update goes through.
  void change(const std::function<void(registry::State&)>& work) {
    ASSERT_TRUE(registry::update(root(), [&](registry::State& state) -> base::Status<std::string> {
      work(state);
      return {};
    }));
  }
  std::int64_t status() const { return *registry::status(root(), kPlist); }

  // Starts from the stored settings, so the result differs from them in launch_at_login at most.
  // It reads the store and therefore needs a readable data folder.
  models::AppSettings settings(bool launch) const {
    models::AppSettings settings = *store().settings();
    settings.launch_at_login = launch;
    return settings;
  }

  // Must stay the first member: the initialisers below call root(), home() and bundle(), which
  // read it. Destruction runs in reverse, so the overrides that point into the folder end before
  // it does.
  test::TempDir dir_;
  test::ScopedEnvironment root_variable_{"QUORVINE_PLATFORM_ROOT", root().string()};
  test::ScopedEnvironment home_variable_{"HOME", home().string()};
  // Makes the code believe it runs from inside the test bundle. SetUp creates no such program
  // file; the path is what locates the bundle and what the legacy agent's first argument is
  // compared with.
  platform::code_signature::RunningExecutableForTest executable_{bundle() /
                                                                 "Contents/MacOS/quorvine"};
  // Turns a wait of 15 s into 150 ms. The two-second limit on launchctl is not shortened, as the
  // test of the hung tool measures at least 1900 ms.
  base::TimeScaleForTest fast_{0.01};
};

// Ownership decides whether a file in the user's folder may be removed, so near misses must count
// as foreign. The label has to match, and the arguments must be the program alone or the program
// followed by --autostart.
TEST_F(LoginItemTest, LegacyAgentIsOursOnlyInItsExactForm) {
  struct Case {
    const char* name;
    std::string text;
    bool owned;
  };
  // The last row is a valid agent of ours followed by 70000 spaces, so its size is the one reason
  // to turn it down.
  const std::vector<Case> cases = {
      {"program alone", plist_with("Quorvine", {program()}), true},
      {"with the switch", plist_with("Quorvine", {program(), "--autostart"}), true},
      {"one argument more", plist_with("Quorvine", {program(), "--autostart", "x"}), false},
      {"another switch", plist_with("Quorvine", {program(), "--hidden"}), false},
      {"another bundle",
       plist_with("Quorvine", {"/Applications/Other.app/Contents/MacOS/quorvine"}), false},
      {"another label", plist_with("Quorvine2", {program()}), false},
      {"no arguments", plist_with("Quorvine", {}), false},
      {"arguments not strings",
       "<plist version=\"1.0\"><dict><key>Label</key><string>Quorvine</string>"
       "<key>ProgramArguments</key><array><integer>1</integer></array></dict></plist>",
       false},
      {"an array root", "<plist version=\"1.0\"><array><string>Quorvine</string></array></plist>",
       false},
      {"too large", plist_with("Quorvine", {program()}) + std::string(70000, ' '), false},
  };
  EXPECT_FALSE(*startup_macos::legacy_owned());  // no file at all
  for (const Case& c : cases) {
    write_legacy(c.text);
    auto owned = startup_macos::legacy_owned();
    // "Not ours" is a successful answer with the value false. An error is kept for cases where the
    // question cannot be settled, such as the broken file and the missing home below.
    ASSERT_TRUE(owned) << c.name << ": " << owned.error().text();
    EXPECT_EQ(*owned, c.owned) << c.name;
  }
  // A link to our own file is not followed; a folder is not ours either.
  const fs::path target = dir_.path() / "target.plist";
  // The target's text would pass as ours if it were read, so a false answer shows that the link
  // itself was judged.
  std::ofstream(target) << plist_with("Quorvine", {program()});
  fs::remove(legacy());
  fs::create_symlink(target, legacy());
  EXPECT_FALSE(*startup_macos::legacy_owned());
  fs::remove(legacy());
  fs::create_directory(legacy());
  EXPECT_FALSE(*startup_macos::legacy_owned());
  fs::remove(legacy());
  // A FIFO without a writer is refused at once, never waited on.
  ASSERT_EQ(::mkfifo(legacy().c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a mistake here would
  // hang the test instead of failing it.
  EXPECT_FALSE(*startup_macos::legacy_owned());
  fs::remove(legacy());

  // A file that cannot be parsed might still be ours, so the answer is an error that asks the user
  // to check, not false.
  write_legacy("not a property list at all");
  auto broken = startup_macos::legacy_owned();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "PLATFORM_ERROR");
  EXPECT_EQ(broken.error().text(), "旧登录项格式异常，请在系统设置中核对；未修改该文件");

  // Unsets HOME until the end of the test and covers the fixture's own value. It comes last
  // because the checks above need the home folder.
  test::ScopedEnvironment no_home{"HOME", std::nullopt};
  auto homeless = startup_macos::legacy_owned();
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().text(), "用户目录尚未就绪");
}

TEST_F(LoginItemTest, LaunchdIsAskedAndAHungLaunchctlIsKilledAfterTwoSeconds) {
  // Empties the call record, so that the single call counted below belongs to the query that
  // follows.
  tools::clear_calls(root());
  EXPECT_EQ(legacy_system_allows_login(), true);  // the stand-in's empty list
  ASSERT_EQ(tools::calls(root()).size(), 1U);
  EXPECT_EQ(tools::calls(root())[0].args,
            (std::vector<std::string>{"print-disabled", "gui/" + std::to_string(::getuid())}));
  // The answers are compared as optionals, which keeps false, meaning disabled, apart from no
  // answer. A failing exit code, too much output and a timeout must give no answer and must not
  // pass for a refusal.
  launchd_says("true");
  EXPECT_EQ(legacy_system_allows_login(), false);
  ASSERT_TRUE(tools::set_faults(root(), {tools::Fault{.program = "launchctl", .exit_code = 1}}));
  EXPECT_EQ(legacy_system_allows_login(), std::nullopt);
  // One byte above the limit, the smallest output that has to be rejected.
  ASSERT_TRUE(tools::set_faults(
      root(), {tools::Fault{.program = "launchctl", .stdout_bytes = kLaunchctlMaxOutput + 1}}));
  EXPECT_EQ(legacy_system_allows_login(), std::nullopt);

  ASSERT_TRUE(
      tools::set_faults(root(), {tools::Fault{.program = "launchctl", .sleep_ms = 60'000}}));
  // The tool would sleep for 60 s. The lower bound shows that it was given its two seconds, with
  // 100 ms of slack; the upper one shows that the call did not wait for the tool to end by itself.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(legacy_system_allows_login(), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
}

// The save receives the previous settings beside the wanted ones, and the login item is moved
// before the settings are written. The steps build on each other: each starts from what the one
// before stored and registered.
TEST_F(LoginItemTest, SavingTheSettingMovesTheLoginItemFirst) {
  // Unchanged: only the settings are written.
  models::AppSettings next = settings(false);
  next.silent_startup = true;
  ASSERT_TRUE(save_startup_settings(store(), *store().settings(), next));
  EXPECT_TRUE(store().settings()->silent_startup);
  EXPECT_EQ(status(), registry::kNotRegistered);

  // On: registered, then saved.
  ASSERT_TRUE(save_startup_settings(store(), *store().settings(), settings(true)));
  EXPECT_EQ(status(), registry::kEnabled);
  EXPECT_TRUE(store().settings()->launch_at_login);

  // Off: removed, and our legacy agent with it even though launchd disables it.
  write_owned_legacy();
  launchd_says("true");
  // Removing does not need launchd's consent. Enabling with the same disabled legacy job is
  // refused, as a later test shows.
  ASSERT_TRUE(save_startup_settings(store(), *store().settings(), settings(false)));
  EXPECT_EQ(status(), registry::kNotRegistered);
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_FALSE(store().settings()->launch_at_login);

  // A system that leaves the item awaiting approval: present, so the save succeeds.
  change([](registry::State& state) { state.requires_approval = true; });
  // The registration itself succeeds, but the item ends up waiting for the user. That counts as a
  // saved setting, and the status then reports that the system does not allow it and offers no
  // repair.
  ASSERT_TRUE(save_startup_settings(store(), *store().settings(), settings(true)));
  EXPECT_EQ(status(), registry::kRequiresApproval);
  const auto shown = startup_status(store());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, "requires_approval");
  EXPECT_EQ(shown->system_allows, false);
  EXPECT_FALSE(shown->repair_available);
}

// Three failures of growing depth: the registration is refused, the settings cannot be written,
// and the rollback after that fails as well.
TEST_F(LoginItemTest, AFailedSaveRollsTheLoginItemBack) {
  // Copied once, because the previous settings can no longer be read after the data folder has
  // been replaced.
  const models::AppSettings stored = *store().settings();
  // The system refuses the registration: nothing changes.
  change([](registry::State& state) {
    state.register_failure = registry::InjectedFailure{
        registry::ServiceError{"SMAppServiceErrorDomain", 1, "Operation not permitted"}};
  });
  auto refused = save_startup_settings(store(), stored, settings(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "PLATFORM_ERROR");
  EXPECT_EQ(refused.error().text(), "Operation not permitted（SMAppServiceErrorDomain 1）");
  EXPECT_FALSE(store().settings()->launch_at_login);
  // The injected refusal stays in the registry state until it is cleared, and the next part needs
  // a registration that succeeds.
  change([](registry::State& state) { state.register_failure.reset(); });

  // The settings cannot be written (their folder is gone): the new registration is taken back.
  const storage::AppStorage unwritable = store();
  // Built before the folder is moved, as settings() reads the store. The store above is opened
  // early too, so that the failure comes from the save and not from opening.
  const models::AppSettings wanted = settings(true);
  fs::rename(dir_.path() / "data", dir_.path() / "kept");
  // A regular file now stands where the folder was, so nothing can be written below that path.
  std::ofstream(dir_.path() / "data") << "not a folder";
  auto unsaved = save_startup_settings(unwritable, stored, wanted);
  ASSERT_FALSE(unsaved);
  // The registration had succeeded by then, so finding none shows that it was undone.
  EXPECT_EQ(status(), registry::kNotRegistered);

  // And when taking it back fails too, the answer says so with the first failure.
  change([](registry::State& state) {
    // Now the sequence is: register, fail to write the settings, fail to unregister. The answer
    // must carry the text of the write failure, which is why it is compared with the error of the
    // attempt above.
    state.unregister_failure = registry::ServiceError{"SMAppServiceErrorDomain", 2, "busy"};
  });
  auto both = save_startup_settings(unwritable, stored, wanted);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code(), "PLATFORM_ERROR");
  EXPECT_EQ(both.error().text(),
            "设置保存失败，登录项回退也未完成，请核对系统登录项：" + unsaved.error().text());
  // The item remains in the system although the setting was not stored, which is the mismatch that
  // the message asks the user to check.
  EXPECT_EQ(status(), registry::kEnabled);
}

// The user disabled the old login item in the system, and registering a new one would get round
// that choice. The refusal therefore comes before anything changes: nothing is registered and the
// old file stays.
TEST_F(LoginItemTest, EnablingWaitsForTheUserToAllowTheLegacyJob) {
  write_owned_legacy();
  launchd_says("true");
  auto refused = startup_macos::write(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "请先在系统登录项中允许原 Quorvine 登录项，再迁移关联");
  EXPECT_EQ(status(), registry::kNotRegistered);
  EXPECT_TRUE(fs::exists(legacy()));

  // Allowed: registered, and the legacy file goes once the item is enabled.
  launchd_says("false");
  ASSERT_TRUE(startup_macos::write(true));
  EXPECT_EQ(status(), registry::kEnabled);
  EXPECT_FALSE(fs::exists(legacy()));

  // Another change in progress: refused at once.
  const std::lock_guard held(startup_macos::mutation());
  // The test holds the lock on this very thread, so write must try it and not wait: a blocking
  // lock would never return. Detaching for an upgrade takes the same lock but words its refusal
  // differently.
  auto busy = startup_macos::write(false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(busy.error().text(), "登录项正在更新，请稍后核对状态");
  EXPECT_EQ(startup_macos::detach_for_upgrade().error().text(), "登录项正在更新，请稍后重试");
}

TEST_F(LoginItemTest, AnIncompleteBundleIsRefused) {
  fs::remove(bundle() / "Contents/MacOS/quorvine-login-helper");
  auto refused = startup_macos::write(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "此应用包缺少登录启动组件，请安装完整的新版 Quorvine");
  // Replaces the fixture's executable with one outside an application bundle. That case has its
  // own message, since there is no bundle whose parts could be missing.
  platform::code_signature::RunningExecutableForTest loose{dir_.path() / "bin/quorvine"};
  EXPECT_EQ(startup_macos::write(true).error().text(), "请使用已安装的 Quorvine.app 配置登录启动");
}

// Compares the whole JSON, so field names, their order, null values and messages are all pinned
// for the page that reads them.
TEST_F(LoginItemTest, StatusTable) {
  struct Case {
    const char* name;
    bool launch;
    std::optional<std::int64_t> registration;  // none: not registered
    bool owned_legacy;
    const char* launchd;  // the legacy job's value in the disabled list
    std::string json;
  };
  // The repair is offered when launch at login is on and the system has not disabled the item,
  // even if it is already registered. With the setting off, a leftover item needs repair but the
  // flag stays false. A foreign or missing legacy agent makes launchd's answer irrelevant: "on,
  // missing" reports null although the list says the job is allowed.
  const std::vector<Case> cases = {
      {"off, nothing", false, std::nullopt, false, "false",
       R"({"launchRequested":false,"registered":false,"systemAllows":null,"desiredRunning":true,)"
       R"("state":"disabled","repairAvailable":false,"message":"未登记登录项，不随系统启动。"})"},
      {"off, still registered", false, registry::kEnabled, false, "false",
       R"({"launchRequested":false,"registered":true,"systemAllows":true,"desiredRunning":true,)"
       R"("state":"needs_repair","repairAvailable":false,"message":"系统仍存在登录项，与“不随系统启动”的设置不一致，请核对系统登录项。"})"},
      {"on, enabled", true, registry::kEnabled, false, "false",
       R"({"launchRequested":true,"registered":true,"systemAllows":true,"desiredRunning":true,)"
       R"("state":"registered","repairAvailable":true,"message":"已登记登录项，未发现系统禁用标记；实际登录运行仍以验收结果为准。"})"},
      {"on, awaiting approval", true, registry::kRequiresApproval, false, "false",
       R"({"launchRequested":true,"registered":true,"systemAllows":false,"desiredRunning":true,)"
       R"("state":"requires_approval","repairAvailable":false,"message":"系统已禁用此登录项，请在系统登录项设置中允许；应用不会自行解除禁用。"})"},
      {"on, missing", true, std::nullopt, false, "false",
       R"({"launchRequested":true,"registered":false,"systemAllows":null,"desiredRunning":true,)"
       R"("state":"needs_repair","repairAvailable":true,"message":"登录启动已开启，但系统登录项未登记或关联已失效。点击“修复登录启动”重新关联应用；不会改变代理状态。"})"},
      {"on, legacy only", true, std::nullopt, true, "false",
       R"({"launchRequested":true,"registered":true,"systemAllows":true,"desiredRunning":true,)"
       R"("state":"needs_repair","repairAvailable":true,"message":"旧登录项仍待迁移为原生服务关联，点击“修复登录启动”；代理恢复设置保持不变。"})"},
      {"on, legacy of unknown state", true, std::nullopt, true, "perhaps",
       R"({"launchRequested":true,"registered":true,"systemAllows":null,"desiredRunning":true,)"
       R"("state":"needs_repair","repairAvailable":true,"message":"旧登录项仍待迁移为原生服务关联，点击“修复登录启动”；代理恢复设置保持不变。"})"},
  };
  models::PersistentAppState state;
  // Stored once for the whole table, which is why desiredRunning is true in each row.
  state.desired_running = true;
  ASSERT_TRUE(store().save_state(state));
  for (const Case& c : cases) {
    ASSERT_TRUE(store().save_settings(settings(c.launch)));
    change([&](registry::State& system) {
      // Clears what the row before left, so a row without a registration really starts with none.
      system.services.clear();
      if (c.registration) {
        system.services[std::string(kPlist)] = registry::Registration{.status = *c.registration,
                                                                      .kind = registry::Kind::Agent,
                                                                      .bundle = {},
                                                                      .bundle_version = {},
                                                                      .owner = {}};
      }
    });
    if (c.owned_legacy) {
      write_owned_legacy();
    } else {
      // Removing a file that does not exist is no error here, so the row before need not have
      // written one.
      fs::remove(legacy());
    }
    launchd_says(c.launchd);
    const auto status = startup_status(store());
    ASSERT_TRUE(status) << c.name;
    // Rows are reported by name, and a mismatch does not stop the rows after it.
    EXPECT_EQ(record::write_compact(*status), c.json) << c.name;
  }
}

// A removal can fail for the caller and still be under way in the system. While it is, the status
// must not claim to know whether an item is registered.
TEST_F(LoginItemTest, StatusWhileARemovalAwaitsTheSystem) {
  ASSERT_TRUE(startup_macos::write(true));
  // No delay value means that the completion is held back until the test releases it, not that it
  // comes at once.
  change([](registry::State& state) { state.completion_delay_ms = std::nullopt; });
  // The removal gives up waiting (15 s, scaled) but stays pending until the system confirms.
  auto removed = startup_macos::service().unregister_inner(false);
  ASSERT_FALSE(removed);
  // The failed call has not ended the removal. This flag is what separates the state from an
  // ordinary failure.
  ASSERT_TRUE(startup_macos::service().exiting());
  auto status = startup_status(store());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "unknown");
  // Absent, not false: false would tell the page that nothing is registered, which cannot be known
  // yet.
  EXPECT_EQ(status->registered, std::nullopt);
  EXPECT_EQ(status->system_allows, std::nullopt);
  EXPECT_EQ(status->message, "系统登录项读取失败，请稍后核对；本次未修改设置。");
  EXPECT_FALSE(status->repair_available);

  // With the setting on and our legacy agent present, there is something to repair, so the state
  // changes from unknown to needs_repair. The message still reports the failed reading.
  ASSERT_TRUE(store().save_settings(settings(true)));
  write_owned_legacy();
  status = startup_status(store());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "needs_repair");
  EXPECT_EQ(status->message, "系统登录项读取失败，请稍后核对；本次未修改设置。");
  registry::release_held_completions_for_test();
  // The late confirmation clears the pending removal. Without it the following tests would inherit
  // the state, which TearDown also guards against.
  EXPECT_FALSE(startup_macos::service().exiting());
}

// A repair removes the present registration and makes a new one, so there is a moment with no
// login item. The parts below follow what happens when the second step fails once, fails each
// time, or must not be started.
TEST_F(LoginItemTest, RepairRegistersAgainAndNeverLeavesNoLoginItem) {
  auto off = repair_registration(store(), {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(off.error().text(), "登录启动尚未开启；请先选择需要的启动方式并保存");

  ASSERT_TRUE(save_startup_settings(store(), *store().settings(), settings(true)));
  // The legacy agent is cleaned up by the repair.
  write_owned_legacy();
  // Counts the calls of the callback, which has to run once in a successful repair. It returns a
  // success here; the other repairs pass an empty one.
  int recovered = 0;
  auto repaired = repair_registration(store(), [&] {
    ++recovered;
    return Status{};
  });
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(recovered, 1);
  EXPECT_EQ(repaired->state, "registered");
  EXPECT_FALSE(fs::exists(legacy()));

  // The new registration fails once: the one before is put back and the answer says so.
  change([](registry::State& state) {
    state.register_failure = registry::InjectedFailure{
        registry::ServiceError{"SMAppServiceErrorDomain", 3, "Try again"}};
    // One failure only: the old registration is removed, the new one fails and uses up the count,
    // and the attempt to restore the old one succeeds. The repair still answers with an error,
    // because it did not do what was asked.
    state.register_failure_count = 1;
  });
  auto restored = repair_registration(store(), {});
  ASSERT_FALSE(restored);
  EXPECT_EQ(
      restored.error().text(),
      "登录项重新登记失败，已恢复原登记；请稍后重试修复：Try again（SMAppServiceErrorDomain 3）");
  EXPECT_EQ(status(), registry::kEnabled);

  // It fails every time: nothing could be put back, and the answer says that instead.
  change([](registry::State& state) {
    // No count is set this time, so the attempt to restore fails like the first. The item is gone,
    // and the message has to differ from the one for a restored registration.
    state.register_failure = registry::InjectedFailure{
        registry::ServiceError{"SMAppServiceErrorDomain", 3, "Try again"}};
  });
  auto lost = repair_registration(store(), {});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(),
            "登录项重新登记失败，原登记也未能恢复，请在系统登录项中核对：Try "
            "again（SMAppServiceErrorDomain 3）");
  EXPECT_EQ(status(), registry::kNotRegistered);
  // Cleared so that the last refusal comes from the disabled item and not from the injected
  // failure.
  change([](registry::State& state) { state.register_failure.reset(); });

  // A system that disables the item: refused before anything is touched.
  change([](registry::State& state) {
    state.services[std::string(kPlist)] =
        registry::Registration{.status = registry::kRequiresApproval,
                               .kind = registry::Kind::Agent,
                               .bundle = {},
                               .bundle_version = {},
                               .owner = {}};
  });
  auto disabled = repair_registration(store(), {});
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), "系统已禁用此登录项，请在系统设置中允许；应用未改变该选择");
  // The unchanged status shows that the repair stopped before removing anything, which leaves the
  // user's choice in the system as it was.
  EXPECT_EQ(status(), registry::kRequiresApproval);
}

// Detaching takes the registration away for the time of an upgrade, and restoring registers it
// again. If the system has disabled the item in the meantime, restoring reports that and does not
// try to enable it.
TEST_F(LoginItemTest, UpgradeDetachAndRestore) {
  ASSERT_TRUE(startup_macos::write(true));
  ASSERT_TRUE(startup_macos::detach_for_upgrade());
  EXPECT_EQ(status(), registry::kNotRegistered);
  ASSERT_TRUE(startup_macos::restore_after_upgrade());
  EXPECT_EQ(status(), registry::kEnabled);
  EXPECT_TRUE(*startup_macos::native_enabled());

  change([](registry::State& state) {
    // Changes the status alone and keeps the rest of the registration made above.
    state.services[std::string(kPlist)].status = registry::kRequiresApproval;
  });
  EXPECT_EQ(startup_macos::restore_after_upgrade().error().text(),
            "请在系统登录项中允许 Quorvine；应用保持系统的禁用选择");
}

TEST_F(LoginItemTest, MigrationMovesAnAllowedLegacyAgentOnceThePermitIsFree) {
  ASSERT_TRUE(store().save_settings(settings(true)));
  write_owned_legacy();
  launchd_says("false");
  user_rules::ConfigurationMutationGuard guard;
  // Guards the list of threads, since the host's spawn function may be called from a thread other
  // than the test's.
  std::mutex mutex;
  std::vector<std::thread> spawned;
  const MigrationHost host{
      .guard = &guard,
      .open_store = [this] { return Result<storage::AppStorage>(store()); },
      .spawn_blocking =
          [&](std::function<void()> work) {
            const std::lock_guard lock(mutex);
            // A real thread is needed here: the migration has to wait while this thread holds the
            // permit, and running it inline would keep the release below from being reached.
            spawned.emplace_back(std::move(work));
          },
  };
  // The save that asks for it still holds the permit for a moment: the migration waits.
  auto permit = user_rules::acquire_configuration(guard);
  ASSERT_TRUE(permit);
  migrate_login_entry(host);
  // Gives the migration time to meet the held permit. The pause has to stay shorter than the time
  // the migration is willing to wait; if the thread starts late, the result is the same.
  std::this_thread::sleep_for(5ms);
  permit->reset();
  {
    const std::lock_guard lock(mutex);
    for (std::thread& thread : spawned) {
      // The checks below need the migration finished, and destroying a thread that was not joined
      // would end the program.
      thread.join();
    }
  }
  EXPECT_EQ(status(), registry::kEnabled);
  EXPECT_FALSE(fs::exists(legacy()));

  // Held for good: the migration gives up and registers nothing.
  ASSERT_TRUE(startup_macos::write(false));
  // Puts back something to migrate, since the first migration removed the file. Without it the
  // call would have nothing to do and would succeed despite the held permit.
  write_owned_legacy();
  auto held = user_rules::acquire_configuration(guard);
  // Runs on this thread, which also holds the permit, so the wait can end in no other way than by
  // giving up.
  auto failed = migrate_login_entry_now(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(status(), registry::kNotRegistered);
}

TEST_F(LoginItemTest, AMigrationWithNothingToMoveNeverTakesThePermit) {
  user_rules::ConfigurationMutationGuard guard;
  const MigrationHost host{
      .guard = &guard,
      .open_store = [this] { return Result<storage::AppStorage>(store()); },
      .spawn_blocking = [](std::function<void()> work) { work(); },
  };
  // Held by a command of the user's at start-up: a migration with nothing to do answers at once
  // and leaves it alone, whether the setting is off or no legacy agent is there.
  for (const bool launch_at_login : {false, true}) {
    // The two rounds cover both reasons for having nothing to do: first the setting is off, then
    // it is on but no legacy agent exists.
    SCOPED_TRACE(launch_at_login);
    ASSERT_TRUE(store().save_settings(settings(launch_at_login)));
    auto held = user_rules::acquire_configuration(guard);
    ASSERT_TRUE(held);
    // Read after the permit was acquired, so that the test's own acquisition does not count as a
    // change.
    const std::uint64_t generation = guard.generation();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(migrate_login_entry_now(host));
    // Finishing within the permit wait shows that the migration found nothing to move before it
    // tried to get the permit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kMigrationPermitWait);
    EXPECT_EQ(guard.generation(), generation);
    // Releases the permit for the second call, where taking it would succeed unnoticed if the
    // generation were not compared.
    held->reset();
    // Free, it is not taken either: nothing advanced the generation.
    EXPECT_TRUE(migrate_login_entry_now(host));
    EXPECT_EQ(guard.generation(), generation);
  }
  EXPECT_EQ(status(), registry::kNotRegistered);
}

}  // namespace
}  // namespace quorvine::startup
