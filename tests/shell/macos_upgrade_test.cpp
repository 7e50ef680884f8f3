// The service hand-over around an upgrade: the marker file, version order and identity checks,
// and the hand-over's steps against the platform's service registry, the `launchctl` stand-in
// and, where the helper must answer, a scripted helper on the helper's socket (root only), all
// under a platform root, a home and a signed bundle of the test's own.

#include "shell/macos_upgrade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "platform/platform_root.hpp"
#include "platform/service_management.hpp"
#include "platform/xpc.hpp"
#include "store/app_log.hpp"
#include "support/fake_tun_helper.hpp"
#include "support/netns.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "tun_client/admin.hpp"
#include "tun_client/client.hpp"
#include "tun_client/launchd.hpp"
#include "tun_service/protocol.hpp"

namespace quorvine::macos_upgrade {
namespace {

namespace registry = platform::service_management;
using json = nlohmann::ordered_json;
using tun_service::TunHelperState;
using namespace std::chrono_literals;

// Both plist names double as the keys of the registry's services map, so seed_service() and
// registration() must be given one of these exact strings to reach the same entry.
constexpr std::string_view kHelperPlist = "com.nolbrek.pallidon.tun-helper.plist";
constexpr std::string_view kLoginPlist = "com.nolbrek.pallidon.login.plist";
// Stands for an installation other than the bundle under test. An entry that still names this path
// after a recovery shows that nothing was registered anew, since a new registration names the
// test's own bundle.
const fs::path kOldBundle = "/Applications/Old Quorvine.app";

// A file that cannot be opened reads as empty text, so a missing marker shows up as a failed
// comparison and not as an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode and truncation keep the file to exactly the given bytes, which the cases at the
// 8192-byte limit depend on. The parent folder must already exist, since the stream does not
// create it.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives a printable text for either result, because error() may only be asked of a failed status.
std::string error_text(const Status& status) {
  return status ? std::string("<success>") : status.error().display();
}

Marker marker(std::string bundle, std::string source = "0.7.53", std::string target = "0.7.54",
              bool tun = true, bool login = false) {
  return Marker{.schema = 1,
                .identifier = "com.nolbrek.pallidon",
                .bundle_path = std::move(bundle),
                .source_version = std::move(source),
                .target_version = std::move(target),
                .tun_was_enabled = tun,
                .login_was_enabled = login};
}

// ---- the file, without any service ----

class MarkerFileTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / std::string(kMarkerFileName); }
  test::TempDir dir_;
};

// One well-formed text is the base, and the refusals come from changes to its size, keys, value
// types or outer form. Each refusal gives the same code and text, so a caller cannot tell from the
// error which rule was broken.
TEST_F(MarkerFileTest, ReadAcceptsExactlyTheSevenKeys) {
  const std::string valid =
      R"({"schema":1,"identifier":"com.nolbrek.pallidon","bundlePath":"/Applications/Quorvine.app",)"
      R"("sourceVersion":"0.7.53","targetVersion":"0.7.54","tunWasEnabled":true,"loginWasEnabled":false})";
  // Trailing spaces are legal JSON whitespace, so the padded text means the same as the compact
  // one and only its length is tested. It is filled up to exactly 8192 bytes, and the next case
  // adds one space to reach 8193 and is refused.
  const std::string padded = valid + std::string(8192 - valid.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> refusal;  // none: read
  };
  const std::vector<Case> cases = {
      {"compact", valid, std::nullopt},
      {"8192 bytes", padded, std::nullopt},
      {"8193 bytes", padded + " ", std::string(kMalformedText)},
      {"an extra key", valid.substr(0, valid.size() - 1) + R"(,"extra":1})",
       std::string(kMalformedText)},
      {"without loginWasEnabled",
       R"({"schema":1,"identifier":"com.nolbrek.pallidon","bundlePath":"/A.app",)"
       R"("sourceVersion":"0.7.53","targetVersion":"0.7.54","tunWasEnabled":true})",
       std::string(kMalformedText)},
      {"a repeated key", R"({"schema":1,"schema":1})", std::string(kMalformedText)},
      {"a schema as text",
       R"({"schema":"1","identifier":"com.nolbrek.pallidon","bundlePath":"/A.app",)"
       R"("sourceVersion":"0.7.53","targetVersion":"0.7.54","tunWasEnabled":true,"loginWasEnabled":false})",
       std::string(kMalformedText)},
      {"a negative schema",
       R"({"schema":-1,"identifier":"com.nolbrek.pallidon","bundlePath":"/A.app",)"
       R"("sourceVersion":"0.7.53","targetVersion":"0.7.54","tunWasEnabled":true,"loginWasEnabled":false})",
       std::string(kMalformedText)},
      {"a flag as a number",
       R"({"schema":1,"identifier":"com.nolbrek.pallidon","bundlePath":"/A.app",)"
       R"("sourceVersion":"0.7.53","targetVersion":"0.7.54","tunWasEnabled":1,"loginWasEnabled":false})",
       std::string(kMalformedText)},
      {"the array form", R"([1,"com.nolbrek.pallidon","/A.app","0.7.53","0.7.54",true,false])",
       std::string(kMalformedText)},
      {"not JSON", "schema=1", std::string(kMalformedText)},
      {"empty", "", std::string(kMalformedText)},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same path, so no case depends on what the one before it left
    // behind.
    write_text(path(), c.text);
    auto read = load(path());
    if (c.refusal) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().code(), "PLATFORM_ERROR") << c.name;
      EXPECT_EQ(read.error().text(), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(read) << c.name << ": " << read.error().display();
      // There are two layers to check: the outer result says that reading worked, and the inner
      // optional says that a marker was there. A missing file passes the first and is empty in the
      // second.
      ASSERT_TRUE(*read) << c.name;
      EXPECT_EQ(**read, marker("/Applications/Quorvine.app")) << c.name;
    }
  }
}

