// The network mode setting against the stand-in kernel and the stand-in network configuration.
#include "proxy_control/network_mode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kernel/kernel_env.hpp"
#include "session/recording_feedback.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/status.hpp"

namespace quorvine::proxy_control {
namespace {

namespace fs = std::filesystem;
using models::NetworkMode;

class NetworkModeTest : public ::testing::Test {
 protected:
  NetworkModeTest()
      : kernel_(test::copy_standin(machine_.root() / "bin")),
        bin_("MIHOMO_BIN", kernel_.string()),
        app_{.resource_dir = std::nullopt, .app_data_dir = machine_.data_dir()},
        store_(*storage::AppStorage::from_root(machine_.data_dir())) {
    auto settings = *store_.settings();
    settings.controller_port = test::free_port();
    settings.mixed_port = test::free_port();
    EXPECT_TRUE(store_.save_settings(settings));
    machine_.set_state(test::two_configured_services());
  }
  ~NetworkModeTest() override { (void)runtime_.stop(nullptr); }

  session::SessionContext context() {
    return session::SessionContext{
        .app = app_,
        .runtime = runtime_,
        .guard = guard_,
        .resume = resume_,
        .open_store = [this]() -> Result<storage::AppStorage> { return store_; },
        .proxy_app = machine_.app(),
        .helper = std::make_shared<session::AbsentTunHelper>(),
        .feedback = feedback_,
        .events = {},
        .build_steps = {},
        .safety_targets = {},
        .tun_client = {},
        .set_delegated_route = {},
        .wake_stability = {},
    };
  }

  void set_mode(NetworkMode mode) {
    auto settings = *store_.settings();
    settings.network_mode = mode;
    ASSERT_TRUE(store_.save_settings(settings));
  }
  NetworkMode mode() { return store_.settings()->network_mode; }

  void start_kernel() {
    auto settings = *store_.settings();
    auto started = runtime_.start(
        app_, "mixed-port: " + std::to_string(settings.mixed_port) +
                  "\nexternal-controller: 127.0.0.1:" + std::to_string(settings.controller_port) +
                  "\nsecret: " + settings.controller_secret +
                  "\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_TRUE(started) << started.error().display();
  }

  bool proxy_active() {
    auto status = system_proxy::checked_status(machine_.app());
    return status && status->active;
  }

  base::Result<models::PublicAppSettings, AppErrorDto> set(NetworkMode target) {
    session::SessionContext session = context();
    auto permit = user_rules::acquire_configuration(guard_);
    EXPECT_TRUE(permit.ok());
    return set_network_mode_with_permit(session, target);
  }

  test::NetworkMachine machine_;
  const fs::path kernel_;
  const test::ScopedEnv bin_;
  const runtime::AppHandle app_;
  const storage::AppStorage store_;
  runtime::MihomoRuntime runtime_;
  user_rules::ConfigurationMutationGuard guard_;
  lifecycle::Lifecycle lifecycle_;
  session_resume::SessionResumeManager resume_{[](std::string_view, std::string_view) {},
                                               lifecycle_};
  std::shared_ptr<session::RecordingFeedback> feedback_ =
      std::make_shared<session::RecordingFeedback>();
};

TEST_F(NetworkModeTest, RunningManualToSystemProxyTakesOverSavesReArmsAndProbes) {
  start_kernel();
  const std::string before = machine_.state_text();
  auto set_to = set(NetworkMode::SystemProxy);
  ASSERT_TRUE(set_to.ok()) << set_to.error().message;
  EXPECT_EQ(set_to.value().network_mode, NetworkMode::SystemProxy);
  EXPECT_EQ(mode(), NetworkMode::SystemProxy);
  EXPECT_TRUE(proxy_active());
  EXPECT_TRUE(fs::exists(machine_.snapshot_path()));
  EXPECT_TRUE(resume_.crash_supervisor().armed.has_value());
  EXPECT_EQ(feedback_->phases,
            (std::vector<session::FeedbackPhase>{session::FeedbackPhase::Applying,
                                                 session::FeedbackPhase::Enabled}));
  EXPECT_EQ(feedback_->probes.size(), 1U);

  // Back to manual while running: the previous settings are put back.
  ASSERT_TRUE(set(NetworkMode::Manual).ok());
  EXPECT_FALSE(proxy_active());
  EXPECT_EQ(machine_.state_text(), before);
}

TEST_F(NetworkModeTest, RunningRefusesAnyChangeInvolvingTun) {
  start_kernel();
  for (const auto& [stored, target] : {std::pair{NetworkMode::Manual, NetworkMode::Tun},
                                       std::pair{NetworkMode::Tun, NetworkMode::SystemProxy}}) {
    set_mode(stored);
    const std::string state = machine_.state_text();
    auto refused = set(target);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
    EXPECT_NE(refused.error().message.find(kStopBeforeTunText), std::string::npos);
    EXPECT_EQ(mode(), stored);
    EXPECT_EQ(machine_.state_text(), state);
  }
  EXPECT_TRUE(feedback_->phases.empty());
}

TEST_F(NetworkModeTest, StoppedManualRestoresALeftoverTakeoverAndSystemProxyOnlySaves) {
  const std::string before = machine_.state_text();
  ASSERT_TRUE(set(NetworkMode::SystemProxy).ok());
  EXPECT_EQ(mode(), NetworkMode::SystemProxy);
  EXPECT_EQ(machine_.state_text(), before) << "a stopped kernel takes nothing over";

  // A takeover left behind by an earlier run.
  start_kernel();
  set_mode(NetworkMode::Manual);
  ASSERT_TRUE(set(NetworkMode::SystemProxy).ok());
  ASSERT_TRUE(proxy_active());
  ASSERT_TRUE(runtime_.stop(nullptr));

  ASSERT_TRUE(set(NetworkMode::Manual).ok());
  EXPECT_EQ(mode(), NetworkMode::Manual);
  EXPECT_FALSE(fs::exists(machine_.snapshot_path()));
  EXPECT_EQ(machine_.state_text(), before);
}

TEST_F(NetworkModeTest, StoppedTunNeedsAReadyHelperAndSavesNothingOtherwise) {
  auto refused = set(NetworkMode::Tun);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "PLATFORM_ERROR");
  EXPECT_NE(refused.error().message.find(session::kHelperNotInstalledText), std::string::npos);
  EXPECT_EQ(mode(), NetworkMode::Manual);
}

}  // namespace
}  // namespace quorvine::proxy_control
