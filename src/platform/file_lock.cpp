#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvine::platform {

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool FileLock::acquire(const std::filesystem::path& path, bool exclusive, mode_t mode) {
  // Never through a link, nor onto anything but a plain file: a root process locks here too.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd_ < 0) {
    return false;
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvine::platform
