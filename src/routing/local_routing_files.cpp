/*
 * Reads, replaces and deletes small text files below a root folder without following a symbolic
 * link beneath it. Reads, writes and removals start in open_parent, which resolves the root once
 * and then descends one component at a time by descriptor, so later calls act on an opened folder
 * and a bare name instead of a path. A replacement is written in full to a temporary file in that
 * same folder, synced, and renamed over the target. compare_and_write puts a read and a comparison
 * in front of this, and write_document creates the folder first.
 */
#include "routing/local_routing_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/process.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace quorvine::local_routing::files {

namespace {

namespace fs = std::filesystem;
using base::process::Fd;

constexpr std::string_view kLinkRefused = "路由配置路径包含链接或重解析点，未进行写入";
// Each names the file (below its root) and, but for the last, the system's error.
constexpr std::string_view kUnverifiable = "无法核验路由配置路径 {}：{}";
constexpr std::string_view kUnreadable = "无法读取路由或 Codex 配置文件 {}：{}";
constexpr std::string_view kUnwritable = "无法写入路由或 Codex 配置文件 {}：{}";
constexpr std::string_view kNotRegular = "路由配置 {} 不是普通文件";
constexpr std::string_view kReadTooLarge = "路由或 Codex 配置超过 2 MiB 限制";
constexpr std::string_view kNotUtf8 = "配置文件不是有效 UTF-8";
constexpr std::string_view kWriteTooLarge = "配置内容超过大小限制";
constexpr std::string_view kNoParent = "配置缺少父目录";
constexpr std::string_view kNoFolder = "配置目录不存在";
constexpr std::string_view kRenameFailed = "原子写入路由配置 {} 失败，原文件未主动删除：{}";
constexpr std::string_view kChangedElsewhere =
    "Codex 配置刚被其他程序修改，请刷新后重试；未覆盖其修改";

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::size_t kTemporarySuffixLength = 6;
// An exclusive create only collides with a name that exists; a few draws settle it.
constexpr int kTemporaryAttempts = 16;

// Process-wide: atomic_write makes its last step through this pointer, so a swap affects later
// writes until it is put back.
int (*g_rename)(int, const char*, int, const char*) = &::renameat;

// The file a location names, as the user finds it below its root.
std::string file_of(const Location& location) {
  // Lossy decoding lets a path that is not UTF-8 still appear in a message.
  return base::utf8::decode_lossy(location.relative.generic_string());
}

// One of the texts above for the location, with the system's error.
AppError named(std::string_view text, const Location& location, int error_number) {
  // With fmt::runtime the text is checked only when it is formatted, so it may hold at most two
  // placeholders: first the file, then the system's error.
  return AppError::io(fmt::format(fmt::runtime(text), file_of(location),
                                  AppError::from_errno(error_number).text()));
}

// The components below the root, or none when the relative path is not plain.
std::optional<std::vector<std::string>> components(const fs::path& relative) {
  // An absolute path is refused here because it would lead out of the root. "a/b/" gives the parts
  // a and b, while "a/../b" gives none.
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

Result<Entry> classify(const Location& location, int folder, const std::string& name) {
  struct stat status {};
  // Without following links, a link whose target is gone counts as Link and not as Missing, so it
  // is refused instead of being treated as an absent file.
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return Entry::Missing;
    }
    return fail(named(kUnverifiable, location, errno));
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
  // The root is the one place where links are followed. A root that does not exist is reported
  // like any missing folder, which lets a read answer "no file" instead of failing.
  if (::realpath(location.root.c_str(), resolved) == nullptr) {
    if (errno == ENOENT) {
      return Parent{std::nullopt, parts->back()};
    }
    return fail(named(kUnverifiable, location, errno));
  }
  Fd folder(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    // The root can disappear between being resolved and being opened; that too counts as missing.
    if (errno == ENOENT) {
      return Parent{std::nullopt, parts->back()};
    }
    return fail(named(kUnverifiable, location, errno));
  }
  // Stops before the last component: for "a/b/c" it opens a and b and leaves c to the caller.
  // O_NOFOLLOW covers only the final component of a path, so opening one name at a time is what
  // applies it to every level.
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    Fd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.valid()) {
      folder = std::move(next);
      continue;
    }
    // ELOOP or ENOTDIR may mean a link: look at the entry itself to tell.
    const int open_error = errno;
    // The open's errno was saved above because the fstatat in classify can overwrite it, and the
    // fallthrough below still has to report it.
    auto entry = classify(location, folder.get(), name);
    if (!entry) {
      return fail(std::move(entry).error());
    }
    if (*entry == Entry::Link) {
      return fail(AppError::conflict(std::string(kLinkRefused)));
    }
    if (*entry == Entry::Missing) {
      return Parent{std::nullopt, parts->back()};
    }
    // Reached when the entry exists and is not a link, for example a regular file in a folder's
    // place or a folder this process may not open.
    return fail(named(kUnverifiable, location, open_error));
  }
  return Parent{std::move(folder), parts->back()};
}

