// Traffic through the mixed port: HTTP CONNECT, absolute-form HTTP and SOCKS5 in, DIRECT and
// http/socks5 upstream nodes out, with rules, hosts, modes and connection tracking.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ostream>
#include <string>

#include "kernel_standin/loopback_servers.hpp"
#include "kernel_standin/socket_client.hpp"
#include "kernel_standin/standin_fixture.hpp"

namespace quorvine::test {
namespace {

using Json = nlohmann::json;

// Nodes that reach `upstream`: one speaking HTTP CONNECT, one SOCKS5, and a relay of both.
std::string upstream_nodes(std::uint16_t upstream) {
  // Both nodes can share one port because UpstreamProxy tells SOCKS5 from HTTP by the first byte
  // of each connection.
  const std::string port = std::to_string(upstream);
  std::string yaml = "proxies:\n";
  yaml += "  - {name: via-http, type: http, server: 127.0.0.1, port: " + port + "}\n";
  yaml += "  - {name: via-socks, type: socks5, server: 127.0.0.1, port: " + port + "}\n";
  yaml += "proxy-groups:\n  - {name: Chain, type: relay, proxies: [via-http, via-socks]}\n";
  return yaml;
}

// `name` also becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct Route {
  std::string name;
  bool socks_inbound;
  std::string outbound;  // DIRECT, via-http, via-socks or the relay Chain
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Route& value, std::ostream* out) {
  *out << value.name;
}

// StandinTest already brings in the GoogleTest base class, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class KernelStandinProxyRoute : public StandinTest, public ::testing::WithParamInterface<Route> {};

// Fetches a page over TLS through the tunnel, then asks the upstream proxy what it saw. The body
// alone proves only that bytes got through; the recorded targets prove which way they went.
TEST_P(KernelStandinProxyRoute, CarriesTlsToALoopbackServer) {
  const Route& route = GetParam();
  LoopbackTlsServer tls;
  UpstreamProxy upstream;
  auto standin =
      start(upstream_nodes(upstream.port()) + "rules:\n  - MATCH," + route.outbound + "\n");

  SocketFd tunnel;
  if (route.socks_inbound) {
    // Starts at a value other than success, so the check below cannot pass unless the call has
    // stored a reply of 0.
    int reply = -1;
    tunnel = socks5_connect(standin->mixed_port(), "localhost", tls.port(), &reply);
    EXPECT_EQ(reply, 0);
  } else {
    std::string status;
    tunnel = http_connect(standin->mixed_port(), "localhost", tls.port(), &status);
    EXPECT_EQ(status, "HTTP/1.1 200 Connection established");
  }
  ASSERT_TRUE(tunnel.valid());
  EXPECT_EQ(tls_get(tunnel.get(), "localhost", "/"), std::string(LoopbackTlsServer::kBody));

  const std::string target = "localhost:" + std::to_string(tls.port());
  // Safe to read without waiting: the upstream records a target before it answers, and the TLS
  // exchange above could not finish without those answers.
  const std::vector<std::string> seen = upstream.targets();
  if (route.outbound == "DIRECT") {
    EXPECT_TRUE(seen.empty());
  } else if (route.outbound == "Chain") {
    // The relay reaches the second node's server through the first, then the target.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"127.0.0.1:" + std::to_string(upstream.port()), target}));
  } else {
    // Comparing whole vectors also checks that the upstream was asked exactly once.
    EXPECT_EQ(seen, std::vector<std::string>{target});
  }
}

// Covers both inbound protocols with DIRECT and each single node, which makes six cases, plus the
// relay through HTTP CONNECT as the seventh.
INSTANTIATE_TEST_SUITE_P(Routes, KernelStandinProxyRoute,
                         ::testing::Values(Route{"HttpConnectDirect", false, "DIRECT"},
                                           Route{"HttpConnectViaHttpNode", false, "via-http"},
                                           Route{"HttpConnectViaSocksNode", false, "via-socks"},
                                           Route{"SocksDirect", true, "DIRECT"},
                                           Route{"SocksViaHttpNode", true, "via-http"},
                                           Route{"SocksViaSocksNode", true, "via-socks"},
                                           Route{"HttpConnectViaRelay", false, "Chain"}),
                         [](const ::testing::TestParamInfo<Route>& param_info) {
                           return param_info.param.name;
                         });

class KernelStandinProxy : public StandinTest {
 protected:
  void SetUp() override {
    // Echoing the Host header lets a test check which name reached the server, not just that some
    // server answered.
    web_.server().Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("hello " + request.get_header_value("Host"), "text/plain");
    });
    web_.start();
  }
  // An absolute-form GET through the mixed port; returns the raw response.
  std::string proxied_get(const RunningStandin& standin, const std::string& host) {
    SocketFd fd = connect_loopback(standin.mixed_port());
    const std::string authority = host + ":" + std::to_string(web_.port());
    return plain_http_exchange(fd.get(), "GET http://" + authority +
                                             "/hello HTTP/1.1\r\nHost: " + authority +
                                             "\r\nProxy-Connection: keep-alive\r\n\r\n");
  }
  LoopbackHttpServer web_;
};

