#include "update/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "platform/code_signature.hpp"
#include "store/app_log.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::app_update::updater {

namespace {

constexpr std::string_view kDamaged = "更新包已损坏或不是受支持的格式";
constexpr std::string_view kUnsafeEntry = "更新包含有不安全或不支持的条目：";
constexpr std::string_view kTooLarge = "更新包超出大小或文件数量限制";
constexpr std::string_view kNotOneBundle = "更新包应只包含一个应用包";
constexpr std::string_view kOtherSigner = "新版本的签名身份与当前应用不一致";
constexpr std::size_t kShownNameChars = 120;

AppError update_error(std::string text) {
  return AppError::update(std::move(text));
}

AppError unsafe(std::string_view name) {
  // The name is outside data: shown shortened and scrubbed.
  return update_error(std::string(kUnsafeEntry) +
                      app_log::sanitize(std::string(name.substr(0, kShownNameChars))));
}

struct ReadCloser {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteCloser {
  void operator()(archive* handle) const { archive_write_free(handle); }
};

// The archive library's own words name the local paths it writes to: they are never shown. A
// package it cannot read is damaged.
AppError unreadable() {
  return update_error(std::string(kDamaged));
}

// Texts of a disk that could not take the package: the package is not at fault, and is kept.
constexpr std::string_view kNoSpace =
    "磁盘空间不足：在 {} 解压更新包需要约 {} MiB 可用空间；请清理磁盘后重试安装";
constexpr std::string_view kNoInodes =
    "磁盘可用文件数已用尽：在 {} 解压更新包需要 {} 个文件条目；请清理磁盘后重试安装";
constexpr std::string_view kNotWritable = "无法在 {} 写入更新包；请检查磁盘及其权限后重试安装";

// What the package unpacks to: its files' bytes and its entries, the unpack folder included.
struct Needs {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 1;
};

Needs needs_of(std::string_view package) {
  Needs needs;
  std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
  if (!reader) {
    return needs;
  }
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return needs;
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK &&
         needs.entries <= kMaxPackageEntries) {
    ++needs.entries;
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) > 0) {
      needs.bytes =
          base::saturating_add(needs.bytes, static_cast<std::uint64_t>(archive_entry_size(entry)));
    }
  }
  return needs;
}

// Where the unpack writes, and what it needs there, for the text of a disk that is full.
struct Place {
  std::string_view package;
  fs::path destination;
  fs::path shown;
};

// A system error that tells of the package's own entries (a name too long, one entry twice, a
// file where a folder must be, a link to nothing); every other one is the disk's.
bool package_fault(int system_error) {
  switch (system_error) {
    case ENOENT:
    case EEXIST:
    case ENAMETOOLONG:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case EINVAL:
    case EILSEQ:
    case EMLINK:
      return true;
    default:
      return false;
  }
}

// A write the system refused with `system_error`, for a reason of the disk's: told as the
// disk's problem in the application's words, the system's own going to the log.
AppError disk_error(int system_error, const Place& place) {
  const std::string system_text = AppError::from_errno(system_error).text();
  app_log::record(
      app_log::LogLevel::Warn, app_log::LogSource::App,
      fmt::format("update unpack path={} error={}", place.destination.string(), system_text));
  const std::string shown = app_log::sanitize(place.shown.string());
  if (system_error == ENOSPC || system_error == EDQUOT || system_error == EFBIG) {
    const Needs needs = needs_of(place.package);
    struct statvfs disk {};
    if (system_error == ENOSPC && ::statvfs(place.destination.c_str(), &disk) == 0 &&
        disk.f_files > 0 && disk.f_favail == 0) {
      return AppError::io(fmt::format(fmt::runtime(kNoInodes), shown, needs.entries));
    }
    constexpr std::uint64_t kMiB = 1 << 20;
    return AppError::io(fmt::format(fmt::runtime(kNoSpace), shown,
                                    std::max<std::uint64_t>(1, (needs.bytes + kMiB - 1) / kMiB)));
  }
  return AppError::io(fmt::format(fmt::runtime(kNotWritable), shown));
}

// An entry the library would not write: refused by the library itself (a link on the way, say)
// or by the system for the entry's own shape, like an unsafe entry; otherwise the disk's fault.
AppError not_written(archive* writer, std::string_view name, const Place& place) {
  const int system_error = archive_errno(writer);
  if (system_error <= 0 || package_fault(system_error)) {
    return name.empty() ? unreadable() : unsafe(name);
  }
  return disk_error(system_error, place);
}

