/*
 * Address parsing and matching, plus socket calls that work against absolute deadlines. Reads,
 * writes and connects are tried first on non-blocking sockets, and poll waits only when they
 * cannot finish at once. As a deadline is a point in time, one value passed through several calls
 * bounds them together. Failures come back as NetError values whose flag is true only for
 * time-outs. IPv4 addresses fill the first four bytes of IpAddress and `v6` tells the families
 * apart, a layout that the sockaddr helpers and Cidr share.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr std::size_t kIpv4Size = 4;
constexpr std::size_t kIpv6Size = 16;
constexpr int kBitsPerByte = 8;
constexpr std::size_t kHeadReadChunk = 1024;

std::string go_error_text(int error) {
  // Go prints errno texts in lower case ("connection refused").
  std::string text = std::strerror(error);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

NetError timeout_error(std::string_view operation) {
  return NetError{true, std::string(operation) + ": i/o timeout"};
}

// False means only that the deadline passed. The time left is worked out anew on each turn, so
// interrupting signals do not stretch the wait.
bool wait_ready(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, poll_timeout_ms(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      return true;  // let the following call report the error
    }
  }
}

// `length` becomes the size of the family's own structure, not of the storage. The port is
// converted to network order, while the address bytes are held in that order already and are
// copied as they are.
void fill_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage,
                   socklen_t& length) {
  std::memset(&storage, 0, sizeof(storage));
  if (address.v6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, address.bytes.data(), kIpv6Size);
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, address.bytes.data(), kIpv4Size);
    length = sizeof(sockaddr_in);
  }
}

// Gives nullopt for families other than IPv4 and IPv6.
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress out;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(out.ip.bytes.data(), &v4->sin_addr, kIpv4Size);
    out.port = ntohs(v4->sin_port);
    return out;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &v6->sin6_addr, kIpv6Size);
    out.port = ntohs(v6->sin6_port);
    // Report IPv4-mapped peers in their IPv4 form.
    static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                   0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), out.ip.bytes.begin())) {
      IpAddress v4;
      std::copy_n(out.ip.bytes.begin() + kMappedPrefix.size(), kIpv4Size, v4.bytes.begin());
      out.ip = v4;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Takes IPv4 or IPv6 text, with or without square brackets. Host names give nullopt, which callers
// use to tell names from literal addresses.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  if (copy.size() > 2 && copy.front() == '[' && copy.back() == ']') {
    copy = copy.substr(1, copy.size() - 2);
  }
  IpAddress out;
  if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) {
    return out;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) {
    out.v6 = true;
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof(buffer));
  return buffer;
}

bool IpAddress::is_loopback() const {
  if (!v6) {
    return bytes[0] == 127;
  }
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

bool IpAddress::is_lan() const {
  // Built once, on the first call; initialisation of a local static is thread-safe. The texts are
  // fixed and well formed, so the parse results can be dereferenced unchecked.
  static const std::vector<Cidr> kLanRanges = [] {
    std::vector<Cidr> ranges;
    for (std::string_view text :
         {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
          "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7", "fe80::/10"}) {
      ranges.push_back(*Cidr::parse(text));
    }
    return ranges;
  }();
  for (const Cidr& range : kLanRanges) {
    if (range.contains(*this)) {
      return true;
    }
  }
  return false;
}

// The prefix length is required: an address without a slash gives nullopt, not a single-address
// range.
std::optional<Cidr> Cidr::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto base = IpAddress::parse(text.substr(0, slash));
  const auto prefix = parse_integer(text.substr(slash + 1));
  if (!base || !prefix) {
    return std::nullopt;
  }
  const int max_prefix = base->v6 ? 128 : 32;
  // The minus sign is refused separately because -0 has the value 0 and would pass the range test.
  if (*prefix < 0 || *prefix > max_prefix || text.substr(slash + 1).front() == '-') {
    return std::nullopt;
  }
  return Cidr{*base, static_cast<int>(*prefix)};
}

bool Cidr::contains(const IpAddress& address) const {
  // The families never match each other, so even ::/0 contains no IPv4 address.
  if (address.v6 != base.v6) {
    return false;
  }
  int remaining = prefix;
  for (std::size_t i = 0; remaining > 0; ++i) {
    const int bits = remaining >= kBitsPerByte ? kBitsPerByte : remaining;
    const auto mask = static_cast<std::uint8_t>(0xff << (kBitsPerByte - bits));
    if ((address.bytes[i] & mask) != (base.bytes[i] & mask)) {
      return false;
    }
    remaining -= bits;
  }
  return true;
}

// A negative value stands for no descriptor, so nothing is closed in that case.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

// Rounds up, so 0.4 ms left becomes 1 and the caller does not spin on zero waits. A past deadline
// gives 0, which makes poll look once and return. The cap of 2^30 ms, about 12 days, keeps the
// result within int and away from negative values, which would wait forever.
int poll_timeout_ms(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) {
    return 0;
  }
  constexpr std::int64_t kMaxPoll = 1 << 30;
  return static_cast<int>(std::min<std::int64_t>(left.count(), kMaxPoll));
}

NetResult<UniqueFd> connect_tcp(const IpAddress& address, std::uint16_t port, Deadline deadline) {
  const std::string operation = "dial tcp " + join_host_port(address.to_string(), port);
  UniqueFd fd(
      ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    return base::fail(NetError{false, operation + ": socket: " + go_error_text(errno)});
  }
  // Turns off Nagle's algorithm, so small writes are not held back until earlier data is
  // acknowledged.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_storage storage{};
  socklen_t length = 0;
  fill_sockaddr(address, port, storage, length);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; the socket turns writable once
    // the attempt has ended.
    if (errno != EINPROGRESS) {
      return base::fail(NetError{false, operation + ": connect: " + go_error_text(errno)});
    }
    if (!wait_ready(fd.get(), POLLOUT, deadline)) {
      return base::fail(timeout_error(operation));
    }
    // A failed attempt makes the socket ready as well, so SO_ERROR has to tell success from
    // failure.
    int error = 0;
    socklen_t error_length = sizeof(error);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length);
    if (error != 0) {
      return base::fail(NetError{false, operation + ": connect: " + go_error_text(error)});
    }
  }
  return fd;
}

// Literal addresses skip the lookup. For names, getaddrinfo takes no deadline and can block the
// calling thread.
NetResult<std::vector<IpAddress>> resolve_system(const std::string& host) {
  if (const auto literal = IpAddress::parse(host)) {
    return std::vector<IpAddress>{*literal};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    return base::fail(NetError{false, "lookup " + host + ": no such host"});
  }
  std::vector<IpAddress> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    sockaddr_storage storage{};
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    if (const auto address = from_sockaddr(storage)) {
      addresses.push_back(address->ip);
    }
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) {
    return base::fail(NetError{false, "lookup " + host + ": no such host"});
  }
  return addresses;
}

// Returns nullopt once everything is sent. After an error some bytes may already have gone out,
// and the result does not say how many.
std::optional<NetError> write_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) {
        return timeout_error("write");
      }
      continue;
    }
    return NetError{false, "write: " + go_error_text(errno)};
  }
  return std::nullopt;
}

// Returns as soon as any bytes arrive, so the count may be below `size`. A count of 0 is the
// peer's end of stream, and callers must test for it.
NetResult<std::size_t> read_some(int fd, char* buffer, std::size_t size, Deadline deadline) {
  while (true) {
    const ssize_t got = ::recv(fd, buffer, size, 0);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLIN, deadline)) {
        return base::fail(timeout_error("read"));
      }
      continue;
    }
    return base::fail(NetError{false, "read: " + go_error_text(errno)});
  }
}

// Never asks for more than is missing, so whatever follows stays in the socket for the next
// reader. A size of 0 succeeds without touching the socket.
std::optional<NetError> read_exact(int fd, char* buffer, std::size_t size, Deadline deadline) {
  std::size_t done = 0;
  while (done < size) {
    auto got = read_some(fd, buffer + done, size - done, deadline);
    if (!got) {
      return got.error();
    }
    if (*got == 0) {
      return NetError{false, "unexpected EOF"};
    }
    done += *got;
  }
  return std::nullopt;
}

// `leftover` works both ways: bytes brought in are searched before anything is read, and bytes
// behind the head are handed back.
NetResult<std::string> read_http_head(int fd, std::string& leftover, std::size_t max_size,
                                      Deadline deadline) {
  std::string data = std::move(leftover);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  leftover.clear();
  while (true) {
    // The whole buffer is searched again after each read, so a terminator split between two chunks
    // is still found.
    if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
      // Copied out before the resize cuts it off: in "ab\r\n\r\nxy" the end is 2, so "xy" is left
      // over and the head keeps 6 bytes.
      leftover = data.substr(end + 4);
      data.resize(end + 4);
      return data;
    }
    if (data.size() > max_size) {
      return base::fail(NetError{false, "header too long"});
    }
    char chunk[kHeadReadChunk];
    auto got = read_some(fd, chunk, sizeof(chunk), deadline);
    if (!got) {
      return base::fail(got.error());
    }
    if (*got == 0) {
      return base::fail(NetError{false, "unexpected EOF"});
    }
    data.append(chunk, *got);
  }
}

NetResult<UniqueFd> listen_tcp(const IpAddress& address, std::uint16_t port, int backlog) {
  const std::string operation = "listen tcp " + join_host_port(address.to_string(), port);
  UniqueFd fd(
      ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    return base::fail(NetError{false, operation + ": socket: " + go_error_text(errno)});
  }
  // Allows binding a port whose earlier connections are still in TIME_WAIT, as after a quick
  // restart.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage storage{};
  socklen_t length = 0;
  fill_sockaddr(address, port, storage, length);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return base::fail(NetError{false, operation + ": bind: " + go_error_text(errno)});
  }
  if (::listen(fd.get(), backlog) != 0) {
    return base::fail(NetError{false, operation + ": listen: " + go_error_text(errno)});
  }
  return fd;
}

// After binding to port 0, this tells which port the system picked.
std::optional<SocketAddress> local_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  return from_sockaddr(storage);
}

// Gives nullopt when the socket is not connected, for instance because the peer has already reset
// it.
std::optional<SocketAddress> peer_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  return from_sockaddr(storage);
}

void set_nonblocking(int fd) {
  // The current flags are read first so that setting O_NONBLOCK leaves the others as they are.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reaches a listening socket knowing only its port, by going through the process's open
// descriptors. On Linux, calling listen() again on such a socket updates its backlog.
void widen_listen_backlog(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // atoi turns "." and ".." into 0, so this test skips them along with the standard streams. The
    // descriptor of the directory scan itself is left out too.
    if (fd <= 2 || fd == ::dirfd(fds)) {
      continue;
    }
    int accepting = 0;
    socklen_t length = sizeof(accepting);
    // The call fails for descriptors that are not sockets and yields 0 for sockets that are not
    // listening.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0) {
      continue;
    }
    sockaddr_storage address{};
    socklen_t address_length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
      continue;
    }
    // Stays -1 for other families, which matches no real port.
    int bound = -1;
    if (address.ss_family == AF_INET) {
      bound = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    } else if (address.ss_family == AF_INET6) {
      bound = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    // The scan goes on after a match, so separate IPv4 and IPv6 listeners on the same port are
    // both widened.
    if (bound == port) {
      ::listen(fd, SOMAXCONN);
    }
  }
  ::closedir(fds);
}

}  // namespace quorvine::kernel_standin
