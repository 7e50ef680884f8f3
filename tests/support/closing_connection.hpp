#pragma once
// A loopback connection whose server closed its end first, as a kernel that ended leaves one on
// its port: closing (FIN_WAIT) while the peer keeps its end, in TIME_WAIT once the peer has
// closed it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace quorvine::test {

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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
