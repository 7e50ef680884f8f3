#include "routing/local_routing_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/process.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace quorvine::local_routing::files {

namespace {

namespace fs = std::filesystem;
using base::process::Fd;

constexpr std::string_view kLinkRefused = "路由配置路径包含链接或重解析点，未进行写入";
constexpr std::string_view kUnverifiable = "无法核验路由配置路径";
constexpr std::string_view kUnreadable = "无法读取路由或 Codex 配置文件";
constexpr std::string_view kNotRegular = "路由配置不是普通文件";
constexpr std::string_view kReadTooLarge = "路由或 Codex 配置超过 2 MiB 限制";
constexpr std::string_view kNotUtf8 = "配置文件不是有效 UTF-8";
constexpr std::string_view kWriteTooLarge = "配置内容超过大小限制";
constexpr std::string_view kNoParent = "配置缺少父目录";
constexpr std::string_view kNoFolder = "配置目录不存在";
constexpr std::string_view kRenameFailed = "原子写入路由配置失败，原文件未主动删除";
constexpr std::string_view kChangedElsewhere =
    "Codex 配置刚被其他程序修改，请刷新后重试；未覆盖其修改";

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::size_t kTemporarySuffixLength = 6;
// An exclusive create only collides with a name that exists; a few draws settle it.
constexpr int kTemporaryAttempts = 16;

int (*g_rename)(int, const char*, int, const char*) = &::renameat;

AppError system_error(int error_number) {
  return AppError::from_errno(error_number);
}

// The components below the root, or none when the relative path is not plain.
std::optional<std::vector<std::string>> components(const fs::path& relative) {
  if (relative.empty() || relative.has_root_path()) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    const std::string text = part.string();
    if (text.empty()) {
      continue;  // a trailing separator
    }
    if (text == "." || text == "..") {
      return std::nullopt;
    }
    parts.push_back(text);
  }
  if (parts.empty()) {
    return std::nullopt;
  }
  return parts;
}

// Whether the entry `name` in `folder` is a symbolic link; errno-style failure otherwise.
enum class Entry { Missing, Link, Folder, Other };

Result<Entry> classify(int folder, const std::string& name) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return Entry::Missing;
    }
    return fail(AppError::io(std::string(kUnverifiable)));
  }
  if (S_ISLNK(status.st_mode)) {
    return Entry::Link;
  }
  return S_ISDIR(status.st_mode) ? Entry::Folder : Entry::Other;
}

// The walk's end: the folder that holds the last component, or none when a folder on the way is
// missing. Only a missing entry is absent: a file in place of a folder cannot be verified, so a
// document under it is never taken for one that does not exist.
struct Parent {
  std::optional<Fd> folder;
  std::string name;  // the last component
};

Result<Parent> open_parent(const Location& location) {
  const auto parts = components(location.relative);
  if (!parts) {
    return fail(AppError::io(std::string(kNoParent)));
  }
  char resolved[PATH_MAX];
  if (::realpath(location.root.c_str(), resolved) == nullptr) {
    if (errno == ENOENT) {
      return Parent{std::nullopt, parts->back()};
    }
    return fail(AppError::io(std::string(kUnverifiable)));
  }
  Fd folder(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) {
      return Parent{std::nullopt, parts->back()};
    }
    return fail(AppError::io(std::string(kUnverifiable)));
  }
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    Fd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.valid()) {
      folder = std::move(next);
      continue;
    }
    // ELOOP or ENOTDIR may mean a link: look at the entry itself to tell.
    auto entry = classify(folder.get(), name);
    if (!entry) {
      return fail(std::move(entry).error());
    }
    if (*entry == Entry::Link) {
      return fail(AppError::conflict(std::string(kLinkRefused)));
    }
    if (*entry == Entry::Missing) {
      return Parent{std::nullopt, parts->back()};
    }
    return fail(AppError::io(std::string(kUnverifiable)));
  }
  return Parent{std::move(folder), parts->back()};
}

// Refuses a link as the last component.
Status reject_last_link(int folder, const std::string& name) {
  auto entry = classify(folder, name);
  if (!entry) {
    return fail(std::move(entry).error());
  }
  if (*entry == Entry::Link) {
    return fail(AppError::conflict(std::string(kLinkRefused)));
  }
  return {};
}

