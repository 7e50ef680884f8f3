#pragma once
// The system's proxy settings read through SystemConfiguration rather than `networksetup`: the
// proxies in effect, the primary network service and its saved proxy configuration. Both the
// application and the helper read with these; the platform root is passed in, since the helper
// takes its root from the build only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/system_configuration.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::tun_service::proxy_preferences {

namespace fs = std::filesystem;
namespace sc = platform::system_configuration;

using Dictionary = sc::Dictionary;
// Failures are plain Chinese texts.
template <typename T>
using TextResult = base::Result<T, std::string>;

inline constexpr std::string_view kClientName = "Quorvine";
inline constexpr std::string_view kLoopback = "127.0.0.1";
inline constexpr std::string_view kExceptionsList = "ExceptionsList";
// The protocols of a proxies dictionary, in this order.
inline constexpr std::string_view kProtocols[] = {"HTTP", "HTTPS", "SOCKS"};

inline constexpr std::string_view kNoActiveServiceText = "没有检测到活动网络服务";
inline constexpr std::string_view kNoServiceNameText = "无法读取活动服务名称";

// "{step}失败（SystemConfiguration {code}）" with the thread's SCError.
std::string failure_text(std::string_view step);
std::string failure_text(std::string_view step, int status);

// A preferences session under the client name "Quorvine".
TextResult<sc::Preferences> preferences(const fs::path& root);
// The network service with this identifier.
TextResult<sc::NetworkService> service(const sc::Preferences& session, std::string_view id);
// The service's "Proxies" protocol configuration (JSON null when it has none).
TextResult<Dictionary> proxy_protocol(const sc::NetworkService& service);

// The primary service's identifier from the dynamic store (IPv4 first, then IPv6), or none.
std::optional<std::string> primary_service(const fs::path& root);

// The value under `key` as a signed 32-bit number; 0 when absent, not a number or out of range.
std::int32_t number(const Dictionary& dictionary, std::string_view key);
// The text under `key`; none when absent or not a string.
std::optional<std::string> string(const Dictionary& dictionary, std::string_view key);
// The strings of "ExceptionsList" in order; other elements are skipped.
std::vector<std::string> exclusions(const Dictionary& dictionary);

// True when HTTP, HTTPS and SOCKS are each on (Enable exactly 1), at 127.0.0.1 and `port`.
bool matches_loopback(const Dictionary& proxies, std::uint16_t port);
// `matches_loopback` on the proxies in effect; false when the system gives none.
bool loopback_is_active(const fs::path& root, std::uint16_t port);

struct PrimaryProxy {
  std::string service_id;
  system_proxy::MacServiceProxyState state;
};

// The primary service's identifier and proxy configuration.
TextResult<PrimaryProxy> capture_primary_proxy(const fs::path& root);

}  // namespace quorvine::tun_service::proxy_preferences
