#include "shell/bridge.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stop_token>

#include "base/json.hpp"
#include "base/random.hpp"
#include "shell/page_assets.hpp"

namespace quorvine::shell {
namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr std::size_t kServerThreads = 32;
// Scripts and connections only from the bridge itself; images also as data: URLs; inline styles.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'";

bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// A command's rejection is an answer like any other, as over the webview's IPC: it travels with
// status 200 and this header says which it is, so that the page's console stays for real faults.
constexpr const char* kOutcomeHeader = "Quorvine-Outcome";

void answer(httplib::Response& response, bool ok, const std::string& body) {
  response.status = 200;
  response.set_header(kOutcomeHeader, ok ? "ok" : "rejected");
  response.set_content(body, "application/json");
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
        // The page's own files are fetched by the browser without the secret.
        const bool page = request.method == "GET" && page_asset(request.path).has_value();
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
  auto page = [](const httplib::Request& request, httplib::Response& response) {
    const auto asset = page_asset(request.path);
    if (!asset) {
      response.status = 404;
      return;
    }
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_header("Cache-Control", "no-cache");
    // Served as it is from the embedded bytes: a body of known length is not compressed on the
    // fly (on loopback that compression cost most of the page's load time).
    const std::string_view body = asset->body;
    response.set_content_provider(
        body.size(), std::string(asset->content_type),
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body.data() + offset, length);
        });
  };
  server_->Post(R"(/invoke/([a-z_]+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  const std::string name = request.matches[1];
                  const Reply reply = commands_.dispatch(name, request.body);
                  answer(response, reply.kind == Reply::Kind::Ok, reply.body);
                });
  server_->Post(
      R"(/invoke/(.*))", [](const httplib::Request& request, httplib::Response& response) {
        const base::json::Value text = "command " + std::string(request.matches[1]) + " not found";
        answer(response, false, base::json::write_compact(text));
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
  // After /events, so that only the page's files are left for it.
  server_->Get(R"(/.*)", page);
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

}  // namespace quorvine::shell
