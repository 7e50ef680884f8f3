/*
 * Installs an update package that was already downloaded and verified. The entry point collects
 * what the install must hold, in order: the user's confirmation, the manager's operation, the
 * configuration permit, the platform and the lifecycle pause. Only then does it move the session
 * from a verified download to "installing" and hand the selected candidate to a pool worker, while
 * the caller waits for the outcome. The candidate check, the disk and location preflight and the
 * service hand-over are separate steps that take their inputs as arguments and report a refusal as
 * an error with text for the user.
 */
#include "update/install.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/build_version.hpp"
#include "base/saturating.hpp"
#include "base/threads.hpp"
#include "platform/code_signature.hpp"
#include "platform/platform_root.hpp"
#include "tun_service/codesign.hpp"
#include "update/download.hpp"
#include "update/transaction.hpp"

namespace quorvine::app_update {

namespace {

// Put only before a failure of services.prepare; failures of the stage change or the replacement
// are shown without it.
constexpr std::string_view kServicePrepareText = "辅助服务升级准备未完成，已停止安装：";

// /proc/self/mounts writes space, tab, newline and backslash in a mount point as octal escapes.
std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The third digit sits at i + 3, so a backslash too close to the end is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a space.
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        // Skips the three digits; the loop's own increment steps over the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Whether `prefix` is `path` or a leading run of its components.
bool leads(const fs::path& prefix, const fs::path& path) {
  // Compares whole components, so "/data" leads "/data/app" but not "/database". A prefix with a
  // trailing slash, such as "/data/", ends in an empty component that matches nothing in the path;
  // the second test below accepts that case.
  auto mismatch = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
  return mismatch.first == prefix.end() ||
         (std::next(mismatch.first) == prefix.end() && mismatch.first->empty());
}

// The volume `path` lies on: the longest leading mount point, the later of equally long ones.
const Volume* volume_of(const fs::path& path, const std::vector<Volume>& volumes) {
  // Points into `volumes`, so the result lives only as long as that vector; null when no mount
  // point leads the path.
  const Volume* chosen = nullptr;
  for (const Volume& volume : volumes) {
    if (!leads(volume.mount_point, path)) {
      continue;
    }
    // For "/home/u/app", "/home" wins over "/". The >= lets a later mount on the same point
    // replace the earlier one, which it covers.
    if (chosen == nullptr ||
        volume.mount_point.native().size() >= chosen->mount_point.native().size()) {
      chosen = &volume;
    }
  }
  return chosen;
}

}  // namespace

AppError failure(std::string text) {
  return AppError::update(std::move(text));
}

// The mount point is the second space-separated field of each line. Splitting comes before
// unescaping, because an unescaped space would cut the field short. If the file cannot be opened
// the list is empty.
std::vector<Volume> mounted_volumes() {
  std::vector<Volume> volumes;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    const std::size_t first = line.find(' ');
    if (first == std::string::npos) {
      continue;
    }
    const std::size_t second = line.find(' ', first + 1);
    const std::string point = unescape_mount(std::string_view(line).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    // No statvfs here: on a stale network mount it blocks, on an automount point it mounts.
    volumes.push_back({point, std::nullopt});
  }
  return volumes;
}

// f_bavail counts the blocks an unprivileged process may use, in units of f_frsize, so the two
// belong together. The product saturates instead of wrapping to a small number.
std::optional<std::uint64_t> available_space(const fs::path& mount_point) {
  struct statvfs space {};
  if (::statvfs(mount_point.c_str(), &space) != 0) {
    return std::nullopt;
  }
  return base::saturating_mul(static_cast<std::uint64_t>(space.f_bavail), space.f_frsize);
}

Result<InstallLifecyclePause> InstallLifecyclePause::begin(lifecycle::Lifecycle& word) {
  if (auto begun = word.begin_update_pause(); !begun.ok()) {
    return base::fail(std::move(begun).error());
  }
  return InstallLifecyclePause(word);
}

void InstallLifecyclePause::end() {
  // The pointer is cleared before the call, so a second end() does nothing.
  if (lifecycle::Lifecycle* word = std::exchange(word_, nullptr)) {
    word->end_update_pause();
  }
}

// Must run with the session held, as it both checks and changes it. A failed install can be
// selected again only while retry_install is set. Every refusal comes before the first write, so
// it leaves the status as it was; once the phase is "installing", a second selection is refused.
Result<Candidate> select_install(Session& session, std::string_view version_tag) {
  AppUpdateStatus& status = session.status;
  const bool verified =
      status.phase == "ready" || (status.phase == "failed" && status.retry_install);
  if (!verified || !status.info || !status.info->available ||
      status.info->latest_version != version_tag) {
    return base::fail(failure(std::string(kNoVerifiedDownloadText)));
  }
  if (!session.package) {
    return base::fail(failure(std::string(kSelectionGoneText)));
  }
  status.phase = "installing";
  status.stage = "preflight";
  status.error.reset();
  status.retry_install = false;
  return session.package->first;
}

// Builds the candidate anew from the stored update and requires stored, selected and fresh to
// agree, so a change to any of them since selection stops the install. The package bytes are
// checked last, against the stored size and SHA-256.
Status Candidate::verify_for_install(const Candidate& stored, const Candidate& selected,
                                     std::string_view package, std::string_view current_version,
                                     const UpdatePlatform& platform) {
  auto fresh = Candidate::from_update(stored.update, stored.source, platform);
  if (!fresh.ok()) {
    return base::fail(std::move(fresh).error());
  }
  auto current = parse_version(current_version);
  if (!current.ok()) {
    return base::fail(std::move(current).error());
  }
  // Strictly newer: the running version itself is refused, as is an older one.
  if (!(stored.version > *current)) {
    return base::fail(failure(std::string(kNotNewerText)));
  }
  const auto same = [](const Candidate& a, const Candidate& b) {
    return a.version == b.version && a.platform_key == b.platform_key && a.sha256 == b.sha256 &&
           a.size == b.size && a.update.signature == b.update.signature && a.url == b.url;
  };
  if (!same(stored, selected) || stored.source != selected.source ||
      stored.update.package != selected.update.package || !same(stored, *fresh)) {
    return base::fail(failure(std::string(kChangedCandidateText)));
  }
  return verify_download(stored, package);
}

// Walks the tree with an explicit stack instead of recursion. The limit counts every entry, the
// root and directories included: with a limit of 3, three entries succeed and a fourth fails
// before it is examined.
Result<std::uint64_t> bundle_size(const fs::path& root, std::uint64_t limit) {
  std::vector<fs::path> stack{root};
  std::uint64_t examined = 0;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    if (examined == limit) {
      return base::fail(failure(std::string(kTooManyFilesText)));
    }
    const fs::path path = std::move(stack.back());
    stack.pop_back();
    ++examined;
    struct stat info {};
    // lstat does not follow symbolic links, so a link adds no bytes and cannot lead the walk
    // outside the root or into a loop.
    if (::lstat(path.c_str(), &info) != 0) {
      return base::fail(AppError::from_errno(errno));
    }
    if (S_ISREG(info.st_mode)) {
      total = base::saturating_add(total, static_cast<std::uint64_t>(info.st_size));
    } else if (S_ISDIR(info.st_mode)) {
      std::error_code code;
      for (fs::directory_iterator it(path, code); !code && it != fs::directory_iterator();
           it.increment(code)) {
        stack.push_back(it->path());
      }
      // A failed open or increment also ends the loop, so the code must be tested here or a
      // partial total would pass as complete.
      if (code) {
        return base::fail(AppError::from_io(code));
      }
    }
  }
  return total;
}

