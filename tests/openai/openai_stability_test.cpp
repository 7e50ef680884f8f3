// The node health history on a manual clock, and the node identities of the stability loop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/hex.hpp"
#include "openai/openai_cost.hpp"
#include "openai/openai_stability.hpp"

namespace quorvine::openai_stability {
namespace {

using namespace std::chrono_literals;
using route_health::ProbeReport;
using route_health::ProbeState;
using route_health::Target;

// Starting decades after the epoch keeps wall times nonzero, which ProbeRounds relies on when it
// reads last_probe_wall != 0 as "a probe is on record".
const base::Timestamp kStart{std::chrono::hours(24 * 365 * 54)};

// GoogleTest builds a new fixture for each test, so the clock is back at kStart and the history is
// empty every time. Time moves only through wait(), which makes exact boundary checks possible.
class HealthTest : public ::testing::Test {
 protected:
  Moment at() const { return Moment::of(clock_); }
  Awake awake() const { return clock_.steady_now(); }
  void wait(std::chrono::seconds by) { clock_.advance(by); }
  void record(SampleOutcome outcome) { health_.record(at(), outcome); }
  // A round deciding on the ChatGPT report.
  void probe(ProbeState state, bool hold = false) {
    ProbeReport report{.checked_at = now(clock_), .state = state};
    if (state == ProbeState::Passed) {
      report.latency_ms = 120;
    }
    // The second report is a default ProbeReport, which stands for an OpenAI API that was not
    // probed in this round.
    health_.probes(Target::Chatgpt, report, ProbeReport{}, at(), hold);
  }

