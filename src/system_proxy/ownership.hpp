#pragma once
// Whether a network service's proxy settings are still the application's own: what its takeover,
// or a restore of it, can have left, step by step. Anything else is someone else's change (the
// user's, another application's) and is left exactly as it is.

#include <cstdint>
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

// The service as a takeover saves it for the user: a protocol found pointing at 127.0.0.1 and
// `port` is this application's own endpoint, left by a run that did not give it back, and is
// saved switched off (its server and port as found), so that putting it back leaves nothing on a
// port no kernel may serve.
MacServiceProxyState as_users_setting(MacServiceProxyState found, std::uint16_t port);

// True when `current` is what the takeover for `port` makes of `saved`: once it has been taken
// over, only its final image; before, after any number of its writes (none included). With
// `restoring`, also what a restore begun from any of those makes after any number of its own.
// Only the three protocols and the bypass list are compared; a server write is taken to leave the
// protocol's switch alone or to turn it on, as systems differ.
bool settings_left_by_us(const MacServiceProxyState& saved, const MacServiceProxyState& current,
                         std::uint16_t port, OwnWrites writes);

// Whether PAC and discovery of the service named in `saved` are as its takeover found them. A
// service saved without that record (an older build's document) cannot tell, and the takeover
// never touches them: true without a read.
Result<bool> automatic_configuration_as_saved(const MacServiceProxyState& saved);

// The names of the services of which some protocol points at 127.0.0.1 and `port`, in order.
std::vector<std::string> services_pointing_at(const std::vector<MacServiceProxyState>& services,
                                              std::uint16_t port);

}  // namespace quorvine::system_proxy
