// The helper status and the registration changes, against the platform's service registry, the
// `launchctl` stand-in and a scripted helper on the helper's socket, all under a platform root of
// the test's own.

#include "tun_client/admin.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "platform/platform_root.hpp"
#include "platform/registry_service.hpp"
#include "platform/service_management.hpp"
#include "platform/xpc.hpp"
#include "store/app_log.hpp"
#include "store/record.hpp"
#include "support/fake_tun_helper.hpp"
#include "support/netns.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_bundle.hpp"
#include "support/stale_socket.hpp"
#include "support/temp_dir.hpp"
#include "tun_client/launchd.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::tun_service::admin {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::service_management;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using State = TunHelperState;

// The property list name is the key of a registration in the registry's `services`, while the
// launchd label is the key in its `jobs` and `reports`; a test that seeds under the wrong one
// leaves the state it meant to change untouched.
const std::string kPlist(codesign::kHelperPropertyList);
const std::string kLabel(launchd::kLabel);
// Differs from the path of the bundle each test signs, so a registration that still names it shows
// that the code under test did not register again.
const fs::path kOldBundle = "/Applications/Old Quorvine.app";

// Builds one scripted answer in which each value is wrapped in an object naming its wire type, as
// in `{"uint64": 3}`. An absent helper version leaves the key out rather than sending null, which
// is what the "no version" case relies on.
json snapshot_reply(std::optional<std::string> helper_version, std::uint64_t protocol,
                    bool running = false, std::optional<std::uint64_t> pid = std::nullopt,
                    int delay_ms = 0) {
  json values = {{"status", {{"int64", 0}}},
                 {"protocol_version", {{"uint64", protocol}}},
                 {"running", {{"bool", running}}}};
  if (helper_version) {
    values["helper_version"] = {{"string", *helper_version}};
  }
  // The kernel's version travels with its pid, so a reply has both or neither; the status tests
  // use this when they expect a runtime version exactly when the kernel runs.
  if (pid) {
    values["pid"] = {{"uint64", *pid}};
    values["version"] = {{"string", "Mihomo Meta v1.19.0"}};
  }
  return {{"delay_ms", delay_ms}, {"dictionary", values}};
}

// Version 0.7.54 with protocol 3 is the pair that counts as current here: changing either one, to
// 0.7.53 or to 2, turns the status from ready to outdated.
const json kReady = snapshot_reply("0.7.54", 3);

// Turns a success into a text of its own, so a comparison with an expected refusal fails with a
// readable difference instead of asking a successful result for its error.
template <typename T>
std::string error_of(const base::Result<T, std::string>& result) {
  return result ? std::string("<success>") : result.error();
}

