// The service registry wrapper and launchd inspection over the platform's registry and the
// `launchctl` stand-in, under a platform root of the test's own.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/sync.hpp"
#include "platform/code_signature.hpp"
#include "platform/platform_root.hpp"
#include "platform/process_integrity.hpp"
#include "platform/registry_service.hpp"
#include "platform/service_management.hpp"
#include "support/captured.hpp"
#include "support/netns.hpp"
#include "support/root_store.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_bundle.hpp"
#include "support/stale_socket.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"
#include "support/throwaway_user.hpp"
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

  fs::path root() const { return dir_.platform_root("root"); }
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
  // A wait (1.5 s) the 20 ms confirmation meets even on a loaded machine.
  base::TimeScaleForTest fast(0.1);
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

// A registry the system keeps but that cannot be read is said to be so, never taken for a system
// without one; the settings pane opens all the same.
TEST_F(RegistryTest, AnUnreadableRegistryIsNotTakenForAnOldSystem) {
  const fs::path state = registry::state_path(root());
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a folder in its place", [&] { fs::create_directories(state); }},
      {"not JSON", [&] { std::ofstream(state) << "{"; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(state);
    fs::create_directories(state.parent_path());
    c.make();
    EXPECT_EQ(error_of(service_.status()), kRegistryUnreadable) << c.name;
    EXPECT_EQ(error_of(service_.register_()), kRegistryUnreadable) << c.name;
    EXPECT_TRUE(open_settings()) << c.name;
  }
}

// launchd's registry service gone with its socket left behind: a change is not made, and the
// text says that launchd could not be reached; the registry still reads.
TEST_F(RegistryTest, ARegistryServiceThatDoesNotAnswerChangesNothing) {
  seed_status(registry::kEnabled);
  ASSERT_TRUE(test::leave_stale_socket(registry::service_socket_path(root())));
  Service other{"com.example.other.plist", Kind::Daemon};
  EXPECT_EQ(error_of(other.register_()), kRegistryUnreachable);
  EXPECT_EQ(*other.status(), registry::kNotRegistered);

  EXPECT_EQ(error_of(service_.unregister_inner(false)), kRegistryUnreachable);
  EXPECT_FALSE(service_.exiting());
  EXPECT_EQ(registry_status(), registry::kEnabled);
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
          registry::kEnabled, Kind::Daemon, "/Applications/Quorvine.app", version, std::nullopt};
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
    auto files = base::process::capture_to_files(command);
    ASSERT_TRUE(files);
    auto child = base::process::spawn(std::move(command));
    ASSERT_TRUE(child);
    launchd_ = std::move(*child);
    launchd_log_ = std::move(files->err);
  }
  // What launchd wrote to its log (standard error) so far.
  std::string launchd_log() const { return test::read_back(launchd_log_); }
  std::optional<base::process::Child> launchd_;
  base::process::Fd launchd_log_;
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
    state.services[kLabel + ".plist"] = registry::Registration{
        registry::kEnabled, Kind::Daemon, bundle.bundle(), "0.7.54", std::nullopt};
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

// launchd's registry service: the tests' launchd (trusting only the tests' key and team) as root on
// the test's platform root, and the application's registry client as a program other users run
// from a bundle of their own, signed with the tests' key as the build signs the application.
class RegistryServiceTest : public LaunchdStandInTest {
 protected:
  static constexpr uid_t kUser = 65534;
  static constexpr uid_t kOtherUser = 65533;
  static constexpr std::string_view kVersion = "1.2.3";
  static constexpr std::string_view kHelperPlist = "com.nolbrek.pallidon.tun-helper.plist";
  static constexpr std::string_view kLoginPlist = "com.nolbrek.pallidon.login.plist";

