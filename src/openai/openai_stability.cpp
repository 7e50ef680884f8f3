/*
 * Judges the health of proxy nodes for OpenAI traffic and picks the outlet from it. Probe and
 * model outcomes enter a node's history, which yields its cooldown, usability and success ratio;
 * those, with screening scores and costs, feed the ranking and the choice of a name. A node is
 * tied to its history by digests of its configuration entry, so a new revision drops the history
 * of entries that changed. The manager holds this state behind one mutex, shared by the snapshot
 * and the calls that change policy, confirmation or selection. Ages and cooldowns are measured on
 * the steady clock; wall times are stored beside them.
 */
#include "openai/openai_stability.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <compare>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "nodes/node_metadata.hpp"
#include "openai/openai_cost.hpp"

namespace quorvine::openai_stability {
namespace {

namespace yaml = base::yaml;
using route_health::ProbeState;
using route_health::Target;

// `now - then`, 0 for a time in the future.
std::chrono::steady_clock::duration age(Awake now, Awake then) {
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

// Saturates at the largest value instead of wrapping, so a huge wall time cannot turn into one
// near 0. `by` must not be negative, since it is cast to unsigned.
std::uint64_t wall_plus(std::uint64_t wall, std::chrono::seconds by) {
  const auto add = static_cast<std::uint64_t>(by.count());
  return wall > std::numeric_limits<std::uint64_t>::max() - add
             ? std::numeric_limits<std::uint64_t>::max()
             : wall + add;
}

Digest digest_of(std::string_view bytes) {
  const std::string hex = base::sha256_hex(bytes);
  Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Two hex digits make one byte, high digit first: "a3" gives 10 * 16 + 3 = 163.
    out[i] = static_cast<std::uint8_t>(base::hex_digit_value(hex[2 * i]) * 16 +
                                       base::hex_digit_value(hex[2 * i + 1]));
  }
  return out;
}

// The server as a comparable text: blanks, trailing dots and brackets gone, an IP address in its
// canonical form, a host name in ASCII lower case.
std::string normalized_server(std::string_view server) {
  std::string_view rest = base::utf8::trim(server);
  // Dots go before brackets so that "[::1]." first becomes "[::1]" and then "::1"; in the other
  // order the closing bracket would be hidden behind the dot.
  while (!rest.empty() && rest.back() == '.') {
    rest.remove_suffix(1);
  }
  while (!rest.empty() && rest.front() == '[') {
    rest.remove_prefix(1);
  }
  while (!rest.empty() && rest.back() == ']') {
    rest.remove_suffix(1);
  }
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(rest);
  unsigned char address[sizeof(in6_addr)];
  char canonical[INET6_ADDRSTRLEN];
  // Parsing and printing again gives one spelling per address: "2001:DB8:0:0::1" becomes
  // "2001:db8::1". Text that neither family accepts is taken as a host name below.
  for (const int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), address) == 1 &&
        inet_ntop(family, address, canonical, sizeof canonical) != nullptr) {
      return canonical;
    }
  }
  return openai_cost::ascii_lower(text);
}

// The entry without its `name` key, other keys in their order.
yaml::Node without_name(const yaml::Node& entry) {
  yaml::Node copy = yaml::Node::map(entry.Tag());
  for (const yaml::Entry& field : entry.entries()) {
    if (yaml::as_string(field.first) != "name") {
      copy.force_insert(field.first, field.second);
    }
  }
  return copy;
}

}  // namespace

std::uint64_t now(const base::Clock& clock) {
  return route_health::epoch_seconds(clock.now());
}

// Reads both clocks once, so that the two times stored with a sample describe the same event.
Moment Moment::of(const base::Clock& clock) {
  return {.awake = clock.steady_now(), .wall = now(clock)};
}

// Samples are appended in time order, so the loops can stop at the first entry still inside the
// window. The count limit applies to the samples; latencies are bounded by age alone.
void NodeHealth::prune(Awake now) {
  while (!samples.empty() && age(now, samples.front().at) > kHistoryWindow) {
    samples.pop_front();
  }
  while (samples.size() > kMaxSamples) {
    samples.pop_front();
  }
  while (!latencies.empty() && age(now, latencies.front().at) > kHistoryWindow) {
    latencies.pop_front();
  }
}

