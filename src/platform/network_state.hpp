#pragma once
// The macOS network configuration of this build: the network services in service order with
// their devices, addresses and SystemConfiguration "Proxies" dictionaries, and the default route,
// kept in one JSON state file under the platform root. The stand-ins for `networksetup` and
// `route` and the SystemConfiguration readers all read and write this one file.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvine::platform::network_state {

namespace fs = std::filesystem;

// Where the state lives, as a macOS path under the platform root.
inline constexpr std::string_view kStatePath =
    "/Library/Preferences/SystemConfiguration/quorvine-network-state.json";

// Keys of a "Proxies" dictionary as SystemConfiguration names them.
namespace keys {
inline constexpr std::string_view kExceptionsList = "ExceptionsList";
inline constexpr std::string_view kAutoConfigEnable = "ProxyAutoConfigEnable";
inline constexpr std::string_view kAutoConfigUrl = "ProxyAutoConfigURLString";
inline constexpr std::string_view kAutoDiscoveryEnable = "ProxyAutoDiscoveryEnable";
}  // namespace keys

// One network service.
struct Service {
  std::string id;             // the service identifier (SystemConfiguration's ServiceID)
  std::string name;           // the user-visible name; empty when the service has none
  std::string hardware_port;  // "Wi-Fi", "Ethernet", ...
  std::string device;         // "en0"; empty when the service has no device
  bool enabled = true;
  std::string ipv4;  // the IPv4 address; empty when none
  std::string ipv6;  // the IPv6 address; empty when none
  // The "Proxies" protocol's configuration: none when the service has no such protocol, a JSON
  // null when the protocol has no configuration, else an object. Values keep the types stored, so
  // a value of the wrong type can be represented.
  std::optional<base::json::Value> proxies;

  friend bool operator==(const Service&, const Service&) = default;
};

struct State {
  std::vector<Service> services;        // in service order
  std::string default_route_interface;  // empty when there is no default route

  friend bool operator==(const State&, const State&) = default;
};

// A "Proxies" dictionary of a freshly configured service: every proxy off, no servers, no
// exceptions, no automatic configuration.
base::json::Value default_proxies();

// The state file under `root`.
fs::path state_path(const fs::path& root);

// The state's JSON text (pretty, stable key order) and its reading; a failure is the reason.
std::string to_json(const State& state);
base::Result<State, std::string> from_json(std::string_view text);

// Reads the state. A missing file is a machine without network services.
base::Result<State, std::string> read(const fs::path& root);

// Replaces the state file whole; other readers see the old or the new state, never a mix.
base::Status<std::string> write(const fs::path& root, const State& state);

// Reads, changes and writes back the state while holding the state's lock, so that concurrent
// tools never lose each other's changes. A failure of `change` ends the update without writing.
base::Status<std::string> update(const fs::path& root,
                                 const std::function<base::Status<std::string>(State&)>& change);

// The service with this name (as `networksetup` takes it), or null.
Service* find_by_name(State& state, std::string_view name);
const Service* find_by_name(const State& state, std::string_view name);

}  // namespace quorvine::platform::network_state