Status write_all(int fd, std::string_view bytes, const std::string& temporary_path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(AppError::io(temporary_path + ": " + std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

Status reject_links(const Location& location) {
  auto parent = open_parent(location);
  if (!parent) {
    return fail(std::move(parent).error());
  }
  if (!parent->folder) {
    return {};
  }
  return reject_last_link(parent->folder->get(), parent->name);
}

Result<std::optional<std::string>> read_optional(const Location& location) {
  auto parent = open_parent(location);
  if (!parent) {
    return fail(std::move(parent).error());
  }
  if (!parent->folder) {
    return std::optional<std::string>();
  }
  // Non-blocking, so that a FIFO in the file's place cannot hold the read.
  Fd file(::openat(parent->folder->get(), parent->name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) {
      return std::optional<std::string>();
    }
    if (errno == ELOOP) {
      if (Status checked = reject_last_link(parent->folder->get(), parent->name); !checked) {
        return fail(std::move(checked).error());
      }
    }
    return fail(AppError::io(std::string(kUnreadable)));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return fail(system_error(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return fail(AppError::io(std::string(kNotRegular)));
  }
  // One byte past the bound tells a file of exactly 2 MiB from a larger one.
  std::string text(kMaxBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(system_error(errno));
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxBytes) {
    return fail(AppError::io(std::string(kReadTooLarge)));
  }
  text.resize(filled);
  if (!base::utf8::is_valid(text)) {
    return fail(AppError::config(std::string(kNotUtf8)));
  }
  return std::optional<std::string>(std::move(text));
}

Status atomic_write(const Location& location, std::string_view bytes, Permissions permissions) {
  if (bytes.size() > kMaxBytes) {
    return fail(AppError::io(std::string(kWriteTooLarge)));
  }
  auto parent = open_parent(location);
  if (!parent) {
    return fail(std::move(parent).error());
  }
  if (!parent->folder) {
    return fail(AppError::io(std::string(kNoFolder)));
  }
  const int folder = parent->folder->get();
  const std::string& name = parent->name;
  if (Status checked = reject_last_link(folder, name); !checked) {
    return checked;
  }

  std::string temporary;
  Fd file;
  int create_error = 0;
  for (int attempt = 0; attempt < kTemporaryAttempts && !file.valid(); ++attempt) {
    temporary = std::string(kTemporaryPrefix) + base::random_alphanumeric(kTemporarySuffixLength);
    file = Fd(::openat(folder, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    create_error = errno;
    if (!file.valid() && create_error != EEXIST) {
      break;
    }
  }
  if (!file.valid()) {
    return fail(system_error(create_error));
  }
  const auto discard = [&](AppError error) -> Status {
    ::unlinkat(folder, temporary.c_str(), 0);
    return fail(std::move(error));
  };
  mode_t mode = kPrivateFileMode;
  if (permissions == Permissions::KeepTarget) {
    struct stat target {};
    if (::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(target.st_mode)) {
      mode = target.st_mode & 0777;
      // Only root may give a file away; anyone else keeps being the owner, as before.
      if (::fchown(file.get(), target.st_uid, target.st_gid) != 0 && errno != EPERM) {
        return discard(system_error(errno));
      }
    }
  }
  if (::fchmod(file.get(), mode) != 0) {
    return discard(system_error(errno));
  }
  const std::string temporary_path =
      (location.root / location.relative.parent_path() / temporary).lexically_normal().string();
  if (Status written = write_all(file.get(), bytes, temporary_path); !written) {
    return discard(std::move(written).error());
  }
  if (::fsync(file.get()) != 0) {
    return discard(system_error(errno));
  }
  file.reset();
  // A link placed while the data was written is refused all the same.
  if (Status checked = reject_last_link(folder, name); !checked) {
    return discard(std::move(checked).error());
  }
  if (g_rename(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    return discard(AppError::io(std::string(kRenameFailed)));
  }
  // The rename reaches the disk only with the folder.
  if (::fsync(folder) != 0) {
    return fail(system_error(errno));
  }
  return {};
}

Status compare_and_write(const Location& location, const std::optional<std::string>& expected,
                         std::string_view bytes, Permissions permissions) {
  auto current = read_optional(location);
  if (!current) {
    return fail(std::move(current).error());
  }
  if (current->has_value() != expected.has_value() || (expected && **current != *expected)) {
    return fail(AppError::conflict(std::string(kChangedElsewhere)));
  }
  return atomic_write(location, bytes, permissions);
}

Status remove_file(const Location& location) {
  auto parent = open_parent(location);
  if (!parent) {
    return fail(std::move(parent).error());
  }
  if (!parent->folder) {
    return {};
  }
  if (Status checked = reject_last_link(parent->folder->get(), parent->name); !checked) {
    return checked;
  }
  if (::unlinkat(parent->folder->get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(system_error(errno));
  }
  return {};
}

Status create_private_folder(const Location& location) {
  const auto parts = components(location.relative);
  if (!parts) {
    return fail(AppError::io(std::string(kNoParent)));
  }
  char resolved[PATH_MAX];
  if (::realpath(location.root.c_str(), resolved) == nullptr) {
    return fail(system_error(errno));
  }
  Fd folder(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return fail(system_error(errno));
  }
  for (const std::string& name : *parts) {
    if (::mkdirat(folder.get(), name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      return fail(system_error(errno));
    }
    Fd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int open_error = errno;
      if (Status checked = reject_last_link(folder.get(), name); !checked) {
        return checked;
      }
      return fail(system_error(open_error));
    }
    folder = std::move(next);
  }
  if (::fchmod(folder.get(), kPrivateFolderMode) != 0) {
    return fail(system_error(errno));
  }
  return {};
}

Status write_document(const Location& location, std::string_view bytes) {
  const Location folder{location.root, location.relative.parent_path()};
  if (Status checked = reject_links(folder); !checked) {
    return checked;
  }
  if (Status made = create_private_folder(folder); !made) {
    return made;
  }
  return atomic_write(location, bytes);
}

void set_rename_for_test(int (*rename_function)(int, const char*, int, const char*)) {
  g_rename = rename_function == nullptr ? &::renameat : rename_function;
}

}  // namespace quorvine::local_routing::files
