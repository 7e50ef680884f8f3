/*
 * Tests the life of subscription tasks, from their registration to the texts a user sees. A
 * TaskManager starts tasks, refuses duplicates and overflow, and on closing cancels those that can
 * still be cancelled. Each Task moves through phases, numbers its updates and sends them to a
 * listener until finish() makes it final; cancellation works up to the start of the commit. The
 * remaining tests check how an error's kind, its text and the phase it struck in become a
 * category, a message, a report and a log line.
 */
#include "guard/subscription_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/threads.hpp"
#include "store/record.hpp"

namespace quorvine::subscription_task {
namespace {

using namespace std::chrono_literals;

// Fixed start for the manual clock. The tests depend only on the time that passes after it.
const base::Timestamp kStart = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6};

// Collects the snapshots a task sends. The listener captures this object's address, so it must be
// declared before the task and must not move. The lock covers appending; the tests read `seen`
// directly, on the thread that makes the updates.
struct Events {
  std::mutex mutex;
  std::vector<Snapshot> seen;
  Task::Listener listener() {
    return [this](const Snapshot& snapshot) {
      const std::lock_guard lock(mutex);
      seen.push_back(snapshot);
    };
  }
};

TEST(SubscriptionTasks, RegistryRefusesTakenIdsRunningTwinsAndAThirtyThirdLiveTask) {
  TaskManager tasks;
  const base::Uuid id = base::Uuid::v4();
  ASSERT_TRUE(tasks.start(id, "import", std::nullopt).ok());
  // The operation and the profile both differ from the first task, so the id alone causes this
  // refusal.
  EXPECT_EQ(tasks.start(id, "refresh", base::Uuid::v4()).error().text(), kTaskIdTaken);
  // Two imports without a profile are the same work.
  EXPECT_EQ(tasks.start(std::nullopt, "import", std::nullopt).error().text(), kAlreadyRunning);

  const base::Uuid profile = base::Uuid::v4();
  auto refresh = tasks.start(std::nullopt, "refresh", profile).value();
  EXPECT_EQ(tasks.start(std::nullopt, "refresh", profile).error().text(), kAlreadyRunning);
  EXPECT_TRUE(tasks.start(std::nullopt, "import", profile).ok());  // another operation may run
  // Only live tasks count as twins: once this one is final, the same operation and profile may
  // start again although the finished task may still be registered.
  refresh->finish(std::nullopt);
  EXPECT_TRUE(tasks.start(std::nullopt, "refresh", profile).ok());  // the first one is final
}

TEST(SubscriptionTasks, FullRegistryEvictsTheEarliestFinishedTaskOrRefuses) {
  TaskManager tasks;
  std::vector<std::shared_ptr<Task>> started;
  // A fresh profile for each task keeps the twin rule out of the way, so that the limit is what
  // refuses the next start.
  for (std::size_t i = 0; i < kMaxTasks; ++i) {
    started.push_back(tasks.start(std::nullopt, "quota", base::Uuid::v4()).value());
  }
  EXPECT_EQ(tasks.start(std::nullopt, "quota", base::Uuid::v4()).error().text(), kTooManyTasks);

  // Finished in the reverse of their creation order, to tell the two orders apart. Task 3 ends
  // last but was created first, and it is the one that makes room; task 5 stays.
  started[5]->finish(std::nullopt);
  started[3]->finish(AppError::subscription("HTTP 404"));
  auto next = tasks.start(std::nullopt, "quota", base::Uuid::v4());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(tasks.get(started[3]->id()), nullptr);  // created earlier than task 5
  EXPECT_NE(tasks.get(started[5]->id()), nullptr);
  EXPECT_NE(tasks.get(next.value()->id()), nullptr);
}

TEST(SubscriptionTasks, ClosingCancelsWhatItCanRefusesNewTasksAndSettlesWhenAllHaveEnded) {
  TaskManager tasks;
  auto downloading = tasks.start(std::nullopt, "refresh", base::Uuid::v4()).value();
  downloading->phase(Phase::Downloading);
  auto committing = tasks.start(std::nullopt, "refresh", base::Uuid::v4()).value();
  // From here on the task can no longer be cancelled, which is why close() has to leave it
  // running.
  ASSERT_TRUE(committing->begin_commit().ok());
  auto done = tasks.start(std::nullopt, "quota", base::Uuid::v4()).value();
  done->finish(std::nullopt);

  // The error given here is kept and returned to whoever tries to start a task later, with its
  // kind and text.
  tasks.close(AppError::conflict("ending"));
  EXPECT_TRUE(downloading->cancellation().stop_requested());
  EXPECT_FALSE(committing->cancelled());  // past the point of no return: it finishes its commit
  auto refused = tasks.start(std::nullopt, "import", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Conflict);
  EXPECT_EQ(refused.error().text(), "ending");

  // Two tasks are still live: the cancelled download and the commit. A stop request does not
  // settle a task; it has to finish.
  EXPECT_FALSE(tasks.wait_settled(20ms));
  // Finishing with the cancellation message leads to Cancelled, not Failed. One live task remains,
  // so the next wait must time out as well.
  downloading->finish(AppError::subscription(std::string(kCancelledMessage)));
  EXPECT_EQ(downloading->snapshot().phase, Phase::Cancelled);
  EXPECT_FALSE(tasks.wait_settled(20ms));
  // Ends the last live task while the main thread is already waiting. The 30 s below are only an
  // upper bound; the wait should end soon after these 20 ms.
  std::jthread finishing([&] {
    std::this_thread::sleep_for(20ms);
    committing->finish(std::nullopt);
  });
  EXPECT_TRUE(tasks.wait_settled(30s));
  EXPECT_EQ(committing->snapshot().phase, Phase::Completed);
}

TEST(SubscriptionTasks, EveryUpdateRaisesSequenceByOneAndSendsItsSnapshot) {
  Events events;
  Task task(base::Uuid::v4(), "refresh", base::Uuid::v4(), events.listener());
  task.path("direct");
  task.request();
  task.response(200);
  task.phase(Phase::Downloading);
  task.bytes(70'000);
  task.request();  // a second attempt starts afresh
  // Path, two requests, response, phase and bytes make six updates, numbered 1 to 6.
  ASSERT_EQ(events.seen.size(), 6U);
  for (std::size_t i = 0; i < events.seen.size(); ++i) {
    EXPECT_EQ(events.seen[i].sequence, i + 1);
  }
  // The second request goes back to Connecting and clears the status 200 and the 70000 bytes of
  // the first attempt. The path is kept, as it belongs to the task and not to an attempt.
  const Snapshot& last = events.seen.back();
  EXPECT_EQ(last.phase, Phase::Connecting);
  EXPECT_EQ(last.message, "正在连接订阅服务");
  EXPECT_EQ(last.attempt, 2);
  EXPECT_EQ(last.http_status, std::nullopt);
  EXPECT_EQ(last.bytes, 0U);
  EXPECT_EQ(last.path, "direct");

  task.finish(std::nullopt);
  // finish() itself sent the seventh snapshot. The three calls that follow must neither raise the
  // number nor reach the listener.
  const std::uint64_t final_sequence = task.snapshot().sequence;
  task.phase(Phase::Checking);  // a final task never changes
  task.bytes(1);
  task.finish(AppError::subscription("HTTP 500"));
  EXPECT_EQ(task.snapshot().sequence, final_sequence);
  EXPECT_EQ(task.snapshot().phase, Phase::Completed);
  EXPECT_EQ(events.seen.size(), 7U);
}

TEST(SubscriptionTasks, ElapsedTimeGrowsWhileLiveAndFreezesAtFinish) {
  base::ManualClockForTest clock(kStart);
  // The clock is advanced after the task was built, so the task must read this very object, which
  // therefore has to outlive it.
  Task task(base::Uuid::v4(), "import", std::nullopt, {}, clock);
  clock.advance(1500ms);
  const Snapshot live = task.snapshot();
  EXPECT_EQ(live.elapsed_ms, 1500U);
  EXPECT_EQ(live.sequence, 0U);  // a poll changes nothing
  task.finish(std::nullopt);
  clock.advance(10s);
  // The 10 s after the finish are left out: the elapsed time stays at 1500 ms.
  EXPECT_EQ(task.snapshot().elapsed_ms, 1500U);
}

TEST(SubscriptionTasks, CancelIsOnceWhileLiveAndNeverAfterTheCommitBegins) {
  TaskManager tasks;
  auto downloading = tasks.start(std::nullopt, "import", std::nullopt).value();
  downloading->phase(Phase::Downloading);
  const TaskIdArgs args{downloading->id()};
  EXPECT_TRUE(cancel_subscription_task(tasks, args));
  const Snapshot cancelling = subscription_task_status(tasks, args).value();
  EXPECT_EQ(cancelling.message, "正在取消订阅任务");
  EXPECT_FALSE(cancelling.can_cancel);
  // Cancelling changes the message and can_cancel at once, but the phase stays where the work is
  // until finish() is called.
  EXPECT_EQ(cancelling.phase, Phase::Downloading);
  EXPECT_TRUE(downloading->cancellation().stop_requested());
  // False means that this call changed nothing; the task was already being cancelled.
  EXPECT_FALSE(cancel_subscription_task(tasks, args));
  EXPECT_EQ(downloading->check().error().text(), "订阅任务已取消");
  // begin_commit() checks for cancellation too, so a cancel that arrives after the last check()
  // still keeps the commit from starting.
  EXPECT_EQ(downloading->begin_commit().error().text(), "订阅任务已取消");

  auto committing = tasks.start(std::nullopt, "refresh", base::Uuid::v4()).value();
  ASSERT_TRUE(committing->begin_commit().ok());
  EXPECT_EQ(committing->snapshot().phase, Phase::Committing);
  // The reverse order: the commit began first, so the cancel is refused and the task may still end
  // as Completed.
  EXPECT_FALSE(cancel_subscription_task(tasks, TaskIdArgs{committing->id()}));
  committing->finish(std::nullopt);
  EXPECT_EQ(committing->snapshot().phase, Phase::Completed);

  const TaskIdArgs unknown{base::Uuid::v4()};
  EXPECT_FALSE(cancel_subscription_task(tasks, unknown));
  EXPECT_EQ(subscription_task_status(tasks, unknown), std::nullopt);
  // A malformed id is turned away while the arguments are parsed, so the task functions see
  // well-formed ids that are at worst unknown.
  EXPECT_FALSE(record::parse<TaskIdArgs>(R"({"taskId":"not-a-uuid"})").ok());
}

TEST(SubscriptionTasks, WaitReturnsTheValueOrGivesUpAtOnceOnCancellation) {
  Task task(base::Uuid::v4(), "import", std::nullopt);
  base::Promise<int> ready;
  auto ready_future = ready.future();
  ready.set_value(7);
  // The value was set before the wait, so it comes back without using up the 1 s.
  const auto got = task.wait(ready_future, 1s);
  EXPECT_EQ(got.outcome, WaitOutcome::Ready);
  EXPECT_EQ(got.value, 7);

  base::Promise<int> never;
  auto never_future = never.future();
  EXPECT_EQ(task.wait(never_future, 10ms).outcome, WaitOutcome::TimedOut);
  // Cancels from outside while the main thread is in the 60 s wait, which must end early with
  // Cancelled. The future never gets a value, so nothing else could end it before the timeout.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    task.cancel();
  });
  EXPECT_EQ(task.wait(never_future, 60s).outcome, WaitOutcome::Cancelled);