Status installation_preflight(const fs::path& data_folder, std::uint64_t package_size,
                              const std::vector<Volume>& volumes, const SpaceReader& space) {
  {
    // Creating a real file tests writing itself, which permission bits alone would not settle.
    std::string probe = (data_folder / ".tmpXXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
      return base::fail(failure(std::string(kNotWritableText)));
    }
    ::close(fd);
    ::unlink(probe.c_str());
  }
  auto executable = platform::code_signature::running_executable();
  if (!executable) {
    return base::fail(AppError::from_io(executable.error()));
  }
  if (leads(platform::application_system_path(kRemovableVolumes), *executable) ||
      executable->native().find(kTranslocationMarker) != std::string::npos) {
    return base::fail(failure(std::string(kMoveFirstText)));
  }
  auto bundle = tun_service::codesign::bundle_root();
  if (!bundle) {
    return base::fail(failure(std::move(bundle).error()));
  }
  auto size = bundle_size(*bundle);
  if (!size.ok()) {
    return base::fail(std::move(size).error());
  }
  // For a package of 50 MB and a bundle of 200 MB this is 8*50 + 2*200 = 800 MB plus the
  // allowance. Saturation keeps huge sizes from wrapping into a small reserve.
  const std::uint64_t reserve = base::saturating_add(
      base::saturating_add(base::saturating_mul(8, package_size), base::saturating_mul(2, *size)),
      kReserveAllowance);
  std::error_code code;
  // On an error the path is empty, and the loop below skips it.
  const fs::path temporary = fs::temp_directory_path(code);
  std::vector<const Volume*> asked;
  for (const fs::path& path : {data_folder, *executable, temporary}) {
    if (path.empty()) {
      continue;
    }
    const Volume* volume = volume_of(path, volumes);
    // Paths sharing a volume are checked once, by its address in `volumes`. Each distinct volume
    // must hold the full reserve; it is not divided among them.
    if (volume == nullptr || std::find(asked.begin(), asked.end(), volume) != asked.end()) {
      continue;
    }
    asked.push_back(volume);
    // A volume whose space cannot be read is not checked.
    const std::optional<std::uint64_t> available =
        volume->available ? volume->available : space(volume->mount_point);
    if (available && *available < reserve) {
      return base::fail(failure(std::string(kNoSpaceText)));
    }
  }
  return base::Unit{};
}

