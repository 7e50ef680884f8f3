// The controller client against the stand-in kernel and, where a status or a broken answer the
// stand-in cannot give is needed, against loopback servers.

#include "kernel/mihomo_api.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "base/url.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "kernel/api_client.hpp"
#include "kernel/controller_commands.hpp"
#include "kernel/device_config.hpp"
#include "kernel_standin/loopback_servers.hpp"
#include "kernel_standin/socket_client.hpp"
#include "kernel_standin/standin_fixture.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::mihomo_api {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using node_test::NodeState;
using Json = base::json::Value;

constexpr std::string_view kTestUrl = "http://127.0.0.1:9/generate_204";

// Builds a client from a bare port and secret, without AppSettings. The check is an EXPECT because
// an ASSERT returns void and cannot be used in a function that returns a value; the display text
// is only evaluated when the build failed.
MihomoApiClient client_for(std::uint16_t port, std::string secret,
                           milliseconds limit = kRequestLimit) {
  auto client = MihomoApiClient::build_client(port, std::move(secret), limit);
  EXPECT_TRUE(client) << client.error().display();
  return std::move(client).value();
}

// Time elapsed on the steady clock, which changes to the system time do not move. The cast drops
// fractions, so 999.9 ms counts as 999 and a lower bound of 1000 ms is met only after the full
// second.
milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // Stores the previous value before overwriting it. Several objects may be alive at once; they
  // are destroyed in reverse order of construction, so two of them on one name would still end
  // with the first value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      // Copied into a string at once, because the pointer from getenv may no longer be valid after
      // the setenv below.
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than left empty, since a program can
  // tell the two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would run the restoring destructor a second time, possibly over a value set in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set before, which differs from a variable set to an empty
  // string.
  std::optional<std::string> old_;
};

// Accepts connections on loopback and hands each to `serve` on a thread of its own; `serve`
// closes the socket.
class RawLoopbackServer {
 public:
  // The socket listens before the constructor returns, so port() is valid and a client may connect
  // at once. The thread starts in the body, not in the initializer list, because mutex_ and
  // connections_ are declared after acceptor_ and would not exist yet when the thread first
  // touched them.
  explicit RawLoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listener_ = test::listen_loopback(port_);
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        // A failing accept is the signal to stop: the destructor shuts the listener down, which
        // ends the blocked call with an error.
        if (fd < 0) {
          return;
        }
        const std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve_(fd); });
      }
    });
  }
  // Stops in order: shutting down the listener wakes the acceptor, and once that is joined no
  // thread can be added to connections_, so the loop reads it without the lock. Each connection is
  // then waited for, so a `serve` that never returns would hang the test here.
  ~RawLoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (std::thread& connection : connections_) {
      connection.join();
    }
  }
  // The threads hold the address of this object, so it must stay where it was built.
  RawLoopbackServer(const RawLoopbackServer&) = delete;
  RawLoopbackServer& operator=(const RawLoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int fd)> serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

// Keeps each request head and closes without answering.
class DroppingServer {
 public:
  std::uint16_t port() const { return server_.port(); }
  // Returns a copy made under the lock, since connection threads may still be adding heads while a
  // test looks at them.
  std::vector<std::string> heads() const {
    const std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  // Last: it stops before the members its connections use.
  RawLoopbackServer server_{[this](int fd) {
    std::string head = test::read_head(fd);
    {
      // Recorded before the close that the client sees, so a test never reads too early.
      const std::lock_guard lock(mutex_);
      heads_.push_back(std::move(head));
    }
    ::close(fd);
  }};
};

// Answers every GET on a kept-alive connection, and closes a connection that carries a PUT once
// the whole request is in, without answering: the connection dies after the request was sent.
class PutDroppingServer {
 public:
  // The port is chosen by the inner server, which is already listening when construction ends.
  std::uint16_t port() const { return server_.port(); }
  int puts() const { return puts_; }

 private:
  // Handles one connection until the peer ends it, a PUT arrives or sending fails. All three ways
  // out lead to the single close at the end, so the socket is closed exactly once.
  void serve(int fd) {
    while (true) {
      const std::string head = test::read_head(fd);
      // No head means there is no further request on this connection.
      if (head.empty()) {
        break;
      }
      if (head.starts_with("PUT ")) {
        const auto at = head.find("Content-Length: ");
        // The header name with its colon and space is 16 characters long, so the number starts at
        // `at + 16`; stoul stops at the carriage return after the digits. A request without the
        // header is taken to have no body.
        std::size_t left = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        char c = 0;
        // The body is consumed before closing so that the client has sent the whole request when
        // the connection ends. Closing with bytes still unread could also make the system send a
        // reset instead of an orderly end.
        while (left > 0 && ::recv(fd, &c, 1, 0) == 1) {
          --left;
        }
        // Counted before the close below, so a client that has seen the connection end finds the
        // request already in puts().
        ++puts_;
        break;
      }
      // The stated length of 2 matches the body `{}`. It tells the client where the answer ends
      // without a close, which is what lets the connection stay open for another request.
      constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      if (!test::send_all(fd, kAnswer)) {
        break;
      }
    }
    ::close(fd);
  }

  // Atomic because a connection thread increments it while the test thread reads it. It is
  // declared before server_, so it is destroyed after the server has joined its threads.
  std::atomic<int> puts_{0};
  RawLoopbackServer server_{[this](int fd) { serve(fd); }};
};

// A loopback controller whose answers the test sets; records every request it sees.
class ScriptedController {
 public:
  // One request as it arrived. The path keeps its percent-encoding, and the query leaves out the
  // question mark; it is empty both when there was no question mark and when nothing followed it.
  struct Seen {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
  };

  // Registers one handler for every path under four methods and starts the server only then, so no
  // request can arrive before its route exists.
  ScriptedController() {
    // Works in three steps: record the request, pause, answer. Recording comes first, so a request
    // counts even when the client gives up during the pause.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      {
        const std::lock_guard lock(mutex_);
        const auto query_at = request.target.find('?');
        // The raw target, so that the test sees the path as it was encoded.
        seen_.push_back({request.method, request.target.substr(0, request.target.find('?')),
                         query_at == std::string::npos ? "" : request.target.substr(query_at + 1),
                         request.body});
      }
      // The pause is taken without the lock; otherwise seen() and answer() would block in the test
      // for as long as a reply is held back.
      if (delay_ms_ > 0) {
        std::this_thread::sleep_for(milliseconds(delay_ms_.load()));
      }
      // Status and body are read after the pause, so an answer set while a request waits is the
      // one it receives. Both are read under one lock and cannot come from two different calls of
      // answer().
      const std::lock_guard lock(mutex_);
      response.status = status_;
      response.set_content(body_, "application/json");
    };
    const std::string any = ".*";
    server_.server().Get(any, handler);
    server_.server().Put(any, handler);
    server_.server().Delete(any, handler);
    server_.server().Patch(any, handler);
    server_.start();
  }

  std::uint16_t port() const { return server_.port(); }
  // Sets the reply for all requests from now on, until the next call. Earlier entries in the
  // record stay, which is why the tests look at seen().back() after changing the answer.
  void answer(int status, std::string body = "{}") {
    const std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Applies to each later request until it is changed; zero turns the pause off.
  void delay(milliseconds pause) { delay_ms_ = pause.count(); }
  std::vector<Seen> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  test::LoopbackHttpServer server_;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  std::atomic<long long> delay_ms_{0};
  std::vector<Seen> seen_;
};

