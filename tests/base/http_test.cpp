/*
 * Exercises the HTTP client end to end against servers on the loopback address, so real sockets,
 * redirects, proxies and TLS are involved. LoopbackServer runs httplib on its own thread and
 * serves well-formed answers; RawServer sends fixed bytes where the answer has to be broken.
 * Handlers are registered first, then start() is called, and only then does the client send. What
 * a handler saw comes back through Seen, which locks because handlers run on server threads.
 * Handlers that must hang wait on the server's Stall, which its destructor releases before
 * joining.
 */
#include "base/http.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr char kLoopback[] = "127.0.0.1";
constexpr auto kShortDeadline = 50ms;
// Shorter than kStallLimit, so the client's deadline ends the exchange before the handler would
// answer by itself.
constexpr auto kStalledExchangeDeadline = 1s;
// A stalling handler gives up after this long even if the test never releases it.
constexpr auto kStallLimit = 3s;
// Bounds the wait for a second request, so a client that sends one at a time produces a wrong
// answer and not a hang.
constexpr auto kTogetherLimit = 2s;

// Holds handlers that stall on purpose until the test (or the server's shutdown) lets them go.
class Stall {
 public:
  void wait() {
    // The predicate covers both a release that came before the wait and a spurious wake-up: either
    // way the flag decides, not the notification.
    std::unique_lock lock(mutex_);
    released_cv_.wait_for(lock, kStallLimit, [&] { return released_; });
  }
  void release() {
    {
      // The flag changes under the lock so that a waiter which has just found it false cannot miss
      // the notification before it falls asleep.
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  // Is not reset, so once released, later waits return at once.
  bool released_ = false;
};

// An httplib server on 127.0.0.1 and a port the system chose. Register handlers, then start().
class LoopbackServer {
 public:
  // Takes the server as a parameter so that a TLS server can stand in for the plain one. Binding
  // happens here and not in start(), so the port is known early and url() can be used while
  // handlers are being registered.
  explicit LoopbackServer(
      std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    server_->set_tcp_nodelay(true);  // else delayed ACKs add 40 ms to every reused connection
    port_ = server_->bind_to_any_port(kLoopback);
  }
  // The order matters: join() waits for the listening loop, which in turn waits for running
  // handlers, so stalled ones are let go first. A server that was never started has no thread to
  // stop.
  ~LoopbackServer() {
    stall_.release();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server* operator->() { return server_.get(); }

  void start() {
    // If the bind failed there is no positive port, and the assertion returns before a thread is
    // made; the destructor copes with that.
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the loop runs, so wait for it.
    while (!server_->is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }

  int port() const { return port_; }
  // The scheme only changes the text. "https" makes sense only for a server that was constructed
  // as a TLS one.
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://" + kLoopback + ":" + std::to_string(port_) +
           std::string(path);
  }
  Stall& stall() { return stall_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  Stall stall_;
};

// Binds a TCP socket to a free loopback port, or returns -1. Port 0 asks the system to choose, and
// getsockname() then writes the chosen port into address in network byte order, so callers convert
// it with ntohs(). The socket is not listening yet.
int loopback_socket(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return fd;
}

// A loopback port that nobody listens on: bound once, then released.
int closed_port() {
  return quorvine::test::free_port();
}

// Answers one connection with fixed bytes and closes it, for broken answers httplib never sends.
class RawServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns:
  // the kernel queues the connection until accept() takes it. The reply is moved into the thread,
  // which is then its sole owner.
  explicit RawServer(std::string reply) {
    sockaddr_in address{};
    fd_ = loopback_socket(address);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) {
        return;
      }
      // One read takes a loopback request head, or a TLS hello; either way the reply follows.
      char buffer[4096];
      [[maybe_unused]] const ssize_t got = ::read(connection, buffer, sizeof(buffer));
      // With an empty reply nothing is written, and the client sees its connection closed without
      // an answer.
      if (!reply.empty()) {
        [[maybe_unused]] const ssize_t sent = ::write(connection, reply.data(), reply.size());
      }
      ::close(connection);
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept() if no client came
    // Joined before the descriptor is closed, as the thread may still be using it and the system
    // could hand the same number to another socket.
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // Copied at once, because the pointer from getenv() may not survive the setenv() that
      // follows. An unset variable is kept as nullopt, apart from one set to an empty string, so
      // that the destructor knows to remove it. List a name only once: a repeat would save the
      // value just set.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What a handler saw of a request, for the test to look at afterwards.
struct Seen {
  // Guards lines, which server threads append to while the test's own thread reads.
  std::mutex mutex;
  std::vector<std::string> lines;

  void add(std::string line) {
    const std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<std::string> all() {
    const std::lock_guard lock(mutex);
    return lines;
  }
};

std::string describe(const httplib::Request& request) {
  auto header = [&](const char* name) {
    return request.has_header(name) ? request.get_header_value(name) : std::string("<none>");
  };
  return request.method + " " + request.path + " auth=" + header("Authorization") +
         " type=" + header("Content-Type") + " body=" + request.body;
}

struct MethodCase {
  Method method;
  std::string body;
  // Headers besides Authorization, which the test adds to each case itself.
  Headers extra;
  std::string expected_seen;
  std::string expected_body;
};

TEST(HttpClientTest, SendsMethodBodyAndBearerHeader) {
  LoopbackServer server;
  Seen seen;
  auto echo = [&](const httplib::Request& request, httplib::Response& response) {
    seen.add(describe(request));
    response.set_content("ok " + request.method, "text/plain");
  };
  // The Get handler also serves HEAD: httplib routes HEAD requests to it and leaves the body out
  // of the answer.
  server->Get("/echo", echo);
  server->Put("/echo", echo);
  server->Post("/echo", echo);
  server->Patch("/echo", echo);
  server->Delete("/echo", echo);
  server.start();

  const std::vector<MethodCase> cases = {
      {Method::Get, "", {}, "GET /echo auth=Bearer s3cret type=<none> body=", "ok GET"},
      {Method::Put,
       R"({"name":"node"})",
       {{"Content-Type", "application/json"}},
       R"(PUT /echo auth=Bearer s3cret type=application/json body={"name":"node"})",
       "ok PUT"},
      // No form type slipped in when the caller names none.
      {Method::Post, "a=1", {}, "POST /echo auth=Bearer s3cret type=<none> body=a=1", "ok POST"},
      {Method::Patch,
       R"({"mode":"rule"})",
       {{"Content-Type", "application/json"}},
       R"(PATCH /echo auth=Bearer s3cret type=application/json body={"mode":"rule"})",
       "ok PATCH"},
      {Method::Delete, "", {}, "DELETE /echo auth=Bearer s3cret type=<none> body=", "ok DELETE"},
      {Method::Head, "", {}, "HEAD /echo auth=Bearer s3cret type=<none> body=", ""},
  };
  // One client sends the whole table, so a method, body or header left over from one request would
  // show up in the line recorded for the next. GET after DELETE is covered by HEAD, which must
  // arrive without a body.
  const Client client;
  for (const MethodCase& test : cases) {
    SCOPED_TRACE(method_name(test.method));
    Request request;
    request.method = test.method;
    request.url = server.url("/echo");
    request.headers = test.extra;
    request.headers.push_back({"Authorization", "Bearer s3cret"});
    request.body = test.body;
    const auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, test.expected_body);
    EXPECT_EQ(response->final_url, server.url("/echo"));
    ASSERT_FALSE(seen.all().empty());
    // Requests go out one after another, so the last line recorded belongs to this case.
    EXPECT_EQ(seen.all().back(), test.expected_seen);
  }
}

// The server spells one name as X-Multi and x-multi, and the lookups use yet other spellings, so
// matching must ignore case. Repeated values have to stay separate: joining them with commas would
// spoil Set-Cookie.
TEST(HttpClientTest, KeepsRepeatedResponseHeadersInOrder) {
  LoopbackServer server;
  server->Get("/multi", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Multi", "first");
    response.set_header("Set-Cookie", "a=1");
    response.set_header("x-multi", "second");
    response.set_header("Set-Cookie", "b=2");
    response.set_content("", "text/plain");
  });
  server.start();

  const auto response = Client().get(server.url("/multi"));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_THAT(header_values(response->headers, "X-MULTI"), ElementsAre("first", "second"));
  EXPECT_THAT(header_values(response->headers, "set-cookie"), ElementsAre("a=1", "b=2"));
  // The single-value lookup settles on the first of several.
  EXPECT_EQ(header_value(response->headers, "x-multi"), "first");
  EXPECT_TRUE(header_values(response->headers, "X-Absent").empty());
}

// One chain of redirects and where the client should stop on it. With a limit of 2 and a chain of
// 3, it follows /hop/3 to /hop/2 to /hop/1, keeps the 302 from there and reports /hop/0 as the
// refused target.
struct RedirectCase {
  const char* name;
  int max_redirects;
  bool allow;
  int chain;  // /hop/N redirects to /hop/N-1; /hop/0 answers
  int expected_status;
  int expected_followed;
  bool expected_refused;
};

TEST(HttpClientTest, FollowsRedirectsUpToThePolicyAndReportsARefusal) {
  LoopbackServer server;
  server->Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    const int left = std::stoi(request.matches[1]);
    if (left == 0) {
      response.set_content("arrived", "text/plain");
      return;
    }
    // A relative Location must be resolved against the hop it came from.
    response.set_redirect(std::to_string(left - 1), 302);
  });
  server.start();

  const std::vector<RedirectCase> cases = {
      {"no redirects", 0, true, 1, 302, 0, true},
      {"within the limit", 2, true, 2, 200, 2, false},
      {"one past the limit", 2, true, 3, 302, 2, true},
      {"refused by the policy", 5, false, 1, 302, 0, true},
  };
  for (const RedirectCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> asked;
    ClientOptions options;
    options.redirects.max_redirects = test.max_redirects;
    // Consulted with the target of a redirect. Recording it shows what address the client passes,
    // while the returned value plays the policy.
    options.redirects.allow = [&](const std::string& target) {
      asked.push_back(target);
      return test.allow;
    };
    const auto response = Client(options).get(server.url("/hop/" + std::to_string(test.chain)));
    // A refused redirect is not an error: the client hands back the 3xx response itself, with the
    // refusal marked on it.
    ASSERT_TRUE(response.ok()) << response.error().message();
    // Hops count down, so the number left is the chain's length minus the redirects followed.
    const int stopped_at = test.chain - test.expected_followed;
    EXPECT_EQ(response->status, test.expected_status);
    EXPECT_EQ(response->redirects_followed, test.expected_followed);
    EXPECT_EQ(response->redirect_refused, test.expected_refused);
    EXPECT_EQ(response->final_url, server.url("/hop/" + std::to_string(stopped_at)));
    if (test.expected_refused) {
      EXPECT_EQ(response->refused_target, server.url("/hop/" + std::to_string(stopped_at - 1)));
    } else {
      EXPECT_EQ(response->body, "arrived");
    }
    // With a limit of 0 the table makes no claim about whether the callback is consulted at all.
    if (test.max_redirects > 0) {
      ASSERT_FALSE(asked.empty());
      // The server sent just "2" for a chain of 3, yet the callback must see the full address
      // ending in /hop/2.
      EXPECT_EQ(asked.front(), server.url("/hop/" + std::to_string(test.chain - 1)));
    }
  }
}

// One redirect status and what the landing handler should then see, in the form describe() gives
// it.
struct RedirectRewriteCase {
  const char* name;
  Method method;
  int status;
  bool cross_origin;
  std::string expected_seen;
};

TEST(HttpClientTest, RedirectChangesMethodAndDropsCredentialsAcrossOrigins) {
  Seen seen;
  auto record = [&](const httplib::Request& request, httplib::Response& response) {
    seen.add(describe(request));
    response.set_content("done", "text/plain");
  };
  // A second server on another port is enough to be another origin, since the port is part of an
  // origin along with scheme and host.
  LoopbackServer other;
  other->Get("/landing", record);
  other->Put("/landing", record);
  other.start();
  LoopbackServer server;
  server->Get("/landing", record);
  server->Put("/landing", record);
  // The query string chooses the status and the destination, so one handler serves the whole
  // table. Within the origin the Location is a bare path; across origins it is a full address.
  auto bounce = [&](const httplib::Request& request, httplib::Response& response) {
    const int status = std::stoi(request.get_param_value("status"));
    const bool cross = request.get_param_value("cross") == "1";
    response.set_redirect(cross ? other.url("/landing") : "/landing", status);
  };
  server->Post("/bounce", bounce);
  server->Put("/bounce", bounce);
  server->Get("/bounce", bounce);
  server.start();

  const std::vector<RedirectRewriteCase> cases = {
      {"see other turns POST into GET", Method::Post, 303, false,
       "GET /landing auth=Bearer t type=<none> body="},
      {"found turns POST into GET", Method::Post, 302, false,
       "GET /landing auth=Bearer t type=<none> body="},
      {"temporary keeps PUT and its body", Method::Put, 307, false,
       "PUT /landing auth=Bearer t type=application/json body=payload"},
      {"another origin gets no credentials", Method::Get, 302, true,
       "GET /landing auth=<none> type=<none> body="},
  };
  ClientOptions options;
  // Each case makes exactly one hop, from /bounce to /landing.
  options.redirects.max_redirects = 1;
  const Client client(options);
  for (const RedirectRewriteCase& test : cases) {
    SCOPED_TRACE(test.name);
    Request request;
    request.method = test.method;
    request.url = server.url("/bounce?status=" + std::to_string(test.status) +
                             "&cross=" + (test.cross_origin ? "1" : "0"));
    request.headers = {{"Authorization", "Bearer t"}};
    // GET stays without a body because the client refuses to build such a request. For the others
    // the Content-Type matters as much as the body: once POST becomes GET, the two must disappear
    // together, while 307 keeps both.
    if (test.method != Method::Get) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = "payload";
    }
    const auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    ASSERT_FALSE(seen.all().empty());
    // Only landing requests are recorded, so the last line shows the request after the redirect
    // and not the one that triggered it.
    EXPECT_EQ(seen.all().back(), test.expected_seen);
  }
}

