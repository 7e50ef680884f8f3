#pragma once
// What the hardened runtime gives a signed process on macOS, on this build: the process keeps
// other processes of its user out (no ptrace, no descriptor copies, no reading or writing its
// memory), and a service can tell whether a peer process is open to such a takeover or runs code
// that is neither its own executable nor the system's.

#include <sys/types.h>

#include <string>

#include "base/result.hpp"

namespace quorvine::platform::process_integrity {

// Makes this process non-dumpable. Call first in main, before any thread or connection; an
// exec'd program starts dumpable again.
base::Status<std::string> protect_self();

// The only folders besides its own executable from which a peer may map code: the system's
// library folders. A file there must also belong to root and be writable by nobody else.
inline constexpr const char* kSystemLibraryFolders[] = {"/usr/lib/", "/usr/lib64/", "/lib/",
                                                        "/lib64/"};

// Why the process `pid` (running as `uid`, running the file `device`/`inode`) could be taken over
// by another process or runs foreign code: it is dumpable (a process of its user may trace it or
// copy its descriptors; not visible for a root process, which only root may trace anyway), it is
// being traced, or it maps an executable file other than its own executable and root's files in
// the system's library folders (a preloaded library, for one). Empty when none holds; anything
// that cannot be read refuses.
std::string check_untouched(pid_t pid, uid_t uid, dev_t device, ino_t inode);

}  // namespace quorvine::platform::process_integrity
