// The update manager's repair of an operation that ended without its outcome, the preferences,
// the release page, the scheduled checks on a manual clock and the first status read's install
// receipt.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/clock.hpp"
#include "base/threads.hpp"
#include "store/storage.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"
#include "update/app_update.hpp"
#include "update/update_receipt.hpp"

namespace quorvine::app_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every callback of the environment is a lambda over this fixture's fields, so a test steers the
// code under test by setting a flag and reads what it did from a list or counter. The lambdas
// capture `this`: a copy of environment_ still points here, and a loop that uses one must have
// ended before the fixture goes.
class Preferences : public ::testing::Test {
 protected:
  Preferences() {
    // Opened anew on each call, from the folder that settings() and store_auto_check() also use,
    // so the tests see what was really stored.
    environment_.open_store = [this] { return storage::AppStorage::from_root(data()); };
    environment_.lifecycle_word = [this] { return lifecycle_.load(); };
    // The scheduled loop announces from its own thread, so the count changes under mutex_ and
    // wakes settle().
    environment_.announce_changed = [this] {
      std::lock_guard hold(mutex_);
      ++announced_;
      changed_.notify_all();
    };
    // A free configuration yields a non-null token whose value means nothing; a busy one yields a
    // conflict, which the save must pass on to its caller.
    environment_.acquire_configuration = [this]() -> Result<std::shared_ptr<const void>> {
      if (configuration_busy_) {
        return base::fail(AppError::conflict("配置正在保存或切换，请完成后重试"));
      }
      return std::shared_ptr<const void>(std::make_shared<int>(0));
    };
    environment_.open_address =
        [this](const std::string& address) -> base::Result<base::Unit, std::string> {
      // Recorded before the failure is chosen, so an attempt that fails is listed too.
      opened_.push_back(address);
      if (opener_fails_) {
        return base::fail(std::string("no handler"));
      }
      return base::Unit{};
    };
    // Only notes the trigger and runs no check, so tests can count the checks asked for.
    environment_.spawn_background_check = [this](CheckTrigger trigger) {
      spawned_.push_back(trigger);
    };
  }

  fs::path data() const { return dir_.path() / "data"; }

  models::AppSettings settings() const {
    return *storage::AppStorage::from_root(data())->settings();
  }

  // Loads the whole settings and changes one field, so the others keep their values. ASSERT_TRUE
  // leaves only this helper: after a failed save the calling test is marked failed but goes on.
  void store_auto_check(bool on) const {
    auto store = storage::AppStorage::from_root(data());
    auto saved = store->settings();
    saved->auto_check_updates = on;
    ASSERT_TRUE(store->save_settings(*saved).ok());
  }

  // A session with an offer, a notice and a verified package.
  void hold_offer() {
    manager_.with_session([](Session& session) {
      session.status.phase = "ready";
      session.status.notice_version = "v0.7.55";
      session.status.last_install = "历史";
      session.candidates.push_back(Candidate{});
      session.package.emplace(Candidate{}, KeptPackage::in_memory("bytes"));
    });
  }

  // Declared first and so destroyed last, which keeps the folder in place while the members below
  // are torn down.
  test::TempDir dir_;
  UpdateEnvironment environment_;
  AppUpdateManager manager_;
  // Atomic because the loop's thread reads it while a test writes it; the tests below use 2 for
  // closing.
  std::atomic<std::uint64_t> lifecycle_{0};
  bool configuration_busy_ = false;
  bool opener_fails_ = false;
  std::vector<std::string> opened_;
  std::vector<CheckTrigger> spawned_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int announced_ = 0;  // under mutex_
};

