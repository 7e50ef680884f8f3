#include "subscriptions/url_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorvine::subscription {
namespace {

bool local_ipv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 127 || a[0] == 0 || (a[0] == 169 && a[1] == 254);
}

std::optional<std::array<std::uint8_t, 4>> ipv4_bytes(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> bytes{};
  // inet_pton writes network byte order, so bytes[0] is the first octet on any machine.
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

bool local_ipv6(const std::string& bracketed) {
  // Below two characters, size() - 2 would wrap around.
  if (bracketed.size() < 2) {
    return false;
  }
  const std::string inner = bracketed.substr(1, bracketed.size() - 2);
  in6_addr address{};
  if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
    return false;
  }
  const std::uint8_t* b = address.s6_addr;
  const bool upper_zero = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  if (upper_zero && b[10] == 0xff && b[11] == 0xff) {
    return local_ipv4({b[12], b[13], b[14], b[15]});  // IPv4-mapped
  }
  const bool all_but_last_zero =
      upper_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (all_but_last_zero && (b[15] == 0 || b[15] == 1)) {
    return true;  // :: and ::1
  }
  // The mask keeps the top two bits of the second byte: fe80 to febf match, fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
}

}  // namespace

bool is_loopback_host(const base::url::Url& url) {
  const std::string host = url.hostname();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_local_address(const base::url::Url& url) {
  const std::string host = url.hostname();
  switch (url.host_kind) {
    case base::url::HostKind::Domain:
      // The dot in the suffix keeps names such as "mylocalhost" out.
      return host == "localhost" || host.ends_with(".localhost");
    case base::url::HostKind::Ipv4:
      if (const auto bytes = ipv4_bytes(host)) {
        return local_ipv4(*bytes);
      }
      return false;
    case base::url::HostKind::Ipv6:
      return local_ipv6(host);
    default:
      return false;
  }
}

Result<base::url::Url> validate_subscription_url(std::string_view text) {
  auto parsed = base::url::parse(text);
  if (!parsed.ok()) {
    return fail(AppError::invalid_input(std::string(base::url::failure_message(parsed.error()))));
  }
  base::url::Url url = std::move(parsed).value();
  if (url.scheme == "https") {
    return url;
  }
  if (url.scheme == "http") {
    if (is_loopback_host(url)) {
      return url;
    }
    return fail(AppError::invalid_input(std::string(kRemoteNeedsHttps)));
  }
  return fail(AppError::invalid_input(std::string(kUnsupportedScheme)));
}

}  // namespace quorvine::subscription