  void SetUp() override {
    LaunchdStandInTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    fs::copy_file(QUORVINE_TEST_LAUNCHD, root() / "sbin/launchd",
                  fs::copy_options::overwrite_existing);
    // Every user may reach the bundle and the platform root, and write nothing there.
    fs::permissions(dir_.path(),
                    fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    fs::create_directories(dir_.path() / "Applications");
    fs::create_directories(dir_.path() / "markers");
    bundle_ =
        lay_out(dir_.path() / "Applications/Quorvine.app", "Contents/MacOS/quorvine-tun-helper");
    ASSERT_FALSE(HasFatalFailure());
    unsigned_ = dir_.path() / "quorvine-unsigned";
    fs::copy_file(QUORVINE_E2E_CLIENT, unsigned_);
  }

  // What launchd ran as root: the marker each job's program leaves.
  fs::path marker(std::string_view job) const { return dir_.path() / "markers" / job; }

  static void sign(const fs::path& file, const std::string& identifier) {
    std::ifstream key_file(QUORVINE_TEST_SIGNING_KEY);
    std::string secret;
    key_file >> secret;
    ASSERT_TRUE(platform::code_signature::sign_executable(
        file, platform::code_signature::Identity{identifier, QUORVINE_TEST_TEAM, true, false},
        secret));
    fs::permissions(file.string() + ".signature",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }

  static void write_job(const fs::path& plist, std::string_view program) {
    fs::create_directories(plist.parent_path());
    std::ofstream(plist) << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                         << "<key>BundleProgram</key><string>" << program << "</string>"
                         << "</dict></plist>\n";
  }

  // The application's bundle: the client as its executable, a helper and a login helper that
  // only leave their marker, the two jobs (the helper's naming `helper_program`), every executable
  // and the bundle signed with the tests' key.
  fs::path lay_out(const fs::path& bundle, std::string_view helper_program) const {
    const fs::path macos = bundle / "Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file(QUORVINE_E2E_CLIENT, macos / "quorvine");
    for (const std::string name : {"quorvine-tun-helper", "quorvine-login-helper"}) {
      std::ofstream(macos / name) << "#!/bin/sh\ntouch '" << marker(name).string() << "'\n";
      fs::permissions(macos / name, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    }
    sign(macos / "quorvine", "com.nolbrek.pallidon");
    sign(macos / "quorvine-tun-helper", "com.nolbrek.pallidon.tun-helper");
    sign(macos / "quorvine-login-helper", "com.nolbrek.pallidon.login-helper");
    write_job(bundle / "Contents/Library/LaunchDaemons" / kHelperPlist, helper_program);
    write_job(bundle / "Contents/Library/LaunchAgents" / kLoginPlist,
              "Contents/MacOS/quorvine-login-helper");
    test::write_info_plist(bundle / "Contents/Info.plist", "com.nolbrek.pallidon", "quorvine",
                           kVersion);
    std::ifstream key_file(QUORVINE_TEST_SIGNING_KEY);
    std::string secret;
    key_file >> secret;
    EXPECT_TRUE(platform::code_signature::sign_bundle(
        bundle,
        platform::code_signature::Identity{"com.nolbrek.pallidon", QUORVINE_TEST_TEAM, true, false},
        secret));
    return fs::canonical(bundle);
  }

  void start_service() {
    start_launchd();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!registry::service_present(root()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(registry::service_present(root()));
  }

  void stop_launchd() {
    ::kill(launchd_->pid(), SIGTERM);
    auto ended = launchd_->wait_for(30s);
    ASSERT_TRUE(ended && *ended);
    launchd_.reset();
  }

  // The registry client (a bundle's `quorvine`, or `program`) run as `uid`: its one JSON line.
  nlohmann::json client(uid_t uid, std::vector<std::string> args,
                        std::optional<fs::path> program = std::nullopt,
                        std::optional<gid_t> gid = std::nullopt) const {
    auto out = base::process::anonymous_temp_file();
    auto reader = out->duplicate();
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(uid),
                    "--regid=" + std::to_string(gid.value_or(uid)), "--clear-groups", "--",
                    program.value_or(bundle_ / "Contents/MacOS/quorvine").string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"HOME", "/nonexistent"},
                   {std::string(platform::kPlatformRootVariable), root().string()}};
    command.out = base::process::Output::file(std::move(*out));
    auto child = base::process::spawn(std::move(command));
    EXPECT_TRUE(child);
    auto ended = child->wait_for(120s);
    EXPECT_TRUE(ended && *ended);
    const std::string text = test::read_back(*reader);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }

  static std::string error_in(const nlohmann::json& reply) {
    return reply.value("ok", false) ? std::string("<success>") : reply.value("error", "");
  }

  static void expect_owned(const fs::path& path, mode_t mode) {
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_uid, 0U) << path;
    EXPECT_EQ(status.st_mode & 07777, mode) << path;
  }

  // launchd's record of the helper's job once it stopped trying (or started it).
  std::optional<registry::Job> helper_job() const {
    const std::string label = "com.nolbrek.pallidon.tun-helper";
    std::optional<registry::Job> job;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!job && std::chrono::steady_clock::now() < deadline) {
      auto state = registry::read(root());
      if (state && state->jobs.contains(label) &&
          (state->jobs[label].spawn_failed || state->jobs[label].pid)) {
        job = state->jobs[label];
      }
      std::this_thread::sleep_for(20ms);
    }
    return job;
  }