// A missing path is a successful read without a marker, while anything at the path that is not a
// regular file is an error. The two must stay apart, because an error blocks an install and an
// absent marker does not.
TEST_F(MarkerFileTest, OnlyARegularFileIsRead) {
  EXPECT_EQ(*load(path()), std::nullopt);  // nothing there: no marker
  const fs::path real = dir_.path() / "real.json";
  // The link's target is a valid marker written by persist_marker(), so the refusal below can only
  // come from the link itself and not from the content behind it.
  ASSERT_TRUE(persist_marker(real, marker("/A.app")));
  fs::create_symlink(real, path());
  auto linked = load(path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kMalformedText);
  // This removes the link and leaves its target alone. The name has to be free before a folder can
  // be made there.
  fs::remove(path());
  fs::create_directory(path());
  auto folder = load(path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), kMalformedText);
}

// The folders a/b do not exist beforehand, so the write has to create them. The exact text is
// compared, which fixes the key order and the absence of spaces as well as the values.
TEST_F(MarkerFileTest, WriteIsCompactPrivateAndLeavesNoTemporaryFile) {
  const fs::path nested = dir_.path() / "a/b" / std::string(kMarkerFileName);
  ASSERT_TRUE(persist_marker(
      nested, marker("/Applications/Quorvine.app", "0.7.53", "0.7.54", false, true)));
  EXPECT_EQ(
      read_text(nested),
      R"({"schema":1,"identifier":"com.nolbrek.pallidon","bundlePath":"/Applications/Quorvine.app",)"
      R"("sourceVersion":"0.7.53","targetVersion":"0.7.54","tunWasEnabled":false,"loginWasEnabled":true})");
  struct stat info {};
  ASSERT_EQ(::stat(nested.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: 0600 lets the owner
  // read and write and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_TRUE(persist_marker(nested, marker("/B.app")));
  EXPECT_EQ((*load(nested))->bundle_path, "/B.app");
  // After two writes to the same name the folder holds a single entry, so the second write
  // replaced the first and neither left a temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(MarkerFileTest, FailedWritesKeepWhatWasThere) {
  // A bare file name has an empty parent path, which gives the write no folder to work in. It is
  // refused with its own text rather than written into the current directory.
  const Status no_parent = persist_marker(fs::path(kMarkerFileName), marker("/A.app"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().code(), "IO_ERROR");
  EXPECT_EQ(no_parent.error().text(), kNoParentText);

  // A folder in the marker's place cannot be replaced by the rename.
  fs::create_directories(path() / "inside");
  const Status blocked = persist_marker(path(), marker("/A.app"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), "IO_ERROR");
  EXPECT_TRUE(blocked.error().text().starts_with(kPersistFailedPrefix)) << blocked.error().text();
  EXPECT_TRUE(fs::is_directory(path() / "inside"));
  // The one entry is the blocking folder itself, so the failed write also removed its temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST(MarkerEntry, OnlyAMissingPathNeedsNoRecovery) {
  EXPECT_FALSE(
      marker_entry_requires_recovery(std::make_error_code(std::errc::no_such_file_or_directory)));
  // A default error_code means that looking at the path succeeded, so something is there. The
  // other errors leave it unknown whether a marker exists, and unknown counts as needing recovery;
  // only a path that surely is not there does not.
  EXPECT_TRUE(marker_entry_requires_recovery({}));
  EXPECT_TRUE(marker_entry_requires_recovery(std::make_error_code(std::errc::permission_denied)));
  EXPECT_TRUE(marker_entry_requires_recovery(
      std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

// ---- versions and identity ----

TEST(TransactionPhase, VersionsAreThreePartsOfOneToTenDigits) {
  using Tuple = std::array<std::uint64_t, 3>;
  EXPECT_EQ(transaction_phase::tuple("0.7.54"), (Tuple{0, 7, 54}));
  EXPECT_EQ(transaction_phase::tuple("0.7.054"), (Tuple{0, 7, 54}));
  // Ten digits are the most a part may have. 9999999999 is above the 32-bit limit of 4294967295,
  // so the parts have to be 64 bits wide; the eleven-digit 99999999999 below is refused.
  EXPECT_EQ(transaction_phase::tuple("9999999999.0.1"), (Tuple{9999999999, 0, 1}));
  // These cover a wrong number of parts, an empty part, too many digits, and signs, letters or
  // spaces that a lenient number parser might let through.
  for (const char* bad : {"0.7.54.1", "0.7.5a", "0..54", "0.7.", ".7.54", "0.7", "",
                          "99999999999.0.1", "v0.7.54", "0.7.54 ", "-1.7.54", "0.7.+5"}) {
    EXPECT_EQ(transaction_phase::tuple(bad), std::nullopt) << bad;
  }
}

// The answer has three values: true when the running version has reached the target, false when it
// equals the source, and none when the versions do not describe an upgrade at all. With 0.7.52 to
// 0.7.55 and 0.7.54 running, the build is neither the source nor at the target, so the answer is
// none.
TEST(TransactionPhase, OutcomeFollowsSourceTargetAndRunning) {
  struct Case {
    const char* source;
    const char* target;
    const char* running;
    std::optional<bool> replaced;
  };
  const std::vector<Case> cases = {
      {"0.7.53", "0.7.54", "0.7.54", true},          // the new version runs
      {"0.7.53", "0.7.54", "0.7.60", true},          // a later one still counts as replaced
      {"0.7.54", "0.7.55", "0.7.54", false},         // the old version runs again
      {"0.7.52", "0.7.55", "0.7.54", std::nullopt},  // another older build than the source
      {"0.7.54", "0.7.54", "0.7.54", std::nullopt},  // target not above source
      {"0.7.55", "0.7.54", "0.7.54", std::nullopt},
      {"0.7.53", "0.7.54.1", "0.7.54", std::nullopt},
      {"0.7.53", "0.7.54", "0.7.a", std::nullopt},
      {"0.10.0", "0.9.9", "0.9.9", std::nullopt},  // compared as numbers, not text
      {"0.9.9", "0.10.0", "0.10.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transaction_phase::phase(c.source, c.target, c.running), c.replaced)
        << c.source << " → " << c.target << " running " << c.running;
  }
}

TEST(MarkerValidate, EachMismatchIsRefusedWithOneText) {
  const fs::path bundle = "/Applications/Quorvine.app";
  const Marker good = marker(bundle.string());
  // The value inside the result tells which side of the upgrade is running: true for the replaced
  // version, false for the source. With 0.7.54 running, 0.7.53 to 0.7.54 gives true and 0.7.54 to
  // 0.7.55 gives false.
  EXPECT_EQ(*good.validate("com.nolbrek.pallidon", bundle), true);
  EXPECT_EQ(*marker(bundle.string(), "0.7.54", "0.7.55").validate("com.nolbrek.pallidon", bundle),
            false);
  // The defaults match the good marker, so a case that leaves them out differs only in its marker,
  // and a case that names one differs only in the surroundings it is checked against.
  struct Case {
    const char* name;
    Marker value;
    std::string configured = "com.nolbrek.pallidon";
    fs::path running = "/Applications/Quorvine.app";
  };
  Marker schema = good;
  schema.schema = 2;
  Marker identity = good;
  identity.identifier = "com.other.app";
  const std::vector<Case> cases = {
      {"schema 2", schema},
      {"another identifier", identity},
      {"another configured identifier", good, "com.other.app"},
      {"another place", good, "com.nolbrek.pallidon", "/Users/x/Quorvine.app"},
      {"target above the running version", marker(bundle.string(), "0.7.53", "0.7.60")},
      {"a four-part version", marker(bundle.string(), "0.7.53.1", "0.7.54")},
  };
  for (const Case& c : cases) {
    auto checked = c.value.validate(c.configured, c.running);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code(), "PLATFORM_ERROR") << c.name;
    EXPECT_EQ(checked.error().text(), kMismatchText) << c.name;
  }
}

// ---- the hand-over against the service registry ----

json snapshot_reply(const std::string& helper_version, std::uint64_t protocol) {
  // Each value sits under the name of its type, so the reply says which type the field travels as.
  // The version and protocol given here are what the "stage=ready" line later reports, for example
  // version=0.7.54 protocol=3.
  return {{"delay_ms", 0},
          {"dictionary",
           {{"status", {{"int64", 0}}},
            {"protocol_version", {{"uint64", protocol}}},
            {"running", {{"bool", false}}},
            {"helper_version", {{"string", helper_version}}}}}};
}

// Gives each test its own data folder, platform root, home and signed bundle, and an App whose
// callbacks only record. Tests seed the registry and a marker, call one hand-over step, and then
// compare the marker, the registry, the flags and the log lines. serve() adds an answering helper
// for the tests that need a bound one.
class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_test();
    bundle_.emplace(dir_.path() / "Applications");
    // The login item's launcher and agent, which its registration checks for.
    bundle_->write_executable("quorvine-login-helper", "#!/bin/sh\n");
    fs::create_directories(bundle_->bundle() / "Contents/Library/LaunchAgents");
    write_text(bundle_->bundle() / "Contents/Library/LaunchAgents" / std::string(kLoginPlist),
               "<plist version=\"1.0\"><dict/></plist>\n");
    // Signing comes after the launcher and the agent are in place, so that the signature is made
    // over the bundle as the tests use it. A later change to the bundle needs another signing, as
    // serve() does.
    bundle_->sign_all();
    fs::create_directories(root() / "bin");
    fs::copy_file(QUORVINE_LAUNCHCTL, root() / "bin/launchctl");
    fs::create_directories(data());
    // Settings are stored up front because set_launch_at_login() and some tests read them, change
    // one field and save them back.
    ASSERT_TRUE(store().save_settings(models::AppSettings::make_default()));
    fresh_caches();
  }

  // The order matters. Held confirmations are released first, since the loop has no time limit and
  // ends only when the removal is no longer under way. Caches and flags are cleared last, so that
  // a late confirmation cannot write into them afterwards.
  void TearDown() override {
    registry::release_held_completions_for_test();
    // A removal confirmed late must not reach the next test.
    while (tun_service::admin::service().exiting()) {
      std::this_thread::sleep_for(5ms);
    }
    fresh_caches();
    reset_for_test();
  }

  // These caches belong to the process and not to the fixture, so they outlive a test. Tests also
  // call this midway, when they change the bundle or the registration and a remembered answer
  // would be out of date.
  static void fresh_caches() {
    tun_service::client::reset_probe_gate();
    tun_service::launchd::reset();
    tun_service::admin::reset_installation_check_for_test();
  }

  fs::path root() const { return dir_.platform_root("root"); }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path path() const { return data() / std::string(kMarkerFileName); }
  // Resolves symbolic links, which gives the spelling that prepare() writes into the marker. The
  // bundle must exist, or canonical() throws.
  fs::path bundle() const { return fs::canonical(bundle_->bundle()); }
  // Opens the store anew on each call, so a read goes to what is saved in the data folder and not
  // to an object kept by the test.
  storage::AppStorage store() const { return *storage::AppStorage::from_root(data()); }

  // Each call builds a new App, but all of them point to the same guard, resume manager, phase and
  // counters of the fixture, so state carries over from one call to the next. spawn_blocking only
  // queues its work; nothing of it runs until run_spawned(), which lets a test look at the state
  // in between.
  App app() {
    return App{
        .data_dir = data(),
        .configured_identifier = "com.nolbrek.pallidon",
        .open_store = [this]() -> Result<storage::AppStorage> { return store(); },
        .guard = &guard_,
        .resume = &resume_,
        .kernel_phase = [this] { return phase_.load(); },
        .helper_changed = [this] { ++helper_changed_; },
        .spawn_blocking = [this](std::function<void()> work) { spawned_.push_back(work); },
        .await_setup = [] { return true; },
        .migrate_login_entry = [this] { ++migrations_; },
        .restore = [this](session_resume::ResumePlan plan) { restored_.push_back(plan); },
    };
  }

  // Runs the work spawned so far, in order.
  void run_spawned() {
    // The list is moved out before it runs, so a task that spawns more work appends to the emptied
    // member and not to the vector being walked. Such work waits for the next call. The clear() is
    // needed because a moved-from vector has no promised content.
    auto work = std::move(spawned_);
    spawned_.clear();
    for (auto& task : work) {
      task();
    }
  }

  void seed(const std::function<void(registry::State&)>& change) const {
    // The change runs inside one registry update, and the empty status it returns stands for
    // success. ASSERT_TRUE returns from the enclosing function without a value, which is why the
    // seeding helpers return nothing.
    ASSERT_TRUE(registry::update(root(), [&](registry::State& state) -> base::Status<std::string> {
      change(state);
      return {};
    }));
  }
  void seed_service(std::string_view plist, std::int64_t status, registry::Kind kind,
                    const fs::path& from = kOldBundle, const std::string& version = "0.7.54") {
    // Assigning through the key replaces any earlier entry of the same plist, so a test can seed a
    // service again to play a change of its status.
    seed([&](registry::State& state) {
      state.services[std::string(plist)] =
          registry::Registration{status, kind, from, version, std::nullopt};
    });
  }
  registry::Registration registration(std::string_view plist) const {
    auto state = registry::read(root());
    const auto found = state->services.find(std::string(plist));
    // An absent service comes back as a default Registration. Comparing with Registration{}
    // therefore checks that nothing was registered, and asking for the status of an absent service
    // is still allowed.
    return found == state->services.end() ? registry::Registration{} : found->second;
  }

  // Changes the stored setting only. Whether the login item is enabled is a separate fact in the
  // registry, and tests set the two apart on purpose.
  void set_launch_at_login(bool on) {
    models::AppSettings settings = *store().settings();
    settings.launch_at_login = on;
    ASSERT_TRUE(store().save_settings(settings));
  }

  // The scripted helper answering every status request as `version` (root only: the socket
  // must be root's).
  void serve(const std::string& version = "0.7.54") {
    // Copying the program changes the bundle, so it is signed again, and the caches are dropped so
    // that a check made on the earlier bundle is not used. This has to happen before the helper
    // starts and the first status request is made.
    bundle_->copy_executable("quorvine-tun-helper", test::fake_tun_helper_program());
    bundle_->sign_all();
    fresh_caches();
    const fs::path socket =
        platform::xpc::service_socket_path(root(), tun_service::protocol::kServiceName);
    fs::create_directories(socket.parent_path());
    json replies = json::array();
    // The same answer is queued many times because one hand-over may ask for the status more than
    // once, and each request should see the same version and protocol.
    for (int i = 0; i < 64; ++i) {
      replies.push_back(snapshot_reply(version, 3));
    }
    helper_.emplace(bundle_->executable("quorvine-tun-helper"), socket, dir_.path() / "helper",
                    replies);
  }

  // Waits until the installation's signature check has ended: on a loaded machine the check can
  // outlast the status read's own wait, which then answers "checking".
  static void await_installation_check() {
    // Polls until the check has an outcome, for at most 30 seconds on a clock that time
    // adjustments do not move. Running out of time is not reported here; the caller's own
    // expectations then fail.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::holds_alternative<tun_service::lifecycle::NoOutcome>(
               tun_service::admin::installation_status()) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
  }

  // A failed recovery of a hand-over that includes the helper.
  static void state_for_failure() {
    // Sets the flags directly, with no marker or registry entry behind them, so a test can look at
    // the status shown for a failure alone. The trailing x is an easily recognised cause after the
    // fixed prefix.
    set_flags_for_test(Flags{.pending = true,
                             .tun_pending = true,
                             .awaiting_approval = true,
                             .failure = "辅助服务关联待处理：x"});
  }
  // The recovery lines ("TUN recovery stage=…"), each with its level.
  std::vector<std::string> stage_lines() const {
    // The level is put in front of the message as a number, so one string comparison covers both:
    // "0 TUN recovery stage=recover ..." is an info line, while waiting for approval and failures
    // carry a 1. Other journal messages are left out.
    std::vector<std::string> lines;
    for (const app_log::Entry& entry : journal_.entries()) {
      if (entry.message.starts_with("TUN recovery stage=")) {
        EXPECT_EQ(entry.source, 5) << entry.message;
        lines.push_back(std::to_string(entry.level) + " " + entry.message);
      }
    }
    return lines;
  }
  // Looks for the whole line, level included, so a right message at the wrong level does not
  // count.
  bool logged(const std::string& line) const {
    const auto lines = stage_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The order of the members is part of the set-up. dir_ comes first because the root, home and
  // journal members below build their paths from it while they are constructed, and it is
  // destroyed last, after everything that lives in the folder.
  test::TempDir dir_;
  test::ScopedEnvironment root_{std::string(platform::kPlatformRootVariable), root().string()};
  test::ScopedEnvironment home_{"HOME", (dir_.path() / "home").string()};
  app_log::ScopedJournalForTest journal_{(dir_.path() / "app-log.json").string(), 3,
                                         base::Clock::system()};
  base::TimeScaleForTest fast_{0.05};
  // The bundle and the helper are optional because they are created later: the bundle in SetUp(),
  // once the environment variables are set, and the helper only by serve(). The helper is declared
  // after the bundle and so is destroyed before it.
  std::optional<test::SignedBundle> bundle_;
  std::optional<test::FakeTunHelper> helper_;
  user_rules::ConfigurationMutationGuard guard_;
  std::vector<std::string> events_;
  session_resume::SessionResumeManager resume_{
      [this](std::string_view event, std::string_view) { events_.emplace_back(event); }};
  std::atomic<models::RuntimePhase> phase_{models::RuntimePhase::Stopped};
  int helper_changed_ = 0;
  int migrations_ = 0;
  std::vector<std::function<void()>> spawned_;
  std::vector<session_resume::ResumePlan> restored_;
};

TEST_F(HandOverTest, PrepareWithNothingInUseWritesNothing) {
  set_launch_at_login(true);  // the setting is on, the login item is not enabled
  // The second prepare() belongs to the failure message and runs only if the first one failed.
  ASSERT_TRUE(prepare(app(), "0.7.55")) << error_text(prepare(app(), "0.7.55"));
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(flags(), Flags{});
  EXPECT_EQ(registration(kHelperPlist), registry::Registration{});
  EXPECT_EQ(registration(kLoginPlist), registry::Registration{});
}

TEST_F(HandOverTest, PrepareDetachesBothServicesAfterWritingTheMarker) {
  seed_service(kHelperPlist, registry::kEnabled, registry::Kind::Daemon);
  seed_service(kLoginPlist, registry::kEnabled, registry::Kind::Agent);
  set_launch_at_login(true);
  const Status prepared = prepare(app(), "0.7.55");
  ASSERT_TRUE(prepared) << error_text(prepared);
  // The source is the running 0.7.54 and the target is the version about to be installed. Both
  // flags are true because both services were enabled, and after the detaching the marker is what
  // still tells which of them to bring back.
  EXPECT_EQ(**load(path()),
            marker(bundle().string(), "0.7.54", "0.7.55", /*tun=*/true, /*login=*/true));
  EXPECT_EQ(registration(kHelperPlist).status, registry::kNotRegistered);
  EXPECT_EQ(registration(kLoginPlist).status, registry::kNotRegistered);
  const Flags now = flags();
  EXPECT_TRUE(now.pending);
  EXPECT_TRUE(now.tun_pending);
  EXPECT_EQ(now.failure, std::nullopt);
  // Meanwhile the helper status tells of the re-association.
  const auto shown = status_override();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, TunHelperState::Checking);
  EXPECT_EQ(shown->message, kCheckingText);
  EXPECT_EQ(shown->protocol_version, 0U);
  EXPECT_FALSE(shown->last_error);
}

TEST_F(HandOverTest, PrepareKeepsAnEarlierIntentWithoutUnregisteringAgain) {
  // An earlier hand-over left the helper to bind; it is not registered now.
  ASSERT_TRUE(persist_marker(path(), marker(bundle().string(), "0.7.54", "0.7.55")));
  // The helper is not registered, so looking only at the registry would record tunWasEnabled as
  // false and lose the intent. The earlier marker's true is carried over while the target moves
  // from 0.7.55 to 0.7.56.
  const Status prepared = prepare(app(), "0.7.56");
  ASSERT_TRUE(prepared) << error_text(prepared);
  EXPECT_EQ(**load(path()), marker(bundle().string(), "0.7.54", "0.7.56", true, false));
  EXPECT_EQ(registration(kHelperPlist), registry::Registration{});
}

TEST_F(HandOverTest, PrepareAndPreflightRefuseWhatDoesNotFit) {
  seed_service(kHelperPlist, registry::kEnabled, registry::Kind::Daemon);
  // The target must be newer than the running version.
  Status older = prepare(app(), "0.7.54");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(), kMismatchText);
  EXPECT_FALSE(fs::exists(path()));
  // A leftover marker of another place blocks the install before anything changes.
  ASSERT_TRUE(persist_marker(path(), marker("/Applications/Elsewhere.app")));
  // Both calls have finished before the first check runs, so the registry check after the loop
  // covers preflight() and prepare() together.
  for (const Status& refused : {preflight(app()), prepare(app(), "0.7.55")}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "系统网络设置失败: " + std::string(kMismatchText));
  }
  EXPECT_EQ(registration(kHelperPlist).status, registry::kEnabled);
  // So does a removal the system has not confirmed.
  fs::remove(path());
  // Without a completion delay the registry holds the confirmation back until TearDown() releases
  // it. The unregister() below therefore fails, and the service counts as exiting for the rest of
  // the test.
  seed([](registry::State& state) { state.completion_delay_ms.reset(); });
  EXPECT_FALSE(tun_service::admin::unregister());
  const Status exiting = preflight(app());
  ASSERT_FALSE(exiting);
  EXPECT_EQ(exiting.error().text(), macos_service::kExitingRefusal);
}

TEST_F(HandOverTest, RecoverWithoutAMarkerClearsThePendingState) {
  // The old failure is set first to show that a recovery without a marker also drops a failure
  // text left from before.
  set_pending(std::string("old failure"));
  ASSERT_TRUE(recover(app()));
  EXPECT_EQ(flags(), Flags{});
}

TEST_F(HandOverTest, ARegistrationAwaitingApprovalWaitsAndShowsTheRealStatus) {
  seed([](registry::State& state) { state.requires_approval = true; });
  // The old version runs again: the plain registration.
  ASSERT_TRUE(persist_marker(path(), marker(bundle().string(), "0.7.54", "0.7.55")));
  const Status recovered = recover(app());
  ASSERT_FALSE(recovered);
  const std::string approval = "请在系统设置 → 通用 → 登录项与扩展中允许 Quorvine 后台服务";
  // The text is built in layers: the error's display puts its category before the message, and the
  // flags' failure below puts the pending prefix before that display. The helper status shows the
  // bare message as its message and the full text as its last error.
  EXPECT_EQ(recovered.error().display(), "系统网络设置失败: " + approval);
  EXPECT_TRUE(fs::exists(path()));
  const Flags now = flags();
  EXPECT_TRUE(now.pending && now.tun_pending && now.awaiting_approval);
  EXPECT_EQ(now.failure, "辅助服务关联待处理：系统网络设置失败: " + approval);
  // The status read answers "checking" while the signature check is still running, so without this
  // wait the RequiresApproval state expected below could fail on a slow machine.
  await_installation_check();
  EXPECT_EQ(stage_lines(),
            (std::vector<std::string>{
                "0 TUN recovery stage=recover source=0.7.54 current=0.7.54",
                "1 TUN recovery stage=waiting_approval 系统网络设置失败: " + approval}));
  const auto shown = status_override();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, TunHelperState::RequiresApproval);
  EXPECT_EQ(shown->message, approval);
  EXPECT_EQ(shown->last_error, now.failure);
}