// Gives each test a platform root, a signed bundle and, once `serve` is called, a scripted helper.
// Tests write the registry through `seed`, call the admin functions, then read the registry back
// through `registration`. The code under test also keeps state in the process, which is why caches
// are cleared on both sides of a test.
class HelperAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVINE_REQUIRE_ROOT();  // the helper's socket must be root's
    bundle_.emplace(dir_.path());
    // The helper program goes in before `sign_all`, so the signing sees the bundle with the
    // executable that `serve` later starts from it.
    bundle_->copy_executable("quorvine-tun-helper", test::fake_tun_helper_program());
    bundle_->sign_all();
    fs::create_directories(root() / "bin");
    fs::copy_file(QUORVINE_LAUNCHCTL, root() / "bin/launchctl");
    fresh_caches();
  }
  void TearDown() override {
    // Has to come before the loop: a test that cleared the completion delay leaves its removal
    // held, and the loop, which has no deadline, would wait for that removal without end.
    registry::release_held_completions_for_test();
    // A removal confirmed late must not reach the next test.
    while (service().exiting()) {
      std::this_thread::sleep_for(5ms);
    }
    fresh_caches();
  }

  // The status once the installation's signature check has ended: on a loaded machine the check
  // can outlast the status read's own wait, which then answers "checking".
  static TunHelperStatus status_after_check() {
    // A plain steady-clock limit, not passed through `base::scaled`, so a test that shrinks the
    // time scale does not shrink the patience for the signature check too.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    TunHelperStatus status = admin::status();
    // The message is compared as well as the state, because a pending removal and a slow helper
    // also report `Checking`. Those answers are returned at once; waiting on the state alone would
    // spend 30 seconds on them.
    while (status.state == State::Checking &&
           status.message == "正在核对安装包与辅助程序的开发者签名；尚未切换网络" &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = admin::status();
    }
    // After the deadline this is still the "checking" status, so the caller's own expectation
    // fails rather than the test hanging.
    return status;
  }

  // Whether the installation's signature check has ended, waited for as `status_after_check` does.
  static bool installation_checked() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::holds_alternative<lifecycle::NoOutcome>(installation_status())) {
      if (std::chrono::steady_clock::now() >= give_up) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // These three stores are reached without the fixture and outlive it. A test that changes the
  // launchd job or the helper midway calls this again, so that the next status is not derived from
  // what was learned before the change.
  static void fresh_caches() {
    client::reset_probe_gate();
    launchd::reset();
    reset_installation_check_for_test();
  }

  fs::path root() const { return dir_.platform_root("root"); }

  // Runs the change inside one registry update and leaves everything the callback does not touch
  // as it was, so several calls build up a state step by step. A failed assertion here ends `seed`
  // alone: the test is marked failed but continues.
  void seed(const std::function<void(registry::State&)>& change) const {
    ASSERT_TRUE(registry::update(root(), [&](registry::State& state) -> base::Status<std::string> {
      change(state);
      return {};
    }));
  }
  // Replaces the whole registration, including its owner, which becomes empty; jobs and launchd
  // reports stay. By default it names the old bundle with the current version, so
  // `registered_here` is false until something registers anew.
  void seed_status(std::int64_t status, const fs::path& bundle = kOldBundle,
                   const std::string& version = "0.7.54") const {
    seed([&](registry::State& state) {
      state.services[kPlist] =
          registry::Registration{status, registry::Kind::Daemon, bundle, version, std::nullopt};
    });
  }
  // A missing entry comes back as a default `Registration`, so it cannot be told from a stored one
  // by this result; a test that must prove removal looks for the key in `services` instead.
  registry::Registration registration() const {
    auto state = registry::read(root());
    const auto found = state->services.find(kPlist);
    return found == state->services.end() ? registry::Registration{} : found->second;
  }
  // The registration was made by this bundle (not left from the seeded old one).
  bool registered_here() const { return registration().bundle == bundle_->bundle(); }

  // Starts a helper on the socket path derived from this test's root and the service name. The
  // previous helper is gone before its successor takes the same path, so a test may call this
  // repeatedly to change the answer.
  void serve(const json& replies) {
    const fs::path socket = platform::xpc::service_socket_path(root(), protocol::kServiceName);
    fs::create_directories(socket.parent_path());
    helper_.reset();
    helper_.emplace(bundle_->executable("quorvine-tun-helper"), socket, dir_.path() / "helper",
                    replies);
  }

  // Declared first because `root_` below calls `root()`, which reads this member during
  // construction. Destruction runs the other way: the helper and the bundle go before the
  // directory that holds them.
  test::TempDir dir_;
  test::ScopedEnvironment root_{std::string(platform::kPlatformRootVariable), root().string()};
  std::optional<test::SignedBundle> bundle_;
  std::optional<test::FakeTunHelper> helper_;
};

// ---- the status, one test per row of its derivation ----

TEST_F(HelperAdminTest, StatusWhileARemovalAwaitsConfirmationIsChecking) {
  base::TimeScaleForTest fast(0.01);
  serve(json::array({kReady}));
  seed_status(registry::kEnabled);
  // Without a completion delay the registry holds the confirmation back until
  // `release_held_completions_for_test`, so the removal below is started but stays unconfirmed.
  seed([](registry::State& state) { state.completion_delay_ms.reset(); });
  EXPECT_FALSE(service().unregister_inner(false));
  // A helper that would answer as ready is still being served, so this also shows that a pending
  // removal takes precedence over the helper's answer.
  const TunHelperStatus status = admin::status();
  EXPECT_EQ(status.state, State::Checking);
  EXPECT_EQ(status.message, "系统仍在退出旧辅助服务；尚未确认新版关联，请稍后核对状态");
}

