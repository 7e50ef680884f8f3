#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// Opened without waiting: O_NONBLOCK keeps a FIFO without a writer from holding the open, and the
// type is checked on the descriptor, so nothing swapped in after a lookup is read. The flag is
// cleared again for the read of the regular file.
Result<process::Fd, std::error_code> open_regular(const std::filesystem::path& path, Links links,
                                                  struct stat& info) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  process::Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    return fail(last_error());
  }
  if (::fstat(fd.get(), &info) != 0) {
    return fail(last_error());
  }
  if (S_ISDIR(info.st_mode)) {
    return fail(std::error_code(EISDIR, std::generic_category()));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(make_error_code(FileError::NotRegularFile));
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
  auto fd = open_regular(path, links, info);
  if (!fd) {
    return fail(fd.error());
  }
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > size_limit) {
    return fail(make_error_code(FileError::TooLarge));
  }
  // One byte past the limit tells a file that grew after the check.
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  const std::size_t cap =
      size_limit >= kUnbounded ? kUnbounded : static_cast<std::size_t>(size_limit) + 1;
  auto bytes = read_up_to(fd->get(), cap, size);
  if (bytes && bytes->size() > size_limit) {
    return fail(make_error_code(FileError::TooLarge));
  }
  return bytes;
}

Result<std::string, std::error_code> read_file_prefix(const std::filesystem::path& path,
                                                      std::size_t max_bytes, Links links) {
  struct stat info {};
  auto fd = open_regular(path, links, info);
  if (!fd) {
    return fail(fd.error());
  }
  return read_up_to(fd->get(), max_bytes, static_cast<std::uintmax_t>(info.st_size));
}

}  // namespace quorvine::base
