/*
 * Blocking socket helpers for tests that talk through a proxy on the loopback interface. SocketFd
 * owns a descriptor and closes it, while the free functions that take a plain int only borrow it.
 * http_connect and socks5_connect start from connect_loopback, run their handshake and hand back
 * the open stream, over which tls_get or plain_http_exchange can then carry one request.
 * Handshakes read byte by byte or in fixed sizes, since no buffer exists to keep surplus bytes for
 * the next reader. Failures come back as an invalid SocketFd, false, an empty string or nullopt.
 */
#include "kernel_standin/socket_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

namespace quorvine::test {

namespace {

constexpr time_t kSocketTimeoutSeconds = 10;
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr int kBitsPerByte = 8;

// A stream may deliver fewer bytes than asked for, so this loops until the count is complete. End
// of stream (0) and an error or time-out (-1) both give false; a size of 0 succeeds without
// touching the socket.
bool read_exact(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd, buffer + done, size - done, 0);
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

SocketFd::~SocketFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then overwrite it with -1.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.fd_;
    // The source must forget the descriptor, or both objects would close the same number.
    other.fd_ = -1;
  }
  return *this;
}

SocketFd connect_loopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs the test process executes; an inherited copy
  // would hold the connection open after this side has closed it.
  SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval timeout{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // The local fd closes the socket on the way out; the caller sees only -1.
    return SocketFd();
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would otherwise
    // end the whole test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    // A send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string read_head(int fd) {
  std::string head;
  char c = 0;
  // Byte by byte, so nothing past the head is consumed.
  while (head.size() < kMaxHead && ::recv(fd, &c, 1, 0) == 1) {
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) {
      return head;
    }
  }
  // End of stream, a time-out and a head that is still unfinished after 64 KiB all end here, and
  // the partial head is dropped.
  return {};
}

