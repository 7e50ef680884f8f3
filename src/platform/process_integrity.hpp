#pragma once
// What the hardened runtime gives a signed process on macOS, on this build: the process keeps
// other processes of its user out (no ptrace, no descriptor copies, no reading or writing its
// memory), and a service can tell whether a peer process is open to such a takeover or runs code
// that is neither its own executable nor the system's.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/code_signature.hpp"

namespace quorvine::platform::process_integrity {

// ---- the identity a user cannot give a process of their own ----
//
// The signed application's executable belongs to this group with the set-group-id mode, a mark
// only root gives, after checking the file. Started from it, a process runs with the group as its
// effective one: the kernel starts it in secure mode (the loader ignores LD_PRELOAD, LD_AUDIT and
// LD_LIBRARY_PATH), non-dumpable from its first instruction, and no process of the user may trace
// it, read or write its memory or copy its descriptors, since its groups differ from theirs. A
// traced start runs without the group. Whatever such a process starts keeps the group unless it
// gives it up (`base::process::Command::keep_identity`).
inline constexpr const char* kIdentityGroup = "quorvine-signed";

// The group's id, or none when the system has no such group.
std::optional<gid_t> identity_group();
// Whether this process runs with the group as its effective one.
bool carries_identity();
// Makes the group exist (root only); a no-op when it does.
base::Status<std::string> ensure_identity_group();
// Gives the identity up for good (real, effective and saved group all the real one) and tells the
// libraries that read the start's secure mode that this process is no longer privileged, so that
// a toolkit that refuses set-id processes runs. It stays non-dumpable. `argv` is main's: the
// start's auxiliary vector follows its environment. Never call it in a process that talks to the
// helper.
base::Status<std::string> give_up_identity(int argc, char** argv);
// Why the process `pid` (running as `uid`) does not carry the identity: its effective group is
// not the group. Empty when it does, and for a root process, which only root may take over anyway.
std::string check_identity(pid_t pid, uid_t uid);
// Whether the file at `path` carries the mark: root's, of the group, set-group-id, writable by
// root only.
bool marked(const std::filesystem::path& path);
// Gives the executable at `path` the mark (root only): it is checked under a read lease (nobody
// holds it open for writing, and a writer waits) against `requirement`, then its owner becomes
// root and its group the identity's, mode 2755, before the lease goes; a writer that came
// meanwhile voids it. From then on the user can replace the file but not change it.
base::Status<std::string> mark_executable(const std::filesystem::path& path,
                                          const code_signature::Requirement& requirement);
// The same for the executable at `relative` below the folder `folder` (no link followed, nothing
// outside it reached), acting only through the descriptor it checked; the file must be `owner`'s
// or root's (an executable marked before).
base::Status<std::string> mark_executable_at(int folder, const std::string& relative,
                                             const code_signature::Requirement& requirement,
                                             uid_t owner);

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
// being traced, it maps an executable file other than its own executable and root's files in
// the system's library folders (a preloaded library, for one), or it runs code from anonymous
// memory (code copied out of a file it then unmapped) without carrying the identity, which alone
// shows that nothing but its own code ever ran in it to write that code. Empty when none holds;
// anything that cannot be read refuses.
// `anonymous_code` accepts code in anonymous memory whatever the identity: for a service that
// hands out nothing a takeover could use.
enum class AnonymousCode { OnlyWithIdentity, Accepted };
std::string check_untouched(pid_t pid, uid_t uid, dev_t device, ino_t inode,
                            AnonymousCode anonymous_code = AnonymousCode::OnlyWithIdentity);

}  // namespace quorvine::platform::process_integrity
