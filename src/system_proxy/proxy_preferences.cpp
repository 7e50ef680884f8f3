/*
 * Builds a proxy record for the primary network service from its stored preferences. The lookup
 * goes from the service identifier to a preferences session, the service, its name and its proxy
 * dictionary, and the first step that fails ends it with an error text. The automatic proxy record
 * is left unset.
 */
#include "system_proxy/proxy_preferences.hpp"

namespace quorvine::tun_service::proxy_preferences {

namespace {

constexpr std::int32_t kMaxPort = 65535;

std::string key_of(std::string_view protocol, std::string_view suffix) {
  return std::string(protocol) + std::string(suffix);
}

system_proxy::ProxyProtocolState captured(const Dictionary& configuration,
                                          std::string_view protocol) {
  // Keys are the protocol name plus a suffix, such as "HTTPPort". A port outside 0 to 65535
  // becomes 0, because a plain cast would wrap 70000 to 4464.
  const std::int32_t port = number(configuration, key_of(protocol, "Port"));
  return {
      .enabled = number(configuration, key_of(protocol, "Enable")) != 0,
      .server = string(configuration, key_of(protocol, "Proxy")).value_or(""),
      .port = port >= 0 && port <= kMaxPort ? static_cast<std::uint16_t>(port) : std::uint16_t{0}};
}

}  // namespace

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
  // A value that is not a dictionary is read as an empty one instead of failing the capture.
  const Dictionary configuration = protocol->is_object() ? *protocol : Dictionary::object();
  return PrimaryProxy{.service_id = *id,
                      .state = {.service = *found->name,
                                .http = captured(configuration, "HTTP"),
                                .https = captured(configuration, "HTTPS"),
                                .socks = captured(configuration, "SOCKS"),
                                .bypass_domains = exclusions(configuration)}};
}

}  // namespace quorvine::tun_service::proxy_preferences
