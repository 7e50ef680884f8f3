// Stands in for /usr/bin/ditto in its two-argument form: `ditto SRC DST` copies the folder (or
// file) SRC to DST, keeping every entry's mode and modification time and copying symbolic links
// as links. Anything but folders, regular files and links is refused. Exit status 0 on success,
// 1 with a message on standard error otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

bool fail(const fs::path& path, const std::string& what) {
  std::fprintf(stderr, "ditto: %s: %s\n", path.c_str(), what.c_str());
  return false;
}

// Mode and times of `source` onto `target` (not through a link).
bool keep_attributes(const fs::path& source, const fs::path& target, const struct stat& info) {
  if (!S_ISLNK(info.st_mode) && ::chmod(target.c_str(), info.st_mode & 07777) != 0) {
    return fail(target, std::strerror(errno));
  }
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(target, std::strerror(errno));
  }
  (void)source;
  return true;
}

bool copy_entry(const fs::path& source, const fs::path& target) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) {
    return fail(source, std::strerror(errno));
  }
  std::error_code error;
  if (S_ISLNK(info.st_mode)) {
    const fs::path points_to = fs::read_symlink(source, error);
    if (error) {
      return fail(source, error.message());
    }
    fs::create_symlink(points_to, target, error);
    if (error) {
      return fail(target, error.message());
    }
    return keep_attributes(source, target, info);
  }
  if (S_ISREG(info.st_mode)) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error) {
      return fail(target, error.message());
    }
    return keep_attributes(source, target, info);
  }
  if (S_ISDIR(info.st_mode)) {
    if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(target, std::strerror(errno));
    }
    for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
      if (!copy_entry(it->path(), target / it->path().filename())) {
        return false;
      }
    }
    if (error) {
      return fail(source, error.message());
    }
    // Last, so that the copies inside do not move the folder's time again.
    return keep_attributes(source, target, info);
  }
  return fail(source, "not a folder, regular file or link");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ditto SRC DST\n", stderr);
    return 1;
  }
  return copy_entry(argv[1], argv[2]) ? 0 : 1;
}
