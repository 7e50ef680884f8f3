// The proxy mode commands against real files and the stand-in kernel's test mode.

#include "config_tx/manual_outbound_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "config_tx/kernel_context.hpp"
#include "kernel/kernel_env.hpp"

namespace quorvine::manual_outbound {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A small profile that can be built into a full configuration: one direct node, one group and one
// catch-all rule.
constexpr std::string_view kProfileYaml =
    "proxies:\n  - {name: node-a, type: direct}\nproxy-groups:\n  - {name: Proxy, type: select, "
    "proxies: [node-a, DIRECT]}\nrules:\n  - MATCH,Proxy\n";
// Marks the runtime text from before a command. A later difference shows that the configuration
// was rebuilt, and equality shows that it was left alone.
constexpr std::string_view kOldRuntime = "mode: rule\n";

// Compares whole settings as text, so a change in any written field shows without naming the
// field.
std::string json(const models::AppSettings& settings) {
  return record::write_compact(settings);
}

// Adds counters for two more hooks to the context on real files, so the tests can tell which side
// effects a switch had and which it skipped.
class ManualOutboundCommands : public test::KernelContextTest {
 protected:
  // The base constructor has already built `context_` with these two hooks empty, so they can be
  // filled in here.
  ManualOutboundCommands() {
    context_.cancel_openai_task = [this] { ++task_cancels_; };
    context_.update_policy_status = [this] { ++policy_updates_; };
  }

  void activate_profile() {
    // The qualified name is needed because this method hides the inherited one. The marker text is
    // stored last, once the profile is active.
    profile_id_ = KernelContextTest::activate_profile(kProfileYaml);
    ASSERT_TRUE(storage_.restore_active_runtime_config(std::string(kOldRuntime)));
  }

  // Stores a legacy fixed outbound and returns the settings as stored.
  models::AppSettings with_legacy() {
    auto settings = *storage_.settings();
    // The random profile id matches no stored profile: clearing the record must not depend on
    // finding one.
    settings.manual_outbound =
        ManualOutbound{.profile_id = base::Uuid::v4(), .node_name = "node-a", .identity = "id"};
    EXPECT_TRUE(storage_.save_settings(settings));
    return settings;
  }

  // Reads the revision at the time of the call, so the request is current only until the next
  // switch of mode.
  SetManualOutboundArgs args(ProxyMode mode, bool confirmed = true) {
    return {.mode = mode,
            .expected_revision = storage_.settings()->proxy_mode_revision,
            .confirmed = confirmed};
  }

  // Derives the target from the stored mode, which keeps the tests independent of the default.
  static ProxyMode other(ProxyMode mode) {
    return mode == ProxyMode::Ai ? ProxyMode::Manual : ProxyMode::Ai;
  }

