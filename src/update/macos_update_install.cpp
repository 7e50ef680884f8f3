/*
 * Sets a copy of the application bundle aside before an update, puts it back when the replacement
 * fails, and deletes it once the new version is confirmed. Backup::prepare fills a staging folder
 * beside the bundle, retain adds a marker and passes the folder on to RetainedBackup, and install
 * runs the replacement and, if needed, rolls back. confirm_backup works from paths alone, so it
 * relies on the marker to tell that a folder belongs to this bundle and version. The staging
 * folder shares the bundle's parent, which lets the rollback work by plain renames.
 */
#include "update/macos_update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "platform/platform_root.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::macos_update_install {

namespace {

constexpr std::string_view kLinkedBundle = "应用位置是链接，请使用完整安装包升级";
constexpr std::string_view kNoParent = "应用父目录缺失";
constexpr std::string_view kNotWritable =
    "应用目录不可写，请使用完整安装包或原管理工具升级；尚未停止代理";
constexpr std::string_view kCopyIncomplete = "旧应用备份未完成，尚未停止代理";
constexpr std::string_view kCopyTimedOut = "旧应用备份超时，尚未停止代理";
constexpr std::string_view kBackupMisplaced = "更新备份位置异常，已保留供诊断";
constexpr std::string_view kMarkerOdd = "更新备份标识异常，已保留";
constexpr std::string_view kMarkerUnreadable = "更新备份标识读取失败";
constexpr std::string_view kMarkerMismatch = "更新备份身份不匹配，已保留";
constexpr std::string_view kUnchanged = "当前应用未改动";

// Ties a staging folder to one install: the canonical path of the bundle and the version it was to
// become. It is kept on disk because the folder may be judged later by code that holds none of the
// values of that install.
struct BackupMarker {
  std::string root;
  std::string target;
};

inline auto record_table(record::Tag<BackupMarker>) {
  return record::strict_table<BackupMarker>("BackupMarker",
                                            record::required("root", &BackupMarker::root),
                                            record::required("target", &BackupMarker::target));
}

AppError io_error(int error_number) {
  return AppError::from_errno(error_number);
}

AppError io_error(const std::error_code& code) {
  return AppError::from_io(code);
}

// Needs the path to exist and follows links, so two spellings of one place give the same result.
// Marker roots are written and compared in this form.
Result<fs::path> resolve(const fs::path& path) {
  std::error_code code;
  fs::path resolved = fs::canonical(path, code);
  if (code) {
    return base::fail(io_error(code));
  }
  return resolved;
}

// The parent of a path; none at its root (a bare name's parent is the empty relative path).
std::optional<fs::path> parent_of(const fs::path& path) {
  if (!path.has_relative_path()) {
    return std::nullopt;
  }
  return path.parent_path();
}

// Flushes a folder's entries to disk, so that renames and removals in it are durable.
Status sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(io_error(errno));
  }
  const int synced = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (synced != 0) {
    return base::fail(io_error(error));
  }
  return base::Unit{};
}

// Best effort: callers are a destructor or are already reporting another failure, so an error here
// is dropped.
void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The type and size are checked before opening, so a link, a folder or an oversized file is
// refused without being read.
Result<BackupMarker> read_marker(const fs::path& marker) {
  struct stat info {};
  if (::lstat(marker.c_str(), &info) != 0) {
    return base::fail(io_error(errno));
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxMarkerBytes) {
    return base::fail(error(std::string(kMarkerOdd)));
  }
  // One byte more than the limit is asked for: a file of exactly kMaxMarkerBytes passes, while a
  // longer one yields kMaxMarkerBytes + 1 bytes and is refused below.
  auto read_bytes = base::read_file_prefix(marker, kMaxMarkerBytes + 1, base::Links::Refuse);
  if (!read_bytes) {
    return base::fail(io_error(read_bytes.error()));
  }
  const std::string& bytes = *read_bytes;
  if (bytes.size() > kMaxMarkerBytes) {
    // Grown since the look above: not the marker that was written.
    return base::fail(error(std::string(kMarkerOdd)));
  }
  const std::string_view text = base::utf8::trim_start(bytes);
  if (text.empty() || text.front() != '{') {
    return base::fail(error(std::string(kMarkerUnreadable)));
  }
  auto parsed = record::parse<BackupMarker>(bytes);
  if (!parsed.ok()) {
    return base::fail(error(std::string(kMarkerUnreadable)));
  }
  return std::move(*parsed);
}

