#include "store/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "platform/paths.hpp"
#include "store/app_log.hpp"
#include "store/i18n.hpp"

namespace quorvine::storage {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::string_view kPermissionsMarker = ".permissions-v1";
constexpr std::string_view kPermissionsMarkerContent = "ok\n";
constexpr std::array<std::string_view, 4> kFixedFolders = {"profiles", "runtime", "logs",
                                                           "diagnostics"};
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kInstallLanguageFile = "install-language";
constexpr std::size_t kInstallLanguageMaxBytes = 32;
constexpr std::string_view kActiveRuntimeFile = "runtime/active.yaml";
constexpr std::string_view kMetadataFile = "metadata.json";
constexpr std::string_view kRevisionsFolder = "revisions";
constexpr std::string_view kValidationFile = "validation.json";
constexpr std::string_view kUserRulesFile = "user-rules.json";
constexpr std::string_view kProgramsFile = "proxy-programs.json";
constexpr std::string_view kCostPreferencesFile = "openai-costs.json";
constexpr std::string_view kManualNodeFile = "openai-selection.json";
constexpr std::string_view kDomainRoutingFile = "local-routing/domains.json";
constexpr std::size_t kDisplayNameMaxChars = 128;
constexpr std::string_view kEmptyProgramDocument =
    R"({"schemaVersion":3,"revision":0,"programs":[]})";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

AppError errno_error() {
  return AppError::from_errno(errno);
}

std::string file_name_text(const fs::path& path) {
  return base::utf8::decode_lossy(path.filename().string());
}

fs::path backup_path(const fs::path& path) {
  return path.parent_path() / ("." + file_name_text(path) + ".backup");
}

// A stored file that is there but cannot be read: the error names it, so that the user knows which
// file to look at, and nothing is written over it.
AppError unreadable(const fs::path& path, const std::error_code& code) {
  return AppError::io("数据目录中的 " + file_name_text(path) + " 无法读取：" +
                      AppError::from_io(code).text());
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Renames are the one step a test must be able to make fail.
int (*g_rename)(const char*, const char*) = &::rename;

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// A private file of our own: created exclusively, never through a link, mode 0600 before the first
// byte. Gives the open descriptor, or -1 with errno set.
int create_private_file(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                kPrivateFileMode);
}

// Writes all bytes to a file made by create_private_file and flushes it to stable storage; the
// system's error, if any.
std::error_code fill_private_file(int fd, std::string_view bytes) {
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    return last_error();
  }
  if (const std::error_code written = write_all(fd, bytes)) {
    return written;
  }
  if (::fsync(fd) != 0) {
    return last_error();
  }
  return {};
}

// Creates the writer's temporary and locks it, so that the sweep of abandoned temporaries leaves
// it alone. Gives the descriptor, or -1 with errno set.
int create_locked_temporary(const fs::path& parent, const std::string& name, fs::path& temporary) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary = parent / ("." + name + "." + base::uuid_v4() + ".tmp");
    const int fd = create_private_file(temporary);
    if (fd < 0) {
      return -1;
    }
    if (::flock(fd, LOCK_EX) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      ::close(fd);
      errno = error;
      return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_nlink > 0) {
      return fd;
    }
    // A sweep took the file between its creation and the lock.
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

// A stored file is read only as the regular file it should be: a link is refused, and a FIFO or
// device that someone put in its place fails at once instead of holding the reader (and whatever
// guard its caller holds) until a writer comes.
AppError read_error(const fs::path& path, const std::error_code& code) {
  if (code == base::FileError::NotRegularFile) {
    return AppError::io("数据目录中的 " + file_name_text(path) + " 不是普通文件，已拒绝读取");
  }
  if (code == std::errc::too_many_symbolic_link_levels) {
    return AppError::io("数据目录中的 " + file_name_text(path) + " 是符号链接，已拒绝读取");
  }
  return unreadable(path, code);
}

AppError write_error(const fs::path& path, const std::error_code& code) {
  return AppError::io("数据目录中的 " + file_name_text(path) + " 无法写入：" +
                      AppError::from_io(code).text());
}

AppError decode_error(const fs::path& path, std::string_view reader_text) {
  // The reader's words (where it stopped and why, in English) are for the log.
  app_log::record(
      app_log::LogLevel::Warn, app_log::LogSource::App,
      "storage unreadable file=" + path.string() + " error=" + std::string(reader_text));
  return AppError::io("数据目录中的 " + file_name_text(path) + " 内容已损坏或格式不符，无法读取");
}

