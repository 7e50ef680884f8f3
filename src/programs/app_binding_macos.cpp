/*
 * Turns an .app bundle on disk into a binding of bundle id, location and optional signing
 * requirement, finds the bundle again later, and starts it with given arguments and environment.
 * bundle() reads and checks a package and signature() supplies its requirement text;
 * resolve_impl() and verify_candidate() repeat that work against a stored binding.
 * launch_tracked() resolves first, refuses if an instance runs, records an attempt in a
 * process-wide table, then waits on a channel that the completion handler fills. Launching must
 * happen off the main thread and choose() on it, judged by a per-thread flag that
 * mark_main_thread() sets.
 */
#include "programs/app_binding_macos.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "platform/code_signature.hpp"
#include "platform/open_panel.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::app_binding {

namespace fs = std::filesystem;

InstalledApplication to_installed(const DesktopApplication& application) {
  InstalledApplication out;
  out.binding.form = application.binding;
  out.name = application.name;
  out.version = application.version;
  out.package_root = application.package_root;
  out.executable = application.executable;
  out.availability = application.availability;
  out.detail = application.detail;
  return out;
}

namespace macos {
namespace {

namespace cs = platform::code_signature;

// signature() sets this bit from the identity's adhoc field and tests it again after the validity
// check.
constexpr std::uint32_t kAdhocFlag = 0x2;

constexpr std::string_view kNotBundleText = "请选择完整的 .app 应用，而不是 Contents 内的文件";
constexpr std::string_view kNotFolderText = "所选项目不是应用包";
constexpr std::string_view kInfoTooLargeText = "应用信息文件超过读取上限";
constexpr std::string_view kInfoNotDictionaryText = "应用信息必须是属性字典";
constexpr std::string_view kNoBundleIdText = "应用没有 Bundle ID，请选择另一应用";
constexpr std::string_view kBadBundleIdText = "应用 Bundle ID 格式异常";
constexpr std::string_view kNotApplicationText = "所选 bundle 不是可启动的桌面应用";
constexpr std::string_view kNoExecutableText = "应用缺少启动入口";
constexpr std::string_view kExecutableEscapesText = "应用启动入口包含越界路径";
constexpr std::string_view kExecutableOutsideText = "应用启动文件不在所选应用包内";
constexpr std::string_view kNotExecutableText = "应用启动文件没有执行权限";
constexpr std::string_view kLocationDetail =
    "按所选安装位置关联；应用移动或签名身份变化后请重新关联";
constexpr std::string_view kIdentityDetail = "按应用身份关联；正常更新后继续使用当前安装版本";
constexpr std::string_view kNotUnicodeText = "应用路径不是有效的 Unicode 路径";
constexpr std::string_view kSignatureChangedText = "应用签名已变化，请重新关联";
constexpr std::string_view kFlagsText = "应用签名标记读取失败，请稍后刷新";
constexpr std::string_view kAdhocChangedText = "应用签名身份已变化，请重新关联";
constexpr std::string_view kEmptyIdentityText = "应用签名身份为空，请重新选择应用";
constexpr std::string_view kExitedText = "应用在启动过程中退出，请检查系统提示后重试";
constexpr std::string_view kNoLocationText = "启动结果没有应用位置";
constexpr std::string_view kNoLaunchDateText = "启动结果没有实例时间，状态待确认";
constexpr std::string_view kNoIdentityText = "启动结果没有应用身份";
constexpr std::string_view kVolumeText = "应用所在磁盘未连接，请连接磁盘后刷新；原设置已保留";
constexpr std::string_view kNoRequirementText =
    "原安装位置未找到应用，请重新关联；原参数和代理设置已保留";
constexpr std::string_view kMovedDetail =
    "应用位置已变化，已找到同一签名身份的唯一副本；原设置已保留";
constexpr std::string_view kNotFoundText = "未找到原关联的应用，请确认已安装或重新关联";
constexpr std::string_view kSeveralText = "发现多个相同身份的应用，请重新关联并选择安装位置";
constexpr std::string_view kIdentityChangedText = "应用身份或签名方式已变化，请重新关联";
constexpr std::string_view kRequirementChangedText =
    "应用签名信息已变化，请刷新或重新关联；启动前仍会完整核对身份";
constexpr std::string_view kMainThreadText = "应用启动等待需要在后台执行";
constexpr std::string_view kStillRunningText =
    "应用仍在后台运行，请先使用 ⌘Q 退出，再从这里启动以应用代理设置";
constexpr std::string_view kAlreadyPendingText = "此应用已有启动请求，请等待系统回执，不要重复启动";
constexpr std::string_view kTooManyPendingText = "待确认的启动任务较多，请先核对已打开的应用";
constexpr std::string_view kEarlierInstanceText =
    "应用已有实例，本次代理设置未应用；请先使用 ⌘Q 退出后重试";
constexpr std::string_view kOtherCopyText = "系统返回了另一份应用，启动状态待确认；请检查已有实例";
constexpr std::string_view kNoAnswerText = "系统没有返回应用启动结果，请检查应用是否已打开";
constexpr std::string_view kPanelThreadText = "应用选择窗口需要在主线程打开";
constexpr std::string_view kPanelTitle = "选择要代理启动的应用";
constexpr std::string_view kNoPanelPathText = "没有取得所选应用路径";
constexpr std::string_view kNotAppText = "请选择 .app 应用包";
constexpr std::string_view kNoPanelText = "当前环境无法显示应用选择窗口，请输入应用路径";

std::string text_of(const fs::path& path) {
  return base::utf8::decode_lossy(path.string());
}

// Case is ignored, so "Foo.APP" passes. "Foo.app/" does not, because a path that ends in a
// separator has no extension.
bool app_extension(const fs::path& path) {
  return base::utf8::ascii_lower(path.extension().string()) == ".app";
}

// Null for a binding of another form. The pointer refers into the binding, so it must not outlive
// it.
const MacosBinding* macos_form(const DesktopBinding& binding) {
  return std::get_if<MacosBinding>(&binding.form);
}

// Whether `inner` lies inside `outer`, compared by whole components.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (a == inner.end() || *a != *b) {
      return false;
    }
  }
  // Equal paths count as inside too. No ".." or link is resolved here, which is why bundle()
  // passes canonical paths.
  return true;
}