TEST_F(HelperAdminTest, StatusBeforeTheInstallationCheckEndsIsChecking) {
  // A wait far shorter than any signature check.
  base::TimeScaleForTest fast(0.000001);
  // Asks for the status directly, since `status_after_check` would retry on exactly the message
  // expected here.
  const TunHelperStatus status = admin::status();
  EXPECT_EQ(status.state, State::Checking);
  EXPECT_EQ(status.message, "正在核对安装包与辅助程序的开发者签名；尚未切换网络");
}

TEST_F(HelperAdminTest, StatusOfABrokenInstallationCarriesTheCheck) {
  // The property list is taken away after `SetUp` signed the bundle, which makes the installation
  // incomplete while the registry stays usable.
  fs::remove(bundle_->bundle() / "Contents/Library/LaunchDaemons" / kPlist);
  const TunHelperStatus status = status_after_check();
  const std::string text = "应用包缺少 TUN 辅助程序或服务清单，请从下载中心安装完整版本";
  EXPECT_EQ(status.state, State::InvalidInstallation);
  EXPECT_EQ(status.message, text);
  EXPECT_EQ(status.last_error, text);
}

TEST_F(HelperAdminTest, StatusWithoutTheRegistryIsUnsupported) {
  seed([](registry::State& state) { state.available = false; });
  const TunHelperStatus status = status_after_check();
  EXPECT_EQ(status.state, State::Unsupported);
  EXPECT_FALSE(status.supported);
  EXPECT_EQ(status.message, "此功能需要 macOS 13 或更新版本");
}

TEST_F(HelperAdminTest, StatusOfAnUnregisteredHelperIsNotInstalled) {
  // The bare 7 goes in beside the two named states to pin that it, too, leads to an offer to
  // install rather than to an error.
  for (std::int64_t value : {registry::kNotRegistered, registry::kNotFound, std::int64_t{7}}) {
    seed_status(value);
    const TunHelperStatus status = status_after_check();
    EXPECT_EQ(status.state, State::NotInstalled) << value;
    EXPECT_EQ(status.message, "首次使用 TUN，请安装辅助服务并在系统设置中允许后台运行");
  }
}

// launchd gone without removing its socket (it ended uncleanly): the registry reads, but the status
// says that launchd cannot be reached rather than offering an install that cannot work.
TEST_F(HelperAdminTest, StatusWithoutLaunchdSaysItCannotBeReached) {
  seed_status(registry::kNotRegistered);
  // Asserted, because the same registration without the leftover socket yields `NotInstalled`, as
  // the preceding test shows, and the rest would then test nothing new.
  ASSERT_TRUE(test::leave_stale_socket(registry::service_socket_path(root())));
  const std::string text =
      "无法连接系统的后台服务管理（launchd）；辅助服务暂时无法安装或启动，请确认系统服务正在运行后"
      "再核对状态";
  const TunHelperStatus status = status_after_check();
  EXPECT_EQ(status.state, State::Unreachable);
  EXPECT_EQ(status.message, text);
  EXPECT_EQ(status.last_error, text);
}