namespace {

Result<std::string> read_whole_file(const fs::path& path) {
  auto bytes = base::read_whole_file(path, base::Links::Refuse);
  if (!bytes.ok()) {
    return fail(read_error(path, bytes.error()));
  }
  return std::move(bytes).value();
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void report_leftover_backup(const fs::path& backup, const AppError& error) {
  // The new content is in place; a stale backup is removed by the next write.
  leftover_backup_sink()(backup, error);
}

Status make_private_folder(const fs::path& folder) {
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) {
    return fail(write_error(folder, code));
  }
  if (::chmod(folder.c_str(), kPrivateFolderMode) != 0) {
    return fail(write_error(folder, last_error()));
  }
  return {};
}

// A fixed subfolder of the store, made private. A symbolic link in its place is refused: following
// it would make an outside folder private and put the store's files there.
Status make_fixed_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return fail(AppError::io("数据目录中的 " + file_name_text(folder) + " 是符号链接，已拒绝使用"));
  }
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) {
    return fail(write_error(folder, code));
  }
  // Opened without following a link, so a link put in place meanwhile is refused as well.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail(
          AppError::io("数据目录中的 " + file_name_text(folder) + " 是符号链接，已拒绝使用"));
    }
    return fail(write_error(folder, last_error()));
  }
  const bool private_mode = ::fchmod(fd, kPrivateFolderMode) == 0;
  const std::error_code error = last_error();
  ::close(fd);
  if (!private_mode) {
    return fail(write_error(folder, error));
  }
  return {};
}

// `.<name>.<uuid>.tmp`, the writer's temporary sibling.
bool is_writer_temporary(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuidLength = 36;
  if (!name.starts_with('.') || !name.ends_with(kSuffix) ||
      name.size() < 1 + 1 + 1 + kUuidLength + kSuffix.size()) {
    return false;
  }
  const std::string_view uuid =
      name.substr(name.size() - kSuffix.size() - kUuidLength, kUuidLength);
  if (name[name.size() - kSuffix.size() - kUuidLength - 1] != '.') {
    return false;
  }
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Removes one temporary when no writer holds it. A writer keeps its temporary locked from creation
// to the rename; one that finds its file unlinked before it got the lock starts over.
void remove_if_abandoned(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat held {};
  struct stat named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev && S_ISREG(named.st_mode)) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

// Temporaries left by writers that died: each is a private copy of a record (settings hold the
// controller secret), so they must not pile up. Symbolic links are not followed.
void remove_abandoned_temporaries(const fs::path& folder, int depth) {
  constexpr int kMaxDepth = 6;  // root/profiles/<id>/revisions/<id>/ and a little more
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) {
    return;
  }
  for (const fs::directory_entry& entry : entries) {
    const fs::file_status status = entry.symlink_status(code);
    if (code) {
      continue;
    }
    if (fs::is_directory(status)) {
      if (depth < kMaxDepth) {
        remove_abandoned_temporaries(entry.path(), depth + 1);
      }
    } else if (fs::is_regular_file(status) &&
               is_writer_temporary(entry.path().filename().string())) {
      remove_if_abandoned(entry.path());
    }
  }
}

// Once per root and process: the writers of this process are all live, and other processes'
// writers hold their locks.
void sweep_abandoned_temporaries_once(const fs::path& root) {
  static std::mutex mutex;
  static std::set<std::string>* const swept = new std::set<std::string>();
  {
    const std::lock_guard lock(mutex);
    if (!swept->insert(root.string()).second) {
      return;
    }
  }
  remove_abandoned_temporaries(root, 0);
}

// The file as text, refusing bytes that are not UTF-8.
Result<std::string> read_text(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    return bytes;
  }
  if (!base::utf8::is_valid(*bytes)) {
    return fail(decode_error(path, kNotUtf8));
  }
  return bytes;
}

// A bounded read: none when the file is absent; refused unread when larger than `limit`.
Result<std::optional<std::string>> bounded_read(const fs::path& path, std::uintmax_t limit,
                                                std::string_view too_large) {
  auto present = file_present(path);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (!*present) {
    return std::optional<std::string>();
  }
  auto bytes = base::read_whole_file(path, base::Links::Refuse, limit);
  if (!bytes) {
    if (bytes.error() == base::FileError::TooLarge) {
      return fail(AppError::io(std::string(too_large)));
    }
    return fail(read_error(path, bytes.error()));
  }
  return std::optional<std::string>(std::move(bytes).value());
}

// The shape of proxy-programs.json until its owner reads the entries.
struct ProgramDocumentShape {
  std::uint32_t schema_version = 0;
  std::uint64_t revision = 0;
  std::vector<base::json::Value> programs;
};

auto record_table(record::Tag<ProgramDocumentShape>) {
  using P = ProgramDocumentShape;
  return record::strict_table<P>(
      "ProgramDocument", record::required("schemaVersion", &P::schema_version),
      record::required("revision", &P::revision), record::required("programs", &P::programs));
}

// Decodes an opaque document strictly; it must be a JSON object.
Result<base::json::Value> parse_object(std::string_view text) {
  base::json::Value value;
  std::string error;
  if (!base::json::parse(text, value, error)) {
    return fail(AppError::io(error));
  }
  if (!value.is_object()) {
    return fail(AppError::io("invalid type: expected a map"));
  }
  return value;
}

