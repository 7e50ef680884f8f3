// The OpenAI screening task: its snapshot, the manager's transitions, the checks that admit a run
// and the completion of a run, against a store in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "config_tx/manual_outbound.hpp"
#include "kernel/runtime_log.hpp"
#include "openai/openai_policy.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::openai_policy {
namespace {

using namespace std::chrono_literals;
using node_selection::AutoOutlet;

// 24 * 365 * 54 gives 473040 hours after the epoch. A fixed start lets the tests compare
// started_at and finished_at with exact values.
const base::Timestamp kStart{std::chrono::hours(24 * 365 * 54)};

// Builds an enabled policy with nodes n0, n1 and so on, each scoring 50. The healthy count is
// passed separately and not derived from the nodes, so policy_with(3, 7) lets a test tell the
// selected count from the count of healthy candidates.
models::OpenAiPolicy policy_with(std::size_t nodes, std::uint64_t healthy) {
  models::OpenAiPolicy policy;
  policy.enabled = true;
  policy.healthy_count = healthy;
  for (std::size_t i = 0; i < nodes; ++i) {
    models::OpenAiNodeScore node;
    node.name = "n" + std::to_string(i);
    node.score = 50;
    policy.selected_nodes.push_back(node);
  }
  return policy;
}

// Comparing the written text checks a whole snapshot at once, including the fields that must still
// be null.
std::string json(const OpenAiPolicyTaskSnapshot& snapshot) {
  return record::write_compact(snapshot);
}

// ---- the snapshot and the manager ----

class TaskManagerTest : public ::testing::Test {
 protected:
  // A run for `profile_` that has reported some progress and counters.
  void run_with_progress() {
    // begin() refuses while a run is active, so a test that calls this helper in a loop has to
    // finish the previous run first. A failed ASSERT leaves only this helper, not the calling
    // test.
    ASSERT_TRUE(manager_.begin(profile_));
    update_progress(manager_, OpenAiTaskPhase::Checking, 4, 9, "检测中");
    // A begun run has no diagnostics yet; this first change creates them. The counters not set
    // here keep their defaults.
    manager_.diagnostics([](SelectionDiagnostics& d) {
      d.extracted = 12;
      d.eligible = 9;
      d.tested = 4;
    });
  }

