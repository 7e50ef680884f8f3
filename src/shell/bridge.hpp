#pragma once
// The page bridge: the application's page and its commands and events over HTTP on 127.0.0.1 at
// a port the system chooses. Only the page this launch served may call: every command and event
// request carries the launch's secret, the Host must be the bridge itself and a foreign Origin is
// refused; no cross-origin header is ever sent.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "shell/commands.hpp"
#include "shell/events.hpp"

namespace httplib {
class Server;
}

namespace quorvine::shell {

class PageBridge {
 public:
  PageBridge(const CommandTable& commands, EventBus& events);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Binds 127.0.0.1 and starts serving; false when no port could be bound.
  bool start();
  void stop();

  std::uint16_t port() const { return port_; }
  std::string origin() const;
  // The address the page opens: the secret travels in the fragment, never sent to a server.
  std::string page_address() const;

 private:
  bool allowed(const std::string& host, const std::string& origin,
               const std::string& authorization) const;

  const CommandTable& commands_;
  EventBus& events_;
  std::string secret_;
  std::stop_source stopping_;  // ends open event streams
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvine::shell
