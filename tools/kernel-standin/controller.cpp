/*
 * Serves the kernel's control interface over HTTP on a loopback address. The listener hands each
 * connection to a thread, and handlers that match any path pass the request to one shared Router,
 * which checks the bearer secret, decodes the target, applies a configured fault and then picks
 * the endpoint. Endpoints work through the backend: its engine for proxies, groups, rules and
 * providers, its tracker for connections and traffic. Streaming answers outlive their handler and
 * watch a shared stop flag, which stop() raises before it waits for the threads to end.
 */
#include "controller.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "delay_test.hpp"
#include "log.hpp"
#include "memory_usage.hpp"
#include "net.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr int kOk = 200;
constexpr int kNoContent = 204;
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;
constexpr int kInternalError = 500;
constexpr int kServiceUnavailable = 503;
constexpr int kGatewayTimeout = 504;
constexpr std::size_t kKeepAliveRequests = 100;
// How long one read on a connection may wait: a slow or idle client holds only its own thread,
// and only this long per read.
constexpr std::chrono::seconds kReadDeadline{5};
constexpr std::chrono::seconds kKeepAliveIdle{5};
constexpr auto kStreamInterval = std::chrono::seconds(1);
// The longest a quiet log stream waits before it looks again at the stop flag and at whether its
// client is still there.
constexpr auto kLogPoll = std::chrono::milliseconds(250);
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kBodyInvalid = "Body invalid";

using Json = nlohmann::json;
using Query = std::map<std::string, std::string>;

// Invalid UTF-8, which a proxy name or log message may hold, is replaced instead of making the
// dump throw. The newline also separates the lines of streamed answers.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void reply(httplib::Response& response, int status, const Json& json) {
  response.status = status;
  response.set_content(dump(json), std::string(kJsonType));
}

void reply_message(httplib::Response& response, int status, std::string_view message) {
  reply(response, status, Json{{"message", message}});
}

