/*
 * Runs a live PageBridge against loopback sockets, sends it hand-written HTTP requests and checks
 * the raw bytes that come back. The fixture gives each test its own bridge, command table and main
 * loop, with the loop on a separate thread. A request travels from the client socket through the
 * bridge to the command wired in the table, and the command's outcome comes back as the reply.
 * Because the bridge lives in the test process, tests can measure its memory, add commands and
 * scale its deadlines. The reading helpers below stop at a time limit, so a missing reply fails a
 * check instead of hanging.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sync.hpp"
#include "kernel_standin/socket_client.hpp"
#include "store/i18n.hpp"

namespace quorvine::shell {
namespace {

using namespace std::chrono_literals;

// What arrives within `limit`; `closed` tells whether the server closed meanwhile.
std::string read_for(int fd, std::chrono::milliseconds limit, bool& closed) {
  std::string received;
  closed = false;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out anew on each pass, so bytes that keep arriving cannot stretch
    // the wait beyond `limit`. The cast drops fractions: with 0.7 ms left the count is 0 and the
    // loop ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return received;
    }
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    // Zero is an orderly end of the stream and a negative value an error such as a reset; both
    // count as closed. A timeout returns above with `closed` still false.
    if (got <= 0) {
      closed = true;
      return received;
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

// Resident memory of this process, bridge included. The kernel gives kB after the six characters
// of "VmRSS:"; std::stod skips the blanks and stops at the unit, so a figure of 20480 kB gives
// 20.0.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

// A bridge over a command table whose main thread is a thread of the test; `app_info` and
// `parse_user_rules_text` answer with what they were given.
class PageBridgeTest : public ::testing::Test {
 protected:
  // Starting the loop here relies on the order of the members: main_ is declared before
  // main_thread_, so it already exists. The port and the page address are read after start(), and
  // the secret is what follows the '#'.
  PageBridgeTest() : main_thread_([this] { main_.run(); }) {
    table_.wire("app_info",
                [](const base::json::Value&) -> Outcome { return std::string(R"("info")"); });
    table_.wire("parse_user_rules_text", [](const base::json::Value& args) -> Outcome {
      return std::to_string(args["text"].get<std::string>().size());
    });
    EXPECT_TRUE(bridge_.start());
    host_ = "127.0.0.1:" + std::to_string(bridge_.port());
    secret_ = bridge_.page_address().substr(bridge_.page_address().find('#') + 1);
  }
  // The bridge stops while the main loop still runs, then the loop is told to quit, and only then
  // is its thread joined. A join before quit() would wait for a loop that nothing ends.
  ~PageBridgeTest() override {
    bridge_.stop();
    main_.quit();
    main_thread_.join();
  }

  // Returns a whole request head including the closing blank line. `extra` must be empty or
  // consist of complete header lines, each with its own \r\n, because the final \r\n is put
  // directly behind it.
  std::string head(std::string_view target, std::string_view extra) const {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ + "\r\n" +
           std::string(extra) + "\r\n";
  }
  std::string with_secret() const { return "Authorization: Bearer " + secret_ + "\r\n"; }

  MainLoop main_;
  lifecycle::Lifecycle lifecycle_;
  CommandTable table_{main_, lifecycle_};
  EventBus events_;
  std::thread main_thread_;
  PageBridge bridge_{table_, events_};
  std::string host_;
  std::string secret_;
};

TEST_F(PageBridgeTest, RequestsAreRefusedOnTheirHeadBeforeAnyBodyIsRead) {
  constexpr std::size_t kHugeBody = 300ULL * 1024 * 1024;
  const std::string over_cap = std::to_string(kMaxBodyBytes + 1);
  struct Case {
    const char* name;
    std::string head;
    std::size_t body_sent;  // bytes of body the client pushes after its head
    const char* status;
  };
  // The foreign host is written out by hand because head() always names the bridge's own address.
  // The oversized head carries no secret either, yet it expects 431 and not 403, so its size
  // decides first.
  const std::vector<Case> cases = {
      {"no secret, 300 MB body", head("/invoke/app_info", "Content-Length: 314572800\r\n"),
       kHugeBody, "403"},
      {"secret, foreign host",
       "POST /invoke/app_info HTTP/1.1\r\nHost: evil.example\r\n" + with_secret() +
           "Content-Length: 314572800\r\n\r\n",
       kHugeBody, "403"},
      {"secret, body over the cap",
       head("/invoke/app_info", with_secret() + "Content-Length: " + over_cap + "\r\n"), 0, "413"},
      {"secret, chunked body",
       head("/invoke/app_info", with_secret() + "Transfer-Encoding: chunked\r\n"), 0, "411"},
      {"secret twice", head("/invoke/app_info", with_secret() + with_secret()), 0, "400"},
      {"head over its cap", head("/invoke/app_info", "X-Pad: " + std::string(40000, 'a') + "\r\n"),
       0, "431"},
  };
  const std::string piece(1024 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = resident_mib();
    const test::SocketFd client = test::connect_loopback(bridge_.port());
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(test::send_all(client.get(), c.head));
    std::atomic<std::size_t> pushed{0};
    // The body is pushed from a second thread while this one reads the answer, since a peer that
    // stops reading can leave a sender blocked. The sender ends after 300 pieces of 1 MiB or at
    // the first failed send.
    std::thread sender([&] {
      while (pushed < c.body_sent && test::send_all(client.get(), piece)) {
        pushed += piece.size();
      }
    });
    const std::string answer = test::read_head(client.get());
    sender.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::string(c.status))) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // Buffering the announced body would add up to 300 MiB. `before` is read anew for each case,
    // so growth from an earlier case does not count here.
    EXPECT_LT(resident_mib() - before, 5.0) << pushed << " bytes pushed";
  }
}

TEST_F(PageBridgeTest, BodyUpToTheCapIsTakenAndTheConnectionKeptForTheNext) {
  const test::SocketFd client = test::connect_loopback(bridge_.port());
  ASSERT_TRUE(client.valid());
  const std::string prefix = R"({"text":")";
  // The prefix has 9 characters and the closing quote and brace are 2, so a text 11 bytes short of
  // the cap makes the body land exactly on it. One byte more is the 413 case above.
  const std::string text(kMaxBodyBytes - prefix.size() - 2, 'r');
  const std::string body = prefix + text + R"("})";
  ASSERT_EQ(body.size(), kMaxBodyBytes);
  const std::string first =
      head("/invoke/parse_user_rules_text",
           with_secret() + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
      body;
  // The second request follows at once, before the first reply: both are answered in order.
  const std::string second =
      head("/invoke/app_info", with_secret() + "Content-Length: 2\r\n") + "{}";
  ASSERT_TRUE(test::send_all(client.get(), first + second));
  constexpr std::string_view kInfo = "\r\n\r\n\"info\"";
  std::string replies;
  bool closed = false;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (replies.find(kInfo) == std::string::npos && !closed &&
         std::chrono::steady_clock::now() < give_up) {
    replies += read_for(client.get(), 100ms, closed);
  }
  const auto length_reply = replies.find("\r\n\r\n" + std::to_string(text.size()));
  const auto info_reply = replies.find(kInfo);
  // Both positions are checked before they are compared: npos is the largest value, so a missing
  // second reply would otherwise pass as the later one.
  EXPECT_NE(length_reply, std::string::npos) << replies;
  EXPECT_NE(info_reply, std::string::npos) << replies;
  EXPECT_LT(length_reply, info_reply);
  EXPECT_NE(replies.find("Quorvine-Outcome: ok"), std::string::npos) << replies;
  EXPECT_FALSE(closed);
}

TEST_F(PageBridgeTest, IdleSlowAndHalfSentConnectionsEndAtTheirDeadlines) {
  // 15 s idle, 10 s for the head, 30 s for the body become 150, 100 and 300 ms.
  const base::TimeScaleForTest fast(0.01);
  struct Case {
    const char* name;
    std::string sent;  // then nothing more
    bool trickle;      // or a header line every 40 ms
  };
  const std::vector<Case> cases = {
      {"idle", "", false},
      {"trickling head", "POST /invoke/app_info HTTP/1.1\r\n", true},
      {"half a body", head("/invoke/app_info", with_secret() + "Content-Length: 100\r\n") + "{",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::SocketFd client = test::connect_loopback(bridge_.port());
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(test::send_all(client.get(), c.sent));
    const auto begun = std::chrono::steady_clock::now();
    while (c.trickle && test::send_all(client.get(), "X-Slow: 1\r\n") &&
           std::chrono::steady_clock::now() - begun < 3s) {
      std::this_thread::sleep_for(40ms);
    }
    bool closed = false;
    (void)read_for(client.get(), 3s, closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  }
}

TEST_F(PageBridgeTest, ConnectionsPastTheLimitReplaceTheLongestWaiting) {
  std::vector<test::SocketFd> idle;
  // Twenty connections over the limit, and the caller makes it twenty-one. Keeping the sockets in
  // the vector holds them open, so a place comes free only when the bridge itself closes one.
  for (std::size_t i = 0; i < kMaxConnections + 20; ++i) {
    idle.push_back(test::connect_loopback(bridge_.port()));
    ASSERT_TRUE(idle.back().valid());
  }
  const test::SocketFd caller = test::connect_loopback(bridge_.port());
  ASSERT_TRUE(test::send_all(caller.get(),
                             head("/invoke/app_info", with_secret() + "Content-Length: 0\r\n")));
  const std::string answer = test::read_head(caller.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // The first ones went; the newest stay.
  bool closed = false;
  (void)read_for(idle.front().get(), 2s, closed);
  EXPECT_TRUE(closed);
  (void)read_for(idle.back().get(), 50ms, closed);
  EXPECT_FALSE(closed);
}

// What arrives until `end` is seen (or 20 s pass).
std::string read_until(int fd, std::string_view end) {
  std::string received;
  bool closed = false;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // The search covers everything received so far, so an `end` split between two reads is still
  // found. The result may run past `end`, and those extra bytes are gone for the next call.
  while (received.find(end) == std::string::npos && !closed &&
         std::chrono::steady_clock::now() < give_up) {
    received += read_for(fd, 100ms, closed);
  }
  return received;
}

TEST_F(PageBridgeTest, BatchRepliesComeAsEachIsThereAndTheConnectionStays) {
  std::promise<void> release_promise;
  // The shared future can be copied into the handler, where a plain std::future could not. If an
  // ASSERT leaves the test early, destroying the promise also makes the future ready, so the
  // waiting handler returns.
  std::shared_future<void> release = release_promise.get_future().share();
  table_.wire("get_proxies", [release](const base::json::Value&) -> Outcome {
    release.wait();
    return std::string(R"({"slow":true})");
  });
  const test::SocketFd client = test::connect_loopback(bridge_.port());
  ASSERT_TRUE(client.valid());
  const std::string body =
      R"([{"name":"get_proxies"},{"name":"parse_user_rules_text","args":{"text":"abc"}},)"
      R"({"name":"no_such_command","args":{}}])";
  ASSERT_TRUE(test::send_all(
      client.get(),
      head("/invoke", with_secret() + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
          body));
  // The quick replies come while the slow one is still running.
  // Both quick replies, in whichever order they end.
  std::string quick = read_until(client.get(), R"("index":2)");
  // Reply 1 may already have come in ahead of reply 2. Waiting for it again would then use up the
  // full 20 s, because it is not sent twice.
  if (quick.find(R"("index":1)") == std::string::npos) {
    quick += read_until(client.get(), R"("index":1)");
  }
  EXPECT_TRUE(quick.starts_with("HTTP/1.1 200")) << quick;
  EXPECT_NE(quick.find("Transfer-Encoding: chunked"), std::string::npos) << quick;
  EXPECT_NE(quick.find(R"({"index":1,"outcome":"ok","body":3})"), std::string::npos) << quick;
  EXPECT_NE(
      quick.find(R"({"index":2,"outcome":"rejected","body":"command no_such_command not found"})"),
      std::string::npos)
      << quick;
  EXPECT_EQ(quick.find(R"("index":0)"), std::string::npos) << quick;
  release_promise.set_value();
  // A chunk of length zero ends a chunked body, so this reads until the bridge declares the batch
  // complete, which needs the released reply 0.
  const std::string rest = read_until(client.get(), "\r\n0\r\n\r\n");
  EXPECT_NE(rest.find(R"({"index":0,"outcome":"ok","body":{"slow":true}})"), std::string::npos)
      << rest;
  // The connection takes the next request.
  ASSERT_TRUE(test::send_all(client.get(),
                             head("/invoke/app_info", with_secret() + "Content-Length: 0\r\n")));
  EXPECT_NE(read_until(client.get(), "\"info\"").find("\"info\""), std::string::npos);
}

TEST_F(PageBridgeTest, MalformedBatchesAreRefused) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "[{"},
      {"an object", R"({"name":"app_info"})"},
      {"empty", "[]"},
      {"a call without a name", R"([{"args":{}}])"},
      {"a name that is no string", R"([{"name":1}])"},
      {"arguments that are no object", R"([{"name":"app_info","args":[1]}])"},
      {"too many calls", "[" +
                             [] {
                               std::string calls;
                               for (int i = 0; i < 65; ++i) {
                                 // No comma goes before the first call, which keeps the array
                                 // well-formed, so that only its 65 entries can be the reason for
                                 // the refusal.
                                 calls += std::string(i ? "," : "") + R"({"name":"app_info"})";
                               }
                               return calls;
                             }() +
                             "]"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const test::SocketFd client = test::connect_loopback(bridge_.port());
    ASSERT_TRUE(test::send_all(
        client.get(),
        head("/invoke", with_secret() + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
            body));
    const std::string answer = test::read_head(client.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  }
  // Without the secret a batch is refused like any call.
  const test::SocketFd client = test::connect_loopback(bridge_.port());
  // An empty batch with the secret gets 400, as the table above shows. The 403 here therefore
  // proves that the secret is checked before the body is judged.
  ASSERT_TRUE(test::send_all(client.get(), head("/invoke", "Content-Length: 2\r\n") + "[]"));
  EXPECT_TRUE(test::read_head(client.get()).starts_with("HTTP/1.1 403"));
}

TEST_F(PageBridgeTest, ThePageIsServedInTheActiveLanguageWithItsCatalog) {
  // The active language is not part of the fixture, so the test remembers it and puts it back at
  // the end for the tests that follow.
  const i18n::Locale before = i18n::active();
  for (const char* language : {"ja", "en", "zh-Hans"}) {
    SCOPED_TRACE(language);
    i18n::activate(i18n::resolve_preference(language));
    const test::SocketFd client = test::connect_loopback(bridge_.port());
    ASSERT_TRUE(test::send_all(client.get(), "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
    const std::string page = read_until(client.get(), "</html>");
    EXPECT_NE(
        page.find(std::string(R"(<meta name="quorvine-language" content=")") + language + "\">"),
        std::string::npos)
        << page;
    // The language's own file alone: it needs no other.
    EXPECT_NE(page.find(std::string(R"(<link rel="preload" href="locales/)") + language +
                        R"(.json" as="fetch" crossorigin="anonymous">)"),
              std::string::npos)
        << page;
    std::size_t preloads = 0;
    for (std::size_t from = page.find("rel=\"preload\""); from != std::string::npos;
         from = page.find("rel=\"preload\"", from + 1)) {
      ++preloads;
    }
    EXPECT_EQ(preloads, 1U) << page;
    // The page is fetched without any Authorization header, so it must not give away the secret
    // that the commands ask for.
    EXPECT_EQ(page.find(secret_), std::string::npos);
  }
  i18n::activate(before);
}

}  // namespace
}  // namespace quorvine::shell