TEST_F(Preferences, SavingStoresTheThreeKeysAndRepliesWithThePublicSettings) {
  hold_offer();
  // The two flags are automatic checks, then automatic downloads. Hk is already the stored source
  // and checks are already on, so only the download flag changes here.
  auto saved = save_update_preferences(environment_, manager_, UpdateSource::Hk, true, true);
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  EXPECT_TRUE(saved->auto_download_updates);
  EXPECT_EQ(saved->update_source, UpdateSource::Hk);
  EXPECT_TRUE(settings().auto_download_updates);
  // The same source keeps the status, the offer and the package; nothing is spawned.
  manager_.with_session([](Session& session) {
    EXPECT_EQ(session.status.phase, "ready");
    EXPECT_EQ(session.status.notice_version, "v0.7.55");
    EXPECT_EQ(session.candidates.size(), 1U);
    EXPECT_TRUE(session.package);
  });
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(manager_.begin().ok());  // the slot is free again
}

TEST_F(Preferences, AnotherSourceResetsTheSession) {
  hold_offer();
  ASSERT_TRUE(
      save_update_preferences(environment_, manager_, UpdateSource::Github, true, false).ok());
  EXPECT_EQ(settings().update_source, UpdateSource::Github);
  manager_.with_session([](Session& session) {
    // Comparing the written form covers every field the record writes, so one that survived the
    // reset would show up.
    EXPECT_EQ(record::write_compact(session.status), record::write_compact(AppUpdateStatus{}));
    EXPECT_TRUE(session.candidates.empty());
    EXPECT_FALSE(session.package);
  });
}

TEST_F(Preferences, AutomaticChecksOffClearTheNoticeAndOnStartOneCheck) {
  hold_offer();
  // Three saves in a row: on to off drops the notice but keeps the phase, off to on asks for one
  // Initial check, and on to on asks for none, so the count stays at 1.
  ASSERT_TRUE(save_update_preferences(environment_, manager_, UpdateSource::Hk, false, false).ok());
  manager_.with_session([](Session& session) {
    EXPECT_FALSE(session.status.notice_version);
    EXPECT_EQ(session.status.phase, "ready");
  });
  EXPECT_TRUE(spawned_.empty());
  ASSERT_TRUE(save_update_preferences(environment_, manager_, UpdateSource::Hk, true, false).ok());
  EXPECT_EQ(spawned_, std::vector<CheckTrigger>{CheckTrigger::Initial});
  ASSERT_TRUE(save_update_preferences(environment_, manager_, UpdateSource::Hk, true, false).ok());
  EXPECT_EQ(spawned_.size(), 1U);
}

TEST_F(Preferences, BusyRefusalsChangeNothing) {
  // Stored as off so that a refused save that wrote its `true` anyway, or started a check for it,
  // would be noticed at the end.
  store_auto_check(false);
  {
    // Holds the only operation slot. The inner scope gives it back, so the second refusal below
    // can come only from the busy configuration.
    auto held = manager_.begin();
    ASSERT_TRUE(held.ok());
    auto refused =
        save_update_preferences(environment_, manager_, UpdateSource::Github, true, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "状态冲突: 已有更新操作正在进行");
  }
  configuration_busy_ = true;
  auto refused = save_update_preferences(environment_, manager_, UpdateSource::Github, true, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().dto().code, "STATE_CONFLICT");
  EXPECT_EQ(settings().update_source, UpdateSource::Hk);
  EXPECT_FALSE(settings().auto_check_updates);
  EXPECT_TRUE(spawned_.empty());
  // The refusal over the configuration must not leave the slot taken either.
  EXPECT_TRUE(manager_.begin().ok());
}

