/*
 * Tests how the outcomes of HTTPS requests become a verdict on connectivity. The first tests feed
 * hand-made errors and checks to the classifier, the report builder and the final gate; RouteTest
 * then applies the same judgement to real loopback requests, over a recording proxy for the local
 * route and with a TUN client for the other; SafetyCommandTest runs the command from stored
 * settings through a kernel. Throughout, google and cloudflare are the basic targets, one of which
 * has to pass, while openai is advisory and can only add a warning. Retries and skipped work are
 * judged by side effects: connections the proxy saw, requests the servers counted and lines in the
 * fixture's journal.
 */
#include "checks/network_safety.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "checks/loopback_targets.hpp"
#include "kernel_standin/standin_fixture.hpp"
#include "store/app_log.hpp"
#include "store/storage.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::network_safety {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::http::ErrorKind;

// Several inputs fit more than one rule, and those pin the order. "TLS write: Broken pipe" holds
// both a TLS word and a pipe word and counts as an interrupted handshake, while "TLS alert" alone
// is Tls and "Broken pipe" alone is Connect. Likewise a Timeout error that mentions a certificate
// problem is Certificate, and a failed CONNECT tunnel is Tunnel although its kind is Connect.
// Moving a rule changes these results.
TEST(TransportErrorTest, ClassifiesTheFirstMatchingRule) {
  struct Case {
    std::string_view name;
    base::http::Error error;
    TransportFailure failure;
  };
  const Case cases[] = {
      {"certificate wins over a time-out",
       {ErrorKind::Timeout, 28, "Timeout was reached", "SSL certificate problem: expired"},
       TransportFailure::Certificate},
      {"invalid peer",
       {ErrorKind::Other, 0, "", "invalid peer certificate"},
       TransportFailure::Certificate},
      {"certnotvalid", {ErrorKind::Other, 0, "", "CertNotValid"}, TransportFailure::Certificate},
      {"time-out",
       {ErrorKind::Timeout, 28, "Timeout was reached", "Operation timed out"},
       TransportFailure::Timeout},
      {"dns",
       {ErrorKind::Other, 6, "Couldn't resolve host name", "Could not resolve host: x"},
       TransportFailure::Dns},
      {"tunnel",
       {ErrorKind::Connect, 56, "", "CONNECT tunnel failed, response 502"},
       TransportFailure::Tunnel},
      {"tls and broken pipe",
       {ErrorKind::Other, 0, "", "TLS write: Broken pipe"},
       TransportFailure::TlsHandshakeInterrupted},
      {"handshake and eof",
       {ErrorKind::Other, 0, "", "handshake: unexpected EOF"},
       TransportFailure::TlsHandshakeInterrupted},
      {"tls alone",
       {ErrorKind::Other, 0, "", "TLS alert, protocol version"},
       TransportFailure::Tls},
      {"broken pipe alone", {ErrorKind::Other, 0, "", "Broken pipe"}, TransportFailure::Connect},
      {"refused connection",
       {ErrorKind::Connect, 7, "Couldn't connect to server", "Connection refused"},
       TransportFailure::Connect},
      {"anything else", {ErrorKind::Other, 0, "", "weird"}, TransportFailure::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Classified classified = transport_error(c.error);
    EXPECT_EQ(classified.failure, c.failure);
    // The detail is the class text, a full-width colon and the error's own message; only the tail
    // is compared here.
    EXPECT_TRUE(classified.detail.ends_with("：" + c.error.message())) << classified.detail;
  }
}

// With no message in the error, the colon is dropped as well. With one, the value of a token in a
// URL must not reach the detail, which ends up in warnings and in the log.
TEST(TransportErrorTest, DetailIsTheClassTextAloneWithoutACauseAndSanitisesOne) {
  EXPECT_EQ(transport_error({ErrorKind::Timeout, 0, "", ""}).detail, "连接或响应超时");
  const Classified classified =
      transport_error({ErrorKind::Other, 0, "", "refused https://example.test/feed?token=abc123"});
  EXPECT_TRUE(classified.detail.starts_with("网络传输失败：")) << classified.detail;
  EXPECT_EQ(classified.detail.find("abc123"), std::string::npos) << classified.detail;
}

// Builds a finished check without a request. The URL, expected status and latency keep their
// defaults, which is why the JSON expected further down shows an empty URL and zeros.
NetworkSafetyCheck made(std::string target, bool success, std::string detail = "x",
                        std::optional<TransportFailure> failure = std::nullopt) {
  NetworkSafetyCheck check;
  check.target = std::move(target);
  check.success = success;
  check.detail = std::move(detail);
  check.failure_kind = failure;
  return check;
}

// One basic pass is enough: google carries the first report although the other two fail, and each
// failure still yields a warning, worded differently for the advisory target. In the second report
// openai and a name outside the table both pass, yet neither counts, so the failed google makes
// the whole report fail.
TEST(VerdictTest, BasicTargetsDecideAndEveryFailureWarns) {
  const auto& targets = default_targets();
  const NetworkSafetyReport one_basic = assemble_report(
      "e",
      {made("google", true), made("cloudflare", false, "期望 HTTP 204，实际 HTTP 500"),
       made("openai", false, "期望 HTTP 401，实际 HTTP 200")},
      targets);
  EXPECT_TRUE(one_basic.success);
  EXPECT_EQ(one_basic.warnings,
            (std::vector<std::string>{
                "基础连通性检测目标 cloudflare 未通过: 期望 HTTP 204，实际 HTTP 500",
                "OpenAI 专项检测未通过: 期望 HTTP 401，实际 HTTP 200；不影响基础连通性判定"}));
  const NetworkSafetyReport advisory_only = assemble_report(
      "e", {made("openai", true), made("elsewhere", true), made("google", false, "d")}, targets);
  EXPECT_FALSE(advisory_only.success);
  EXPECT_EQ(advisory_only.warnings,
            std::vector<std::string>{"基础连通性检测目标 google 未通过: d"});
  // A missing status is written as null, and the failure kind as a lower-case word.
  EXPECT_EQ(record::write_compact(made("google", false, "d", TransportFailure::Dns)),
            R"({"target":"google","url":"","success":false,"expectedStatus":0,)"
            R"("actualStatus":null,"latencyMs":0,"detail":"d","failureKind":"dns"})");
}

// The message lists all failed targets, the advisory one included, but the retry flag looks at the
// basic ones alone. Certificate and Tls are final, so the time-out of openai cannot make the error
// retryable.
TEST(VerdictTest, RequireConnectivityListsEveryFailureAndIsRetryableOnlyForBasicKinds) {
  auto both = require_connectivity(
      assemble_report("e",
                      {made("google", false, "a", TransportFailure::Certificate),
                       made("cloudflare", false, "b", TransportFailure::Tls),
                       made("openai", false, "c", TransportFailure::Timeout)},
                      default_targets()),
      "前缀");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().display(),
            "网络预检失败: 前缀，本地核心已启动，但基础连通性目标均未通过: google: a; "
            "cloudflare: b; openai: c。请在“日志 → "
            "应用日志”查看原因，并检查所选节点、系统时间及安全软件；未跳过安全预检");
  EXPECT_FALSE(both.error().retryable()) << "a retryable advisory failure does not count";

  // A report without checks has no basic pass and is refused too, with an empty list between the
  // colon and the full stop. KernelClaim::Unknown leaves out the words saying that the local core
  // has started, which the default puts in.
  auto empty = require_connectivity(assemble_report("e", {}, default_targets()), "前缀",
                                    KernelClaim::Unknown);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(),
            "网络预检失败: 前缀，基础连通性目标均未通过: 。请在“日志 → "
            "应用日志”查看原因，并检查所选节点、系统时间及安全软件；未跳过安全预检");
}