// Decodes an opaque document strictly and hands back its compact text.
Result<std::string> compact_object(std::string_view text) {
  auto value = parse_object(text);
  if (!value) {
    return fail(std::move(value).error());
  }
  return base::json::write_compact(*value);
}

Result<std::string> default_domain_routing(const fs::path& root) {
  const fs::path path = root / kDomainRoutingFile;
  auto present = file_present(path);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (!*present) {
    return std::string("null");
  }
  auto text = read_file(path);
  if (!text) {
    return text;
  }
  auto compact = compact_object(*text);
  if (!compact) {
    return fail(AppError::config("域名路由设置损坏，未自动重置"));
  }
  return compact;
}

// A node name as the kernel's configuration can carry it: 1 to 2048 bytes of UTF-8 without
// control characters.
bool valid_node_name(std::string_view name) {
  constexpr std::size_t kNodeNameMaxBytes = 2048;
  if (name.empty() || name.size() > kNodeNameMaxBytes || !base::utf8::is_valid(name)) {
    return false;
  }
  for (std::size_t pos = 0; pos < name.size();) {
    if (base::utf8::is_control(base::utf8::next(name, pos))) {
      return false;
    }
  }
  return true;
}

bool newer_first_by_updated(const models::ProfileRecord& a, const models::ProfileRecord& b) {
  return a.updated_at > b.updated_at;
}

bool newer_first_by_fetched(const models::ConfigRevision& a, const models::ConfigRevision& b) {
  return a.fetched_at > b.fetched_at;
}

}  // namespace

LeftoverBackupSink& leftover_backup_sink() {
  static LeftoverBackupSink sink = [](const fs::path& backup, const AppError& error) {
    // The log's own backup is left unreported: recording it would write the log again.
    if (backup.filename() == "." + std::string(app_log::kFileName) + ".backup") {
      return;
    }
    app_log::record(
        app_log::LogLevel::Warn, app_log::LogSource::App,
        "storage backup=leftover file=" + file_name_text(backup) + " error=" + error.display());
  };
  return sink;
}

void set_rename_for_test(int (*rename_function)(const char*, const char*)) {
  g_rename = rename_function == nullptr ? &::rename : rename_function;
}

Status write_private_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) {
    return fail(AppError::io("文件没有父目录"));
  }
  std::error_code code;
  fs::create_directories(parent, code);
  if (code) {
    return fail(write_error(parent, code));
  }
  const std::string name = file_name_text(path);
  const fs::path backup = parent / ("." + name + ".backup");

  fs::path temporary;
  const int fd = create_locked_temporary(parent, name, temporary);
  if (fd < 0) {
    return fail(write_error(path, last_error()));
  }
  if (const std::error_code written = fill_private_file(fd, bytes)) {
    ::unlink(temporary.c_str());
    ::close(fd);
    return fail(write_error(path, written));
  }
  // One rename replaces the target: its name never goes missing, so no backup is needed. The
  // temporary stays locked until then.
  if (g_rename(temporary.c_str(), path.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlink(temporary.c_str());
    ::close(fd);
    return fail(write_error(path, error));
  }
  ::close(fd);
  // One file sync per write: the rename is atomic on its own, and a crash before the folder
  // reaches the disk leaves the old content whole under the name.
  // A backup left by a writer of an earlier release cut off in its swap is stale now.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    report_leftover_backup(backup, errno_error());
  }
  return {};
}

Status remove_private_file(const fs::path& path) {
  // The backup goes first: a read restores it whenever the target is missing.
  const fs::path backup = backup_path(path);
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    return fail(write_error(backup, last_error()));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(write_error(path, last_error()));
  }
  sync_folder(path.parent_path());
  return {};
}

Status set_private_file_permissions(const fs::path& path) {
  if (::chmod(path.c_str(), kPrivateFileMode) != 0) {
    return fail(write_error(path, last_error()));
  }
  return {};
}

Status secure_existing_tree(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return fail(unreadable(path, last_error()));
  }
  if (S_ISDIR(info.st_mode)) {
    if (::chmod(path.c_str(), kPrivateFolderMode) != 0) {
      return fail(write_error(path, last_error()));
    }
    std::error_code code;
    fs::directory_iterator entries(path, code);
    if (code) {
      return fail(read_error(path, code));
    }
    for (const fs::directory_entry& entry : entries) {
      if (auto walked = secure_existing_tree(entry.path()); !walked) {
        return walked;
      }
    }
    return {};
  }
  if (S_ISREG(info.st_mode)) {
    return set_private_file_permissions(path);
  }
  return {};
}

Result<bool> entry_present(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return fail(unreadable(path, std::error_code(errno, std::generic_category())));
}

