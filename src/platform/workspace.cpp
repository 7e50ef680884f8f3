/*
 * Searches application folders for bundles, recognises running applications through /proc and
 * starts new ones. A process is traced from its exe link to the bundle around it, then to its
 * start time and its Info.plist. open_application uses that same lookup twice: to reuse a living
 * instance and to describe the one it has just spawned. Launch dates and now_seconds are built
 * from one boot time and one tick length, so they can be compared with each other.
 */
#include "platform/workspace.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "base/process.hpp"
#include "platform/property_list.hpp"

namespace quorvine::platform::workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kInfoPlistLimit = 2 * 1024 * 1024;
// Levels of folders listed, the application folder included: Applications/a/b/X.app is found,
// Applications/a/b/c/X.app is not.
constexpr int kSearchDepth = 3;
// One budget for the whole search, shared by all application folders.
constexpr std::size_t kSearchEntries = 10000;
constexpr std::size_t kStatLimit = 4096;
constexpr std::int64_t kOpenFailedCode = 1;  // a launch the system could not begin

bool app_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".app";
}

// An unreadable file, one that does not parse, a root that is no dictionary and a missing key all
// give none; callers cannot tell them apart.
std::optional<std::string> info_value(const fs::path& bundle, const std::string& key) {
  auto bytes = base::read_whole_file(bundle / "Contents" / "Info.plist", base::Links::Follow,
                                     kInfoPlistLimit);
  if (!bytes) {
    return std::nullopt;
  }
  auto parsed = property_list::parse(*bytes);
  if (!parsed || !parsed->dictionary) {
    return std::nullopt;
  }
  const auto found = parsed->entries.find(key);
  if (found == parsed->entries.end()) {
    return std::nullopt;
  }
  return found->second;
}

long clock_ticks() {
  // Asked once, with 100 in place of a failed answer, so the divisions by it never meet zero or a
  // negative number.
  static const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return ticks;
}

// The wall-clock time of the boot, fixed once so that launch dates never move within a run.
double boot_time() {
  static const double boot = [] {
    timespec real{};
    timespec since_boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
    // The nanosecond difference may be negative and still adds up: 1000.2 s now and 100.7 s since
    // boot give 900 - 0.5 = 899.5.
    return static_cast<double>(real.tv_sec - since_boot.tv_sec) +
           static_cast<double>(real.tv_nsec - since_boot.tv_nsec) / 1e9;
  }();
  return boot;
}

struct ProcessStat {
  char state = '?';
  unsigned long long start_ticks = 0;
};

std::optional<ProcessStat> read_stat(pid_t pid) {
  auto text = base::read_file_prefix(fs::path("/proc") / std::to_string(pid) / "stat", kStatLimit);
  if (!text) {
    return std::nullopt;
  }
  // The command name is in parentheses and may hold anything; the fields follow the last ')'.
  const std::size_t close = text->rfind(')');
  // A space and the state letter must follow the parenthesis, hence the step of two.
  if (close == std::string::npos || close + 2 >= text->size()) {
    return std::nullopt;
  }
  ProcessStat stat;
  std::size_t position = close + 2;
  // Fields are numbered from 1 as in proc(5): the state is field 3 and the start time, in ticks
  // since boot, field 22. In "7 (a) b) S 1 ..." the scan starts at "S" as field 3. A line that
  // ends before field 22 gives none.
  int field = 3;
  while (position < text->size() && field <= 22) {
    const std::size_t end = text->find(' ', position);
    const std::string value =
        text->substr(position, end == std::string::npos ? std::string::npos : end - position);
    if (field == 3 && !value.empty()) {
      stat.state = value[0];
    }
    if (field == 22) {
      try {
        stat.start_ticks = std::stoull(value);
      } catch (...) {
        return std::nullopt;
      }
      return stat;
    }
    if (end == std::string::npos) {
      break;
    }
    position = end + 1;
    ++field;
  }
  return std::nullopt;
}

// The bundle around an executable at <bundle>.app/Contents/MacOS/<name>.
std::optional<fs::path> bundle_of(const fs::path& executable) {
  // For /Applications/X.app/Contents/MacOS/x this climbs to /Applications/X.app. Only the
  // extension is compared without regard to case.
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || !app_extension(bundle)) {
    return std::nullopt;
  }
  return bundle;
}

std::optional<RunningApplication> read_instance(pid_t pid) {
  std::error_code error;
  const fs::path executable =
      fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  // The link cannot be read once the process is gone, or when this user may not inspect it; such
  // processes are left out.
  if (error) {
    return std::nullopt;
  }
  const auto bundle = bundle_of(executable);
  if (!bundle) {
    return std::nullopt;
  }
  const auto stat = read_stat(pid);
  if (!stat) {
    return std::nullopt;
  }
  RunningApplication instance;
  instance.pid = pid;
  // Z is a process that has exited but was not yet reaped, X a dead one.
  instance.terminated = stat->state == 'Z' || stat->state == 'X';
  instance.bundle_path = *bundle;
  // With 100 ticks a second, a start at tick 12345 lies 123.45 s after boot.
  instance.launch_date =
      boot_time() + static_cast<double>(stat->start_ticks) / static_cast<double>(clock_ticks());
  // May be none; the instance is still returned, but a search by identifier will not match it.
  instance.bundle_identifier = info_value(*bundle, "CFBundleIdentifier");
  return instance;
}

std::vector<pid_t> process_ids() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  // /proc promises no order. Sorting makes open_application settle on the lowest living pid.
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

