/*
 * Probes the local side of a connection and reports each probe as a DiagnosticCheck. The two port
 * stages share one non-blocking TCP connect to the loopback address, while the HTTP stage sends a
 * real request through the mixed port. A stage that fails is described inside its check and not
 * returned as an error, so `run` can go through all three stages whatever each one finds. Only
 * reading the stored settings can make the whole command fail.
 */
#include "checks/diagnostics.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/http.hpp"
#include "base/sync.hpp"
#include "checks/network_safety.hpp"

namespace quorvine::diagnostics {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: a connect that takes 0.6 ms is reported as 0, which is still a
// measured value and differs from a null latency.
std::uint64_t elapsed_ms(SteadyClock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

// Closes the descriptor on every way out of `connect_loopback`. A negative one from a failed
// `::socket` is held but not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // another file.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Connected { Yes, Failed, TimedOut };

// The connect's outcome and, when it failed, errno.
std::pair<Connected, int> connect_loopback(std::uint16_t port, SteadyClock::time_point deadline) {
  const Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) {
    // The pair takes errno before the Socket's destructor runs, so the `::close` there cannot
    // replace the value returned.
    return {Connected::Failed, errno};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return {Connected::Yes, 0};
  }
  // EINPROGRESS means the non-blocking connect is under way; any other error, such as
  // ECONNREFUSED, is already final.
  if (errno != EINPROGRESS) {
    return {Connected::Failed, errno};
  }
  for (;;) {
    // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait; rounded down it would be 0 and end
    // the wait before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return {Connected::TimedOut, 0};
    }
    pollfd watched{.fd = socket.fd(), .events = POLLOUT, .revents = 0};
    const int ready = [&] {
      const base::WaitScope waiting;
      return ::poll(&watched, 1, static_cast<int>(left.count()));
    }();
    // After a signal the time left is worked out anew, so repeated signals cannot stretch the wait
    // past the deadline.
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return {Connected::Failed, errno};
    }
    // Nothing happened within the wait; the clock test at the top of the loop decides whether this
    // is a timeout.
    if (ready == 0) {
      continue;
    }
    // A ready socket only says that the connect is over. SO_ERROR tells how it ended: 0 for
    // success, otherwise the errno value of the failure.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return {Connected::Failed, errno};
    }
    return error == 0 ? std::pair{Connected::Yes, 0} : std::pair{Connected::Failed, error};
  }
}

}  // namespace

std::string_view stage_word(DiagnosticStage stage) {
  switch (stage) {
    case DiagnosticStage::LocalProxy:
      return "local_proxy";
    case DiagnosticStage::Controller:
      return "controller";
    case DiagnosticStage::HttpProxy:
      break;
  }
  return "http_proxy";
}

DiagnosticCheck check_tcp_port(std::string_view stage, std::uint16_t port,
                               std::chrono::nanoseconds timeout) {
  DiagnosticCheck check{.stage = std::string(stage)};
  const auto started = SteadyClock::now();
  // The deadline and the latency count from the same instant. A failed connect leaves `latency_ms`
  // null; a timeout fills it.
  const auto [outcome, error] = connect_loopback(port, started + timeout);
  switch (outcome) {
    case Connected::Yes:
      check.success = true;
      check.latency_ms = elapsed_ms(started);
      check.detail = fmt::format("127.0.0.1:{} 可连接", port);
      break;
    case Connected::Failed:
      check.detail = std::strerror(error);
      break;
    case Connected::TimedOut:
      check.latency_ms = elapsed_ms(started);
      check.detail = std::string(kPortTimeoutText);
      break;
  }
  return check;
}

DiagnosticCheck check_http_proxy(const models::AppSettings& settings, const Endpoint& endpoint) {
  DiagnosticCheck check{.stage = std::string(stage_word(DiagnosticStage::HttpProxy))};
  const auto started = SteadyClock::now();
  base::http::ClientOptions options;
  options.proxy = network_safety::local_proxy_address(settings.mixed_port);
  options.total_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kHttpTimeout));
  options.fresh_connection_per_request = true;
  options.ca_bundle_path = endpoint.trusted_ca_file;
  // Optional so that construction can sit alone in the `try` while the client outlives it. A
  // constructor that throws ends the check without a latency, as nothing was sent.
  std::optional<base::http::Client> client;
  try {
    client.emplace(std::move(options));
  } catch (const std::exception& failure) {
    check.detail = failure.what();
    return check;
  }
  base::http::Request request;
  request.url = endpoint.url;
  request.on_head = [](const base::http::ResponseHead&) { return false; };
  auto answer = client->send(request);
  // Taken before the answer is looked at, so failed requests carry a latency too.
  check.latency_ms = elapsed_ms(started);
  if (!answer.ok()) {
    check.detail = answer.error().message();
    return check;
  }
  const int status = answer.value().status;
  check.success = status == kExpectedStatus;
  // A 200 fails with the hint about a login page; a 502 also fails, but with the bare status as
  // its text.
  if (!check.success && status >= 200 && status < 300) {
    // A captive portal or an intercepting box answers in place of the endpoint.
    check.detail = fmt::format("HTTP {}：期望 HTTP {}，可能被网络登录页或拦截设备接管", status,
                               kExpectedStatus);
  } else {
    check.detail = fmt::format("HTTP {}", status);
  }
  return check;
}

DiagnosticCheck run_step(const models::AppSettings& settings, DiagnosticStage stage,
                         const Endpoint& endpoint) {
  switch (stage) {
    case DiagnosticStage::LocalProxy:
      return check_tcp_port(stage_word(stage), settings.mixed_port, base::scaled(kPortTimeout));
    case DiagnosticStage::Controller:
      return check_tcp_port(stage_word(stage), settings.controller_port,
                            base::scaled(kPortTimeout));
    case DiagnosticStage::HttpProxy:
      break;
  }
  return check_http_proxy(settings, endpoint);
}

std::vector<DiagnosticCheck> run(const models::AppSettings& settings, const Endpoint& endpoint) {
  std::vector<DiagnosticCheck> checks;
  for (const DiagnosticStage stage :
       {DiagnosticStage::LocalProxy, DiagnosticStage::Controller, DiagnosticStage::HttpProxy}) {
    checks.push_back(run_step(settings, stage, endpoint));
  }
  return checks;
}

// A failed stage still gives a successful Result; callers must look at each check's `success`.
Result<std::vector<DiagnosticCheck>> run_connectivity_diagnostics(const storage::AppStorage& store,
                                                                  const Endpoint& endpoint) {
  auto settings = store.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  return run(*settings, endpoint);
}

}  // namespace quorvine::diagnostics