  // Must stay above manager_: members are initialised in declaration order, and the manager is
  // built on this clock and later sees its advances.
  base::ManualClockForTest clock_{kStart};
  OpenAiPolicyTaskManager manager_{clock_};
  const base::Uuid profile_ = base::Uuid::v4();
};

// Pins the exact text, so a renamed key, a changed key order or a null field that is left out
// fails here.
TEST_F(TaskManagerTest, TheIdleSnapshotIsWrittenWithEveryKeyInOrder) {
  EXPECT_EQ(json(manager_.snapshot()),
            R"({"outlet":null,"running":false,"profileId":null,"phase":"idle","completed":0,)"
            R"("total":0,"message":"尚未运行 OpenAI 节点筛选","startedAt":null,"finishedAt":null,)"
            R"("error":null,"result":null,"diagnostics":null})");
}

TEST_F(TaskManagerTest, DiagnosticsStartEmptyAndTakeEachChangeInPlace) {
  run_with_progress();
  // The two exclusion counters read 0 although nobody set them, while the last three read null:
  // "not counted yet" stays distinct from "counted, none found".
  EXPECT_EQ(record::write_compact(*manager_.snapshot().diagnostics),
            R"({"extracted":12,"excludedRegion":0,"excludedCost":0,"eligible":9,"tested":4,)"
            R"("reachable":null,"qualityPassed":null,"selected":null})");
  // The callback edits the existing counters. If the manager handed it a fresh object instead,
  // extracted would fall back from 12 to 0.
  manager_.diagnostics([](SelectionDiagnostics& d) { d.reachable = 3; });
  const SelectionDiagnostics counted = *manager_.snapshot().diagnostics;
  EXPECT_EQ(counted.extracted, 12U) << "earlier counters stay";
  EXPECT_EQ(counted.reachable, 3U);
  EXPECT_FALSE(counted.quality_passed);
}

// An absent counter means "keep", while 0 is a real value. From 4 of 9, the first update leaves 4
// of 9 and the second, given 0 and nothing, gives 0 of 9.
TEST_F(TaskManagerTest, UpdateKeepsTheCountersItIsNotGiven) {
  run_with_progress();
  manager_.update(OpenAiTaskPhase::Rechecking, std::nullopt, std::nullopt, "复测");
  OpenAiPolicyTaskSnapshot now = manager_.snapshot();
  EXPECT_EQ(now.phase, OpenAiTaskPhase::Rechecking);
  EXPECT_EQ(now.message, "复测");
  EXPECT_EQ(now.completed, 4U);
  EXPECT_EQ(now.total, 9U);
  manager_.update(OpenAiTaskPhase::Rechecking, 0, std::nullopt, "复测");
  now = manager_.snapshot();
  EXPECT_EQ(now.completed, 0U);
  EXPECT_EQ(now.total, 9U);
}

TEST_F(TaskManagerTest, BeginReplacesTheLastRunAndRefusesASecond) {
  run_with_progress();
  manager_.update(OpenAiTaskPhase::Applying, 1, 1, "x");
  // The first run ends with an error, a message and diagnostics on record, so there is something
  // for the next begin() to clear.
  manager_.finish_error("坏了", false);
  const base::Uuid next = base::Uuid::v4();
  // Moves the clock so that the new started_at, kStart + 5s, cannot be mistaken for the first
  // run's kStart.
  clock_.advance(5s);

  auto begun = manager_.begin(next);
  ASSERT_TRUE(begun);
  // Starts from a default snapshot and sets just the fields that begin() fills. Whatever the last
  // run left in another field would then show up as a difference in the text.
  OpenAiPolicyTaskSnapshot expected;
  expected.running = true;
  expected.profile_id = next;
  expected.phase = OpenAiTaskPhase::Preparing;
  expected.message = std::string(kPreparingMessage);
  expected.started_at = kStart + 5s;
  EXPECT_EQ(json(*begun), json(expected)) << "no result, error or diagnostics of the last run";
  EXPECT_EQ(json(manager_.snapshot()), json(expected));
  EXPECT_TRUE(manager_.task_active());

  // Asks for a different profile than the active run. The refusal must not leave a trace of it,
  // which the last comparison checks.
  auto second = manager_.begin(profile_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), AppError::Kind::Conflict);
  EXPECT_EQ(second.error().text(), kAlreadyRunningMessage);
  EXPECT_EQ(json(manager_.snapshot()), json(expected));
}

// Covers both states without a run, idle and finished. A request remembered here would stop the
// next run before it did any work.
TEST_F(TaskManagerTest, CancelWithNothingRunningChangesNothing) {
  const std::string idle = json(manager_.snapshot());
  EXPECT_EQ(json(manager_.cancel()), idle);
  EXPECT_FALSE(manager_.cancel_requested());

  run_with_progress();
  manager_.finish_success(policy_with(2, 5), AutoOutlet::Confirmed);
  const std::string finished = json(manager_.snapshot());
  EXPECT_EQ(json(manager_.cancel()), finished);
  EXPECT_FALSE(manager_.cancel_requested());
  // A true status means "go on"; a cancel that came after the end leaves nothing for a later check
  // to find.
  EXPECT_TRUE(check_cancelled(manager_));
}