double now_seconds() {
  timespec since_boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
  const long ticks = clock_ticks();
  // Rounds down to a whole tick, as the kernel does for start times: at 100 ticks a second 12.349
  // s becomes tick 1234, or 12.34 s. Unrounded, an application launched just after this call could
  // seem to have started before it.
  const auto whole_ticks =
      static_cast<unsigned long long>(since_boot.tv_sec) * ticks +
      static_cast<unsigned long long>(since_boot.tv_nsec) / (1000000000L / ticks);
  return boot_time() + static_cast<double>(whole_ticks) / static_cast<double>(ticks);
}

std::vector<fs::path> application_folders(const fs::path& platform_root) {
  std::vector<fs::path> folders{platform_root / "Applications"};
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    folders.push_back(fs::path(home) / "Applications");
  }
  return folders;
}

std::vector<fs::path> urls_for_bundle_identifier(const fs::path& platform_root,
                                                 std::string_view bundle_identifier) {
  std::vector<fs::path> found;
  std::size_t examined = 0;
  for (const fs::path& folder : application_folders(platform_root)) {
    // A stack of folders still to list, each with its depth below the application folder.
    std::vector<std::pair<fs::path, int>> work{{folder, 0}};
    while (!work.empty() && examined < kSearchEntries) {
      auto [current, depth] = std::move(work.back());
      work.pop_back();
      std::error_code error;
      std::vector<fs::path> entries;
      for (fs::directory_iterator entry(current, error), end; !error && entry != end;
           entry.increment(error)) {
        entries.push_back(entry->path());
      }
      // Directory order varies between file systems; sorting makes the result repeatable.
      std::sort(entries.begin(), entries.end());
      for (const fs::path& entry : entries) {
        if (++examined > kSearchEntries) {
          break;
        }
        if (app_extension(entry)) {
          // A bundle without a readable identifier compares as none and never matches.
          if (info_value(entry, "CFBundleIdentifier") == std::string(bundle_identifier)) {
            found.push_back(entry);
          }
          // Bundles are not entered, so applications nested inside another one are not reported.
          continue;
        }
        std::error_code ignored;
        // symlink_status does not follow links, so linked folders are not entered and cannot lead
        // the search in circles.
        if (depth + 1 < kSearchDepth && fs::is_directory(fs::symlink_status(entry, ignored))) {
          work.emplace_back(entry, depth + 1);
        }
      }
    }
  }
  return found;
}

std::vector<RunningApplication> running_applications_with_bundle_identifier(
    std::string_view bundle_identifier) {
  std::vector<RunningApplication> instances;
  for (const pid_t pid : process_ids()) {
    auto instance = read_instance(pid);
    // Instances marked terminated are included; callers who want a living one must check.
    if (instance && instance->bundle_identifier == std::string(bundle_identifier)) {
      instances.push_back(std::move(*instance));
    }
  }
  return instances;
}

std::optional<RunningApplication> running_application_with_process_identifier(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  return read_instance(pid);
}

// Either `answer` or `failure` is set by the end, never both. The work up to the spawn happens on
// the caller's thread; just the handler runs elsewhere.
void open_application(const fs::path& bundle, const OpenConfiguration& configuration,
                      CompletionHandler handler) {
  std::optional<RunningApplication> answer;
  std::optional<OpenError> failure;
  const auto identifier = info_value(bundle, "CFBundleIdentifier");
  const auto executable = info_value(bundle, "CFBundleExecutable");
  // The executable must be one name in Contents/MacOS that stays inside the bundle, whatever
  // Info.plist says by now.
  std::optional<fs::path> program;
  if (executable) {
    const fs::path name(*executable);
    std::error_code error;
    const fs::path root = fs::canonical(bundle, error);
    const fs::path candidate = bundle / "Contents" / "MacOS" / name;
    const fs::path resolved = error ? fs::path() : fs::canonical(candidate, error);
    // Compares whole path components after links are resolved. For the root /Applications/X.app, a
    // program resolving to /Applications/X.app/Contents/MacOS/x uses up the root and passes; one
    // linked to /bin/sh stops after "/", and /Applications/X.app2 does not count as inside.
    const auto [stop, unused] =
        std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (!error && name == name.filename() && name != "." && name != ".." && stop == root.end()) {
      program = candidate;
    }
  }
  if (!identifier || !program) {
    failure = OpenError{"The application cannot be opened because its Info.plist is incomplete.",
                        kOpenFailedCode};
  } else if (!configuration.creates_new_application_instance) {
    for (auto& instance : running_applications_with_bundle_identifier(*identifier)) {
      if (!instance.terminated) {
        answer = std::move(instance);
        break;
      }
    }
  }
  if (!answer && !failure) {
    base::process::Command command;
    command.program = *program;
    command.args = configuration.arguments;
    command.env = configuration.environment;
    command.own_process_group = true;
    command.working_directory = fs::path("/");
    auto child = base::process::spawn(std::move(command));
    if (!child) {
      failure = OpenError{"The application could not be launched: " + child.error().message(),
                          child.error().value()};
    } else {
      const pid_t pid = child->pid();
      child->detach();
      answer = running_application_with_process_identifier(pid);
      if (!answer) {
        // The lookup can find nothing, for instance when the program has already ended. The launch
        // itself succeeded, so the pid is reported and marked terminated.
        answer = RunningApplication{pid, true, std::nullopt, std::nullopt, std::nullopt};
      }
    }
  }
  // The handler gets a thread of its own even on failure, so it does not run inside this call,
  // where the caller may hold a lock it needs. The lambda owns its data because this function may
  // return first, and is mutable so that it can move them on.
  std::thread([handler = std::move(handler), answer = std::move(answer),
               failure = std::move(failure)]() mutable {
    handler(std::move(answer), std::move(failure));
  }).detach();
}

}  // namespace quorvine::platform::workspace
