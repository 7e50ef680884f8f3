// The helper management commands and the TUN preflight over a real store, the stand-in kernel's
// test mode and the configuration guard; the helper's own system layer is scripted here (the
// real one is driven end to end in the helper's root tests).

#include "shell/tun_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/yaml_edit.hpp"
#include "session/kernel_session_fixture.hpp"

namespace quorvine::tun_commands {
namespace {

using tun_service::TunHelperState;
using tun_service::TunHelperStatus;

// Only RequiresApproval gets its own message; every other state, Checking included, carries the
// ready text. The running flag fills runtime_running alone and leaves the pid and version empty.
TunHelperStatus helper_in(TunHelperState state, bool running = false) {
  return TunHelperStatus{.supported = true,
                         .state = state,
                         .message = state == TunHelperState::RequiresApproval
                                        ? "请在系统设置中允许 TUN 辅助服务"
                                        : "辅助服务已通过身份核对，可以启动 TUN",
                         .protocol_version = 3,
                         .helper_version = "0.7.54",
                         .runtime_running = running,
                         .runtime_pid = std::nullopt,
                         .runtime_version = std::nullopt,
                         .last_error = std::nullopt};
}

// The display text ends with the cause; its kind's prefix comes first.
bool says(const AppErrorDto& error, std::string_view text) {
  return error.message.ends_with(text);
}

// Supplies the commands with hooks that count their calls and return what a test has set in the
// fields below, so a test can tell both how a command ended and which steps it reached.
class TunCommandsTest : public test::KernelSessionFixture {
 protected:
  // Each call builds a new Environment over the same fixture members, so commands given separate
  // environments still compete for one guard_. The hooks capture the fixture and must not outlive
  // it.
  Environment env() {
    return Environment{
        .resume = resume_,
        .guard = guard_,
        .kernel_phase = [this] { return phase_.load(); },
        .status =
            [this] {
              ++status_reads_;
              return helper_;
            },
        .register_helper = [this]() -> SystemResult<TunHelperStatus> {
          ++registrations_;
          // Reports that registration has begun, then blocks until the test lets it go. The latch
          // starts at 1 and may be counted down only once, so just one registration may run with
          // this switch on.
          if (hold_registration_) {
            registration_started_.count_down();
            release_registration_.wait();
          }
          return helper_in(TunHelperState::Ready);
        },
        .repair_helper = [this]() -> SystemResult<TunHelperStatus> {
          ++repairs_;
          return helper_in(TunHelperState::Ready);
        },
        .unregister_helper = [this]() -> SystemResult<base::Unit> {
          ++removals_;
          // An empty text means the removal succeeds. The removal is counted before this check, so
          // failed attempts count too.
          if (!removal_error_.empty()) {
            return base::fail(removal_error_);
          }
          return base::Unit{};
        },
        .open_settings = [] { return SystemResult<base::Unit>(base::Unit{}); },
        .recover_upgrade = [this]() -> Status { return recovery_; },
        .forget_tun_intent =
            [this]() -> Status {
          intent_forgotten_ = true;
          return {};
        },
        .read_settings = [this] { return store_.settings(); },
        .build_config = [this](const models::AppSettings& settings) -> Result<std::string> {
          // Counted before the build is tried, so a count of zero proves that the configuration
          // stage was never reached, not merely that it failed.
          ++builds_;
          auto config = session::active_effective_config(context(), settings);
          if (!config) {
            return fail(std::move(config).error());
          }
          return std::move(config->yaml);
        },
        .validate = [this](std::string_view config) { return runtime::validate_source(app_, config); },
        .prepare = [this](std::string_view config) -> SystemResult<base::Unit> {
          // Keeps a copy, since the view need not stay valid after the call and the test parses
          // the text later.
          prepared_.emplace_back(config);
          return base::Unit{};
        },
    };
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    for (const auto& entry : journal_.entries()) {
      lines.push_back(entry.message);
    }
    return lines;
  }