// Prunes first and appends after, so the history can hold one sample more than kMaxSamples until
// the next prune. The connection outcomes also renew the probe time; the model outcomes leave it
// alone, so model traffic does not keep a node fresh for `usable`.
void NodeHealth::record(const Moment& now, SampleOutcome outcome) {
  prune(now.awake);
  const auto fail = [&](bool stream) {
    samples.push_back({now.awake, now.wall, false, stream});
    consecutive_failures += 1;
    recovery_passes = 0;
    // Each further failure at or above the streak limit moves the end of the cooldown forward
    // again, counted from that failure.
    if (consecutive_failures >= kCooldownStreak) {
      cooldown_until = now.awake + kCooldown;
      cooldown_until_wall = wall_plus(now.wall, kCooldown);
    }
  };
  const auto count_recovery = [&] {
    // Passes during a cooldown do not count towards recovery; the node has to prove itself after
    // the cooldown has run out.
    if (!cooling(now.awake)) {
      recovery_passes += 1;
    }
  };
  switch (outcome) {
    case SampleOutcome::Failed:
      last_probe = now.awake;
      last_probe_wall = now.wall;
      fail(false);
      return;
    case SampleOutcome::Passed: {
      last_probe = now.awake;
      last_probe_wall = now.wall;
      samples.push_back({now.awake, now.wall, true, false});
      bool interrupted = false;
      // A connection pass clears the failure streak unless one of the newest samples is an
      // interrupted stream. The pass just appended is part of that window, so it covers
      // kStreakLookback - 1 earlier samples. Without this, a node that connects well but breaks
      // streams would never build up a streak between probes.
      const std::size_t newest =
          samples.size() < kStreakLookback ? samples.size() : kStreakLookback;
      for (auto it = samples.rbegin(); it != samples.rbegin() + static_cast<long>(newest); ++it) {
        interrupted = interrupted || (it->stream && !it->passed);
      }
      if (!interrupted) {
        consecutive_failures = 0;
      }
      count_recovery();
      return;
    }
    case SampleOutcome::ModelCompleted:
      model_completed += 1;
      samples.push_back({now.awake, now.wall, true, true});
      // A completed model stream clears the streak outright, with no look back at earlier
      // interruptions.
      consecutive_failures = 0;
      count_recovery();
      return;
    case SampleOutcome::ModelInterrupted:
    default:
      model_interrupted += 1;
      fail(true);
      return;
  }
}

// Takes both reports of one probe round, but only the one for `target` enters the history; the
// other is kept for display. With `hold` nothing is recorded, and clearing the probe time makes
// the node unusable until a later decisive probe. A hold keeps the recovery count, while an
// undecided report resets it.
void NodeHealth::probes(Target target, const route_health::ProbeReport& chatgpt_report,
                        const route_health::ProbeReport& openai_api_report, const Moment& now,
                        bool hold) {
  const route_health::ProbeReport& deciding =
      target == Target::OpenaiApi ? openai_api_report : chatgpt_report;
  if (hold) {
    last_probe.reset();
    last_probe_wall = 0;
  } else if (deciding.state == ProbeState::Passed || deciding.state == ProbeState::Failed) {
    const bool passed = deciding.state == ProbeState::Passed;
    record(now, passed ? SampleOutcome::Passed : SampleOutcome::Failed);
    // A latency that does not fit 32 bits is left out rather than cut to a misleading small
    // number.
    if (passed && deciding.latency_ms && *deciding.latency_ms <= 0xFFFF'FFFFU) {
      latencies.push_back({now.awake, now.wall, static_cast<std::uint32_t>(*deciding.latency_ms)});
    }
  } else {
    last_probe.reset();
    last_probe_wall = 0;
    recovery_passes = 0;
  }
  chatgpt = chatgpt_report;
  chatgpt_stored_at = now.awake;
  // A check time of 0 marks a report that was not made; the previous API report then stays with
  // its own storage time and ages out in the snapshot.
  if (openai_api_report.checked_at != 0) {
    openai_api = openai_api_report;
    openai_api_stored_at = now.awake;
  }
}

bool NodeHealth::cooling(Awake now) const {
  return cooldown_until && now < *cooldown_until;
}

std::uint64_t NodeHealth::cooldown_seconds(Awake now) const {
  if (!cooling(now)) {
    return 0;
  }
  // Rounds up, so a cooldown with 200 ms left shows 1 and the result is 0 only when the node is
  // not cooling.
  const auto left = std::chrono::ceil<std::chrono::seconds>(*cooldown_until - now);
  return static_cast<std::uint64_t>(left.count());
}

