#pragma once
// The mixed port: an HTTP proxy (absolute-form requests and CONNECT) and a SOCKS5 proxy (no
// authentication) on one loopback port, routing each connection by the current rules and mode.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "config.hpp"
#include "connections.hpp"
#include "engine.hpp"
#include "net.hpp"

namespace quorvine::kernel_standin {

// What a proxied connection needs from the running kernel.
class ProxyContext {
 public:
  virtual ~ProxyContext() = default;
  virtual std::shared_ptr<Engine> engine() const = 0;
  virtual Mode mode() const = 0;
  virtual ConnectionTracker& tracker() = 0;
};

class MixedServer {
 public:
  // `context` must outlive every connection, which run on their own threads.
  explicit MixedServer(ProxyContext& context) : context_(context) {}
  ~MixedServer();
  MixedServer(const MixedServer&) = delete;
  MixedServer& operator=(const MixedServer&) = delete;

  // Listens on 127.0.0.1 at `port` (0 picks a free one); returns the bound port.
  NetResult<std::uint16_t> start(std::uint16_t port);
  // Stops accepting; open connections carry on.
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop(int listen_fd, int wake_fd);

  ProxyContext& context_;
  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread acceptor_;
  std::atomic<std::uint16_t> port_{0};
};

}  // namespace quorvine::kernel_standin