// ---- checks against loopback servers ----

class RouteTest : public ::testing::Test {
 protected:
  // Mirrors the three-target table with URLs chosen by the test. Since openai expects 401, /models
  // passes for it and /ok, answering 200, fails.
  std::vector<SafetyTarget> targets(std::string google, std::string cloudflare,
                                    std::string openai) const {
    return {{.name = "google", .url = std::move(google), .expected_status = 204},
            {.name = "cloudflare", .url = std::move(cloudflare), .expected_status = 204},
            {.name = "openai", .url = std::move(openai), .expected_status = 401, .advisory = true}};
  }
  Reach reach(std::vector<SafetyTarget> chosen) const {
    return {.targets = std::move(chosen), .trusted_ca_file = servers_.ca_file().string()};
  }
  base::http::Client tun() const {
    return tun_client_trusting(servers_.ca_file().string()).value();
  }
  // Messages in the order in which the journal lists its entries, without their other fields.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    for (const auto& entry : journal_.entries()) {
      lines.push_back(entry.message);
    }
    return lines;
  }
  // Counts entries equal to the whole text; a line that merely contains it is not counted.
  std::size_t count_logged(std::string_view text) const {
    const auto lines = logged();
    return static_cast<std::size_t>(std::ranges::count(lines, std::string(text)));
  }

  // A check's reads go to real servers and keep the design's limits; a test that waits for a
  // limit or a pause to pass shortens it to a tenth.
  static constexpr double kTenth = 0.1;
  test::TempDir log_dir_;
  // Must stay below log_dir_: the path is built from that directory, and members are destroyed in
  // reverse order, so the journal goes before the directory does.
  app_log::ScopedJournalForTest journal_{(log_dir_.path() / "app-log.json").string(), 3,
                                         base::Clock::system()};
  test::LoopbackTargets servers_;
};

