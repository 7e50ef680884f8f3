#pragma once
// Does real traffic leave through the path the network mode provides: the fixed safety targets,
// one check of a target, the classes of transport failures, the report and its verdict.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::network_safety {

inline constexpr std::string_view kTunEndpoint = "system-tun";
inline constexpr std::string_view kOpenAiTarget = "openai";
inline constexpr std::chrono::seconds kLocalConnectTimeout{5};
inline constexpr std::chrono::seconds kTunConnectTimeout{6};
inline constexpr std::chrono::seconds kRequestTimeout{12};
inline constexpr int kMaxRedirects = 3;

// The local route's single retry.
inline constexpr std::chrono::seconds kLocalRetryPause{1};
inline constexpr std::string_view kLocalRetryText = "连接检查用时较长，等待 1 秒后重试";
inline constexpr std::string_view kLocalPrefix = "连接检查暂未通过";

// The TUN route's retries: one overall limit, a pause between attempts, at most three attempts.
inline constexpr std::chrono::seconds kTunCheckLimit{30};
inline constexpr std::chrono::seconds kTunAttemptPause{1};
inline constexpr int kTunAttempts = 3;
inline constexpr std::string_view kTunCheckCutText = "TUN 外网检查总时限已到；未继续重试";
inline constexpr std::string_view kTunCheckStoppedText = "TUN 外网检查已中止";

struct SafetyTarget {
  std::string name;
  std::string url;
  std::uint16_t expected_status = 204;
  bool advisory = false;
};

inline auto record_table(record::Tag<SafetyTarget>) {
  using T = SafetyTarget;
  return record::table<T>("SafetyTarget", record::required("name", &T::name),
                          record::required("url", &T::url),
                          record::required("expectedStatus", &T::expected_status),
                          record::required("advisory", &T::advisory));
}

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

// Where the checks go and whom they trust: the fixed targets and the system's store, or a test's
// loopback servers and throw-away CA.
struct Reach {
  std::vector<SafetyTarget> targets = default_targets();
  std::string trusted_ca_file{};  // empty: the system store
};

// The class of a failed exchange and the detail "{class text}：{cause}".
struct Classified {
  TransportFailure failure = TransportFailure::Other;
  std::string detail;
};
Classified transport_error(const base::http::Error& error);

// The client whose requests follow the system's routes (no proxy of any kind), so that a TUN
// device captures them.
Result<base::http::Client> tun_client();
// The same client trusting `trusted_ca_file` (empty: the system store).
Result<base::http::Client> tun_client_trusting(const std::string& trusted_ca_file);

// One GET of the target; never fails: every problem is a failed check. `stop` abandons the
// request, which then reads as a failed check.
NetworkSafetyCheck check_target(const base::http::Client& client, const SafetyTarget& target,
                                std::stop_token stop = {});

// `check_target` for every target at once; the checks in target order. `stop` abandons them.
std::vector<NetworkSafetyCheck> run_checks(const base::http::Client& client,
                                           const std::vector<SafetyTarget>& targets,
                                           std::stop_token stop = {});

// Success when a basic target of `targets` passed; every failed check gives a warning.
NetworkSafetyReport assemble_report(std::string proxy_endpoint,
                                    std::vector<NetworkSafetyCheck> checks,
                                    const std::vector<SafetyTarget>& targets);

// Whether the verdict may say that the local kernel runs: only the kernel session start knows.
enum class KernelClaim { Started, Unknown };

// The report when it passed, else the network-check error listing every failed check.
Result<NetworkSafetyReport> require_connectivity(NetworkSafetyReport report,
                                                 std::string_view prefix,
                                                 KernelClaim claim = KernelClaim::Started);

// "{target}；{detail}；{latency} ms" in the application log, warn when the check failed.
void log_check(const NetworkSafetyCheck& check);

// "http://127.0.0.1:{mixedPort}": the kernel's mixed port as the one proxy of every scheme.
std::string local_proxy_address(std::uint16_t mixed_port);

// The local route's client: the kernel's mixed port as the one proxy, its time-outs and redirects.
base::http::ClientOptions local_client_options(std::uint16_t mixed_port,
                                               const std::string& trusted_ca_file = {});

// One pass of the three checks through the kernel's mixed port, each logged; not judged, not
// retried. Fails only when the client cannot be built. `stop` abandons the requests.
Result<NetworkSafetyReport> inspect_local_proxy(const models::AppSettings& settings,
                                                const Reach& reach = {}, std::stop_token stop = {});

// A pass that succeeded, after at most one retry when a basic check failed in a way that may
// pass on a second try; else the network-check error.
Result<NetworkSafetyReport> verify_local_proxy(const models::AppSettings& settings,
                                               const Reach& reach = {});

// What the TUN route's retries run against.
struct TunRetry {
  std::vector<SafetyTarget> targets = default_targets();
  // The end of the whole check; unset: the overall limit from the call's start.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // The caller's end: the running checks are abandoned and the call fails.
  std::stop_token stop{};
};

// Called before each attempt's requests: false on the first attempt, true on a retry.
using TunProgress = std::function<void(bool retry)>;

// Up to three attempts over the TUN route within one deadline; a retry re-checks only the basic
// targets that failed in a way that may pass on a second try. With `stop_early` the first basic
// target that passes ends the check at once.
Result<NetworkSafetyReport> inspect_tun_with_retry(const base::http::Client& client,
                                                   const TunProgress& progress, bool stop_early,
                                                   const TunRetry& retry = {},
                                                   KernelClaim claim = KernelClaim::Started);
// The command's check: no progress, every attempt's checks awaited.
Result<NetworkSafetyReport> verify_tun_route(const base::http::Client& client,
                                             const TunRetry& retry = {});
Result<NetworkSafetyReport> verify_tun_route_with_progress(const base::http::Client& client,
                                                           const TunProgress& progress,
                                                           const TunRetry& retry = {});
// The kernel session start's check: stops at the first basic target that passes.
Result<NetworkSafetyReport> verify_tun_startup(const base::http::Client& client,
                                               const TunProgress& progress,
                                               const TunRetry& retry = {});

// A check for every target the report lacks, over a fresh TUN-route client; the checks in
// target order, success and warnings computed afresh. `stop` abandons the requests.
Result<NetworkSafetyReport> finish_tun_diagnostics(NetworkSafetyReport report,
                                                   const Reach& reach = {},
                                                   std::stop_token stop = {});

// The command: the stored network mode picks the route; a failed verdict is the error.
Result<NetworkSafetyReport> run_network_safety_check(const storage::AppStorage& store,
                                                     const Reach& reach = {});

}  // namespace quorvine::network_safety
