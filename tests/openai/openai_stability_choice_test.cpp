// The stability loop's pure parts on a manual clock: the ranking, both outlet choices, the
// reconcile of a new scope, the snapshot with its JSON form, and the bounded ranked sweep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "openai/openai_stability.hpp"
#include "openai/openai_stability_probes.hpp"
#include "store/record.hpp"

namespace quorvine::openai_stability {
namespace {

using namespace std::chrono_literals;
using openai_cost::CostMode;
using openai_cost::ResolvedCosts;
using route_health::ProbeReport;
using route_health::ProbeState;
using route_health::Target;

// Checks how nodes are judged and picked, with no kernel or network behind it. Outcomes go into a
// HealthMap under a manual clock; rank_nodes turns that history, the screening's figures and the
// costs into an order from which choose_ranked picks, while choose_with_costs weighs a list of
// candidates directly. Later tests hand the same map to HealthState and StabilityManager, to see
// what survives a change of scope and what a snapshot shows. The sweep tests at the end run in
// real time with probes supplied as lambdas, so their limits are wall-clock bounds.
const base::Timestamp kStart{std::chrono::hours(24 * 365 * 54)};

// Node names that claim one supported region.
const std::string kA = "美国 A";
const std::string kB = "美国 B";
const std::string kC = "美国 C";

// The defaults describe a node without screening evidence: no samples, latency or jitter. What an
// expected score contains therefore comes from the figures a test passes in or from recorded
// history.
models::OpenAiNodeScore scored(const std::string& name, std::uint64_t samples = 0,
                               std::uint64_t successes = 0, std::uint32_t latency = 0,
                               std::uint32_t jitter = 0) {
  return models::OpenAiNodeScore{.name = name,
                                 .latency_ms = latency,
                                 .jitter_ms = jitter,
                                 .bandwidth_mbps = std::nullopt,
                                 .score = 0,
                                 .checked_at = {},
                                 .connection_samples = samples,
                                 .connection_successes = successes,
                                 .quality_score = std::nullopt};
}

// Holds the clock and the history that a test passes by hand into the functions under test. clock_
// moves by advance() alone, so cooldowns and windows end at an exact second, and GoogleTest builds
// a new fixture for each test, so nodes_ starts empty.
class ChoiceTest : public ::testing::Test {
 protected:
  Moment at() const { return Moment::of(clock_); }
  Awake awake() const { return clock_.steady_now(); }
  // Records `outcomes` ("P" pass, "F" failure, "S" completed stream, "I" interrupted stream).
  void history(const std::string& name, std::string_view outcomes) {
    // Letters are recorded from left to right at one instant, so their order counts but no time
    // passes between them. Two F in a row start a cooldown.
    for (const char outcome : outcomes) {
      SampleOutcome sample = SampleOutcome::Passed;
      switch (outcome) {
        case 'F':
          sample = SampleOutcome::Failed;
          break;
        case 'S':
          sample = SampleOutcome::ModelCompleted;
          break;
        case 'I':
          sample = SampleOutcome::ModelInterrupted;
          break;
        default:
          break;
      }
      nodes_[name].record(at(), sample);
    }
  }

