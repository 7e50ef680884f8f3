#pragma once
// The page bridge: the application's page and its commands and events over HTTP on 127.0.0.1 at
// a port the system chooses. Only the page this launch served may call: every command and event
// request carries the launch's secret, the Host must be the bridge itself and a foreign Origin is
// refused; no cross-origin header is ever sent.
//
// One thread serves every connection from an event loop; a command's body runs where its mode
// says (main thread, worker, guarded read) and its reply is written when it comes, so a slow or
// idle client, a hung read or a stalled download never holds what another request needs. A
// request is judged on its request line and headers before any of its body is read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/commands.hpp"
#include "shell/events.hpp"

namespace quorvine::shell {

// The largest body taken. The largest argument of the command table is an inline profile's
// YAML: a document of the 4 MiB a subscription may bring, escaped in JSON, fits several times
// over, as does a rules import (512 KiB). Larger bodies are refused with 413 unread.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// The request line and headers together; more is refused with 431.
inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;
// Connections held at once. A new one past it replaces the one that has waited longest for its
// request; connections with a command in flight or an open event stream stay.
inline constexpr std::size_t kMaxConnections = 256;

class PageBridge {
 public:
  PageBridge(const CommandTable& commands, EventBus& events);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Binds 127.0.0.1 and starts serving; false when no port could be bound.
  bool start();
  // Stops taking requests, gives replies in flight a moment to leave, and closes everything.
  void stop();

  std::uint16_t port() const { return port_; }
  std::string origin() const;
  // The address the page opens: the secret travels in the fragment, never sent to a server.
  std::string page_address() const;

 private:
  class Server;

  const CommandTable& commands_;
  EventBus& events_;
  std::string secret_;
  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvine::shell