// Usable means a fresh decisive probe, no running cooldown, enough recovery passes after an
// earlier one, and a passed latest connection sample.
bool NodeHealth::usable(Awake now) const {
  if (!last_probe || age(now, *last_probe) > kFreshProbe || cooling(now)) {
    return false;
  }
  // The end of a cooldown stays stored after it has passed. A node that once cooled down therefore
  // needs the full number of recovery passes again after any later failure, since a failure resets
  // that count.
  if (cooldown_until && recovery_passes < kRecoveryPasses) {
    return false;
  }
  // Streams are skipped: a passed connection followed by one interrupted stream still counts as
  // passed here. The interruption acts through the streak and the cooldown instead.
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    if (!it->stream) {
      return it->passed;
    }
  }
  return false;
}

// Weighted share of passed samples, with streams and connections weighing differently. It reads
// the history as it stands, so old samples count until a prune removes them; no samples gives 0.
double NodeHealth::success_ratio() const {
  std::uint64_t passed = 0;
  std::uint64_t total = 0;
  for (const Sample& sample : samples) {
    const std::uint32_t weight = sample.stream ? kStreamSampleWeight : kConnectionSampleWeight;
    total += weight;
    passed += sample.passed ? weight : 0;
  }
  return total == 0 ? 0 : static_cast<double>(passed) / static_cast<double>(total);
}

// Digests each named entry of `proxies`. A source without that sequence gives an empty map and no
// error, while an unreadable source or an entry that cannot be written as text fails the whole
// call.
Result<NodeIdentities> node_identities(std::string_view source_yaml) {
  auto root = yaml::parse(source_yaml);
  if (!root) {
    return fail(AppError::config(std::string(kUnreadableSourceMessage)));
  }
  NodeIdentities identities;
  const yaml::Node proxies = yaml::find(*root, "proxies");
  if (!yaml::is_sequence(proxies)) {
    return identities;
  }
  for (const yaml::Node& entry : proxies) {
    const std::optional<std::string_view> name = yaml::as_string(yaml::find(entry, "name"));
    // For a repeated name the first entry wins, and entries that are no mapping or have no text
    // name are passed over.
    if (!yaml::is_mapping(entry) || !name || identities.contains(*name)) {
      continue;
    }
    auto entry_text = openai_cost::canonical_text(entry);
    if (!entry_text) {
      return fail(AppError::config(std::string(kUnwritableEntryMessage)));
    }
    // The digest without the name lets two entries that differ only in their name be recognised as
    // the same node.
    auto config_text = openai_cost::canonical_text(without_name(entry));
    if (!config_text) {
      return fail(AppError::config(std::string(kUnwritableConfigMessage)));
    }
    NodeIdentity identity{.server_digest = std::nullopt,
                          .entry_digest = digest_of(*entry_text),
                          .config_digest = digest_of(*config_text)};
    if (const auto server = yaml::as_string(yaml::find(entry, "server"))) {
      identity.server_digest = digest_of(normalized_server(*server));
    }
    identities.emplace(std::string(*name), identity);
  }
  return identities;
}

// An unknown name gives false: nodes count as distinct only when both entries are known and differ
// in more than their name.
bool distinct_nodes(const NodeIdentities& identities, std::string_view first,
                    std::string_view second) {
  const auto a = identities.find(first);
  const auto b = identities.find(second);
  return a != identities.end() && b != identities.end() &&
         a->second.config_digest != b->second.config_digest;
}

// False also when either entry has no text server, so missing data is never taken as proof of
// independence.
bool independent_servers(const NodeIdentities& identities, std::string_view first,
                         std::string_view second) {
  const auto a = identities.find(first);
  const auto b = identities.find(second);
  return a != identities.end() && b != identities.end() && a->second.server_digest &&
         b->second.server_digest && *a->second.server_digest != *b->second.server_digest;
}

}  // namespace quorvine::openai_stability

