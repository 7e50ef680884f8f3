#include "shell/bridge.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/sync.hpp"
#include "base/url.hpp"
#include "shell/page_assets.hpp"
#include "store/i18n.hpp"

namespace quorvine::shell {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSecretBytes = 32;
// An open event stream gets a comment this often, so that a dead page is noticed.
constexpr std::chrono::seconds kKeepAlive{15};
// A connection waits this long for the first byte of a request; from there the request line and
// headers must be complete within the head deadline, and the body within the body deadline.
constexpr std::chrono::seconds kIdleDeadline{15};
constexpr std::chrono::seconds kHeadDeadline{10};
constexpr std::chrono::seconds kBodyDeadline{30};
// After a refusal what the client still sends is read and dropped, for this long or this much at
// most, so that the refusal is not lost to a reset; then the connection closes.
constexpr std::chrono::seconds kLingerLimit{1};
constexpr std::size_t kLingerBytes = 256 * 1024;
// How long stop() lets the replies in flight leave.
constexpr std::chrono::seconds kStopGrace{1};
// Out of descriptors: the next accept is tried after this pause.
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::size_t kReadChunk = 16 * 1024;
// Scripts and connections only from the bridge itself; images also as data: URLs; inline styles;
// never inside another page's frame.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'";
// A command's rejection is an answer like any other, as over the webview's IPC: it travels with
// status 200 and this header says which it is, so that the page's console stays for real faults.
constexpr std::string_view kOutcomeHeader = "Quorvine-Outcome";
// The icon is asked for twice by one page (its tab icon and the side bar's image): kept for the
// launch, so that the second use comes from the browser's cache. Every other asset is revalidated.
constexpr std::string_view kIconPath = "/icon.png";
constexpr std::string_view kIconCaching = "private, max-age=3600";
constexpr std::string_view kInvokePrefix = "/invoke/";
// Several commands in one request (a JSON array of {"name", "args"}); see handle_batch.
constexpr std::string_view kBatchPath = "/invoke";
constexpr std::size_t kMaxBatchCalls = 64;
// The page's HTML holds this empty tag; the bridge serves it filled with the active language and
// followed by that language's catalog to preload, so that it arrives beside the script rather than
// after the language read. The language is no secret; the secret is in no served file.
constexpr std::string_view kPageFile = "/index.html";
constexpr std::string_view kLanguageTag = R"(<meta name="quorvine-language" content="">)";

bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether an Accept-Encoding value admits gzip: named (or as x-gzip), or covered by "*", with a
// weight above zero. An explicit "gzip;q=0" refuses it even where "*" is welcome.
bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<bool> named;
  bool wildcard = false;
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size()
                                                                  : comma + 1);
    std::size_t semicolon = item.find(';');
    const std::string coding = lower(trim(item.substr(0, semicolon)));
    bool weighted = true;
    while (semicolon != std::string_view::npos) {
      item.remove_prefix(semicolon + 1);
      semicolon = item.find(';');
      const std::string parameter = lower(trim(item.substr(0, semicolon)));
      if (parameter.starts_with("q=")) {
        weighted = parameter.find_first_not_of("0.", 2) != std::string::npos;
      }
    }
    if (coding == "gzip" || coding == "x-gzip") {
      named = weighted;
    } else if (coding == "*") {
      wildcard = weighted;
    }
  }
  return named.value_or(wildcard);
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Request {
  std::string method;
  std::string path;                                         // decoded, without the query
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case
  bool keep_alive = true;
  std::size_t content_length = 0;
  bool chunked = false;
  bool expects_continue = false;

  std::string header(std::string_view name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// The request line and headers (without the blank line that ends them); none when malformed,
// or when a header that decides the request comes twice.
std::optional<Request> parse_head(std::string_view head) {
  Request request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || last_space == first_space) {
    return std::nullopt;
  }
  request.method = std::string(request_line.substr(0, first_space));
  const std::string_view target =
      request_line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = request_line.substr(last_space + 1);
  if (request.method.empty() || !std::ranges::all_of(request.method, is_token_char) ||
      target.empty() || target.find(' ') != std::string_view::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }
  request.path = base::url::percent_decode(target.substr(0, target.find('?')));
  request.keep_alive = version == "HTTP/1.1";

  static constexpr std::array<std::string_view, 6> kSingle = {
      "host", "origin", "authorization", "content-length", "transfer-encoding", "expect"};
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     is_token_char)) {
      return std::nullopt;  // also a folded line, which starts with a space
    }
    std::string name = lower(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    const bool single = std::ranges::find(kSingle, name) != kSingle.end();
    if (const auto [at, added] = request.headers.emplace(name, value); !added) {
      if (single) {
        return std::nullopt;
      }
      at->second += ", " + std::string(value);
    }
  }
  if (const std::string length = request.header("content-length"); !length.empty()) {
    if (length.size() > 12 ||
        !std::ranges::all_of(length, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    request.content_length = std::stoull(length);
  }
  request.chunked = request.headers.contains("transfer-encoding");
  request.expects_continue = lower(request.header("expect")) == "100-continue";
  const std::string connection = lower(request.header("connection"));
  if (connection.find("close") != std::string::npos) {
    request.keep_alive = false;
  } else if (connection.find("keep-alive") != std::string::npos) {
    request.keep_alive = true;
  }
  return request;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

struct Response {
  int status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;
  std::optional<std::string_view>
      page_body;  // the embedded bytes, which live as long as the process
};

Response command_answer(bool ok, std::string body) {
  Response response;
  response.headers = {{kOutcomeHeader, ok ? "ok" : "rejected"},
                      {"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

struct Call {
  std::string name;
  std::string arguments;  // JSON text
};

// The calls of a batch body; none when it is not an array of 1 to kMaxBatchCalls objects, each
// with a string "name" and, when present, an object "args".
std::optional<std::vector<Call>> batch_calls(std::string_view body) {
  base::json::Value parsed;
  std::string error;
  if (!base::json::parse(body, parsed, error) || !parsed.is_array() || parsed.empty() ||
      parsed.size() > kMaxBatchCalls) {
    return std::nullopt;
  }
  std::vector<Call> calls;
  for (const auto& item : parsed) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
      return std::nullopt;
    }
    const auto args = item.find("args");
    if (args != item.end() && !args->is_object()) {
      return std::nullopt;
    }
    calls.push_back({item["name"].get<std::string>(),
                     args == item.end() ? std::string("{}") : base::json::write_compact(*args)});
  }
  return calls;
}

std::string page_in_language(std::string_view page, std::string_view language) {
  std::string out(page);
  const std::size_t at = out.find(kLanguageTag);
  if (at == std::string::npos || i18n::LANGUAGES.find(language) == nullptr) {
    return out;
  }
  // One file is all a language needs: the page fetches it with the script's defaults, which the
  // preload's "anonymous" matches.
  std::string filled = R"(<meta name="quorvine-language" content=")" + std::string(language) +
                       "\">\n<link rel=\"preload\" href=\"locales/" + std::string(language) +
                       ".json\" as=\"fetch\" crossorigin=\"anonymous\">";
  out.replace(at, kLanguageTag.size(), filled);
  return out;
}

// The gzip form of a small text; none when zlib fails, and the text goes as it is.
std::optional<std::string> gzipped(std::string_view text) {
  z_stream stream{};
  constexpr int kGzipWindow = 15 + 16;  // the deflate window, with the gzip wrapper
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    return std::nullopt;
  }
  return out;
}

std::string chunk(std::string_view data) {
  char size[20];
  const int length = std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(length));
  out.append(data);
  out.append("\r\n");
  return out;
}

