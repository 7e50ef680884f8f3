#pragma once
// An advisory lock on a file beside a state document, shared by the processes that read and
// write it. Held through an open descriptor, so a process that dies releases it with the
// descriptor.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace quorvine::platform {

// How long a lock on a shared state file is waited for. Its holders keep it for one short change;
// a holder past this (a stuck or hostile process of any user) fails the wait with EWOULDBLOCK, so
// that it never stalls a process (the root helper) that waits on it.
inline constexpr std::chrono::seconds kLockWaitLimit{5};

// Takes `operation` (LOCK_EX or LOCK_SH) on `fd`, waiting at most kLockWaitLimit. False with
// errno set on failure (EWOULDBLOCK once the wait is over).
bool lock_within_limit(int fd, int operation);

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