  // Cancellation wins a tie with a value that is already there.
  EXPECT_EQ(task.wait(ready_future, 1s).outcome, WaitOutcome::Cancelled);
}

// One row for finish(): the first four fields set up the task and its error, the last three are
// expected in the snapshot. No error means success, and then `kind` is empty too.
struct Outcome {
  const char* name;
  Phase phase_before;
  bool cancel;
  std::optional<AppError> error;
  Phase phase;
  std::string message;
  std::optional<std::string> kind;
};

TEST(SubscriptionTasks, FinishChoosesPhaseMessageAndCategory) {
  // The phase decides the wording as well as the error: the same runtime error reads as an
  // unfinished check in Validating and as an unfinished commit in Committing. Success wins over a
  // cancel request, so a task that got through ends as Completed. Texts attached to an error, such
  // as a description or details, are worked into the message, with credentials masked.
  const std::vector<Outcome> cases = {
      {"denied while connecting", Phase::Connecting, false, AppError::subscription("HTTP 403"),
       Phase::Failed,
       "订阅服务拒绝了请求。请核对服务商要求的客户端标识（User-Agent）或重新复制订阅链接。"
       "其他客户端可用时，可填写相同的客户端标识后重试。",
       "denied"},
      {"cancelled while downloading", Phase::Downloading, true,
       AppError::subscription("订阅任务已取消"), Phase::Cancelled, "已取消订阅任务，原有配置未改变",
       "cancelled"},
      {"got through although cancelled", Phase::Downloading, true, std::nullopt, Phase::Completed,
       "订阅任务已完成", std::nullopt},
      {"kernel test failed", Phase::Validating, false, AppError::runtime("x"), Phase::Failed,
       "订阅已下载，但 Mihomo 校验未完成。请检查规则资源下载及本地核心；原有配置未改变。",
       "runtime"},
      {"kernel failed while committing", Phase::Committing, false, AppError::runtime("x"),
       Phase::Failed, "订阅提交未完成，请检查本地存储或核心状态后重试。", "runtime"},
      {"bad input", Phase::Preparing, false, AppError::invalid_input("x"), Phase::Failed,
       "请检查订阅地址与下载路径设置：远程订阅需使用 HTTPS，本地代理端口需有效。", "input"},
      {"storage, naming the file", Phase::Committing, false,
       AppError::io("数据目录中的 validation.json 无法读取：Is a directory (os error 21)"),
       Phase::Failed,
       "订阅提交未完成（数据目录中的 validation.json 无法读取：Is a directory (os error 21)），"
       "请检查本地存储或核心状态后重试。",
       "storage"},
      {"conflict", Phase::Waiting, false, AppError::conflict("x"), Phase::Failed,
       "配置状态正在变化，订阅未提交。请稍后重试；原有配置已保留。", "conflict"},
      {"configuration", Phase::Validating, false, AppError::config("x"), Phase::Failed,
       "订阅已下载，但配置校验未通过。请使用服务商的 Clash / Mihomo 格式；原有配置未改变。",
       "configuration"},
      // The profile's check told what to change: the task says it, masked as the page's texts.
      {"configuration, where to change it", Phase::Validating, false,
       AppError::config("x").with_description(
           "配置第 3 行未通过 Mihomo 校验：password: hunter2 is not a port"),
       Phase::Failed,
       "订阅已下载，但配置校验未通过：配置第 3 行未通过 Mihomo 校验：[凭据已隐藏] is not a "
       "port。原有配置未改变。",
       "configuration"},
      // A download that does not read as YAML: the title, where and why, then the advice.
      {"content, where it stops reading", Phase::Checking, false,
       AppError::subscription("订阅格式不是有效的 Clash / Mihomo YAML")
           .with_details("YAML 第 4 行解析失败：found a tab character that violates indentation"),
       Phase::Failed,
       "订阅内容不符合配置格式：YAML 第 4 行解析失败：found a tab character that violates "
       "indentation。请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。",
       "content"},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.name);
    Task task(base::Uuid::v4(), "refresh", base::Uuid::v4());
    // Set before the cancel and the finish, because finish() takes the failure phase from the
    // phase it finds.
    task.phase(c.phase_before);
    if (c.cancel) {
      ASSERT_TRUE(task.cancel());
    }
    task.finish(c.error);
    const Snapshot s = task.snapshot();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.error_kind, c.kind);
    EXPECT_FALSE(s.can_cancel);
    // Goes by the error, not by the final phase: the cancelled row has an error, so it also
    // records Downloading as its failure phase and an error code, while the row that got through
    // has neither.
    if (c.error) {
      EXPECT_EQ(s.failure_phase, c.phase_before);
      EXPECT_EQ(s.error_code, std::string(c.error->code()));
    } else {
      EXPECT_EQ(s.failure_phase, std::nullopt);
      EXPECT_EQ(s.error_code, std::nullopt);
    }
  }
}

