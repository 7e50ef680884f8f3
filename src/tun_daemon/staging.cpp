#include "tun_daemon/staging.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "kernel/runtime_process.hpp"
#include "platform/platform_root.hpp"
#include "platform/process_info.hpp"
#include "platform/root_store.hpp"
#include "tun_daemon/session.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::tun_service::daemon {

namespace {

namespace signing = platform::code_signature;
using base::process::Fd;

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kSharedFolderMode = 0755;
constexpr mode_t kDataFileMode = 0600;
constexpr mode_t kKernelWriteMode = 0700;
constexpr mode_t kKernelFinalMode = 0500;
constexpr std::size_t kCopyBufferBytes = 65536;
// A signature file is a few hundred bytes.
constexpr std::uint64_t kSignatureLimit = 1024 * 1024;
// What of the version query's output is read.
constexpr std::size_t kVersionOutputBytes = 65536;

constexpr std::string_view kKernelTemp = ".mihomo.next";
constexpr std::string_view kConfigTemp = ".active.yaml.next";
// On this build a signature lives beside the executable it signs and travels with it.
const std::string kSignatureSuffix(signing::kExecutableSignatureSuffix);

constexpr std::string_view kUnsafeFolderText = "拒绝不安全的特权运行目录：";
constexpr std::string_view kUnsafeAssetText = "拒绝覆盖不安全的运行资产：";
constexpr std::string_view kUnsafeKernelText = "拒绝覆盖不安全的特权 Mihomo 文件";
constexpr std::string_view kUnsafeConfigText = "拒绝覆盖不安全的特权配置文件";
constexpr std::string_view kStagedText = "TUN 配置已在特权运行目录完成预检";
constexpr std::string_view kBusyText = "TUN 正在运行，请先停止后再预检或启动新会话；当前连接未更改";

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

base::Unexpected<std::string> errno_failure() {
  return base::fail(system_text(errno));
}

// The text of a signature check that failed with `status`.
std::string signature_text(signing::Status status) {
  if (status == signing::kStaticCodeNotFound) {
    return fmt::format("读取代码签名失败：OSStatus {}", status);
  }
  return fmt::format("代码签名无效：OSStatus {}", status);
}

Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0) {
      return errno_failure();
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return base::Unit{};
}

// Writes one staged file's content into the descriptor of its temporary file.
using Content = std::function<Status(int out)>;

Content bytes_of(std::string_view bytes) {
  return [bytes](int out) { return write_all(out, bytes.data(), bytes.size()); };
}

// At most `limit` bytes of `source`, read from where it stands; a source that holds more is
// refused.
Content stream_of(int source, std::uint64_t limit) {
  return [source, limit](int out) -> Status {
    std::vector<char> buffer(kCopyBufferBytes);
    std::uint64_t copied = 0;
    while (true) {
      const ssize_t got = ::read(source, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        return errno_failure();
      }
      if (got == 0) {
        return base::Unit{};
      }
      copied += static_cast<std::uint64_t>(got);
      if (copied > limit) {
        return base::fail(system_text(EFBIG));
      }
      if (auto wrote = write_all(out, buffer.data(), static_cast<std::size_t>(got)); !wrote) {
        return wrote;
      }
    }
  };
}

Content checked_copy_of(const CheckedKernel& kernel) {
  return [&kernel](int out) { return copy_checked_kernel(kernel, out); };
}

