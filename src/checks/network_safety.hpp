#pragma once
// Does real traffic leave through the path the network mode provides: the fixed safety targets,
// one check of a target, the classes of transport failures, the report and its verdict.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::network_safety {

inline constexpr std::string_view kTunEndpoint = "system-tun";
inline constexpr std::string_view kOpenAiTarget = "openai";
inline constexpr std::chrono::seconds kTunConnectTimeout{6};
inline constexpr std::chrono::seconds kRequestTimeout{12};
inline constexpr int kMaxRedirects = 3;

struct SafetyTarget {
  std::string name;
  std::string url;
  std::uint16_t expected_status = 204;
  bool advisory = false;
};

// google, cloudflare (both basic, 204), openai (advisory, 401), in this order.
const std::vector<SafetyTarget>& default_targets();

enum class TransportFailure {
  Timeout,
  Certificate,
  Tls,
  TlsHandshakeInterrupted,
  Dns,
  Tunnel,
  Connect,
  Other,
};

inline auto record_enum(record::Tag<TransportFailure>) {
  return record::enumeration<TransportFailure>(
      "TransportFailure", {{TransportFailure::Timeout, "timeout"},
                           {TransportFailure::Certificate, "certificate"},
                           {TransportFailure::Tls, "tls"},
                           {TransportFailure::TlsHandshakeInterrupted, "tls_handshake_interrupted"},
                           {TransportFailure::Dns, "dns"},
                           {TransportFailure::Tunnel, "tunnel"},
                           {TransportFailure::Connect, "connect"},
                           {TransportFailure::Other, "other"}});
}

// timeout, tls_handshake_interrupted, dns, tunnel and connect may pass on a second try.
bool retryable(TransportFailure failure);

struct NetworkSafetyCheck {
  std::string target;
  std::string url;
  bool success = false;
  std::uint16_t expected_status = 0;
  std::optional<std::uint16_t> actual_status;
  std::uint64_t latency_ms = 0;
  std::string detail;
  std::optional<TransportFailure> failure_kind;
};

inline auto record_table(record::Tag<NetworkSafetyCheck>) {
  using C = NetworkSafetyCheck;
  return record::table<C>(
      "NetworkSafetyCheck", record::required("target", &C::target),
      record::required("url", &C::url), record::required("success", &C::success),
      record::required("expectedStatus", &C::expected_status),
      record::optional("actualStatus", &C::actual_status),
      record::required("latencyMs", &C::latency_ms), record::required("detail", &C::detail),
      record::optional("failureKind", &C::failure_kind));
}

struct NetworkSafetyReport {
  bool success = false;
  std::string proxy_endpoint;
  std::vector<NetworkSafetyCheck> checks;
  std::vector<std::string> warnings;
};

inline auto record_table(record::Tag<NetworkSafetyReport>) {
  using R = NetworkSafetyReport;
  return record::table<R>("NetworkSafetyReport", record::required("success", &R::success),
                          record::required("proxyEndpoint", &R::proxy_endpoint),
                          record::required("checks", &R::checks),
                          record::required("warnings", &R::warnings));
}

// The class of a failed exchange and the detail "{class text}：{cause}".
struct Classified {
  TransportFailure failure = TransportFailure::Other;
  std::string detail;
};
Classified transport_error(const base::http::Error& error);

// The client whose requests follow the system's routes (no proxy of any kind), so that a TUN
// device captures them.
Result<base::http::Client> tun_client();

// One GET of the target; never fails: every problem is a failed check. `stop` abandons the
// request, which then reads as a failed check.
NetworkSafetyCheck check_target(const base::http::Client& client, const SafetyTarget& target,
                                std::stop_token stop = {});

// Success when a basic target of `targets` passed; every failed check gives a warning.
NetworkSafetyReport assemble_report(std::string proxy_endpoint,
                                    std::vector<NetworkSafetyCheck> checks,
                                    const std::vector<SafetyTarget>& targets);

// The report when it passed, else the network-check error listing every failed check.
Result<NetworkSafetyReport> require_connectivity(NetworkSafetyReport report,
                                                 std::string_view prefix);

// "{target}；{detail}；{latency} ms" in the application log, warn when the check failed.
void log_check(const NetworkSafetyCheck& check);

}  // namespace quorvine::network_safety