// Cancelling only asks. The snapshot still says running, and the run ends when its own code meets
// the request through check_cancelled() and reports back.
TEST_F(TaskManagerTest, CancelKeepsPhaseAndCountersAndOnlyChangesTheMessage) {
  run_with_progress();
  // Copied from the live snapshot with one field changed, so phase, counters, times and
  // diagnostics are all held to their earlier values.
  OpenAiPolicyTaskSnapshot expected = manager_.snapshot();
  expected.message = "正在停止 OpenAI 节点筛选\u2026";
  EXPECT_EQ(json(manager_.cancel()), json(expected));
  EXPECT_EQ(json(manager_.snapshot()), json(expected));
  EXPECT_TRUE(manager_.cancel_requested());
  // Turns the pending request into a Conflict error that the run's code can return upwards.
  const Status stopped = check_cancelled(manager_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), AppError::Kind::Conflict);
  EXPECT_EQ(stopped.error().text(), "OpenAI 节点筛选任务已取消");
}

// The message depends on the node count: one node has no backup, two are a main and a backup, and
// for three the text also gives the healthy count, 7 in the last row.
TEST_F(TaskManagerTest, SuccessNamesTheSelectedNodes) {
  struct Case {
    std::size_t nodes;
    std::uint64_t healthy;
    std::optional<AutoOutlet> outlet;
    const char* message;
    const char* outlet_text;
  };
  const std::vector<Case> cases = {
      {1, 4, AutoOutlet::Waiting, "已生成 1 个合格节点 · 单节点运行，暂无备用", "waiting"},
      {2, 4, AutoOutlet::Confirmed, "已生成 2 个可用节点 · 一主一备", "confirmed"},
      {3, 7, std::nullopt, "已生成 3 个节点，7 个候选通过检测", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Works in each round because finish_success() in the round before freed the task.
    run_with_progress();
    manager_.cancel();  // a late cancel does not undo a success
    clock_.advance(1s);
    manager_.finish_success(policy_with(c.nodes, c.healthy), c.outlet);
    const OpenAiPolicyTaskSnapshot done = manager_.snapshot();
    EXPECT_FALSE(done.running);
    EXPECT_EQ(done.phase, OpenAiTaskPhase::Completed);
    // Both counters are replaced by the number of selected nodes: the 4 of 9 from the helper
    // becomes 3 of 3 in the last row, so a finished run reads as complete.
    EXPECT_EQ(done.completed, c.nodes);
    EXPECT_EQ(done.total, c.nodes);
    EXPECT_EQ(done.message, c.message);
    EXPECT_EQ(done.finished_at, clock_.now());
    EXPECT_FALSE(done.error);
    ASSERT_TRUE(done.result);
    EXPECT_EQ(done.result->selected_nodes.size(), c.nodes);
    // Read back from the written text, because the key names and the outlet's spelling are what a
    // reader of the JSON depends on.
    const auto written = nlohmann::json::parse(json(done));
    EXPECT_EQ(written["result"]["healthyCount"], c.healthy);
    if (c.outlet_text != nullptr) {
      EXPECT_EQ(written["outlet"], c.outlet_text);
    } else {
      EXPECT_TRUE(written["outlet"].is_null());
    }
    EXPECT_FALSE(manager_.task_active());
    EXPECT_FALSE(manager_.cancel_requested());
  }
}

// Both endings go through finish_error(); the flag alone decides which. With it set, the text
// passed in is dropped and error stays empty, since a requested stop is not reported as a failure.
TEST_F(TaskManagerTest, AnErrorKeepsWhatTheRunGatheredAndFreesTheTask) {
  struct Case {
    bool cancelled;
    OpenAiTaskPhase phase;
    const char* message;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {false, OpenAiTaskPhase::Failed, "OpenAI 节点筛选失败", "没有节点通过"},
      {true, OpenAiTaskPhase::Cancelled, "OpenAI 节点筛选已停止", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    run_with_progress();
    // Taken before the end, so progress and diagnostics can be compared as the run left them.
    const OpenAiPolicyTaskSnapshot before = manager_.snapshot();
    manager_.finish_error("没有节点通过", c.cancelled);
    const OpenAiPolicyTaskSnapshot done = manager_.snapshot();
    EXPECT_FALSE(done.running);
    EXPECT_EQ(done.phase, c.phase);
    EXPECT_EQ(done.message, c.message);
    EXPECT_EQ(done.error, c.error);
    EXPECT_FALSE(done.result);
    // The clock is not moved in this test, so the end carries the same time as the start.
    EXPECT_EQ(done.finished_at, kStart);
    EXPECT_EQ(done.completed, before.completed);
    EXPECT_EQ(done.total, before.total);
    EXPECT_EQ(done.diagnostics, before.diagnostics);
    EXPECT_EQ(done.profile_id, profile_);
    EXPECT_FALSE(manager_.task_active());
    EXPECT_FALSE(manager_.cancel_requested());
  }
}

TEST(StartGenerationArgsTest, AutomaticMaintenanceIsOnUnlessTurnedOff) {
  // A bare member without braces; each case adds the braces and, where wanted, the flag after it.
  // A missing flag has to read as true.
  const std::string profile = R"("profileId":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f")";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{" + profile + "}", true},
      {"{" + profile + R"(,"autoMaintain":true})", true},
      {"{" + profile + R"(,"autoMaintain":false})", false},
  };
  for (const auto& [text, auto_maintain] : cases) {
    const auto args = record::parse<StartGenerationArgs>(text);
    ASSERT_TRUE(args.ok()) << text;
    EXPECT_EQ(args->auto_maintain, auto_maintain) << text;
  }
}