// A body size, the way the server announces it, and whether the client should accept it under the
// cap.
struct CapCase {
  const char* name;
  Method method;
  std::size_t size;
  bool declared;  // Content-Length instead of chunks
  bool expected_ok;
};

TEST(HttpClientTest, CapsTheBody) {
  // Larger than one read, so that a cap checked only on arrival would let chunks through.
  constexpr std::uint64_t kCap = 100'000;
  LoopbackServer server;
  server->Get("/sized", [](const httplib::Request& request, httplib::Response& response) {
    const auto size = std::stoul(request.get_param_value("size"));
    // A declared body gives the client its length in the head; the chunked one below reveals its
    // size only as it arrives.
    if (request.get_param_value("declared") == "1") {
      response.set_content(std::string(size, 'x'), "text/plain");
      return;
    }
    response.set_chunked_content_provider(
        "text/plain", [size](std::size_t, httplib::DataSink& sink) {
          constexpr std::size_t kChunk = 10'000;
          for (std::size_t sent = 0; sent < size; sent += kChunk) {
            // The minimum keeps the last chunk from running past size when size is not a multiple
            // of 10,000.
            const std::string chunk(std::min(kChunk, size - sent), 'x');
            // Writing fails once the client has hung up, as it may after reaching the cap;
            // returning false ends the answer.
            if (!sink.write(chunk.data(), chunk.size())) {
              return false;
            }
          }
          sink.done();
          return true;
        });
  });
  server.start();

  // The cap is inclusive: 100,000 bytes pass and 200,000 do not, whether declared or streamed.
  // HEAD is the exception, since it announces a length but brings no body, so there is nothing to
  // cap.
  const std::vector<CapCase> cases = {
      {"declared above the cap", Method::Get, 2 * kCap, true, false},
      {"streamed above the cap", Method::Get, 2 * kCap, false, false},
      {"streamed exactly the cap", Method::Get, kCap, false, true},
      {"declared exactly the cap", Method::Get, kCap, true, true},
      {"HEAD of a large body", Method::Head, 2 * kCap, true, true},
  };
  const Client client;
  for (const CapCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::size_t received = 0;
    Request request;
    request.method = test.method;
    request.url = server.url("/sized?size=" + std::to_string(test.size) +
                             "&declared=" + (test.declared ? "1" : "0"));
    request.max_body_bytes = kCap;
    // Counts bytes without keeping them, which shows how much the client let through before it
    // gave up.
    request.sink = [&](std::string_view chunk) {
      received += chunk.size();
      return true;
    };
    const auto response = client.send(request);
    ASSERT_EQ(response.ok(), test.expected_ok);
    if (test.expected_ok) {
      EXPECT_EQ(received, test.method == Method::Head ? 0 : test.size);
      continue;
    }
    EXPECT_EQ(response.error().kind, ErrorKind::BodyTooLarge);
    // The head did arrive, so this failure counts as one after a response, unlike a failed
    // connection.
    EXPECT_TRUE(response.error().response_received);
    // Bytes up to the cap may already have reached the sink when a streamed body turns out too
    // long; those past it must not.
    EXPECT_LE(received, kCap);
    if (test.declared) {
      EXPECT_EQ(received, 0U) << "a declared oversize is refused before reading";
    }
  }
}

