#pragma once
// Reads and writes of the local-routing documents and the Codex configuration: links refused,
// 2 MiB bounds, replacement by temporary file and rename.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"

namespace quorvine::local_routing::files {

// Largest document read or written: 2 MiB.
inline constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;

// Every function takes a root folder and a path relative to it. The root (the application-data
// folder or the Codex home) is resolved once, so a home reached through a symbolic link keeps
// working; below it every component is opened without following links, so no link placed there
// can redirect a read or a write, not even between a check and the use.
struct Location {
  std::filesystem::path root;
  std::filesystem::path relative;  // at least one component, no "." or ".."
};

// Succeeds when no existing component below the root is a symbolic link.
Status reject_links(const Location& location);

// The file's text, or nothing when it does not exist.
Result<std::optional<std::string>> read_optional(const Location& location);

// What a replacement's file gets: mode 0600, or the mode (and, where the process may, the owner)
// of the file it replaces, for a file that belongs to the user rather than to the application.
enum class Permissions { Private, KeepTarget };

// Replaces the file's content by temporary file and rename; never creates folders.
Status atomic_write(const Location& location, std::string_view bytes,
                    Permissions permissions = Permissions::Private);

// Writes only when the current content equals `expected` byte for byte, or when the file is
// absent and nothing was expected.
Status compare_and_write(const Location& location, const std::optional<std::string>& expected,
                         std::string_view bytes, Permissions permissions = Permissions::Private);

// Removes the file; refuses links on the way like the writes. An absent file counts as removed.
Status remove_file(const Location& location);

// Creates the folder and its missing parents below the root, then gives it mode 0700.
Status create_private_folder(const Location& location);

// A document's write: its folder refused when a link, created private when missing, then the
// file replaced.
Status write_document(const Location& location, std::string_view bytes);

// Replaces rename(2) in atomic_write, or restores it with null.
void set_rename_for_test(int (*rename_function)(int, const char*, int, const char*));

}  // namespace quorvine::local_routing::files
