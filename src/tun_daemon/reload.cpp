#include "tun_daemon/reload.hpp"

#include <optional>
#include <string>

#include "kernel/mihomo_api.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "tun_daemon/session.hpp"

namespace quorvine::tun_service::daemon {
namespace {

// The controller of `caller`'s root-run kernel, as a client that sends each request once.
Result<mihomo_api::MihomoApiClient> client_of(const HelperRuntime& state, Uid caller,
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

std::optional<models::RoutingMode> mode_of(std::string_view text) {
  for (const models::RoutingMode mode :
       {models::RoutingMode::Rule, models::RoutingMode::Global, models::RoutingMode::Direct}) {
    if (record::spelling(mode) == text) {
      return mode;
    }
  }
  return std::nullopt;
}

}  // namespace

Status reload_locked(HelperRuntime& state, Uid caller, std::string_view lease,
                     std::string_view config) {
  auto client = client_of(state, caller, lease);
  if (!client) {
    return base::fail(std::move(client).error());
  }
  if (auto reloaded = client->reload_config(config); !reloaded) {
    return base::fail(reloaded.error().text());
  }
  return base::Unit{};
}

Status set_mode_locked(HelperRuntime& state, Uid caller, std::string_view lease,
                       std::string_view mode) {
  const std::optional<models::RoutingMode> wanted = mode_of(mode);
  if (!wanted) {
    return base::fail(std::string(kInvalidModeText));
  }
  auto client = client_of(state, caller, lease);
  if (!client) {
    return base::fail(std::move(client).error());
  }
  if (auto written = client->write_mode(*wanted); !written) {
    return base::fail(written.error().error.text());
  }
  return base::Unit{};
}

}  // namespace quorvine::tun_service::daemon
