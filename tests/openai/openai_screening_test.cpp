// The screening pieces that need no kernel: the screening configuration, the geodata copy, the
// signals and scores, the recommendation order, the diverse choice and the bounded sweep.
#include "openai/openai_screening.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/yaml_edit.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::openai_policy {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using route_health::ProbeReport;
using route_health::ProbeState;

// Every report gets the same checked_at of 1, so two reports can differ only in state and latency.
// Leaving out the latency gives a report with no measurement, as for a probe that failed or never
// ran.
ProbeReport report(ProbeState state, std::optional<std::uint64_t> latency = std::nullopt) {
  return ProbeReport{.latency_ms = latency, .checked_at = 1, .state = state};
}

constexpr ProbeState kPassed = ProbeState::Passed;
constexpr ProbeState kFailed = ProbeState::Failed;
constexpr ProbeState kUnverified = ProbeState::HttpUnverified;
constexpr ProbeState kUnknown = ProbeState::Unknown;

// In a ProbePair the first report is ChatGPT's and the second is the API's. Only a passed or
// failed ChatGPT report counts as a connection sample; unverified and unknown ones count as
// neither, and API reports never do.
TEST(BenchmarkSignals, FromTheTwoSweeps) {
  struct Case {
    const char* name;
    ProbePair first;
    ProbePair recheck;
    std::uint32_t latency;
    std::uint32_t jitter;
    std::uint64_t successes;
    std::uint64_t samples;
  };
  // With ChatGPT passing at 300 and then 340 ms, the latency is 340, the jitter is 340 - 300 = 40,
  // and the API's 900 and 10 are ignored. Without a ChatGPT pass the API supplies the latency, but
  // its spread is not used: 500 and 450 ms give latency 500 and jitter 0. One pass alone, as in
  // "ChatGPT failed once", also leaves jitter at 0, since there is no second value to compare.
  const std::vector<Case> cases = {
      {"ChatGPT passed twice",
       {report(kPassed, 300), report(kPassed, 900)},
       {report(kPassed, 340), report(kPassed, 10)},
       340,
       40,
       2,
       2},
      {"only the API passed",
       {report(kUnverified, 80), report(kPassed, 500)},
       {report(kUnverified, 90), report(kPassed, 450)},
       500,
       0,
       0,
       0},
      {"ChatGPT failed once",
       {report(kFailed), report(kPassed, 500)},
       {report(kPassed, 200), report(kPassed, 450)},
       200,
       0,
       1,
       2},
      {"only the first API report",
       {report(kUnknown), report(kPassed, 300)},
       {report(kUnknown), report(kFailed)},
       300,
       0,
       0,
       0},
      {"only the re-check API report",
       {report(kUnknown), report(kFailed)},
       {report(kUnverified, 20), report(kPassed, 450)},
       450,
       0,
       0,
       0},
      {"nothing measured",
       {report(kFailed), report(kFailed)},
       {report(kUnknown), report(kUnknown)},
       0,
       0,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BenchmarkSignals signals = benchmark_signals(c.first, c.recheck, 1.5);
    EXPECT_EQ(signals.latency_ms, c.latency);
    EXPECT_EQ(signals.jitter_ms, c.jitter);
    EXPECT_EQ(signals.connection_successes, c.successes);
    EXPECT_EQ(signals.connection_samples, c.samples);
    // The multiplier passes through unchanged. An exact comparison works because 1.5 has an exact
    // binary form.
    EXPECT_EQ(signals.multiplier, 1.5);
    // The two sweeps measure connections only, so the stream counts must stay at zero here.
    EXPECT_EQ(signals.stream_samples, 0U);
  }
}

// The expected values have one decimal and are compared almost bit for bit, so score_of has to
// round its results; an unrounded 84.4 would fail.
TEST(ScoreOf, Table) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    BenchmarkSignals signals;
    double score;
    // Empty means that there were too few samples to judge quality, which is not the same as a
    // quality of 0.
    std::optional<double> quality;
  };
  // Builds signals from a connection sweep, with the stream counts at zero so that quality can
  // rest only on connection samples.
  const auto with = [](std::optional<double> multiplier, std::uint64_t successes,
                       std::uint64_t samples, std::uint32_t latency, std::uint32_t jitter) {
    return BenchmarkSignals{.multiplier = multiplier,
                            .stream_completed = 0,
                            .stream_samples = 0,
                            .connection_successes = successes,
                            .connection_samples = samples,
                            .latency_ms = latency,
                            .jitter_ms = jitter};
  };
  // The opposite of the helper above: only stream counts are set, so there is no rate, no
  // connection sample and no latency.
  const auto streams = [](std::uint64_t completed, std::uint64_t samples) {
    BenchmarkSignals signals;
    signals.stream_completed = completed;
    signals.stream_samples = samples;
    return signals;
  };
  // NaN, infinite and zero multipliers must all give the same 55.6, so an unusable rate cannot
  // turn the score into NaN or infinity. With no connection sample the quality is absent, yet the
  // score is still 16.1 because the latency of 500 ms counts. Two stream samples are too few even
  // when both completed, while three out of four are enough for a quality.
  const std::vector<Case> cases = {
      // 600 ms and 900 ms, multiplier 1.
      {"the worked example", with(1.0, 2, 2, 900, 300), 84.4, 92.3},
      {"no known rate", with(std::nullopt, 2, 2, 900, 300), 58.7, 92.3},
      {"no connection sample", with(std::nullopt, 0, 0, 500, 0), 16.1, std::nullopt},
      {"no latency", with(3.0, 1, 2, 0, 0), 50.0, 50.0},
      {"a NaN multiplier", with(kNan, 2, 2, 0, 0), 55.6, 100.0},
      {"an infinite multiplier", with(kInf, 2, 2, 0, 0), 55.6, 100.0},
      {"a zero multiplier", with(0.0, 2, 2, 0, 0), 55.6, 100.0},
      {"latency and jitter past their ranges", with(std::nullopt, 2, 2, 4000, 2000), 45.5, 71.4},
      {"stream samples", streams(3, 4), 37.5, 48.2},
      {"too few stream samples", streams(2, 2), 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Score score = score_of(c.signals);
    EXPECT_DOUBLE_EQ(score.score, c.score);
    // This has to be an ASSERT: the next check dereferences the score's quality whenever the table
    // has one, and that is undefined for an empty optional.
    ASSERT_EQ(score.quality_score.has_value(), c.quality.has_value());
    if (c.quality) {
      EXPECT_DOUBLE_EQ(*score.quality_score, *c.quality);
    }
  }
}

