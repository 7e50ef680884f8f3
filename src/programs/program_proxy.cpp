/*
 * Keeps the list of programs to be started with the local proxy's settings, and starts them.
 * Saving and launching read the document, compare the caller's revision and do the slow work
 * without the table lock; then they take the lock and check the revision again before writing or
 * reserving an entry. Input passes normalize_input and validate before it is stored, and a launch
 * resolves and checks the entry afresh. What was started lives only in the manager's table, in
 * memory; snapshot drops ended programs from it and joins the rest with the document for the
 * reply.
 */
#include "programs/program_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"

namespace quorvine::program_proxy {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxPathBytes = 32760;
constexpr std::size_t kMaxNameCharacters = 128;
// For a bound application these limits are applied again at launch, with the arguments found by
// resolving it included. The switches that proxy_arguments adds are not counted.
constexpr std::size_t kMaxArguments = 64;
constexpr std::size_t kMaxArgumentBytes = 8192;
constexpr std::string_view kExtendedPrefix = "\\\\?\\";
constexpr std::string_view kExtendedUncPrefix = "\\\\?\\UNC\\";
constexpr std::string_view kNoProxyHosts = "localhost,127.0.0.1,::1";
constexpr std::string_view kBackupTemporaryPrefix = ".programs-backup-";

constexpr std::string_view kNameText = "程序名称不能为空，且不能超过 128 字";
constexpr std::string_view kPathText = "程序路径无效";
constexpr std::string_view kBindingText = "应用身份无效，请重新选择已安装应用";
constexpr std::string_view kRelativeDirectoryText = "包内工作目录应为相对目录，且仅用于已关联应用";
constexpr std::string_view kArgumentsText =
    "启动参数最多 64 项、总长 8192 字节，不能包含换行或空字符";
constexpr std::string_view kDirectoryText = "工作目录无效";
constexpr std::string_view kChromiumSwitchText =
    "Chromium 模式会管理代理参数，请移除自定义参数中的代理或 QUIC 开关";
constexpr std::string_view kDuplicateIdText = "程序清单包含重复 ID";
constexpr std::string_view kNotLocalText =
    "请选择本机磁盘上的程序，不支持相对路径、网络共享或设备路径";
constexpr std::string_view kNotExecutableText =
    "请选择本机可执行文件；.app 或 .desktop 请通过应用选择入口关联。";
constexpr std::string_view kNetworkShareText = "请使用本机程序，不支持网络共享中的可执行文件";
constexpr std::string_view kDirectoryNotLocalText =
    "工作目录必须位于本机磁盘，不支持网络共享或相对路径";
constexpr std::string_view kDirectoryMissingText = "工作目录必须是存在的绝对路径";
constexpr std::string_view kOtherPlatformText = "请选择当前平台的应用。";
constexpr std::string_view kMacosDirectoryText =
    "macOS 应用使用系统原生工作目录；请清空自定义工作目录后保存，原配置尚未改变。";
constexpr std::string_view kDeletedText = "程序条目已被删除";
constexpr std::string_view kReadyDetail = "普通文件关联；移动文件后需重新选择。";
constexpr std::string_view kRelinkDetail =
    "原安装路径已失效，请重新关联已安装应用；原代理设置和参数已保留。";
constexpr std::string_view kMissingFileDetail =
    "程序文件不存在或暂不可执行，请检查位置和文件权限。";

constexpr std::string_view kOtherPlatformDetail =
    "此条目属于其他平台，原设置已保留。请重新选择本机应用。";
constexpr std::string_view kForeignEntryText = "此条目属于其他平台，请重新选择本机应用。";
constexpr std::string_view kMacosLaunchDirectoryText =
    "此 macOS 应用采用系统原生工作目录，请先编辑并清空自定义目录。";
constexpr std::string_view kCoreStoppedText = "请先启动 Quorvine 本地核心，再启动应用。";
constexpr std::string_view kProxyNotReadyText =
    "本地代理尚未就绪，请检查核心状态后重试；应用尚未启动。";
constexpr std::string_view kAlreadyStartingText =
    "此应用正在启动或已启动，请先核对运行状态，不必重复点击。";

using app_binding::has_line_break_or_nul;

// Whether the mixed port accepts a connection on 127.0.0.1 within the probe's time-out; the
// connection is closed at once, nothing sent.
bool port_accepts(std::uint16_t port) {
  // Non-blocking, so that poll bounds the wait instead of the system's own connect time-out.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    const auto timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kPortProbeTimeout));
    int ready = 0;
    do {
      // Only an interrupted wait is repeated. A time-out leaves 0 and another failure -1, and both
      // count as not accepting.
      ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int failure = 0;
    socklen_t length = sizeof(failure);
    // A refused connection makes the socket ready as well, so readiness alone proves nothing.
    // SO_ERROR holds the result of the connect, 0 for success.
    connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 &&
                failure == 0;
  }
  ::close(fd);
  return connected;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// True for a drive letter, a colon and a slash of either kind, as in "C:/" or "C:\tools".
// "C:tools" fails, being relative to the drive's current folder.
bool drive_path(std::string_view text) {
  return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
         text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

bool is_macos_binding(const AppBinding& binding) {
  const auto* desktop = std::get_if<app_binding::DesktopBinding>(&binding.form);
  return desktop != nullptr && std::holds_alternative<app_binding::MacosBinding>(desktop->form);
}

bool binding_valid(const AppBinding& binding) {
  return std::visit([](const auto& form) { return app_binding::valid(form); }, binding.form);
}

// Matches by prefix after trimming and lowering, so " --Proxy-Server=x" and
// "--proxy-bypass-list=y" are both caught by "--proxy-".
bool chromium_managed_switch(std::string_view argument) {
  const std::string lowered = ascii_lower(base::utf8::trim(argument));
  for (std::string_view prefix :
       {"--proxy-", "--no-proxy-server", "--system-proxy", "--disable-quic"}) {
    if (lowered.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

// A blank text counts as not given: "  " becomes none, so clearing a form field clears the
// setting.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  const std::string_view trimmed = base::utf8::trim(*text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// Refuses at the top value instead of passing it. A number that started again could equal a
// revision some page still holds, and its stale change would be accepted.
Status raise_revision(ProgramDocument& document) {
  if (document.revision == kMaxRevision) {
    return fail(invalid(kRevisionOverflowText));
  }
  ++document.revision;
  return {};
}

fs::path document_path(const storage::AppStorage& store) {
  return store.root() / kDocumentFileName;
}

// The bytes are kept beside the parsed document so that a backup is an exact copy of the file, not
// a rewritten one.
struct StoredDocument {
  ProgramDocument document;
  std::string bytes;
};

// The file's bytes and document; none when the file does not exist.
Result<std::optional<StoredDocument>> read_stored(const storage::AppStorage& store) {
  const fs::path path = document_path(store);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return std::optional<StoredDocument>();
    }
    return fail(storage::read_error(path, error));
  }
  if (fs::is_regular_file(status)) {
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
      return fail(storage::read_error(path, error));
    }
    // Refuses a large file before any of it is read. The read below has the same limit, which
    // covers a file that grows in between and one that is not regular.
    if (size > kMaxDocumentBytes) {
      return fail(AppError::io(std::string(kDocumentTooLargeText)));
    }
  }
  auto bytes = base::read_whole_file(path, base::Links::Follow, kMaxDocumentBytes);
  if (!bytes.ok()) {
    if (bytes.error() == base::FileError::TooLarge) {
      return fail(AppError::io(std::string(kDocumentTooLargeText)));
    }
    return fail(storage::read_error(path, bytes.error()));
  }
  auto parsed = record::parse<ProgramDocument>(bytes.value());
  if (!parsed.ok()) {
    return fail(AppError::io(parsed.error()));
  }
  // One entry that breaks the rules fails the whole read; nothing is dropped or repaired, so a
  // later save cannot lose entries unnoticed.
  if (auto checked = validate(parsed.value()); !checked.ok()) {
    return fail(std::move(checked).error());
  }
  return std::optional<StoredDocument>(
      StoredDocument{std::move(parsed).value(), std::move(bytes).value()});
}

// Copies an old version's bytes beside the document once; an existing copy is never replaced.
Status keep_old_version(const fs::path& folder, const StoredDocument& stored) {
  // Only these two versions get a copy. Version 2, for example, goes to
  // "proxy-programs.v2.backup.json".
  const std::uint32_t version = stored.document.schema_version;
  if (version != 1 && version != 2) {
    return {};
  }
  const fs::path backup = folder / ("proxy-programs.v" + std::to_string(version) + ".backup.json");
  std::error_code error;
  // The link itself is looked at, not its target, so even a dangling link of that name counts as
  // an existing copy.
  if (fs::exists(fs::symlink_status(backup, error))) {
    return {};
  }
  // The temporary file lies in the same folder because a hard link cannot cross file systems.
  // mkstemp writes the final name into this string, which the cleanup below refers to.
  std::string name = (folder / kBackupTemporaryPrefix).string() + "XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return fail(AppError::from_errno(errno));
  }
  auto cleanup = [&name] { ::unlink(name.c_str()); };
  std::size_t written = 0;
  while (written < stored.bytes.size()) {
    const ssize_t count = ::write(fd, stored.bytes.data() + written, stored.bytes.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      // errno is saved first, since close and unlink may change it.
      const int saved = errno;
      ::close(fd);
      cleanup();
      return fail(AppError::from_errno(saved));
    }
    written += static_cast<std::size_t>(count);
  }
  // The content is flushed to disk and the mode set to owner read and write before the backup name
  // appears, so that name never shows a partly written copy.
  if (::fsync(fd) != 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    const int saved = errno;
    ::close(fd);
    cleanup();
    return fail(AppError::from_errno(saved));
  }
  ::close(fd);
  // A hard link never replaces a file of that name; then the temporary name goes.
  if (::link(name.c_str(), backup.c_str()) != 0) {
    const int saved = errno;
    cleanup();
    return fail(AppError::from_errno(saved));
  }
  cleanup();
  return {};
}

// Copies the stored fields only. The resolution, the availability and the running state are left
// for snapshot to fill in.
ProgramEntry row_of(const ProxyProgram& program) {
  ProgramEntry row;
  row.id = program.id;
  row.name = program.name;
  row.executable = program.executable;
  row.binding = program.binding;
  row.working_directory_relative = program.working_directory_relative;
  row.arguments = program.arguments;
  row.working_directory = program.working_directory;
  row.mode = program.mode;
  return row;
}

// The state of an entry without a binding, judged from its path alone. "C:\Program
// Files\WindowsApps\X\a.exe" is no local path here, but its folder, compared with one kind of
// slash and in lower case, asks for a new link. "C:\Tools\a.exe" is reported as a missing file.
ApplicationResolution file_resolution(std::string_view executable) {
  using app_binding::AppAvailability;
  if (local_path(executable) && is_executable(executable)) {
    return {AppAvailability::Ready, std::string(kReadyDetail), std::nullopt};
  }
  std::string folded(executable);
  std::replace(folded.begin(), folded.end(), '/', '\\');
  if (ascii_lower(folded).find("\\windowsapps\\") != std::string::npos) {
    return {AppAvailability::NeedsRelink, std::string(kRelinkDetail), std::nullopt};
  }
  return {AppAvailability::MissingFile, std::string(kMissingFileDetail), std::nullopt};
}

}  // namespace

RunningProgram RunningProgram::child(base::process::Child child) {
  RunningProgram program;
  program.state_ = std::make_unique<OwnChild>(std::move(child));
  return program;
}

RunningProgram RunningProgram::launched(app_binding::macos::RunningApplication application) {
  RunningProgram program;
  program.state_ = std::move(application);
  return program;
}

// For a launch the system has not answered yet. The status is shared, so the answer can arrive
// after the launching command has returned; alive() then picks it up.
RunningProgram RunningProgram::pending(app_binding::macos::SharedLaunchStatus status) {
  RunningProgram program;
  program.state_ = std::move(status);
  return program;
}

// Not a plain query: it collects the exit of an own child and turns a settled launch status into
// the running application. Call it before pid(), which still gives 0 for a launch that has been
// answered but not yet picked up here.
bool RunningProgram::alive() {
  using app_binding::macos::RunningApplication;
  if (std::holds_alternative<Starting>(state_)) {
    return true;
  }
  if (auto* own = std::get_if<std::unique_ptr<OwnChild>>(&state_)) {
    auto ended = (*own)->process.try_wait();
    // A failed wait counts as ended, so a child that can no longer be asked about does not stay in
    // the table.
    return ended.ok() && !ended.value().has_value();
  }
  if (auto* status = std::get_if<app_binding::macos::SharedLaunchStatus>(&state_)) {
    const app_binding::macos::LaunchState read = app_binding::macos::launch_status(*status);
    if (std::holds_alternative<app_binding::macos::LaunchPending>(read)) {
      return true;
    }
    if (std::holds_alternative<app_binding::macos::LaunchFailed>(read)) {
      return false;
    }
    // From here on the entry holds the application itself, and pid() can name its process.
    state_ = std::get<RunningApplication>(read);
  }
  return std::get<RunningApplication>(state_).is_running();
}

// 0 means that no process is known yet, for an entry still starting as well as for an unanswered
// launch. snapshot shows that value as a pending launch.
std::uint32_t RunningProgram::pid() const {
  if (const auto* own = std::get_if<std::unique_ptr<OwnChild>>(&state_)) {
    return static_cast<std::uint32_t>((*own)->process.pid());
  }
  if (const auto* application = std::get_if<app_binding::macos::RunningApplication>(&state_)) {
    return static_cast<std::uint32_t>(application->pid);
  }
  return 0;
}

// An entry exactly as old as the limit is already stale. It is not removed here; the next store
// for the same key replaces it.
std::optional<ApplicationResolution> ProgramProxyManager::cached_resolution(
    const std::string& key) {
  const std::lock_guard lock(cache_mutex_);
  const auto found = cache_.find(key);
  if (found == cache_.end() ||
      clock_.steady_now() - found->second.first >= base::scaled(kResolutionFresh)) {
    return std::nullopt;
  }
  return found->second.second;
}

void ProgramProxyManager::store_resolution(const std::string& key,
                                           const ApplicationResolution& resolution) {
  const std::lock_guard lock(cache_mutex_);
  // The cache is emptied as a whole instead of dropping the oldest entries; that only costs a new
  // resolution for each key. The test comes before the insert, so the map may hold one entry more
  // than the limit.
  if (cache_.size() > kResolutionCacheLimit) {
    cache_.clear();
  }
  cache_.insert_or_assign(key, std::make_pair(clock_.steady_now(), resolution));
}

// A leading "//" is refused because it is the form of a network share, such as "//server/share".
bool local_path(std::string_view text) {
  return !text.empty() && text.front() == '/' && !text.starts_with("//");
}

// Judges the text only, so it works on any system. "C:\a" passes while the bare root "C:\" with
// its 3 characters does not.
bool local_windows_path(std::string_view text) {
  if (text.starts_with(kExtendedPrefix)) {
    constexpr std::size_t kMinExtended = 8;
    // The shortest accepted form is "\\?\C:\a" with 8 characters. A share written as
    // "\\?\UNC\server" fails, because a drive letter must follow the prefix.
    return text.size() >= kMinExtended && drive_path(text.substr(kExtendedPrefix.size()));
  }
  return text.size() > 3 && drive_path(text);
}

// Checks the form without touching the disk. Windows paths pass too, so a document with entries of
// that platform can still be read and listed here.
bool valid_stored_path(std::string_view text) {
  return !text.empty() && text.size() <= kMaxPathBytes && !has_line_break_or_nul(text) &&
         (local_path(text) || local_windows_path(text));
}

// Follows links and accepts the file when an execute bit is set for anyone, which need not mean
// this user. Folders fail as not being regular files, and a .desktop file is refused even with the
// bit set.
bool is_executable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 && path.extension() != ".desktop";
}

