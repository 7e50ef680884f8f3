#include "tun_daemon/reload.hpp"

#include <unistd.h>

#include <string>

#include "platform/process_info.hpp"
#include "store/record.hpp"
#include "tun_daemon/session.hpp"

namespace quorvine::tun_service::daemon {

Result<SessionKernel> session_kernel(const HelperRuntime& state, Uid caller,
                                     std::string_view lease) {
  if (!lease_matches(state, caller, lease)) {
    return base::fail(std::string(kLeaseExpiredText));
  }
  if (!state.child || !state.controller) {
    return base::fail(std::string(kNotRootKernelText));
  }
  if (!state.controller->port) {
    return base::fail(std::string(kNoControllerText));
  }
  return SessionKernel{*state.controller, state.child->pid()};
}

Result<mihomo_api::MihomoApiClient> controller_client(const SessionKernel& kernel) {
  if (!kernel.controller.port ||
      !platform::process_info::listens_on_loopback(kernel.pid, *kernel.controller.port)) {
    return base::fail(std::string(kNoControllerText));
  }
  // The kernel listened when looked at, but may have let the port go since (gone, or its
  // controller made again): the secret goes only on a connection the kernel serves, whose end
  // is then the helper's own user's (root's), never another user's.
  auto client = mihomo_api::MihomoApiClient::build_client(
      *kernel.controller.port, kernel.controller.secret,
      std::chrono::duration_cast<std::chrono::milliseconds>(kForwardLimit), true,
      mihomo_api::session_kernel(static_cast<std::uint32_t>(kernel.pid), ::geteuid()));
  if (!client) {
    return base::fail(client.error().text());
  }
  return std::move(*client);
}

Result<mihomo_api::MihomoApiClient> root_controller(const HelperRuntime& state, Uid caller,
                                                    std::string_view lease) {
  auto kernel = session_kernel(state, caller, lease);
  if (!kernel) {
    return base::fail(std::move(kernel).error());
  }
  return controller_client(*kernel);
}

Status forward_reload(const SessionKernel& kernel, std::string_view config) {
  // The kernel keeps the session's controller because the configuration names it, not because
  // the kernel keeps its controller across a reload.
  if (!kernel.controller.port) {
    return base::fail(std::string(kNoControllerText));
  }
  auto pinned = with_controller(config, *kernel.controller.port, kernel.controller.secret);
  if (!pinned) {
    return base::fail(std::move(pinned).error());
  }
  auto client = controller_client(kernel);
  if (!client) {
    return base::fail(std::move(client).error());
  }
  if (auto reloaded = client->reload_config(*pinned); !reloaded) {
    return base::fail(reloaded.error().text());
  }
  return base::Unit{};
}

std::optional<models::RoutingMode> routing_mode(std::string_view text) {
  for (const models::RoutingMode mode :
       {models::RoutingMode::Rule, models::RoutingMode::Global, models::RoutingMode::Direct}) {
    if (record::spelling(mode) == text) {
      return mode;
    }
  }
  return std::nullopt;
}

Status forward_mode(const mihomo_api::MihomoApiClient& kernel, models::RoutingMode mode) {
  if (auto written = kernel.write_mode(mode); !written) {
    return base::fail(written.error().error.text());
  }
  return base::Unit{};
}

}  // namespace quorvine::tun_service::daemon
