#pragma once
// The network services whose proxy the application takes over, and reading and writing one
// service's proxy settings through `networksetup`; with the parsers of the tools' outputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "system_proxy/command_runner.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::system_proxy {

// The options of one proxy protocol.
struct ProxyOptions {
  std::string_view getter;
  std::string_view setter;
  std::string_view state;
};

inline constexpr ProxyOptions kWebProxy{"-getwebproxy", "-setwebproxy", "-setwebproxystate"};
inline constexpr ProxyOptions kSecureWebProxy{"-getsecurewebproxy", "-setsecurewebproxy",
                                              "-setsecurewebproxystate"};
inline constexpr ProxyOptions kSocksProxy{"-getsocksfirewallproxy", "-setsocksfirewallproxy",
                                          "-setsocksfirewallproxystate"};

// One network service as the service order lists it.
struct MacNetworkServiceEntry {
  std::string service;
  std::string device;  // empty when none was found
  bool enabled = true;

  friend bool operator==(const MacNetworkServiceEntry&, const MacNetworkServiceEntry&) = default;
};

// ---- parsers of the tools' outputs ----

// The tools' words compare without regard to ASCII letter case ("Yes", "ENABLED: yes").
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The lines of an output: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> output_lines(std::string_view output);

// `networksetup -listnetworkserviceorder`: every service with a hardware-port line, in order.
std::vector<MacNetworkServiceEntry> parse_service_order(std::string_view output);

// `networksetup -listnetworkserviceorder`: the name of every service it lists, enabled or not,
// with a hardware-port line or without.
std::vector<std::string> parse_listed_services(std::string_view output);

// `route -n get default`: the default route's interface, when one is named.
std::optional<std::string> parse_default_interface(std::string_view output);

// `networksetup -getinfo`: whether an "IP address" or "IPv6 IP address" line holds an address that
// is neither none nor link-local.
bool has_real_address(std::string_view output);

// A "Port" value: decimal 0 to 65535 with at most one leading "+"; anything else is 0.
std::uint16_t parse_port(std::string_view value);

// `networksetup -getwebproxy` and its likes.
ProxyProtocolState parse_proxy(std::string_view output);

// `networksetup -getproxybypassdomains`.
std::vector<std::string> parse_bypass(std::string_view output);

// Whether a line of the output, trimmed, is "enabled: yes" (PAC) or "auto proxy discovery: on",
// in any letter case.
bool says_pac_enabled(std::string_view output);
bool says_discovery_on(std::string_view output);

// `networksetup -getautoproxyurl` and `-getproxyautodiscovery` of one service; "(null)" reads as
// no URL.
AutoProxyState parse_auto_proxy(std::string_view url_output, std::string_view discovery_output);

// ---- operations ----

// The command lines of the reads.
CommandLine service_order_read();
CommandLine default_route_read();
CommandLine info_read(std::string_view service);
CommandLine proxy_read(std::string_view service, std::string_view getter);
CommandLine bypass_read(std::string_view service);

// The names of the active physical network services in service order (possibly none), through
// `reads`: what already ran there is not run again, and with room for more than one command the
// independent reads run together.
Result<std::vector<std::string>> mac_active_physical_network_services(ToolReads& reads);
Result<std::vector<std::string>> mac_active_physical_network_services(std::size_t at_once = 1);

// The names of every network service the system has now, in service order: a service missing
// here was removed or renamed.
Result<std::vector<std::string>> mac_listed_network_services();

// Reads one protocol of a service (`getter` is one of the getter options).
Result<ProxyProtocolState> mac_get_proxy(std::string_view service, std::string_view getter);

// Writes one protocol: its server and port when both are set, then its on/off state.
Status mac_set_proxy(std::string_view service, const ProxyOptions& options,
                     const ProxyProtocolState& state);

// Reads a service's PAC URL and auto-discovery state.
Result<AutoProxyState> mac_get_auto_proxy(std::string_view service);

// Reads a service's bypass list.
Result<std::vector<std::string>> mac_get_bypass(std::string_view service);

// Sets a service's bypass list; an empty list is written as the single entry "Empty".
Status mac_set_bypass(std::string_view service, const std::vector<std::string>& entries);

}  // namespace quorvine::system_proxy
