#pragma once
// The network mode controller's records and pure decisions: the request and its planning into
// steps, the snapshot the page and the status menu see, its projection from one observation, the
// check of an action's outcome, and the service that keeps the current snapshot with its serials.

#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "kernel/runtime_process.hpp"
#include "kernel_app/runtime.hpp"
#include "kernel_app/runtime_app.hpp"
#include "lifecycle/lifecycle.hpp"
#include "routing_app/ingress.hpp"
#include "session/neighbours.hpp"
#include "session/session.hpp"
#include "session/session_resume.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"

namespace quorvine::proxy_control {

using models::NetworkMode;
using models::RuntimePhase;

inline constexpr std::string_view kProxyControlStateEvent = "proxy-control-state";
inline constexpr std::string_view kBusyText = "代理正在执行另一项操作，请等待结果。";
inline constexpr std::string_view kUnverifiedText = "本次操作的实际网络状态待核对。";
inline constexpr std::string_view kUnverifiedTitle = "状态待核对";
inline constexpr std::string_view kUnfinishedStopLabel = "关闭未完成";
// The unfinished stop's message while services still point at the stopped kernel: their names,
// the port, and the ways out.
inline constexpr std::string_view kStillPointingStopText =
    "核心已停止，{} 仍指向已停止的核心（127.0.0.1:{}）。请点击停止；若停止被拒绝，请先启动再停止，"
    "或在系统设置中关闭这些代理后再停止";
inline constexpr std::string_view kTunHintUndetermined = "TUN 权限与接管状态待核对";
// The route row's label while its status is being read again.
inline constexpr std::string_view kRouteCheckingLabel = "路由 · 核对中";

// Activity labels shown as `busy` while an action runs.
inline constexpr std::string_view kRefreshing = "refreshing";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kSwitching = "switching";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kRouting = "routing";

// ---- requests and planning ----

enum class Action { Refresh, Start, Switch, Stop };

struct Request {
  Action action = Action::Refresh;
  std::optional<NetworkMode> mode;
};

// Reads the command's `request`: an object tagged by `action`, or the array form
// [action, mode]. The error is the JSON reader's text.
base::Result<Request, std::string> read_request(std::string_view json_text);
base::Result<Request, std::string> read_request(const base::json::Value& value);

std::string_view activity_label(Action action);

// The route toggle handed out with every snapshot and sent back unchanged.
struct RouteIntent {
  bool enabled = false;
  std::uint64_t expected_revision = 0;
  std::optional<base::Uuid> profile_id;
  std::optional<base::Uuid> profile_revision;
  bool confirmed = true;

  friend bool operator==(const RouteIntent&, const RouteIntent&) = default;
};

inline auto record_table(record::Tag<RouteIntent>) {
  using R = RouteIntent;
  return record::table<R>("RouteIntent", record::required("enabled", &R::enabled),
                          record::required("expectedRevision", &R::expected_revision),
                          record::required("profileId", &R::profile_id),
                          record::required("profileRevision", &R::profile_revision),
                          record::required("confirmed", &R::confirmed));
}

struct Step {
  enum class Kind { SetMode, PrepareTun, StopCore, WaitForTunPorts, StartCore };
  Kind kind = Kind::StartCore;
  NetworkMode mode = NetworkMode::Manual;  // SetMode only

  friend bool operator==(const Step&, const Step&) = default;
};

struct Plan {
  enum class Kind { Unchanged, Apply, Transition };
  Kind kind = Kind::Unchanged;
  NetworkMode target = NetworkMode::Manual;
  bool stop = false;   // Transition: may stop the running kernel
  bool start = false;  // Transition: starts the kernel

  friend bool operator==(const Plan&, const Plan&) = default;
};

base::Result<Plan, AppErrorDto> plan(Action action, std::optional<NetworkMode> requested,
                                     NetworkMode current, RuntimePhase phase,
                                     bool system_proxy_active);

std::vector<Step> transition_steps(NetworkMode current, NetworkMode target, const Plan& plan);

// ---- the snapshot ----

struct Presentation {
  std::string state = "checking";
  std::string label = "状态待确认";
  std::string message = "正在读取代理状态";
  bool active = false;
  bool system_proxy_active = false;
  bool tun_active = false;

