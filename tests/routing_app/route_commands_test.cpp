// Domain routing's save, apply and status on real files with the stand-in kernel as a child
// process: the rules reach the kernel first, both files are written or restored together, the
// status tells verified, tampered and stopped kernels apart, and the stored verdicts and the entry
// point follow the profile, the draft and the kernel. (A hung kernel beside many callers is the
// shell's test, through the command table.)
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "config_tx/kernel_context.hpp"
#include "proxy_control/route_apply.hpp"
#include "routing_app/route_commands.hpp"
#include "routing_app/route_status.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_servers.hpp"

namespace quorvine::domain_routing {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// The tests lean on two facts here: Proxy is the one group, so "Missing" and "proxy" name no valid
// target, and the profile has a single MATCH rule, which sits behind whatever routing adds.
constexpr std::string_view kProfile =
    "proxies: []\n"
    "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
    "rules:\n  - MATCH,DIRECT\n";

// Reads the bytes unchanged, so two results can be compared for exact equality. A file that cannot
// be opened gives an empty string, not a failure.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Shared by the tests and the rename hook. At zero the hook passes each rename through, so a test
// arms it with the exact number of failures it wants; atomic, because the hook runs on whichever
// thread does the write.
std::atomic<int> g_failing_active_writes{0};

// Fails the next renames onto runtime/active.yaml, as many as the counter says.
int rename_failing_active(const char* from, const char* to) {
  // Only the destination is matched, so the routing document's own write to domains.json still
  // succeeds while active.yaml fails.
  if (std::string_view(to).ends_with("active.yaml") && g_failing_active_writes > 0) {
    --g_failing_active_writes;
    // A failed rename reports its reason through errno; -1 alone would leave the caller reading a
    // stale value.
    errno = EIO;
    return -1;
  }
  return ::rename(from, to);
}

// Fixture that puts the routing commands on top of the kernel context. env() and control() are
// built from the same storage, runtime and lifecycle members, so a save through one and an apply
// through the other meet in the same files and kernel.
class DomainRouteTest : public test::KernelContextTest {
 protected:
  // Hands the routing functions to the base as hooks: one pair checks and reads the stored
  // documents, the other merges routing into the settings document. The symbolic link test opens
  // its own storage and has to pass the storage pair again.
  DomainRouteTest()
      : KernelContextTest(
            {.user_rules = &user_rules::validate_storage, .domain_routing = &read_for_settings},
            {.merge_domain_routing = &merge_settings_document}) {}
  // The hook is global to the process, so it is cleared here and not at the end of a test: a
  // failed ASSERT returns early, and the next test must not inherit failing renames.
  ~DomainRouteTest() override { storage::set_rename_for_test(nullptr); }

  // The default surroundings: the system proxy reads as off and the helper gives no reading. Tests
  // that need other answers copy this and replace the callbacks.
  ingress::Sources sources() {
    return {.app = app_,
            .runtime = runtime_,
            .system_proxy_active = []() -> Result<bool> { return false; },
            .helper_status = [] { return std::optional<ingress::HelperReading>(); },
            .flights = flights_};
  }
  Environment env() { return {.context = context_, .lifecycle = lifecycle_, .sources = sources()}; }

  // The environment for applies. Its store is the fixture's own storage_, so the files an apply
  // writes are the ones the tests read back. Only event names are kept, not their payloads; the
  // optional partners stay null.
  proxy_control::Environment control() {
    return proxy_control::Environment{
        .lifecycle = lifecycle_,
        .service = service_,
        .open_store = [this]() -> Result<storage::AppStorage> { return storage_; },
        .kernel_status = [this] { return runtime_.status(&app_); },
        .resume_phase = [] { return session_resume::ResumePhase::Idle; },
        .system_proxy_status = []() -> Result<system_proxy::SystemProxyStatus> {
          return system_proxy::SystemProxyStatus{};
        },
        .has_device_config = [] { return false; },
        .helper = nullptr,
        .routing = nullptr,
        .menu = nullptr,
        .events = [this](std::string_view event, std::string_view) { events_.emplace_back(event); },
    };
  }