// ---- construction, bearer secret, proxies ----

TEST(MihomoApiClient, BuildsTheLoopbackBaseAndEncodesEachNameAsOneSegment) {
  const MihomoApiClient client = client_for(9090, "s");
  EXPECT_EQ(client.base_url(), "http://127.0.0.1:9090/");
  EXPECT_EQ(client.request_limit(), kRequestLimit);
  // A slash or space inside a name must be escaped, or `a/b c` would turn into two path segments
  // and reach another endpoint.
  EXPECT_EQ(*client.path_url({"proxies", "a/b c", "delay"}),
            "http://127.0.0.1:9090/proxies/a%2Fb%20c/delay");
  // Two bare dots are a parent-directory step in a URL and may be resolved away before sending, so
  // even these normally harmless characters are escaped when they form the whole segment.
  EXPECT_EQ(*client.path_url({".."}), "http://127.0.0.1:9090/%2E%2E");
  // The ampersand inside the test address becomes %26; left bare, it would end the `url` parameter
  // and start a new one named `b`.
  EXPECT_EQ(with_query("http://h/p", delay_query("http://x/?a=1&b", 5000, "204")),
            "http://h/p?url=http%3A%2F%2Fx%2F%3Fa%3D1%26b&timeout=5000&expected=204");
  // Without an expected status the parameter is left out altogether, not sent empty.
  EXPECT_EQ(with_query("http://h/p", delay_query("u", 7, std::nullopt)),
            "http://h/p?url=u&timeout=7");
}

TEST(MihomoApiClient, FlavoursTakePortSecretAndLimitFromTheSettings) {
  // Each factory reads the port from the settings. with_timeout replaces the request limit,
  // for_node_selection keeps the usual one, and for_reload without a device leaves the device
  // configuration empty.
  auto settings = models::AppSettings::make_default();
  settings.controller_port = 40123;
  EXPECT_EQ(MihomoApiClient::create(settings)->base_url(), "http://127.0.0.1:40123/");
  EXPECT_EQ(MihomoApiClient::with_timeout(settings, milliseconds(250))->request_limit(),
            milliseconds(250));
  EXPECT_EQ(MihomoApiClient::for_node_selection(settings)->request_limit(), kRequestLimit);
  EXPECT_FALSE(MihomoApiClient::for_reload(settings, std::nullopt)->device_config());
}

TEST(MihomoApiClient, SendsTheBearerSecretEvenWhenEmptyAndIgnoresEnvironmentProxies) {
  // A proxy in the environment that would swallow every request if it were used.
  const DroppingServer environment_proxy;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(environment_proxy.port());
  const ScopedEnv lower("http_proxy", proxy);
  const ScopedEnv upper("HTTP_PROXY", proxy);
  const ScopedEnv all("ALL_PROXY", proxy);

  for (const std::string secret : {"s3cret", ""}) {
    const DroppingServer controller;
    // The read must fail, since the server closes without answering, yet the request head has been
    // recorded by then. Exactly one head also shows that the client did not try again.
    EXPECT_FALSE(client_for(controller.port(), secret).get("version"));
    ASSERT_EQ(controller.heads().size(), 1u);
    // The line breaks on both sides pin down the entire header line. With an empty secret it must
    // be `Bearer ` followed directly by the line end, which shows that the header is still sent.
    const std::string expected = "\r\nAuthorization: Bearer " + secret + "\r\n";
    EXPECT_NE(controller.heads()[0].find(expected), std::string::npos) << controller.heads()[0];
    // Searching backwards from position 0 tests for a prefix. The target is a bare path; a request
    // meant for a proxy would carry the full address here.
    EXPECT_EQ(controller.heads()[0].rfind("GET /version HTTP/1.1\r\n", 0), 0u);
  }
  EXPECT_TRUE(environment_proxy.heads().empty());
}

// ---- the stand-in kernel ----

class MihomoApiStandin : public test::StandinTest {
 protected:
  MihomoApiClient client(milliseconds limit = kRequestLimit) const {
    return client_for(standin_->controller_port(), std::string(kSecret), limit);
  }
  void start_with(std::string_view yaml, const test::Env& env = {}) { standin_ = start(yaml, env); }
  std::unique_ptr<test::RunningStandin> standin_;
};

constexpr std::string_view kTwoNodes =
    "mode: rule\n"
    "proxies:\n"
    "  - {name: fast, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: 40}\n"
    "  - {name: slow, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: 90}\n"
    "  - {name: broken, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: fail}\n"
    "  - {name: stuck, type: http, server: 127.0.0.1, port: 1, x-standin-delay-ms: timeout}\n"
    "proxy-groups:\n"
    "  - {name: pick, type: select, proxies: [fast, slow]}\n"
    "  - {name: auto, type: fallback, proxies: [fast, slow], url: 'http://127.0.0.1:9/',"
    " interval: 600}\n"
    "rules:\n"
    "  - DOMAIN,a.example,fast\n"
    "  - DOMAIN-WILDCARD,*.b.example,pick\n"
    "  - DOMAIN-SUFFIX,c.example,DIRECT\n"
    "  - DOMAIN,d.example,slow\n"
    "  - MATCH,DIRECT\n";

TEST_F(MihomoApiStandin, ReadsDocumentsAndRefusesAWrongSecretWithTheStatus) {
  start_with(kTwoNodes);
  // Waiting first gives the reads below a kernel that answers. On success the wait returns the
  // version document itself.
  const auto version = client().wait_ready(milliseconds(2000));
  ASSERT_TRUE(version) << version.error().display();
  EXPECT_TRUE(version->contains("version"));
  EXPECT_EQ((*client().rules())["rules"].size(), 5u);
  EXPECT_EQ((*client().runtime_config(milliseconds(1000)))["mode"], "rule");
  EXPECT_EQ((*client().proxy_group("pick", milliseconds(1000)))["now"], "fast");

  // A missing and a wrong secret must be refused alike; the same refusal then shows up differently
  // in a plain read, in the readiness wait and in a choice write.
  for (const std::string wrong : {"", "not-the-secret"}) {
    const auto wrong_client = client_for(standin_->controller_port(), wrong);
    const auto refused = wrong_client.get("configs");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Runtime);
    EXPECT_EQ(refused.error().text(), "Mihomo API HTTP 401");
    // The readiness loop keeps the refusal as its own text.
    const auto not_ready = wrong_client.wait_ready(milliseconds(400));
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error().display(), "Mihomo 运行失败: Mihomo API HTTP 401");
    EXPECT_EQ(wrong_client.write_proxy_choice("pick", "slow").error().text(),
              "核心拒绝节点操作（HTTP 401）");
  }
}

