#pragma once
// Whether a network service's proxy settings are still the application's own: what its takeover,
// or a restore of it, can have left, step by step. Anything else is someone else's change (the
// user's, another application's) and is left exactly as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/error.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::system_proxy {

// How far the application's own writes had got, as the snapshot document records it.
struct OwnWrites {
  // Every write of the takeover was made.
  bool taken_over = false;
  // A restore of the saved settings had begun.
  bool restoring = false;
};

// The record of a document. An older build's document records neither, and its takeover is taken
// as finished: a state on its way may equally be the user's switch-off, which must never be
// turned back on. A takeover it had cut off is at worst kept and named, and the resume pauses.
OwnWrites own_writes_of(const MacosSnapshot& saved);

// The application's endpoints, the one written last at the end.
using Endpoints = std::vector<ProxyEndpoint>;

// 127.0.0.1 and `port`: what a takeover for `port` writes.
ProxyEndpoint loopback_endpoint(std::uint16_t port);

// The endpoints a document records, whatever the mixed port is now; an older build's document
// records none, and its takeover was made for the current mixed port `port`.
Endpoints own_endpoints(const MacosSnapshot& saved, std::uint16_t port);

// `endpoints` with 127.0.0.1 and `port` at the end, moved there when it is already in.
Endpoints with_endpoint(Endpoints endpoints, std::uint16_t port);

// The service as a takeover saves it for the user: a protocol found pointing at one of the
// application's endpoints, left by a run that did not give it back (or set by hand to the port
// the application is about to use), is saved switched off (its server and port as found), so
// that putting it back leaves nothing on a port no kernel may serve.
MacServiceProxyState as_users_setting(MacServiceProxyState found, const Endpoints& own);
MacServiceProxyState as_users_setting(MacServiceProxyState found, std::uint16_t port);

// True when `current` is what the application's takeovers make of `saved`: once the last one
// has finished, only the final image for one of the endpoints; before, also what the last one
// (for the endpoint at the end), begun from the saved settings or from an earlier takeover's
// image, left after any number of its writes (none included). With `restoring`, also what a
// restore begun from any of those makes after any number of its own. Only the three protocols
// and the bypass list are compared; a server write is taken to leave the protocol's switch alone
// or to turn it on, as systems differ.
bool settings_left_by_us(const MacServiceProxyState& saved, const MacServiceProxyState& current,
                         const Endpoints& own, OwnWrites writes);
bool settings_left_by_us(const MacServiceProxyState& saved, const MacServiceProxyState& current,
                         std::uint16_t port, OwnWrites writes);

// Whether PAC and discovery of the service named in `saved` are as its takeover found them. A
// service saved without that record (an older build's document) cannot tell, and the takeover
// never touches them: true without a read.
Result<bool> automatic_configuration_as_saved(const MacServiceProxyState& saved);

// The names of the services of which some protocol points at one of the endpoints, in order.
std::vector<std::string> services_pointing_at(const std::vector<MacServiceProxyState>& services,
                                              const Endpoints& own);
std::vector<std::string> services_pointing_at(const std::vector<MacServiceProxyState>& services,
                                              std::uint16_t port);

// The first of the endpoints a protocol of `services` points at, in service order; none when
// none does.
std::optional<ProxyEndpoint> endpoint_pointed_at(const std::vector<MacServiceProxyState>& services,
                                                 const Endpoints& own);

}  // namespace quorvine::system_proxy