namespace quorvine::openai_stability {
namespace {

// Age limit of the samples and latencies a ranking reads.
constexpr std::chrono::seconds kRankingWindow{900};
// Latencies needed before the history's percentile replaces the screening's figure.
constexpr std::size_t kLatencyQuorum = 3;
// With fewer fresh streams than this, streams are left out of the score and of its divisor.
constexpr std::size_t kStreamQuorum = 3;
// The four weights add up to 100. The stream and latency weights join the divisor only when there
// is data for them, so a node is not marked down for streams it never carried.
constexpr double kStreamWeight = 45;
constexpr double kConnectionWeight = 25;
constexpr double kLatencyWeight = 10;
constexpr double kCostWeight = 20;
constexpr double kLatencyScaleMs = 3000;
constexpr double kJitterScaleMs = 1500;
// The value mode's tolerance below the best success ratio, and its floor.
constexpr double kValueRatioSlack = 0.1;
// Nodes below this ratio are not chosen in value mode, even when no other node does better.
constexpr double kValueRatioFloor = 0.7;
constexpr std::size_t kInsertionSortLimit = 20;

bool fresh(Awake now, Awake at) {
  return age(now, at) <= kRankingWindow;
}

double clamp01(double value) {
  return std::clamp(value, 0.0, 1.0);
}

// Total order of doubles, larger first.
bool higher(double a, double b) {
  return std::strong_order(a, b) == std::strong_ordering::greater;
}

// Ties fall through score, connection samples and latency to the name. Names are unique within a
// ranking, so the order is strict and the same input gives the same ranking.
bool rank_before(const RankedNode& a, const RankedNode& b) {
  if (std::strong_order(a.score, b.score) != std::strong_ordering::equal) {
    return higher(a.score, b.score);
  }
  if (a.connection_samples != b.connection_samples) {
    return a.connection_samples > b.connection_samples;
  }
  if (a.latency_ms != b.latency_ms) {
    return a.latency_ms < b.latency_ms;
  }
  return a.name < b.name;
}

// The milder test for staying on the current outlet: it tolerates one failure and asks for no
// fresh probe, so a single bad probe does not cause a switch. A node without history fails it.
bool keeps(const HealthMap& nodes, std::string_view name, Awake now) {
  const auto health = nodes.find(name);
  return health != nodes.end() && health->second.consecutive_failures <= 1 &&
         !health->second.cooling(now);
}

bool usable_in(const HealthMap& nodes, std::string_view name, Awake now) {
  const auto health = nodes.find(name);
  return health != nodes.end() && health->second.usable(now);
}

double ratio_in(const HealthMap& nodes, std::string_view name) {
  const auto health = nodes.find(name);
  return health == nodes.end() ? 0 : health->second.success_ratio();
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Replaces a report that was never stored or is older than kFreshProbe with a blank one, so that
// an old result is not shown as the present state.
route_health::ProbeReport shown(const route_health::ProbeReport& report,
                                const std::optional<Awake>& stored_at, Awake now) {
  if (!stored_at || age(now, *stored_at) > kFreshProbe) {
    return route_health::ProbeReport{};
  }
  return report;
}

}  // namespace

// Keeps the order of `scored` and stops at kMaxCandidates, so the limit cuts off the end of the
// list. A name needs to pass the cost rule and the name check and be a member of the group.
std::vector<std::string> candidate_list(const std::vector<models::OpenAiNodeScore>& scored,
                                        const openai_cost::ResolvedCosts& costs,
                                        const std::vector<std::string>& group_members) {
  std::vector<std::string> candidates;
  for (const models::OpenAiNodeScore& node : scored) {
    if (candidates.size() >= kMaxCandidates) {
      break;
    }
    if (costs.allowed(node.name) && node_metadata::eligible(node.name) &&
        contains(group_members, node.name)) {
      candidates.push_back(node.name);
    }
  }
  return candidates;
}

// Scores each candidate once, from the screening figures in `scored` and the fresh part of its
// history, and sorts best first. Names in `candidates` that have no screening score do not appear.
std::vector<RankedNode> rank_nodes(const std::vector<models::OpenAiNodeScore>& scored,
                                   const HealthMap& nodes,
                                   const std::vector<std::string>& candidates,
                                   const openai_cost::ResolvedCosts& costs, Awake now) {
  std::vector<RankedNode> ranking;
  for (const models::OpenAiNodeScore& node : scored) {
    if (!contains(candidates, node.name) ||
        std::any_of(ranking.begin(), ranking.end(),
                    [&](const RankedNode& seen) { return seen.name == node.name; })) {
      continue;
    }
    std::uint64_t streams = 0;
    std::uint64_t stream_passes = 0;
    std::uint64_t connections = node.connection_samples;
    std::uint64_t connection_passes = node.connection_successes;
    std::uint32_t latency = node.latency_ms;
    std::uint32_t jitter = node.jitter_ms;
    if (const auto health = nodes.find(node.name); health != nodes.end()) {
      std::uint64_t fresh_connections = 0;
      std::uint64_t fresh_connection_passes = 0;
      for (const Sample& sample : health->second.samples) {
        if (!fresh(now, sample.at)) {
          continue;
        }
        std::uint64_t& count = sample.stream ? streams : fresh_connections;
        std::uint64_t& passes = sample.stream ? stream_passes : fresh_connection_passes;
        count += 1;
        passes += sample.passed ? 1 : 0;
      }
      // One fresh connection sample is enough to replace the screening counts; the two are not
      // added together.
      if (fresh_connections > 0) {
        connections = fresh_connections;
        connection_passes = fresh_connection_passes;
      }
      std::vector<std::uint32_t> latencies;
      for (const LatencySample& sample : health->second.latencies) {
        if (fresh(now, sample.at)) {
          latencies.push_back(sample.latency_ms);
        }
      }
      if (latencies.size() >= kLatencyQuorum) {
        std::sort(latencies.begin(), latencies.end());
        const std::size_t n = latencies.size();
        // The rank is the 90th percentile, rounded up, as a zero-based index. For 100, 120 and 300
        // ms, n = 3 gives ceil(2.7) - 1 = 2, so the latency is 300 and the jitter 300 - 120 = 180.
        const auto p90 = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n))) - 1;
        latency = latencies[p90];
        jitter = latencies[p90] - latencies[n / 2];
      }
    }
    double earned = 0;
    // Connections and cost are in the divisor from the start, so a node without connection samples
    // or a known multiplier loses those points.
    double weight = kConnectionWeight + kCostWeight;
    if (streams >= kStreamQuorum) {
      earned += kStreamWeight * static_cast<double>(std::min(stream_passes, streams)) /
                static_cast<double>(streams);
      weight += kStreamWeight;
    }
    if (connections > 0) {
      earned += kConnectionWeight * static_cast<double>(std::min(connection_passes, connections)) /
                static_cast<double>(connections);
    }
    // A latency of 0 means no measurement. The 7 and 3 make up the latency weight: 600 ms with 300
    // ms of jitter earns 7 * 0.8 + 3 * 0.8 = 8 of 10.
    if (latency != 0) {
      earned +=
          7 * clamp01(1 - latency / kLatencyScaleMs) + 3 * clamp01(1 - jitter / kJitterScaleMs);
      weight += kLatencyWeight;
    }
    if (const std::optional<double> multiplier = costs.multiplier(node.name);
        multiplier && std::isfinite(*multiplier) && *multiplier > 0) {
      // Adding 1 under the root caps the share below the full weight: a multiplier of 3 earns 20 /
      // 2 = 10.
      earned += kCostWeight / std::sqrt(*multiplier + 1);
    }
    // The score is the percentage of the points that could be earned. Too few streams, 8 of 10
    // connections, 600 ms with 300 ms of jitter and a multiplier of 3 give 100 * (20 + 8 + 10) /
    // (25 + 20 + 10), about 69.1.
    ranking.push_back(RankedNode{.name = node.name,
                                 .score = 100 * earned / weight,
                                 .stream_samples = streams,
                                 .connection_samples = connections,
                                 .latency_ms = latency,
                                 .jitter_ms = jitter});
  }
  if (ranking.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < ranking.size(); ++i) {
      for (std::size_t j = i; j > 0 && rank_before(ranking[j], ranking[j - 1]); --j) {
        std::swap(ranking[j], ranking[j - 1]);
      }
    }
  } else {
    std::stable_sort(ranking.begin(), ranking.end(), rank_before);
  }
  return ranking;
}

