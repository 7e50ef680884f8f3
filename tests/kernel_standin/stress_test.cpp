// Load on the running stand-in: many concurrent proxied connections and many controller
// requests must leave no descriptor behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_standin/loopback_servers.hpp"
#include "kernel_standin/socket_client.hpp"
#include "kernel_standin/standin_fixture.hpp"

namespace quorvine::test {
namespace {

constexpr int kConnections = 200;
// Split evenly over the callers: 1000 / 8 = 125 each. The division must leave no remainder, since
// the test expects exactly this many answers.
constexpr int kControllerRequests = 1000;
constexpr int kControllerClients = 8;
constexpr std::size_t kBodySize = 16 * 1024;

class KernelStandinLoad : public StandinTest {};

TEST_F(KernelStandinLoad, SurvivesConcurrentTrafficWithoutLeakingDescriptors) {
  LoopbackHttpServer web;
  web.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
  web.server().Get("/data", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kBodySize, 'd'), "application/octet-stream");
  });
  web.start();
  // The hosts entry resolves data.test to the loopback address without a DNS lookup, and the
  // single rule connects to it directly.
  auto standin = start("hosts:\n  data.test: 127.0.0.1\nrules:\n  - MATCH,DIRECT\n");
  const int pid = standin->process().pid();

  // One complete round through the proxy. It returns a bool so that threads can count successes,
  // and the tunnel closes when it returns.
  auto fetch = [&] {
    std::string status;
    SocketFd tunnel = http_connect(standin->mixed_port(), "data.test", web.port(), &status);
    // The status stays empty when the proxy could not be reached, so this comparison covers that
    // failure as well.
    if (status != "HTTP/1.1 200 Connection established") {
      return false;
    }
    const std::string response = plain_http_exchange(
        tunnel.get(), "GET /data HTTP/1.1\r\nHost: data.test\r\nConnection: close\r\n\r\n");
    // The raw response includes its head, so it must be longer than the body; the suffix check
    // shows that all 16384 bytes came through.
    return response.size() > kBodySize && response.ends_with(std::string(kBodySize, 'd'));
  };
  // One fetch and one controller request run before the baseline is taken, so that descriptors
  // opened on first use are already counted in it.
  ASSERT_TRUE(fetch());
  ASSERT_EQ(standin->get("/version")->status, 200);
  const std::size_t baseline = open_descriptor_count(pid);

  std::atomic<int> fetched{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
      // Threads spin until all of them exist. Without this the early ones could finish before the
      // late ones start, and the connections would hardly overlap.
      while (!go) {
        std::this_thread::yield();
      }
      fetched += fetch() ? 1 : 0;
    });
  }
  go = true;
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_EQ(fetched, kConnections);

  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kControllerClients; ++i) {
    callers.emplace_back([&, i] {
      // Each caller keeps one client for its 125 requests, unlike RunningStandin::get, which makes
      // a new one per call.
      auto client = standin->client();
      const std::vector<std::string> paths = {"/version", "/proxies", "/rules", "/connections",
                                              "/configs"};
      for (int n = 0; n < kControllerRequests / kControllerClients; ++n) {
        // Adding i shifts the starting point, so the callers ask for different paths at the same
        // moment: caller 3 begins with /connections.
        auto response = client->Get(paths[static_cast<std::size_t>(n + i) % paths.size()]);
        answered += response && response->status == 200 ? 1 : 0;
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(answered, kControllerRequests);

  // Sockets close a moment after their peers leave; wait for the count to settle.
  const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  std::size_t now = open_descriptor_count(pid);
  while (now > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = open_descriptor_count(pid);
  }
  // At most, not equal: the warm-up sockets may still have been open when the baseline was
  // counted, so the final number can lie below it.
  EXPECT_LE(now, baseline);
  EXPECT_TRUE(standin->get_json("/connections")["connections"].empty());
  EXPECT_TRUE(standin->process().running());
}

// Resident memory of a process, in bytes.
std::size_t resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // For "VmRSS:   12345 kB" the label's six characters are cut, and stoul skips the blanks and
      // stops before "kB": 12345 * 1024 = 12641280 bytes.
      return std::stoul(line.substr(6)) * 1024;
    }
  }
  // Reached when the file cannot be read or holds no such line.
  return 0;
}

