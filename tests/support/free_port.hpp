#pragma once
// A loopback port nobody listens on at the moment of asking, and that no other test process is
// handed while this one lives.
//
// A port the system picks (bind to 0) comes from the ephemeral range, which every outgoing
// connection and every other test's bind to 0 draws from too: a test that stops and restarts a
// listener on such a port could find it taken in between. These ports lie below that range, and
// a lock file held until the process ends keeps them from other test processes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace quorvine::test {

// The loopback address at `port`.
inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

namespace free_port_detail {

constexpr std::uint16_t kFirst = 20000;
constexpr std::uint16_t kCount = 12000;  // below 32768, where the ephemeral range starts

inline bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address = loopback_address(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Takes the port's lock file for the rest of the process; false when another process holds it.
inline bool reserve(std::uint16_t port) {
  static const std::string folder = [] {
    std::string path = "/tmp/quorvine-test-ports";
    ::mkdir(path.c_str(), 01777);
    ::chmod(path.c_str(), 01777);
    return path;
  }();
  const std::string path = folder + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock lasts until the process ends
}

inline std::uint16_t ephemeral() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace free_port_detail

inline std::uint16_t free_port() {
  namespace d = free_port_detail;
  static std::mutex mutex;
  static std::mt19937 random(static_cast<std::uint32_t>(
      ::getpid() ^ std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::lock_guard hold(mutex);
  for (int tries = 0; tries < 256; ++tries) {
    const auto port = static_cast<std::uint16_t>(d::kFirst + random() % d::kCount);
    if (d::reserve(port) && d::bindable(port)) {
      return port;
    }
  }
  return d::ephemeral();  // a crowded range still gets a port, with the old risk
}

}  // namespace quorvine::test