// Runs prepare, then the stage change, then the replacement; the first failure skips the rest.
// Success returns without recovery, while any failure, a failed prepare included, goes through
// services.recover(). The text of the first failure leads the message in each case.
Status install_with_service_transaction(const ServiceHandOver& services, std::string_view target,
                                        const std::function<Status()>& replace,
                                        const std::function<Status(std::string_view)>& stage,
                                        const std::function<void()>& resume) {
  using macos_update_install::inner_display;
  std::string first;
  bool untouched = false;
  if (auto prepared = services.prepare(target); !prepared.ok()) {
    first = std::string(kServicePrepareText) + inner_display(prepared.error());
  } else if (auto marked = stage("replacing"); !marked.ok()) {
    first = inner_display(marked.error());
  } else {
    auto replaced = replace();
    if (replaced.ok()) {
      return base::Unit{};
    }
    // Set only by a failed replacement, so a failure in prepare or the stage change never leads to
    // resume().
    untouched = macos_update_install::left_unchanged(replaced.error());
    first = inner_display(replaced.error());
  }
  const Result<bool> recovered = services.recover();
  if (!recovered.ok()) {
    return base::fail(failure(
        fmt::format("{}；辅助服务恢复尚未完成：{}。请重新打开应用，按提示重新关联辅助服务。", first,
                    recovered.error().display())));
  }
  // Only a hand-over that detached something has a recovery to tell of.
  if (*recovered) {
    return base::fail(failure(fmt::format(
        "{}。升级状态恢复步骤已完成；代理保持停止，请重新打开应用后核对状态。", first)));
  }
  // Refused before anything changed: the application goes on as it was, the proxy stopped.
  if (untouched && resume) {
    resume();
    return base::fail(failure(fmt::format("{}。代理已停止，可直接重新开启。", first)));
  }
  return base::fail(failure(fmt::format("{}。代理保持停止，请重新打开应用后核对状态。", first)));
}

Status install_app_update(const InstallApp& app, AppUpdateManager& manager,
                          std::string_view version_tag, bool confirmed) {
  if (!confirmed) {
    return base::fail(failure(std::string(kConfirmationText)));
  }
  auto operation = manager.begin();
  if (!operation.ok()) {
    return base::fail(std::move(operation).error());
  }
  std::shared_ptr<const void> permit;
  if (app.acquire_configuration) {
    auto acquired = app.acquire_configuration();
    if (!acquired.ok()) {
      return base::fail(std::move(acquired).error());
    }
    permit = std::move(*acquired);
  }
  auto platform = app.platform ? app.platform() : UpdatePlatform::native();
  if (!platform.ok()) {
    return base::fail(failure(std::string(kNoPlatformText)));
  }
  auto pause = InstallLifecyclePause::begin(*app.lifecycle);
  if (!pause.ok()) {
    return base::fail(std::move(pause).error());
  }
  // Comes last of the preparations because it sets the phase to "installing"; the early returns
  // above leave the phase unselected.
  auto selected =
      manager.with_session([&](Session& session) { return select_install(session, version_tag); });
  if (!selected.ok()) {
    return base::fail(std::move(selected).error());
  }
  auto task = base::blocking_pool().submit(
      [&app, &manager, candidate = std::move(*selected), platform = std::move(*platform),
       pause = std::make_shared<InstallLifecyclePause>(std::move(*pause)), operation = *operation,
       permit]() mutable -> Status {
        transaction::NativeHost host(app);
        Status outcome =
            transaction::run_install(manager, candidate, base::build_version(), platform, host);
        // keep() is called only for a successful install, and must precede the reset that drops
        // the pause.
        if (outcome.ok()) {
          pause->keep();
        }
        pause.reset();
        // Released before the answer: the pool may destroy this task only after the caller has
        // its result and tries again.
        operation.reset();
        permit.reset();
        return outcome;
      });
  // The caller blocks here while the worker uses `app` and `manager` by reference.
  if (task.wait() != base::WaitStatus::Ready) {
    return base::fail(failure(std::string(kWorkerEndedText)));
  }
  auto outcome = task.take();
  if (!outcome) {
    return base::fail(failure(std::string(kWorkerEndedText)));
  }
  return std::move(*outcome);
}

}  // namespace quorvine::app_update