TEST_F(KernelStandinProxy, RulesAndHostsDecideEachConnection) {
  auto standin = start(
      "hosts:\n  www.example.com: 127.0.0.1\n  '+.blocked.test': 127.0.0.1\n"
      "  alias.test: www.example.com\n"
      "proxies:\n  - {name: ss-node, type: vmess, server: 127.0.0.1, port: 1, uuid: u, cipher: "
      "auto}\n"
      "rules:\n  - DOMAIN-SUFFIX,blocked.test,REJECT\n  - DOMAIN-KEYWORD,broken,ss-node\n"
      "  - MATCH,DIRECT\n");
  const std::string port = std::to_string(web_.port());
  EXPECT_TRUE(proxied_get(*standin, "www.example.com").starts_with("HTTP/1.1 200"));
  EXPECT_NE(proxied_get(*standin, "alias.test").find("hello alias.test:" + port),
            std::string::npos);
  // This name has a hosts entry and would be reachable, so the 502 comes from the REJECT rule and
  // not from a failed lookup.
  EXPECT_TRUE(proxied_get(*standin, "ads.blocked.test").starts_with("HTTP/1.1 502"));
  // A public name outside hosts is never looked up: the stand-in stays on loopback.
  EXPECT_TRUE(proxied_get(*standin, "unlisted.example.org").starts_with("HTTP/1.1 502"));

  // A node type that cannot carry traffic fails the dial and logs it at error level.
  EXPECT_TRUE(proxied_get(*standin, "broken.example.com").starts_with("HTTP/1.1 502"));
  EXPECT_TRUE(
      standin->process().wait_for_line("level=error msg=\"[TCP] dial ss-node (match "
                                       "DomainKeyword/broken)",
                                       kStartupLimit));

  // CONNECT succeeds first, as the kernel answers before dialling; a rejected tunnel then ends.
  std::string status;
  SocketFd rejected = http_connect(standin->mixed_port(), "x.blocked.test", web_.port(), &status);
  EXPECT_EQ(status, "HTTP/1.1 200 Connection established");
  // An empty read means that the tunnel closed without a single byte after the CONNECT answer.
  EXPECT_EQ(read_to_end(rejected.get()), "");
}

