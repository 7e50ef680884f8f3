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

constexpr std::array<ProxyProtocolState MacServiceProxyState::*, 3> kProtocols = {
    &MacServiceProxyState::http, &MacServiceProxyState::https, &MacServiceProxyState::socks};

// One command as it lands on a service's settings.
using Write = std::function<void(MacServiceProxyState&)>;

// How a server write treats the protocol's switch: left alone, or turned on with it.
enum class ServerWrite { KeepsSwitch, SwitchesOn };

// The takeover's commands for one service, in the order it runs them.
std::vector<Write> takeover_writes(std::uint16_t port, ServerWrite server_write) {
  std::vector<Write> writes;
  for (const auto protocol : kProtocols) {
    writes.emplace_back([=](MacServiceProxyState& state) {
      (state.*protocol).server = std::string(kLoopbackServer);
      (state.*protocol).port = port;
      if (server_write == ServerWrite::SwitchesOn) {
        (state.*protocol).enabled = true;
      }
    });
  }
  for (const auto protocol : kProtocols) {
    writes.emplace_back([=](MacServiceProxyState& state) { (state.*protocol).enabled = true; });
  }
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
    if (!back.server.empty() && back.port != 0) {
      writes.emplace_back([=](MacServiceProxyState& state) {
        (state.*protocol).server = back.server;
        (state.*protocol).port = back.port;
        if (server_write == ServerWrite::SwitchesOn) {
          (state.*protocol).enabled = true;
        }
      });
    }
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
  std::vector<MacServiceProxyState> states{start};
  for (const Write& write : writes) {
    write(start);
    states.push_back(start);
  }
  return states;
}

// The settings alone: the name, the three protocols and the bypass list.
MacServiceProxyState settings_of(MacServiceProxyState service) {
  service.auto_proxy.reset();
  return service;
}

bool points_at(const ProxyProtocolState& protocol, std::uint16_t port) {
  return protocol.enabled && protocol.server == kLoopbackServer && protocol.port == port;
}

}  // namespace

OwnWrites own_writes_of(const MacosSnapshot& saved) {
  return OwnWrites{.taken_over = saved.taken_over.value_or(true),
                   .restoring = saved.restoring.value_or(false)};
}

MacServiceProxyState as_users_setting(MacServiceProxyState found, std::uint16_t port) {
  for (const auto protocol : kProtocols) {
    if (points_at(found.*protocol, port)) {
      (found.*protocol).enabled = false;
    }
  }
  return found;
}

bool settings_left_by_us(const MacServiceProxyState& saved, const MacServiceProxyState& current,
                         std::uint16_t port, OwnWrites writes) {
  const MacServiceProxyState before = settings_of(saved);
  const MacServiceProxyState now = settings_of(current);
  const auto holds = [&](const std::vector<MacServiceProxyState>& states) {
    return std::find(states.begin(), states.end(), now) != states.end();
  };
  for (const ServerWrite taking : {ServerWrite::KeepsSwitch, ServerWrite::SwitchesOn}) {
    std::vector<MacServiceProxyState> taken = states_along(before, takeover_writes(port, taking));
    if (writes.taken_over) {
      // A finished takeover left its final image: every earlier state, the saved one included,
      // is one the user can have set since.
      taken.erase(taken.begin(), taken.end() - 1);
    }
    if (holds(taken)) {
      return true;
    }
    if (!writes.restoring) {
      continue;
    }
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
  if (!state) {
    return fail(std::move(state).error());
  }
  return *state == *saved.auto_proxy;
}

std::vector<std::string> services_pointing_at(const std::vector<MacServiceProxyState>& services,
                                              std::uint16_t port) {
  std::vector<std::string> names;
  for (const MacServiceProxyState& service : services) {
    if (std::any_of(kProtocols.begin(), kProtocols.end(),
                    [&](const auto protocol) { return points_at(service.*protocol, port); })) {
      names.push_back(service.service);
    }
  }
  return names;
}

}  // namespace quorvine::system_proxy