// The JSON writer's refusal of a text that is not UTF-8.
std::string json_text_refusal(std::string_view text) {
  // The json constructor takes any bytes; it is dump() that throws on invalid UTF-8, and its
  // message becomes the error text.
  try {
    (void)nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception& refused) {
    return refused.what();
  }
  return "invalid UTF-8";
}

}  // namespace

AppError error(std::string text) {
  return AppError::update(std::move(text));
}

// Recognises the outcome by the end of the text, so install must keep kUnchanged as the last part
// of that message; anything appended after it makes this false.
bool left_unchanged(const AppError& error) {
  return error.kind() == AppError::Kind::Update && error.text().ends_with(kUnchanged);
}

std::string inner_display(const AppError& inner) {
  return inner.kind() == AppError::Kind::Update ? inner.text() : inner.display();
}

// The exchange guarantees an empty staging_ in the moved-from value, which a plain move of a path
// does not; otherwise both destructors could remove the folder.
Backup::Backup(Backup&& other) noexcept
    : root_(std::move(other.root_)), staging_(std::exchange(other.staging_, fs::path())) {}

Backup::~Backup() {
  if (!staging_.empty()) {
    remove_tree(staging_);
  }
}

// Validates the bundle, copies it into a fresh staging folder and validates the copy. The bundle
// itself is only read, so a failure at any step leaves the application as it was.
Result<Backup> Backup::prepare(const CopyOptions& options) {
  auto bundle = tun_service::codesign::bundle_root();
  if (!bundle) {
    return base::fail(error(std::move(bundle).error()));
  }
  if (auto checked = tun_service::codesign::validate_bundle(*bundle, base::build_version());
      !checked) {
    return base::fail(error(std::move(checked).error()));
  }
  struct stat info {};
  if (::lstat(bundle->c_str(), &info) != 0) {
    return base::fail(io_error(errno));
  }
  // lstat sees the link itself. A rename during rollback would likewise move the link and not the
  // bundle behind it, so a linked bundle is refused up front.
  if (S_ISLNK(info.st_mode)) {
    return base::fail(error(std::string(kLinkedBundle)));
  }
  std::optional<fs::path> parent = parent_of(*bundle);
  if (!parent) {
    return base::fail(error(std::string(kNoParent)));
  }
  std::error_code code;
  const fs::path absolute_parent = parent->is_absolute() ? *parent : fs::absolute(*parent, code);
  if (code) {
    return base::fail(error(std::string(kNotWritable)));
  }
  // mkdtemp picks the six characters from A-Z, a-z and 0-9 and retries a name that exists.
  std::string pattern = (absolute_parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
  // Creating the folder doubles as the test that the parent is writable, before any time is spent
  // on the copy. The call writes the chosen name back into pattern.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::fail(error(std::string(kNotWritable)));
  }
  // From here on the folder goes with the value unless it is returned.
  Backup backup(*bundle, fs::path(pattern));

  base::process::Command command;
  command.program =
      options.tool.empty() ? platform::application_system_path(kCopyTool) : options.tool;
  command.args = {bundle->string(), (backup.staging_ / kPreviousBundle).string()};
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    return base::fail(io_error(child.error()));
  }
  const auto deadline = std::chrono::steady_clock::now() + base::scaled(options.limit);
  // The child is asked before the clock, so a copy that finished during the last sleep still
  // counts even if the deadline has passed meanwhile.
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) {
      (void)child->kill_and_reap();
      return base::fail(io_error(ended.error()));
    }
    if (*ended) {
      if (!(*ended)->success()) {
        return base::fail(error(std::string(kCopyIncomplete)));
      }
      break;
    }
    // The tool is killed and reaped before returning, because the return destroys backup and
    // removes the folder the tool is writing into.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill_and_reap();
      return base::fail(error(std::string(kCopyTimedOut)));
    }
    std::this_thread::sleep_for(base::scaled(options.poll));
  }
  // A successful exit is not enough: a rollback depends on this copy, so it must pass the same
  // check, for the same version, as the bundle it came from.
  if (auto checked = tun_service::codesign::validate_bundle(backup.staging_ / kPreviousBundle,
                                                            base::build_version());
      !checked) {
    return base::fail(error(std::move(checked).error()));
  }
  return backup;
}

