#pragma once
// A configuration context on real files, with the stand-in kernel copied into the test's folder:
// the ground the transaction, user-rules and proxy-mode tests stand on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "config_tx/transaction.hpp"
#include "kernel/kernel_env.hpp"
#include "kernel/mihomo_api.hpp"
#include "store/app_log.hpp"
#include "store/storage.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::test {

// How long a started stand-in may take to answer on its controller on a loaded machine.
inline constexpr std::chrono::milliseconds kControllerReadyLimit{30'000};

class KernelContextTest : public ::testing::Test {
 protected:
  KernelContextTest() : KernelContextTest({.user_rules = &user_rules::validate_storage}, {}) {}
  // With the store's side-document readers and the builder's steps of a neighbour under test;
  // the user-rules step is always there.
  KernelContextTest(storage::SideDocumentChecks checks, effective::Steps steps)
      : kernel_(copy_standin(dir_.path() / "bin")),
        home_("HOME", dir_.path().string()),
        bin_("MIHOMO_BIN", kernel_.string()),
        path_("PATH", (dir_.path() / "empty").string()),
        app_{.resource_dir = std::nullopt, .app_data_dir = dir_.path() / "data"},
        storage_(*storage::AppStorage::from_root(dir_.path() / "data", checks)),
        context_{.app = app_,
                 .storage = storage_,
                 .guard = guard_,
                 .runtime = runtime_,
                 .invalidate_node_test = [this] { ++invalidations_; },
                 .cancel_session_resume = {},
                 .cancel_openai_task = {},
                 .update_policy_status = {},
                 .build_steps = with_user_rules(std::move(steps))} {
    std::filesystem::create_directories(dir_.path() / "empty");
    use_free_ports();
  }
  ~KernelContextTest() override { (void)runtime_.stop(nullptr); }

  static effective::Steps with_user_rules(effective::Steps steps) {
    steps.merge_user_rules = &user_rules::merge_into_config;
    return steps;
  }

  // Fresh ports for the kernel, so that a port a previous run left lingering is never reused.
  void use_free_ports() {
    auto settings = *storage_.settings();
    settings.controller_port = free_port();
    settings.mixed_port = free_port();
    EXPECT_TRUE(storage_.save_settings(settings));
  }

  // Creates a profile with one revision of `yaml`, selects it and makes it active.
  base::Uuid activate_profile(std::string_view yaml,
                              models::RoutingMode mode = models::RoutingMode::Rule) {
    auto profile = storage_.create_profile("p", models::InlineSource{.label = "p"});
    if (!profile) {
      ADD_FAILURE() << profile.error().display();
      return {};
    }
    profile->routing_mode = mode;
    EXPECT_TRUE(storage_.save_profile(*profile));
    auto revision = storage_.save_revision(
        profile->id, yaml, yaml, std::nullopt,
        models::ValidationReport{
            .valid = true, .warnings = {}, .errors = {}, .native_core_validated = true},
        profile->openai_policy);
    EXPECT_TRUE(revision) << revision.error().display();
    EXPECT_TRUE(storage_.select_revision(profile->id, revision->id, true, std::nullopt));
    return profile->id;
  }

  // The configuration of the captured state with `rules`.
  std::string config_with(const std::vector<user_rules::UserRule>& rules) {
    auto captured = user_rules::capture_context(context_);
    EXPECT_TRUE(captured) << captured.error().display();
    auto built = user_rules::effective_for(*captured, rules);
    EXPECT_TRUE(built) << built.error().display();
    return built ? built->yaml : std::string();
  }

  void start_kernel(const std::vector<user_rules::UserRule>& rules = {}) {
    auto started = runtime_.start(app_, config_with(rules));
    ASSERT_TRUE(started) << started.error().display();
    // Tests talk to the controller at once: wait until it answers, with a wide margin.
    auto client = mihomo_api::MihomoApiClient::create(*storage_.settings());
    ASSERT_TRUE(client) << client.error().display();
    auto ready = client->wait_ready(kControllerReadyLimit);
    ASSERT_TRUE(ready) << ready.error().display();
  }

  // The running kernel's rule list as compact JSON.
  std::string live_rules() {
    auto client =
        mihomo_api::MihomoApiClient::for_reload(*storage_.settings(), runtime_.device_config());
    EXPECT_TRUE(client);
    auto rules = client->rules();
    EXPECT_TRUE(rules) << rules.error().display();
    return rules ? base::json::write_compact(*rules) : std::string();
  }

  const TempDir dir_;
  const TempDir log_dir_;
  app_log::ScopedJournalForTest journal_{(log_dir_.path() / "app-log.json").string(), 3,
                                         base::Clock::system()};
  const std::filesystem::path kernel_;
  const ScopedEnv home_;
  const ScopedEnv bin_;
  const ScopedEnv path_;
  const runtime::AppHandle app_;
  storage::AppStorage storage_;
  user_rules::ConfigurationMutationGuard guard_;
  runtime::MihomoRuntime runtime_;
  int invalidations_ = 0;
  user_rules::AppContext context_;
};

}  // namespace quorvine::test