// ---- starting a run ----

// A screening run that the test lets end, and what it was started with.
class ScriptedRun {
 public:
  // What the run returns once released; by default a success with two nodes. Replace it before
  // start(), since the run reads it from its own thread without taking the mutex.
  std::function<Result<RunOutcome>(OpenAiPolicyTaskManager&, const RunInputs&)> body =
      [](OpenAiPolicyTaskManager&, const RunInputs&) -> Result<RunOutcome> {
    return RunOutcome{.policy = policy_with(2, 3), .outlet = AutoOutlet::Confirmed};
  };

  // The returned function keeps a pointer to this object, so the object must outlive the run. That
  // is why finish_run() has to come before reset() replaces run_.
  Run run() {
    return [this](OpenAiPolicyTaskManager& manager, const RunInputs& inputs) {
      {
        // The lock covers recording and waiting only. The inner block ends it before body is
        // called, so started() can still be used while body works.
        std::unique_lock lock(mutex_);
        started_.push_back(inputs);
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      return body(manager, inputs);
    };
  }
  // Stays set once called: a further run on the same object records its inputs and passes straight
  // through.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<RunInputs> started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  // Waits at most 10 seconds and then returns false, so a run that does not start fails the test
  // instead of hanging it.
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return !started_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<RunInputs> started_;
};

class StartGenerationTest : public ::testing::Test {
 protected:
  StartGenerationTest() { reset(); }
  // Releases a run that a test left waiting, before the members it uses are destroyed.
  ~StartGenerationTest() override { finish_run(); }

  // A fresh store with one profile in AI mode, an idle task and a new run; each case of a table
  // starts here.
  void reset() {
    dir_ = std::make_unique<test::TempDir>();
    store_ = *storage::AppStorage::from_root(dir_->path() / "data");
    // Manual mode and a profile without an active revision are both refused by start_generation(),
    // so the default set-up avoids both and each case can break one condition.
    change_settings([](models::AppSettings& s) { s.proxy_mode = manual_outbound::ProxyMode::Ai; });
    profile_ = add_profile(true);
    // A new manager drops the previous case's snapshot. guard_ is not renewed here, so a permit
    // taken in one case carries over unless it is released.
    manager_ = std::make_shared<OpenAiPolicyTaskManager>();
    run_ = std::make_unique<ScriptedRun>();
    wire_run_ = true;
  }