AppError invalid(std::string_view text) {
  return AppError::invalid_input(std::string(text));
}

// The rules that hold for input and stored entries alike. It never asks the disk, so an entry
// whose program has been removed stays valid and the document can still be read.
Status validate_fields(const ProxyProgram& program) {
  const std::string_view name = program.name;
  if (base::utf8::trim(name).empty() || base::utf8::count(name) > kMaxNameCharacters ||
      has_line_break_or_nul(name)) {
    return fail(invalid(kNameText));
  }
  if (!program.binding) {
    const std::string_view executable = program.executable;
    // Only Windows paths must end in ".exe", in upper or lower case. Without a binding the path is
    // the entry's sole identity; with one it is not checked here at all.
    if (!valid_stored_path(executable) ||
        (local_windows_path(executable) && !ascii_lower(executable).ends_with(".exe"))) {
      return fail(invalid(kPathText));
    }
  } else if (!binding_valid(*program.binding)) {
    return fail(invalid(kBindingText));
  }
  if (program.working_directory_relative) {
    const std::string& relative = *program.working_directory_relative;
    const bool windows_bound =
        program.binding &&
        std::holds_alternative<app_binding::WindowsBinding>(program.binding->form);
    // A relative folder needs a Windows binding and excludes an absolute folder. "." is accepted
    // by itself before the path rule is asked.
    if (!windows_bound || program.working_directory ||
        (relative != "." && !app_binding::relative_windows_path(relative))) {
      return fail(invalid(kRelativeDirectoryText));
    }
  }
  std::size_t total = 0;
  for (const std::string& argument : program.arguments) {
    total += argument.size();
    if (has_line_break_or_nul(argument)) {
      return fail(invalid(kArgumentsText));
    }
  }
  // Both limits are inclusive and bytes are counted without separators: 64 arguments of 128 bytes
  // give 8192 and pass, 64 of 129 give 8256 and fail.
  if (program.arguments.size() > kMaxArguments || total > kMaxArgumentBytes) {
    return fail(invalid(kArgumentsText));
  }
  if (program.working_directory && !valid_stored_path(*program.working_directory)) {
    return fail(invalid(kDirectoryText));
  }
  // proxy_arguments adds these switches itself in this mode. A second set from the user could
  // contradict the port it passes.
  if (program.mode == ProgramProxyMode::Chromium &&
      std::any_of(program.arguments.begin(), program.arguments.end(), chromium_managed_switch)) {
    return fail(invalid(kChromiumSwitchText));
  }
  return {};
}

