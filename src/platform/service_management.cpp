/*
 * Keeps the registry of background services as one JSON document and answers register, unregister
 * and status calls from it. Readers parse the document into a State without taking the lock. A
 * change goes through update_state, which opens the folder, takes the lock, reads, applies the
 * caller's function and replaces the file. The job calls go to the service through ask_service
 * when it is present; otherwise the calling process edits the registry itself under its effective
 * user ID. Removals are confirmed through a callback after the delay stored in the registry, or
 * are parked in a process-wide list when that delay is "never".
 */
#include "platform/service_management.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform_root.hpp"
#include "platform/registry_service.hpp"
#include "platform/root_store.hpp"

namespace quorvine::platform::service_management {
namespace {

using Json = nlohmann::json;

// Every user reads the registry; only its writers may open the lock, since a reader holding it
// would stall them.
constexpr mode_t kStateMode = 0644;
constexpr mode_t kLockMode = 0600;
constexpr mode_t kFolderMode = 0755;
// Far above any registry; a bound for the root processes that read it.
constexpr std::uintmax_t kStateLimit = 4U * 1024U * 1024U;

// Reads errno when called, so it must run before any other system call can overwrite the value.
std::string errno_text(std::string_view step) {
  return "service registry: " + std::string(step) + ": " + std::strerror(errno);
}

// A change that was not written: the system's error (empty when the change itself refused) and
// its text.
struct WriteFailure {
  std::error_code code;
  std::string text;
};

WriteFailure errno_failure(std::string_view step) {
  // Saved first, so that the code is that of the call that just failed. Callers likewise build the
  // failure before they clean up, since unlinkat may set errno again.
  const int failure = errno;
  WriteFailure out{std::error_code(failure, std::generic_category()), errno_text(step)};
  return out;
}

// The registry belongs to someone else: only the system's service could change it.
bool not_ours(const std::error_code& code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
         code == std::errc::read_only_file_system;
}

// A denied write becomes a refusal without an error but with the flag set; anything else becomes
// an error carrying the text. Failures with an empty code, such as an unparsable registry or a
// folder refused because others can change it, match none of the codes in not_ours and so keep
// their text.
Refusal refusal_of(const WriteFailure& failure) {
  if (not_ours(failure.code)) {
    return Refusal{std::nullopt, true};
  }
  return Refusal{ServiceError{"NSCocoaErrorDomain", 256, failure.text}, false};
}

Refusal not_permitted() {
  return Refusal{ServiceError{"NSPOSIXErrorDomain", EPERM, "Operation not permitted"}, false};
}

std::string_view mode_text(ReportMode mode) {
  switch (mode) {
    case ReportMode::Auto:
      return "auto";
    case ReportMode::Loaded:
      return "loaded";
    case ReportMode::NotFound:
      return "not_found";
    case ReportMode::Hang:
      return "hang";
    case ReportMode::Huge:
      return "huge";
    case ReportMode::ExitCode:
      return "exit";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "auto";
}

// Searches by way of mode_text, so both directions share one spelling. A new mode must also join
// this list: otherwise to_text could write it, but from_text would reject the whole registry.
std::optional<ReportMode> mode_of(std::string_view text) {
  for (ReportMode mode : {ReportMode::Auto, ReportMode::Loaded, ReportMode::NotFound,
                          ReportMode::Hang, ReportMode::Huge, ReportMode::ExitCode}) {
    if (mode_text(mode) == text) {
      return mode;
    }
  }
  return std::nullopt;
}

template <typename T>
std::optional<T> optional_of(const Json& json, const char* key) {
  // An absent key and an explicit null both mean no value. The presence test must come first,
  // because operator[] on a const object requires the key to exist. A value of the wrong type
  // throws, and from_text turns that into its error.
  if (!json.contains(key) || json[key].is_null()) {
    return std::nullopt;
  }
  return json[key].get<T>();
}

Json error_json(const ServiceError& error) {
  // Starts with null for the optional members, so the written object has the same three keys
  // whether or not they are set.
  Json out = {{"domain", nullptr}, {"code", error.code}, {"description", nullptr}};
  if (error.domain) {
    out["domain"] = *error.domain;
  }
  if (error.description) {
    out["description"] = *error.description;
  }
  return out;
}

ServiceError error_of(const Json& json) {
  // The code is required: at() throws without it and the load fails. A description that is not a
  // string is dropped instead.
  ServiceError error{optional_of<std::string>(json, "domain"), json.at("code").get<std::int64_t>(),
                     std::nullopt};
  if (json.contains("description") && json["description"].is_string()) {
    error.description = json["description"].get<std::string>();
  }
  return error;
}

// The object under `key`, or an empty one.
const Json& object_at(const Json& json, const char* key) {
  // Static because a reference to it is returned: callers loop over the result, and a local object
  // would be gone by then.
  static const Json empty = Json::object();
  const auto found = json.find(key);
  return found != json.end() && found->is_object() ? *found : empty;
}

std::string to_text(const State& state) {
  Json out;
  out["available"] = state.available;
  out["requiresApproval"] = state.requires_approval;
  // An unset delay is written as the word "never", not null. from_text reads any value that is not
  // a number as unset, so the two agree.
  out["completionDelayMs"] =
      state.completion_delay_ms ? Json(*state.completion_delay_ms) : Json("never");
  out["registerFailure"] = nullptr;
  // Wrapped in an object of its own so that two cases stay apart: null means no failure is
  // injected, while {"error": null} means registration fails without giving an error.
  if (state.register_failure) {
    out["registerFailure"] = {{"error", state.register_failure->error
                                            ? error_json(*state.register_failure->error)
                                            : Json(nullptr)}};
  }
  out["registerFailureCount"] =
      state.register_failure_count ? Json(*state.register_failure_count) : Json(nullptr);
  out["unregisterFailure"] =
      state.unregister_failure ? error_json(*state.unregister_failure) : Json(nullptr);
  out["settingsOpened"] = state.settings_opened;
  out["services"] = Json::object();
  for (const auto& [name, registration] : state.services) {
    out["services"][name] = {
        {"status", registration.status},
        {"kind", registration.kind == Kind::Daemon ? "daemon" : "agent"},
        {"bundle", registration.bundle.string()},
        {"bundleVersion", registration.bundle_version},
        {"owner", registration.owner ? Json(*registration.owner) : Json(nullptr)}};
  }
  out["reports"] = Json::object();
  for (const auto& [label, report] : state.reports) {
    Json entry = {{"mode", mode_text(report.mode)},
                  {"exitCode", report.exit_code},
                  {"outputBytes", report.output_bytes},
                  {"properties", report.properties},
                  {"label", nullptr}};
    if (report.label) {
      entry["label"] = *report.label;
    }
    out["reports"][label] = entry;
  }
  out["jobs"] = Json::object();
  for (const auto& [label, job] : state.jobs) {
    out["jobs"][label] = {
        {"pid", job.pid ? Json(*job.pid) : Json(nullptr)},
        {"lastExitCode", job.last_exit_code ? Json(*job.last_exit_code) : Json(nullptr)},
        {"spawnFailed", job.spawn_failed}};
  }
  return out.dump(2) + "\n";
}

base::Result<State, std::string> from_text(const std::string& text) {
  State state;
  // An empty file counts as a registry with default values; the parser would throw on it.
  if (text.empty()) {
    return state;
  }
  try {
    const Json json = Json::parse(text);
    state.available = json.value("available", true);
    state.requires_approval = json.value("requiresApproval", false);
    // Without the key the default delay of State stays. Only a key that is present can change it,
    // to a number of milliseconds or to never.
    if (json.contains("completionDelayMs")) {
      const Json& delay = json["completionDelayMs"];
      state.completion_delay_ms = delay.is_number()
                                      ? std::optional<std::uint64_t>(delay.get<std::uint64_t>())
                                      : std::nullopt;
    }
    if (json.contains("registerFailure") && json["registerFailure"].is_object()) {
      const Json& failure = json["registerFailure"];
      state.register_failure =
          InjectedFailure{failure.contains("error") && failure["error"].is_object()
                              ? std::optional<ServiceError>(error_of(failure["error"]))
                              : std::nullopt};
    }
    if (json.contains("registerFailureCount") && json["registerFailureCount"].is_number()) {
      state.register_failure_count = json["registerFailureCount"].get<std::uint64_t>();
    }
    if (json.contains("unregisterFailure") && json["unregisterFailure"].is_object()) {
      state.unregister_failure = error_of(json["unregisterFailure"]);
    }
    state.settings_opened = json.value("settingsOpened", std::uint64_t{0});
    for (const auto& [name, entry] : object_at(json, "services").items()) {
      // The status is required, and an entry without it fails the whole load. The other members
      // have fallbacks: any kind but "agent" is read as a daemon, and a missing owner leaves the
      // registration open to every caller in may_change.
      state.services[name] =
          Registration{entry.at("status").get<std::int64_t>(),
                       entry.value("kind", "daemon") == "agent" ? Kind::Agent : Kind::Daemon,
                       entry.value("bundle", ""), entry.value("bundleVersion", ""),
                       optional_of<std::uint32_t>(entry, "owner")};
    }
    for (const auto& [label, entry] : object_at(json, "reports").items()) {
      LaunchdReport report;
      const auto mode = mode_of(entry.value("mode", "auto"));
      // One unknown mode rejects the whole registry instead of skipping the entry. update_state
      // then stops before writing, so the entry is not lost from the file.
      if (!mode) {
        return base::fail("service registry: unknown report mode of " + label);
      }
      report.mode = *mode;
      report.exit_code = entry.value("exitCode", 0);
      report.output_bytes = entry.value("outputBytes", std::uint64_t{0});
      report.properties = object_at(entry, "properties").get<std::map<std::string, std::string>>();
      report.label = optional_of<std::string>(entry, "label");
      state.reports[label] = std::move(report);
    }
    for (const auto& [label, entry] : object_at(json, "jobs").items()) {
      state.jobs[label] =
          Job{optional_of<std::int64_t>(entry, "pid"), optional_of<int>(entry, "lastExitCode"),
              entry.value("spawnFailed", false)};
    }
  } catch (const Json::exception& failure) {
    return base::fail("service registry: " + std::string(failure.what()));
  }
  return state;
}

// The registry's folder, as the system keeps it: for root, reached from "/" through folders of
// root's alone only, none of them a link.
base::Result<base::process::Fd, WriteFailure> open_state_folder(const fs::path& root,
                                                                bool make = true) {
  // The false is `take`: for root, an existing registry folder that others can change is refused,
  // not taken over. With `make` unset, a folder that does not exist fails with ENOENT, which read
  // relies on.
  auto folder = root_store::open_folder(root, fs::path(kStatePath).parent_path().string(),
                                        kFolderMode, false, make);
  if (!folder) {
    const root_store::FolderFailure& failure = folder.error();
    // A folder on the way that others can change is refused as such, never taken for a registry
    // that is someone else's to change.
    return base::fail(WriteFailure{failure.refused ? std::error_code() : failure.error,
                                   "service registry: " + failure.text()});
  }
  return std::move(*folder);
}

std::string state_name() {
  return fs::path(kStatePath).filename().string();
}

// Written beside the state and renamed over it, readable by every user whatever the umask; each
// name taken through the folder's descriptor.
base::Status<WriteFailure> write_state(int folder, const State& state) {
  const std::string target = state_name();
  // The process ID keeps the names of different processes apart. A file left by an earlier process
  // with the same ID is removed next, since O_EXCL would otherwise fail on it.
  const std::string temporary = target + "." + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(folder, temporary.c_str(), 0);
  base::process::Fd file(::openat(folder, temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kStateMode));
  if (!file.valid()) {
    return base::fail(errno_failure("create"));
  }
  const std::string text = to_text(state);
  std::string_view rest = text;
  // write may accept only part of the text. If it takes 4096 of 10000 bytes, the next pass offers
  // the remaining 5904. An interrupted call is repeated with the same remainder.
  while (!rest.empty()) {
    const ssize_t written = ::write(file.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      WriteFailure failure = errno_failure("write");
      ::unlinkat(folder, temporary.c_str(), 0);
      return base::fail(std::move(failure));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The mode is set before the rename, so the registry does not appear under its real name with a
  // narrower one: a umask of 077 would have created it as 0600. The rename replaces the old file
  // in one step, so a reader finds either the old text or the new, not half of one.
  if (::fchmod(file.get(), kStateMode) != 0 ||
      ::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0) {
    WriteFailure failure = errno_failure("rename");
    ::unlinkat(folder, temporary.c_str(), 0);
    return base::fail(std::move(failure));
  }
  return {};
}

base::Result<State, std::string> read_at(int folder) {
  auto text = base::read_whole_file_at(folder, state_name(), kStateLimit);
  if (!text) {
    // No file yet means nothing was registered, so the first update starts from the defaults.
    // Other read errors must not be treated this way, or the next write would replace a registry
    // that merely could not be read.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return State{};
    }
    return base::fail("service registry: read: " + text.error().message());
  }
  return from_text(*text);
}

// Runs `change` on a fresh copy with the lock held from before the read until after the write, so
// two writers cannot overwrite each other's changes. If `change` fails, nothing is written. All
// steps use the one folder descriptor, so they act on the same directory even if its path changes
// meanwhile.
base::Status<WriteFailure> update_state(
    const fs::path& root, const std::function<base::Status<std::string>(State&)>& change) {
  auto folder = open_state_folder(root);
  if (!folder) {
    return base::fail(std::move(folder).error());
  }
  FileLock lock;
  // The lock is a separate file because write_state replaces the state file by renaming. A lock on
  // the state file itself would stay with the replaced one, and the next writer would lock a
  // different file.
  if (!lock.acquire_at(folder->get(), state_name() + ".lock", true, kLockMode)) {
    return base::fail(errno_failure("lock"));
  }
  auto state = read_at(folder->get());
  if (!state) {
    // The empty code marks a failure that is not a system error, so refusal_of reports the text
    // instead of treating the registry as someone else's.
    return base::fail(WriteFailure{{}, std::move(state).error()});
  }
  if (auto changed = change(*state); !changed) {
    return base::fail(WriteFailure{{}, std::move(changed).error()});
  }
  return write_state(folder->get(), *state);
}

// Removals whose confirmation the system holds back.
struct Held {
  std::mutex mutex;
  // Each entry is the whole confirm step of unregister_for, so the registry still lists the job
  // while its entry waits here.
  std::vector<std::function<void()>> completions;
};
// Created on first use and shared by all threads; take the mutex before touching the list.
Held& held() {
  static Held instance;
  return instance;
}

}  // namespace

// Worked out anew on each call, because the answer can move from the platform root to root's store
// once root has made that store.
fs::path state_path(const fs::path& root) {
  return root_store::system_path(root, kStatePath);
}

base::Result<State, std::string> read(const fs::path& root) {
  // Root reads what it trusts only through folders of root's alone.
  if (::geteuid() == 0) {
    // Opened without making anything, so that a mere read by root leaves no folders behind.
    auto folder = open_state_folder(root, false);
    if (!folder) {
      // No registry was ever written there: the empty one.
      if (folder.error().code == std::errc::no_such_file_or_directory) {
        return State{};
      }
      return base::fail(std::move(folder).error().text);
    }
    return read_at(folder->get());
  }
  // Takes no lock: writers replace the file by renaming, so the text read is complete, though it
  // may be out of date at once.
  auto text = base::read_whole_file(state_path(root), base::Links::Refuse, kStateLimit);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return State{};
    }
    return base::fail("service registry: read: " + text.error().message());
  }
  return from_text(*text);
}

base::Status<std::string> update(const fs::path& root,
                                 const std::function<base::Status<std::string>(State&)>& change) {
  auto written = update_state(root, change);
  if (!written) {
    return base::fail(std::move(written).error().text);
  }
  return {};
}

// Turns "com.example.helper.plist" into "com.example.helper". Only one suffix is removed, and a
// name without it comes back unchanged. Services are looked up by the full plist name, not by this
// label.
std::string label_of(std::string_view plist_name) {
  constexpr std::string_view kSuffix = ".plist";
  if (plist_name.ends_with(kSuffix)) {
    plist_name.remove_suffix(kSuffix.size());
  }
  return std::string(plist_name);
}

base::Result<bool, std::string> available(const fs::path& root) {
  auto state = read(root);
  if (!state) {
    return base::fail(std::move(state).error());
  }
  return state->available;
}

// A name the registry does not hold is an ordinary answer, kNotRegistered; an error means only
// that the registry could not be read.
base::Result<std::int64_t, std::string> status(const fs::path& root, std::string_view plist_name) {
  auto state = read(root);
  if (!state) {
    return base::fail(std::move(state).error());
  }
  const auto found = state->services.find(std::string(plist_name));
  return found == state->services.end() ? kNotRegistered : found->second.status;
}

std::optional<Refusal> register_job(const fs::path& root, std::string_view plist_name, Kind kind,
                                    const fs::path& bundle, std::string_view bundle_version) {
  // The service is sent only the plist name and kind; the bundle and its version are used only
  // when this process writes the registry itself.
  if (service_present(root)) {
    return ask_service(root,
                       ServiceRequest{ServiceOperation::Register, std::string(plist_name), kind});
  }
  return register_for(root, ::geteuid(), plist_name, kind, bundle, bundle_version);
}

void unregister_job(const fs::path& root, std::string_view plist_name,
                    std::function<void(std::optional<Refusal>)> completion) {
  if (!service_present(root)) {
    unregister_for(root, ::geteuid(), plist_name, std::move(completion));
    return;
  }
  // The service answers once the system confirmed, however late; the caller waits for that on
  // its own terms.
  // The login item is an agent: launchd's service takes each job only of its own kind.
  const Kind kind = plist_name == kLoginPlist ? Kind::Agent : Kind::Daemon;
  // The thread is detached and may outlive the call, so it holds its own copies of the root, the
  // name and the callback. The completion therefore runs on that thread, not on the caller's.
  std::thread([root,
               request =
                   ServiceRequest{ServiceOperation::Unregister, std::string(plist_name), kind},
               completion = std::move(completion)] {
    completion(ask_service(root, request));
  }).detach();
}

// Only counts the request in the registry. The result is dropped, so a registry that cannot be
// written goes unreported.
void open_login_items(const fs::path& root) {
  (void)update(root, [](State& state) -> base::Status<std::string> {
    ++state.settings_opened;
    return {};
  });
}

bool may_change(const Registration& registration, std::uint32_t caller) {
  if (!registration.owner || *registration.owner == caller || caller == 0) {
    return true;
  }
  // A registration another user made of this user's own bundle is this user's to remove.
  struct stat bundle {};
  // lstat examines the link itself, so a link at the bundle's path fails the directory test even
  // if it leads to a folder of the caller's. For example, user 502 may change a registration owned
  // by 501 if the bundle is a real directory owned by 502. A path that is empty or no longer
  // exists gives no such right.
  return !registration.bundle.empty() && ::lstat(registration.bundle.c_str(), &bundle) == 0 &&
         S_ISDIR(bundle.st_mode) && bundle.st_uid == caller;
}

std::optional<Refusal> register_for(const fs::path& root, std::uint32_t caller,
                                    std::string_view plist_name, Kind kind, const fs::path& bundle,
                                    std::string_view bundle_version) {
  std::optional<Refusal> refusal;
  auto written = update_state(root, [&](State& state) -> base::Status<std::string> {
    // An injected failure comes before the permission check. With a count of 2, the first call
    // leaves 1, the second reaches 0 and clears the failure, and the third registers normally.
    // Without a count each call fails. The function returns success even so, because an error
    // would keep update_state from saving the lowered count.
    if (state.register_failure) {
      refusal = Refusal{state.register_failure->error, false};
      if (state.register_failure_count && --*state.register_failure_count == 0) {
        state.register_failure.reset();
        state.register_failure_count.reset();
      }
      return {};
    }
    const std::string name(plist_name);
    if (const auto found = state.services.find(name);
        found != state.services.end() && !may_change(found->second, caller)) {
      refusal = not_permitted();
      return {};
    }
    // Creates the entry if there is none, so it must come after the permission check. For an
    // existing entry the kind, bundle, version and owner are all replaced, and the latest caller
    // becomes the owner.
    Registration& registration = state.services[name];
    // An approved job stays approved when it is registered again.
    if (registration.status != kEnabled) {
      registration.status = state.requires_approval ? kRequiresApproval : kEnabled;
    }
    registration.kind = kind;
    registration.bundle = bundle;
    registration.bundle_version = bundle_version;
    registration.owner = caller;
    return {};
  });
  // A failed write outranks a refusal set inside the function, since nothing that function did was
  // saved.
  if (!written) {
    return refusal_of(written.error());
  }
  return refusal;
}

void unregister_for(const fs::path& root, std::uint32_t caller, std::string_view plist_name,
                    std::function<void(std::optional<Refusal>)> completion) {
  auto state = read(root);
  // An unreadable registry gives a delay of 0, not never: the confirm step then runs at once, and
  // its own update reports the failure to the caller.
  const std::optional<std::uint64_t> delay =
      state ? state->completion_delay_ms : std::optional<std::uint64_t>(0);
  std::optional<Refusal> refusal;
  if (state) {
    if (state->unregister_failure) {
      refusal = Refusal{state->unregister_failure, false};
    } else if (const auto found = state->services.find(std::string(plist_name));
               found != state->services.end() && !may_change(found->second, caller)) {
      refusal = not_permitted();
    }
  }
  // Runs after this function has returned, so everything is captured by value. The refusal is
  // settled beforehand but delivered only here, so refusals wait out the same delay as removals.
  auto confirm = [root, name = std::string(plist_name), refusal,
                  completion = std::move(completion)] {
    if (refusal) {
      completion(refusal);
      return;
    }
    // A removal that could not be written is no removal.
    auto written = update_state(root, [&](State& current) -> base::Status<std::string> {
      // Erasing a name that is not there does nothing, so unregistering an unknown job completes
      // without a refusal.
      current.services.erase(name);
      return {};
    });
    completion(written ? std::nullopt : std::optional<Refusal>(refusal_of(written.error())));
  };
  if (!delay) {
    std::lock_guard lock(held().mutex);
    held().completions.push_back(std::move(confirm));
    return;
  }
  // Used even for a delay of 0, so the completion runs on a separate thread and must not assume
  // the caller's.
  std::thread([confirm = std::move(confirm), wait = std::chrono::milliseconds(*delay)] {
    std::this_thread::sleep_for(wait);
    confirm();
  }).detach();
}

std::size_t release_held_completions_for_test() {
  std::vector<std::function<void()>> completions;
  {
    std::lock_guard lock(held().mutex);
    // Emptied under the lock but run after it is released: a completion may unregister another
    // job, which can take the same mutex to park its own step. Steps parked during the loop wait
    // for the next call and are not in the returned count.
    completions.swap(held().completions);
  }
  for (auto& completion : completions) {
    completion();
  }
  return completions.size();
}

}  // namespace quorvine::platform::service_management