// The machine's one helper, registered by another user for their own bundle and answering: this
// application is told so, never that it is ready, and its install, repair and removal change
// nothing.
TEST_F(HelperAdminTest, AnotherUsersRegistrationIsToldAndLeftAlone) {
  // The helper would pass as ready, so a status that ignored the registration's owner would be
  // caught here.
  serve(json::array({kReady}));
  const fs::path theirs = "/home/other/Applications/Quorvine.app";
  seed([&](registry::State& state) {
    state.services[kPlist] =
        registry::Registration{registry::kEnabled, registry::Kind::Daemon, theirs, "0.7.54", 12345};
  });
  const std::string text = "本机的 TUN 辅助服务已由另一位用户（uid 12345）为 " + theirs.string() +
                           " 登记；本应用未安装辅助服务，也未作任何更改。请该用户在其 Quorvine "
                           "中卸载辅助服务，或由管理员移除该登记后再安装";
  const TunHelperStatus status = status_after_check();
  EXPECT_EQ(status.state, State::NotInstalled);
  EXPECT_EQ(status.message, text);
  // Installing reports the foreign registration as a successful call whose status is
  // `NotInstalled`, whereas repair and removal below return the same text as their error.
  auto installed = admin::register_();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->state, State::NotInstalled);
  EXPECT_EQ(installed->message, text);
  EXPECT_EQ(error_of(admin::repair()), text);
  EXPECT_EQ(error_of(admin::unregister()), text);
  EXPECT_EQ(registration().bundle, theirs);
  EXPECT_EQ(registration().owner, 12345U);
}

// Registered by another user with this very bundle (which launchd no longer accepts, but an older
// registry may hold): the helper answers for that user, never "ready" for this one, who may remove
// the registration from here.
TEST_F(HelperAdminTest, AnotherUsersRegistrationOfThisBundleIsToldAndRemovableHere) {
  serve(json::array({kReady}));
  seed([&](registry::State& state) {
    state.services[kPlist] = registry::Registration{registry::kEnabled, registry::Kind::Daemon,
                                                    bundle_->bundle(), "0.7.54", 12345};
  });
  const std::string text = "本机的 TUN 辅助服务已由另一位用户（uid 12345）以本应用 " +
                           bundle_->bundle().string() +
                           " 登记；本应用不使用该登记，也未作任何更改。可卸载辅助服务以移除该登记，"
                           "再重新安装";
  const TunHelperStatus status = status_after_check();
  EXPECT_EQ(status.state, State::NotInstalled);
  EXPECT_EQ(status.message, text);
  // Repair is refused even though the bundle matches; removal, two lines on, is the one change
  // allowed. The owner check between them proves that the refused repair wrote nothing.
  EXPECT_EQ(error_of(admin::repair()), text);
  EXPECT_EQ(registration().owner, 12345U);
  EXPECT_EQ(error_of(admin::unregister()), "<success>");
  EXPECT_FALSE(registry::read(root())->services.contains(kPlist));
}

TEST_F(HelperAdminTest, NotInstalledJson) {
  // Compares the complete text, which pins the order of the keys, their camel-case names and that
  // empty optionals are written as null rather than left out.
  EXPECT_EQ(record::write_compact(status_after_check()),
            R"({"supported":true,"state":"not_installed","message":"首次使用 TUN，请安装辅助服务并)"
            R"(在系统设置中允许后台运行","protocolVersion":0,"helperVersion":null,)"
            R"("runtimeRunning":false,"runtimePid":null,"runtimeVersion":null,"lastError":null})");
}

TEST_F(HelperAdminTest, StatusAwaitingApprovalAsksTheUser) {
  seed_status(registry::kRequiresApproval);
  const TunHelperStatus status = status_after_check();
  EXPECT_EQ(status.state, State::RequiresApproval);
  EXPECT_EQ(status.message, "请在系统设置 → 通用 → 登录项与扩展中允许 Quorvine 后台服务");
}

TEST_F(HelperAdminTest, StatusOfASlowHelperIsChecking) {
  // The installation's check ended first: what is slow here is the helper alone.
  ASSERT_TRUE(installation_checked());
  base::TimeScaleForTest fast(0.05);  // the 3 s wait becomes 150 ms
  // The answer comes after 2000 ms, well beyond the shortened wait of 150 ms. At the normal scale
  // of 3 s the same delay would still be in time.
  serve(json::array({snapshot_reply("0.7.54", 3, false, std::nullopt, 2000)}));
  seed_status(registry::kEnabled);
  const TunHelperStatus status = admin::status();
  EXPECT_EQ(status.state, State::Checking);
  EXPECT_EQ(status.message, "正在等待系统辅助服务启动；暂时无需重新授权或修复");
}

