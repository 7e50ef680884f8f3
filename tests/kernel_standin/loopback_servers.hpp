#pragma once
// Servers on 127.0.0.1 for stand-in tests: plain HTTP, HTTPS with a certificate made at test
// time, and an upstream proxy (HTTP CONNECT and SOCKS5) whose answers the test controls.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_servers.hpp"  // listen_loopback

namespace quorvine::test {

// An httplib server on an ephemeral loopback port; register handlers on server() before start().
class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  explicit LoopbackHttpServer(std::unique_ptr<httplib::Server> server);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  void start();
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// HTTPS on loopback with a self-signed certificate for "localhost" and 127.0.0.1; GET / answers
// the body "hello over tls".
class LoopbackTlsServer {
 public:
  LoopbackTlsServer();
  std::uint16_t port() const { return http_->port(); }
  static constexpr std::string_view kBody = "hello over tls";

 private:
  std::unique_ptr<LoopbackHttpServer> http_;
};

// A proxy the test controls: answers CONNECT and SOCKS5 CONNECT after `answer_delay`, then
// relays. Records every target it was asked for.
class UpstreamProxy {
 public:
  UpstreamProxy();
  ~UpstreamProxy();
  UpstreamProxy(const UpstreamProxy&) = delete;
  UpstreamProxy& operator=(const UpstreamProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void set_answer_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  std::vector<std::string> targets() const;

 private:
  void serve(int client);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<long long> delay_ms_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> sessions_;
  std::set<int> open_clients_;
  std::atomic<bool> stopping_{false};
};

// A loopback port that was free a moment ago (bind port 0, read it, close).
std::uint16_t free_loopback_port();

}  // namespace quorvine::test