// Refuses a link as the last component.
Status reject_last_link(const Location& location, int folder, const std::string& name) {
  // A missing entry passes, since a first write has no target yet and a removal accepts an absent
  // file.
  auto entry = classify(location, folder, name);
  if (!entry) {
    return fail(std::move(entry).error());
  }
  if (*entry == Entry::Link) {
    return fail(AppError::conflict(std::string(kLinkRefused)));
  }
  return {};
}

Status write_all(int fd, std::string_view bytes, const Location& location) {
  // write may take fewer bytes than offered, so the view shrinks by what was taken until nothing
  // is left. An interrupted call took nothing and is repeated with the same bytes.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(named(kUnwritable, location, errno));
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
  // With a folder on the way missing, nothing below it can exist, so no link is left to find.
  if (!parent->folder) {
    return {};
  }
  return reject_last_link(location, parent->folder->get(), parent->name);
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
    const int open_error = errno;
    if (open_error == ENOENT) {
      return std::optional<std::string>();
    }
    // O_NOFOLLOW makes the open of a link fail with ELOOP. The second look turns that into the
    // refusal used elsewhere; if the entry is no longer a link by then, the original open error is
    // reported.
    if (open_error == ELOOP) {
      if (Status checked = reject_last_link(location, parent->folder->get(), parent->name);
          !checked) {
        return fail(std::move(checked).error());
      }
    }
    return fail(named(kUnreadable, location, open_error));
  }
  struct stat status {};
  // Asks the open descriptor and not the name, so the type checked belongs to the very file that
  // is read, even if the name is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) {
    return fail(named(kUnreadable, location, errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return fail(AppError::io(fmt::format(fmt::runtime(kNotRegular), file_of(location))));
  }
  // One byte past the bound tells a file of exactly 2 MiB from a larger one.
  std::string text(kMaxBytes + 1, '\0');
  std::size_t filled = 0;
  // Ends at end of file or with a full buffer of 2,097,153 bytes. A file of 2,097,152 bytes leaves
  // one byte free and passes; one byte more fills the buffer and fails the check below.
  while (filled < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(named(kUnreadable, location, errno));
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxBytes) {
    return fail(AppError::io(std::string(kReadTooLarge)));
  }
  // Cuts off the zero bytes that the read did not overwrite; an empty file becomes an empty
  // string, which is distinct from no file.
  text.resize(filled);
  if (!base::utf8::is_valid(text)) {
    return fail(AppError::config(std::string(kNotUtf8)));
  }
  return std::optional<std::string>(std::move(text));
}