// The root locale keeps the sort order the same whatever the user's language; Turkish rules, for
// instance, lower "I" to a different letter.
std::string lower_unicode(const std::string& text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

struct SystemSlot {
  std::mutex mutex;
  // Empty means the real system is in use. The mutex guards this field.
  std::optional<System> replaced;
};

bool& main_thread_flag() {
  // Each thread has its own copy, so no lock is needed, and it stays false until
  // mark_main_thread() runs on that same thread.
  thread_local bool main = false;
  return main;
}

SystemSlot& system_slot() {
  static SystemSlot slot;
  return slot;
}

System real_system() {
  System out;
  // The platform root is read at each call, not once when the System is built.
  out.urls_for_bundle_identifier = [](std::string_view id) {
    return platform::workspace::urls_for_bundle_identifier(platform::application_platform_root(),
                                                           id);
  };
  out.running_with_bundle_identifier = [](std::string_view id) {
    return platform::workspace::running_applications_with_bundle_identifier(id);
  };
  out.open_application = platform::workspace::open_application;
  out.now = platform::workspace::now_seconds;
  out.on_main_thread = on_main_thread;
  return out;
}

// ---- the attempt table ----

struct Attempt {
  SharedLaunchStatus status;
  // Drawn from one counter for all applications, so a smaller number means an older attempt even
  // across bundle ids.
  std::uint64_t number = 0;
};

// Keyed by bundle id, with the oldest attempt first in each list. begin_attempt() holds this mutex
// while pending() takes a status mutex; code that holds a status mutex must therefore not ask for
// this one, or the two could deadlock.
struct AttemptTable {
  std::mutex mutex;
  std::map<std::string, std::vector<Attempt>> attempts;
  std::atomic<std::uint64_t> next{1};
};

AttemptTable& attempt_table() {
  static AttemptTable table;
  return table;
}

// Takes the status's own mutex, so the caller must not already hold it.
bool pending(const SharedLaunchStatus& status) {
  const std::lock_guard lock(status->mutex);
  return std::holds_alternative<LaunchPending>(status->state);
}

// One result between the completion handler and the waiting launch.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  // The string alternative is a failure text. No value while sender_gone is set means the handler
  // was dropped without answering.
  std::optional<std::variant<RunningApplication, std::string>> result;
  bool sender_gone = false;
};

// Drops its end of the channel when the handler goes, whether it sent or not.
struct SenderEnd {
  // Owning the channel keeps it alive for an answer that comes after launch_tracked() has stopped
  // waiting. Copying is off because the destructor reports the sender as gone, and a short-lived
  // copy would report that too early; holders share one object instead.
  std::shared_ptr<Channel> channel;
  explicit SenderEnd(std::shared_ptr<Channel> to) : channel(std::move(to)) {}
  SenderEnd(const SenderEnd&) = delete;
  SenderEnd& operator=(const SenderEnd&) = delete;
  ~SenderEnd() {
    {
      const std::lock_guard lock(channel->mutex);
      channel->sender_gone = true;
    }
    // Notified after the lock is released, so the woken thread does not at once block on the same
    // mutex.
    channel->ready.notify_all();
  }
  void send(std::variant<RunningApplication, std::string> value) {
    {
      const std::lock_guard lock(channel->mutex);
      if (channel->result) {
        return;  // full: a surplus result is dropped
      }
      channel->result = std::move(value);
    }
    channel->ready.notify_all();
  }
};

