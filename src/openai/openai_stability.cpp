#include "openai/openai_stability.hpp"

#include <arpa/inet.h>

#include <limits>
#include <utility>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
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
    out[i] = static_cast<std::uint8_t>(base::hex_digit_value(hex[2 * i]) * 16 +
                                       base::hex_digit_value(hex[2 * i + 1]));
  }
  return out;
}

// The server as a comparable text: blanks, trailing dots and brackets gone, an IP address in its
// canonical form, a host name in ASCII lower case.
std::string normalized_server(std::string_view server) {
  std::string_view rest = base::utf8::trim(server);
  while (!rest.empty() && rest.back() == '.') {
    rest.remove_suffix(1);
  }
  while (!rest.empty() && rest.front() == '[') {
    rest.remove_prefix(1);
  }
  while (!rest.empty() && rest.back() == ']') {
    rest.remove_suffix(1);
  }
  const std::string text(rest);
  unsigned char address[sizeof(in6_addr)];
  char canonical[INET6_ADDRSTRLEN];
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

Moment Moment::of(const base::Clock& clock) {
  return {.awake = clock.steady_now(), .wall = now(clock)};
}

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

void NodeHealth::record(const Moment& now, SampleOutcome outcome) {
  prune(now.awake);
  const auto fail = [&](bool stream) {
    samples.push_back({now.awake, now.wall, false, stream});
    consecutive_failures += 1;
    recovery_passes = 0;
    if (consecutive_failures >= kCooldownStreak) {
      cooldown_until = now.awake + kCooldown;
      cooldown_until_wall = wall_plus(now.wall, kCooldown);
    }
  };
  const auto count_recovery = [&] {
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
  const auto left = std::chrono::ceil<std::chrono::seconds>(*cooldown_until - now);
  return static_cast<std::uint64_t>(left.count());
}

bool NodeHealth::usable(Awake now) const {
  if (!last_probe || age(now, *last_probe) > kFreshProbe || cooling(now)) {
    return false;
  }
  if (cooldown_until && recovery_passes < kRecoveryPasses) {
    return false;
  }
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    if (!it->stream) {
      return it->passed;
    }
  }
  return false;
}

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
    if (!yaml::is_mapping(entry) || !name || identities.contains(*name)) {
      continue;
    }
    auto entry_text = openai_cost::canonical_text(entry);
    if (!entry_text) {
      return fail(AppError::config(std::string(kUnwritableEntryMessage)));
    }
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

bool distinct_nodes(const NodeIdentities& identities, std::string_view first,
                    std::string_view second) {
  const auto a = identities.find(first);
  const auto b = identities.find(second);
  return a != identities.end() && b != identities.end() &&
         a->second.config_digest != b->second.config_digest;
}

bool independent_servers(const NodeIdentities& identities, std::string_view first,
                         std::string_view second) {
  const auto a = identities.find(first);
  const auto b = identities.find(second);
  return a != identities.end() && b != identities.end() && a->second.server_digest &&
         b->second.server_digest && *a->second.server_digest != *b->second.server_digest;
}

}  // namespace quorvine::openai_stability