TEST_F(MihomoApiStandin, EveryAwkwardNameReachesTheKernelAsOneName) {
  // The nine-character pattern is repeated 23 times to 207 characters and cut to 200, which leaves
  // 22 full copies and a final `a/`. The result mixes path steps, query, fragment and percent
  // signs in one long segment.
  std::string long_name;
  while (long_name.size() < 200) {
    long_name += "a/../?#%.";
  }
  long_name.resize(200);
  const std::vector<std::string> names = {"/",
                                          "a?b",
                                          "#frag",
                                          "100%",
                                          "%2F",
                                          "a/b",
                                          "../configs?x=",
                                          "with space",
                                          "🚀 OpenAI 故障转移",
                                          ".",
                                          "..",
                                          "a/../b",
                                          "x;y=1,[z]:@!$&'()*+",
                                          long_name};
  std::string yaml = "proxies:\n";
  // Each node gets its own delay, 20 ms plus its index, so a probe result proves which node was
  // reached: `/` gives 20 and `%2F` gives 24, and decoding a name twice would confuse them. The
  // names go into double-quoted YAML unescaped, so a new one must not contain a double quote or a
  // backslash.
  for (std::size_t i = 0; i < names.size(); ++i) {
    yaml += "  - {name: \"" + names[i] + "\", type: http, server: 127.0.0.1, port: 1, " +
            "x-standin-delay-ms: " + std::to_string(20 + i) + "}\n";
  }
  yaml += "proxy-groups:\n";
  // Every group also offers DIRECT and lists it first, so that picking the awkward name and going
  // back are both visible changes.
  for (std::size_t i = 0; i < names.size(); ++i) {
    yaml += "  - {name: \"g" + names[i] + "\", type: select, proxies: [DIRECT, \"" + names[i] +
            "\"]}\n";
  }
  yaml += "rules:\n  - MATCH,DIRECT\n";
  start_with(yaml);

  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string group = "g" + name;
    SCOPED_TRACE(name);
    // For each name this goes through the probe, the choice write and the group read, which all
    // put the name into a path. Comparing the name that comes back shows that it was neither cut
    // nor split on the way.
    EXPECT_EQ(client().measured_probe(name, kTestUrl, 2000, "204"),
              (MeasuredProbe{NodeState::Passed, 20 + i}));
    EXPECT_EQ(*client().write_proxy_choice(group, name), ProxyWriteState::Accepted);
    const auto read = client().proxy_group(group, milliseconds(1000));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ((*read)["name"], group);
    EXPECT_EQ((*read)["now"], name);
    EXPECT_TRUE(client().select_proxy(group, "DIRECT"));
    EXPECT_EQ((*client().proxy_group(group, milliseconds(1000)))["now"], "DIRECT");
    // Checks the other endpoint that takes a group name, with the address built by path_url and
    // read by get_url.
    const auto group_url = client().path_url({"group", group});
    ASSERT_TRUE(group_url);
    const auto listed = client().get_url(*group_url);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ((*listed)["name"], group);
  }
  // Nothing reached the kernel's configuration through a name.
  EXPECT_EQ((*client().runtime_config(milliseconds(1000)))["mode"], "rule");
}

TEST_F(MihomoApiStandin, ChoiceWritesPutAndClearAndReportAnUnknownEffect) {
  start_with(kTwoNodes, {{"MIHOMO_STANDIN_HTTP_FAULTS", "PUT /proxies/slow=status:402"}});
  const auto put = client().write_proxy_choice("pick", "slow");
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(*put, ProxyWriteState::Accepted);
  EXPECT_EQ(standin_->get_json("/proxies/pick")["now"], "slow");
  // Only an automatic group has a fixed choice to clear.
  ASSERT_TRUE(client().write_proxy_choice("auto", "slow"));
  EXPECT_EQ(standin_->get_json("/proxies/auto")["fixed"], "slow");
  // An absent name asks for the fixed choice to be removed instead of set.
  const auto cleared = client().write_proxy_choice("auto", std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(*cleared, ProxyWriteState::Accepted);
  const auto missing = client().write_proxy_choice("no such group", "fast");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "核心拒绝节点操作（HTTP 404）");
  // 402 is not one of the statuses taken as a clear refusal, so the call succeeds but reports that
  // the effect is not known.
  const auto faulted = client().write_proxy_choice("slow", "x");
  ASSERT_TRUE(faulted) << faulted.error().display();
  EXPECT_EQ(*faulted, ProxyWriteState::Unknown);
}

TEST_F(MihomoApiStandin, ProbesReadTheKernelsDelayTests) {
  start_with(kTwoNodes);
  const MihomoApiClient api = client();
  // The two kinds of probe sort failures differently. `broken` is Failed when measured but
  // TimedOut as a health verdict, while `stuck` counts as a timeout in both. An unknown node gives
  // Unavailable, not an error.
  EXPECT_EQ(api.measured_probe("fast", kTestUrl, 2000, "204"),
            (MeasuredProbe{NodeState::Passed, 40}));
  EXPECT_EQ(api.measured_probe("broken", kTestUrl, 2000, "204"),
            (MeasuredProbe{NodeState::Failed, std::nullopt}));
  EXPECT_EQ(api.measured_probe("stuck", kTestUrl, 300, "204"),
            (MeasuredProbe{NodeState::Timeout, std::nullopt}));
  // 90 ms over a 50 ms test limit: the kernel answers 504.
  EXPECT_EQ(api.measured_probe("slow", kTestUrl, 50, "204"),
            (MeasuredProbe{NodeState::Timeout, std::nullopt}));
  EXPECT_EQ(api.measured_probe("nobody", kTestUrl, 2000, "204"),
            (MeasuredProbe{NodeState::Unavailable, std::nullopt}));

  using Kind = HealthVerdict::Kind;
  EXPECT_EQ(api.health_probe("slow", kTestUrl, 2000, std::nullopt, milliseconds(3000)),
            (HealthVerdict{Kind::Healthy, 90}));
  EXPECT_EQ(api.health_probe("broken", kTestUrl, 2000, "204", milliseconds(3000)).kind,
            Kind::TimedOut);
  EXPECT_EQ(api.health_probe("stuck", kTestUrl, 300, "204", milliseconds(3000)).kind,
            Kind::TimedOut);
  // The caller's request bound cuts the 90 ms test short.
  EXPECT_EQ(api.health_probe("slow", kTestUrl, 2000, std::nullopt, milliseconds(30)).kind,
            Kind::Failed);
}