// A temporary file of the per-user folder, removed when it goes unless it was moved into place:
// a staging that fails at any step leaves none behind.
class Temporary {
 public:
  Temporary(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~Temporary() {
    if (!name_.empty()) {
      ::unlinkat(folder_, name_.c_str(), 0);
    }
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  const std::string& name() const { return name_; }
  void moved() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

// Steps of replacing one file of the per-user folder (`folder`, an open directory): the content
// written to a temporary file created exclusively and synced ...
Status write_temporary(int folder, const Temporary& temporary, mode_t mode,
                       const Content& content) {
  ::unlinkat(folder, temporary.name().c_str(), 0);
  Fd out(::openat(folder, temporary.name().c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) {
    return errno_failure();
  }
  if (::fchmod(out.get(), mode) != 0) {
    return errno_failure();
  }
  if (auto wrote = content(out.get()); !wrote) {
    return wrote;
  }
  if (::fsync(out.get()) != 0) {
    return errno_failure();
  }
  if (::close(out.release()) != 0) {
    return errno_failure();
  }
  return base::Unit{};
}

// ... then renamed over a destination that is a regular file of root, or nothing.
Status move_into_place(int folder, Temporary& temporary, const std::string& destination,
                       std::string_view refusal) {
  struct stat info {};
  if (::fstatat(folder, destination.c_str(), &info, 0) == 0) {
    if (::fstatat(folder, destination.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno_failure();
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != 0) {
      return base::fail(std::string(refusal));
    }
    if (::unlinkat(folder, destination.c_str(), 0) != 0) {
      return errno_failure();
    }
  }
  if (::renameat(folder, temporary.name().c_str(), folder, destination.c_str()) != 0) {
    return errno_failure();
  }
  temporary.moved();
  return base::Unit{};
}

Status replace_file(int folder, const std::string& destination, const std::string& temporary_name,
                    mode_t mode, const Content& content, std::string_view refusal) {
  Temporary temporary(folder, temporary_name);
  if (auto written = write_temporary(folder, temporary, mode, content); !written) {
    return written;
  }
  return move_into_place(folder, temporary, destination, refusal);
}

// The caller's runtime folder below the system root, walked one folder at a time from "/" without
// following a link and made where missing. Every folder on the way is root's and written by no
// one else: in a build an ordinary user made, the platform root's folders are the user's, who
// could otherwise rename or link another tree in after a check, and root would write, and its
// kernel read, what the user put there; so root keeps the runtime folder in its own store then.
base::Result<Fd, std::string> open_runtime_folder(const std::filesystem::path& platform_root,
                                                  Uid caller) {
  const std::filesystem::path runtime(kRootRuntimeFolder);
  auto above = platform::root_store::open_folder(
      platform_root, runtime.parent_path().string(), kSharedFolderMode, false);
  if (!above) {
    if (above.error().refused) {
      return base::fail(std::string(kUnsafeFolderText) + above.error().path.string());
    }
    return base::fail(above.error().error.message());
  }
  Fd current = std::move(*above);
  std::filesystem::path walked = platform::root_store::system_path(platform_root, kRootRuntimeFolder)
                                     .parent_path();
  // "tun-runtime" and the caller's own folder are root's alone, and nobody else looks into them.
  for (const std::string& name : {runtime.filename().string(), std::to_string(caller)}) {
    walked /= name;
    if (::mkdirat(current.get(), name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      return errno_failure();
    }
    Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return base::fail(std::string(kUnsafeFolderText) + walked.string());
      }
      return errno_failure();
    }
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) {
      return errno_failure();
    }
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return base::fail(std::string(kUnsafeFolderText) + walked.string());
    }
    if ((info.st_mode & 07777) != kPrivateFolderMode &&
        ::fchmod(next.get(), kPrivateFolderMode) != 0) {
      return errno_failure();
    }
    current = std::move(next);
  }
  return current;
}

// A path to the folder of `fd` that names that folder itself, whatever is renamed or linked
// above it meanwhile. It holds for a child that keeps `fd` at the same number.
std::filesystem::path descriptor_path(int fd) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

// A geodata file of the caller's runtime folder, opened relative to folders walked without
// following links, when it is a regular file of the caller with one link and within the limit.
// None when it does not qualify.
base::Result<std::optional<Fd>, std::string> open_geodata(const std::filesystem::path& home,
                                                          std::string_view name, Uid caller) {
  Fd folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return std::optional<Fd>();
  }
  for (std::string_view step : kUserRuntimeFolders) {
    Fd next(::openat(folder.get(), std::string(step).c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      return std::optional<Fd>();
    }
    folder = std::move(next);
  }
  // Looked at before it is opened: a FIFO or a device of the user's never holds or reaches root.
  struct stat info {};
  auto source = base::open_regular_at(folder.get(), std::string(name), info);
  if (!source) {
    return std::optional<Fd>();
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != caller || info.st_nlink != 1 ||
      static_cast<std::uint64_t>(info.st_size) > kGeodataLimit) {
    return std::optional<Fd>();
  }
  return std::optional<Fd>(std::move(*source));
}

// "GeoSite.dat" is written as "GeoSite.next".
std::string geodata_temporary(std::string_view name) {
  return std::filesystem::path(name).replace_extension("next").string();
}

Status stage_geodata(int folder, const std::filesystem::path& folder_path, Uid caller,
                     const Place& place) {
  const std::optional<std::filesystem::path> home = place.home_of(caller);
  if (!home || home->empty()) {
    return base::Unit{};
  }
  for (std::string_view name : kGeodataFiles) {
    auto source = open_geodata(*home, name, caller);
    if (!source) {
      return base::fail(std::move(source).error());
    }
    if (!*source) {
      continue;
    }
    const std::string destination(name);
    auto replaced =
        replace_file(folder, destination, geodata_temporary(name), kDataFileMode,
                     stream_of((*source)->get(), kGeodataLimit),
                     std::string(kUnsafeAssetText) + (folder_path / destination).string());
    if (!replaced) {
      return replaced;
    }
  }
  return base::Unit{};
}

// The signature file beside the checked kernel, read through the folder that holds it.
Content signature_of(const CheckedKernel& kernel, Fd& folder) {
  return [&kernel, &folder](int out) -> Status {
    folder = Fd(::open(kernel.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
      return errno_failure();
    }
    Fd signature = signing::open_regular_below(
        folder.get(), kernel.path.filename().string() + kSignatureSuffix);
    if (!signature.valid()) {
      return errno_failure();
    }
    return stream_of(signature.get(), kSignatureLimit)(out);
  };
}

// The bundle's kernel, checked through the descriptor it is then copied from, and its signature,
// each written to a temporary file that is checked again before either is moved into place. The
// staged kernel comes back checked and open, for the test and the version query to run.
base::Result<CheckedKernel, std::string> stage_core(int folder,
                                                    const std::filesystem::path& folder_path,
                                                    const Place& place,
                                                    const signing::Requirement& requirement) {
  if (!place.bundle_kernel) {
    return base::fail(place.bundle_kernel.error());
  }
  auto source = open_kernel(*place.bundle_kernel, requirement);
  if (!source) {
    return base::fail(std::move(source).error());
  }
  const std::string destination(kKernelFile);
  Temporary signature(folder, std::string(kKernelTemp) + kSignatureSuffix);
  Temporary kernel(folder, std::string(kKernelTemp));
  Fd source_folder;
  if (auto written =
          write_temporary(folder, signature, kDataFileMode, signature_of(*source, source_folder));
      !written) {
    return base::fail(std::move(written).error());
  }
  if (auto written = write_temporary(folder, kernel, kKernelWriteMode, checked_copy_of(*source));
      !written) {
    return base::fail(std::move(written).error());
  }
  if (::fchmodat(folder, kernel.name().c_str(), kKernelFinalMode, 0) != 0) {
    return errno_failure();
  }
  // The copy is checked where it was written, before anything is moved into place; the
  // descriptor of that check is what runs from here on.
  auto staged = signing::open_valid_executable_at(folder, kernel.name(), requirement);
  if (!staged) {
    return base::fail(signature_text(staged.error()));
  }
  if (auto moved =
          move_into_place(folder, signature, destination + kSignatureSuffix, kUnsafeKernelText);
      !moved) {
    return base::fail(std::move(moved).error());
  }
  if (auto moved = move_into_place(folder, kernel, destination, kUnsafeKernelText); !moved) {
    return base::fail(std::move(moved).error());
  }
  return CheckedKernel{folder_path / destination, std::move(*staged)};
}

// A kernel command that runs the checked kernel's own file.
base::process::Command kernel_command(const CheckedKernel& kernel, std::vector<std::string> args) {
  base::process::Command command;
  command.program = kernel.path;
  command.program_fd = kernel.fd.get();
  command.args = std::move(args);
  return command;
}

}  // namespace

Status copy_checked_kernel(const CheckedKernel& kernel, int out) {
  const int source = kernel.fd.get();
  struct stat info {};
  if (::fstat(source, &info) != 0) {
    return errno_failure();
  }
  const bool leased = ::fcntl(source, F_GETLEASE) == F_RDLCK;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::vector<char> buffer(kCopyBufferBytes);
  std::uint64_t copied = 0;
  while (copied < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - copied));
    const ssize_t got = ::pread(source, buffer.data(), want, static_cast<off_t>(copied));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return errno_failure();
    }
    if (got == 0) {
      return base::fail(std::string(kBundleKernelChangedText));
    }
    if (auto wrote = write_all(out, buffer.data(), static_cast<std::size_t>(got)); !wrote) {
      return wrote;
    }
    copied += static_cast<std::uint64_t>(got);
  }
  char beyond = 0;
  if (::pread(source, &beyond, 1, static_cast<off_t>(size)) != 0 ||
      (leased && ::fcntl(source, F_GETLEASE) != F_RDLCK)) {
    return base::fail(std::string(kBundleKernelChangedText));
  }
  return base::Unit{};
}

