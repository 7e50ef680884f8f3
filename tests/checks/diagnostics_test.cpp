/*
 * Exercises the connectivity diagnostics in widening scope: one TCP port probe, one stage through
 * run_step, then the full sequence through run and through the command that loads its settings
 * from storage. The addresses reached are on loopback, and HTTPS trust comes from a throw-away CA
 * handed over in the endpoint. Tests that use a kernel start it first and copy its ports into
 * AppSettings, since the stages learn the ports from there. Where a limit has to pass, a
 * TimeScaleForTest is created before the limit is computed, so the code and the expected bounds
 * shrink together.
 */
#include "checks/diagnostics.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/sync.hpp"
#include "checks/loopback_targets.hpp"
#include "kernel_standin/standin_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::diagnostics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener whose one-place backlog is taken, so that the system drops every further SYN: a
// connect waits as it would behind a firewall that drops packets.
class DroppingPort {
 public:
  DroppingPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The braces leave the port at zero, so bind picks a free one and getsockname must run before
    // port_ can be read.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the buffer's size and then overwrites it, so it has to be set
    // beforehand.
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The system completes this handshake without an accept, and the connection then sits in the
    // queue. It must stay open as long as the listener: once it left the queue, the next connect
    // would succeed instead of hanging.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~DroppingPort() {
    ::close(filler_);
    ::close(listener_);
  }
  // The object owns two descriptors; a copy would close them a second time.
  DroppingPort(const DroppingPort&) = delete;
  DroppingPort& operator=(const DroppingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

class DiagnosticsTest : public test::StandinTest {
 protected:
  // Carries the CA that signed the trusted server, so a certificate failure in a test comes from
  // the untrusted server's foreign CA.
  Endpoint endpoint(const std::string& url) const {
    return {.url = url, .trusted_ca_file = servers_.ca_file().string()};
  }

  // A stage through the kernel, a real child, keeps the design's limit; where a test waits for a
  // limit to pass, it shortens it to a tenth.
  static constexpr double kTenth = 0.1;
  test::LoopbackTargets servers_;
};

TEST_F(DiagnosticsTest, PortStagesTellOpenClosedAndSilentPortsApart) {
  const base::TimeScaleForTest fast(kTenth);
  test::BlackHole open;
  const std::uint16_t closed = test::closed_port();
  DroppingPort dropping;
  // Taken after the scale is set, so the limit passed to the probe and the bounds checked below
  // are the same shortened value.
  const auto limit = base::scaled(kPortTimeout);

  const DiagnosticCheck reached = check_tcp_port("local_proxy", open.port(), limit);
  EXPECT_TRUE(reached.success);
  EXPECT_EQ(reached.detail, "127.0.0.1:" + std::to_string(open.port()) + " 可连接");
  EXPECT_TRUE(reached.latency_ms.has_value());

  // A refusal is an immediate answer from the system: its own error text becomes the detail, and
  // the latency stays empty, written as null in the JSON. A silent port, by contrast, does report
  // a latency.
  const DiagnosticCheck refused = check_tcp_port("controller", closed, limit);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.detail, std::strerror(ECONNREFUSED));
  EXPECT_EQ(refused.latency_ms, std::nullopt);
  EXPECT_EQ(record::write_compact(refused),
            R"({"stage":"controller","success":false,"latencyMs":null,"detail":")" +
                std::string(std::strerror(ECONNREFUSED)) + R"("})");

  const auto started = Clock::now();
  const DiagnosticCheck silent = check_tcp_port("controller", dropping.port(), limit);
  const auto spent = Clock::now() - started;
  EXPECT_FALSE(silent.success);
  EXPECT_EQ(silent.detail, kPortTimeoutText);
  ASSERT_TRUE(silent.latency_ms.has_value());
  // The cast drops any fraction of a millisecond, so the whole-millisecond latency is not asked to
  // exceed what it can express.
  EXPECT_GE(*silent.latency_ms,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  EXPECT_LT(spent, limit + 500ms) << "the stage ends at its time-out";
}