// Runs on each read and before each write. A schema version above the known one is refused, so a
// newer document is never read as an older one and written back with fields lost.
Status validate(const ProgramDocument& document) {
  if (document.schema_version < 1 || document.schema_version > kSchemaVersion ||
      document.programs.size() > kMaxPrograms) {
    return fail(invalid(kDocumentShapeText));
  }
  for (std::size_t index = 0; index < document.programs.size(); ++index) {
    const ProxyProgram& program = document.programs[index];
    if (auto checked = validate_fields(program); !checked.ok()) {
      return checked;
    }
    // Each entry is compared with those before it. The number of pairs stays bounded, because the
    // number of programs was checked first.
    for (std::size_t before = 0; before < index; ++before) {
      if (document.programs[before].id == program.id) {
        return fail(invalid(kDuplicateIdText));
      }
    }
  }
  return {};
}

// Turns input into an entry fit to store, or to launch when resolve_launch_program calls it. The
// form is checked first and the disk only afterwards. An input without an id gets a new random
// one.
Result<ProxyProgram> normalize_input(const ProgramInput& input) {
  ProxyProgram program;
  program.id = input.id ? *input.id : base::Uuid::v4();
  program.name = std::string(base::utf8::trim(input.name));
  program.executable = std::string(base::utf8::trim(input.executable));
  program.working_directory = trimmed_or_absent(input.working_directory);
  program.arguments = input.arguments;
  program.working_directory_relative = input.working_directory_relative;
  program.binding = input.binding;
  program.mode = input.mode;
  if (auto checked = validate_fields(program); !checked.ok()) {
    return fail(std::move(checked).error());
  }
  // A plain file must exist now and be executable. It is stored with its links resolved, which is
  // also the form running_program compares.
  if (!program.binding) {
    if (!local_path(program.executable)) {
      return fail(invalid(kNotLocalText));
    }
    const fs::path executable(program.executable);
    if (!executable.is_absolute() || !is_executable(executable)) {
      return fail(invalid(kNotExecutableText));
    }
    std::error_code error;
    const fs::path canonical = fs::canonical(executable, error);
    if (error) {
      return fail(AppError::from_io(error));
    }
    std::string text = base::utf8::decode_lossy(canonical.string());
    if (text.starts_with(kExtendedUncPrefix) ||
        (text.starts_with("\\\\") && !text.starts_with(kExtendedPrefix))) {
      return fail(invalid(kNetworkShareText));
    }
    if (text.starts_with(kExtendedPrefix)) {
      text.erase(0, kExtendedPrefix.size());
    }
    program.executable = std::move(text);
    if (program.working_directory) {
      if (!local_path(*program.working_directory)) {
        return fail(invalid(kDirectoryNotLocalText));
      }
      const fs::path directory(*program.working_directory);
      if (!directory.is_absolute() || !fs::is_directory(directory, error)) {
        return fail(invalid(kDirectoryMissingText));
      }
    }
    return program;
  }
  if (!is_macos_binding(*program.binding)) {
    return fail(invalid(kOtherPlatformText));
  }
  if (program.working_directory) {
    return fail(invalid(kMacosDirectoryText));
  }
  // A bound application is found through its binding each time, so no path is kept that could go
  // stale after a move or an update.
  program.executable.clear();
  return program;
}

