#include "platform/root_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sodium.h>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::platform::root_store {
namespace {

using Fd = base::process::Fd;

// The folders root makes on the way to its own: every user may look into them.
constexpr mode_t kSharedFolderMode = 0755;
// Sixteen hex digits of the path's SHA-256 name its store.
constexpr std::size_t kStoreNameLength = 16;

// A link, or a folder another may change, on the way.
std::error_code refused() {
  return std::make_error_code(std::errc::operation_not_permitted);
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The path as one text names it, whatever trailing separators or dots it was written with.
fs::path normal(const fs::path& path) {
  std::string text = fs::absolute(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

// The folder at `folder` (absolute and normal), opened as root walks to it: the folders above it
// through links of root's in folders of root's alone only, the folder itself no link; every one of
// them root's alone.
base::Result<Fd, std::error_code> open_roots_folder(const fs::path& folder) {
  if (folder == folder.root_path()) {
    return Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  auto parent = base::open_only_root_changes("/", folder.parent_path().relative_path(),
                                             O_RDONLY | O_DIRECTORY);
  if (!parent) {
    return base::fail(parent.error());
  }
  Fd opened(::openat(parent->get(), folder.filename().c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) {
    return base::fail(errno == ELOOP || errno == ENOTDIR ? refused() : last_error());
  }
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) {
    return base::fail(last_error());
  }
  if (!base::changed_only_by_root(info) || base::on_a_users_filesystem(opened.get())) {
    return base::fail(refused());
  }
  return opened;
}

FolderFailure failure_at(const fs::path& path, const std::error_code& error) {
  return FolderFailure{path, error == refused(), error};
}

// For root: its store `store` (absolute and normal), made where missing below the nearest folder of
// it or above it that exists and that root alone changes, each folder made root's alone.
base::Result<Fd, FolderFailure> reach_store(const fs::path& store, bool make) {
  fs::path at = store;
  fs::path missing;
  for (;;) {
    auto opened = open_roots_folder(at);
    if (opened) {
      fs::path stopped;
      auto made = base::open_folders_below(opened->get(), missing, kSharedFolderMode, true,
                                           &stopped, make);
      if (!made) {
        return base::fail(failure_at(at / stopped, made.error()));
      }
      return std::move(*made);
    }
    if (opened.error() != std::errc::no_such_file_or_directory || at == at.root_path()) {
      return base::fail(failure_at(at, opened.error()));
    }
    missing = missing.empty() ? at.filename() : at.filename() / missing;
    at = at.parent_path();
  }
}

}  // namespace

fs::path store_for(const fs::path& platform_root) {
  // libsodium's SHA-256: the static tools that find the store carry it, and no other library.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  const std::string text = normal(platform_root).string();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return fs::path(kStoresFolder) / base::to_hex(digest).substr(0, kStoreNameLength);
}

bool changed_only_by_root(const fs::path& folder) {
  return static_cast<bool>(open_roots_folder(normal(folder)));
}

fs::path system_root(const fs::path& platform_root) {
  const fs::path root = normal(platform_root);
  // Root never makes a platform root: one that is missing (removed, say, from a folder every user
  // writes) is no folder of root's, and root's folders stay in its store.
  if (changed_only_by_root(root)) {
    return platform_root;
  }
  const fs::path store = store_for(root);
  if (::geteuid() == 0 || changed_only_by_root(store)) {
    return store;
  }
  return platform_root;
}

fs::path system_path(const fs::path& platform_root, std::string_view macos_path) {
  return under_root(system_root(platform_root), macos_path);
}

std::string FolderFailure::text() const {
  // Plain text: the static tools that read the registry carry no formatting library.
  if (refused) {
    return path.string() + " is a link or a folder others can change";
  }
  return path.string() + ": " + error.message();
}

base::Result<Fd, FolderFailure> open_folder(const fs::path& platform_root,
                                            std::string_view macos_folder, mode_t mode, bool take,
                                            bool make) {
  const fs::path system = system_root(platform_root);
  const fs::path relative = fs::path(macos_folder).relative_path();
  const bool as_root = ::geteuid() == 0;
  Fd base;
  if (as_root) {
    if (system == platform_root) {
      auto reached = open_roots_folder(normal(system));
      if (!reached) {
        return base::fail(failure_at(system, reached.error()));
      }
      base = std::move(*reached);
    } else {
      auto reached = reach_store(normal(system), make);
      if (!reached) {
        return base::fail(std::move(reached).error());
      }
      base = std::move(*reached);
    }
  } else {
    // The process's own folders: made and found as its user made them.
    std::error_code ignored;
    if (make) {
      fs::create_directories(system, ignored);
    }
    base = Fd(::open(system.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) {
      return base::fail(failure_at(system, last_error()));
    }
  }
  fs::path stopped;
  auto parent = base::open_folders_below(base.get(), relative.parent_path(), kSharedFolderMode,
                                         as_root, &stopped, make);
  if (!parent) {
    return base::fail(failure_at(system / stopped, parent.error()));
  }
  const fs::path shown = system / relative;
  const std::string name = relative.filename().string();
  const bool made = make && ::mkdirat(parent->get(), name.c_str(), mode) == 0;
  if (make && !made && errno != EEXIST) {
    return base::fail(failure_at(shown, last_error()));
  }
  Fd folder(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    return base::fail(
        failure_at(shown, errno == ELOOP || errno == ENOTDIR ? refused() : last_error()));
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) {
    return base::fail(failure_at(shown, last_error()));
  }
  const bool others = as_root && !base::changed_only_by_root(info);
  if (as_root && base::on_a_users_filesystem(folder.get())) {
    return base::fail(failure_at(shown, refused()));
  }
  if (others && !take) {
    return base::fail(failure_at(shown, refused()));
  }
  // Taken through the descriptor of the folder checked, never a path a link could take over.
  if (others && ::fchown(folder.get(), 0, 0) != 0) {
    return base::fail(failure_at(shown, last_error()));
  }
  if ((made || take) && (info.st_mode & 07777) != mode && ::fchmod(folder.get(), mode) != 0) {
    return base::fail(failure_at(shown, last_error()));
  }
  return folder;
}

}  // namespace quorvine::platform::root_store
