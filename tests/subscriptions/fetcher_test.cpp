/*
 * Drives the subscription fetcher against scripted HTTP and TLS servers on this machine and checks
 * what it sends, what it accepts and what its task reports. The first tests call send and
 * read_response directly, so they see one exchange with its redirects, body limits and content
 * checks. The later ones call fetch, which adds the client identities, the validators, the retry
 * and the 304 handling on top. Servers record the requests they get, so many checks compare those
 * records with the error text and the task's snapshot.
 */
#include "subscriptions/fetcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::subscription_task {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScriptedResponse;

constexpr std::string_view kRemoteName = "sub.example.test";
// A small body that passes the content checks: valid UTF-8 and a YAML mapping at the top level. A
// top-level list is refused, as the "/list" case shows.
const std::string kConfig = "proxies: []\nrules:\n  - MATCH,DIRECT\n";

// The ETag set here, quotes included, is the value later tests expect back as entity_tag and
// metadata().etag.
ScriptedResponse config_body(std::string body = kConfig) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "text/yaml"}, {"ETag", "\"v1\""}};
  response.body = std::move(body);
  return response;
}

// The location may be a bare path, which stays on the same server, or a full URL that leads to
// another host or scheme.
ScriptedResponse redirect_to(std::string location) {
  ScriptedResponse response;
  response.status = 302;
  response.headers = {{"Location", std::move(location)}};
  return response;
}

class SubscriptionFetcherTest : public ::testing::Test {
 protected:
  FetcherEnvironment environment(bool kernel_running = false) {
    FetcherEnvironment env;
    env.kernel_running = [kernel_running] { return kernel_running; };
    // Uses the same root as the store a test opens itself, so settings saved by the test are the
    // ones the fetcher reads.
    env.open_store = [this] { return storage::AppStorage::from_root(dir_.path() / "data"); };
    // Makes certificates signed by the fixture's own authority pass. A server signed by another
    // authority fails its handshake.
    env.trusted_ca_file = ca_.ca_file();
    return env;
  }

  SubscriptionFetcher fetcher(DownloadOptions options = {}, std::shared_ptr<Task> task = nullptr,
                              bool kernel_running = false) {
    // Asks for a fetcher that must build; tests that expect a refusal call for_task themselves.
    auto built = SubscriptionFetcher::for_task(environment(kernel_running), options, task);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().text());
    return std::move(built).value();
  }

  static DownloadOptions through_proxy(std::uint16_t port) {
    return DownloadOptions{DownloadPath::LocalProxy, port};
  }

  // One GET: the response's status, and its checked body for a success.
  struct Got {
    int status = 0;
    // Starts as a failure, so a response outside 200 to 299 leaves body failed and a test cannot
    // mistake it for content.
    Result<FetchedSubscription> body = fail(AppError::subscription("no body read"));
  };
  // Sends and reads under one shared deadline, without the identities and retry of fetch. A 503 or
  // a 403 would come back here as a plain status.
  static Got get(const SubscriptionFetcher& fetcher, const std::string& url,
                 Clock::duration within = 10s) {
    const auto deadline = Clock::now() + within;
    base::http::Request request;
    request.url = url;
    auto exchange = fetcher.send(request, deadline);
    Got got;
    if (!exchange.ok()) {
      // ADD_FAILURE records the problem and lets the function return a value; the ASSERT macros
      // work only in functions that return void.
      ADD_FAILURE() << "send failed: " << static_cast<int>(exchange.error().kind) << " "
                    << exchange.error().error.message();
      return got;
    }
    got.status = exchange.value().status();
    if (got.status >= 200 && got.status < 300) {
      got.body = fetcher.read_response(exchange.value(), deadline);
    }
    return got;
  }

  static std::vector<std::string> paths(const test::ScriptedServer& server) {
    std::vector<std::string> seen;
    for (const auto& request : server.requests()) {
      seen.push_back(request.path);
    }
    return seen;
  }

  // Declaration order matters: the authority is given the directory's path and the TLS server
  // takes the authority's address, so each must be built before its user. Destruction runs the
  // other way round.
  test::TempDir dir_;
  test::ThrowawayCa ca_{dir_.path()};
  test::ScriptedServer tls_{&ca_};
  test::ScriptedServer plain_;
};

TEST_F(SubscriptionFetcherTest, FollowsFourRedirectsAndReturnsTheFifth) {
  // The chain is longer than the limit. Requests go to /r0 to /r4, which is four redirects
  // followed, and the 302 from /r4 is handed back as the result. /r5 is scripted but must not be
  // asked.
  for (int hop = 0; hop < 6; ++hop) {
    tls_.script("/r" + std::to_string(hop), redirect_to("/r" + std::to_string(hop + 1)));
  }
  tls_.script("/r4-done", config_body());
  const auto got = get(fetcher(), tls_.url("/r0"));
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(paths(tls_), (std::vector<std::string>{"/r0", "/r1", "/r2", "/r3", "/r4"}));

  // One hop to a real body shows that the limit counts redirects in a request and does not carry
  // over from the one before.
  tls_.script("/short", redirect_to("/r4-done"));
  const auto followed = get(fetcher(), tls_.url("/short"));
  EXPECT_EQ(followed.status, 200);
  ASSERT_TRUE(followed.body.ok());
  EXPECT_EQ(followed.body.value().body, kConfig);
  EXPECT_EQ(followed.body.value().entity_tag, "\"v1\"");
  EXPECT_EQ(followed.body.value().content_type, "text/yaml");
}