// Takes one request through four sinks in turn: one that accepts, one that stops, one that throws
// and one that must not be called. The same client serves them all, so it has to remain usable
// after a transfer that was broken off.
TEST(HttpClientTest, SinkTakesTheBodyAndTheHeadDecidesWhetherToReadIt) {
  constexpr std::size_t kBodySize = 300'000;
  const std::string expected(kBodySize, 'b');
  LoopbackServer server;
  server->Get("/big", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(expected, "application/octet-stream");
  });
  server->Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content(std::string(1000, 'e'), "text/plain");
  });
  server.start();
  const Client client;

  std::string streamed;
  int chunks = 0;
  Request request;
  request.url = server.url("/big");
  request.sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    ++chunks;
    return true;
  };
  const auto whole = client.send(request);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  // The sink took the bytes, so the response keeps no second copy.
  EXPECT_TRUE(whole->body.empty());
  EXPECT_EQ(streamed, expected);
  // More than one call shows that the body is passed on as it arrives and not gathered first.
  EXPECT_GT(chunks, 1);

  request.sink = [](std::string_view) { return false; };
  const auto stopped = client.send(request);
  ASSERT_FALSE(stopped.ok());
  // A sink that returns false gets its own error kind, so a caller can tell its own decision from
  // a network failure.
  EXPECT_EQ(stopped.error().kind, ErrorKind::SinkStopped);

  // A throwing sink must not unwind through libcurl; its exception reaches the caller.
  request.sink = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
  EXPECT_THROW((void)client.send(request), std::runtime_error);

  bool sink_called = false;
  request.url = server.url("/missing");
  request.sink = [&](std::string_view) {
    sink_called = true;
    return true;
  };
  // Integer division keeps the first digit: 404 / 100 is 4, so the head is turned down and the
  // body is not read. The sink set above must stay untouched, which lets a caller avoid writing an
  // error page into a download.
  request.on_head = [](const ResponseHead& head) { return head.status / 100 == 2; };
  const auto skipped = client.send(request);
  // Declining the body is not a failure; status and headers are still delivered.
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(skipped->status, 404);
  EXPECT_TRUE(skipped->body_skipped);
  EXPECT_FALSE(sink_called);
  // The server's announced length survives although none of those 1000 bytes were passed on.
  EXPECT_EQ(header_value(skipped->headers, "content-length"), "1000");
}