// The defaults tie on samples and latency, so a case that passes only a name and a score is
// decided by the score, or by the name when the scores match.
models::OpenAiNodeScore scored(std::string name, double score, std::uint64_t samples = 2,
                               std::uint32_t latency = 100) {
  models::OpenAiNodeScore node;
  node.name = std::move(name);
  node.latency_ms = latency;
  node.score = score;
  node.connection_samples = samples;
  return node;
}

TEST(CompareRecommendations, FirstDifferenceDecides) {
  struct Case {
    const char* name;
    models::OpenAiNodeScore better;
    models::OpenAiNodeScore worse;
  };
  // In the first four cases the better node is named "b" and the worse one "a", so falling through
  // to the name would give the wrong answer. The later keys often point the wrong way too: 80
  // beats 70 although the loser has 1 ms against 100 ms. A latency of 0 sorts as the plain number,
  // ahead of 1. In the last case "Z" is byte 0x5A and "a" is 0x61, so upper case comes first.
  const std::vector<Case> cases = {
      {"higher score", scored("b", 80), scored("a", 70, 2, 1)},
      {"more samples", scored("b", 70, 2, 900), scored("a", 70, 1, 10)},
      {"lower latency", scored("b", 70, 2, 10), scored("a", 70, 2, 900)},
      {"unmeasured latency first", scored("b", 70, 2, 0), scored("a", 70, 2, 1)},
      {"name bytes", scored("Zeta", 70), scored("alpha", 70)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked because a sort needs them to agree; a comparison that put each
    // node before the other would break its ordering rules.
    EXPECT_TRUE(compare_recommendations(c.better, c.worse) < 0);
    EXPECT_TRUE(compare_recommendations(c.worse, c.better) > 0);
  }
  EXPECT_TRUE(compare_recommendations(scored("a", 70), scored("a", 70)) == 0);
  // A NaN has one fixed place, whichever side it is on.
  const auto nan = scored("n", std::numeric_limits<double>::quiet_NaN());
  // The check does not say whether NaN sorts first or last, only that swapping the arguments gives
  // the matching answer.
  EXPECT_EQ(compare_recommendations(nan, scored("x", 99)) < 0,
            compare_recommendations(scored("x", 99), nan) > 0);
}

// The name goes into both the candidate and its score, so it is copied, not moved. Braced
// initializers run from left to right, and a move in the first would leave the second without its
// name.
RankedNode ranked(std::string name, std::string server, double score) {
  return RankedNode{CandidateNode{name, std::move(server)}, scored(name, score)};
}

std::vector<std::string> names(const std::vector<models::OpenAiNodeScore>& scores) {
  std::vector<std::string> out;
  for (const auto& score : scores) {
    out.push_back(score.name);
  }
  return out;
}

TEST(SelectDiverseNodes, Table) {
  // Scores fall from 90 to 79 over n10 to n21. Starting at 10 keeps all names at two digits, so
  // byte order and number order agree.
  std::vector<RankedNode> one_server;
  for (int i = 0; i < 12; ++i) {
    one_server.push_back(ranked("n" + std::to_string(10 + i), "same", 90 - i));
  }
  // Three servers, four nodes each, interleaved by score: a1 b1 c1 a2 b2 c2 a3 ...
  std::vector<RankedNode> three_servers;
  // The score is worked out from the list's size before the push, so a1 gets 100, b1 gets 99, and
  // so on down to c4 with 89.
  for (int round = 1; round <= 4; ++round) {
    for (const char* server : {"a", "b", "c"}) {
      three_servers.push_back(ranked(std::string(server) + std::to_string(round), server,
                                     100 - static_cast<double>(three_servers.size())));
    }
  }
  // The first pass passes over a low third node of server s; the second pass takes it, and the
  // result comes back in recommendation order.
  const std::vector<RankedNode> reordered = {ranked("s1", "s", 90), ranked("s2", "s", 80),
                                             ranked("s3", "s", 70), ranked("t1", "t", 60)};
  struct Case {
    const char* name;
    std::vector<RankedNode> ranked;
    std::size_t limit;
    std::vector<std::string> chosen;
  };
  // With a limit of 10, three servers give two nodes each in the first pass, which makes six; the
  // second pass adds a3, b3, c3 and a4. Twelve nodes on one server still fill all ten places, so
  // the limit per server spreads the choice but never shortens it. In "fewer than the limit" the
  // input is not sorted: x with score 1 comes before y with 2, and the result is y, x. A name
  // counts once even when it appears on two servers.
  const std::vector<Case> cases = {
      {"twelve on one server",
       one_server,
       10,
       {"n10", "n11", "n12", "n13", "n14", "n15", "n16", "n17", "n18", "n19"}},
      {"three servers of four",
       three_servers,
       10,
       {"a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3", "a4"}},
      {"refilled in recommendation order", reordered, 4, {"s1", "s2", "s3", "t1"}},
      {"fewer than the limit", {ranked("x", "x", 1), ranked("y", "x", 2)}, 10, {"y", "x"}},
      {"a repeated name once", {ranked("d", "p", 9), ranked("d", "q", 8)}, 10, {"d"}},
      {"a limit of one takes the first", three_servers, 1, {"a1"}},
      {"nothing ranked", {}, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(select_diverse_nodes(c.ranked, c.limit)), c.chosen);
  }
  // Two per server in the first pass: with a limit of 6, the third node of a server is not taken.
  EXPECT_EQ(names(select_diverse_nodes(three_servers, 6)),
            (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2"}));
}

// A profile full of settings that must not reach the screening kernel: open listeners, a tunnel,
// DNS, remote providers, its own secret and a group that already has the benchmark group's name.
// US 01 dials through a plain node, US 02 through a group fed by a provider, and US 03 directly,
// which covers the three outcomes for a candidate.
constexpr std::string_view kHostileSource = R"(mixed-port: 7890
port: 7891
socks-port: 7892
allow-lan: true
bind-address: "*"
external-controller: 0.0.0.0:9090
external-ui: ui
secret: shared
tun: {enable: true, stack: system}
listeners:
  - {name: open, type: mixed, port: 7999, listen: 0.0.0.0}
dns: {enable: true, listen: 0.0.0.0:53}
proxy-providers:
  remote: {type: http, url: "http://203.0.113.9/sub", path: ./remote.yaml, interval: 3600}
rule-providers:
  ads: {type: http, url: "http://203.0.113.9/ads", path: ./ads.yaml, behavior: domain}
sub-rules:
  inner: [MATCH,DIRECT]
proxies:
  - {name: hop, type: socks5, server: 10.0.0.1, port: 1080}
  - {name: US 01, type: socks5, server: 10.0.0.2, port: 1080, dialer-proxy: hop}
  - {name: US 02, type: socks5, server: 10.0.0.3, port: 1080, dialer-proxy: Chain}
  - {name: US 03, type: socks5, server: 10.0.0.4, port: 1080}
proxy-groups:
  - {name: __PALLIDON_OPENAI_BENCHMARK__, type: select, proxies: [hop]}
  - {name: Chain, type: select, use: [remote]}
rules:
  - RULE-SET,ads,REJECT
  - MATCH,Chain
)";

TEST(BuildBenchmarkConfig, OnlyTheAllowedKeysReachTheScreeningKernel) {
  models::AppSettings settings = models::AppSettings::make_default();
  // Neither port appears in the source, so finding them in the result proves that they came from
  // the settings.
  settings.mixed_port = 41001;
  settings.controller_port = 41002;
  const std::vector<CandidateNode> candidates = {
      {"US 01", "10.0.0.2"}, {"US 02", "10.0.0.3"}, {"US 03", "10.0.0.4"}};
  auto built = build_benchmark_config(kHostileSource, settings, candidates);
  ASSERT_TRUE(built) << built.error().display();
  auto document = yaml::parse(*built);
  ASSERT_TRUE(document);
  std::vector<std::string> keys;
  for (const yaml::Entry& entry : document->entries()) {
    keys.emplace_back(entry.first.Scalar());
  }
  // The list is compared whole and in order, so a key that slips through fails the test even if no
  // other check names it. This is what covers tun, listeners, dns, the providers and sub-rules.
  EXPECT_EQ(keys, (std::vector<std::string>{"mixed-port", "allow-lan", "bind-address", "mode",
                                            "log-level", "ipv6", "external-controller", "secret",
                                            "proxies", "proxy-groups", "rules"}));
  EXPECT_EQ(yaml::as_int(yaml::find(*document, "mixed-port")), 41001);
  EXPECT_EQ(yaml::as_bool(yaml::find(*document, "allow-lan")), false);
  EXPECT_EQ(yaml::as_string(yaml::find(*document, "bind-address")), "127.0.0.1");
  EXPECT_EQ(yaml::as_string(yaml::find(*document, "external-controller")), "127.0.0.1:41002");
  EXPECT_EQ(yaml::as_string(yaml::find(*document, "secret")), settings.controller_secret);
  EXPECT_EQ(yaml::as_string(yaml::find(*document, "log-level")), "warning");
  // Gives the secret check above its meaning: if the settings held the same text as the profile, a
  // copied secret would pass unnoticed.
  EXPECT_NE(settings.controller_secret, "shared");

  // The candidates that can be dialled and the node one of them dials through, in source order;
  // the one that dials through a group stays out.
  std::vector<std::string> proxies;
  for (const yaml::Node& proxy : yaml::find(*document, "proxies")) {
    proxies.emplace_back(*yaml::as_string(yaml::find(proxy, "name")));
  }
  // hop is not a candidate, but it must stay because US 01 dials through it. US 02 is dropped
  // because its path leads to the group Chain.
  EXPECT_EQ(proxies, (std::vector<std::string>{"hop", "US 01", "US 03"}));
  const yaml::Node groups = yaml::find(*document, "proxy-groups");
  ASSERT_EQ(groups.size(), 1U);
  EXPECT_EQ(yaml::as_string(yaml::find(groups[0], "name")), kBenchmarkGroupName);
  EXPECT_EQ(yaml::as_string(yaml::find(groups[0], "type")), "select");
  std::vector<std::string> members;
  for (const yaml::Node& member : yaml::find(groups[0], "proxies")) {
    members.emplace_back(*yaml::as_string(member));
  }
  // hop is defined as a proxy but is no member of the group, so only candidates can be selected
  // for a probe.
  EXPECT_EQ(members, (std::vector<std::string>{"US 01", "US 03"}));
  const yaml::Node rules = yaml::find(*document, "rules");
  ASSERT_EQ(rules.size(), 1U);
  // The single rule sends all traffic to the benchmark group, so the profile's own rules cannot
  // reject a probe or route it elsewhere.
  EXPECT_EQ(yaml::as_string(rules[0]), "MATCH,__PALLIDON_OPENAI_BENCHMARK__");
  // Searches the raw text, so a leftover provider address is caught at any depth, not just under
  // the keys checked above.
  EXPECT_EQ(built->find("203.0.113.9"), std::string::npos);
  EXPECT_EQ(built->find("0.0.0.0"), std::string::npos);
}

TEST(BuildBenchmarkConfig, SharedChainsAreWalkedOnceAndKeepTheirAnswer) {
  // a -> b -> c -> end (complete); x -> b (meets it); loop1 <-> loop2 (never ends); y -> loop1;
  // and a long chain shared by many candidates.
  std::string source =
      "mixed-port: 1\nproxies:\n"
      "  - {name: end, type: socks5, server: 10.0.0.1, port: 1}\n"
      "  - {name: c, type: socks5, server: 10.0.0.2, port: 1, dialer-proxy: end}\n"
      "  - {name: b, type: socks5, server: 10.0.0.3, port: 1, dialer-proxy: c}\n"
      "  - {name: a, type: socks5, server: 10.0.0.4, port: 1, dialer-proxy: b}\n"
      "  - {name: x, type: socks5, server: 10.0.0.5, port: 1, dialer-proxy: b}\n"
      "  - {name: loop1, type: socks5, server: 10.0.0.6, port: 1, dialer-proxy: loop2}\n"
      "  - {name: loop2, type: socks5, server: 10.0.0.7, port: 1, dialer-proxy: loop1}\n"
      "  - {name: y, type: socks5, server: 10.0.0.8, port: 1, dialer-proxy: loop1}\n";
  // The last node, h4999, has no dialer-proxy, so the chain is complete. Walking it afresh for
  // each of the 300 candidates below would take about 1.46 million steps, against 5000 when
  // answers are remembered.
  constexpr int kLong = 5000;
  for (int i = 0; i < kLong; ++i) {
    source += "  - {name: h" + std::to_string(i) + ", type: socks5, server: 10.1.0.1, port: 1" +
              (i + 1 < kLong ? ", dialer-proxy: h" + std::to_string(i + 1) : std::string()) + "}\n";
  }
  source += "rules:\n  - MATCH,DIRECT\n";
  // c is both a candidate and a hop of a and x, so its answer is needed in both roles. loop2
  // starts inside the loop and y enters it from outside; both must be refused.
  std::vector<CandidateNode> candidates = {{"a", "10.0.0.4"}, {"x", "10.0.0.5"}, {"loop2", "10.0.0.7"},
                                           {"y", "10.0.0.8"}, {"c", "10.0.0.2"}};
  for (int i = 0; i < 300; ++i) {
    candidates.push_back({"h" + std::to_string(i), "10.1.0.1"});
  }
  auto built = build_benchmark_config(source, models::AppSettings::make_default(), candidates);
  ASSERT_TRUE(built) << built.error().display();
  auto document = yaml::parse(*built);
  ASSERT_TRUE(document);
  std::set<std::string> proxies;
  for (const yaml::Node& proxy : yaml::find(*document, "proxies")) {
    proxies.insert(std::string(*yaml::as_string(yaml::find(proxy, "name"))));
  }
  // The 5 are end, c, b, a and x. All 5000 chain nodes are kept although only the first 300 are
  // candidates, because h0 needs the whole chain behind it.
  EXPECT_EQ(proxies.size(), 5U + kLong);
  for (const char* name : {"a", "b", "c", "end", "x", "h0", "h4999"}) {
    EXPECT_TRUE(proxies.contains(name)) << name;
  }
  for (const char* name : {"loop1", "loop2", "y"}) {
    EXPECT_FALSE(proxies.contains(name)) << name;
  }
  std::vector<std::string> members;
  for (const yaml::Node& member : yaml::find(yaml::find(*document, "proxy-groups")[0], "proxies")) {
    members.emplace_back(*yaml::as_string(member));
  }
  // Of the 5 + 300 candidates, loop2 and y drop out, which leaves 303.
  EXPECT_EQ(members.size(), 303U);
  // Members follow the order of the candidates, not that of the source, where c comes before a and
  // x.
  EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + 3),
            (std::vector<std::string>{"a", "x", "c"}));
}