TEST_F(SubscriptionFetcherTest, ARemoteOriginIsNeverLedIntoThisMachine) {
  const std::string remote = std::string(kRemoteName) + ":" + std::to_string(tls_.port());
  // Ties the remote name to the TLS server's port, so a request can count as remote by its host
  // name and still end at a local server.
  test::RecordingProxy proxy({{std::string(kRemoteName), tls_.port()}});
  plain_.script("/inside", config_body());
  tls_.script("/inside", config_body());
  // Each of the first three targets breaks a rule for a remote origin: loopback over http,
  // loopback over https, and a remote host over plain http. The fourth, remote over https, is the
  // one that may be followed.
  tls_.script("/to-loopback-http", redirect_to(plain_.url("/inside")));
  tls_.script("/to-localhost-https", redirect_to(tls_.url("/inside", "localhost")));
  tls_.script("/to-remote-http", redirect_to("http://" + std::string(kRemoteName) + "/inside"));
  tls_.script("/to-remote-https", redirect_to("https://" + remote + "/inside"));

  const auto through = fetcher(through_proxy(proxy.port()));
  for (const char* path : {"/to-loopback-http", "/to-localhost-https", "/to-remote-http"}) {
    // A refused redirect is not an error: the 302 itself comes back, and the target is never
    // asked.
    EXPECT_EQ(get(through, "https://" + remote + path).status, 302) << path;
  }
  EXPECT_TRUE(plain_.requests().empty());
  // The TLS server also plays the remote host, so its list holds the redirecting paths. What must
  // be missing is /inside, the target on localhost.
  for (const auto& request : tls_.requests()) {
    EXPECT_NE(request.path, "/inside");
  }
  // https to a remote host is followed.
  EXPECT_EQ(get(through, "https://" + remote + "/to-remote-https").status, 200);

  // Between loopback hosts plain http is fine.
  plain_.script("/hop", redirect_to(plain_.url("/inside", "localhost")));
  EXPECT_EQ(get(fetcher(), plain_.url("/hop")).status, 200);
}

TEST_F(SubscriptionFetcherTest, ProxyCarriesRemoteRequestsWhileLoopbackOnesGoDirect) {
  const std::string remote = std::string(kRemoteName) + ":" + std::to_string(tls_.port());
  test::RecordingProxy proxy({{std::string(kRemoteName), tls_.port()}});
  tls_.script("/sub", config_body());
  plain_.script("/sub", config_body());

  // The kernel's mixed port is read from the settings only while the kernel runs.
  auto store = storage::AppStorage::from_root(dir_.path() / "data").value();
  auto settings = store.settings().value();
  // Stores the recording proxy's port as the mixed port, so a fetcher that reads the settings will
  // send its remote requests there.
  settings.mixed_port = proxy.port();
  ASSERT_TRUE(store.save_settings(settings).ok());

  auto task = std::make_shared<Task>(base::Uuid::v4(), "import", std::nullopt);
  const auto via_kernel = fetcher({}, task, /*kernel_running=*/true);
  // The path is already set when for_task returns, before any request goes out.
  EXPECT_EQ(task->snapshot().path, "quorvine");
  EXPECT_EQ(get(via_kernel, "https://" + remote + "/sub").status, 200);
  EXPECT_EQ(get(via_kernel, plain_.url("/sub")).status, 200);
  // Two requests were made but the proxy saw one CONNECT: the loopback request went straight to
  // the plain server, which the next check confirms.
  EXPECT_EQ(proxy.seen(), (std::vector<std::string>{"CONNECT " + remote}));
  EXPECT_EQ(paths(plain_), (std::vector<std::string>{"/sub"}));

  // A stopped kernel means direct, without reading the store.
  FetcherEnvironment stopped = environment(false);
  // Replaces the store with one that fails the test when opened, so reading the settings without a
  // running kernel cannot go unnoticed.
  stopped.open_store = []() -> Result<storage::AppStorage> {
    ADD_FAILURE() << "the store was read";
    return fail(AppError::io("unexpected"));
  };
  auto direct_task = std::make_shared<Task>(base::Uuid::v4(), "quota", base::Uuid::v4());
  ASSERT_TRUE(SubscriptionFetcher::for_task(stopped, {}, direct_task).ok());
  EXPECT_EQ(direct_task->snapshot().path, "direct");
}

