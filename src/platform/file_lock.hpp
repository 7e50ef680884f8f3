#pragma once
// An advisory lock on a file beside a state document, shared by the processes that read and
// write it. Held through an open descriptor, so a process that dies releases it with the
// descriptor.

#include <sys/types.h>

#include <filesystem>

namespace quorvine::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock (shared or exclusive), waiting for it; the file is made with `mode` when
  // missing. False with errno set on failure.
  bool acquire(const std::filesystem::path& path, bool exclusive, mode_t mode);

 private:
  int fd_ = -1;
};

}  // namespace quorvine::platform
