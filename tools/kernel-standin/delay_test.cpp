/*
 * Times a HEAD request sent through an outbound, or plays a scripted answer in its place, and
 * turns what happens into a DelayOutcome. test_delay plans the route, uses the script when the
 * only hop carries one, and otherwise lets measure dial and exchange; then it writes the result to
 * the histories. test_group_members spreads test_delay over a pool of threads, which share one
 * StopFlag that can end the waits early.
 */
#include "delay_test.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "http_client.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr std::size_t kMaxParallelTests = 64;
constexpr std::int64_t kMaxDelay = 0xffff;

DelayOutcome timeout_outcome() {
  return DelayOutcome{DelayOutcome::Kind::Timeout, 0, "Timeout"};
}

DelayOutcome failed(std::string error) {
  return DelayOutcome{DelayOutcome::Kind::Failed, 0, std::move(error)};
}

// How often a scripted wait that watches its client looks whether the kernel stops.
constexpr std::chrono::milliseconds kClientCheckInterval{20};
// A hanging answer never outlives this, so that a forgotten client cannot pin a thread for ever.
constexpr std::chrono::milliseconds kLongestHang{std::chrono::hours(1)};

// Sleeps for `duration` (forever without one) unless the kernel stops or the client leaves
// first; true when the wait was cut short.
bool scripted_wait(std::optional<std::chrono::milliseconds> duration,
                   const DelayTestRequest& request, const StopFlag& stop) {
  const std::chrono::milliseconds length = duration.value_or(kLongestHang);
  // Without a way to watch the client, one blocking wait on the stop flag is enough; otherwise the
  // wait is cut into slices that look at both.
  if (!request.client_gone_within) {
    return stop.wait_for(length);
  }
  const auto end = SteadyClock::now() + length;
  while (SteadyClock::now() < end) {
    // Rounded up, so that a rest of under 1 ms does not become a zero-length slice. A 50 ms wait
    // takes slices of about 20, 20 and 10 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now());
    if (stop.stopped() || request.client_gone_within(std::min(kClientCheckInterval, left))) {
      return true;
    }
  }
  return stop.stopped();
}

DelayOutcome answer_from_setting(const DelayAnswer& answer, const DelayTestRequest& request,
                                 const StopFlag& stop) {
  const std::chrono::milliseconds timeout = request.timeout;
  switch (answer.kind) {
    case DelayAnswer::Kind::Fail:
      return failed("x-standin-delay-ms: fail");
    case DelayAnswer::Kind::BadBody:
      return DelayOutcome{DelayOutcome::Kind::BadBody, 0, ""};
    case DelayAnswer::Kind::Hang:
      scripted_wait(std::nullopt, request, stop);
      return failed("stopped");
    case DelayAnswer::Kind::Timeout:
      scripted_wait(timeout, request, stop);
      return timeout_outcome();
    case DelayAnswer::Kind::Fixed:
      // With a timeout of 200 ms, a fixed 300 waits 200 ms and times out, while a fixed 200 still
      // counts as answered.
      if (std::chrono::milliseconds(answer.ms) > timeout) {
        scripted_wait(timeout, request, stop);
        return timeout_outcome();
      }
      if (scripted_wait(std::chrono::milliseconds(answer.ms), request, stop)) {
        return failed("stopped");
      }
      if (answer.status && !request.expected.accepts(*answer.status)) {
        return failed("unexpected status " + std::to_string(*answer.status));
      }
      return DelayOutcome{DelayOutcome::Kind::Ok, static_cast<std::uint16_t>(answer.ms), ""};
  }
  return failed("unknown delay answer");
}