// Nothing is registered and no helper answers, so there is no version or process to show. The
// failure text then fills both the message and the last error, and the state is Unreachable rather
// than a plain absence.
TEST_F(HandOverTest, AFailureOverAnAbsentHelperIsShownAsUnreachable) {
  state_for_failure();
  const auto shown = status_override();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, TunHelperState::Unreachable);
  EXPECT_EQ(shown->message, "辅助服务关联待处理：x");
  EXPECT_EQ(shown->last_error, "辅助服务关联待处理：x");
  EXPECT_TRUE(shown->supported);
  EXPECT_FALSE(shown->helper_version);
  EXPECT_FALSE(shown->runtime_pid);
}

TEST_F(HandOverTest, AMismatchedMarkerIsNeverActedOnAndCanBeArchivedOnRequest) {
  seed_service(kHelperPlist, registry::kEnabled, registry::Kind::Daemon);
  const Marker foreign = marker("/Applications/Elsewhere.app");
  ASSERT_TRUE(persist_marker(path(), foreign));
  const Status recovered = recover(app());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().text(), kMismatchText);
  EXPECT_EQ(**load(path()), foreign);
  EXPECT_EQ(registration(kHelperPlist).bundle, kOldBundle);  // nothing registered
  EXPECT_EQ(flags().failure, "辅助服务关联待处理：系统网络设置失败: " + std::string(kMismatchText));
  // The helper status tells of it (the page offers the clearing there), also for a marker that
  // records only the login item.
  for (const bool tun : {true, false}) {
    SCOPED_TRACE(tun);
    // One of the two flags is true in each round: the helper alone, then the login item alone.
    // Both must lead to a shown status, although the second round has no helper to bind.
    ASSERT_TRUE(persist_marker(
        path(), marker("/Applications/Elsewhere.app", "0.7.53", "0.7.54", tun, !tun)));
    ASSERT_FALSE(recover(app()));
    const auto shown = status_override();
    ASSERT_TRUE(shown);
    // The mismatch may stand in the message or in the last error, depending on the helper's own
    // state, so the two are searched as one text.
    EXPECT_NE((shown->message + shown->last_error.value_or("")).find(kMismatchText),
              std::string::npos);
    EXPECT_FALSE(preflight(app()));
  }

  // Only the user's confirmed action clears it; the bytes stay beside it.
  const Status unconfirmed = reset_marker(app(), false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().code(), "INVALID_INPUT");
  EXPECT_TRUE(fs::exists(path()));
  // The content is read before the reset, because afterwards the marker's name is gone and only
  // the archived copy can be compared with it.
  const std::string bytes = read_text(path());
  ASSERT_TRUE(reset_marker(app(), true));
  EXPECT_FALSE(fs::exists(path()));
  std::vector<fs::path> archived;
  for (const auto& entry : fs::directory_iterator(data())) {
    // The archived name has a varying part after this prefix, so the file is found by its
    // beginning. Exactly one match is required.
    if (entry.path().filename().string().starts_with("macos-service-upgrade-v1.json.archived-")) {
      archived.push_back(entry.path());
    }
  }
  ASSERT_EQ(archived.size(), 1U);
  EXPECT_EQ(read_text(archived.front()), bytes);
  EXPECT_EQ(flags(), Flags{});
  EXPECT_TRUE(logged("0 TUN recovery stage=archived by=user"));
  EXPECT_EQ(std::nullopt, status_override());
}