  friend bool operator==(const Presentation&, const Presentation&) = default;
};

inline auto record_table(record::Tag<Presentation>) {
  using P = Presentation;
  return record::table<P>(
      "Presentation", record::required("state", &P::state), record::required("label", &P::label),
      record::required("message", &P::message), record::required("active", &P::active),
      record::required("systemProxyActive", &P::system_proxy_active),
      record::required("tunActive", &P::tun_active));
}

struct RouteControl {
  bool active = false;
  bool enabled = false;
  std::string label;
  std::string message;
  bool ready_to_toggle = false;
  RouteIntent intent;
  std::uint64_t domains = 0;
  std::string target;

  friend bool operator==(const RouteControl&, const RouteControl&) = default;
};

inline auto record_table(record::Tag<RouteControl>) {
  using R = RouteControl;
  return record::table<R>(
      "RouteControl", record::required("active", &R::active),
      record::required("enabled", &R::enabled), record::required("label", &R::label),
      record::required("message", &R::message),
      record::required("readyToToggle", &R::ready_to_toggle),
      record::required("intent", &R::intent), record::required("domains", &R::domains),
      record::required("target", &R::target));
}

struct Snapshot {
  std::uint64_t serial = 0;
  std::uint64_t completed = 0;
  std::optional<std::string> busy;
  Presentation network;
  std::optional<RouteControl> route;
  bool can_start = false;
  bool can_stop = false;
  bool can_switch = false;
  bool tun_supported = true;
  std::string tun_hint;
  std::string detail;
  // Not written to JSON.
  std::uint64_t action_serial = 0;
  std::optional<NetworkMode> mode;

  // The value before the first observation, and the placeholder of a failed reading.
  static Snapshot initial() { return Snapshot{}; }

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline auto record_table(record::Tag<Snapshot>) {
  using S = Snapshot;
  return record::table<S>(
      "Snapshot", record::required("serial", &S::serial),
      record::required("completed", &S::completed), record::required("busy", &S::busy),
      record::required("network", &S::network), record::required("route", &S::route),
      record::required("canStart", &S::can_start), record::required("canStop", &S::can_stop),
      record::required("canSwitch", &S::can_switch),
      record::required("tunSupported", &S::tun_supported),
      record::required("tunHint", &S::tun_hint), record::required("detail", &S::detail));
}

// ---- the inputs of the projection ----

// The traffic entry point in effect, as the domain routing classifies it.
using domain_routing::ingress::IngressState;

// What the controller reads of the domain routing's verified state.
struct RouteStatus {
  bool enabled = false;             // the routing document's switch
  std::uint64_t revision = 0;       // the routing document's revision
  std::uint64_t draft_domains = 0;  // domains of the draft policy
  std::string draft_target;         // the draft policy's target group
  std::string readiness;            // "ready", "no_profile", "wrong_mode", ...
  std::string verification;         // "verified", "changed", "mismatch", ...
  IngressState ingress = IngressState::Unknown;
  std::string status;  // the routing status text
  std::optional<base::Uuid> profile_id;
  std::optional<base::Uuid> profile_revision;
  // False when the kernel left the live rule check without an answer: the verification says
  // nothing new of the rules.
  bool answered = true;