TEST_F(SubscriptionFetcherTest, EnvironmentProxiesChangeNothing) {
  test::ScriptedServer dead_server;
  const std::string dead = "http://127.0.0.1:1";
  // Points the variables at port 1 on loopback, so a request that obeyed them would not reach the
  // scripted servers. HTTP_PROXY is not in the list; libcurl reads that variable in lower case
  // only.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, dead.c_str(), 1);
  }
  tls_.script("/sub", config_body());
  plain_.script("/sub", config_body());
  const auto direct = fetcher(DownloadOptions{DownloadPath::Direct, std::nullopt});
  const auto tls_got = get(direct, tls_.url("/sub"));
  const auto plain_got = get(direct, plain_.url("/sub"));
  // The environment belongs to the whole process, so the variables are removed before the results
  // are checked. Otherwise they would still be set for the tests that follow.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  EXPECT_TRUE(tls_got.body.ok());
  EXPECT_TRUE(plain_got.body.ok());
}

TEST_F(SubscriptionFetcherTest, BodyCapIsExactlyFourMebibytes) {
  // The prefix "a: " takes three bytes and the newline one, hence the minus 4 that brings the text
  // to the cap exactly.
  std::string at_cap = "a: " + std::string(subscription::kMaxBodyBytes - 4, 'x') + "\n";
  ASSERT_EQ(at_cap.size(), subscription::kMaxBodyBytes);
  ScriptedResponse exact = config_body(at_cap);
  // Without a declared length the fetcher can learn the size only by counting what arrives. So
  // /exact and /over test the running count, on both sides of the limit.
  exact.declare_length = false;
  exact.piece = 64 * 1024;
  tls_.script("/exact", exact);
  ScriptedResponse over = exact;
  over.body += "\n";
  tls_.script("/over", over);
  // The same oversized text, but built afresh, so declare_length and piece keep their defaults
  // instead of the values set for /exact. The refusal text must be the same.
  ScriptedResponse declared = config_body(over.body);
  tls_.script("/declared", declared);

  const auto fetch = fetcher();
  const auto accepted = get(fetch, tls_.url("/exact"));
  ASSERT_TRUE(accepted.body.ok()) << accepted.body.error().text();
  EXPECT_EQ(accepted.body.value().length, subscription::kMaxBodyBytes);
  for (const char* path : {"/over", "/declared"}) {
    const auto refused = get(fetch, tls_.url(path));
    ASSERT_FALSE(refused.body.ok()) << path;
    EXPECT_EQ(refused.body.error().text(), "订阅内容超过 4 MiB 限制") << path;
  }
}