TEST(HttpClientTest, RefusedConnectionIsAConnectFailure) {
  const auto response = Client().get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::Connect);
  EXPECT_FALSE(response.error().response_received);
  // The libcurl code travels along with the coarser kind, so the exact cause is not lost.
  EXPECT_NE(response.error().curl_code, 0);
  EXPECT_THAT(response.error().message(), ::testing::HasSubstr("connect"));
  // Told apart from a peer that answered, or went silent: nothing listens there.
  EXPECT_TRUE(response.error().refused);
}

// Raw bytes sent as an answer, and how the client should classify the result.
struct BrokenAnswerCase {
  const char* name;
  std::string scheme;
  std::string reply;
  ErrorKind expected_kind;
  bool expected_received;
};

// Separates failures by how far the exchange got. "Content-Length: 100" is followed by ten bytes,
// and a chunk announced as 5 by three, so both have a valid head and fail in the body. The other
// cases never yield a head, and response_received stays false even where some bytes came back.
TEST(HttpClientTest, ClassifiesAConnectionThatEndsEarly) {
  const std::vector<BrokenAnswerCase> cases = {
      {"closed without an answer", "http", "", ErrorKind::Interrupted, false},
      {"body cut short", "http", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b",
       ErrorKind::BodyRead, true},
      {"chunks cut short", "http", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
       ErrorKind::BodyRead, true},
      {"not HTTP at all", "http", "garbage here\r\n\r\n", ErrorKind::Other, false},
      {"plain text to a TLS hello", "https", "HTTP/1.1 400 Bad Request\r\n\r\n", ErrorKind::Tls,
       false},
  };
  for (const BrokenAnswerCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Made anew for each case, because it answers a single connection and then its thread ends.
    RawServer server(test.reply);
    const auto response = Client().get(server.url(test.scheme));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, test.expected_kind) << response.error().message();
    EXPECT_EQ(response.error().response_received, test.expected_received);
  }
}

