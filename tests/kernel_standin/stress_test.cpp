// Load on the running stand-in: many concurrent proxied connections and many controller
// requests must leave no descriptor behind.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel_standin/loopback_servers.hpp"
#include "kernel_standin/socket_client.hpp"
#include "kernel_standin/standin_fixture.hpp"

namespace quorvine::test {
namespace {

constexpr int kConnections = 200;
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
  auto standin = start("hosts:\n  data.test: 127.0.0.1\nrules:\n  - MATCH,DIRECT\n");
  const int pid = standin->process().pid();

  auto fetch = [&] {
    std::string status;
    SocketFd tunnel = http_connect(standin->mixed_port(), "data.test", web.port(), &status);
    if (status != "HTTP/1.1 200 Connection established") {
      return false;
    }
    const std::string response = plain_http_exchange(
        tunnel.get(), "GET /data HTTP/1.1\r\nHost: data.test\r\nConnection: close\r\n\r\n");
    return response.size() > kBodySize && response.ends_with(std::string(kBodySize, 'd'));
  };
  ASSERT_TRUE(fetch());
  ASSERT_EQ(standin->get("/version")->status, 200);
  const std::size_t baseline = open_descriptor_count(pid);

  std::atomic<int> fetched{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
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
      auto client = standin->client();
      const std::vector<std::string> paths = {"/version", "/proxies", "/rules", "/connections",
                                              "/configs"};
      for (int n = 0; n < kControllerRequests / kControllerClients; ++n) {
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
  EXPECT_LE(now, baseline);
  EXPECT_TRUE(standin->get_json("/connections")["connections"].empty());
  EXPECT_TRUE(standin->process().running());
}

}  // namespace
}  // namespace quorvine::test