TEST(BuildBenchmarkConfig, RefusesWhatIsNoProfile) {
  const models::AppSettings settings = models::AppSettings::make_default();
  struct Case {
    const char* source;
    std::optional<std::string_view> text;  // none: the parser's own message
  };
  // The three inputs fail at successive stages: an unclosed list does not parse, a list at the
  // root is no mapping, and a mapping with only providers has no proxies of its own. All must be
  // reported as configuration errors.
  for (const Case& c : std::vector<Case>{{"proxies: [a, b", std::nullopt},
                                         {"- just\n- a list\n", kRootNotMappingMessage},
                                         {"proxy-providers: {}\n", kNoExplicitProxiesMessage}}) {
    SCOPED_TRACE(c.source);
    auto built = build_benchmark_config(c.source, settings, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), AppError::Kind::Config);
    if (c.text) {
      EXPECT_EQ(built.error().text(), *c.text);
    }
  }
}

TEST(CopyRuntimeAssets, CopiesOnlyTheRegularGeodataFiles) {
  test::TempDir dir;
  const fs::path source = dir.path() / "runtime";
  const fs::path target = dir.path() / "bench";
  fs::create_directories(source / "GeoSite.dat");  // a folder of that name is no file
  fs::create_directories(target);
  // The temporary stream is closed at the end of the statement, so the file is fully written
  // before the copy starts.
  std::ofstream(source / "Country.mmdb") << "mmdb";
  // Stands for a file beside the geodata that must stay behind, since it holds a secret.
  std::ofstream(source / "active.yaml") << "secret: s";
  ASSERT_TRUE(copy_runtime_assets(source, target));
  std::set<std::string> copied;
  for (const auto& entry : fs::directory_iterator(target)) {
    copied.insert(entry.path().filename().string());
  }
  EXPECT_EQ(copied, (std::set<std::string>{"Country.mmdb"}));

  // The target folder does not exist, and the copy must report that as an I/O error instead of
  // succeeding with nothing copied.
  const Status missing = copy_runtime_assets(source, dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
}

// Names run from n0 to n(count - 1), all on one server; the failed-result test below picks out n0
// by name.
std::vector<CandidateNode> candidates(std::size_t count) {
  std::vector<CandidateNode> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"n" + std::to_string(i), "s"});
  }
  return out;
}