Status check_revision(const ProgramDocument& document, std::uint64_t expected) {
  if (document.revision != expected) {
    return fail(AppError::conflict(std::string(kRevisionMovedText)));
  }
  return {};
}

// Changes the document in place and may leave it changed when it fails, for instance when an
// appended entry exceeds the program limit. Work on a copy that is thrown away after an error, as
// save_proxy_program does.
Status update_document(ProgramDocument& document, const ProxyProgram& program, bool replace) {
  if (replace) {
    const auto found =
        std::find_if(document.programs.begin(), document.programs.end(),
                     [&](const ProxyProgram& saved) { return saved.id == program.id; });
    if (found == document.programs.end()) {
      return fail(AppError::not_found(std::string(kDeletedText)));
    }
    *found = program;
  } else {
    document.programs.push_back(program);
  }
  if (auto raised = raise_revision(document); !raised.ok()) {
    return raised;
  }
  return validate(document);
}

Result<ProgramDocument> programs(const storage::AppStorage& store) {
  auto stored = read_stored(store);
  if (!stored.ok()) {
    return fail(std::move(stored).error());
  }
  // With no file yet the result is a default document, so a first start is not an error.
  if (!stored.value()) {
    return ProgramDocument{};
  }
  return std::move(stored.value()->document);
}