  // Gives the bundle and everything in it to `uid`.
  static void give(const fs::path& bundle, uid_t uid) {
    ASSERT_EQ(::lchown(bundle.c_str(), uid, uid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
  }

  void expect_nothing_run_as_root() const {
    for (std::string_view job : {"quorvine-tun-helper", "quorvine-login-helper"}) {
      EXPECT_FALSE(fs::exists(marker(job))) << job << " ran";
    }
  }

  fs::path bundle_;
  fs::path unsigned_;
};

// launchd takes what an earlier run of a user left in the registry's place, and the sockets'
// folder; a user then reads the registry and registers the helper through launchd, which records
// the job for the caller's own bundle, its version and the user, and runs the helper as root.
TEST_F(RegistryServiceTest, LaunchdOwnsTheRegistryAndRegistersForTheCaller) {
  const fs::path folder = registry::state_path(root()).parent_path();
  const fs::path sockets = registry::service_socket_path(root()).parent_path();
  seed([](registry::State&) {});
  for (const fs::path& left : {folder, registry::state_path(root()),
                               fs::path(registry::state_path(root()).string() + ".lock")}) {
    ASSERT_EQ(::chown(left.c_str(), kUser, kUser), 0) << left;
    fs::permissions(left, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  }
  fs::create_directories(sockets);
  ASSERT_EQ(::chown(sockets.c_str(), kUser, kUser), 0);

  start_service();
  ASSERT_FALSE(HasFatalFailure());
  expect_owned(folder, 0755);
  expect_owned(registry::state_path(root()), 0644);
  expect_owned(registry::state_path(root()).string() + ".lock", 0600);
  expect_owned(sockets, 0755);

  const auto registered = client(kUser, {"register_job", std::string(kHelperPlist)});
  ASSERT_EQ(error_in(registered), "<success>");
  const auto state = registry::read(root());
  ASSERT_TRUE(state);
  const registry::Registration& job = state->services.at(std::string(kHelperPlist));
  EXPECT_EQ(job.status, registry::kEnabled);
  EXPECT_EQ(job.bundle, bundle_);
  EXPECT_EQ(job.bundle_version, kVersion);
  EXPECT_EQ(job.owner, kUser);
  EXPECT_EQ(client(kUser, {"job_status", std::string(kHelperPlist)})["status"], registry::kEnabled);
  // launchd runs the helper the bundle names, as root.
  ASSERT_TRUE(helper_job());
  struct stat ran {};
  ASSERT_EQ(::stat(marker("quorvine-tun-helper").c_str(), &ran), 0);
  EXPECT_EQ(ran.st_uid, 0U);
}

TEST_F(RegistryServiceTest, AnotherUserOrUnsignedCodeChangesNothing) {
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(error_in(client(kUser, {"register_job", std::string(kHelperPlist)})), "<success>");

  EXPECT_EQ(error_in(client(kOtherUser, {"unregister_job", std::string(kHelperPlist)})),
            "Operation not permitted（NSPOSIXErrorDomain 1）");
  EXPECT_EQ(error_in(client(kUser, {"register_job", std::string(kHelperPlist)}, unsigned_)),
            "The caller is not correctly signed（SMAppServiceErrorDomain 3）");
  auto state = registry::read(root());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->services.size(), 1U);
  EXPECT_EQ(state->services.at(std::string(kHelperPlist)).owner, kUser);

  EXPECT_EQ(error_in(client(kUser, {"unregister_job", std::string(kHelperPlist)})), "<success>");
  EXPECT_FALSE(registry::read(root())->services.contains(std::string(kHelperPlist)));
}

// What a signed client could ask for or leave in the registry to have root run code of its
// choosing is refused, and nothing runs as root: another job of the bundle (the login item as a
// daemon), a job of any other name, a signed bundle whose helper job names a program outside it
// or the login helper, and entries written into the registry before launchd took it. The login
// item itself is registered but never run.
TEST_F(RegistryServiceTest, NothingButTheApplicationsHelperRunsAsRoot) {
  const std::string only =
      "Only the application's own helper daemon and login item are "
      "registered（SMAppServiceErrorDomain 10）";
  const std::string not_helper =
      "The job's program is not the helper signed for this application（SMAppServiceErrorDomain "
      "10）";
  const fs::path outside = lay_out(dir_.path() / "Applications/Outside.app",
                                   "../Quorvine.app/Contents/MacOS/quorvine-tun-helper");
  const fs::path login =
      lay_out(dir_.path() / "Applications/Login.app", "Contents/MacOS/quorvine-login-helper");
  // Left by a user before launchd owned the registry.
  seed([&](registry::State& state) {
    state.services[std::string(kLoginPlist)] = registry::Registration{
        registry::kEnabled, Kind::Daemon, bundle_, std::string(kVersion), kUser};
  });
  start_service();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(error_in(client(kUser, {"register_job", std::string(kLoginPlist)})), only);
  EXPECT_EQ(error_in(client(kUser, {"register_job", "com.example.job.plist"})), only);
  for (const fs::path& bundle : {outside, login}) {
    EXPECT_EQ(error_in(client(kUser, {"register_job", std::string(kHelperPlist)},
                              bundle / "Contents/MacOS/quorvine")),
              not_helper)
        << bundle;
  }
  EXPECT_FALSE(registry::read(root())->services.contains(std::string(kHelperPlist)));
  EXPECT_EQ(error_in(client(kUser, {"register_job", std::string(kLoginPlist), "agent"})),
            "<success>");

  // A helper entry naming such a bundle, written behind launchd's back, is not run either.
  ASSERT_TRUE(registry::update(root(), [&](registry::State& state) -> base::Status<std::string> {
    state.services[std::string(kHelperPlist)] = registry::Registration{
        registry::kEnabled, Kind::Daemon, outside, std::string(kVersion), kUser};
    return {};
  }));
  const auto job = helper_job();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->spawn_failed);
  EXPECT_FALSE(job->pid);
  std::this_thread::sleep_for(1s);
  expect_nothing_run_as_root();
}

// A signed client whose signature file is padded far past any real one is refused by its size.
TEST_F(RegistryServiceTest, APaddedSignatureFileIsRefused) {
  const fs::path padded = bundle_ / "Contents/MacOS/quorvine.signature";
  fs::permissions(padded, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(padded, std::ios::app) << std::string(16U * 1024U * 1024U, ' ');
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(error_in(client(kUser, {"register_job", std::string(kHelperPlist)})),
            "The caller is not correctly signed（SMAppServiceErrorDomain 3）");
  EXPECT_TRUE(registry::read(root())->services.empty());
}

// The machine has one helper: a second user's application, from a bundle of their own, cannot take
// the registration the first user made, and leaves it as it was.
TEST_F(RegistryServiceTest, ASecondUserCannotTakeTheHelpersRegistration) {
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(error_in(client(kUser, {"register_job", std::string(kHelperPlist)})), "<success>");
  const fs::path second =
      lay_out(dir_.path() / "Applications/Second.app", "Contents/MacOS/quorvine-tun-helper");
  EXPECT_EQ(error_in(client(kOtherUser, {"register_job", std::string(kHelperPlist)},
                            second / "Contents/MacOS/quorvine")),
            "Operation not permitted（NSPOSIXErrorDomain 1）");
  const auto state = registry::read(root());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->services.at(std::string(kHelperPlist)).owner, kUser);
  EXPECT_EQ(state->services.at(std::string(kHelperPlist)).bundle, bundle_);
}

// The login item is an agent: its user removes it through launchd as such (and so frees the
// machine's one login item for another user).
TEST_F(RegistryServiceTest, TheLoginItemIsRemovedAsTheAgentItIs) {
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(error_in(client(kUser, {"register_job", std::string(kLoginPlist), "agent"})),
            "<success>");
  EXPECT_EQ(error_in(client(kOtherUser, {"unregister_job", std::string(kLoginPlist)})),
            "Operation not permitted（NSPOSIXErrorDomain 1）");
  EXPECT_EQ(error_in(client(kUser, {"unregister_job", std::string(kLoginPlist)})), "<success>");
  EXPECT_FALSE(registry::read(root())->services.contains(std::string(kLoginPlist)));
}

// Another user's application, run and installed by a user who may read it, is neither registered
// nor marked: launchd registers a bundle only for its owner (or anyone's when it is root's). Its
// owner then registers it and gets the mark.
TEST_F(RegistryServiceTest, AnotherUsersBundleIsNeitherRegisteredNorMarked) {
  const fs::path theirs =
      lay_out(dir_.path() / "Applications/Theirs.app", "Contents/MacOS/quorvine-tun-helper");
  give(theirs, kOtherUser);
  const fs::path application = theirs / "Contents/MacOS/quorvine";
  start_service();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(error_in(client(kUser, {"register_job", std::string(kHelperPlist)}, application)),
            "The application bundle is not the caller's own（SMAppServiceErrorDomain 3）");
  EXPECT_FALSE(platform::process_integrity::marked(application));
  struct stat file {};
  ASSERT_EQ(::stat(application.c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, kOtherUser);
  EXPECT_TRUE(registry::read(root())->services.empty());

  EXPECT_EQ(error_in(client(kOtherUser, {"register_job", std::string(kHelperPlist)}, application)),
            "<success>");
  EXPECT_TRUE(platform::process_integrity::marked(application));
  EXPECT_EQ(registry::read(root())->services.at(std::string(kHelperPlist)).owner, kOtherUser);
}

// A registration another user made of a user's own bundle (left from before launchd checked the
// owner) is that user's to remove; a third user still may not.
TEST_F(RegistryServiceTest, AUsersOwnBundleRegisteredByAnotherIsTheirsToRemove) {
  const fs::path own =
      lay_out(dir_.path() / "Applications/Own.app", "Contents/MacOS/quorvine-tun-helper");
  give(own, kUser);
  seed([&](registry::State& state) {
    state.services[std::string(kHelperPlist)] = registry::Registration{
        registry::kEnabled, Kind::Daemon, own, std::string(kVersion), kOtherUser};
  });
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path application = own / "Contents/MacOS/quorvine";
  constexpr uid_t kThirdUser = 65532;
  EXPECT_EQ(error_in(client(kThirdUser, {"unregister_job", std::string(kHelperPlist)},
                            bundle_ / "Contents/MacOS/quorvine")),
            "Operation not permitted（NSPOSIXErrorDomain 1）");
  EXPECT_TRUE(registry::read(root())->services.contains(std::string(kHelperPlist)));
  EXPECT_EQ(error_in(client(kUser, {"unregister_job", std::string(kHelperPlist)}, application)),
            "<success>");
  EXPECT_FALSE(registry::read(root())->services.contains(std::string(kHelperPlist)));
}

// A registration outlives its bundle. launchd runs the helper of a user's own bundle registered
// by that user; once that bundle is gone and another user's own bundle stands at its path (the
// registration now stale), launchd runs nothing as root, and says why in its log. The other user
// then registers their bundle themselves, and launchd runs its helper for them.
TEST_F(RegistryServiceTest, AStaleRegistrationRunsNoOtherUsersBundle) {
  const fs::path place = dir_.path() / "Applications/Shared.app";
  const fs::path first = lay_out(place, "Contents/MacOS/quorvine-tun-helper");
  give(first, kUser);
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(error_in(client(kUser, {"register_job", std::string(kHelperPlist)},
                            first / "Contents/MacOS/quorvine")),
            "<success>");
  const auto ran = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(marker("quorvine-tun-helper")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return fs::exists(marker("quorvine-tun-helper"));
  };
  ASSERT_TRUE(ran()) << "the helper of the owner's own bundle never ran";

  stop_launchd();
  ASSERT_FALSE(HasFatalFailure());
  fs::remove_all(place);
  fs::remove(marker("quorvine-tun-helper"));
  const fs::path second = lay_out(place, "Contents/MacOS/quorvine-tun-helper");
  give(second, kOtherUser);
  ASSERT_EQ(registry::read(root())->services.at(std::string(kHelperPlist)).owner, kUser);
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  const auto job = helper_job();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->spawn_failed);
  EXPECT_FALSE(job->pid);
  EXPECT_NE(launchd_log().find("not started"), std::string::npos) << launchd_log();
  expect_nothing_run_as_root();

  EXPECT_EQ(error_in(client(kOtherUser, {"register_job", std::string(kHelperPlist)},
                            second / "Contents/MacOS/quorvine")),
            "<success>");
  EXPECT_EQ(registry::read(root())->services.at(std::string(kHelperPlist)).owner, kOtherUser);
  EXPECT_TRUE(ran()) << "the helper of the bundle registered by its owner never ran";
}

// A registered path is another user's choice: launchd's line about it shows every byte outside
// printable ASCII escaped (a right-to-left override, CSI in both forms, NEL), so that the terminal
// that shows launchd's log is neither driven nor shows the path reordered.
TEST_F(RegistryServiceTest, APathsControlsAndBidiMarksAreEscapedInTheLog) {
  const std::string folder =
      std::string("\xE2\x80\xAE") + "ppa." + "\x1B[2J" + "\xC2\x9B" + "31m" + "\xC2\x85" + "x\\";
  const fs::path odd = dir_.path() / "Applications" / folder;
  fs::create_directories(odd);
  const fs::path bundle = lay_out(odd / "Shared.app", "Contents/MacOS/quorvine-tun-helper");
  give(bundle, kOtherUser);
  seed([&](registry::State& state) {
    state.services[std::string(kHelperPlist)] = registry::Registration{
        registry::kEnabled, Kind::Daemon, bundle, std::string(kVersion), kUser};
  });
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  const auto job = helper_job();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->spawn_failed);
  expect_nothing_run_as_root();
  const std::string log = launchd_log();
  EXPECT_NE(log.find("/\\xE2\\x80\\xAEppa.\\x1B[2J\\xC2\\x9B31m\\xC2\\x85x\\x5C/Shared.app is "
                     "user " +
                     std::to_string(kOtherUser) + "'s: not started\n"),
            std::string::npos)
      << log;
  const auto outside = std::find_if(log.begin(), log.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte != '\n' && (byte < 0x20 || byte >= 0x7f);
  });
  EXPECT_EQ(outside, log.end()) << log;
}

