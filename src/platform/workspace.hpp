#pragma once
// Applications and their running instances, in place of NSWorkspace and NSRunningApplication.
// An application is a `.app` bundle in an application folder; an instance is a process whose
// executable lies in a bundle's Contents/MacOS. Instances are read from /proc, so only processes
// this user may inspect are seen, as the system shows a user only their own session's.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvine::platform::workspace {

// What NSRunningApplication tells of one instance; each part may be missing.
struct RunningApplication {
  pid_t pid = 0;
  bool terminated = false;
  std::optional<std::filesystem::path> bundle_path;  // the bundle's path as the system knows it
  std::optional<double> launch_date;                 // seconds since 1970
  std::optional<std::string> bundle_identifier;
};

// The clock of launch dates, in seconds since 1970. Launch dates are whole ticks of the system's
// process clock, so a time read here before a start is never later than the started instance's.
double now_seconds();

// The application folders: "/Applications" under the platform root, then $HOME/Applications.
std::vector<std::filesystem::path> application_folders(const std::filesystem::path& platform_root);

// Bundles in the application folders (three levels deep at most) whose Info.plist names this
// bundle identifier, in folder order.
std::vector<std::filesystem::path> urls_for_bundle_identifier(
    const std::filesystem::path& platform_root, std::string_view bundle_identifier);

// Instances of a bundle identifier, by process id.
std::vector<RunningApplication> running_applications_with_bundle_identifier(
    std::string_view bundle_identifier);
// The instance with this process id; none when no such process is an application.
std::optional<RunningApplication> running_application_with_process_identifier(pid_t pid);

struct OpenConfiguration {
  bool allows_running_application_substitution = true;
  bool creates_new_application_instance = false;
  bool adds_to_recent_items = true;
  bool prompts_user_if_needed = false;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;  // on top of the inherited
};

struct OpenError {
  std::string localized_description;
  std::int64_t code = 0;
};

// Called once, on a thread of its own, with the instance or an error.
using CompletionHandler =
    std::function<void(std::optional<RunningApplication>, std::optional<OpenError>)>;

// Opens the bundle's executable (Contents/MacOS/<CFBundleExecutable>) with the configuration's
// arguments and environment, in "/", detached from this process. Without
// `creates_new_application_instance`, a running instance of the bundle identifier is answered
// instead of a new start, as the system does.
void open_application(const std::filesystem::path& bundle, const OpenConfiguration& configuration,
                      CompletionHandler handler);

}  // namespace quorvine::platform::workspace