void close_on_exec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

class PageBridge::Server : public std::enable_shared_from_this<PageBridge::Server> {
 public:
  class Connection;

  Server(const CommandTable& commands, EventBus& events, std::string secret)
      : commands_(commands), events_(events), secret_(std::move(secret)) {}

  asio::io_context& io() { return io_; }

  bool listen(std::uint16_t& port) {
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) {
      close_on_exec(acceptor_.native_handle());
      acceptor_.bind(endpoint, error);
    }
    if (!error) {
      acceptor_.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
      return false;
    }
    port = acceptor_.local_endpoint().port();
    own_host_ = "127.0.0.1:" + std::to_string(port);
    own_origin_ = "http://" + own_host_;
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  void stop();

  // Only the bridge itself, by its own address (a name that merely resolves here, as with DNS
  // rebinding, is not the bridge).
  bool own_host(std::string_view host) const { return host == own_host_; }
  bool allowed(const Request& request) const {
    if (!own_host(request.header("host"))) {
      return false;
    }
    if (const std::string origin = request.header("origin");
        !origin.empty() && origin != own_origin_) {
      return false;
    }
    constexpr std::string_view kBearer = "Bearer ";
    const std::string authorization = request.header("authorization");
    return authorization.starts_with(kBearer) &&
           same_secret(std::string_view(authorization).substr(kBearer.size()), secret_);
  }

