/*
 * Builds the addresses used by the update sources and checks that a manifest's package entry fits
 * the source, version and platform. manifest_location turns a source and an optional tag into a
 * manifest address, with official_release_url checking the tag first. validate_asset derives the
 * file names a package may have from the platform key and version, compares the address exactly,
 * then reads digest and size from the manifest. UpdatePlatform supplies the keys under which a
 * build looks itself up. The code keeps no mutable state, so calls do not depend on each other's
 * order.
 */
#include "update/release_sources.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/url.hpp"

namespace quorvine::app_update {

namespace {

// The build's target words and bundle type, as the packaging sets them.
constexpr std::string_view kBuildOs = "darwin";
// Joined with kBuildOs by native() to "darwin-x86_64", which has to be spelled exactly like a key
// in kSuffixes and in the manifest's platforms.
constexpr std::string_view kBuildArch = "x86_64";
constexpr std::string_view kBuildBundleType = "app";

// 256 * 1024 * 1024 bytes, the 256 MiB named in the error text; a package of exactly this size
// passes.
constexpr std::uint64_t kMaxPackageSize = 268'435'456;

struct PlatformSuffix {
  std::string_view key;
  std::string_view suffix;
};

// Keys are matched whole, so the Windows keys with and without an installer ending need rows of
// their own. Keep the count equal to the rows: a larger count adds entries with an empty key and
// suffix, which an empty key would match.
constexpr std::array<PlatformSuffix, 10> kSuffixes = {{
    {"linux-x86_64", "amd64.AppImage"},
    {"linux-aarch64", "aarch64.AppImage"},
    {"darwin-x86_64", "x64.app.tar.gz"},
    {"darwin-aarch64", "aarch64.app.tar.gz"},
    {"windows-x86_64", "x64-setup.exe"},
    {"windows-aarch64", "arm64-setup.exe"},
    {"windows-x86_64-msi", "x64_en-US.msi"},
    {"windows-x86_64-nsis", "x64-setup.exe"},
    {"windows-aarch64-msi", "arm64_en-US.msi"},
    {"windows-aarch64-nsis", "arm64-setup.exe"},
}};

constexpr std::string_view kLegacyPrefix = "Lanefold_";
constexpr std::string_view kCurrentPrefix = "Quorvine_";

error::AppError update_error(std::string_view text) {
  return error::AppError::update(std::string(text));
}

// The address as the URL parser writes it, or `failure` when it does not parse.
Result<std::string> parsed_address(const std::string& text, std::string_view failure) {
  auto parsed = base::url::parse(text);
  if (!parsed.ok()) {
    return base::fail(update_error(failure));
  }
  return parsed->href();
}

// The address of a file of release v{version} at `source`.
std::string release_file_address(UpdateSource source, std::string_view version,
                                 std::string_view file) {
  // Everything but Hk gets the GitHub address, the accelerator included. A manifest read through
  // the accelerator is thus expected to name GitHub's package address, which from_update replaces
  // afterwards.
  if (source == UpdateSource::Hk) {
    return fmt::format("{}/v{}/{}", mirror_base(), version, file);
  }
  return fmt::format("{}/releases/download/v{}/{}", repository_page(), version, file);
}

// 64 hex digits are 256 bits, the length of a SHA-256 digest; both letter cases are accepted and
// validate_asset lowers them later.
bool is_hex_digest(const std::string& text) {
  if (text.size() != 64) {
    return false;
  }
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string repository_page() {
  return fmt::format("https://{}/{}/{}", kGithubWebHost, kGithubOwner, kGithubRepository);
}

std::string release_download_path() {
  return fmt::format("/{}/{}/releases/download/", kGithubOwner, kGithubRepository);
}

std::string update_api_base() {
  return fmt::format("https://{}/api/update/github", kUpdateApiHost);
}

std::string mirror_base() {
  return fmt::format("https://{}/releases/quorvine", kMirrorHost);
}

std::string download_centre_manifest() {
  return fmt::format("https://{}/api/releases/quorvine/latest", kDownloadCentreHost);
}

std::string download_centre_project_page() {
  return fmt::format("https://{}/projects/quorvine", kDownloadCentreHost);
}

std::optional<std::string> latest_release_lookup(UpdateSource source) {
  switch (source) {
    case UpdateSource::Github:
    case UpdateSource::GithubProxy:
      return fmt::format("https://{}/repos/{}/{}/releases/latest", kGithubApiHost, kGithubOwner,
                         kGithubRepository);
    case UpdateSource::GithubAccelerator:
      return update_api_base() + "/latest";
    case UpdateSource::Hk:
      return std::nullopt;
  }
  return std::nullopt;
}

// Each success holds exactly one address, so the caller may take the first without testing for an
// empty list. Without a tag only Hk succeeds, and `expected` stays empty because no version is
// known in advance.
Result<ManifestLocation> manifest_location(UpdateSource source,
                                           std::optional<std::string_view> tag) {
  if (!tag) {
    if (source != UpdateSource::Hk) {
      return base::fail(update_error("GitHub 更新清单需要已确认的稳定发布标签"));
    }
    auto address = parsed_address(download_centre_manifest(), "更新清单地址无效");
    if (!address.ok()) {
      return base::fail(std::move(address).error());
    }
    return ManifestLocation{std::nullopt, {std::move(*address)}};
  }
  // Must run before substr below: it proves that the tag is not empty and starts with "v", so
  // "v1.4.0" becomes "1.4.0". The page address itself is not used.
  if (auto page = official_release_url(source, tag); !page.ok()) {
    return base::fail(std::move(page).error());
  }
  const std::string_view version = tag->substr(1);
  auto expected = parse_version(version);
  if (!expected.ok()) {
    return base::fail(std::move(expected).error());
  }
  std::string address;
  if (source == UpdateSource::GithubAccelerator) {
    auto asset = accelerator_asset(version, kGithubManifestName);
    if (!asset.ok()) {
      return base::fail(std::move(asset).error());
    }
    address = std::move(*asset);
  } else {
    const std::string_view name =
        source == UpdateSource::Hk ? kMirrorManifestName : kGithubManifestName;
    address = release_file_address(source, version, name);
  }
  auto parsed = parsed_address(address, "更新清单地址无效");
  if (!parsed.ok()) {
    return base::fail(std::move(parsed).error());
  }
  return ManifestLocation{*expected, {std::move(*parsed)}};
}

// Hk has one project page for all versions, yet its tag goes through the same checks first, so a
// bad tag fails for every source alike.
Result<std::string> official_release_url(UpdateSource source, std::optional<std::string_view> tag) {
  if (!tag || tag->empty() || tag->front() != 'v') {
    return base::fail(update_error("发布标签必须以 v 开头"));
  }
  if (auto version = parse_version(tag->substr(1)); !version.ok()) {
    return base::fail(std::move(version).error());
  }
  if (source == UpdateSource::Hk) {
    return download_centre_project_page();
  }
  return fmt::format("{}/releases/tag/{}", repository_page(), *tag);
}

Result<std::string> accelerator_asset(std::string_view version, std::string_view file) {
  // Both parts come from a manifest: each stays one path segment whatever it holds.
  // Both parts come from a manifest: each stays one path segment whatever it holds, and the
  // address is sent as built, since parsing it again would undo an encoded dot segment.
  std::string address = fmt::format("{}/{}/{}", update_api_base(),
                                    base::url::encode_path_segment("v" + std::string(version)),
                                    base::url::encode_path_segment(file));
  if (!base::url::parse(address).ok()) {
    return base::fail(update_error("GitHub 加速代理地址无效"));
  }
  return address;
}

std::optional<std::string_view> package_suffix(std::string_view key) {
  for (const auto& entry : kSuffixes) {
    if (entry.key == key) {
      return entry.suffix;
    }
  }
  return std::nullopt;
}

// The version is parsed only to refuse a malformed one; the name then takes the text as given. For
// "darwin-x86_64" and "1.4.0" the result is the legacy prefix followed by "1.4.0_x64.app.tar.gz".
Result<std::string> legacy_artifact_name(std::string_view key, std::string_view version) {
  if (auto parsed = parse_version(version); !parsed.ok()) {
    return base::fail(std::move(parsed).error());
  }
  const auto suffix = package_suffix(key);
  if (!suffix) {
    return base::fail(update_error("此系统架构暂不支持内置更新"));
  }
  return fmt::format("{}{}_{}", kLegacyPrefix, version, *suffix);
}

std::string current_artifact_name(std::string_view legacy_name) {
  std::string name(legacy_name);
  // Replaces the first occurrence of the legacy prefix; a name without it is returned unchanged.
  if (const auto at = name.find(kLegacyPrefix); at != std::string::npos) {
    name.replace(at, kLegacyPrefix.size(), kCurrentPrefix);
  }
  return name;
}

Result<AssetFacts> validate_asset(UpdateSource source, std::string_view key,
                                  std::string_view version, std::string_view address,
                                  const base::json::Value& manifest) {
  auto legacy = legacy_artifact_name(key, version);
  if (!legacy.ok()) {
    return base::fail(std::move(legacy).error());
  }
  if (auto parsed = parse_version(version); !parsed.ok()) {
    return base::fail(std::move(parsed).error());
  }
  const std::string current = current_artifact_name(*legacy);
  // A package may carry either prefix, but the rest must match character for character. Another
  // host, version or architecture, or an added query, is refused.
  if (address != release_file_address(source, version, current) &&
      address != release_file_address(source, version, *legacy)) {
    return base::fail(update_error("更新包地址与更新来源、版本或架构不一致；请稍后重试"));
  }
  // Points into `manifest`, so it is valid only as long as the caller's value. It stays null when
  // a level is missing or is no object, and each field then reads as absent.
  const base::json::Value* entry = nullptr;
  if (manifest.is_object()) {
    const auto platforms = manifest.find("platforms");
    if (platforms != manifest.end() && platforms->is_object()) {
      const auto found = platforms->find(std::string(key));
      if (found != platforms->end() && found->is_object()) {
        entry = &*found;
      }
    }
  }
  const auto field = [&](std::string_view name) -> const base::json::Value* {
    if (entry == nullptr) {
      return nullptr;
    }
    const auto found = entry->find(std::string(name));
    return found == entry->end() ? nullptr : &*found;
  };
  const base::json::Value* sha256 = field("sha256");
  if (sha256 == nullptr || !sha256->is_string() || !is_hex_digest(sha256->get<std::string>())) {
    return base::fail(update_error("更新清单缺少有效 SHA-256 摘要"));
  }
  // A float such as 1024.0 is not an integer size.
  std::uint64_t size = 0;
  // nlohmann's parser stores a non-negative integer as unsigned; the signed branch serves positive
  // values held in signed form. A missing field, a negative number, a float or a string leaves
  // size at 0, which the range check below refuses.
  if (const base::json::Value* value = field("size"); value != nullptr) {
    if (value->is_number_unsigned()) {
      size = value->get<std::uint64_t>();
    } else if (value->is_number_integer() && value->get<std::int64_t>() > 0) {
      size = static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
  }
  if (size == 0 || size > kMaxPackageSize) {
    return base::fail(update_error("更新包大小无效或超过 256 MiB 限制"));
  }
  AssetFacts facts;
  facts.sha256 = sha256->get<std::string>();
  // Gives the digest one spelling, so that it can be compared as text: 'C' - 'A' + 'a' is 'c'.
  for (char& c : facts.sha256) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  facts.size = size;
  return facts;
}

Result<UpdatePlatform> UpdatePlatform::native() {
  return from_build(fmt::format("{}-{}", kBuildOs, kBuildArch), kBuildBundleType);
}

Result<UpdatePlatform> UpdatePlatform::from_build(std::string_view target,
                                                  std::string_view bundle_type) {
  if (target.empty()) {
    return base::fail(update_error("此平台不支持更新"));
  }
  UpdatePlatform platform;
  platform.target = std::string(target);
  // Other bundle types, such as this build's "app", leave the installer unset, and keys() then
  // falls back to its default for the target.
  if (bundle_type == "msi" || bundle_type == "nsis") {
    platform.installer = std::string(bundle_type);
  }
  return platform;
}

// The order is a preference, since from_update stops at the first key that matches. On Windows an
// msi build accepts its own key alone, while any other installer value tries "windows-x86_64-nsis"
// and then plain "windows-x86_64". Elsewhere the target is the single key.
std::vector<std::string> UpdatePlatform::keys() const {
  if (target.starts_with("windows-")) {
    if (installer == "msi") {
      return {target + "-msi"};
    }
    return {target + "-nsis", target};
  }
  return {target};
}

}  // namespace quorvine::app_update