TEST(HttpClientTest, TotalDeadlineEndsAStalledExchange) {
  LoopbackServer server;
  // Stalls before anything is sent, so the deadline passes with no head received.
  server->Get("/silent", [&](const httplib::Request&, httplib::Response& response) {
    server.stall().wait();
    response.set_content("late", "text/plain");
  });
  server->Get("/half", [&](const httplib::Request&, httplib::Response& response) {
    // Sends the head and one chunk and then stalls, so the same deadline strikes in the middle of
    // the body. The two handlers lead to the same error kind and differ only in response_received.
    response.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      server.stall().wait();
      sink.done();
      return true;
    });
  });
  server.start();

  struct Case {
    const char* path;
    bool expected_received;
  };
  for (const Case& test : {Case{"/silent", false}, Case{"/half", true}}) {
    SCOPED_TRACE(test.path);
    Request request;
    request.url = server.url(test.path);
    // The server stalls until the test ends, so the deadline always runs out; it is long enough
    // for the first chunk to arrive on a loaded machine.
    request.timeout = kStalledExchangeDeadline;
    const auto response = Client().send(request);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, ErrorKind::Timeout) << response.error().message();
    EXPECT_EQ(response.error().response_received, test.expected_received);
  }
}

// Cancels a request that is already waiting for its answer. Timeout is a separate error kind, so a
// client that ignored the token could not pass by running into its deadline.
TEST(HttpClientTest, CancelFromAnotherThreadStopsAWaitingRequest) {
  LoopbackServer server;
  // Set on a server thread and polled by the canceller, hence atomic.
  std::atomic<bool> arrived = false;
  server->Get("/silent", [&](const httplib::Request&, httplib::Response& response) {
    arrived = true;
    server.stall().wait();
    response.set_content("late", "text/plain");
  });
  server.start();

  std::stop_source cancel;
  std::jthread canceller([&] {
    // Waiting for the handler ensures that the request is under way; an earlier stop would only
    // repeat what CancelledTokenSendsNothing checks.
    while (!arrived) {
      std::this_thread::sleep_for(1ms);
    }
    cancel.request_stop();
  });
  Request request;
  request.url = server.url("/silent");
  request.timeout = kStallLimit;  // far beyond what cancellation should take
  request.cancel = cancel.get_token();
  const auto response = Client().send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled) << response.error().message();
}