// Writes the current schema version whatever version the document carries. The caller raises the
// revision beforehand; this function leaves it as it is.
Status save_programs(const storage::AppStorage& store, const ProgramDocument& document) {
  ProgramDocument copy = document;
  copy.schema_version = kSchemaVersion;
  if (auto checked = validate(copy); !checked.ok()) {
    return checked;
  }
  const std::string text = record::write_pretty(copy);
  if (text.size() > kMaxDocumentBytes) {
    return fail(AppError::io(std::string(kDocumentTooLargeText)));
  }
  // The file on disk is read once more before it is replaced, which supplies the exact bytes for
  // the backup. If it cannot be read or breaks the rules, the save stops here instead of
  // overwriting it.
  auto stored = read_stored(store);
  if (!stored.ok()) {
    return fail(std::move(stored).error());
  }
  if (stored.value()) {
    if (auto kept = keep_old_version(store.root(), *stored.value()); !kept.ok()) {
      return kept;
    }
  }
  return storage::write_private_atomic(document_path(store), text);
}

// Builds the reply for the list, save, delete and launch commands. It takes the table lock itself,
// so callers end their own lock scope before calling it.
Result<ProgramState> snapshot(const storage::AppStorage& store, const Services& services,
                              bool refresh) {
  auto document = programs(store);
  if (!document.ok()) {
    return fail(std::move(document).error());
  }
  // Process ids are copied out under the lock, so that resolving applications below does not hold
  // up other commands that need the table.
  std::map<base::Uuid, std::uint32_t> tracked;
  {
    const std::lock_guard lock(services.manager.table_mutex());
    auto& table = services.manager.table();
    for (auto entry = table.begin(); entry != table.end();) {
      // alive() also settles answered launches, which is why it runs on each entry before the ids
      // are read.
      entry = entry->second.alive() ? std::next(entry) : table.erase(entry);
    }
    for (const auto& [id, running] : table) {
      tracked.emplace(id, running.pid());
    }
  }
  ProgramState state;
  state.revision = document.value().revision;
  for (const ProxyProgram& program : document.value().programs) {
    ProgramEntry row = row_of(program);
    if (!program.binding) {
      row.resolution = file_resolution(program.executable);
    } else {
      if (services.resolve_display_binding) {
        // An error from a supplied resolver fails the whole list, whereas the built-in one puts
        // its failure into the row's resolution.
        auto resolution = services.resolve_display_binding(*program.binding, refresh);
        if (!resolution.ok()) {
          return fail(std::move(resolution).error());
        }
        row.resolution = std::move(resolution).value();
      } else {
        row.resolution = resolve_display_binding(*program.binding, services.manager, refresh);
      }
      // A bound entry is stored without a path, so the row shows the one just found. When nothing
      // was found, the stored value stays.
      if (row.resolution.application) {
        row.executable = row.resolution.application->executable;
      }
    }
    row.available = row.resolution.availability == app_binding::AppAvailability::Ready;
    if (const auto found = tracked.find(program.id); found != tracked.end()) {
      // 0 is the pid of a launch still under way, so it is shown as pending and not as a process
      // number.
      if (found->second == 0) {
        row.launch_pending = true;
      } else {
        row.running_pid = found->second;
      }
    }
    state.programs.push_back(std::move(row));
  }
  auto settings = store.settings();
  if (!settings.ok()) {
    return fail(std::move(settings).error());
  }
  state.proxy_endpoint = std::string(kProxyHost) + std::to_string(settings.value().mixed_port);
  // Without a way to ask, the core counts as stopped.
  state.core_running = services.core_running && services.core_running();
  return state;
}

// Upgrades an older document on the way, which raises its revision by one: a list call on revision
// 4 may answer with 5. Later commands must use the revision from the reply.
Result<ProgramState> list_proxy_programs(const storage::AppStorage& store, const Services& services,
                                         bool refresh) {
  auto first = programs(store);
  if (!first.ok()) {
    return fail(std::move(first).error());
  }
  // The first read needs no lock because nothing is written on its word alone; the upgrade works
  // on a second read under the lock.
  if (first.value().schema_version != kSchemaVersion) {
    const std::lock_guard lock(services.manager.table_mutex());
    auto again = programs(store);
    if (!again.ok()) {
      return fail(std::move(again).error());
    }
    ProgramDocument& document = again.value();
    // A different revision means that another command has saved in the meantime. save_programs
    // writes the current version, so that save has already done the upgrade.
    if (document.revision == first.value().revision) {
      document.schema_version = kSchemaVersion;
      if (auto raised = raise_revision(document); !raised.ok()) {
        return fail(std::move(raised).error());
      }
      if (auto saved = save_programs(store, document); !saved.ok()) {
        return fail(std::move(saved).error());
      }
    }
  }
  return snapshot(store, services, refresh);
}