TEST_F(HandOverTest, AnUnreadableMarkerCanBeArchivedButARecoverableOneCannot) {
  // The text breaks two rules at once: it is longer than 8192 bytes and it is not JSON. Both the
  // recovery and the preflight stop at it, so without the archiving no further install could
  // start.
  write_text(path(), std::string(9000, 'x'));
  for (const Status& refused : {recover(app()), preflight(app())}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kMalformedText);
  }
  ASSERT_TRUE(reset_marker(app(), true));
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(preflight(app()));

  // A marker of this application is finished by the repair, not thrown away.
  ASSERT_TRUE(persist_marker(path(), marker(bundle().string())));
  const Status refused = reset_marker(app(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(refused.error().text(), kResetRefusedText);
  EXPECT_TRUE(fs::exists(path()));
  // Nothing to clear is no error; a busy guard is.
  fs::remove(path());
  EXPECT_TRUE(reset_marker(app(), true));
  // The permit is kept in a local variable so that the configuration stays taken until the test
  // ends. The same call succeeded a moment ago with no marker present, so the conflict comes from
  // the guard alone.
  auto held = user_rules::acquire_configuration(guard_);
  ASSERT_TRUE(held);
  EXPECT_EQ(reset_marker(app(), true).error().code(), "STATE_CONFLICT");
}

TEST_F(HandOverTest, ForgettingTheTunIntentKeepsAPendingLoginItem) {
  ASSERT_TRUE(persist_marker(path(), marker(bundle().string(), "0.7.53", "0.7.54", true, true)));
  state_for_failure();
  ASSERT_TRUE(forget_tun_intent(app()));
  // Only the helper's flag changes to false; the versions, the bundle path and the login flag
  // stay, so the login item can still be recovered later. Once neither service is left, as in the
  // second part, the file itself is removed.
  EXPECT_EQ(**load(path()), marker(bundle().string(), "0.7.53", "0.7.54", false, true));
  EXPECT_FALSE(flags().tun_pending);
  EXPECT_FALSE(flags().awaiting_approval);
  EXPECT_EQ(status_override(), std::nullopt);

  ASSERT_TRUE(persist_marker(path(), marker(bundle().string())));
  ASSERT_TRUE(forget_tun_intent(app()));
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(flags(), Flags{});
  EXPECT_TRUE(forget_tun_intent(app()));  // no marker: nothing to forget
}

TEST_F(HandOverTest, StartupWithNothingToDoStillAnnouncesTheHelper) {
  bootstrap(app());
  EXPECT_EQ(flags(), Flags{});
  // bootstrap() leaves the blocking part as one queued task, so the counters below move only after
  // run_spawned().
  ASSERT_EQ(spawned_.size(), 1U);
  run_spawned();
  EXPECT_EQ(helper_changed_, 1);
  EXPECT_EQ(status_override(), std::nullopt);
  EXPECT_EQ(migrations_, 1);
  EXPECT_TRUE(restored_.empty());
  EXPECT_EQ(stage_lines(),
            (std::vector<std::string>{"0 TUN recovery stage=overwrite_scan source=none"}));
}

TEST_F(HandOverTest, StartupWithAnUnreadableMarkerReportsItAndStillResumes) {
  write_text(path(), "{");
  // A session to resume.
  models::AppSettings settings = *store().settings();
  settings.restore_last_session = true;
  ASSERT_TRUE(store().save_settings(settings));
  models::PersistentAppState state;
  state.desired_running = true;
  state.active_profile_id = base::Uuid::v4();
  state.active_revision_id = base::Uuid::v4();
  ASSERT_TRUE(store().save_state(state));

  bootstrap(app());
  // Before the blocking part runs, the helper status already tells of the re-association, and
  // the expected resume was announced.
  EXPECT_TRUE(flags().pending && flags().tun_pending);
  EXPECT_EQ(status_override()->message, kCheckingText);
  EXPECT_EQ(events_, (std::vector<std::string>{"session-resume-status"}));
  EXPECT_EQ(resume_.snapshot().phase, session_resume::ResumePhase::Pending);

  run_spawned();
  EXPECT_EQ(helper_changed_, 1);
  const std::string failure =
      "辅助服务关联待处理：系统网络设置失败: " + std::string(kMalformedText);
  EXPECT_EQ(flags().failure, failure);
  EXPECT_EQ(status_override()->message, failure);
  EXPECT_TRUE(
      logged("1 TUN recovery stage=failed 系统网络设置失败: " + std::string(kMalformedText)));
  EXPECT_EQ(migrations_, 0);  // skipped after a failed recovery
  // The session is handed over once even though the recovery failed, so a broken marker does not
  // cost the user the resume.
  ASSERT_EQ(restored_.size(), 1U);
  EXPECT_EQ(restored_.front().state.active_profile_id, state.active_profile_id);
}

// With the permit held elsewhere, the startup recovery gives up at once and leaves the marker in
// place, so the hand-over can still be finished later.
TEST_F(HandOverTest, StartupRecoveryNeedsTheConfigurationPermit) {
  ASSERT_TRUE(persist_marker(path(), marker(bundle().string())));
  auto held = user_rules::acquire_configuration(guard_);
  ASSERT_TRUE(held);
  const Status busy = recover_on_startup(app());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "STATE_CONFLICT");
  EXPECT_TRUE(fs::exists(path()));
}