// The components of a relative name with "." dropped; none for an absolute name or one that
// holds "..".
std::optional<std::vector<std::string>> contained_components(std::string_view name) {
  if (name.empty() || name.front() == '/') {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// Whether a symbolic link at `entry` (relative to the destination) pointing to `target` stays
// inside the destination, judged on the names alone.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') {
    return false;
  }
  std::size_t depth = entry.empty() ? 0 : entry.size() - 1;  // the link's own folder
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) {
        return false;
      }
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

bool within(const fs::path& path, const fs::path& root) {
  auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

// After unpacking: every link, followed through the links it passes, must still lead inside.
Status check_links(const fs::path& destination) {
  std::error_code code;
  const fs::path root = fs::canonical(destination, code);
  if (code) {
    return base::fail(AppError::from_io(code));
  }
  for (auto it = fs::recursive_directory_iterator(destination, code);
       !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
    if (!it->is_symlink(code)) {
      continue;
    }
    const fs::path resolved = fs::weakly_canonical(it->path(), code);
    if (code || !within(resolved, root)) {
      return base::fail(unsafe(it->path().lexically_relative(destination).string()));
    }
  }
  if (code) {
    return base::fail(AppError::from_io(code));
  }
  return base::Unit{};
}

Status copy_data(archive* reader, archive* writer, std::string_view name, std::uint64_t& written,
                 std::uint64_t limit, const Place& place) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int read = archive_read_data_block(reader, &block, &size, &offset);
    if (read == ARCHIVE_EOF) {
      return base::Unit{};
    }
    if (read < ARCHIVE_OK) {
      return base::fail(unreadable());
    }
    written = base::saturating_add(written, size);
    if (written > limit) {
      return base::fail(update_error(std::string(kTooLarge)));
    }
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK) {
      return base::fail(not_written(writer, name, place));
    }
  }
}

