#pragma once
// Client-side socket helpers for stand-in tests: loopback connections, HTTP CONNECT and SOCKS5
// handshakes, and requests over plain or TLS streams.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvine::test {

class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd();
  SocketFd(SocketFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Blocking connection to 127.0.0.1:port with 10 s send and receive time-outs; invalid on failure.
SocketFd connect_loopback(std::uint16_t port);
bool send_all(int fd, std::string_view bytes);
// Reads through the blank line that ends an HTTP head (empty on EOF or time-out).
std::string read_head(int fd);
// Reads until the peer closes (or times out).
std::string read_to_end(int fd);

// Server side of a SOCKS5 CONNECT without authentication: (host, port) or none.
std::optional<std::pair<std::string, std::uint16_t>> accept_socks5_request(int fd);

// Opens a tunnel through the mixed port with CONNECT; the status line of the answer is returned
// through `status_line`. Invalid when the proxy is unreachable.
SocketFd http_connect(std::uint16_t proxy_port, std::string_view host, std::uint16_t port,
                      std::string* status_line = nullptr);
// Opens a tunnel with SOCKS5 CONNECT (domain address form); the reply code goes to `reply`.
SocketFd socks5_connect(std::uint16_t proxy_port, std::string_view host, std::uint16_t port,
                        int* reply = nullptr);

// GET over TLS on an open tunnel; returns the response body or none on any failure.
std::optional<std::string> tls_get(int fd, std::string_view server_name, std::string_view path);
// A whole HTTP/1.1 exchange over an open stream ("Connection: close"); returns the raw response.
std::string plain_http_exchange(int fd, std::string_view request_head);

}  // namespace quorvine::test