std::optional<std::filesystem::path> user_home(Uid uid) {
  passwd record{};
  passwd* found = nullptr;
  std::vector<char> buffer(kUserRecordBuffer);
  if (::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(base::utf8::decode_lossy(found->pw_dir));
}

Place helper_place() {
  return Place{platform::build_platform_root(),
               codesign::sibling_executable(codesign::kKernelExecutable), user_home};
}

Result<signing::Requirement> kernel_requirement() {
  auto self = signing::running_executable();
  if (!self) {
    return base::fail(self.error().message());
  }
  auto own =
      signing::copy_signing_information(signing::StaticCode{*self, false}, signing::kDefaultFlags);
  if (!own) {
    return base::fail(signature_text(own.error()));
  }
  signing::Requirement requirement;
  requirement.identifier = std::string(codesign::kKernelExecutable);
  requirement.team = own->identity.team;
  requirement.anchored = true;
  requirement.developer_id = own->identity.developer_id;
  return requirement;
}

Result<CheckedKernel> open_kernel(const std::filesystem::path& path,
                                  const signing::Requirement& requirement) {
  auto opened = signing::open_valid_executable(path, requirement);
  if (!opened) {
    return base::fail(signature_text(opened.error()));
  }
  return CheckedKernel{path, std::move(*opened)};
}

// The kernel's test of the staged configuration, in the folder of `folder`, which it keeps.
Status native_validate(const CheckedKernel& kernel, int folder) {
  const std::filesystem::path home = descriptor_path(folder);
  base::process::Command command =
      kernel_command(kernel, {"-t", "-d", home.string(), "-f", (home / kConfigFile).string()});
  command.inherit_fd = folder;
  auto checked =
      runtime::run_validation_command_cancellable(std::move(command), home, kKernelTestLimit, {});
  if (!checked) {
    return base::fail(checked.error().display());
  }
  return base::Unit{};
}

Result<std::string> core_version(const CheckedKernel& kernel) {
  base::process::Command command = kernel_command(kernel, {"-v"});
  auto files = base::process::capture_to_files(command);
  if (!files) {
    return base::fail(files.error().message());
  }
  auto child = runtime::spawn_core_command(std::move(command), lifecycle::Purpose::Version);
  if (!child) {
    return base::fail(child.error().text());
  }
  auto ended = child->wait_for(base::scaled(kCommandLimit));
  if (!ended || !*ended) {
    (void)child->kill_and_reap();
    return base::fail(runtime::version_timeout_text(kCommandLimit));
  }
  const auto read_back = [](const Fd& fd) {
    std::string text(kVersionOutputBytes, '\0');
    const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
  };
  std::string output = read_back(files->out);
  if (output.empty()) {
    output = read_back(files->err);
  }
  const std::string text = base::utf8::decode_lossy(output);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) {
      return std::string(line);
    }
    start = end + 1;
  }
  return base::fail(std::string(runtime::kNoVersionText));
}