// The only rule rejects everything, so a 200 can come only from the mode. The steps build on each
// other, as a mode stays in force until the next patch.
TEST_F(KernelStandinProxy, ModesOverrideTheRules) {
  auto standin = start("hosts:\n  site.test: 127.0.0.1\nrules:\n  - MATCH,REJECT\n");
  EXPECT_TRUE(proxied_get(*standin, "site.test").starts_with("HTTP/1.1 502"));
  ASSERT_EQ(standin->patch("/configs", {{"mode", "direct"}})->status, 204);
  EXPECT_TRUE(proxied_get(*standin, "site.test").starts_with("HTTP/1.1 200"));
  ASSERT_EQ(standin->patch("/configs", {{"mode", "global"}})->status, 204);
  EXPECT_TRUE(proxied_get(*standin, "site.test").starts_with("HTTP/1.1 200"));  // GLOBAL: DIRECT
  // The mode is still global here, so changing the group's choice is enough to turn the same
  // request from 200 to 502.
  ASSERT_EQ(standin->put("/proxies/GLOBAL", {{"name", "REJECT"}})->status, 204);
  EXPECT_TRUE(proxied_get(*standin, "site.test").starts_with("HTTP/1.1 502"));
}

TEST_F(KernelStandinProxy, TracksOpenConnectionsAndClosesThemOnRequest) {
  auto standin = start(
      "hosts:\n  app.test: 127.0.0.1\n"
      "proxy-groups:\n  - {name: Out, type: select, proxies: [DIRECT]}\n"
      "rules:\n  - DOMAIN-SUFFIX,app.test,Out\n  - MATCH,REJECT\n");
  std::string status;
  SocketFd tunnel = http_connect(standin->mixed_port(), "app.test", web_.port(), &status);
  ASSERT_EQ(status, "HTTP/1.1 200 Connection established");
  const std::string request = "GET /hello HTTP/1.1\r\nHost: app.test\r\n\r\n";
  // Sending a request and reading the response head moves bytes both ways before the snapshot,
  // which the upload and download checks below rely on.
  ASSERT_TRUE(send_all(tunnel.get(), request));
  ASSERT_FALSE(read_head(tunnel.get()).empty());

  Json snapshot;
  // Polls until the connection shows up or time runs out; the do-while makes sure that at least
  // one snapshot is taken.
  const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  do {
    snapshot = standin->get_json("/connections");
  } while (snapshot["connections"].empty() && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(snapshot["connections"].size(), 1u) << snapshot;
  const Json& connection = snapshot["connections"][0];
  EXPECT_EQ(connection["metadata"]["host"], "app.test");
  EXPECT_EQ(connection["metadata"]["destinationPort"], std::to_string(web_.port()));
  EXPECT_EQ(connection["metadata"]["destinationIP"], "127.0.0.1");
  // The type reflects the CONNECT inbound, not the payload, which is plain HTTP here.
  EXPECT_EQ(connection["metadata"]["type"], "HTTPS");
  EXPECT_EQ(connection["metadata"]["dnsMode"], "hosts");
  // The chain runs from the outbound that carries the traffic back to the group that the rule
  // named.
  EXPECT_EQ(connection["chains"], Json({"DIRECT", "Out"}));
  EXPECT_EQ(connection["rule"], "DomainSuffix");
  EXPECT_EQ(connection["rulePayload"], "app.test");
  // Only tunnelled bytes count: the request is 39 bytes long, and the CONNECT head that came
  // before it is not included.
  EXPECT_EQ(connection["upload"], request.size());
  EXPECT_GT(connection["download"].get<std::uint64_t>(), 0u);
  EXPECT_GE(snapshot["uploadTotal"].get<std::uint64_t>(), request.size());

  EXPECT_EQ(standin->del("/connections/" + connection["id"].get<std::string>())->status, 204);
  read_to_end(tunnel.get());  // returns because the stand-in closed the tunnel
  const auto closing_deadline = std::chrono::steady_clock::now() + kStartupLimit;
  // The entry may outlive the socket for a moment, so the list is polled; the check after the loop
  // fails if the deadline passed first.
  while (!standin->get_json("/connections")["connections"].empty() &&
         std::chrono::steady_clock::now() < closing_deadline) {
  }
  EXPECT_TRUE(standin->get_json("/connections")["connections"].empty());
  // Deleting an unknown id gives the same 204 as deleting a live one.
  EXPECT_EQ(standin->del("/connections/not-an-id")->status, 204);
}

}  // namespace
}  // namespace quorvine::test