TEST_F(HandOverTest, ApprovalRecheckRunsOnceAtATimeAndOnlyWhileAwaited) {
  resume_after_approval(app());
  EXPECT_TRUE(spawned_.empty());  // nothing awaited

  set_flags_for_test(Flags{.awaiting_approval = true, .failure = std::nullopt});
  resume_after_approval(app());
  // The recheck flag is set when the work is queued and not when it starts, so the second call
  // finds it set and adds nothing. It drops again when the work ends, which lets a later focus try
  // once more.
  resume_after_approval(app());  // a second focus while the first recheck runs
  ASSERT_EQ(spawned_.size(), 1U);
  EXPECT_TRUE(flags().approval_recheck);
  // Still not approved after five looks: nothing done, tried again at the next focus.
  seed_service(kHelperPlist, registry::kRequiresApproval, registry::Kind::Daemon);
  ASSERT_TRUE(persist_marker(path(), marker(bundle().string())));
  run_spawned();
  EXPECT_FALSE(flags().approval_recheck);
  EXPECT_TRUE(flags().awaiting_approval);
  EXPECT_EQ(helper_changed_, 1);
  EXPECT_TRUE(fs::exists(path()));

  // Approved, but the kernel runs: nothing is re-registered under it.
  seed_service(kHelperPlist, registry::kEnabled, registry::Kind::Daemon);
  phase_ = models::RuntimePhase::Running;
  // Success here means only that the check had nothing to report. The marker is still there and no
  // approval_resumed line is logged, so the work stays open for a time when the kernel is stopped.
  EXPECT_TRUE(check_approved(app()));
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_FALSE(
      logged("0 TUN recovery stage=approval_resumed Service Management enabled the service"));

  // A removal awaiting its confirmation: the recheck fails, logged at level info.
  seed([](registry::State& state) { state.completion_delay_ms.reset(); });
  EXPECT_FALSE(tun_service::admin::unregister());
  resume_after_approval(app());
  run_spawned();
  EXPECT_TRUE(logged("0 TUN recovery stage=approval_recheck_failed 系统网络设置失败: " +
                     std::string(macos_service::kExitingRefusal)));
  // The count rises once for each of the two rechecks that ran from the queue, the failed one
  // included. The direct check_approved() call in between does not announce anything.
  EXPECT_EQ(helper_changed_, 2);
}

