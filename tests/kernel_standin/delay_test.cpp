// Delay tests and group health checks of the running stand-in: real HEAD requests through
// upstream nodes, the stand-in's fixed answers, the status codes and the groups' choices.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kernel_standin/loopback_servers.hpp"
#include "kernel_standin/standin_fixture.hpp"

namespace quorvine::test {
namespace {

using Json = nlohmann::json;

class KernelStandinDelay : public StandinTest {
 protected:
  void SetUp() override {
    // The route is registered before the server starts, and 204 is also the default `expected` in
    // `delay_path`, so a query without special arguments succeeds once it reaches the target.
    target_.server().Get("/generate_204", [](const httplib::Request&, httplib::Response& response) {
      response.status = 204;
    });
    target_.start();
  }
  std::string test_url() const {
    return "http://localhost:" + std::to_string(target_.port()) + "/generate_204";
  }
  // The delay query for a node, URL-encoded the way clients send it.
  std::string delay_path(const std::string& node, const std::string& timeout,
                         const std::string& expected = "204") const {
    // An empty `expected` leaves the parameter out altogether instead of sending an empty one.
    // `timeout` and `expected` go in unencoded, which lets cases pass malformed values such as
    // "soon" or "20x" as well as ranges.
    return "/proxies/" + path_segment(node) + "/delay?url=" + path_segment(test_url()) +
           "&timeout=" + timeout + (expected.empty() ? "" : "&expected=" + expected);
  }
  LoopbackHttpServer target_;
};

TEST_F(KernelStandinDelay, MeasuresARealRequestThroughASlowUpstream) {
  UpstreamProxy slow;
  constexpr int kUpstreamDelayMs = 150;
  // The upstream holds back its answer for 150 ms, which gives the measured delay a firm lower
  // bound; the 3000 ms time-out of the query is the upper one.
  slow.set_answer_delay(std::chrono::milliseconds(kUpstreamDelayMs));
  auto standin = start("proxies:\n  - {name: slow node, type: http, server: 127.0.0.1, port: " +
                       std::to_string(slow.port()) + "}\nrules:\n  - MATCH,DIRECT\n");
  auto response = standin->get(delay_path("slow node", "3000"));
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200) << response->body;
  const int delay = Json::parse(response->body)["delay"];
  EXPECT_GE(delay, kUpstreamDelayMs);
  EXPECT_LT(delay, 3000);
  // Exactly one target, seen by the upstream itself, proves that the request went through the node
  // and was made once. A direct connection would leave this list empty.
  EXPECT_EQ(slow.targets(),
            std::vector<std::string>{"localhost:" + std::to_string(target_.port())});