TEST_F(Preferences, TheReleasePage) {
  struct Case {
    UpdateSource source;
    const char* tag;
    std::string outcome;  // the address opened, or the refusal's display text
  };
  // Hk opens one fixed page whatever the tag is, while GithubProxy opens the tag's page on
  // github.com itself. A tag without the leading v, or with two numbers instead of three, is
  // refused before the opener is called.
  const Case cases[] = {
      {UpdateSource::Hk, "v0.7.55", "https://download.nolbrek.com/projects/quorvine"},
      {UpdateSource::Hk, "v0.7.99", "https://download.nolbrek.com/projects/quorvine"},
      {UpdateSource::GithubProxy, "v0.7.55",
       "https://github.com/nolbrek/quorvine/releases/tag/v0.7.55"},
      {UpdateSource::Github, "0.7.55", "应用更新失败: 发布标签必须以 v 开头"},
      {UpdateSource::Github, "v0.7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    opened_.clear();
    const auto outcome = open_official_release(environment_, c.source, c.tag);
    // The prefix tells the two kinds of row apart; an empty outcome means a refusal whose wording
    // is not pinned.
    if (c.outcome.starts_with("https://")) {
      ASSERT_TRUE(outcome.ok());
      EXPECT_EQ(opened_, std::vector<std::string>{c.outcome});
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().dto().code, "UPDATE_ERROR");
      if (!c.outcome.empty()) {
        EXPECT_EQ(outcome.error().display(), c.outcome);
      }
      EXPECT_TRUE(opened_.empty());
    }
  }
  // The tag and source are valid here, so the failure is the opener's own, and its text is
  // appended to the message.
  opener_fails_ = true;
  const auto failed = open_official_release(environment_, UpdateSource::Hk, "v0.7.55");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "应用更新失败: 无法打开浏览器：no handler");
}

// The check loop on a manual clock: each wait parks until the clock reaches its deadline.
class Schedule : public Preferences {
 protected:
  ScheduleTiming timing() {
    return ScheduleTiming{
        .clock = &clock_,
        .wait_until_for_test = [this](std::stop_token stop,
                                      std::chrono::steady_clock::time_point deadline) {
          std::unique_lock hold(mutex_);
          // The lock is held from this entry until the wait releases it, so once settle() sees the
          // new count, an advance() cannot slip in before the loop is parked.
          deadlines_.push_back(deadline - start_);
          changed_.notify_all();
          // Gives true once the clock has reached the deadline and false when a stop comes first.
          return wakes_.wait(hold, stop, [&] { return clock_.steady_now() >= deadline; });
        }};
  }

  // The parked loop tests the clock under mutex_, so the clock must move under it too. Otherwise
  // the change could fall between that test and the sleep, and the notification would be lost.
  void advance(std::chrono::nanoseconds by) {
    {
      std::lock_guard hold(mutex_);
      clock_.advance(by);
    }
    wakes_.notify_all();
  }

  // Waits, generously, until the loop has made `waits` waits and `events` announcements.
  void settle(std::size_t waits, int events) {
    // Both counts must match at the same moment. They only grow, so an extra wait or event never
    // matches and the check fails after 30 seconds.
    std::unique_lock hold(mutex_);
    EXPECT_TRUE(changed_.wait_for(
        hold, 30s, [&] { return deadlines_.size() == waits && announced_ == events; }))
        << deadlines_.size() << " waits, " << announced_ << " events";
  }

  base::ManualClockForTest clock_{base::Timestamp(std::chrono::hours(24 * 365 * 56))};
  // Initialised from clock_, so it must stay declared after it.
  const std::chrono::steady_clock::time_point start_ = clock_.steady_now();
  // The `_any` variant is needed because the plain condition variable has no wait that takes a
  // stop token.
  std::condition_variable_any wakes_;
  std::vector<std::chrono::steady_clock::duration> deadlines_;  // from the start; under mutex_
};

