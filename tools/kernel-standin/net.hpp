#pragma once
// Sockets with deadlines, IP addresses and CIDR ranges: the plumbing under the proxy and the
// delay tests.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvine::kernel_standin {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool is_loopback() const;
  // Loopback, private, link-local and unique-local ranges (what GEOIP,LAN means).
  bool is_lan() const;
  bool operator==(const IpAddress&) const = default;
};

struct Cidr {
  IpAddress base;
  int prefix = 0;

  static std::optional<Cidr> parse(std::string_view text);
  bool contains(const IpAddress& address) const;
};

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct NetError {
  bool timed_out = false;
  std::string message;
};

template <typename T>
using NetResult = base::Result<T, NetError>;

// Milliseconds left until the deadline for poll(), at least 0.
int poll_timeout_ms(Deadline deadline);

// A non-blocking, close-on-exec TCP connection; messages read like Go's ("dial tcp
// 127.0.0.1:1: connect: connection refused", "... i/o timeout").
NetResult<UniqueFd> connect_tcp(const IpAddress& address, std::uint16_t port, Deadline deadline);

// Resolves through the system resolver (IP literals are returned as they are).
NetResult<std::vector<IpAddress>> resolve_system(const std::string& host);

std::optional<NetError> write_all(int fd, std::string_view bytes, Deadline deadline);
// Reads what is available (waiting until the deadline); 0 means end of stream.
NetResult<std::size_t> read_some(int fd, char* buffer, std::size_t size, Deadline deadline);
std::optional<NetError> read_exact(int fd, char* buffer, std::size_t size, Deadline deadline);

// Reads up to and including the blank line that ends an HTTP head. Bytes read past it are put
// into `leftover`. Fails past `max_size` bytes.
NetResult<std::string> read_http_head(int fd, std::string& leftover, std::size_t max_size,
                                      Deadline deadline);

// A listening, close-on-exec, non-blocking socket with address reuse.
NetResult<UniqueFd> listen_tcp(const IpAddress& address, std::uint16_t port, int backlog);

// The HTTP library listens with a backlog of 5, so a burst of concurrent clients would wait for
// SYN retransmits. Finds this process's socket listening on `port` and listens again with the
// system's maximum.
void widen_listen_backlog(int port);

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
};
std::optional<SocketAddress> local_address(int fd);
std::optional<SocketAddress> peer_address(int fd);

void set_nonblocking(int fd);

}  // namespace quorvine::kernel_standin
