#pragma once
// An advisory lock on a file beside a state document, shared by the processes that read and
// write it. Held through an open descriptor, so a process that dies releases it with the
// descriptor.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvine::platform {

// How long a lock on a shared state file is waited for. Its holders keep it for one short change;
// a holder past this (a stuck or hostile process of any user) fails the wait with EWOULDBLOCK, so
// that it never stalls a process (the root helper) that waits on it.
inline constexpr std::chrono::seconds kLockWaitLimit{5};

// Takes `operation` (LOCK_EX or LOCK_SH) on `fd`, waiting at most kLockWaitLimit, and never past
// the deadline of this thread's `LockWaitDeadline`. False with errno set on failure (EWOULDBLOCK
// once the wait is over).
bool lock_within_limit(int fd, int operation);

// While it lives, this thread's lock waits end by `deadline` (the earlier of it and an enclosing
// one): a request that must answer in time waits for a lock no longer than it has left.
class LockWaitDeadline {
 public:
  explicit LockWaitDeadline(std::chrono::steady_clock::time_point deadline);
  ~LockWaitDeadline();
  LockWaitDeadline(const LockWaitDeadline&) = delete;
  LockWaitDeadline& operator=(const LockWaitDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock (shared or exclusive), waiting for it within kLockWaitLimit; the file is made
  // with `mode` when missing. False with errno set on failure.
  bool acquire(const std::filesystem::path& path, bool exclusive, mode_t mode);
  // The same for the file `name` in the open folder `folder`.
  bool acquire_at(int folder, const std::string& name, bool exclusive, mode_t mode);

 private:
  int fd_ = -1;
};

}  // namespace quorvine::platform
