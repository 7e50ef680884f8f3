// The network mode setting against the stand-in kernel and the stand-in network configuration.
#include "proxy_control/network_mode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/sync.hpp"
#include "session/kernel_session_fixture.hpp"
#include "session/recording_feedback.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/status.hpp"

namespace quorvine::proxy_control {
namespace {

namespace fs = std::filesystem;
using models::NetworkMode;

// Runs network mode changes through set_network_mode_with_permit against a scripted machine and a
// kernel that a test starts or leaves stopped. A test goes through set(), which takes the
// configuration permit first, and then reads the outcome back from the stored settings, the
// machine's state text and the recorded feedback. The outcome turns on whether the kernel runs: a
// running kernel takes the proxy over at once, while a stopped one just has the mode saved.
class NetworkModeTest : public test::KernelSessionFixture {
 protected:
  // The base fixture's members are replaced here, before a test body runs. recorded_ is already
  // built by its member initializer, so feedback_ gets a real recorder.
  NetworkModeTest() {
    machine_.set_state(test::two_configured_services());
    feedback_ = recorded_;
    targets_ = {};
    tun_client_ = {};
  }

  NetworkMode mode() { return store_.settings()->network_mode; }

  // The test's own reading gets a generous budget: under load the application's 2 s for the
  // tool calls can run out and read as "not active".
  bool proxy_active() {
    // With a factor of 5 the 2 s budget becomes 10 s; the scale ends with this function.
    const base::TimeScaleForTest generous(5);
    auto status = system_proxy::checked_status(machine_.app());
    // A failed reading also gives false, so the test that expects an inactive proxy compares the
    // machine's state text as well.
    return status && status->active;
  }

  base::Result<models::PublicAppSettings, AppErrorDto> set(NetworkMode target) {
    session::SessionContext session = context();
    // The permit is a local of this function, so it is held until the change has returned.
    auto permit = user_rules::acquire_configuration(guard_);
    EXPECT_TRUE(permit.ok());
    return set_network_mode_with_permit(session, target);
  }

  std::shared_ptr<session::RecordingFeedback> recorded_ =
      std::make_shared<session::RecordingFeedback>();
};

TEST_F(NetworkModeTest, RunningManualToSystemProxyTakesOverSavesReArmsAndProbes) {
  start_kernel();
  // Taken before the takeover, so that the comparison after going back to manual covers the whole
  // state text and not just the active flag.
  const std::string before = machine_.state_text();
  auto set_to = set(NetworkMode::SystemProxy);
  ASSERT_TRUE(set_to.ok()) << set_to.error().message;
  EXPECT_EQ(set_to.value().network_mode, NetworkMode::SystemProxy);
  EXPECT_EQ(mode(), NetworkMode::SystemProxy);
  EXPECT_TRUE(proxy_active());
  EXPECT_TRUE(fs::exists(machine_.snapshot_path()));
  EXPECT_TRUE(resume_.crash_supervisor().armed.has_value());
  // The whole vector is compared: an extra, missing or reordered phase fails the test.
  EXPECT_EQ(recorded_->phases,
            (std::vector<session::FeedbackPhase>{session::FeedbackPhase::Applying,
                                                 session::FeedbackPhase::Enabled}));
  EXPECT_EQ(recorded_->probes.size(), 1U);

  // Back to manual while running: the previous settings are put back.
  ASSERT_TRUE(set(NetworkMode::Manual).ok());
  EXPECT_FALSE(proxy_active());
  EXPECT_EQ(machine_.state_text(), before);
}

TEST_F(NetworkModeTest, RunningRefusesAnyChangeInvolvingTun) {
  start_kernel();
  // Both directions are tried, into TUN and out of it. The second start cannot be reached through
  // set(), which refuses TUN here, so set_mode puts it in place.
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
  // Checked after both passes: a refusal comes before any feedback phase is announced.
  EXPECT_TRUE(recorded_->phases.empty());
}

TEST_F(NetworkModeTest, StoppedManualRestoresALeftoverTakeoverAndSystemProxyOnlySaves) {
  const std::string before = machine_.state_text();
  ASSERT_TRUE(set(NetworkMode::SystemProxy).ok());
  EXPECT_EQ(mode(), NetworkMode::SystemProxy);
  EXPECT_EQ(machine_.state_text(), before) << "a stopped kernel takes nothing over";
  EXPECT_EQ(recorded_->invalidations, 1) << "a verdict about the previous mode is void";
  EXPECT_TRUE(recorded_->phases.empty());

  // A takeover left behind by an earlier run.
  start_kernel();
  // Puts the stored mode back to manual, so that the next set() is a real change made with the
  // kernel running.
  set_mode(NetworkMode::Manual);
  ASSERT_TRUE(set(NetworkMode::SystemProxy).ok());
  ASSERT_TRUE(proxy_active());
  // Stopping the runtime directly does not go through set(), which leaves the takeover for the
  // next change to undo.
  ASSERT_TRUE(runtime_.stop(nullptr));

  ASSERT_TRUE(set(NetworkMode::Manual).ok());
  EXPECT_EQ(mode(), NetworkMode::Manual);
  EXPECT_FALSE(fs::exists(machine_.snapshot_path()));
  EXPECT_EQ(machine_.state_text(), before);
}

TEST_F(NetworkModeTest, StoppedTunNeedsAReadyHelperAndSavesNothingOtherwise) {
  auto refused = set(NetworkMode::Tun);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(recorded_->invalidations, 1) << "a verdict about the previous mode is void anyway";
  EXPECT_EQ(refused.error().code, "PLATFORM_ERROR");
  EXPECT_NE(refused.error().message.find(session::kHelperNotInstalledText), std::string::npos);
  // The refusal comes before the save, so the mode is still the one the test started with.
  EXPECT_EQ(mode(), NetworkMode::Manual);
}

}  // namespace
}  // namespace quorvine::proxy_control
