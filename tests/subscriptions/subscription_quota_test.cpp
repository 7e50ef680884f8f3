// The quota observer against a scripted loopback provider and a store in a temporary folder.
#include "subscriptions/subscription_quota.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::subscription_quota {
namespace {

using namespace std::chrono_literals;
using subscription_task::Phase;
using subscription_task::Task;
using test::ScriptedResponse;

// kUsage below spells out the same four values as numbers, and several tests compare a parsed
// header with it, so the two must be changed together.
constexpr std::string_view kUsageHeader = "upload=1; download=2; total=30; expire=4102444800";
const models::SubscriptionUsage kUsage{
    .upload_bytes = 1, .download_bytes = 2, .total_bytes = 30, .expires_at = 4102444800};

ScriptedResponse answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedResponse response;
  response.status = status;
  response.headers = std::move(headers);
  return response;
}

// The status can vary because the usage is carried by the header alone; the body stays empty.
ScriptedResponse with_usage(int status = 200) {
  return answer(status, {{"subscription-userinfo", std::string(kUsageHeader)}});
}

// Bad JSON is reported without ending the test. Comparing parsed values instead of raw text leaves
// spacing out of the comparison.
base::json::Value json(std::string_view text) {
  base::json::Value value;
  std::string error;
  EXPECT_TRUE(base::json::parse(text, value, error)) << error;
  return value;
}

// "METHOD user-agent" of every request the provider saw.
std::vector<std::string> seen(const test::ScriptedServer& server) {
  std::vector<std::string> requests;
  for (const auto& request : server.requests()) {
    const auto agent = request.headers.find("User-Agent");
    // A request without an agent becomes the method and a trailing space, so it stays in the list
    // and fails the comparison instead of vanishing from it.
    requests.push_back(request.method + " " +
                       (agent == request.headers.end() ? std::string() : agent->second));
  }
  return requests;
}

class QuotaTest : public ::testing::Test {
 protected:
  QuotaTest() : store_(*storage::AppStorage::from_root(dir_.path() / "data")) {}

  subscription_task::FetcherEnvironment fetcher_environment() {
    // The fixed false stands for a machine with no kernel running; the pass test below relies on
    // it when it expects the recorded path to be "direct".
    return {.kernel_running = [] { return false; },
            .open_store = [this]() -> Result<storage::AppStorage> { return store_; },
            .trusted_ca_file = {}};
  }

  std::shared_ptr<Task> task(Task::Listener listener = {}) {
    return std::make_shared<Task>(base::Uuid::v4(), std::string(kQuotaOperation), base::Uuid::v4(),
                                  std::move(listener));
  }

  Result<std::optional<models::SubscriptionUsage>> check(const std::string& path,
                                                         std::string_view agent,
                                                         std::shared_ptr<Task> used = nullptr) {
    // Without a task from the caller a new one is made, so one check's phases and identifiers do
    // not carry over into the next. A test that wants to watch the phases hands in its own.
    auto fetcher = subscription_task::SubscriptionFetcher::for_task(fetcher_environment(), {},
                                                                    used ? used : task());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in a
    // function returning void.
    EXPECT_TRUE(fetcher.ok());
    return fetch_usage(*fetcher, server_.url(path), agent);
  }

  base::Uuid remote_profile(const std::string& path, std::string agent = "mine/1") {
    // The path doubles as the profile's name, and the address points at the scripted server, so a
    // script for the same path answers this profile's checks.
    auto profile = store_.create_profile(
        path, models::RemoteSubscriptionSource{.url = server_.url(path), .user_agent = agent});
    EXPECT_TRUE(profile.ok());
    return profile->id;
  }

  // A status file whose last check was recorded at `checked_at`.
  void checked_at(const base::Uuid& profile, base::Timestamp at) {
    // The stream is a temporary: it is closed at the end of this statement, so the whole text is
    // on disk before a pass reads it. Any earlier status file is replaced.
    std::ofstream(store_.profile_dir(profile) / "subscription-status.json")
        << "{\"checkedAt\":\"" << base::format_rfc3339(at) << "\"}";
  }

