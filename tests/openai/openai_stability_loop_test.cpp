// The policy's revision apply and the stability loop against real files and the stand-in kernel
// as the running kernel, with its nodes scripted per node: every apply path with its rollback,
// the loop's checks on a manual clock, and the loop's own thread with its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "config_tx/kernel_context.hpp"
#include "openai/openai_cost.hpp"
#include "openai/openai_screening.hpp"
#include "openai/openai_stability_loop.hpp"
#include "openai/screening_support.hpp"
#include "selection/node_selection.hpp"

namespace quorvine::openai_stability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node_selection::AutoOutlet;
using node_selection::kFailoverGroup;
using openai_policy::RevisionWriter;

const base::Timestamp kStart{std::chrono::hours(24 * 365 * 54)};

using openai_policy::screening_test::node;
using openai_policy::screening_test::profile;

// Gives the nodes identical figures, so the screening favours none and differences come from the
// scripted delays or the order of names. That order is kept, and the hand-over test relies on its
// first entry.
models::OpenAiPolicy screened(const std::vector<std::string>& names) {
  models::OpenAiPolicy policy;
  policy.enabled = true;
  policy.benchmark_version = 2;
  for (const std::string& name : names) {
    policy.selected_nodes.push_back(models::OpenAiNodeScore{.name = name,
                                                            .latency_ms = 100,
                                                            .jitter_ms = 10,
                                                            .bandwidth_mbps = std::nullopt,
                                                            .score = 80,
                                                            .checked_at = kStart,
                                                            .connection_samples = 2,
                                                            .connection_successes = 2,
                                                            .quality_score = std::nullopt});
  }
  return policy;
}

// Passing an error_code makes a missing folder an empty set instead of an exception, so a
// comparison fails like an ordinary check.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(folder, code)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Joins storage, kernel, manager and clock the way the tests need them. The environments built
// below share these members and their closures capture the fixture, so an applied policy shows up
// in a later tick, and none of them may be used after the fixture is gone.
class StabilityTest : public quorvine::test::KernelContextTest {
 protected:
  void SetUp() override {
    // Applying a policy is refused outside the Ai proxy mode, so without this step the tests would
    // stop at their first apply.
    auto settings = *storage_.settings();
    settings.proxy_mode = manual_outbound::ProxyMode::Ai;
    ASSERT_TRUE(storage_.save_settings(settings));
  }

  // Hands out the fixture's storage in place of opening one from disk. The thread tests wrap this
  // function to count checks, since a check begins by opening the store.
  StoreOpener opener() {
    return [this]() -> Result<storage::AppStorage> { return storage_; };
  }

  // Ties the selection code's stability hooks to manager_, so an outlet confirmed during an apply
  // lands in the state that the test reads afterwards.
  node_selection::Environment selection() {
    return node_selection::Environment{
        .guard = guard_,
        .open_store = opener(),
        .running_identity = [this] { return runtime_.running_identity(); },
        .resolve_costs = &openai_cost::resolve_carried,
        .cost_rows = &node_selection::name_rows,
        .stability = node_selection::Stability{
            .invalidate_observations = [this] { manager_.invalidate_observations(); },
            .resume_ranked_selection = [this] { manager_.resume_ranked_selection(); },
            .wake = [this] { manager_.wake(); },
            .confirm_screened_outlet =
                [this](const base::Uuid& p, const base::Uuid& r,
                       const user_rules::RunningIdentity& run) {
                  manager_.confirm_screened_outlet(p, r, run);
                },
            .permits_screened_node =
                [this](const base::Uuid& p, const base::Uuid& r, std::string_view name) {
                  return manager_.permits_screened_node(p, r, name);
                },
            .snapshot = [this] { return manager_.snapshot_json(); },
        },
        .list_cache = nullptr,
    };
  }

  // Context, identity and selection are functions, so an apply sees the kernel as it is at that
  // moment. The status hook merely counts its calls; a test that needs the real status calls
  // update_policy_status itself.
  RevisionWriter writer() {
    return RevisionWriter{.guard = guard_,
                          .open_store = opener(),
                          .context = [this](const storage::AppStorage&) { return context_; },
                          .running_identity = [this] { return runtime_.running_identity(); },
                          .selection = [this] { return selection(); },
                          .update_policy_status = [this] { ++status_updates_; }};
  }

  // Takes a copy of selection_target_ as it is now, so a test that changes the target has to build
  // a new environment for the next tick.
  LoopEnvironment loop() {
    return LoopEnvironment{.guard = guard_,
                           .open_store = opener(),
                           .running_identity = [this] { return runtime_.running_identity(); },
                           .clock = &clock_,
                           .selection_target = selection_target_};
  }

