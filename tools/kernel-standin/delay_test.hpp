#pragma once
// Delay tests: an HTTP HEAD to the test URL through an outbound, timed and checked against the
// expected status, with the result recorded in the outbound's history.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "expected_status.hpp"
#include "outbound.hpp"
#include "stop_flag.hpp"

namespace quorvine::kernel_standin {

struct DelayOutcome {
  // BadBody: a 200 whose body carries no delay (`x-standin-delay-ms: bad-body`).
  enum class Kind { Ok, Timeout, Failed, BadBody };
  Kind kind = Kind::Failed;
  std::uint16_t delay = 0;
  std::string error;
};

struct DelayTestRequest {
  std::string url;
  std::chrono::milliseconds timeout{0};
  ExpectedStatus expected;
  std::string user_agent = "clash.meta";
  // Waits up to the given time for the client to go; true once it has. A stand-in answer that
  // waits ends then. Empty: the client is never looked at.
  std::function<bool(std::chrono::milliseconds)> client_gone_within;
};

// Tests the outbound (a group through its current choice) and records the result on the node
// that carried the test, and on a load-balance or relay group itself.
DelayOutcome test_delay(const OutboundRegistry& registry, const Outbound& target,
                        const DelayTestRequest& request, const StopFlag& stop);

// Tests every member of the group at once; results in member order.
std::vector<std::pair<std::string, DelayOutcome>> test_group_members(
    const OutboundRegistry& registry, const Group& group, const DelayTestRequest& request,
    const StopFlag& stop);

}  // namespace quorvine::kernel_standin
