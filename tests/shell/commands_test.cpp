/*
 * Checks how a CommandTable turns a command name and a JSON text into a reply, using handlers that
 * the tests wire themselves. A dispatch looks up the name, then checks the arguments, and only
 * then runs the handler, whose outcome becomes the reply. The threading tests hold handlers at a
 * known point with a condition variable or a promise, send other commands meanwhile, and then let
 * the held ones go. That release has to come before the dispatching threads are joined, and the
 * join before the results they wrote are read.
 */
#include "shell/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "store/app_log.hpp"
#include "store/config.hpp"
#include "support/hostile_yaml.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::shell {
namespace {

// A command table whose main thread is a thread of the test.
class CommandTableTest : public ::testing::Test {
 protected:
  // main_thread_ is declared last, so the loop, the lifecycle and the table all exist when the
  // thread starts. The destructor must quit the loop before the join, which would otherwise not
  // return.
  CommandTableTest() : main_thread_([this] { main_.run(); }) {}
  ~CommandTableTest() override {
    main_.quit();
    main_thread_.join();
  }

  MainLoop main_;
  lifecycle::Lifecycle lifecycle_;
  CommandTable table_{main_, lifecycle_};
  std::thread main_thread_;
};

TEST_F(CommandTableTest, TableHoldsTheHundredAndFourNamesOnce) {
  std::set<std::string_view> names;
  for (const CommandEntry& entry : command_entries()) {
    // insert() reports false for a name already in the set, so a duplicate is printed by name.
    // Adding or removing a command means changing the count below, and the first and last entries
    // are pinned as well.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  }
  EXPECT_EQ(names.size(), 104U);
  EXPECT_EQ(command_entries().front().name, "app_info");
  EXPECT_EQ(command_entries().back().name, "reset_service_upgrade_marker");
}

TEST_F(CommandTableTest, UnknownAndCaseVariantNamesAreNotFound) {
  // Lookup goes by exact spelling: app_info exists, but a change of case alone makes it unknown.
  // The empty name gets the same answer.
  for (const char* name : {"no_such_command", "App_Info", "APP_INFO", ""}) {
    const Reply reply = table_.dispatch(name, "{}");
    EXPECT_EQ(reply.kind, Reply::Kind::NotFound) << name;
  }
}

TEST_F(CommandTableTest, ArgumentsAreCheckedBeforeTheHandlerRuns) {
  std::atomic<int> calls{0};
  std::vector<std::string> seen;
  std::mutex mutex;
  // One recorder serves all four commands and keeps the arguments in the form the handler received
  // them, so the end of the test can compare what was passed on with what was sent.
  auto record = [&](const base::json::Value& args) -> Outcome {
    ++calls;
    const std::lock_guard lock(mutex);
    seen.push_back(base::json::write_compact(args));
    return std::string("null");
  };
  for (const char* name : {"activate_profile", "delete_profile", "subscription_task_status",
                           "create_subscription_profile"}) {
    table_.wire(name, record);
  }
  const std::string profile = R"("profileId":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f")";

  struct Case {
    const char* name;
    std::string args;
    Reply::Kind kind;
    std::string mentions;  // in the refusal
  };
  const std::vector<Case> cases = {
      {"activate_profile", "{" + profile + "}", Reply::Kind::Ok, ""},
      {"activate_profile", "{" + profile + R"(,"revisionId":null})", Reply::Kind::Ok, ""},
      {"activate_profile", "{" + profile + R"(,"revisionId":7})", Reply::Kind::BadArguments,
       "revisionId"},
      {"delete_profile", "{" + profile + "}", Reply::Kind::BadArguments, "confirmed"},
      {"delete_profile", "{" + profile + R"(,"confirmed":"yes"})", Reply::Kind::BadArguments,
       "confirmed"},
      {"subscription_task_status", R"({"taskId":"not-a-uuid"})", Reply::Kind::BadArguments,
       "taskId"},
      {"create_subscription_profile", R"({"displayName":"a","url":"https://x/","userAgent":""})",
       Reply::Kind::Ok, ""},
      {"create_subscription_profile",
       R"({"displayName":"a","url":"https://x/","userAgent":"","taskId":"x"})",
       Reply::Kind::BadArguments, "taskId"},
      // The OpenAI switch under either spelling reaches the owner under the page's.
      {"create_subscription_profile",
       R"({"displayName":"a","url":"https://x/","userAgent":"","generateOpenAi":true})",
       Reply::Kind::Ok, ""},
      {"create_subscription_profile",
       R"({"displayName":"a","url":"https://x/","userAgent":"","generateOpenAi":"yes"})",
       Reply::Kind::BadArguments, "expected a boolean"},
      {"create_subscription_profile",
       R"({"displayName":"a","url":"https://x/","userAgent":"","generateOpenai":false,)"
       R"("generateOpenAi":true})",
       Reply::Kind::BadArguments, "generateOpenAi"},
      {"activate_profile", "[1]", Reply::Kind::BadArguments, "JSON object"},
  };
  int expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const Reply reply = table_.dispatch(c.name, c.args);
    EXPECT_EQ(reply.kind, c.kind) << reply.body;
    if (c.kind == Reply::Kind::Ok) {
      ++expected_calls;
    } else {
      EXPECT_NE(reply.body.find(c.mentions), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find(c.name), std::string::npos) << reply.body;
    }
    // Compared after each case, so a refusal that still ran the handler shows up at the case that
    // caused it.
    EXPECT_EQ(calls.load(), expected_calls);
  }
  // A missing optional and a null one reach the owner alike: absent.
  ASSERT_GE(seen.size(), 4U);
  // Four cases are accepted, so `seen` has four entries in table order: 0 and 1 are the
  // activations without and with a null revisionId, and 3 is the profile sent with generateOpenAi,
  // which arrives as generateOpenai.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1].find("revisionId"), std::string::npos);
  EXPECT_NE(seen[3].find(R"("generateOpenai":true)"), std::string::npos) << seen[3];
  EXPECT_EQ(seen[3].find("generateOpenAi"), std::string::npos) << seen[3];
}