TEST_F(MihomoApiStandin, ReadsUnderTheCallersLimitFailWithTheirOwnTimeoutTexts) {
  // Both reads are held back for 1500 ms against a limit of 200 ms. Finishing within 1000 ms
  // therefore shows that the call gave up by itself and did not wait for the late answer.
  start_with(kTwoNodes, {{"MIHOMO_STANDIN_HTTP_FAULTS",
                          "GET /configs=delay:1500;GET /proxies/pick=delay:1500"}});
  const auto start = Clock::now();
  const auto config = client().runtime_config(milliseconds(200));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), kConfigTimeoutText);
  EXPECT_LT(since(start), milliseconds(1000));
  EXPECT_EQ(client().proxy_group("pick", milliseconds(200)).error().text(), kGroupTimeoutText);

  // When the client's own limit is the shorter one, the client's description stands.
  const auto own = client(milliseconds(200)).runtime_config(milliseconds(5000));
  ASSERT_FALSE(own);
  EXPECT_NE(own.error().text(), kConfigTimeoutText);
  EXPECT_FALSE(own.error().text().empty());
}

TEST_F(MihomoApiStandin, SetsTheModeClosesConnectionsAndReloads) {
  start_with(kTwoNodes);
  ASSERT_TRUE(client().set_mode(models::RoutingMode::Global));
  EXPECT_EQ(standin_->get_json("/configs")["mode"], "global");
  // Closing a connection the kernel does not know is a success, so a connection that ended in the
  // meantime is no error.
  EXPECT_TRUE(client().close_connection("never-seen"));

  std::string reloaded(kTwoNodes);
  reloaded.replace(reloaded.find("mode: rule"), 10, "mode: direct");
  ASSERT_TRUE(client().reload_config("mixed-port: " + std::to_string(standin_->mixed_port()) +
                                     "\n" + reloaded));
  EXPECT_EQ(standin_->get_json("/configs")["mode"], "direct");
  const auto broken = client().reload_config("proxies: [");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("Mihomo API HTTP 4")) << broken.error().text();
}

TEST_F(MihomoApiStandin, AReloadFlavourPutsTheDelegatedDeviceIntoTheConfiguration) {
  start_with(kTwoNodes);
  auto settings = models::AppSettings::make_default();
  settings.controller_port = standin_->controller_port();
  settings.controller_secret = std::string(kSecret);
  // Descriptor 2 is open in every child, so the kernel accepts it.
  base::yaml::Node device = *base::yaml::parse(
      "enable: true\nstack: system\nfile-descriptor: 2\ninet6-address: "
      "[\"fdfe:dcba:9876::1/126\"]\n");
  const auto reload = MihomoApiClient::for_reload(settings, device);
  ASSERT_TRUE(reload);
  // A later change of the supervisor's mapping does not reach the client's copy.
  base::yaml::insert(device, "file-descriptor", base::yaml::int_node(99));

  // The device has an IPv6 address, so the configuration must have IPv6 on or the reload would be
  // refused. The disabled `tun` section is there to be replaced, which the two checks at the end
  // read back from the kernel.
  const std::string yaml = "mixed-port: " + std::to_string(standin_->mixed_port()) +
                           "\nipv6: true\ntun:\n  enable: false\n" + std::string(kTwoNodes);
  ASSERT_TRUE(reload->reload_config(yaml));
  const Json tun = standin_->get_json("/configs")["tun"];
  EXPECT_EQ(tun["enable"], true);
  EXPECT_EQ(tun["file-descriptor"], 2);
}

TEST(MihomoApiReload, AnIpv6MismatchSendsNothing) {
  ScriptedController controller;
  auto settings = models::AppSettings::make_default();
  settings.controller_port = controller.port();
  const base::yaml::Node without_ipv6 = *base::yaml::parse("enable: true\nfile-descriptor: 5\n");
  const auto reload = MihomoApiClient::for_reload(settings, without_ipv6);
  // The device has no IPv6 address while the text leaves `ipv6` out, which counts as on. The
  // mismatch is found before anything is sent, so the controller's record stays empty.
  const auto refused = reload->reload_config("mode: rule\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Conflict);
  EXPECT_EQ(refused.error().text(), runtime::kIpv6ChangedText);
  EXPECT_TRUE(controller.seen().empty());

  // With IPv6 switched off explicitly the same client goes ahead, and its single request is the
  // first one recorded. The configuration travels as text in `payload` with an empty `path`, and
  // the device has been added as the `tun` section.
  ASSERT_TRUE(reload->reload_config("ipv6: false\nmode: rule\n"));
  const auto seen = controller.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& sent = seen[0];
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.path, "/configs");
  EXPECT_EQ(sent.query, "force=true");
  const Json body = Json::parse(sent.body);
  EXPECT_EQ(body["path"], "");
  EXPECT_EQ(body["payload"],
            "ipv6: false\nmode: rule\ntun:\n  enable: true\n  file-descriptor: 5\n");
}

// ---- wait_ready ----

TEST(MihomoApiReady, AZeroLimitSendsNothing) {
  // The controller would answer 200 at once, so only the zero limit can explain the failure.
  ScriptedController controller;
  const auto ready = client_for(controller.port(), "s").wait_ready(milliseconds(0));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), kStartupTimeoutText);
  EXPECT_TRUE(controller.seen().empty());
}

// How far past a deadline a loaded machine may finish a wait.
constexpr milliseconds kLoadMargin{800};

TEST(MihomoApiReady, PollsAboutEvery150MsAndNeverPastTheDeadline) {
  ScriptedController controller;
  controller.answer(401);
  const auto start = Clock::now();
  // Attempts fall at about 0, 150, 300, 450, 600, 750 and 900 ms. The pause after the last one is
  // cut to 100 ms, so the wait ends at 1000 ms without an eighth attempt and reports the latest
  // refusal.
  const auto ready = client_for(controller.port(), "s").wait_ready(milliseconds(1000));
  const auto took = since(start);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), "Mihomo API HTTP 401");
  // Upper bounds on time carry a wide margin for a loaded machine; the counts' upper bounds hold
  // whatever the load, since every pause lasts at least its 150 ms.
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(1000) + kLoadMargin);
  // 1000 ms / 150 ms: seven attempts when each answer is instant; never more.
  EXPECT_GE(controller.seen().size(), 3u);
  EXPECT_LE(controller.seen().size(), 7u);

  // The pause is cut to the time left: 200 ms gives at most two attempts and ends at the
  // deadline. A controller of its own, so that a request of the first wait that the server
  // records late under load is not counted here.
  ScriptedController short_controller;
  short_controller.answer(401);
  const auto short_start = Clock::now();
  EXPECT_FALSE(client_for(short_controller.port(), "s").wait_ready(milliseconds(200)));
  EXPECT_LT(since(short_start), milliseconds(200) + kLoadMargin);
  EXPECT_GE(short_controller.seen().size(), 1u);
  EXPECT_LE(short_controller.seen().size(), 2u);
}