// The mount point of a location under /Volumes (of the platform root): "/Volumes/<name>".
std::optional<fs::path> volume_of(const fs::path& location) {
  // With root "/", "/Volumes/Disk/Foo.app" becomes "Volumes/Disk/Foo.app" and yields
  // "/Volumes/Disk". With root "/tmp/r" the same location lies outside the root, so its leading
  // "/" is dropped and the result is "/tmp/r/Volumes/Disk". "/Applications/Foo.app" yields
  // nothing.
  const fs::path root = platform::application_platform_root();
  fs::path relative = location;
  if (inside(location, root)) {
    relative = location.lexically_relative(root);
  } else if (location.is_absolute()) {
    relative = location.relative_path();
  } else {
    return std::nullopt;
  }
  auto component = relative.begin();
  // The order matters: the third test moves on to the volume name, and the last one reads it.
  // "/Volumes" alone stops at the third test and "/Volumes/" at the last.
  if (component == relative.end() || *component != "Volumes" || ++component == relative.end() ||
      component->empty()) {
    return std::nullopt;
  }
  return root / "Volumes" / *component;
}

}  // namespace

std::string signature_read_failure(std::int32_t status) {
  return fmt::format("读取应用签名信息失败（OSStatus {}）", status);
}

// A blank value counts as missing, so a name of spaces makes bundle() try its next key. The value
// that is returned keeps its surrounding spaces.
std::optional<std::string> string(const platform::property_list::TopLevel& dictionary,
                                  std::string_view key) {
  const auto found = dictionary.entries.find(std::string(key));
  if (found == dictionary.entries.end() || !found->second) {
    return std::nullopt;
  }
  if (base::utf8::trim(*found->second).empty()) {
    return std::nullopt;
  }
  return found->second;
}

// Checks the text and hands the path back unchanged.
TextResult<fs::path> file_url(const fs::path& path) {
  if (!base::utf8::is_valid(path.string())) {
    return base::fail(std::string(kNotUnicodeText));
  }
  return path;
}

// There are three outcomes: an error, a requirement text, or success with no value when the code
// is unsigned or signed ad hoc. When `expected` is given the third outcome turns into an error,
// because a binding made from a signed application must not match one without an identity.
TextResult<std::optional<std::string>> signature(const fs::path& path, bool strict,
                                                 const std::optional<std::string>& expected) {
  auto url = file_url(path);
  if (!url) {
    return base::fail(url.error());
  }
  auto code = cs::create_static_code(*url, true);
  if (!code) {
    return base::fail(signature_read_failure(code.error()));
  }
  auto info = cs::copy_signing_information(*code, cs::kDefaultFlags);
  // Being unsigned is an answer here, not a read failure, and is handled just below.
  if (!info && info.error() != cs::kUnsigned) {
    return base::fail(signature_read_failure(info.error()));
  }
  if (!info || info->identity.identifier.empty()) {
    if (expected) {
      return base::fail(std::string(kSignatureChangedText));
    }
    return std::optional<std::string>();
  }
  const std::uint32_t flags = info->identity.adhoc ? kAdhocFlag : 0;
  std::optional<cs::Requirement> requirement;
  // Compiled even when `strict` is off, so an expected text that does not compile fails in both
  // modes.
  if (expected) {
    auto compiled = cs::compile_requirement(*expected);
    if (!compiled) {
      return base::fail(signature_read_failure(compiled.error()));
    }
    requirement = *compiled;
  }
  // Without an expected requirement this checks the signature in itself; with one, the code must
  // satisfy that requirement as well. Unsigned code has already returned above, so a strict call
  // does not reject it.
  if (strict) {
    const cs::Status status =
        cs::check_validity(*code, cs::kDefaultFlags, requirement ? &*requirement : nullptr);
    if (status != cs::kStatusOk) {
      return base::fail(fmt::format(
          "应用签名校验未通过，请确认应用已完整安装；身份变化时请重新关联（OSStatus {}）", status));
    }
  }
  // Tested after the validity check, so a strict call still refuses an ad hoc bundle whose
  // signature does not hold. Ad hoc code has no signer that carries over from one build to the
  // next, so no requirement is offered for it.
  if ((flags & kAdhocFlag) != 0) {
    if (expected) {
      return base::fail(std::string(kAdhocChangedText));
    }
    return std::optional<std::string>();
  }
  auto designated = cs::copy_designated_requirement(*code);
  std::optional<std::string> text;
  if (designated) {
    text = *designated;
  }
  auto requirement_text = checked(designated ? 0 : designated.error(), std::move(text));
  if (!requirement_text) {
    return base::fail(requirement_text.error());
  }
  // Having no requirement is expressed by an empty optional, so an empty text must not pass for an
  // identity.
  if (requirement_text->empty()) {
    return base::fail(std::string(kEmptyIdentityText));
  }
  return std::optional<std::string>(std::move(*requirement_text));
}

