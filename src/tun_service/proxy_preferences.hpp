#pragma once
// The system's proxy settings read through SystemConfiguration rather than `networksetup` (the
// proxies in effect, the primary network service and its saved proxy configuration), and the
// helper's lease on the primary service's proxy. Both executables read with these; the platform
// root is passed in, since the helper takes its root from the build only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/system_configuration.hpp"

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

// ---- the helper's system-proxy lease ----

inline constexpr std::string_view kEnable = "Enable";
inline constexpr std::string_view kProxy = "Proxy";
inline constexpr std::string_view kPort = "Port";
// Exceptions the lease makes sure of, in this order.
inline constexpr std::string_view kLeaseExceptions[] = {"localhost", "127.0.0.1", "::1", "*.local"};
inline constexpr std::chrono::milliseconds kReadBackLimit{650};
inline constexpr std::chrono::milliseconds kReadBackPoll{5};

inline constexpr std::string_view kServiceChangedText = "活动网络服务已变化，请再次切换";
inline constexpr std::string_view kLeaseChangedText = "系统代理所属网络服务或设置已变化";
inline constexpr std::string_view kBackupFormText = "系统代理备份格式不正确";
inline constexpr std::string_view kReadBackTimeoutText = "macOS 系统代理回读超时";

using Bytes = std::vector<std::uint8_t>;

// Dictionary equality as CFEqual has it: key order does not count, numbers compare by value.
bool same_dictionary(const Dictionary& left, const Dictionary& right);
// The dictionary as a binary property list (format 1.0), and back; failures are texts.
TextResult<Bytes> serialized(const Dictionary& dictionary);
TextResult<Dictionary> deserialize(const Bytes& bytes);

// The protocol's configuration dictionary, or an empty one when it has none.
Dictionary configuration(const Dictionary& protocol);
// What to write back when a lease ends: the previous dictionary when nothing changed since the
// lease wrote `applied`; otherwise the current one with each owned group that still holds what
// the lease wrote put back to `previous`.
Dictionary restore_owned_fields(const Dictionary& current, const Dictionary& applied,
                                const Dictionary& previous);

// A preferences session locked without waiting, unlocked when it goes.
class Preferences {
 public:
  static TextResult<Preferences> lock(const fs::path& root);
  Preferences(Preferences&& other) noexcept;
  Preferences& operator=(Preferences&& other) noexcept;
  ~Preferences();

  sc::Preferences& session() { return *session_; }
  // Sets the service's proxy configuration, commits and applies.
  base::Status<std::string> write(std::string_view service_id, const Dictionary& dictionary);

 private:
  explicit Preferences(sc::Preferences session) : session_(std::move(session)) {}
  std::optional<sc::Preferences> session_;
};

// The proxies in effect, as SCDynamicStoreCopyProxies gives them.
using EffectiveProxies = std::function<std::optional<Dictionary>()>;

// Polls `effective` until `done` holds for what it gives: checked first, then every 5 ms until
// 650 ms have passed since the wait began.
base::Status<std::string> wait_effective(const EffectiveProxies& effective,
                                         const std::function<bool(const Dictionary&)>& done);

// The helper's ownership of the primary service's proxy: what the service had before the first
// enable and what the lease wrote last.
class ProxyLease {
 public:
  // `owner`: the user the lease is held for. Where the network configuration's folder is not
  // root's alone (the platform root of a build an ordinary user made is the user's), root changes
  // it with that user's file access, so only where that user could.
  explicit ProxyLease(fs::path root, std::optional<uid_t> owner = std::nullopt);
  ProxyLease(ProxyLease&& other) noexcept;
  ProxyLease& operator=(ProxyLease&& other) noexcept;
  ProxyLease(const ProxyLease&) = delete;
  ProxyLease& operator=(const ProxyLease&) = delete;
  // Restores, its error dropped.
  ~ProxyLease();

  // Points HTTP, HTTPS and SOCKS of `service_id` (which must be the primary service) at
  // 127.0.0.1:`port` and waits until they are in effect.
  base::Status<std::string> enable(std::uint16_t port, std::string_view service_id);
  // Puts back the owned fields nobody changed since and empties the lease.
  base::Status<std::string> restore();

  bool held() const { return record_.has_value(); }
  // Reads the proxies in effect from `effective` instead of the dynamic store.
  void set_effective_proxies_for_test(EffectiveProxies effective);
  // Replaces the stored previous value (a backup that no longer decodes, for instance).
  void set_previous_for_test(Bytes previous);

 private:
  struct Record {
    std::string service;
    Bytes previous;
    Bytes applied;
  };
  fs::path root_;
  std::optional<uid_t> owner_;
  std::optional<Record> record_;
  EffectiveProxies effective_;
};

}  // namespace quorvine::tun_service::proxy_preferences