Result<bool> file_present(const fs::path& path) {
  auto present = entry_present(path);
  if (!present || *present) {
    return present;
  }
  const fs::path backup = backup_path(path);
  auto kept = entry_present(backup);
  if (!kept || !*kept) {
    return kept;
  }
  // A swap was cut off: the backup holds the last complete content. Linking fails when a writer
  // has put a new file in place meanwhile, which is just as good.
  if (::link(backup.c_str(), path.c_str()) == 0) {
    ::unlink(backup.c_str());
  }
  return entry_present(path);
}

Result<std::string> read_file(const fs::path& path) {
  if (auto present = file_present(path); !present) {
    return fail(std::move(present).error());
  }
  return read_whole_file(path);
}

Result<AppStorage> AppStorage::from_app(SideDocumentChecks checks) {
  auto folder = platform::application_data_folder(kApplicationIdentifier);
  if (!folder) {
    return fail(AppError::io(folder.error()));
  }
  return from_root(*folder, std::move(checks));
}

Result<AppStorage> AppStorage::from_root(const fs::path& root, SideDocumentChecks checks) {
  std::error_code code;
  fs::create_directories(root, code);
  if (code) {
    return fail(write_error(root, code));
  }
  if (::chmod(root.c_str(), kPrivateFolderMode) != 0) {
    return fail(write_error(root, last_error()));
  }
  const fs::path canonical = fs::canonical(root, code);
  if (code) {
    return fail(read_error(root, code));
  }
  for (const std::string_view folder : kFixedFolders) {
    if (auto made = make_fixed_folder(canonical / folder); !made) {
      return fail(std::move(made).error());
    }
  }
  sweep_abandoned_temporaries_once(canonical);
  const fs::path marker = canonical / kPermissionsMarker;
  auto marked = entry_present(marker);
  if (!marked) {
    return fail(std::move(marked).error());
  }
  if (!*marked) {
    if (auto secured = secure_existing_tree(canonical); !secured) {
      return fail(std::move(secured).error());
    }
    if (auto written = write_private_atomic(marker, kPermissionsMarkerContent); !written) {
      return fail(std::move(written).error());
    }
  }
  if (!checks.domain_routing) {
    checks.domain_routing = &default_domain_routing;
  }
  return AppStorage(canonical, std::move(checks));
}

Status AppStorage::check_user_rules(const user_rules::UserRulesDocument& document) const {
  return checks_->user_rules ? checks_->user_rules(document) : Status{};
}

Status AppStorage::check_programs(std::string_view json) const {
  return checks_->programs ? checks_->programs(json) : Status{};
}

Status AppStorage::check_cost_preferences(std::string_view json) const {
  return checks_->cost_preferences ? checks_->cost_preferences(json) : Status{};
}

fs::path AppStorage::profile_dir(const base::Uuid& profile_id) const {
  return root_ / "profiles" / profile_id.to_string();
}

fs::path AppStorage::revision_dir(const base::Uuid& profile_id,
                                  const base::Uuid& revision_id) const {
  return profile_dir(profile_id) / kRevisionsFolder / revision_id.to_string();
}

Result<models::AppSettings> AppStorage::settings() const {
  const fs::path path = root_ / kSettingsFile;
  models::AppSettings settings;
  auto present = file_present(path);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (!*present) {
    settings = models::AppSettings::make_default();
    const fs::path language_file = root_ / kInstallLanguageFile;
    std::optional<std::string> preference;
    auto text =
        base::read_file_prefix(language_file, kInstallLanguageMaxBytes, base::Links::Refuse);
    if (text && base::utf8::is_valid(*text)) {
      preference = std::move(text).value();
    }
    if (preference && i18n::valid_preference(*preference)) {
      settings.locale = *preference;
    } else {
      settings.language_selection_pending = true;
    }
    if (auto saved = save_settings(settings); !saved) {
      return fail(std::move(saved).error());
    }
    ::unlink(language_file.c_str());
  } else {
    auto read = read_json<models::AppSettings>(path);
    if (!read) {
      return fail(std::move(read).error());
    }
    settings = std::move(read).value();
    bool upgrade = false;
    if (settings.schema_version < models::kSettingsSchemaVersion) {
      settings.schema_version = models::kSettingsSchemaVersion;
      upgrade = true;
    }
    // An empty secret would leave the kernel's controller open to every local process.
    if (settings.controller_secret.empty()) {
      settings.controller_secret = models::AppSettings::make_default().controller_secret;
      upgrade = true;
    }
    if (upgrade) {
      if (auto saved = save_settings(settings); !saved) {
        return fail(std::move(saved).error());
      }
    }
  }
  auto rules = user_rules();
  if (!rules) {
    return fail(std::move(rules).error());
  }
  settings.user_rule_list = std::move(rules->rules);
  auto routing = checks_->domain_routing(root_);
  if (!routing) {
    return fail(std::move(routing).error());
  }
  settings.domain_routing_document = std::move(routing).value();
  return settings;
}

