#pragma once
// Pinning an XPC connection's peer to a code requirement, as both executables do before any
// message passes.

#include <cstdint>

#include "platform/xpc.hpp"

namespace quorvine::tun_service::xpc {

// The system facility that pins a connection's peer; none where the system cannot check peers.
using PeerRequirementFunction = std::int32_t (*)(platform::xpc::Connection& connection,
                                                 const char* requirement);

// Pins the connection's peer to `requirement` (NUL-terminated text): the facility's status, or
// -1 with the connection untouched when this system offers none. The facility is looked up once
// per process.
std::int32_t set_peer_requirement(platform::xpc::Connection& connection, const char* requirement);

// The same for the service's side of an accepted peer: the peer is checked at once.
std::int32_t set_peer_requirement(platform::xpc::PeerConnection& connection,
                                  const char* requirement);

// Replaces the looked-up facility while it lives (none: the system offers no peer check).
class PeerRequirementFunctionForTest {
 public:
  explicit PeerRequirementFunctionForTest(PeerRequirementFunction function);
  ~PeerRequirementFunctionForTest();
  PeerRequirementFunctionForTest(const PeerRequirementFunctionForTest&) = delete;
  PeerRequirementFunctionForTest& operator=(const PeerRequirementFunctionForTest&) = delete;

 private:
  PeerRequirementFunction previous_;
};

}  // namespace quorvine::tun_service::xpc