TEST_F(CommandTableTest, FailingSyncCommandRepliesBeforeTheNextCallWithItsLogLine) {
  test::TempDir dir;
  app_log::ScopedJournalForTest journal((dir.path() / "app-log-v1.json").string(), 3,
                                        base::Clock::system());
  std::vector<std::string> order;
  table_.wire("app_locale", [&](const base::json::Value&) -> Outcome {
    order.push_back("failing");
    return failure(AppError::invalid_input("坏的输入"));
  });
  table_.wire("app_info", [&](const base::json::Value&) -> Outcome {
    order.push_back("next");
    return std::string("{}");
  });
  std::vector<Reply> replies;
  std::jthread first([&] { replies.push_back(table_.dispatch("app_locale", "")); });
  // The first dispatch has returned before the second begins, so the positions in `order` and
  // `replies` are fixed and neither vector needs a lock.
  first.join();
  replies.push_back(table_.dispatch("app_info", ""));
  ASSERT_EQ(order, (std::vector<std::string>{"failing", "next"}));
  EXPECT_EQ(replies[0].kind, Reply::Kind::Failed);
  EXPECT_NE(replies[0].body.find("\"code\":\"INVALID_INPUT\""), std::string::npos);
  bool logged = false;
  for (const auto& entry : journal.entries()) {
    // The whole message has to match. It carries the error code but not the text that the handler
    // gave.
    logged = logged || entry.message == "操作失败：INVALID_INPUT（input）";
  }
  EXPECT_TRUE(logged);
}

