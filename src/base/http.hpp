#pragma once
// The project's one HTTP client: explicit proxies only, per-client redirect policy, deadlines,
// cancellation, capped or streamed bodies, and errors that keep what failed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvine::base::http {

enum class Method { Get, Head, Post, Put, Patch, Delete };

std::string_view method_name(Method method);

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Header fields in the order they were sent or received; a repeated field appears repeatedly.
using Headers = std::vector<Header>;

// Every value of the field `name` (ASCII case-insensitive), in order.
std::vector<std::string_view> header_values(const Headers& headers, std::string_view name);
// The first value of the field `name`, if any.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

// Why an exchange failed. Only the transport counts: any status the server sends is a response.
enum class ErrorKind {
  Build,         // the request could not be built: bad URL, scheme, header or option
  Dns,           // the host (or the proxy's host) could not be resolved
  Connect,       // no connection: refused, unreachable, or the proxy would not tunnel
  Tls,           // TLS handshake or set-up failed for a reason other than the peer's certificate
  Certificate,   // the peer's certificate was not accepted
  Timeout,       // the connect or total deadline passed
  Interrupted,   // the connection closed, reset or failed before a complete response head
  BodyRead,      // the response head arrived but its body could not be read to the end
  BodyTooLarge,  // the body (declared or received) is larger than the request's cap
  Cancelled,     // the caller's stop token was triggered
  SinkStopped,   // the caller's body sink refused a chunk
  Other,
};

std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  int curl_code = 0;               // the CURLcode, 0 when the client stopped on its own
  std::string curl_text;           // curl_easy_strerror of the code
  std::string detail;              // libcurl's error buffer, or the client's own explanation
  bool response_received = false;  // a status line had arrived on the hop that failed
  // The peer (the proxy, when one is used) refused the connection: nothing listens there.
  bool refused = false;

  // "<curl text>: <detail>", or whichever of the two is present.
  std::string message() const;
};

// Redirects are followed hop by hop: 303 (and 301/302 after POST) turn into GET without a body,
// and Authorization, Cookie and Host headers are not sent to another origin. Only http and https.
struct RedirectPolicy {
  int max_redirects = 0;  // 0: a redirect is returned as the response
  // Asked for every hop within the limit with the absolute target; false refuses the hop.
  std::function<bool(const std::string& target)> allow;
};

// The two ends of the connection a request is about to be sent on.
struct ConnectionEnds {
  std::string peer_address;
  std::uint16_t peer_port = 0;
  std::string local_address;
  std::uint16_t local_port = 0;
};

// How every request of one client is made. Its callbacks may run on many threads at once.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};  // one whole request, redirects included
  // "http://127.0.0.1:7890", "socks5h://..."; empty means none. Environment proxies never apply.
  std::string proxy;
  // Asked per request and redirect hop with the target URL; true sends that hop directly.
  std::function<bool(const std::string& target)> bypass_proxy;
  RedirectPolicy redirects;
  std::string user_agent;      // empty: no User-Agent header
  std::string ca_bundle_path;  // empty: the system store
  // libcurl's connect-to entries, "HOST:PORT:CONNECT-HOST:CONNECT-PORT": a request for HOST:PORT
  // connects there instead while keeping its host name for TLS and the Host header.
  std::vector<std::string> connect_to;
  std::size_t max_idle_handles = 8;
  // Every request on a connection of its own, closed after it: libcurl resends a request whose
  // reused connection died before any answer, which a write that must reach the server at most
  // once cannot allow.
  bool fresh_connection_per_request = false;
  // Asked once the connection of a request (or of a redirect hop) is made or taken again, before
  // anything of the request is sent on it; false ends the request unsent, as a connect failure.
  std::function<bool(const ConnectionEnds& ends)> admit_connection;
};

// What the final response looked like before its body.
struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::string body;  // sent with POST, PUT and PATCH always, with DELETE when not empty
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's total timeout
  std::stop_token cancel;
  std::uint64_t max_body_bytes = 16ULL * 1024 * 1024;
  // Called once for the final response before any of its body; false ends the exchange there
  // and the response is returned without a body.
  std::function<bool(const ResponseHead& head)> on_head;
  // Receives the body chunk by chunk instead of Response::body; false stops the transfer.
  std::function<bool(std::string_view chunk)> sink;
  // An exception thrown by a callback stops the transfer and propagates out of send().
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;       // empty when a sink took it
  std::string final_url;  // the URL that produced this response
  int redirects_followed = 0;
  bool redirect_refused = false;  // this is a redirect the policy or the limit did not follow
  std::string refused_target;     // where the refused redirect pointed
  bool body_skipped = false;      // on_head ended the exchange
  std::uint64_t connections_opened = 0;  // new connections this request needed
};

// A handle to one pool of connections; copies share it and may be used from any thread at once.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  // No move operations: a moved-from client would have no pool, so moves copy the handle.
  Client(const Client&);
  Client& operator=(const Client&);

  Result<Response, Error> send(const Request& request) const;

  Result<Response, Error> get(std::string url, Headers headers = {}) const;

  const ClientOptions& options() const;

 private:
  class Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvine::base::http