TEST(Sweep, KeepsAtMostTheLimitInFlightAndDeliversEveryResult) {
  std::atomic<int> out{0};
  std::atomic<int> peak{0};
  // Counts itself in on entry and out on leaving, so the counter holds the number of probes
  // running at that moment.
  const CandidateProbe probe = [&](const CandidateNode&, std::stop_token) {
    const int now = ++out;
    int seen = peak.load();
    // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends either when
    // this value is stored or when another thread has stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Keeps each probe running long enough to overlap with others; without overlap the peak would
    // say little about the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --out;
    return ProbePair{report(kPassed, 1), report(kUnknown)};
  };
  std::set<std::size_t> delivered;
  // The handler writes to a plain set without a lock, so the test relies on sweep never running it
  // on two threads at once. Returning an empty Status lets the sweep go on.
  ASSERT_TRUE(sweep(candidates(40), 8, probe, [&](std::size_t index, ProbePair pair) {
    EXPECT_EQ(pair.chatgpt.state, kPassed);
    // insert reports false for an index that is already there, so a result delivered twice fails
    // here; the size check below catches one that is missing.
    EXPECT_TRUE(delivered.insert(index).second);
    return Status{};
  }));
  EXPECT_EQ(delivered.size(), 40U);
  EXPECT_LE(peak.load(), 8);
  EXPECT_GE(peak.load(), 1);
}