// An inspection of several MB is taken in turn on the main thread, but parses off it: sync
// commands sent meanwhile are answered at once, and the page gets the same reply and errors.
TEST_F(CommandTableTest, AnInspectionOfSeveralMbLeavesTheMainThreadAnswering) {
  std::mutex mutex;
  std::condition_variable changed;
  bool parsed = false;
  bool released = false;
  table_.wire("inspect_mihomo_yaml", [&](const base::json::Value& args) -> Outcome {
    // The parse runs before the lock is taken, so `parsed` turns true only once that work is done.
    // `released` stays true after the first inspection, so the later dispatch of this command does
    // not wait.
    auto summary = config::inspect_mihomo_yaml({args.at("source").get<std::string>()});
    std::unique_lock lock(mutex);
    parsed = true;
    changed.notify_all();
    // Held here, so that the test sees the inspection still running, whatever the machine's speed.
    changed.wait(lock, [&] { return released; });
    return reply(std::move(summary));
  });
  table_.wire("app_info", [](const base::json::Value&) -> Outcome { return std::string("{}"); });

  base::json::Value args = base::json::Value::object();
  args["source"] = test::wide_root_mapping();
  Reply inspected;
  std::jthread inspection(
      [&] { inspected = table_.dispatch("inspect_mihomo_yaml", base::json::write_compact(args)); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return parsed; }));
  }
  // launch::async gives the call a thread of its own; a deferred call would never report ready in
  // the timed wait below.
  auto info = std::async(std::launch::async, [&] { return table_.dispatch("app_info", ""); });
  // Measured while the inspection is still held. After the release app_info could finish even if
  // it had been queued behind it.
  const bool prompt = info.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(prompt) << "app_info waited for the inspection";
  EXPECT_EQ(info.get().body, "{}");
  inspection.join();
  EXPECT_EQ(inspected.kind, Reply::Kind::Ok);
  EXPECT_NE(inspected.body.find("\"format\":\"clash-meta/mihomo-yaml\""), std::string::npos);

  // What the page sees is unchanged: the argument check and the owner's error.
  EXPECT_EQ(table_.dispatch("inspect_mihomo_yaml", "{}").kind, Reply::Kind::BadArguments);
  // The source is a string, so it passes the argument check, and config::inspect_mihomo_yaml then
  // refuses the YAML sequence in it. Hence Failed here, but BadArguments for the missing source
  // above.
  const Reply failed = table_.dispatch("inspect_mihomo_yaml", R"({"source":"[1]"})");
  EXPECT_EQ(failed.kind, Reply::Kind::Failed);
  EXPECT_NE(failed.body.find("CONFIG_ERROR"), std::string::npos);
}

TEST_F(CommandTableTest, CommandsWithoutAnOwnerAnswerTheNotAvailableError) {
  // Nothing is wired in this test, so a known name finds no handler. The reply is Failed, not the
  // NotFound of an unknown name, and unwired() counts the entire table.
  const Reply reply = table_.dispatch("get_proxies", "{}");
  EXPECT_EQ(reply.kind, Reply::Kind::Failed);
  EXPECT_NE(reply.body.find(std::string(kNotAvailableText)), std::string::npos);
  EXPECT_EQ(table_.unwired().size(), command_entries().size());
}

TEST_F(CommandTableTest, OnlySyncCommandsAreStillTakenOnceTheLifecycleIsClosing) {
  struct Case {
    const char* name;
    bool answered_while_closing;
  };
  const Case cases[] = {
      {"list_profiles", false},  // guarded read
      {"get_proxies", false},    // async: queued behind the exit, it starts nothing
      {"app_info", true},        // sync, on the main thread
  };
  std::atomic<int> calls{0};
  for (const Case& c : cases) {
    table_.wire(c.name, [&](const base::json::Value&) -> Outcome {
      ++calls;
      return std::string("[]");
    });
    // This first round, with the lifecycle still open, proves that each handler answers, so the
    // refusals further down come from the closing.
    EXPECT_EQ(table_.dispatch(c.name, "").body, "[]") << c.name;
  }
  lifecycle_.begin_closing();
  calls = 0;
  int expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = table_.dispatch(c.name, "");
    if (c.answered_while_closing) {
      ++expected_calls;
      EXPECT_EQ(reply.body, "[]");
    } else {
      EXPECT_EQ(reply.kind, Reply::Kind::Failed);
      EXPECT_NE(reply.body.find("STATE_CONFLICT"), std::string::npos) << reply.body;
    }
  }
  // Of the three dispatches only app_info may reach its handler, so the count is 1: the other two
  // are turned away before their handlers run.
  EXPECT_EQ(calls.load(), expected_calls);
}