// Nothing is kept from a package until all checks have passed. `strict` affects just the signature
// step. `path` is used as given for the stored location, while the reads go through the canonical
// `root`.
TextResult<DesktopApplication> bundle(const fs::path& path, bool strict) {
  if (!path.is_absolute() || !app_extension(path)) {
    return base::fail(std::string(kNotBundleText));
  }
  std::error_code error;
  // Needs an existing path and follows links. The extension was tested on the path as given, not
  // on the link's target.
  const fs::path root = fs::canonical(path, error);
  if (error) {
    return base::fail(fmt::format("读取应用位置失败：{}", error.message()));
  }
  if (!fs::is_directory(root, error)) {
    return base::fail(std::string(kNotFolderText));
  }
  const fs::path info_path = root / "Contents" / "Info.plist";
  // One byte more than the limit is requested: a file of exactly kInfoPlistLimit bytes passes, and
  // a longer one shows up as limit + 1 bytes without being read to its end.
  auto bytes = base::read_file_prefix(info_path, kInfoPlistLimit + 1);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory ||
        bytes.error() == std::errc::permission_denied ||
        bytes.error() == std::errc::is_a_directory) {
      return base::fail(fmt::format("读取应用信息失败：{}", bytes.error().message()));
    }
    return base::fail(bytes.error().message());
  }
  if (bytes->size() > kInfoPlistLimit) {
    return base::fail(std::string(kInfoTooLargeText));
  }
  auto parsed = platform::property_list::parse(*bytes);
  if (!parsed) {
    return base::fail(fmt::format("应用信息格式异常：{}", parsed.error()));
  }
  if (!parsed->dictionary) {
    return base::fail(std::string(kInfoNotDictionaryText));
  }
  const auto bundle_id = string(*parsed, "CFBundleIdentifier");
  if (!bundle_id) {
    return base::fail(std::string(kNoBundleIdText));
  }
  constexpr std::size_t kMaxBundleIdBytes = 255;
  bool control = false;
  // next() moves `position` forward by one character, and the loop ends at the first control
  // character.
  for (std::size_t position = 0; position < bundle_id->size() && !control;) {
    control = base::utf8::is_control(base::utf8::next(*bundle_id, position));
  }
  // The length is counted in bytes, not characters: 255 pass and 256 fail.
  if (bundle_id->size() > kMaxBundleIdBytes || control) {
    return base::fail(std::string(kBadBundleIdText));
  }
  // A missing package type is accepted; a present one must be "APPL".
  if (const auto type = string(*parsed, "CFBundlePackageType"); type && *type != "APPL") {
    return base::fail(std::string(kNotApplicationText));
  }
  const auto executable_name = string(*parsed, "CFBundleExecutable");
  if (!executable_name) {
    return base::fail(std::string(kNoExecutableText));
  }
  {
    // The name must be one plain component. "Tool" passes, and "Tool/" does too, as its empty last
    // part is not counted. "a/b" has two components, "../Tool" has two and a "..", and ".." alone
    // is not ordinary.
    const fs::path name(*executable_name);
    std::size_t components = 0;
    bool ordinary = !name.is_absolute() && !name.has_root_name();
    for (const fs::path& component : name) {
      if (component.empty()) {
        continue;  // a trailing separator adds none
      }
      ++components;
      ordinary = ordinary && component != "." && component != "..";
    }
    if (!ordinary || components != 1) {
      return base::fail(std::string(kExecutableEscapesText));
    }
  }
  // Following links here lets the next check see where the file really is: an entry in MacOS that
  // links out of the package resolves to a path outside `root`.
  const fs::path executable = fs::canonical(root / "Contents" / "MacOS" / *executable_name, error);
  if (error) {
    return base::fail(fmt::format("应用启动文件暂时不可用：{}", error.message()));
  }
  if (!inside(executable, root) || !fs::is_regular_file(executable, error)) {
    return base::fail(std::string(kExecutableOutsideText));
  }
  struct stat status {};
  if (::stat(executable.c_str(), &status) != 0) {
    return base::fail(std::error_code(errno, std::generic_category()).message());
  }
  // One execute bit for owner, group or others is enough. Whether the current user may run the
  // file is not decided here.
  if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return base::fail(std::string(kNotExecutableText));
  }
  // No expected requirement is passed, so an unsigned application is accepted and gets a binding
  // without one.
  auto requirement = signature(root, strict, std::nullopt);
  if (!requirement) {
    return base::fail(requirement.error());
  }
  DesktopApplication application;
  if (auto name = string(*parsed, "CFBundleDisplayName")) {
    application.name = std::move(*name);
  } else if (auto short_name = string(*parsed, "CFBundleName")) {
    application.name = std::move(*short_name);
  } else {
    // The file manager's display name: the bundle's name without its extension.
    application.name = text_of(path.stem());
  }
  // The build number stands in when there is no short version. With neither, the version keeps its
  // initial value.
  if (auto version = string(*parsed, "CFBundleShortVersionString")) {
    application.version = std::move(*version);
  } else if (auto build = string(*parsed, "CFBundleVersion")) {
    application.version = std::move(*build);
  }
  // The user is told which kind of binding this is: by identity when there is a requirement,
  // otherwise by location.
  application.detail = std::string(*requirement ? kIdentityDetail : kLocationDetail);
  application.package_root = text_of(root);
  application.executable = text_of(executable);
  // The location keeps the path as chosen, not the canonical one, so a link that later points at
  // another folder is followed when the binding is resolved.
  application.binding.form = MacosBinding{"macos", *bundle_id, text_of(path), *requirement};
  return application;
}

