#pragma once
// The program proxy: the saved programs of `proxy-programs.json`, their checks and changes, the
// list the page reads, and the table of programs started through the local proxy.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "guard/mutation_guard.hpp"
#include "programs/app_binding.hpp"
#include "programs/app_binding_macos.hpp"
#include "programs/picker_cache.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::program_proxy {

using app_binding::AppBinding;
using app_binding::ApplicationResolution;

inline constexpr std::string_view kDocumentFileName = "proxy-programs.json";
inline constexpr std::uint32_t kSchemaVersion = 3;
inline constexpr std::size_t kMaxPrograms = 100;
inline constexpr std::uintmax_t kMaxDocumentBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxRevision = UINT64_MAX;

inline constexpr std::string_view kRevisionMovedText =
    "程序清单已更新，请刷新列表后重试；编辑内容仍保留";
inline constexpr std::string_view kProgramMissingText = "程序条目不存在";
inline constexpr std::string_view kRevisionOverflowText = "程序清单版本溢出";
inline constexpr std::string_view kDocumentTooLargeText = "程序代理清单超过大小限制";
inline constexpr std::string_view kDocumentShapeText = "程序代理清单版本或条目数量无效";

enum class ProgramProxyMode { Environment, Chromium };

inline auto record_enum(record::Tag<ProgramProxyMode>) {
  return record::enumeration<ProgramProxyMode>(
      "ProgramProxyMode",
      {{ProgramProxyMode::Environment, "environment"}, {ProgramProxyMode::Chromium, "chromium"}});
}

struct ProxyProgram {
  base::Uuid id;
  std::string name;
  std::string executable;  // empty for an entry bound to a macOS application
  std::optional<AppBinding> binding;
  std::optional<std::string> working_directory_relative;  // Windows bindings only
  std::vector<std::string> arguments;
  std::optional<std::string> working_directory;
  ProgramProxyMode mode = ProgramProxyMode::Environment;
};

inline auto record_table(record::Tag<ProxyProgram>) {
  using P = ProxyProgram;
  return record::strict_table<P>(
      "ProxyProgram", record::required("id", &P::id), record::required("name", &P::name),
      record::required("executable", &P::executable), record::optional("binding", &P::binding),
      record::optional("workingDirectoryRelative", &P::working_directory_relative),
      record::required("arguments", &P::arguments),
      record::optional("workingDirectory", &P::working_directory),
      record::required("mode", &P::mode));
}

struct ProgramDocument {
  std::uint32_t schema_version = kSchemaVersion;
  std::uint64_t revision = 0;
  std::vector<ProxyProgram> programs;
};

inline auto record_table(record::Tag<ProgramDocument>) {
  using D = ProgramDocument;
  return record::strict_table<D>(
      "ProgramDocument", record::required("schemaVersion", &D::schema_version),
      record::required("revision", &D::revision), record::required("programs", &D::programs));
}

// The page's input of `save_proxy_program`: no id means a new entry.
struct ProgramInput {
  std::optional<base::Uuid> id;
  std::string name;
  std::string executable;
  std::optional<AppBinding> binding;
  std::optional<std::string> working_directory_relative;
  std::vector<std::string> arguments;
  std::optional<std::string> working_directory;
  ProgramProxyMode mode = ProgramProxyMode::Environment;
};

inline auto record_table(record::Tag<ProgramInput>) {
  using P = ProgramInput;
  return record::strict_table<P>(
      "ProgramInput", record::optional("id", &P::id), record::required("name", &P::name),
      record::required("executable", &P::executable), record::optional("binding", &P::binding),
      record::optional("workingDirectoryRelative", &P::working_directory_relative),
      record::required("arguments", &P::arguments),
      record::optional("workingDirectory", &P::working_directory),
      record::required("mode", &P::mode));
}

