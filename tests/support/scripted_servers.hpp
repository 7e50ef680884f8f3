#pragma once
// Loopback servers that play subscription providers: a throw-away certificate authority, an HTTP
// or HTTPS server answering scripted responses (sizes, pauses, stalls, cuts, redirects), and an
// HTTP proxy (CONNECT and absolute-form) that records what passed through it.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvine::test {

// A socket listening on 127.0.0.1 at a port the system chose, which `port` receives; throws when
// it cannot.
int listen_loopback(std::uint16_t& port);

// A certificate authority made at test time; its certificate file is what the client under test
// is told to trust, so verification stays on.
class ThrowawayCa {
 public:
  explicit ThrowawayCa(const std::filesystem::path& folder,
                       const std::string& name = "Quorvine test authority");
  ~ThrowawayCa();
  ThrowawayCa(const ThrowawayCa&) = delete;
  ThrowawayCa& operator=(const ThrowawayCa&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  // A new key and a certificate signed by this authority for `alt_names` ("DNS:x,IP:y"); the
  // caller owns both.
  std::pair<X509*, EVP_PKEY*> issue(const std::string& alt_names) const;

 private:
  X509* certificate_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::filesystem::path ca_file_;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t piece = 0;                   // bytes per write; 0 writes the body at once
  std::chrono::milliseconds pause{0};      // before every piece after the first
  std::optional<std::size_t> stall_after;  // stop after this many bytes until released
  bool cut_after_stall = false;            // close the connection instead of stalling
  bool declare_length = true;              // Content-Length, or chunked
};

struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
};

// Answers every GET and HEAD on 127.0.0.1 from its script; an unscripted path gets 404.
class ScriptedServer {
 public:
  // With a CA: HTTPS with a certificate for localhost, 127.0.0.1, ::1 and sub.example.test.
  // `more_names` ("DNS:api.example.test,...") are added to the certificate.
  explicit ScriptedServer(const ThrowawayCa* ca = nullptr, const std::string& more_names = "");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void script(const std::string& path, ScriptedResponse response);
  // The answer to `method` ("GET" or "HEAD") alone at `path`, ahead of the path's own script.
  void script(const std::string& method, const std::string& path, ScriptedResponse response);
  std::uint16_t port() const { return port_; }
  // "<scheme>://<host>:<port><path>".
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::vector<SeenRequest> requests() const;
  // Lets every stalled body go on.
  void release();

 private:
  void answer(const httplib::Request& request, httplib::Response& response);
  bool wait_released();

  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, ScriptedResponse> scripts_;
  std::vector<SeenRequest> seen_;
};

// One answer of a RawTlsServer.
struct RawAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection at once, before the TLS handshake
  // A longer Content-Length than the body: the connection closes with the body cut short.
  std::optional<std::size_t> declared_length;
};

// An HTTPS server on 127.0.0.1 over a plain socket, one request per connection, answering the
// connections in script order (the last answer repeats). It keeps each request's header lines
// exactly as they arrived, in order, and counts every connection, handshakes that failed
// included.
class RawTlsServer {
 public:
  RawTlsServer(const ThrowawayCa& ca, std::vector<RawAnswer> answers);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  std::string url(std::string_view path) const;
  // "Name: value" lines of every request read, in arrival order.
  std::vector<std::vector<std::string>> requests() const;
  std::size_t connections() const;

 private:
  void serve(int client, const RawAnswer& answer);

  SSL_CTX* context_ = nullptr;
  std::vector<RawAnswer> answers_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> requests_;
  std::size_t connections_ = 0;
};

// An HTTP proxy on 127.0.0.1. Host names in `names` are sent to 127.0.0.1 at the given port, so a
// test can reach a loopback server under a remote-looking name; 127.0.0.1 and localhost are
// reached as they are; anything else is refused. Records "CONNECT host:port" or "GET <url>".
class RecordingProxy {
 public:
  explicit RecordingProxy(std::map<std::string, std::uint16_t> names = {});
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> seen() const;

 private:
  void serve(int client);
  int connect_target(const std::string& host, std::uint16_t port) const;
  void track(int fd, bool add);

  std::map<std::string, std::uint16_t> names_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::thread> sessions_;
  std::set<int> open_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvine::test
