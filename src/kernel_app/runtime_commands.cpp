#include "kernel_app/runtime_commands.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace quorvine::runtime {

std::vector<RuntimeLog> runtime_logs(MihomoRuntime& runtime, const RuntimeLogsArgs& args) {
  const std::uint64_t requested = args.limit.value_or(kDefaultRuntimeLogLimit);
  // `logs` caps the count at the ring's size; clamping first keeps a huge limit from wrapping.
  const auto limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(requested, std::numeric_limits<std::size_t>::max()));
  return runtime.logs(limit);
}

void clear_runtime_logs(MihomoRuntime& runtime) {
  runtime.clear_logs();
}

}  // namespace quorvine::runtime