// Stays on `current` while it is ranked, healthy and recovered, unless `release` asks to leave it.
// Otherwise it takes the best ranked usable node that is also in `alternatives`. If there is none,
// a ranked `current` is kept even when unhealthy, and kRejectOutlet is the answer when `current`
// is not ranked.
std::string choose_ranked(const HealthMap& nodes, const std::vector<RankedNode>& ranking,
                          std::string_view current, bool release, Awake now,
                          const std::vector<std::string>& alternatives) {
  if (ranking.empty()) {
    return std::string(kRejectOutlet);
  }
  const bool ranked = std::any_of(ranking.begin(), ranking.end(),
                                  [&](const RankedNode& node) { return node.name == current; });
  if (ranked && !release && keeps(nodes, current, now)) {
    // The lookup cannot miss, because `keeps` is false for a name without history.
    const NodeHealth& health = nodes.find(current)->second;
    if (!health.cooldown_until || health.recovery_passes >= kRecoveryPasses) {
      return std::string(current);
    }
  }
  if (!alternatives.empty() && !nodes.empty()) {
    for (const RankedNode& node : ranking) {
      if (contains(alternatives, node.name) && usable_in(nodes, node.name, now)) {
        return node.name;
      }
    }
  }
  return ranked ? std::string(current) : std::string(kRejectOutlet);
}

