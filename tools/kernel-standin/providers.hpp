#pragma once
// Proxy and rule providers: their content from an inline payload, the file at `path`, or a
// download over the network (saved to `path`), and the subscription usage a download reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "config.hpp"
#include "http_client.hpp"
#include "rules.hpp"

namespace quorvine::kernel_standin {

struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;
};

// Reads "upload=1; download=2; total=3; expire=4" (keys without case, spaces ignored).
std::optional<SubscriptionInfo> parse_subscription_userinfo(std::string_view header);

// Fetches a URL for a provider; the kernel's user agent is set by the caller.
using Downloader = std::function<base::Result<HttpResponse, std::string>(const std::string& url)>;

struct LoadedProxyProvider {
  ProxyProviderConfig settings;
  std::vector<ProxyConfig> proxies;  // prefixed, filtered, with provider_name set
  std::optional<SubscriptionInfo> subscription;
  std::optional<base::Timestamp> updated_at;
  std::string error;  // why loading failed, empty on success
};

struct LoadedRuleProvider {
  RuleProviderConfig settings;
  std::shared_ptr<const RuleSet> rules;  // never null; empty when loading failed
  std::optional<base::Timestamp> updated_at;
  std::string error;
};

// `force_download` refetches an http provider even when its file is fresh.
LoadedProxyProvider load_proxy_provider(const ProxyProviderConfig& settings,
                                        const Downloader& download, bool force_download);
LoadedRuleProvider load_rule_provider(const RuleProviderConfig& settings,
                                      const Downloader& download);

}  // namespace quorvine::kernel_standin
