#pragma once
// Loopback connections as a kernel's clients leave them: one kept open after an answer from the
// kernel's controller, and one whose server closed its end first, as a kernel that ended leaves
// one on its port: closing (FIN_WAIT) while the peer keeps its end, in TIME_WAIT once the peer
// has closed it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>

#include "support/free_port.hpp"

namespace quorvine::test {

// Reads one whole answer from `fd` (its head and the body its length names): an answer left
// unread would make the close a reset, and the kernel's end would not be left closing.
inline bool read_answer(int fd) {
  std::string received;
  char chunk[4096];
  std::size_t body_end = std::string::npos;
  while (body_end == std::string::npos || received.size() < body_end) {
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) {
      return false;
    }
    received.append(chunk, static_cast<std::size_t>(got));
    const std::size_t head_end = received.find("\r\n\r\n");
    if (body_end == std::string::npos && head_end != std::string::npos) {
      const std::size_t length = received.find("Content-Length: ");
      body_end = head_end + 4 +
                 (length < head_end ? std::stoul(received.substr(length + 16)) : std::size_t{0});
    }
  }
  return received.starts_with("HTTP/1.1 200");
}

// A connection to the kernel's controller that has had one answer and is kept open, as the
// application's pooled client keeps one; -1 when the controller never answered.
inline int keep_alive_connection(std::uint16_t port) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(port);
    const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()) &&
        read_answer(fd)) {
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

class ClosingConnection {
 public:
  // `listener_options`: the socket options the server's listener set (SO_REUSEADDR,
  // SO_REUSEPORT), none for a listener that set neither.
  ClosingConnection(std::uint16_t port, std::initializer_list<int> listener_options,
                    bool peer_closes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    for (const int option : listener_options) {
      ::setsockopt(listener, SOL_SOCKET, option, &yes, sizeof(yes));
    }
    sockaddr_in address = loopback_address(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener, 1) == 0) {
      peer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(peer_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const int accepted = ::accept(listener, nullptr, nullptr);
        made_ = accepted >= 0;
        if (accepted >= 0) {
          ::close(accepted);  // the server's end goes first, as when its process ends
        }
      }
    }
    ::close(listener);
    if (peer_closes) {
      close_peer();
    }
  }
  ~ClosingConnection() { close_peer(); }
  ClosingConnection(const ClosingConnection&) = delete;
  ClosingConnection& operator=(const ClosingConnection&) = delete;

  bool made() const { return made_; }

 private:
  void close_peer() {
    if (peer_ >= 0) {
      ::close(peer_);
      peer_ = -1;
    }
  }

  int peer_ = -1;
  bool made_ = false;
};

}  // namespace quorvine::test
