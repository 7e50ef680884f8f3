#include "shell/bridge.hpp"

#include <httplib.h>
#include <openssl/crypto.h>

#include <chrono>
#include <stop_token>

#include "base/random.hpp"

namespace quorvine::shell {
namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr std::size_t kServerThreads = 32;

bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

int status_of(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::Ok:
      return 200;
    case Reply::Kind::Failed:
      return 422;
    case Reply::Kind::NotFound:
      return 404;
    case Reply::Kind::BadArguments:
      return 400;
  }
  return 500;
}

}  // namespace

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

bool PageBridge::allowed(const std::string& host, const std::string& origin,
                         const std::string& authorization) const {
  if (host != "127.0.0.1:" + std::to_string(port_)) {
    return false;  // a name that merely resolves here (DNS rebinding) is not the bridge
  }
  if (!origin.empty() && origin != this->origin()) {
    return false;
  }
  constexpr std::string_view kBearer = "Bearer ";
  return authorization.starts_with(kBearer) &&
         same_secret(std::string_view(authorization).substr(kBearer.size()), secret_);
}

bool PageBridge::start() {
  server_ = std::make_unique<httplib::Server>();
  server_->set_tcp_nodelay(true);
  // Event streams hold a thread each; commands must still find one.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // Every request goes past the Host check; command and event requests past the secret too.
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        const std::string host = request.get_header_value("Host");
        const bool page =
            request.method == "GET" && (request.path == "/" || request.path == "/index.html");
        if (page) {
          if (host != "127.0.0.1:" + std::to_string(port_)) {
            response.status = 403;
            return httplib::Server::HandlerResponse::Handled;
          }
          return httplib::Server::HandlerResponse::Unhandled;
        }
        if (!allowed(host, request.get_header_value("Origin"),
                     request.get_header_value("Authorization"))) {
          response.status = 403;
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  auto page = [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; img-src 'self' data:; style-src 'self' "
                        "'unsafe-inline'; script-src 'self' 'unsafe-inline'");
    response.set_content(std::string(fallback_page()), "text/html; charset=utf-8");
  };
  server_->Get("/", page);
  server_->Get("/index.html", page);
  server_->Post(R"(/invoke/([a-z_]+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  const std::string name = request.matches[1];
                  const Reply reply = commands_.dispatch(name, request.body);
                  response.status = status_of(reply.kind);
                  response.set_content(reply.body, "application/json");
                });
  server_->Post(
      R"(/invoke/(.*))", [](const httplib::Request& request, httplib::Response& response) {
        response.status = 404;
        response.set_content("\"command " + std::string(request.matches[1]) + " not found\"",
                             "application/json");
      });
  server_->Get("/events", [this](const httplib::Request&, httplib::Response& response) {
    auto subscription = events_.subscribe();
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, subscription](std::size_t offset, httplib::DataSink& sink) {
          if (stopping_.stop_requested()) {
            return false;
          }
          if (offset == 0) {
            // Tells the page the stream is open before any event comes.
            constexpr std::string_view kReady = ": ready\n\n";
            return sink.write(kReady.data(), kReady.size());
          }
          const auto event = subscription->next(stopping_.get_token(), kKeepAlive);
          const std::string frame =
              event ? "data: " + *event + "\n\n" : std::string(": keep-alive\n\n");
          return sink.is_writable() && sink.write(frame.data(), frame.size());
        },
        [this, subscription](bool) { events_.unsubscribe(subscription); });
  });
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return false;
  }
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void PageBridge::stop() {
  stopping_.request_stop();
  if (server_ && thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string_view fallback_page() {
  return R"html(<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>Quorvine</title></head>
<body>
<h1>Quorvine</h1>
<p id="state">正在连接应用…</p>
<pre id="events"></pre>
<script>
  const secret = location.hash.slice(1);
  history.replaceState(null, "", location.pathname);
  const headers = { "Authorization": "Bearer " + secret, "Content-Type": "application/json" };
  async function invoke(name, args) {
    const response = await fetch("/invoke/" + name, { method: "POST", headers, body: JSON.stringify(args || {}) });
    const body = await response.json();
    if (!response.ok) throw body;
    return body;
  }
  invoke("app_info").then(info => {
    document.getElementById("state").textContent = info.productName + " " + info.version;
  });
  (async () => {
    const response = await fetch("/events", { headers });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      document.getElementById("events").textContent += decoder.decode(value);
    }
  })();
</script>
</body>
</html>
)html";
}

}  // namespace quorvine::shell