TEST_F(HelperAdminTest, StatusOfAnUnreachableHelperDependsOnLaunchd) {
  seed_status(registry::kEnabled);
  // No helper listens; launchd has not given up on the job.
  TunHelperStatus status = status_after_check();
  EXPECT_EQ(status.state, State::Unreachable);
  EXPECT_EQ(status.message,
            "辅助服务已登记，但暂未建立安全连接。升级后可先停止代理，再点击“重新关联辅助服务”；"
            "详细原因见诊断。");
  EXPECT_EQ(status.last_error, "TUN Helper 连接被拒绝或服务未运行");

  // The first half has already probed the helper and asked about the job; both results must go
  // before the changed job can show.
  fresh_caches();
  // The registration is unchanged and just the job differs: no process, last exit code 78, failed
  // to spawn. That alone moves the status from `Unreachable` to `NeedsRepair`, and the code
  // appears again in the last error.
  seed([](registry::State& state) { state.jobs[kLabel] = registry::Job{std::nullopt, 78, true}; });
  status = status_after_check();
  EXPECT_EQ(status.state, State::NeedsRepair);
  EXPECT_EQ(status.message,
            "系统有辅助服务登记，但未启动辅助程序。可在停止代理后点击“重新关联辅助服务”；"
            "不必重复授权。");
  EXPECT_EQ(status.last_error, "launchd: job state=spawn failed, last exit code=78 (EX_CONFIG)");
}

TEST_F(HelperAdminTest, StatusOfAnAnsweringHelper) {
  // Each row varies the helper's answer against one enabled registration. The protocol column is
  // what the helper reported, not what the application wants: the row with protocol 2 is outdated
  // and still shows 2.
  const struct {
    const char* name;
    json reply;
    State state;
    std::string message;
    std::uint32_t protocol;
  } cases[] = {
      {"ready", snapshot_reply("0.7.54", 3), State::Ready, "辅助服务已通过身份核对，可以启动 TUN",
       3},
      {"ready with a kernel", snapshot_reply("0.7.54", 3, true, 4242), State::Ready,
       "辅助服务已通过身份核对，TUN 内核正在运行", 3},
      {"another version", snapshot_reply("0.7.53", 3), State::Outdated,
       "辅助服务需要与新版应用重新关联；请先停止代理，再点击“重新关联辅助服务”", 3},
      {"another protocol", snapshot_reply("0.7.54", 2), State::Outdated,
       "辅助服务需要与新版应用重新关联；请先停止代理，再点击“重新关联辅助服务”", 2},
      {"no version", snapshot_reply(std::nullopt, 3), State::Outdated,
       "辅助服务需要与新版应用重新关联；请先停止代理，再点击“重新关联辅助服务”", 3},
  };
  seed_status(registry::kEnabled);
  for (const auto& c : cases) {
    serve(json::array({c.reply}));
    // Lets each row reach its own new helper. The other two caches are kept, so the installation's
    // check need not run again for every row.
    client::reset_probe_gate();
    const TunHelperStatus status = status_after_check();
    EXPECT_EQ(status.state, c.state) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_EQ(status.protocol_version, c.protocol) << c.name;
    const bool running = c.reply["dictionary"]["running"]["bool"].get<bool>();
    EXPECT_EQ(status.runtime_running, running) << c.name;
    EXPECT_EQ(status.runtime_pid, running ? std::optional<std::uint32_t>(4242) : std::nullopt);
    EXPECT_EQ(status.runtime_version.has_value(), running) << c.name;
  }
}

TEST_F(HelperAdminTest, AnOverrideReplacesTheDerivedStatus) {
  // The override's status must come back whole, including the `last_error` added here, although
  // nothing in this test's registry would lead to an approval status.
  TunHelperStatus replaced = requires_approval();
  replaced.last_error = "recorded";
  EXPECT_EQ(tun_service::status([&] { return std::optional(replaced); }), replaced);
  // With no override the status is derived; the signature check is made first, so the derived
  // status is not "checking" on a loaded machine.
  ASSERT_EQ(status_after_check().state, State::NotInstalled);
  EXPECT_EQ(tun_service::status([] { return std::optional<TunHelperStatus>(); }).state,
            State::NotInstalled);
}