Status prepare_locked(HelperRuntime& state, Uid caller, std::string_view config,
                      const Place& place) {
  state.refresh_child();
  if (state.runs()) {
    return base::fail(std::string(state.owner_uid == caller ? kBusyText : kOtherUserText));
  }
  auto requirement = kernel_requirement();
  if (!requirement) {
    return base::fail(std::move(requirement).error());
  }
  // Named for texts and the status; everything is done through the descriptor.
  const std::filesystem::path folder_path =
      platform::root_store::system_path(place.platform_root, kRootRuntimeFolder) /
      std::to_string(caller);
  auto folder = open_runtime_folder(place.platform_root, caller);
  if (!folder) {
    return base::fail(std::move(folder).error());
  }
  if (auto staged = stage_geodata(folder->get(), folder_path, caller, place); !staged) {
    return staged;
  }
  auto kernel = stage_core(folder->get(), folder_path, place, *requirement);
  if (!kernel) {
    return base::fail(std::move(kernel).error());
  }
  // What the kernel reads names the controller the helper made for it, whatever the caller's
  // configuration named; a port the helper could not pin, nor look for once the kernel runs, is
  // refused.
  const auto port = controller_port(config);
  if (!port) {
    return base::fail(std::string(kControllerPortText));
  }
  RootController controller{port, base::random_hex(kControllerSecretBytes)};
  auto pinned = with_controller(config, *port, controller.secret);
  if (!pinned) {
    return base::fail(std::move(pinned).error());
  }
  auto written = replace_file(folder->get(), std::string(kConfigFile), std::string(kConfigTemp),
                              kDataFileMode, bytes_of(*pinned), kUnsafeConfigText);
  if (!written) {
    return written;
  }
  if (auto tested = native_validate(*kernel, folder->get()); !tested) {
    return tested;
  }
  auto version = core_version(*kernel);
  state.staged_for = caller;
  state.config_path = folder_path / kConfigFile;
  state.staged_folder = std::make_shared<const Fd>(std::move(*folder));
  state.staged_controller = std::move(controller);
  state.version = version ? std::optional<std::string>(*version) : std::nullopt;
  push_log(*state.logs, caller, "info", kSourceHelper, kStagedText);
  return base::Unit{};
}