TEST(MihomoApiReady, ARefusingPortFailsAtTheDeadlineWithTheConnectionFailure) {
  // Nothing listens on this port, so attempts fail quickly and the wait keeps trying until the
  // deadline. The error must then be the connection failure and not the general startup timeout.
  const std::uint16_t closed = test::free_loopback_port();
  const auto start = Clock::now();
  const auto ready = client_for(closed, "s").wait_ready(milliseconds(500));
  ASSERT_FALSE(ready);
  EXPECT_GE(since(start), milliseconds(500));
  EXPECT_LT(since(start), milliseconds(800));
  EXPECT_NE(ready.error().text(), kStartupTimeoutText);
  // The first letter is left out so that the search matches `Connect` as well as `connect`.
  EXPECT_NE(ready.error().text().find("onnect"), std::string::npos) << ready.error().text();
}

TEST(MihomoApiReady, AFirstAttemptThatRunsOutOfTimeIsAStartupTimeout) {
  ScriptedController controller;
  // An answer after 800 ms cannot arrive within the 200 ms limit. No attempt gets a result of its
  // own to report, so the startup timeout text is used, unlike in the 401 case above.
  controller.delay(milliseconds(800));
  const auto ready = client_for(controller.port(), "s").wait_ready(milliseconds(200));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), kStartupTimeoutText);
}

// ---- answers the stand-in cannot give ----

TEST(MihomoApiAnswers, ChoiceWriteStatusTable) {
  ScriptedController controller;
  const auto client = MihomoApiClient::for_node_selection([&] {
    auto settings = models::AppSettings::make_default();
    settings.controller_port = controller.port();
    return settings;
  }());
  // Only 400, 401, 403, 404 and 405 are errors. Success statuses are Accepted, and the others,
  // such as 302, 409 or 500, are Unknown, because they do not settle whether the choice took
  // effect.
  struct Row {
    int status;
    std::optional<ProxyWriteState> state;  // none: refused
  };
  const Row rows[] = {{200, ProxyWriteState::Accepted},
                      {204, ProxyWriteState::Accepted},
                      {302, ProxyWriteState::Unknown},
                      {400, std::nullopt},
                      {401, std::nullopt},
                      {402, ProxyWriteState::Unknown},
                      {403, std::nullopt},
                      {404, std::nullopt},
                      {405, std::nullopt},
                      {409, ProxyWriteState::Unknown},
                      {500, ProxyWriteState::Unknown},
                      {503, ProxyWriteState::Unknown}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    controller.answer(row.status);
    const auto written = client->write_proxy_choice("g", "n");
    if (row.state) {
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, *row.state);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), AppError::Kind::Runtime);
      EXPECT_EQ(written.error().text(),
                "核心拒绝节点操作（HTTP " + std::to_string(row.status) + "）");
    }
  }
  // After the table one choice is cleared, so the first recorded request is a PUT with the name in
  // its body and the last a DELETE on the same path with no body.
  controller.answer(200);
  ASSERT_TRUE(client->write_proxy_choice("g", std::nullopt));
  const auto seen = controller.seen();
  EXPECT_EQ(seen.front().method, "PUT");
  EXPECT_EQ(Json::parse(seen.front().body), Json({{"name", "n"}}));
  EXPECT_EQ(seen.back().method, "DELETE");
  EXPECT_EQ(seen.back().path, "/proxies/g");
  EXPECT_TRUE(seen.back().body.empty());
}

TEST(MihomoApiAnswers, AChoiceWriteWhoseConnectionDiesAfterTheRequestIsSentOnlyOnce) {
  PutDroppingServer controller;
  const auto client = MihomoApiClient::for_node_selection([&] {
    auto settings = models::AppSettings::make_default();
    settings.controller_port = controller.port();
    return settings;
  }());
  // A read first, as node selection does: its connection must not carry the write.
  ASSERT_TRUE(client->get("proxies"));
  EXPECT_EQ(*client->write_proxy_choice("g", "n"), ProxyWriteState::Unknown);
  // A client that resends a request after its connection died would make this 2 and could apply
  // the choice twice. The server answers the read on a kept-open connection so that a reused
  // connection is possible at all.
  EXPECT_EQ(controller.puts(), 1);
}

TEST(MihomoApiAnswers, ADroppedConnectionLeavesAChoiceUnknownAndFailsAReadWithTheClientsText) {
  const DroppingServer controller;
  const auto client = client_for(controller.port(), "s");
  // Setting and clearing both report Unknown when no answer comes, since the kernel may already
  // have acted. A read changes nothing, so it simply fails, and its text has no status prefix
  // because no status was received.
  EXPECT_EQ(*client.write_proxy_choice("g", "n"), ProxyWriteState::Unknown);
  EXPECT_EQ(*client.write_proxy_choice("g", std::nullopt), ProxyWriteState::Unknown);
  const auto read = client.get("proxies");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), AppError::Kind::Runtime);
  EXPECT_FALSE(read.error().text().empty());
  EXPECT_FALSE(read.error().text().starts_with(kStatusTextPrefix));
}

TEST(MihomoApiAnswers, ReadsFailOnStatusesAndOnBodiesThatAreNotJson) {
  ScriptedController controller;
  const auto client = client_for(controller.port(), "s");
  // A success status is not enough for a read: an empty body is not JSON, and neither is a valid
  // document followed by more text.
  controller.answer(204, "");
  const auto empty = client.get("version");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), AppError::Kind::Runtime);
  EXPECT_FALSE(empty.error().text().starts_with(kStatusTextPrefix));
  controller.answer(200, "{\"a\":1} trailing");
  EXPECT_FALSE(client.get("version"));
  controller.answer(500, "{}");
  EXPECT_EQ(client.get("version").error().text(), "Mihomo API HTTP 500");
  EXPECT_EQ(client.set_mode(models::RoutingMode::Direct).error().text(), "Mihomo API HTTP 500");
  // Any JSON document is accepted, not only an object. get_url takes the full address as it
  // stands, where get takes path segments.
  controller.answer(200, "[1,2]");
  EXPECT_EQ(*client.get_url("http://127.0.0.1:" + std::to_string(controller.port()) +
                            "/providers/proxies"),
            Json::parse("[1,2]"));
  ASSERT_TRUE(client.set_mode(models::RoutingMode::Direct));
  EXPECT_EQ(Json::parse(controller.seen().back().body), Json({{"mode", "direct"}}));
  EXPECT_EQ(controller.seen().back().method, "PATCH");
}