TextResult<std::vector<DesktopApplication>> collect() {
  return collect_from(
      platform::workspace::application_folders(platform::application_platform_root()));
}

// Walks the folders with an explicit stack, so the last root is visited first and the order of the
// result comes from the sort at the end. The entry count and the clock cover all roots together,
// and passing either limit fails the whole scan instead of returning a partial list.
TextResult<std::vector<DesktopApplication>> collect_from(const std::vector<fs::path>& roots) {
  const auto started = std::chrono::steady_clock::now();
  std::set<std::string> seen;
  std::vector<DesktopApplication> found;
  std::vector<std::pair<fs::path, int>> work;
  for (const fs::path& root : roots) {
    work.emplace_back(root, 0);
  }
  std::size_t counted = 0;
  while (!work.empty()) {
    const auto [folder, depth] = work.back();
    work.pop_back();
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // A folder that is missing or cannot be read is skipped, and the scan goes on.
    if (error) {
      continue;
    }
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
      if (error) {
        break;
      }
      // The cast drops fractions, so 4.9 seconds count as 4.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - started);
      // Hidden files and plain files count towards the limit too. Entry number kScanEntryLimit is
      // still handled; the one after it ends the scan.
      if (++counted > kScanEntryLimit || elapsed > base::scaled(kScanTimeLimit)) {
        return base::fail(std::string(kScanLimitText));
      }
      const fs::path path = entries->path();
      if (text_of(path.filename()).starts_with('.')) {
        continue;
      }
      if (app_extension(path)) {
        // Signature validity is not checked during a scan, and a package that bundle() refuses is
        // left out silently.
        auto application = bundle(path, false);
        // The key is the canonical root, so a package reached directly and through a link is
        // listed once, as first met.
        if (application && seen.insert(application->package_root).second) {
          found.push_back(std::move(*application));
        }
        // Packages are not descended into, so helper applications inside another one are not
        // listed.
        continue;
      }
      std::error_code unreadable;
      // Looks at the entry itself, so linked folders are not entered and cannot lead the walk in a
      // circle. A linked .app was already taken above by its name.
      const fs::file_status own = entries->symlink_status(unreadable);
      if (!unreadable && fs::is_directory(own) && depth < kScanDepth) {
        work.emplace_back(path, depth + 1);
      }
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const DesktopApplication& a, const DesktopApplication& b) {
                     const std::string left = lower_unicode(a.name);
                     const std::string right = lower_unicode(b.name);
                     if (left != right) {
                       return left < right;
                     }
                     // Package roots are unique here, so equal names still get a fixed order.
                     return a.package_root < b.package_root;
                   });
  return found;
}

// A process id can be reused after an exit, so the launch time, bundle id and path must match as
// well. An instance that can no longer be recorded counts as not running.
bool RunningApplication::is_running() const {
  auto instance = platform::workspace::running_application_with_process_identifier(pid);
  if (!instance) {
    return false;
  }
  auto read = record(*instance);
  if (!read) {
    return false;
  }
  return read->pid == pid && read->launched == launched && read->bundle_id == bundle_id &&
         read->bundle_path == bundle_path;
}

TextResult<RunningApplication> record(const platform::workspace::RunningApplication& instance) {
  if (instance.pid <= 0 || instance.terminated) {
    return base::fail(std::string(kExitedText));
  }
  if (!instance.bundle_path || instance.bundle_path->empty()) {
    return base::fail(std::string(kNoLocationText));
  }
  // launch_tracked() tells a new instance from an earlier one by this time, so a record without it
  // is refused.
  if (!instance.launch_date) {
    return base::fail(std::string(kNoLaunchDateText));
  }
  if (!instance.bundle_identifier) {
    return base::fail(std::string(kNoIdentityText));
  }
  std::error_code error;
  // Made canonical so that it can be compared with package_root, which bundle() also makes
  // canonical.
  fs::path canonical = fs::canonical(*instance.bundle_path, error);
  if (error) {
    return base::fail(error.message());
  }
  return RunningApplication{*instance.bundle_identifier, std::move(canonical),
                            *instance.launch_date, static_cast<std::int32_t>(instance.pid)};
}

// Returns a copy, so callers run its functions without holding the slot's lock and keep a usable
// set even if a test's replacement ends meanwhile.
System system() {
  SystemSlot& slot = system_slot();
  {
    const std::lock_guard lock(slot.mutex);
    if (slot.replaced) {
      return *slot.replaced;
    }
  }
  return real_system();
}

