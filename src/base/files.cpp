#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>

#include "base/process.hpp"

namespace quorvine::base {
namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int value) const override {
    switch (static_cast<FileError>(value)) {
      case FileError::NotRegularFile:
        return "not a regular file";
      case FileError::TooLarge:
        return "file too large";
    }
    return "file error";
  }
};

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Looked at before it is opened: only a regular file is opened for reading, so a FIFO without a
// writer cannot hold the open and a device is never opened at all. The reading descriptor is the
// file that was looked at (reopened through its own descriptor), so nothing swapped in after the
// look is read. It is reopened without waiting: a write lease its owner holds on it fails the
// open at once (EWOULDBLOCK) instead of holding the reader for the lease's break time.
Result<process::Fd, std::error_code> open_regular(int folder, const char* path, Links links,
                                                  struct stat& info) {
  const int flags = O_PATH | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  process::Fd looked(::openat(folder, path, flags));
  if (!looked.valid()) {
    return fail(last_error());
  }
  if (::fstat(looked.get(), &info) != 0) {
    return fail(last_error());
  }
  if (S_ISDIR(info.st_mode)) {
    return fail(std::error_code(EISDIR, std::generic_category()));
  }
  if (S_ISLNK(info.st_mode)) {
    return fail(std::error_code(ELOOP, std::generic_category()));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(make_error_code(FileError::NotRegularFile));
  }
  const std::string reopened = "/proc/self/fd/" + std::to_string(looked.get());
  process::Fd fd(::open(reopened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return fail(last_error());
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail(last_error());
  }
  return fd;
}

Result<std::string, std::error_code> read_up_to(int fd, std::size_t max_bytes,
                                                std::uintmax_t expected) {
  std::string bytes;
  // One allocation for a file that does not grow meanwhile; it may still grow or shrink.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(expected, max_bytes)));
  char chunk[16384];
  while (bytes.size() < max_bytes) {
    const std::size_t want = std::min(sizeof chunk, max_bytes - bytes.size());
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return fail(last_error());
    }
    if (got == 0) {
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The whole of the regular file open as `fd` (of `info`), within `size_limit`.
Result<std::string, std::error_code> read_whole(int fd, const struct stat& info,
                                                std::uintmax_t size_limit) {
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > size_limit) {
    return fail(make_error_code(FileError::TooLarge));
  }
  // One byte past the limit tells a file that grew after the check.
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  const std::size_t cap =
      size_limit >= kUnbounded ? kUnbounded : static_cast<std::size_t>(size_limit) + 1;
  auto bytes = read_up_to(fd, cap, size);
  if (bytes && bytes->size() > size_limit) {
    return fail(make_error_code(FileError::TooLarge));
  }
  return bytes;
}

}  // namespace

const std::error_category& file_category() {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileError error) {
  return {static_cast<int>(error), file_category()};
}

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, Links links,
                                                     std::uintmax_t size_limit) {
  struct stat info {};
  auto fd = open_regular(AT_FDCWD, path.c_str(), links, info);
  if (!fd) {
    return fail(fd.error());
  }
  return read_whole(fd->get(), info, size_limit);
}

Result<process::Fd, std::error_code> open_regular_at(int folder, const std::string& name,
                                                     struct stat& info) {
  return open_regular(folder, name.c_str(), Links::Refuse, info);
}

Result<std::string, std::error_code> read_whole_file_at(int folder, const std::string& name,
                                                        std::uintmax_t size_limit) {
  struct stat info {};
  auto fd = open_regular(folder, name.c_str(), Links::Refuse, info);
  if (!fd) {
    return fail(fd.error());
  }
  return read_whole(fd->get(), info, size_limit);
}

Result<std::string, std::error_code> read_file_prefix(const std::filesystem::path& path,
                                                      std::size_t max_bytes, Links links) {
  struct stat info {};
  auto fd = open_regular(AT_FDCWD, path.c_str(), links, info);
  if (!fd) {
    return fail(fd.error());
  }
  return read_up_to(fd->get(), max_bytes, static_cast<std::uintmax_t>(info.st_size));
}

bool on_a_users_filesystem(int fd) {
  // What a FUSE file system reports of owners and modes is whatever its (user's) server says.
  constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
  struct statfs info {};
  return ::fstatfs(fd, &info) != 0 || info.f_type == kFuseMagic;
}

