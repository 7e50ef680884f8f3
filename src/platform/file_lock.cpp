/*
 * Waits for advisory locks by trying without blocking and sleeping between tries, bounded by a
 * fixed limit and by a per-thread deadline that nested scopes can only bring nearer. FileLock
 * opens the lock file itself and keeps the descriptor, whose closing releases the lock. Deadline
 * scopes must end in reverse order on the thread that made them, since each puts back the value it
 * found.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/sync.hpp"

namespace quorvine::platform {

namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> lock_deadline;

}  // namespace

LockWaitDeadline::LockWaitDeadline(std::chrono::steady_clock::time_point deadline)
    : previous_(lock_deadline) {
  // With an outer deadline 2 s away, an inner one of 5 s still leaves 2 s.
  lock_deadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

LockWaitDeadline::~LockWaitDeadline() {
  lock_deadline = previous_;
}

bool lock_within_limit(int fd, int operation) {
  constexpr std::chrono::milliseconds kStep{10};
  auto give_up = std::chrono::steady_clock::now() + kLockWaitLimit;
  if (lock_deadline) {
    give_up = std::min(give_up, *lock_deadline);
  }
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    // Checked only after a failed try, so a deadline already past still allows one attempt.
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    const base::WaitScope waiting;
    std::this_thread::sleep_for(kStep);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool FileLock::acquire(const std::filesystem::path& path, bool exclusive, mode_t mode) {
  return acquire_at(AT_FDCWD, path.string(), exclusive, mode);
}

bool FileLock::acquire_at(int folder, const std::string& name, bool exclusive, mode_t mode) {
  // Never through a link, nor onto anything but a plain file: a root process locks here too.
  fd_ = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd_ < 0) {
    return false;
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd_);
    // Marks the descriptor as gone, or the destructor would close the same number a second time.
    fd_ = -1;
    return false;
  }
  return lock_within_limit(fd_, exclusive ? LOCK_EX : LOCK_SH);
}

}  // namespace quorvine::platform