  friend bool operator==(const RouteStatus&, const RouteStatus&) = default;
};

enum class ProxyReading { Off, On, Undetermined };

struct Observed {
  models::AppSettings settings;
  runtime::RuntimeStatus runtime;
  std::optional<base::Uuid> active_profile_id;
  std::optional<base::Uuid> active_revision_id;
  bool desired_running = false;
  bool admitted = false;
  ProxyReading system_proxy = ProxyReading::Undetermined;
  // While the snapshot document stands, the services of which a protocol points at one of the
  // application's endpoints, and that endpoint's port (the system-proxy status's).
  std::vector<std::string> proxy_pointing;
  std::uint16_t proxy_pointing_port = 0;
  session_resume::ResumePhase resume_phase = session_resume::ResumePhase::Idle;
};

Snapshot project(Observed observed, const std::optional<RouteStatus>& route,
                 std::optional<IngressState> ingress,
                 std::optional<session::TunHelperStatus> helper);

// ---- verification ----

struct Expected {
  enum class Kind { Settled, Any, Running, Configured, Closed };
  Kind kind = Kind::Any;
  NetworkMode mode = NetworkMode::Manual;  // Running and Configured

  // What a planned action aims for.
  static Expected for_plan(const Plan& plan, NetworkMode stored);

  base::Result<base::Unit, AppErrorDto> verify(const Snapshot& snapshot) const;
};

// ---- the service ----

// One action and one observation at a time, and the current snapshot with its serials.
class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Taken without waiting by the action path and the observation path.
  std::binary_semaphore& action_permit() { return action_permit_; }
  std::binary_semaphore& observation_permit() { return observation_permit_; }

  Snapshot begin(std::string_view label);
  // A successful action's detail is its `notice`, when it has one.
  Snapshot finish(Snapshot fresh, std::string_view label,
                  const base::Result<base::Unit, AppErrorDto>& outcome,
                  std::optional<std::string> notice = std::nullopt);
  // Stores an observation only when nothing happened since it began at `expected_serial`.
  std::optional<Snapshot> accept_read(std::uint64_t expected_serial, Snapshot fresh);

  // The snapshot under its lock, for a few field reads.
  class Guard {
   public:
    const Snapshot& operator*() const { return service_.snapshot_; }
    const Snapshot* operator->() const { return &service_.snapshot_; }

   private:
    friend class Service;
    explicit Guard(Service& service) : service_(service), lock_(service.mutex_) {}
    Service& service_;
    std::lock_guard<std::mutex> lock_;
  };
  Guard state() { return Guard(*this); }

  Snapshot current() const;

 private:
  mutable std::mutex mutex_;
  Snapshot snapshot_;
  std::binary_semaphore action_permit_{1};
  std::binary_semaphore observation_permit_{1};
};

// ---- the driver's admission and phase ----

// May a step run now: refused as a state conflict while a phase bit is set or the word changes
// between two reads.
base::Result<base::Unit, AppErrorDto> admit(const lifecycle::Lifecycle& lifecycle);

using StepResult = base::Result<base::Unit, AppErrorDto>;

// The seam between the executor and the machine.
class NetworkDriver {
 public:
  virtual ~NetworkDriver() = default;
  virtual StepResult admit() = 0;
  virtual RuntimePhase phase() = 0;
  virtual StepResult step(const Step& step) = 0;
};

// The production driver: the kernel session's start and stop, the mode setting and the helper.
class NativeDriver final : public NetworkDriver {
 public:
  NativeDriver(const runtime::AppHandle& app, runtime::MihomoRuntime& runtime,
               const lifecycle::Lifecycle& lifecycle = lifecycle::PROCESS_LIFECYCLE)
      : app_(app), runtime_(runtime), lifecycle_(lifecycle) {}
  // With the session whose steps it runs.
  NativeDriver(session::SessionContext& session,
               const lifecycle::Lifecycle& lifecycle = lifecycle::PROCESS_LIFECYCLE)
      : app_(session.app), runtime_(session.runtime), lifecycle_(lifecycle), session_(&session) {}

  StepResult admit() override { return proxy_control::admit(lifecycle_); }
  RuntimePhase phase() override { return runtime_.status(&app_).phase; }
  StepResult step(const Step& step) override;

 private:
  StepResult prepare_tun();

  const runtime::AppHandle& app_;
  runtime::MihomoRuntime& runtime_;
  const lifecycle::Lifecycle& lifecycle_;
  session::SessionContext* session_ = nullptr;
};

}  // namespace quorvine::proxy_control