TEST_F(Schedule, EventsAtThreeSecondsAndEverySixHoursUntilClosing) {
  store_auto_check(false);  // the gate skips every check; the event is sent all the same
  auto shared = std::make_shared<UpdateEnvironment>(environment_);
  std::jthread loop = schedule_checks(shared, manager_, timing());
  settle(1, 0);
  // One millisecond short of the three-second deadline, so the loop must still be in its first
  // wait; the next millisecond brings the event and the second wait.
  advance(2999ms);
  settle(1, 0);
  advance(1ms);
  settle(2, 1);
  advance(kCheckPeriod - 1s);
  settle(2, 1);
  advance(1s);
  settle(3, 2);
  {
    std::lock_guard hold(mutex_);
    EXPECT_EQ(deadlines_, (std::vector<std::chrono::steady_clock::duration>{
                              3s, 3s + kCheckPeriod, 3s + 2 * kCheckPeriod}));
  }
  // Set before the clock moves, so the loop already sees closing when it wakes for its third
  // round. The other order could let a third event out.
  lifecycle_ = 2;  // closing
  advance(kCheckPeriod);
  // A thread's join() has no time limit, so it runs on a helper thread and the test waits on the
  // future instead.
  auto ended = std::async(std::launch::async, [&] { loop.join(); });
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
  if (loop.joinable()) {
    loop.request_stop();
  }
  ended.wait();
  // Same counts as before closing: the last wake brought neither an event nor another wait.
  settle(3, 2);
  EXPECT_EQ(manager_.status_copy().phase, "idle");
}

TEST_F(Schedule, ClosingBeforeTheFirstCheckSendsNothing) {
  auto shared = std::make_shared<UpdateEnvironment>(environment_);
  std::jthread loop = schedule_checks(shared, manager_, timing());
  settle(1, 0);
  // Set while the loop is parked in its first wait, so on waking at three seconds it must leave
  // without the event it would otherwise send.
  lifecycle_ = 2;
  advance(3s);
  auto ended = std::async(std::launch::async, [&] { loop.join(); });
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
  if (loop.joinable()) {
    loop.request_stop();
  }
  ended.wait();
  settle(1, 0);
}

TEST_F(Schedule, AStopEndsTheLoopAtOnce) {
  // No timing is passed, so the loop runs on its defaults, not on the manual clock. The stop has
  // to break the first wait and must not be taken for a reached deadline, hence no announcement.
  auto loop = schedule_checks(std::make_shared<UpdateEnvironment>(environment_), manager_);
  const auto asked = std::chrono::steady_clock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  std::lock_guard hold(mutex_);
  EXPECT_EQ(announced_, 0);
}

// The first status read of the process takes the receipt, confirming a finished install.
class FirstRead : public Preferences {
 protected:
  // Sets up a finished install: a receipt at `restarting` whose backup is the staging folder, and
  // in that folder a marker naming this bundle and the same target. The root is written with links
  // resolved, as macOS temp folders are commonly reached through one.
  FirstRead() {
    bundle_.sign_all();
    test::put_file(
        staging_ / "backup.json",
        R"({"root":")" + fs::canonical(bundle_.bundle()).string() + R"(","target":"0.7.54"})");
    test::put_file(update_receipt::path(data()),
                   R"({"schema":2,"target":"0.7.54","stage":"restarting","backup":")" +
                       staging_.string() + R"("})");
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed read
  // gives nullopt and still fails the test.
  std::optional<std::string> last_install() {
    auto status = app_update_status(environment_, manager_);
    EXPECT_TRUE(status.ok());
    return status.ok() ? status->last_install : std::nullopt;
  }

  // Must come before the two members below, whose initialisers use its path.
  test::TempDir apps_;
  test::SignedBundle bundle_{apps_.path()};
  fs::path staging_ = apps_.path() / ".quorvine-update-Zz9Yy8";
};

TEST_F(FirstRead, ConfirmsTheReceiptOnceTheSlotIsFree) {
  {
    // While another operation holds the slot, the read still succeeds but leaves the receipt and
    // the backup alone, so a later read can confirm them.
    auto held = manager_.begin();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(last_install(), std::nullopt);
    EXPECT_TRUE(fs::exists(staging_));
  }
  EXPECT_EQ(last_install(), "已确认启动 v0.7.54；辅助服务状态单独显示。");
  EXPECT_FALSE(fs::exists(staging_));
  // Later reads never read the receipt again.
  test::put_file(update_receipt::path(data()), "broken");
  EXPECT_EQ(last_install(), "已确认启动 v0.7.54；辅助服务状态单独显示。");
}