TEST_F(CommandTableTest, AsyncCommandsWaitingOnTheNetworkNeverHoldUpAShortOne) {
  // Four times as many waiting commands as the worker pool has threads, each waiting the way a
  // download does.
  base::Promise<base::Unit> release;
  const base::Future<base::Unit> released = release.future();
  std::atomic<int> waiting{0};
  table_.wire("refresh_profile", [&](const base::json::Value&) -> Outcome {
    ++waiting;
    (void)released.wait();
    return std::string("{}");
  });
  table_.wire("stop_mihomo", [](const base::json::Value&) -> Outcome { return std::string("1"); });
  // hardware_concurrency() may return 0 when the number is unknown; the floor of 2 still gives 8
  // waiting commands then. With 8 hardware threads there are 32.
  const unsigned slow_count = 4 * std::max(2U, std::thread::hardware_concurrency());
  std::vector<std::jthread> slow;
  for (unsigned i = 0; i < slow_count; ++i) {
    slow.emplace_back([&] {
      (void)table_.dispatch("refresh_profile",
                            R"({"profileId":"6f1d7b0e-8a51-4c1e-9a55-3b2f6d9e4c10"})");
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting.load() < static_cast<int>(slow_count) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(waiting.load(), static_cast<int>(slow_count)) << "every slow command got a thread";

  base::Promise<Reply> answer;
  base::Future<Reply> answered = answer.future();
  // The short command gets its own thread so that the wait below can time out. Called directly, a
  // held-up dispatch would block the test before it could release the slow ones.
  std::jthread stopper([&] { answer.set_value(table_.dispatch("stop_mihomo", "")); });
  // Answered while every slow command still waits.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(30)), base::WaitStatus::Ready);
  // The release has to precede slow.clear(), which joins the threads: each of them sits in a
  // dispatch that returns only once this value is set.
  release.set_value(base::Unit{});
  slow.clear();
  stopper.join();
  EXPECT_EQ(answered.take()->body, "1");
}

TEST_F(CommandTableTest, HungGuardedReadsLeaveAsyncCommandsAnswered) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  table_.wire("list_profiles", [&](const base::json::Value&) -> Outcome {
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    return std::string("[]");
  });
  table_.wire("get_proxies", [](const base::json::Value&) -> Outcome { return std::string("{}"); });
  std::vector<std::jthread> readers;
  std::atomic<int> refused{0};
  for (int i = 0; i < 50; ++i) {
    readers.emplace_back([&] {
      // The handler itself only ever returns a list, so a Failed reply here means that the read
      // was refused without running.
      if (table_.dispatch("list_profiles", "").kind == Reply::Kind::Failed) {
        ++refused;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  const Reply answered = table_.dispatch("get_proxies", "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answered.body, "{}");
  EXPECT_LT(took, std::chrono::seconds(1));  // far below the slot wait the readers sit in
  // Four reads hold the slots; the other 46 are refused once the slot wait has passed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The four reads that hold the slots cannot return before `released` is set, so no slot comes
  // free and the count settles at 50 - 4 = 46.
  while (refused.load() < 46 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(refused.load(), 46);
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  // The held reads can return from here on. Clearing the vector joins all the readers, and done
  // any earlier it would wait forever.
  released_cv.notify_all();
  readers.clear();
}

}  // namespace
}  // namespace quorvine::shell