  // Reads the current revision just before saving, so the save never fails as stale. On an error
  // it records a test failure and returns an empty Snapshot, which lets the caller carry on to its
  // own checks.
  Snapshot save(std::vector<std::string> custom, std::string target = "Proxy") {
    const auto revision = Document::read(storage_.root())->revision;
    auto saved = save_domain_route(env(), SaveArgs{.policy = {.target = std::move(target),
                                                              .tools = {},
                                                              .custom_domains = std::move(custom)},
                                                   .expected_revision = revision});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? *saved : Snapshot{};
  }

  // Builds the intent from a status read immediately before, so the revision and profile fields
  // match what is stored. What is left to decide the outcome is the stored draft, the two flags
  // and the state of the kernel.
  base::Result<Snapshot, AppErrorDto> apply(bool enabled, bool confirmed = true) {
    auto status = state_with_runtime(env(), std::nullopt);
    EXPECT_TRUE(status);
    return proxy_control::apply_route(control(), env(),
                                      proxy_control::RouteIntent{
                                          .enabled = enabled,
                                          .expected_revision = status->document.revision,
                                          .profile_id = status->profile_id,
                                          .profile_revision = status->profile_revision,
                                          .confirmed = confirmed,
                                      },
                                      {});
  }

  // Stores the routing document with a draft of `custom` domains for `target`; enabled, with the
  // draft applied, or off.
  void put_document(std::vector<std::string> custom, std::string target, bool enabled) {
    // Starts from the stored document, so fields not set below keep their values. It writes
    // directly, without the checks of a save or the kernel steps of an apply, which lets a test
    // enable routing for a draft that an apply would refuse. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    auto document = Document::read(storage_.root());
    ASSERT_TRUE(document) << document.error().display();
    auto draft = expand(
        Selection{.target = std::move(target), .tools = {}, .custom_domains = std::move(custom)});
    ASSERT_TRUE(draft) << draft.error().display();
    document->draft = *draft;
    document->enabled = enabled;
    // An enabled document carries the draft itself as its applied policy, so the two never differ
    // here; a disabled one carries none.
    document->applied = enabled ? std::optional<Policy>(*draft) : std::nullopt;
    ASSERT_TRUE(Document::write(storage_.root(), *document));
  }

  // Clears the profile id and its revision id together, so the stored state never names a revision
  // without a profile. The profile itself is not deleted.
  void forget_active_profile() {
    auto state = *storage_.state();
    state.active_profile_id.reset();
    state.active_revision_id.reset();
    ASSERT_TRUE(storage_.save_state(state));
  }

  // The routing document, holding the draft, the applied policy and the revision.
  fs::path routing_file() const { return dir_.path() / "data" / "local-routing" / "domains.json"; }
  // The configuration file written for the kernel, and the destination that rename_failing_active
  // looks for.
  fs::path active_file() const { return dir_.path() / "data" / "runtime" / "active.yaml"; }