  const CommandTable& commands() const { return commands_; }
  EventBus& events() { return events_; }
  bool stopping() const { return stopping_; }
  void forget(const Connection* connection);
  void busy_changed(int delta) { busy_ += delta; }

 private:
  void accept();
  bool evict_one();

  // The loop first: its handlers and sockets go last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_};
  asio::steady_timer accept_retry_{io_};
  std::list<std::shared_ptr<Connection>> connections_;
  const CommandTable& commands_;
  EventBus& events_;
  const std::string secret_;
  std::string own_host_;
  std::string own_origin_;
  bool stopping_ = false;  // on the loop's thread
  std::atomic<int> busy_{0};
  std::thread thread_;
};

class PageBridge::Server::Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { Idle, Head, Body, Busy, Stream, Lingering, Closed };

  Connection(Server& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  State state() const { return state_; }
  Clock::time_point waiting_since() const { return waiting_since_; }
  // Waiting for a request, or done and lingering; never one with the secret's work under way.
  bool evictable() const {
    return state_ == State::Idle || state_ == State::Head || state_ == State::Lingering;
  }

  // Waits for the next request (the first, or the next on a kept-alive connection).
  void begin_request() {
    state_ = State::Idle;
    waiting_since_ = Clock::now();
    scanned_ = 0;
    arm(base::scaled(kIdleDeadline));
    if (!buffer_.empty()) {
      state_ = State::Head;
      arm(base::scaled(kHeadDeadline));
      take_head();
      return;
    }
    read_more();
  }

  void close() {
    if (state_ == State::Closed) {
      return;
    }
    if (state_ == State::Busy) {
      server_.busy_changed(-1);
    }
    state_ = State::Closed;
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    if (subscription_) {
      subscription_->on_event(nullptr);
      server_.events().unsubscribe(subscription_);
      subscription_.reset();
    }
    server_.forget(this);
  }

  // Ends a connection that has nothing in flight; one with a command in flight ends after its
  // reply.
  void close_when_done() {
    if (state_ == State::Busy) {
      keep_alive_ = false;
      return;
    }
    close();
  }

 private:
  void arm(std::chrono::nanoseconds after) {
    const std::uint64_t armed = ++timer_generation_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), armed](boost::system::error_code error) {
      if (!error && armed == self->timer_generation_) {
        self->on_deadline();
      }
    });
  }

  void disarm() {
    ++timer_generation_;
    timer_.cancel();
  }

  void on_deadline() {
    switch (state_) {
      case State::Idle:
      case State::Head:
      case State::Body:
      case State::Lingering:
        close();
        return;
      case State::Stream:
        send_frame(": keep-alive\n\n");
        return;
      case State::Busy:
      case State::Closed:
        return;
    }
  }

  void read_more() {
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
          self->on_read(error, got);
        });
  }

  void on_read(boost::system::error_code error, std::size_t got) {
    if (state_ == State::Closed) {
      return;
    }
    if (error) {
      close();
      return;
    }
    const std::string_view data(chunk_.data(), got);
    switch (state_) {
      case State::Idle:
        state_ = State::Head;
        arm(base::scaled(kHeadDeadline));
        [[fallthrough]];
      case State::Head:
        buffer_.append(data);
        take_head();
        return;
      case State::Stream:
        read_more();  // a page does not talk on its stream; reading only tells when it goes
        return;
      case State::Lingering:
        lingered_ += got;
        if (lingered_ >= kLingerBytes) {
          close();
          return;
        }
        read_more();
        return;
      case State::Body:  // read by take_body
      case State::Busy:
      case State::Closed:
        return;
    }
  }

  void take_head() {
    // Blank lines before a request line are left over from an earlier body; they are skipped.
    while (scanned_ == 0 && buffer_.starts_with("\r\n")) {
      buffer_.erase(0, 2);
    }
    const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    const std::size_t end = buffer_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxHeadBytes) {
        refuse(431);
        return;
      }
      read_more();
      return;
    }
    if (end > kMaxHeadBytes) {
      refuse(431);
      return;
    }
    auto request = parse_head(std::string_view(buffer_).substr(0, end));
    buffer_.erase(0, end + 4);
    if (!request) {
      refuse(400);
      return;
    }
    request_ = std::move(*request);
    keep_alive_ = request_.keep_alive;
    route();
  }

  // Decided on the request line and headers alone: nothing of a body is read before.
  void route() {
    const bool page = request_.method == "GET" && page_asset(request_.path).has_value();
    if (page) {
      if (!server_.own_host(request_.header("host"))) {
        refuse(403);
        return;
      }
      if (request_.chunked || request_.content_length > 0) {
        refuse(400);  // the page's files are fetched without a body
        return;
      }
      serve_page();
      return;
    }
    if (!server_.allowed(request_)) {
      refuse(403);
      return;
    }
    if (request_.chunked) {
      refuse(411);
      return;
    }
    if (request_.content_length > kMaxBodyBytes) {
      refuse(413);
      return;
    }
    state_ = State::Body;
    arm(base::scaled(kBodyDeadline));
    if (request_.expects_continue && request_.content_length > buffer_.size()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                          if (error) {
                            self->close();
                          } else if (self->state_ == State::Body) {
                            self->take_body();
                          }
                        });
      return;
    }
    take_body();
  }

  // The body goes straight into a string of its declared length, in as few reads as arrive.
  void take_body() {
    const std::size_t length = request_.content_length;
    const std::size_t have = std::min(buffer_.size(), length);
    std::string body = buffer_.substr(0, have);
    buffer_.erase(0, have);
    if (have == length) {
      handle(std::move(body));
      return;
    }
    body.resize(length);
    body_ = std::move(body);
    asio::async_read(socket_, asio::buffer(body_.data() + have, length - have),
                     [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                       if (self->state_ != State::Body) {
                         return;
                       }
                       if (error) {
                         self->close();
                         return;
                       }
                       self->handle(std::exchange(self->body_, {}));
                     });
  }

  void become_busy() {
    disarm();
    state_ = State::Busy;
    server_.busy_changed(1);
  }

  void handle(std::string body) {
    become_busy();
    if (request_.method == "POST" && request_.path.starts_with(kInvokePrefix)) {
      const std::string name = request_.path.substr(kInvokePrefix.size());
      // The reply comes back on the loop; a connection gone meanwhile drops it.
      std::weak_ptr<Server> server = server_.weak_from_this();
      std::weak_ptr<Connection> connection = weak_from_this();
      server_.commands().dispatch_async(name, std::move(body), [server, connection](Reply reply) {
        const auto alive = server.lock();
        if (!alive) {
          return;
        }
        asio::post(alive->io(), [connection, reply = std::move(reply)]() mutable {
          if (const auto self = connection.lock(); self && self->state_ == State::Busy) {
            self->send(command_answer(reply.kind == Reply::Kind::Ok, std::move(reply.body)));
          }
        });
      });
      return;
    }
    if (request_.method == "POST" && request_.path == kBatchPath) {
      handle_batch(body);
      return;
    }
    if (request_.method == "GET" && request_.path == "/events") {
      open_stream();
      return;
    }
    Response missing;
    missing.status = 404;
    send(std::move(missing));
  }

  // Each reply goes back as soon as it is there, as one line of JSON ({"index", "outcome",
  // "body"}) in a chunked body that ends after the last: one request carries a page's many reads
  // (a browser opens few connections to one host), and no reply waits for a slower one.
  void handle_batch(std::string_view body) {
    auto calls = batch_calls(body);
    if (!calls) {
      server_.busy_changed(-1);
      state_ = State::Idle;
      refuse(400);
      return;
    }
    batch_left_ = calls->size();
    batch_keep_ = keep_alive_ && !server_.stopping();
    batch_pending_ =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\n";
    batch_pending_ += batch_keep_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    std::weak_ptr<Server> server = server_.weak_from_this();
    std::weak_ptr<Connection> connection = weak_from_this();
    for (std::size_t index = 0; index < calls->size(); ++index) {
      Call& call = (*calls)[index];
      server_.commands().dispatch_async(
          call.name, std::move(call.arguments), [server, connection, index](Reply reply) {
            const auto alive = server.lock();
            if (!alive) {
              return;
            }
            asio::post(alive->io(), [connection, index, reply = std::move(reply)]() mutable {
              if (const auto self = connection.lock(); self && self->state_ == State::Busy) {
                self->batch_reply(index, reply);
              }
            });
          });
    }
    write_batch();
  }

  void batch_reply(std::size_t index, const Reply& reply) {
    const bool ok = reply.kind == Reply::Kind::Ok;
    batch_pending_ += chunk("{\"index\":" + std::to_string(index) + ",\"outcome\":\"" +
                            (ok ? "ok" : "rejected") + "\",\"body\":" + reply.body + "}\n");
    if (--batch_left_ == 0) {
      batch_pending_ += "0\r\n\r\n";
    }
    write_batch();
  }

  void write_batch() {
    if (batch_writing_ || batch_pending_.empty()) {
      return;
    }
    batch_writing_ = true;
    batch_sending_ = std::exchange(batch_pending_, {});
    asio::async_write(socket_, asio::buffer(batch_sending_),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        self->batch_writing_ = false;
                        if (self->state_ != State::Busy) {
                          return;
                        }
                        if (error) {
                          self->close();
                          return;
                        }
                        if (self->batch_left_ > 0 || !self->batch_pending_.empty()) {
                          self->write_batch();
                          return;
                        }
                        self->state_ = State::Idle;
                        self->server_.busy_changed(-1);
                        self->batch_sending_.clear();
                        if (!self->batch_keep_ || !self->keep_alive_ || self->server_.stopping()) {
                          self->close();
                          return;
                        }
                        self->begin_request();
                      });
  }

  void serve_page() {
    become_busy();
    const auto asset = page_asset(request_.path);
    Response response;
    response.headers = {
        {"Content-Type", std::string(asset->content_type)},
        {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", std::string(asset->path == kIconPath ? kIconCaching : "no-cache")}};
    const bool gzip = accepts_gzip(request_.header("accept-encoding"));
    if (asset->path == kPageFile) {
      // Different with each language, so compressed here, where the browser takes it.
      response.headers.emplace_back("Vary", "Accept-Encoding");
      response.body = page_in_language(asset->body, i18n::active().language);
      if (auto packed = gzip ? gzipped(response.body) : std::nullopt) {
        response.headers.emplace_back("Content-Encoding", "gzip");
        response.body = std::move(*packed);
      }
      send(std::move(response));
      return;
    }
    // Served from the embedded bytes: gzipped at build time where the browser takes it.
    response.page_body = asset->body;
    if (!asset->gzip_body.empty()) {
      response.headers.emplace_back("Vary", "Accept-Encoding");
      if (gzip) {
        response.headers.emplace_back("Content-Encoding", "gzip");
        response.page_body = asset->gzip_body;
      }
    }
    send(std::move(response));
  }

  void send(Response response) {
    response_ = std::move(response);
    const std::string_view body = response_.page_body.value_or(response_.body);
    head_ = "HTTP/1.1 " + std::to_string(response_.status) + " " +
            std::string(reason(response_.status)) + "\r\n";
    for (const auto& [name, value] : response_.headers) {
      head_ += std::string(name) + ": " + value + "\r\n";
    }
    const bool keep = keep_alive_ && !server_.stopping();
    head_ += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head_ += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_), asio::buffer(body)};
    asio::async_write(
        socket_, buffers,
        [self = shared_from_this(), keep](boost::system::error_code error, std::size_t) {
          if (self->state_ == State::Closed) {
            return;
          }
          self->state_ = State::Idle;
          self->server_.busy_changed(-1);
          self->response_ = {};
          if (error || !keep || self->server_.stopping()) {
            self->close();
            return;
          }
          self->begin_request();
        });
  }

  // A refusal ends the connection: its answer, then whatever the client still sends is dropped
  // unread for a short while.
  void refuse(int status) {
    become_busy();
    buffer_.clear();
    buffer_.shrink_to_fit();
    head_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        if (self->state_ == State::Closed) {
                          return;
                        }
                        self->server_.busy_changed(-1);
                        if (error) {
                          self->state_ = State::Idle;
                          self->close();
                          return;
                        }
                        boost::system::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->state_ = State::Lingering;
                        self->arm(base::scaled(kLingerLimit));
                        self->read_more();
                      });
  }

  void open_stream() {
    server_.busy_changed(-1);
    state_ = State::Stream;
    subscription_ = server_.events().subscribe();
    std::weak_ptr<Server> server = server_.weak_from_this();
    std::weak_ptr<Connection> connection = weak_from_this();
    subscription_->on_event([server, connection] {
      if (const auto alive = server.lock()) {
        asio::post(alive->io(), [connection] {
          if (const auto self = connection.lock()) {
            self->pump();
          }
        });
      }
    });
    std::string head =
        "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Tells the page the stream is open before any event comes.
    head += chunk(": ready\n\n");
    write_stream(std::move(head));
    read_more();
  }

  void send_frame(std::string_view frame) {
    if (writing_) {
      return;  // the write in flight re-arms the keep-alive when it is done
    }
    write_stream(chunk(frame));
  }

  // Sends the queued events, one write at a time; a page that does not read keeps only the
  // newest events in its subscription.
  void pump() {
    if (state_ != State::Stream || writing_ || !subscription_) {
      return;
    }
    if (auto event = subscription_->try_next()) {
      write_stream(chunk("data: " + *event + "\n\n"));
    }
  }

  void write_stream(std::string bytes) {
    writing_ = true;
    stream_out_ = std::move(bytes);
    asio::async_write(socket_, asio::buffer(stream_out_),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        self->writing_ = false;
                        if (self->state_ != State::Stream) {
                          return;
                        }
                        if (error || self->server_.stopping()) {
                          self->close();
                          return;
                        }
                        self->arm(base::scaled(kKeepAlive));
                        self->pump();
                      });
  }

  Server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  State state_ = State::Idle;
  Clock::time_point waiting_since_ = Clock::now();
  std::array<char, kReadChunk> chunk_{};
  std::string buffer_;  // received, not yet taken
  std::string body_;    // the body being read
  std::size_t scanned_ = 0;
  std::size_t lingered_ = 0;
  Request request_;
  bool keep_alive_ = true;
  Response response_;
  std::string head_;
  std::shared_ptr<EventBus::Subscription> subscription_;
  bool writing_ = false;
  std::string stream_out_;
  std::size_t batch_left_ = 0;  // replies of the batch still to come
  bool batch_keep_ = true;
  bool batch_writing_ = false;
  std::string batch_pending_;  // written next
  std::string batch_sending_;  // being written
};

