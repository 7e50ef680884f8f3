/*
 * Identifies a process through /proc by its id, start tick, boot id and executable path, and keeps
 * that identity as a record in the runtime folder. remember() stores the snapshot of a running
 * kernel, forget() drops it, and end_left_kernel() takes a fresh snapshot and kills only on a full
 * match. Both sides are built by describe(), so a change to how it derives a value makes records
 * written before that change stop matching.
 */
#include "kernel_app/left_kernel.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "store/storage.hpp"

namespace quorvine::runtime::left_kernel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Field 22 of /proc/<pid>/stat: fields to skip after the one that follows the command name.
constexpr int kStartTimeFieldAfterName = 19;
constexpr std::chrono::milliseconds kGoneWait{2000};
constexpr std::chrono::milliseconds kGonePoll{10};

std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The start time, or none for a process that is gone or already a zombie.
std::optional<std::uint64_t> start_ticks(std::uint32_t pid) {
  const auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) {
    return std::nullopt;
  }
  // The command name may itself hold spaces or ')', so only the last ')' surely ends it. The state
  // letter stands two characters further on.
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat->size()) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(*stat).substr(name_end + 2);
  if (rest.starts_with('Z') || rest.starts_with('X')) {
    return std::nullopt;
  }
  // rest begins at the state, which is field 3, so dropping 19 fields leaves field 22 in front.
  for (int field = 0; field < kStartTimeFieldAfterName; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(space + 1);
  }
  std::uint64_t ticks = 0;
  for (const char c : rest.substr(0, rest.find(' '))) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    ticks = ticks * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ticks;
}

fs::path record_path(const fs::path& runtime_folder) {
  return runtime_folder / std::string(kRecordFile);
}

}  // namespace

std::optional<KernelProcess> describe(std::uint32_t pid) {
  const auto ticks = start_ticks(pid);
  const auto boot = read_text(kBootIdPath);
  std::error_code failed;
  fs::path executable = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", failed);
  if (!ticks || !boot || failed) {
    return std::nullopt;
  }
  std::string path = executable.string();
  // A replaced executable is still the program the process was started as.
  if (path.ends_with(kDeletedSuffix)) {
    path.resize(path.size() - kDeletedSuffix.size());
  }
  return KernelProcess{.pid = pid,
                       .start_ticks = *ticks,
                       .boot_id = std::string(base::utf8::trim(*boot)),
                       .executable = std::move(path)};
}

Status remember(const fs::path& runtime_folder, std::uint32_t pid) {
  const auto described = describe(pid);
  if (!described) {
    return fail(AppError::runtime("the kernel process " + std::to_string(pid) + " is gone"));
  }
  return storage::write_private_atomic(record_path(runtime_folder),
                                       record::write_pretty(*described));
}

void forget(const fs::path& runtime_folder) {
  std::error_code ignored;
  fs::remove(record_path(runtime_folder), ignored);
}

bool end_left_kernel(const fs::path& runtime_folder) {
  const auto text = read_text(record_path(runtime_folder));
  if (!text) {
    return false;
  }
  const auto recorded = record::parse<KernelProcess>(*text);
  bool ended = false;
  // Only that very process: a reused id runs since another moment or another program.
  if (recorded && recorded->pid > 1 && describe(recorded->pid) == *recorded) {
    // The id was checked to be above 1 because it is negated below: kill(0) would hit the
    // application's own group, and kill(-1) every process it may signal.
    const auto pid = static_cast<pid_t>(recorded->pid);
    // It leads its own group: whatever it started goes with it.
    if (::kill(-pid, SIGKILL) != 0) {
      (void)::kill(pid, SIGKILL);
    }
    ended = true;
    const auto give_up = std::chrono::steady_clock::now() + kGoneWait;
    // SIGKILL returns before the process is gone. A zombie already counts as gone, since
    // start_ticks() gives none for it; after 2 s the wait is given up and the answer is still
    // true.
    while (describe(recorded->pid) == *recorded && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kGonePoll);
    }
  }
  // Reached for a stale or unreadable record too, so that the same one is not examined again.
  forget(runtime_folder);
  return ended;
}

}  // namespace quorvine::runtime::left_kernel
