#pragma once
// The system's registry of the launchd jobs an application bundle carries (SMAppService), and
// launchd's view of those jobs, kept in one state file under the platform root. The application
// registers and removes its jobs through it; the `launchctl` and launchd stand-ins read it; tests
// set the system's policy (approval, completion delay, injected errors) and launchd's report.
//
// As on macOS, the system owns the registry: while the stand-in launchd runs (as root), the file
// is root's, every user reads it, and a change is a request to launchd's registry service, which
// takes the caller's bundle from the process it checked. Without that service the change is made
// in this process, as far as it may write the registry (tests on a platform root of their own).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::platform::service_management {

namespace fs = std::filesystem;

// The state file, as a macOS path under the platform root.
inline constexpr std::string_view kStatePath =
    "/private/var/db/com.apple.xpc.ServiceManagement/quorvine-registry.json";

// Registration status as the system reports it.
inline constexpr std::int64_t kNotRegistered = 0;
inline constexpr std::int64_t kEnabled = 1;
inline constexpr std::int64_t kRequiresApproval = 2;
inline constexpr std::int64_t kNotFound = 3;

enum class Kind { Daemon, Agent };

// An error object of the system: domain, code and an optional description.
struct ServiceError {
  std::optional<std::string> domain;
  std::int64_t code = 0;
  std::optional<std::string> description;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// A failure the system is made to report; without an error object the call fails bare.
struct InjectedFailure {
  std::optional<ServiceError> error;

  friend bool operator==(const InjectedFailure&, const InjectedFailure&) = default;
};

struct Registration {
  std::int64_t status = kNotRegistered;
  Kind kind = Kind::Daemon;
  fs::path bundle;             // the bundle that registered the job
  std::string bundle_version;  // that bundle's version
  // The user who registered it: only they (or root) change it. None: anyone may.
  std::optional<std::uint32_t> owner;

  friend bool operator==(const Registration&, const Registration&) = default;
};

// What `launchctl print` reports for one label.
enum class ReportMode {
  Auto,      // from the registration and the stand-in launchd's job record
  Loaded,    // a report of the job, whatever the registration says
  NotFound,  // the missing-job line, exit 113
  Hang,      // never ends
  Huge,      // a report far beyond any reader's limit
  ExitCode,  // ends with `exit_code` and nothing printed
};

struct LaunchdReport {
  ReportMode mode = ReportMode::Auto;
  int exit_code = 0;
  std::uint64_t output_bytes = 0;  // a loaded report padded to exactly this size (0: unpadded)
  // Properties replacing the derived ones; an empty text leaves the property out.
  std::map<std::string, std::string> properties;
  std::optional<std::string> label;  // another label in the first line or the missing-job line

  friend bool operator==(const LaunchdReport&, const LaunchdReport&) = default;
};

// The stand-in launchd's record of a job it runs.
struct Job {
  std::optional<std::int64_t> pid;
  std::optional<int> last_exit_code;
  bool spawn_failed = false;

  friend bool operator==(const Job&, const Job&) = default;
};

struct State {
  bool available = true;           // the system offers the registry at all
  bool requires_approval = false;  // a new registration waits for the user's approval
  std::optional<std::uint64_t> completion_delay_ms = 0;  // none: the removal is never confirmed
  std::optional<InjectedFailure> register_failure;
  // How many registrations the failure still applies to; none: all of them.
  std::optional<std::uint64_t> register_failure_count;
  std::optional<ServiceError> unregister_failure;
  std::uint64_t settings_opened = 0;
  std::map<std::string, Registration> services;  // by property-list name
  std::map<std::string, LaunchdReport> reports;  // by launchd label
  std::map<std::string, Job> jobs;               // by launchd label

  friend bool operator==(const State&, const State&) = default;
};

// Why the system made no change.
struct Refusal {
  std::optional<ServiceError> error;  // the system's error object; none: it failed bare
  // Nothing that may change the registry could be asked: launchd's registry service did not
  // answer, or there is none and this process may not write the registry itself.
  bool unreachable = false;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

fs::path state_path(const fs::path& root);
// Takes no lock: every change replaces the file whole. A missing file is the empty registry.
base::Result<State, std::string> read(const fs::path& root);
// Reads, changes and writes back under the state's lock; a failed change writes nothing.
base::Status<std::string> update(const fs::path& root,
                                 const std::function<base::Status<std::string>(State&)>& change);

// The launchd label of a job's property list ("x.plist" → "x").
std::string label_of(std::string_view plist_name);

// ---- the registry as the application sees it ----

// False when the system lacks the registry; an error when its state cannot be read.
base::Result<bool, std::string> available(const fs::path& root);
// The registration status of `plist_name`; an unknown job is not registered.
base::Result<std::int64_t, std::string> status(const fs::path& root, std::string_view plist_name);
// Registers the job of the calling application's `bundle` (launchd's service takes both the
// bundle and its version from the calling process instead): enabled, or waiting for approval
// under that policy. None on success.
std::optional<Refusal> register_job(const fs::path& root, std::string_view plist_name, Kind kind,
                                    const fs::path& bundle, std::string_view bundle_version);
// Removes the job; `completion` runs on a thread of its own once the system confirms (after the
// completion delay), with the refusal if any. With no delay set it is held until
// `release_held_completions_for_test` (in launchd's service: never).
void unregister_job(const fs::path& root, std::string_view plist_name,
                    std::function<void(std::optional<Refusal>)> completion);
// Counts one opening of the Login Items settings, where this process may write the registry.
void open_login_items(const fs::path& root);

// Runs the completions held back so far (the removals they confirm included); their number.
std::size_t release_held_completions_for_test();

// ---- the system's own changes, for `caller` (a user id) ----
// What the calls above do in this process, and what launchd's registry service does for the
// processes it checked. A registration another user owns is left alone, unless `caller` is root.

// Whether `caller` may change the registration: their own, one nobody owns, any for root, and one
// another user made of the caller's own bundle.
bool may_change(const Registration& registration, std::uint32_t caller);

std::optional<Refusal> register_for(const fs::path& root, std::uint32_t caller,
                                    std::string_view plist_name, Kind kind, const fs::path& bundle,
                                    std::string_view bundle_version);
void unregister_for(const fs::path& root, std::uint32_t caller, std::string_view plist_name,
                    std::function<void(std::optional<Refusal>)> completion);

}  // namespace quorvine::platform::service_management
