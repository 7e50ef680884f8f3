/*
 * Decides what the proxy controls show and do, without touching the kernel or the system itself. A
 * JSON request is parsed into an action and an optional mode, `plan` weighs it against the current
 * mode and kernel phase, and `transition_steps` turns the plan into an ordered list. `project`
 * maps an observation to a snapshot, and `Expected` checks such a snapshot against what the plan
 * should have achieved. `Service` keeps the current snapshot under its mutex, where `begin` and
 * `finish` bracket an action and a serial number lets `accept_read` refuse readings that an action
 * overtook.
 */
#include "proxy_control/proxy_control.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/app_log.hpp"

namespace quorvine::proxy_control {
namespace {

constexpr std::string_view kActionKey = "action";
constexpr std::string_view kModeKey = "mode";

std::optional<Action> action_of(std::string_view text) {
  if (text == "refresh") {
    return Action::Refresh;
  }
  if (text == "start") {
    return Action::Start;
  }
  if (text == "switch") {
    return Action::Switch;
  }
  if (text == "stop") {
    return Action::Stop;
  }
  return std::nullopt;
}

bool read_action(record::Reader& reader, Action& out) {
  // The type is checked before reading so that a number or null is reported as a wrong type and
  // not as an unknown variant.
  if (reader.peek() != base::json::Peek::String) {
    return record::invalid_type(reader, "variant identifier");
  }
  std::string text;
  if (!reader.read_string(text)) {
    return false;
  }
  if (const auto action = action_of(text)) {
    out = *action;
    return true;
  }
  return reader.fail(record::unknown_variant_text(text, {"refresh", "start", "switch", "stop"}));
}

// A mode value; null reads as none.
bool read_mode(record::Reader& reader, std::optional<NetworkMode>& out) {
  return record::Codec<std::optional<NetworkMode>>::read(reader, out);
}

// Reads the form with the action first and the mode second, as in ["start"]. The action decides
// how the rest is treated, so it has to be read before anything else.
bool read_array_form(record::Reader& reader, Request& out) {
  bool has_element = false;
  if (!reader.begin_array() || !reader.next_element(has_element)) {
    return false;
  }
  if (!has_element) {
    return reader.fail("invalid length 0, expected adjacently tagged enum Request");
  }
  if (!read_action(reader, out.action)) {
    return false;
  }
  if (!reader.next_element(has_element)) {
    return false;
  }
  // A refresh takes no mode, so whatever follows it is skipped unread, whatever its type.
  if (out.action == Action::Refresh) {
    while (has_element) {
      if (!reader.skip_value() || !reader.next_element(has_element)) {
        return false;
      }
    }
    return reader.end_array();
  }
  // ["start"] and ["stop"] are complete without a mode, but ["switch"] is not.
  if (!has_element) {
    if (out.action == Action::Switch) {
      return reader.fail("missing field `mode`");
    }
    return reader.end_array();
  }
  if (!read_mode(reader, out.mode)) {
    return false;
  }
  // Null reads as no mode, which start and stop accept and a switch cannot.
  if (out.action == Action::Switch && !out.mode) {
    return reader.fail("invalid type: null, expected enum NetworkMode");
  }
  if (!reader.next_element(has_element)) {
    return false;
  }
  return reader.end_array();
}

// Calls `on_key` with each key of the object ahead, positioned at its value.
template <typename OnKey>
bool each_key(record::Reader& reader, OnKey on_key) {
  std::string key;
  bool has_key = false;
  if (!reader.begin_object()) {
    return false;
  }
  while (true) {
    if (!reader.next_key(key, has_key)) {
      return false;
    }
    if (!has_key) {
      return true;
    }
    // The callback has to consume the value or fail. Otherwise the next `next_key` would begin at
    // a value instead of a key.
    if (!on_key(key)) {
      return false;
    }
  }
}

bool read_object_form(record::Reader& reader, Request& out) {
  // The tag may stand anywhere: find it first, then read the fields it allows.
  const auto start = reader.mark();
  bool seen_action = false;
  // The first pass looks only for the action and skips the other values unjudged, because which
  // fields are allowed depends on it. It also settles duplicates of the tag, so the second pass
  // can simply step over it.
  const bool tagged = each_key(reader, [&](const std::string& key) {
    if (key != kActionKey) {
      return reader.skip_value();
    }
    if (seen_action) {
      return reader.fail_after_key("duplicate field `action`");
    }
    seen_action = true;
    return read_action(reader, out.action);
  });
  if (!tagged) {
    return false;
  }
  if (!seen_action) {
    return reader.fail("missing field `action`");
  }
  // Refresh ends here without a second pass, so it tolerates unknown and repeated other fields
  // that the remaining actions refuse.
  if (out.action == Action::Refresh) {
    return true;
  }
  const auto after = reader.mark();
  reader.rewind(start);
  bool seen_mode = false;
  const bool fields = each_key(reader, [&](const std::string& key) {
    if (key == kActionKey) {
      return reader.skip_value();
    }
    if (key != kModeKey) {
      return reader.fail_after_key(record::unknown_field_text(key, {"mode"}));
    }
    if (seen_mode) {
      return reader.fail_after_key("duplicate field `mode`");
    }
    seen_mode = true;
    if (!read_mode(reader, out.mode)) {
      return false;
    }
    // An explicit null is refused for a switch with a different message from an absent mode, which
    // is caught after the pass by `seen_mode`.
    return out.action != Action::Switch || out.mode.has_value() ||
           reader.fail("invalid type: null, expected enum NetworkMode");
  });
  if (!fields) {
    return false;
  }
  if (out.action == Action::Switch && !seen_mode) {
    return reader.fail("missing field `mode`");
  }
  // The reader must be left behind the object, where the first pass ended, for `finish` in
  // `read_request` to judge what follows.
  reader.rewind(after);
  return true;
}

// The phases with no kernel at work. A crash counts as idle, so a start is possible straight from
// it. Validating, Starting, Stopping and Recovering are neither idle nor running, and `plan`
// refuses start and switch in them.
bool is_idle(RuntimePhase phase) {
  return phase == RuntimePhase::Uninitialized || phase == RuntimePhase::Stopped ||
         phase == RuntimePhase::Crashed;
}

// `Paused` is left out on purpose of the distinction made in `project`: a paused restore can be
// stopped but does not block a start or a switch.
bool restore_under_way(session_resume::ResumePhase phase) {
  using session_resume::ResumePhase;
  return phase == ResumePhase::Pending || phase == ResumePhase::Restoring ||
         phase == ResumePhase::WaitingNetwork;
}

Presentation presentation(std::string_view state, std::string_view label,
                          std::string_view message = {}) {
  // The three flags start false, and `network_of` raises them only for a confirmed TUN or system
  // proxy.
  return Presentation{
      std::string(state), std::string(label), std::string(message), false, false, false};
}

std::string still_pointing_text(const Observed& observed) {
  std::string names;
  for (const std::string& name : observed.proxy_pointing) {
    names += (names.empty() ? "" : "、") + name;
  }
  // A runtime format is checked by fmt only when this line runs, and a mismatch throws. The text
  // must therefore fit two arguments, the joined names and then the port. Names "A" and "B" are
  // joined as "A、B".
  return fmt::format(fmt::runtime(kStillPointingStopText), names, observed.proxy_pointing_port);
}

// The order of the checks is the ranking. A restore under way hides the kernel phase, each phase
// but Running returns from the switch, and only a running kernel is judged by its ingress, stored
// mode and system proxy.
Presentation network_of(const Observed& observed, std::optional<IngressState> ingress) {
  const RuntimePhase phase = observed.runtime.phase;
  const NetworkMode stored = observed.settings.network_mode;
  if (restore_under_way(observed.resume_phase)) {
    return presentation("checking", "正在恢复代理");
  }
  switch (phase) {
    case RuntimePhase::Validating:
    case RuntimePhase::Starting:
      return presentation("checking", "正在开启代理");
    case RuntimePhase::Stopping:
      return presentation("checking", "正在关闭代理");
    case RuntimePhase::Recovering:
      return presentation("checking", "正在恢复代理");
    case RuntimePhase::Crashed:
      return presentation("error", "代理异常退出", "请查看应用日志或重试启动");
    case RuntimePhase::Uninitialized:
    case RuntimePhase::Stopped:
      // A service left on an endpoint counts whether or not the whole takeover still stands.
      if (!observed.proxy_pointing.empty() && observed.system_proxy != ProxyReading::Undetermined) {
        return presentation("error", kUnfinishedStopLabel, still_pointing_text(observed));
      }
      switch (observed.system_proxy) {
        case ProxyReading::Off:
          return presentation("closed", "已关闭");
        case ProxyReading::Undetermined:
          return presentation("checking", "关闭状态待确认", "尚未读到系统代理状态");
        case ProxyReading::On:
          return presentation("error", kUnfinishedStopLabel, "核心已停止，系统代理仍指向本应用");
      }
      break;
    case RuntimePhase::Running:
      break;
  }
  // An observed TUN ingress outranks the stored mode, so it is shown even when the settings name
  // another one.
  if (ingress == IngressState::Tun) {
    Presentation tun = presentation("tun", "TUN 运行中");
    tun.active = true;
    tun.tun_active = true;
    return tun;
  }
  if (stored == NetworkMode::Tun) {
    // No answer, `Stopped` and `Unknown` do not contradict a takeover for a running kernel, so
    // they show as checking. Another ingress, such as `LocalOnly`, shows that the traffic enters
    // elsewhere.
    if (!ingress || ingress == IngressState::Stopped || ingress == IngressState::Unknown) {
      return presentation("checking", "TUN 接管待确认");
    }
    return presentation("unavailable", "TUN 尚未接管");
  }
  // This comes before the manual case, so a system proxy found on is reported even if the stored
  // mode is Manual. `Expected::verify` then rejects a switch to Manual that left the proxy on.
  if (observed.system_proxy == ProxyReading::On) {
    Presentation proxy = presentation("system_proxy", "系统代理运行中");
    proxy.active = true;
    proxy.system_proxy_active = true;
    return proxy;
  }
  if (stored == NetworkMode::Manual) {
    return presentation("local_only", "本地代理运行中", "仅供明确使用本地端口的应用");
  }
  if (observed.system_proxy == ProxyReading::Undetermined) {
    return presentation("checking", "系统代理待确认");
  }
  return presentation("unavailable", "系统代理未接管", "核心仍在运行，系统代理设置未指向本应用");
}

// The returned view may refer to `route.status`, so it must not outlive `route`. `route_row`
// copies it into a string at once.
std::string_view disabled_route_message(const RouteStatus& route) {
  if (route.readiness == "ready") {
    return route.status;
  }
  if (route.readiness == "no_profile") {
    return "请先在主窗口选用订阅，再设置路由出口。";
  }
  if (route.readiness == "wrong_mode") {
    return "请先切换为规则模式。";
  }
  if (route.readiness == "empty_domains") {
    return "请在主窗口添加路由域名并保存草稿。";
  }
  if (route.readiness == "missing_target") {
    return "请在主窗口选择有效的路由出口并保存。";
  }
  return "请在主窗口核对路由设置。";
}

RouteControl route_row(const RouteStatus& route) {
  RouteControl row;
  row.enabled = route.enabled;
  row.domains = route.draft_domains;
  row.target = route.draft_target;
  // The intent asks for the opposite of the present state and carries the revision and profile
  // identity it was built from, which ties it to the state the user saw.
  row.intent =
      RouteIntent{!route.enabled, route.revision, route.profile_id, route.profile_revision, true};
  if (!route.enabled) {
    row.label = "路由";
    row.active = false;
    row.ready_to_toggle = route.readiness == "ready";
    row.message = std::string(disabled_route_message(route));
    return row;
  }
  // An enabled route can be switched off whatever its verification says, whereas switching on
  // requires readiness "ready".
  row.ready_to_toggle = true;
  row.message = route.status;
  const std::string_view verification = route.verification;
  const bool unready = verification == "changed" || verification == "mismatch" ||
                       verification == "wrong_mode" || verification == "unavailable" ||
                       verification == "missing_target";
  // A failed verification ranks first, then an ingress that carries no traffic, and only then
  // success. So "verified" with a stopped ingress reads as waiting for the start, and "verified"
  // with `LocalOnly` gets the local label and stays inactive.
  if (unready) {
    row.label = "路由 · 未就绪";
  } else if (route.ingress == IngressState::Stopped) {
    row.label = "路由 · 待启动";
  } else if (route.ingress == IngressState::Unknown) {
    row.label = "路由 · 待核对";
  } else if (route.ingress == IngressState::Unavailable) {
    row.label = "路由 · 未接管";
  } else if (verification == "verified") {
    row.active = route.ingress != IngressState::LocalOnly;
    row.label = row.active ? "路由" : "路由 · 本地";
  } else {
    row.label = std::string(kRouteCheckingLabel);
  }
  return row;
}

std::string joined_detail(const AppErrorDto& error) {
  return error.user_message.title + "：" + error.user_message.description;
}

}  // namespace

base::Result<Request, std::string> read_request(std::string_view json_text) {
  record::Reader reader(json_text);
  Request request;
  const base::json::Peek next = reader.peek();
  bool read = false;
  if (next == base::json::Peek::Object) {
    read = read_object_form(reader, request);
  } else if (next == base::json::Peek::Array) {
    read = read_array_form(reader, request);
  } else {
    read = record::invalid_type(reader, "adjacently tagged enum Request");
  }
  if (!read || !reader.finish()) {
    return base::fail(reader.error());
  }
  return request;
}

base::Result<Request, std::string> read_request(const base::json::Value& value) {
  // Going back through text puts both overloads under the same rules and error messages.
  const std::string text = value.dump();
  return read_request(std::string_view(text));
}

// The labels are more than display text: `Service::finish` compares against them to recognise a
// refresh or a stop.
std::string_view activity_label(Action action) {
  switch (action) {
    case Action::Refresh:
      return kRefreshing;
    case Action::Start:
      return kStarting;
    case Action::Switch:
      return kSwitching;
    case Action::Stop:
      return kStopping;
  }
  return kRefreshing;
}

base::Result<Plan, AppErrorDto> plan(Action action, std::optional<NetworkMode> requested,
                                     NetworkMode current, RuntimePhase phase,
                                     bool system_proxy_active) {
  // Refresh and stop need no steps from here, and returning before the phase check keeps them
  // possible while the kernel is in transition.
  if (action == Action::Refresh || action == Action::Stop) {
    return Plan{Plan::Kind::Unchanged, current};
  }
  const bool running = phase == RuntimePhase::Running;
  if (!running && !is_idle(phase)) {
    return base::fail(dto(AppError::conflict(std::string(kBusyText))));
  }
  if (action == Action::Start) {
    const NetworkMode target = requested.value_or(current);
    if (running) {
      // Starting a running kernel changes nothing, even if the request names another mode.
      // `Expected::for_plan` accordingly checks the stored mode, not this target.
      return Plan{Plan::Kind::Unchanged, target};
    }
    return Plan{Plan::Kind::Transition, target, false, true};
  }
  // A switch always names its mode.
  const NetworkMode target = requested.value_or(current);
  if (!running) {
    // With the kernel idle, a switch to Manual only stores the mode, while the other two modes
    // also start the core.
    return Plan{Plan::Kind::Transition, target, false, target != NetworkMode::Manual};
  }
  // Choosing the current mode again is a no-op, except for a system proxy that is not active. That
  // case falls through to `Apply`, which sets the mode again.
  if (target == current && (target != NetworkMode::SystemProxy || system_proxy_active)) {
    return Plan{Plan::Kind::Unchanged, current};
  }
  // Entering or leaving TUN restarts the core. Between Manual and SystemProxy the core keeps
  // running and only the mode is applied.
  if (current == NetworkMode::Tun || target == NetworkMode::Tun) {
    return Plan{Plan::Kind::Transition, target, true, true};
  }
  return Plan{Plan::Kind::Apply, target};
}

std::vector<Step> transition_steps(NetworkMode current, NetworkMode target, const Plan& plan) {
  std::vector<Step> steps;
  // Four is the maximum, because preparing TUN and waiting for its ports need different targets.
  // Running from TUN to SystemProxy gives StopCore, WaitForTunPorts, SetMode, StartCore.
  steps.reserve(4);
  using K = Step::Kind;
  switch (plan.kind) {
    case Plan::Kind::Unchanged:
      break;
    case Plan::Kind::Apply:
      if (target == NetworkMode::Tun) {
        steps.push_back({K::PrepareTun});
      }
      // Unlike a transition, `Apply` sets the mode even when it equals the current one, which is
      // how an inactive system proxy is set again.
      steps.push_back({K::SetMode, target});
      break;
    case Plan::Kind::Transition:
      // The preparation precedes StopCore, so it takes place while the old core still runs.
      if (target == NetworkMode::Tun) {
        steps.push_back({K::PrepareTun});
      }
      if (plan.stop) {
        steps.push_back({K::StopCore});
      }
      // The wait stands after the stop and before the start, and it does not depend on
      // `plan.stop`: a switch from an idle TUN mode waits as well.
      if (plan.start && current == NetworkMode::Tun && target == NetworkMode::SystemProxy) {
        steps.push_back({K::WaitForTunPorts});
      }
      if (target != current) {
        steps.push_back({K::SetMode, target});
      }
      if (plan.start) {
        steps.push_back({K::StartCore});
      }
      break;
  }
  return steps;
}

Snapshot project(Observed observed, const std::optional<RouteStatus>& route,
                 std::optional<IngressState> ingress,
                 std::optional<session::TunHelperStatus> helper) {
  Snapshot snapshot;
  snapshot.network = network_of(observed, ingress);
  snapshot.mode = observed.settings.network_mode;
  if (route) {
    snapshot.route = route_row(*route);
  }
  if (helper) {
    snapshot.tun_hint = std::move(helper->message);
    snapshot.tun_supported = helper->supported;
  } else {
    // A missing helper answer is not evidence against TUN, so it stays offered with an
    // undetermined hint.
    snapshot.tun_hint = std::string(kTunHintUndetermined);
    snapshot.tun_supported = true;
  }
  // While the application does not admit actions, the three permissions keep their default values.
  if (observed.admitted) {
    const RuntimePhase phase = observed.runtime.phase;
    const bool idle = is_idle(phase);
    const bool profile_ready =
        observed.active_profile_id.has_value() && observed.active_revision_id.has_value();
    const bool restoring = restore_under_way(observed.resume_phase);
    // Matches the unfinished stop in `network_of`: services still pointing at an endpoint count
    // although the reading is `Off`, so the user can stop again.
    const bool proxy_on =
        observed.system_proxy == ProxyReading::On ||
        (observed.system_proxy == ProxyReading::Off && !observed.proxy_pointing.empty());
    // Starting needs a known system proxy reading, whereas stopping has the widest conditions. A
    // crashed kernel whose run is still desired can therefore be both started and stopped.
    snapshot.can_start =
        profile_ready && !restoring && idle && observed.system_proxy != ProxyReading::Undetermined;
    snapshot.can_stop = observed.desired_running || restoring ||
                        observed.resume_phase == session_resume::ResumePhase::Paused || !idle ||
                        proxy_on;
    snapshot.can_switch = profile_ready && !restoring && (idle || phase == RuntimePhase::Running);
  }
  return snapshot;
}

// A transition that does not start the core can only be checked by its stored mode, because an
// idle kernel shows no active state.
Expected Expected::for_plan(const Plan& plan, NetworkMode stored) {
  switch (plan.kind) {
    case Plan::Kind::Unchanged:
      return {Kind::Running, stored};
    case Plan::Kind::Apply:
      return {Kind::Running, plan.target};
    case Plan::Kind::Transition:
      return plan.start ? Expected{Kind::Running, plan.target}
                        : Expected{Kind::Configured, plan.target};
  }
  return {};
}

base::Result<base::Unit, AppErrorDto> Expected::verify(const Snapshot& snapshot) const {
  const Presentation& network = snapshot.network;
  bool holds = true;
  switch (kind) {
    case Kind::Settled:
      holds = network.state != "checking";
      break;
    case Kind::Any:
      break;
    case Kind::Running:
      switch (mode) {
        case NetworkMode::Manual:
          // Manual mode raises no active flag, so its state name is compared instead.
          holds = network.state == "local_only";
          break;
        case NetworkMode::SystemProxy:
          holds = network.system_proxy_active;
          break;
        case NetworkMode::Tun:
          holds = network.tun_active;
          break;
      }
      break;
    case Kind::Configured:
      holds = snapshot.mode == mode;
      break;
    case Kind::Closed:
      holds = network.state == "closed";
      break;
  }
  if (holds) {
    return base::Unit{};
  }
  AppErrorDto error = dto(AppError::conflict(std::string(kUnverifiedText)));
  error.user_message.title = std::string(kUnverifiedTitle);
  // The message quotes the label actually observed, so the user sees what was found in place of
  // the expected result.
  error.user_message.description = network.label + "。请刷新状态；未自动再次执行操作。";
  error.user_message.action = "refresh";
  return base::fail(std::move(error));
}

Snapshot Service::begin(std::string_view label) {
  const std::lock_guard lock(mutex_);
  // Raising the serial invalidates readings already in progress, as they noted the old one. The
  // network part stays as it was, so the display keeps the last known state under the busy label.
  snapshot_.serial += 1;
  snapshot_.action_serial = snapshot_.serial;
  snapshot_.busy = std::string(label);
  snapshot_.detail.clear();
  return snapshot_;
}

Snapshot Service::finish(Snapshot fresh, std::string_view label,
                         const base::Result<base::Unit, AppErrorDto>& outcome,
                         std::optional<std::string> notice) {
  const std::lock_guard lock(mutex_);
  // Serial and count continue from the stored snapshot, since `fresh` comes from a reading and
  // carries no history. With 8 set by `begin`, the result gets 9. A failed action counts as
  // completed too, and only a refresh does not.
  fresh.serial = snapshot_.serial + 1;
  fresh.action_serial = fresh.serial;
  fresh.completed = snapshot_.completed + (label == kRefreshing ? 0 : 1);
  fresh.busy.reset();
  if (outcome.ok()) {
    fresh.detail = std::move(notice).value_or("");
  } else {
    fresh.detail = joined_detail(outcome.error());
    // A failed stop overrides whatever was read. The label set here is also the mark by which
    // `accept_read` keeps the failure visible.
    if (label == kStopping) {
      fresh.network = Presentation{
          "error", std::string(kUnfinishedStopLabel), fresh.detail, false, false, false};
      fresh.can_stop = true;
    }
  }
  snapshot_ = std::move(fresh);
  return snapshot_;
}

std::optional<Snapshot> Service::accept_read(std::uint64_t expected_serial, Snapshot fresh) {
  const std::lock_guard lock(mutex_);
  // Serial and busy flag are checked under the same lock as the replacement, so no action can
  // begin between the check and the store.
  if (snapshot_.serial != expected_serial || snapshot_.busy) {
    return std::nullopt;
  }
  fresh.serial = expected_serial + 1;
  fresh.completed = snapshot_.completed;
  // Only `begin` and `finish` advance the action serial, so it still tells which change came last
  // from an action.
  fresh.action_serial = snapshot_.action_serial;
  fresh.busy.reset();
  // The unfinished stop is recognised by its label. A reading that shows "closed" matches neither
  // branch below and replaces it without carrying over the old detail.
  if (snapshot_.network.label == kUnfinishedStopLabel) {
    if (fresh.network.label == kUnfinishedStopLabel) {
      // The system itself still shows the stop unfinished, and says what is left now.
      fresh.can_stop = true;
      fresh.detail = snapshot_.detail;
    } else if (fresh.network.state != "closed") {
      // An unfinished stop stays visible, and retryable, until the system shows it closed.
      fresh.network = snapshot_.network;
      fresh.can_stop = true;
      fresh.detail = snapshot_.detail;
    }
  } else {
    fresh.detail = snapshot_.detail;
  }
  snapshot_ = std::move(fresh);
  return snapshot_;
}

Snapshot Service::current() const {
  const std::lock_guard lock(mutex_);
  return snapshot_;
}

base::Result<base::Unit, AppErrorDto> admit(const lifecycle::Lifecycle& lifecycle) {
  // The word is loaded twice, and admission requires both that no phase bit is set and that the
  // two values agree. A word changing at this moment is refused like a closing one.
  const std::uint64_t first = lifecycle.load();
  const std::uint64_t second = lifecycle.load();
  if ((first & lifecycle::kPhaseBits) != 0 || first != second) {
    // A lifecycle refusal is a conflict with the session's state, not a file failure.
    return base::fail(dto(AppError::conflict(std::string(lifecycle::kChangedText))));
  }
  return base::Unit{};
}

}  // namespace quorvine::proxy_control
