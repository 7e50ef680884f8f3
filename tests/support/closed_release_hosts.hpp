#pragma once
// The application checks for updates by itself a few seconds after its start. Started by a test,
// its release hosts lead to a closed loopback port (nothing listens on port 1, so the connection
// is refused at once), never beyond this machine.

#include <string>
#include <utility>

namespace quorvine::test {

inline constexpr const char* kReleaseHostsVariable = "QUORVINE_RELEASE_HOSTS_FOR_TEST";
inline constexpr const char* kClosedReleaseHosts = "127.0.0.1:1";

// The variable as an entry of a child's environment.
inline std::pair<std::string, std::string> closed_release_hosts() {
  return {kReleaseHostsVariable, kClosedReleaseHosts};
}

}  // namespace quorvine::test
