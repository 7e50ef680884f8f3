/*
 * Judges how well a node reaches a service by running the caller's delay test at most twice. The
 * first run demands the target's status, the second accepts whatever status comes back, and the
 * pair of answers decides the state. The URL is not handed to the test, so the caller must build
 * it for the same target.
 */
#include "checks/route_health.hpp"

namespace quorvine::route_health {
namespace {

constexpr std::string_view kChatgptUrl = "https://chatgpt.com/robots.txt";
constexpr std::string_view kOpenAiApiUrl = "https://api.openai.com/v1/models";
constexpr std::uint16_t kChatgptStatus = 200;
// Without credentials the model list answers 401: the service was reached.
constexpr std::uint16_t kOpenAiApiStatus = 401;

ProbeReport finished(ProbeState state, std::optional<std::uint64_t> latency,
                     const base::Clock& clock) {
  return ProbeReport{
      .latency_ms = latency, .checked_at = epoch_seconds(clock.now()), .state = state};
}

}  // namespace

std::string_view target_url(Target target) {
  return target == Target::Chatgpt ? kChatgptUrl : kOpenAiApiUrl;
}

std::uint16_t expected_status(Target target) {
  return target == Target::Chatgpt ? kChatgptStatus : kOpenAiApiStatus;
}

// Rounds down, so 1.9 s gives 1 and -0.5 s gives -1, which becomes 0. Without the clamp a negative
// count would wrap to a huge unsigned value.
std::uint64_t epoch_seconds(base::Timestamp time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

ProbeReport probe(Target target, const DelayTest& test, const base::Clock& clock) {
  using Kind = DelayAnswer::Kind;
  const DelayAnswer first = test(expected_status(target));
  if (first.kind == Kind::Delay) {
    return finished(ProbeState::Passed, first.delay_ms, clock);
  }
  // Only a time-out goes on to the second run; an unusable answer says nothing about the node, so
  // it ends here.
  if (first.kind == Kind::Unusable) {
    return finished(ProbeState::Unknown, std::nullopt, clock);
  }
  // The node answered too slowly or not as demanded: does it reach the service at all?
  const DelayAnswer second = test(std::nullopt);
  switch (second.kind) {
    case Kind::Delay:
      return finished(ProbeState::HttpUnverified, second.delay_ms, clock);
    case Kind::TimedOut:
      return finished(ProbeState::Failed, std::nullopt, clock);
    case Kind::Unusable:
      break;
  }
  return finished(ProbeState::Unknown, std::nullopt, clock);
}

}  // namespace quorvine::route_health