void PageBridge::Server::accept() {
  acceptor_.async_accept(
      [self = shared_from_this()](boost::system::error_code error, tcp::socket socket) {
        if (self->stopping_ || error == asio::error::operation_aborted) {
          return;
        }
        if (error) {
          // Out of descriptors, most likely: make room and try again shortly.
          self->evict_one();
          self->accept_retry_.expires_after(kAcceptRetry);
          self->accept_retry_.async_wait([self](boost::system::error_code waited) {
            if (!waited && !self->stopping_) {
              self->accept();
            }
          });
          return;
        }
        if (self->connections_.size() >= kMaxConnections && !self->evict_one()) {
          boost::system::error_code ignored;
          socket.close(ignored);
        } else {
          close_on_exec(socket.native_handle());
          boost::system::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto connection = std::make_shared<Connection>(*self, std::move(socket));
          self->connections_.push_back(connection);
          connection->begin_request();
        }
        self->accept();
      });
}

bool PageBridge::Server::evict_one() {
  std::shared_ptr<Connection> oldest;
  for (const auto& connection : connections_) {
    if (connection->evictable() &&
        (!oldest || connection->waiting_since() < oldest->waiting_since())) {
      oldest = connection;
    }
  }
  if (!oldest) {
    return false;
  }
  oldest->close();
  return true;
}