// The stop is requested before send(), so the client has to look at the token before it connects.
// The handler's counter proves that nothing reached the server.
TEST(HttpClientTest, CancelledTokenSendsNothing) {
  LoopbackServer server;
  std::atomic<int> hits = 0;
  server->Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  server.start();

  std::stop_source cancel;
  cancel.request_stop();
  Request request;
  request.url = server.url("/");
  request.cancel = cancel.get_token();
  const auto response = Client().send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(hits, 0);
}

TEST(HttpClientTest, EnvironmentProxiesNeverApply) {
  // Set before any server thread runs: setenv is not safe beside other threads.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  // The proxy variables name a port with no listener, so a client that obeyed one of them would
  // fail to connect. The old values return when the test ends.
  const ScopedEnv env({{"http_proxy", dead_proxy},
                       {"HTTP_PROXY", dead_proxy},
                       {"https_proxy", dead_proxy},
                       {"ALL_PROXY", dead_proxy},
                       {"all_proxy", dead_proxy},
                       {"NO_PROXY", "*"},
                       {"no_proxy", "*"}});

  LoopbackServer origin;
  origin->Get("/direct", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("origin", "text/plain");
  });
  origin.start();
  LoopbackServer proxy;
  // Matches any path and answers by itself without forwarding, so the body tells which server the
  // client reached.
  proxy->Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("proxy", "text/plain");
  });
  proxy.start();

  const auto direct = Client().get(origin.url("/direct"));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->body, "origin");

  // NO_PROXY must not bypass a proxy the caller chose either.
  ClientOptions options;
  options.proxy = proxy.url("");
  // NO_PROXY is still "*" here; a client that honoured it would go straight to the origin and
  // bring back "origin".
  const auto proxied = Client(options).get(origin.url("/direct"));
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  EXPECT_EQ(proxied->body, "proxy");
}