bool changed_only_by_root(const struct stat& info) {
  if (info.st_uid != 0) {
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return true;
  }
  return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

namespace {

// A path resolved from "/" follows at most this many links, as the system's own lookup does.
constexpr int kLinkLimit = 40;

std::deque<std::string> names_of(const std::filesystem::path& path) {
  std::deque<std::string> names;
  for (const auto& part : path.relative_path()) {
    names.push_back(part.string());
  }
  return names;
}

}  // namespace

Result<process::Fd, std::error_code> open_only_root_changes(const std::filesystem::path& base,
                                                            const std::filesystem::path& path,
                                                            int flags) {
  const auto system_error = [] { return std::error_code(errno, std::generic_category()); };
  const auto refused = std::make_error_code(std::errc::operation_not_permitted);
  if (!base.is_absolute() || path.is_absolute()) {
    return fail(std::make_error_code(std::errc::invalid_argument));
  }
  const auto open_folder = [](const std::filesystem::path& folder) {
    return process::Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  process::Fd current = open_folder(base);
  // The base is where the caller starts; from there on, everything is checked.
  bool checked = false;
  std::deque<std::string> names = names_of(path);
  int links = 0;
  for (;;) {
    if (!current.valid()) {
      return fail(system_error());
    }
    struct stat info {};
    if (::fstat(current.get(), &info) != 0) {
      return fail(system_error());
    }
    if (checked && (!changed_only_by_root(info) || on_a_users_filesystem(current.get()))) {
      return fail(refused);
    }
    checked = true;
    if (names.empty()) {
      break;
    }
    if (!S_ISDIR(info.st_mode)) {
      return fail(std::make_error_code(std::errc::not_a_directory));
    }
    const std::string name = names.front();
    names.pop_front();
    if (name.empty() || name == ".") {
      continue;
    }
    process::Fd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      return fail(system_error());
    }
    struct stat entry {};
    if (::fstat(next.get(), &entry) != 0) {
      return fail(system_error());
    }
    if (!S_ISLNK(entry.st_mode)) {
      current = std::move(next);
      continue;
    }
    // A link of root's in a folder only root changes: followed from where it stands.
    if (entry.st_uid != 0) {
      return fail(refused);
    }
    if (++links > kLinkLimit) {
      return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    std::string target(static_cast<std::size_t>(entry.st_size) + 1, '\0');
    const ssize_t got = ::readlinkat(next.get(), "", target.data(), target.size());
    if (got < 0 || static_cast<std::size_t>(got) >= target.size()) {
      return fail(got < 0 ? system_error() : refused);
    }
    target.resize(static_cast<std::size_t>(got));
    std::deque<std::string> followed = names_of(target);
    names.insert(names.begin(), followed.begin(), followed.end());
    if (std::filesystem::path(target).is_absolute()) {
      current = open_folder("/");
      if (current.valid() && (::fstat(current.get(), &entry) != 0 || !changed_only_by_root(entry))) {
        return fail(refused);
      }
    }
  }
  const std::string reopened = "/proc/self/fd/" + std::to_string(current.get());
  process::Fd opened(::open(reopened.c_str(), flags | O_CLOEXEC));
  if (!opened.valid()) {
    return fail(system_error());
  }
  return opened;
}

Result<process::Fd, std::error_code> open_folders_below(int base,
                                                        const std::filesystem::path& path,
                                                        mode_t mode, bool roots_only,
                                                        std::filesystem::path* stopped_at,
                                                        bool make) {
  const auto system_error = [] { return std::error_code(errno, std::generic_category()); };
  const auto refused = std::make_error_code(std::errc::operation_not_permitted);
  if (path.is_absolute()) {
    return fail(std::make_error_code(std::errc::invalid_argument));
  }
  process::Fd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) {
    return fail(system_error());
  }
  std::filesystem::path walked;
  for (const auto& part : path) {
    const std::string name = part.string();
    if (name.empty() || name == ".") {
      continue;
    }
    walked /= part;
    if (stopped_at != nullptr) {
      *stopped_at = walked;
    }
    if (name == "..") {
      return fail(refused);
    }
    const bool made = make && ::mkdirat(current.get(), name.c_str(), mode) == 0;
    if (make && !made && errno != EEXIST) {
      return fail(system_error());
    }
    // No link is followed, and nothing but a folder is opened: a FIFO or a device in its place
    // fails at once.
    process::Fd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      return fail(errno == ELOOP || errno == ENOTDIR ? refused : system_error());
    }
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) {
      return fail(system_error());
    }
    // What was made here is set as asked, whatever the umask took away.
    if (made && (info.st_mode & 07777) != mode) {
      if (::fchmod(next.get(), mode) != 0 || ::fstat(next.get(), &info) != 0) {
        return fail(system_error());
      }
    }
    if (roots_only && (!changed_only_by_root(info) || on_a_users_filesystem(next.get()))) {
      return fail(refused);
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace quorvine::base
