// The proxy mode commands against real files and the stand-in kernel's test mode.

#include "config_tx/manual_outbound_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "kernel/kernel_env.hpp"
#include "store/app_log.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::manual_outbound {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

constexpr std::string_view kProfileYaml =
    "proxies:\n  - {name: node-a, type: direct}\nproxy-groups:\n  - {name: Proxy, type: select, "
    "proxies: [node-a, DIRECT]}\nrules:\n  - MATCH,Proxy\n";
constexpr std::string_view kOldRuntime = "mode: rule\n";

std::string json(const models::AppSettings& settings) {
  return record::write_compact(settings);
}

class ManualOutboundCommands : public ::testing::Test {
 protected:
  ManualOutboundCommands()
      : kernel_(test::copy_standin(dir_.path() / "bin")),
        home_("HOME", dir_.path().string()),
        bin_("MIHOMO_BIN", kernel_.string()),
        path_("PATH", (dir_.path() / "empty").string()),
        app_{.resource_dir = std::nullopt, .app_data_dir = dir_.path() / "data"},
        storage_(*storage::AppStorage::from_root(dir_.path() / "data")),
        context_{.app = app_,
                 .storage = storage_,
                 .guard = guard_,
                 .runtime = runtime_,
                 .invalidate_node_test = [this] { ++invalidations_; },
                 .cancel_session_resume = {},
                 .cancel_openai_task = [this] { ++task_cancels_; },
                 .update_policy_status = [this] { ++policy_updates_; }} {
    fs::create_directories(dir_.path() / "empty");
  }

  void activate_profile() {
    auto profile = storage_.create_profile("p", models::InlineSource{.label = "p"});
    ASSERT_TRUE(profile);
    auto revision = storage_.save_revision(
        profile->id, kProfileYaml, kProfileYaml, std::nullopt,
        models::ValidationReport{
            .valid = true, .warnings = {}, .errors = {}, .native_core_validated = true},
        profile->openai_policy);
    ASSERT_TRUE(revision) << revision.error().display();
    ASSERT_TRUE(storage_.select_revision(profile->id, revision->id, true, std::nullopt));
    ASSERT_TRUE(storage_.restore_active_runtime_config(std::string(kOldRuntime)));
    profile_id_ = profile->id;
  }

  // Stores a legacy fixed outbound and returns the settings as stored.
  models::AppSettings with_legacy() {
    auto settings = *storage_.settings();
    settings.manual_outbound =
        ManualOutbound{.profile_id = base::Uuid::v4(), .node_name = "node-a", .identity = "id"};
    EXPECT_TRUE(storage_.save_settings(settings));
    return settings;
  }

  SetManualOutboundArgs args(ProxyMode mode, bool confirmed = true) {
    return {.mode = mode,
            .expected_revision = storage_.settings()->proxy_mode_revision,
            .confirmed = confirmed};
  }

  static ProxyMode other(ProxyMode mode) {
    return mode == ProxyMode::Ai ? ProxyMode::Manual : ProxyMode::Ai;
  }

  const test::TempDir dir_;
  const test::TempDir log_dir_;
  app_log::ScopedJournalForTest journal_{(log_dir_.path() / "app-log.json").string(), 3,
                                         base::Clock::system()};
  const fs::path kernel_;
  const ScopedEnv home_;
  const ScopedEnv bin_;
  const ScopedEnv path_;
  const runtime::AppHandle app_;
  storage::AppStorage storage_;
  user_rules::ConfigurationMutationGuard guard_;
  runtime::MihomoRuntime runtime_;
  int invalidations_ = 0;
  int task_cancels_ = 0;
  int policy_updates_ = 0;
  user_rules::AppContext context_;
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
  EXPECT_EQ(invalidations_, 0);
  EXPECT_FALSE(guard_.busy());
}

TEST_F(ManualOutboundCommands, SameModeIsANoOp) {
  const models::AppSettings stored = *storage_.settings();
  auto same = set_manual_outbound(context_, args(stored.proxy_mode));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->revision, stored.proxy_mode_revision);
  EXPECT_EQ(json(*storage_.settings()), json(stored));
  EXPECT_EQ(invalidations_ + task_cancels_ + policy_updates_, 0);
}

TEST_F(ManualOutboundCommands, WithoutProfileOnlySettingsChange) {
  const models::AppSettings stored = *storage_.settings();
  auto switched = set_manual_outbound(context_, args(other(stored.proxy_mode)));
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(switched->mode, other(stored.proxy_mode));
  EXPECT_NE(switched->revision, stored.proxy_mode_revision);
  EXPECT_FALSE(switched->active_profile_id.has_value());
  EXPECT_FALSE(*storage_.active_runtime_config());
  auto read = get_manual_outbound(context_, lifecycle_);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, *switched);
  EXPECT_EQ(invalidations_, 1);
  EXPECT_EQ(task_cancels_, 1);
  EXPECT_EQ(policy_updates_, 1);
}

TEST_F(ManualOutboundCommands, LegacyRecordIsClearedAndConfigurationRebuilt) {
  activate_profile();
  const models::AppSettings stored = with_legacy();
  auto switched = set_manual_outbound(context_, args(stored.proxy_mode));
  ASSERT_TRUE(switched) << switched.error().message;
  const models::AppSettings now = *storage_.settings();
  EXPECT_FALSE(now.manual_outbound.has_value());
  EXPECT_EQ(now.proxy_mode, stored.proxy_mode);
  EXPECT_NE(now.proxy_mode_revision, stored.proxy_mode_revision);
  EXPECT_EQ(switched->revision, now.proxy_mode_revision);
  EXPECT_EQ(switched->active_profile_id, profile_id_);
  EXPECT_FALSE(switched->legacy_selection);
  auto rebuilt = effective::build_effective_config_with_policy(kProfileYaml, now,
                                                               models::RoutingMode::Rule, nullptr);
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
  EXPECT_EQ(invalidations_, 1);
  EXPECT_EQ(task_cancels_, 0);
}

TEST_F(ManualOutboundCommands, HalfSetStateIsRefused) {
  auto state = *storage_.state();
  state.active_profile_id = base::Uuid::v4();
  ASSERT_TRUE(storage_.save_state(state));
  const models::AppSettings stored = *storage_.settings();
  auto refused = switch_mode(context_, args(other(stored.proxy_mode)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kIncompleteSelectionMessage);
  EXPECT_EQ(json(*storage_.settings()), json(stored));
}

TEST_F(ManualOutboundCommands, CancelledResumeWaitsForThePermit) {
  const base::TimeScaleForTest fast(0.2);
  auto held = user_rules::acquire_configuration(guard_);
  ASSERT_TRUE(held);
  int cancels = 0;
  context_.cancel_session_resume = [&] {
    ++cancels;
    // The cancelled resume lets go of the permit a moment later.
    std::thread([permit = std::move(*held)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      permit.reset();
    }).detach();
    return true;
  };
  const models::AppSettings stored = *storage_.settings();
  auto switched = switch_mode(context_, args(other(stored.proxy_mode)));
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace quorvine::manual_outbound