// An input with an id replaces that entry, and one without an id is appended. Checks that may take
// long come before the lock, so the revision is tested twice.
Result<ProgramState> save_proxy_program(const storage::AppStorage& store, const Services& services,
                                        const ProgramInput& input,
                                        std::uint64_t expected_revision) {
  auto first = programs(store);
  if (!first.ok()) {
    return fail(std::move(first).error());
  }
  if (auto checked = check_revision(first.value(), expected_revision); !checked.ok()) {
    return fail(std::move(checked).error());
  }
  auto entry = normalize_input(input);
  if (!entry.ok()) {
    return fail(std::move(entry).error());
  }
  const ProxyProgram& program = entry.value();
  if (program.binding) {
    const auto& saved = first.value().programs;
    // A binding that stays the same is not resolved again. An entry can therefore be renamed or
    // given other arguments while its application is not installed.
    const bool unchanged = std::any_of(saved.begin(), saved.end(), [&](const ProxyProgram& one) {
      return one.id == program.id && one.binding == program.binding;
    });
    if (!unchanged) {
      ApplicationResolution resolution;
      if (services.resolve_binding) {
        auto resolved = services.resolve_binding(*program.binding);
        if (!resolved.ok()) {
          return fail(std::move(resolved).error());
        }
        resolution = std::move(resolved).value();
      } else {
        resolution = resolve_binding(*program.binding);
      }
      // It is enough that the application was found. Its availability is not tested here;
      // resolve_launch_program does that.
      if (!resolution.application) {
        return fail(invalid(resolution.detail));
      }
    }
  }
  {
    // The table lock also orders writes to the document: the upgrade in the list command, this
    // save and the delete all hold it from their last read to the write. Without it two saves
    // could both pass the revision check and one would be lost.
    const std::lock_guard lock(services.manager.table_mutex());
    auto again = programs(store);
    if (!again.ok()) {
      return fail(std::move(again).error());
    }
    if (auto checked = check_revision(again.value(), expected_revision); !checked.ok()) {
      return fail(std::move(checked).error());
    }
    ProgramDocument document = std::move(first).value();
    document.schema_version = kSchemaVersion;
    if (auto updated = update_document(document, program, input.id.has_value()); !updated.ok()) {
      return fail(std::move(updated).error());
    }
    if (auto saved = save_programs(store, document); !saved.ok()) {
      return fail(std::move(saved).error());
    }
  }
  return snapshot(store, services, false);
}

// Nothing slow happens here, so the read, the revision check and the write share one lock scope
// and a single check is enough.
Result<ProgramState> delete_proxy_program(const storage::AppStorage& store,
                                          const Services& services, const base::Uuid& program_id,
                                          std::uint64_t expected_revision) {
  {
    const std::lock_guard lock(services.manager.table_mutex());
    auto read = programs(store);
    if (!read.ok()) {
      return fail(std::move(read).error());
    }
    ProgramDocument& document = read.value();
    if (auto checked = check_revision(document, expected_revision); !checked.ok()) {
      return fail(std::move(checked).error());
    }
    const auto found =
        std::find_if(document.programs.begin(), document.programs.end(),
                     [&](const ProxyProgram& saved) { return saved.id == program_id; });
    if (found == document.programs.end()) {
      return fail(AppError::not_found(std::string(kProgramMissingText)));
    }
    document.programs.erase(found);
    if (auto raised = raise_revision(document); !raised.ok()) {
      return fail(std::move(raised).error());
    }
    if (auto saved = save_programs(store, document); !saved.ok()) {
      return fail(std::move(saved).error());
    }
    // The program itself keeps running; only its tracking ends.
    services.manager.table().erase(program_id);
  }
  return snapshot(store, services, false);
}

// Programs differ in which case they read, so each name is set in both. The loopback hosts are
// exempt, so that a program's own local connections do not go through the proxy.
std::vector<std::pair<std::string, std::string>> proxy_environment(std::uint16_t port) {
  const std::string url = std::string(kProxyHost) + std::to_string(port);
  std::vector<std::pair<std::string, std::string>> variables;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "WS_PROXY", "WSS_PROXY",
                           "http_proxy", "https_proxy", "all_proxy", "ws_proxy", "wss_proxy"}) {
    variables.emplace_back(name, url);
  }
  variables.emplace_back("NO_PROXY", kNoProxyHosts);
  variables.emplace_back("no_proxy", kNoProxyHosts);
  return variables;
}

// The managed switches come first and the entry's own arguments follow in their order. In Chromium
// mode with port 7000 and the argument "--x", the list is the proxy switch ending in 7000,
// "--disable-quic" and "--x". In other modes only the environment carries the proxy.
std::vector<std::string> proxy_arguments(const ProxyProgram& program, std::uint16_t port) {
  std::vector<std::string> arguments;
  if (program.mode == ProgramProxyMode::Chromium) {
    arguments.push_back("--proxy-server=" + std::string(kProxyHost) + std::to_string(port));
    arguments.emplace_back("--disable-quic");
  }
  arguments.insert(arguments.end(), program.arguments.begin(), program.arguments.end());
  return arguments;
}

// Finds a process running this file, whoever started it, by comparing the "exe" link of each
// numbered folder in /proc. The path must already have its links resolved, since the kernel gives
// the resolved one.
std::optional<std::uint32_t> running_program(const fs::path& executable) {
  const std::string wanted = base::utf8::decode_lossy(executable.string());
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(entry->path() / "exe", unreadable);
    if (unreadable) {
      continue;  // listed without an executable path
    }
    if (base::utf8::decode_lossy(target.string()) == wanted) {
      return static_cast<std::uint32_t>(std::stoul(name));
    }
  }
  return std::nullopt;
}