TEST(LaunchdLogTest, EveryByteOutsidePrintableAsciiIsEscaped) {
  const struct {
    std::string_view text;
    std::string_view logged;
  } cases[] = {
      {"/Applications/Quorvine.app", "/Applications/Quorvine.app"},
      {"a\tb\nc\rd", "a\\x09b\\x0Ac\\x0Dd"},
      {std::string_view("\0\x7F", 2), "\\x00\\x7F"},
      {"\xE2\x80\x8F\xE2\x81\xA6", "\\xE2\\x80\\x8F\\xE2\\x81\\xA6"},  // RLM, LRI
      {"\xFF\xC2", "\\xFF\\xC2"},                                      // not UTF-8
      // The backslash too, so that an escape in the path cannot pass for one launchd wrote.
      {"\\x41", "\\x5Cx41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry::log_escaped(c.text), c.logged) << c.text;
  }
}

// launchd marks through the descriptor of the bundle it checked: a link put in the place of the
// application (or of its Contents) after the check leads nowhere, and the other user's file it
// points to stays unmarked.
TEST_F(RegistryServiceTest, ALinkSwappedInAfterTheCheckMarksNothing) {
  const platform::code_signature::TrustedKeyForTest key(QUORVINE_TEST_PUBLIC_KEY);
  const platform::code_signature::TrustedTeamForTest team(QUORVINE_TEST_TEAM);
  ASSERT_TRUE(platform::process_integrity::ensure_identity_group());
  const fs::path victim =
      lay_out(dir_.path() / "Applications/Victim.app", "Contents/MacOS/quorvine-tun-helper");
  give(victim, kOtherUser);
  const fs::path victims = victim / "Contents/MacOS/quorvine";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> swap;
  };
  const Case cases[] = {
      {"the application",
       [&](const fs::path& bundle) {
         fs::rename(bundle / "Contents/MacOS/quorvine", bundle / "Contents/MacOS/quorvine.kept");
         fs::create_symlink(victims, bundle / "Contents/MacOS/quorvine");
       }},
      {"its Contents",
       [&](const fs::path& bundle) {
         fs::rename(bundle / "Contents", bundle / "Contents.kept");
         fs::create_symlink(victim / "Contents", bundle / "Contents");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path attacker =
        lay_out(dir_.path() / "Applications" / ("Attacker " + c.name + ".app"),
                "Contents/MacOS/quorvine-tun-helper");
    give(attacker, kUser);
    auto verified = registry::verify_bundle(attacker, kHelperPlist, Kind::Daemon, nullptr);
    ASSERT_TRUE(verified);
    c.swap(attacker);
    EXPECT_TRUE(registry::accept_verified_registration(root(), kUser, kHelperPlist, Kind::Daemon,
                                                       *verified));
    EXPECT_FALSE(platform::process_integrity::marked(victims));
    EXPECT_FALSE(registry::read(root())->services.contains(std::string(kHelperPlist)));
  }
}

// Without launchd, a user may read the registry but not change it: the text says launchd could
// not be reached.
TEST_F(RegistryServiceTest, WithoutLaunchdAUsersChangeIsRefusedAsUnreachable) {
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  stop_launchd();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(registry::service_present(root()));

  EXPECT_EQ(error_in(client(kUser, {"register_job", std::string(kHelperPlist)})),
            kRegistryUnreachable);
  EXPECT_EQ(client(kUser, {"job_status", std::string(kHelperPlist)})["status"],
            registry::kNotRegistered);
}

// launchd refuses a folder on the way to its registry or its sockets that is a link or that others
// can change, and says so in its log and to the caller; nothing is written through it. Here the
// platform root is root's, as in a build root made, and an administrator gave a folder of it away:
// before launchd starts (launchd does not start), and while it runs (the change is refused).
TEST_F(RegistryServiceTest, AFolderOthersCanChangeOnTheWayIsRefusedAndTold) {
  const fs::path var = root() / "private/var";
  const fs::path db = var / "db";
  seed([](registry::State&) {});
  const std::string registry_before = test::file_text(registry::state_path(root()));

  ASSERT_EQ(::chown(var.c_str(), kUser, kUser), 0);
  start_launchd();
  ASSERT_FALSE(HasFatalFailure());
  const auto ended = launchd_->wait_for(30s);
  ASSERT_TRUE(ended && *ended) << "launchd started through a folder others can change";
  EXPECT_FALSE((*ended)->success());
  launchd_.reset();
  const std::string refused_var = var.string() + " is a link or a folder others can change";
  EXPECT_NE(launchd_log().find(refused_var), std::string::npos) << launchd_log();
  EXPECT_FALSE(registry::service_present(root()));
  EXPECT_EQ(error_in(client(kUser, {"register_job", std::string(kHelperPlist)})),
            kRegistryUnreachable);

  ASSERT_EQ(::chown(var.c_str(), 0, 0), 0);
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(::chown(db.c_str(), kUser, kUser), 0);
  const std::string refused_db = db.string() + " is a link or a folder others can change";
  const std::string answer = error_in(client(kUser, {"register_job", std::string(kHelperPlist)}));
  EXPECT_NE(answer.find(refused_db), std::string::npos) << answer;
  EXPECT_NE(launchd_log().find(refused_db), std::string::npos) << launchd_log();
  ASSERT_EQ(::chown(db.c_str(), 0, 0), 0);
  EXPECT_EQ(test::file_text(registry::state_path(root())), registry_before);
}

// A build an ordinary user made: its platform root and every folder in it are the user's, who may
// link any of them anywhere. launchd keeps its registry and its socket in root's own store, so a
// link exchanged into any parent of their folders in the platform root, before launchd starts or
// while it runs, leads root nowhere: a folder of root's alone, another account's folders and
// another build's registry stay as they were, and the build holds nothing of root's.
class UsersPlatformRootTest : public RegistryServiceTest {
 protected:
  void SetUp() override {
    RegistryServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(user_.made()) << user_.failure();
    store_.emplace(root());
    // The places a link could lead root to.
    fs::create_directories(root_only());
    fs::permissions(root_only(), fs::perms::owner_all);
    fs::create_directories(other_account());
    ASSERT_EQ(::chown(other_account().c_str(), kOtherUser, kOtherUser), 0);
    fs::permissions(other_account(), fs::perms::owner_all);
    fs::create_directories(other_build());
    ASSERT_TRUE(
        registry::update(other_build(), [](registry::State& state) -> base::Status<std::string> {
          state.services["com.example.theirs.plist"] = registry::Registration{
              registry::kEnabled, Kind::Daemon, "/Applications/Theirs.app", "9.9.9", kOtherUser};
          return {};
        }));
    fs::create_directories(other_build() / "var/run/xpc");
    for (const auto& [parent, unused] : parents()) {
      fs::create_directories(root() / parent);
    }
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      ASSERT_TRUE(user_.take(entry.path())) << entry.path();
    }
    ASSERT_TRUE(user_.take(root()));
    before_ = outside();
  }

  fs::path root_only() const { return dir_.path() / "root-only"; }
  fs::path other_account() const { return dir_.path() / "other-account"; }
  fs::path other_build() const { return dir_.path() / "other-build/platform-root"; }

  // Each parent of launchd's registry and socket folders in the platform root, with where a link
  // in its place leads: the other build's own folder of that name, or a folder of another account.
  std::vector<std::pair<fs::path, fs::path>> parents() const {
    return {{"private", other_build() / "private"},
            {"private/var", other_account()},
            {"private/var/db", other_build() / "private/var/db"},
            {"private/var/db/com.apple.xpc.ServiceManagement", root_only()},
            {"var", other_account()},
            {"var/run", other_build() / "var/run"},
            {"var/run/xpc", root_only()}};
  }

  // Every file and folder outside the user's build a link could lead root to, with its owner, mode
  // and content.
  std::map<std::string, std::string> outside() const {
    std::map<std::string, std::string> found;
    for (const fs::path& top : {root_only(), other_account(), other_build()}) {
      for (auto it = fs::recursive_directory_iterator(top);
           it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        std::string described =
            std::to_string(info.st_uid) + " " + std::to_string(info.st_mode & 07777);
        if (S_ISREG(info.st_mode)) {
          described += " " + test::file_text(it->path());
        }
        found[it->path().string()] = described;
      }
      struct stat info {};
      ::lstat(top.c_str(), &info);
      found[top.string()] =
          std::to_string(info.st_uid) + " " + std::to_string(info.st_mode & 07777);
    }
    return found;
  }

  // Exchanges the folder `parent` of the platform root with a link of the user's to `target`
  // (again: puts it back), as the user could at any moment.
  void exchange(const fs::path& parent, const fs::path& target) {
    const fs::path place = root() / parent;
    const fs::path aside = place.string() + ".aside";
    if (!fs::is_symlink(aside) && !fs::exists(aside)) {
      fs::create_directory_symlink(target, aside);
      ASSERT_TRUE(user_.take(aside));
    }
    ASSERT_EQ(::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, place.c_str(), RENAME_EXCHANGE), 0)
        << place << ": " << std::strerror(errno);
  }

  void put_back(const fs::path& parent) {
    exchange(parent, {});
    fs::remove(root() / (parent.string() + ".aside"));
  }

  // The user's application registers the helper and removes it again through launchd.
  void register_and_remove() {
    const auto as_user = [&](const std::string& operation) {
      return error_in(
          client(user_.uid(), {operation, std::string(kHelperPlist)}, std::nullopt, user_.gid()));
    };
    EXPECT_EQ(as_user("register_job"), "<success>");
    // launchd runs the helper, and records it, before it is removed.
    const auto job = helper_job();
    EXPECT_TRUE(job && job->pid);
    EXPECT_EQ(as_user("unregister_job"), "<success>");
  }

  // Nothing outside the build changed, nothing in the build is root's, and launchd's registry and
  // socket are root's alone, in its store.
  void expect_root_stayed_in_its_store() {
    EXPECT_EQ(outside(), before_);
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      struct stat info {};
      ::lstat(entry.path().c_str(), &info);
      EXPECT_EQ(info.st_uid, user_.uid()) << entry.path() << " is root's";
    }
    EXPECT_EQ(registry::state_path(root()), store_->path() /
                                                "private/var/db/com.apple.xpc.ServiceManagement"
                                                "/quorvine-registry.json");
    struct stat info {};
    ASSERT_EQ(::lstat(registry::state_path(root()).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0U);
  }

  // launchd's socket, while it runs: root's, in its store.
  void expect_socket_in_the_store() {
    EXPECT_EQ(registry::service_socket_path(root()),
              store_->path() / "var/run/xpc/com.apple.xpc.smd");
    struct stat info {};
    ASSERT_EQ(::lstat(registry::service_socket_path(root()).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, 0U);
  }

  test::ThrowawayUser user_;
  std::optional<test::RootStoreOf> store_;
  std::map<std::string, std::string> before_;
};

TEST_F(UsersPlatformRootTest, LinksExchangedBeforeLaunchdStartsLeadRootNowhere) {
  for (const auto& [parent, target] : parents()) {
    SCOPED_TRACE(parent);
    exchange(parent, target);
    start_service();
    ASSERT_FALSE(HasFatalFailure());
    expect_socket_in_the_store();
    register_and_remove();
    stop_launchd();
    ASSERT_FALSE(HasFatalFailure());
    put_back(parent);
    expect_root_stayed_in_its_store();
  }
}

TEST_F(UsersPlatformRootTest, LinksExchangedWhileLaunchdRunsLeadRootNowhere) {
  start_service();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [parent, target] : parents()) {
    SCOPED_TRACE(parent);
    exchange(parent, target);
    register_and_remove();
    put_back(parent);
  }
  expect_socket_in_the_store();
  expect_root_stayed_in_its_store();
}

}  // namespace
}  // namespace quorvine::macos_service