  // The active profile of `proxies` with a screened policy of `names`, applied while no kernel
  // runs, then the kernel started on it.
  base::Uuid running_policy(const std::string& proxies, const std::vector<std::string>& names) {
    // The policy is stored before the kernel starts, so the failover group is in the configuration
    // it loads and no reload is needed. A failed apply is recorded with EXPECT, because ASSERT
    // cannot be used in a function that returns a value.
    const base::Uuid id = activate_profile(profile(proxies));
    auto applied = openai_policy::apply_policy_revision(writer(), id, screened(names));
    EXPECT_TRUE(applied) << applied.error().display();
    start_kernel();
    return id;
  }

  mihomo_api::MihomoApiClient client() {
    auto made = mihomo_api::MihomoApiClient::create(*storage_.settings());
    EXPECT_TRUE(made) << made.error().display();
    return *made;
  }

  // Asks the kernel and not the manager, so a test can tell what was written from what the loop
  // believes. An empty string means that the request failed or the group named no node.
  std::string group_now() {
    auto group = client().proxy_group(kFailoverGroup, 5s);
    EXPECT_TRUE(group) << group.error().display();
    return group ? group->value("now", std::string()) : std::string();
  }

  // Sets the group directly in the kernel, without telling the manager, just as an outside change
  // would.
  void choose(const std::string& name) { ASSERT_TRUE(client().select_proxy(kFailoverGroup, name)); }

  // Waits until the stand-in has a delay test in flight.
  void await_probe_in_flight() {
    const auto url = client().path_url({"standin", "delay-requests"});
    ASSERT_TRUE(url);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto counted = client().get_url(*url); counted && counted->value("inFlight", 0) > 0) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no probe reached the kernel";
  }

  std::vector<std::string> stability_log() {
    std::vector<std::string> lines;
    for (const app_log::Entry& entry : journal_.entries()) {
      // Other sources write to the same journal, so entries are filtered before a test counts
      // them.
      if (entry.source == static_cast<std::uint8_t>(app_log::LogSource::NodeStability)) {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }

  // Has to stand before manager_, which is constructed from it: members are built in the order of
  // declaration.
  base::ManualClockForTest clock_{kStart};
  StabilityManager manager_{clock_};
  // What the retired relay's settings tell the loop; empty: ChatGPT.
  std::function<Result<route_health::Target>()> selection_target_;
  int status_updates_ = 0;
};

// ---- the revision apply ----

TEST_F(StabilityTest, DisablingAnotherProfilesPolicyWritesOnlyThatProfile) {
  const std::string proxies = node("美国 01", "a", "x-standin-delay-ms: 20");
  const base::Uuid other = activate_profile(profile(proxies));
  // Applied while this profile is still the active one. Activating the second profile afterwards
  // is what leaves a stored policy on an inactive profile.
  ASSERT_TRUE(openai_policy::apply_policy_revision(writer(), other, screened({"美国 01"})));
  const base::Uuid active = activate_profile(profile(proxies));
  const fs::path data = dir_.path() / "data";
  const std::string runtime_before = storage_.active_runtime_config().value().value();
  const auto state_before = storage_.state().value();
  const auto revisions_before = entries_of(data / "profiles" / other.to_string() / "revisions");
  // The apply above has already raised the counter, since its profile was active then. From here
  // it counts the disabling alone.
  status_updates_ = 0;

  auto disabled = openai_policy::disable_openai_policy(writer(), other);
  ASSERT_TRUE(disabled) << disabled.error().display();
  EXPECT_FALSE(disabled->enabled);
  EXPECT_FALSE(disabled->auto_maintain);
  EXPECT_EQ(disabled->selected_nodes.size(), 1U) << "nothing else of the policy changes";
  const auto record = storage_.load_profile(other).value();
  EXPECT_FALSE(record.openai_policy.enabled);
  const auto revisions = entries_of(data / "profiles" / other.to_string() / "revisions");
  // Disabling writes a further revision and leaves the old one in place, so the count rises by one
  // and the record points to the new folder.
  ASSERT_EQ(revisions.size(), revisions_before.size() + 1);
  EXPECT_TRUE(revisions.contains(record.active_revision_id->to_string()));
  // The set is exact, so a leftover temporary file fails here just as a missing file does.
  EXPECT_EQ(entries_of(data / "profiles" / other.to_string() / "revisions" /
                       record.active_revision_id->to_string()),
            (std::set<std::string>{"source.yaml", "effective.yaml", "validation.json"}));
  EXPECT_EQ(storage_.active_runtime_config().value().value(), runtime_before);
  EXPECT_EQ(storage_.state()->active_profile_id, active);
  EXPECT_EQ(storage_.state()->active_revision_id, state_before.active_revision_id);
  EXPECT_EQ(status_updates_, 0) << "a profile that is not active does not concern the loop";
}

// Manual nodes are in force here, so even switching a policy off is refused. The unchanged folder
// list shows that no revision stays behind.
TEST_F(StabilityTest, NoApplyOutsideTheAiProxyMode) {
  const base::Uuid id = activate_profile(profile(node("美国 01", "a", "x-standin-delay-ms: 20")));
  auto settings = *storage_.settings();
  settings.proxy_mode = manual_outbound::ProxyMode::Manual;
  ASSERT_TRUE(storage_.save_settings(settings));
  const fs::path revisions = dir_.path() / "data" / "profiles" / id.to_string() / "revisions";
  const auto before = entries_of(revisions);
  auto disabled = openai_policy::disable_openai_policy(writer(), id);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(),
            "自选节点正在生效；请先在 AI 代理页确认切换，再生成或调整 AI 策略。");
  EXPECT_EQ(entries_of(revisions), before);
}

