/*
 * Turns a controller client's health probes into per-node results for the ChatGPT and OpenAI API
 * targets. A maker binds the client and clock into a callable, which the node checks call once per
 * target. The sweep runs those checks on the blocking pool and gathers their results through a
 * shared, mutex-guarded queue until all have ended, the deadline passes or the caller stops it.
 */
#include "openai/openai_stability_probes.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"

namespace quorvine::openai_stability {

using route_health::ProbeReport;
using route_health::Target;

// The lambda translates between the two layers: route_health::probe passes it an optional expected
// status, and it returns the controller's verdict as a DelayAnswer.
ProbeReport probe_target_with_budget(const mihomo_api::MihomoApiClient& client,
                                     std::string_view node, Target target, std::uint64_t budget_ms,
                                     std::chrono::milliseconds request_limit, std::stop_token stop,
                                     const base::Clock& clock) {
  using Answer = route_health::DelayAnswer;
  const std::string url(route_health::target_url(target));
  return route_health::probe(
      target,
      [&](std::optional<std::uint16_t> expected) -> Answer {
        // Owns the text, for example "204", that the string_view in the call below points into, so
        // it must live until that call returns.
        const std::optional<std::string> status =
            expected ? std::optional<std::string>(std::to_string(*expected)) : std::nullopt;
        const mihomo_api::HealthVerdict verdict = client.health_probe(
            node, url, budget_ms, status ? std::optional<std::string_view>(*status) : std::nullopt,
            request_limit, stop);
        switch (verdict.kind) {
          case mihomo_api::HealthVerdict::Kind::Healthy:
            return {Answer::Kind::Delay, verdict.delay_ms};
          case mihomo_api::HealthVerdict::Kind::TimedOut:
            return {Answer::Kind::TimedOut, 0};
          case mihomo_api::HealthVerdict::Kind::Failed:
            break;
        }
        // A failed verdict ends up here, kept distinct from a timeout; the 0 is no measured delay.
        return {Answer::Kind::Unusable, 0};
      },
      clock);
}

// The callable owns its client but only refers to the clock, so the clock must outlive every copy,
// including those held by sweep checks still running after the sweep returned.
ProbeMaker ranked_probe(mihomo_api::MihomoApiClient client, const base::Clock& clock) {
  return [client = std::move(client), &clock](std::string_view node, Target target,
                                              std::stop_token stop) {
    return probe_target_with_budget(client, node, target, kRankedProbeBudgetMs,
                                    kRankedProbeRequestLimit, std::move(stop), clock);
  };
}

ProbeMaker standard_probe(mihomo_api::MihomoApiClient client, const base::Clock& clock) {
  return [client = std::move(client), &clock](std::string_view node, Target target,
                                              std::stop_token stop) {
    return probe_target_with_budget(client, node, target, kStandardProbeBudgetMs,
                                    kStandardProbeRequestLimit, std::move(stop), clock);
  };
}

// Runs one target after the other on the calling thread, so the two durations add up.
NodeResult full_node_probe(const ProbeMaker& probe, std::string_view name, std::stop_token stop) {
  NodeResult result{.name = std::string(name), .chatgpt = {}, .openai_api = {}};
  result.chatgpt = probe(name, Target::Chatgpt, stop);
  result.openai_api = probe(name, Target::OpenaiApi, stop);
  return result;
}

NodeResult ranked_node_check(const ProbeMaker& probe, std::string_view name, bool api,
                             std::stop_token stop) {
  NodeResult result{.name = std::string(name), .chatgpt = {}, .openai_api = {}};
  std::optional<base::Future<ProbeReport>> second;
  // The API probe runs on the pool while this thread probes ChatGPT, so the pair takes about as
  // long as the slower one. The task copies the name because a string_view could dangle.
  if (api) {
    second = base::blocking_pool().submit(
        [probe, node = result.name, stop] { return probe(node, Target::OpenaiApi, stop); });
  }
  result.chatgpt = probe(name, Target::Chatgpt, stop);
  // Without a ready report, openai_api keeps its default value, just as when api is false.
  if (second && second->wait() == base::WaitStatus::Ready) {
    if (auto report = second->take()) {
      result.openai_api = *report;
    }
  }
  return result;
}

namespace {

// What a sweep's checks share with it; outlives a sweep that stopped waiting for them.
struct SweepState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<NodeResult>> done;  // none: a check that could not start
};

}  // namespace

// Results come in order of completion, not of names, and a name whose check did not start or
// finish in time is missing, so callers must match by name.
std::vector<NodeResult> ranked_sweep(const std::vector<std::string>& names, bool top_three,
                                     const ProbeMaker& probe, bool api, std::stop_token stop,
                                     std::chrono::nanoseconds limit) {
  const std::size_t count = top_three ? std::min(names.size(), kSweepWidth) : names.size();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto state = std::make_shared<SweepState>();
  // Cut at the deadline, and with the caller's stop.
  std::stop_source abandon;
  // Taking the mutex before notifying closes the gap between the waiter's predicate test and its
  // sleep, where a wake-up would otherwise be lost.
  const std::stop_callback forward(stop, [&abandon, &state] {
    abandon.request_stop();
    const std::lock_guard hold(state->mutex);
    state->changed.notify_all();
  });
  std::vector<NodeResult> results;
  std::size_t next = 0;
  std::size_t ended = 0;
  while (ended < count) {
    // Counts checks started but not yet collected. If the width were 3, the fourth name would
    // start only after one of the first three was collected.
    while (next < count && next - ended < kSweepWidth) {
      const bool posted = base::blocking_pool().post(
          [state, probe, name = names[next], api, cut = abandon.get_token()] {
            NodeResult result = ranked_node_check(probe, name, api, cut);
            const std::lock_guard hold(state->mutex);
            state->done.emplace_back(std::move(result));
            state->changed.notify_all();
          });
      if (!posted) {
        // The empty entry lets ended advance; without it the loop would wait for a check that
        // never runs.
        const std::lock_guard hold(state->mutex);
        state->done.emplace_back(std::nullopt);
      }
      ++next;
    }
    std::optional<NodeResult> result;
    {
      const base::WaitScope waiting;
      std::unique_lock lock(state->mutex);
      // The predicate is tested once more at the deadline, so a result already queued is still
      // collected; only an empty queue ends the sweep early.
      if (!state->changed.wait_until(
              lock, deadline, [&] { return !state->done.empty() || abandon.stop_requested(); }) ||
          state->done.empty()) {
        break;
      }
      result = std::move(state->done.front());
      state->done.pop_front();
    }
    ++ended;
    if (result) {
      results.push_back(std::move(*result));
    }
  }
  // After an early exit this tells the checks still running to give up; they write into the state
  // they co-own.
  abandon.request_stop();
  return results;
}

}  // namespace quorvine::openai_stability