  // One test is recorded in two places: the node's general history and the history kept under the
  // tested URL in `extra`. Both must hold the same number as the answer.
  const Json node = standin->get_json("/proxies/" + path_segment("slow node"));
  EXPECT_EQ(node["alive"], true);
  ASSERT_EQ(node["history"].size(), 1u);
  EXPECT_EQ(node["history"][0]["delay"], delay);
  EXPECT_EQ(node["extra"][test_url()]["history"][0]["delay"], delay);
}

TEST_F(KernelStandinDelay, ReportsFailuresAndTimeoutsWithTheKernelsCodes) {
  UpstreamProxy slow;
  // With 600 ms to wait and only 200 ms allowed in the query below, `slow` has to end in a
  // time-out, not in a failure.
  slow.set_answer_delay(std::chrono::milliseconds(600));
  // No server is started on this port here, so `down` is expected to fail with 503 well before its
  // 2000 ms are over.
  const std::uint16_t closed = free_loopback_port();
  auto standin = start(
      "proxies:\n"
      "  - {name: down, type: http, server: 127.0.0.1, port: " +
      std::to_string(closed) +
      "}\n"
      "  - {name: slow, type: socks5, server: 127.0.0.1, port: " +
      std::to_string(slow.port()) +
      "}\n"
      "  - {name: direct-node, type: direct}\n"
      "  - {name: vm, type: vmess, server: 127.0.0.1, port: 1, uuid: u, cipher: auto}\n"
      "rules:\n  - MATCH,DIRECT\n");
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const std::string failed = "An error occurred in the delay test";
  // The table separates three outcomes: a test that ran and failed gives 503, one that ran out of
  // time gives 504, and a query that can't be accepted gives 400 or 404. A time-out of 0 is a
  // valid number that expires at once, hence 504, whereas "soon" is no number at all.
  for (const Case& c : std::vector<Case>{
           {delay_path("down", "2000"), 503, failed},
           {delay_path("vm", "2000"), 503, failed},
           {delay_path("direct-node", "2000", "200"), 503, failed},  // the server answers 204
           {delay_path("slow", "200"), 504, "Timeout"},
           {delay_path("direct-node", "0"), 504, "Timeout"},
           {delay_path("direct-node", "40000"), 400, "Body invalid"},  // beyond the kernel's int16
           {delay_path("direct-node", "soon"), 400, "Body invalid"},
           {delay_path("direct-node", "2000", "20x"), 400, "Body invalid"},
           {delay_path("nobody", "2000"), 404, "Resource not found"}}) {
    auto response = standin->get(c.path);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(Json::parse(response->body), Json({{"message", c.message}})) << c.path;
  }
  // `expected` also takes a range: 204 lies within 200-299, while the plain "200" in the table
  // above rejected the same answer.
  EXPECT_EQ(standin->get(delay_path("direct-node", "2000", "200-299"))->status, 200);
  const Json down = standin->get_json("/proxies/down");
  EXPECT_EQ(down["alive"], false);
  // A failed test still leaves a history entry, with a delay of 0 marking the failure.
  EXPECT_EQ(down["history"][0]["delay"], 0);
}

TEST_F(KernelStandinDelay, HangHoldsUntilTheClientLeavesAndEveryRequestIsCounted) {
  auto standin = start(
      "proxies:\n"
      "  - {name: stuck, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: "
      "hang}\n"
      "  - {name: garbled, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: "
      "bad-body}\n"
      "rules:\n  - MATCH,DIRECT\n");
  // This request finishes before the hanging one begins, so it adds one to the final total but
  // never overlaps with it.
  auto garbled = standin->get(delay_path("garbled", "1000"));
  ASSERT_TRUE(garbled);
  EXPECT_EQ(garbled->status, 200);
  // Passing false turns exceptions off, so a body that is not JSON comes back as a discarded value
  // that can be checked.
  EXPECT_TRUE(Json::parse(garbled->body, nullptr, false).is_discarded()) << garbled->body;

  // A client that gives up after 300 ms: the kernel counts the request while it hangs, then lets
  // go of it once the client has gone, whatever the test's own time-out says.
  std::thread waiting([&] {
    // The thread takes a client of its own because it shortens the read time-out: 0 seconds plus
    // 300,000 microseconds is 300 ms. The query itself allows 30 seconds, so it is the client that
    // gives up first.
    auto client = standin->client();
    client->set_read_timeout(0, 300'000);
    EXPECT_FALSE(client->Get(delay_path("stuck", "30000")));
  });
  const auto counted = [&] { return standin->get_json("/standin/delay-requests"); };
  // Polls every 5 ms for at most 3 seconds, then reads the counter once more, so the result
  // reflects the state after the loop and a count that never arrives gives false.
  const auto until = [&](int in_flight) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (counted()["inFlight"] != in_flight && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return counted()["inFlight"] == in_flight;
  };
  // The count has to be seen at 1 before the join, since it drops again once the client has left
  // after about 300 ms.
  EXPECT_TRUE(until(1));
  waiting.join();
  EXPECT_TRUE(until(0));
  // `garbled` and `stuck` make a total of 2, but they ran one after the other, so the peak stays
  // at 1. Polling the counter does not add to it.
  EXPECT_EQ(counted(), (Json{{"inFlight", 0}, {"peak", 1}, {"total", 2}, {"peakNodes", 1}}));
}

TEST_F(KernelStandinDelay, StandinDelayKeyDecidesTheAnswer) {
  auto standin = start(
      "proxies:\n"
      "  - {name: fixed, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: "
      "120}\n"
      "  - {name: failing, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p, "
      "x-standin-delay-ms: fail}\n"
      "  - {name: silent, type: vless, server: h, port: 1, uuid: u, x-standin-delay-ms: timeout}\n"
      "  - {name: quick, type: hysteria2, server: h, port: 1, password: p, x-standin-delay-ms: 1}\n"
      "  - {name: locked, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: 40, "
      "x-standin-status: 401}\n"
      "rules:\n  - MATCH,DIRECT\n");
  struct Case {
    std::string node;
    std::string timeout;
    std::string expected;
    int status;
    std::string body;
  };
  // A scripted status meets an `expected` that accepts it, fails one that does not, and is
  // answered without one.
  for (const Case& c : std::vector<Case>{
           {"locked", "1000", "401", 200, R"({"delay":40})"},
           {"locked", "1000", "200", 503, R"({"message":"An error occurred in the delay test"})"},
           {"locked", "1000", "", 200, R"({"delay":40})"}}) {
    auto response = standin->get(delay_path(c.node, c.timeout, c.expected));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.expected;
    EXPECT_EQ(Json::parse(response->body), Json::parse(c.body)) << c.expected;
  }
  struct FixedCase {
    std::string node;
    std::string timeout;
    int status;
    std::string body;
  };
  // The same node succeeds or times out depending on the query: 120 ms fits into 1000 but not into
  // 100. `fail` gives 503, while `timeout` gives 504 like a real time-out.
  for (const FixedCase& c : std::vector<FixedCase>{
           {"fixed", "1000", 200, R"({"delay":120})"},
           {"fixed", "100", 504, R"({"message":"Timeout"})"},
           {"failing", "1000", 503, R"({"message":"An error occurred in the delay test"})"},
           {"silent", "150", 504, R"({"message":"Timeout"})"}}) {
    auto response = standin->get(delay_path(c.node, c.timeout));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.node;
    EXPECT_EQ(Json::parse(response->body), Json::parse(c.body)) << c.node;
  }
  // Twelve tests are run but the history keeps ten entries, so it is bounded and the extra two do
  // not lengthen it.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(standin->get(delay_path("quick", "1000"))->status, 200);
  }
  EXPECT_EQ(standin->get_json("/proxies/quick")["history"].size(), 10u);
}

TEST_F(KernelStandinDelay, GroupDelayListsOnlyMembersThatAnswered) {
  auto standin = start(
      "proxies:\n"
      "  - {name: ok, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: 30}\n"
      "  - {name: bad, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: fail}\n"
      "  - {name: lost, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: "
      "timeout}\n"
      "proxy-groups:\n"
      "  - {name: Mixed Bag, type: select, proxies: [ok, bad, lost]}\n"
      "  - {name: Broken, type: select, proxies: [bad, lost]}\n"
      "  - {name: Auto, type: url-test, proxies: [ok, bad], url: 'http://127.0.0.1:9/own', "
      "interval: 0}\n"
      "rules:\n  - MATCH,DIRECT\n");
  // Built by hand because `delay_path` addresses single nodes under /proxies. The 300 ms leave
  // ample room for the 30 ms of `ok`.
  const std::string query = "/delay?url=" + path_segment(test_url()) + "&timeout=300";
  // The answer is a flat object from member name to delay; `bad` and `lost` are left out, not
  // listed with a zero.
  EXPECT_EQ(standin->get_json("/group/" + path_segment("Mixed Bag") + query), Json({{"ok", 30}}));
  auto none = standin->get("/group/Broken" + query);
  // When no member answers, the group reports 504 even though `bad` fails outright instead of
  // timing out.
  EXPECT_EQ(none->status, 504);
  EXPECT_EQ(Json::parse(none->body), Json({{"message", "get delay: all proxies timeout"}}));
  // `ok` exists as a node, but the /group path accepts groups only.
  EXPECT_EQ(standin->get("/group/ok" + query)->status, 404);

  // A URLTest group tests its own URL and drops its pin first.
  ASSERT_EQ(standin->put("/proxies/Auto", {{"name", "bad"}})->status, 204);
  EXPECT_EQ(standin->get_json("/group/Auto" + query), Json({{"ok", 30}}));
  const Json group = standin->get_json("/proxies/Auto");
  EXPECT_EQ(group["fixed"], "");
  // The results are filed under the URL from the group's configuration, although the query named
  // another one.
  EXPECT_TRUE(standin->get_json("/proxies/ok")["extra"].contains("http://127.0.0.1:9/own"));
}

// Polls a group until its `now` is `expected` (health checks run in the background).
bool wait_for_now(const RunningStandin& standin, const std::string& group,
                  const std::string& expected) {
  // `group` goes into the path unencoded, so this suits plain names such as "Auto". On reaching
  // the deadline it returns false and leaves the failure to the caller's expectation.
  const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (standin.get_json("/proxies/" + group)["now"] == expected) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(KernelStandinDelay, UrlTestAndFallbackChooseByTheirOwnHealthChecks) {
  auto standin = start(
      "proxies:\n"
      "  - {name: slow, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: 200}\n"
      "  - {name: fast, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: 20}\n"
      "  - {name: dead, type: trojan, server: h, port: 443, password: p, x-standin-delay-ms: "
      "fail}\n"
      "proxy-groups:\n"
      "  - {name: Auto, type: url-test, proxies: [slow, fast], interval: 0, tolerance: 10}\n"
      "  - {name: Safe, type: fallback, proxies: [dead, slow, fast], interval: 0}\n"
      "rules:\n  - MATCH,Auto\n");
  // The url-test group takes the lowest delay: 20 ms beats 200 ms by 180, far more than the
  // tolerance of 10.
  EXPECT_TRUE(wait_for_now(*standin, "Auto", "fast"));
  // The fallback group goes by list order instead: `dead` fails, so the next live member `slow` is
  // used even though `fast` is quicker.
  EXPECT_TRUE(wait_for_now(*standin, "Safe", "slow"));

  // A pin on a live member holds; a pin on a dead Fallback member is dropped.
  ASSERT_EQ(standin->put("/proxies/Auto", {{"name", "slow"}})->status, 204);
  EXPECT_EQ(standin->get_json("/proxies/Auto")["now"], "slow");
  // The request to pin `dead` is itself accepted with 204; that the pin did not hold shows only
  // when the group is read back.
  ASSERT_EQ(standin->put("/proxies/Safe", {{"name", "dead"}})->status, 204);
  const Json safe = standin->get_json("/proxies/Safe");
  EXPECT_EQ(safe["now"], "slow");
  EXPECT_EQ(safe["fixed"], "");
  // A group mirrors the history of the node it uses now (once both groups have tested it).
  const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  // `slow` belongs to both groups, so two entries are awaited, one from each. Comparing sooner
  // could let a new entry arrive between the two reads below.
  while (standin->get_json("/proxies/slow")["history"].size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(standin->get_json("/proxies/Safe")["history"],
            standin->get_json("/proxies/slow")["history"]);
}

}  // namespace
}  // namespace quorvine::test
