#include "system_proxy/proxy_preferences.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quorvine::tun_service::proxy_preferences {

namespace {

constexpr std::int32_t kMaxPort = 65535;

const Dictionary* find(const Dictionary& dictionary, std::string_view key) {
  if (!dictionary.is_object()) {
    return nullptr;
  }
  const auto found = dictionary.find(std::string(key));
  return found == dictionary.end() ? nullptr : &*found;
}

std::string key_of(std::string_view protocol, std::string_view suffix) {
  return std::string(protocol) + std::string(suffix);
}

system_proxy::ProxyProtocolState captured(const Dictionary& configuration,
                                          std::string_view protocol) {
  const std::int32_t port = number(configuration, key_of(protocol, "Port"));
  return {
      .enabled = number(configuration, key_of(protocol, "Enable")) != 0,
      .server = string(configuration, key_of(protocol, "Proxy")).value_or(""),
      .port = port >= 0 && port <= kMaxPort ? static_cast<std::uint16_t>(port) : std::uint16_t{0}};
}

}  // namespace

std::string failure_text(std::string_view step) {
  return failure_text(step, sc::last_error());
}

std::string failure_text(std::string_view step, int status) {
  return std::string(step) + "失败（SystemConfiguration " + std::to_string(status) + "）";
}

TextResult<sc::Preferences> preferences(const fs::path& root) {
  auto session = sc::Preferences::create(root, kClientName);
  if (!session) {
    return base::fail(failure_text("读取系统网络偏好"));
  }
  return std::move(*session);
}

TextResult<sc::NetworkService> service(const sc::Preferences& session, std::string_view id) {
  auto copy = session.copy_service(id);
  if (!copy) {
    return base::fail(failure_text("读取活动网络服务"));
  }
  return std::move(*copy);
}

TextResult<Dictionary> proxy_protocol(const sc::NetworkService& service) {
  if (!service.proxies_protocol) {
    // SCNetworkServiceCopyProtocol finds no such protocol.
    return base::fail(failure_text("读取系统代理协议", sc::kStatusNoKey));
  }
  return *service.proxies_protocol;
}

std::optional<std::string> primary_service(const fs::path& root) {
  for (const std::string_view key : {sc::kGlobalIpv4Key, sc::kGlobalIpv6Key}) {
    const auto entry = sc::dynamic_store_copy_value(root, key);
    if (!entry) {
      continue;
    }
    if (auto id = string(*entry, sc::kPrimaryServiceKey)) {
      return id;
    }
  }
  return std::nullopt;
}

std::int32_t number(const Dictionary& dictionary, std::string_view key) {
  const Dictionary* value = find(dictionary, key);
  if (value == nullptr) {
    return 0;
  }
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int32_t>(n) : 0;
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n >= kMin && n <= kMax ? static_cast<std::int32_t>(n) : 0;
  }
  if (value->is_number_float()) {
    // Read only when the conversion loses nothing.
    const double n = value->get<double>();
    return std::trunc(n) == n && n >= kMin && n <= kMax ? static_cast<std::int32_t>(n) : 0;
  }
  return 0;
}

std::optional<std::string> string(const Dictionary& dictionary, std::string_view key) {
  const Dictionary* value = find(dictionary, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::vector<std::string> exclusions(const Dictionary& dictionary) {
  std::vector<std::string> entries;
  const Dictionary* list = find(dictionary, kExceptionsList);
  if (list == nullptr || !list->is_array()) {
    return entries;
  }
  for (const Dictionary& entry : *list) {
    if (entry.is_string()) {
      entries.push_back(entry.get<std::string>());
    }
  }
  return entries;
}

bool matches_loopback(const Dictionary& proxies, std::uint16_t port) {
  for (const std::string_view protocol : kProtocols) {
    if (number(proxies, key_of(protocol, "Enable")) != 1 ||
        number(proxies, key_of(protocol, "Port")) != port ||
        string(proxies, key_of(protocol, "Proxy")) != kLoopback) {
      return false;
    }
  }
  return true;
}

bool loopback_is_active(const fs::path& root, std::uint16_t port) {
  const auto proxies = sc::dynamic_store_copy_proxies(root);
  return proxies && matches_loopback(*proxies, port);
}

TextResult<PrimaryProxy> capture_primary_proxy(const fs::path& root) {
  const auto id = primary_service(root);
  if (!id) {
    return base::fail(std::string(kNoActiveServiceText));
  }
  auto session = preferences(root);
  if (!session) {
    return base::fail(std::move(session).error());
  }
  auto found = service(*session, *id);
  if (!found) {
    return base::fail(std::move(found).error());
  }
  if (!found->name) {
    return base::fail(std::string(kNoServiceNameText));
  }
  auto protocol = proxy_protocol(*found);
  if (!protocol) {
    return base::fail(std::move(protocol).error());
  }
  const Dictionary configuration = protocol->is_object() ? *protocol : Dictionary::object();
  return PrimaryProxy{.service_id = *id,
                      .state = {.service = *found->name,
                                .http = captured(configuration, "HTTP"),
                                .https = captured(configuration, "HTTPS"),
                                .socks = captured(configuration, "SOCKS"),
                                .bypass_domains = exclusions(configuration)}};
}

}  // namespace quorvine::tun_service::proxy_preferences