// Sorts a failure by the beginning of its message, because the resolver reports text only.
// Rewording one of these messages where it is made turns its state into a plain read error here.
ApplicationResolution desktop_read_error(const AppBinding& binding, std::string_view message) {
  using app_binding::AppAvailability;
  ApplicationResolution resolution{AppAvailability::ReadError, std::string(message), std::nullopt};
  if (!is_macos_binding(binding)) {
    return resolution;
  }
  // Matching by prefix lets a message carry details after the fixed part. The first match wins.
  static constexpr std::pair<std::string_view, AppAvailability> kPrefixes[] = {
      {"未找到原关联的应用", AppAvailability::NotInstalled},
      {"应用身份或签名方式已变化", AppAvailability::NeedsRelink},
      {"应用签名已变化", AppAvailability::NeedsRelink},
      {"原安装位置未找到应用", AppAvailability::NeedsRelink},
      {"发现多个相同身份的应用", AppAvailability::NeedsRelink},
  };
  for (const auto& [prefix, availability] : kPrefixes) {
    if (message.starts_with(prefix)) {
      resolution.availability = availability;
      break;
    }
  }
  return resolution;
}

namespace {

ApplicationResolution found_resolution(const app_binding::DesktopApplication& application) {
  return ApplicationResolution{application.availability, application.detail,
                               app_binding::to_installed(application)};
}

}  // namespace

// The thorough check, signature included, used when a binding is saved. A binding of another
// platform is answered without looking for anything.
ApplicationResolution resolve_binding(const AppBinding& binding) {
  if (!is_macos_binding(binding)) {
    return ApplicationResolution{app_binding::AppAvailability::UnsupportedLaunch,
                                 std::string(kOtherPlatformDetail), std::nullopt};
  }
  auto found = app_binding::desktop::resolve(std::get<app_binding::DesktopBinding>(binding.form));
  if (!found) {
    return desktop_read_error(binding, found.error());
  }
  return found_resolution(*found);
}

// The lighter check for lists: it skips the full signature check and reuses a recent answer. A
// refresh passes over the cached answer but still stores the new one.
ApplicationResolution resolve_display_binding(const AppBinding& binding,
                                              ProgramProxyManager& manager, bool refresh) {
  const std::string key = app_binding::aumid(binding);
  if (!refresh) {
    if (auto cached = manager.cached_resolution(key)) {
      return std::move(*cached);
    }
  }
  ApplicationResolution resolution;
  if (is_macos_binding(binding)) {
    auto found = app_binding::macos::resolve_impl(
        std::get<app_binding::DesktopBinding>(binding.form), false);
    resolution = found ? found_resolution(*found) : desktop_read_error(binding, found.error());
  } else {
    resolution = resolve_binding(binding);
  }
  // Failures are stored too, so an application that is not installed is not searched for again on
  // each list call.
  manager.store_resolution(key, resolution);
  return resolution;
}

// Makes the entry that is actually started and leaves the saved one alone. A bound application is
// resolved with the full signature check on each launch, never from the display cache, because it
// may have changed since the last list.
Result<ProxyProgram> resolve_launch_program(const ProxyProgram& program) {
  ProxyProgram prepared = program;
  std::optional<AppBinding> found_binding;
  if (program.binding) {
    if (!is_macos_binding(*program.binding)) {
      return fail(invalid(kForeignEntryText));
    }
    auto found =
        app_binding::desktop::resolve(std::get<app_binding::DesktopBinding>(program.binding->form));
    if (!found) {
      return fail(invalid(found.error()));
    }
    if (found->availability != app_binding::AppAvailability::Ready) {
      return fail(invalid(found->detail));
    }
    if (program.working_directory) {
      return fail(invalid(kMacosLaunchDirectoryText));
    }
    prepared.executable = found->executable;
    found_binding = AppBinding{found->binding};
    prepared.binding = found_binding;
    // Arguments from the resolved application come before the user's own. The joined list is
    // checked again, since together they may exceed the limits or contain a managed switch.
    prepared.arguments = found->launch_arguments;
    prepared.arguments.insert(prepared.arguments.end(), program.arguments.begin(),
                              program.arguments.end());
    prepared.working_directory.reset();
    if (auto checked = validate_fields(prepared); !checked.ok()) {
      return fail(std::move(checked).error());
    }
  }
  // The binding is left out on purpose: normalize_input would clear the path of a bound entry.
  // Without it, the executable just found passes the same disk checks as a plain file.
  ProgramInput input;
  input.id = prepared.id;
  input.name = prepared.name;
  input.executable = prepared.executable;
  input.arguments = prepared.arguments;
  input.working_directory = prepared.working_directory;
  input.mode = prepared.mode;
  auto normalized = normalize_input(input);
  if (!normalized.ok()) {
    return fail(std::move(normalized).error());
  }
  ProxyProgram launched = std::move(normalized).value();
  // Restored after the check, because launch_resolved chooses the way to start by whether a
  // binding is present. For a plain file it stays empty.
  launched.binding = found_binding;
  return launched;
}