// ---- registration, repair and removal ----

TEST_F(HelperAdminTest, InstallingAnEnabledHelperRegistersNothing) {
  serve(json::array({kReady}));
  seed_status(registry::kEnabled);
  auto status = register_();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, State::Ready);
  // The seeded registration names the old bundle, so this would turn true if installing had
  // registered again instead of accepting the helper that already answers.
  EXPECT_FALSE(registered_here());
}

TEST_F(HelperAdminTest, InstallingRegistersAndWaitsForTheHelper) {
  serve(json::array({kReady}));
  auto status = register_();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, State::Ready);
  EXPECT_TRUE(registered_here());
  EXPECT_EQ(registration().status, registry::kEnabled);
}

TEST_F(HelperAdminTest, InstallingUnderApprovalAnswersAtOnce) {
  // Makes the registry put a new registration into the approval state instead of enabling it; no
  // helper is served, so the answer cannot come from one.
  seed([](registry::State& state) { state.requires_approval = true; });
  auto status = register_();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, State::RequiresApproval);
  // Registered already and still waiting: the same, without a new registration.
  seed_status(registry::kRequiresApproval);
  status = register_();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, State::RequiresApproval);
  // The second seeding put the old bundle back, so this looks at the second call alone.
  EXPECT_FALSE(registered_here());
}

TEST_F(HelperAdminTest, AHelperThatNeverAnswersIsUnreachableNotAnError) {
  // Short enough to keep the test quick, long enough for a helper's answer on a loaded machine.
  base::TimeScaleForTest fast(0.3);
  const auto started = std::chrono::steady_clock::now();
  auto status = register_();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, State::Unreachable);
  EXPECT_EQ(status->last_error, "TUN Helper 连接被拒绝或服务未运行");
  // A lower bound proves that registering kept waiting for the helper for the whole confirmation
  // time, 0.3 of normal here, before it settled for `Unreachable`.
  EXPECT_GE(std::chrono::steady_clock::now() - started, base::scaled(kConfirmationWait));
}

TEST_F(HelperAdminTest, RepairWhileLaunchdStillListsTheJobStopsBeforeRegistering) {
  base::TimeScaleForTest fast(0.1);
  seed_status(registry::kEnabled);
  // launchd goes on listing the job whatever the registry says, so the registry's own removal is
  // not enough for the repair to go on to registering.
  seed([](registry::State& state) { state.reports[kLabel].mode = registry::ReportMode::Loaded; });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(repair()), "系统尚未确认旧辅助服务已退出并移除；未注册新的辅助服务");
  EXPECT_GE(std::chrono::steady_clock::now() - started, base::scaled(kRemovalConfirmationWait));
  // The old registration has gone and no new one took its place: a repair that stops here leaves
  // the helper unregistered.
  EXPECT_EQ(registration().status, registry::kNotRegistered);
}

TEST_F(HelperAdminTest, RepairRemovesAndRegistersAgain) {
  // Short enough to keep the test quick, long enough for a helper's answer on a loaded machine.
  base::TimeScaleForTest fast(0.3);
  serve(json::array({kReady}));
  seed_status(registry::kEnabled);
  auto status = repair();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, State::Ready);
  EXPECT_TRUE(registered_here());
}

TEST_F(HelperAdminTest, RepairAwaitingApprovalChangesNothing) {
  seed_status(registry::kRequiresApproval);
  EXPECT_EQ(error_of(repair()), "系统尚未允许 Quorvine 后台服务，请先在系统设置中允许；未重复注册");
  // Repair normally removes first, so an unchanged status and bundle show that the refusal came
  // before the removal and not just before the new registration.
  EXPECT_EQ(registration().status, registry::kRequiresApproval);
  EXPECT_FALSE(registered_here());
}

