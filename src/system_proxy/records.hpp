#pragma once
// The records of the system proxy: the saved settings of the network services (the snapshot
// document's form), and the status and compatibility replies for the page.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/record.hpp"

namespace quorvine::system_proxy {

// One proxy protocol of one network service.
struct ProxyProtocolState {
  bool enabled = false;
  std::string server;  // empty when none is set
  std::uint16_t port = 0;

  friend bool operator==(const ProxyProtocolState&, const ProxyProtocolState&) = default;
};

inline auto record_table(record::Tag<ProxyProtocolState>) {
  using P = ProxyProtocolState;
  return record::table<P>("ProxyProtocolState", record::required("enabled", &P::enabled),
                          record::required("server", &P::server),
                          record::required("port", &P::port));
}

// A service's automatic proxy configuration (PAC URL and auto-discovery), which a takeover leaves
// as it is.
struct AutoProxyState {
  bool pac_enabled = false;
  std::string pac_url;  // empty when none is set
  bool discovery = false;

  friend bool operator==(const AutoProxyState&, const AutoProxyState&) = default;
};

inline auto record_table(record::Tag<AutoProxyState>) {
  using A = AutoProxyState;
  return record::table<A>("AutoProxyState", record::required("pacEnabled", &A::pac_enabled),
                          record::required("pacUrl", &A::pac_url),
                          record::required("discovery", &A::discovery));
}

// The proxy configuration of one network service.
struct MacServiceProxyState {
  std::string service;  // the name as the service order lists it
  ProxyProtocolState http;
  ProxyProtocolState https;
  ProxyProtocolState socks;
  std::vector<std::string> bypass_domains;  // in the order the system reports them
  // What the takeover found; none in a capture, and in a document an older build wrote.
  std::optional<AutoProxyState> auto_proxy{};

  friend bool operator==(const MacServiceProxyState&, const MacServiceProxyState&) = default;
};

inline auto record_table(record::Tag<MacServiceProxyState>) {
  using S = MacServiceProxyState;
  return record::table<S>("MacServiceProxyState", record::required("service", &S::service),
                          record::required("http", &S::http), record::required("https", &S::https),
                          record::required("socks", &S::socks),
                          record::required("bypassDomains", &S::bypass_domains),
                          record::optional("autoProxy", &S::auto_proxy));
}

// An address and port the application pointed the system proxy at.
struct ProxyEndpoint {
  std::string server;
  std::uint16_t port = 0;

  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

inline auto record_table(record::Tag<ProxyEndpoint>) {
  using E = ProxyEndpoint;
  return record::table<E>("ProxyEndpoint", record::required("server", &E::server),
                          record::required("port", &E::port));
}

// A service whose proxy already pointed at the application's endpoint when the first takeover
// found it, and was saved switched off.
struct OwnEndpointFound {
  std::string service;
  ProxyEndpoint endpoint;

  friend bool operator==(const OwnEndpointFound&, const OwnEndpointFound&) = default;
};

inline auto record_table(record::Tag<OwnEndpointFound>) {
  using F = OwnEndpointFound;
  return record::table<F>("OwnEndpointFound", record::required("service", &F::service),
                          record::required("endpoint", &F::endpoint));
}

// The three forms of a saved configuration. This build only captures the macOS form; the others
// belong to the document format and are read like it.
struct MacosSnapshot {
  std::vector<MacServiceProxyState> services;
  // Set in the document while the saved settings are being put back: a restore cut off half-way
  // left states of its own, which the next one must know for the application's. None in a
  // capture, and in a document an older build wrote.
  std::optional<bool> restoring{};
  // False in the document while the takeover runs, when every state on its way is the
  // application's; true once every write has been made: from then on only its final image is the
  // application's, and anything else, the saved settings included, is the user's. None in a
  // capture, and in a document an older build wrote, which counts as taken over.
  std::optional<bool> taken_over{};
  // Every endpoint the application wrote while the document stood, oldest first, the one it
  // writes or wrote last at the end; written before the first of those writes. None in a capture,
  // and in a document an older build wrote, whose only endpoint is the current mixed port.
  std::optional<std::vector<ProxyEndpoint>> endpoints{};
  // The services the first takeover found already pointing at the application's endpoint.
  std::optional<std::vector<OwnEndpointFound>> own_endpoint_found{};