Status AppStorage::save_settings(const models::AppSettings& settings) const {
  return write_json_atomic(root_ / kSettingsFile, settings);
}

Result<models::PersistentAppState> AppStorage::state() const {
  const fs::path path = root_ / kStateFile;
  auto present = file_present(path);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (!*present) {
    return models::PersistentAppState{};
  }
  return read_json<models::PersistentAppState>(path);
}

Status AppStorage::save_state(const models::PersistentAppState& state) const {
  return write_json_atomic(root_ / kStateFile, state);
}

Result<models::ProfileRecord> AppStorage::create_profile(std::string_view name,
                                                         models::ProfileSource source) const {
  const std::string_view trimmed = base::utf8::trim(name);
  if (trimmed.empty()) {
    return fail(AppError::invalid_input("配置名称为空"));
  }
  models::ProfileRecord profile;
  profile.schema_version = models::kProfileSchemaVersion;
  profile.id = base::Uuid::v4();
  profile.display_name = std::string(base::utf8::prefix(trimmed, kDisplayNameMaxChars));
  profile.source = std::move(source);
  profile.routing_mode = models::RoutingMode::Rule;
  profile.created_at = now();
  profile.updated_at = profile.created_at;

  const fs::path folder = profile_dir(profile.id);
  std::error_code code;
  fs::create_directories(folder / kRevisionsFolder, code);
  if (code) {
    return fail(write_error(folder, code));
  }
  for (const fs::path& made : {folder, folder / kRevisionsFolder}) {
    if (::chmod(made.c_str(), kPrivateFolderMode) != 0) {
      return fail(write_error(made, last_error()));
    }
  }
  if (auto saved = save_profile(profile); !saved) {
    return fail(std::move(saved).error());
  }
  return profile;
}

Status AppStorage::save_profile(const models::ProfileRecord& profile) const {
  return write_json_atomic(profile_dir(profile.id) / kMetadataFile, profile);
}

Status AppStorage::fill_policy_side_documents(const base::Uuid& profile_id,
                                              models::OpenAiPolicy& policy) const {
  auto costs = openai_costs(profile_id);
  if (!costs) {
    return fail(std::move(costs).error());
  }
  auto manual = openai_manual_node(profile_id);
  if (!manual) {
    return fail(std::move(manual).error());
  }
  policy.cost_preferences = std::move(costs).value();
  policy.manual_node = std::move(manual).value();
  return {};
}

Result<models::ProfileRecord> AppStorage::load_profile(const base::Uuid& profile_id) const {
  const fs::path path = profile_dir(profile_id) / kMetadataFile;
  auto present = file_present(path);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (!*present) {
    return fail(AppError::not_found("profile " + profile_id.to_string()));
  }
  auto profile = read_json<models::ProfileRecord>(path);
  if (!profile) {
    return profile;
  }
  if (auto filled = fill_policy_side_documents(profile_id, profile->openai_policy); !filled) {
    return fail(std::move(filled).error());
  }
  return profile;
}

namespace {

// A name in `profiles` or in a profile's `revisions` that is an identifier names a stored record,
// which must be a folder. Anything else there (a file a desktop left) is no record.
bool names_a_record(const fs::path& entry) {
  return base::Uuid::parse(entry.filename().string()).ok();
}

// Whether a listed entry is a record's folder to read. One that has gone since the listing is
// not; one named as a record that is no folder is an error naming it, never passed over.
Result<bool> record_folder(const fs::directory_entry& entry) {
  std::error_code code;
  const fs::file_status status = entry.symlink_status(code);
  if (code == std::errc::no_such_file_or_directory) {
    return false;
  }
  if (code) {
    return fail(unreadable(entry.path(), code));
  }
  if (fs::is_directory(status)) {
    return true;
  }
  if (!names_a_record(entry.path())) {
    return false;
  }
  if (fs::is_symlink(status)) {
    return fail(
        read_error(entry.path(), std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }
  return fail(unreadable(entry.path(), std::make_error_code(std::errc::not_a_directory)));
}

// A listed record's document, read once; none when it is missing, also when it vanished after
// its folder was listed (a deletion under way).
Result<std::optional<std::string>> read_listed(const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bytes = base::read_whole_file(path, base::Links::Refuse);
    if (bytes) {
      return std::optional<std::string>(std::move(bytes).value());
    }
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      return fail(read_error(path, bytes.error()));
    }
    // A swap cut off leaves the content in its backup, which the lookup puts back.
    auto present = file_present(path);
    if (!present) {
      return fail(std::move(present).error());
    }
    if (!*present) {
      break;
    }
  }
  return std::optional<std::string>();
}

// Each record of `folder`, read from `document` in each of its record folders, in listing order.
template <typename Record>
Result<std::vector<Record>> list_records(const fs::path& folder, std::string_view document) {
  std::vector<Record> records;
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) {
    return fail(read_error(folder, code));
  }
  for (auto entry = fs::begin(entries); entry != fs::end(entries); entry.increment(code)) {
    if (code) {
      return fail(read_error(folder, code));
    }
    auto listed = record_folder(*entry);
    if (!listed) {
      return fail(std::move(listed).error());
    }
    if (!*listed) {
      continue;
    }
    // Read once: the lists read thousands of records.
    auto text = read_listed(entry->path() / document);
    if (!text) {
      return fail(std::move(text).error());
    }
    if (!*text) {
      continue;
    }
    auto record = record::parse<Record>(**text);
    if (!record) {
      return fail(decode_error(entry->path() / document, record.error()));
    }
    records.push_back(std::move(record).value());
  }
  if (code) {
    return fail(read_error(folder, code));
  }
  return records;
}

}  // namespace