  base::ManualClockForTest clock_{kStart};
  NodeHealth health_;
};

// One failure is tolerated. The second, at 10 s, starts a 300 s cooldown, and the third, at 110 s,
// moves its end to 410 s instead of adding to the remainder. The end is exclusive: at 409 s the
// node still cools, at 410 s it does not.
TEST_F(HealthTest, SecondConsecutiveFailureStartsTheCooldownAndEachFurtherOneRestartsIt) {
  record(SampleOutcome::Failed);
  EXPECT_FALSE(health_.cooling(awake()));
  wait(10s);
  record(SampleOutcome::Failed);
  EXPECT_EQ(health_.cooldown_seconds(awake()), 300U);
  EXPECT_EQ(health_.cooldown_until_wall, now(clock_) + 300);
  wait(100s);
  record(SampleOutcome::Failed);
  EXPECT_EQ(health_.consecutive_failures, 3U);
  EXPECT_EQ(health_.cooldown_seconds(awake()), 300U);
  wait(299s);
  EXPECT_TRUE(health_.cooling(awake()));
  wait(1s);
  EXPECT_FALSE(health_.cooling(awake()));
  EXPECT_EQ(health_.cooldown_seconds(awake()), 0U);
}

TEST_F(HealthTest, ThreeRecoveryPassesAfterTheCooldownMakeTheNodeUsable) {
  record(SampleOutcome::Failed);
  record(SampleOutcome::Failed);
  record(SampleOutcome::Passed);  // inside the cooldown: no recovery pass
  EXPECT_EQ(health_.recovery_passes, 0U);
  // Exactly 300 s ends the cooldown, so the first probe in the loop already counts as a recovery
  // pass.
  wait(300s);
  const std::vector<bool> usable_after = {false, false, true};
  for (std::size_t pass = 0; pass < usable_after.size(); ++pass) {
    probe(ProbeState::Passed);
    EXPECT_EQ(health_.recovery_passes, pass + 1);
    EXPECT_EQ(health_.usable(awake()), usable_after[pass]) << "pass " << pass + 1;
    wait(20s);
  }
  // Long after, one failure without a new cooldown asks for three passes again.
  wait(1h);
  // The passes above broke the old streak, so this is a first failure and too little for a
  // cooldown. It still sets the recovery count back to zero.
  probe(ProbeState::Failed);
  EXPECT_FALSE(health_.cooling(awake()));
  for (int pass = 1; pass <= 3; ++pass) {
    // The check comes before the probe, so it sees the node after 0, 1 and 2 passes. Only the
    // third pass makes it usable.
    EXPECT_FALSE(health_.usable(awake()));
    probe(ProbeState::Passed);
  }
  EXPECT_TRUE(health_.usable(awake()));
}

TEST_F(HealthTest, FreshnessAndNewestConnectionSample) {
  EXPECT_FALSE(health_.usable(awake()));  // never probed
  // With no failure on record a single passed probe is enough; the three recovery passes are asked
  // for only after a failure.
  probe(ProbeState::Passed);
  wait(240s);
  // A probe stays fresh for 240 s inclusive and is stale at 241 s.
  EXPECT_TRUE(health_.usable(awake()));
  wait(1s);
  EXPECT_FALSE(health_.usable(awake()));
  // A completed stream sample does not make the probe fresh, and a failed connection sample
  // behind it still decides.
  probe(ProbeState::Failed);
  record(SampleOutcome::ModelCompleted);
  // The completed stream does end the failure streak, so the node is unusable here because of the
  // failed probe and not because of the streak.
  EXPECT_EQ(health_.consecutive_failures, 0U);
  EXPECT_FALSE(health_.usable(awake()));
}

TEST_F(HealthTest, InterruptedStreamKeepsTheStreakThroughPasses) {
  record(SampleOutcome::ModelInterrupted);
  record(SampleOutcome::ModelInterrupted);
  // Interrupted streams count towards the cooldown just as failed connections do: two in a row
  // start it.
  EXPECT_TRUE(health_.cooling(awake()));
  EXPECT_EQ(health_.model_interrupted, 2U);
  EXPECT_EQ(health_.last_probe, std::nullopt);
  // After five passes the six newest samples are one interruption and five passes, so the streak
  // of 2 stands. The sixth pass pushes that interruption out and the streak drops to 0.
  for (int pass = 0; pass < 5; ++pass) {
    record(SampleOutcome::Passed);
    EXPECT_EQ(health_.consecutive_failures, 2U);
  }
  record(SampleOutcome::Passed);  // the interrupted samples are now beyond the six newest
  EXPECT_EQ(health_.consecutive_failures, 0U);
  // Six passed connection samples against two interrupted streams of weight 3.
  EXPECT_DOUBLE_EQ(health_.success_ratio(), 6.0 / 12.0);
}

// Each case runs two passed rounds and then the round under test, so the baseline is 2 recovery
// passes, 2 samples and 2 latencies. A conclusive round adds a sample and stays fresh. An
// inconclusive one adds none, clears the last probe and resets the passes. A held round also adds
// no sample and clears the last probe, but keeps the 2 passes.
TEST_F(HealthTest, ProbeRounds) {
  struct Case {
    const char* what;
    ProbeState state;
    bool hold;
    bool fresh_after;
    std::uint32_t passes_after;
    std::size_t samples_after;
  };
  const Case cases[] = {
      {"passed", ProbeState::Passed, false, true, 3, 3},
      {"failed", ProbeState::Failed, false, true, 0, 3},
      {"http unverified", ProbeState::HttpUnverified, false, false, 0, 2},
      {"unknown", ProbeState::Unknown, false, false, 0, 2},
      {"held", ProbeState::Failed, true, false, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the history has to be emptied by hand or the counts would
    // carry over.
    health_ = NodeHealth{};
    probe(ProbeState::Passed);
    probe(ProbeState::Passed);
    probe(c.state, c.hold);
    EXPECT_EQ(health_.last_probe.has_value(), c.fresh_after);
    EXPECT_EQ(health_.last_probe_wall != 0, c.fresh_after);
    EXPECT_EQ(health_.recovery_passes, c.passes_after);
    EXPECT_EQ(health_.samples.size(), c.samples_after);
    // The report itself is stored in every case, even when the round is held or inconclusive.
    EXPECT_EQ(health_.chatgpt.state, c.state);
    EXPECT_EQ(health_.latencies.size(), c.state == ProbeState::Passed ? 3U : 2U);
  }
}

TEST_F(HealthTest, ApiTargetKeepsTheLastApiReportWhenTheApiWasNotProbed) {
  const ProbeReport api_passed{
      .latency_ms = 80, .checked_at = now(clock_), .state = ProbeState::Passed};
  const ProbeReport chatgpt_failed{.checked_at = now(clock_), .state = ProbeState::Failed};
  // With the API as target its report decides: the sample passes and the latency is 80 although
  // ChatGPT failed in the same round.
  health_.probes(Target::OpenaiApi, chatgpt_failed, api_passed, at(), false);
  EXPECT_EQ(health_.samples.back().passed, true);
  ASSERT_EQ(health_.latencies.size(), 1U);
  EXPECT_EQ(health_.latencies.back().latency_ms, 80U);

  wait(30s);
  health_.probes(Target::OpenaiApi, chatgpt_failed, ProbeReport{}, at(), false);
  // The empty report does not overwrite the earlier API result, but that kept result does not
  // decide the new round either.
  EXPECT_EQ(health_.openai_api, api_passed);
  EXPECT_EQ(health_.chatgpt, chatgpt_failed);
  EXPECT_EQ(health_.last_probe, std::nullopt);  // inconclusive round
  EXPECT_EQ(health_.samples.size(), 1U);
}

TEST_F(HealthTest, HistoryWindowAndCount) {
  for (int i = 0; i < 100; ++i) {
    record(i % 2 == 0 ? SampleOutcome::Passed : SampleOutcome::Failed);
    // Latencies are pushed directly, past the recording methods, so that their number can exceed
    // the sample limit.
    health_.latencies.push_back({awake(), now(clock_), 50});
    wait(1s);
  }
  // All 100 samples are younger than 900 s, so it is the count limit of 91 that drops the oldest
  // nine.
  EXPECT_EQ(health_.samples.size(), 91U);
  record(SampleOutcome::Passed);
  EXPECT_EQ(health_.samples.size(), 91U);
  EXPECT_EQ(health_.latencies.size(), 100U);  // latencies have no count limit

  // The two newest samples were taken at 99 s and 100 s: 900 s after the first both are held, a
  // second later only the newest.
  wait(899s);
  health_.prune(awake());
  EXPECT_EQ(health_.samples.size(), 2U);
  // The last latency was taken at 99 s, one second before the last sample, so the latencies run
  // empty one step earlier.
  EXPECT_EQ(health_.latencies.size(), 1U);
  wait(1s);
  health_.prune(awake());
  EXPECT_EQ(health_.samples.size(), 1U);
  EXPECT_TRUE(health_.latencies.empty());
}

// Cooldown, freshness and pruning must follow the steady clock. The same timeline runs with the
// wall clock unchanged, one hour back and 24 hours ahead, and must give identical readings.
TEST_F(HealthTest, WallClockStepsChangeNothing) {
  const auto timeline = [](base::ManualClockForTest& clock, std::chrono::hours step) {
    NodeHealth health;
    health.record(Moment::of(clock), SampleOutcome::Failed);
    clock.advance(10s);
    health.record(Moment::of(clock), SampleOutcome::Failed);
    // Only the wall time is meant to jump here, between the start of the cooldown and the probe,
    // so a duration computed from wall times would show up as a difference.
    clock.set(clock.now() + step);
    clock.advance(200s);
    health.probes(Target::Chatgpt, ProbeReport{.state = ProbeState::Passed}, ProbeReport{},
                  Moment::of(clock), false);
    std::vector<std::uint64_t> seen;
    // The waits add up: readings are taken at 210 s, 309 s, 310 s and 550 s. They cover the middle
    // of the cooldown, its last second, its end, and a probe that is 340 s old and so stale.
    for (const std::chrono::seconds later : {0s, 99s, 1s, 240s}) {
      clock.advance(later);
      health.prune(clock.steady_now());
      seen.push_back(health.cooldown_seconds(clock.steady_now()));
      seen.push_back(health.usable(clock.steady_now()) ? 1 : 0);
      seen.push_back(health.recovery_passes);
      seen.push_back(health.samples.size());
    }
    return seen;
  };
  base::ManualClockForTest steady{kStart};
  base::ManualClockForTest back{kStart};
  base::ManualClockForTest forward{kStart};
  const std::vector<std::uint64_t> expected = timeline(steady, 0h);
  EXPECT_EQ(timeline(back, -1h), expected);
  EXPECT_EQ(timeline(forward, 24h), expected);
  // Comparing the runs alone would also pass if all were equally wrong, so one value is pinned:
  // the cooldown ends at 310 s and the first reading is at 210 s.
  EXPECT_EQ(expected[0], 100U);  // still cooling 200 s after the second failure
}

// ---- identities ----

constexpr std::string_view kProfile = R"(proxies:
  - name: a
    type: http
    server: "  [2001:DB8:0:0::1]. "
    port: 1
  - name: b
    type: http
    server: 2001:db8::1
    port: 2
  - {name: c, type: http, server: Host.Example.COM., port: 3}
  - {name: d, type: http, server: host.example.com, port: 3}
  - {name: e, type: http, port: 3, server: host.example.com}
  - {name: f, type: http, server: 10.0.0.1, port: 1}
  - {name: g, type: direct}
  - {name: a, type: http, server: 10.9.9.9, port: 9}
  - plain item
  - {type: http, server: nameless.example, port: 1}
)";

std::string hex(const Digest& digest) {
  return base::to_hex(digest);
}

TEST(NodeIdentities, DigestsOfServerEntryAndConfiguration) {
  auto found = node_identities(kProfile);
  ASSERT_TRUE(found) << found.error().text();
  const NodeIdentities& ids = *found;
  // Of the ten list items, the second "a", the plain item and the entry without a name yield no
  // identity, which leaves a to g.
  ASSERT_EQ(ids.size(), 7U);
  // Bracketed, upper-case, blank-padded IPv6 with a trailing dot = the canonical address.
  EXPECT_EQ(ids.at("a").server_digest, ids.at("b").server_digest);
  EXPECT_EQ(ids.at("c").server_digest, ids.at("d").server_digest);
  // A direct node has no server, and the missing digest keeps it from counting as independent of
  // any node below.
  EXPECT_EQ(ids.at("g").server_digest, std::nullopt);
  // Reordered keys change both digests; another name alone changes only the entry digest.
  EXPECT_NE(ids.at("d").config_digest, ids.at("e").config_digest);
  EXPECT_NE(ids.at("d").entry_digest, ids.at("e").entry_digest);
  auto renamed = node_identities(
      "proxies:\n  - name: z\n    type: http\n    server: 2001:db8::1\n    port: 2\n");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->at("z").config_digest, ids.at("b").config_digest);
  EXPECT_NE(renamed->at("z").entry_digest, ids.at("b").entry_digest);