// ---- with the helper answering (root) ----

TEST_F(HandOverTest, TheNewVersionBindsTheHelperAgainAtStartup) {
  QUORVINE_REQUIRE_ROOT();
  serve();
  ASSERT_TRUE(persist_marker(path(), marker(bundle().string(), "0.7.53", "0.7.54")));
  bootstrap(app());
  run_spawned();
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(flags(), Flags{});
  EXPECT_EQ(registration(kHelperPlist).bundle, bundle_->bundle());
  const auto lines = stage_lines();
  // The two lines are searched for, not compared as a whole list, because other stages may be
  // logged around them. Both are required to exist before their order is compared, since an end
  // iterator would make that comparison meaningless.
  const auto recover_line = std::find(lines.begin(), lines.end(),
                                      "0 TUN recovery stage=recover source=0.7.53 current=0.7.54");
  const auto ready_line =
      std::find(lines.begin(), lines.end(), "0 TUN recovery stage=ready version=0.7.54 protocol=3");
  ASSERT_NE(recover_line, lines.end()) << ::testing::PrintToString(lines);
  ASSERT_NE(ready_line, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_LT(recover_line, ready_line);
  EXPECT_EQ(helper_changed_, 1);
  EXPECT_EQ(migrations_, 1);
}

TEST_F(HandOverTest, AFailedDetachIsUndoneWithThePlainRegistration) {
  QUORVINE_REQUIRE_ROOT();
  serve();
  seed_service(kHelperPlist, registry::kEnabled, registry::Kind::Daemon, bundle_->bundle());
  // The injected error makes the removal fail after prepare() has already written its marker. That
  // marker names 0.7.54 as the source, which is also the running version, so the recovery takes it
  // as the old version running again and registers the helper plainly.
  seed([](registry::State& state) {
    state.unregister_failure =
        registry::ServiceError{.domain = std::nullopt, .code = 1, .description = "denied"};
  });
  const Status prepared = prepare(app(), "0.7.55");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code(), "PLATFORM_ERROR");
  EXPECT_EQ(**load(path()), marker(bundle().string(), "0.7.54", "0.7.55", true, false));
  EXPECT_TRUE(flags().pending);

  seed([](registry::State& state) { state.unregister_failure.reset(); });
  const Status recovered = recover(app());
  ASSERT_TRUE(recovered) << error_text(recovered);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(flags(), Flags{});
  EXPECT_TRUE(logged("0 TUN recovery stage=ready version=0.7.54 protocol=3"));
}