  base::ManualClockForTest clock_{kStart};
  HealthMap nodes_;
};

// Goes from a node judged by its screening alone to nodes with stream samples. The divisor depends
// on the evidence: 55 in the first case, 90 in the second.
TEST_F(ChoiceTest, ScoresFollowHistoryQuorumsAndCost) {
  ResolvedCosts costs;
  costs.multipliers = {{kA, 1.0}};
  // No history: the screening's figures.
  std::vector<RankedNode> ranking =
      rank_nodes({scored(kA, 10, 9, 600, 150)}, nodes_, {kA}, costs, awake());
  ASSERT_EQ(ranking.size(), 1U);
  // 9 of 10 successes give 0.9 × 25 = 22.5; 600 ms keeps 0.8 of the latency weight 7, 150 ms keeps
  // 0.9 of the jitter weight 3, and the multiplier 1.0 brings 20/√2, about 14.14. The sum of 44.94
  // over 55 = 25 + 7 + 3 + 20 is a score near 81.7.
  EXPECT_DOUBLE_EQ(ranking[0].score, 100 * (22.5 + 7 * 0.8 + 3 * 0.9 + 20 / std::sqrt(2.0)) / 55);
  EXPECT_EQ(ranking[0].connection_samples, 10U);

  // Three stream samples, two completed, earn the stream weight; two do not.
  history(kB, "SSI");
  history(kC, "SI");
  ranking = rank_nodes({scored(kB), scored(kC)}, nodes_, {kB, kC}, costs, awake());
  ASSERT_EQ(ranking.size(), 2U);
  EXPECT_EQ(ranking[0].name, kB);
  // Two completed streams of three bring 30 points over a divisor of 90, about 33.3. kB has no
  // multiplier and its screening figures are zero, so nothing else adds to the sum.
  EXPECT_DOUBLE_EQ(ranking[0].score, 100 * 30.0 / 90);
  EXPECT_EQ(ranking[0].stream_samples, 3U);
  // One sample short of the quorum, kC's completed stream earns nothing, though both samples are
  // still reported.
  EXPECT_DOUBLE_EQ(ranking[1].score, 0);
  EXPECT_EQ(ranking[1].stream_samples, 2U);
}

TEST_F(ChoiceTest, ThreeFreshLatenciesReplaceTheScreeningsFigures) {
  const struct {
    std::vector<std::uint64_t> latencies;
    std::uint32_t latency;
    std::uint32_t jitter;
  } cases[] = {
      {{100, 200}, 600, 150},
      {{100, 400, 200}, 400, 200},
  };
  for (const auto& c : cases) {
    // Without this the second case would see five latencies, its own three and the two of the
    // first.
    nodes_.clear();
    for (const std::uint64_t latency : c.latencies) {
      // The call stores the report as the node's latest one and adds a connection sample with its
      // latency. The API report stays empty.
      nodes_[kA].probes(
          Target::Chatgpt,
          ProbeReport{.latency_ms = latency, .checked_at = 1, .state = ProbeState::Passed},
          ProbeReport{}, at(), false);
    }
    const auto ranking = rank_nodes({scored(kA, 0, 0, 600, 150)}, nodes_, {kA}, {}, awake());
    ASSERT_EQ(ranking.size(), 1U);
    // For 100, 400 and 200 ms the expected latency is 400, the highest, not the median 200 or the
    // mean 233. With two probes the screening's 600 and 150 stay in force.
    EXPECT_EQ(ranking[0].latency_ms, c.latency) << c.latencies.size();
    EXPECT_EQ(ranking[0].jitter_ms, c.jitter);
    // This count has no quorum: the two-probe case reports 2 while its latency still comes from
    // the screening.
    EXPECT_EQ(ranking[0].connection_samples, c.latencies.size());
  }
  // History older than the window no longer counts.
  clock_.advance(901s);
  // nodes_ still holds the three probes of the last case, so the return to 600 ms can come from
  // their age alone.
  EXPECT_EQ(rank_nodes({scored(kA, 0, 0, 600, 150)}, nodes_, {kA}, {}, awake())[0].latency_ms,
            600U);
}

// The tie-breakers apply in turn: b leads by its 4 connection samples, c follows with 3000 ms
// against 4000, and a and d, equal in both, are ordered by name. The policy lists d first and a
// last, so input order cannot produce the expected result.
TEST_F(ChoiceTest, EqualScoresRankByConnectionSamplesLatencyThenName) {
  // Latencies beyond the scales earn nothing, so the scores stay equal.
  const std::vector<models::OpenAiNodeScore> policy = {
      scored("美国 d", 0, 0, 4000, 2000), scored("美国 c", 0, 0, 3000, 1500),
      scored("美国 b", 4, 0, 4000, 2000), scored("美国 a", 0, 0, 4000, 2000)};
  std::vector<std::string> candidates;
  for (const auto& node : policy) {
    candidates.push_back(node.name);
  }
  // Not a candidate: never ranked.
  const auto ranking =
      rank_nodes(policy, nodes_, {candidates.begin(), candidates.end() - 1}, {}, awake());
  std::vector<std::string> names;
  for (const RankedNode& node : ranking) {
    names.push_back(node.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"美国 b", "美国 c", "美国 d"}));
  const auto all = rank_nodes(policy, nodes_, candidates, {}, awake());
  EXPECT_EQ(all[2].name, "美国 a");
}

// A current outlet that is ranked and healthy stays even below a better one, and release drops
// that preference. A replacement has to be both ranked and listed as an alternative. REJECT
// remains when the current outlet is not ranked and no alternative fits, which includes an empty
// ranking.
TEST_F(ChoiceTest, RankedChoice) {
  // Builds a ranking from names alone. Scores keep their default, so the order written in a case
  // is the order judged, best first.
  const auto rank = [](std::vector<std::string> names) {
    std::vector<RankedNode> ranking;
    for (std::string& name : names) {
      ranking.push_back(RankedNode{.name = std::move(name)});
    }
    return ranking;
  };
  history(kA, "P");
  history(kB, "P");
  history(kC, "FF");  // in cooldown
  const struct {
    const char* name;
    std::vector<RankedNode> ranking;
    std::string current;
    bool release;
    std::vector<std::string> alternatives;
    std::string expected;
  } cases[] = {
      {"empty ranking", {}, kA, false, {kA}, "REJECT"},
      {"healthy current kept", rank({kB, kA}), kA, false, {kB}, kA},
      {"release skips the keep", rank({kB, kA}), kA, true, {kB, kA}, kB},
      {"only passed alternatives", rank({kB, kA}), kA, true, {kA}, kA},
      {"current outside, nothing usable", rank({kC}), kA, false, {kC}, "REJECT"},
      {"current cooling, nothing usable", rank({kC, kA}), kC, false, {}, kC},
      {"current cooling, alternative usable", rank({kC, kB}), kC, false, {kB}, kB},
  };
  for (const auto& c : cases) {
    // A cooling outlet is not dropped for its cooldown alone: kC stays while it is ranked and no
    // alternative exists, and gives way once kB is offered.
    EXPECT_EQ(choose_ranked(nodes_, c.ranking, c.current, c.release, awake(), c.alternatives),
              c.expected)
        << c.name;
  }
  // After its cooldown, two recovery passes are not enough to keep it.
  clock_.advance(300s);
  history(kB, "P");
  history(kC, "PP");
  EXPECT_EQ(choose_ranked(nodes_, rank({kC, kB}), kC, false, awake(), {kB}), kB);
  history(kC, "P");
  // The third pass ends the recovery, and the same arguments that moved the outlet to kB a moment
  // ago now keep kC.
  EXPECT_EQ(choose_ranked(nodes_, rank({kC, kB}), kC, false, awake(), {kB}), kC);
}

// In Value mode the best success rate sets a floor 0.1 below itself, and the nodes above the floor
// are compared by rate and multiplier together. The default costs at the end are about holding on
// to the current outlet.
TEST_F(ChoiceTest, CostAwareChoice) {
  ResolvedCosts value;
  value.mode = CostMode::Value;
  // The unknown-multiplier case needs this: kC has to stay eligible to show that it merely comes
  // last.
  value.allow_unknown = true;
  value.multipliers = {{kA, 4.0}, {kB, 1.0}, {kC, std::nullopt}};
  const struct {
    const char* name;
    // No two failures stand side by side in these strings, since that would put the node into
    // cooldown. FPPPP is 4 of 5, or 0.8; one F with nineteen P is 0.95; the long alternating
    // string is 18 of 25, or 0.72.
    std::map<std::string, std::string> histories;
    std::map<std::string, std::optional<double>> multipliers;
    std::string expected;
  } cases[] = {
      // Best 0.8: threshold 0.7; 0.8 at ×4 (key 40) loses to 0.72 at ×1 (key 72).
      {"cheaper within the slack",
       {{kA, "FPPPP"}, {kB, "FPFPFPFPFPFPFPPPPPPPPPPPP"}},
       {{kA, 4.0}, {kB, 1.0}},
       kB},
      // Best 0.95: threshold 0.85 leaves the 0.8 node out however cheap.
      {"below the threshold",
       {{kA, "FPPPPPPPPPPPPPPPPPPP"}, {kB, "FPPPP"}},
       {{kA, 4.0}, {kB, 0.01}},
       kA},
      // A known multiplier always beats an unknown one.
      {"unknown multiplier last",
       {{kA, "FPPPPPPPPPPPPPPPPPPP"}, {kC, "PPPP"}},
       {{kA, 1000.0}, {kC, std::nullopt}},
       kA},
  };
  for (const auto& c : cases) {
    nodes_.clear();
    std::vector<std::string> candidates;
    for (const auto& [name, outcomes] : c.histories) {
      history(name, outcomes);
      candidates.push_back(name);
    }
    value.multipliers = {c.multipliers.begin(), c.multipliers.end()};
    // REJECT as the current outlet leaves nothing to keep, so the result shows the cost choice
    // alone.
    EXPECT_EQ(choose_with_costs(nodes_, "REJECT", candidates, awake(), value), c.expected)
        << c.name;
  }
  // Over budget: never chosen, and no usable node at all gives REJECT.
  value.max_multiplier = 0.5;
  value.allow_unknown = false;
  // History and multipliers are still those of the last case: kA at ×1000 exceeds the limit of 0.5
  // and kC has no known multiplier, so both are turned away despite good records.
  EXPECT_EQ(choose_with_costs(nodes_, "REJECT", {kA, kC}, awake(), value), "REJECT");

  // Quality keeps a current outlet through its first failure, not its second.
  ResolvedCosts quality;
  nodes_.clear();
  history(kA, "PPF");
  history(kB, "PPPP");
  // kB has the better record, 4 of 4 against 2 of 3, yet one failure does not move the outlet.
  EXPECT_EQ(choose_with_costs(nodes_, kA, {kA, kB}, awake(), quality), kA);
  history(kA, "F");
  EXPECT_EQ(choose_with_costs(nodes_, kA, {kA, kB}, awake(), quality), kB);
}

// ---- the manager's state ----

NodeIdentities identities_of(const std::string& yaml) {
  // If parsing fails, the error is reported and an empty set returned, so the calling test goes on
  // to its own checks instead of reading a value that is not there.
  auto found = node_identities(yaml);
  EXPECT_TRUE(found) << found.error().display();
  return found ? *found : NodeIdentities{};
}

// A scope is a profile together with a revision. A new revision keeps the history of nodes whose
// definition is identical; another profile clears even those.
TEST_F(ChoiceTest, ReconcileKeepsOnlyIdenticalNodesOfTheSameProfile) {
  const base::Uuid profile = base::Uuid::v4();
  const base::Uuid other_profile = base::Uuid::v4();
  const base::Uuid first = base::Uuid::v4();
  const base::Uuid second = base::Uuid::v4();
  const std::string before =
      "proxies: [{name: 美国 A, type: socks5, server: a, port: 1},"
      " {name: 美国 B, type: socks5, server: b, port: 1}]";
  const std::string after =
      "proxies: [{name: 美国 A, type: socks5, server: a, port: 1},"
      " {name: 美国 B, type: socks5, server: b, port: 2}]";
  HealthState health;
  health.reconcile(profile, first, identities_of(before));
  const std::uint64_t adopted = health.generation;
  history(kA, "P");
  history(kB, "P");
  // Called a second time before the change of profile, because the reconcile in between has
  // already removed kB and the outlet.
  const auto seed = [&] {
    health.nodes = nodes_;
    health.current = kB;
    health.ranked = {RankedNode{.name = kB}};
    health.ranked_checked_at = awake();
    health.status.last_check = 5;
    health.status.last_switch = 6;
    health.status.common_failure = true;
  };
  seed();
  // These identities already differ in B's port, but with the scope unchanged they are not
  // adopted. If they were, the next call would compare equal ports and keep kB.
  health.reconcile(profile, first, identities_of(after));
  EXPECT_EQ(health.generation, adopted) << "the same scope changes nothing";
  EXPECT_EQ(health.nodes.size(), 2U);

  // The same profile's next revision: B's port changed, so its history and the outlet go.
  health.reconcile(profile, second, identities_of(after));
  EXPECT_EQ(health.generation, adopted + 1);
  EXPECT_TRUE(health.nodes.contains(kA));
  EXPECT_FALSE(health.nodes.contains(kB));
  EXPECT_EQ(health.current, std::nullopt);
  EXPECT_TRUE(health.ranked.empty());
  EXPECT_EQ(health.ranked_checked_at, std::nullopt);
  EXPECT_EQ(health.status.last_check, std::nullopt);
  EXPECT_EQ(health.status.last_switch, 6U) << "kept within a profile";
  EXPECT_FALSE(health.status.common_failure);
  EXPECT_EQ(health.revision_id, second);

  // Another profile: everything goes.
  seed();
  // The revision id stays the same here, so the profile alone marks the new scope. kA goes too,
  // although its definition is identical.
  health.reconcile(other_profile, second, identities_of(after));
  EXPECT_TRUE(health.nodes.empty());
  EXPECT_EQ(health.current, std::nullopt);
  EXPECT_EQ(health.status.last_switch, std::nullopt);
  EXPECT_EQ(health.profile_id, other_profile);
}

// Ranks number the usable nodes. kB is second in the ranking but cooling, so it has no rank and kC
// becomes 2.
TEST_F(ChoiceTest, SnapshotRowsRanksAndAges) {
  StabilityManager manager(clock_);
  const base::Uuid profile = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
  const base::Uuid revision = *base::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  history(kA, "P");
  history(kB, "FF");
  history(kC, "P");
  // Adds a second sample to kC's recorded pass, hence the 2 for samples and recoveryPasses in its
  // row. The report carries the present time, since an old one would be shown blank.
  nodes_[kC].probes(
      Target::Chatgpt,
      ProbeReport{.latency_ms = 80, .checked_at = now(clock_), .state = ProbeState::Passed},
      ProbeReport{}, at(), false);
  manager.with_health([&](HealthState& health) {
    health.profile_id = profile;
    health.revision_id = revision;
    health.status.profile_id = profile;
    health.status.revision_id = revision;
    health.status.enabled = true;
    health.status.message = "m";
    health.status.last_check = 7;
    health.current = kA;
    health.nodes = nodes_;
    health.ranked = {
        RankedNode{.name = kA, .score = 50.5, .stream_samples = 1, .connection_samples = 2},
        RankedNode{.name = kB}, RankedNode{.name = kC}};
  });
  StabilitySnapshot view = manager.snapshot();
  ASSERT_EQ(view.nodes.size(), 3U);
  EXPECT_EQ(view.nodes[0].rank, 1U);
  EXPECT_EQ(view.nodes[1].rank, std::nullopt);
  EXPECT_EQ(view.nodes[1].cooldown_seconds, 300U);
  EXPECT_EQ(view.nodes[2].rank, 2U);
  EXPECT_EQ(view.current, kA);
  // Compared as one string, so a renamed, moved or dropped field fails the test. Missing values
  // appear as null, like kB's rank, while its score is 0.0 because it is still in the ranking.
  EXPECT_EQ(
      record::write_compact(view),
      R"({"enabled":true,"running":false,"eligible":false,)"
      R"("profileId":"11111111-2222-4333-8444-555555555555",)"
      R"("revisionId":"66666666-7777-4888-9999-aaaaaaaaaaaa","current":"美国 A",)"
      R"("lastSwitch":null,"message":"m","nodes":[)"
      R"({"name":"美国 A","rank":1,"recommendationScore":50.5,"streamSamples":1,)"
      R"("connectionSamples":2,"probeOk":true,"successRate":100,"samples":1,)"
      R"("cooldownSeconds":0,"recoveryPasses":1,"modelCompleted":0,"modelInterrupted":0,)"
      R"("chatgpt":{"state":"unknown","checkedAt":0,"latencyMs":null},)"
      R"("openaiApi":{"state":"unknown","checkedAt":0,"latencyMs":null}},)"
      R"({"name":"美国 B","rank":null,"recommendationScore":0.0,"streamSamples":0,)"
      R"("connectionSamples":0,"probeOk":false,"successRate":0,"samples":2,)"
      R"("cooldownSeconds":300,"recoveryPasses":0,"modelCompleted":0,"modelInterrupted":0,)"
      R"("chatgpt":{"state":"unknown","checkedAt":0,"latencyMs":null},)"
      R"("openaiApi":{"state":"unknown","checkedAt":0,"latencyMs":null}},)"
      R"({"name":"美国 C","rank":2,"recommendationScore":0.0,"streamSamples":0,)"
      R"("connectionSamples":0,"probeOk":true,"successRate":100,"samples":2,)"
      R"("cooldownSeconds":0,"recoveryPasses":2,"modelCompleted":0,"modelInterrupted":0,)"
      R"("chatgpt":{"state":"passed","checkedAt":)" +
          std::to_string(now(clock_)) +
          R"(,"latencyMs":80},"openaiApi":{"state":"unknown","checkedAt":0,"latencyMs":null}}],)"
          R"("selectionTarget":"chatgpt","lastCheck":7,"commonFailure":false})");

  // A report older than 240 s is shown blank; no ranking: rows in name order.
  clock_.advance(241s);
  // Clearing the ranking turns the score from 0.0 to null. The rows stay, because they come from
  // the history.
  manager.with_health([](HealthState& health) { health.ranked.clear(); });
  view = manager.snapshot();
  ASSERT_EQ(view.nodes.size(), 3U);
  EXPECT_EQ(view.nodes[2].name, kC);
  EXPECT_EQ(view.nodes[2].chatgpt, ProbeReport{});
  EXPECT_EQ(view.nodes[2].recommendation_score, std::nullopt);
  EXPECT_EQ(view.nodes[0].rank, std::nullopt);

  // Not current data: the status alone.
  for (const auto& change : std::vector<std::function<void(HealthState&)>>{
           [](HealthState& health) { health.status.enabled = false; },
           [](HealthState& health) { health.revision_id = base::Uuid::v4(); }}) {
    manager.with_health(change);
    view = manager.snapshot();
    EXPECT_TRUE(view.nodes.empty());
    EXPECT_EQ(view.current, std::nullopt);
    EXPECT_EQ(view.last_check, std::nullopt);
    EXPECT_EQ(view.message, "m");
    EXPECT_EQ(view.profile_id, profile);
  }
}

// The two passes weigh 1 each and the interrupted stream 3, so the rate is 2 of 5, or 40, not 2 of
// 3. A node without samples has no rate, which is different from 0.
TEST_F(ChoiceTest, SuccessRateWeighsStreamsThree) {
  history(kA, "PPI");
  EXPECT_EQ(NodeSnapshot::of(kA, nodes_[kA], awake(), nullptr).success_rate, 40U);
  EXPECT_EQ(NodeSnapshot::of(kB, NodeHealth{}, awake(), nullptr).success_rate, std::nullopt);
}

// Decides whether a screened node may be put into use. A cooldown or an unfinished recovery holds
// it back, but history speaks for its own revision: under another one, or for a node without
// history, the answer is yes.
TEST_F(ChoiceTest, ScreenedNodesHeldBackByCooldownAndRecovery) {
  StabilityManager manager(clock_);
  const base::Uuid profile = base::Uuid::v4();
  const base::Uuid revision = base::Uuid::v4();
  history(kA, "FF");
  manager.with_health([&](HealthState& health) {
    health.profile_id = profile;
    health.revision_id = revision;
    health.nodes = nodes_;
  });
  EXPECT_FALSE(manager.permits_screened_node(profile, revision, kA));
  EXPECT_TRUE(manager.permits_screened_node(profile, base::Uuid::v4(), kA));
  EXPECT_TRUE(manager.permits_screened_node(profile, revision, kB));
  clock_.advance(300s);
  manager.with_health([&](HealthState& health) {
    health.nodes[kA].record(at(), SampleOutcome::Passed);
    health.nodes[kA].record(at(), SampleOutcome::Passed);
  });
  EXPECT_FALSE(manager.permits_screened_node(profile, revision, kA)) << "two recovery passes";
  manager.with_health(
      [&](HealthState& health) { health.nodes[kA].record(at(), SampleOutcome::Passed); });
  EXPECT_TRUE(manager.permits_screened_node(profile, revision, kA));
}

// ---- the sweep ----

TEST(RankedSweep, NeverMoreThanThreeAtOnceAndCutAtItsBound) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, Target>> seen;
  // Each probe takes a second; the bound of 2.6 s leaves room for two rounds of three.
  const ProbeMaker slow = [&](std::string_view node, Target target, std::stop_token stop) {
    const int now_running = ++running;
    // Raises peak to the highest count seen. A failed exchange reloads known, so the loop ends
    // when this thread has stored its count or another has stored one at least as high.
    int known = peak.load();
    while (now_running > known && !peak.compare_exchange_weak(known, now_running)) {
    }
    {
      const std::lock_guard hold(seen_mutex);
      seen.emplace_back(std::string(node), target);
    }
    // A stop ends the sleep early and yields an empty report, so a probe cut short cannot pass for
    // a finished one.
    const bool finished = base::sleep_for(stop, 1s);
    --running;
    return finished ? ProbeReport{.latency_ms = 5, .checked_at = 1, .state = ProbeState::Passed}
                    : ProbeReport{};
  };
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("n" + std::to_string(i));
  }
  const auto started = std::chrono::steady_clock::now();
  // Rounds of three end at about 1 s and 2 s. The third would need 3 s, beyond the bound of 2.6 s,
  // which leaves results for 6 of the 10 names.
  const std::vector<NodeResult> results = ranked_sweep(names, false, slow, false, {}, 2600ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(results.size(), 6U);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(took, 2600ms);
  EXPECT_LT(took, 3500ms) << "a check still running is not waited for";
  for (const NodeResult& result : results) {
    EXPECT_EQ(result.openai_api, ProbeReport{}) << "no API probe without the flag";
  }

  // Top three: of five names only the first three, each on both targets.
  seen.clear();
  // Two probes in a row take about 2 s, far below the 10 s bound, so the short result comes from
  // the top-three rule and not from a cut.
  const std::vector<NodeResult> top = ranked_sweep(names, true, slow, true, {}, 10s);
  ASSERT_EQ(top.size(), 3U);
  std::set<std::string> checked;
  for (const NodeResult& result : top) {
    checked.insert(result.name);
    EXPECT_EQ(result.openai_api.state, ProbeState::Passed);
  }
  EXPECT_EQ(checked, (std::set<std::string>{"n0", "n1", "n2"}));
  // Three nodes on two targets make 6 calls. A higher count would reveal a node that was probed
  // but not reported.
  EXPECT_EQ(seen.size(), 6U);
}

// One node carries a single probe at a time. The lambda notices a second call that enters before
// the first has left, and the order of targets is part of the contract.
TEST(FullNodeProbe, ChatGptThenTheApiOneAfterTheOther) {
  std::vector<Target> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  const ProbeMaker probe = [&](std::string_view, Target target, std::stop_token) {
    overlapped = overlapped || ++running > 1;
    order.push_back(target);
    --running;
    return ProbeReport{.latency_ms = 7, .checked_at = 1, .state = ProbeState::Passed};
  };
  const NodeResult result = full_node_probe(probe, "美国 A");
  EXPECT_EQ(order, (std::vector<Target>{Target::Chatgpt, Target::OpenaiApi}));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(result.name, "美国 A");
  EXPECT_EQ(result.openai_api.state, ProbeState::Passed);
}

}  // namespace
}  // namespace quorvine::openai_stability