  void change_settings(const std::function<void(models::AppSettings&)>& change) {
    auto settings = *store_->settings();
    change(settings);
    ASSERT_TRUE(store_->save_settings(settings));
  }
  base::Uuid add_profile(bool with_revision) {
    auto profile = *store_->create_profile("p", models::InlineSource{.label = "p"});
    if (with_revision) {
      // A random id with no files behind it is enough here, because these tests replace the
      // screening run itself.
      profile.active_revision_id = base::Uuid::v4();
      EXPECT_TRUE(store_->save_profile(profile));
    }
    return profile.id;
  }
  void make_active(const base::Uuid& id) {
    auto state = *store_->state();
    state.active_profile_id = id;
    ASSERT_TRUE(store_->save_state(state));
  }

  // Built anew for each start, so it picks up the current store, manager and run. With wire_run_
  // off the run is an empty function, which is how a build without screening looks to
  // start_generation().
  Environment environment() {
    return Environment{.manager = manager_,
                       .guard = guard_,
                       .open_store = [this]() -> Result<storage::AppStorage> { return *store_; },
                       .running_identity = [this] { return identity_; },
                       .run = wire_run_ ? run_->run() : openai_policy::Run{}};
  }
  Result<OpenAiPolicyTaskSnapshot> start(const base::Uuid& id, bool auto_maintain = true) {
    return start_generation(environment(), id, auto_maintain);
  }
  // Lets the run go and waits until it has recorded its end.
  void finish_run() {
    // Release comes first; a run still waiting in ScriptedRun could not end and the loop below
    // would use up its 10 seconds.
    run_->release();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (manager_->task_active() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(manager_->task_active());
  }

  std::unique_ptr<test::TempDir> dir_;
  std::optional<storage::AppStorage> store_;
  user_rules::ConfigurationMutationGuard guard_;
  std::shared_ptr<OpenAiPolicyTaskManager> manager_;
  // Present by default, so a run that receives no identity shows that the start left it out on
  // purpose, not that there was none to pass on.
  std::optional<user_rules::RunningIdentity> identity_ =
      user_rules::RunningIdentity{.process_id = 4242, .started_at = kStart};
  std::unique_ptr<ScriptedRun> run_;
  bool wire_run_ = true;
  base::Uuid profile_;
};

TEST_F(StartGenerationTest, ARefusedStartLeavesTheTaskAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    AppError::Kind kind;
    std::string_view text;  // empty: the store's own text
    std::function<base::Uuid()> subject;
  };
  // Declared outside the table so that the permit taken by the busy-guard case is still held when
  // start() is called.
  user_rules::SharedPermit held;
  const std::vector<Case> cases = {
      {"no screening run in the build", [this] { wire_run_ = false; }, AppError::Kind::Conflict,
       error::kNotAvailableText, nullptr},
      {"busy guard", [&] { held = *guard_.try_acquire(true); }, AppError::Kind::Conflict,
       user_rules::kGuardBusyMessage, nullptr},
      {"legacy fixed outbound",
       [this] {
         change_settings([this](models::AppSettings& s) {
           s.manual_outbound = manual_outbound::ManualOutbound{
               .profile_id = profile_, .node_name = "a", .identity = ""};
         });
       },
       AppError::Kind::Conflict, manual_outbound::kLegacyOutboundMessage, nullptr},
      {"manual proxy mode",
       [this] {
         change_settings(
             [](models::AppSettings& s) { s.proxy_mode = manual_outbound::ProxyMode::Manual; });
       },
       AppError::Kind::Conflict, manual_outbound::kManualModeActiveMessage, nullptr},
      {"unknown profile", [] {}, AppError::Kind::NotFound, "", [] { return base::Uuid::v4(); }},
      {"no active revision", [] {}, AppError::Kind::NotFound, kNoActiveRevisionMessage,
       [this] { return add_profile(false); }},
      {"a run already active", [this] { ASSERT_TRUE(manager_->begin(profile_)); },
       AppError::Kind::Conflict, kAlreadyRunningMessage, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case meets the task as a finished run left it, or as the active run it arranges.
    reset();
    // Leaves a finished run with an error on record. A start that cleared the snapshot before all
    // checks had passed would lose it and fail the comparison below.
    ASSERT_TRUE(manager_->begin(profile_));
    manager_->finish_error("上一次", false);
    c.arrange();
    // Taken after arrange(), because the last case begins a run of its own and that state is the
    // one to preserve.
    const std::string before = json(manager_->snapshot());
    const bool active = manager_->task_active();

    // Cases without a subject use the fixture's profile; the two NotFound cases supply an id of
    // their own.
    auto refused = start(c.subject ? c.subject() : profile_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(refused.error().text(), c.text);
    }
    EXPECT_EQ(json(manager_->snapshot()), before);
    EXPECT_EQ(manager_->task_active(), active);
    EXPECT_FALSE(manager_->cancel_requested());
    EXPECT_TRUE(run_->started().empty());
    // guard_ is shared by the cases, so a permit kept here would have the next start refused as
    // busy instead of for its own reason.
    held.reset();
    // Nobody else ends the run that the last case began; without this the fixture's destructor
    // would wait 10 seconds and then fail.
    if (active) {
      manager_->finish_error("", true);
    }
  }
}

TEST_F(StartGenerationTest, AStartRunsInTheBackgroundWithoutThePermit) {
  struct Case {
    const char* name;
    bool active_profile;
    bool auto_maintain;
  };
  const std::vector<Case> cases = {
      {"the active profile carries the kernel run", true, true},
      {"another profile carries none", false, false},
  };
  // Read once, before the loop opens new stores. The comparison below relies on a fresh store
  // starting with the same mode revision each time.
  const base::Uuid mode_revision = store_->settings()->proxy_mode_revision;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    make_active(c.active_profile ? profile_ : base::Uuid::v4());

    auto started = start(profile_, c.auto_maintain);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->phase, OpenAiTaskPhase::Preparing);
    EXPECT_TRUE(started->running);
    EXPECT_EQ(started->profile_id, profile_);
    // From here until finish_run() the run is held inside ScriptedRun, so the guard and the
    // snapshot are inspected while it is certainly active.
    ASSERT_TRUE(run_->wait_started());
    EXPECT_FALSE(guard_.busy()) << "the run holds no permit";
    EXPECT_TRUE(manager_->snapshot().running);
    const RunInputs inputs = run_->started().front();
    EXPECT_EQ(inputs.profile_id, profile_);
    EXPECT_EQ(inputs.auto_maintain, c.auto_maintain);
    EXPECT_EQ(inputs.proxy_mode_revision, mode_revision);
    // The kernel's identity goes along only when the screened profile is the active one, although
    // the environment offers it in both cases.
    EXPECT_EQ(inputs.running_identity.has_value(), c.active_profile);

