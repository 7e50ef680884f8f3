/*
 * Forwards a code requirement to an XPC connection, but only where the system can check peers. One
 * atomic function pointer, shared by the whole process, records this: both overloads read it first
 * and return -1 when it is null. The test class swaps that pointer and puts the old one back.
 */
#include "tun_service/xpc.hpp"

#include <atomic>

#include "platform/code_signature.hpp"

namespace quorvine::tun_service::xpc {
namespace {

// Status when the system offers no way to pin a peer.
constexpr std::int32_t kNoPeerRequirementFunction = -1;

std::int32_t pin_peer(platform::xpc::Connection& connection, const char* requirement) {
  return connection.set_peer_requirement(requirement);
}

// Filled on first use and never changed afterwards (except by a test's replacement).
std::atomic<PeerRequirementFunction>& slot() {
  static std::atomic<PeerRequirementFunction> function{
      platform::code_signature::peer_checks_available() ? &pin_peer : nullptr};
  return function;
}

}  // namespace

std::int32_t set_peer_requirement(platform::xpc::Connection& connection, const char* requirement) {
  const PeerRequirementFunction function = slot().load();
  if (function == nullptr) {
    return kNoPeerRequirementFunction;
  }
  return function(connection, requirement);
}

std::int32_t set_peer_requirement(platform::xpc::PeerConnection& connection,
                                  const char* requirement) {
  // The pointer only tells here whether peer checks exist; a test's replacement is not called for
  // this kind of connection.
  if (slot().load() == nullptr) {
    return kNoPeerRequirementFunction;
  }
  return connection.set_peer_requirement(requirement);
}

// Nested replacements must end in reverse order, since each restores the pointer it found.
PeerRequirementFunctionForTest::PeerRequirementFunctionForTest(PeerRequirementFunction function)
    : previous_(slot().exchange(function)) {}

PeerRequirementFunctionForTest::~PeerRequirementFunctionForTest() {
  slot().store(previous_);
}

}  // namespace quorvine::tun_service::xpc
