// The service registry wrapper and launchd inspection over the platform's registry and the
// `launchctl` stand-in, under a platform root of the test's own.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "base/sync.hpp"
#include "platform/platform_root.hpp"
#include "platform/service_management.hpp"
#include "support/netns.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "tun_client/launchd.hpp"
#include "tun_client/macos_service.hpp"

namespace quorvine::macos_service {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::service_management;
namespace launchd = tun_service::launchd;
using namespace std::chrono_literals;

constexpr std::string_view kPlist = "com.example.job.plist";
const std::string kLabel(launchd::kLabel);

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "bin");
    fs::copy_file(QUORVINE_LAUNCHCTL, root() / "bin/launchctl");
  }
  void TearDown() override { registry::release_held_completions_for_test(); }

  fs::path root() const { return dir_.path() / "root"; }
  void seed(const std::function<void(registry::State&)>& change) const {
    ASSERT_TRUE(registry::update(root(), [&](registry::State& state) -> base::Status<std::string> {
      change(state);
      return {};
    }));
  }
  void seed_status(std::int64_t status) const {
    seed([&](registry::State& state) { state.services[std::string(kPlist)].status = status; });
  }
  std::int64_t registry_status() const { return *registry::status(root(), kPlist); }

  test::TempDir dir_;
  test::ScopedEnvironment root_{std::string(platform::kPlatformRootVariable), root().string()};
  Service service_{kPlist, Kind::Daemon};
};

template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("<success>") : result.error();
}

TEST_F(RegistryTest, RemovingWhatIsNotRegisteredNeverAsksTheSystem) {
  seed([](registry::State& state) { state.completion_delay_ms.reset(); });
  for (std::int64_t status : {registry::kNotRegistered, registry::kNotFound}) {
    seed_status(status);
    EXPECT_TRUE(service_.unregister_inner(false)) << status;
    EXPECT_FALSE(service_.exiting());
  }
  // A removal sent to the system would wait here for its confirmation.
  EXPECT_EQ(registry::release_held_completions_for_test(), 0U);
}

TEST_F(RegistryTest, EnabledOnlyRemovalLeavesARegistrationAwaitingApproval) {
  seed_status(registry::kRequiresApproval);
  EXPECT_EQ(error_of(service_.unregister_inner(true)), kApprovalChanged);
  EXPECT_FALSE(service_.exiting());
  EXPECT_EQ(registry_status(), registry::kRequiresApproval);
}

TEST_F(RegistryTest, ARemovalConfirmedInTimeEndsTheRegistration) {
  base::TimeScaleForTest fast(0.01);
  seed_status(registry::kEnabled);
  seed([](registry::State& state) { state.completion_delay_ms = 20; });
  EXPECT_TRUE(service_.unregister_inner(false));
  EXPECT_FALSE(service_.exiting());
  EXPECT_EQ(registry_status(), registry::kNotRegistered);
}