Result<RetainedBackup> Backup::retain(std::string target) && {
  // Any failure below leaves the folder to this value's end, which removes it.
  auto resolved = resolve(root_);
  if (!resolved.ok()) {
    return base::fail(std::move(resolved).error());
  }
  // A path may hold any bytes but JSON text must be UTF-8, so such a bundle path is refused before
  // the marker is written.
  const std::string root_text = resolved->string();
  if (!base::utf8::is_valid(root_text)) {
    return base::fail(error(json_text_refusal(root_text)));
  }
  const std::string marker = record::write_compact(BackupMarker{root_text, target});
  if (auto written = storage::write_private_atomic(staging_ / kMarkerName, marker); !written.ok()) {
    return base::fail(std::move(written).error());
  }
  if (auto synced = sync_folder(staging_); !synced.ok()) {
    return base::fail(std::move(synced).error());
  }
  // Emptying staging_ passes the folder on: this value's destructor then removes nothing.
  return RetainedBackup(root_, std::exchange(staging_, fs::path()), std::move(target));
}

// On success the folder stays, with the old bundle and the marker, for confirm_backup. A failure
// ends either with the bundle untouched or in a rollback, and both return an error.
Status RetainedBackup::install(const std::function<Status()>& replace) && {
  struct stat before {};
  const bool seen_before = ::lstat(root_.c_str(), &before) == 0;
  std::string install_text;
  if (auto replaced = replace(); !replaced.ok()) {
    install_text = "安装启动失败：" + inner_display(replaced.error());
    // Refused before anything moved (a package that failed its checks): the bundle in place is
    // still the one that runs, so there is nothing to roll back and its copy is of no use.
    struct stat after {};
    // The same device and inode mean the same folder as before, since a new bundle renamed into
    // place has another inode. The validation covers changes made inside that folder. If either
    // look fails, the rollback is taken.
    if (seen_before && ::lstat(root_.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
        after.st_ino == before.st_ino &&
        tun_service::codesign::validate_bundle(root_, base::build_version())) {
      // The marker stays behind without a copy beside it, which is the state
      // remove_earlier_failures clears after a later failed install.
      remove_tree(staging_ / kPreviousBundle);
      remove_earlier_failures();
      return base::fail(error(fmt::format("{}；{}", install_text, kUnchanged)));
    }
  } else {
    // Checked against the target and not the running version: a replacement that reports success
    // but leaves the old version in place is rolled back too.
    auto checked = tun_service::codesign::validate_bundle(root_, target_);
    if (checked) {
      return base::Unit{};
    }
    install_text = std::move(checked).error();
  }

  // Back to the old bundle, stopping at the first failure.
  const auto roll_back = [&]() -> Status {
    // A folder that is not empty cannot be renamed over, so whatever stands at root_ is moved
    // aside first. If nothing is there, the old bundle goes straight back.
    struct stat info {};
    if (::lstat(root_.c_str(), &info) == 0) {
      if (::rename(root_.c_str(), (staging_ / kFailedBundle).c_str()) != 0) {
        return base::fail(io_error(errno));
      }
    }
    if (::rename((staging_ / kPreviousBundle).c_str(), root_.c_str()) != 0) {
      return base::fail(io_error(errno));
    }
    const std::optional<fs::path> parent = parent_of(root_);
    if (!parent) {
      return base::fail(error(std::string(kNoParent)));
    }
    return sync_folder(*parent);
  };
  const Status rolled_back = roll_back();
  // Waits for the rollback because the clean-up resolves root_, which needs a bundle in place
  // again.
  if (rolled_back.ok()) {
    remove_earlier_failures();
  }
  const std::string outcome =
      rolled_back.ok() ? fmt::format("{}；已回退旧应用，请重新打开后核对状态", install_text)
                       : fmt::format("{}；自动回退未完成：{}；请保留备份并使用完整安装包恢复",
                                     install_text, rolled_back.error().display());
  return base::fail(error(fmt::format("{}；恢复资料保留在 {}", outcome, staging_.string())));
}

// Clears leftovers as a side task of a failed install: a folder in doubt is skipped and an error
// while listing ends the loop, without changing the result reported to the user.
void RetainedBackup::remove_earlier_failures() const {
  const std::optional<fs::path> parent = parent_of(root_);
  auto canonical_root = resolve(root_);
  if (!parent || !canonical_root.ok()) {
    return;
  }
  std::error_code code;
  for (fs::directory_iterator it(*parent, code); !code && it != fs::directory_iterator();
       it.increment(code)) {
    const fs::path folder = it->path();
    const std::string name = folder.filename().string();
    // This install's own folder is passed over, as the rollback message directs the user to it.
    if (!name.starts_with(kStagingPrefix) || name.size() <= kStagingPrefix.size() ||
        folder.filename() == staging_.filename()) {
      continue;
    }
    // Only a real folder of a failed install of this bundle: its marker names the bundle, and it
    // holds no copy of an old bundle (a backup awaiting its confirmation, or a rollback that did
    // not finish, keeps one and stays).
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      continue;
    }
    struct stat copy {};
    // Only ENOENT proves that no old copy is inside; another failure, such as a denied access,
    // keeps the folder.
    if (::lstat((folder / kPreviousBundle).c_str(), &copy) == 0 || errno != ENOENT) {
      continue;
    }
    auto marker = read_marker(folder / kMarkerName);
    // The marker's target is not compared, so failed installs of other versions of this bundle are
    // cleared as well.
    if (!marker.ok() || marker->root != canonical_root->string()) {
      continue;
    }
    remove_tree(folder);
  }
}