// The time a fresh connection takes to get /version answered.
std::chrono::milliseconds version_time(const RunningStandin& standin) {
  const auto started = std::chrono::steady_clock::now();
  // RunningStandin::get builds a new client, so connecting is part of the measured time.
  auto response = standin.get("/version");
  EXPECT_TRUE(response && response->status == 200);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started);
}

TEST_F(KernelStandinLoad, OpenStreamsAndHalfSentRequestsNeverKeepOthersWaiting) {
  constexpr int kStreams = 100;
  constexpr int kHalfOpen = 1000;
  auto standin = start("rules:\n  - MATCH,DIRECT\n");
  // Keeps every socket open until the test ends; a SocketFd destroyed inside the loops would close
  // its connection and remove the load.
  std::vector<SocketFd> held;
  for (int i = 0; i < kStreams; ++i) {
    SocketFd stream = connect_loopback(standin->controller_port());
    ASSERT_TRUE(send_all(stream.get(),
                         "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             std::string(kSecret) + "\r\n\r\n"));
    // Its head arrives once a thread serves it.
    ASSERT_TRUE(read_head(stream.get()).starts_with("HTTP/1.1 200")) << "stream " << i;
    held.push_back(std::move(stream));
  }
  for (int i = 0; i < kHalfOpen; ++i) {
    SocketFd idle = connect_loopback(standin->controller_port());
    ASSERT_TRUE(idle.valid()) << "connection " << i;
    // The blank line that ends the head is left out on purpose, so the server has to go on waiting
    // for the rest of each request.
    ASSERT_TRUE(send_all(idle.get(), "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    held.push_back(std::move(idle));
  }
  // Every connection has been taken up by the server.
  const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  while (open_descriptor_count(standin->process().pid()) <
             static_cast<std::size_t>(kStreams + kHalfOpen) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::chrono::milliseconds slowest{0};
  // The worst of five tries counts, so a single delayed answer is enough to fail.
  for (int i = 0; i < 5; ++i) {
    slowest = std::max(slowest, version_time(*standin));
  }
  // Within 100 ms on a quiet machine; the margin is for a loaded one (a capped pool made this
  // wait seconds, or time out).
  EXPECT_LT(slowest, std::chrono::milliseconds(1000)) << slowest.count() << " ms";
}

TEST_F(KernelStandinLoad, LargeRefusedBodiesLeaveNoMemoryBehind) {
  constexpr int kClients = 16;
  // This many spaces go in front of a small JSON object. JSON allows leading whitespace, so the
  // body is huge but still well formed.
  constexpr std::size_t kValueBytes = 16 * 1024 * 1024;
  auto standin = start("rules:\n  - MATCH,DIRECT\n");
  const int pid = standin->process().pid();
  // Read whole, then refused: the path is not absolute.
  const std::string body = std::string(kValueBytes, ' ') + R"({"path":"relative.yaml"})";
  const auto refuse = [&] {
    auto response = standin->client()->Put("/configs", body, "application/json");
    return response && response->status == 400;
  };
  // One refusal runs before the measurement, so memory that the process keeps after its first
  // large body is already part of the starting value.
  ASSERT_TRUE(refuse());
  const std::size_t descriptors = open_descriptor_count(pid);
  const std::size_t before = resident_bytes(pid);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] { refused += refuse() ? 1 : 0; });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_EQ(refused, kClients);
  // Measured once the kernel has let go of every connection, and so of every body.
  const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  // A connection that is still open may still hold its body, so memory is read only after the
  // descriptors are back at their earlier count or the deadline has passed.
  while (open_descriptor_count(pid) > descriptors && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Keeping all the bodies would add 16 * 16 = 256 MiB. The limit of 64 MiB equals four of them,
  // which leaves room for the allocator's own reserves.
  const std::size_t after = resident_bytes(pid);
  // Sixteen bodies of 16 MiB were held at once; none may stay once refused.
  EXPECT_LT(after, before + 64 * 1024 * 1024) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace quorvine::test
