#pragma once
// SystemConfiguration as this build offers it: preferences sessions with their lock, network
// services and their "Proxies" protocol, the dynamic store's global IPv4 and IPv6 entries and the
// proxies in effect, all over the network state file (platform/network_state.hpp). Dictionaries
// are JSON objects whose values keep the types stored, as CFDictionary values do.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/network_state.hpp"

namespace quorvine::platform::system_configuration {

namespace fs = std::filesystem;

using Dictionary = base::json::Value;

// Status codes, as SCError reports them.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFailed = 1001;
inline constexpr int kStatusNoKey = 1004;
inline constexpr int kStatusNeedLock = 1007;
inline constexpr int kStatusPrefsBusy = 3002;

// Keys of the dynamic store.
inline constexpr std::string_view kGlobalIpv4Key = "State:/Network/Global/IPv4";
inline constexpr std::string_view kGlobalIpv6Key = "State:/Network/Global/IPv6";
inline constexpr std::string_view kPrimaryServiceKey = "PrimaryService";
inline constexpr std::string_view kPrimaryInterfaceKey = "PrimaryInterface";

// SCError: the status of the last failed call on this thread.
int last_error();

// A network service as SCNetworkServiceCopy gives it.
struct NetworkService {
  std::string id;
  std::optional<std::string> name;  // SCNetworkServiceGetName; none when the service has none
  // The "Proxies" protocol: none when the service has none (SCNetworkServiceCopyProtocol fails);
  // otherwise its configuration, JSON null when it has none.
  std::optional<Dictionary> proxies_protocol;
};

// A preferences session (SCPreferencesCreate): a view of the configuration taken when it was
// created, changed in memory and written by commit while the session holds the lock.
class Preferences {
 public:
  // Fails (with last_error set) when the configuration cannot be read.
  static std::optional<Preferences> create(const fs::path& root, std::string_view client_name);

  Preferences(Preferences&&) noexcept;
  Preferences& operator=(Preferences&&) noexcept;
  ~Preferences();

  const std::string& client_name() const { return client_name_; }

  // SCPreferencesLock. Without `wait`, a lock held by another session fails at once with
  // kStatusPrefsBusy. The lock is also released when the session goes.
  bool lock(bool wait);
  bool unlock();

  // SCNetworkServiceCopy: fails with kStatusNoKey for an unknown identifier.
  std::optional<NetworkService> copy_service(std::string_view service_id) const;

  // SCNetworkProtocolSetConfiguration on the service's "Proxies" protocol, in this session only.
  bool set_proxies(std::string_view service_id, const Dictionary& configuration);
  // SCPreferencesCommitChanges: writes this session's changes; needs the lock (kStatusNeedLock).
  bool commit();
  // SCPreferencesApplyChanges: committed changes are in effect at once in this build.
  bool apply();

 private:
  Preferences(fs::path root, std::string client_name, network_state::State state);

  fs::path root_;
  std::string client_name_;
  network_state::State state_;
  bool changed_ = false;
  struct Session;
  std::unique_ptr<Session> session_;
};

// SCDynamicStoreCopyValue without a store: the dictionary stored under `key`, or none.
// "State:/Network/Global/IPv4" (and IPv6) name the primary service: the first enabled service in
// service order on the default-route interface that has an address of that family.
std::optional<Dictionary> dynamic_store_copy_value(const fs::path& root, std::string_view key);

// SCDynamicStoreCopyProxies without a store: the primary service's proxy configuration (an empty
// dictionary when it has none), or none when there is no primary service.
std::optional<Dictionary> dynamic_store_copy_proxies(const fs::path& root);

}  // namespace quorvine::platform::system_configuration