TEST(HttpClientTest, ExplicitProxyCarriesTheRequestUnlessBypassed) {
  LoopbackServer origin;
  origin->Get("/resource", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("origin", "text/plain");
  });
  origin.start();
  LoopbackServer proxy;
  Seen targets;
  proxy->Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    // The target as it stood in the request line. A client talking to a proxy sends the full
    // address there, so the later comparison also shows that the query string is kept.
    targets.add(request.target);
    response.set_content("proxy", "text/plain");
  });
  proxy.start();

  // Nothing listens at the target, so only the proxy can answer.
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/resource?x=1";
  ClientOptions options;
  options.proxy = proxy.url("");
  const auto proxied = Client(options).get(unreachable);
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  EXPECT_EQ(proxied->body, "proxy");
  EXPECT_THAT(targets.all(), ElementsAre(unreachable));

  // Decides for each address whether to skip the proxy, and is given the full URL, not just the
  // host.
  options.bypass_proxy = [&](const std::string& target) {
    return target == origin.url("/resource");
  };
  const auto bypassed = Client(options).get(origin.url("/resource"));
  ASSERT_TRUE(bypassed.ok()) << bypassed.error().message();
  EXPECT_EQ(bypassed->body, "origin");
  // Still the one entry from the first request: the bypassed one did not touch the proxy.
  EXPECT_EQ(targets.all().size(), 1U);
}

TEST(HttpClientTest, SequentialRequestsReuseOneConnectionAcrossCopies) {
  LoopbackServer server;
  Seen ports;
  server->Get("/", [&](const httplib::Request& request, httplib::Response& response) {
    // The client's port identifies its connection: a new connection would normally arrive from
    // another port, so equal values mean the same one was used again.
    ports.add(std::to_string(request.remote_port));
    response.set_content("ok", "text/plain");
  });
  server.start();

  const Client client;
  // A copy shares the original's connections, which is why the third request opens none.
  const Client copy = client;
  const auto first = client.get(server.url("/"));
  const auto second = client.get(server.url("/"));
  const auto third = copy.get(server.url("/"));
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  // The first request has to connect, so it counts 1; the later two count 0. The ports seen by the
  // server confirm this from the other side.
  EXPECT_EQ(first->connections_opened, 1U);
  EXPECT_EQ(second->connections_opened, 0U);
  EXPECT_EQ(third->connections_opened, 0U);
  const auto seen = ports.all();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
}

TEST(HttpClientTest, ConcurrentRequestsDoNotWaitForEachOther) {
  LoopbackServer server;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  // Each answer waits until both requests are in the server at once.
  server->Get("/together", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    // The first request waits here with the lock given up until the second raises arrived to 2. If
    // the client held the second back until the first was done, the wait would run out and the
    // answer would be "alone".
    const bool both = changed.wait_for(lock, kTogetherLimit, [&] { return arrived >= 2; });
    response.set_content(both ? "together" : "alone", "text/plain");
  });
  server.start();

  const Client client;
  // Starts as two empty slots, and each thread fills its own, so no lock is needed between them.
  std::optional<Result<Response, Error>> results[2];
  {
    // Both threads are joined when this block closes, so the results are complete before the loop
    // below reads them.
    std::jthread first([&] { results[0].emplace(client.get(server.url("/together"))); });
    std::jthread second([&] { results[1].emplace(client.get(server.url("/together"))); });
  }
  for (auto& result : results) {
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ((*result)->body, "together");
  }
}

