#pragma once
// Where the application's releases are found: the addresses of each release source, the manifest
// of a release, its release page, the package names a manifest may give and this build's platform.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/error.hpp"
#include "store/update_source.hpp"
#include "update/version.hpp"

namespace quorvine::app_update {

// The sources in the order a check tries them.
inline constexpr std::array<UpdateSource, 4> kSourceOrder = {
    UpdateSource::Github, UpdateSource::GithubAccelerator, UpdateSource::GithubProxy,
    UpdateSource::Hk};

// The hk source's label when it was reached through the local proxy.
inline constexpr std::string_view kHkThroughProxyLabel = "下载中心（Quorvine 代理）";

// Deployment values: the hosts of the release sources and the product's GitHub repository.
inline constexpr std::string_view kGithubApiHost = "api.github.com";
inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::array<std::string_view, 2> kGithubAssetHosts = {
    "objects.githubusercontent.com", "release-assets.githubusercontent.com"};
inline constexpr std::string_view kGithubOwner = "nolbrek";
inline constexpr std::string_view kGithubRepository = "quorvine";
inline constexpr std::string_view kUpdateApiHost = "update.nolbrek.com";
inline constexpr std::string_view kMirrorHost = "mirror.nolbrek.com";
inline constexpr std::string_view kDownloadCentreHost = "download.nolbrek.com";

inline constexpr std::string_view kGithubManifestName = "latest-quorvine.json";
inline constexpr std::string_view kMirrorManifestName = "latest-quorvine-hk.json";

// "https://github.com/{owner}/{repo}".
std::string repository_page();
// "/{owner}/{repo}/releases/download/": where release files sit below GitHub's web host.
std::string release_download_path();
// The update API proxy's base, "https://{host}/api/update/github".
std::string update_api_base();
// The file mirror's base, "https://{host}/releases/quorvine".
std::string mirror_base();
// The download centre's latest-release manifest.
std::string download_centre_manifest();
// The download centre's project page.
std::string download_centre_project_page();

// Where the latest stable release of a GitHub source is looked up; none for hk.
std::optional<std::string> latest_release_lookup(UpdateSource source);

struct ManifestLocation {
  std::optional<Version> expected;     // present exactly when a tag was given
  std::vector<std::string> addresses;  // always exactly one
};

// The manifest of release `tag`, or without a tag the download centre's latest manifest (hk only).
Result<ManifestLocation> manifest_location(UpdateSource source,
                                           std::optional<std::string_view> tag);

// The release page of `tag` at `source`; also the test that a tag is a valid release tag.
Result<std::string> official_release_url(UpdateSource source, std::optional<std::string_view> tag);

// A release file's address on the update API proxy.
Result<std::string> accelerator_asset(std::string_view version, std::string_view file);

// The package suffix of a manifest platform key, if the key has a package.
std::optional<std::string_view> package_suffix(std::string_view key);

// "Lanefold_{version}_{suffix}", the legacy package name.
Result<std::string> legacy_artifact_name(std::string_view key, std::string_view version);

// The current package name formed from the legacy one.
std::string current_artifact_name(std::string_view legacy_name);

struct AssetFacts {
  std::string sha256;  // 64 lowercase hexadecimal characters
  std::uint64_t size = 0;
};

// Checks that `address` is this source's release address of the package for `key` and `version`,
// and reads the package's digest and size from `manifest`.
Result<AssetFacts> validate_asset(UpdateSource source, std::string_view key,
                                  std::string_view version, std::string_view address,
                                  const base::json::Value& manifest);

// The platform of the running build.
struct UpdatePlatform {
  std::string target;                    // "{os}-{arch}", e.g. "darwin-x86_64"
  std::optional<std::string> installer;  // "msi" or "nsis"; none for other bundle types

  // The updater's target for this build and the bundle type the packaging wrote into it.
  static Result<UpdatePlatform> native();
  // `target` as the updater names it (empty: none) and the bundle-type marker.
  static Result<UpdatePlatform> from_build(std::string_view target, std::string_view bundle_type);

  // The manifest keys that may describe this build, most specific first.
  std::vector<std::string> keys() const;
};

}  // namespace quorvine::app_update