  // The trace lines of domain routing, oldest first.
  std::vector<std::string> traces() const {
    std::vector<std::string> lines;
    for (const app_log::Entry& entry : journal_.entries()) {
      // Both tests are needed: the source leaves out other parts of the application, and the
      // prefix leaves out routing messages that do not belong to a numbered operation.
      if (entry.source == static_cast<std::uint8_t>(app_log::LogSource::LocalRouting) &&
          entry.message.starts_with("domain_route operation=")) {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }

  lifecycle::Lifecycle lifecycle_;
  // One set of flights for all reads made through sources(); the entry point test swaps in a fresh
  // one for each case.
  std::shared_ptr<ingress::ReadFlights> flights_ = std::make_shared<ingress::ReadFlights>();
  proxy_control::Service service_;
  std::vector<std::string> events_;
};

TEST_F(DomainRouteTest, EnableReachesTheKernelFirstAndTheStatusFollowsIt) {
  activate_profile(kProfile);
  start_kernel();
  // The input is deliberately untidy: the draft must come back in lower case and without the
  // trailing slash, as "example.com" and "*.example.org".
  const Snapshot saved = save({"Example.com", "*.example.org/"});
  EXPECT_EQ(saved.readiness, "ready");
  // Saving stores a draft and nothing more, so the draft can be ready while routing is still off.
  EXPECT_EQ(saved.verification, "off");
  EXPECT_EQ(saved.targets, std::vector<std::string>{"Proxy"});
  EXPECT_EQ(saved.document.draft.domains,
            (std::vector<std::string>{"example.com", "*.example.org"}));

  auto enabled = apply(true);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_EQ(enabled->verification, "verified");
  // The kernel runs but sources() reports the system proxy as off, so only programs that use the
  // local port reach the rules.
  EXPECT_EQ(enabled->ingress.state, ingress::IngressState::LocalOnly);
  EXPECT_EQ(enabled->status, "规则已载入 · 仅本地入口，系统流量未接管");
  // A new document is at revision 0; the save made it 1 and the enable made it 2.
  EXPECT_EQ(enabled->document.revision, 2u);

  base::json::Value live;
  std::string parse_error;
  ASSERT_TRUE(base::json::parse(live_rules(), live, parse_error)) << parse_error;
  const base::json::Value& rules = live.at("rules");
  // Two domain rules plus the profile's MATCH make three. The kernel takes the first rule that
  // matches, so the domain rules have to be at indexes 0 and 1; behind MATCH they would never be
  // reached.
  ASSERT_GE(rules.size(), 3u);
  EXPECT_EQ(rules[0]["type"], "Domain");
  EXPECT_EQ(rules[0]["payload"], "example.com");
  EXPECT_EQ(rules[0]["proxy"], "Proxy");
  EXPECT_EQ(rules[1]["type"], "DomainWildcard");
  EXPECT_EQ(rules[1]["payload"], "*.example.org");

  const auto stored = Document::read(storage_.root());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->applied->domains, stored->draft.domains);
  // The same rule in configuration syntax: what the kernel lists as type Domain with payload
  // example.com is written in the file as DOMAIN,example.com,Proxy.
  EXPECT_NE(slurp(active_file()).find("DOMAIN,example.com,Proxy"), std::string::npos);

  // The apply's own lines and the transaction's, all under one operation id.
  const std::vector<std::string> lines = traces();
  // Gives the index of the first line containing the text, or -1. Since the search below starts
  // with last = -1, a missing line fails the same comparison as one out of order.
  const auto find = [&lines](std::string_view part) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  const int prepare = find("action=enable phase=prepare ");
  ASSERT_GE(prepare, 0);
  // Everything before " action=" is the shared start of the line, the prefix and the operation id,
  // so comparing it with later lines proves they belong to this one apply.
  const std::string id = lines[prepare].substr(0, lines[prepare].find(" action="));
  // The order pins the main promise: the kernel has loaded and verified the rules before anything
  // is committed. The text " phase=validate result=START" cannot match the longer
  // validate_load_verify_commit phase, because a space must follow "validate".
  const std::vector<std::string_view> order = {
      "action=enable phase=prepare ", "action=enable phase=validate_load_verify_commit ",
      " phase=validate result=START", " phase=load result=START",
      " phase=verify result=OK",      " phase=commit result=OK",
      "action=enable phase=complete "};
  int last = -1;
  for (std::string_view part : order) {
    const int at = find(part);
    // Strictly greater, so each step needs a line of its own, later than the one before.
    ASSERT_GT(at, last) << part;
    EXPECT_TRUE(lines[at].starts_with(id)) << lines[at];
    last = at;
  }
  EXPECT_TRUE(lines[last].ends_with("result=OK"));
  // The earlier save adds nothing to this count, since it goes through env(), which has no event
  // callback.
  EXPECT_EQ(events_.size(), 2u);  // busy with routing, then finished

  // Rules loaded behind the application's back no longer match.
  auto client =
      mihomo_api::MihomoApiClient::for_reload(*storage_.settings(), runtime_.device_config());
  ASSERT_TRUE(client);
  // Loads the bare profile straight into the kernel. The document and active.yaml still say that
  // routing is on, so only a comparison with the live rules can notice the change.
  ASSERT_TRUE(client->reload_config(kProfile));
  auto tampered = verified_state(env());
  ASSERT_TRUE(tampered) << tampered.error().display();
  EXPECT_EQ(tampered->verification, "mismatch");
  EXPECT_EQ(tampered->status, "尚未生效 · 核心规则或模式不一致，请重新应用或关闭路由");

  // Stopping the kernel does not turn routing off: the document stays enabled, so the verdict is
  // waiting for the kernel, neither "off" nor "mismatch".
  ASSERT_TRUE(runtime_.stop(&app_));
  auto stopped = verified_state(env());
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->verification, "waiting_core");
  EXPECT_EQ(stopped->ingress.state, ingress::IngressState::Stopped);
  EXPECT_EQ(stopped->status, "已启用 · 暂停，等待代理启动");
}

TEST_F(DomainRouteTest, FailedActiveWriteRestoresBothFilesAndTheKernel) {
  activate_profile(kProfile);
  start_kernel();
  save({"example.com"});
  ASSERT_TRUE(apply(true));
  // The draft now names example.net while example.com is still applied. Without this difference
  // the next apply would write the same rules again, and the comparisons below could not tell a
  // restore from a change.
  save({"example.net"});
  // Taken after the second save, so the new draft is part of the state that has to survive the
  // failure.
  const std::string document_before = slurp(routing_file());
  const std::string active_before = slurp(active_file());
  const std::string rules_before = live_rules();

  // Installed only now, because the first apply had to write active.yaml successfully.
  storage::set_rename_for_test(&rename_failing_active);
  // One failure hits the new file and brings the counter to zero, so the write that puts the
  // previous file back succeeds.
  g_failing_active_writes = 1;
  auto failed = apply(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "CORE_ERROR");
  EXPECT_EQ(failed.error().stage, "domain_route/validate_load_verify_commit");
  EXPECT_NE(failed.error().message.find("本次路由应用未完成；旧核心规则已恢复并核对。"),
            std::string::npos)
      << failed.error().message;
  // Still the example.net draft with example.com applied: the failed apply neither commits the
  // draft nor loses it.
  EXPECT_EQ(slurp(routing_file()), document_before);
  EXPECT_EQ(slurp(active_file()), active_before);
  // The kernel had loaded the new rules before the file write failed, so equality here means that
  // the old ones were loaded again.
  EXPECT_EQ(live_rules(), rules_before);
  // The last trace line is the failed phase itself; no "complete" line may follow it.
  EXPECT_NE(traces().back().find("phase=validate_load_verify_commit"), std::string::npos);
  EXPECT_TRUE(traces().back().ends_with("result=CORE_ERROR"));
}

TEST_F(DomainRouteTest, WriteBackFailingTooIsLoggedAndReported) {
  activate_profile(kProfile);
  save({"example.com"});
  storage::set_rename_for_test(&rename_failing_active);
  // The counter goes from 2 to 1 on the new file and from 1 to 0 on the restore. Compare the test
  // above, where a single failure ends in CORE_ERROR with everything restored.
  g_failing_active_writes = 2;  // the new file and the previous one put back
  auto failed = apply(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "IO_ERROR");
  bool logged = false;
  // Looks through the whole journal and not through traces(), which keeps only lines that start
  // with the operation prefix.
  for (const app_log::Entry& entry : journal_.entries()) {
    logged = logged || entry.message == kDoubleFailureLine;
  }
  EXPECT_TRUE(logged);
}

TEST_F(DomainRouteTest, ASavedDraftWhoseStatusCannotBeBuiltIsToldSoAndNothingMadeUp) {
  const fs::path rules = dir_.path() / "data" / "user-rules.json";
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "an active profile" : "no profile");
    if (active) {
      // The broken file of the first pass is removed before the profile is activated and written
      // again afterwards, so only the save under test meets it.
      fs::remove(rules);
      activate_profile(kProfile);
    }
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the save reads it.
    std::ofstream(rules) << "not json";
    const std::uint64_t revision = Document::read(storage_.root())->revision;
    auto saved = save_domain_route(
        env(),
        SaveArgs{.policy = {.target = "Proxy", .tools = {}, .custom_domains = {"example.com"}},
                 .expected_revision = revision});
    // No snapshot stands for the stored state (no "no_profile" for an active profile): the
    // read's error, telling the page that the draft is saved and to read again.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().user_message.title, kSavedUnreadTitle);
    EXPECT_EQ(saved.error().user_message.description, kSavedUnreadDescription);
    EXPECT_EQ(saved.error().user_message.action, "refresh");
    // The error is that of the read after the save, not of the save itself; the checks below show
    // that the draft was stored all the same.
    EXPECT_EQ(saved.error().code, "IO_ERROR") << saved.error().message;
    const auto stored = Document::read(storage_.root());
    // Exactly one step: 0 to 1 in the first pass and 1 to 2 in the second, so the save neither
    // repeats nor rolls back.
    EXPECT_EQ(stored->revision, revision + 1);
    EXPECT_EQ(stored->draft.domains, std::vector<std::string>{"example.com"});
    EXPECT_TRUE(traces().back().ends_with("result=" + saved.error().code)) << traces().back();
  }
}

