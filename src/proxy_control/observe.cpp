/*
 * Builds one picture of the live proxy state from the store, the kernel, the system proxy, the
 * domain routing and the TUN helper, and offers it to the service as a snapshot. `observe_basic`
 * takes the quick facts, the route, ingress and helper answers are matched to them, and
 * `unchanged_since` reads the facts again, so a change in between gives the placeholder instead of
 * a mixture. `read` gathers the slow answers or is handed a route, while `read_latest` takes what
 * the shared slow reads hold. `observe` adds the service's permit and serial check and publishes
 * what was accepted.
 */
#include "proxy_control/observe.hpp"

#include <future>
#include <utility>

#include "base/sync.hpp"
#include "base/time.hpp"
#include "lifecycle/ui_read.hpp"
#include "store/app_log.hpp"

namespace quorvine::proxy_control {
namespace {

constexpr std::string_view kNoRoutingText = "域名路由尚未提供状态";

struct Stored {
  models::PersistentAppState state;
  models::AppSettings settings;
};

// Both halves come from one opened store, and the first failure ends the read, so a caller gets
// state and settings together or an error.
base::Result<Stored, AppErrorDto> read_stored(const Environment& env) {
  auto store = env.open_store();
  if (!store.ok()) {
    return base::fail(dto(std::move(store).error()));
  }
  auto state = store.value().state();
  if (!state.ok()) {
    return base::fail(dto(std::move(state).error()));
  }
  auto settings = store.value().settings();
  if (!settings.ok()) {
    return base::fail(dto(std::move(settings).error()));
  }
  return Stored{std::move(state).value(), std::move(settings).value()};
}

struct RouteAnswers {
  std::optional<RouteStatus> route;
  std::optional<session::TunHelperStatus> helper;
};

// The routing state and the helper status, side by side; a failure of one only leaves it out.
RouteAnswers read_route_and_helper(const Environment& env) {
  // The helper is asked on its own thread while the routing is read on this one, so the wait is
  // about the longer of the two instead of their sum. `env` is borrowed, which holds because the
  // future is waited for before this function ends.
  auto helper = std::async(std::launch::async, [&env]() -> std::optional<session::TunHelperStatus> {
    if (!env.helper) {
      return std::nullopt;
    }
    auto status = env.helper->status();
    if (!status.ok()) {
      return std::nullopt;
    }
    return std::move(status).value();
  });
  RouteAnswers answers;
  if (env.routing) {
    auto route = env.routing->verified_state();
    if (route.ok()) {
      answers.route = std::move(route).value();
    }
  }
  answers.helper = helper.get();
  return answers;
}

bool same_identity(const std::optional<base::Uuid>& left, const std::optional<base::Uuid>& right) {
  // Two absent ids count as equal, so a route status read without a profile fits an observation
  // without one.
  return left == right;
}

// What the routing state and the entry point depend on: the kernel run and its network mode,
// and the active profile.
std::string route_key(const Observed& observed) {
  // The parts are phase, pid, start time, network mode, profile and revision, with 0 for no pid
  // and "-" for no id. The start time is written to the nanosecond so that a restarted kernel gets
  // a new key even when it is given the same pid.
  const runtime::RuntimeStatus& kernel = observed.runtime;
  const auto uuid = [](const std::optional<base::Uuid>& id) {
    return id ? id->to_string() : std::string("-");
  };
  return std::to_string(static_cast<int>(kernel.phase)) + "/" +
         std::to_string(kernel.pid.value_or(0)) + "@" +
         (kernel.started_at
              ? base::format_rfc3339(*kernel.started_at, base::SubsecondPrecision::Nanos)
              : std::string()) +
         "/" + std::to_string(static_cast<int>(observed.settings.network_mode)) + "/" +
         uuid(observed.active_profile_id) + "/" + uuid(observed.active_revision_id);
}

// What an observation took of the slow reads.
struct Latest {
  Observed observed;
  std::optional<RouteStatus> route{};  // for the observed profile and revision
  bool route_stale = false;
  std::optional<IngressState> ingress{};
  std::optional<session::TunHelperStatus> helper{};
  bool helper_stale = false;
};

// The observation body, what it takes of the slow reads (starting those due) and the re-check,
// as one guarded body: nothing it does waits on the kernel or the helper. None when something
// changed under it.
base::Result<std::optional<Latest>, AppErrorDto> take_latest(const Environment& env) {
  auto basic = observe_basic(env);
  if (!basic.ok()) {
    return base::fail(std::move(basic).error());
  }
  SlowReads& slow = *env.slow_reads;
  Latest latest{.observed = std::move(basic).value()};
  const Observed& observed = latest.observed;
  const std::string key = route_key(observed);
  if (env.routing) {
    slow.route->begin_found(
        key,
        [routing = env.routing]() -> Found<RouteStatus> {
          auto route = routing->verified_state();
          if (!route.ok()) {
            return {};
          }
          const bool answered = route.value().answered;
          return {.value = std::move(route).value(), .answered = answered};
        },
        slow.spawn);
  }
  const auto route = slow.route->take(key);
  const auto helper = slow.helper->take("");
  latest.helper = helper.value;
  latest.helper_stale = helper.stale;
  // A status for another profile or revision is dropped whole. A stale one that fits still fills
  // the route row, but its ingress is left out, so in TUN mode the network shows as awaiting
  // confirmation and not as taken over.
  if (route.value && same_identity(route.value->profile_id, observed.active_profile_id) &&
      same_identity(route.value->profile_revision, observed.active_revision_id)) {
    latest.route = route.value;
    latest.route_stale = route.stale;
    if (!route.stale) {
      latest.ingress = route.value->ingress;
    }
  } else if (observed.settings.network_mode == NetworkMode::Tun &&
             observed.runtime.phase == RuntimePhase::Running && env.routing) {
    // Without a fitting route status, only a running kernel in TUN mode needs its own ingress
    // read, because there the presentation rests on the ingress. The settings are copied into the
    // closure, as `latest` is moved away while the read may still run.
    slow.ingress->begin(
        key,
        [routing = env.routing, settings = observed.settings]() -> std::optional<IngressState> {
          return routing->read_ingress(settings,
                                       std::chrono::steady_clock::now() + kIngressDeadline);
        },
        slow.spawn);
    const auto taken = slow.ingress->take(key);
    if (!taken.stale) {
      latest.ingress = taken.value;
    }
  }
  // The answers above were matched against `observed`, so the re-check has to come after them. An
  // empty result tells `read_latest` that the facts moved on.
  auto unchanged = unchanged_since(env, observed);
  if (!unchanged.ok()) {
    return base::fail(std::move(unchanged).error());
  }
  if (!unchanged.value()) {
    return std::optional<Latest>();
  }
  return std::optional<Latest>(std::move(latest));
}

// `read` with the slow reads in the background: the observation waits for its one guarded read
// only.
Snapshot read_latest(const Environment& env) {
  // The helper's answer depends on nothing in the observation, so its read is started before the
  // guarded body. The closure holds the client itself because it may outlast this call.
  if (env.helper) {
    env.slow_reads->helper->begin(
        "",
        [helper = env.helper]() -> std::optional<session::TunHelperStatus> {
          auto status = helper->status();
          if (!status.ok()) {
            return std::nullopt;
          }
          return std::move(status).value();
        },
        env.slow_reads->spawn);
  }
  auto taken = ui_read::run(env.lifecycle, [&env] { return take_latest(env); });
  // An error and a change under the read end alike, in the placeholder.
  if (!taken.ok() || !taken.value()) {
    return Snapshot::initial();
  }
  Latest latest = std::move(*std::move(taken).value());
  Snapshot snapshot =
      project(std::move(latest.observed), latest.route, latest.ingress, latest.helper);
  // An answer not read for what runs now, or whose read hangs, is shown as being checked.
  if (latest.route_stale && snapshot.route) {
    snapshot.route->label = std::string(kRouteCheckingLabel);
  }
  // A hanging helper read must not rule TUN out, so its last answer gives way to the undetermined
  // hint with TUN still offered.
  if (latest.helper_stale) {
    snapshot.tun_hint = std::string(kTunHintUndetermined);
    snapshot.tun_supported = true;
  }
  return snapshot;
}

}  // namespace

base::Result<RouteStatus, std::string> NoDomainRouting::verified_state() {
  return base::fail(std::string(kNoRoutingText));
}

IngressState NoDomainRouting::read_ingress(const models::AppSettings&,
                                           std::chrono::steady_clock::time_point) {
  return IngressState::Unknown;
}

base::Result<Observed, AppErrorDto> observe_basic(const Environment& env) {
  auto stored = read_stored(env);
  if (!stored.ok()) {
    return base::fail(std::move(stored).error());
  }
  Observed observed;
  observed.active_profile_id = stored.value().state.active_profile_id;
  observed.active_revision_id = stored.value().state.active_revision_id;
  observed.desired_running = stored.value().state.desired_running;
  observed.settings = std::move(stored).value().settings;
  observed.runtime = env.kernel_status();
  observed.resume_phase = env.resume_phase();
  const auto proxy = env.system_proxy_status();
  // An unreadable system proxy does not fail the observation. It becomes `Undetermined`, which
  // `project` treats as a reason to withhold starting. Port 0 stands for a status that names no
  // endpoint.
  if (proxy.ok()) {
    observed.system_proxy = proxy.value().active ? ProxyReading::On : ProxyReading::Off;
    observed.proxy_pointing = proxy.value().pointing;
    observed.proxy_pointing_port = proxy.value().pointed_at ? proxy.value().pointed_at->port : 0;
  } else {
    observed.system_proxy = ProxyReading::Undetermined;
  }
  // Only a look at the word: a closing application is no failure worth a log line here.
  observed.admitted = env.lifecycle.admitting().ok();
  return observed;
}

base::Result<bool, AppErrorDto> unchanged_since(const Environment& env, const Observed& observed) {
  auto stored = read_stored(env);
  if (!stored.ok()) {
    return base::fail(std::move(stored).error());
  }
  // The kernel and the resume phase are asked anew here, because comparing against values kept
  // from the first read would prove nothing.
  const runtime::RuntimeStatus kernel = env.kernel_status();
  const session_resume::ResumePhase resume = env.resume_phase();
  const models::AppSettings& settings = stored.value().settings;
  const models::PersistentAppState& state = stored.value().state;
  const models::AppSettings& seen = observed.settings;
  // Pid and start time are compared besides the phase, so a kernel that stopped and came back to
  // Running between the two reads counts as changed. The system proxy reading and the admission
  // are not compared, so a change in them alone does not void the reading.
  return settings.network_mode == seen.network_mode && settings.mixed_port == seen.mixed_port &&
         settings.controller_port == seen.controller_port &&
         settings.controller_secret == seen.controller_secret &&
         same_identity(state.active_profile_id, observed.active_profile_id) &&
         same_identity(state.active_revision_id, observed.active_revision_id) &&
         state.desired_running == observed.desired_running && resume == observed.resume_phase &&
         kernel.phase == observed.runtime.phase && kernel.pid == observed.runtime.pid &&
         kernel.started_at == observed.runtime.started_at;
}

Snapshot read(const Environment& env, const RouteSource& source) {
  if (std::holds_alternative<LatestRoute>(source)) {
    return read_latest(env);
  }
  const bool gather = std::holds_alternative<ReadRoute>(source);
  std::future<RouteAnswers> route_branch;
  if (gather) {
    // The branch borrows `env`. If the reading below throws, the destructor of a `std::async`
    // future still waits for the thread, so the reference does not outlive its target.
    route_branch = std::async(std::launch::async, [&env] { return read_route_and_helper(env); });
  }
  auto basic = ui_read::run(env.lifecycle, [&env] { return observe_basic(env); });
  RouteAnswers answers;
  if (gather) {
    // The routing read may wait on a slow kernel: a worker lends its place meanwhile.
    const base::WaitScope waiting;
    // The branch is collected before `basic` is checked, so a failed observation also waits for
    // it.
    answers = route_branch.get();
  } else {
    answers.route = std::get<GivenRoute>(source).status;
  }
  if (!basic.ok()) {
    return Snapshot::initial();
  }
  Observed observed = std::move(basic).value();

  std::optional<RouteStatus> route;
  std::optional<IngressState> ingress;
  // The route is accepted only for the observed profile and revision. Otherwise TUN mode asks for
  // the ingress directly, on this thread and outside the guarded reads, for which the deadline is
  // the bound.
  if (answers.route && same_identity(answers.route->profile_id, observed.active_profile_id) &&
      same_identity(answers.route->profile_revision, observed.active_revision_id)) {
    route = std::move(answers.route);
    ingress = route->ingress;
  } else if (observed.settings.network_mode == NetworkMode::Tun &&
             observed.runtime.phase == RuntimePhase::Running && env.routing) {
    ingress = env.routing->read_ingress(observed.settings,
                                        std::chrono::steady_clock::now() + kIngressDeadline);
  }

  // This second guarded read closes the window opened by the first. If, say, the active revision
  // was switched while the routing answered, the result is the placeholder.
  auto confirmed =
      ui_read::run(env.lifecycle, [&env, &observed] { return unchanged_since(env, observed); });
  if (!confirmed.ok() || !confirmed.value()) {
    return Snapshot::initial();
  }

  const bool unanswered = route && !route->answered;
  Snapshot snapshot = project(std::move(observed), route, ingress, std::move(answers.helper));
  // A rule check the kernel left unanswered says nothing new: still being checked.
  if (unanswered && snapshot.route) {
    snapshot.route->label = std::string(kRouteCheckingLabel);
  }
  // Only a given route gets here, since `LatestRoute` returned at the top. `project` had no helper
  // status and filled in the undetermined hint, which is replaced by the stored one. A kernel
  // already on a helper-opened device proves TUN support, so it overrides both fields.
  if (!gather) {
    // The caller's read did not ask the helper: keep the controller's last word on TUN.
    auto stored = env.service.state();
    snapshot.tun_supported = stored->tun_supported;
    snapshot.tun_hint = stored->tun_hint;
    if (env.has_device_config && env.has_device_config()) {
      snapshot.tun_supported = true;
      snapshot.tun_hint.clear();
    }
  }
  return snapshot;
}

Snapshot observe(const Environment& env) {
  Service& service = env.service;
  // A second observer does not queue. It gets the stored snapshot at once while the first one
  // reads.
  if (!service.observation_permit().try_acquire()) {
    return service.current();
  }
  // Given back on every path, also when the reading throws.
  struct Permit {
    std::binary_semaphore& permit;
    ~Permit() { permit.release(); }
  } const held{service.observation_permit()};

  constexpr int kAttempts = 2;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::uint64_t noted = 0;
    {
      // The access to the stored state ends with this block, before the slow part. A busy service
      // is left alone, as the running action will store its own result.
      auto stored = service.state();
      if (stored->busy) {
        return *stored;
      }
      noted = stored->serial;
    }
    // The reading is complete before `accept_read` runs, so the service's lock is not held during
    // it. If serial 7 was noted and an action begins meanwhile, the serial becomes 8 and the
    // reading is refused. The second attempt then returns the busy snapshot, or reads anew if the
    // action has already finished at 9.
    auto accepted = service.accept_read(
        noted, env.slow_reads ? read(env, LatestRoute{}) : read(env, ReadRoute{}));
    if (accepted) {
      if (env.events) {
        env.events(kProxyControlStateEvent, snapshot_json(*accepted));
      }
      if (env.menu) {
        env.menu->update_controls(*accepted);
      }
      return *accepted;
    }
  }
  // Both readings were overtaken. The stored snapshot is newer than either, and nothing is
  // published from here.
  return service.current();
}

std::string snapshot_json(const Snapshot& snapshot) {
  return record::write_compact(snapshot);
}

}  // namespace quorvine::proxy_control
