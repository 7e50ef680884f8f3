// The kernel's TUN starts through the privileged helper (the helper's own root kernel, or a device
// the helper opens for the application's kernel), the session's heartbeat, and the wait for the
// ports of a stopped TUN kernel.

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "base/random.hpp"
#include "base/sync.hpp"
#include "base/yaml_edit.hpp"
#include "kernel/controller_session.hpp"
#include "kernel/device_config.hpp"
#include "kernel_app/runtime.hpp"
#include "lifecycle/lifecycle.hpp"
#include "store/models.hpp"
#include "store/record.hpp"

namespace quorvine::runtime {
namespace {

namespace yaml = base::yaml;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLeaseBytes = 32;
constexpr std::string_view kMihomoName = "mihomo";
constexpr std::string_view kLevelInfo = "info";

// A missing key, an empty list or a value that is no list all mean no IPv6.
bool device_wants_ipv6(const yaml::Node& tun) {
  const yaml::Node addresses = yaml::find(tun, "inet6-address");
  return addresses.IsDefined() && yaml::is_sequence(addresses) && addresses.size() > 0;
}

// One heartbeat thread's own state; it shares only the stop flag and the heartbeat record.
struct Beat {
  std::string lease;
  // Shared with the runtime, which raises it to end this thread.
  std::shared_ptr<std::atomic<bool>> stop;
  SharedHeartbeat state;
  // The record's generation when this thread was started; a different one there means the session
  // has moved on.
  std::uint64_t generation = 0;
  std::shared_ptr<TunHelperHook> helper;
};

// With prompt answers and unscaled times, a helper that falls silent after a confirmation at 0 s
// fails at 4, 8, ... 56 s without consequence. The failure at 60 s is the first late one, 64 s the
// second and 68 s the third, 8 s after the first, so the thread gives up there. One confirmation
// in between resets both counts.
void run_heartbeat(const Beat& beat) {
  // The thread's start counts as a confirmation, so a helper that never answers still gets the
  // full stale period.
  auto last_confirmed = Clock::now();
  std::uint8_t failures = 0;
  std::uint8_t late_failures = 0;
  // Set by the first failure 60 s or more after the last confirmation (late_failures > 0).
  Clock::time_point first_late{};
  // Stops at 255: a wrap to 0 would put a count back below the give-up limit.
  const auto saturating_add = [](std::uint8_t& count) {
    if (count < UINT8_MAX) {
      ++count;
    }
  };
  for (;;) {
    if (beat.stop->load()) {
      return;
    }
    std::this_thread::sleep_for(base::scaled(kHeartbeatInterval));
    if (beat.stop->load()) {
      return;
    }
    const base::Status<std::string> answer = beat.helper->heartbeat(beat.lease);
    // The flag may be raised while the request blocks; an answer that arrives after that says
    // nothing about a live session and is dropped.
    if (beat.stop->load()) {
      return;
    }
    const auto now = Clock::now();
    if (answer) {
      last_confirmed = now;
      failures = 0;
      late_failures = 0;
      continue;
    }
    saturating_add(failures);
    // Failures this early are counted but do not start the give-up span.
    if (now - last_confirmed < base::scaled(kHeartbeatStale)) {
      continue;
    }
    if (late_failures == 0) {
      first_late = now;
    }
    saturating_add(late_failures);
    if (late_failures < kHeartbeatGiveUpCount || failures < kHeartbeatGiveUpCount ||
        now - first_late < base::scaled(kHeartbeatGiveUpSpan)) {
      continue;
    }
    // The record outlives this thread and is shared with its successors, so the failure is written
    // only while the generation still matches. The lock is released before `stop_lease`, which
    // blocks for a helper request that readers of the record should not wait for.
    bool current = false;
    {
      auto state = beat.state->lock();
      current = state->generation == beat.generation;
      if (current) {
        state->failure =
            std::string(kHeartbeatFailedText) + AppError::runtime(answer.error()).display();
      }
    }
    if (current) {
      (void)beat.helper->stop_lease(beat.lease);
    }
    return;
  }
}

// Configuration changes of the helper's kernel, which take the helper's policy on their way.
class HelperRoute final : public mihomo_api::ConfigurationRoute {
 public:
  HelperRoute(std::shared_ptr<TunHelperHook> helper, std::string lease)
      : helper_(std::move(helper)), lease_(std::move(lease)) {}