// One row of the list the page reads: the saved entry's eight keys, then how usable it is now.
struct ProgramEntry {
  base::Uuid id;
  std::string name;
  std::string executable;
  std::optional<AppBinding> binding;
  std::optional<std::string> working_directory_relative;
  std::vector<std::string> arguments;
  std::optional<std::string> working_directory;
  ProgramProxyMode mode = ProgramProxyMode::Environment;
  bool available = false;
  ApplicationResolution resolution;
  std::optional<std::uint32_t> running_pid;
  bool launch_pending = false;  // tracked as alive, its process id not known yet
};

inline auto record_table(record::Tag<ProgramEntry>) {
  using E = ProgramEntry;
  return record::table<E>(
      "ProgramEntry", record::required("id", &E::id), record::required("name", &E::name),
      record::required("executable", &E::executable), record::required("binding", &E::binding),
      record::required("workingDirectoryRelative", &E::working_directory_relative),
      record::required("arguments", &E::arguments),
      record::required("workingDirectory", &E::working_directory),
      record::required("mode", &E::mode), record::required("available", &E::available),
      record::required("resolution", &E::resolution),
      record::required("runningPid", &E::running_pid),
      record::required("launchPending", &E::launch_pending));
}

struct ProgramState {
  std::uint64_t revision = 0;
  bool supported = true;
  std::string platform = "macos";
  std::string proxy_endpoint;
  bool core_running = false;
  std::vector<ProgramEntry> programs;
};

inline auto record_table(record::Tag<ProgramState>) {
  using S = ProgramState;
  return record::table<S>("ProgramState", record::required("revision", &S::revision),
                          record::required("supported", &S::supported),
                          record::required("platform", &S::platform),
                          record::required("proxyEndpoint", &S::proxy_endpoint),
                          record::required("coreRunning", &S::core_running),
                          record::required("programs", &S::programs));
}

// A program started through the proxy, as the table of launched programs tracks it.
class RunningProgram {
 public:
  // A launch under way; always alive.
  RunningProgram() = default;
  static RunningProgram child(base::process::Child child);
  static RunningProgram launched(app_binding::macos::RunningApplication application);
  static RunningProgram pending(app_binding::macos::SharedLaunchStatus status);

  // Whether the program still runs. Collects an ended child's exit status; a pending launch
  // whose attempt succeeded becomes the launched application.
  bool alive();
  // The process id, 0 while it is not known yet.
  std::uint32_t pid() const;

  bool is_starting() const { return std::holds_alternative<Starting>(state_); }
  bool is_pending() const {
    return std::holds_alternative<app_binding::macos::SharedLaunchStatus>(state_);
  }
  bool is_launched() const {
    return std::holds_alternative<app_binding::macos::RunningApplication>(state_);
  }

 private:
  struct Starting {};
  // A child that is never stopped when its entry goes: it is left to run and reaped apart.
  struct OwnChild {
    base::process::Child process;
    explicit OwnChild(base::process::Child child) : process(std::move(child)) {}
    OwnChild(const OwnChild&) = delete;
    OwnChild& operator=(const OwnChild&) = delete;
    ~OwnChild() { process.detach(); }
  };
  std::variant<Starting, std::unique_ptr<OwnChild>, app_binding::macos::RunningApplication,
               app_binding::macos::SharedLaunchStatus>
      state_;
};

inline constexpr std::chrono::seconds kResolutionFresh{30};
inline constexpr std::size_t kResolutionCacheLimit = 100;

// The program proxy's managed state; nothing of it is saved. Three parts, each with its own lock.
class ProgramProxyManager {
 public:
  explicit ProgramProxyManager(const base::Clock& clock = base::Clock::system())
      : clock_(clock), picker_(clock) {}

  // Orders every read-check-write of the program document and guards the table.
  std::mutex& table_mutex() { return table_mutex_; }
  // Program id -> the program started for it. Only under `table_mutex()`.
  std::map<base::Uuid, RunningProgram>& table() { return table_; }

  app_binding::picker_cache::Picker& picker() { return picker_; }

  // The resolution cache: a fresh resolution of this key, if any.
  std::optional<ApplicationResolution> cached_resolution(const std::string& key);
  void store_resolution(const std::string& key, const ApplicationResolution& resolution);