TEST_F(FirstRead, ABrokenReceiptIsShownAndTheReadSucceeds) {
  // 5000 bytes is over the 4096 a receipt may have. The error becomes the last_install text while
  // the status read itself stays ok.
  test::put_file(update_receipt::path(data()), std::string(5000, ' '));
  EXPECT_EQ(last_install(), "应用更新失败: 更新记录格式异常，请保留记录并查看诊断");
  EXPECT_TRUE(fs::exists(staging_));
}

TEST(OperationRepair, AnOperationThatEndsWithoutItsOutcomeIsMarkedFailed) {
  struct Case {
    const char* phase;
    const char* stage;
    bool package;
    const char* phase_after;
    bool retry_after;
    std::optional<std::string> error_after;
  };
  // Checking, downloading and installing count as unfinished and become failed. A retry is offered
  // only for an install still in preflight that holds its package; at restarting the message says
  // the app was already replaced. Ready and failed are outcomes, so they stay as they are.
  const Case cases[] = {
      {"checking", "", false, "failed", false, "操作已中断，请核对状态后重试"},
      {"downloading", "download", true, "failed", false, "操作已中断，请核对状态后重试"},
      {"installing", "preflight", true, "failed", true, "操作已中断，请核对状态后重试"},
      {"installing", "preflight", false, "failed", false, "操作已中断，请核对状态后重试"},
      {"installing", "restarting", true, "failed", false,
       "应用已替换，请重新打开 Quorvine 核对版本"},
      {"ready", "verified", true, "ready", false, std::nullopt},
      {"failed", "download", false, "failed", false, "下载失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + "/" + c.stage);
    AppUpdateManager manager;
    {
      // The repair runs when this operation is destroyed at the end of the scope, so the status
      // may be read only after it.
      auto operation = manager.begin();
      ASSERT_TRUE(operation.ok());
      manager.with_session([&](Session& session) {
        session.status.phase = c.phase;
        session.status.stage = c.stage;
        // The failed row starts with its own error, to show that the repair does not overwrite it.
        session.status.error = std::string(c.phase) == "failed"
                                   ? std::optional<std::string>("下载失败")
                                   : std::nullopt;
        if (c.package) {
          session.package.emplace(Candidate{}, KeptPackage::in_memory("bytes"));
        }
      });
    }
    const AppUpdateStatus status = manager.status_copy();
    EXPECT_EQ(status.phase, c.phase_after);
    EXPECT_EQ(status.retry_install, c.retry_after);
    EXPECT_EQ(status.error, c.error_after);
    EXPECT_TRUE(manager.begin().ok());
  }
}

TEST(OperationRepair, ATaskThatFailsAbnormallyFreesTheSlot) {
  AppUpdateManager manager;
  auto operation = manager.begin();
  ASSERT_TRUE(operation.ok());
  manager.with_session([](Session& session) { session.status.phase = "checking"; });
  // The task now owns the operation, so the slot comes free when the task's work is destroyed,
  // although `operation` is still in scope here.
  auto ended = base::worker_pool().submit([held = std::move(*operation)]() -> int {
    throw std::runtime_error("the check broke down");
  });
  EXPECT_EQ(ended.wait_for(30s), base::WaitStatus::Abandoned);
  // The failed task's work, and the operation it held, go just after the failure is reported.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Leaving `checking` is the sign that the repair has run; if it never does, the loop gives up
  // after 30 seconds and the checks below fail.
  while (manager.status_copy().phase == "checking" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const AppUpdateStatus status = manager.status_copy();
  EXPECT_EQ(status.phase, "failed");
  EXPECT_EQ(status.error, "操作已中断，请核对状态后重试");
  EXPECT_TRUE(manager.begin().ok());
}

}  // namespace
}  // namespace quorvine::app_update
