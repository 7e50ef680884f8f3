#pragma once
// The stability loop's probes: one probe of a node through the running kernel's delay test with a
// time budget, the check of a node on both OpenAI targets, and the bounded concurrent sweep over
// several nodes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "checks/route_health.hpp"
#include "kernel/mihomo_api.hpp"

namespace quorvine::openai_stability {

// A ranked check's probe: the kernel's budget and the bound of its request to the controller.
// The bound is the probe's own, longer than the check's controller client allows a request, so a
// slow but healthy node is not read as unknown.
inline constexpr std::uint64_t kRankedProbeBudgetMs = 2'500;
inline constexpr std::chrono::milliseconds kRankedProbeRequestLimit{3'000};
// Checks running at once in a sweep, the names a top-three sweep takes, and a sweep's bound.
inline constexpr std::size_t kSweepWidth = 3;
inline constexpr std::chrono::milliseconds kSweepLimit{6'500};

// One node's result: ChatGPT first; a probe not taken is a blank report.
struct NodeResult {
  std::string name;
  route_health::ProbeReport chatgpt;
  route_health::ProbeReport openai_api;

  friend bool operator==(const NodeResult&, const NodeResult&) = default;
};

// One probe of a node against one target; a stop abandons it (unknown).
using ProbeMaker = std::function<route_health::ProbeReport(
    std::string_view node, route_health::Target target, std::stop_token stop)>;

// The kernel's delay test with `expected`, asked again without it after a time-out: passed,
// http_unverified, failed, or unknown when the kernel could not tell.
route_health::ProbeReport probe_target_with_budget(
    const mihomo_api::MihomoApiClient& client, std::string_view node, route_health::Target target,
    std::uint64_t budget_ms, std::chrono::milliseconds request_limit, std::stop_token stop = {},
    const base::Clock& clock = base::Clock::system());

// The ranked probe of `client`: a 2500 ms budget and a 3 s request.
ProbeMaker ranked_probe(mihomo_api::MihomoApiClient client,
                        const base::Clock& clock = base::Clock::system());

// The standard probe of `client`: a 5000 ms budget and a 7 s request.
inline constexpr std::uint64_t kStandardProbeBudgetMs = 5'000;
inline constexpr std::chrono::milliseconds kStandardProbeRequestLimit{7'000};
ProbeMaker standard_probe(mihomo_api::MihomoApiClient client,
                          const base::Clock& clock = base::Clock::system());

// The full probe of a node: ChatGPT, then the OpenAI API, one after the other.
NodeResult full_node_probe(const ProbeMaker& probe, std::string_view name,
                           std::stop_token stop = {});

// The ChatGPT probe and, with `api`, the OpenAI API probe at the same time.
NodeResult ranked_node_check(const ProbeMaker& probe, std::string_view name, bool api,
                             std::stop_token stop = {});

// `ranked_node_check` of the first three names (or all), at most three at once; stops `limit`
// after it started, dropping the checks still running. Results in completion order.
std::vector<NodeResult> ranked_sweep(const std::vector<std::string>& names, bool top_three,
                                     const ProbeMaker& probe, bool api, std::stop_token stop = {},
                                     std::chrono::nanoseconds limit = kSweepLimit);

}  // namespace quorvine::openai_stability