TEST_F(HandOverTest, AnOverwrittenInstallationIsBoundToThisBundle) {
  QUORVINE_REQUIRE_ROOT();
  serve();
  // There is no marker here. The only trace of the replacement is a registration from another
  // bundle with version 0.7.53, below the running 0.7.54, from which the startup recovery makes
  // its own source and target.
  seed_service(kHelperPlist, registry::kEnabled, registry::Kind::Daemon, kOldBundle, "0.7.53");
  const Status recovered = recover_on_startup(app());
  ASSERT_TRUE(recovered) << error_text(recovered);
  EXPECT_FALSE(fs::exists(path()));
  const auto lines = stage_lines();
  const std::vector<std::string> expected = {
      "0 TUN recovery stage=overwrite_scan source=0.7.53",
      "0 TUN recovery stage=overwrite_permission sm_status=1",
      "0 TUN recovery stage=overwrite source=0.7.53 target=0.7.54",
      "0 TUN recovery stage=recover source=0.7.53 current=0.7.54"};
  // At least five lines are needed, the four expected ones and the final ready line. The check
  // stops the test first if there are fewer, because begin() + 4 below would otherwise run past
  // the end.
  ASSERT_GE(lines.size(), expected.size() + 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
  EXPECT_EQ(lines.back(), "0 TUN recovery stage=ready version=0.7.54 protocol=3");
}

TEST_F(HandOverTest, ALoginItemThatCannotComeBackDoesNotStopTheHelper) {
  QUORVINE_REQUIRE_ROOT();
  serve();
  set_launch_at_login(true);
  // The user keeps the login item disabled in the system settings.
  seed_service(kLoginPlist, registry::kRequiresApproval, registry::Kind::Agent);
  // Both intents are recorded, and they end differently: the helper is bound and its flag cleared,
  // while the login item fails and its flag stays. The error returned is the login item's.
  ASSERT_TRUE(persist_marker(path(), marker(bundle().string(), "0.7.53", "0.7.54", true, true)));
  const Status recovered = recover(app());
  ASSERT_FALSE(recovered);
  const std::string login =
      "系统网络设置失败: 请在系统登录项中允许 Quorvine；应用保持系统的禁用选择";
  EXPECT_EQ(recovered.error().display(), login);
  // The helper is bound; only the login item stays for a later retry.
  EXPECT_TRUE(logged("0 TUN recovery stage=ready version=0.7.54 protocol=3"));
  EXPECT_EQ(registration(kHelperPlist).status, registry::kEnabled);
  EXPECT_EQ(**load(path()), marker(bundle().string(), "0.7.53", "0.7.54", false, true));
  EXPECT_TRUE(logged("1 TUN recovery stage=failed " + login));
  EXPECT_EQ(flags().failure, "辅助服务关联待处理：" + login);
  EXPECT_EQ(status_override(), std::nullopt);  // TUN shows the helper's real status

  // Allowed later, the login item's repair finishes the hand-over.
  seed_service(kLoginPlist, registry::kNotRegistered, registry::Kind::Agent);
  const Status retried = recover(app());
  ASSERT_TRUE(retried) << error_text(retried);
  EXPECT_EQ(registration(kLoginPlist).status, registry::kEnabled);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(flags(), Flags{});
}

TEST_F(HandOverTest, AnApprovedHelperIsBoundAtTheNextFocus) {
  QUORVINE_REQUIRE_ROOT();
  serve();
  seed([](registry::State& state) { state.requires_approval = true; });
  ASSERT_TRUE(persist_marker(path(), marker(bundle().string(), "0.7.54", "0.7.55")));
  ASSERT_FALSE(recover(app()));
  ASSERT_TRUE(flags().awaiting_approval);

  // The user allows it in the system settings, then brings the window to the front.
  seed([](registry::State& state) {
    state.requires_approval = false;
    // Only the status of the entry made by the failed recovery changes, as an approval in the
    // system settings would do it; its bundle and version stay. The caches are dropped next so
    // that the recheck sees the new status.
    state.services[std::string(kHelperPlist)].status = registry::kEnabled;
  });
  fresh_caches();
  resume_after_approval(app());
  run_spawned();
  EXPECT_TRUE(
      logged("0 TUN recovery stage=approval_resumed Service Management enabled the service"));
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(flags(), Flags{});
  EXPECT_EQ(helper_changed_, 1);
}

}  // namespace
}  // namespace quorvine::macos_upgrade
