#pragma once
// The primary service's proxy captured for the system-proxy snapshot, read through
// SystemConfiguration (the readers themselves are shared with the helper).

#include <filesystem>
#include <string>

#include "system_proxy/records.hpp"
#include "tun_service/proxy_preferences.hpp"

namespace quorvine::tun_service::proxy_preferences {

struct PrimaryProxy {
  std::string service_id;
  system_proxy::MacServiceProxyState state;
};

// The primary service's identifier and proxy configuration.
TextResult<PrimaryProxy> capture_primary_proxy(const fs::path& root);

}  // namespace quorvine::tun_service::proxy_preferences
