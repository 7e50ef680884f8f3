#pragma once
// The code-signing questions both executables ask about their bundle: where it is, the siblings
// beside the running executable, designated requirements, the Developer ID team, and whether an
// installation or a staged bundle is complete and signed alike. Failures are user texts.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::tun_service::codesign {

inline constexpr std::string_view kBundleIdentifier = "com.nolbrek.pallidon";
inline constexpr std::string_view kMainExecutable = "quorvine";
inline constexpr std::string_view kHelperExecutable = "quorvine-tun-helper";
inline constexpr std::string_view kKernelExecutable = "mihomo";
inline constexpr std::string_view kLaunchDaemonsFolder = "Contents/Library/LaunchDaemons";
inline constexpr std::string_view kHelperPropertyList = "com.nolbrek.pallidon.tun-helper.plist";
inline constexpr std::string_view kDeveloperIdRequirement =
    "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";

template <typename T>
using Result = base::Result<T, std::string>;

// The application bundle folder (three levels above the running executable).
Result<std::filesystem::path> bundle_root();
// `name` beside the running executable; its existence is not checked.
Result<std::filesystem::path> sibling_executable(std::string_view name);
// The designated requirement of the regular file at `path`, as requirement text.
Result<std::string> designated_requirement(const std::filesystem::path& path);
// Success when `designated_requirement` succeeds.
Result<base::Unit> validate(const std::filesystem::path& path);
// The team of a valid Developer ID signature of a file or a bundle.
Result<std::string> developer_team(const std::filesystem::path& path);
// A staged or installed bundle is a complete, correctly signed copy at `expected_version`.
Result<base::Unit> validate_bundle(const std::filesystem::path& path,
                                   std::string_view expected_version);
// The helper and its property list are present and the bundle, the helper and the kernel are
// signed by one Developer ID team.
Result<base::Unit> validate_installation();
// Text that crossed from the signing layer: up to its first zero byte, invalid UTF-8 replaced.
Result<std::string> cf_string(std::string_view text);

}  // namespace quorvine::tun_service::codesign