TEST_F(HelperAdminTest, AConcurrentChangeGetsTheBusyText) {
  // Held until the end of the test, past the `join` below. The three changes must therefore refuse
  // at once; if they waited for their turn, the join would never return.
  auto held = mutation();
  ASSERT_TRUE(held);
  std::string refused[3];
  std::thread other([&] {
    refused[0] = error_of(register_());
    refused[1] = error_of(repair());
    refused[2] = error_of(unregister());
  });
  other.join();
  for (const std::string& text : refused) {
    EXPECT_EQ(text, kBusyText);
  }
}

TEST_F(HelperAdminTest, RegisteringDuringAnUnconfirmedRemovalIsRefusedBeforeTheCheck) {
  base::TimeScaleForTest fast(0.01);
  seed_status(registry::kEnabled);
  seed([](registry::State& state) { state.completion_delay_ms.reset(); });
  // Starts the removal that the rest depends on. Three texts are told apart: this first call
  // reports no confirmation, a registration is then refused because the service is exiting, and a
  // second removal is told that one is pending.
  EXPECT_EQ(error_of(unregister()), macos_service::kRemovalUnconfirmed);
  // A broken installation would be reported by the check; the refusal comes first.
  fs::remove(bundle_->bundle() / "Contents/Library/LaunchDaemons" / kPlist);
  EXPECT_EQ(error_of(register_()), macos_service::kExitingRefusal);
  EXPECT_EQ(error_of(unregister()), macos_service::kRemovalPending);
}

TEST_F(HelperAdminTest, RemovingAnAbsentRegistrationSucceeds) {
  seed([](registry::State& state) { state.completion_delay_ms.reset(); });
  EXPECT_TRUE(unregister());
  // With completions held, a removal that had been requested would be counted here. Zero shows
  // that success was returned without asking the registry to remove anything.
  EXPECT_EQ(registry::release_held_completions_for_test(), 0U);
}

// ---- re-binding after an upgrade ----

TEST_F(HelperAdminTest, ASpawnFailedOlderBindingIsReboundOncePerFlag) {
  // Short enough to keep the test quick, long enough for a helper's answer on a loaded machine.
  base::TimeScaleForTest fast(0.3);
  serve(json::array({kReady}));
  // Restores an enabled 0.7.53 registration of the old bundle whose job failed to spawn. It is
  // used twice, so the two rounds differ in the flag and not in the binding they find.
  const auto leave_old_binding = [&] {
    seed_status(registry::kEnabled, kOldBundle, "0.7.53");
    seed([](registry::State& state) {
      state.jobs[kLabel] = registry::Job{std::nullopt, 78, true};
    });
  };
  leave_old_binding();
  app_log::ScopedJournalForTest journal((dir_.path() / "app-log.json").string(), 3,
                                        base::Clock::system());
  // The flag belongs to the caller and is shared by both rounds. The first call sets it, and
  // finding it set is what keeps the second call from binding again.
  std::atomic<bool> rebinding{false};
  auto status = register_after_upgrade("0.7.53", rebinding);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(registered_here());
  EXPECT_TRUE(rebinding.load());
  EXPECT_EQ(status->state, State::Ready);
  // The recovery is traced, stage by stage, as settings entries.
  std::vector<std::string> lines;
  for (const app_log::Entry& entry : journal.entries()) {
    EXPECT_EQ(entry.source, 5);
    EXPECT_EQ(entry.level, 0);
    lines.push_back(entry.message);
  }
  // The order matters as much as the texts: the removal is completed and confirmed by both sides
  // before the register request. The status falls from 1, enabled, to 0 in between.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "TUN recovery stage=stale_binding source=0.7.53 sm_status=1",
                       "TUN recovery stage=unregister request",
                       "TUN recovery stage=unregister completed",
                       "TUN recovery stage=permission sm_status=0",
                       "TUN recovery stage=removal_confirmed confirmed by Service Management and "
                       "launchd",
                       "TUN recovery stage=register request",
                       "TUN recovery stage=register completed",
                   }));

  leave_old_binding();
  // Makes the second call look at the restored failed job afresh, so its restraint comes from the
  // flag and not from a remembered answer.
  fresh_caches();
  status = register_after_upgrade("0.7.53", rebinding);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(registered_here());
}