SystemForTest::SystemForTest(System replacement) {
  System real = real_system();
  // Parts a test leaves empty stay the system's own.
  if (!replacement.urls_for_bundle_identifier) {
    replacement.urls_for_bundle_identifier = real.urls_for_bundle_identifier;
  }
  if (!replacement.running_with_bundle_identifier) {
    replacement.running_with_bundle_identifier = real.running_with_bundle_identifier;
  }
  if (!replacement.open_application) {
    replacement.open_application = real.open_application;
  }
  if (!replacement.now) {
    replacement.now = real.now;
  }
  if (!replacement.on_main_thread) {
    replacement.on_main_thread = real.on_main_thread;
  }
  SystemSlot& slot = system_slot();
  const std::lock_guard lock(slot.mutex);
  slot.replaced = std::move(replacement);
}

// Goes back to the real system, not to an earlier replacement, since the slot holds one at a time.
// Lifetimes of two replacements should not overlap.
SystemForTest::~SystemForTest() {
  SystemSlot& slot = system_slot();
  const std::lock_guard lock(slot.mutex);
  slot.replaced.reset();
}

// Must be called on the main thread itself; until then choose() refuses and launch_tracked() does
// not recognise that thread as the main one.
void mark_main_thread() {
  main_thread_flag() = true;
}

bool on_main_thread() {
  return main_thread_flag();
}

// The stored location comes first. If something is there, its result is final, even a failure, and
// other copies are not searched for. The search by bundle id starts only when the location is
// empty, its volume is readable and the binding has a requirement.
TextResult<DesktopApplication> resolve_impl(const DesktopBinding& binding, bool verify_signature) {
  const MacosBinding* macos = macos_form(binding);
  if (macos == nullptr) {
    return base::fail(std::string(kOtherSystemText));
  }
  const fs::path location(macos->location);
  std::error_code error;
  // symlink_status() does not follow the link, so a dangling link counts as present and fails in
  // bundle() instead of starting a search.
  if (fs::exists(fs::symlink_status(location, error))) {
    return verify_candidate(binding, location, verify_signature);
  }
  // An application on a disk that is not mounted: its volume's folder cannot be read.
  if (const auto volume = volume_of(location)) {
    std::error_code unreadable;
    fs::directory_iterator listing(*volume, unreadable);
    if (unreadable) {
      return base::fail(std::string(kVolumeText));
    }
  }
  // A bundle id is just text in Info.plist that another package can declare too, so without a
  // requirement a copy found elsewhere cannot be tied to the chosen one.
  if (!macos->requirement) {
    return base::fail(std::string(kNoRequirementText));
  }
  std::vector<DesktopApplication> kept;
  for (const fs::path& candidate : system().urls_for_bundle_identifier(macos->bundle_id)) {
    if (candidate.empty()) {
      continue;
    }
    auto application = verify_candidate(binding, candidate, verify_signature);
    if (!application) {
      continue;
    }
    // Several locations can lead to one package. If the system returns a package and a link to it,
    // one entry is kept and the result is still unique.
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const DesktopApplication& one) {
      return one.package_root == application->package_root;
    });
    if (!repeated) {
      kept.push_back(std::move(*application));
    }
  }
  // The returned binding carries the new location; the caller's own binding is not changed.
  if (kept.size() == 1) {
    kept.front().detail = std::string(kMovedDetail);
    return std::move(kept.front());
  }
  return base::fail(std::string(kept.empty() ? kNotFoundText : kSeveralText));
}

TextResult<DesktopApplication> verify_candidate(const DesktopBinding& binding, const fs::path& path,
                                                bool verify_signature) {
  const MacosBinding* macos = macos_form(binding);
  if (macos == nullptr) {
    return base::fail(std::string(kOtherSystemText));
  }
  // Not strict, because the strict check below also has to include the stored requirement.
  auto application = bundle(path, false);
  if (!application) {
    return application;
  }
  MacosBinding* copy = std::get_if<MacosBinding>(&application->binding.form);
  if (copy == nullptr) {
    return base::fail(std::string(kOtherSystemText));
  }
  // Both must have a requirement or both lack one, so an application that gained or lost its
  // signing identity is not accepted as the same.
  if (copy->bundle_id != macos->bundle_id ||
      copy->requirement.has_value() != macos->requirement.has_value()) {
    return base::fail(std::string(kIdentityChangedText));
  }
  // The strict way asks whether the code satisfies the stored requirement, so the copy's own text
  // may differ. The quick way compares the two texts, and a difference is refused even if the code
  // would satisfy the stored one.
  if (verify_signature) {
    auto checked_signature = signature(application->package_root, true, macos->requirement);
    if (!checked_signature) {
      return base::fail(checked_signature.error());
    }
  } else if (macos->requirement && copy->requirement != macos->requirement) {
    return base::fail(std::string(kRequirementChangedText));
  }
  // Keeps the stored text in the result, so the identity does not drift to whatever a newer
  // version states about itself.
  copy->requirement = macos->requirement;
  return application;
}

// Matches by bundle id alone, so another copy of the application at a different location counts as
// running too.
std::optional<std::int32_t> running(const DesktopBinding& binding) {
  const MacosBinding* macos = macos_form(binding);
  if (macos == nullptr) {
    return std::nullopt;
  }
  for (const auto& instance : system().running_with_bundle_identifier(macos->bundle_id)) {
    if (!instance.terminated && instance.pid > 0) {
      return static_cast<std::int32_t>(instance.pid);
    }
  }
  return std::nullopt;
}

