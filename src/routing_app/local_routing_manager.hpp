#pragma once
// What remains of the retired local model relay: the manager whose lock serialises changes of its
// settings document and of the Codex attach, the clean-ups at start-up and exit, the status record
// for the page, the stability loop's target and the five relay commands.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "routing/local_routing_codex.hpp"
#include "routing/local_routing_settings.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::local_routing {

// The relay's status for the page. The relay never runs, so its counters stay at zero; the
// access token is never part of it.
struct RouteSnapshot {
  std::uint64_t revision = 0;
  bool enabled = false;
  bool running = false;
  RouteSettings settings;
  std::string endpoint;
  std::uint64_t requests = 0;
  std::uint64_t active = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint16_t last_status = 0;
  // The last failed clean-up at start-up or exit, so that the user learns that Codex may still
  // point at the relay; none otherwise.
  std::optional<std::string> last_error;
  std::optional<base::json::Value> last_diagnostic;
  codex::CodexStatus codex;
  base::json::Value stability;  // the stability loop's snapshot
};

inline auto record_table(record::Tag<RouteSnapshot>) {
  using S = RouteSnapshot;
  return record::table<S>(
      "RouteSnapshot", record::required("revision", &S::revision),
      record::required("enabled", &S::enabled), record::required("running", &S::running),
      record::required("settings", &S::settings), record::required("endpoint", &S::endpoint),
      record::required("requests", &S::requests), record::required("active", &S::active),
      record::required("completed", &S::completed), record::required("failed", &S::failed),
      record::required("lastStatus", &S::last_status),
      record::required("lastError", &S::last_error),
      record::required("lastDiagnostic", &S::last_diagnostic), record::required("codex", &S::codex),
      record::required("stability", &S::stability));
}

struct SetCodexRouteArgs {
  bool attach = false;
  std::string expected_config_revision;
  bool confirmed = false;
};

inline auto record_table(record::Tag<SetCodexRouteArgs>) {
  using A = SetCodexRouteArgs;
  return record::table<A>("SetCodexRouteArgs", record::required("attach", &A::attach),
                          record::required("expectedConfigRevision", &A::expected_config_revision),
                          record::required("confirmed", &A::confirmed));
}

struct SetLocalRouteEnabledArgs {
  bool enabled = false;
  std::uint64_t expected_revision = 0;
  bool confirmed = false;
};

inline auto record_table(record::Tag<SetLocalRouteEnabledArgs>) {
  using A = SetLocalRouteEnabledArgs;
  return record::table<A>("SetLocalRouteEnabledArgs", record::required("enabled", &A::enabled),
                          record::required("expectedRevision", &A::expected_revision),
                          record::required("confirmed", &A::confirmed));
}

struct SaveLocalRouteArgs {
  RouteSettings settings;
  std::uint64_t expected_revision = 0;
};

inline auto record_table(record::Tag<SaveLocalRouteArgs>) {
  using A = SaveLocalRouteArgs;
  return record::table<A>("SaveLocalRouteArgs", record::required("settings", &A::settings),
                          record::required("expectedRevision", &A::expected_revision));
}

// What the manager borrows of the application.
struct ManagerEnvironment {
  std::function<Result<storage::AppStorage>()> open_store;
  // The user's home folder; none when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> home;
  std::function<base::json::Value()> stability_snapshot;
};

class LocalRoutingManager {
 public:
  // The relay lock, held while alive. An exception that leaves its holder marks the lock broken.
  class Held {
   public:
    explicit Held(LocalRoutingManager& manager);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    LocalRoutingManager& manager_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit LocalRoutingManager(ManagerEnvironment environment);

  // Takes the relay lock; fails for good once an operation ended abnormally while holding it.
  Result<std::unique_ptr<Held>> lock();
  // The status record; takes the lock itself.
  Result<RouteSnapshot> snapshot();

  // The start-up clean-up: the Codex attach undone, a stored enabled relay switched off.
  Status bootstrap();
  // The exit clean-up (also before an update install): the Codex attach undone, then a relay
  // command in progress waited for.
  Status shutdown();
  // What the stability loop checks: the enabled relay's upstream, otherwise ChatGPT.
  Result<Upstream> stability_target();

  Result<RouteSnapshot> set_codex_route(const SetCodexRouteArgs& args);
  Result<RouteSnapshot> set_local_route_enabled(const SetLocalRouteEnabledArgs& args);
  Result<RouteSnapshot> save_local_route(const SaveLocalRouteArgs& args);
  // A status only while something is left to clean up; none otherwise.
  Result<std::optional<RouteSnapshot>> legacy_route_status();
  Result<RouteSnapshot> local_route_status();

 private:
  // The store and the relay document in it.
  struct Opened {
    storage::AppStorage store;
    RouteDocument document;
  };
  Result<Opened> open_document() const;
  Result<std::filesystem::path> codex_config() const;
  // Undoes a recorded Codex attach without an expected revision.
  Status restore_codex(const std::filesystem::path& app_data) const;
  // A stored change: the revision raised by one, then the whole document written.
  static Status store_change(RouteDocument& document, const std::filesystem::path& app_data);
  enum class Cleanup { Startup, Exit };
  // Writes the failure of a clean-up to the application log and keeps it for the status.
  void remember_cleanup_failure(Cleanup cleanup, const AppError& error);
  void forget_cleanup_failure();
  std::optional<std::string> cleanup_failure() const;

  ManagerEnvironment environment_;
  std::mutex relay_;
  std::atomic<bool> broken_{false};
  mutable std::mutex failure_mutex_;
  std::optional<std::string> cleanup_failure_;  // under failure_mutex_
};

}  // namespace quorvine::local_routing
