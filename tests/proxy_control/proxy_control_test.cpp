// The controller's pure parts: reading requests, the plan table, the projection, the check of an
// outcome, the service's serials and the driver's admission.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "lifecycle/lifecycle.hpp"
#include "proxy_control/proxy_control.hpp"
#include "store/record.hpp"

namespace quorvine::proxy_control {
namespace {

using session_resume::ResumePhase;
using K = Step::Kind;
constexpr auto kManual = NetworkMode::Manual;
constexpr auto kProxy = NetworkMode::SystemProxy;
constexpr auto kTun = NetworkMode::Tun;

// ---- requests ----

TEST(RequestTest, ReadsEachFormAndRefusesWithTheReadersText) {
  // An empty `read` marks a row the reader must refuse, and only such a row uses `error_part`;
  // accepted rows leave it as an empty string that is not looked at.
  struct Case {
    std::string json;
    std::optional<Request> read;  // none: refused
    std::string error_part;
  };
  // The rows fix the reader's tolerance for each action. Keys may come in either order, a mode may
  // be a plain string or a one-key object holding null, and an array gives the action and then the
  // mode. For start, a null mode reads the same as an absent one. A refresh drops the mode it is
  // given and ignores an unknown key, while a switch must have a mode and refuses an unknown key.
  const std::vector<Case> cases = {
      {R"({"action":"start"})", Request{Action::Start, std::nullopt}, ""},
      {R"({"action":"start","mode":null})", Request{Action::Start, std::nullopt}, ""},
      {R"({"mode":"tun","action":"switch"})", Request{Action::Switch, kTun}, ""},
      {R"({"action":"switch","mode":{"system_proxy":null}})", Request{Action::Switch, kProxy}, ""},
      {R"({"action":"stop","mode":"manual"})", Request{Action::Stop, kManual}, ""},
      {R"({"action":"refresh","mode":"tun","x":1})", Request{Action::Refresh, std::nullopt}, ""},
      {R"(["switch","system_proxy"])", Request{Action::Switch, kProxy}, ""},
      {R"(["start",null])", Request{Action::Start, std::nullopt}, ""},
      {R"(["refresh"])", Request{Action::Refresh, std::nullopt}, ""},
      {R"({"action":"switch"})", std::nullopt, "missing field `mode`"},
      {R"({"action":"switch","mode":"tun","extra":1})", std::nullopt,
       "unknown field `extra`, expected `mode`"},
      {R"({"action":"start","mode":"tun","mode":"manual"})", std::nullopt,
       "duplicate field `mode`"},
      {R"({"mode":"tun"})", std::nullopt, "missing field `action`"},
      {R"({"action":"restart"})", std::nullopt,
       "unknown variant `restart`, expected one of `refresh`, `start`, `switch`, `stop`"},
      {R"({"action":"switch","mode":"global"})", std::nullopt, "unknown variant `global`"},
      {R"({"action":"switch","mode":7})", std::nullopt, "invalid type"},
      {R"("start")", std::nullopt, "invalid type"},
  };
  for (const Case& c : cases) {
    // Adds the request text to a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.json);
    const auto read = read_request(std::string_view(c.json));
    if (c.read) {
      // ASSERT leaves the test function at the first failure, so value() is not reached on a
      // refused read; the rows after it are then not run either.
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read.value().action, c.read->action);
      EXPECT_EQ(read.value().mode, c.read->mode);
    } else {
      ASSERT_FALSE(read.ok());
      // Only a part of the error is sought, so the reader may add text around it. An empty part
      // would be found in any string, so a refused row needs a real one.
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
  }
}

// These words are the ones clients see as `busy`: ServiceTest expects "starting" there once a
// start has begun.
TEST(RequestTest, ActivityLabels) {
  EXPECT_EQ(activity_label(Action::Refresh), "refreshing");
  EXPECT_EQ(activity_label(Action::Start), "starting");
  EXPECT_EQ(activity_label(Action::Switch), "switching");
  EXPECT_EQ(activity_label(Action::Stop), "stopping");
}

// ---- planning ----

TEST(PlanTest, EveryRowOfThePlanTable) {
  // Stands for the idle phases in most rows. Rows with Crashed and Uninitialized in its place show
  // that those phases are planned as idle too.
  constexpr auto idle = RuntimePhase::Stopped;
  constexpr auto running = RuntimePhase::Running;
  using PK = Plan::Kind;
  // `stored` is the mode in the settings and `mode` the one the request names, if it names one. In
  // the plans of kind Transition the first flag goes with a StopCore step and the second with a
  // StartCore step: {true, true} is a restart, {false, true} a plain start and {false, false} only
  // stores the mode.
  struct Case {
    std::string name;
    NetworkMode stored;
    RuntimePhase phase;
    Action action;
    std::optional<NetworkMode> mode;
    bool proxy_active;
    Plan plan;
    std::vector<Step> steps;
  };
  // Order matters within a step list. PrepareTun comes before StopCore, so the running core is
  // still up while TUN is being prepared. WaitForTunPorts appears only on the way from stored TUN
  // to the system proxy, after any StopCore. SetMode sits between stop and start, and a Transition
  // leaves it out when the target is already stored. For example, stored kTun, running, switch to
  // kProxy gives StopCore, WaitForTunPorts, SetMode, StartCore.
  const std::vector<Case> cases = {
      {"start idle manual",
       kManual,
       idle,
       Action::Start,
       {},
       false,
       {PK::Transition, kManual, false, true},
       {{K::StartCore}}},
      {"start idle tun",
       kTun,
       idle,
       Action::Start,
       {},
       false,
       {PK::Transition, kTun, false, true},
       {{K::PrepareTun}, {K::StartCore}}},
      {"start crashed counts as idle",
       kProxy,
       RuntimePhase::Crashed,
       Action::Start,
       {},
       false,
       {PK::Transition, kProxy, false, true},
       {{K::StartCore}}},
      {"start tun from manual",
       kManual,
       idle,
       Action::Start,
       kTun,
       false,
       {PK::Transition, kTun, false, true},
       {{K::PrepareTun}, {K::SetMode, kTun}, {K::StartCore}}},
      {"start proxy from tun",
       kTun,
       RuntimePhase::Uninitialized,
       Action::Start,
       kProxy,
       false,
       {PK::Transition, kProxy, false, true},
       {{K::WaitForTunPorts}, {K::SetMode, kProxy}, {K::StartCore}}},
      {"start while running",
       kManual,
       running,
       Action::Start,
       kTun,
       false,
       {PK::Unchanged, kTun},
       {}},
      {"live switch to proxy",
       kManual,
       running,
       Action::Switch,
       kProxy,
       false,
       {PK::Apply, kProxy},
       {{K::SetMode, kProxy}}},
      {"live switch to manual",
       kProxy,
       running,
       Action::Switch,
       kManual,
       true,
       {PK::Apply, kManual},
       {{K::SetMode, kManual}}},
      {"proxy re-applied when not pointing",
       kProxy,
       running,
       Action::Switch,
       kProxy,
       false,
       {PK::Apply, kProxy},
       {{K::SetMode, kProxy}}},
      {"proxy already pointing",
       kProxy,
       running,
       Action::Switch,
       kProxy,
       true,
       {PK::Unchanged, kProxy},
       {}},
      {"manual to tun restarts",
       kManual,
       running,
       Action::Switch,
       kTun,
       false,
       {PK::Transition, kTun, true, true},
       {{K::PrepareTun}, {K::StopCore}, {K::SetMode, kTun}, {K::StartCore}}},
      {"proxy to tun restarts",
       kProxy,
       running,
       Action::Switch,
       kTun,
       true,
       {PK::Transition, kTun, true, true},
       {{K::PrepareTun}, {K::StopCore}, {K::SetMode, kTun}, {K::StartCore}}},
      {"tun to proxy waits for ports",
       kTun,
       running,
       Action::Switch,
       kProxy,
       false,
       {PK::Transition, kProxy, true, true},
       {{K::StopCore}, {K::WaitForTunPorts}, {K::SetMode, kProxy}, {K::StartCore}}},
      {"tun to manual",
       kTun,
       running,
       Action::Switch,
       kManual,
       false,
       {PK::Transition, kManual, true, true},
       {{K::StopCore}, {K::SetMode, kManual}, {K::StartCore}}},
      {"tun to tun", kTun, running, Action::Switch, kTun, false, {PK::Unchanged, kTun}, {}},
      {"idle switch to manual stores only",
       kProxy,
       idle,
       Action::Switch,
       kManual,
       false,
       {PK::Transition, kManual, false, false},
       {{K::SetMode, kManual}}},
      {"idle switch to stored manual",
       kManual,
       idle,
       Action::Switch,
       kManual,
       false,
       {PK::Transition, kManual, false, false},
       {}},
      {"idle switch to proxy from tun",
       kTun,
       idle,
       Action::Switch,
       kProxy,
       false,
       {PK::Transition, kProxy, false, true},
       {{K::WaitForTunPorts}, {K::SetMode, kProxy}, {K::StartCore}}},
      {"idle switch to stored proxy",
       kProxy,
       idle,
       Action::Switch,
       kProxy,
       false,
       {PK::Transition, kProxy, false, true},
       {{K::StartCore}}},
      {"idle switch to tun",
       kManual,
       RuntimePhase::Crashed,
       Action::Switch,
       kTun,
       false,
       {PK::Transition, kTun, false, true},
       {{K::PrepareTun}, {K::SetMode, kTun}, {K::StartCore}}},
      {"idle switch to stored tun",
       kTun,
       idle,
       Action::Switch,
       kTun,
       false,
       {PK::Transition, kTun, false, true},
       {{K::PrepareTun}, {K::StartCore}}},
      {"refresh",
       kTun,
       RuntimePhase::Starting,
       Action::Refresh,
       {},
       false,
       {PK::Unchanged, kTun},
       {}},
      {"stop with a mode",
       kManual,
       running,
       Action::Stop,
       kTun,
       false,
       {PK::Unchanged, kManual},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `proxy_active` decides between two otherwise equal rows: a live switch from kProxy to kProxy
    // is an Apply when the system proxy does not point at the application, and Unchanged when it
    // does.
    const auto planned = plan(c.action, c.mode, c.stored, c.phase, c.proxy_active);
    ASSERT_TRUE(planned.ok());
    EXPECT_EQ(planned.value(), c.plan);
    // The target is taken from the plan and not from the row's `mode`, because a start may name no
    // mode and then falls back to the stored one. Unchanged plans pass through here as well and
    // must give an empty list.
    EXPECT_EQ(transition_steps(c.stored, planned.value().target, planned.value()), c.steps);
  }
}

// An Apply does not take the shortcut a Transition takes when the mode is already stored. From
// kTun to kTun a starting Transition gives PrepareTun, StartCore, while an Apply gives PrepareTun,
// SetMode. No row of the plan table produces this plan, so it is built by hand.
TEST(PlanTest, ApplyToTunPreparesFirstAndSetsTheModeEvenWhenStored) {
  EXPECT_EQ(transition_steps(kTun, kTun, Plan{Plan::Kind::Apply, kTun}),
            (std::vector<Step>{{K::PrepareTun}, {K::SetMode, kTun}}));
}

TEST(PlanTest, StartOrSwitchWhileTheKernelIsBusyIsAConflict) {
  for (const RuntimePhase phase : {RuntimePhase::Validating, RuntimePhase::Starting,
                                   RuntimePhase::Stopping, RuntimePhase::Recovering}) {
    // A refresh and a stop are left out because the refusal is for actions that would change the
    // core or the mode; the plan table shows a refresh during Starting still planned as Unchanged.
    for (const Action action : {Action::Start, Action::Switch}) {
      // The requested mode differs from the stored one, so this would be real work in a settled
      // phase and the refusal can only come from the phase.
      const auto planned = plan(action, kTun, kManual, phase, false);
      ASSERT_FALSE(planned.ok());
      EXPECT_EQ(planned.error().code, "STATE_CONFLICT");
      // The whole sentence is compared, including the prefix that names the kind of error, so
      // rewording the user's text means changing this line too.
      EXPECT_EQ(planned.error().message, "状态冲突: 代理正在执行另一项操作，请等待结果。");
    }
  }
}

// For an Unchanged plan the expected mode is the one passed beside the plan, not the plan's
// target: the first row targets kTun and still expects Running in kManual. An Apply, or a
// Transition that starts the core, expects Running in the target mode. A Transition that does not
// start it can only expect the mode to be stored, which is Configured.
TEST(PlanTest, ExpectedOutcomeFollowsThePlan) {
  using EK = Expected::Kind;
  struct Case {
    Plan plan;
    EK kind;
    NetworkMode mode;
  };
  const std::vector<Case> cases = {
      {{Plan::Kind::Unchanged, kTun}, EK::Running, kManual},
      {{Plan::Kind::Apply, kProxy}, EK::Running, kProxy},
      {{Plan::Kind::Transition, kTun, true, true}, EK::Running, kTun},
      {{Plan::Kind::Transition, kManual, false, false}, EK::Configured, kManual},
  };
  for (const Case& c : cases) {
    const Expected expected = Expected::for_plan(c.plan, kManual);
    EXPECT_EQ(expected.kind, c.kind);
    EXPECT_EQ(expected.mode, c.mode);
  }
}

// ---- projection ----

Observed observed(RuntimePhase phase, NetworkMode mode, ProxyReading proxy,
                  ResumePhase resume = ResumePhase::Idle) {
  // Builds a reading in which nothing stands in the way of the buttons: a profile and a revision
  // are chosen and the lifecycle admits actions. A test that needs an obstacle changes one field
  // of the result. The two ids are random on every call, so no expectation may depend on their
  // values.
  Observed o;
  o.settings.network_mode = mode;
  o.runtime.phase = phase;
  o.active_profile_id = base::Uuid::v4();
  o.active_revision_id = base::Uuid::v4();
  o.admitted = true;
  o.system_proxy = proxy;
  o.resume_phase = resume;
  return o;
}

// `o` with services left on one of the application's endpoints while the document stands.
Observed pointing(Observed o, std::vector<std::string> services, std::uint16_t port) {
  // `o` is a copy, so the reading passed in stays as it was. The names and the port reappear in
  // the expected message, in the order given here.
  o.proxy_pointing = std::move(services);
  o.proxy_pointing_port = port;
  return o;
}

TEST(ProjectTest, EveryRowOfThePresentationTable) {
  using R = RuntimePhase;
  using P = ProxyReading;
  using I = IngressState;
  // The text expected for {"Wi-Fi", "Office LAN"} on port 7890: the names are joined by "、" and
  // the port follows the loopback address. It takes the place of the shorter text of row 8 whether
  // the takeover reads On or Off.
  const std::string left_on =
      "核心已停止，Wi-Fi、Office LAN "
      "仍指向已停止的核心（127.0.0.1:7890）。请点击停止；若停止被拒绝，"
      "请先启动再停止，或在系统设置中关闭这些代理后再停止";
  // The number that opens a name is the rule the row exercises, and the rules are tried in that
  // order. `ingress` is handed to project() apart from the reading, and is empty when there is
  // none.
  struct Case {
    std::string name;
    Observed in;
    std::optional<IngressState> ingress;
    Presentation out;
  };
  // Several rows match more than one rule to pin down which wins. A pending resume hides a running
  // core, and a core that is starting hides a TUN ingress. A crash with the proxy On is reported
  // as a crash, not as an unfinished close. An undetermined proxy status (7) goes before services
  // left on an endpoint (8), and a TUN ingress (9) goes before a proxy that is On (12).
  const std::vector<Case> cases = {
      {"1 resume pending wins over running",
       observed(R::Running, kManual, P::Off, ResumePhase::Pending),
       {},
       {"checking", "正在恢复代理", "", false, false, false}},
      {"1 waiting network",
       observed(R::Stopped, kManual, P::Off, ResumePhase::WaitingNetwork),
       {},
       {"checking", "正在恢复代理", "", false, false, false}},
      {"2 validating",
       observed(R::Validating, kManual, P::Off),
       {},
       {"checking", "正在开启代理", "", false, false, false}},
      {"2 starting",
       observed(R::Starting, kTun, P::On),
       I::Tun,
       {"checking", "正在开启代理", "", false, false, false}},
      {"3 stopping",
       observed(R::Stopping, kManual, P::On),
       {},
       {"checking", "正在关闭代理", "", false, false, false}},
      {"4 recovering",
       observed(R::Recovering, kManual, P::Off),
       {},
       {"checking", "正在恢复代理", "", false, false, false}},
      {"5 crashed",
       observed(R::Crashed, kManual, P::On),
       {},
       {"error", "代理异常退出", "请查看应用日志或重试启动", false, false, false}},
      {"6 stopped, proxy off",
       observed(R::Stopped, kProxy, P::Off),
       {},
       {"closed", "已关闭", "", false, false, false}},
      {"6 uninitialized",
       observed(R::Uninitialized, kManual, P::Off),
       {},
       {"closed", "已关闭", "", false, false, false}},
      {"7 proxy undetermined",
       observed(R::Stopped, kManual, P::Undetermined),
       {},
       {"checking", "关闭状态待确认", "尚未读到系统代理状态", false, false, false}},
      {"8 proxy still on",
       observed(R::Stopped, kProxy, P::On),
       {},
       {"error", "关闭未完成", "核心已停止，系统代理仍指向本应用", false, false, false}},
      {"8 services still on an endpoint, the takeover no longer whole",
       pointing(observed(R::Stopped, kProxy, P::Off), {"Wi-Fi", "Office LAN"}, 7890),
       {},
       {"error", "关闭未完成", left_on, false, false, false}},
      {"8 services still on an endpoint, the takeover whole",
       pointing(observed(R::Stopped, kProxy, P::On), {"Wi-Fi", "Office LAN"}, 7890),
       {},
       {"error", "关闭未完成", left_on, false, false, false}},
      {"7 services on an endpoint, the status not read",
       pointing(observed(R::Stopped, kProxy, P::Undetermined), {"Wi-Fi"}, 7890),
       {},
       {"checking", "关闭状态待确认", "尚未读到系统代理状态", false, false, false}},
      {"12 running services on the endpoint are the takeover",
       pointing(observed(R::Running, kProxy, P::On), {"Wi-Fi"}, 7890),
       {},
       {"system_proxy", "系统代理运行中", "", true, true, false}},
      {"9 tun ingress wins over stored manual",
       observed(R::Running, kManual, P::On),
       I::Tun,
       {"tun", "TUN 运行中", "", true, false, true}},
      {"10 tun, no ingress",
       observed(R::Running, kTun, P::Off),
       {},
       {"checking", "TUN 接管待确认", "", false, false, false}},
      {"10 tun, ingress stopped",
       observed(R::Running, kTun, P::Off),
       I::Stopped,
       {"checking", "TUN 接管待确认", "", false, false, false}},
      {"10 tun, ingress unknown",
       observed(R::Running, kTun, P::On),
       I::Unknown,
       {"checking", "TUN 接管待确认", "", false, false, false}},
      {"11 tun, local only",
       observed(R::Running, kTun, P::Off),
       I::LocalOnly,
       {"unavailable", "TUN 尚未接管", "", false, false, false}},
      {"11 tun, system proxy",
       observed(R::Running, kTun, P::On),
       I::SystemProxy,
       {"unavailable", "TUN 尚未接管", "", false, false, false}},
      {"11 tun, unavailable",
       observed(R::Running, kTun, P::Off),
       I::Unavailable,
       {"unavailable", "TUN 尚未接管", "", false, false, false}},
      {"12 proxy on in proxy mode",
       observed(R::Running, kProxy, P::On),
       {},
       {"system_proxy", "系统代理运行中", "", true, true, false}},
      {"12 proxy on in manual mode",
       observed(R::Running, kManual, P::On),
       I::LocalOnly,
       {"system_proxy", "系统代理运行中", "", true, true, false}},
      {"13 manual, proxy off",
       observed(R::Running, kManual, P::Off),
       {},
       {"local_only", "本地代理运行中", "仅供明确使用本地端口的应用", false, false, false}},
      {"13 manual, proxy undetermined",
       observed(R::Running, kManual, P::Undetermined),
       {},
       {"local_only", "本地代理运行中", "仅供明确使用本地端口的应用", false, false, false}},
      {"14 proxy mode undetermined",
       observed(R::Running, kProxy, P::Undetermined),
       {},
       {"checking", "系统代理待确认", "", false, false, false}},
      {"15 proxy mode, proxy off",
       observed(R::Running, kProxy, P::Off),
       {},
       {"unavailable", "系统代理未接管", "核心仍在运行，系统代理设置未指向本应用", false, false,
        false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No route and no helper status are given, so the presentation can come only from the reading
    // and the ingress.
    const Snapshot snapshot = project(c.in, std::nullopt, c.ingress, std::nullopt);
    EXPECT_EQ(snapshot.network, c.out);
    // The mode stays the stored one even where the presentation shows something else, as in the
    // row with a TUN ingress over stored manual.
    EXPECT_EQ(snapshot.mode, c.in.settings.network_mode);
    // The projection leaves the serial, the busy label and the detail unset; Service fills them in
    // when it begins or finishes an action or accepts a reading.
    EXPECT_EQ(snapshot.serial, 0U);
    EXPECT_FALSE(snapshot.busy);
    EXPECT_TRUE(snapshot.detail.empty());
  }
}

TEST(ProjectTest, ButtonFlags) {
  using R = RuntimePhase;
  using P = ProxyReading;
  // `sw` stands for can_switch, as `switch` is a keyword.
  struct Case {
    std::string name;
    Observed in;
    bool start, stop, sw;
  };
  Observed no_profile = observed(R::Stopped, kManual, P::Off);
  // Only the revision is cleared and the profile id stays, which is enough to turn off all three
  // buttons.
  no_profile.active_revision_id.reset();
  Observed wants_running = observed(R::Stopped, kManual, P::Off);
  // Nothing runs and the proxy is off, yet the wish to run is still recorded, so a stop has
  // something to undo and must stay available.
  wants_running.desired_running = true;
  Observed closing = observed(R::Running, kProxy, P::On);
  // Taken from readings that would otherwise offer a stop, one running and one idle with the proxy
  // still On, so the refused admission alone must turn the buttons off.
  closing.admitted = false;
  Observed closing_idle = observed(R::Stopped, kManual, P::On);
  closing_idle.admitted = false;
  // Start needs an idle core and a system proxy status that could be read; with an undetermined
  // status switch is still offered but start is not. Stop is offered while the core runs or
  // starts, and also when idle if something is left over: the proxy On, a service on an endpoint,
  // a paused restore or a recorded wish to run. A finished restore leaves nothing to stop. Switch
  // is off during a start or a restore in progress.
  const std::vector<Case> cases = {
      {"idle, proxy off", observed(R::Stopped, kManual, P::Off), true, false, true},
      {"idle, proxy undetermined", observed(R::Stopped, kManual, P::Undetermined), false, false,
       true},
      {"idle, proxy on", observed(R::Stopped, kProxy, P::On), true, true, true},
      {"idle, a service still on an endpoint",
       pointing(observed(R::Stopped, kProxy, P::Off), {"Wi-Fi"}, 7890), true, true, true},
      {"crashed", observed(R::Crashed, kProxy, P::Off), true, false, true},
      {"running", observed(R::Running, kManual, P::Off), false, true, true},
      {"starting", observed(R::Starting, kManual, P::Off), false, true, false},
      {"running while a restore is pending",
       observed(R::Running, kManual, P::Off, ResumePhase::Restoring), false, true, false},
      {"restore paused", observed(R::Stopped, kManual, P::Off, ResumePhase::Paused), true, true,
       true},
      {"restore done", observed(R::Stopped, kManual, P::Off, ResumePhase::Restored), true, false,
       true},
      {"no profile", no_profile, false, false, false},
      {"desired running", wants_running, true, true, true},
      {"closing", closing, false, false, false},
      {"closing while idle", closing_idle, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot snapshot = project(c.in, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(snapshot.can_start, c.start);
    EXPECT_EQ(snapshot.can_stop, c.stop);
    EXPECT_EQ(snapshot.can_switch, c.sw);
  }
}

TEST(ProjectTest, TunFieldsComeFromTheHelperOrTheFixedHint) {
  const Observed in = observed(RuntimePhase::Stopped, kManual, ProxyReading::Off);
  const Snapshot without = project(in, std::nullopt, std::nullopt, std::nullopt);
  // With no helper status TUN counts as supported and a fixed hint asks for a check; a status
  // replaces both values, with its message passed on unchanged.
  EXPECT_TRUE(without.tun_supported);
  EXPECT_EQ(without.tun_hint, "TUN 权限与接管状态待核对");
  session::TunHelperStatus helper;
  helper.message = "首次使用 TUN，请安装辅助服务并在系统设置中允许后台运行";
  helper.supported = false;
  const Snapshot with = project(in, std::nullopt, std::nullopt, helper);
  EXPECT_FALSE(with.tun_supported);
  EXPECT_EQ(with.tun_hint, helper.message);
}

TEST(ProjectTest, RouteRow) {
  const base::Uuid profile = base::Uuid::v4();
  const base::Uuid revision = base::Uuid::v4();
  // Only the first five of these inputs vary between rows or matter to the label and message. The
  // revision 41, the three domains, the target and the two ids are fixed, so each row can check
  // that they are carried through.
  auto route = [&](bool enabled, std::string readiness, std::string verification,
                   IngressState ingress) {
    return RouteStatus{enabled,
                       41,
                       3,
                       "Proxy",
                       std::move(readiness),
                       std::move(verification),
                       ingress,
                       "路由状态文本",
                       profile,
                       revision};
  };
  using I = IngressState;
  // `active` means that traffic is really being routed, while `ready` follows the readiness text
  // alone; a row can be ready to toggle and still not be active.
  struct Case {
    RouteStatus in;
    std::string label;
    std::string message;
    bool active;
    bool ready;
  };
  // While routing is off the label stays plain, and a readiness other than "ready" picks a fixed
  // instruction in place of the status text. While it is on, a failed verification such as
  // "mismatch" gives 未就绪 even under a proxy ingress. A stopped, unknown or unavailable ingress is
  // named before a pending check: pending with Unknown gives 待核对, but pending with Tun gives 核对中.
  // Only "verified" together with Tun or SystemProxy is active; with LocalOnly it is marked as
  // local.
  const std::vector<Case> cases = {
      {route(false, "ready", "verified", I::Tun), "路由", "路由状态文本", false, true},
      {route(false, "no_profile", "", I::Stopped), "路由", "请先在主窗口选用订阅，再设置路由出口。",
       false, false},
      {route(false, "wrong_mode", "", I::Stopped), "路由", "请先切换为规则模式。", false, false},
      {route(false, "empty_domains", "", I::Stopped), "路由", "请在主窗口添加路由域名并保存草稿。",
       false, false},
      {route(false, "missing_target", "", I::Stopped), "路由",
       "请在主窗口选择有效的路由出口并保存。", false, false},
      {route(false, "draft_changed", "", I::Stopped), "路由", "请在主窗口核对路由设置。", false,
       false},
      {route(true, "ready", "changed", I::Tun), "路由 · 未就绪", "路由状态文本", false, true},
      {route(true, "ready", "mismatch", I::SystemProxy), "路由 · 未就绪", "路由状态文本", false,
       true},
      {route(true, "ready", "wrong_mode", I::Tun), "路由 · 未就绪", "路由状态文本", false, true},
      {route(true, "ready", "unavailable", I::Tun), "路由 · 未就绪", "路由状态文本", false, true},
      {route(true, "ready", "missing_target", I::Tun), "路由 · 未就绪", "路由状态文本", false,
       true},
      {route(true, "ready", "verified", I::Stopped), "路由 · 待启动", "路由状态文本", false, true},
      {route(true, "ready", "pending", I::Unknown), "路由 · 待核对", "路由状态文本", false, true},
      {route(true, "ready", "verified", I::Unavailable), "路由 · 未接管", "路由状态文本", false,
       true},
      {route(true, "ready", "verified", I::SystemProxy), "路由", "路由状态文本", true, true},
      {route(true, "ready", "verified", I::Tun), "路由", "路由状态文本", true, true},
      {route(true, "ready", "verified", I::LocalOnly), "路由 · 本地", "路由状态文本", false, true},
      {route(true, "ready", "pending", I::Tun), "路由 · 核对中", "路由状态文本", false, true},
      {route(true, "ready", "pending", I::LocalOnly), "路由 · 核对中", "路由状态文本", false, true},
  };
  // One reading serves all the rows, so any difference between them comes from the route status
  // and its ingress.
  const Observed in = observed(RuntimePhase::Running, kManual, ProxyReading::Off);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.readiness + "/" + c.in.verification + "/" +
                 std::string(record::spelling(c.in.ingress)));
    // The ingress goes in twice, inside the route status and as the separate argument, so the two
    // sources agree as they vary.
    const Snapshot snapshot = project(in, c.in, c.in.ingress, std::nullopt);
    ASSERT_TRUE(snapshot.route);
    const RouteControl& row = *snapshot.route;
    EXPECT_EQ(row.label, c.label);
    EXPECT_EQ(row.message, c.message);
    EXPECT_EQ(row.active, c.active);
    EXPECT_EQ(row.ready_to_toggle, c.ready);
    EXPECT_EQ(row.enabled, c.in.enabled);
    EXPECT_EQ(row.domains, 3U);
    EXPECT_EQ(row.target, "Proxy");
    // The intent describes the next toggle, so its first field is the opposite of the current
    // state. It carries the revision 41 and both ids from the status, which ties the toggle to the
    // state the row was drawn from.
    EXPECT_EQ(row.intent, (RouteIntent{!c.in.enabled, 41, profile, revision, true}));
  }
  // Without a route status there is no row at all, rather than an empty or disabled one.
  EXPECT_FALSE(project(in, std::nullopt, std::nullopt, std::nullopt).route);
}

TEST(SnapshotTest, InitialValueAndJsonForm) {
  const Snapshot initial = Snapshot::initial();
  // The whole string is compared, so key order, camelCase names and the writing of empty values as
  // null are all part of the contract. A new field in the written form has to be added here.
  EXPECT_EQ(
      record::write_compact(initial),
      R"({"serial":0,"completed":0,"busy":null,"network":{"state":"checking","label":"状态待确认",)"
      R"("message":"正在读取代理状态","active":false,"systemProxyActive":false,"tunActive":false},)"
      R"("route":null,"canStart":false,"canStop":false,"canSwitch":false,"tunSupported":true,)"
      R"("tunHint":"","detail":""})");
  // The action serial and the mode do not appear in the JSON above, so they are checked on the
  // value itself.
  EXPECT_EQ(initial.action_serial, 0U);
  EXPECT_FALSE(initial.mode);

  Snapshot routed = initial;
  // The two empty ids must be written as null inside the intent rather than left out.
  routed.route =
      RouteControl{true, true, "路由", "ok", true, RouteIntent{false, 7, {}, {}, true}, 2, "Proxy"};
  const std::string json = record::write_compact(routed);
  // Only the route part is sought, as the rest of the form was compared in full above.
  EXPECT_NE(json.find(R"("route":{"active":true,"enabled":true,"label":"路由","message":"ok",)"
                      R"("readyToToggle":true,"intent":{"enabled":false,"expectedRevision":7,)"
                      R"("profileId":null,"profileRevision":null,"confirmed":true},"domains":2,)"
                      R"("target":"Proxy"})"),
            std::string::npos)
      << json;
}

// ---- verification ----

TEST(VerifyTest, EachExpectationAndItsMismatch) {
  using EK = Expected::Kind;
  // The label is built from the state, so the error text checked below can be traced to this very
  // snapshot. `active` is true when either takeover flag is set.
  auto with = [](std::string state, bool proxy, bool tun, std::optional<NetworkMode> mode) {
    Snapshot s;
    s.network = Presentation{state, "标签" + state, "", proxy || tun, proxy, tun};
    s.mode = mode;
    return s;
  };
  struct Case {
    Expected expected;
    Snapshot snapshot;
    bool holds;
  };
  // Running requires the state that belongs to the mode: local_only for kManual, system_proxy for
  // kProxy and tun for kTun. That is why system_proxy fails for kManual although the stored mode
  // matches. Configured compares the mode, so a closed snapshot can satisfy it, while the initial
  // snapshot fails because it has no mode yet. Settled refuses a checking state, Any accepts it,
  // and Closed refuses an error state.
  const std::vector<Case> cases = {
      {{EK::Settled}, with("closed", false, false, kManual), true},
      {{EK::Settled}, with("checking", false, false, kManual), false},
      {{EK::Any}, with("checking", false, false, std::nullopt), true},
      {{EK::Running, kManual}, with("local_only", false, false, kManual), true},
      {{EK::Running, kManual}, with("checking", false, false, kManual), false},
      {{EK::Running, kManual}, with("system_proxy", true, false, kManual), false},
      {{EK::Running, kProxy}, with("system_proxy", true, false, kProxy), true},
      {{EK::Running, kProxy}, with("unavailable", false, false, kProxy), false},
      {{EK::Running, kTun}, with("tun", false, true, kTun), true},
      {{EK::Running, kTun}, with("checking", false, false, kTun), false},
      {{EK::Configured, kProxy}, with("closed", false, false, kProxy), true},
      {{EK::Configured, kProxy}, with("closed", false, false, kManual), false},
      {{EK::Configured, kManual}, Snapshot::initial(), false},
      {{EK::Closed}, with("closed", false, false, kManual), true},
      {{EK::Closed}, with("error", false, false, kManual), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot.network.state);
    const auto verified = c.expected.verify(c.snapshot);
    EXPECT_EQ(verified.ok(), c.holds);
    if (!verified.ok()) {
      const AppErrorDto& error = verified.error();
      EXPECT_EQ(error.code, "STATE_CONFLICT");
      EXPECT_EQ(error.message, "状态冲突: 本次操作的实际网络状态待核对。");
      EXPECT_EQ(error.user_message.title, "状态待核对");
      // The description opens with the label that was actually read. For the state "checking" it
      // begins with 标签checking, followed by the fixed advice to refresh.
      EXPECT_EQ(error.user_message.description,
                c.snapshot.network.label + "。请刷新状态；未自动再次执行操作。");
      EXPECT_EQ(error.user_message.action, "refresh");
    }
  }
}

// ---- the service ----

Snapshot reading(std::string state, std::string label) {
  // Sets can_start and a hint besides the presentation, so a test can tell that these fields of a
  // reading were stored even when its presentation was not.
  Snapshot s;
  s.network = Presentation{std::move(state), std::move(label), "", false, false, false};
  s.can_start = true;
  s.tun_hint = "读数";
  return s;
}

base::Result<base::Unit, AppErrorDto> failure(std::string title, std::string description) {
  AppErrorDto error;
  // The title and the description are the parts the service joins with "：" to form `detail`; the
  // plain message stays empty.
  error.code = "PLATFORM_ERROR";
  error.user_message.title = std::move(title);
  error.user_message.description = std::move(description);
  return base::fail(std::move(error));
}

TEST(ServiceTest, SerialsAndCountersAcrossActionsAndReadings) {
  Service service;
  const Snapshot begun = service.begin(kStarting);
  // Each begin, finish and accepted reading takes the next serial. Only begin and finish move
  // action_serial up to it, so action_serial marks the last change made by an action. This test
  // runs through serials 1 to 5.
  EXPECT_EQ(begun.serial, 1U);
  EXPECT_EQ(begun.action_serial, 1U);
  EXPECT_EQ(begun.busy, "starting");
  // The reading names the current serial and is still refused, because an action is in progress.
  // The refusal uses up no serial: the finish that follows gets 2.
  EXPECT_FALSE(service.accept_read(1, reading("closed", "已关闭"))) << "busy";

  const Snapshot done =
      service.finish(reading("local_only", "本地代理运行中"), kStarting, base::Unit{});
  EXPECT_EQ(done.serial, 2U);
  EXPECT_EQ(done.action_serial, 2U);
  EXPECT_EQ(done.completed, 1U);
  EXPECT_FALSE(done.busy);

  // The first argument is the serial that stood when the reading was begun. 0 lies before
  // action_serial 2, so the reading may show the state from before the action and is dropped; the
  // same reading begun at 2 is taken.
  EXPECT_FALSE(service.accept_read(0, reading("closed", "已关闭"))) << "began before the action";
  const auto accepted = service.accept_read(2, reading("closed", "已关闭"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->serial, 3U);
  // A reading gets a serial of its own, 3, but is no action, so action_serial stays 2 and the
  // completed count stays 1.
  EXPECT_EQ(accepted->action_serial, 2U);
  EXPECT_EQ(accepted->completed, 1U);
  // The returned snapshot is the one the service now holds, not a variant made for the caller.
  EXPECT_EQ(service.current(), *accepted);

  // This begin takes serial 4 and its finish takes 5.
  service.begin(kRefreshing);
  const Snapshot refreshed = service.finish(reading("closed", "已关闭"), kRefreshing, base::Unit{});
  EXPECT_EQ(refreshed.serial, 5U);
  EXPECT_EQ(refreshed.completed, 1U) << "a refresh is not counted";

  // The count goes from 1 to 2 although the action fails: `completed` counts actions that ended,
  // not those that succeeded, and leaves refreshes out.
  service.begin(kRouting);
  EXPECT_EQ(
      service.finish(reading("closed", "已关闭"), kRouting, failure("路由失败", "原因")).completed,
      2U)
      << "a failed route apply is counted";
}

TEST(ServiceTest, FailedActionDetailSurvivesReadingsUntilTheNextSuccess) {
  Service service;
  service.begin(kSwitching);
  const Snapshot failed = service.finish(reading("local_only", "本地代理运行中"), kSwitching,
                                         failure("切换失败", "系统代理未接管"));
  EXPECT_EQ(failed.detail, "切换失败：系统代理未接管");
  EXPECT_EQ(failed.network.label, "本地代理运行中") << "only a stop rewrites the presentation";
  // No action has begun since the failure, so the failure's own serial is recent enough for the
  // reading to be accepted.
  const auto accepted = service.accept_read(failed.serial, reading("closed", "已关闭"));
  ASSERT_TRUE(accepted);
  // The reading knows nothing of the failure, so the service has to put the stored detail back
  // into it; otherwise the next poll would wipe the reason before the user saw it.
  EXPECT_EQ(accepted->detail, "切换失败：系统代理未接管");
  // Beginning the next action clears the old detail at once, before its result is known.
  EXPECT_EQ(service.begin(kStarting).detail, "");
  // Ends the start begun in the expectation above, this time with a failure, so that the last
  // round has a detail to get rid of.
  service.finish(reading("local_only", "本地代理运行中"), kStarting, failure("a", "b"));
  service.begin(kStarting);
  EXPECT_EQ(service.finish(reading("local_only", "本地代理运行中"), kStarting, base::Unit{}).detail,
            "");
}

TEST(ServiceTest, UnfinishedStopStaysUntilAReadingShowsClosed) {
  Service service;
  service.begin(kStopping);
  // This local hides the helper function of the same name for the rest of the test.
  Snapshot observed = reading("local_only", "本地代理运行中");
  // Turned off on purpose, so that the true value checked after the finish can only come from the
  // service.
  observed.can_stop = false;
  const Snapshot failed =
      service.finish(observed, kStopping, failure("停止失败", "系统代理未恢复"));
  // A failed stop replaces the reading's presentation with an error whose message is the joined
  // title and description. Without this the screen would show a proxy that is running normally,
  // with no sign that a stop was tried.
  EXPECT_EQ(failed.network,
            (Presentation{"error", "关闭未完成", "停止失败：系统代理未恢复", false, false, false}));
  // Stop is forced on so that the user can try again, even though the reading offered none.
  EXPECT_TRUE(failed.can_stop);
  EXPECT_EQ(failed.detail, "停止失败：系统代理未恢复");

  Snapshot still_on = reading("local_only", "本地代理运行中");
  still_on.tun_hint = "新的提示";
  still_on.route = RouteControl{};
  // The stored failure covers only the presentation, can_stop and the detail; the rest of the
  // reading goes through. The hint and the route were set above to show that.
  const auto kept = service.accept_read(failed.serial, still_on);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->network, failed.network);
  EXPECT_TRUE(kept->can_stop);
  EXPECT_EQ(kept->detail, failed.detail);
  EXPECT_TRUE(kept->can_start) << "the reading's other fields are stored";
  EXPECT_EQ(kept->tun_hint, "新的提示");
  EXPECT_TRUE(kept->route);

  // The initial snapshot has the state "checking", which proves nothing about the stop, so it must
  // not end the failure. Each reading from here on passes the serial returned by the one before
  // it.
  const auto placeholder = service.accept_read(kept->serial, Snapshot::initial());
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->network.label, "关闭未完成") << "a checking reading keeps it too";

  // A reading that itself shows the stop unfinished says what is left now; the failure stays.
  Snapshot left = reading("error", "关闭未完成");
  left.network.message = "核心已停止，Wi-Fi 仍指向已停止的核心";
  const auto named = service.accept_read(placeholder->serial, left);
  ASSERT_TRUE(named);
  // Here the presentation is the reading's own, since it already says that closing is unfinished
  // and has the fresher message. The forced can_stop and the first failure's detail are still laid
  // over it.
  EXPECT_EQ(named->network, left.network);
  EXPECT_TRUE(named->can_stop);
  EXPECT_EQ(named->detail, failed.detail);

  // Only a closed reading ends an unfinished stop without a new action. This differs from a failed
  // switch, whose detail stays even after a closed reading, because for a stop "closed" is the
  // very result that was asked for.
  const auto closed = service.accept_read(named->serial, reading("closed", "已关闭"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->network.state, "closed");
  EXPECT_EQ(closed->detail, "") << "the closed reading replaces it whole";
  EXPECT_FALSE(closed->can_stop);
}

// ---- admission ----

TEST(AdmitTest, LifecycleRefusalIsAStateConflict) {
  // Each case uses its own Lifecycle, so the closing state and the update pause are each entered
  // from a fresh object and neither can cause the other's refusal.
  lifecycle::Lifecycle open;
  EXPECT_TRUE(admit(open).ok());
  lifecycle::Lifecycle closing;
  // ASSERT is needed because an object that never entered closing would be admitted, and the
  // checks after it would then say nothing about closing.
  ASSERT_TRUE(closing.begin_closing());
  const auto refused = admit(closing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
  EXPECT_EQ(refused.error().message, "状态冲突: 应用正在结束会话或会话状态已变化，请稍后重试");
  lifecycle::Lifecycle updating;
  // A pause for an update gives the same error code as closing, so a caller that looks at the code
  // handles both in one way.
  ASSERT_TRUE(updating.begin_update_pause().ok());
  EXPECT_EQ(admit(updating).error().code, "STATE_CONFLICT");
}

}  // namespace
}  // namespace quorvine::proxy_control
