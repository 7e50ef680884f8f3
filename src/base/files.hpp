#pragma once
// Reading files with plain system calls (a stream would throw out of a read error), never blocking
// on what another process put in a file's place: a FIFO, a socket or a device is refused at once.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "base/process.hpp"
#include "base/result.hpp"

namespace quorvine::base {

// Whether a symbolic link as the path's last component is followed or refused (ELOOP).
enum class Links : std::uint8_t { Follow, Refuse };

// Failures of our own, beside the system's errors.
enum class FileError {
  NotRegularFile = 1,  // a FIFO, socket or device stands at the path (a folder is EISDIR)
  TooLarge,            // the file is larger than the caller's limit; nothing was read
};
const std::error_category& file_category();
std::error_code make_error_code(FileError error);

inline constexpr std::uintmax_t kNoSizeLimit = std::numeric_limits<std::uintmax_t>::max();

// The bytes of the regular file at `path`, or the system's error (a missing file is
// std::errc::no_such_file_or_directory, a refused link std::errc::too_many_symbolic_link_levels). A
// file larger than `size_limit` is refused unread.
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                     Links links = Links::Follow,
                                                     std::uintmax_t size_limit = kNoSizeLimit);

// The bytes of the regular file `name` in the open folder `folder`, never through a link; as
// `read_whole_file` otherwise.
Result<std::string, std::error_code> read_whole_file_at(int folder, const std::string& name,
                                                        std::uintmax_t size_limit = kNoSizeLimit);

// The regular file `name` in the open folder `folder`, opened for reading only once it was looked
// at: a link, FIFO, socket, device or folder in its place is refused without being opened (see
// `read_whole_file`); `info` describes what was opened.
Result<process::Fd, std::error_code> open_regular_at(int folder, const std::string& name,
                                                     struct stat& info);

// At most the first `max_bytes` bytes of the regular file at `path`.
Result<std::string, std::error_code> read_file_prefix(const std::filesystem::path& path,
                                                      std::size_t max_bytes,
                                                      Links links = Links::Follow);

// Opens the file at `path`, relative to the folder `base`, with `flags` only if nobody but root
// could have put it there or changed it: every folder below `base` on the way and the file itself
// are root's and written by nobody else (a folder others may write only with its sticky bit,
// which keeps them from replacing root's entries), and every link on the way is root's, in such a
// folder, and is followed under the same checks ("/" included for an absolute one). Otherwise
// std::errc::operation_not_permitted; the system's errors as they come.
Result<process::Fd, std::error_code> open_only_root_changes(const std::filesystem::path& base,
                                                            const std::filesystem::path& path,
                                                            int flags);

// Opens the folder `path` (relative, of plain names) below the open folder `base`, one folder at a
// time and never through a link, making each missing one with `mode` when `make` is set (as the
// caller's, less its umask; a folder made is then set to `mode`). With `roots_only`, every folder on the way must be
// root's alone (root's, written by nobody else, or sticky where others write): others could
// otherwise rename or link another tree in after the check. A link, or a folder another may
// change, is std::errc::operation_not_permitted, with the name of that folder in `stopped_at`
// (relative to `base`); the system's errors as they come, with the folder they came at.
Result<process::Fd, std::error_code> open_folders_below(int base,
                                                        const std::filesystem::path& path,
                                                        mode_t mode, bool roots_only,
                                                        std::filesystem::path* stopped_at,
                                                        bool make = true);

// Whether `info` is of a file or folder nobody but root can change.
bool changed_only_by_root(const struct stat& info);
// Whether the open file `fd` lies on a file system a user serves (FUSE), whose owners and modes
// prove nothing; also when that cannot be told.
bool on_a_users_filesystem(int fd);

}  // namespace quorvine::base

template <>
struct std::is_error_code_enum<quorvine::base::FileError> : std::true_type {};