std::string read_to_end(int fd) {
  std::string data;
  std::array<char, kChunk> buffer{};
  while (true) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      // A time-out looks the same as a close: whatever has arrived so far is returned.
      return data;
    }
    data.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::optional<std::pair<std::string, std::uint16_t>> accept_socks5_request(int fd) {
  // The client's greeting starts with the version and the number of authentication methods it
  // offers.
  std::array<unsigned char, 2> greeting{};
  if (!read_exact(fd, reinterpret_cast<char*>(greeting.data()), greeting.size())) {
    return std::nullopt;
  }
  // The offered methods are read only to clear them from the stream, so that the next read starts
  // at the request. The answer 05 00 picks "no authentication"; its length is given because the
  // text holds a zero byte.
  std::string methods(greeting[1], '\0');
  if (!read_exact(fd, methods.data(), methods.size()) ||
      !send_all(fd, std::string("\x05\x00", 2))) {
    return std::nullopt;
  }
  std::array<unsigned char, 4> head{};
  if (!read_exact(fd, reinterpret_cast<char*>(head.data()), head.size())) {
    return std::nullopt;
  }
  std::string host;
  // The fourth byte is the address type: 1 is a four-byte IPv4 address, 3 a name preceded by its
  // length. Other types, such as 4 for IPv6, are refused.
  if (head[3] == 1) {
    std::array<unsigned char, 4> address{};
    if (!read_exact(fd, reinterpret_cast<char*>(address.data()), address.size())) {
      return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, address.data(), text, sizeof(text));
    host = text;
  } else if (head[3] == 3) {
    char length = 0;
    if (!read_exact(fd, &length, 1)) {
      return std::nullopt;
    }
    // Going through unsigned char matters for names over 127 bytes: where char is signed, a length
    // of 200 would read as -56 and become a huge size.
    host.resize(static_cast<unsigned char>(length));
    if (!read_exact(fd, host.data(), host.size())) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  std::array<unsigned char, 2> port{};
  if (!read_exact(fd, reinterpret_cast<char*>(port.data()), port.size())) {
    return std::nullopt;
  }
  // The port arrives high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080. No reply to the
  // request has been sent yet; that is left to the caller.
  return std::make_pair(host, static_cast<std::uint16_t>((port[0] << kBitsPerByte) | port[1]));
}

SocketFd http_connect(std::uint16_t proxy_port, std::string_view host, std::uint16_t port,
                      std::string* status_line) {
  SocketFd fd = connect_loopback(proxy_port);
  if (!fd.valid()) {
    return fd;
  }
  const std::string authority = std::string(host) + ":" + std::to_string(port);
  if (!send_all(fd.get(),
                "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) {
    return SocketFd();
  }
  const std::string head = read_head(fd.get());
  // A valid descriptor does not mean the proxy agreed, so callers judge by this line. It is empty
  // when no complete head came back.
  if (status_line != nullptr) {
    *status_line = head.substr(0, head.find("\r\n"));
  }
  return fd;
}

SocketFd socks5_connect(std::uint16_t proxy_port, std::string_view host, std::uint16_t port,
                        int* reply) {
  SocketFd fd = connect_loopback(proxy_port);
  if (!fd.valid()) {
    return fd;
  }
  // Version 5, one method offered, method 0 (no authentication). The explicit length keeps the
  // trailing zero byte, at which a plain C string would end.
  std::string request("\x05\x01\x00", 3);
  std::array<char, 2> choice{};
  if (!send_all(fd.get(), request) || !read_exact(fd.get(), choice.data(), choice.size())) {
    return SocketFd();
  }
  // Version 5, command 1 (CONNECT), a reserved zero, address type 3 (name). The name's length, the
  // name and the port follow, high byte first. The length has a single byte, so a host may have at
  // most 255 characters.
  std::string connect("\x05\x01\x00\x03", 4);
  connect.push_back(static_cast<char>(host.size()));
  connect += host;
  connect.push_back(static_cast<char>(port >> kBitsPerByte));
  connect.push_back(static_cast<char>(port & 0xff));
  // Ten bytes are a reply with an IPv4 bound address: four of header, four of address, two of
  // port. The second byte is the reply code, 0 for success.
  std::array<char, 10> answer{};
  if (!send_all(fd.get(), connect) || !read_exact(fd.get(), answer.data(), answer.size())) {
    return SocketFd();
  }
  if (reply != nullptr) {
    *reply = static_cast<unsigned char>(answer[1]);
  }
  return fd;
}

std::optional<std::string> tls_get(int fd, std::string_view server_name, std::string_view path) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);  // the test made the certificate
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  // SSL_set_fd leaves ownership with the caller: freeing the SSL object does not close the
  // descriptor.
  SSL_set_fd(ssl.get(), fd);
  // The copy supplies the terminating zero that c_str() needs for the SNI call; a string_view may
  // lack one.
  const std::string name(server_name);
  SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    // OpenSSL keeps errors in a queue per thread; entries left behind could be blamed on a later,
    // unrelated call.
    ERR_clear_error();
    return std::nullopt;
  }
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n";
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    return std::nullopt;
  }
  std::string response;
  std::array<char, kChunk> buffer{};
  while (true) {
    const int got = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
    // An orderly close and a read error both end the loop; the checks on the collected response
    // decide the result.
    if (got <= 0) {
      break;
    }
    response.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ERR_clear_error();
  const auto body = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 200") || body == std::string::npos) {
    return std::nullopt;
  }
  // The 4 skips the blank line's "\r\n\r\n". The body is returned as it was sent, without decoding
  // a chunked transfer.
  return response.substr(body + 4);
}

std::string plain_http_exchange(int fd, std::string_view request_head) {
  // The head should ask for "Connection: close"; with a peer that keeps the stream open, the read
  // below ends only at the receive time-out.
  if (!send_all(fd, request_head)) {
    return {};
  }
  return read_to_end(fd);
}

}  // namespace quorvine::test