// Without a kernel to reload, the apply ends at the files and reports Saved. Record, state and
// runtime configuration have to agree, because the next start depends on them.
TEST_F(StabilityTest, TheActiveProfileWithTheKernelStoppedTakesTheRevisionAtTheNextStart) {
  const base::Uuid id = activate_profile(profile(node("美国 01", "a", "x-standin-delay-ms: 20")));
  const base::Uuid before = *storage_.load_profile(id)->active_revision_id;
  auto applied = openai_policy::apply_policy_revision(writer(), id, screened({"美国 01"}));
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, AutoOutlet::Saved);
  const auto record = storage_.load_profile(id).value();
  EXPECT_NE(*record.active_revision_id, before);
  const auto effective =
      storage_.read_revision_file(id, *record.active_revision_id, "effective.yaml");
  ASSERT_TRUE(effective);
  EXPECT_NE(effective->find("OpenAI 自动灾备"), std::string::npos);
  // The runtime file equals the revision's effective.yaml as a whole; otherwise the kernel would
  // start on something other than the active revision.
  EXPECT_EQ(storage_.active_runtime_config().value().value(), *effective);
  EXPECT_EQ(storage_.state()->active_revision_id, record.active_revision_id);
  EXPECT_EQ(status_updates_, 1);
  EXPECT_EQ(invalidations_, 1) << "node tests are ended";
}

TEST_F(StabilityTest, TheRunningKernelReloadsTheRevisionAndAScreeningHandOverChoosesItsNode) {
  const base::Uuid id = running_policy(node("美国 01", "a", "x-standin-delay-ms: 20") +
                                           node("美国 02", "b", "x-standin-delay-ms: 20"),
                                       {"美国 02", "美国 01"});
  // Moves the group away from the policy's first node, so finding 美国 02 there later proves that
  // the hand-over wrote it.
  choose("美国 01");
  // A screening's hand-over in the same kernel run puts its first node into the group.
  const auto run = runtime_.running_identity();
  ASSERT_TRUE(run);
  // Carries what the screening saw: the revision, the mode and cost revisions and the kernel run.
  // No costs are saved in this test, so the cost revision is 0.
  const openai_policy::PolicyApplyCheck check{
      .revision = *storage_.load_profile(id)->active_revision_id,
      .mode_revision = storage_.settings()->proxy_mode_revision,
      .cost_revision = 0,
      .running_identity = run};
  auto applied = openai_policy::apply_policy_revision_checked(
      writer(), id, screened({"美国 02", "美国 01"}), check, nullptr);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, AutoOutlet::Confirmed);
  EXPECT_EQ(group_now(), "美国 02");
  // The confirmation is also left with the manager, which receives it through the hook in
  // selection().
  EXPECT_TRUE(manager_.with_health([](HealthState& h) { return h.confirmed.has_value(); }));

  // Another kernel run than the screening saw: stored and applied, no node chosen.
  const openai_policy::PolicyApplyCheck stale{
      .revision = *storage_.load_profile(id)->active_revision_id,
      .mode_revision = storage_.settings()->proxy_mode_revision,
      .cost_revision = 0,
      .running_identity = user_rules::RunningIdentity{.process_id = 1, .started_at = kStart}};
  choose("美国 01");
  applied = openai_policy::apply_policy_revision_checked(writer(), id, screened({"美国 02"}), stale,
                                                         nullptr);
  ASSERT_TRUE(applied) << applied.error().display();
  // A different process id and start time is no error. The policy still goes in, but a node
  // measured in another run is not selected, hence Saved and not Confirmed.
  EXPECT_EQ(*applied, AutoOutlet::Saved);

  // Switched off: the running kernel drops the group.
  auto disabled = openai_policy::disable_openai_policy(writer(), id);
  ASSERT_TRUE(disabled) << disabled.error().display();
  // The stored files cannot show whether the reload took effect, so the kernel itself is asked for
  // its proxies.
  auto proxies = client().get("proxies");
  ASSERT_TRUE(proxies);
  EXPECT_FALSE((*proxies)["proxies"].contains(kFailoverGroup)) << proxies->dump();
  EXPECT_EQ(storage_.state()->active_revision_id, storage_.load_profile(id)->active_revision_id);
}

