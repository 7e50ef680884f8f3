#pragma once
// The updater: reads a release manifest in the updater's format over the project's HTTP client and
// hands back the release it describes for this build.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "update/release_sources.hpp"
#include "update/transport.hpp"

namespace quorvine::app_update::updater {

inline constexpr std::uint64_t kMaxManifestBytes = 524'288;

// How the updater reaches the network for one check and the download that follows it.
struct Settings {
  std::string manifest_address;
  std::chrono::milliseconds connect_timeout{6'000};
  std::chrono::milliseconds timeout{12'000};  // one whole request
  std::string proxy;                          // empty: none
  bool official_redirects = false;  // follow redirects the redirect rule allows; else none
  // Tests only: a CA to trust and release host names mapped to loopback.
  std::string ca_bundle_path;
  std::vector<std::string> connect_to;
};

// A release as the updater read it for this build.
struct Release {
  std::string version;    // the manifest's version without a leading "v"
  std::string notes;      // empty when the manifest has none
  std::string target;     // the build's target the entry was chosen for
  std::string package;    // the entry's package address
  std::string signature;  // the entry's signature text
  std::string raw_json;   // the whole manifest as it was read
  Settings settings;      // kept for the download
  std::chrono::milliseconds download_timeout{0};
};

// Fetches and reads the manifest. The entry is the first of the platform's keys the manifest has.
base::Result<Release, transport::UpdaterError> check(const Settings& settings,
                                                     const UpdatePlatform& platform,
                                                     std::stop_token cancel = {});

}  // namespace quorvine::app_update::updater
