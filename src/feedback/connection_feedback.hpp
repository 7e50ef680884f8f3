#pragma once
// What the connection is doing right now: one revisioned record per operation (a start, a mode
// switch, a restore, a re-check), the phases reported against it, the background probe that turns
// real connectivity into a health value, and the page's two commands.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "checks/network_safety.hpp"
#include "guard/mutation_guard.hpp"
#include "kernel_app/runtime.hpp"
#include "session/neighbours.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::connection_feedback {

inline constexpr std::string_view kEvent = "connection-feedback";
inline constexpr std::string_view kNotRunningText = "代理服务当前未运行";
inline constexpr std::string_view kTunRecheckText = "TUN 请使用诊断页执行完整检测";

// How long a finished probe tries to take the configuration permit for its commit, and the pause
// between two tries.
inline constexpr std::chrono::seconds kCommitWait{2};
inline constexpr std::chrono::milliseconds kCommitRetryPause{25};

enum class Phase : std::uint8_t {
  Idle,
  Validating,
  Starting,
  Applying,
  TunInterface,
  TunRoute,
  TunDns,
  TunInternet,
  Enabled,
  Failed,
};

inline auto record_enum(record::Tag<Phase>) {
  return record::enumeration<Phase>("Phase", {{Phase::Idle, "idle"},
                                              {Phase::Validating, "validating"},
                                              {Phase::Starting, "starting"},
                                              {Phase::Applying, "applying"},
                                              {Phase::TunInterface, "tun_interface"},
                                              {Phase::TunRoute, "tun_route"},
                                              {Phase::TunDns, "tun_dns"},
                                              {Phase::TunInternet, "tun_internet"},
                                              {Phase::Enabled, "enabled"},
                                              {Phase::Failed, "failed"}});
}

// "Idle", "Validating", ...: the phase as the start-up log names it.
std::string_view log_name(Phase phase);
// Validating through TunInternet.
bool running(Phase phase);

enum class Health : std::uint8_t { Unchecked, Checking, Healthy, Partial, Unavailable };

inline auto record_enum(record::Tag<Health>) {
  return record::enumeration<Health>("Health", {{Health::Unchecked, "unchecked"},
                                                {Health::Checking, "checking"},
                                                {Health::Healthy, "healthy"},
                                                {Health::Partial, "partial"},
                                                {Health::Unavailable, "unavailable"}});
}

// No checks: unchecked; all passed: healthy; some: partial; none: unavailable. The advisory
// check counts like the others.
Health health_of(const std::vector<network_safety::NetworkSafetyCheck>& checks);

// The page's view of the record.
struct Snapshot {
  std::uint64_t revision = 0;
  std::uint64_t operation = 0;
  Phase phase = Phase::Idle;
  models::NetworkMode mode = models::NetworkMode::Manual;
  Health health = Health::Unchecked;
  bool retrying = false;
  std::uint64_t elapsed_ms = 0;
  std::optional<UserMessage> issue;
  std::vector<network_safety::NetworkSafetyCheck> checks;
};

inline auto record_table(record::Tag<Snapshot>) {
  using S = Snapshot;
  return record::table<S>(
      "Snapshot", record::required("revision", &S::revision),
      record::required("operation", &S::operation), record::required("phase", &S::phase),
      record::required("mode", &S::mode), record::required("health", &S::health),
      record::required("retrying", &S::retrying), record::required("elapsedMs", &S::elapsed_ms),
      record::required("issue", &S::issue), record::required("checks", &S::checks));
}

// What the application lends the feedback.
struct Environment {
  std::function<Result<storage::AppStorage>()> open_store;
  user_rules::RunningIdentityProbe running_identity;
  // Whether the application's system-proxy takeover is still in force.
  std::function<bool()> system_proxy_active;
  // Set once the exit clean-up has begun.
  std::function<bool()> exiting;
  // Sends one event to the page; a failure to deliver is ignored.
  session::EventSink emit;
  user_rules::ConfigurationMutationGuard* guard = nullptr;
  // Where the probe's checks go.
  network_safety::Reach reach;
};

// Everything a check result depends on. Besides the profile, the run, the rules, the ports and
// the mode: the profile's cost preferences revision, its manual pin and the domain-routing
// document's revision, since each of them changes what the kernel runs.
struct Context {
  std::array<std::uint8_t, 32> profile_digest{};
  user_rules::RunningIdentity run_identity;
  std::uint64_t rules_revision = 0;
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;
  models::NetworkMode mode = models::NetworkMode::Manual;
  std::optional<base::Uuid> active_profile_id;
  std::optional<base::Uuid> active_revision_id;
  std::uint64_t cost_revision = 0;
  std::optional<std::string> manual_pin;
  std::uint64_t routing_revision = 0;