TEST_F(StabilityTest, AReloadTheKernelRefusesLeavesNoRevisionAndTheKernelOnItsConfiguration) {
  // Set before start_kernel, because a process receives its environment when it starts. With
  // times:1 the first reload fails and a later one succeeds, so a rollback that reloads is not
  // blocked by the fault.
  const quorvine::test::ScopedEnv faults("MIHOMO_STANDIN_HTTP_FAULTS",
                                         "PUT /configs=status:500,times:1");
  const base::Uuid id = activate_profile(profile(node("美国 01", "a", "x-standin-delay-ms: 20")));
  start_kernel();
  const fs::path revisions = dir_.path() / "data" / "profiles" / id.to_string() / "revisions";
  const auto before = entries_of(revisions);
  const auto runtime_before = storage_.active_runtime_config().value();
  const auto state_before = storage_.state().value();
  auto applied = openai_policy::apply_policy_revision(writer(), id, screened({"美国 01"}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "Mihomo API HTTP 500") << "the reload's own failure";
  // The refused reload takes the written revision back with it: the folder list, the runtime
  // configuration, the active revision and the stored policy are as they were before the call.
  EXPECT_EQ(entries_of(revisions), before);
  EXPECT_EQ(storage_.active_runtime_config().value(), runtime_before);
  EXPECT_EQ(storage_.state()->active_revision_id, state_before.active_revision_id);
  EXPECT_FALSE(storage_.load_profile(id)->openai_policy.enabled);
  auto proxies = client().get("proxies");
  ASSERT_TRUE(proxies);
  EXPECT_FALSE((*proxies)["proxies"].contains(kFailoverGroup)) << "the previous configuration";
  EXPECT_EQ(status_updates_, 0);
}

// ---- the status ----

TEST_F(StabilityTest, PolicyStatusFollowsTheProxyModeAndThePolicy) {
  // No kernel and no check are involved: update_policy_status reads the stored files, and an
  // applied policy is eligible from that moment.
  const base::Uuid id = activate_profile(profile(node("美国 01", "a", "x-standin-delay-ms: 20")));
  ASSERT_TRUE(openai_policy::apply_policy_revision(writer(), id, screened({"美国 01"})));
  manager_.update_policy_status(opener());
  StabilitySnapshot view = manager_.snapshot();
  EXPECT_TRUE(view.enabled);
  EXPECT_TRUE(view.eligible);
  EXPECT_EQ(view.message, kPolicyAppliedMessage);
  EXPECT_EQ(view.revision_id, storage_.load_profile(id)->active_revision_id);

  // Both requests are pending when the mode changes. They have to be dropped, or they would act
  // for a policy that is no longer in force.
  manager_.with_health([](HealthState& h) {
    h.quick_recheck = true;
    h.resume_ranked = true;
  });
  auto settings = *storage_.settings();
  settings.proxy_mode = manual_outbound::ProxyMode::Manual;
  ASSERT_TRUE(storage_.save_settings(settings));
  manager_.update_policy_status(opener());
  view = manager_.snapshot();
  EXPECT_FALSE(view.enabled);
  EXPECT_FALSE(view.eligible);
  // The profile is still named, but the revision is empty because there is no policy in force for
  // it to point to.
  EXPECT_EQ(view.profile_id, id);
  EXPECT_EQ(view.revision_id, std::nullopt);
  EXPECT_FALSE(
      manager_.with_health([](HealthState& h) { return h.quick_recheck || h.resume_ranked; }));
}

// ---- the loop's checks ----

TEST_F(StabilityTest, WithoutAKernelOrAnEligiblePolicyNothingIsProbed) {
  const base::Uuid id = activate_profile(profile(node("美国 01", "a", "x-standin-delay-ms: 20")));
  ASSERT_TRUE(openai_policy::apply_policy_revision(writer(), id, screened({"美国 01"})));
  // With no kernel running the check ends before a probe. That counts as success: the status says
  // what is being waited for, and no outlet is set.
  ASSERT_TRUE(tick(manager_, loop()));
  EXPECT_EQ(manager_.snapshot().message, kWaitingForKernelMessage);
  EXPECT_FALSE(manager_.with_health([](HealthState& h) { return h.current.has_value(); }));

  // A global routing mode: no longer under stability control.
  auto record = storage_.load_profile(id).value();
  record.routing_mode = models::RoutingMode::Global;
  ASSERT_TRUE(storage_.save_profile(record));
  // Nothing is applied in between: the tick reads the stored profile again and so finds the new
  // routing mode.
  ASSERT_TRUE(tick(manager_, loop()));
  EXPECT_FALSE(manager_.snapshot().enabled);
}

// An empty nodes object leaves both multipliers unknown, and allowUnknown is false, so no
// candidate remains. The loop then writes REJECT into the group, and new requests are refused
// instead of going through a node outside the budget.
TEST_F(StabilityTest, NoCandidateSetsRejectOnce) {
  const base::Uuid id = running_policy(node("美国 01", "a", "x-standin-delay-ms: 20") +
                                           node("美国 02", "b", "x-standin-delay-ms: 20"),
                                       {"美国 01", "美国 02"});
  // After the kernel took the group, the budget turns away every node of unknown rate.
  ASSERT_TRUE(storage_.save_openai_costs(
      id, R"({"revision":1,"mode":"value","maxMultiplier":0.5,"allowUnknown":false,"nodes":{}})"));
  ASSERT_TRUE(tick(manager_, loop()));
  EXPECT_EQ(group_now(), "REJECT");
  StabilitySnapshot view = manager_.snapshot();
  EXPECT_EQ(view.message, kRejectedValueMessage);
  EXPECT_FALSE(view.eligible);
  // Moving to REJECT counts as a switch, with a time and a log line like a move between nodes.
  ASSERT_TRUE(view.last_switch);
  EXPECT_EQ(stability_log(), std::vector<std::string>{std::string(kSwitchedLog)});

  // The group already holds REJECT, so the second check has nothing to write. last_switch keeps
  // the time of the first check, 10 s before the present, and the log stays at one line.
  clock_.advance(10s);
  ASSERT_TRUE(tick(manager_, loop()));
  view = manager_.snapshot();
  EXPECT_EQ(view.message, kStaysRejectedValueMessage);
  EXPECT_EQ(view.last_switch, now(clock_) - 10) << "written once";
  EXPECT_EQ(stability_log().size(), 1U);
}

// Three nodes on three different servers fail together, which speaks for a shared cause and not
// against a node. The outlet stays where it is, and no history is written that could start a
// cooldown.
TEST_F(StabilityTest, ACommonFailureKeepsTheCurrentNodeAndBlamesNone) {
  running_policy(node("美国 01", "a", "x-standin-delay-ms: fail") +
                     node("美国 02", "b", "x-standin-delay-ms: fail") +
                     node("美国 03", "c", "x-standin-delay-ms: fail"),
                 {"美国 01", "美国 02", "美国 03"});
  choose("美国 01");
  ASSERT_TRUE(tick(manager_, loop()));
  EXPECT_EQ(group_now(), "美国 01");
  const StabilitySnapshot view = manager_.snapshot();
  EXPECT_TRUE(view.common_failure);
  EXPECT_EQ(view.message, kCommonFailureMessage);
  EXPECT_EQ(view.current, "美国 01");
  ASSERT_EQ(view.nodes.size(), 3U);
  for (const NodeSnapshot& row : view.nodes) {
    // The failed probe is shown but not counted. With samples at 0, a shared outage brings no node
    // closer to the two failures that lead to a cooldown.
    EXPECT_EQ(row.samples, 0U) << row.name;
    EXPECT_EQ(row.chatgpt.state, route_health::ProbeState::Failed) << row.name;
  }
  EXPECT_TRUE(stability_log().empty());
}

// 美国 02 is quicker, 20 ms against 30, but stands on the failing node's server, so the outlet goes
// to 美国 03 instead.
TEST_F(StabilityTest, AFailingCurrentMovesToAPassingNodeOnAnotherServer) {
  running_policy(node("美国 01", "shared", "x-standin-delay-ms: fail") +
                     node("美国 02", "shared", "x-standin-delay-ms: 20") +
                     node("美国 03", "other", "x-standin-delay-ms: 30"),
                 {"美国 01", "美国 02", "美国 03"});
  choose("美国 01");
  ASSERT_TRUE(tick(manager_, loop()));
  EXPECT_EQ(group_now(), "美国 03");
  const StabilitySnapshot view = manager_.snapshot();
  EXPECT_EQ(view.message, kSwitchedMessage);
  EXPECT_EQ(view.current, "美国 03");
  EXPECT_FALSE(view.common_failure);
  const auto failing = std::find_if(view.nodes.begin(), view.nodes.end(),
                                    [](const NodeSnapshot& row) { return row.name == "美国 01"; });
  ASSERT_NE(failing, view.nodes.end());
  EXPECT_EQ(failing->samples, 2U) << "its failure and the extended re-check's";
  // One check is enough for a cooldown here: the first probe and the re-check give two failures in
  // a row.
  EXPECT_EQ(failing->cooldown_seconds, 300U);
  EXPECT_EQ(stability_log(), std::vector<std::string>{std::string(kSwitchedLog)});
  // After a switch the check asks for an early follow-up, so the new outlet does not wait for the
  // long interval.
  EXPECT_TRUE(manager_.with_health([](HealthState& h) { return h.quick_recheck; }));
}

// A pin goes before the ranking, but it has to name a screened node. Being in the profile is not
// enough: 美国 09 is there and would answer within 20 ms, and the group still goes to REJECT.
TEST_F(StabilityTest, AManualPinIsWrittenWhenValidAndRejectedWhenNot) {
  const base::Uuid id = running_policy(node("美国 01", "a", "x-standin-delay-ms: 20") +
                                           node("美国 02", "b", "x-standin-delay-ms: 20") +
                                           node("美国 09", "c", "x-standin-delay-ms: 20"),
                                       {"美国 01", "美国 02"});
  choose("美国 01");
  ASSERT_TRUE(storage_.save_openai_manual_node(id, std::string("美国 02")));
  ASSERT_TRUE(tick(manager_, loop()));
  EXPECT_EQ(group_now(), "美国 02");
  StabilitySnapshot view = manager_.snapshot();
  EXPECT_EQ(view.message, kManualValidMessage);
  EXPECT_FALSE(view.running);
  EXPECT_EQ(view.current, "美国 02");

  // A node the policy never screened: new requests are refused.
  ASSERT_TRUE(storage_.save_openai_manual_node(id, std::string("美国 09")));
  ASSERT_TRUE(tick(manager_, loop()));
  EXPECT_EQ(group_now(), "REJECT");
  view = manager_.snapshot();
  EXPECT_EQ(view.message, kManualInvalidMessage);
  EXPECT_EQ(view.current, "REJECT");
}

// The group is not locked while probes run, so a result may be out of date by the time it arrives.
// If the group's node has changed or the observations were invalidated meanwhile, the check gives
// up everything it gathered, samples included.
TEST_F(StabilityTest, ChangesDuringTheProbesWriteNothing) {
  const struct {
    const char* name;
    std::function<void()> change;
    std::string left_in_group;
  } cases[] = {
      {"the group's node changed by someone else", [this] { choose("美国 02"); }, "美国 02"},
      {"observations invalidated (a manual choice, a cost save)",
       [this] { manager_.invalidate_observations(); }, "美国 01"},
  };
  // 美国 03 answers after 1.5 s, which keeps a probe in flight long enough for the other thread to
  // act. 美国 01 fails, so an undisturbed check would have reason to move the outlet.
  running_policy(node("美国 01", "a", "x-standin-delay-ms: fail") +
                     node("美国 02", "a", "x-standin-delay-ms: 20") +
                     node("美国 03", "b", "x-standin-delay-ms: 1500"),
                 {"美国 01", "美国 02", "美国 03"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the group on 美国 02, so each case begins by going back to the failing
    // node.
    choose("美国 01");
    std::thread changer([&] {
      await_probe_in_flight();
      c.change();
    });
    const Status checked = tick(manager_, loop());
    // Joined before the assertion: an ASSERT that returned while the thread was still joinable
    // would terminate the whole test program.
    changer.join();
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(group_now(), c.left_in_group);
    const StabilitySnapshot view = manager_.snapshot();
    // Giving up is not an error, so the tick succeeds and last_check stays empty through both
    // cases.
    EXPECT_EQ(view.last_check, std::nullopt) << "nothing committed";
    EXPECT_FALSE(view.running);
    EXPECT_TRUE(stability_log().empty());
    for (const NodeSnapshot& row : view.nodes) {
      EXPECT_EQ(row.samples, 0U) << row.name;
    }
    clock_.advance(61s);
  }
}

TEST_F(StabilityTest, AFailedCheckNamesTheMissingGroup) {
  const base::Uuid id = running_policy(node("美国 01", "a", "x-standin-delay-ms: 20"), {"美国 01"});
  // The kernel back on a configuration without the group, the stored policy still enabled.
  auto captured = user_rules::capture_context(context_);
  ASSERT_TRUE(captured);
  // A default policy is not enabled, so the configuration built with it lacks the failover group.
  const models::OpenAiPolicy none;
  auto built = effective::build_effective_config_with_policy(
      captured->base_yaml, captured->settings, storage_.load_profile(id)->routing_mode, &none,
      context_.build_steps);
  ASSERT_TRUE(built);
  // Sent to the kernel directly, past the storage. This makes the two disagree: the stored policy
  // is enabled while the kernel no longer has its group.
  ASSERT_TRUE(client().reload_config(built->yaml));
  const Status checked = tick(manager_, loop());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(checked.error().text(), kPolicyNotLoadedMessage);
}

TEST_F(StabilityTest, TheRelayTargetDecidesTheSelectionTargetAndAFailedReadFailsTheCheck) {
  running_policy(node("美国 01", "a", "x-standin-delay-ms: 20"), {"美国 01"});
  ASSERT_TRUE(tick(manager_, loop()));
  EXPECT_EQ(manager_.snapshot().selection_target, route_health::Target::Chatgpt);

  selection_target_ = []() -> Result<route_health::Target> {
    return route_health::Target::OpenaiApi;
  };
  const std::uint64_t generation =
      manager_.with_health([](HealthState& h) { return h.generation; });
  // loop() is called again because the environment holds a copy of the target function. Evidence
  // gathered for one target says nothing about the other, so the change raises the generation.
  ASSERT_TRUE(tick(manager_, loop()));
  EXPECT_EQ(manager_.snapshot().selection_target, route_health::Target::OpenaiApi);
  EXPECT_GT(manager_.with_health([](HealthState& h) { return h.generation; }), generation)
      << "a new target starts the health records anew";

  selection_target_ = []() -> Result<route_health::Target> {
    return fail(AppError::config("路由设置损坏，未自动重置"));
  };
  // A failed read does not fall back to ChatGPT. Its error ends the check, and the snapshot keeps
  // the target of the last successful one.
  const Status checked = tick(manager_, loop());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "路由设置损坏，未自动重置");
  EXPECT_EQ(manager_.snapshot().selection_target, route_health::Target::OpenaiApi);
}

// ---- the loop itself ----

TEST_F(StabilityTest, TheLoopChecksAtOnceReChecksQuicklyAndStopsWithoutBeingWaitedFor) {
  running_policy(node("美国 01", "a", "x-standin-delay-ms: 20") +
                     node("美国 02", "b", "x-standin-delay-ms: 20"),
                 {"美国 01", "美国 02"});
  // The quick cadence (8 s start to start) in 400 ms.
  const base::TimeScaleForTest scale(0.05);
  // Declared before the manager and therefore destroyed after it, since the loop's thread writes
  // to this counter.
  std::atomic<int> checks{0};
  LoopEnvironment environment = loop();
  // The manager below is built without the manual clock, and the environment has to match it. Time
  // has to pass by itself here, which the manual clock does not do.
  environment.clock = &base::Clock::system();
  // Copied before open_store is replaced; a wrapper that called environment.open_store would call
  // itself without end.
  const StoreOpener inner = environment.open_store;
  environment.open_store = [&checks, inner] {
    checks += 1;
    return inner();
  };
  auto manager = std::make_unique<StabilityManager>();
  start(*manager, environment);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The first check comes at once and three waits of 0.4 s follow, so four checks need about 1.2
  // s. The 30 s limit merely keeps a loop that never runs from hanging the test.
  while (checks.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(checks.load(), 4) << "a healthy candidate outlet is re-checked quickly";
  EXPECT_EQ(manager->snapshot().current, "美国 01");
  EXPECT_EQ(group_now(), "美国 01");
  // The exit's stop: the loop ends at once, its waits and probes cut short.
  const auto stopping = std::chrono::steady_clock::now();
  manager->stop();
  manager.reset();
  // The time covers both stop() and the destructor, so a loop that sat out its wait would show up
  // in either.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

// An update refused before it changed anything: the loop its stop ended checks again once resumed.
TEST_F(StabilityTest, ALoopStoppedAndResumedChecksAgain) {
  const base::Uuid id = activate_profile(profile(node("美国 01", "a", "x-standin-delay-ms: 20")));
  ASSERT_TRUE(openai_policy::apply_policy_revision(writer(), id, screened({"美国 01"})));
  std::atomic<int> checks{0};
  LoopEnvironment environment = loop();
  const StoreOpener inner = environment.open_store;
  environment.open_store = [&checks, inner] {
    checks += 1;
    return inner();
  };
  // Returns whether the count was reached within 30 s of real time, so a loop that does not start
  // fails the test instead of blocking it.
  const auto reach = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (checks.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return checks.load() >= count;
  };
  StabilityManager manager(clock_);
  start(manager, environment);
  ASSERT_TRUE(reach(1)) << "the first check runs at once";
  manager.stop();
  start(manager, environment);
  // Read after the start that must have no effect. A loop that did start would check at once, so
  // 100 ms without a new check is enough to show that none did.
  const int stopped = checks.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(checks.load(), stopped) << "a stopped manager starts no loop";
  // Clears the stopped mark that made the start() above do nothing; the start() that follows can
  // then begin a new loop.
  manager.resume();
  EXPECT_FALSE(manager.stopped());
  start(manager, environment);
  EXPECT_TRUE(reach(stopped + 1)) << "the resumed loop checks at once";
}

TEST_F(StabilityTest, AWakeUpEndsTheLongWaitButNotTheNotBeforeWait) {
  // No kernel runs: each check ends at once without asking for a quick re-check.
  const base::Uuid id = activate_profile(profile(node("美国 01", "a", "x-standin-delay-ms: 20")));
  ASSERT_TRUE(openai_policy::apply_policy_revision(writer(), id, screened({"美国 01"})));
  // 30 s in 1.5 s, 60 s in 3 s.
  const base::TimeScaleForTest scale(0.05);
  // Start times are added on the loop's thread and read on the test's, hence the mutex. Both
  // objects are declared before the manager, so they outlive it.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> starts;
  LoopEnvironment environment = loop();
  const StoreOpener inner = environment.open_store;
  environment.open_store = [&mutex, &starts, inner] {
    const std::lock_guard hold(mutex);
    starts.push_back(std::chrono::steady_clock::now());
    return inner();
  };
  const auto count = [&] {
    const std::lock_guard hold(mutex);
    return starts.size();
  };
  auto manager = std::make_unique<StabilityManager>(clock_);
  start(*manager, environment);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (count() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(count(), 1U) << "the first check runs at once";
  std::this_thread::sleep_for(250ms);  // 5 s of design time after the check
  // The wake-up falls inside the 30 s hold that follows a check. It has to be remembered until the
  // hold ends: lost, it would leave the full 60 s wait; obeyed at once, it would bring the check
  // too early.
  manager->wake();
  while (count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The manager goes before the mutex is taken, because the loop's opener needs the same mutex; a
  // destructor waiting for the loop while the test held it would never return.
  manager.reset();
  const std::lock_guard hold(mutex);
  ASSERT_GE(starts.size(), 2U);
  // At a scale of 0.05 the allowed gap is 1.5 s to 3 s. A shorter one means that the hold was
  // broken, a longer one that the wake-up had no effect.
  const auto gap = starts[1] - starts[0];
  EXPECT_GE(gap, 1500ms) << "never sooner than 30 s after the check";
  EXPECT_LT(gap, 3000ms) << "the wake-up ended the 60 s wait";
}

// The refusal is built without arguments, so no request can change it. In the DTO the message
// carries the prefix for state conflicts before the text itself.
TEST(SetOpenAiStability, AlwaysRefused) {
  const AppErrorDto refusal = set_openai_stability_refusal().dto();
  EXPECT_EQ(refusal.code, "STATE_CONFLICT");
  EXPECT_EQ(refusal.stage, "state");
  EXPECT_EQ(refusal.message, "状态冲突: 增强稳定灾备暂时停用；基础 Fallback 保持可用");
}

}  // namespace
}  // namespace quorvine::openai_stability