TEST(MihomoApiAnswers, ProbeOutcomeTable) {
  ScriptedController controller;
  const auto client = client_for(controller.port(), "s");
  using Kind = HealthVerdict::Kind;
  constexpr std::uint64_t kLimit = 5000;
  // Each row gives one answer and the result that both probes must draw from it.
  struct Row {
    int status;
    std::string body;
    HealthVerdict health;
    MeasuredProbe measured;
  };
  // A delay counts only if it is a whole number from 1 up to the limit: 5000 passes, while 5001,
  // 0, -1, 1.5 and the text "120" do not. Among the error statuses 503 and 504 have meanings of
  // their own, and the rest fall back to these two values.
  const MeasuredProbe unavailable{NodeState::Unavailable, std::nullopt};
  const HealthVerdict failed{Kind::Failed, 0};
  const std::vector<Row> rows = {
      {200, R"({"delay":120})", {Kind::Healthy, 120}, {NodeState::Passed, 120}},
      {200, R"({"delay":1})", {Kind::Healthy, 1}, {NodeState::Passed, 1}},
      {200, R"({"delay":5000})", {Kind::Healthy, 5000}, {NodeState::Passed, 5000}},
      {200, R"({"delay":5001})", failed, unavailable},
      {200, R"({"delay":0})", failed, unavailable},
      {200, R"({"delay":-1})", failed, unavailable},
      {200, R"({"delay":1.5})", failed, unavailable},
      {200, R"({"delay":"120"})", failed, unavailable},
      {200, R"({})", failed, unavailable},
      {200, "not json", failed, unavailable},
      {503, R"({"message":"x"})", {Kind::TimedOut, 0}, {NodeState::Failed, std::nullopt}},
      {504, R"({"message":"x"})", {Kind::TimedOut, 0}, {NodeState::Timeout, std::nullopt}},
      {204, "", failed, unavailable},
      {404, R"({"message":"x"})", failed, unavailable},
      {500, R"({"message":"x"})", failed, unavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    controller.answer(row.status, row.body);
    EXPECT_EQ(client.health_probe("n", kTestUrl, kLimit, std::nullopt, milliseconds(2000)),
              row.health);
    EXPECT_EQ(client.measured_probe("n", kTestUrl, kLimit, "204"), row.measured);
  }
  // Each row sends the health probe first and the measured one second, so entries 0 and 1 belong
  // to the first row. Only the second passes an expected status, hence the extra parameter.
  const auto seen = controller.seen();
  EXPECT_EQ(seen[0].path, "/proxies/n/delay");
  const std::string query = "url=http%3A%2F%2F127.0.0.1%3A9%2Fgenerate_204&timeout=5000";
  EXPECT_EQ(seen[0].query, query);
  EXPECT_EQ(seen[1].query, query + "&expected=204");

  // Transport failures: a refusing port, and an answer later than limit plus one second.
  const auto refusing = client_for(test::free_loopback_port(), "s");
  EXPECT_EQ(refusing.health_probe("n", kTestUrl, kLimit, "204", milliseconds(500)), failed);
  EXPECT_EQ(refusing.measured_probe("n", kTestUrl, kLimit, "204"), unavailable);
  controller.answer(200, R"({"delay":10})");
  controller.delay(milliseconds(1500));
  const auto start = Clock::now();
  EXPECT_EQ(client.measured_probe("n", kTestUrl, 100, "204"), unavailable);
  // With a 100 ms test limit the client gives up after about 1100 ms, while the answer comes at
  // 1500 ms. The bound of 1400 ms lies between the two.
  EXPECT_LT(since(start), milliseconds(1400));
}

// ---- rule expectation ----

TEST(RuleExpectation, ReadsModeCountAndLeadingDomainRules) {
  struct Row {
    std::string yaml;
    std::string mode;
    std::size_t count;
    std::vector<ExpectedRule> leading;
  };
  // A missing mode, or one that is not text, becomes `rule`, and `rules` that is not a list counts
  // as none. Every list item is counted, but the leading run stops at the first one that is not an
  // upper-case DOMAIN or DOMAIN-WILDCARD with exactly three fields. So `late.example` after MATCH
  // is counted but not kept. Fields are trimmed, and the kept type is lower case without the dash.
  const std::vector<Row> rows = {
      {"rules: [\"MATCH,DIRECT\"]\n", "rule", 1, {}},
      {"mode: global\n", "global", 0, {}},
      {"mode: 1\nrules: {a: b}\n", "rule", 0, {}},
      {"mode: direct\nrules:\n  - DOMAIN, a.example , P\n  - DOMAIN-WILDCARD,*.b,Q\n"
       "  - MATCH,DIRECT\n  - DOMAIN,late.example,P\n",
       "direct",
       4,
       {{"domain", "a.example", "P"}, {"domainwildcard", "*.b", "Q"}}},
      {"rules:\n  - domain,a.example,P\n  - DOMAIN,b.example,P\n", "rule", 2, {}},
      {"rules:\n  - DOMAIN,a.example,P,no-resolve\n", "rule", 1, {}},
      {"rules:\n  - DOMAIN-SUFFIX,a.example,P\n", "rule", 1, {}},
      {"rules:\n  - {DOMAIN: x}\n  - DOMAIN,a,P\n", "rule", 2, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    const auto expectation = RuleExpectation::from_yaml(row.yaml);
    ASSERT_TRUE(expectation);
    EXPECT_EQ(expectation->mode(), row.mode);
    EXPECT_EQ(expectation->rule_count(), row.count);
    EXPECT_EQ(expectation->leading_rules(), row.leading);
  }
  const auto invalid = RuleExpectation::from_yaml("rules: [");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), AppError::Kind::Config);
  EXPECT_EQ(invalid.error().text(), kRuleConfigInvalidText);
}