Result<std::vector<models::ProfileRecord>> AppStorage::list_profiles() const {
  auto profiles = list_records<models::ProfileRecord>(root_ / "profiles", kMetadataFile);
  if (!profiles) {
    return profiles;
  }
  std::stable_sort(profiles->begin(), profiles->end(), newer_first_by_updated);
  return profiles;
}

Result<models::ConfigRevision> AppStorage::save_revision(
    const base::Uuid& profile_id, std::string_view source_text, std::string_view effective_text,
    std::optional<models::SubscriptionMetadata> subscription, models::ValidationReport validation,
    models::OpenAiPolicy policy) const {
  if (auto profile = load_profile(profile_id); !profile) {
    return fail(std::move(profile).error());
  }
  models::ConfigRevision revision;
  revision.schema_version = models::kRevisionSchemaVersion;
  revision.id = base::Uuid::v4();
  revision.profile_id = profile_id;
  revision.source_sha256 = base::sha256_hex(source_text);
  revision.effective_sha256 = base::sha256_hex(effective_text);
  revision.fetched_at = now();
  revision.subscription = std::move(subscription);
  revision.validation = std::move(validation);
  revision.openai_policy = std::move(policy);

  const fs::path folder = revision_dir(profile_id, revision.id);
  if (auto made = make_private_folder(folder); !made) {
    return fail(std::move(made).error());
  }
  if (auto written = write_private_atomic(folder / "source.yaml", source_text); !written) {
    return fail(std::move(written).error());
  }
  if (auto written = write_private_atomic(folder / "effective.yaml", effective_text); !written) {
    return fail(std::move(written).error());
  }
  if (auto written = write_json_atomic(folder / kValidationFile, revision); !written) {
    return fail(std::move(written).error());
  }
  return revision;
}

Result<models::ConfigRevision> AppStorage::load_revision(const base::Uuid& profile_id,
                                                         const base::Uuid& revision_id) const {
  const fs::path path = revision_dir(profile_id, revision_id) / kValidationFile;
  auto present = file_present(path);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (!*present) {
    return fail(AppError::not_found("revision " + revision_id.to_string() + " for profile " +
                                    profile_id.to_string()));
  }
  auto revision = read_json<models::ConfigRevision>(path);
  if (!revision) {
    return revision;
  }
  if (auto filled = fill_policy_side_documents(profile_id, revision->openai_policy); !filled) {
    return fail(std::move(filled).error());
  }
  return revision;
}

Result<std::vector<models::ConfigRevision>> AppStorage::list_revisions(
    const base::Uuid& profile_id) const {
  const fs::path folder = profile_dir(profile_id) / kRevisionsFolder;
  auto listed = entry_present(folder);
  if (!listed) {
    return fail(std::move(listed).error());
  }
  if (!*listed) {
    return std::vector<models::ConfigRevision>();
  }
  auto revisions = list_records<models::ConfigRevision>(folder, kValidationFile);
  if (!revisions) {
    // The profile was deleted between the lookup and the listing.
    if (auto still = entry_present(folder); still && !*still) {
      return std::vector<models::ConfigRevision>();
    }
    return revisions;
  }
  std::stable_sort(revisions->begin(), revisions->end(), newer_first_by_fetched);
  return revisions;
}

Result<std::string> AppStorage::read_revision_file(const base::Uuid& profile_id,
                                                   const base::Uuid& revision_id,
                                                   std::string_view file_name) const {
  const fs::path path = revision_dir(profile_id, revision_id) / file_name;
  auto present = file_present(path);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (!*present) {
    return fail(AppError::not_found("revision " + revision_id.to_string() + " for profile " +
                                    profile_id.to_string()));
  }
  return read_text(path);
}