// Bound applications are opened through the workspace, plain files are spawned as children. Both
// get the same proxy arguments and environment.
base::Result<RunningProgram, std::string> launch_resolved(const ProxyProgram& program,
                                                          std::uint16_t port) {
  if (program.binding) {
    const auto& desktop = std::get<app_binding::DesktopBinding>(program.binding->form);
    auto outcome = app_binding::macos::launch_tracked(desktop, proxy_arguments(program, port),
                                                      proxy_environment(port));
    if (!outcome) {
      return base::fail(outcome.error());
    }
    if (auto* started = std::get_if<app_binding::macos::Started>(&*outcome)) {
      return RunningProgram::launched(std::move(started->application));
    }
    // No answer in time is not a failure: the application may still appear, so its status is
    // tracked as pending instead of being reported as an error.
    return RunningProgram::pending(std::get<app_binding::macos::Unconfirmed>(*outcome).status);
  }
  base::process::Command command;
  command.program = program.executable;
  command.args = proxy_arguments(program, port);
  command.env = proxy_environment(port);
  // Without a folder of its own the program starts in the folder of its executable:
  // "/opt/tool/run" starts in "/opt/tool".
  if (program.working_directory) {
    command.working_directory = fs::path(*program.working_directory);
  } else if (fs::path(program.executable).has_parent_path()) {
    command.working_directory = fs::path(program.executable).parent_path();
  }
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    return base::fail(
        fmt::format("应用尚未启动，请刷新安装信息后重试。详情：{}", child.error().message()));
  }
  return RunningProgram::child(std::move(*child));
}

// The order matters: find and resolve the entry, refuse one already running, take the permit,
// check the core and its port, reserve a place in the table, and only then start. Each refusal
// before the reservation leaves nothing to undo.
Result<ProgramState> launch_proxy_program(const storage::AppStorage& store,
                                          const Services& services,
                                          user_rules::ConfigurationMutationGuard& guard,
                                          const base::Uuid& program_id,
                                          std::uint64_t expected_revision) {
  auto document = programs(store);
  if (!document.ok()) {
    return fail(std::move(document).error());
  }
  if (auto checked = check_revision(document.value(), expected_revision); !checked.ok()) {
    return fail(std::move(checked).error());
  }
  const auto& saved = document.value().programs;
  const auto entry = std::find_if(saved.begin(), saved.end(),
                                  [&](const ProxyProgram& one) { return one.id == program_id; });
  if (entry == saved.end()) {
    return fail(invalid(kProgramMissingText));
  }
  auto prepared = resolve_launch_program(*entry);
  if (!prepared.ok()) {
    return fail(std::move(prepared).error());
  }
  const ProxyProgram& program = prepared.value();
  // Arguments and environment reach a process only at its start, so an instance that is already
  // running could not take over the proxy settings. A bound application is also looked up by its
  // identity, which finds a copy lying elsewhere.
  std::optional<std::uint32_t> running = running_program(program.executable);
  if (program.binding) {
    const auto& desktop = std::get<app_binding::DesktopBinding>(program.binding->form);
    if (const auto instance = app_binding::macos::running(desktop)) {
      running = static_cast<std::uint32_t>(*instance);
    }
  }
  if (running) {
    return fail(AppError::conflict(fmt::format(
        "此应用仍在运行（PID {}）。请先自行退出，再从这里启动以应用代理设置。", *running)));
  }
  // Taken before the core state and the port are read. For a plain file it is held until the spawn
  // returns, so the port checked is the port passed on.
  auto permit = user_rules::acquire_configuration(guard);
  if (!permit.ok()) {
    return fail(std::move(permit).error());
  }
  std::optional<user_rules::SharedPermit> held = std::move(permit).value();
  if (!services.core_running || !services.core_running()) {
    return fail(AppError::conflict(std::string(kCoreStoppedText)));
  }
  auto settings = store.settings();
  if (!settings.ok()) {
    return fail(std::move(settings).error());
  }
  const std::uint16_t port = settings.value().mixed_port;
  // Tested before anything is started, and outside the table lock because the probe may wait for
  // its whole time-out.
  if (!port_accepts(port)) {
    return fail(AppError::runtime(std::string(kProxyNotReadyText)));
  }
  {
    // Resolving and probing took time, so the document is read again: an entry edited or deleted
    // meanwhile must not be started from the old copy.
    const std::lock_guard lock(services.manager.table_mutex());
    auto again = programs(store);
    if (!again.ok()) {
      return fail(std::move(again).error());
    }
    if (auto checked = check_revision(again.value(), expected_revision); !checked.ok()) {
      return fail(std::move(checked).error());
    }
    auto& table = services.manager.table();
    if (const auto tracked = table.find(program_id);
        tracked != table.end() && tracked->second.alive()) {
      return fail(AppError::conflict(std::string(kAlreadyStartingText)));
    }
    // Reserves the entry before the lock is released, so a second launch of the same program is
    // refused while this one is under way.
    table.insert_or_assign(program_id, RunningProgram());
  }
  if (program.binding) {
    held.reset();  // never held across the wait for the system's answer
  }
  // Runs without the table lock. A bound application may take up to 15 seconds to answer, and
  // listing must go on working meanwhile.
  auto launched = launch_resolved(program, port);
  held.reset();
  {
    const std::lock_guard lock(services.manager.table_mutex());
    auto& table = services.manager.table();
    if (!launched) {
      // The reservation must go after a failure. It counts as alive for as long as it stays, so it
      // would block later launches of this program.
      table.erase(program_id);
      return fail(AppError::runtime(launched.error()));
    }
    // If the entry was deleted during the launch, its place in the table is gone and is not made
    // again; the program runs on without being tracked.
    if (const auto tracked = table.find(program_id); tracked != table.end()) {
      tracked->second = std::move(*launched);
    }
  }
  return snapshot(store, services, false);
}

}  // namespace quorvine::program_proxy
