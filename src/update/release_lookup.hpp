#pragma once
// The latest stable release of a GitHub release source, found through the GitHub REST API or the
// update API proxy.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"
#include "store/update_source.hpp"

namespace quorvine::app_update {

inline constexpr std::chrono::milliseconds kLookupConnectTimeout{6'000};
inline constexpr std::chrono::milliseconds kLookupTotalTimeout{12'000};
inline constexpr std::uint64_t kMaxLookupBodyBytes = 524'288;

// What tests change about the lookup's network: a CA to trust, release host names mapped to
// loopback ("api.github.com:443:127.0.0.1:PORT"), and scaled time-outs. The product passes none.
struct ReleaseNetworkForTest {
  std::string ca_bundle_path;
  std::vector<std::string> connect_to;
  std::chrono::milliseconds connect_timeout = kLookupConnectTimeout;
  std::chrono::milliseconds total_timeout = kLookupTotalTimeout;
};

// The kernel's local proxy, "http://127.0.0.1:{mixedPort}" with the port of the saved settings,
// while the kernel runs; none otherwise. The settings are read first, then `runtime_phase` asked.
Result<std::optional<std::string>> proxy_for_update(
    const storage::AppStorage& storage, const std::function<models::RuntimePhase()>& runtime_phase);

// The client of the latest-release lookup: HTTPS only, no redirects, no environment proxies; the
// local proxy for github_proxy, none otherwise.
Result<base::http::Client> github_release_client(UpdateSource source,
                                                 const std::optional<std::string>& local_proxy,
                                                 const ReleaseNetworkForTest& network = {});

// The tag of the latest stable release of github, github_accelerator or github_proxy whose
// manifest is uploaded.
Result<std::string> github_release_tag(UpdateSource source,
                                       const std::optional<std::string>& local_proxy,
                                       std::stop_token cancel = {},
                                       const ReleaseNetworkForTest& network = {});

}  // namespace quorvine::app_update
