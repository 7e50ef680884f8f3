#pragma once
// The updater's install step: the release package (a gzip tar holding one application bundle)
// unpacked inside the staging folder, the new bundle checked, then put in the bundle's place.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "store/error.hpp"

namespace quorvine::app_update::updater {

namespace fs = std::filesystem;

// Folders made inside the staging folder: the unpacked package, and the bundle it replaced.
inline constexpr std::string_view kUnpackFolder = "package";
inline constexpr std::string_view kReplacedBundle = "replaced.app";
// A package holds at most this many entries, as the bundle walk examines.
inline constexpr std::uint64_t kMaxPackageEntries = 100'000;
// Unpacked bytes beyond the package's own size: the install's free-space reserve allows 8 times
// the package plus this much.
inline constexpr std::uint64_t kPackageExpansion = 8;
inline constexpr std::uint64_t kUnpackAllowance = 134'217'728;

// Unpacks `package` into `destination` (created, must not exist) and returns the one bundle
// folder ("*.app") at its top. Refuses absolute names, "..", links (symbolic or hard) that lead
// out of `destination`, entries other than files, folders and links, and a package larger than
// its limits; nothing is written outside `destination`. A disk that cannot take the package is an
// IO error naming `shown` (by default the destination's folder) and what the package needs there;
// the package's own faults are update errors.
Result<fs::path> unpack_bundle(std::string_view package, const fs::path& destination,
                               const fs::path& shown = {});

// Unpacks `package` in `staging` and checks the new bundle's signature, identity and version
// (`target`) as the running bundle's are checked; returns the checked bundle, left in `staging`.
// A refused package leaves nothing behind.
Result<fs::path> unpack_checked(std::string_view package, const fs::path& staging,
                                std::string_view target);

// Puts the bundle that `unpack_checked` left in `staging` in `bundle`'s place once it passes the
// same check again (it lay on disk meanwhile); the old bundle goes to the staging folder and is
// removed there.
Status put_in_place(const fs::path& unpacked, const fs::path& bundle, const fs::path& staging,
                    std::string_view target);

// Both in one: unpacks, checks and replaces.
Status install(std::string_view package, const fs::path& bundle, const fs::path& staging,
               std::string_view target);

}  // namespace quorvine::app_update::updater
