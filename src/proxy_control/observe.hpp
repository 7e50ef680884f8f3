#pragma once
// Reading the live network state into a controller snapshot, and the observation that stores and
// publishes it when no action interfered.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "kernel/runtime_process.hpp"
#include "lifecycle/lifecycle.hpp"
#include "proxy_control/proxy_control.hpp"
#include "proxy_control/slow_reads.hpp"
#include "session/neighbours.hpp"
#include "session/session_resume.hpp"
#include "store/error.hpp"
#include "store/storage.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::proxy_control {

// The ingress read in TUN mode without a route status is bounded by this deadline.
inline constexpr std::chrono::seconds kIngressDeadline{3};

// The domain routing as the controller reads it.
class DomainRouting {
 public:
  virtual ~DomainRouting() = default;
  // The verified routing state; an error reads as no route status.
  virtual base::Result<RouteStatus, std::string> verified_state() = 0;
  // The traffic entry point while the kernel runs; failures read as `Unknown`.
  virtual IngressState read_ingress(const models::AppSettings& settings,
                                    std::chrono::steady_clock::time_point deadline) = 0;
};

// The application's answer while domain routing is not part of the build: no route status, and
// an entry point nobody has classified.
class NoDomainRouting final : public DomainRouting {
 public:
  base::Result<RouteStatus, std::string> verified_state() override;
  IngressState read_ingress(const models::AppSettings& settings,
                            std::chrono::steady_clock::time_point deadline) override;
};

// The status menu's proxy controls, handed every published snapshot.
class StatusMenuControls {
 public:
  virtual ~StatusMenuControls() = default;
  virtual void update_controls(const Snapshot& snapshot) = 0;
};

// The application's answer while the status menu is not part of the build: nothing to update.
class NoStatusMenu final : public StatusMenuControls {
 public:
  void update_controls(const Snapshot&) override {}
};

// The observations' slow reads, shared by every observation of the application; `follow_up`
// observes again when one of them ends with news.
struct SlowReads {
  SlowReads(Spawn spawn_work, const std::function<void()>& follow_up)
      : spawn(std::move(spawn_work)),
        route(std::make_shared<SlowRead<RouteStatus>>(follow_up)),
        helper(std::make_shared<SlowRead<session::TunHelperStatus>>(follow_up)),
        ingress(std::make_shared<SlowRead<IngressState>>(follow_up)) {}

  Spawn spawn;
  std::shared_ptr<SlowRead<RouteStatus>> route;
  std::shared_ptr<SlowRead<session::TunHelperStatus>> helper;
  // Keyed by the kernel run it was read for.
  std::shared_ptr<SlowRead<IngressState>> ingress;
};

// Everything a reading borrows from the application.
struct Environment {
  const lifecycle::Lifecycle& lifecycle;
  Service& service;
  std::function<Result<storage::AppStorage>()> open_store;
  std::function<runtime::RuntimeStatus()> kernel_status;
  std::function<session_resume::ResumePhase()> resume_phase;
  std::function<Result<system_proxy::SystemProxyStatus>()> system_proxy_status;
  // The kernel runs on a helper-opened TUN device.
  std::function<bool()> has_device_config;
  std::shared_ptr<session::TunHelperClient> helper;
  std::shared_ptr<DomainRouting> routing;
  std::shared_ptr<StatusMenuControls> menu;
  session::EventSink events;
  // None: an observation waits for its slow reads itself.
  std::shared_ptr<SlowReads> slow_reads = nullptr;
};

// The caller's route status (`Given`, possibly none), `Read` to gather it here together with
// the helper status, or `Latest` to take what the slow reads have now without waiting for them.
struct ReadRoute {};
struct GivenRoute {
  std::optional<RouteStatus> status;
};
struct LatestRoute {};
using RouteSource = std::variant<ReadRoute, GivenRoute, LatestRoute>;

// The guarded bodies of a reading.
base::Result<Observed, AppErrorDto> observe_basic(const Environment& env);
base::Result<bool, AppErrorDto> unchanged_since(const Environment& env, const Observed& observed);

// The live state as a snapshot; the placeholder when a source fails or changed under the read.
// `LatestRoute` needs the environment's slow reads.
Snapshot read(const Environment& env, const RouteSource& source);

// Stores and publishes a fresh reading unless an action or another observation interferes. With
// the environment's slow reads it never waits on the kernel or the helper: what they have not
// answered yet comes from their last answers, marked as being checked while a read hangs.
Snapshot observe(const Environment& env);

// The published JSON form.
std::string snapshot_json(const Snapshot& snapshot);

}  // namespace quorvine::proxy_control
