#include "support/scripted_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/crypto_runtime.hpp"

namespace quorvine::test {
namespace {

constexpr long kValidSeconds = 24L * 3600;
constexpr std::size_t kRelayChunk = 16 * 1024;
constexpr auto kStallLimit = std::chrono::seconds(20);  // a stall ends on its own eventually

// The certificate must already hold its public key, from which the "hash" key identifier is
// computed, and must not be signed yet, because the signature covers the extensions. X509_add_ext
// stores a copy, so the original is freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) {
    throw std::runtime_error("bad certificate extension");
  }
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  X509* certificate = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Both times are offsets from now; starting a minute in the past tolerates a slightly slow
  // clock.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), kValidSeconds);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return certificate;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  std::array<char, kRelayChunk> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
    // There is no timeout: an idle relay stays here until a side sends, closes or is shut down,
    // which is how the proxy's destructor ends it.
    if (::poll(fds.data(), fds.size(), -1) <= 0) {
      return;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
      if (got <= 0 ||
          !send_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        return;
      }
    }
  }
}

}  // namespace

// A listening socket on 127.0.0.1 and a port the system chose.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which asks the kernel for a free one; getsockname then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// ---- ThrowawayCa ----

ThrowawayCa::ThrowawayCa(const std::filesystem::path& folder, const std::string& name) {
  // Usually OpenSSL's first use in a test: from here on it lasts until the process ends.
  base::init_crypto_runtime();
  key_ = EVP_EC_gen("P-256");
  certificate_ = new_certificate(key_, name.c_str(), 1);
  // Issuer and subject are the same and the key signs its own certificate, which makes this a
  // self-signed root.
  X509_set_issuer_name(certificate_, X509_get_subject_name(certificate_));
  add_extension(certificate_, certificate_, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate_, certificate_, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(certificate_, certificate_, NID_subject_key_identifier, "hash");
  X509_sign(certificate_, key_, EVP_sha256());
  ca_file_ = folder / "test-ca.pem";
  FILE* file = std::fopen(ca_file_.c_str(), "w");
  if (file == nullptr || PEM_write_X509(file, certificate_) != 1) {
    throw std::runtime_error("cannot write the test authority's certificate");
  }
  std::fclose(file);
}

ThrowawayCa::~ThrowawayCa() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

// The caller owns both results and must free them. The fresh key goes into the certificate, but
// the authority's key signs it, so a client that trusts the authority's file accepts it.
std::pair<X509*, EVP_PKEY*> ThrowawayCa::issue(const std::string& alt_names) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // Starts at 2 because an authority's own certificate has serial 1. All authorities in the
  // process share the counter.
  static std::atomic<long> serial{2};
  X509* certificate = new_certificate(key, "localhost", serial++);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate_));
  add_extension(certificate, certificate_, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate, certificate_, NID_ext_key_usage, "serverAuth");
  add_extension(certificate, certificate_, NID_subject_alt_name, alt_names.c_str());
  X509_sign(certificate, key_, EVP_sha256());
  return {certificate, key};
}

// ---- ScriptedServer ----