void PageBridge::Server::forget(const Connection* connection) {
  std::erase_if(connections_, [connection](const auto& held) { return held.get() == connection; });
}

void PageBridge::Server::stop() {
  if (!thread_.joinable()) {
    return;
  }
  asio::post(io_, [self = shared_from_this()] {
    self->stopping_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->accept_retry_.cancel();
    const auto open = self->connections_;
    for (const auto& connection : open) {
      connection->close_when_done();
    }
  });
  const auto give_up = Clock::now() + base::scaled(kStopGrace);
  while (busy_.load() > 0 && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever is still open goes now; the loop ends with it.
  asio::post(io_, [self = shared_from_this()] {
    const auto open = self->connections_;
    for (const auto& connection : open) {
      connection->close();
    }
    self->work_.reset();
    self->io_.stop();
  });
  thread_.join();
}

PageBridge::PageBridge(const CommandTable& commands, EventBus& events)
    : commands_(commands), events_(events), secret_(base::random_hex(kSecretBytes)) {}

PageBridge::~PageBridge() {
  stop();
}

std::string PageBridge::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string PageBridge::page_address() const {
  return origin() + "/#" + secret_;
}

bool PageBridge::start() {
  auto server = std::make_shared<Server>(commands_, events_, secret_);
  if (!server->listen(port_)) {
    return false;
  }
  server_ = std::move(server);
  return true;
}

void PageBridge::stop() {
  if (server_) {
    server_->stop();
  }
}

}  // namespace quorvine::shell