void no_content(httplib::Response& response) {
  response.status = kNoContent;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length test comes first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Target {
  std::vector<std::string> segments;  // decoded; "/a%2Fb/c" -> {"a/b", "c"}
  std::string decoded_path;
  Query query;
  bool valid = true;
};

// Splits the path before decoding, so an encoded slash stays inside its segment. Empty segments
// are dropped: "/proxies//A%20B/?url=x&url=y" gives the segments "proxies" and "A B", the decoded
// path "/proxies/A B" and the query url=x. A bad escape in the path makes the target invalid,
// while one in the query loses only that pair.
Target parse_target(const std::string& raw) {
  Target target;
  const auto question = raw.find('?');
  const std::string_view path = std::string_view(raw).substr(0, question);
  for (std::string_view segment : split(path, '/')) {
    if (segment.empty()) {
      continue;
    }
    const auto decoded = percent_decode(segment, false);
    if (!decoded) {
      target.valid = false;
      return target;
    }
    target.segments.push_back(*decoded);
    target.decoded_path += "/" + *decoded;
  }
  if (target.decoded_path.empty()) {
    target.decoded_path = "/";
  }
  if (question != std::string::npos) {
    for (std::string_view pair : split(std::string_view(raw).substr(question + 1), '&')) {
      if (pair.empty()) {
        continue;
      }
      const auto equals = pair.find('=');
      const auto key = percent_decode(pair.substr(0, equals), true);
      // A key without '=' counts as present with an empty value.
      const auto value = equals == std::string_view::npos
                             ? std::optional<std::string>("")
                             : percent_decode(pair.substr(equals + 1), true);
      if (key && value) {
        // try_emplace keeps the first value of a repeated key.
        target.query.try_emplace(*key, *value);
      }
    }
  }
  return target;
}

std::optional<std::string> query_value(const Query& query, const std::string& key) {
  const auto it = query.find(key);
  if (it == query.end()) {
    return std::nullopt;
  }
  return it->second;
}

// The delay endpoints' query: timeout must fit the kernel's integer type, expected must parse.
std::optional<DelayTestRequest> delay_request(const Query& query, std::int64_t max_timeout,
                                              const std::string& user_agent) {
  const auto timeout = parse_integer(query_value(query, "timeout").value_or(""));
  // The range check is done in 64 bits, and the lower bound follows two's complement: a maximum of
  // 32767 admits -32768 to 32767. A timeout of 40000 is thus refused for a single proxy but
  // accepted for a group, whose limit is the 32-bit one.
  if (!timeout || *timeout > max_timeout || *timeout < -max_timeout - 1) {
    return std::nullopt;
  }
  const auto expected = parse_expected_status(query_value(query, "expected").value_or(""));
  if (!expected) {
    return std::nullopt;
  }
  DelayTestRequest request;
  request.url = query_value(query, "url").value_or("");
  request.timeout = std::chrono::milliseconds(*timeout);
  request.expected = *expected;
  request.user_agent = user_agent;
  return request;
}

void reply_delay(httplib::Response& response, const DelayOutcome& outcome) {
  switch (outcome.kind) {
    case DelayOutcome::Kind::Ok:
      reply(response, kOk, Json{{"delay", outcome.delay}});
      return;
    case DelayOutcome::Kind::Timeout:
      reply_message(response, kGatewayTimeout, "Timeout");
      return;
    case DelayOutcome::Kind::Failed:
      reply_message(response, kServiceUnavailable, "An error occurred in the delay test");
      return;
    case DelayOutcome::Kind::BadBody:
      response.status = kOk;
      // Sent with status 200 and a JSON content type although the text is not JSON, so a client
      // gets past both checks and fails only when it parses the body.
      response.set_content("delay: soon", "application/json");
      return;
  }
}

// Gives -1 for a descriptor that is not a socket, is not connected when the peer is asked for, or
// belongs to another address family. connection_socket() can therefore try it on whatever the
// process has open.
int socket_port(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) {
    return -1;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return -1;
}

// The accepted socket that carries `request` (the HTTP library does not hand it out), or -1.
int connection_socket(const httplib::Request& request) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) {
    return -1;
  }
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // Also skips "." and "..", which atoi turns into 0, and the descriptor that this scan itself
    // opened.
    if (fd <= 2 || fd == ::dirfd(fds)) {
      continue;
    }
    // Connections to the controller share its local port, so the client's port is what tells them
    // apart.
    if (socket_port(fd, false) == request.local_port &&
        socket_port(fd, true) == request.remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Waits up to `limit` for the client to close its end (or the socket to fail); true once it has.
bool client_left_within(int fd, std::chrono::milliseconds limit) {
  // A limit of zero makes this a probe that does not wait. A client that shuts down only its
  // sending side also counts as gone, because POLLRDHUP reports that.
  pollfd watched{fd, POLLIN | POLLRDHUP, 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(limit.count()));
  if (ready <= 0) {
    // A timeout or an interrupting signal says nothing about the client, so it is taken to be
    // there still; any other poll failure counts as gone.
    if (ready < 0 && errno != EINTR) {
      return true;
    }
    return false;
  }
  if ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    return true;
  }
  char byte = 0;
  // Peeking leaves the byte in the socket, where the library will read it as the start of the next
  // request.
  const ssize_t read = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (read > 0) {
    // The client sent more: it is still there; give the poll a rest instead of spinning.
    std::this_thread::sleep_for(limit);
    return false;
  }
  return read == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string clock_time(base::Timestamp time) {
  const std::string text = base::format_rfc3339(time, base::SubsecondPrecision::Seconds);
  constexpr std::size_t kClockLength = 8;  // "15:04:05"
  // Takes the eight characters after the 'T', which drops the date and the zone.
  return text.substr(text.find('T') + 1, kClockLength);
}

// Serves every connection on a thread of its own, as many as there are clients (the kernel has
// no cap either): open streams and half-sent requests never keep others waiting.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      const std::lock_guard lock(mutex_);
      // Counted before the thread exists, so shutdown() cannot see zero while a connection is
      // about to start.
      ++running_;
    }
    try {
      // The lambda copies the task, so the catch branch still has one to run if no thread can be
      // created. The thread is detached, which leaves running_ as the only means of waiting for
      // it.
      std::thread([this, task]() {
        task();
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve it here rather than drop the connection.
      task();
      finished();
    }
  }

  // Waits for every connection's thread; the server has stopped accepting by then.
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void finished() {
    const std::lock_guard lock(mutex_);
    if (--running_ == 0) {
      // Notifying with the mutex held keeps the waiter in shutdown() from returning, and the queue
      // from being destroyed, while notify_all is still at work.
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// Reads a request body whatever its content type: the kernel decodes every body as JSON, so a
// form-encoded one is neither capped nor parsed as a form. Empty for a multipart body, which no
// JSON can be.
std::string read_body(const httplib::Request& request, const httplib::ContentReader& reader) {
  std::string body;
  if (request.is_multipart_form_data()) {
    return body;
  }
  // The declared length sizes the buffer once (bounded, as the peer may lie).
  constexpr std::uint64_t kReserveLimit = 64ULL * 1024 * 1024;
  const std::uint64_t declared =
      std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
  // Only the first allocation is bounded: a declared 10 bytes reserves 10, a declared terabyte
  // reserves 64 MiB, and a missing header reserves nothing. The body itself may still grow past
  // the limit as data arrives.
  body.reserve(static_cast<std::size_t>(std::min(declared, kReserveLimit)));
  reader([&body](const char* data, std::size_t length) {
    body.append(data, length);
    return true;
  });
  return body;
}

}  // namespace

// Routes one request after authentication and fault handling.
class Controller::Router {
 public:
  // One Router serves all connection threads at once, so whatever it changes must be atomic, under
  // nodes_mutex_ or local to the thread. The backend and the faults are held by reference and must
  // outlive it.
  Router(ControllerBackend& backend, const Faults& faults, std::string secret,
         std::shared_ptr<StopFlag> stopping)
      : backend_(backend),
        faults_(faults),
        secret_(std::move(secret)),
        stopping_(std::move(stopping)) {}

  void handle(const std::string& method, const httplib::Request& request,
              httplib::Response& response, const std::string& body) {
    // Lets proxies() find the client's socket without passing the request through route(). The
    // pointer is good only while this call runs.
    current_request_ = &request;
    response.set_header("Access-Control-Allow-Origin", "*");
    // Answered before the secret is checked, because a browser sends its preflight request without
    // the Authorization header.
    if (method == "OPTIONS") {
      response.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
      response.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
      response.set_header("Access-Control-Max-Age", "300");
      response.set_header("Access-Control-Allow-Private-Network", "true");
      no_content(response);
      return;
    }
    // Comes before the target is parsed, so a caller without the secret gets 401 even for a
    // malformed path.
    if (!authorized(request)) {
      reply_message(response, kUnauthorized, "Unauthorized");
      return;
    }
    const Target target = parse_target(request.target);
    if (!target.valid) {
      reply_message(response, kBadRequest, kBodyInvalid);
      return;
    }
    log_request(method, target);
    if (const HttpFault* fault = faults_.http_fault_for(method, target.decoded_path)) {
      // The delay is spent waiting on the stop flag, so stop() cuts it short and the request is
      // not routed. A fault with a status replaces the real answer; one without a status only
      // makes it late.
      if (stopping_->wait_for(fault->delay)) {
        return;
      }
      if (fault->status) {
        reply_message(response, *fault->status, "stand-in fault");
        return;
      }
    }
    route(method, target, body, response);
  }

 private:
  // One line per request, written whole with O_APPEND so concurrent requests never interleave.
  void log_request(const std::string& method, const Target& target) const {
    if (!faults_.request_log) {
      return;
    }
    // Holds the method and decoded path but not the query. Preflight requests, unauthorized ones
    // and those with an invalid path return earlier and leave no line, while a request that meets
    // a fault is logged.
    const std::string line = method + " " + target.decoded_path + "\n";
    const int fd =
        ::open(faults_.request_log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }

  // An empty secret turns the check off. Otherwise the header must be "Bearer", matched with its
  // case, then one space and the secret; all that follows the first space is compared, so a second
  // space makes it fail.
  bool authorized(const httplib::Request& request) const {
    if (secret_.empty()) {
      return true;
    }
    const std::string header = request.get_header_value("Authorization");
    const auto space = header.find(' ');
    if (space == std::string::npos || header.substr(0, space) != "Bearer") {
      return false;
    }
    return constant_time_equal(std::string_view(header).substr(space + 1), secret_);
  }

  // "*" stands for exactly one segment of any text: {"providers", "rules", "*"} matches
  // "/providers/rules/x" but not "/providers/rules".
  static bool is(const Target& target, std::initializer_list<std::string_view> shape) {
    if (target.segments.size() != shape.size()) {
      return false;
    }
    std::size_t i = 0;
    for (std::string_view expected : shape) {
      if (expected != "*" && target.segments[i] != expected) {
        return false;
      }
      ++i;
    }
    return true;
  }

  // The first matching branch wins. Branches that test the method let other methods fall through
  // to the 404 at the end, whereas configs, proxies and connections are entered with any method
  // and answer 405 themselves. The size limits keep longer paths out of handlers that know only so
  // many segments.
  void route(const std::string& method, const Target& target, const std::string& body,
             httplib::Response& response) {
    const auto& s = target.segments;
    const bool get = method == "GET";
    if (get && s.empty()) {
      reply(response, kOk, Json{{"hello", "mihomo"}});
    } else if (get && is(target, {"version"})) {
      reply(response, kOk, Json{{"meta", true}, {"version", backend_.version()}});
    } else if (is(target, {"configs"})) {
      configs(method, target, body, response);
    } else if (method == "POST" && is(target, {"configs", "geo"})) {
      // Acknowledged without calling the backend, as are the rule provider update and the cache
      // flushes below.
      no_content(response);
    } else if (!s.empty() && s[0] == "proxies" && s.size() <= 3) {
      proxies(method, target, body, response);
    } else if (get && !s.empty() && s[0] == "group" && s.size() <= 3) {
      groups(target, response);
    } else if (get && is(target, {"rules"})) {
      reply(response, kOk, backend_.engine()->rules_json());
    } else if (!s.empty() && s[0] == "connections" && s.size() <= 2) {
      connections(method, target, response);
    } else if (get && is(target, {"traffic"})) {
      traffic(response);
    } else if (get && is(target, {"memory"})) {
      memory(response);
    } else if (get && is(target, {"logs"})) {
      logs(target, response);
    } else if (s.size() >= 2 && s[0] == "providers" && s[1] == "proxies") {
      proxy_providers(method, target, response);
    } else if (get && is(target, {"providers", "rules"})) {
      reply(response, kOk, backend_.engine()->rule_providers_json());
    } else if (method == "PUT" && is(target, {"providers", "rules", "*"})) {
      no_content(response);
    } else if (method == "POST" && (is(target, {"cache", "fakeip", "flush"}) ||
                                    is(target, {"cache", "dns", "flush"}))) {
      no_content(response);
    } else if (get && is(target, {"standin", "config"})) {
      reply(response, kOk, backend_.applied_config());
    } else if (get && is(target, {"standin", "delay-requests"})) {
      // The values are read one after another, so a request that starts or ends meanwhile may show
      // in some and not in others.
      reply(response, kOk,
            Json{{"inFlight", delay_in_flight_.load()},
                 {"peak", delay_peak_.load()},
                 {"total", delay_total_.load()},
                 {"peakNodes", node_peak()}});
    } else if (get && is(target, {"dns", "query"})) {
      reply_message(response, kInternalError, "DNS section is disabled");
    } else {
      response.status = kNotFound;
      response.set_content("404 page not found\n", "text/plain; charset=utf-8");
    }
  }

  void configs(const std::string& method, const Target& target, const std::string& raw_body,
               httplib::Response& response) {
    if (method == "GET") {
      reply(response, kOk, backend_.configs_json());
      return;
    }
    // With exceptions off, a syntax error gives a discarded value instead of a throw. The body is
    // checked before the method, so a POST with a bad body gets 400 and one with a valid object
    // gets 405.
    const Json body = Json::parse(raw_body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      reply_message(response, kBadRequest, kBodyInvalid);
      return;
    }
    if (method == "PATCH") {
      if (!backend_.patch_configs(body)) {
        reply_message(response, kBadRequest, kBodyInvalid);
        return;
      }
      no_content(response);
      return;
    }
    if (method != "PUT") {
      reply_message(response, kMethodNotAllowed, "Method Not Allowed");
      return;
    }
    // Separates "not given" from "wrong type": a missing or null key gives an empty string, and a
    // value that is not a string gives nullopt, which becomes 400.
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!body.contains(key) || body[key].is_null()) {
        return std::string();
      }
      if (!body[key].is_string()) {
        return std::nullopt;
      }
      return body[key].get<std::string>();
    };
    const auto path = text("path");
    const auto payload = text("payload");
    if (!path || !payload) {
      reply_message(response, kBadRequest, kBodyInvalid);
      return;
    }
    const bool force = query_value(target.query, "force").value_or("") == "true";
    // The backend returns the error text on failure and nothing on success. The text goes to the
    // client as it is.
    if (auto error = backend_.reload(*path, *payload, force)) {
      reply_message(response, kBadRequest, *error);
      return;
    }
    no_content(response);
  }

  void proxies(const std::string& method, const Target& target, const std::string& text,
               httplib::Response& response) {
    // Holding the shared pointer keeps this engine alive for the whole request. The registry
    // reference and the outbound and group pointers below belong to it and would dangle if a
    // reload dropped the last reference.
    const std::shared_ptr<Engine> engine = backend_.engine();
    const OutboundRegistry& registry = engine->outbounds();
    if (target.segments.size() == 1) {
      if (method == "GET") {
        reply(response, kOk, engine->proxies_json());
      } else {
        reply_message(response, kMethodNotAllowed, "Method Not Allowed");
      }
      return;
    }
    const Outbound* outbound = registry.find(target.segments[1]);
    if (outbound == nullptr) {
      reply_message(response, kNotFound, "Resource not found");
      return;
    }
    if (target.segments.size() == 3) {
      if (method != "GET" || target.segments[2] != "delay") {
        reply_message(response, kNotFound, "Resource not found");
        return;
      }
      auto delay = delay_request(target.query, std::numeric_limits<std::int16_t>::max(),
                                 engine->config().general.global_ua);
      if (!delay) {
        reply_message(response, kBadRequest, kBodyInvalid);
        return;
      }
      const int fd = current_request_ != nullptr ? connection_socket(*current_request_) : -1;
      // Created after the parameters are checked, so refused requests are not counted, and
      // destroyed when the test is over and its answer is set.
      const InFlight counted(*this, target.segments[1], fd);
      if (fd >= 0) {
        // Lets the delay test wait in slices and notice when the client hangs up. If the socket
        // was not found, the callback stays unset.
        delay->client_gone_within = [fd](std::chrono::milliseconds limit) {
          return client_left_within(fd, limit);
        };
      }
      reply_delay(response, test_delay(registry, *outbound, *delay, engine->stop_flag()));
      return;
    }
    // Null for a plain node, which is why PUT and DELETE test it before use while GET works from
    // the outbound alone.
    Group* group = registry.find_group(outbound->name());
    if (method == "GET") {
      reply(response, kOk, outbound->to_json(registry));
    } else if (method == "PUT") {
      const Json body = Json::parse(text, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("name") ||
          !body["name"].is_string()) {
        reply_message(response, kBadRequest, kBodyInvalid);
        return;
      }
      // The body has been checked by now, so a malformed body sent to a plain node is reported as
      // "Body invalid" and not as "Must be a Selector".
      if (group == nullptr || !group->selectable()) {
        reply_message(response, kBadRequest, "Must be a Selector");
        return;
      }
      if (!group->select(body["name"].get<std::string>())) {
        reply_message(response, kBadRequest, "Selector update error: proxy not exist");
        return;
      }
      no_content(response);
    } else if (method == "DELETE") {
      // Only URLTest and Fallback groups accept clearing of the fixed choice; a selector or a
      // plain node gets 400.
      if (group == nullptr ||
          (group->kind() != OutboundKind::UrlTest && group->kind() != OutboundKind::Fallback)) {
        reply_message(response, kBadRequest, kBodyInvalid);
        return;
      }
      group->clear_fixed();
      no_content(response);
    } else {
      reply_message(response, kMethodNotAllowed, "Method Not Allowed");
    }
  }

  void groups(const Target& target, httplib::Response& response) {
    const std::shared_ptr<Engine> engine = backend_.engine();
    const OutboundRegistry& registry = engine->outbounds();
    if (target.segments.size() == 1) {
      Json list = Json::array();
      for (const Outbound* outbound : registry.ordered()) {
        if (outbound->is_group()) {
          list.push_back(outbound->to_json(registry));
        }
      }
      // An empty list is sent as null, not as [], so a client must accept both forms.
      reply(response, kOk, Json{{"proxies", list.empty() ? Json(nullptr) : list}});
      return;
    }
    Group* group = registry.find_group(target.segments[1]);
    if (group == nullptr) {
      reply_message(response, kNotFound, "Resource not found");
      return;
    }
    if (target.segments.size() == 2) {
      reply(response, kOk, group->to_json(registry));
      return;
    }
    if (target.segments[2] != "delay") {
      reply_message(response, kNotFound, "Resource not found");
      return;
    }
    auto delay = delay_request(target.query, std::numeric_limits<std::int32_t>::max(),
                               engine->config().general.global_ua);
    if (!delay) {
      reply_message(response, kBadRequest, kBodyInvalid);
      return;
    }
    // Testing such a group also drops its fixed choice. The url from the query is ignored, while
    // timeout and expected status still come from it.
    if (group->kind() == OutboundKind::UrlTest) {
      group->clear_fixed();
      delay->url = group->test_url();  // URLTest groups test their own URL
    }
    Json results = Json::object();
    for (const auto& [name, outcome] :
         test_group_members(registry, *group, *delay, engine->stop_flag())) {
      // Members that failed are left out instead of being reported: with A at 120 ms and B timing
      // out, the answer is {"A": 120}. Only when no member succeeded does the whole request become
      // a 504.
      if (outcome.kind == DelayOutcome::Kind::Ok) {
        results[name] = outcome.delay;
      }
    }
    if (results.empty()) {
      reply_message(response, kGatewayTimeout, "get delay: all proxies timeout");
      return;
    }
    reply(response, kOk, results);
  }

  void connections(const std::string& method, const Target& target, httplib::Response& response) {
    ConnectionTracker& tracker = backend_.tracker();
    if (method == "GET" && target.segments.size() == 1) {
      reply(response, kOk, tracker.snapshot());
    } else if (method == "DELETE" && target.segments.size() == 1) {
      tracker.close_all();
      no_content(response);
    } else if (method == "DELETE") {
      // The tracker ignores an unknown id, so deleting a connection that has already ended gets
      // 204 too.
      tracker.close(target.segments[1]);
      no_content(response);
    } else {
      reply_message(response, kMethodNotAllowed, "Method Not Allowed");
    }
  }

  // Streams one JSON line per tick until the client leaves or the controller stops.
  void stream_lines(httplib::Response& response, std::function<std::optional<Json>()> next) {
    // The library calls the provider again as long as it returns true, and `next` sets the pace by
    // blocking. When `next` gives nothing, the provider only checks that the client is still
    // there, and the following call sees the stop flag. The flag is captured as a shared pointer
    // because this runs after the handler has returned.
    response.set_chunked_content_provider(
        std::string("application/json"),
        [stopping = stopping_, next = std::move(next)](std::size_t, httplib::DataSink& sink) {
          if (stopping->stopped()) {
            sink.done();
            return true;
          }
          if (const auto line = next()) {
            const std::string text = dump(*line);
            return sink.write(text.data(), text.size());
          }
          return sink.is_writable();
        });
  }

  void traffic(httplib::Response& response) {
    ConnectionTracker& tracker = backend_.tracker();
    stream_lines(response, [&tracker, stopping = stopping_]() -> std::optional<Json> {
      // Waiting comes first, so the first line appears after one interval. The rates come from the
      // tracker's latest sample and are not computed per stream, so several clients can read them
      // without disturbing each other.
      if (stopping->wait_for(kStreamInterval)) {
        return std::nullopt;
      }
      const TrafficSample sample = tracker.traffic();
      return Json{{"up", sample.up},
                  {"down", sample.down},
                  {"upTotal", sample.up_total},
                  {"downTotal", sample.down_total}};
    });
  }

  void memory(httplib::Response& response) {
    // Shared because the lambda is stored in a copyable std::function and is not mutable: copies
    // must see the same flag, and it is changed through the pointer.
    auto first = std::make_shared<bool>(true);
    stream_lines(response, [first, stopping = stopping_]() -> std::optional<Json> {
      // The first line goes out at once and reports zero memory in use; later lines follow at the
      // interval with the measured value.
      if (!*first && stopping->wait_for(kStreamInterval)) {
        return std::nullopt;
      }
      const std::uint64_t in_use = *first ? 0 : resident_memory_bytes();
      *first = false;
      return Json{{"inuse", in_use}, {"oslimit", 0}};
    });
  }

  void logs(const Target& target, httplib::Response& response) {
    const auto level = parse_level(query_value(target.query, "level").value_or("info"));
    if (!level) {
      reply_message(response, kBadRequest, kBodyInvalid);
      return;
    }
    const bool structured = query_value(target.query, "format").value_or("") == "structured";
    auto subscription = logger().subscribe(*level);
    // The subscription is shared by the provider, which reads from it, and by the closing
    // callback, which the library runs when it is finished with the response, also after the
    // client has left.
    response.set_chunked_content_provider(
        std::string("application/json"),
        [subscription, structured, stopping = stopping_](std::size_t, httplib::DataSink& sink) {
          if (stopping->stopped()) {
            sink.done();
            return true;
          }
          const auto event = subscription->next(kLogPoll);
          if (!event) {
            return sink.is_writable();
          }
          const std::string word(level_name(event->level));
          // The structured form shortens "warning" to "warn" and adds the time; the plain form
          // keeps the level's own word as "type".
          const Json line = structured ? Json{{"time", clock_time(event->time)},
                                              {"level", word == "warning" ? "warn" : word},
                                              {"message", event->message},
                                              {"fields", Json::array()}}
                                       : Json{{"type", word}, {"payload", event->message}};
          const std::string text = dump(line);
          return sink.write(text.data(), text.size());
        },
        [subscription](bool) { subscription->close(); });
  }

  void proxy_providers(const std::string& method, const Target& target,
                       httplib::Response& response) {
    const std::shared_ptr<Engine> engine = backend_.engine();
    const auto& s = target.segments;
    if (s.size() == 2 && method == "GET") {
      reply(response, kOk, engine->proxy_providers_json());
      return;
    }
    // A two-segment path with a method other than GET also arrives here, gets no provider and is
    // answered 404.
    const auto provider = s.size() >= 3 ? engine->proxy_provider_json(s[2]) : std::optional<Json>();
    if (!provider) {
      reply_message(response, kNotFound, "Resource not found");
      return;
    }
    if (s.size() == 3 && method == "GET") {
      reply(response, kOk, *provider);
    } else if (s.size() == 3 && method == "PUT") {
      // The result has three states: nothing means there is no such provider (404), a text is the
      // reason the update failed (503), and an empty text means success (204).
      const auto error = backend_.update_proxy_provider(s[2]);
      if (!error) {
        reply_message(response, kNotFound, "Resource not found");
      } else if (!error->empty()) {
        reply_message(response, kServiceUnavailable, *error);
      } else {
        no_content(response);
      }
    } else if (s.size() == 4 && s[3] == "healthcheck" && method == "GET") {
      // Tested before the branch for a proxy name, so in a four-segment path "healthcheck" means
      // the check and not a proxy called that. The answer is 204 whatever the tests found.
      health_check_provider(*engine, *provider);
      no_content(response);
    } else if ((s.size() == 4 || s.size() == 5) && method == "GET") {
      proxy_in_provider(*engine, *provider, target, response);
    } else {
      reply_message(response, kNotFound, "Resource not found");
    }
  }

  static void health_check_provider(const Engine& engine, const Json& provider) {
    DelayTestRequest request;
    request.url = provider["testUrl"].get<std::string>();
    if (request.url.empty()) {
      request.url = std::string(kDefaultTestUrl);
    }
    request.timeout = std::chrono::milliseconds(kDefaultTestTimeoutMs);
    request.user_agent = engine.config().general.global_ua;
    // Proxies are tested one after another, so the caller may wait up to the sum of their tests. A
    // name that the registry does not know is skipped.
    for (const Json& proxy : provider["proxies"]) {
      if (const Outbound* outbound = engine.outbounds().find(proxy["name"].get<std::string>())) {
        test_delay(engine.outbounds(), *outbound, request, engine.stop_flag());
      }
    }
  }

  static void proxy_in_provider(const Engine& engine, const Json& provider, const Target& target,
                                httplib::Response& response) {
    const std::string& name = target.segments[3];
    bool listed = false;
    for (const Json& proxy : provider["proxies"]) {
      listed = listed || proxy["name"] == name;
    }
    const Outbound* outbound = engine.outbounds().find(name);
    // The proxy must be listed by this provider as well as known to the registry; one that exists
    // elsewhere is not found here.
    if (!listed || outbound == nullptr) {
      reply_message(response, kNotFound, "Resource not found");
      return;
    }
    if (target.segments.size() == 4) {
      reply(response, kOk, outbound->to_json(engine.outbounds()));
      return;
    }
    if (target.segments[4] != "healthcheck") {
      reply_message(response, kNotFound, "Resource not found");
      return;
    }
    const auto delay = delay_request(target.query, std::numeric_limits<std::int16_t>::max(),
                                     engine.config().general.global_ua);
    if (!delay) {
      reply_message(response, kBadRequest, kBodyInvalid);
      return;
    }
    // Runs without an InFlight, so these tests do not appear in the delay request counters; the
    // same holds for group tests.
    reply_delay(response, test_delay(engine.outbounds(), *outbound, *delay, engine.stop_flag()));
  }

  // One node delay request being answered: counted while it lasts, the peaks kept (requests,
  // and distinct nodes with a request out). The peaks count only requests whose client is still
  // there when another arrives: a client that gave up on one and sent the next at once is not
  // counted twice because this side has not yet noticed it leave.
  class InFlight {
   public:
    // Registers the request and then recounts those still wanted. With live requests out for A and
    // B, a second one for A gives three requests and two nodes. If the client of the first A has
    // hung up, that entry is passed over and the count is two and two.
    InFlight(Router& router, std::string node, int fd) : router_(router) {
      ++router_.delay_total_;
      ++router_.delay_in_flight_;
      const std::lock_guard lock(router_.nodes_mutex_);
      // A number of its own for each request lets several for the same node stand side by side in
      // the map.
      serial_ = ++router_.delay_serial_;
      router_.delays_out_.emplace(serial_, Out{std::move(node), fd});
      std::set<std::string> nodes;
      int requests = 0;
      for (const auto& [serial, out] : router_.delays_out_) {
        // The request being added is not probed, as it has just arrived. The empty limit means
        // zero, so the probes do not wait while nodes_mutex_ is held.
        if (out.fd >= 0 && serial != serial_ && client_left_within(out.fd, {})) {
          continue;
        }
        ++requests;
        nodes.insert(out.node);
      }
      // Reading, comparing and storing are separate steps, which is sound because this is the only
      // writer and it holds nodes_mutex_. The atomic is there for route(), which reads the peak
      // without the lock.
      router_.delay_peak_ = std::max(router_.delay_peak_.load(), requests);
      router_.nodes_peak_ = std::max(router_.nodes_peak_, nodes.size());
    }
    // Runs before the handler returns, while the library still has the socket open. The map
    // therefore does not keep a descriptor that may have been closed and reused for another
    // connection.
    ~InFlight() {
      --router_.delay_in_flight_;
      const std::lock_guard lock(router_.nodes_mutex_);
      router_.delays_out_.erase(serial_);
    }
    // A copy would lower the in-flight count a second time when it is destroyed.
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    Router& router_;
    std::uint64_t serial_ = 0;
  };

  std::size_t node_peak() {
    const std::lock_guard lock(nodes_mutex_);
    return nodes_peak_;
  }

  ControllerBackend& backend_;
  const Faults& faults_;
  std::string secret_;
  std::shared_ptr<StopFlag> stopping_;
  // The request this connection's thread is serving.
  static thread_local const httplib::Request* current_request_;
  // Includes requests whose client has left unnoticed, so it can stand above delay_peak_, which
  // leaves those out.
  std::atomic<int> delay_in_flight_{0};
  std::atomic<int> delay_peak_{0};
  std::atomic<std::uint64_t> delay_total_{0};
  struct Out {
    std::string node;
    int fd;  // the client's connection, or -1
  };
  std::mutex nodes_mutex_;
  std::map<std::uint64_t, Out> delays_out_;  // under nodes_mutex_
  std::uint64_t delay_serial_ = 0;           // under nodes_mutex_
  std::size_t nodes_peak_ = 0;               // under nodes_mutex_
};

thread_local const httplib::Request* Controller::Router::current_request_ = nullptr;

Controller::Controller(ControllerBackend& backend, const Faults& faults, std::string secret)
    : backend_(backend),
      faults_(faults),
      secret_(std::move(secret)),
      stopping_(std::make_shared<StopFlag>()) {}

// Needed even when the owner never called stop(): destroying a thread that is still joinable ends
// the process.
Controller::~Controller() {
  stop();
}

// Returns the address actually bound, so a caller asking for port 0 learns which port the system
// chose. Of host names only "localhost" is accepted, in any case; anything else must be a literal
// loopback address.
base::Result<std::string, std::string> Controller::start(const std::string& address) {
  const auto host_port = split_host_port(address);
  if (!host_port) {
    return base::fail("listen tcp " + address + ": address " + address +
                      ": missing port in address");
  }
  std::string host = host_port->host;
  if (iequals(host, "localhost")) {
    host = "127.0.0.1";
  }
  const auto ip = IpAddress::parse(host);
  if (!ip || !ip->is_loopback()) {
    return base::fail("listen tcp " + address +
                      ": the stand-in kernel serves its controller on loopback addresses only");
  }
  server_ = std::make_unique<httplib::Server>();
  // The handlers keep a plain pointer to the Router, so it has to stay in place until the listener
  // and the connection threads have ended.
  router_ = std::make_unique<Router>(backend_, faults_, secret_, stopping_);
  // The library takes ownership of the queue and deletes it after calling its shutdown().
  server_->new_task_queue = [] { return new ThreadPerConnection(); };
  // As the real kernel's sockets: an answer's header and body writes are not held back by Nagle
  // waiting for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // As the real kernel's listeners (Go's): address reuse, so that a kernel started right after
  // one that ended binds beside its closing connections; no port reuse, so that a second kernel
  // on a port in use fails as a real one does.
  server_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server_->set_keep_alive_max_count(kKeepAliveRequests);
  server_->set_keep_alive_timeout(kKeepAliveIdle.count());
  server_->set_read_timeout(kReadDeadline);
  auto handler = [router = router_.get()](const std::string& method) {
    return [router, method](const httplib::Request& request, httplib::Response& response) {
      router->handle(method, request, response, request.body);
    };
  };
  // Bodies are read by the handler itself (see read_body).
  auto body_handler = [router = router_.get()](const std::string& method) {
    return [router, method](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
      const std::string body = read_body(request, reader);
      router->handle(method, request, response, body);
      if (request.is_multipart_form_data()) {
        // Its body was never read: the connection cannot carry another request.
        response.set_header("Connection", "close");
      }
    };
  };
  // The pattern matches any path, and the Router does its own matching on the raw target. Patterns
  // in the library would see the path already decoded, and an encoded slash in a proxy name would
  // split it.
  server_->Get(".*", handler("GET"));
  server_->Options(".*", handler("OPTIONS"));
  server_->Post(".*", body_handler("POST"));
  server_->Put(".*", body_handler("PUT"));
  server_->Patch(".*", body_handler("PATCH"));
  server_->Delete(".*", body_handler("DELETE"));
  // A request without a body (a DELETE) takes the plain route.
  server_->Delete(".*", handler("DELETE"));
  const std::string bind_host = ip->to_string();
  int port = host_port->port;
  if (port == 0) {
    port = server_->bind_to_any_port(bind_host);
  } else if (!server_->bind_to_port(bind_host, port)) {
    port = -1;
  }
  if (port < 0) {
    // Dropping the server leaves stop() with nothing to stop. The message names the requested
    // port, as no bound one exists.
    server_.reset();
    return base::fail("listen tcp " + join_host_port(bind_host, host_port->port) +
                      ": bind: address already in use");
  }
  widen_listen_backlog(port);
  // listen_after_bind() blocks until the server is stopped, hence the thread. The port is bound
  // before this point, so a bind failure is returned by start() and not lost in the background.
  listener_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  return join_host_port(bind_host, static_cast<std::uint16_t>(port));
}

void Controller::stop() {
  // The flag must be raised first. The listener thread ends only after the connection threads
  // have, and open streams leave their loops only when they see the flag; joining before it is set
  // could wait for as long as a client keeps its stream open. The checks below make a second call
  // harmless, as when the destructor follows an explicit stop().
  stopping_->stop();
  if (server_) {
    server_->stop();
  }
  if (listener_.joinable()) {
    listener_.join();
  }
}

}  // namespace quorvine::kernel_standin
