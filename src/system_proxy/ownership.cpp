/*
 * Decides whether a service's proxy settings came from the application by replaying its writes in
 * memory. The takeover and the restore are each modelled as an ordered list of small edits;
 * applying a list to a starting state yields every intermediate state, and the settings read now
 * count as the application's when they equal one of them. The same protocol table and endpoint
 * match also name services still pointing at the application and switch such protocols off before
 * saving. Apart from the read of the automatic configuration, everything here works on values
 * passed in.
 */
#include "system_proxy/ownership.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "system_proxy/services.hpp"
#include "system_proxy/snapshot.hpp"
#include "system_proxy/takeover.hpp"

namespace quorvine::system_proxy {

namespace {

// The order matters: replayed intermediate states match real ones only if the commands run HTTP,
// HTTPS, then SOCKS.
constexpr std::array<ProxyProtocolState MacServiceProxyState::*, 3> kProtocols = {
    &MacServiceProxyState::http, &MacServiceProxyState::https, &MacServiceProxyState::socks};

// One command as it lands on a service's settings.
using Write = std::function<void(MacServiceProxyState&)>;

// How a server write treats the protocol's switch: left alone, or turned on with it.
enum class ServerWrite { KeepsSwitch, SwitchesOn };

// The takeover's commands for one service, in the order it runs them.
std::vector<Write> takeover_writes(const ProxyEndpoint& endpoint, ServerWrite server_write) {
  std::vector<Write> writes;
  for (const auto protocol : kProtocols) {
    // The capture copies the endpoint, so a write stays valid after the caller's argument is gone.
    writes.emplace_back([=](MacServiceProxyState& state) {
      (state.*protocol).server = endpoint.server;
      (state.*protocol).port = endpoint.port;
      if (server_write == ServerWrite::SwitchesOn) {
        (state.*protocol).enabled = true;
      }
    });
  }
  // Switches come after all three server writes, so a takeover is seven writes and passes through
  // eight states, counting its start.
  for (const auto protocol : kProtocols) {
    writes.emplace_back([=](MacServiceProxyState& state) { (state.*protocol).enabled = true; });
  }
  // The new list is derived from the one the state already holds, so the result depends on where
  // the replay began.
  writes.emplace_back([](MacServiceProxyState& state) {
    state.bypass_domains = with_required_bypass(std::move(state.bypass_domains));
  });
  return writes;
}

// The restore's commands for one service putting `saved` back, in the order it runs them.
std::vector<Write> restore_writes(const MacServiceProxyState& saved, ServerWrite server_write) {
  std::vector<Write> writes;
  for (const auto protocol : kProtocols) {
    const ProxyProtocolState& back = saved.*protocol;
    // A protocol saved without a server or with port 0 gets no server write. Its replayed state
    // keeps the takeover's server and port, and only the switch goes back to the saved value.
    if (!back.server.empty() && back.port != 0) {
      writes.emplace_back([=](MacServiceProxyState& state) {
        (state.*protocol).server = back.server;
        (state.*protocol).port = back.port;
        if (server_write == ServerWrite::SwitchesOn) {
          (state.*protocol).enabled = true;
        }
      });
    }
    // This comes after the server write because that write may turn the switch on; a protocol
    // saved as off would otherwise end up on.
    writes.emplace_back(
        [=](MacServiceProxyState& state) { (state.*protocol).enabled = back.enabled; });
  }
  writes.emplace_back([bypass = saved.bypass_domains](MacServiceProxyState& state) {
    state.bypass_domains = bypass;
  });
  return writes;
}

// `start`, then the settings after each of `writes` in turn.
std::vector<MacServiceProxyState> states_along(MacServiceProxyState start,
                                               const std::vector<Write>& writes) {
  // The start is included, so n writes give n + 1 states and a run cut off before its first write
  // is still recognised.
  std::vector<MacServiceProxyState> states{start};
  for (const Write& write : writes) {
    write(start);
    states.push_back(start);
  }
  return states;
}

// The settings alone: the name, the three protocols and the bypass list.
MacServiceProxyState settings_of(MacServiceProxyState service) {
  // Equality covers every field, so a record present on one side only would make otherwise equal
  // settings differ.
  service.auto_proxy.reset();
  return service;
}

const ProxyEndpoint* pointed_at(const ProxyProtocolState& protocol, const Endpoints& own) {
  // A disabled protocol does not count as pointing anywhere, even if its server and port match.
  // The pointer returned for a match refers into `own` and is valid only while that list is.
  if (!protocol.enabled) {
    return nullptr;
  }
  const auto found = std::find_if(own.begin(), own.end(), [&](const ProxyEndpoint& endpoint) {
    return protocol.server == endpoint.server && protocol.port == endpoint.port;
  });
  return found != own.end() ? &*found : nullptr;
}

// The final image of a takeover for `endpoint` begun from `start`.
MacServiceProxyState image_for(MacServiceProxyState start, const ProxyEndpoint& endpoint) {
  // Either way of treating the switch gives the same final image, since the later writes turn all
  // three protocols on.
  for (const Write& write : takeover_writes(endpoint, ServerWrite::SwitchesOn)) {
    write(start);
  }
  return start;
}

}  // namespace

OwnWrites own_writes_of(const MacosSnapshot& saved) {
  return OwnWrites{.taken_over = saved.taken_over.value_or(true),
                   .restoring = saved.restoring.value_or(false)};
}

ProxyEndpoint loopback_endpoint(std::uint16_t port) {
  return ProxyEndpoint{.server = std::string(kLoopbackServer), .port = port};
}

Endpoints own_endpoints(const MacosSnapshot& saved, std::uint16_t port) {
  // An empty list is handled like a missing one, so the result holds at least one endpoint.
  if (saved.endpoints && !saved.endpoints->empty()) {
    return *saved.endpoints;
  }
  return {loopback_endpoint(port)};
}

Endpoints with_endpoint(Endpoints endpoints, std::uint16_t port) {
  const ProxyEndpoint added = loopback_endpoint(port);
  // Removing before appending avoids duplicates and keeps the newest last: ports 7890, 7891 with
  // 7890 added become 7891, 7890. The comparison below treats the last entry as the takeover in
  // progress.
  std::erase(endpoints, added);
  endpoints.push_back(added);
  return endpoints;
}

MacServiceProxyState as_users_setting(MacServiceProxyState found, const Endpoints& own) {
  for (const auto protocol : kProtocols) {
    if (pointed_at(found.*protocol, own) != nullptr) {
      (found.*protocol).enabled = false;
    }
  }
  return found;
}

MacServiceProxyState as_users_setting(MacServiceProxyState found, std::uint16_t port) {
  return as_users_setting(std::move(found), Endpoints{loopback_endpoint(port)});
}

bool settings_left_by_us(const MacServiceProxyState& saved, const MacServiceProxyState& current,
                         std::uint16_t port, OwnWrites writes) {
  return settings_left_by_us(saved, current, Endpoints{loopback_endpoint(port)}, writes);
}

bool settings_left_by_us(const MacServiceProxyState& saved, const MacServiceProxyState& current,
                         const Endpoints& own, OwnWrites writes) {
  // Without an endpoint there is no takeover to replay, and `own.back()` below needs a non-empty
  // list.
  if (own.empty()) {
    return false;
  }
  // The service name stays in the comparison, so states of two different services do not match.
  const MacServiceProxyState before = settings_of(saved);
  const MacServiceProxyState now = settings_of(current);
  const auto holds = [&](const std::vector<MacServiceProxyState>& states) {
    return std::find(states.begin(), states.end(), now) != states.end();
  };
  // Where a takeover for the last endpoint can have begun: the saved settings, or an earlier
  // takeover's image (a document kept across a change of the port).
  std::vector<MacServiceProxyState> starts{before};
  // With endpoints for 7890 and then 7891, a takeover stopped after one write leaves HTTP on 7891
  // and the other two on 7890. Replaying from the 7890 image is what reaches that mix.
  for (const ProxyEndpoint& endpoint : own) {
    starts.push_back(image_for(before, endpoint));
  }
  // One replay assumes the same switch behaviour for all its server writes, but takeover and
  // restore are tried in every pairing.
  for (const ServerWrite taking : {ServerWrite::KeepsSwitch, ServerWrite::SwitchesOn}) {
    std::vector<MacServiceProxyState> taken;
    if (writes.taken_over) {
      // A finished takeover left its final image: every earlier state, the saved one included,
      // is one the user can have set since.
      taken.assign(starts.begin() + 1, starts.end());
    } else {
      // The saved settings are among the starts, so during an unfinished takeover untouched
      // settings also count as the application's.
      for (const MacServiceProxyState& start : starts) {
        const std::vector<MacServiceProxyState> along =
            states_along(start, takeover_writes(own.back(), taking));
        taken.insert(taken.end(), along.begin(), along.end());
      }
    }
    if (holds(taken)) {
      return true;
    }
    // Without a restore there is nothing more to try for this switch behaviour, but the other one
    // may still match.
    if (!writes.restoring) {
      continue;
    }
    // A restore may have begun from any state the takeover could leave, so each one is replayed in
    // full. Where every saved protocol has a server and port, the last state equals the saved
    // settings, which therefore match too.
    for (const MacServiceProxyState& from : taken) {
      for (const ServerWrite giving : {ServerWrite::KeepsSwitch, ServerWrite::SwitchesOn}) {
        if (holds(states_along(from, restore_writes(before, giving)))) {
          return true;
        }
      }
    }
  }
  return false;
}

Result<bool> automatic_configuration_as_saved(const MacServiceProxyState& saved) {
  if (!saved.auto_proxy) {
    return true;
  }
  auto state = mac_get_auto_proxy(saved.service);
  // A failed read is returned as an error, so the caller can tell it from a configuration that has
  // changed.
  if (!state) {
    return fail(std::move(state).error());
  }
  return *state == *saved.auto_proxy;
}

std::vector<std::string> services_pointing_at(const std::vector<MacServiceProxyState>& services,
                                              const Endpoints& own) {
  std::vector<std::string> names;
  for (const MacServiceProxyState& service : services) {
    // The search stops at the first matching protocol, so a service with all three pointing at the
    // application is listed once.
    if (std::any_of(kProtocols.begin(), kProtocols.end(), [&](const auto protocol) {
          return pointed_at(service.*protocol, own) != nullptr;
        })) {
      names.push_back(service.service);
    }
  }
  return names;
}

std::vector<std::string> services_pointing_at(const std::vector<MacServiceProxyState>& services,
                                              std::uint16_t port) {
  return services_pointing_at(services, Endpoints{loopback_endpoint(port)});
}

std::optional<ProxyEndpoint> endpoint_pointed_at(const std::vector<MacServiceProxyState>& services,
                                                 const Endpoints& own) {
  for (const MacServiceProxyState& service : services) {
    for (const auto protocol : kProtocols) {
      // The endpoint is returned as a copy, so the result does not depend on the lifetime of
      // `own`.
      if (const ProxyEndpoint* endpoint = pointed_at(service.*protocol, own)) {
        return *endpoint;
      }
    }
  }
  return std::nullopt;
}

}  // namespace quorvine::system_proxy