TEST_F(DomainRouteTest, RefusalsChangeNothing) {
  activate_profile(kProfile);
  // No group of the profile is called Missing. The save accepts such a draft anyway; the target is
  // held against the profile when routing is enabled.
  save({"example.com"}, "Missing");
  const std::string document_before = slurp(routing_file());
  struct Case {
    const char* name;
    bool confirmed;
    std::string_view code;
    std::string_view stage;
    std::string_view message;
  };
  // The first case has both faults, no confirmation and a bad target, and expects the confirmation
  // text: confirmation is checked first.
  const std::vector<Case> cases = {
      {"unconfirmed", false, "INVALID_INPUT", "domain_route/prepare", kNotConfirmedText},
      {"no such target", true, "INVALID_INPUT", "domain_route/prepare", kNotReadyText},
  };
  for (const Case& c : cases) {
    auto refused = apply(true, c.confirmed);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
    EXPECT_EQ(refused.error().stage, c.stage) << c.name;
    // Only the end is compared, as the message may carry text in front of the reason.
    EXPECT_TRUE(refused.error().message.ends_with(c.message)) << refused.error().message;
    EXPECT_EQ(slurp(routing_file()), document_before) << c.name;
  }
  // A stale revision is refused by the save and the apply alike.
  auto stale = save_domain_route(
      env(), SaveArgs{.policy = {.target = "Proxy", .tools = {}, .custom_domains = {"a.test"}},
                      .expected_revision = 0});
  // The helper's save left revision 1, so an expected revision of 0 is out of date.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().message.ends_with("路由设置已变化，请重新读取；草稿未覆盖"));
  EXPECT_EQ(slurp(routing_file()), document_before);
  // Disabling needs no valid target; without a kernel it is validated and stored.
  auto disabled = apply(false);
  // The draft still names the group Missing, which stopped the enable above but does not stop
  // this.
  ASSERT_TRUE(disabled) << disabled.error().message;
  EXPECT_EQ(disabled->verification, "off");
  // One for the save and one for the disable; the refused calls in between did not use up a
  // revision.
  EXPECT_EQ(disabled->document.revision, 2u);
  EXPECT_EQ(slurp(active_file()).find("DOMAIN"), std::string::npos);
}

