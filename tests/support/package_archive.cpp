/*
 * Builds gzip-compressed tar archives in memory with libarchive, either from a list of entries or
 * from a folder on disk. The folder is first turned into such a list, so both ways share one
 * writer. For each entry the writer sends a header and then, for regular files, the data, while a
 * callback collects the compressed bytes in a string. Links, pipes and devices exist only as
 * headers, so making them needs neither root nor real files.
 */
#include "support/package_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace quorvine::test {
namespace {

namespace fs = std::filesystem;

// libarchive's write callback: `out` is the string handed to archive_write_open. Returning the
// full size tells libarchive that nothing is left to write again.
la_ssize_t append(archive*, void* out, const void* data, std::size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A file that cannot be opened reads as empty.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string gzip_tar(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  // Declared after `out` and so destroyed before it: when an exception leaves the function,
  // freeing the writer may still flush bytes into the string.
  std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  if (archive_write_open(writer.get(), &out, nullptr, &append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer.get()));
  }
  for (const ArchiveEntry& item : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    switch (item.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0755);
        // The header precedes the data in a tar, so the size must already count both the content
        // and the zeros after it.
        archive_entry_set_size(entry.get(),
                               static_cast<la_int64_t>(item.content.size() + item.zeros));
        break;
      case ArchiveEntry::Kind::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), item.content.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        // A hard link is a regular file entry with a target and no data of its own; `content`
        // holds the target's path.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_hardlink(entry.get(), item.content.c_str());
        break;
      case ArchiveEntry::Kind::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        archive_entry_set_perm(entry.get(), 0644);
        break;
      case ArchiveEntry::Kind::CharacterDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_perm(entry.get(), 0666);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));  // as /dev/null
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(writer.get()));
    }
    if (item.kind == ArchiveEntry::Kind::File && !item.content.empty()) {
      archive_write_data(writer.get(), item.content.data(), item.content.size());
    }
    if (item.kind == ArchiveEntry::Kind::File) {
      // Zeros go out in blocks, so a huge file never has to fit in memory: 150,000 of them are
      // written as 65,536, 65,536 and 18,928.
      const std::string block(64 * 1024, '\0');
      for (std::uint64_t left = item.zeros; left > 0;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        archive_write_data(writer.get(), block.data(), size);
        left -= size;
      }
    }
  }
  // Closing writes the end of the tar and the gzip trailer; before it, `out` is incomplete.
  archive_write_close(writer.get());
  return out;
}

// A folder comes before what it holds, but the order of siblings is up to the file system.
// Permissions on disk are not carried over: gzip_tar sets them by kind.
std::string gzip_tar_of(const fs::path& root, const std::string& name) {
  // The iterator does not report the folder it starts from, so that one is added by hand.
  std::vector<ArchiveEntry> entries{{ArchiveEntry::Kind::Folder, name, ""}};
  for (auto it = fs::recursive_directory_iterator(root / name);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string inside = fs::relative(it->path(), root).string();
    // Links are tested first, because is_directory follows them and would take a link to a folder
    // for a folder.
    if (it->is_symlink()) {
      entries.push_back(
          {ArchiveEntry::Kind::Symlink, inside, fs::read_symlink(it->path()).string()});
    } else if (it->is_directory()) {
      entries.push_back({ArchiveEntry::Kind::Folder, inside, ""});
    } else {
      entries.push_back({ArchiveEntry::Kind::File, inside, read_all(it->path())});
    }
  }
  return gzip_tar(entries);
}

}  // namespace quorvine::test