TEST(SubscriptionTasks, SubscriptionMessagesFallIntoTheirCategories) {
  // These errors share one kind, so the text alone picks the category. Two of them end in 中断 but
  // belong to tls_handshake and interrupted: matching on that ending alone would mix them up.
  // Among the HTTP statuses, 404 stands for those without a category of their own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP 401", "denied"},
      {"HTTP 429", "rate_limited"},
      {"HTTP 503", "server"},
      {"HTTP 404", "http"},
      {"订阅任务已取消", "cancelled"},
      {"订阅已下载，规则资源未就绪", "validation_resources"},
      {"订阅正文读取超时", "timeout"},
      {"订阅域名解析失败", "dns"},
      {"订阅安全连接握手中断", "tls_handshake"},
      {"订阅安全连接校验失败", "tls"},
      {"订阅连接意外中断", "interrupted"},
      {"订阅服务器连接失败", "connection"},
      {"订阅内容超过 4 MiB 限制", "content"},
      {"订阅请求发送或读取失败", "transport"},
  };
  for (const auto& [message, category] : cases) {
    EXPECT_EQ(error_category(AppError::subscription(message)), category) << message;
  }
}

TEST(SubscriptionTasks, ErrorReportTellsPathAttemptsTimeAndAdvice) {
  base::ManualClockForTest clock(kStart);
  Task task(base::Uuid::v4(), "refresh", base::Uuid::v4(), {}, clock);
  task.path("local_proxy");
  task.request();
  task.response(503);
  task.request();
  task.response(429);
  task.retry_after(30);
  // The report counts whole seconds and cuts off the rest: 12900 ms reads as 12 秒, not 13.
  clock.advance(12'900ms);
  // Asked for while the task is still live. The opening advice follows from the error passed in,
  // while the path, the two requests and the 30 s to wait come from the task.
  const AppErrorDto dto = task.error_dto(AppError::subscription("HTTP 429"));
  const std::string expected =
      "订阅请求过于频繁。请稍等片刻再试，避免连续点击刷新。 路径：经指定本地代理；已请求 2 "
      "次，耗时 12 秒。 服务商建议等待 30 秒后再试。";
  EXPECT_EQ(dto.message, expected);
  EXPECT_EQ(dto.code, "SUBSCRIPTION_ERROR");
  EXPECT_EQ(dto.stage, "subscription");
  EXPECT_TRUE(dto.retryable);
  EXPECT_EQ(dto.user_message.title, "订阅任务未完成");
  EXPECT_EQ(dto.user_message.description, expected);
  EXPECT_EQ(dto.user_message.action, "subscriptions");
  // The details begin with the id and the phase, then repeat the message. The phase is still
  // Connecting, since response() does not move it.
  EXPECT_EQ(dto.user_message.details,
            "任务 " + task.id().to_string() + "；阶段 Some(Connecting)；" + expected);

  // Before any client was built, after a cancellation.
  Task early(base::Uuid::v4(), "import", std::nullopt);
  // No path and no request were ever reported, so the report must say that the path is undecided
  // and count 0 requests.
  ASSERT_TRUE(early.cancel());
  const AppErrorDto cancelled = early.error_dto(AppError::subscription("订阅任务已取消"));
  EXPECT_EQ(cancelled.message,
            "已取消订阅任务，原有配置未改变 路径：尚未确定下载路径；已请求 0 次，耗时 0 秒。");
  EXPECT_EQ(cancelled.user_message.title, "订阅任务已取消");
  // Unlike the rate limit above, a cancellation is not offered for a retry.
  EXPECT_FALSE(cancelled.retryable);
}

TEST(SubscriptionTasks, LogLineNamesEveryFieldWithOptionalsSpelledOut) {
  Snapshot s;
  s.id = base::Uuid::parse("6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f").value();
  s.operation = "refresh";
  s.phase = Phase::Failed;
  s.path = "quorvine";
  s.attempt = 2;
  s.http_status = 200;
  s.bytes = 4096;
  s.elapsed_ms = 1234;
  s.error_code = "SUBSCRIPTION_ERROR";
  s.failure_phase = Phase::Downloading;
  s.error_kind = "interrupted";
  // A filled optional is written as Some(...), with quotes inside for texts but not for numbers or
  // phases.
  EXPECT_EQ(log_line(s),
            "subscription task=6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f operation=refresh phase=Failed "
            "path=quorvine attempt=2 status=Some(200) bytes=4096 elapsed_ms=1234 "
            "code=Some(\"SUBSCRIPTION_ERROR\") failure_phase=Some(Downloading) "
            "cause=Some(\"interrupted\")");
  // Sets just the id and the operation, so the expected line also pins down the defaults:
  // Preparing, path pending, zero counts and None for each empty optional.
  Snapshot fresh;
  fresh.id = s.id;
  fresh.operation = "import";
  EXPECT_EQ(log_line(fresh),
            "subscription task=6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f operation=import "
            "phase=Preparing path=pending attempt=0 status=None bytes=0 elapsed_ms=0 code=None "
            "failure_phase=None cause=None");
}

}  // namespace
}  // namespace quorvine::subscription_task