TEST(Sweep, AFailedResultEndsItWithoutWaitingForTheProbesStillOut) {
  std::atomic<int> stopped{0};
  // Only n0 returns by itself. With five candidates and a limit of 8, all of them may be out
  // together, so the other four can be hanging when n0's result arrives.
  const CandidateProbe probe = [&](const CandidateNode& candidate, std::stop_token stop) {
    if (candidate.name != "n0") {
      // A hung probe: it ends only when the sweep abandons it.
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ++stopped;
    }
    return ProbePair{};
  };
  int results = 0;
  const auto began = std::chrono::steady_clock::now();
  const Status ended = sweep(candidates(5), 8, probe, [&](std::size_t, ProbePair) {
    ++results;
    // The handler's error has to end the sweep and come back to the caller with its text
    // unchanged.
    return Status(fail(AppError::conflict(std::string(kCancelledText))));
  });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), kCancelledText);
  // Once the handler has failed it must not be called again, even though the abandoned probes
  // return a pair later.
  EXPECT_EQ(results, 1);
  // The bound is wide so that a slow machine does not fail the test; a sweep that waited for the
  // hung probes before stopping them would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The sweep may return before its probes have noticed the stop, so their count is polled for.
  // The wait also keeps the local counter alive while the probes still refer to it.
  while (stopped.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stopped.load(), 4);
}

TEST(Sweep, ACancelEndsTheWaitForHungProbesAtOnce) {
  std::atomic<int> stopped{0};
  // No probe here finishes by itself, so no result can end the sweep; only the cancel check passed
  // as the last argument can.
  const CandidateProbe probe = [&](const CandidateNode&, std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ++stopped;
    return ProbePair{};
  };
  // Atomic because the canceller thread writes it while the sweep's cancel check reads it.
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    // The delay gives the sweep time to start its probes and begin waiting, so the cancel arrives
    // during the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled = true;
  });
  int results = 0;
  const Status ended = sweep(
      candidates(3), 8, probe,
      [&](std::size_t, ProbePair) {
        ++results;
        return Status{};
      },
      [&] {
        // The check returns a Status, so whoever cancels also chooses the error that the sweep
        // hands back.
        return cancelled ? Status(fail(AppError::conflict(std::string(kCancelledText))))
                         : Status{};
      });
  // Must come before the ASSERT, which leaves the function on failure: destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), kCancelledText);
  EXPECT_EQ(results, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // As in the test before, the probes may end after the sweep has returned, so the test waits for
  // all three while their counter is still in scope.
  while (stopped.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stopped.load(), 3);
}

}  // namespace
}  // namespace quorvine::openai_policy