// Success means the backup is gone, whether removed now or earlier. Everything that could show the
// wrong folder or a wrong version is checked before the removal, which cannot be undone.
Status confirm_backup(const fs::path& bundle, const fs::path& backup, std::string_view target) {
  struct stat info {};
  if (::stat(backup.c_str(), &info) != 0) {
    // Only a backup that is not there counts as removed; any other failure keeps the record.
    if (errno == ENOENT) {
      return base::Unit{};
    }
    return base::fail(io_error(errno));
  }
  const std::optional<fs::path> bundle_parent = parent_of(bundle);
  if (!bundle_parent) {
    return base::fail(error(std::string(kNoParent)));
  }
  auto canonical_parent = resolve(*bundle_parent);
  if (!canonical_parent.ok()) {
    return base::fail(std::move(canonical_parent).error());
  }
  // Overwrites info with the entry itself, so a link to a folder, which stat followed, fails the
  // folder test below.
  if (::lstat(backup.c_str(), &info) != 0) {
    return base::fail(io_error(errno));
  }
  const std::optional<fs::path> backup_parent = parent_of(backup);
  if (!S_ISDIR(info.st_mode) || !backup_parent) {
    return base::fail(error(std::string(kBackupMisplaced)));
  }
  auto canonical_backup_parent = resolve(*backup_parent);
  if (!canonical_backup_parent.ok()) {
    return base::fail(std::move(canonical_backup_parent).error());
  }
  const std::string name = backup.filename().string();
  // The backup must be a direct neighbour of the bundle with the staging prefix. For a bundle in
  // /Applications, a backup given as /Applications/../tmp/x has a parent that resolves elsewhere
  // and is refused.
  if (*canonical_backup_parent != *canonical_parent || !base::utf8::is_valid(name) ||
      name.size() < kStagingPrefix.size() || !name.starts_with(kStagingPrefix)) {
    return base::fail(error(std::string(kBackupMisplaced)));
  }
  auto marker = read_marker(backup / kMarkerName);
  if (!marker.ok()) {
    return base::fail(std::move(marker).error());
  }
  auto canonical_bundle = resolve(bundle);
  if (!canonical_bundle.ok()) {
    return base::fail(std::move(canonical_bundle).error());
  }
  if (marker->root != canonical_bundle->string() || marker->target != target) {
    return base::fail(error(std::string(kMarkerMismatch)));
  }
  // The last condition before the old bundle is deleted: the one in place must validate as the
  // target, since no rollback is possible afterwards.
  if (auto checked = tun_service::codesign::validate_bundle(bundle, target); !checked) {
    return base::fail(error(std::move(checked).error()));
  }
  std::error_code code;
  // Unlike remove_tree, this reports a failure, because the caller must not take a backup that is
  // still there for removed.
  fs::remove_all(backup, code);
  if (code) {
    return base::fail(io_error(code));
  }
  return sync_folder(*canonical_parent);
}

}  // namespace quorvine::macos_update_install