LaunchState launch_status(const SharedLaunchStatus& status) {
  const std::lock_guard lock(status->mutex);
  return status->state;
}

// Can be called more than once for a status; a settled one is left alone.
void finish_attempt(const SharedLaunchStatus& status,
                    const std::variant<RunningApplication, std::string>& result) {
  const std::lock_guard lock(status->mutex);
  if (!std::holds_alternative<LaunchPending>(status->state)) {
    return;  // the first result stays
  }
  if (const auto* application = std::get_if<RunningApplication>(&result)) {
    status->state = *application;
  } else {
    status->state = LaunchFailed{std::get<std::string>(result)};
  }
}

// Allows one pending attempt per bundle id and returns a status shared with the table. Each
// successful call must later be settled by finish_attempt(), or that bundle id goes on being
// refused.
TextResult<SharedLaunchStatus> begin_attempt(const std::string& bundle_id) {
  AttemptTable& table = attempt_table();
  const std::lock_guard lock(table.mutex);
  const auto own = table.attempts.find(bundle_id);
  if (own != table.attempts.end() &&
      std::any_of(own->second.begin(), own->second.end(),
                  [](const Attempt& attempt) { return pending(attempt.status); })) {
    return base::fail(std::string(kAlreadyPendingText));
  }
  // Room is needed only for a bundle id that is not yet tracked.
  if (table.attempts.size() >= kTrackedApplications && own == table.attempts.end()) {
    auto evicted = table.attempts.end();
    for (auto candidate = table.attempts.begin(); candidate != table.attempts.end(); ++candidate) {
      const auto& attempts = candidate->second;
      if (std::any_of(attempts.begin(), attempts.end(),
                      [](const Attempt& attempt) { return pending(attempt.status); })) {
        continue;
      }
      if (attempts.empty()) {
        evicted = candidate;
        break;
      }
      // Picks the application whose newest attempt is the oldest: with A holding 1 and 9 and B
      // holding 4, B goes because 4 is less than 9. Applications with a pending attempt were
      // skipped above, and one with an empty list is taken at once.
      if (evicted == table.attempts.end() ||
          (!evicted->second.empty() && attempts.back().number < evicted->second.back().number)) {
        evicted = candidate;
      }
    }
    if (evicted == table.attempts.end()) {
      return base::fail(std::string(kTooManyPendingText));
    }
    table.attempts.erase(evicted);
  }
  const std::uint64_t number = table.next.fetch_add(1);
  auto& attempts = table.attempts[bundle_id];
  // The oldest attempt goes. It cannot be pending, because a pending one would have ended the call
  // above.
  if (attempts.size() >= kAttemptsPerApplication) {
    attempts.erase(attempts.begin());
  }
  auto status = std::make_shared<LaunchStatus>();
  attempts.push_back(Attempt{status, number});
  return status;
}

std::vector<std::uint64_t> attempt_numbers_for_test(const std::string& bundle_id) {
  AttemptTable& table = attempt_table();
  const std::lock_guard lock(table.mutex);
  std::vector<std::uint64_t> numbers;
  if (const auto found = table.attempts.find(bundle_id); found != table.attempts.end()) {
    for (const Attempt& attempt : found->second) {
      numbers.push_back(attempt.number);
    }
  }
  return numbers;
}

std::size_t tracked_applications_for_test() {
  AttemptTable& table = attempt_table();
  const std::lock_guard lock(table.mutex);
  return table.attempts.size();
}

void clear_attempts_for_test() {
  AttemptTable& table = attempt_table();
  const std::lock_guard lock(table.mutex);
  // The counter is not reset, so numbers keep rising from one test to the next.
  table.attempts.clear();
}