    finish_run();
    EXPECT_EQ(manager_->snapshot().phase, OpenAiTaskPhase::Completed);
  }
}

// The admitted run stays blocked until finish_run(), so it cannot end early and make room for a
// second start.
TEST_F(StartGenerationTest, SimultaneousStartsAdmitExactlyOne) {
  constexpr int kStarts = 8;
  std::latch go(kStarts);
  std::mutex mutex;
  int admitted = 0;
  std::vector<std::string> refusals;
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i) {
    starters.emplace_back([&] {
      // Each thread counts down and waits; the eighth arrival lets them all go together, which
      // makes the starts overlap as far as possible.
      go.arrive_and_wait();
      auto result = start(profile_);
      const std::lock_guard lock(mutex);
      if (result) {
        ++admitted;
      } else {
        refusals.push_back(result.error().text());
      }
    });
  }
  for (std::thread& starter : starters) {
    starter.join();
  }
  EXPECT_EQ(admitted, 1);
  for (const std::string& text : refusals) {
    // Either refusal is right, depending on timing: the guard is busy while another start holds
    // the permit, and the task is already running once that start has begun it.
    EXPECT_TRUE(text == kAlreadyRunningMessage || text == user_rules::kGuardBusyMessage) << text;
  }
  ASSERT_TRUE(run_->wait_started());
  finish_run();
  EXPECT_EQ(run_->started().size(), 1U);
}

