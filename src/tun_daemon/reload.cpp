#include "tun_daemon/reload.hpp"

#include <string>

#include "store/record.hpp"
#include "tun_daemon/session.hpp"

namespace quorvine::tun_service::daemon {

Result<mihomo_api::MihomoApiClient> root_controller(const HelperRuntime& state, Uid caller,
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
  auto client = mihomo_api::MihomoApiClient::build_client(
      *state.controller->port, state.controller->secret,
      std::chrono::duration_cast<std::chrono::milliseconds>(kForwardLimit), true);
  if (!client) {
    return base::fail(client.error().text());
  }
  return std::move(*client);
}

Status forward_reload(const mihomo_api::MihomoApiClient& kernel, std::string_view config) {
  if (auto reloaded = kernel.reload_config(config); !reloaded) {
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