// Blocks the calling thread until the system answers or the wait runs out. Returns Started with
// the instance, Unconfirmed with a status to poll through launch_status(), or an error text.
TextResult<NativeLaunchOutcome> launch_tracked(
    const DesktopBinding& binding, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  const System host = system();
  if (host.on_main_thread()) {
    return base::fail(std::string(kMainThreadText));
  }
  auto application = resolve_impl(binding, true);
  if (!application) {
    return base::fail(application.error());
  }
  // A first check, before an attempt is recorded, so that a plain refusal leaves nothing in the
  // table.
  if (running(binding)) {
    return base::fail(std::string(kStillRunningText));
  }
  const MacosBinding* found = std::get_if<MacosBinding>(&application->binding.form);
  if (found == nullptr) {
    return base::fail(std::string(kOtherSystemText));
  }
  const std::string expected_id = found->bundle_id;
  const fs::path expected_path(application->package_root);

  platform::workspace::OpenConfiguration configuration;
  // With both of these off, the system may hand back an instance that already runs instead of
  // starting one; the completion handler detects that by its launch time.
  configuration.allows_running_application_substitution = false;
  configuration.creates_new_application_instance = false;
  configuration.adds_to_recent_items = false;
  configuration.prompts_user_if_needed = true;
  configuration.arguments = arguments;
  configuration.environment = environment;

  // Done before begin_attempt(), so a failure here cannot leave a pending attempt behind.
  auto url = file_url(expected_path);
  if (!url) {
    return base::fail(url.error());
  }
  auto status = begin_attempt(expected_id);
  if (!status) {
    return base::fail(status.error());
  }
  // Checked again because the application may have been opened since the first look. The attempt
  // now exists, so it has to be settled before returning or later launches would be refused as
  // pending.
  if (running(binding)) {
    finish_attempt(*status, std::string(kStillRunningText));
    return base::fail(std::string(kStillRunningText));
  }
  auto channel = std::make_shared<Channel>();
  // Must be read before the request. With 100.0 here, an instance launched at 99.5 was there
  // already and did not get these settings, while one launched at 100.2 is the new one.
  const double requested = host.now();
  auto sender = std::make_shared<SenderEnd>(channel);
  host.open_application(
      *url, configuration,
      [sender, expected_id, expected_path, requested, attempt = *status](
          std::optional<platform::workspace::RunningApplication> instance,
          std::optional<platform::workspace::OpenError> failure) mutable {
        std::variant<RunningApplication, std::string> result;
        if (failure) {
          result = fmt::format("macOS 未完成应用启动：{}（代码 {}）",
                               failure->localized_description, failure->code);
        } else if (instance) {
          auto read = record(*instance);
          if (!read) {
            result = read.error();
          } else if (read->bundle_id == expected_id && read->bundle_path == expected_path) {
            if (requested > read->launched) {
              result = std::string(kEarlierInstanceText);
            } else {
              result = std::move(*read);
            }
          } else {
            result = std::string(kOtherCopyText);
          }
        } else {
          result = std::string(kNoAnswerText);
        }
        // The status is settled before the waiter wakes, so both show the same outcome. When the
        // waiter has already given up, this line is what still delivers the late answer.
        finish_attempt(attempt, result);
        sender->send(std::move(result));
        sender.reset();
      });
  // Gives up this function's own hold on the sender. Otherwise a handler dropped without being
  // called would never set sender_gone, and the wait would run its full time.
  sender.reset();
  std::unique_lock lock(channel->mutex);
  {
    const base::WaitScope lend_place;
    // The condition is tested before sleeping, so an answer that came before this point is not
    // missed.
    channel->ready.wait_for(lock, base::scaled(kLaunchWait),
                            [&] { return channel->result.has_value() || channel->sender_gone; });
  }
  if (channel->result) {
    if (auto* started = std::get_if<RunningApplication>(&*channel->result)) {
      return NativeLaunchOutcome(Started{std::move(*started)});
    }
    return base::fail(std::get<std::string>(*channel->result));
  }
  // The outcome is unknown, not failed. The attempt stays pending, which blocks a second launch of
  // the same bundle id until an answer settles it.
  return NativeLaunchOutcome(Unconfirmed{*status});
}

// An empty optional means the user closed the panel without choosing; errors are kept for a panel
// that could not be shown or gave no usable path.
TextResult<std::optional<std::string>> choose() {
  if (!system().on_main_thread()) {
    return base::fail(std::string(kPanelThreadText));
  }
  platform::open_panel::OpenPanel panel;
  panel.can_choose_files = true;
  panel.can_choose_directories = false;
  panel.allows_multiple_selection = false;
  // Packages are offered as single files, which is why choosing directories can stay off above.
  panel.treats_file_packages_as_directories = false;
  panel.title = std::string(kPanelTitle);
  panel.allowed_file_types = {"app"};
  const auto outcome = platform::open_panel::run_modal(panel);
  if (!outcome.shown) {
    return base::fail(std::string(kNoPanelText));
  }
  if (outcome.response != platform::open_panel::kOkResponse) {
    return std::optional<std::string>();
  }
  if (!outcome.path || outcome.path->empty()) {
    return base::fail(std::string(kNoPanelPathText));
  }
  // The chosen path is tested again here, so the result does not depend on the panel's type filter
  // alone.
  if (!app_extension(*outcome.path)) {
    return base::fail(std::string(kNotAppText));
  }
  return std::optional<std::string>(outcome.path->string());
}

}  // namespace macos

namespace desktop {

// Always verifies the signature, unlike the scan in collect_from().
TextResult<DesktopApplication> resolve(const DesktopBinding& binding) {
  if (!valid(binding) || std::get_if<MacosBinding>(&binding.form) == nullptr) {
    return base::fail(std::string(kOtherPlatformText));
  }
  return macos::resolve_impl(binding, true);
}

TextResult<DesktopApplication> inspect(const fs::path& path) {
  // bundle() refuses relative paths too, but with a text about choosing a whole .app; this one
  // names the actual problem.
  if (!path.is_absolute()) {
    return base::fail(std::string("请选择本机应用的绝对路径。"));
  }
  return macos::bundle(path, true);
}

}  // namespace desktop

}  // namespace quorvine::app_binding