// The stored verdicts (readiness, and the verification and entry point before any live read) for
// each profile, draft and kernel phase.
TEST_F(DomainRouteTest, StoredVerdictsFollowTheProfileTheDraftAndTheKernelPhase) {
  using M = models::RoutingMode;
  using P = models::RuntimePhase;
  using ingress::IngressState;
  // One row of the table. The expected verification also steers the set-up: any value but "off"
  // makes put_document store routing as enabled.
  struct Case {
    const char* name;
    std::optional<M> profile;  // none: no active profile
    bool domains;              // the draft names example.com, or nothing
    std::string target;
    P phase;
    std::string_view readiness;
    std::string_view verification;  // "off": routing is off; else on, with the draft applied
    ingress::Ingress ingress;
  };
  // The three entry points possible without a live read: stopped, also after a crash; switching,
  // while starting or stopping; and unknown for a running kernel, whose configuration has not been
  // asked for.
  const ingress::Ingress stopped{IngressState::Stopped, std::string(ingress::kStoppedMessage)};
  const ingress::Ingress switching{IngressState::Unknown, std::string(ingress::kSwitchingMessage)};
  const ingress::Ingress unknown{IngressState::Unknown, std::string(ingress::kUnknownMessage)};
  // In the first four rows the draft is not ready and routing is off. "proxy" against the group
  // Proxy shows that names are compared with their case. Global mode is reported in both verdicts,
  // since the kernel does not consult its rules in that mode. The remaining rows differ only in
  // the phase.
  const std::vector<Case> cases = {
      {"no profile", {}, true, "Proxy", P::Stopped, "no_profile", "off", stopped},
      {"no domains", M::Rule, false, "Proxy", P::Stopped, "empty_domains", "off", stopped},
      {"no such group", M::Rule, true, "Missing", P::Stopped, "missing_target", "off", stopped},
      {"other case", M::Rule, true, "proxy", P::Stopped, "missing_target", "off", stopped},
      {"global mode", M::Global, true, "Proxy", P::Stopped, "wrong_mode", "wrong_mode", stopped},
      {"stopped", M::Rule, true, "Proxy", P::Stopped, "ready", "waiting_core", stopped},
      {"starting", M::Rule, true, "Proxy", P::Starting, "ready", "waiting_core", switching},
      {"stopping", M::Rule, true, "Proxy", P::Stopping, "ready", "waiting_core", switching},
      {"crashed", M::Rule, true, "Proxy", P::Crashed, "ready", "waiting_core", stopped},
      {"running", M::Rule, true, "Proxy", P::Running, "ready", "pending", unknown},
  };
  // All cases share one storage and runtime, so each sets the profile, the document and the phase
  // anew; a step left out would let the previous row leak in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.profile) {
      activate_profile(kProfile, *c.profile);
    } else {
      forget_active_profile();
    }
    put_document(c.domains ? std::vector<std::string>{"example.com"} : std::vector<std::string>{},
                 c.target, c.verification != "off");
    // Sets the phase alone and starts no process, which is how "running" can be tested without a
    // kernel that answers.
    runtime_.set_phase(c.phase);
    // The empty second argument means that no live reading is supplied, so the verdicts come from
    // what is stored and from the phase.
    auto snapshot = state_with_runtime(env(), std::nullopt);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(snapshot->readiness, c.readiness);
    EXPECT_EQ(snapshot->verification, c.verification);
    EXPECT_EQ(snapshot->ingress, c.ingress);
    EXPECT_EQ(snapshot->profile_id.has_value(), c.profile.has_value());
    EXPECT_EQ(snapshot->targets,
              c.profile ? std::vector<std::string>{"Proxy"} : std::vector<std::string>{});
  }
  // The last row leaves the phase at Running with no kernel behind it; it is put back before the
  // fixture is torn down.
  runtime_.set_phase(P::Stopped);
}