// Chooses without a ranking, from the recorded history alone. Quality mode takes the best success
// ratio and does not ask the cost rule; the other mode first drops names the rule refuses and then
// weighs success against the multiplier. Both keep a healthy `current` and answer kRejectOutlet
// when no node qualifies.
std::string choose_with_costs(const HealthMap& nodes, std::string_view current,
                              const std::vector<std::string>& candidates, Awake now,
                              const openai_cost::ResolvedCosts& costs) {
  // Best first: the higher key, then the smaller name.
  const auto pick = [](const std::vector<std::pair<double, std::string>>& keyed) {
    const std::pair<double, std::string>* best = nullptr;
    for (const auto& entry : keyed) {
      if (best == nullptr || higher(entry.first, best->first) ||
          (std::strong_order(entry.first, best->first) == std::strong_ordering::equal &&
           entry.second < best->second)) {
        best = &entry;
      }
    }
    return best == nullptr ? std::string(kRejectOutlet) : best->second;
  };
  if (costs.mode == openai_cost::CostMode::Quality) {
    if (contains(candidates, current) && keeps(nodes, current, now)) {
      return std::string(current);
    }
    std::vector<std::pair<double, std::string>> keyed;
    for (const std::string& name : candidates) {
      if (usable_in(nodes, name, now)) {
        keyed.emplace_back(ratio_in(nodes, name), name);
      }
    }
    return pick(keyed);
  }
  std::vector<std::string> allowed;
  for (const std::string& name : candidates) {
    if (costs.allowed(name)) {
      allowed.push_back(name);
    }
  }
  if (contains(allowed, current) && keeps(nodes, current, now)) {
    return std::string(current);
  }
  double best = 0;
  for (const std::string& name : allowed) {
    if (usable_in(nodes, name, now)) {
      best = std::max(best, ratio_in(nodes, name));
    }
  }
  // A best ratio of 0.95 admits nodes from 0.85 up; a best of 0.75 would give 0.65, so the floor
  // of 0.7 applies.
  const double threshold = std::max(best - kValueRatioSlack, kValueRatioFloor);
  std::vector<std::pair<double, std::string>> keyed;
  for (const std::string& name : allowed) {
    if (!usable_in(nodes, name, now) || ratio_in(nodes, name) < threshold) {
      continue;
    }
    const auto health = nodes.find(name);
    const double rate = health->second.samples.empty() ? 0 : 100 * health->second.success_ratio();
    const std::optional<double> multiplier = costs.multiplier(name);
    // A rate of 90 at a multiplier of 4 gives 90 / 2 = 45. Without a multiplier the key lies
    // between -1 and just under 0 (a rate of 100 gives about -0.01), so such nodes come after
    // those with a known positive multiplier and are still ordered by rate among themselves.
    keyed.emplace_back(
        multiplier ? rate / std::sqrt(*multiplier) : std::clamp(rate, 0.0, 100.0) / 101 - 1, name);
  }
  return pick(keyed);
}

NodeSnapshot NodeSnapshot::of(std::string_view name, const NodeHealth& health, Awake now,
                              const RankedNode* ranked) {
  NodeSnapshot row;
  row.name = std::string(name);
  row.probe_ok = health.usable(now);
  // Without samples the rate keeps its default, so that "no data" is not shown as a measured 0.
  if (!health.samples.empty()) {
    row.success_rate = static_cast<std::uint64_t>(std::round(100 * health.success_ratio()));
  }
  row.samples = health.samples.size();
  row.cooldown_seconds = health.cooldown_seconds(now);
  row.recovery_passes = health.recovery_passes;
  row.model_completed = health.model_completed;
  row.model_interrupted = health.model_interrupted;
  row.chatgpt = shown(health.chatgpt, health.chatgpt_stored_at, now);
  row.openai_api = shown(health.openai_api, health.openai_api_stored_at, now);
  if (ranked != nullptr) {
    row.recommendation_score = ranked->score;
    row.stream_samples = ranked->stream_samples;
    row.connection_samples = ranked->connection_samples;
  }
  return row;
}