TEST_F(StartGenerationTest, TheRunsOutcomeIsRecordedAndNeverEscapes) {
  struct Case {
    const char* name;
    std::function<Result<RunOutcome>(OpenAiPolicyTaskManager&, const RunInputs&)> body;
    bool press_cancel;
    OpenAiTaskPhase phase;
    std::optional<std::string> error;
  };
  // An exception is reported with a fixed text. Its own message is left out, so nothing from
  // what() reaches the snapshot.
  const std::string aborted =
      runtime::redact(AppError::runtime(std::string(kRunAbortedText)).display());
  const std::vector<Case> cases = {
      {"success",
       [](OpenAiPolicyTaskManager&, const RunInputs&) -> Result<RunOutcome> {
         return RunOutcome{.policy = policy_with(1, 1), .outlet = AutoOutlet::Saved};
       },
       false, OpenAiTaskPhase::Completed, std::nullopt},
      {"a cancelled text without a cancel request is a failure",
       [](OpenAiPolicyTaskManager&, const RunInputs&) -> Result<RunOutcome> {
         // The text speaks of a cancelled subtask, but nobody pressed cancel here. The phase must
         // follow the manager's request flag and not the wording of the error.
         return fail(AppError::conflict("子任务已取消：订阅任务已取消"));
       },
       false, OpenAiTaskPhase::Failed,
       runtime::redact(AppError::conflict("子任务已取消：订阅任务已取消").display())},
      {"a failure after a cancel request",
       [](OpenAiPolicyTaskManager& manager, const RunInputs&) -> Result<RunOutcome> {
         // The body runs after the release, and the test cancels before that, so this check is
         // sure to see the request. Without it the empty outcome below would end as a success and
         // fail the case.
         if (Status stopped = check_cancelled(manager); !stopped) {
           return fail(AppError::runtime("检测核心已退出"));
         }
         return RunOutcome{};
       },
       true, OpenAiTaskPhase::Cancelled, std::nullopt},
      {"a failure with a secret",
       [](OpenAiPolicyTaskManager&, const RunInputs&) -> Result<RunOutcome> {
         return fail(AppError::runtime("下载 https://sub.example/s?token=hush 失败"));
       },
       false, OpenAiTaskPhase::Failed,
       runtime::redact(AppError::runtime("下载 https://sub.example/s?token=hush 失败").display())},
      {"an exception",
       [](OpenAiPolicyTaskManager&, const RunInputs&) -> Result<RunOutcome> {
         throw std::runtime_error("boom token=hush");
       },
       false, OpenAiTaskPhase::Failed, aborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    run_->body = c.body;
    ASSERT_TRUE(start(profile_));
    // The run must have begun before cancel() is pressed, and it cannot finish before finish_run()
    // lets it go.
    ASSERT_TRUE(run_->wait_started());
    if (c.press_cancel) {
      manager_->cancel();
    }
    finish_run();
    const OpenAiPolicyTaskSnapshot done = manager_->snapshot();
    EXPECT_FALSE(done.running);
    EXPECT_EQ(done.phase, c.phase);
    EXPECT_EQ(done.error, c.error);
    // Searches the whole written snapshot, so the marker word is caught in the message or any
    // other field as well as in the error.
    EXPECT_EQ(json(done).find("hush"), std::string::npos);
    EXPECT_FALSE(manager_->cancel_requested());
  }
  // The last run threw; the next one is admitted at once.
  EXPECT_TRUE(start(profile_));
}

}  // namespace
}  // namespace quorvine::openai_policy