// The entry point as read: the kernel's phase while it does not run; else its running `tun`
// section, the system proxy and the helper's word on this run, from a controller scripted on
// loopback.
TEST_F(DomainRouteTest, TheEntryPointIsReadFromTheKernelTheSystemProxyAndTheHelper) {
  using ingress::HelperReading;
  using ingress::IngressState;
  using models::NetworkMode;
  using models::RuntimePhase;
  for (const auto& [phase, state, message] :
       {std::tuple{RuntimePhase::Stopped, IngressState::Stopped, ingress::kStoppedMessage},
        std::tuple{RuntimePhase::Starting, IngressState::Unknown, ingress::kSwitchingMessage},
        std::tuple{RuntimePhase::Stopping, IngressState::Unknown, ingress::kSwitchingMessage},
        std::tuple{RuntimePhase::Recovering, IngressState::Unknown, ingress::kSwitchingMessage}}) {
    runtime_.set_phase(phase);
    const ingress::Ingress read = ingress::read_ingress(sources(), *storage_.settings(), false);
    EXPECT_EQ(read.state, state);
    EXPECT_EQ(read.message, message);
  }

  // The loop above ended on Recovering, a forced phase, so it is reset before a real kernel is
  // started.
  runtime_.set_phase(RuntimePhase::Stopped);
  activate_profile(kProfile);
  start_kernel();
  // A real process is needed for its id, which the helper's reading is matched against. The
  // configuration, by contrast, is read from the scripted server below.
  const auto run = runtime_.running_identity();
  ASSERT_TRUE(run);
  const HelperReading this_run{.state = HelperReading::State::Ready,
                               .supported = true,
                               .runtime_running = true,
                               .runtime_pid = run->process_id};
  HelperReading other_run = this_run;
  // Differs from this_run in the process id alone, so the verdict can only come from that
  // mismatch.
  other_run.runtime_pid = run->process_id + 1;
  HelperReading checking = this_run;
  checking.state = HelperReading::State::Checking;
  test::ScriptedServer controller;
  struct Case {
    const char* name;
    int status;
    std::string configs;
    std::optional<bool> system_proxy;  // none: unreadable
    HelperReading helper;
    NetworkMode saved;
    IngressState state;
    std::string_view message;
  };
  // Rows are built to differ in little. With tun off and no system proxy, the saved mode decides:
  // Manual gives LocalOnly, SystemProxy gives Unavailable. A tun section without its flag counts
  // as unknown, not as off. In the helper-checking row the system proxy is on and still does not
  // win over tun, and a failed configuration read gives Unknown whatever the proxy says.
  const std::vector<Case> cases = {
      {"system proxy on", 200, R"({"tun":{"enable":false}})", true, this_run, NetworkMode::Manual,
       IngressState::SystemProxy, ingress::kSystemProxyMessage},
      {"local port only", 200, R"({"tun":{"enable":false}})", false, this_run, NetworkMode::Manual,
       IngressState::LocalOnly, ingress::kLocalOnlyMessage},
      {"system proxy saved but not in place", 200, R"({"tun":{"enable":false}})", false, this_run,
       NetworkMode::SystemProxy, IngressState::Unavailable, ingress::kNotTakenOverMessage},
      {"system proxy unreadable", 200, R"({"tun":{"enable":false}})", std::nullopt, this_run,
       NetworkMode::SystemProxy, IngressState::Unknown, ingress::kUnknownMessage},
      {"tun without its enable flag", 200, R"({"tun":{"stack":"gvisor"}})", false, this_run,
       NetworkMode::Tun, IngressState::Unknown, ingress::kUnknownMessage},
      {"tun vouched for by the helper", 200, R"({"tun":{"enable":true}})", false, this_run,
       NetworkMode::Tun, IngressState::Tun, ingress::kTunMessage},
      {"tun whose kernel the helper does not run", 200, R"({"tun":{"enable":true}})", false,
       other_run, NetworkMode::Tun, IngressState::Unavailable, ingress::kTunFailedMessage},
      {"tun while the helper is checking", 200, R"({"tun":{"enable":true}})", true, checking,
       NetworkMode::Tun, IngressState::Unknown, ingress::kUnknownMessage},
      {"running configuration unreadable", 500, "{}", true, this_run, NetworkMode::Manual,
       IngressState::Unknown, ingress::kUnknownMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedResponse configs;
    configs.status = c.status;
    configs.headers = {{"Content-Type", "application/json"}};
    configs.body = c.configs;
    controller.script("/configs", configs);
    // A copy that is never saved: it points the read at the scripted server's port and sets the
    // mode for this case only.
    models::AppSettings settings = *storage_.settings();
    settings.controller_port = controller.port();
    settings.network_mode = c.saved;
    ingress::Sources scripted = sources();
    // Fresh for each case, so no read state is carried over from the case before.
    scripted.flights = std::make_shared<ingress::ReadFlights>();
    scripted.system_proxy_active = [answer = c.system_proxy]() -> Result<bool> {
      // An empty answer turns into an error, which keeps "could not be read" apart from "read as
      // off".
      if (!answer) {
        return fail(AppError::platform("系统状态读取超时，请稍后刷新"));
      }
      return *answer;
    };
    scripted.helper_status = [helper = c.helper] { return std::optional<HelperReading>(helper); };
    const ingress::Ingress read = ingress::read_ingress(scripted, settings, true);
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.message, c.message);
  }
}