// Success means that the status equals the expected one, so a 401 can pass, with a detail saying
// that it proves reachability and nothing about a login. A wrong status still records what came
// back and has no failure kind, because the transport worked. When no response arrives it is the
// reverse: no status, but a failure kind.
TEST_F(RouteTest, OneCheckReadsTheHeadAndExplainsWhatCameBack) {
  const base::http::Client client = tun();
  struct Case {
    std::string url;
    std::uint16_t expected;
    bool success;
    std::optional<std::uint16_t> status;
    std::string detail;  // the start of it
    std::optional<TransportFailure> failure;
  };
  const Case cases[] = {
      {servers_.url("/generate_204"), 204, true, 204, "HTTP 204", std::nullopt},
      {servers_.url("/models"), 401, true, 401, "HTTP 401：仅证明接口可达，未验证登录或模型请求",
       std::nullopt},
      {servers_.url("/ok"), 401, false, 200, "期望 HTTP 401，实际 HTTP 200", std::nullopt},
      {servers_.untrusted_url("/generate_204"), 204, false, std::nullopt, "安全连接校验未通过：",
       TransportFailure::Certificate},
      {servers_.closed_url("/"), 204, false, std::nullopt, "TCP/代理连接失败：",
       TransportFailure::Connect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const NetworkSafetyCheck check =
        check_target(client, {.name = "t", .url = c.url, .expected_status = c.expected});
    EXPECT_EQ(check.success, c.success);
    EXPECT_EQ(check.actual_status, c.status);
    EXPECT_TRUE(check.detail.starts_with(c.detail)) << check.detail;
    EXPECT_EQ(check.failure_kind, c.failure);
    EXPECT_EQ(check.url, c.url);
  }
}

// A second pass needs two things: no basic target passed, and a basic failure was of a retryable
// kind. One pass with a 503 beside it is already a success, and certificate failures would only
// repeat. The time-outs give two passes, hence 3 * 2 = 6 CONNECTs, openai being asked again
// although it had passed, and 2 - 1 = 1 retry line in the log.
TEST_F(RouteTest, LocalRouteTriesASecondPassOnlyForRetryableBasicFailures) {
  const base::TimeScaleForTest fast(kTenth);
  struct Case {
    std::string_view name;
    std::vector<SafetyTarget> targets;
    bool passed;
    std::size_t passes;
  };
  const Case cases[] = {
      {"one basic target passes: one pass, a warning",
       targets(servers_.url("/generate_204"), servers_.url("/busy"), servers_.url("/models")), true,
       1},
      {"certificate failures are final",
       targets(servers_.untrusted_url("/generate_204"), servers_.untrusted_url("/generate_204"),
               servers_.url("/models")),
       false, 1},
      {"time-outs earn exactly one more pass",
       targets(servers_.black_hole_url("/g"), servers_.black_hole_url("/c"),
               servers_.url("/models")),
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each case starts its count at zero. The journal is shared by all cases, so
    // its retry lines are compared with the count taken before the call.
    test::RecordingProxy proxy;
    models::AppSettings settings;
    settings.mixed_port = proxy.port();
    const std::size_t warned_before = count_logged(kLocalRetryText);
    auto verdict = verify_local_proxy(settings, reach(c.targets));
    EXPECT_EQ(verdict.ok(), c.passed);
    // Three CONNECTs per pass, one per target.
    EXPECT_EQ(proxy.seen().size(), 3 * c.passes);
    EXPECT_EQ(count_logged(kLocalRetryText) - warned_before, c.passes - 1);
    if (verdict.ok()) {
      EXPECT_EQ(verdict->proxy_endpoint, local_proxy_address(proxy.port()));
      // Only the first case gets here, and there /busy answers 503 for cloudflare, so exactly one
      // warning is due.
      EXPECT_EQ(verdict->warnings,
                std::vector<std::string>{"基础连通性检测目标 cloudflare 未通过: 期望 HTTP "
                                         "204，实际 HTTP 503"});
    } else {
      EXPECT_EQ(verdict.error().dto().code, "NETWORK_CHECK_FAILED");
      EXPECT_TRUE(verdict.error().display().starts_with(
          "网络预检失败: 连接检查暂未通过，基础连通性目标均未通过: google: "))
          << verdict.error().display();
      // The condition that earned a second pass also marks the final error as worth retrying by
      // the caller.
      EXPECT_EQ(verdict.error().retryable(), c.passes == 2);
    }
  }
}

// The report succeeds although openai receives 200 instead of 401, because that target is
// advisory. Its failure is still logged, and the lines follow the order of the target table. Each
// one reads target, detail and latency, separated by full-width semicolons.
TEST_F(RouteTest, LocalPassLogsEachCheckInTargetOrder) {
  test::RecordingProxy proxy;
  models::AppSettings settings;
  settings.mixed_port = proxy.port();
  auto report = inspect_local_proxy(
      settings, reach(targets(servers_.url("/generate_204"), servers_.url("/generate_204"),
                              servers_.url("/ok"))));
  ASSERT_TRUE(report.ok());
  const std::string json = record::write_compact(*report);
  EXPECT_TRUE(json.starts_with(R"({"success":true,"proxyEndpoint":"http://127.0.0.1:)")) << json;
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_TRUE(lines[0].starts_with("google；HTTP 204；")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("cloudflare；HTTP 204；")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("openai；期望 HTTP 401，实际 HTTP 200；")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" ms"));
}

// A further attempt needs a basic target whose failure is retryable and enough time for the pause
// before it. The refused google meets both and uses up the three attempts. With 50 ms left the
// pause alone would reach the deadline, so the first attempt is also the last. A 503 and a
// certificate failure are both final, which leaves nothing to try again.
TEST_F(RouteTest, TunAttemptsRetryOnlyRetryableBasicTargetsWithinTheDeadline) {
  const base::TimeScaleForTest fast(kTenth);
  struct Case {
    std::string_view name;
    std::vector<SafetyTarget> targets;
    // Deadline from the start; none: the overall limit.
    std::optional<std::chrono::milliseconds> deadline;
    // One entry per attempt: false for the first, true for each repeat. Its length is also the
    // number of attempts that the error message must state.
    std::vector<bool> progress;
  };
  const auto tls = servers_.untrusted_url("/generate_204");
  const Case cases[] = {
      {"refused google is tried three times, the certificate failure once",
       targets(servers_.closed_url("/"), tls, servers_.url("/models")),
       std::nullopt,
       {false, true, true}},
      {"a pause that would reach the deadline ends the attempts",
       targets(servers_.closed_url("/"), tls, servers_.url("/models")),
       50ms,
       {false}},
      {"a status mismatch is final",
       targets(servers_.url("/busy"), tls, servers_.url("/models")),
       std::nullopt,
       {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> seen;
    TunRetry retry{.targets = c.targets};
    // Turned into a point in time just before the call, so the work of earlier cases does not eat
    // into it.
    if (c.deadline) {
      retry.deadline = Clock::now() + *c.deadline;
    }
    auto verdict = verify_tun_route_with_progress(
        tun(), [&seen](bool again) { seen.push_back(again); }, retry);
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(seen, c.progress);
    EXPECT_NE(verdict.error().display().find("TUN 外网健康检查失败（已检查 " +
                                             std::to_string(seen.size()) + " 次，最多 30 秒）"),
              std::string::npos)
        << verdict.error().display();
    // This route makes no claim that the local core has started, whereas the startup check below
    // does.
    EXPECT_EQ(verdict.error().display().find("本地核心已启动"), std::string::npos);
  }
  // Counted over the whole table: only the first case reaches a second attempt. The text keeps
  // saying 30 seconds although the test runs at a tenth of the time.
  EXPECT_EQ(count_logged("TUN 外网检查：第 2/3 次；总时限 30 秒"), 1U);
}

// Both basic targets hang, so the deadline has to end the check, between 400 and 900 ms after the
// start. The answer from openai does not help, being advisory. The cut targets appear in the error
// with their own text, and the error is retryable.
TEST_F(RouteTest, TunDeadlineCutsUnfinishedChecksAndNeverWaitsLonger) {
  const base::TimeScaleForTest fast(kTenth);
  const auto started = Clock::now();
  const auto limit = 400ms;
  auto verdict = verify_tun_startup(
      tun(), {},
      {.targets = targets(servers_.black_hole_url("/g"), servers_.black_hole_url("/c"),
                          servers_.url("/models")),
       .deadline = started + limit});
  const auto spent = Clock::now() - started;
  ASSERT_FALSE(verdict.ok());
  EXPECT_GE(spent, limit);
  EXPECT_LT(spent, limit + 500ms) << "the deadline ends the check";
  EXPECT_NE(verdict.error().display().find("已检查 1 次"), std::string::npos);
  EXPECT_NE(verdict.error().display().find("本地核心已启动"), std::string::npos);
  EXPECT_NE(verdict.error().display().find(std::string("google: ") + std::string(kTunCheckCutText)),
            std::string::npos)
      << verdict.error().display();
  EXPECT_TRUE(verdict.error().retryable());
  // A check cut off by the deadline is logged with 30000 ms, not with the roughly 400 ms it
  // actually ran.
  EXPECT_EQ(count_logged("google；" + std::string(kTunCheckCutText) + "；30000 ms"), 1U);
}

// Startup returns at the first basic pass and keeps only the checks finished by then. The time
// scale is left alone here, so an answer within a second shows that the two hanging requests were
// given up rather than waited for. The later probe then fills in the targets missing from that
// report.
TEST_F(RouteTest, TunStartupStopsAtTheFirstBasicPassAndTheProbeCompletesTheReport) {
  const auto started = Clock::now();
  auto report = verify_tun_startup(
      tun(), {},
      {.targets = targets(servers_.url("/generate_204"), servers_.black_hole_url("/c"),
                          servers_.black_hole_url("/o"))});
  ASSERT_TRUE(report.ok());
  EXPECT_LT(Clock::now() - started, 1s) << "the black-holed checks were abandoned";
  ASSERT_EQ(report->checks.size(), 1U);
  EXPECT_EQ(report->checks[0].target, "google");
  EXPECT_EQ(report->proxy_endpoint, kTunEndpoint);

  // The same names with other URLs: cloudflare now gets a 503, the one warning expected, and
  // openai its 401. A second google check would raise the count for /generate_204 above one.
  const Reach all =
      reach(targets(servers_.url("/generate_204"), servers_.url("/busy"), servers_.url("/models")));
  auto completed = finish_tun_diagnostics(*report, all);
  ASSERT_TRUE(completed.ok());
  std::vector<std::string> order;
  for (const auto& check : completed->checks) {
    order.push_back(check.target);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"google", "cloudflare", "openai"}));
  EXPECT_EQ(completed->warnings.size(), 1U);
  EXPECT_EQ(servers_.requests("/generate_204"), 1U) << "google is not checked again";

  // A full report, shuffled, with a name outside the table: no request, the table's order.
  NetworkSafetyReport full = *completed;
  // The order becomes openai, cloudflare, google, with the foreign name added last, so a probe
  // that left the order alone would fail the checks below.
  std::reverse(full.checks.begin(), full.checks.end());
  full.checks.push_back(made("elsewhere", false));
  auto sorted = finish_tun_diagnostics(full, all);
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(servers_.requests("/busy"), 1U);
  // A name the table does not know sorts ahead of the table's own. Its failure adds the second
  // warning, next to the one for cloudflare.
  EXPECT_EQ(sorted->checks.front().target, "elsewhere");
  EXPECT_EQ(sorted->checks[1].target, "google");
  EXPECT_EQ(sorted->warnings.size(), 2U);
}

// No target ever answers, so the stop request after 100 ms is what ends the call; the 600 ms bound
// leaves half a second for it to take effect. The result is a runtime error with the stopped text,
// not a failed network check, so giving up is not mistaken for a lack of connectivity.
TEST_F(RouteTest, AbandonedTunCheckFailsPromptly) {
  const base::TimeScaleForTest fast(kTenth);
  std::stop_source stop;
  // Holds a reference to stop and is joined by its destructor, so it has to be declared after it.
  std::jthread ender([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto started = Clock::now();
  auto verdict = verify_tun_route(
      tun(), {.targets = targets(servers_.black_hole_url("/g"), servers_.black_hole_url("/c"),
                                 servers_.black_hole_url("/o")),
              .deadline = std::nullopt,
              .stop = stop.get_token()});
  ASSERT_FALSE(verdict.ok());
  EXPECT_EQ(verdict.error().display(), "Mihomo 运行失败: " + std::string(kTunCheckStoppedText));
  EXPECT_LT(Clock::now() - started, 600ms);
}

// ---- the command against the stand-in kernel ----

class SafetyCommandTest : public test::StandinTest {
 protected:
  // Each call opens the same root and saves over the previous settings, so a test can change a
  // port and simply call it again.
  storage::AppStorage store(const models::AppSettings& settings) {
    auto opened = storage::AppStorage::from_root(data_.path());
    EXPECT_TRUE(opened.ok());
    EXPECT_TRUE(opened->save_settings(settings).ok());
    return std::move(opened).value();
  }
  // The 503 from /busy fails cloudflare on purpose: a successful run must still show one warning.
  Reach reach() const {
    return {.targets =
                {{.name = "google", .url = servers_.url("/generate_204"), .expected_status = 204},
                 {.name = "cloudflare", .url = servers_.url("/busy"), .expected_status = 204},
                 {.name = "openai",
                  .url = servers_.url("/models"),
                  .expected_status = 401,
                  .advisory = true}},
            .trusted_ca_file = servers_.ca_file().string()};
  }

  // The checks run through the kernel, a real child, at the design's limits.
  test::TempDir data_;
  test::LoopbackTargets servers_;
};

TEST_F(SafetyCommandTest, ChecksThroughTheRunningKernelAndRefusesNeutrallyWithoutOne) {
  auto kernel = start("rules:\n  - MATCH,DIRECT\n");
  models::AppSettings settings;
  settings.mixed_port = kernel->mixed_port();
  auto report = run_network_safety_check(store(settings), reach());
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_TRUE(report->success);
  EXPECT_EQ(report->checks.size(), 3U);
  EXPECT_EQ(report->warnings.size(), 1U);

  // The kernel goes on running, but the stored port now leads nowhere, so no basic target can
  // pass. The refusal is retryable and must not say that the local core has started, since the
  // command only knows a port number.
  settings.mixed_port = test::closed_port();
  auto refused = run_network_safety_check(store(settings), reach());
  ASSERT_FALSE(refused.ok());
  const AppErrorDto dto = refused.error().dto();
  EXPECT_EQ(dto.code, "NETWORK_CHECK_FAILED");
  EXPECT_TRUE(dto.retryable);
  EXPECT_EQ(refused.error().display().find("本地核心已启动"), std::string::npos);
}

// The storage is opened first and the file spoilt afterwards, so the failure comes from loading
// the settings inside the command and not from opening the root.
TEST_F(SafetyCommandTest, UnreadableSettingsRejectBeforeAnyRequest) {
  const auto opened = storage::AppStorage::from_root(data_.path());
  ASSERT_TRUE(opened.ok());
  // Without the directory the stream below would fail quietly, and the settings would be missing
  // instead of unreadable.
  std::filesystem::create_directories(data_.path());
  std::ofstream(data_.path() / "settings.json") << "{not json";
  auto refused = run_network_safety_check(*opened, reach());
  ASSERT_FALSE(refused.ok());
  // The error alone would not show when the command gave up; the zero count shows that google was
  // not asked before the settings were read.
  EXPECT_EQ(servers_.requests("/generate_204"), 0U);
}

}  // namespace
}  // namespace quorvine::network_safety