  std::atomic<models::RuntimePhase> phase_{models::RuntimePhase::Stopped};
  TunHelperStatus helper_ = helper_in(TunHelperState::Ready);
  // The counters are atomic because one test runs an install on a second thread while the test's
  // own thread calls the same hooks.
  std::atomic<int> status_reads_{0};
  std::atomic<int> registrations_{0};
  std::atomic<int> repairs_{0};
  std::atomic<int> removals_{0};
  std::atomic<int> builds_{0};
  bool hold_registration_ = false;
  // Latches cannot be reset; each test gets a fresh fixture and with it a fresh pair.
  std::latch registration_started_{1};
  std::latch release_registration_{1};
  std::string removal_error_;
  Status recovery_;
  bool intent_forgotten_ = false;
  std::vector<std::string> prepared_;
};

TEST_F(TunCommandsTest, RepairAndRemovalPassOnlyWithTheKernelStoppedOrCrashed) {
  using P = models::RuntimePhase;
  const std::vector<std::pair<P, bool>> cases = {
      {P::Uninitialized, true}, {P::Stopped, true},   {P::Crashed, true},
      {P::Validating, false},   {P::Starting, false}, {P::Running, false},
      {P::Stopping, false},     {P::Recovering, false}};
  for (const auto& [phase, passes] : cases) {
    SCOPED_TRACE(static_cast<int>(phase));
    phase_ = phase;
    // The counter keeps running across the cases, so each one compares with the value it started
    // from.
    const int reads = status_reads_;
    const auto idle = ensure_helper_management_idle(env());
    EXPECT_EQ(idle.ok(), passes);
    if (!passes) {
      EXPECT_EQ(idle.error().code, "STATE_CONFLICT");
      EXPECT_TRUE(says(idle.error(), kStopProxyFirstText)) << idle.error().message;
      // A running kernel refuses before the helper is asked.
      EXPECT_EQ(status_reads_, reads);
    }
  }
  // The commands themselves must apply the same check: both are refused and neither hook is
  // reached.
  phase_ = P::Running;
  EXPECT_FALSE(uninstall_tun_helper(env()).ok());
  EXPECT_FALSE(repair_tun_helper(env()).ok());
  EXPECT_EQ(removals_, 0);
  EXPECT_EQ(repairs_, 0);
  // Installing is not the guard's business.
  EXPECT_TRUE(install_tun_helper(env()).ok());
}

TEST_F(TunCommandsTest, AHelperStillCheckingOrRunningAKernelIsLeftAlone) {
  // The phase stays at its initial Stopped, which passes the kernel check, so the refusal can only
  // come from the helper's status. The second status is Ready and refused solely for its running
  // kernel.
  for (const TunHelperStatus& status :
       {helper_in(TunHelperState::Checking), helper_in(TunHelperState::Ready, true)}) {
    helper_ = status;
    const auto idle = ensure_helper_management_idle(env());
    ASSERT_FALSE(idle.ok());
    EXPECT_EQ(idle.error().code, "STATE_CONFLICT");
    EXPECT_TRUE(says(idle.error(), kHelperBusyText)) << idle.error().message;
    const auto removed = uninstall_tun_helper(env());
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(says(removed.error(), kHelperBusyText)) << removed.error().message;
  }
  EXPECT_EQ(removals_, 0);
  // The refusal has to come before the stored intent is touched, or a removal that never happened
  // would still lose it.
  EXPECT_FALSE(intent_forgotten_);
  // The permit went back with the refusal.
  EXPECT_FALSE(guard_.busy());
}

TEST_F(TunCommandsTest, OfTwoInstallsAtOnceOneRunsAndTheOtherIsRefused) {
  // Set before the thread starts, as the flag is a plain bool that the other thread reads.
  hold_registration_ = true;
  auto first = std::async(std::launch::async, [this] { return install_tun_helper(env()); });
  // Once this returns the first install is inside its hook and holds the permit. Without the wait
  // either install could come first and the refusal would depend on timing.
  registration_started_.wait();
  const auto second = install_tun_helper(env());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, "STATE_CONFLICT");
  // The status answers while the permit is held.
  EXPECT_TRUE(read_tun_helper_status(env()).ok());
  release_registration_.count_down();
  const auto installed = first.get();
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(installed->state, TunHelperState::Ready);
  // The second install was turned away before its hook. Had it got there, it would have blocked
  // this thread before the release below could run.
  EXPECT_EQ(registrations_, 1);
  EXPECT_FALSE(guard_.busy());
}

TEST_F(TunCommandsTest, ARepairWhoseRecoveryFailsAnswersTheRecoveryError) {
  // Only the recovery fails; the repair hook still reports Ready. The command must pass on the
  // recovery's error rather than the repair's success.
  recovery_ = fail(AppError::io("服务升级标记无法写入"));
  const auto repaired = repair_tun_helper(env());
  ASSERT_FALSE(repaired.ok());
  EXPECT_EQ(repaired.error().code, "IO_ERROR");
  EXPECT_NE(repaired.error().message.find("服务升级标记无法写入"), std::string::npos);
  EXPECT_EQ(repairs_, 1);
  EXPECT_FALSE(guard_.busy());
}

TEST_F(TunCommandsTest, AFailedRemovalIsAPlatformErrorAndTheIntentStaysForgotten) {
  removal_error_ = "移除辅助服务失败";
  const auto removed = uninstall_tun_helper(env());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code, "PLATFORM_ERROR");
  EXPECT_TRUE(says(removed.error(), "移除辅助服务失败")) << removed.error().message;
  // The intent is forgotten even though the removal failed, and the failure does not restore it.
  EXPECT_TRUE(intent_forgotten_);
}

