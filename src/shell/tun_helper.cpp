/*
 * Adapts the helper client, the helper administration and the kernel runtime to the interfaces
 * that the supervisor, the session and the system-proxy code expect. A supervisor request goes to
 * the client, and its answer is rebuilt in the runtime's types with the error text kept. The
 * session's calls go to the status reader, the administration or the runtime passed in, and the
 * device calls go to the runtime held by reference, which must outlive the adapter. Apart from
 * that reference and two callbacks, nothing is stored, so each status is read anew.
 */
#include "shell/tun_helper.hpp"

#include <utility>

#include "shell/macos_upgrade.hpp"
#include "tun_client/admin.hpp"
#include "tun_client/client.hpp"
#include "tun_client/macos_service.hpp"
#include "tun_client/status.hpp"

namespace quorvine::tun_helper {
namespace {

namespace client = tun_service::client;

// Maps the two enums by name rather than by number, so their order may differ. With no default
// case, the compiler can warn about a state added on one side only.
session::TunHelperState session_state(tun_service::TunHelperState state) {
  using From = tun_service::TunHelperState;
  using To = session::TunHelperState;
  switch (state) {
    case From::Unsupported:
      return To::Unsupported;
    case From::NotInstalled:
      return To::NotInstalled;
    case From::RequiresApproval:
      return To::RequiresApproval;
    case From::Checking:
      return To::Checking;
    case From::Ready:
      return To::Ready;
    case From::Outdated:
      return To::Outdated;
    case From::Unreachable:
      return To::Unreachable;
    case From::NeedsRepair:
      return To::NeedsRepair;
    case From::InvalidInstallation:
      return To::InvalidInstallation;
  }
  // Reached only by a value outside the enum. Unreachable keeps such a state from passing as
  // Ready.
  return To::Unreachable;
}

// Copies the fields, leaving the source intact for the caller.
session::TunHelperStatus session_status(const tun_service::TunHelperStatus& status) {
  return session::TunHelperStatus{.state = session_state(status.state),
                                  .message = status.message,
                                  .supported = status.supported,
                                  .runtime_running = status.runtime_running,
                                  .last_error = status.last_error,
                                  .runtime_pid = status.runtime_pid};
}

// Drops the empty success value and passes the error text on unchanged; the requests below that
// return no data end here.
base::Status<std::string> done(client::Result<base::Unit> result) {
  if (!result) {
    return base::fail(std::move(result).error());
  }
  return {};
}

}  // namespace

// ---- the supervisor's requests ----

base::Status<std::string> HelperRequests::require_ready() {
  const tun_service::TunHelperStatus status = tun_service::status(&macos_upgrade::status_override);
  // Only Ready passes. Checking or Outdated fails just like NotInstalled, with the status message
  // as the error.
  if (status.state != tun_service::TunHelperState::Ready) {
    return base::fail(status.message);
  }
  return {};
}

base::Result<runtime::HelperStart, std::string> HelperRequests::start(std::string_view config,
                                                                      std::string_view lease) {
  auto started = client::start(config, lease);
  if (!started) {
    return base::fail(std::move(started).error());
  }
  // `started` is a local that ends here, so its strings are moved out instead of copied.
  return runtime::HelperStart{.pid = started->pid,
                              .version = std::move(started->version),
                              .config_path = std::move(started->config_path),
                              .controller_secret = std::move(started->controller_secret)};
}

base::Result<base::process::Fd, std::string> HelperRequests::open_device(std::string_view lease,
                                                                         bool ipv6) {
  return client::open_device(lease, ipv6);
}

// Sends one request and does not retry; repeating it at the right pace is up to the caller.
base::Status<std::string> HelperRequests::heartbeat(std::string_view lease) {
  return done(client::heartbeat(lease));
}

base::Status<std::string> HelperRequests::set_device_route(std::string_view lease,
                                                           std::uint32_t pid, bool running) {
  return done(client::set_device_route(lease, pid, running));
}

base::Status<std::string> HelperRequests::set_device_proxy(
    std::string_view lease, const std::optional<runtime::DeviceProxy>& proxy) {
  // An absent proxy is still sent, as an empty target, and not skipped: the client must be told of
  // that case too.
  std::optional<client::DeviceProxy> target;
  if (proxy) {
    target = client::DeviceProxy{.port = proxy->port, .service = proxy->service};
  }
  return done(client::set_device_proxy(lease, target));
}

base::Status<std::string> HelperRequests::stop_lease(std::string_view lease) {
  return done(client::stop_lease(lease));
}

base::Status<std::string> HelperRequests::reload(std::string_view lease, std::string_view config) {
  return done(client::reload(lease, config));
}

base::Status<std::string> HelperRequests::set_mode(std::string_view lease, std::string_view mode) {
  return done(client::set_mode(lease, mode));
}

base::Result<std::vector<runtime::TunRuntimeLog>, std::string> HelperRequests::logs(
    std::size_t limit) {
  auto lines = client::logs(limit);
  if (!lines) {
    return base::fail(std::move(lines).error());
  }
  std::vector<runtime::TunRuntimeLog> out;
  out.reserve(lines->size());
  // A non-const reference, so the strings can be moved out of a list that is dropped afterwards.
  // Order is kept, and an empty list gives an empty vector.
  for (auto& line : *lines) {
    out.push_back(runtime::TunRuntimeLog{.timestamp = line.timestamp,
                                         .level = std::move(line.level),
                                         .source = std::move(line.source),
                                         .message = std::move(line.message)});
  }
  return out;
}

// ---- the session's client ----

base::Result<session::TunHelperStatus, std::string> SessionHelper::status() {
  // Never returns an error itself; a helper in trouble shows in the state and last_error fields.
  return session_status(tun_service::status(&macos_upgrade::status_override));
}

Result<runtime::RuntimeStatus> SessionHelper::start_with_device(const runtime::AppHandle& app,
                                                                runtime::MihomoRuntime& runtime,
                                                                std::string_view config_text) {
  // Uses the runtime given by the caller; this object keeps none of its own.
  return runtime.start_with_device(app, config_text);
}

Result<runtime::RuntimeStatus> SessionHelper::start_tun(const runtime::AppHandle& app,
                                                        runtime::MihomoRuntime& runtime,
                                                        std::string_view config_text) {
  return runtime.start_tun(app, config_text);
}

// Calls the administration directly and takes no configuration permit here, so holding one is the
// caller's concern.
base::Result<session::TunHelperStatus, std::string> SessionHelper::install() {
  auto registered = tun_service::admin::register_();
  if (!registered) {
    return base::fail(std::move(registered).error());
  }
  // Runs only after a successful registration and before the status is returned. An empty callback
  // is allowed.
  if (registered_) {
    registered_();
  }
  return session_status(*registered);
}

Status SessionHelper::open_approval_settings() {
  if (auto opened = macos_service::open_settings(); !opened) {
    return fail(AppError::platform(std::move(opened).error()));
  }
  return {};
}

Status SessionHelper::prepare_tun() {
  // Without a callback the preflight counts as passed.
  return prepare_ ? prepare_() : Status{};
}

// ---- the delegated device for the system-proxy code ----

bool DeviceRuntime::has_device_config() {
  return runtime_.device_config().has_value();
}

bool DeviceRuntime::device_proxy_set() {
  return runtime_.device_proxy_active();
}

Status DeviceRuntime::set_device_proxy(std::uint16_t port,
                                       const std::optional<std::string>& service) {
  std::optional<runtime::DeviceProxy> proxy;
  // The service decides: port 7890 with service "Wi-Fi" gives a proxy holding both, while no
  // service gives an empty proxy and the port is ignored.
  if (service) {
    proxy = runtime::DeviceProxy{.port = port, .service = *service};
  }
  return runtime_.set_device_proxy(proxy);
}

}  // namespace quorvine::tun_helper