// Brings the state over to a profile and revision; when both are unchanged it does nothing and
// `fresh` is discarded. A new revision of the same profile keeps the history of unchanged nodes,
// another profile starts empty. In both cases the ranking, costs and check times are dropped, as
// they were worked out for the old revision.
void HealthState::reconcile(const std::optional<base::Uuid>& profile,
                            const std::optional<base::Uuid>& revision, NodeIdentities fresh) {
  if (profile == profile_id && revision == revision_id) {
    return;
  }
  if (profile == profile_id) {
    // Has to run before `identities` is replaced below, since it compares the old entry with the
    // new one. A name missing on either side loses its history too.
    std::erase_if(nodes, [&](const auto& entry) {
      const auto before = identities.find(entry.first);
      const auto after = fresh.find(entry.first);
      return before == identities.end() || after == fresh.end() ||
             !(before->second == after->second);
    });
  } else {
    nodes.clear();
    observed_run.reset();
    resume_ranked = false;
    status.last_switch.reset();
  }
  // Comes after the removal above, so the current outlet is forgotten when its own history was
  // dropped.
  if (current && !nodes.contains(*current)) {
    current.reset();
  }
  ranked.clear();
  costs.reset();
  ranked_checked_at.reset();
  outlet_checked_at.reset();
  status.last_check.reset();
  status.common_failure = false;
  generation += 1;
  profile_id = profile;
  revision_id = revision;
  identities = std::move(fresh);
}

bool HealthState::distinct_nodes(std::string_view a, std::string_view b) const {
  return openai_stability::distinct_nodes(identities, a, b);
}

bool HealthState::independent_servers(std::string_view a, std::string_view b) const {
  return openai_stability::independent_servers(identities, a, b);
}

// ---- the manager ----

StabilityManager::StabilityManager(const base::Clock& clock) : clock_(clock) {}

// Only asks the loop to end; the wait for it happens when the std::jthread member is destroyed.
StabilityManager::~StabilityManager() {
  stop();
}

// Does nothing while a loop thread is held or after `stop`; `resume` has to come first in that
// case.
void StabilityManager::start(std::function<void(std::stop_token)> loop) {
  if (loop_.joinable() || stopped()) {
    return;
  }
  loop_ = std::jthread(std::move(loop));
}

// Returns without waiting for the loop. The flag is set before the stop request, so a loop that
// sees the request also finds `stopped` true.
void StabilityManager::stop() {
  stopped_.store(true);
  loop_.request_stop();
}

// Waits for the old loop to return before clearing the flag, so two loops never run side by side.
// It must not be called from the loop's own thread, which cannot join itself.
void StabilityManager::resume() {
  if (!stopped()) {
    return;
  }
  if (loop_.joinable()) {
    loop_.join();
  }
  loop_ = std::jthread();
  stopped_.store(false);
}

StabilitySnapshot StabilityManager::snapshot() {
  // Read before the lock, so a sample stored while waiting can be newer than `now`; `age` counts
  // it as 0 old.
  const Awake now = clock_.steady_now();
  const std::lock_guard hold(mutex_);
  StabilitySnapshot view = health_.status;
  view.nodes.clear();
  view.current.reset();
  // A policy update changes the ids in the status at once, the health ids follow in `reconcile`.
  // In between, the nodes belong to the old revision and are left out of the view.
  const bool current_data = view.enabled && view.profile_id == health_.profile_id &&
                            view.revision_id == health_.revision_id;
  if (!current_data) {
    view.last_check.reset();
    view.last_switch.reset();
    return view;
  }
  view.current = health_.current;
  for (auto& [name, health] : health_.nodes) {
    health.prune(now);
  }
  if (!health_.ranked.empty()) {
    std::uint64_t usable_before = 0;
    // Stands in for a ranked node without history, which then appears as not usable.
    const NodeHealth none;
    for (const RankedNode& entry : health_.ranked) {
      const auto found = health_.nodes.find(entry.name);
      NodeSnapshot row = NodeSnapshot::of(
          entry.name, found == health_.nodes.end() ? none : found->second, now, &entry);
      if (row.probe_ok) {
        usable_before += 1;
        // Ranks count usable nodes only: usable, unusable, usable gives 1, none, 2.
        row.rank = usable_before;
      }
      view.nodes.push_back(std::move(row));
    }
  } else {
    for (const auto& [name, health] : health_.nodes) {
      view.nodes.push_back(NodeSnapshot::of(name, health, now, nullptr));
    }
  }
  return view;
}