TEST(RuleExpectation, ChecksTheLiveModeCountAndLeadingRules) {
  const auto expectation = *RuleExpectation::from_yaml(
      "mode: rule\nrules:\n  - DOMAIN-WILDCARD,*.b,Proxy\n  - MATCH,DIRECT\n");
  // Builds a rule in the shape of the controller's list, where the wildcard type is written
  // without a dash.
  const auto live = [](std::string type, std::string payload, std::string proxy) {
    return Json{{"type", type}, {"payload", payload}, {"proxy", proxy}};
  };
  const Json match = live("Match", "", "DIRECT");
  const Json rule_mode = {{"mode", "rule"}};
  struct Row {
    std::string name;
    Json configs;
    Json rules;
    bool passes;
  };
  // Only the rule type is compared without regard to case; mode, payload and proxy must match
  // exactly. One rule too many or too few fails even when the leading rule is right, and a missing
  // mode is a mismatch.
  const std::vector<Row> rows = {
      {"equal", rule_mode, {{"rules", {live("DomainWildcard", "*.b", "Proxy"), match}}}, true},
      {"type case", rule_mode, {{"rules", {live("DOMAINWILDCARD", "*.b", "Proxy"), match}}}, true},
      {"mode case",
       {{"mode", "Rule"}},
       {{"rules", {live("DomainWildcard", "*.b", "Proxy"), match}}},
       false},
      {"no mode",
       Json::object(),
       {{"rules", {live("DomainWildcard", "*.b", "Proxy"), match}}},
       false},
      {"proxy case",
       rule_mode,
       {{"rules", {live("DomainWildcard", "*.b", "proxy"), match}}},
       false},
      {"payload", rule_mode, {{"rules", {live("DomainWildcard", "*.c", "Proxy"), match}}}, false},
      {"longer",
       rule_mode,
       {{"rules", {live("DomainWildcard", "*.b", "Proxy"), match, match}}},
       false},
      {"shorter", rule_mode, {{"rules", {live("DomainWildcard", "*.b", "Proxy")}}}, false},
      {"not a list", rule_mode, {{"rules", Json::object()}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = expectation.check(row.configs, row.rules);
    EXPECT_EQ(checked.ok(), row.passes);
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), AppError::Kind::Conflict);
      EXPECT_EQ(checked.error().text(), kRuleMismatchText);
    }
  }
  // Without leading rules only the mode and the count are compared.
  const auto count_only = *RuleExpectation::from_yaml("rules:\n  - MATCH,DIRECT\n  - X\n");
  // The live rules here are plain numbers and still pass, because without leading rules their
  // contents are never looked at; two configured items against two live ones is enough.
  EXPECT_TRUE(count_only.check(rule_mode, {{"rules", {1, 2}}}));
  // A type that is not text must give a mismatch and not end the check with an exception.
  const Json numeric_type = {
      {"rules", {{{"type", 1}, {"payload", "*.b"}, {"proxy", "Proxy"}}, match}}};
  EXPECT_FALSE(expectation.check(rule_mode, numeric_type));
}

TEST_F(MihomoApiStandin, VerifiesRulesAgainstTheRunningKernel) {
  start_with(kTwoNodes, {{"MIHOMO_STANDIN_HTTP_FAULTS", ""}});
  EXPECT_TRUE(client().verify_rule_config(kTwoNodes));
  // The extra rule comes after MATCH, so the leading run is unchanged; the check fails on the
  // count alone, six against five.
  const auto differs =
      client().verify_rule_config(std::string(kTwoNodes) + "  - DOMAIN,e.example,fast\n");
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().text(), kRuleMismatchText);
  EXPECT_EQ(client().verify_rule_config("rules: [").error().text(), kRuleConfigInvalidText);
}

TEST_F(MihomoApiStandin, ARuleCheckReadThatFailsOrStallsEndsTheCheck) {
  // One of the two reads fails at once while the other would take 3000 ms. Ending within 1500 ms
  // shows that the first failure decides and the slow answer is not waited for.
  start_with(kTwoNodes,
             {{"MIHOMO_STANDIN_HTTP_FAULTS", "GET /rules=status:500;GET /configs=delay:3000"}});
  const auto start = Clock::now();
  const auto failed = client().verify_rule_config(kTwoNodes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kRuleReadFailedText);
  // The failed read abandoned the stalled one.
  EXPECT_LT(since(start), milliseconds(1500));
}

TEST_F(MihomoApiStandin, ARuleCheckRunsOutAfterItsLimit) {
  start_with(kTwoNodes, {{"MIHOMO_STANDIN_HTTP_FAULTS", "GET /rules=delay:3000"}});
  const base::TimeScaleForTest fast(0.1);
  const auto stalled = client().verify_rule_config(kTwoNodes);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), AppError::Kind::Runtime);
  EXPECT_EQ(stalled.error().text(), kRuleCheckTimeoutText);
}

// ---- the delegated device configuration ----

TEST(WithDeviceConfig, ChecksIpv6AndReplacesOrAddsTheTunSection) {
  // Three devices: without an IPv6 address, with one, and with an empty address list, which is
  // treated like having none.
  const base::yaml::Node v4 = *base::yaml::parse("enable: true\nfile-descriptor: 7\n");
  const base::yaml::Node v6 =
      *base::yaml::parse("enable: true\nfile-descriptor: 7\ninet6-address: [\"fd00::1/126\"]\n");
  const base::yaml::Node empty_v6 =
      *base::yaml::parse("enable: true\nfile-descriptor: 7\ninet6-address: []\n");
  struct Row {
    std::string yaml;
    // A pointer, so that rows share the devices declared above; those must outlive the table.
    const base::yaml::Node* device;
    std::optional<std::string> result;  // none: the IPv6 conflict
  };
  // The IPv6 setting must agree with the device. Leaving it out counts as on, and the text "false"
  // in quotes is not the boolean, so both conflict with a device that has no address. An existing
  // `tun` section is replaced as a whole in its old position, which drops `stack: gvisor`;
  // otherwise the section is added at the end.
  const std::vector<Row> rows = {
      {"mode: rule\n", &v4, std::nullopt},
      {"ipv6: false\nmode: rule\n", &v4,
       "ipv6: false\nmode: rule\ntun:\n  enable: true\n  file-descriptor: 7\n"},
      {"ipv6: false\nmode: rule\n", &empty_v6,
       "ipv6: false\nmode: rule\ntun:\n  enable: true\n  file-descriptor: 7\n  inet6-address: "
       "[]\n"},
      {"ipv6: \"false\"\n", &v4, std::nullopt},
      {"ipv6: false\n", &v6, std::nullopt},
      {"a: 1\ntun: {enable: false, stack: gvisor}\nipv6: true\nz: 2\n", &v6,
       "a: 1\ntun:\n  enable: true\n  file-descriptor: 7\n  inet6-address:\n    - "
       "\"fd00::1/126\"\nipv6: true\nz: 2\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    const auto out = runtime::with_device_config(row.yaml, *row.device);
    if (row.result) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(*out, *row.result);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), AppError::Kind::Conflict);
      EXPECT_EQ(out.error().text(), runtime::kIpv6ChangedText);
    }
  }
  // A document that is not a mapping, or cannot be parsed, is a Config error and not the IPv6
  // conflict, so callers can tell a bad file from a changed setting.
  const auto list_root = runtime::with_device_config("- a\n", v6);
  ASSERT_FALSE(list_root);
  EXPECT_EQ(list_root.error().kind(), AppError::Kind::Config);
  EXPECT_EQ(list_root.error().text(), runtime::kRootNotMappingText);
  const auto unreadable = runtime::with_device_config("a: [", v6);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), AppError::Kind::Config);
  EXPECT_FALSE(unreadable.error().text().empty());
}

// ---- the pass-through commands ----

namespace commands = controller_commands;

// A private store whose settings point the commands at `port`.
class StoredSettings {
 public:
  // Saves the port and secret to the store, because the commands take a store and find the
  // controller through its settings.
  StoredSettings(std::uint16_t port, std::string secret)
      : storage_(*storage::AppStorage::from_root(dir_.path() / "data")) {
    auto settings = models::AppSettings::make_default();
    settings.controller_port = port;
    settings.controller_secret = std::move(secret);
    EXPECT_TRUE(storage_.save_settings(settings));
  }