  friend bool operator==(const MacosSnapshot&, const MacosSnapshot&) = default;
};

struct LinuxSnapshot {
  std::map<std::string, std::string> values;

  friend bool operator==(const LinuxSnapshot&, const LinuxSnapshot&) = default;
};

struct WindowsSnapshot {
  std::uint32_t proxy_enable = 0;
  std::optional<std::string> proxy_server{};
  std::optional<std::string> proxy_override{};
  std::optional<std::string> auto_config_url{};

  friend bool operator==(const WindowsSnapshot&, const WindowsSnapshot&) = default;
};

inline auto record_table(record::Tag<MacosSnapshot>) {
  return record::table<MacosSnapshot>(
      "Macos", record::required("services", &MacosSnapshot::services),
      record::optional("restoring", &MacosSnapshot::restoring),
      record::optional("takenOver", &MacosSnapshot::taken_over),
      record::optional("endpoints", &MacosSnapshot::endpoints),
      record::optional("ownEndpointFound", &MacosSnapshot::own_endpoint_found));
}

inline auto record_table(record::Tag<LinuxSnapshot>) {
  return record::table<LinuxSnapshot>("Linux", record::required("values", &LinuxSnapshot::values));
}

inline auto record_table(record::Tag<WindowsSnapshot>) {
  using W = WindowsSnapshot;
  return record::table<W>("Windows", record::required("proxy_enable", &W::proxy_enable),
                          record::optional("proxy_server", &W::proxy_server),
                          record::optional("proxy_override", &W::proxy_override),
                          record::optional("auto_config_url", &W::auto_config_url));
}

// One saved system-proxy configuration; equality compares every text byte for byte, in order.
using SystemProxySnapshot = std::variant<MacosSnapshot, LinuxSnapshot, WindowsSnapshot>;

inline auto record_union(record::Tag<SystemProxySnapshot>) {
  return record::tagged<SystemProxySnapshot>("SystemProxySnapshot", "platform",
                                             {"macos", "linux", "windows"},
                                             {"Macos", "Linux", "Windows"});
}

// What an automatic resume saw before its kernel started, and requires again at its takeover.
using ResumeProxyGuard = SystemProxySnapshot;

// The reply of `system_proxy_status`, and the result of every takeover and restore.
struct SystemProxyStatus {
  bool active = false;
  std::optional<std::string> snapshot_path;  // none only when the path cannot be computed
  std::string platform = "macos";
  // Not in the reply. While the snapshot document stands: the active services of which a protocol
  // points at one of the application's endpoints, in order, and the first endpoint pointed at.
  // With the kernel stopped, these are what a stop has yet to give back.
  std::vector<std::string> pointing{};
  std::optional<ProxyEndpoint> pointed_at{};

  friend bool operator==(const SystemProxyStatus&, const SystemProxyStatus&) = default;
};

inline auto record_table(record::Tag<SystemProxyStatus>) {
  using S = SystemProxyStatus;
  return record::table<S>("SystemProxyStatus", record::required("active", &S::active),
                          record::required("snapshotPath", &S::snapshot_path),
                          record::required("platform", &S::platform));
}

// The reply of `check_system_proxy_compatibility`: a check built for another platform.
struct ProxyCompatibility {
  bool supported = false;
  bool system_configured = false;
  bool compatible = false;
  std::string expected_proxy;
  std::optional<std::string> resolved_http;
  std::optional<std::string> resolved_https;
  std::string detail;

  friend bool operator==(const ProxyCompatibility&, const ProxyCompatibility&) = default;
};

inline auto record_table(record::Tag<ProxyCompatibility>) {
  using C = ProxyCompatibility;
  return record::table<C>("ProxyCompatibility", record::required("supported", &C::supported),
                          record::required("systemConfigured", &C::system_configured),
                          record::required("compatible", &C::compatible),
                          record::required("expectedProxy", &C::expected_proxy),
                          record::required("resolvedHttp", &C::resolved_http),
                          record::required("resolvedHttps", &C::resolved_https),
                          record::required("detail", &C::detail));
}

}  // namespace quorvine::system_proxy