// Writes the snapshot as compact text and parses it back, so the value has the same form as the
// written record. The lock is already released by then.
base::json::Value StabilityManager::snapshot_json() {
  base::json::Value value;
  std::string error;
  const bool read = base::json::parse(record::write_compact(snapshot()), value, error);
  assert(read);
  (void)read;
  return value;
}

// Reads the store before taking the lock, so slow storage does not block the other callers. If the
// store or its state cannot be read, the status stays as it was; if the settings or the profile
// cannot be read, the policy counts as off.
void StabilityManager::update_policy_status(const StoreOpener& open_store) {
  auto store = open_store();
  if (!store) {
    return;
  }
  auto state = store->state();
  if (!state) {
    return;
  }
  std::optional<models::ProfileRecord> profile;
  // A profile is loaded only in AI mode with no manual outbound and an active profile; otherwise
  // the status below is switched off.
  if (auto settings = store->settings(); settings && !settings->manual_outbound &&
                                         settings->proxy_mode == manual_outbound::ProxyMode::Ai &&
                                         state->active_profile_id) {
    if (auto loaded = store->load_profile(*state->active_profile_id)) {
      profile = std::move(loaded).value();
    }
  }
  const std::lock_guard hold(mutex_);
  health_.generation += 1;
  StabilitySnapshot& status = health_.status;
  status.running = false;
  status.profile_id = state->active_profile_id;
  if (profile) {
    const models::OpenAiPolicy& policy = profile->openai_policy;
    status.revision_id = profile->active_revision_id;
    status.enabled = profile->routing_mode == models::RoutingMode::Rule && policy.enabled &&
                     policy.benchmark_version >= kStabilityBenchmarkVersion;
    // Enabled without selected nodes is possible, but not eligible.
    status.eligible = status.enabled && !policy.selected_nodes.empty();
  } else {
    status.revision_id.reset();
    status.enabled = false;
    status.eligible = false;
  }
  status.message = std::string(kPolicyAppliedMessage);
  if (status.enabled) {
    wake_.notify_one();
  } else {
    // With the policy off, pending requests are cleared so that they do not take effect when it is
    // switched on again.
    health_.observed_run.reset();
    health_.quick_recheck = false;
    health_.resume_ranked = false;
  }
}

// Objects only on evidence: another revision or a node without history is permitted, while a
// cooling node or one short of its recovery passes is refused. Unlike `usable`, it asks for no
// fresh probe.
bool StabilityManager::permits_screened_node(const base::Uuid& profile_id,
                                             const base::Uuid& revision_id, std::string_view name) {
  const Awake now = clock_.steady_now();
  const std::lock_guard hold(mutex_);
  if (health_.profile_id != profile_id || health_.revision_id != revision_id) {
    return true;
  }
  const auto found = health_.nodes.find(name);
  if (found == health_.nodes.end()) {
    return true;
  }
  const NodeHealth& health = found->second;
  if (health.cooling(now)) {
    return false;
  }
  return !health.cooldown_until || health.recovery_passes >= kRecoveryPasses;
}

void StabilityManager::confirm_screened_outlet(const base::Uuid& profile_id,
                                               const base::Uuid& revision_id,
                                               const user_rules::RunningIdentity& run) {
  const std::lock_guard hold(mutex_);
  health_.confirmed =
      ConfirmedRun{.profile_id = profile_id, .revision_id = revision_id, .run = run};
  // The confirmed outlet settles the choice, so an earlier request to resume ranked selection is
  // withdrawn.
  health_.resume_ranked = false;
  health_.generation += 1;
}

void StabilityManager::invalidate_observations() {
  const std::lock_guard hold(mutex_);
  health_.generation += 1;
  health_.status.running = false;
}

void StabilityManager::resume_ranked_selection() {
  {
    // The inner scope frees the mutex before the notification, so the woken thread does not run
    // straight into a held lock. The flag is set under the mutex first, so the woken thread finds
    // it.
    const std::lock_guard hold(mutex_);
    health_.resume_ranked = true;
    health_.ranked_checked_at.reset();
  }
  wake_.notify_one();
}

}  // namespace quorvine::openai_stability
