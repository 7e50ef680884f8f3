#include "platform/service_management.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_lock.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::platform::service_management {
namespace {

using Json = nlohmann::json;

constexpr mode_t kFileMode = 0644;

std::string errno_text(std::string_view step) {
  return "service registry: " + std::string(step) + ": " + std::strerror(errno);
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
  return "auto";
}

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
  if (!json.contains(key) || json[key].is_null()) {
    return std::nullopt;
  }
  return json[key].get<T>();
}

Json error_json(const ServiceError& error) {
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
  ServiceError error{optional_of<std::string>(json, "domain"), json.at("code").get<std::int64_t>(),
                     std::nullopt};
  if (json.contains("description") && json["description"].is_string()) {
    error.description = json["description"].get<std::string>();
  }
  return error;
}

// The object under `key`, or an empty one.
const Json& object_at(const Json& json, const char* key) {
  static const Json empty = Json::object();
  const auto found = json.find(key);
  return found != json.end() && found->is_object() ? *found : empty;
}

std::string to_text(const State& state) {
  Json out;
  out["available"] = state.available;
  out["requiresApproval"] = state.requires_approval;
  out["completionDelayMs"] =
      state.completion_delay_ms ? Json(*state.completion_delay_ms) : Json("never");
  out["registerFailure"] = nullptr;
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
    out["services"][name] = {{"status", registration.status},
                             {"kind", registration.kind == Kind::Daemon ? "daemon" : "agent"},
                             {"bundle", registration.bundle.string()},
                             {"bundleVersion", registration.bundle_version}};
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
  if (text.empty()) {
    return state;
  }
  try {
    const Json json = Json::parse(text);
    state.available = json.value("available", true);
    state.requires_approval = json.value("requiresApproval", false);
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
      state.services[name] =
          Registration{entry.at("status").get<std::int64_t>(),
                       entry.value("kind", "daemon") == "agent" ? Kind::Agent : Kind::Daemon,
                       entry.value("bundle", ""), entry.value("bundleVersion", "")};
    }
    for (const auto& [label, entry] : object_at(json, "reports").items()) {
      LaunchdReport report;
      const auto mode = mode_of(entry.value("mode", "auto"));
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

fs::path lock_path(const fs::path& root) {
  return state_path(root).string() + ".lock";
}

base::Result<State, std::string> read_unlocked(const fs::path& root) {
  std::ifstream file(state_path(root));
  if (!file) {
    return State{};
  }
  std::ostringstream text;
  text << file.rdbuf();
  return from_text(text.str());
}

base::Status<std::string> write_unlocked(const fs::path& root, const State& state) {
  const fs::path target = state_path(root);
  const fs::path temporary = target.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << to_text(state);
    if (!file.flush()) {
      return base::fail(errno_text("write"));
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string failure = errno_text("rename");
    ::unlink(temporary.c_str());
    return base::fail(failure);
  }
  return {};
}

// Removals whose confirmation the system holds back.
struct Held {
  std::mutex mutex;
  std::vector<std::function<void()>> completions;
};
Held& held() {
  static Held instance;
  return instance;
}

}  // namespace

fs::path state_path(const fs::path& root) {
  return under_root(root, kStatePath);
}

base::Result<State, std::string> read(const fs::path& root) {
  std::error_code error;
  fs::create_directories(state_path(root).parent_path(), error);
  FileLock lock;
  if (!lock.acquire(lock_path(root), false, kFileMode)) {
    return base::fail(errno_text("lock"));
  }
  return read_unlocked(root);
}

base::Status<std::string> update(const fs::path& root,
                                 const std::function<base::Status<std::string>(State&)>& change) {
  std::error_code error;
  fs::create_directories(state_path(root).parent_path(), error);
  if (error) {
    return base::fail("service registry: " + error.message());
  }
  FileLock lock;
  if (!lock.acquire(lock_path(root), true, kFileMode)) {
    return base::fail(errno_text("lock"));
  }
  auto state = read_unlocked(root);
  if (!state) {
    return base::fail(std::move(state).error());
  }
  if (auto changed = change(*state); !changed) {
    return changed;
  }
  return write_unlocked(root, *state);
}

std::string label_of(std::string_view plist_name) {
  constexpr std::string_view kSuffix = ".plist";
  if (plist_name.ends_with(kSuffix)) {
    plist_name.remove_suffix(kSuffix.size());
  }
  return std::string(plist_name);
}

bool available(const fs::path& root) {
  auto state = read(root);
  return state && state->available;
}

base::Result<std::int64_t, std::string> status(const fs::path& root, std::string_view plist_name) {
  auto state = read(root);
  if (!state) {
    return base::fail(std::move(state).error());
  }
  const auto found = state->services.find(std::string(plist_name));
  return found == state->services.end() ? kNotRegistered : found->second.status;
}

std::optional<InjectedFailure> register_job(const fs::path& root, std::string_view plist_name,
                                            Kind kind, const fs::path& bundle,
                                            std::string_view bundle_version) {
  std::optional<InjectedFailure> failure;
  auto written = update(root, [&](State& state) -> base::Status<std::string> {
    if (state.register_failure) {
      failure = state.register_failure;
      if (state.register_failure_count && --*state.register_failure_count == 0) {
        state.register_failure.reset();
        state.register_failure_count.reset();
      }
      return {};
    }
    Registration& registration = state.services[std::string(plist_name)];
    // An approved job stays approved when it is registered again.
    if (registration.status != kEnabled) {
      registration.status = state.requires_approval ? kRequiresApproval : kEnabled;
    }
    registration.kind = kind;
    registration.bundle = bundle;
    registration.bundle_version = bundle_version;
    return {};
  });
  if (!written) {
    return InjectedFailure{ServiceError{"NSCocoaErrorDomain", 256, written.error()}};
  }
  return failure;
}

void unregister_job(const fs::path& root, std::string_view plist_name,
                    std::function<void(std::optional<ServiceError>)> completion) {
  auto state = read(root);
  const std::optional<std::uint64_t> delay =
      state ? state->completion_delay_ms : std::optional<std::uint64_t>(0);
  std::optional<ServiceError> failure = state ? state->unregister_failure : std::nullopt;
  auto confirm = [root, name = std::string(plist_name), failure,
                  completion = std::move(completion)] {
    if (!failure) {
      (void)update(root, [&](State& current) -> base::Status<std::string> {
        current.services.erase(name);
        return {};
      });
    }
    completion(failure);
  };
  if (!delay) {
    std::lock_guard lock(held().mutex);
    held().completions.push_back(std::move(confirm));
    return;
  }
  std::thread([confirm = std::move(confirm), wait = std::chrono::milliseconds(*delay)] {
    std::this_thread::sleep_for(wait);
    confirm();
  }).detach();
}

void open_login_items(const fs::path& root) {
  (void)update(root, [](State& state) -> base::Status<std::string> {
    ++state.settings_opened;
    return {};
  });
}

std::size_t release_held_completions_for_test() {
  std::vector<std::function<void()>> completions;
  {
    std::lock_guard lock(held().mutex);
    completions.swap(held().completions);
  }
  for (auto& completion : completions) {
    completion();
  }
  return completions.size();
}

}  // namespace quorvine::platform::service_management