namespace {

// After the settle wait, and at each look for the controller: the session is still this one, its
// kernel runs, and it reported no TUN failure (one it did stops it).
Status still_running(HelperRuntime& state, Uid caller, const std::string& lease) {
  if (state.child && !lease_matches(state, caller, lease)) {
    return base::fail(std::string("TUN 会话已变化，已忽略旧会话的启动结果"));
  }
  state.refresh_child(false);
  if (!state.child) {
    if (state.last_error && state.last_error->owner == caller) {
      return base::fail(state.last_error->text);
    }
    return base::fail(std::string("特权 Mihomo 启动后立即退出"));
  }
  if (auto found = state.recent_tun_error()) {
    state.set_last_error(caller, *found);
    state.stop_child("TUN 初始化失败");
    return base::fail(std::move(*found));
  }
  return base::Unit{};
}

// The session's secret goes to the application only once the kernel itself listens on its
// controller's port: until then whoever took the port first would be asked with that secret, and
// could drive the root kernel with it once the kernel listens. Called with the kernel running;
// waits without the runtime lock, so that status, stop and the watchdog go on; a kernel that ends,
// logs a TUN failure or finds its port taken fails the start at once.
Status await_own_controller(HelperRuntime& state, std::unique_lock<Runtime>& lock, Uid caller,
                            const std::string& lease) {
  if (!state.controller || !state.controller->port) {
    // No port to look at: the secret would go out unchecked.
    const std::string text(kControllerPortText);
    state.set_last_error(caller, text);
    state.stop_child(text);
    return base::fail(text);
  }
  const std::uint16_t port = *state.controller->port;
  const auto deadline = std::chrono::steady_clock::now() + kControllerListenWait;
  for (;;) {
    const auto listener =
        platform::process_info::loopback_listener(state.child->pid(), port);
    if (listener == platform::process_info::Listener::Process) {
      return base::Unit{};
    }
    const bool taken = listener == platform::process_info::Listener::Other;
    if (taken || std::chrono::steady_clock::now() >= deadline) {
      const std::string text(taken ? kControllerTakenText : kControllerNotListeningText);
      state.set_last_error(caller, text);
      state.stop_child(text);
      return base::fail(text);
    }
    lock.unlock();
    std::this_thread::sleep_for(kControllerListenPoll);
    lock.lock();
    if (auto running = still_running(state, caller, lease); !running) {
      return running;
    }
  }
}

}  // namespace

