#pragma once
// What the stability loop remembers of each node between its rounds: the last probe reports, the
// pass/fail and latency histories, the failure streak with its cooldown and the recovery passes,
// and the identity of every node of the active revision.
//
// Ages, windows and cooldowns are measured on the awake clock (`base::Clock::steady_now`), so a
// change of the system time neither makes a stale probe fresh nor expires a history; wall-clock
// seconds are kept beside them only for what the page is shown.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "checks/route_health.hpp"
#include "store/error.hpp"

namespace quorvine::openai_stability {

// Samples and latencies older than this are dropped.
inline constexpr std::chrono::seconds kHistoryWindow{900};
// Samples kept before each append.
inline constexpr std::size_t kMaxSamples = 90;
// The failure streak that starts a cooldown, and its length from the latest failure.
inline constexpr std::uint32_t kCooldownStreak = 2;
inline constexpr std::chrono::seconds kCooldown{300};
// Passes a node that was once in cooldown needs after each later failure.
inline constexpr std::uint32_t kRecoveryPasses = 3;
// A probe this old or younger keeps the node fresh.
inline constexpr std::chrono::seconds kFreshProbe{240};
// How far back an interrupted stream sample keeps a passed probe from ending the streak.
inline constexpr std::size_t kStreakLookback = 6;
inline constexpr std::uint32_t kStreamSampleWeight = 3;
inline constexpr std::uint32_t kConnectionSampleWeight = 1;

inline constexpr std::string_view kUnreadableSourceMessage = "无法读取稳定策略节点身份";
inline constexpr std::string_view kUnwritableEntryMessage = "无法核对稳定策略节点身份";
inline constexpr std::string_view kUnwritableConfigMessage = "无法核对稳定策略节点配置";

using Awake = std::chrono::steady_clock::time_point;

// Whole seconds since the Unix epoch on the wall clock; 0 before the epoch.
std::uint64_t now(const base::Clock& clock);

// One reading of both clocks: `awake` decides, `wall` is what the page is shown.
struct Moment {
  Awake awake;
  std::uint64_t wall = 0;

  static Moment of(const base::Clock& clock);
};

// The outcome handed to `NodeHealth::record`; any value above 3 counts as `ModelInterrupted`.
enum class SampleOutcome : std::uint8_t {
  Failed = 0,
  Passed = 1,
  ModelCompleted = 2,
  ModelInterrupted = 3,
};

struct Sample {
  Awake at;
  std::uint64_t wall = 0;
  bool passed = false;
  bool stream = false;
};

struct LatencySample {
  Awake at;
  std::uint64_t wall = 0;
  std::uint32_t latency_ms = 0;
};

// One node's health history; a default record is a node never probed.
struct NodeHealth {
  route_health::ProbeReport chatgpt;
  route_health::ProbeReport openai_api;
  // When each report was stored, for its age.
  std::optional<Awake> chatgpt_stored_at;
  std::optional<Awake> openai_api_stored_at;
  std::deque<Sample> samples;  // oldest first
  std::deque<LatencySample> latencies;
  // End of the current or last cooldown; none while the node was never in cooldown.
  std::optional<Awake> cooldown_until;
  std::uint64_t cooldown_until_wall = 0;
  // Last conclusive connection probe; none when there was none or it was invalidated.
  std::optional<Awake> last_probe;
  std::uint64_t last_probe_wall = 0;
  std::uint64_t model_completed = 0;
  std::uint64_t model_interrupted = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovery_passes = 0;

  // Drops samples and latencies older than the window, then the oldest samples beyond the count.
  void prune(Awake now);
  // Prunes, then appends one sample and updates the streak, the cooldown and the recovery passes.
  void record(const Moment& now, SampleOutcome outcome);
  // Applies one probe round; the target's report decides, and `hold` keeps the round from
  // counting against the node.
  void probes(route_health::Target target, const route_health::ProbeReport& chatgpt,
              const route_health::ProbeReport& openai_api, const Moment& now, bool hold);
  // Freshly probed, out of cooldown, recovered, and its newest connection sample passed.
  bool usable(Awake now) const;
  // True while `now` is before the end of a cooldown.
  bool cooling(Awake now) const;
  // Whole seconds left of the cooldown; 0 outside one.
  std::uint64_t cooldown_seconds(Awake now) const;
  // Weighted share of passed samples (a stream sample weighs 3, a connection sample 1); 0 with
  // none.
  double success_ratio() const;
};

using Digest = std::array<std::uint8_t, 32>;

// Which node definition a name of the active revision stands for.
struct NodeIdentity {
  std::optional<Digest> server_digest;  // of the normalised `server`; none without a string one
  Digest entry_digest{};                // of the whole entry
  Digest config_digest{};               // of the entry without its `name`

  friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

using NodeIdentities = std::map<std::string, NodeIdentity, std::less<>>;

// The identity of every named entry of the top-level `proxies` list; the first entry of a name
// decides, as for the cost identities, whose text `entry_digest` hashes. No `proxies` list gives
// an empty map.
Result<NodeIdentities> node_identities(std::string_view source_yaml);

// Both names have an identity and carry different node configurations.
bool distinct_nodes(const NodeIdentities& identities, std::string_view first,
                    std::string_view second);
// Both names have a known server and the servers differ.
bool independent_servers(const NodeIdentities& identities, std::string_view first,
                         std::string_view second);

}  // namespace quorvine::openai_stability