// The single MATCH,DIRECT rule makes the kernel pass each request straight to its target, so the
// differing results come from the targets and not from routing.
TEST_F(DiagnosticsTest, HttpStagePassesOnlyOnTheExpectedAnswerThroughTheKernel) {
  auto kernel = start("rules:\n  - MATCH,DIRECT\n");
  models::AppSettings settings;
  settings.mixed_port = kernel->mixed_port();
  settings.controller_port = kernel->controller_port();
  struct Case {
    std::string url;
    bool success;
    std::string detail;  // the start of it
  };
  const Case cases[] = {
      {servers_.url("/generate_204"), true, "HTTP 204"},
      {servers_.url("/ok"), false, "HTTP 200：期望 HTTP 204，可能被网络登录页或拦截设备接管"},
      {servers_.url("/busy"), false, "HTTP 503"},
      {servers_.untrusted_url("/generate_204"), false, "SSL peer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const DiagnosticCheck check = run_step(settings, DiagnosticStage::HttpProxy, endpoint(c.url));
    EXPECT_EQ(check.stage, "http_proxy");
    EXPECT_EQ(check.success, c.success);
    EXPECT_TRUE(check.detail.starts_with(c.detail)) << check.detail;
    EXPECT_TRUE(check.latency_ms.has_value());
    // A failure may carry more text after the listed start; a success must be exactly "HTTP 204".
    if (c.success) {
      EXPECT_EQ(check.detail, c.detail);
    }
  }

  // Created only now, so that the cases above, which go through a real child process, keep their
  // full limits.
  const base::TimeScaleForTest fast(kTenth);
  const auto started = Clock::now();
  // The black hole's backlog completes the TCP connect but no TLS reply follows, so only the
  // time-out can end this request.
  const DiagnosticCheck held =
      run_step(settings, DiagnosticStage::HttpProxy, endpoint(servers_.black_hole_url("/")));
  const auto limit = base::scaled(kHttpTimeout);
  EXPECT_FALSE(held.success);
  EXPECT_TRUE(held.detail.starts_with("Timeout was reached")) << held.detail;
  // The client's timer counts whole milliseconds from its own start, so it may fire a hair early.
  EXPECT_GE(Clock::now() - started, limit - 10ms);
  EXPECT_LT(Clock::now() - started, limit + 700ms) << "the stage ends at its time-out";
}

// The kernel itself keeps running; only the proxy port in the settings points at a closed port.
// The first and third stages therefore fail while the controller passes, which shows that a failed
// stage does not stop the later ones.
TEST_F(DiagnosticsTest, EveryStageRunsInOrderWhenTheKernelIsGone) {
  auto kernel = start("rules:\n  - MATCH,DIRECT\n");
  models::AppSettings settings;
  settings.mixed_port = test::closed_port();
  settings.controller_port = kernel->controller_port();
  const auto checks = diagnostics::run(settings, endpoint(servers_.url("/generate_204")));
  ASSERT_EQ(checks.size(), 3U);
  EXPECT_EQ(checks[0].stage, "local_proxy");
  EXPECT_FALSE(checks[0].success);
  EXPECT_EQ(checks[0].latency_ms, std::nullopt);
  EXPECT_EQ(checks[1].stage, "controller");
  EXPECT_TRUE(checks[1].success);
  EXPECT_EQ(checks[1].detail, "127.0.0.1:" + std::to_string(kernel->controller_port()) + " 可连接");
  EXPECT_EQ(checks[2].stage, "http_proxy");
  EXPECT_FALSE(checks[2].success);
  EXPECT_TRUE(checks[2].latency_ms.has_value());
  // libcurl's reason, its general words said once.
  const std::string& detail = checks[2].detail;
  const auto general = detail.find("Couldn't connect to server");
  EXPECT_NE(general, std::string::npos) << detail;
  // If the words are missing altogether, general + 1 wraps round to zero and this search finds
  // nothing either, so only the expectation above fails.
  EXPECT_EQ(detail.find("Couldn't connect to server", general + 1), std::string::npos) << detail;
}

TEST_F(DiagnosticsTest, TheStageArgumentAcceptsOnlyTheThreeWords) {
  // Spelling out std::pair once fixes the list's element type, which lets the other entries be
  // plain braces.
  for (const auto& [word, stage] : {std::pair{"local_proxy", DiagnosticStage::LocalProxy},
                                    {"controller", DiagnosticStage::Controller},
                                    {"http_proxy", DiagnosticStage::HttpProxy}}) {
    auto args = record::parse<StepArgs>(std::string(R"({"stage":")") + word + "\"}");
    ASSERT_TRUE(args.ok()) << word;
    EXPECT_EQ(args->stage, stage);
  }
  // The error has to name both the rejected word and the three accepted ones.
  auto refused = record::parse<StepArgs>(R"({"stage":"dns"})");
  ASSERT_FALSE(refused.ok());
  for (const char* word : {"dns", "local_proxy", "controller", "http_proxy"}) {
    EXPECT_NE(refused.error().find(word), std::string::npos) << refused.error();
  }
}

// The ports reach the command only through the saved file, so the controller failure below depends
// on the closed port having been read back from storage.
TEST_F(DiagnosticsTest, CommandReadsTheStoredSettings) {
  test::TempDir data;
  auto store = storage::AppStorage::from_root(data.path());
  ASSERT_TRUE(store.ok());
  models::AppSettings settings;
  settings.mixed_port = test::closed_port();
  settings.controller_port = test::closed_port();
  ASSERT_TRUE(store->save_settings(settings).ok());
  auto checks = run_connectivity_diagnostics(*store, endpoint(servers_.url("/generate_204")));
  ASSERT_TRUE(checks.ok());
  ASSERT_EQ(checks->size(), 3U);
  EXPECT_FALSE((*checks)[1].success);
  const std::string json = record::write_compact(*checks);
  EXPECT_TRUE(json.starts_with(R"([{"stage":"local_proxy","success":false,"latencyMs":null,)"))
      << json;
}

}  // namespace
}  // namespace quorvine::diagnostics