DelayOutcome measure(const OutboundRegistry& registry, const RoutePlan& plan,
                     const DelayTestRequest& request, const StopFlag& stop) {
  const auto start = SteadyClock::now();
  // One deadline covers the dial and the exchange, so a slow dial leaves less time for the
  // response.
  const Deadline deadline = start + request.timeout;
  auto url = HttpUrl::parse(request.url);
  if (!url) {
    return failed(url.error());
  }
  auto stream = registry.dial(plan, Endpoint{url->host, url->port}, deadline);
  if (!stream) {
    switch (stream.error().kind) {
      case DialError::Kind::TimedOut:
        return timeout_outcome();
      case DialError::Kind::Dropped:
        // Spends the rest of the timeout, so that a dropped dial takes as long as a silent peer
        // would. Only the stop flag ends this wait early.
        stop.wait_for(deadline - SteadyClock::now());
        return timeout_outcome();
      default:
        return failed(stream.error().message);
    }
  }
  HttpRequest head;
  head.method = "HEAD";
  head.headers = {{"User-Agent", request.user_agent}};
  auto response = http_exchange(std::move(*stream), *url, head, deadline);
  if (!response) {
    return response.error().timed_out ? timeout_outcome() : failed(response.error().message);
  }
  if (!request.expected.accepts(response->status)) {
    return failed("unexpected status " + std::to_string(response->status));
  }
  // The time includes the dial. It is held to 1..65535, the upper end being what the 16-bit field
  // can take: 0 ms becomes 1, 70000 ms becomes 65535.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  // A real network never answers in 0 ms, and callers read 0 as "no measurement".
  return DelayOutcome{DelayOutcome::Kind::Ok,
                      static_cast<std::uint16_t>(std::clamp<std::int64_t>(elapsed, 1, kMaxDelay)),
                      ""};
}

}  // namespace

DelayOutcome test_delay(const OutboundRegistry& registry, const Outbound& target,
                        const DelayTestRequest& request, const StopFlag& stop) {
  // This early return, like the one for a failed plan, leaves the histories untouched.
  if (request.timeout.count() <= 0) {
    return timeout_outcome();
  }
  auto plan = registry.plan(target, nullptr);
  if (!plan) {
    return failed(plan.error().message);
  }
  // Only a single-hop plan has one node to credit. With more hops carrier stays null, so no
  // scripted answer is used and no hop's history gets the result.
  const Outbound* carrier = plan->hops.size() == 1 ? plan->hops.front() : nullptr;
  DelayOutcome outcome;
  if (carrier != nullptr && carrier->standin_delay()) {
    outcome = answer_from_setting(*carrier->standin_delay(), request, stop);
  } else {
    outcome = measure(registry, *plan, request, stop);
  }
  // Timeout, Failed and BadBody are stored as 0, the value for no measurement.
  const std::uint16_t recorded = outcome.kind == DelayOutcome::Kind::Ok ? outcome.delay : 0;
  if (carrier != nullptr) {
    carrier->history().record(request.url, recorded);
  }
  if (target.kind() == OutboundKind::LoadBalance || target.kind() == OutboundKind::Relay) {
    target.history().record(request.url, recorded);
  }
  return outcome;
}

std::vector<std::pair<std::string, DelayOutcome>> test_group_members(
    const OutboundRegistry& registry, const Group& group, const DelayTestRequest& request,
    const StopFlag& stop) {
  const std::vector<std::string>& members = group.members();
  // Sized up front so that each worker writes to its own slot without a lock; the atomic next++
  // gives an index to just one worker.
  std::vector<std::pair<std::string, DelayOutcome>> results(members.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < members.size(); i = next++) {
      results[i].first = members[i];
      const Outbound* member = registry.find(members[i]);
      results[i].second = member == nullptr ? failed("proxy not found")
                                            : test_delay(registry, *member, request, stop);
    }
  };
  std::vector<std::thread> workers;
  // 100 members get 64 threads, which take the rest as they become free; an empty group starts
  // none.
  const std::size_t count = std::min(kMaxParallelTests, members.size());
  for (std::size_t i = 0; i < count; ++i) {
    workers.emplace_back(worker);
  }
  for (std::thread& thread : workers) {
    // The workers hold references to the locals above, so they must end before the function
    // returns.
    thread.join();
  }
  return results;
}

}  // namespace quorvine::kernel_standin
