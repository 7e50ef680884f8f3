#pragma once
// Which subscription addresses are accepted, which hosts count as this machine, and the download
// path the user chose.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/url.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::subscription {

inline constexpr std::string_view kRemoteNeedsHttps = "远程订阅必须使用 HTTPS；HTTP 仅允许本机地址";
inline constexpr std::string_view kUnsupportedScheme = "订阅地址只支持 HTTPS，或本机 HTTP";

// `localhost`, `127.0.0.1` or `[::1]` as the URL parser normalises them; nothing else, not even
// other addresses of 127.0.0.0/8.
bool is_loopback_host(const base::url::Url& url);

// A host that reaches this machine or its link: the loopback hosts, `*.localhost`, 127.0.0.0/8,
// 169.254.0.0/16, fe80::/10, the unspecified addresses (and their IPv4-mapped forms).
bool is_local_address(const base::url::Url& url);

// The parsed URL: https to any host, http to a loopback host only. Examines the text as received.
Result<base::url::Url> validate_subscription_url(std::string_view text);

}  // namespace quorvine::subscription

namespace quorvine::subscription_task {

// How a download reaches the subscription server.
enum class DownloadPath : std::uint8_t {
  FollowCore,  // through the running kernel's mixed port; directly when it is not running
  Direct,      // no proxy at all
  LocalProxy,  // an HTTP proxy on 127.0.0.1 at the port the user gives
};

inline auto record_enum(record::Tag<DownloadPath>) {
  return record::enumeration<DownloadPath>("DownloadPath",
                                           {{DownloadPath::FollowCore, "follow_core"},
                                            {DownloadPath::Direct, "direct"},
                                            {DownloadPath::LocalProxy, "local_proxy"}});
}

// The `download` argument of the import and refresh commands.
struct DownloadOptions {
  DownloadPath path = DownloadPath::FollowCore;
  std::optional<std::uint16_t> proxy_port;
};

inline auto record_table(record::Tag<DownloadOptions>) {
  using O = DownloadOptions;
  return record::strict_table<O>("DownloadOptions",
                                 record::optional("path", &O::path, DownloadPath::FollowCore),
                                 record::optional("proxyPort", &O::proxy_port));
}

}  // namespace quorvine::subscription_task