  int task_cancels_ = 0;
  int policy_updates_ = 0;
  base::Uuid profile_id_;
  const lifecycle::Lifecycle lifecycle_;
};

TEST_F(ManualOutboundCommands, RefusalsChangeNothing) {
  const models::AppSettings stored = with_legacy();
  struct Case {
    std::string name;
    SetManualOutboundArgs request;
    bool hold_guard;
    AppError error;
  };
  // The order of the checks is tested too. The first case breaks two rules and must get the
  // message about confirmation, so that check comes before the guard. The stale revision runs with
  // the guard free, as a busy guard would be reported first.
  const std::vector<Case> cases = {
      {"unconfirmed, even with the guard busy", args(stored.proxy_mode, false), true,
       AppError::invalid_input(std::string(kUnconfirmedMessage))},
      {"guard busy", args(stored.proxy_mode), true,
       AppError::conflict(std::string(user_rules::kGuardBusyMessage))},
      {"stale revision",
       {.mode = other(stored.proxy_mode), .expected_revision = base::Uuid::v4(), .confirmed = true},
       false,
       AppError::conflict(std::string(kRevisionChangedMessage))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the permit is released after each case. Otherwise the stale
    // revision would meet a busy guard.
    std::optional<user_rules::SharedPermit> held;
    if (c.hold_guard) {
      held = *user_rules::acquire_configuration(guard_);
    }
    auto refused = set_manual_outbound(context_, c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.error.code());
    EXPECT_EQ(refused.error().message, c.error.display());
    EXPECT_EQ(json(*storage_.settings()), json(stored));
  }
  // Covers all the cases together: a refusal at these checks comes before a running node test is
  // invalidated.
  EXPECT_EQ(invalidations_, 0);
  EXPECT_FALSE(guard_.busy());
}

TEST_F(ManualOutboundCommands, SameModeIsANoOp) {
  const models::AppSettings stored = *storage_.settings();
  // With no legacy record stored, asking for the current mode returns the old revision and writes
  // no new one.
  auto same = set_manual_outbound(context_, args(stored.proxy_mode));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->revision, stored.proxy_mode_revision);
  EXPECT_EQ(json(*storage_.settings()), json(stored));
  // The counters only go up, so a sum of zero means that each of them is zero.
  EXPECT_EQ(invalidations_ + task_cancels_ + policy_updates_, 0);
}

TEST_F(ManualOutboundCommands, WithoutProfileOnlySettingsChange) {
  const models::AppSettings stored = *storage_.settings();
  auto switched = set_manual_outbound(context_, args(other(stored.proxy_mode)));
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(switched->mode, other(stored.proxy_mode));
  EXPECT_NE(switched->revision, stored.proxy_mode_revision);
  EXPECT_FALSE(switched->active_profile_id.has_value());
  // The dereference unwraps the result and leaves the optional text. Without an active profile
  // there is nothing to build, so no runtime text may appear.
  EXPECT_FALSE(*storage_.active_runtime_config());
  auto read = get_manual_outbound(context_, lifecycle_);
  ASSERT_TRUE(read) << read.error().message;
  // The switch must return the same snapshot that a separate read gives afterwards.
  EXPECT_EQ(*read, *switched);
  EXPECT_EQ(invalidations_, 1);
  EXPECT_EQ(task_cancels_, 1);
  EXPECT_EQ(policy_updates_, 1);
}

TEST_F(ManualOutboundCommands, LegacyRecordIsClearedAndConfigurationRebuilt) {
  activate_profile();
  const models::AppSettings stored = with_legacy();
  // Asks for the mode already stored. The legacy record alone turns this from a no-op into a real
  // switch with a new revision.
  auto switched = set_manual_outbound(context_, args(stored.proxy_mode));
  ASSERT_TRUE(switched) << switched.error().message;
  const models::AppSettings now = *storage_.settings();
  EXPECT_FALSE(now.manual_outbound.has_value());
  EXPECT_EQ(now.proxy_mode, stored.proxy_mode);
  EXPECT_NE(now.proxy_mode_revision, stored.proxy_mode_revision);
  EXPECT_EQ(switched->revision, now.proxy_mode_revision);
  EXPECT_EQ(switched->active_profile_id, profile_id_);
  EXPECT_FALSE(switched->legacy_selection);
  auto rebuilt = effective::build_effective_config_with_policy(
      kProfileYaml, now, models::RoutingMode::Rule, nullptr, context_.build_steps);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  const auto runtime = *storage_.active_runtime_config();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_NE(*runtime, kOldRuntime);
  EXPECT_EQ(invalidations_, 1);  // the transaction does not end the round a second time
  EXPECT_EQ(task_cancels_, 1);
}

TEST_F(ManualOutboundCommands, KernelRefusalKeepsTheOldMode) {
  activate_profile();
  const models::AppSettings stored = *storage_.settings();
  // Makes the kernel's configuration test fail with this text. It must be set before the command
  // runs and stay set until it returns.
  const ScopedEnv fatal("MIHOMO_STANDIN_TEST_FATAL", "refused by test");
  auto refused = set_manual_outbound(context_, args(other(stored.proxy_mode)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("refused by test"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(json(*storage_.settings()), json(stored));
  EXPECT_EQ(*storage_.active_runtime_config(), std::string(kOldRuntime));
  auto read = get_manual_outbound(context_, lifecycle_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->mode, stored.proxy_mode);
  EXPECT_EQ(read->revision, stored.proxy_mode_revision);
  // The node test is invalidated before the kernel has its say, so the count is 1 even though the
  // switch fails. The task is cancelled only for a switch that goes through, so its count stays 0.
  EXPECT_EQ(invalidations_, 1);
  EXPECT_EQ(task_cancels_, 0);
}

TEST_F(ManualOutboundCommands, HalfSetStateIsRefused) {
  auto state = *storage_.state();
  // Sets a profile id with no revision id beside it. The pair is valid only when both are set or
  // both are absent.
  state.active_profile_id = base::Uuid::v4();
  ASSERT_TRUE(storage_.save_state(state));
  const models::AppSettings stored = *storage_.settings();
  // Calls the inner `switch_mode`, whose error still has the bare text without the prefix that the
  // command's message carries.
  auto refused = switch_mode(context_, args(other(stored.proxy_mode)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kIncompleteSelectionMessage);
  EXPECT_EQ(json(*storage_.settings()), json(stored));
}

TEST_F(ManualOutboundCommands, CancelledResumeWaitsForThePermit) {
  // Shortens the waits of the code under test. The thread below sleeps 100 ms of real time, so the
  // shortened wait for the permit must still be longer than that.
  const base::TimeScaleForTest fast(0.2);
  auto held = user_rules::acquire_configuration(guard_);
  ASSERT_TRUE(held);
  int cancels = 0;
  context_.cancel_session_resume = [&] {
    // Must happen once: the permit is moved out of `held` on the first call, and a second would
    // find nothing to pass on.
    ++cancels;
    // The cancelled resume lets go of the permit a moment later.
    std::thread([permit = std::move(*held)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      permit.reset();
    }).detach();
    // Reports that a resume was in fact cancelled, so its permit can be expected to come free.
    return true;
  };
  const models::AppSettings stored = *storage_.settings();
  auto switched = switch_mode(context_, args(other(stored.proxy_mode)));
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace quorvine::manual_outbound