TEST_F(SubscriptionFetcherTest, StalledAndSlowBodiesEndWithTheirTexts) {
  // The scale shrinks real limits: 0.05 times 15 s gives the 750 ms idle limit, and 0.05 times 30
  // s the 1.5 s for a request.
  const base::TimeScaleForTest fast(0.05);  // read-idle 750 ms, each request 1.5 s
  ScriptedResponse stalled = config_body("a: " + std::string(10'000, 'x') + "\n");
  // Sends 1,000 of the 10,004 bytes and then goes silent. The full budget is allowed below, so it
  // is the idle limit that ends this read.
  stalled.stall_after = 1000;
  tls_.script("/stalled", stalled);
  ScriptedResponse slow = config_body("a: " + std::string(10'000, 'x') + "\n");
  // Eleven pieces with 150 ms between them need about 1.5 s. Each gap is far below the 750 ms idle
  // limit, so with 600 ms allowed the deadline is what ends the read, and the text names the whole
  // request instead of the body.
  slow.piece = 1000;
  slow.pause = 150ms;
  tls_.script("/slow", slow);

  const auto fetch = fetcher();
  const auto idle = get(fetch, tls_.url("/stalled"), fetch.budget());
  ASSERT_FALSE(idle.body.ok());
  EXPECT_EQ(idle.body.error().text(), "订阅正文读取超时");

  // The budget runs out before the idle limit does.
  const auto late = get(fetch, tls_.url("/slow"), 600ms);
  ASSERT_FALSE(late.body.ok());
  EXPECT_EQ(late.body.error().text(), "订阅请求超时（兼容重试总计不超过 60 秒）");
  tls_.release();
}

TEST_F(SubscriptionFetcherTest, ContentChecksRefuseWebPagesEmptyAndBrokenBodies) {
  struct Case {
    const char* path;
    ScriptedResponse response;
    std::string message;
  };
  // Delivers 10,000 of 50,004 bytes and then closes the connection. That must be told apart from a
  // stall, which keeps the connection open and gives the timeout text.
  ScriptedResponse cut = config_body("a: " + std::string(50'000, 'x') + "\n");
  cut.stall_after = 10'000;
  cut.cut_after_stall = true;
  // The list body is valid YAML but not a mapping, and \xE9 followed by a newline is not valid
  // UTF-8. The binary case passes its length, 11 bytes of text plus 5 control bytes, because a
  // string built from the bare literal would end at the first zero byte.
  const std::vector<Case> cases = {
      {"/page", config_body("<!DOCTYPE html><html><body>login</body></html>"),
       "订阅服务返回了网页而非配置"},
      {"/list", config_body("- a\n- b\n"), "订阅格式不是有效的 Clash / Mihomo YAML"},
      {"/latin1", config_body("name: caf\xE9\n"), "订阅内容不是 UTF-8 文本"},
      // Binary bytes that happen to be well-formed UTF-8 are no text either.
      {"/binary", config_body(std::string("mode: rule\n\0\0\0\x01\x02", 16)),
       "订阅内容不是 UTF-8 文本"},
      {"/cut", cut, "订阅连接意外中断"},
  };
  const auto fetch = fetcher();
  for (const Case& c : cases) {
    tls_.script(c.path, c.response);
    const auto got = get(fetch, tls_.url(c.path));
    ASSERT_FALSE(got.body.ok()) << c.path;
    EXPECT_EQ(got.body.error().text(), c.message) << c.path;
  }
  // Keeps the default headers and has no body. An empty body has its own text and is not reported
  // as bad YAML.
  ScriptedResponse empty;
  tls_.script("/empty", empty);
  const auto none = get(fetch, tls_.url("/empty"));
  ASSERT_FALSE(none.body.ok());
  EXPECT_EQ(none.body.error().text(), "订阅内容为空");
}

TEST_F(SubscriptionFetcherTest, ProgressIsReportedOncePerSixtyFourKibibytesAndAtTheEnd) {
  // The body is 3 + 199,996 + 1 = 200,000 bytes. If the 10,000-byte pieces arrive singly, the 64
  // KiB boundaries at 65,536, 131,072 and 196,608 are passed at 70,000, 140,000 and 200,000. With
  // the closing report that makes four.
  ScriptedResponse body = config_body("a: " + std::string(199'996, 'x') + "\n");
  body.piece = 10'000;
  body.pause = 2ms;
  tls_.script("/sub", body);
  std::mutex mutex;
  std::vector<std::uint64_t> reported;
  auto task =
      std::make_shared<Task>(base::Uuid::v4(), "import", std::nullopt, [&](const Snapshot& s) {
        const std::lock_guard lock(mutex);
        // Leaves out snapshots taken before the first byte, and those of the Checking phase, which
        // would add entries that are not download progress.
        if (s.bytes > 0 && s.phase != Phase::Checking) {
          reported.push_back(s.bytes);
        }
      });
  const auto got = get(fetcher({}, task), tls_.url("/sub"));
  ASSERT_TRUE(got.body.ok());
  EXPECT_EQ(task->snapshot().phase, Phase::Checking);
  // One report for each 64 KiB boundary a piece passes (pieces that arrive together may pass two
  // at once), then the final length once more.
  ASSERT_GE(reported.size(), 2U);
  ASSERT_LE(reported.size(), 4U);
  // Compares whole 64 KiB steps and not byte counts, so two reports inside the same step fail. The
  // last entry is left out because it repeats the final length and may lie in the same step as the
  // one before.
  for (std::size_t i = 1; i + 1 < reported.size(); ++i) {
    EXPECT_GT(reported[i] / subscription::kProgressStep,
              reported[i - 1] / subscription::kProgressStep);
  }
  EXPECT_EQ(reported.back(), 200'000U);
  // 200,000 / 65,536 is 3 in whole numbers, so the entry before last must already lie beyond the
  // third boundary.
  EXPECT_EQ(reported[reported.size() - 2] / subscription::kProgressStep, 3U);  // past 196,608
}

TEST_F(SubscriptionFetcherTest, CancellationEndsADownloadAtOnce) {
  ScriptedResponse stalled = config_body("a: " + std::string(10'000, 'x') + "\n");
  stalled.stall_after = 1000;
  tls_.script("/stalled", stalled);
  auto task = std::make_shared<Task>(base::Uuid::v4(), "import", std::nullopt);
  const auto fetch = fetcher({}, task);
  // This test makes the task's calls itself, because it uses send and read_response without fetch.
  // The Downloading phase set here is the one that failure_phase must show after the cancellation.
  task->request();
  base::http::Request request;
  request.url = tls_.url("/stalled");
  const auto deadline = Clock::now() + fetch.budget();
  auto exchange = fetch.send(request, deadline);
  ASSERT_TRUE(exchange.ok());
  task->response(static_cast<std::uint16_t>(exchange.value().status()));
  task->phase(Phase::Downloading);

  Clock::time_point cancelled_at;
  // The 100 ms wait gives read_response time to block on the silent body. The time is noted before
  // cancel(), so it is already set when the cancellation ends the read.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled_at = Clock::now();
    task->cancel();
  });
  const auto body = fetch.read_response(exchange.value(), deadline);
  const auto took = Clock::now() - cancelled_at;
  canceller.join();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text(), "订阅任务已取消");
  // Far below libcurl's own once-a-second look at a silent connection.
  EXPECT_LT(took, 500ms);

  // Turning the error into a DTO is done before the snapshot is looked at: the phase must then be
  // Cancelled, while failure_phase keeps the step that was under way.
  const AppErrorDto dto = task->error_dto(body.error());
  EXPECT_EQ(task->snapshot().phase, Phase::Cancelled);
  EXPECT_EQ(task->snapshot().failure_phase, Phase::Downloading);
  EXPECT_EQ(dto.user_message.title, "订阅任务已取消");
  EXPECT_FALSE(dto.retryable);
  tls_.release();
}

TEST_F(SubscriptionFetcherTest, BuilderRefusesMissingPortsAndCancelledTasks) {
  // A missing port and port 0 are refused alike, as invalid input, when the fetcher is built and
  // not at the first request.
  for (const auto& options : {DownloadOptions{DownloadPath::LocalProxy, std::nullopt},
                              DownloadOptions{DownloadPath::LocalProxy, 0}}) {
    const auto built = SubscriptionFetcher::for_task(environment(), options, nullptr);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_EQ(built.error().text(), "请填写已运行的本地 HTTP 代理端口");
  }
  auto task = std::make_shared<Task>(base::Uuid::v4(), "refresh", base::Uuid::v4());
  ASSERT_TRUE(task->cancel());
  // A task cancelled before the build stops it with the cancelled text. The chosen path is still
  // recorded, so the snapshot can show which route was meant.
  const auto built = SubscriptionFetcher::for_task(environment(), through_proxy(7890), task);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().text(), "订阅任务已取消");
  EXPECT_EQ(task->snapshot().path, "local_proxy");

  EXPECT_TRUE(validate_user_agent("clash.meta").ok());
  // Line breaks could end the User-Agent line and start another header. Tab and DEL are refused as
  // well.
  for (const char* agent : {"a\r\nX-Injected: 1", "a\nb", "a\tb", "a\x7f"}) {
    const Status checked = validate_user_agent(agent);
    ASSERT_FALSE(checked.ok()) << agent;
    EXPECT_EQ(checked.error().text(), "订阅客户端标识包含无效字符");
  }
  // The length is given because a plain literal would end at the zero byte and be checked as a
  // harmless "a".
  EXPECT_FALSE(validate_user_agent(std::string("a\0b", 3)).ok());
}

// ---- the download: identities, validators, statuses and the one retry ----

constexpr std::string_view kBrowserLines[] = {
    "Accept: application/yaml, text/yaml, text/plain, application/octet-stream;q=0.9, */*;q=0.5",
    "Accept-Language: zh-CN,zh;q=0.9,en;q=0.6", "Cache-Control: no-cache"};

// The header lines a request carried that the download chose: the host line and the HTTP
// library's own default Accept are left out.
std::vector<std::string> chosen_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> chosen;
  for (const std::string& line : lines) {
    // Drops just the default Accept value. The browser set's own Accept line differs from it and
    // stays in the result.
    if (!line.starts_with("Host:") && line != "Accept: */*") {
      chosen.push_back(line);
    }
  }
  return chosen;
}

test::RawAnswer raw_answer(int status, std::string body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  test::RawAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers = std::move(headers);
  return answer;
}

// An answer that ends the connection without a response, which the fetcher treats as a cause for
// its retry.
test::RawAnswer dropped_connection() {
  test::RawAnswer answer;
  answer.drop = true;
  return answer;
}

// The lines are compared as a vector, so their order counts: the agent first, then the fixed
// lines. No If-None-Match or If-Modified-Since belongs here.
std::vector<std::string> browser_request(const std::string& agent) {
  std::vector<std::string> lines = {"User-Agent: " + agent};
  lines.insert(lines.end(), std::begin(kBrowserLines), std::end(kBrowserLines));
  return lines;
}

// Lets a test read error() without checking first. A success is turned into a failure with a text
// of its own, so the comparison that follows fails with a readable message.
Status fetch_failure(const SubscriptionFetcher& fetcher, const std::string& url,
                     std::string_view agent = "", std::optional<std::string> etag = std::nullopt,
                     std::optional<std::string> modified = std::nullopt) {
  auto got = fetcher.fetch(url, agent, etag, modified);
  if (got.ok()) {
    return fail(AppError::subscription("unexpected success"));
  }
  return fail(std::move(got).error());
}

TEST(ClientIdentities, TheGivenAgentThenTheFixedOnesItIsNot) {
  struct Case {
    const char* given;
    std::vector<std::string> agents;
  };
  // A given agent is trimmed and asked twice, first with validators and then with browser headers.
  // The fixed agents follow, without the one already used. So " mine/1 " gives four entries, while
  // an empty or blank one starts with the first fixed agent and gives three.
  const std::vector<Case> cases = {
      {"", {"clash.meta", "clash.meta", "ClashforWindows/0.20.39"}},
      {" \t ", {"clash.meta", "clash.meta", "ClashforWindows/0.20.39"}},
      {"  mine/1 ", {"mine/1", "mine/1", "clash.meta", "ClashforWindows/0.20.39"}},
      {"ClashforWindows/0.20.39",
       {"ClashforWindows/0.20.39", "ClashforWindows/0.20.39", "clash.meta"}},
  };
  for (const Case& c : cases) {
    const auto identities = client_identities(c.given);
    std::vector<std::string> agents;
    for (const auto& identity : identities) {
      agents.push_back(identity.user_agent);
    }
    EXPECT_EQ(agents, c.agents) << c.given;
    ASSERT_GE(identities.size(), 2U);
    // Validators and browser headers never go together: the first identity has the validators, and
    // each later one has the browser headers.
    EXPECT_TRUE(identities[0].validators && !identities[0].browser_headers);
    for (std::size_t i = 1; i < identities.size(); ++i) {
      EXPECT_TRUE(!identities[i].validators && identities[i].browser_headers);
    }
  }
}

TEST_F(SubscriptionFetcherTest, EveryIdentityIsAskedOnceWhenTheProviderRefusesThemAll) {
  struct Case {
    const char* agent;
    std::size_t requests;
  };
  // The expected counts are the lengths of the identity lists: a 403 moves on to the next
  // identity, and after the last one the 403 itself is the error. A new server and task for each
  // case keep the counts apart.
  for (const Case& c : {Case{"", 3}, Case{"mine/1", 4}, Case{"clash.meta", 3},
                        Case{"ClashforWindows/0.20.39", 3}}) {
    test::RawTlsServer server(ca_, {raw_answer(403, "denied")});
    auto task = std::make_shared<Task>(base::Uuid::v4(), "import", std::nullopt);
    const Status failed =
        fetch_failure(fetcher({}, task), server.url("/sub"), c.agent, "\"v1\"", "Mon, 01 Jan 2024");
    EXPECT_EQ(failed.error().text(), "HTTP 403") << c.agent;
    EXPECT_EQ(server.requests().size(), c.requests) << c.agent;
    EXPECT_EQ(task->snapshot().attempt, c.requests) << c.agent;
    // Moving to another identity is not a retry with a pause, so no delay is shown.
    EXPECT_EQ(task->snapshot().retry_after_seconds, std::nullopt);
  }

  // The agent is given with spaces around it and must arrive trimmed. The validators may appear in
  // the first request only, as they belong to the first identity.
  test::RawTlsServer server(ca_, {raw_answer(403)});
  (void)fetch_failure(fetcher(), server.url("/sub"), " mine/1 ", "\"v1\"", "Mon, 01 Jan 2024");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(chosen_lines(seen[0]),
            (std::vector<std::string>{"User-Agent: mine/1", "If-None-Match: \"v1\"",
                                      "If-Modified-Since: Mon, 01 Jan 2024"}));
  EXPECT_EQ(chosen_lines(seen[1]), browser_request("mine/1"));
  EXPECT_EQ(chosen_lines(seen[2]), browser_request("clash.meta"));
  EXPECT_EQ(chosen_lines(seen[3]), browser_request("ClashforWindows/0.20.39"));
}

TEST_F(SubscriptionFetcherTest, TheCheckedAddressIsRequestedNotTheTextAsTyped) {
  plain_.script("/sub", config_body());
  plain_.script("/my sub", config_body());
  const std::string port = std::to_string(plain_.port());
  struct Case {
    std::string typed;
    std::string requested;  // the path the server saw (decoded); empty: refused before a request
    std::string refusal;
  };
  // Surrounding blanks are trimmed, a tab inside the path vanishes and a space inside it is
  // encoded. A space in the host or after the port makes the address invalid, and the fetch ends
  // there.
  const Case cases[] = {
      {"  " + plain_.url("/sub") + " \t", "/sub", ""},
      {plain_.url("/s\tub"), "/sub", ""},      // the parser drops tabs and newlines
      {plain_.url("/my sub"), "/my sub", ""},  // sent as /my%20sub
      {"http://127.0.0.1 :" + port + "/sub", "", "invalid domain character"},
      {"http://127.0.0.1:" + port + " /sub", "", "invalid port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // All cases share one server, whose list keeps growing, so each compares with the count taken
    // before its own fetch.
    const std::size_t before = plain_.requests().size();
    auto fetched = fetcher().fetch(c.typed, "clash.meta", std::nullopt, std::nullopt);
    const auto seen = paths(plain_);
    if (c.requested.empty()) {
      ASSERT_FALSE(fetched.ok());
      EXPECT_EQ(fetched.error().kind(), AppError::Kind::InvalidInput);
      EXPECT_EQ(fetched.error().text(), c.refusal);
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_TRUE(fetched.ok()) << fetched.error().text();
    EXPECT_EQ(fetched.value().body, kConfig);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), c.requested);
  }
}

TEST_F(SubscriptionFetcherTest, AnAgentThatWouldInjectHeadersIsRefusedBeforeAnyRequest) {
  // The server would answer 200, so the failure can only come from the fetcher. Counting
  // connections instead of requests also shows that no handshake was begun.
  test::RawTlsServer server(ca_, {raw_answer(200, kConfig)});
  const Status failed = fetch_failure(fetcher(), server.url("/sub"), "a\r\nX-Injected: 1");
  EXPECT_EQ(failed.error().kind(), AppError::Kind::InvalidInput);
  EXPECT_EQ(server.connections(), 0U);
}

TEST_F(SubscriptionFetcherTest, RetryAfterZeroPausesOnceAndASecondRefusalEndsTheDownload) {
  ScriptedResponse busy;
  busy.status = 503;
  // A delay of 0 is not taken literally: the task shows 1 second, and the run must last at least
  // 200 ms.
  busy.headers = {{"Retry-After", "0"}};
  tls_.script("/busy", busy);
  std::mutex mutex;
  std::vector<Phase> phases;
  auto task =
      std::make_shared<Task>(base::Uuid::v4(), "refresh", base::Uuid::v4(), [&](const Snapshot& s) {
        const std::lock_guard lock(mutex);
        // Keeps a phase only when it differs from the one before, since the callback also runs for
        // changes that leave the phase as it was.
        if (phases.empty() || phases.back() != s.phase) {
          phases.push_back(s.phase);
        }
      });
  const auto started = Clock::now();
  const Status failed = fetch_failure(fetcher({}, task), tls_.url("/busy"));
  EXPECT_EQ(failed.error().text(), "HTTP 503");
  EXPECT_GE(Clock::now() - started, 200ms);
  // Two requests, not three: a 503 is asked again once and does not move on through the identities
  // as a 403 does. The phase list below ends in Connecting because the second 503 gets no pause.
  EXPECT_EQ(tls_.requests().size(), 2U);
  EXPECT_EQ(task->snapshot().retry_after_seconds, 1U);
  EXPECT_EQ(task->snapshot().attempt, 2U);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::Preparing, Phase::Connecting, Phase::Retrying,
                                        Phase::Connecting}));
}

TEST_F(SubscriptionFetcherTest, ADelayBeyondTheBudgetFailsAtOnceWhileTheTaskShowsIt) {
  ScriptedResponse limited;
  limited.status = 429;
  // 120 seconds cannot fit the time for the download, so waiting would be pointless. The failure
  // comes after one request and the phase never becomes Retrying, but the delay is still published
  // for the user to see.
  limited.headers = {{"Retry-After", "120"}};
  tls_.script("/limited", limited);
  auto task = std::make_shared<Task>(base::Uuid::v4(), "refresh", base::Uuid::v4());
  const auto started = Clock::now();
  const Status failed = fetch_failure(fetcher({}, task), tls_.url("/limited"));
  EXPECT_EQ(failed.error().text(), "HTTP 429");
  EXPECT_LT(Clock::now() - started, 10s);  // no pause at all; the margin is for a loaded machine
  EXPECT_EQ(tls_.requests().size(), 1U);
  EXPECT_EQ(task->snapshot().retry_after_seconds, 120U);
  EXPECT_EQ(task->snapshot().phase, Phase::Connecting);
}

TEST_F(SubscriptionFetcherTest, TheOneRetryIsSharedByEveryCause) {
  // A dropped connection uses the retry; the 503 that follows may not have another.
  test::RawTlsServer server(ca_,
                            {dropped_connection(), raw_answer(503, "", {{"Retry-After", "0"}})});
  auto task = std::make_shared<Task>(base::Uuid::v4(), "import", std::nullopt);
  const Status failed = fetch_failure(fetcher({}, task), server.url("/sub"));
  EXPECT_EQ(failed.error().text(), "HTTP 503");
  EXPECT_EQ(server.connections(), 2U);
  EXPECT_EQ(task->snapshot().attempt, 2U);

  // A body cut short is read again after the pause; its byte count starts from zero.
  const std::string body = kConfig + "# " + std::string(100'000, 'x') + "\n";
  // Declares the full 100,039 bytes but sends 70,000, so the end of the connection shows up as a
  // cut. Counting on from the first try would give 170,039 bytes at the end instead of
  // body.size().
  test::RawAnswer short_body = raw_answer(200, body.substr(0, 70'000));
  short_body.declared_length = body.size();
  test::RawTlsServer cut(ca_, {short_body, raw_answer(200, body)});
  auto again = std::make_shared<Task>(base::Uuid::v4(), "import", std::nullopt);
  auto got = fetcher({}, again).fetch(cut.url("/sub"), "", std::nullopt, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value().body, body);
  EXPECT_EQ(cut.connections(), 2U);
  EXPECT_EQ(again->snapshot().attempt, 2U);
  EXPECT_EQ(again->snapshot().bytes, body.size());
  EXPECT_EQ(again->snapshot().phase, Phase::Checking);
}

TEST_F(SubscriptionFetcherTest, AnUntrustedCertificateIsNeverRetried) {
  std::filesystem::create_directories(dir_.path() / "stranger");
  // A second authority, in a directory of its own to keep its files apart from the fixture's. The
  // fetcher trusts the fixture's authority alone, so this server's certificate cannot be verified.
  test::ThrowawayCa stranger(dir_.path() / "stranger", "Unknown authority");
  test::RawTlsServer server(stranger, {raw_answer(200, kConfig)});
  const Status failed = fetch_failure(fetcher(), server.url("/sub"));
  EXPECT_EQ(failed.error().text(), "订阅安全连接校验失败");
  // One connection shows that the handshake was tried and not repeated. The empty request list
  // shows that the address and headers were not sent to the unverified server.
  EXPECT_EQ(server.connections(), 1U);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SubscriptionFetcherTest, CancellationDuringAPauseEndsTheTaskCancelled) {
  ScriptedResponse busy;
  busy.status = 503;
  // Twenty seconds fits the budget, so the pause really begins, and it is longer than the 10 s
  // checked below. Returning sooner proves that the pause was broken off.
  busy.headers = {{"Retry-After", "20"}};
  tls_.script("/busy", busy);
  auto task = std::make_shared<Task>(base::Uuid::v4(), "import", std::nullopt);
  std::jthread canceller([&] {
    // Waits for the Retrying phase, so the cancellation falls inside the pause and not in the
    // first request.
    while (task->snapshot().phase != Phase::Retrying) {
      std::this_thread::sleep_for(5ms);
    }
    task->cancel();
  });
  const auto started = Clock::now();
  const Status failed = fetch_failure(fetcher({}, task), tls_.url("/busy"));
  EXPECT_EQ(failed.error().text(), "订阅任务已取消");
  EXPECT_LT(Clock::now() - started, 10s);
  // Finishing with the cancellation error must leave the task Cancelled and not failed.
  task->finish(failed.error());
  EXPECT_EQ(task->snapshot().phase, Phase::Cancelled);
  EXPECT_EQ(tls_.requests().size(), 1U);
}

TEST_F(SubscriptionFetcherTest, NotModifiedEchoesTheCallersValidatorsAndNeedsThem) {
  ScriptedResponse same;
  // The server sends a different ETag from the caller's, so the checks can tell whose value is
  // returned.
  same.status = 304;
  same.headers = {{"ETag", "\"server\""},
                  {"subscription-userinfo", "upload=1; download=2; total=30; expire=1700000000"}};
  tls_.script("/same", same);
  const auto fetch = fetcher();

  // A 304 brings no body, so the result carries back the caller's own validator. Last-Modified
  // stays empty because none was passed in. The usage figures are still read from this response's
  // headers.
  auto unchanged = fetch.fetch(tls_.url("/same"), "", "\"mine\"", std::nullopt);
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().text();
  EXPECT_TRUE(unchanged.value().not_modified);
  EXPECT_TRUE(unchanged.value().body.empty());
  EXPECT_EQ(unchanged.value().length, 0U);
  EXPECT_EQ(unchanged.value().entity_tag, "\"mine\"");
  EXPECT_EQ(unchanged.value().last_modified, std::nullopt);
  EXPECT_EQ(unchanged.value().content_type, std::nullopt);
  ASSERT_TRUE(unchanged.value().usage.has_value());
  EXPECT_EQ(unchanged.value().usage->total_bytes, 30U);
  EXPECT_EQ(unchanged.value().usage->expires_at, 1700000000U);

  // Without a validator there is no earlier copy that a 304 could confirm, so the same answer
  // becomes an error.
  const Status first_time = fetch_failure(fetch, tls_.url("/same"));
  EXPECT_EQ(first_time.error().text(), "订阅服务未返回首次添加所需内容");
}

TEST_F(SubscriptionFetcherTest, ALoopbackAddressGoesDirectOnAProxiedPath) {
  plain_.script("/sub", config_body());
  test::RecordingProxy proxy;
  auto task = std::make_shared<Task>(base::Uuid::v4(), "import", std::nullopt);
  auto got = fetcher(through_proxy(proxy.port()), task)
                 .fetch(plain_.url("/sub", "localhost"), "", std::nullopt, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value().body, kConfig);
  EXPECT_EQ(got.value().metadata().etag, "\"v1\"");
  // The builder records "local_proxy" for these options, as the test with the cancelled task
  // shows. The fetch then replaces it with the route really taken, which for localhost is direct.
  EXPECT_EQ(task->snapshot().path, "direct");
  EXPECT_TRUE(proxy.seen().empty());
}

}  // namespace
}  // namespace quorvine::subscription_task
