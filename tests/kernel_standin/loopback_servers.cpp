/*
 * Runs servers on background threads so that a test can be their client from its own thread. The
 * plain HTTP wrapper binds, runs its accept loop on a thread, and stops and joins it on
 * destruction; the TLS server hands that wrapper an httplib SSL server holding a fresh
 * certificate. The proxy has one accepting thread and one thread per client, which reads the
 * request, records the target, waits, dials, answers and then relays both ways. A single mutex
 * guards the proxy's targets, session threads and open descriptors, and a pipe wakes its acceptor
 * at shutdown.
 */
#include "kernel_standin/loopback_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "kernel_standin/socket_client.hpp"
#include "net.hpp"
#include "support/scripted_servers.hpp"

namespace quorvine::test {

namespace {

constexpr long kCertificateDays = 1;
constexpr long kSecondsPerDay = 24 * 3600;
constexpr std::size_t kRelayChunk = 16 * 1024;

// An EC key and a self-signed certificate valid for a day.
std::pair<X509*, EVP_PKEY*> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), kCertificateDays * kSecondsPerDay);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* alt_names =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(certificate, alt_names, -1);
  X509_EXTENSION_free(alt_names);
  // The signature covers all the fields set above, so signing has to come last. The caller owns
  // both returned pointers.
  X509_sign(certificate, key, EVP_sha256());
  return {certificate, key};
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer()
    : LoopbackHttpServer(std::make_unique<httplib::Server>()) {}

LoopbackHttpServer::LoopbackHttpServer(std::unique_ptr<httplib::Server> server)
    : server_(std::move(server)) {}

LoopbackHttpServer::~LoopbackHttpServer() {
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void LoopbackHttpServer::start() {
  port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  // A burst of clients must not wait for SYN retransmits behind the library's backlog of 5.
  kernel_standin::widen_listen_backlog(port_);
  // Binding also listens, so clients may connect before the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop that comes before the accept loop runs is lost by the library, and the destructor
  // would then wait forever: return only once the loop is running.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackTlsServer::LoopbackTlsServer() {
  const auto [certificate, key] = make_certificate();
  auto server = std::make_unique<httplib::SSLServer>(certificate, key);
  // The SSL context holds its own references, so these are dropped before the check below can
  // throw.
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!server->is_valid()) {
    throw std::runtime_error("TLS server could not load its certificate");
  }
  server->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kBody), "text/plain");
  });
  http_ = std::make_unique<LoopbackHttpServer>(std::move(server));
  http_->start();
}

UpstreamProxy::UpstreamProxy() {
  listener_ = listen_loopback(port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  acceptor_ = std::thread([this] {
    while (true) {
      std::array<pollfd, 2> fds{pollfd{listener_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
      // The wake pipe is tested before the listener, so shutdown wins over a client that is still
      // waiting.
      if (::poll(fds.data(), fds.size(), -1) < 0 || fds[1].revents != 0) {
        return;
      }
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        std::lock_guard lock(mutex_);
        sessions_.emplace_back([this, client] { serve(client); });
      }
    }
  });
}

// The order matters: the acceptor is joined first so that no session can be added, then open
// clients are shut down to unblock their relays, and then the sessions are joined.
UpstreamProxy::~UpstreamProxy() {
  stopping_ = true;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_clients_) {
      ::shutdown(fd, SHUT_RDWR);  // ends relays whose peers are still open
    }
  }
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  // Sessions are joined without the mutex, because each one that registered its client locks it
  // again on the way out; joining under the lock would deadlock.
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  for (std::thread& session : sessions) {
    session.join();
  }
}

std::vector<std::string> UpstreamProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void UpstreamProxy::serve(int client) {
  SocketFd owned(client);
  {
    std::lock_guard lock(mutex_);
    open_clients_.insert(client);
  }
  // Declared after `owned` and so destroyed before it: the descriptor leaves the set before it is
  // closed, and the destructor cannot shut down a reused number.
  struct Unregister {
    UpstreamProxy& proxy;
    int fd;
    ~Unregister() {
      std::lock_guard lock(proxy.mutex_);
      proxy.open_clients_.erase(fd);
    }
  } unregister{*this, client};
  char first = 0;
  // Peeking leaves the byte in the socket, so whichever parser is chosen still reads the whole
  // request.
  if (::recv(client, &first, 1, MSG_PEEK) != 1) {
    return;
  }
  std::string host;
  std::uint16_t port = 0;
  const bool socks = first == 5;
  if (socks) {
    auto target = accept_socks5_request(client);
    if (!target) {
      return;
    }
    host = target->first;
    port = target->second;
  } else {
    const std::string head = read_head(client);
    // For "CONNECT localhost:8443 HTTP/1.1", start is 8 and the next space is at 22, which gives
    // the 14 characters "localhost:8443"; the last colon then splits host from port.
    const auto start = head.find(' ') + 1;
    const std::string authority = head.substr(start, head.find(' ', start) - start);
    host = authority.substr(0, authority.rfind(':'));
    port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the delay and the dial, so a target is listed even if dialling fails, and is
    // there by the time the client sees an answer.
    targets_.push_back(host + ":" + std::to_string(port));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
  // Only the port is used for dialling; the requested host is recorded but never resolved.
  SocketFd remote = connect_loopback(port);
  if (!remote.valid()) {
    return;
  }
  // The explicit length of 10 keeps the zero bytes, at which a plain C string would end.
  const std::string answer = socks ? std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)
                                   : std::string("HTTP/1.1 200 Connection established\r\n\r\n");
  if (!send_all(client, answer)) {
    return;
  }
  std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{remote.get(), POLLIN, 0}};
  std::array<char, kRelayChunk> buffer{};
  // There is no timeout: a quiet relay wakes at shutdown because its client socket is shut down,
  // which makes recv return 0.
  while (!stopping_ && ::poll(fds.data(), fds.size(), -1) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (got <= 0 || !send_all(fds[1 - i].fd,
                                std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        return;
      }
    }
  }
}

std::uint16_t free_loopback_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  return port;
}

}  // namespace quorvine::test