ScriptedServer::ScriptedServer(const ThrowawayCa* ca, const std::string& more_names)
    : tls_(ca != nullptr) {
  if (ca != nullptr) {
    std::string names = "DNS:localhost,DNS:sub.example.test,IP:127.0.0.1,IP:::1";
    if (!more_names.empty()) {
      names += "," + more_names;
    }
    const auto [certificate, key] = ca->issue(names);
    server_ = std::make_unique<httplib::SSLServer>(certificate, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    throw std::runtime_error("the scripted server could not start");
  }
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    answer(request, response);
  };
  // One pattern takes the paths and answer() does the lookup. httplib passes HEAD requests to Get
  // handlers too, which is where a script for one method matters.
  server_->Get(".*", handler);
  port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the loop runs could be missed, so the constructor waits for it to start,
  // though for ten seconds at most.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScriptedServer::~ScriptedServer() {
  // A body stalled in wait_released() would hold up the join for up to kStallLimit, so it is let
  // go first.
  release();
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ScriptedServer::script(const std::string& path, ScriptedResponse response) {
  const std::lock_guard lock(mutex_);
  scripts_[path] = std::move(response);
}

// Stored under a key such as "GET /a", which answer() tries before the plain "/a", so it wins over
// a script for the path alone.
void ScriptedServer::script(const std::string& method, const std::string& path,
                            ScriptedResponse response) {
  const std::lock_guard lock(mutex_);
  scripts_[method + " " + path] = std::move(response);
}

std::string ScriptedServer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https" : "http") + "://" + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> ScriptedServer::requests() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

// Nothing here clears the flag again, so later stalls pass at once too.
void ScriptedServer::release() {
  {
    const std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

// The predicate covers a release that came before the wait, and wake-ups without one. False means
// the limit ran out.
bool ScriptedServer::wait_released() {
  std::unique_lock lock(mutex_);
  return released_cv_.wait_for(lock, kStallLimit, [&] { return released_; });
}

void ScriptedServer::answer(const httplib::Request& request, httplib::Response& response) {
  // The script is copied out under the lock and played without it, so a slow or stalled answer
  // does not block other requests or script().
  ScriptedResponse script;
  {
    const std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests that end in 404 are listed as well.
    seen_.push_back(SeenRequest{request.method, request.path, request.headers});
    auto found = scripts_.find(request.method + " " + request.path);
    if (found == scripts_.end()) {
      found = scripts_.find(request.path);
    }
    if (found == scripts_.end()) {
      response.status = 404;
      return;
    }
    script = found->second;
  }
  response.status = script.status;
  std::string content_type = "text/plain";
  for (const auto& [name, value] : script.headers) {
    // httplib takes the content type together with the body provider, so it is kept out of the
    // other headers.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      content_type = value;
    } else {
      response.set_header(name, value);
    }
  }
  if (script.body.empty() && !script.stall_after) {
    return;
  }
  // httplib calls the provider after this function has returned, so the copies of the provider
  // share ownership of the body.
  auto body = std::make_shared<std::string>(std::move(script.body));
  const std::size_t piece =
      script.piece == 0 ? std::max<std::size_t>(body->size(), 1) : script.piece;
  // A 10-byte body with piece 4 and stall_after 6 goes out as 4 bytes, then 2, cut short so that
  // the stall falls exactly at 6; after the release the last 4 follow.
  auto provider = [this, body, piece, script](std::size_t offset, httplib::DataSink& sink) {
    // Needed for chunked bodies, which end only when done() is called.
    if (offset >= body->size()) {
      sink.done();
      return true;
    }
    if (script.stall_after && offset >= *script.stall_after) {
      if (script.cut_after_stall) {
        return false;  // the connection closes with the body cut off
      }
      wait_released();
    } else if (offset > 0 && script.pause.count() > 0) {
      std::this_thread::sleep_for(script.pause);
    }
    std::size_t length = std::min(piece, body->size() - offset);
    if (script.stall_after && offset < *script.stall_after) {
      length = std::min(length, *script.stall_after - offset);
    }
    return sink.write(body->data() + offset, length);
  };
  if (script.declare_length) {
    response.set_content_provider(
        body->size(), content_type,
        [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return provider(offset, sink);
        });
  } else {
    // httplib counts the bytes written so far as the offset here too.
    response.set_chunked_content_provider(content_type, provider);
  }
}

// ---- RawTlsServer ----

RawTlsServer::RawTlsServer(const ThrowawayCa& ca, std::vector<RawAnswer> answers)
    : answers_(std::move(answers)) {
  // The acceptor uses size() - 1 as the last index, which would wrap around for an empty list.
  if (answers_.empty()) {
    throw std::runtime_error("a raw server needs at least one answer");
  }
  context_ = SSL_CTX_new(TLS_server_method());
  const auto [certificate, key] = ca.issue("DNS:localhost,IP:127.0.0.1");
  const bool ready = context_ != nullptr && SSL_CTX_use_certificate(context_, certificate) == 1 &&
                     SSL_CTX_use_PrivateKey(context_, key) == 1;
  // The context holds its own references, so these are dropped whether or not loading worked.
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!ready) {
    throw std::runtime_error("the raw TLS server could not load its certificate");
  }
  listener_ = listen_loopback(port_);
  // Connections are served one after another on this thread, which keeps the answers in connection
  // order.
  acceptor_ = std::thread([this] {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked before the result, because the destructor's shutdown makes accept4 fail and only
      // the flag tells that from a passing error.
      if (stopping_.load()) {
        if (client >= 0) {
          ::close(client);
        }
        return;
      }
      if (client < 0) {
        continue;
      }
      std::size_t index = 0;
      {
        const std::lock_guard lock(mutex_);
        // The last answer repeats: with two answers, connections 0, 1, 2 and 3 get answers 0, 1, 1
        // and 1. Dropped connections count too.
        index = std::min(connections_++, answers_.size() - 1);
      }
      serve(client, answers_[index]);
      ::close(client);
    }
  });
}

RawTlsServer::~RawTlsServer() {
  // The flag must be set before the shutdown wakes accept4, or the loop would go back to
  // accepting. The listener is closed only after the join, so its number cannot be reused while
  // the acceptor still holds it.
  stopping_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  ::close(listener_);
  SSL_CTX_free(context_);
}

std::string RawTlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::vector<std::string>> RawTlsServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RawTlsServer::connections() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

