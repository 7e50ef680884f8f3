#pragma once
// Where the system keeps what root makes for a platform root: the service registry, the services'
// sockets and the TUN helper's runtime folder. Root reaches them from "/" one folder at a time,
// never through a link or a folder anyone but root can change. A platform root that nobody but
// root can change (a build root made) holds them itself; for one a user can change (a build an
// ordinary user made, whose user could link any of its folders anywhere) root keeps them in a
// store of its own, /var/lib/quorvine/system/<id>, laid out as the platform root would be, where
// every process of the machine finds them once root made it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "base/result.hpp"

namespace quorvine::platform::root_store {

namespace fs = std::filesystem;

// The folder of root's stores, one for each platform root that is not root's alone.
inline constexpr std::string_view kStoresFolder = "/var/lib/quorvine/system";

// The store root keeps for `platform_root`: named by the SHA-256 of its path.
fs::path store_for(const fs::path& platform_root);

// Whether nobody but root can change `folder` or any folder from "/" to it: the folder itself
// is no link, and a link above it is root's, in a folder of root's alone.
bool changed_only_by_root(const fs::path& folder);

// The folder the system's own folders of `platform_root` lie under, as this process finds them:
// the platform root when it exists and root alone can change it; else root's store for it (for
// root always, for others once root made it); else the platform root (no root process served it
// yet, and its owner's processes keep the registry there for themselves). Root never makes a
// platform root.
fs::path system_root(const fs::path& platform_root);

// `macos_path` (absolute, such as "/var/run/xpc") under the system root of `platform_root`.
fs::path system_path(const fs::path& platform_root, std::string_view macos_path);

// Why a folder could not be opened: the path where it stopped, and whether it was refused (a link,
// or a folder another may change) or failed with the system's error.
struct FolderFailure {
  fs::path path;
  bool refused = false;
  std::error_code error;

  // One line: "<path> is a link or a folder others can change", or "<path>: <system error>".
  std::string text() const;
};

// Opens the folder `macos_folder` of the system root of `platform_root`, making what is missing
// with `mode` (0755 above the platform root's folders) when `make` is set (else a missing folder
// fails with ENOENT). Run as root: every folder from "/" on is root's alone and none below the
// system root is a link; with `take`, the last folder, in one of root's alone, is made root's with
// `mode` if someone else left it there. Another process walks from its system root without
// following a link, in folders of its own.
base::Result<base::process::Fd, FolderFailure> open_folder(const fs::path& platform_root,
                                                           std::string_view macos_folder,
                                                           mode_t mode, bool take,
                                                           bool make = true);

}  // namespace quorvine::platform::root_store