  EXPECT_TRUE(independent_servers(ids, "a", "f"));
  EXPECT_FALSE(independent_servers(ids, "a", "b"));
  EXPECT_FALSE(independent_servers(ids, "a", "g"));
  EXPECT_FALSE(independent_servers(ids, "a", "missing"));
  // Nodes a and b share a server but differ in port, so they are distinct without being
  // independent.
  EXPECT_TRUE(distinct_nodes(ids, "a", "b"));
  EXPECT_FALSE(distinct_nodes(ids, "a", "missing"));
  auto same = node_identities("proxies: [{name: x, type: direct}, {name: y, type: direct}]");
  ASSERT_TRUE(same);
  // These two differ in name alone, which is not enough to make them distinct.
  EXPECT_FALSE(distinct_nodes(*same, "x", "y"));
}

TEST(NodeIdentities, FirstDefinitionDecidesAsForCosts) {
  auto found = node_identities(kProfile);
  ASSERT_TRUE(found);
  auto costs = openai_cost::identities(kProfile);
  ASSERT_TRUE(costs);
  // The cost identities are hex text, hence the conversion. Both modules must pick the same entry
  // for the duplicate name "a".
  for (const auto& [name, identity] : *costs) {
    EXPECT_EQ(hex(found->at(name).entry_digest), identity) << name;
  }
  auto first_only = node_identities(
      "proxies:\n  - {name: a, type: http, server: \"  [2001:DB8:0:0::1]. \", port: 1}\n");
  ASSERT_TRUE(first_only);
  // Here the entry is in flow style, in the profile in block style, so equality also shows that
  // the YAML layout does not enter the digests.
  EXPECT_EQ(first_only->at("a"), found->at("a"));
}

TEST(NodeIdentities, SourceShapes) {
  auto broken = node_identities("proxies: [");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Config);
  EXPECT_EQ(broken.error().text(), kUnreadableSourceMessage);
  // Readable YAML without a proxies list is no error and gives an empty result: a missing key, a
  // map in place of the list, a list at the top level, and an empty source.
  for (const char* source : {"rules: []\n", "proxies: {a: 1}\n", "- a\n", ""}) {
    auto empty = node_identities(source);
    ASSERT_TRUE(empty) << source;
    EXPECT_TRUE(empty->empty()) << source;
  }
}

}  // namespace
}  // namespace quorvine::openai_stability