 private:
  const base::Clock& clock_;
  std::mutex table_mutex_;
  std::map<base::Uuid, RunningProgram> table_;
  app_binding::picker_cache::Picker picker_;
  std::mutex cache_mutex_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, ApplicationResolution>>
      cache_;
};

// Finding an installed application again; tests may stand in for the resolvers.
using BindingResolver = std::function<Result<ApplicationResolution>(const AppBinding&)>;
using DisplayResolver =
    std::function<Result<ApplicationResolution>(const AppBinding&, bool refresh)>;

// What the program commands use of the rest of the application.
struct Services {
  ProgramProxyManager& manager;
  std::function<bool()> core_running;       // the kernel's phase is `running`
  BindingResolver resolve_binding;          // empty: `program_proxy::resolve_binding`
  DisplayResolver resolve_display_binding;  // empty: `program_proxy::resolve_display_binding`
};

// Binding resolution for saving (signature fully checked) and for the program list (cached for
// 30 seconds, the stored requirement only compared).
ApplicationResolution resolve_binding(const AppBinding& binding);
ApplicationResolution resolve_display_binding(const AppBinding& binding,
                                              ProgramProxyManager& manager, bool refresh);
// A lookup's refusal text as an availability.
ApplicationResolution desktop_read_error(const AppBinding& binding, std::string_view message);

// Stored paths.
bool local_path(std::string_view text);
bool local_windows_path(std::string_view text);
bool valid_stored_path(std::string_view text);
bool is_executable(const std::filesystem::path& path);

AppError invalid(std::string_view text);
Status validate_fields(const ProxyProgram& program);
Status validate(const ProgramDocument& document);
Result<ProxyProgram> normalize_input(const ProgramInput& input);
Status check_revision(const ProgramDocument& document, std::uint64_t expected);
Status update_document(ProgramDocument& document, const ProxyProgram& program, bool replace);

// The document of the store; only a missing file reads as the empty document.
Result<ProgramDocument> programs(const storage::AppStorage& store);
// Writes the document as version 3, keeping the first copy of a version 1 or 2 file.
Status save_programs(const storage::AppStorage& store, const ProgramDocument& document);

Result<ProgramState> snapshot(const storage::AppStorage& store, const Services& services,
                              bool refresh);

// The work of the commands behind the capability gate.
Result<ProgramState> list_proxy_programs(const storage::AppStorage& store, const Services& services,
                                         bool refresh);
Result<ProgramState> save_proxy_program(const storage::AppStorage& store, const Services& services,
                                        const ProgramInput& input, std::uint64_t expected_revision);
Result<ProgramState> delete_proxy_program(const storage::AppStorage& store,
                                          const Services& services, const base::Uuid& program_id,
                                          std::uint64_t expected_revision);

// The launch through the local proxy.
inline constexpr std::string_view kProxyHost = "http://127.0.0.1:";
// The variables every launched program gets, in order.
std::vector<std::pair<std::string, std::string>> proxy_environment(std::uint16_t port);
// The command line: the Chromium proxy switches first in that mode, then the entry's own.
std::vector<std::string> proxy_arguments(const ProxyProgram& program, std::uint16_t port);
// A process of the system running exactly this executable path.
std::optional<std::uint32_t> running_program(const std::filesystem::path& executable);

inline constexpr std::chrono::seconds kPortProbeTimeout{2};

// The entry as it will be launched: a bound application found again, then the same checks as a
// program given by path.
Result<ProxyProgram> resolve_launch_program(const ProxyProgram& program);
// Starts a prepared entry; the message says why it did not start.
base::Result<RunningProgram, std::string> launch_resolved(const ProxyProgram& program,
                                                          std::uint16_t port);
// The work of `launch_proxy_program`.
Result<ProgramState> launch_proxy_program(const storage::AppStorage& store,
                                          const Services& services,
                                          user_rules::ConfigurationMutationGuard& guard,
                                          const base::Uuid& program_id,
                                          std::uint64_t expected_revision);

}  // namespace quorvine::program_proxy