  const storage::AppStorage& storage() const { return storage_; }

 private:
  // Declared before storage_, which is opened inside this folder: it is created first and removed
  // last.
  test::TempDir dir_;
  storage::AppStorage storage_;
};

TEST(ControllerCommands, DelayQueriesClampTheLimitAndKeepAnEmptyUrl) {
  ScriptedController controller;
  const StoredSettings stored(controller.port(), "s");
  controller.answer(200, R"({"delay":12})");
  const std::string fixed_url = "url=http%3A%2F%2Fx";
  struct Row {
    std::optional<std::uint32_t> timeout_ms;
    std::string sent;
  };
  // The limit is held between 1000 and 30000 ms, tested on both sides of each edge: 999 becomes
  // 1000 and 30001 becomes 30000. An absent limit becomes 5000, while 0 is a given value and is
  // raised to 1000.
  const Row rows[] = {{0, "1000"},           {999, "1000"},         {1000, "1000"},
                      {1001, "1001"},        {30000, "30000"},      {30001, "30000"},
                      {UINT32_MAX, "30000"}, {std::nullopt, "5000"}};
  for (const Row& row : rows) {
    const auto reply = commands::test_proxy_delay(
        stored.storage(), {.proxy = "n/1", .url = "http://x", .timeout_ms = row.timeout_ms});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Json({{"delay", 12}}));
    EXPECT_EQ(controller.seen().back().query, fixed_url + "&timeout=" + row.sent);
    EXPECT_EQ(controller.seen().back().path, "/proxies/n%2F1/delay");
  }

  // An absent address is replaced by the default one, but an empty address is a given value and
  // goes out as `url=`.
  ASSERT_TRUE(commands::test_proxy_delay(stored.storage(),
                                         {.proxy = "n", .url = std::nullopt, .timeout_ms = {}}));
  EXPECT_EQ(controller.seen().back().query,
            "url=" + base::url::form_urlencode(commands::kDefaultTestUrl) + "&timeout=5000");
  ASSERT_TRUE(
      commands::test_proxy_delay(stored.storage(), {.proxy = "n", .url = "", .timeout_ms = {}}));
  EXPECT_EQ(controller.seen().back().query, "url=&timeout=5000");

  // The group test uses its own endpoint, sends the status range unchanged and leaves the
  // parameter out when there is none.
  ASSERT_TRUE(commands::test_proxy_group(
      stored.storage(),
      {.group = "g 1", .url = "", .expected_status = "200-299", .timeout_ms = 8000}));
  EXPECT_EQ(controller.seen().back().path, "/group/g%201/delay");
  EXPECT_EQ(controller.seen().back().query, "url=&timeout=8000&expected=200-299");
  ASSERT_TRUE(commands::test_proxy_group(
      stored.storage(),
      {.group = "g", .url = "", .expected_status = std::nullopt, .timeout_ms = std::nullopt}));
  EXPECT_EQ(controller.seen().back().query, "url=&timeout=5000");
}

TEST(ControllerCommands, ArgumentsTreatNullAsAbsentAndRequireTheName) {
  // An explicit null decodes like a missing field. The name is required, and values of the wrong
  // kind, such as a negative limit or a number as connection id, make decoding fail and are not
  // converted.
  const auto decoded =
      record::parse<commands::TestProxyDelayArgs>(R"({"proxy":"n","url":null,"timeoutMs":null})");
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->url);
  EXPECT_FALSE(decoded->timeout_ms);
  EXPECT_FALSE(record::parse<commands::TestProxyDelayArgs>(R"({"url":"u"})"));
  EXPECT_FALSE(record::parse<commands::TestProxyDelayArgs>(R"({"proxy":"n","timeoutMs":-1})"));
  EXPECT_FALSE(record::parse<commands::CloseConnectionArgs>(R"({"connectionId":7})"));
  const auto group =
      record::parse<commands::TestProxyGroupArgs>(R"({"group":"g","expectedStatus":"204"})");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->expected_status, "204");
}

TEST_F(MihomoApiStandin, CommandsPassTheKernelsAnswersThrough) {
  start_with(kTwoNodes);
  const StoredSettings stored(standin_->controller_port(), std::string(kSecret));
  EXPECT_EQ(*commands::get_rules(stored.storage()), standin_->get_json("/rules"));
  const auto connections = commands::get_connections(stored.storage());
  ASSERT_TRUE(connections);
  EXPECT_TRUE(connections->contains("connections"));
  // The result of closing a connection is a JSON null, even for an id the kernel has never had.
  EXPECT_EQ(*commands::close_connection(stored.storage(), {.connection_id = "never seen"}),
            Json(nullptr));
  EXPECT_EQ(
      *commands::test_proxy_delay(stored.storage(), {.proxy = "fast", .url = {}, .timeout_ms = {}}),
      Json({{"delay", 40}}));

  // A kernel error reaches the caller as a retryable CORE_ERROR whose message keeps the HTTP
  // status. The limit of 0 in the next call is raised to 1000 ms, so the kernel still runs the
  // test and reports its own timeout, 504.
  const auto failed = commands::test_proxy_delay(stored.storage(),
                                                 {.proxy = "broken", .url = {}, .timeout_ms = {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "CORE_ERROR");
  EXPECT_EQ(failed.error().stage, "runtime");
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_EQ(failed.error().message, "Mihomo 运行失败: Mihomo API HTTP 503");
  const auto timed_out =
      commands::test_proxy_delay(stored.storage(), {.proxy = "stuck", .url = {}, .timeout_ms = 0});
  EXPECT_EQ(timed_out.error().message, "Mihomo 运行失败: Mihomo API HTTP 504");
}

TEST(ControllerCommands, AStoppedKernelRejectsEveryCommandWithTheConnectionFailure) {
  const StoredSettings stored(test::free_loopback_port(), "s");
  // Every command is tried against a port where nothing listens. The error has the same code as
  // one from a running kernel, so the absence of a status text is what shows that no answer was
  // received.
  const std::vector<commands::Reply> replies = {
      commands::get_rules(stored.storage()), commands::get_connections(stored.storage()),
      commands::test_proxy_delay(stored.storage(), {.proxy = "n", .url = {}, .timeout_ms = {}}),
      commands::test_proxy_group(
          stored.storage(), {.group = "g", .url = {}, .expected_status = {}, .timeout_ms = {}}),
      commands::close_connection(stored.storage(), {.connection_id = "1"})};
  for (const auto& reply : replies) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "CORE_ERROR");
    EXPECT_TRUE(reply.error().message.starts_with("Mihomo 运行失败: ")) << reply.error().message;
    EXPECT_EQ(reply.error().message.find("Mihomo API HTTP"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvine::mihomo_api