Status atomic_write(const Location& location, std::string_view bytes, Permissions permissions) {
  // Checked before the folder is opened, so oversized content leaves no trace on disk.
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
  if (Status checked = reject_last_link(location, folder, name); !checked) {
    return checked;
  }

  std::string temporary;
  Fd file;
  int create_error = 0;
  // O_EXCL makes the open fail on an existing name, even a link, so the data never lands in a file
  // that was already there. Only such a collision is worth a new name; other errors end the loop
  // at once, and after the last collision EEXIST itself is reported.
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
    return fail(named(kUnwritable, location, create_error));
  }
  // Callers build the error before this runs, so the unlink cannot disturb the errno they report.
  // Each failure between creating the temporary file and renaming it must leave through here, or
  // the file stays behind.
  const auto discard = [&](AppError error) -> Status {
    ::unlinkat(folder, temporary.c_str(), 0);
    return fail(std::move(error));
  };
  mode_t mode = kPrivateFileMode;
  if (permissions == Permissions::KeepTarget) {
    struct stat target {};
    if (::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(target.st_mode)) {
      // Keeps the read, write and execute bits and drops set-user-ID, set-group-ID and sticky. A
      // missing target leaves the mode at 0600.
      mode = target.st_mode & 0777;
      // Only root may give a file away; anyone else keeps being the owner, as before.
      if (::fchown(file.get(), target.st_uid, target.st_gid) != 0 && errno != EPERM) {
        return discard(named(kUnwritable, location, errno));
      }
    }
  }
  // Set explicitly because the mode given to openat is reduced by the umask, and after fchown
  // because a change of owner can clear mode bits.
  if (::fchmod(file.get(), mode) != 0) {
    return discard(named(kUnwritable, location, errno));
  }
  if (Status written = write_all(file.get(), bytes, location); !written) {
    return discard(std::move(written).error());
  }
  // The data must be on disk before the rename; otherwise a crash could leave the target's name
  // pointing to an empty or partial file.
  if (::fsync(file.get()) != 0) {
    return discard(named(kUnwritable, location, errno));
  }
  file.reset();
  // A link placed while the data was written is refused all the same.
  if (Status checked = reject_last_link(location, folder, name); !checked) {
    return discard(std::move(checked).error());
  }
  // Both names are in the same folder, so the rename replaces the target in one step and a reader
  // finds either the old file or the new one.
  if (g_rename(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    return discard(named(kRenameFailed, location, errno));
  }
  // The rename reaches the disk only with the folder.
  if (::fsync(folder) != 0) {
    // The new content is already under the target's name here, so this error does not mean that
    // the old file is still in place, and there is no temporary file left to discard.
    return fail(named(kUnwritable, location, errno));
  }
  return {};
}

Status compare_and_write(const Location& location, const std::optional<std::string>& expected,
                         std::string_view bytes, Permissions permissions) {
  auto current = read_optional(location);
  if (!current) {
    return fail(std::move(current).error());
  }
  // Presence is compared first, so both values exist when they are dereferenced. A missing file
  // and an empty one therefore count as different.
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
  if (Status checked = reject_last_link(location, parent->folder->get(), parent->name); !checked) {
    return checked;
  }
  // The file may vanish after the link check; ENOENT is accepted because the result is the one
  // asked for.
  if (::unlinkat(parent->folder->get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(named(kUnwritable, location, errno));
  }
  return {};
}

Status create_private_folder(const Location& location) {
  const auto parts = components(location.relative);
  if (!parts) {
    return fail(AppError::io(std::string(kNoParent)));
  }
  char resolved[PATH_MAX];
  // Unlike open_parent, a missing root is an error: folders are created only below it.
  if (::realpath(location.root.c_str(), resolved) == nullptr) {
    return fail(named(kUnverifiable, location, errno));
  }
  Fd folder(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return fail(named(kUnverifiable, location, errno));
  }
  for (const std::string& name : *parts) {
    // An existing entry is accepted at this point; the open that follows decides whether it is a
    // real folder. New parents get 0700 less the umask, and existing ones keep their mode.
    if (::mkdirat(folder.get(), name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      return fail(named(kUnwritable, location, errno));
    }
    Fd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int open_error = errno;
      if (Status checked = reject_last_link(location, folder.get(), name); !checked) {
        return checked;
      }
      return fail(named(kUnverifiable, location, open_error));
    }
    folder = std::move(next);
  }
  // Applies to the last folder alone, and also when it existed before with a wider mode.
  if (::fchmod(folder.get(), kPrivateFolderMode) != 0) {
    return fail(named(kUnwritable, location, errno));
  }
  return {};
}

Status write_document(const Location& location, std::string_view bytes) {
  // For "a/b" the folder is "a". A bare file name leaves an empty relative path, which
  // reject_links refuses, so a document cannot sit directly in the root.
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
