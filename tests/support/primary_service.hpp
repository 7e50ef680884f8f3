#pragma once
// The machine's one primary service in the TUN helper's tests: Ethernet on en0, the device the
// default route leaves by.

#include "platform/network_state.hpp"

namespace quorvine::test {

inline platform::network_state::Service primary_ethernet() {
  platform::network_state::Service primary;
  primary.id = "A";
  primary.name = "Ethernet";
  primary.hardware_port = "Ethernet";
  primary.device = "en0";
  primary.ipv4 = "192.0.2.10";
  return primary;
}

}  // namespace quorvine::test