TEST_F(RegistryTest, AnUnconfirmedRemovalKeepsRegistrationRefusedUntilTheSystemAnswers) {
  base::TimeScaleForTest fast(0.01);
  seed_status(registry::kEnabled);
  seed([](registry::State& state) { state.completion_delay_ms.reset(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(service_.unregister_inner(false)), kRemovalUnconfirmed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, base::scaled(kRemovalWait));
  EXPECT_TRUE(service_.exiting());
  EXPECT_EQ(error_of(service_.register_()), kExitingRefusal);
  EXPECT_EQ(error_of(service_.unregister_inner(false)), kRemovalPending);

  // The late confirmation clears the flag; its result is dropped.
  EXPECT_EQ(registry::release_held_completions_for_test(), 1U);
  EXPECT_FALSE(service_.exiting());
  EXPECT_TRUE(service_.register_());
  EXPECT_EQ(registry_status(), registry::kEnabled);
}

TEST_F(RegistryTest, ASecondRemovalWhileTheFirstWaitsIsRefused) {
  // Long enough a wait for the confirmation below to come within it, even on a loaded machine.
  base::TimeScaleForTest fast(0.5);
  seed_status(registry::kEnabled);
  seed([](registry::State& state) { state.completion_delay_ms.reset(); });
  Result<base::Unit> first = base::Unit{};
  std::thread remover([&] { first = service_.unregister_inner(false); });
  while (!service_.exiting()) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(error_of(service_.unregister_inner(false)), kRemovalPending);
  // Confirmation arrives while the first still waits.
  while (registry::release_held_completions_for_test() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  remover.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(service_.exiting());
}

TEST_F(RegistryTest, SystemErrorsBecomeOneLine) {
  const struct {
    const char* name;
    std::optional<ServiceError> error;
    std::string text;
  } cases[] = {
      {"no error object", std::nullopt, "系统服务操作未完成，请核对登录项与扩展设置"},
      {"described", ServiceError{"SMAppServiceErrorDomain", 1, "Operation not permitted"},
       "Operation not permitted（SMAppServiceErrorDomain 1）"},
      {"no description", ServiceError{"NSPOSIXErrorDomain", -22, std::nullopt},
       "系统服务操作未完成（NSPOSIXErrorDomain -22）"},
      {"no domain", ServiceError{std::nullopt, 3, std::nullopt}, "系统服务操作未完成（NSError 3）"},
      {"invalid UTF-8", ServiceError{"D", 0, std::string("bad\xff")}, "bad\xEF\xBF\xBD（D 0）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message(c.error), c.text) << c.name;
  }
}

TEST_F(RegistryTest, RegistrationFollowsTheSystemsPolicyAndItsErrors) {
  EXPECT_TRUE(service_.register_());
  EXPECT_EQ(registry_status(), registry::kEnabled);

  seed([](registry::State& state) {
    state.services.clear();
    state.requires_approval = true;
  });
  EXPECT_TRUE(service_.register_());
  EXPECT_EQ(*service_.status(), registry::kRequiresApproval);

  seed([](registry::State& state) { state.register_failure = registry::InjectedFailure{}; });
  EXPECT_EQ(error_of(service_.register_()), "系统服务操作未完成，请核对登录项与扩展设置");
  seed([](registry::State& state) {
    state.register_failure =
        registry::InjectedFailure{ServiceError{"SMAppServiceErrorDomain", 108, "Invalid"}};
  });
  EXPECT_EQ(error_of(service_.register_()), "Invalid（SMAppServiceErrorDomain 108）");

  seed([](registry::State& state) { state.available = false; });
  EXPECT_EQ(error_of(service_.status()), kUnsupportedText);
  EXPECT_EQ(error_of(open_settings()), kUnsupportedText);
}

// ---- launchd ----

class LaunchdTest : public RegistryTest {
 protected:
  void report(registry::LaunchdReport report) const {
    seed([&](registry::State& state) { state.reports[kLabel] = report; });
  }
  static registry::LaunchdReport loaded(std::map<std::string, std::string> properties) {
    registry::LaunchdReport report;
    report.mode = registry::ReportMode::Loaded;
    report.properties = std::move(properties);
    return report;
  }
  void register_version(const std::string& version) const {
    seed([&](registry::State& state) {
      state.services[kLabel + ".plist"] = registry::Registration{
          registry::kEnabled, Kind::Daemon, "/Applications/Quorvine.app", version};
    });
  }
};

const std::map<std::string, std::string> kSpawnFailed = {{"state", "not running"},
                                                         {"job state", "spawn failed"},
                                                         {"last exit code", "78: EX_CONFIG"},
                                                         {"active count", "0"}};

TEST_F(LaunchdTest, ReportsReadAsObservations) {
  auto with = [](std::map<std::string, std::string> base, std::map<std::string, std::string> more) {
    for (auto& [key, value] : more) {
      base[key] = value;
    }
    return base;
  };
  registry::LaunchdReport another_label = loaded(kSpawnFailed);
  another_label.label = "com.example.other";
  registry::LaunchdReport another_missing;
  another_missing.mode = registry::ReportMode::NotFound;
  another_missing.label = "com.example.other";
  registry::LaunchdReport missing;
  missing.mode = registry::ReportMode::NotFound;
  registry::LaunchdReport exit_five;
  exit_five.mode = registry::ReportMode::ExitCode;
  exit_five.exit_code = 5;
  registry::LaunchdReport at_limit = loaded({});
  at_limit.output_bytes = launchd::kOutputLimit;
  registry::LaunchdReport over_limit = loaded({});
  over_limit.output_bytes = launchd::kOutputLimit + 1;

  const struct {
    const char* name;
    registry::LaunchdReport report;
    launchd::Observation expected;
  } cases[] = {
      {"spawn failed", loaded(kSpawnFailed), launchd::Loaded{std::nullopt, true}},
      {"another label", another_label, launchd::Unknown{}},
      {"running with spawn failed", loaded(with(kSpawnFailed, {{"state", "running"}})),
       launchd::Loaded{std::nullopt, false}},
      {"a pid", loaded(with(kSpawnFailed, {{"pid", "412"}})), launchd::Loaded{std::nullopt, false}},
      {"spawn scheduled", loaded(with(kSpawnFailed, {{"state", "spawn scheduled"}})),
       launchd::Loaded{std::nullopt, true}},
      {"exit code 7", loaded(with(kSpawnFailed, {{"last exit code", "7"}})),
       launchd::Loaded{std::nullopt, false}},
      {"exit code 78 without a name", loaded(with(kSpawnFailed, {{"last exit code", " 78 "}})),
       launchd::Loaded{std::nullopt, true}},
      {"missing job", missing, launchd::NotFound{}},
      {"another label missing", another_missing, launchd::Unknown{}},
      {"another exit code", exit_five, launchd::Unknown{}},
      {"65536 bytes", at_limit, launchd::Loaded{std::nullopt, false}},
      {"65537 bytes", over_limit, launchd::Unknown{}},
  };
  for (const auto& c : cases) {
    report(c.report);
    auto observation = launchd::inspect();
    ASSERT_TRUE(observation) << c.name << ": " << observation.error();
    EXPECT_EQ(*observation, c.expected) << c.name;
  }
}

TEST_F(LaunchdTest, OnlyAnOlderVersionOfThisApplicationsOwnRegistrationIsReported) {
  const struct {
    const char* name;
    std::string version;
    std::map<std::string, std::string> properties;
    std::optional<std::string> older;
  } cases[] = {
      {"older", "0.7.53", {}, "0.7.53"},
      {"same", "0.7.54", {}, std::nullopt},
      {"newer", "0.8.0", {}, std::nullopt},
      {"two parts", "0.7", {}, std::nullopt},
      {"another manager", "0.7.53", {{"managed_by", "com.example.manager"}}, std::nullopt},
      {"another bundle", "0.7.53", {{"parent bundle identifier", "com.example"}}, std::nullopt},
      {"another program",
       "0.7.53",
       {{"program identifier", "Contents/MacOS/other (mode: 2)"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    register_version(c.version);
    registry::LaunchdReport derived;
    derived.properties = c.properties;
    report(derived);
    auto observation = launchd::inspect();
    ASSERT_TRUE(observation) << c.name;
    EXPECT_EQ(*observation, launchd::Observation(launchd::Loaded{c.older, false})) << c.name;
    EXPECT_EQ(launchd::older_version_now(), c.older) << c.name;
  }
  // Only a job launchd also failed to spawn is stale.
  EXPECT_EQ(launchd::stale_version_now(), std::nullopt);
  register_version("0.7.53");
  report(loaded(kSpawnFailed));
  EXPECT_EQ(launchd::stale_version_now(), "0.7.53");
}

TEST_F(LaunchdTest, AHangingLaunchctlIsKilledAtItsLimit) {
  registry::LaunchdReport hang;
  hang.mode = registry::ReportMode::Hang;
  report(hang);
  const auto started = std::chrono::steady_clock::now();
  auto observation = launchd::inspect();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(observation);
  EXPECT_EQ(*observation, launchd::Observation(launchd::Unknown{}));
  EXPECT_GE(took, launchd::kRunLimit);
  EXPECT_LT(took, 10s);
}

TEST_F(LaunchdTest, TheCachedFailureIsTheSpawnFailureOnly) {
  launchd::reset();
  report(loaded(kSpawnFailed));
  EXPECT_TRUE(launchd::failure());
  // Cached: a changed report is seen only after a reset.
  report(loaded({}));
  EXPECT_TRUE(launchd::failure());
  launchd::reset();
  EXPECT_FALSE(launchd::failure());
  launchd::reset();
}

TEST(VersionTripletTest, OnlyThreeDecimalParts) {
  using Triplet = std::array<std::uint32_t, 3>;
  EXPECT_EQ(launchd::version_triplet("1.2.3"), (Triplet{1, 2, 3}));
  EXPECT_EQ(launchd::version_triplet("+1.+2.3"), (Triplet{1, 2, 3}));
  EXPECT_EQ(launchd::version_triplet("4294967295.0.0"), (Triplet{4294967295U, 0, 0}));
  for (const char* text : {"1.2", "1.2.3.4", "1.2.3-beta", "4294967296.0.0", "1..3", "", "-1.2.3",
                           "++1.2.3", "1.2. 3"}) {
    EXPECT_EQ(launchd::version_triplet(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace quorvine::macos_service

namespace quorvine::macos_service {
namespace {

// The stand-in launchd, run as root on the test's platform root.
class LaunchdStandInTest : public RegistryTest {
 protected:
  void SetUp() override {
    QUORVINE_REQUIRE_ROOT();
    RegistryTest::SetUp();
    fs::create_directories(root() / "sbin");
    fs::copy_file(QUORVINE_LAUNCHD, root() / "sbin/launchd");
  }
  void TearDown() override {
    if (launchd_) {
      ::kill(launchd_->pid(), SIGTERM);
      (void)launchd_->wait_for(30s);
      (void)launchd_->kill_and_reap();
    }
    RegistryTest::TearDown();
  }
  void start_launchd() {
    base::process::Command command;
    command.program = root() / "sbin/launchd";
    command.die_with_parent = true;
    auto child = base::process::spawn(std::move(command));
    ASSERT_TRUE(child);
    launchd_ = std::move(*child);
  }
  std::optional<base::process::Child> launchd_;
};

TEST_F(LaunchdStandInTest, AProgramWithoutTheSystemsTrustedSignatureIsNeverStarted) {
  // Signed, but by a key only this test process trusts.
  test::SignedBundle bundle(dir_.path());
  const fs::path marker = dir_.path() / "started";
  bundle.write_executable("quorvine-tun-helper", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  bundle.sign_all();
  std::ofstream(bundle.bundle() / "Contents/Library/LaunchDaemons" / (kLabel + ".plist"))
      << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
      << "<key>BundleProgram</key><string>Contents/MacOS/quorvine-tun-helper</string>"
      << "</dict></plist>\n";
  seed([&](registry::State& state) {
    state.services[kLabel + ".plist"] =
        registry::Registration{registry::kEnabled, Kind::Daemon, bundle.bundle(), "0.7.54"};
  });
  start_launchd();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<registry::Job> job;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = registry::read(root());
    if (state && state->jobs.contains(kLabel) && state->jobs[kLabel].spawn_failed) {
      job = state->jobs[kLabel];
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(job);
  EXPECT_EQ(job->last_exit_code, 78);
  EXPECT_FALSE(job->pid);
  EXPECT_FALSE(fs::exists(marker));
  // launchctl reports the job launchd gave up on.
  launchd::reset();
  EXPECT_TRUE(launchd::failure());
  launchd::reset();
}

}  // namespace
}  // namespace quorvine::macos_service
