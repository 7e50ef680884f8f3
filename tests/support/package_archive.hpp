#pragma once
// Release packages made in a test: gzip tars of a folder as it is on disk, or of entries written
// one by one, hostile ones included.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvine::test {

struct ArchiveEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo, CharacterDevice } kind = Kind::File;
  std::string name;
  std::string content;      // a file's bytes, or where a link points
  std::uint64_t zeros = 0;  // a file's zero bytes after `content`, streamed into the archive
};

// Throws when libarchive refuses to write.
std::string gzip_tar(const std::vector<ArchiveEntry>& entries);
// The folder `root / name` and everything under it, named from `name` on (links kept as links).
std::string gzip_tar_of(const std::filesystem::path& root, const std::string& name);

}  // namespace quorvine::test