void RawTlsServer::serve(int client, const RawAnswer& answer) {
  if (answer.drop) {
    return;
  }
  // A client that connects and stays silent would otherwise hold the only serving thread, and with
  // it the destructor.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  std::array<char, 4096> buffer{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (got <= 0) {
      SSL_free(ssl);
      return;
    }
    head.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // Without the closing blank line the last header has no line end after it, which is what stops
  // the loop below.
  head.resize(head.find("\r\n\r\n"));
  std::vector<std::string> lines;
  // Starting at the first line end skips the request line: a head of "GET / HTTP/1.1", "Host: a"
  // and "X: b" records the last two.
  for (std::size_t start = head.find("\r\n"); start != std::string::npos;) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end;
  }
  {
    // Recorded before the response goes out, so a client that has its answer finds its request in
    // requests().
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(lines));
  }
  std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
  for (const auto& [name, value] : answer.headers) {
    response += name + ": " + value + "\r\n";
  }
  // A declared length of 10 with a 5-byte body lets a test see how a client takes a connection
  // that closes early.
  response +=
      "Content-Length: " + std::to_string(answer.declared_length.value_or(answer.body.size())) +
      "\r\nConnection: close\r\n\r\n" + answer.body;
  SSL_write(ssl, response.data(), static_cast<int>(response.size()));
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

// ---- RecordingProxy ----

RecordingProxy::RecordingProxy(std::map<std::string, std::uint16_t> names)
    : names_(std::move(names)) {
  listener_ = listen_loopback(port_);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) {
          return;
        }
        continue;
      }
      const std::lock_guard lock(mutex_);
      // The socket is listed before its thread starts, so the session's own removal cannot come
      // first.
      open_.insert(client);
      sessions_.emplace_back([this, client] { serve(client); });
    }
  });
}

RecordingProxy::~RecordingProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  // With the acceptor joined, no session can be added any more. The threads are swapped out and
  // joined without the lock, because each needs it in track() to finish.
  std::vector<std::thread> sessions;
  {
    const std::lock_guard lock(mutex_);
    for (int fd : open_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    sessions.swap(sessions_);
  }
  for (auto& session : sessions) {
    session.join();
  }
}

std::vector<std::string> RecordingProxy::seen() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

// Sessions remove a socket here before closing it, so the destructor cannot shut down an unrelated
// one that was given the same number.
void RecordingProxy::track(int fd, bool add) {
  const std::lock_guard lock(mutex_);
  if (add) {
    // The destructor's sweep over open_ may already be past, so a socket added this late is shut
    // down here, which ends its relay.
    if (stopping_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    open_.insert(fd);
  } else {
    open_.erase(fd);
  }
}

int RecordingProxy::connect_target(const std::string& host, std::uint16_t port) const {
  std::uint16_t target_port = port;
  if (const auto named = names_.find(host); named != names_.end()) {
    target_port = named->second;
  } else if (host != "127.0.0.1" && host != "localhost") {
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(target_port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

void RecordingProxy::serve(int client) {
  std::string head;
  std::array<char, kRelayChunk> buffer{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      track(client, false);
      ::close(client);
      return;
    }
    head.append(buffer.data(), static_cast<std::size_t>(got));
  }
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const std::size_t first_space = line.find(' ');
  const std::size_t second_space = line.find(' ', first_space + 1);
  const std::string method = line.substr(0, first_space);
  const std::string target = line.substr(first_space + 1, second_space - first_space - 1);
  {
    // Recorded before connecting, so targets that end in 502 are listed too.
    const std::lock_guard lock(mutex_);
    seen_.push_back(method + " " + target);
  }

  std::string host;
  std::uint16_t port = 80;
  std::string forward;  // what goes to the target first
  if (method == "CONNECT") {
    const std::size_t colon = target.rfind(':');
    host = target.substr(0, colon);
    port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
    // Bytes that arrived behind the head already belong to the tunnel and would be lost if they
    // were not sent first.
    forward = head.substr(head.find("\r\n\r\n") + 4);
  } else if (target.starts_with("http://")) {
    const std::size_t authority_end = target.find('/', 7);
    const std::string authority = target.substr(7, authority_end - 7);
    const std::size_t colon = authority.rfind(':');
    host = colon == std::string::npos ? authority : authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
    }
    const std::string path =
        authority_end == std::string::npos ? "/" : target.substr(authority_end);
    forward = method + " " + path + head.substr(second_space);
  }
  // Other forms of target leave the host empty and get the same 502 as a failed connection.
  const int upstream = host.empty() ? -1 : connect_target(host, port);
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    track(upstream, true);
    // A tunnel client waits for this answer before it speaks; for a plain request the target's own
    // response must come first.
    const bool ok =
        method != "CONNECT" || send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (ok && send_all(upstream, forward)) {
      relay(client, upstream);
    }
    track(upstream, false);
    ::close(upstream);
  }
  track(client, false);
  ::close(client);
}

}  // namespace quorvine::test
