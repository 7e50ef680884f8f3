// The connection feedback over real parts: the stand-in kernel as the running connection, HTTPS
// targets on loopback reached through its mixed port, the stand-in network configuration and a
// store in a temporary folder.
#include "feedback/connection_feedback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "checks/loopback_targets.hpp"
#include "session/kernel_session_fixture.hpp"
#include "system_proxy/status.hpp"
#include "system_proxy/takeover.hpp"

namespace quorvine::connection_feedback {
namespace {

using namespace std::chrono_literals;
using models::NetworkMode;
using network_safety::SafetyTarget;

// Puts a ConnectionFeedback on top of the kernel session. Tests drive it through begin(), which
// hands out the operation number, and probe_with(), which starts checks that finish later. They
// therefore wait with settles() and then read the snapshot, the events in sent() and the store
// openings noted in guard_held_at_reads(). A test that needs other targets replaces manager_ with
// the result of make().
class ConnectionFeedbackTest : public test::KernelSessionFixture {
 protected:
  ConnectionFeedbackTest() { machine_.set_state(test::two_configured_services()); }
  // The callbacks handed over in make() capture this fixture, so a probe has to be over before the
  // fixture's members go; close() waits for it.
  ~ConnectionFeedbackTest() override { manager_->close(); }

  // The first two are the basic checks and want a 204. The third wants a 401 and is advisory: if
  // it alone fails, health drops to Partial and not to Unavailable.
  std::vector<SafetyTarget> targets(std::string google, std::string cloudflare,
                                    std::string openai) const {
    return {{.name = "google", .url = std::move(google), .expected_status = 204},
            {.name = "cloudflare", .url = std::move(cloudflare), .expected_status = 204},
            {.name = "openai", .url = std::move(openai), .expected_status = 401, .advisory = true}};
  }
  std::vector<SafetyTarget> passing() const {
    return targets(servers_.url("/generate_204"), servers_.url("/generate_204"),
                   servers_.url("/models"));
  }
  // Targets that answer nothing: each check waits for its time-out.
  std::vector<SafetyTarget> silent() const {
    // Only the two basic targets go unanswered. The advisory one still replies, which gives
    // Partial once the others time out and lets a test count the passes by the requests for
    // /models.
    return targets(servers_.black_hole_url("/g"), servers_.black_hole_url("/c"),
                   servers_.url("/models"));
  }

  std::shared_ptr<ConnectionFeedback> make(std::vector<SafetyTarget> chosen) {
    return std::make_shared<ConnectionFeedback>(Environment{
        .open_store = [this]() -> Result<storage::AppStorage> {
          // Notes for each opening whether the permit was taken at that moment.
          // guard_held_at_reads() takes the same mutex, so a test can copy the list while a probe
          // opens the store.
          const std::lock_guard hold(reads_mutex_);
          guard_held_at_reads_.push_back(guard_.busy());
          return store_;
        },
        .running_identity = [this] { return runtime_.running_identity(); },
        .system_proxy_active = [this] { return system_proxy::status(machine_.app()).active; },
        .exiting = [this] { return resume_.exiting(); },
        .emit = events_.sink(),
        .guard = &guard_,
        .reach = {.targets = std::move(chosen), .trusted_ca_file = servers_.ca_file().string()},
    });
  }