  ObserverEnvironment environment() {
    // The callbacks hold a pointer to the fixture, so whatever runs with this environment must
    // have ended before the test object is destroyed. Store, exit flag and event list are
    // therefore the ones the test itself inspects.
    return ObserverEnvironment{
        .open_store = [this]() -> Result<storage::AppStorage> { return store_; },
        .tasks = tasks_,
        .fetcher = fetcher_environment(),
        .task_listener = {},
        .exiting = [this] { return exiting_.load(); },
        .usage_updated =
            [this](std::string_view payload) {
              {
                // The loop test receives payloads on another thread. The inner block releases the
                // lock before the notification, so the woken waiter does not block on it at once.
                const std::lock_guard hold(mutex_);
                events_.emplace_back(payload);
              }
              event_cv_.notify_all();
            },
    };
  }

  std::vector<std::string> events() {
    // The copy is taken under the lock, so callers can inspect it freely while a loop is still
    // adding events.
    const std::lock_guard hold(mutex_);
    return events_;
  }

  // Must stay ahead of store_: members are initialised in declaration order and the constructor
  // builds the store from this folder's path. Destruction runs in reverse, so the folder also
  // outlives the store.
  test::TempDir dir_;
  storage::AppStorage store_;
  test::ScriptedServer server_;
  subscription_task::TaskManager tasks_;
  std::atomic<bool> exiting_{false};
  std::mutex mutex_;
  std::condition_variable event_cv_;
  std::vector<std::string> events_;
};