  friend bool operator==(const Context&, const Context&) = default;

  // Fresh from storage and the kernel; no running kernel: Runtime "代理服务当前未运行".
  static Result<Context> read(const Environment& environment);
};

// The managed object: created once at start-up, shared by every caller, never copied.
class ConnectionFeedback final : public session::ConnectionFeedback,
                                 public runtime::ConnectionFeedbackHook {
 public:
  explicit ConnectionFeedback(Environment environment);
  ~ConnectionFeedback() override;
  ConnectionFeedback(const ConnectionFeedback&) = delete;
  ConnectionFeedback& operator=(const ConnectionFeedback&) = delete;

  // A new operation in `phase`; every earlier one is void from now on. Returns its id.
  std::uint64_t begin(models::NetworkMode mode, Phase phase);
  void advance(std::uint64_t operation, Phase phase);
  void starting();
  void fail(std::uint64_t operation, const AppErrorDto& error) override;
  void tun_attempt(std::uint64_t operation, bool retrying) override;
  void tun_report(std::uint64_t operation,
                  const network_safety::NetworkSafetyReport& report) override;
  void probe_with(std::uint64_t operation, const models::AppSettings& settings,
                  std::optional<network_safety::NetworkSafetyReport> report) override;
  // An empty operation in the current mode.
  void invalidate() override;
  void invalidate_if(std::uint64_t operation);
  // The snapshot after making sure its result still describes the running connection.
  Snapshot inspect_current();
  Snapshot snapshot() const;
  void emit() const;
  std::uint64_t current() override;

  // The session's view.
  std::uint64_t begin(models::NetworkMode mode, session::FeedbackPhase phase) override;
  void advance(std::uint64_t operation, session::FeedbackPhase phase) override;
  // The kernel supervisor's view.
  void starting(const runtime::AppHandle& app) override;
  void invalidate(const runtime::AppHandle& app) override;

  const Environment& environment() const { return environment_; }
  // Ends every probe task and waits for them; no probe starts afterwards. Called before what the
  // environment borrows goes away.
  void close();

 private:
  struct State {
    std::vector<network_safety::NetworkSafetyCheck> checks;
    std::optional<UserMessage> issue;
    std::uint64_t revision = 0;
    std::uint64_t operation = 0;
    std::uint64_t elapsed_ms = 0;
    bool retrying = false;
    models::NetworkMode mode = models::NetworkMode::Manual;
    Health health = Health::Unchecked;
    Phase phase = Phase::Idle;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::optional<Context> context;
  };
  using Outcome = Result<network_safety::NetworkSafetyReport>;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Under `mutex_`: the new operation, its cancellation published.
  std::uint64_t begin_locked(models::NetworkMode mode, Phase phase);
  // Makes `change` when `operation` is current (none: always), raising the revision and
  // recomputing the elapsed time; whether it did. The caller sends the event.
  bool apply(std::optional<std::uint64_t> operation, const std::function<void(State&)>& change);
  Snapshot snapshot_locked() const;
  void send(const Snapshot& snapshot) const;
  void run_probe(std::uint64_t operation, const models::AppSettings& settings,
                 const std::optional<network_safety::NetworkSafetyReport>& report,
                 const Context& context, std::stop_token stop);
  // The probe's check; none when a newer operation began meanwhile.
  std::optional<Outcome> check(std::uint64_t operation, const models::AppSettings& settings,
                               const std::optional<network_safety::NetworkSafetyReport>& report,
                               std::stop_token stop);
  void commit(std::uint64_t operation, Outcome outcome, bool report_handed_in,
              const Context& context, std::stop_token stop);
  void spawn(std::function<void()> work);

  Environment environment_;
  mutable std::mutex mutex_;
  State state_;                 // under mutex_
  std::stop_source operation_;  // under mutex_: stopped when a newer operation begins
  std::mutex tasks_mutex_;
  std::vector<Task> tasks_;  // under tasks_mutex_
  bool closed_ = false;      // under tasks_mutex_
};

// The command `recheck_connection`: a fresh probe of a running manual or system-proxy connection.
Result<Snapshot> recheck_connection(ConnectionFeedback& feedback);

}  // namespace quorvine::connection_feedback