  Status reload(std::string_view yaml) override { return done(helper_->reload(lease_, yaml)); }
  Status set_mode(models::RoutingMode mode) override {
    return done(helper_->set_mode(lease_, record::spelling(mode)));
  }

 private:
  // Turns the helper's error text into the application's runtime error.
  static Status done(base::Status<std::string> outcome) {
    if (!outcome) {
      return fail(AppError::runtime(std::move(outcome).error()));
    }
    return {};
  }

  // Shared ownership keeps the helper client alive for as long as the controller session holds
  // this route.
  std::shared_ptr<TunHelperHook> helper_;
  std::string lease_;
};

}  // namespace

std::string new_tun_lease() {
  return base::random_hex(kLeaseBytes);
}

// Whatever can fail comes first: helper, readiness, ports, then the helper's start. The run is
// recorded only once the helper's kernel is up, so a failure leaves no lease, pid or ports of this
// attempt behind.
Result<RuntimeStatus> MihomoRuntime::start_tun(const AppHandle& app, std::string_view config_text) {
  return admitted_start([&]() -> Result<RuntimeStatus> {
    const auto helper = tun_helper();
    if (!helper) {
      return fail(AppError::platform(std::string(kHelperUnreachableText)));
    }
    if (auto ready = helper->require_ready(); !ready) {
      return fail(AppError::platform(std::move(ready).error()));
    }
    auto ports = preflight_ports(config_text);
    if (!ports) {
      return fail(std::move(ports).error());
    }
    set_phase(RuntimePhase::Starting);
    std::string lease = new_tun_lease();
    // Taken before the request, so the recorded start is never later than the moment the helper
    // answers.
    const base::Timestamp started_at = base::now_utc();
    auto started = helper->start(config_text, lease);
    if (!started) {
      return fail(AppError::runtime(std::move(started).error()));
    }
    // The kernel's controller answers only to the session's secret, and takes configuration
    // changes only from the helper; the secret goes to that kernel alone.
    const mihomo_api::SessionKernel kernel = mihomo_api::session_kernel(started->pid, started->uid);
    const auto controller = std::find_if(ports->begin(), ports->end(), [](const auto& entry) {
      return entry.name == kControllerPortName;
    });
    // Without a controller port in the configuration there is nothing to address, and no
    // controller session is opened.
    if (controller != ports->end() && controller->port) {
      controller_session_.set(mihomo_api::open_controller_session(
          {.port = *controller->port,
           .secret = std::move(started->controller_secret),
           .route = std::make_shared<HelperRoute>(helper, lease),
           .kernel = kernel}));
    }
    // A copy: the string itself is moved into the heartbeat further down, so later uses must come
    // before that call.
    tun_lease_.set(lease);
    tun_kernel_.set(kernel);
    // Cleared for the new kernel; a flag left from an earlier run would otherwise speak for this
    // one.
    tun_kernel_ended_.store(false);
    tun_pid_.set(started->pid);
    // No deadline while the kernel runs: until one is set, `wait_for_tun_ports` passes without
    // probing.
    tun_ports_.set(TunPorts{.entries = *ports, .release_deadline = std::nullopt});
    const std::filesystem::path config_path(started->config_path);
    // Derived from the configuration's folder, as the helper names no binary: `/x/run/active.yaml`
    // gives `/x/run/mihomo`. An empty path or a bare file name has no parent and gives none.
    binary_path_.set(config_path.has_parent_path()
                         ? std::optional(config_path.parent_path() / kMihomoName)
                         : std::nullopt);
    recorded_version_.set(started->version);
    config_path_.set(config_path);
    started_at_.set(started_at);
    last_error_.set(std::nullopt);
    start_tun_heartbeat(std::move(lease));
    set_phase(RuntimePhase::Running);
    push_log(*log_ring_, kLevelInfo, kSourceRuntime,
             "Privileged TUN Mihomo started with pid " + std::to_string(started->pid));
    return status(&app);
  });
}

// The configuration is checked before admission, so a text without a `tun` mapping is refused
// without touching the phase or the last run. Inside, the order is fixed: open the device, write
// its number into the configuration, start the kernel, record the lease, then bind the device to
// the process.
Result<RuntimeStatus> MihomoRuntime::start_with_device(const AppHandle& app,
                                                       std::string_view config_text) {
  auto parsed = yaml::parse(config_text);
  if (!parsed) {
    return fail(AppError::config(std::move(parsed).error()));
  }
  const yaml::Node tun = yaml::find(*parsed, "tun");
  if (!tun.IsDefined() || !yaml::is_mapping(tun)) {
    return fail(AppError::config(std::string(kNoTunConfigText)));
  }
  // A deep copy, so the edits below stay out of the parsed document. The kernel must not set up
  // routes itself, hence `auto-route` off: the helper switches them.
  yaml::Node device = tun.clone();
  const bool ipv6 = device_wants_ipv6(device);
  yaml::insert(device, "stack", yaml::string_node("gvisor"));
  yaml::insert(device, "auto-route", yaml::bool_node(false));

  return admitted_start([&]() -> Result<RuntimeStatus> {
    const auto helper = tun_helper();
    if (!helper) {
      return fail(AppError::platform(std::string(kHelperUnreachableText)));
    }
    const std::string lease = new_tun_lease();
    auto opened = helper->open_device(lease, ipv6);
    if (!opened) {
      return fail(AppError::platform(std::move(opened).error()));
    }
    // Our copy closes on every path; the kernel keeps the one it inherits.
    const base::process::Fd descriptor = std::move(*opened);
    // The number is known only now that the device is open. It must be the one passed to
    // `start_process`: with descriptor 7 the kernel reads `file-descriptor: 7` and inherits 7.
    // `device_descriptor` later answers from this same mapping.
    yaml::insert(device, "file-descriptor", yaml::int_node(descriptor.get()));
    auto merged = with_device_config(config_text, device);
    if (!merged) {
      (void)helper->stop_lease(lease);
      return fail(std::move(merged).error());
    }
    // Until `tun_lease_` is set, the lease is known to this function alone, so a failure here has
    // to end the helper session itself.
    auto started = start_process(app, *merged, static_cast<std::uint32_t>(descriptor.get()));
    if (!started) {
      (void)helper->stop_lease(lease);
      return started;
    }
    // Must precede `set_device_route`, which takes the lease from this field and the process id
    // from the running kernel.
    tun_lease_.set(lease);
    delegated_device_config_.set(device);
    start_tun_heartbeat(lease);
    // Binds the device to the new process with its routes still off. If that fails, the kernel is
    // already running and the lease recorded, so the full `stop` undoes both; an error from the
    // stop takes precedence over the routing error.
    if (Status routed = set_device_route(false); !routed) {
      auto stopped = stop(&app);
      if (!stopped) {
        return fail(std::move(stopped).error());
      }
      return fail(std::move(routed).error());
    }
    return started;
  });
}

// Every thread gets a stop flag of its own, so raising an old flag cannot end the new thread, and
// starting a new one cannot revive the old.
void MihomoRuntime::start_tun_heartbeat(std::string lease) {
  stop_tun_heartbeat();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  tun_heartbeat_stop_.set(stop);
  std::uint64_t generation = 0;
  {
    auto state = tun_heartbeat_->lock();
    // Raised and cleared under one lock: an older thread still inside a request holds, say,
    // generation 3, finds at least 4 here, and neither reports its failure nor ends a lease.
    generation = ++state->generation;
    state->failure.reset();
  }
  const auto helper = tun_helper();
  if (!helper) {
    return;
  }
  // Detached, as joining could block for a whole interval plus a helper request. The thread owns
  // its `Beat` and touches nothing else of the runtime, so it may outlive this object.
  std::thread(run_heartbeat, Beat{.lease = std::move(lease),
                                  .stop = std::move(stop),
                                  .state = tun_heartbeat_,
                                  .generation = generation,
                                  .helper = helper})
      .detach();
}

// Needs a running kernel and a recorded lease, checked in that order; both lacks are runtime
// errors, while trouble with the helper is a platform error.
Status MihomoRuntime::set_device_route(bool running) {
  const auto run = running_identity();
  if (!run) {
    return fail(AppError::runtime(std::string(kTunCoreNotRunningText)));
  }
  const auto lease = tun_lease_.get();
  if (!lease) {
    return fail(AppError::runtime(std::string(kTunSessionGoneText)));
  }
  const auto helper = tun_helper();
  if (!helper) {
    return fail(AppError::platform(std::string(kHelperUnreachableText)));
  }
  if (auto routed =
          helper->set_device_route(*lease, static_cast<std::uint32_t>(run->process_id), running);
      !routed) {
    return fail(AppError::platform(std::move(routed).error()));
  }
  return {};
}

Status MihomoRuntime::set_device_proxy(const std::optional<DeviceProxy>& proxy) {
  const auto lease = tun_lease_.get();
  if (!lease) {
    return fail(AppError::runtime(std::string(kTunSessionGoneText)));
  }
  if (proxy) {
    // Raised before the request and lowered only after the helper has confirmed giving the proxy
    // back. A failed request in either direction leaves it up, so lock-free readers may see a
    // proxy that is not held, but not miss one this call has set.
    device_proxy_active_.store(true);
  }
  const auto helper = tun_helper();
  if (!helper) {
    return fail(AppError::platform(std::string(kHelperUnreachableText)));
  }
  if (auto set = helper->set_device_proxy(*lease, proxy); !set) {
    return fail(AppError::platform(std::move(set).error()));
  }
  if (!proxy) {
    device_proxy_active_.store(false);
  }
  return {};
}

std::optional<std::int64_t> MihomoRuntime::device_descriptor() {
  const auto device = delegated_device_config_.get();
  if (!device) {
    return std::nullopt;
  }
  const yaml::Node value = yaml::find(*device, "file-descriptor");
  // A value that is not an integer scalar counts as no descriptor.
  if (!value.IsDefined() || !value.IsScalar() ||
      yaml::scalar_kind(value) != yaml::ScalarKind::Int) {
    return std::nullopt;
  }
  return yaml::as_int(value);
}

// Does not sleep or poll: a port is probed once, and a second time only when the socket listing
// cannot explain why it is busy.
Status MihomoRuntime::wait_for_tun_ports(std::uint16_t mixed_port, std::uint16_t controller_port,
                                         const std::function<bool()>& exiting) {
  const std::optional<TunPorts> recorded = tun_ports_.get();
  // No TUN run recorded, or none with a release deadline: nothing to check.
  if (!recorded || !recorded->release_deadline) {
    return {};
  }
  const auto deadline = *recorded->release_deadline;
  const auto cancelled = [] {
    return fail(AppError::conflict(std::string(kSwitchCancelledByExitText)));
  };
  // An empty `exiting` is allowed. Both cancellation checks run once, before the first port.
  if (exiting && exiting()) {
    return cancelled();
  }
  if (!lifecycle::PROCESS_LIFECYCLE.admitting()) {
    return cancelled();
  }
  const std::array<std::pair<std::string_view, std::uint16_t>, 2> wanted{
      {{kMixedPortName, mixed_port}, {kControllerPortName, controller_port}}};
  std::optional<std::string> listing;
  for (const auto& [name, port] : wanted) {
    auto bound = bind_local_port(port);
    if (bound) {
      continue;
    }
    const std::error_code error = bound.error();
    // Name and port must both match the stopped kernel's. If its mixed port was 7890 and the new
    // one is 7891, a busy 7891 belongs to something else and fails at once, as does any error
    // other than an address in use, or a deadline already passed.
    const bool recorded_port = std::any_of(
        recorded->entries.begin(), recorded->entries.end(),
        [&](const PreflightPort& entry) { return entry.name == name && entry.port == port; });
    if (error != std::errc::address_in_use || !recorded_port || Clock::now() >= deadline) {
      return fail(port_startup_error(name, port, error));
    }
    // Taken at most once successfully and reused for the second port; after a failed attempt the
    // second port tries again.
    if (!listing) {
      // A listing that fails counts as unavailable: the port is then bound once more.
      if (auto taken = tcp_socket_snapshot(deadline)) {
        listing = std::move(*taken);
      }
    }
    // As the start's own port check: the stopped kernel's connections that are still closing (a
    // keep-alive the application held, TIME_WAIT after it) can refuse the probe, but not the next
    // kernel's listener, which sets address reuse. Waiting for them to go would take as long as
    // the peer keeps its end, or the system's TIME_WAIT.
    if (listing && only_closing_tcp_sockets(*listing, port)) {
      continue;
    }
    // The holder may have gone since the first probe, so this one decides, and its error is the
    // one reported.
    auto again = bind_local_port(port);
    if (!again) {
      return fail(port_startup_error(name, port, again.error()));
    }
  }
  return {};
}

}  // namespace quorvine::runtime