TEST_F(QuotaTest, MethodsAndIdentitiesFollowTheProvidersAnswers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ScriptedResponse>> script;  // method ("" = both)
    std::string agent;
    // An empty value together with an empty failure text means that the check succeeded although
    // the provider named no usage.
    std::optional<models::SubscriptionUsage> usage;  // on success
    std::string failure;                             // or this text
    std::vector<std::string> requests;
  };
  // A 403 moves on to the next agent, and to GET once HEAD has been tried with them all: " mine/1
  // " is trimmed and joined by two fallbacks, giving 3 agents x 2 methods = 6 requests. An agent
  // that is itself a fallback is not repeated, which leaves 2 x 2 = 4. A 405 goes straight to GET
  // with the same agent, and a 304 ends the check after one request.
  const std::vector<Case> cases = {
      {"head answered with the usage", {{"", with_usage()}}, "mine/1", kUsage, "", {"HEAD mine/1"}},
      {"head refused with 405, then one get",
       {{"HEAD", answer(405)}, {"GET", with_usage()}},
       "mine/1",
       kUsage,
       "",
       {"HEAD mine/1", "GET mine/1"}},
      {"no usage header on head nor get",
       {{"", answer(200)}},
       "mine/1",
       std::nullopt,
       "",
       {"HEAD mine/1", "GET mine/1"}},
      {"403 to everything, the user's own agent",
       {{"", answer(403)}},
       " mine/1 ",
       std::nullopt,
       "HTTP 403",
       {"HEAD mine/1", "HEAD clash.meta", "HEAD ClashforWindows/0.20.39", "GET mine/1",
        "GET clash.meta", "GET ClashforWindows/0.20.39"}},
      {"403 to everything, clash.meta",
       {{"", answer(403)}},
       "clash.meta",
       std::nullopt,
       "HTTP 403",
       {"HEAD clash.meta", "HEAD ClashforWindows/0.20.39", "GET clash.meta",
        "GET ClashforWindows/0.20.39"}},
      {"403 to everything, the legacy agent",
       {{"", answer(403)}},
       "ClashforWindows/0.20.39",
       std::nullopt,
       "HTTP 403",
       {"HEAD ClashforWindows/0.20.39", "HEAD clash.meta", "GET ClashforWindows/0.20.39",
        "GET clash.meta"}},
      {"blank agent", {{"", with_usage()}}, "  ", kUsage, "", {"HEAD clash.meta"}},
      {"head answered 304",
       {{"", answer(304)}},
       "mine/1",
       std::nullopt,
       "HTTP 304",
       {"HEAD mine/1"}},
      {"get answered 501 after a 405",
       {{"HEAD", answer(405)}, {"GET", answer(501)}},
       "mine/1",
       std::nullopt,
       "HTTP 501",
       {"HEAD mine/1", "GET mine/1"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own, "/sub0", "/sub1" and so on, keeps one case's script from answering
    // another case's requests.
    const std::string path = "/sub" + std::to_string(index++);
    for (const auto& [method, response] : c.script) {
      if (method.empty()) {
        server_.script(path, response);
      } else {
        server_.script(method, path, response);
      }
    }
    // The server's log grows over the whole table; this count marks where the current case begins,
    // both for the list of requests and for the header checks below.
    const std::size_t before = server_.requests().size();
    auto usage = check(path, c.agent);
    if (c.failure.empty()) {
      // ASSERT, since reading the value of a failed result on the next line would be invalid.
      ASSERT_TRUE(usage.ok()) << usage.error().text();
      EXPECT_EQ(*usage, c.usage);
    } else {
      ASSERT_FALSE(usage.ok());
      EXPECT_EQ(usage.error().text(), c.failure);
    }
    std::vector<std::string> requests = seen(server_);
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(requests, c.requests);
    // Every identity and method sends the same fixed headers, and no validators.
    const std::vector<test::SeenRequest> all = server_.requests();
    for (std::size_t i = before; i < all.size(); ++i) {
      const httplib::Headers& headers = all[i].headers;
      // ASSERT again, because the iterators found below are dereferenced without a further test.
      ASSERT_TRUE(headers.contains("Accept") && headers.contains("Cache-Control"));
      EXPECT_EQ(headers.find("Accept")->second,
                "application/yaml, text/yaml, text/plain, application/octet-stream;q=0.9, "
                "*/*;q=0.5");
      EXPECT_EQ(headers.find("Cache-Control")->second, "no-cache");
      for (const char* absent : {"Accept-Language", "If-None-Match", "If-Modified-Since"}) {
        EXPECT_FALSE(headers.contains(absent)) << absent;
      }
    }
  }
}

TEST_F(QuotaTest, AnAddressStoredWithSpacesIsCheckedInItsParsedForm) {
  server_.script("/my sub", with_usage());
  auto fetcher =
      subscription_task::SubscriptionFetcher::for_task(fetcher_environment(), {}, task());
  ASSERT_TRUE(fetcher.ok());
  // The address gets a space in front and a tab behind, besides the space inside its path. A
  // single HEAD must still reach the path scripted above.
  auto usage = fetch_usage(*fetcher, " " + server_.url("/my sub") + "\t", "mine/1");
  ASSERT_TRUE(usage.ok()) << usage.error().text();
  EXPECT_EQ(*usage, kUsage);
  EXPECT_EQ(seen(server_), std::vector<std::string>{"HEAD mine/1"});
}

TEST_F(QuotaTest, RetryAfterPausesOnceAndRepeatsTheSameRequest) {
  // The same 429 answers every request to this path, so the repeat fails as well and the check has
  // to give up by itself.
  server_.script("/busy", answer(429, {{"Retry-After", "1"}}));
  std::mutex mutex;
  std::vector<Phase> phases;
  auto used = task([&](const subscription_task::Snapshot& snapshot) {
    const std::lock_guard hold(mutex);
    // Snapshots that repeat the current phase are dropped, so the list shows transitions and does
    // not depend on how often the listener is called within a phase.
    if (phases.empty() || phases.back() != snapshot.phase) {
      phases.push_back(snapshot.phase);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto usage = check("/busy", "mine/1", used);
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(usage.error().text(), "HTTP 429");
  // The lower bound proves that the one second named by Retry-After was really waited out. A
  // steady clock is used because adjustments of the system time do not affect it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  // The second request has the same method and agent as the first: unlike a 403, a 429 leads
  // neither to another agent nor to GET.
  EXPECT_EQ(seen(server_), (std::vector<std::string>{"HEAD mine/1", "HEAD mine/1"}));
  EXPECT_EQ(used->snapshot().retry_after_seconds, std::nullopt) << "a quota check reports none";
  const std::lock_guard hold(mutex);
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::Preparing, Phase::Connecting, Phase::Retrying,
                                        Phase::Connecting}));
}

TEST_F(QuotaTest, APassChecksOnlyRemoteSubscriptionsThatAreDue) {
  server_.script("/fresh", with_usage());
  server_.script("/recent", with_usage());
  server_.script("/future", with_usage());
  // An inline source has no address to ask, so this profile must add neither a request nor an
  // event to the counts below.
  auto local = store_.create_profile("local", models::InlineSource{.label = "inline"});
  ASSERT_TRUE(local.ok());
  const base::Uuid fresh = remote_profile("/fresh");
  const base::Uuid recent = remote_profile("/recent");
  const base::Uuid future = remote_profile("/future");
  // Taken before the pass, so that a success recorded by it cannot be earlier than this moment.
  const base::Timestamp now = base::Clock::system().now();
  // A check 100 seconds old is not yet due, whereas the 400 seconds used in a later test are. A
  // time one hour ahead counts as due, so a clock that was once wrong cannot hold back checks
  // until that hour arrives.
  checked_at(recent, now - 100s);
  checked_at(future, now + 1h);
  // Kept as raw text to show that a profile that is not due has its file left unchanged, byte for
  // byte.
  const std::string recent_status =
      *base::read_whole_file(store_.profile_dir(recent) / "subscription-status.json");

  ASSERT_TRUE(observe_pass(environment()));

  std::vector<std::string> paths;
  for (const auto& request : server_.requests()) {
    paths.push_back(request.path);
  }
  // Sorted because the order in which a pass visits the profiles is not part of what is tested.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/fresh", "/future"}));
  EXPECT_EQ(*base::read_whole_file(store_.profile_dir(recent) / "subscription-status.json"),
            recent_status);
  // The status checked "in the future" keeps its top-level record, which the store deems newer.
  EXPECT_EQ(store_.subscription_status(fresh)->usage, kUsage);
  const std::vector<std::string> sent = events();
  // Two events for four profiles: the inline one and the recently checked one are not announced.
  ASSERT_EQ(sent.size(), 2U);
  for (const base::Uuid& id : {fresh, future}) {
    const auto status = store_.subscription_status(id);
    ASSERT_TRUE(status && status->quota);
    EXPECT_GE(*status->quota->last_success_at, now);
    EXPECT_EQ(status->quota->path, "direct");
    // The prefix pins the order of the keys as well as the identifier, with profileId first and
    // status after it.
    const std::string prefix = "{\"profileId\":\"" + id.to_string() + "\",\"status\":{";
    // Searches all events since their order is left open. The prefix is compared first, so the
    // other profile's event is not parsed.
    const bool announced = std::any_of(sent.begin(), sent.end(), [&](const std::string& event) {
      return event.rfind(prefix, 0) == 0 &&
             json(event)["status"] == json(record::write_compact(*status));
    });
    EXPECT_TRUE(announced) << id.to_string();
  }
}

TEST_F(QuotaTest, AFailedCheckIsRecordedAndAnnouncedWithoutTouchingTheUsage) {
  server_.script("/denied", answer(403));
  // With this agent two identities remain, each tried with HEAD and GET, hence the 4 attempts
  // expected below.
  const base::Uuid id = remote_profile("/denied", "clash.meta");
  ASSERT_TRUE(observe_pass(environment()));
  const auto status = store_.subscription_status(id);
  ASSERT_TRUE(status && status->quota);
  ASSERT_TRUE(status->last_error);
  // Looks for the status inside the message, so wording around it may change without breaking this
  // test.
  EXPECT_NE(status->last_error->find("HTTP 403"), std::string::npos) << *status->last_error;
  EXPECT_EQ(status->quota->attempts, 4U);
  EXPECT_EQ(status->usage, std::nullopt);
  EXPECT_EQ(events().size(), 1U);
}

TEST_F(QuotaTest, ASuccessWithoutUsageKeepsTheStoredUsage) {
  server_.script("/plain", answer(200));
  const base::Uuid id = remote_profile("/plain");
  const base::Timestamp long_ago = base::Clock::system().now() - 400s;
  // Written by hand because checked_at() stores no usage. The age of 400 seconds makes the profile
  // due, and the 7 is a value the provider does not send, so finding it later proves it was kept.
  std::ofstream(store_.profile_dir(id) / "subscription-status.json")
      << "{\"checkedAt\":\"" << base::format_rfc3339(long_ago)
      << "\",\"usage\":{\"totalBytes\":7}}";
  ASSERT_TRUE(observe_pass(environment()));
  // A 200 without the usage header does not settle the matter on HEAD, so one GET follows with the
  // same agent.
  EXPECT_EQ(seen(server_), (std::vector<std::string>{"HEAD mine/1", "GET mine/1"}));
  const auto status = store_.subscription_status(id);
  ASSERT_TRUE(status && status->quota && status->usage);
  EXPECT_TRUE(status->quota->last_success_at);
  EXPECT_FALSE(status->last_error);
  EXPECT_EQ(status->usage->total_bytes, 7U);
  // The time of the check moves forward even though the usage stays as it was.
  EXPECT_GT(*status->checked_at, long_ago);
  EXPECT_EQ(events().size(), 1U);
}

TEST_F(QuotaTest, AnExitDuringACheckRecordsNothing) {
  server_.script("/sub", with_usage());
  const base::Uuid id = remote_profile("/sub");
  ObserverEnvironment observing = environment();
  // Raises the flag from inside the check, after the pass has begun and the task is connecting.
  // The request still goes out, but its outcome must be discarded.
  observing.task_listener = [this](const subscription_task::Snapshot& snapshot) {
    if (snapshot.phase == Phase::Connecting) {
      exiting_ = true;
    }
  };
  // False tells the caller that the exit cut the pass short; the passes in the tests above return
  // true, even where the check failed.
  EXPECT_FALSE(observe_pass(observing));
  EXPECT_EQ(server_.requests().size(), 1U) << "the check itself ran";
  EXPECT_FALSE(store_.subscription_status(id));
  EXPECT_TRUE(events().empty());
}

TEST_F(QuotaTest, TheLoopWaitsBeforeItsFirstPassAndEndsWithTheExitFlag) {
  // Shortens the scaled waits for as long as it lives. Declared before the loop, it is destroyed
  // after the loop's thread has been joined.
  const base::TimeScaleForTest scale(0.05);  // a pass every second
  server_.script("/sub", with_usage());
  remote_profile("/sub");
  // Read before the loop starts, so the time measured up to the first event cannot come out
  // shorter than the loop's own wait.
  const auto started = std::chrono::steady_clock::now();
  std::jthread loop = start(environment());
  // Half an interval lies well inside the first wait, so a request seen here would mean the loop
  // had checked at once.
  std::this_thread::sleep_for(base::scaled(kPassInterval) / 2);
  EXPECT_TRUE(server_.requests().empty()) << "no check before the first wait is over";
  {
    std::unique_lock hold(mutex_);
    // The predicate also covers an event that arrived before this wait began; the 30 seconds
    // merely keep a broken loop from hanging the test.
    ASSERT_TRUE(event_cv_.wait_for(hold, 30s, [this] { return !events_.empty(); }));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, base::scaled(kPassInterval));

  exiting_ = true;
  // Counted after the flag is set, to be compared once the thread has ended: the wake-up that
  // notices the flag must not start another check.
  const std::size_t requests = server_.requests().size();
  // The loop ends by itself at its next wake-up; nothing asks it to stop.
  auto joined = std::async(std::launch::async, [&loop] { loop.join(); });
  // The join runs on a second thread because a join has no time limit of its own, while waiting on
  // the future does.
  const bool ended = joined.wait_for(30s) == std::future_status::ready;
  if (!ended) {
    // Needed after a failure too: the destructor of a future from std::async blocks until the join
    // returns, so the loop has to be told to stop.
    loop.request_stop();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_EQ(events().size(), 1U);
}

}  // namespace
}  // namespace quorvine::subscription_quota