// A self-signed certificate for 127.0.0.1, made for this test only.
struct SelfSigned {
  // The OpenSSL deleters free the key and the certificate on any way out of the test, including an
  // assertion that returns early.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
};

// Builds the certificate in the order OpenSSL needs: the subject is filled in before it is copied
// as the issuer, and signing comes last because the signature covers everything set before it.
// Being its own issuer and signed with its own key is what makes it self-signed.
SelfSigned make_self_signed() {
  constexpr long kValiditySeconds = 24 * 60 * 60;
  SelfSigned made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.cert.reset(X509_new());
  X509* cert = made.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kLoopback), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Subject and issuer are the same certificate here too.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    // X509_add_ext() stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, made.key.get(), EVP_sha256());
  return made;
}

TEST(HttpClientTest, UntrustedCertificateIsACertificateError) {
  const SelfSigned self_signed = make_self_signed();
  ASSERT_TRUE(self_signed.key && self_signed.cert);
  LoopbackServer server(
      std::make_unique<httplib::SSLServer>(self_signed.cert.get(), self_signed.key.get()));
  server->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("secure", "text/plain");
  });
  server.start();

  const auto refused = Client().get(server.url("/", "https"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Certificate) << refused.error().message();
  // Verification happens during the TLS handshake, before any HTTP is exchanged.
  EXPECT_FALSE(refused.error().response_received);

  // Trusting that very certificate proves the refusal was about trust and nothing else.
  const test::TempDir dir;
  const std::filesystem::path bundle = dir.path() / "ca.pem";
  FILE* file = std::fopen(bundle.c_str(), "w");
  ASSERT_NE(file, nullptr);
  PEM_write_X509(file, self_signed.cert.get());
  // Closing flushes the text to disk, so it must happen before the client reads the bundle.
  std::fclose(file);
  ClientOptions options;
  options.ca_bundle_path = bundle.string();
  const auto trusted = Client(options).get(server.url("/", "https"));
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->body, "secure");
}

TEST(HttpClientTest, ConnectToReachesAnotherAddressUnderTheSameHostName) {
  LoopbackServer server;
  server->Get("/", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_header_value("Host"), "text/plain");
  });
  server.start();

  ClientOptions options;
  options.connect_to = {"release.example.test:80:127.0.0.1:" + std::to_string(server.port())};
  const auto answer = Client(options).get("http://release.example.test/");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->body, "release.example.test");
}

struct BuildCase {
  const char* name;
  Method method;
  std::string url;
  Headers headers;
  std::string body;
};

// The client must reject these before it opens a connection. The valid address points at a port
// without a listener, so a request that was sent after all would come back as Connect and not as
// Build.
TEST(HttpClientTest, RequestsThatCannotBeBuiltAreBuildErrors) {
  const std::string good = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  // The line break case matters most: passed through as it is, the value would end its own header
  // and start a second one named Injected.
  const std::vector<BuildCase> cases = {
      {"not a URL", Method::Get, "not a url", {}, ""},
      {"another scheme", Method::Get, "ftp://127.0.0.1/file", {}, ""},
      {"line break in a value", Method::Get, good, {{"X-Note", "a\r\nInjected: yes"}}, ""},
      {"space in a name", Method::Get, good, {{"Bad Name", "v"}}, ""},
      {"GET with a body", Method::Get, good, {}, "body"},
  };
  const Client client;
  for (const BuildCase& test : cases) {
    SCOPED_TRACE(test.name);
    Request request;
    request.method = test.method;
    request.url = test.url;
    request.headers = test.headers;
    request.body = test.body;
    const auto response = client.send(request);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, ErrorKind::Build) << response.error().message();
    EXPECT_FALSE(response.error().response_received);
  }
}

}  // namespace
}  // namespace quorvine::base::http
