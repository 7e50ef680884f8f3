#pragma once
// A kernel session over real parts: the stand-in kernel copied into a temporary machine and run
// as a child process, the stand-in network configuration, and a store whose ports are free.
// Fixtures change the neighbours (helper, feedback, safety targets) in their constructors.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "config_tx/user_rules.hpp"
#include "kernel/kernel_env.hpp"
#include "session/recording_events.hpp"
#include "session/session.hpp"
#include "store/app_log.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "system_proxy/network_machine.hpp"

namespace quorvine::test {

inline constexpr std::string_view kDirectProfile =
    "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";

class KernelSessionFixture : public ::testing::Test {
 protected:
  // Which clock the resume manager reads as awake time: the system's, or `awake_`, moved by hand.
  enum class AwakeClock { System, Manual };

  explicit KernelSessionFixture(AwakeClock awake = AwakeClock::System)
      : kernel_(copy_standin(machine_.root() / "bin")),
        bin_("MIHOMO_BIN", kernel_.string()),
        app_{.resource_dir = std::nullopt, .app_data_dir = machine_.data_dir()},
        store_(*storage::AppStorage::from_root(machine_.data_dir())),
        resume_(events_.sink(), lifecycle_,
                awake == AwakeClock::Manual ? static_cast<const base::Clock&>(awake_)
                                            : base::Clock::system()) {
    auto settings = *store_.settings();
    settings.controller_port = free_port();
    settings.mixed_port = free_port();
    EXPECT_TRUE(store_.save_settings(settings));
  }
  ~KernelSessionFixture() override { (void)runtime_.stop(nullptr); }

  session::SessionContext context() {
    return session::SessionContext{
        .app = app_,
        .runtime = runtime_,
        .guard = guard_,
        .resume = resume_,
        .open_store = [this]() -> Result<storage::AppStorage> { return store_; },
        .proxy_app = machine_.app(device_runtime_),
        .helper = helper_,
        .feedback = feedback_,
        .events = events_.sink(),
        .build_steps = {},
        .safety_targets = targets_,
        .tun_client = tun_client_,
        .set_delegated_route = {},
        .wake_stability = {},
    };
  }

  void change_settings(const std::function<void(models::AppSettings&)>& change) {
    auto settings = *store_.settings();
    change(settings);
    ASSERT_TRUE(store_.save_settings(settings));
  }
  void change_state(const std::function<void(models::PersistentAppState&)>& change) {
    auto state = *store_.state();
    change(state);
    ASSERT_TRUE(store_.save_state(state));
  }
  void set_mode(models::NetworkMode mode) {
    change_settings([mode](models::AppSettings& settings) { settings.network_mode = mode; });
  }

  // Stores an inline profile with one checked revision, selected (and active when asked).
  base::Uuid store_profile(bool active = true) {
    auto profile = store_.create_profile("p", models::InlineSource{.label = "p"});
    EXPECT_TRUE(profile);
    auto revision = store_.save_revision(
        profile->id, kDirectProfile, kDirectProfile, std::nullopt,
        models::ValidationReport{
            .valid = true, .warnings = {}, .errors = {}, .native_core_validated = true},
        profile->openai_policy);
    EXPECT_TRUE(revision);
    EXPECT_TRUE(store_.select_revision(profile->id, revision->id, active, std::nullopt));
    return profile->id;
  }

  // The user's start through the session.
  void start_session() {
    session::SessionContext session = context();
    auto started = session::start_active_profile(session);
    ASSERT_TRUE(started.ok()) << started.error().message;
  }

  // Starts the kernel outside the session, on the stored ports.
  void start_kernel() {
    auto settings = *store_.settings();
    auto started = runtime_.start(
        app_, "mixed-port: " + std::to_string(settings.mixed_port) +
                  "\nexternal-controller: 127.0.0.1:" + std::to_string(settings.controller_port) +
                  "\nsecret: " + settings.controller_secret + "\n" + std::string(kDirectProfile));
    ASSERT_TRUE(started) << started.error().display();
  }

  bool running() { return runtime_.running_identity().has_value(); }
  // Whether the application log holds a line with exactly `text`.
  bool logged(std::string_view text) {
    for (const auto& entry : journal_.entries()) {
      if (entry.message == text) {
        return true;
      }
    }
    return false;
  }
  models::PersistentAppState state() { return *store_.state(); }

  NetworkMachine machine_;
  const TempDir log_dir_;
  app_log::ScopedJournalForTest journal_{(log_dir_.path() / "app-log.json").string(), 3,
                                         base::Clock::system()};
  const std::filesystem::path kernel_;
  const ScopedEnv bin_;
  const runtime::AppHandle app_;
  const storage::AppStorage store_;
  runtime::MihomoRuntime runtime_;
  user_rules::ConfigurationMutationGuard guard_;
  RecordingEvents events_;
  lifecycle::Lifecycle lifecycle_;
  base::ManualClockForTest awake_{base::Timestamp(std::chrono::seconds(1000))};
  session_resume::SessionResumeManager resume_;
  // The session's neighbours, as the context hands them out.
  std::shared_ptr<session::TunHelperClient> helper_ = std::make_shared<session::AbsentTunHelper>();
  std::shared_ptr<session::ConnectionFeedback> feedback_;
  std::vector<network_safety::SafetyTarget> targets_ = network_safety::default_targets();
  std::function<Result<base::http::Client>()> tun_client_ = &network_safety::tun_client;
  system_proxy::DeviceRuntime* device_runtime_ = nullptr;
};

}  // namespace quorvine::test