TEST_F(TunCommandsTest, PreflightWithApprovalPendingStopsAtTheHelperStage) {
  // With a profile stored, a missing configuration cannot be the cause of the failure; the
  // helper's state is the only obstacle.
  store_profile();
  helper_ = helper_in(TunHelperState::RequiresApproval);
  const auto prepared = prepare_tun_active_profile(env());
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().code, "PLATFORM_ERROR");
  EXPECT_TRUE(says(prepared.error(), "请在系统设置中允许 TUN 辅助服务")) << prepared.error().message;
  EXPECT_EQ(builds_, 0);
  EXPECT_TRUE(prepared_.empty());
  std::vector<std::string> lines = log_lines();
  // Drops whatever the setup logged before the preflight. If the opening line is missing, find
  // returns the end, the list becomes empty and the comparison fails.
  lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), "TUN 预检开始；当前网络模式保持不变"));
  // The whole list is compared, so an extra line or a changed order fails as well.
  const std::vector<std::string> expected = {
      "TUN 预检开始；当前网络模式保持不变", "TUN 权限状态：RequiresApproval",
      "TUN 预检未通过：阶段=权限服务；代码=PLATFORM_ERROR",
      "操作失败：PLATFORM_ERROR（platform）"};
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(guard_.busy());
}

TEST_F(TunCommandsTest, PreflightWithoutAnActiveProfileStopsAtTheConfigurationStage) {
  // No profile is stored here, while the default helper is Ready, so the preflight gets past the
  // helper stage and fails on the configuration.
  const auto prepared = prepare_tun_active_profile(env());
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().code, "NOT_FOUND");
  EXPECT_TRUE(logged("TUN 预检未通过：阶段=读取配置；代码=NOT_FOUND")) << ::testing::PrintToString(log_lines());
  EXPECT_TRUE(prepared_.empty());
}

TEST_F(TunCommandsTest, PreflightHandsTheCheckedTunConfigurationToTheHelperAndKeepsTheMode) {
  store_profile();
  // A mode other than TUN, so that a preflight which switched the mode or saved it would show in
  // the checks below.
  set_mode(models::NetworkMode::SystemProxy);
  // The file's raw content is kept as well as the parsed mode, to catch any rewrite of the
  // settings that leaves the mode alone.
  const auto settings_before = storage::read_file(machine_.data_dir() / "settings.json");
  const auto prepared = prepare_tun_active_profile(env());
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  ASSERT_EQ(prepared_.size(), 1U);
  auto config = base::yaml::parse(prepared_[0]);
  ASSERT_TRUE(config);
  // TUN is enabled in the text handed over although the stored mode is SystemProxy: the change
  // lives only in the configuration built for this check.
  EXPECT_EQ(base::yaml::as_bool(base::yaml::find(base::yaml::find(*config, "tun"), "enable")), true);
  EXPECT_EQ(store_.settings()->network_mode, models::NetworkMode::SystemProxy);
  EXPECT_EQ(storage::read_file(machine_.data_dir() / "settings.json").value(),
            settings_before.value());
  EXPECT_TRUE(logged("TUN 预检通过；等待启动，尚未接管网络"));
  EXPECT_FALSE(running());
}

TEST_F(TunCommandsTest, PreflightFailsAtTheHelperCheckWithTheHelpersText) {
  store_profile();
  // Replaces just the last hook, so the helper status, the build and the validation all pass and
  // the failure belongs to the final stage.
  Environment refusing = env();
  refusing.prepare = [](std::string_view) -> SystemResult<base::Unit> {
    return base::fail(std::string("TUN 配置不允许 external-ui"));
  };
  const auto prepared = prepare_tun_active_profile(refusing);
  ASSERT_FALSE(prepared.ok());
  // A refused configuration is reported as CORE_ERROR, whereas a failed removal is a
  // PLATFORM_ERROR, though both hooks fail with a plain text.
  EXPECT_EQ(prepared.error().code, "CORE_ERROR");
  EXPECT_NE(prepared.error().message.find("TUN 配置不允许 external-ui"), std::string::npos);
  EXPECT_TRUE(logged("TUN 预检未通过：阶段=特权服务配置校验；代码=CORE_ERROR"));
}

}  // namespace
}  // namespace quorvine::tun_commands