TEST_F(HelperAdminTest, ASpawnFailedOlderBindingAwaitingApprovalIsLeftAlone) {
  seed_status(registry::kEnabled, kOldBundle, "0.7.53");
  seed([](registry::State& state) { state.jobs[kLabel] = registry::Job{std::nullopt, 78, true}; });
  // launchd still reports the old enabled job; the registry now waits for approval.
  seed([](registry::State& state) {
    state.reports[kLabel].mode = registry::ReportMode::Loaded;
    state.services[kPlist].status = registry::kRequiresApproval;
  });
  std::atomic<bool> rebinding{false};
  auto status = register_after_upgrade("0.7.53", rebinding);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, State::RequiresApproval);
  // The flag stays clear because nothing was attempted, which leaves the single rebinding
  // available once the user has allowed the service.
  EXPECT_FALSE(rebinding.load());
  EXPECT_FALSE(registered_here());
}

TEST_F(HelperAdminTest, AnIdleOutdatedHelperIsReboundOneRunningAKernelIsNot) {
  // Short enough to keep the test quick, long enough for a helper's answer on a loaded machine.
  base::TimeScaleForTest fast(0.3);
  // The helper goes on answering 0.7.53 even after a rebinding, so both rows end as `Outdated`;
  // the registration's bundle and the flag are what tell them apart.
  const struct {
    const char* name;
    json reply;
    bool rebound;
  } cases[] = {
      {"idle", snapshot_reply("0.7.53", 3), true},
      {"running a kernel", snapshot_reply("0.7.53", 3, true, 4242), false},
  };
  for (const auto& c : cases) {
    fresh_caches();
    serve(json::array({c.reply}));
    seed_status(registry::kEnabled, kOldBundle, "0.7.53");
    // A new flag for each row: left set by the idle row, it would stop the second row from
    // rebinding and hide whether the running kernel did.
    std::atomic<bool> rebinding{false};
    auto status = register_after_upgrade("0.7.53", rebinding);
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(status->state, State::Outdated) << c.name;
    EXPECT_EQ(registered_here(), c.rebound) << c.name;
    EXPECT_EQ(rebinding.load(), c.rebound) << c.name;
  }
}

TEST_F(HelperAdminTest, UpgradeQueriesRefuseWhileARemovalAwaitsConfirmation) {
  base::TimeScaleForTest fast(0.01);
  seed_status(registry::kEnabled);
  // The same two queries succeed before the removal, so the refusals further down come from the
  // unconfirmed removal and not from the setup.
  EXPECT_EQ(registration_enabled().value(), true);
  EXPECT_EQ(recovery_service_status().value(), registry::kEnabled);
  seed([](registry::State& state) { state.completion_delay_ms.reset(); });
  EXPECT_FALSE(unregister());
  EXPECT_EQ(error_of(registration_enabled()), macos_service::kExitingRefusal);
  EXPECT_EQ(error_of(recovery_service_status()), macos_service::kExitingRefusal);
}

TEST_F(HelperAdminTest, OverwriteSourceNamesAnOlderRegistrationStillInForce) {
  // No older registration: the installation is not even checked.
  fs::remove(bundle_->bundle() / "Contents/Library/LaunchDaemons" / kPlist);
  EXPECT_EQ(overwrite_source().value(), std::nullopt);
  // Builds the bundle again in the same directory to bring back the property list removed above,
  // since from here on there is an older registration to look into.
  bundle_.reset();
  bundle_.emplace(dir_.path());
  bundle_->sign_all();

  seed_status(registry::kEnabled, kOldBundle, "0.7.53");
  // The version comes from the registration itself; no helper is served in this test that could
  // report one.
  EXPECT_EQ(overwrite_source().value(), "0.7.53");
  // launchd still lists the job, but the registry no longer finds the service. The registry
  // decides, so there is no older installation left to name.
  seed([](registry::State& state) {
    state.reports[kLabel].mode = registry::ReportMode::Loaded;
    state.services[kPlist].status = registry::kNotFound;
  });
  EXPECT_EQ(overwrite_source().value(), std::nullopt);
}

}  // namespace
}  // namespace quorvine::tun_service::admin