TEST_F(DomainRouteTest, HomeBehindASymbolicLinkStillWorks) {
  const fs::path real = dir_.path() / "real-home";
  const fs::path link = dir_.path() / "home";
  // The target directory is made first, so that the link resolves as soon as something is opened
  // through it.
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  const ScopedEnv home("HOME", link.string());
  // Opened by the link's path, with the same two storage hooks as the fixture; the settings check
  // at the end depends on the routing one.
  auto linked = storage::AppStorage::from_root(
      link / "data",
      {.user_rules = &user_rules::validate_storage, .domain_routing = &read_for_settings});
  ASSERT_TRUE(linked) << linked.error().display();
  // Takes the fixture's parts but with the linked storage, so the commands below write under the
  // link and leave the fixture's own files alone.
  const user_rules::AppContext context{.app = app_,
                                       .storage = *linked,
                                       .guard = guard_,
                                       .runtime = runtime_,
                                       .invalidate_node_test = {},
                                       .cancel_session_resume = {},
                                       .cancel_openai_task = {},
                                       .update_policy_status = {},
                                       .build_steps = context_.build_steps};
  const Environment through_link{.context = context, .lifecycle = lifecycle_, .sources = sources()};
  // A draft with a tool and neither a target nor domains of its own can be saved; 0 is the
  // revision of a document that does not exist yet.
  auto saved = save_domain_route(
      through_link, SaveArgs{.policy = {.target = "", .tools = {"claude"}, .custom_domains = {}},
                             .expected_revision = 0});
  ASSERT_TRUE(saved) << saved.error().message;
  // Checked by the real path, which proves that the write went through the link to the directory
  // behind it.
  EXPECT_TRUE(fs::exists(real / "data" / "local-routing" / "domains.json"));
  auto status = domain_route_status(through_link);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->document.revision, 1u);
  // This storage is new and has no active profile; the one missing here has nothing to do with the
  // link.
  EXPECT_EQ(status->readiness, "no_profile");
  auto settings = linked->settings();
  ASSERT_TRUE(settings) << settings.error().display();
  // The settings carry the routing document as text, read in by the read_for_settings hook, so the
  // saved tool's name must appear there too.
  EXPECT_NE(settings->domain_routing_document.find("claude"), std::string::npos);
}

}  // namespace
}  // namespace quorvine::domain_routing