Result<models::ProfileRecord> AppStorage::select_revision(
    const base::Uuid& profile_id, const base::Uuid& revision_id, bool activate,
    std::optional<std::string> effective) const {
  if (!effective) {
    auto read = read_revision_file(profile_id, revision_id, "effective.yaml");
    if (!read) {
      return fail(std::move(read).error());
    }
    effective = std::move(read).value();
  }
  auto revision = load_revision(profile_id, revision_id);
  if (!revision) {
    return fail(std::move(revision).error());
  }
  auto loaded = load_profile(profile_id);
  if (!loaded) {
    return loaded;
  }
  models::ProfileRecord profile = std::move(loaded).value();
  if (profile.active_revision_id != revision_id) {
    profile.last_known_good_revision_id = profile.active_revision_id;
    profile.active_revision_id = revision_id;
    profile.updated_at = now();
  }
  profile.schema_version = models::kProfileSchemaVersion;
  profile.openai_policy = revision->openai_policy;
  if (auto saved = save_profile(profile); !saved) {
    return fail(std::move(saved).error());
  }
  if (!activate) {
    return profile;
  }
  if (auto written = write_private_atomic(root_ / kActiveRuntimeFile, *effective); !written) {
    return fail(std::move(written).error());
  }
  auto state = this->state();
  if (!state) {
    return fail(std::move(state).error());
  }
  state->schema_version = models::kStateSchemaVersion;
  state->active_profile_id = profile_id;
  state->active_revision_id = revision_id;
  state->updated_at = now();
  if (auto saved = save_state(*state); !saved) {
    return fail(std::move(saved).error());
  }
  return profile;
}

Result<std::optional<std::string>> AppStorage::active_runtime_config() const {
  const fs::path path = root_ / kActiveRuntimeFile;
  auto present = file_present(path);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (!*present) {
    return std::optional<std::string>();
  }
  auto text = read_text(path);
  if (!text) {
    return fail(std::move(text).error());
  }
  return std::optional<std::string>(std::move(text).value());
}

Status AppStorage::restore_active_runtime_config(const std::optional<std::string>& text) const {
  const fs::path path = root_ / kActiveRuntimeFile;
  if (text) {
    return write_private_atomic(path, *text);
  }
  return remove_private_file(path);
}

Result<user_rules::UserRulesDocument> AppStorage::user_rules() const {
  auto text = bounded_read(root_ / kUserRulesFile, kUserRulesLimit, "用户规则存储超过大小限制");
  if (!text) {
    return fail(std::move(text).error());
  }
  if (!text->has_value()) {
    user_rules::UserRulesDocument empty;
    empty.updated_at = now();
    return empty;
  }
  auto document = record::parse<user_rules::UserRulesDocument>(**text);
  if (!document) {
    return fail(decode_error(root_ / kUserRulesFile, document.error()));
  }
  if (auto checked = check_user_rules(*document); !checked) {
    return fail(std::move(checked).error());
  }
  return std::move(document).value();
}

Result<std::string> AppStorage::programs() const {
  auto text = bounded_read(root_ / kProgramsFile, kProgramsLimit, "程序代理清单超过大小限制");
  if (!text) {
    return fail(std::move(text).error());
  }
  if (!text->has_value()) {
    return std::string(kEmptyProgramDocument);
  }
  auto shape = record::parse<ProgramDocumentShape>(**text);
  if (!shape) {
    return fail(decode_error(root_ / kProgramsFile, shape.error()));
  }
  auto compact = compact_object(**text);
  if (!compact) {
    return fail(decode_error(root_ / kProgramsFile, compact.error().text()));
  }
  if (auto checked = check_programs(*compact); !checked) {
    return fail(std::move(checked).error());
  }
  return compact;
}

Result<std::string> AppStorage::openai_costs(const base::Uuid& profile_id) const {
  auto text = bounded_read(profile_dir(profile_id) / kCostPreferencesFile, kCostPreferencesLimit,
                           "节点成本清单过大");
  if (!text) {
    return fail(std::move(text).error());
  }
  if (!text->has_value()) {
    return std::string(models::kDefaultCostPreferences);
  }
  auto compact = compact_object(**text);
  if (!compact) {
    return fail(
        decode_error(profile_dir(profile_id) / kCostPreferencesFile, compact.error().text()));
  }
  if (auto checked = check_cost_preferences(*compact); !checked) {
    return fail(std::move(checked).error());
  }
  return compact;
}

Result<std::optional<std::string>> AppStorage::openai_manual_node(
    const base::Uuid& profile_id) const {
  auto text = bounded_read(profile_dir(profile_id) / kManualNodeFile, kManualNodeLimit,
                           "OpenAI 手动选择记录超过大小限制");
  if (!text) {
    return fail(std::move(text).error());
  }
  if (!text->has_value()) {
    return std::optional<std::string>();
  }
  auto node = record::parse<std::optional<std::string>>(**text);
  if (!node) {
    return fail(decode_error(profile_dir(profile_id) / kManualNodeFile, node.error()));
  }
  return std::move(node).value();
}