  // The feedback snapshots sent so far, oldest first.
  std::vector<nlohmann::json> sent() const {
    std::vector<nlohmann::json> snapshots;
    for (const std::string& payload : events_.payloads(kEvent)) {
      snapshots.push_back(nlohmann::json::parse(payload));
    }
    return snapshots;
  }
  // Waits until the feedback shows `done`.
  bool settles(const std::function<bool(const Snapshot&)>& done, std::chrono::seconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done(manager_->snapshot()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    return done(manager_->snapshot());
  }
  // Also true for Unchecked, so it only means something after probe_with(), which sets Checking
  // before it returns.
  static bool finished(const Snapshot& snapshot) { return snapshot.health != Health::Checking; }

  // The kernel on the stored ports, once its mixed port takes connections.
  void start_listening_kernel() {
    start_kernel();
    const std::uint16_t port = store_.settings()->mixed_port;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      // A new socket for each try, since a socket whose connect failed can't be relied on for
      // another. A failed try is followed by a 5 ms pause, and after 10 s the helper gives up.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool open =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (open) {
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the mixed port never opened";
  }

  // A running kernel with the feedback showing its healthy probe.
  void healthy_connection() {
    // Gives a test a standing Healthy result to change something under. It starts the kernel
    // itself, so a caller that loops stops that kernel at the end of each round.
    store_profile();
    start_listening_kernel();
    const std::uint64_t operation = manager_->begin(NetworkMode::Manual, Phase::Validating);
    manager_->probe_with(operation, *store_.settings(), std::nullopt);
    ASSERT_TRUE(settles(finished));
    ASSERT_EQ(manager_->snapshot().health, Health::Healthy);
  }

  // Whether the configuration guard was held at each opening of the store, in order.
  std::vector<bool> guard_held_at_reads() {
    const std::lock_guard hold(reads_mutex_);
    return guard_held_at_reads_;
  }

  std::mutex reads_mutex_;
  std::vector<bool> guard_held_at_reads_;

  // The checks run through the kernel, a real child, to real servers: their limits are the
  // design's, unless a test waits for a limit to pass, which it then shortens to a tenth. A check
  // that has to answer in time never runs at that scale.
  static constexpr double kTenth = 0.1;

  test::LoopbackTargets servers_;
  // make(passing()) asks servers_ for its addresses, so this member has to stay below servers_.
  // Being last, it is also destroyed first.
  std::shared_ptr<ConnectionFeedback> manager_ = make(passing());
};

TEST_F(ConnectionFeedbackTest, FirstSnapshotIsTheInitialRecordWithEveryKeyInOrder) {
  // Compared as text, because a parsed nlohmann::json object sorts its keys and would hide their
  // order.
  EXPECT_EQ(record::write_compact(manager_->snapshot()),
            R"({"revision":0,"operation":0,"phase":"idle","mode":"manual","health":"unchecked",)"
            R"("retrying":false,"elapsedMs":0,"issue":null,"checks":[]})");
  EXPECT_TRUE(events_.sent().empty());
}

TEST_F(ConnectionFeedbackTest, CallsForAnOperationThatIsNoLongerCurrentChangeNothing) {
  store_profile();
  start_listening_kernel();
  AppErrorDto failure = dto(AppError::runtime("boom"));
  const network_safety::NetworkSafetyReport report{
      .success = true, .proxy_endpoint = "system-tun", .checks = {}, .warnings = {}};
  struct Case {
    std::string_view name;
    std::function<void(std::uint64_t)> call;
  };
  const Case cases[] = {
      {"advance", [&](std::uint64_t old) { manager_->advance(old, Phase::Enabled); }},
      {"tun_attempt", [&](std::uint64_t old) { manager_->tun_attempt(old, true); }},
      {"tun_report", [&](std::uint64_t old) { manager_->tun_report(old, report); }},
      {"fail", [&](std::uint64_t old) { manager_->fail(old, failure); }},
      {"probe_with",
       [&](std::uint64_t old) { manager_->probe_with(old, *store_.settings(), std::nullopt); }},
      {"invalidate_if", [&](std::uint64_t old) { manager_->invalidate_if(old); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second begin() makes the first number stale. Counting starts at 1, so the first row uses
    // 1 and 2 and the next one 3 and 4, as long as the stale call leaves the counter alone.
    const std::uint64_t old = manager_->begin(NetworkMode::SystemProxy, Phase::Validating);
    const std::uint64_t current = manager_->begin(NetworkMode::SystemProxy, Phase::Validating);
    EXPECT_EQ(current, old + 1);
    const Snapshot before = manager_->snapshot();
    const std::size_t events_before = events_.sent().size();
    const std::size_t lines_before = journal_.entries().size();
    c.call(old);
    const Snapshot after = manager_->snapshot();
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.operation, current);
    EXPECT_EQ(after.phase, Phase::Validating);
    EXPECT_EQ(after.health, Health::Unchecked);
    EXPECT_EQ(events_.sent().size(), events_before);
    EXPECT_EQ(journal_.entries().size(), lines_before);
  }
}

TEST_F(ConnectionFeedbackTest, PhasesOfOneOperationRaiseTheRevisionLogAndKeepTheElapsedTime) {
  const std::uint64_t operation = manager_->begin(NetworkMode::SystemProxy, Phase::Validating);
  EXPECT_EQ(operation, 1U);
  const Snapshot first = manager_->snapshot();
  // Elapsed time is worked out when a snapshot is read: the phase is still Validating, no other
  // call was made in between, and the value has to grow.
  std::this_thread::sleep_for(30ms);
  EXPECT_GT(manager_->snapshot().elapsed_ms, first.elapsed_ms) << "running phases count live";

  manager_->starting();
  manager_->advance(operation, Phase::Enabled);
  EXPECT_TRUE(std::ranges::any_of(journal_.entries(), [](const auto& entry) {
    return entry.message.starts_with("启动阶段：Starting；累计 ") &&
           entry.message.ends_with(" ms") &&
           entry.source == static_cast<std::uint8_t>(app_log::LogSource::Runtime);
  }));
  const Snapshot enabled = manager_->snapshot();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(manager_->snapshot().elapsed_ms, enabled.elapsed_ms) << "a standing connection";

  manager_->fail(operation, dto(AppError::runtime("核心启动失败")));
  const Snapshot failed = manager_->snapshot();
  EXPECT_EQ(failed.phase, Phase::Failed);
  ASSERT_TRUE(failed.issue);
  EXPECT_FALSE(failed.issue->title.empty());
  // begin, starting, enabled, failed: one event each, revisions rising by one.
  const auto snapshots = sent();
  // Reading snapshots sends nothing, so the reads above add no event. Entry 0 carries revision 1
  // and entry 3, the failure, revision 4.
  ASSERT_EQ(snapshots.size(), 4U);
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    EXPECT_EQ(snapshots[i]["revision"], i + 1);
    EXPECT_EQ(snapshots[i]["operation"], 1);
  }
  EXPECT_EQ(snapshots[1]["phase"], "starting");
  EXPECT_EQ(snapshots[3]["issue"]["title"], failed.issue->title);

  // Invalidating takes a number of its own, so operation 1 becomes 2 and late calls that still
  // carry 1 are refused. The issue is dropped while the mode stays.
  manager_->invalidate();
  const Snapshot idle = manager_->snapshot();
  EXPECT_EQ(idle.operation, 2U);
  EXPECT_EQ(idle.phase, Phase::Idle);
  EXPECT_EQ(idle.mode, NetworkMode::SystemProxy);
  EXPECT_FALSE(idle.issue);
}

TEST_F(ConnectionFeedbackTest, ProbeTurnsTheChecksIntoAHealthValue) {
  store_profile();
  start_listening_kernel();
  struct Case {
    std::string_view name;
    std::vector<SafetyTarget> targets;
    Health health;
  };
  // The expected health follows from which checks fail: /ok does not give the 401 that the
  // advisory target wants, which costs only Partial, whereas the untrusted servers fail all three.
  const Case cases[] = {
      {"all pass", passing(), Health::Healthy},
      {"the advisory check fails",
       targets(servers_.url("/generate_204"), servers_.url("/generate_204"), servers_.url("/ok")),
       Health::Partial},
      {"nothing passes (certificates are final: no second pass)",
       targets(servers_.untrusted_url("/generate_204"), servers_.untrusted_url("/generate_204"),
               servers_.untrusted_url("/models")),
       Health::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->close();
    manager_ = make(c.targets);
    // events_ is shared by all managers of the test. The count taken here lets the erase below
    // drop what earlier rows sent.
    const std::size_t before = events_.sent().size();
    const std::uint64_t operation = manager_->begin(NetworkMode::Manual, Phase::Validating);
    manager_->probe_with(operation, *store_.settings(), std::nullopt);
    EXPECT_EQ(manager_->snapshot().phase, Phase::Enabled);
    EXPECT_EQ(manager_->snapshot().health, Health::Checking);
    ASSERT_TRUE(settles(finished));
    const Snapshot done = manager_->snapshot();
    EXPECT_EQ(done.health, c.health);
    EXPECT_EQ(done.checks.size(), 3U);
    EXPECT_EQ(done.phase, Phase::Enabled);
    auto snapshots = sent();
    snapshots.erase(snapshots.begin(), snapshots.begin() + static_cast<std::ptrdiff_t>(before));
    for (const auto& snapshot : snapshots) {
      EXPECT_FALSE(snapshot["retrying"].get<bool>()) << snapshot.dump();
    }
    EXPECT_TRUE(events_.payloads(session::kNetworkSafetyReportEvent).empty());
  }
}

// A change that slips in between a read and the permit can never stand behind a verdict: the
// context the result is compared with is read while the probe holds the permit.
TEST_F(ConnectionFeedbackTest, TheCommitReadsTheContextWithThePermitHeld) {
  store_profile();
  start_listening_kernel();
  // Indexes count from here in case earlier steps opened the store too. The test's own
  // store_.settings() does not go through open_store and adds nothing, and neither does polling
  // snapshot(), or the total of two would not hold.
  const std::size_t before = guard_held_at_reads().size();
  const std::uint64_t operation = manager_->begin(NetworkMode::Manual, Phase::Validating);
  manager_->probe_with(operation, *store_.settings(), std::nullopt);
  ASSERT_TRUE(settles(finished));
  EXPECT_EQ(manager_->snapshot().operation, operation) << "the result was recorded";
  const std::vector<bool> held = guard_held_at_reads();
  ASSERT_EQ(held.size(), before + 2) << "one read at the probe's start, one at its commit";
  EXPECT_FALSE(held[before]);
  EXPECT_TRUE(held[before + 1]);
}

TEST_F(ConnectionFeedbackTest, ATimedOutBasicCheckIsRepeatedOnceWhileTheRecordSaysSo) {
  const base::TimeScaleForTest fast(kTenth);
  manager_ = make(silent());
  store_profile();
  start_listening_kernel();
  const std::uint64_t operation = manager_->begin(NetworkMode::Manual, Phase::Validating);
  manager_->probe_with(operation, *store_.settings(), std::nullopt);
  ASSERT_TRUE(settles(finished));
  const Snapshot done = manager_->snapshot();
  EXPECT_EQ(done.health, Health::Partial) << "the advisory target answered";
  EXPECT_FALSE(done.retrying);
  const auto snapshots = sent();
  const auto retrying = std::ranges::count_if(
      snapshots, [](const nlohmann::json& snapshot) { return snapshot["retrying"] == true; });
  EXPECT_EQ(retrying, 1);
  // A pass asks all three targets again, the one that already answered included, so the advisory
  // requests count the passes: 1 + 1 = 2.
  EXPECT_EQ(servers_.requests("/models"), 2U) << "exactly two passes";
}

TEST_F(ConnectionFeedbackTest, ANewerOperationEndsTheProbeWithoutAWord) {
  manager_ = make(silent());
  store_profile();
  start_listening_kernel();
  const std::uint64_t operation = manager_->begin(NetworkMode::Manual, Phase::Validating);
  manager_->probe_with(operation, *store_.settings(), std::nullopt);
  const std::uint64_t newer = manager_->begin(NetworkMode::Manual, Phase::Validating);
  const Snapshot shown = manager_->snapshot();
  // The probe ends at once: closing waits for it, far sooner than its checks' time-outs.
  const auto closing = std::chrono::steady_clock::now();
  manager_->close();
  // The limits are not shortened in this test. A probe that sat out its checks would hold close()
  // for about a request time-out, so a prompt return shows that it was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - closing,
            base::scaled(network_safety::kRequestTimeout));
  EXPECT_EQ(manager_->snapshot().revision, shown.revision);
  EXPECT_EQ(manager_->snapshot().operation, newer);
}

TEST_F(ConnectionFeedbackTest,
       AProbeWhoseConfigurationChangedOrWhoseCommitWaitsTooLongInvalidates) {
  const base::TimeScaleForTest fast(kTenth);
  store_profile();
  start_listening_kernel();
  struct Case {
    std::string_view name;
    std::vector<SafetyTarget> targets;
    std::function<void()> before;     // before the probe starts
    std::function<void()> meanwhile;  // while its checks run
  };
  // Order matters: releaser is declared after held, so on an early return its destructor joins the
  // thread before the permit it resets by reference goes away.
  user_rules::SharedPermit held;
  std::jthread releaser;
  const Case cases[] = {
      {"the user changes the mixed port", silent(), [] {},
       [&] { change_settings([](models::AppSettings& s) { s.mixed_port = test::free_port(); }); }},
      // Held until the probe has given up (or 30 s), however long its checks take on a busy
      // machine: a fixed hold could end before the commit's wait does.
      {"the configuration guard stays busy past the commit's wait", passing(),
       [&] {
         held = *guard_.try_acquire(true);
         // Read before the test's begin(). In a fresh manager it is 0, the probe gets 1 and giving
         // up makes it 2, so the loop holds the permit while the operation is at most 1.
         const std::uint64_t current = manager_->snapshot().operation;
         releaser = std::jthread([&held, this, current] {
           const auto limit = std::chrono::steady_clock::now() + 30s;
           while (manager_->snapshot().operation <= current + 1 &&
                  std::chrono::steady_clock::now() < limit) {
             std::this_thread::sleep_for(10ms);
           }
           held.reset();
         });
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->close();
    manager_ = make(c.targets);
    c.before();
    const std::uint64_t operation = manager_->begin(NetworkMode::Manual, Phase::Validating);
    manager_->probe_with(operation, *store_.settings(), std::nullopt);
    c.meanwhile();
    // Waiting for `finished` would not do: what is expected is not a health value but an operation
    // number beyond the probe's own, the mark of an invalidation.
    ASSERT_TRUE(settles([operation](const Snapshot& s) { return s.operation > operation; }));
    const Snapshot idle = manager_->snapshot();
    EXPECT_EQ(idle.phase, Phase::Idle);
    EXPECT_EQ(idle.health, Health::Unchecked);
    EXPECT_TRUE(idle.checks.empty());
    const auto snapshots = sent();
    // Under the probe's own number the record may say unchecked, from the begin, or checking. Any
    // other value would be a verdict that should not have been committed.
    EXPECT_FALSE(std::ranges::any_of(snapshots, [operation](const nlohmann::json& s) {
      return s["operation"] == operation && s["health"] != "checking" && s["health"] != "unchecked";
    })) << "no verdict about the changed configuration";
    // The first row left the stored port different from the running kernel's. A new port and a
    // restart bring the two together again for the next row.
    change_settings([this](models::AppSettings& s) { s.mixed_port = test::free_port(); });
    ASSERT_TRUE(runtime_.stop(nullptr));
    start_listening_kernel();
    // The thread reads manager_, which the next row replaces, and it holds the permit, so it has
    // to be gone first.
    if (releaser.joinable()) {
      releaser.join();
    }
  }
}

TEST_F(ConnectionFeedbackTest, AStandingResultIsVoidOnceWhatItDependsOnChanges) {
  struct Case {
    std::string_view name;
    std::function<void()> change;
  };
  // Each row but the first changes one input, so a failing row names the input whose change went
  // unnoticed. The first is the control: without it, an inspection that voided everything would
  // pass.
  const Case cases[] = {
      {"nothing changed", [] {}},
      {"the mixed port",
       [&] { change_settings([](auto& s) { s.mixed_port = test::free_port(); }); }},
      {"the user rules' revision",
       [&] {
         auto rules = *store_.user_rules();
         ++rules.revision;
         ASSERT_TRUE(store_.save_user_rules(rules));
       }},
      {"the cost preferences' revision",
       [&] {
         ASSERT_TRUE(store_.save_openai_costs(
             *state().active_profile_id,
             R"({"revision":1,"mode":"quality","maxMultiplier":null,"allowUnknown":false,"nodes":{}})"));
       }},
      {"the manual pin",
       [&] { ASSERT_TRUE(store_.save_openai_manual_node(*state().active_profile_id, "HK 01")); }},
      {"the domain-routing revision",
       [&] {
         // The domain-routing state is a file of its own in the data folder, so the row writes it
         // directly and not through store_.
         std::filesystem::create_directories(machine_.data_dir() / "local-routing");
         std::ofstream(machine_.data_dir() / "local-routing/domains.json") << R"({"revision":3})";
       }},
      {"the kernel run",
       [&] {
         // No setting is touched here. The new kernel run alone has to void the result, and the
         // feedback learns of it through running_identity.
         ASSERT_TRUE(runtime_.stop(nullptr));
         start_listening_kernel();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    healthy_connection();
    // An ASSERT inside healthy_connection() ends only that helper, so without this line the row
    // would go on with no standing result.
    ASSERT_FALSE(HasFatalFailure());
    const Snapshot standing = manager_->snapshot();
    c.change();
    // inspect_current() does more than read: on a mismatch it invalidates, which takes the next
    // operation number and empties the checks. On a match even the revision stays.
    const Snapshot inspected = manager_->inspect_current();
    if (c.name == "nothing changed") {
      EXPECT_EQ(inspected.revision, standing.revision);
      EXPECT_EQ(inspected.health, Health::Healthy);
    } else {
      EXPECT_EQ(inspected.operation, standing.operation + 1);
      EXPECT_EQ(inspected.phase, Phase::Idle);
      EXPECT_TRUE(inspected.checks.empty());
    }
    ASSERT_TRUE(runtime_.stop(nullptr));
  }
}

TEST_F(ConnectionFeedbackTest, ASystemProxyChangedBehindTheApplicationsBackVoidsTheResult) {
  set_mode(NetworkMode::SystemProxy);
  store_profile();
  start_listening_kernel();
  {
    const base::TimeScaleForTest patient(test::kLoadedMachinePatience);
    bool started = false;
    ASSERT_TRUE(system_proxy::enable_system_proxy_guarded(
        machine_.app(), store_.settings()->mixed_port, std::nullopt, started));
  }
  const std::uint64_t operation = manager_->begin(NetworkMode::SystemProxy, Phase::Validating);
  manager_->probe_with(operation, *store_.settings(), std::nullopt);
  ASSERT_TRUE(settles(finished));
  {
    const base::TimeScaleForTest patient(test::kLoadedMachinePatience);
    EXPECT_EQ(manager_->inspect_current().health, Health::Healthy) << "the takeover stands";
    // Another program puts its own proxy settings in place.
    machine_.set_state(test::two_configured_services());
    // The kernel and the stored settings are as before; the difference comes in through
    // system_proxy_active, which asks the machine for its state.
    const Snapshot inspected = manager_->inspect_current();
    EXPECT_EQ(inspected.phase, Phase::Idle);
    EXPECT_EQ(inspected.operation, operation + 1);
  }
}

TEST_F(ConnectionFeedbackTest, InspectingRightAfterABeginComparesNothing) {
  const std::uint64_t operation = manager_->begin(NetworkMode::Manual, Phase::Validating);
  // No result stands yet, so there is nothing to compare; the record keeps revision 1 from begin()
  // and is not mistaken for an outdated one.
  const Snapshot inspected = manager_->inspect_current();
  EXPECT_EQ(inspected.operation, operation);
  EXPECT_EQ(inspected.phase, Phase::Validating);
  EXPECT_EQ(inspected.revision, 1U);
}

TEST_F(ConnectionFeedbackTest, TunReportWithoutARunningKernelRecordsNothingChecked) {
  const std::uint64_t operation = manager_->begin(NetworkMode::Tun, Phase::TunInternet);
  network_safety::NetworkSafetyReport report;
  network_safety::NetworkSafetyCheck passed;
  passed.target = "google";
  passed.success = true;
  report.checks = {passed};
  // The report carries a passed check, yet with no kernel running there is no run to tie it to.
  // The call still counts as a change, from revision 1 to 2, but health and checks stay as they
  // were.
  manager_->tun_report(operation, report);
  const Snapshot after = manager_->snapshot();
  EXPECT_EQ(after.revision, 2U);
  EXPECT_EQ(after.health, Health::Unchecked);
  EXPECT_TRUE(after.checks.empty());
  EXPECT_EQ(after.phase, Phase::TunInternet);
}

TEST_F(ConnectionFeedbackTest, RecheckRefusesWithoutChangingTheRecord) {
  store_profile();
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::string code;
    std::string text;
  };
  // Lives outside the rows because the permit has to stay taken while recheck_connection() runs,
  // after arrange() has returned.
  user_rules::SharedPermit held;
  // The rows build on each other and must keep this order. In the second the kernel is still
  // stopped, yet the answer is the busy guard, so the guard is asked before the kernel.
  const Case cases[] = {
      {"the kernel is stopped", [] {}, "CORE_ERROR", std::string(kNotRunningText)},
      {"the configuration is busy", [&] { held = *guard_.try_acquire(true); }, "STATE_CONFLICT",
       std::string(user_rules::kGuardBusyMessage)},
      {"TUN mode",
       [&] {
         held.reset();
         start_listening_kernel();
         set_mode(NetworkMode::Tun);
       },
       "INVALID_INPUT", std::string(kTunRecheckText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Snapshot before = manager_->snapshot();
    auto refused = recheck_connection(*manager_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().dto().code, c.code);
    EXPECT_NE(refused.error().display().find(c.text), std::string::npos)
        << refused.error().display();
    EXPECT_EQ(manager_->snapshot().revision, before.revision);
  }

  set_mode(NetworkMode::Manual);
  auto checked = recheck_connection(*manager_);
  ASSERT_TRUE(checked.ok()) << checked.error().display();
  EXPECT_EQ(checked->phase, Phase::Enabled);
  EXPECT_EQ(checked->health, Health::Checking);
  // The probe started here takes the permit again for its commit, so the recheck must not keep it.
  EXPECT_FALSE(guard_.busy()) << "the permit is free before the reply";
  ASSERT_TRUE(settles(finished));
  EXPECT_EQ(manager_->snapshot().health, Health::Healthy);
}

}  // namespace
}  // namespace quorvine::connection_feedback