Result<fs::path> unpack_into(std::string_view package, const fs::path& destination,
                             const fs::path& shown) {
  const Place place{package, destination, shown};
  std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
  std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
  if (!reader || !writer) {
    return base::fail(AppError::from_errno(ENOMEM));
  }
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  // Neither owners nor special bits are taken from the package. The names are checked below and
  // then made absolute under the destination; libarchive still refuses ".." and any write
  // through a link.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                        ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return base::fail(unreadable());
  }
  const std::uint64_t byte_limit = base::saturating_add(
      base::saturating_mul(package.size(), kPackageExpansion), kUnpackAllowance);
  std::uint64_t written = 0;
  std::uint64_t entries = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) {
      break;
    }
    if (next < ARCHIVE_OK) {
      return base::fail(unreadable());
    }
    if (++entries > kMaxPackageEntries) {
      return base::fail(update_error(std::string(kTooLarge)));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto parts = contained_components(name);
    if (!parts) {
      return base::fail(unsafe(name));
    }
    if (parts->empty()) {
      continue;  // the archive's own "./"
    }
    const char* hard = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    fs::path relative;
    for (const std::string& part : *parts) {
      relative /= part;
    }
    if (hard != nullptr) {
      const auto linked = contained_components(hard);
      if (!linked || linked->empty()) {
        return base::fail(unsafe(name));
      }
      fs::path existing = destination;
      for (const std::string& part : *linked) {
        existing /= part;
      }
      // Only a file unpacked before, reached without a link on the way.
      struct stat info {};
      std::error_code code;
      const fs::path real = fs::canonical(existing, code);
      std::error_code root_code;
      const fs::path root = fs::canonical(destination, root_code);
      if (::lstat(existing.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || code || root_code ||
          real != root / fs::path(existing).lexically_relative(destination)) {
        return base::fail(unsafe(name));
      }
      archive_entry_set_hardlink(entry, existing.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target)) {
        return base::fail(unsafe(name));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return base::fail(unsafe(name));
    }
    if (type == AE_IFREG && archive_entry_size_is_set(entry) != 0) {
      const la_int64_t declared = archive_entry_size(entry);
      if (declared < 0 ||
          base::saturating_add(written, static_cast<std::uint64_t>(declared)) > byte_limit) {
        return base::fail(update_error(std::string(kTooLarge)));
      }
    }
    archive_entry_set_pathname(entry, (destination / relative).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_OK) {
      return base::fail(not_written(writer.get(), name, place));
    }
    if (hard == nullptr && type == AE_IFREG) {
      if (auto copied = copy_data(reader.get(), writer.get(), name, written, byte_limit, place);
          !copied.ok()) {
        return base::fail(std::move(copied).error());
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK) {
      return base::fail(not_written(writer.get(), name, place));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return base::fail(not_written(writer.get(), {}, place));
  }
  if (auto links = check_links(destination); !links.ok()) {
    return base::fail(std::move(links).error());
  }
  std::vector<fs::path> top;
  std::error_code code;
  for (auto it = fs::directory_iterator(destination, code); !code && it != fs::directory_iterator();
       it.increment(code)) {
    top.push_back(it->path());
  }
  if (code) {
    return base::fail(AppError::from_io(code));
  }
  if (top.size() != 1 || top.front().extension() != ".app") {
    return base::fail(update_error(std::string(kNotOneBundle)));
  }
  // A link is not the bundle; the folder's own entry is judged, not where it leads.
  const fs::file_status bundle = fs::symlink_status(top.front(), code);
  if (code) {
    return base::fail(AppError::from_io(code));
  }
  if (!fs::is_directory(bundle)) {
    return base::fail(update_error(std::string(kNotOneBundle)));
  }
  return top.front();
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

Result<fs::path> unpack_bundle(std::string_view package, const fs::path& destination,
                               const fs::path& shown) {
  const fs::path place = shown.empty() ? destination.parent_path() : shown;
  std::error_code code;
  if (!fs::create_directory(destination, code) || code) {
    if (code &&
        (code.category() == std::generic_category() || code.category() == std::system_category()) &&
        !package_fault(code.value())) {
      return base::fail(disk_error(code.value(), {package, destination.parent_path(), place}));
    }
    return base::fail(code ? AppError::from_io(code)
                           : AppError::from_io(std::make_error_code(std::errc::file_exists)));
  }
  fs::permissions(destination, fs::perms::owner_all, code);
  // Without links on the way, so that the refusal of writes through links judges only the
  // package's own.
  const fs::path real = fs::canonical(destination, code);
  if (code) {
    remove_tree(destination);
    return base::fail(AppError::from_io(code));
  }
  auto unpacked = unpack_into(package, real, place);
  if (!unpacked.ok()) {
    remove_tree(destination);
  }
  return unpacked;
}

namespace {

// The new bundle judged as the running one is, and signed by the same signer.
Status check_bundle(const fs::path& unpacked, std::string_view target) {
  if (auto checked = tun_service::codesign::validate_bundle(unpacked, target); !checked) {
    return base::fail(update_error(std::move(checked).error()));
  }
  const fs::path main_executable =
      fs::path("Contents") / "MacOS" / std::string(tun_service::codesign::kMainExecutable);
  auto running = platform::code_signature::running_executable();
  if (!running) {
    return base::fail(AppError::from_io(running.error()));
  }
  auto ours = tun_service::codesign::designated_requirement(*running);
  auto theirs = tun_service::codesign::designated_requirement(unpacked / main_executable);
  if (!ours || !theirs || *ours != *theirs) {
    return base::fail(update_error(std::string(kOtherSigner)));
  }
  return base::Unit{};
}

}  // namespace

Result<fs::path> unpack_checked(std::string_view package, const fs::path& staging,
                                std::string_view target) {
  const fs::path unpacked_folder = staging / kUnpackFolder;
  auto unpacked = unpack_bundle(package, unpacked_folder, staging.parent_path());
  if (!unpacked.ok()) {
    return unpacked;
  }
  if (auto checked = check_bundle(*unpacked, target); !checked.ok()) {
    remove_tree(unpacked_folder);
    return base::fail(std::move(checked).error());
  }
  return unpacked;
}

Status put_in_place(const fs::path& unpacked, const fs::path& bundle, const fs::path& staging,
                    std::string_view target) {
  const fs::path unpacked_folder = staging / kUnpackFolder;
  const auto discard = [&] { remove_tree(unpacked_folder); };
  if (auto checked = check_bundle(unpacked, target); !checked.ok()) {
    discard();
    return checked;
  }
  const fs::path replaced = staging / kReplacedBundle;
  if (::rename(bundle.c_str(), replaced.c_str()) != 0) {
    const int error = errno;
    discard();
    return base::fail(AppError::from_errno(error));
  }
  if (::rename(unpacked.c_str(), bundle.c_str()) != 0) {
    // The bundle path is empty now: the rollback puts the checked copy back.
    const int error = errno;
    return base::fail(AppError::from_errno(error));
  }
  // Only the backup and its marker stay until the new version confirms the install.
  remove_tree(replaced);
  discard();
  return base::Unit{};
}

Status install(std::string_view package, const fs::path& bundle, const fs::path& staging,
               std::string_view target) {
  auto unpacked = unpack_checked(package, staging, target);
  if (!unpacked.ok()) {
    return base::fail(std::move(unpacked).error());
  }
  return put_in_place(*unpacked, bundle, staging, target);
}

}  // namespace quorvine::app_update::updater