Status AppStorage::save_user_rules(const user_rules::UserRulesDocument& document) const {
  if (auto checked = check_user_rules(document); !checked) {
    return checked;
  }
  const std::string text = record::write_pretty(document);
  if (text.size() > kUserRulesLimit) {
    return fail(AppError::io("用户规则及历史总大小超过 16 MiB"));
  }
  return write_private_atomic(root_ / kUserRulesFile, text);
}

Status AppStorage::save_programs(std::string_view document) const {
  constexpr std::uint32_t kProgramsSchemaVersion = 3;
  constexpr std::uint32_t kOldestProgramsSchemaVersion = 1;
  auto given = record::parse<ProgramDocumentShape>(document);
  if (!given) {
    return fail(AppError::invalid_input(std::move(given).error()));
  }
  ProgramDocumentShape stored = std::move(given).value();
  stored.schema_version = kProgramsSchemaVersion;
  if (auto checked = check_programs(record::write_compact(stored)); !checked) {
    return checked;
  }
  const std::string text = record::write_pretty(stored);
  if (text.size() > kProgramsLimit) {
    return fail(AppError::io("程序代理清单超过大小限制"));
  }
  auto present = file_present(root_ / kProgramsFile);
  if (!present) {
    return fail(std::move(present).error());
  }
  if (*present) {
    // A stored list that cannot be read is not silently replaced.
    auto current = programs();
    if (!current) {
      return fail(std::move(current).error());
    }
    auto shape = record::parse<ProgramDocumentShape>(*current);
    if (!shape) {
      return fail(AppError::io(std::move(shape).error()));
    }
    const std::uint32_t version = shape->schema_version;
    if (version >= kOldestProgramsSchemaVersion && version < kProgramsSchemaVersion) {
      if (auto kept = keep_programs_backup(version); !kept) {
        return kept;
      }
    }
  }
  return write_private_atomic(root_ / kProgramsFile, text);
}

// The list as it was before its first save by this release, so that a downgrade can get it back.
// An existing copy is never replaced: it holds the oldest content.
Status AppStorage::keep_programs_backup(std::uint32_t version) const {
  constexpr std::size_t kTemporarySuffixLength = 6;
  constexpr int kTemporaryNameAttempts = 16;
  const fs::path target = root_ / ("proxy-programs.v" + std::to_string(version) + ".backup.json");
  auto kept = entry_present(target);
  if (!kept) {
    return fail(std::move(kept).error());
  }
  if (*kept) {
    return {};
  }
  auto bytes = read_file(root_ / kProgramsFile);
  if (!bytes) {
    return fail(std::move(bytes).error());
  }
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    temporary = root_ / (".programs-backup-" + base::random_alphanumeric(kTemporarySuffixLength));
    fd = create_private_file(temporary);
    if (fd < 0 && errno != EEXIST) {
      return fail(write_error(target, last_error()));
    }
  }
  if (fd < 0) {
    return fail(write_error(target, last_error()));
  }
  std::error_code filled = fill_private_file(fd, *bytes);
  if (::close(fd) != 0 && !filled) {
    filled = last_error();
  }
  if (filled) {
    ::unlink(temporary.c_str());
    return fail(write_error(target, filled));
  }
  // A hard link never replaces an existing name, unlike a rename.
  if (::link(temporary.c_str(), target.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlink(temporary.c_str());
    return fail(write_error(target, error));
  }
  ::unlink(temporary.c_str());
  sync_folder(root_);
  return {};
}

Status AppStorage::save_openai_costs(const base::Uuid& profile_id,
                                     std::string_view preferences) const {
  if (auto profile = load_profile(profile_id); !profile) {
    return fail(std::move(profile).error());
  }
  auto value = parse_object(preferences);
  if (!value) {
    return fail(std::move(value).error());
  }
  if (auto checked = check_cost_preferences(base::json::write_compact(*value)); !checked) {
    return checked;
  }
  // Above the read's bound the profile could no longer be loaded, nor deleted.
  const std::string text = base::json::write_pretty(*value);
  if (text.size() > kCostPreferencesLimit) {
    return fail(AppError::io("节点成本清单过大"));
  }
  return write_private_atomic(profile_dir(profile_id) / kCostPreferencesFile, text);
}

Status AppStorage::save_openai_manual_node(const base::Uuid& profile_id,
                                           const std::optional<std::string>& name) const {
  if (auto profile = load_profile(profile_id); !profile) {
    return fail(std::move(profile).error());
  }
  if (name && !valid_node_name(*name)) {
    return fail(AppError::invalid_input("节点名称无效"));
  }
  // Only `"` and `\` are escaped, so a name of quotes can outgrow the read's bound.
  const std::string text = record::write_compact(name);
  if (text.size() > kManualNodeLimit) {
    return fail(AppError::io("OpenAI 手动选择记录超过大小限制"));
  }
  return write_private_atomic(profile_dir(profile_id) / kManualNodeFile, text);
}

}  // namespace quorvine::storage