Status runtime_start(Runtime& runtime, std::unique_lock<Runtime>& lock, Uid caller,
                     std::string lease) {
  HelperRuntime& state = runtime.state;
  state.logs->clear();
  if (!state.config_path || state.staged_for != caller || !state.staged_controller) {
    return base::fail(std::string("TUN 配置尚未准备"));
  }
  if (!state.staged_folder || !state.staged_folder->valid()) {
    return base::fail(std::string("TUN 运行目录无效"));
  }
  // What runs is the file checked here, through the descriptor it runs from, in the folder the
  // staging checked, through the descriptor it was staged through.
  auto requirement = kernel_requirement();
  if (!requirement) {
    return base::fail(std::move(requirement).error());
  }
  const int folder = state.staged_folder->get();
  auto opened = signing::open_valid_executable_at(folder, std::string(kKernelFile), *requirement);
  if (!opened) {
    return base::fail(signature_text(opened.error()));
  }
  const CheckedKernel kernel{state.config_path->parent_path() / kKernelFile, std::move(*opened)};
  RootController controller = *state.staged_controller;
  const std::filesystem::path home = descriptor_path(folder);
  base::process::Command command =
      kernel_command(kernel, {"-d", home.string(), "-f", (home / kConfigFile).string()});
  command.inherit_fd = folder;
  command.env = {{std::string(kSecretVariable), controller.secret}};
  command.out = base::process::Output::pipe();
  command.err = base::process::Output::pipe();
  auto child = runtime::spawn_core_command(std::move(command), lifecycle::Purpose::Runtime);
  if (!child) {
    return base::fail(fmt::format("启动特权 Mihomo 失败：{}", child.error().text()));
  }
  spawn_log_reader(state.logs, caller, child->take_stdout(), std::string(kSourceStdout));
  spawn_log_reader(state.logs, caller, child->take_stderr(), std::string(kSourceStderr));
  const pid_t pid = child->pid();
  state.child = std::move(*child);
  state.controller = std::move(controller);
  begin_session(state, caller, lease);
  state.start_began = state.clock->now();
  state.log("info", fmt::format("特权 Mihomo 已启动，PID {}", pid));

  lock.unlock();
  std::this_thread::sleep_for(base::scaled(kSettleWait));
  lock.lock();

  if (auto running = still_running(state, caller, lease); !running) {
    return running;
  }
  return await_own_controller(state, lock, caller, lease);
}

}  // namespace quorvine::tun_service::daemon
