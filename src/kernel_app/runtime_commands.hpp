#pragma once
// The page's commands over the kernel's log ring: read the newest lines and empty the ring.

#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/runtime_log.hpp"
#include "kernel_app/runtime.hpp"
#include "store/record.hpp"

namespace quorvine::runtime {

inline constexpr std::uint64_t kDefaultRuntimeLogLimit = 300;

// Argument of `runtime_logs`.
struct RuntimeLogsArgs {
  std::optional<std::uint64_t> limit;  // default 300
};

inline auto record_table(record::Tag<RuntimeLogsArgs>) {
  return record::table<RuntimeLogsArgs>("RuntimeLogsArgs",
                                        record::optional("limit", &RuntimeLogsArgs::limit));
}

// `runtime_logs`: the newest lines, oldest first, answered on the receiving thread.
std::vector<RuntimeLog> runtime_logs(MihomoRuntime& runtime, const RuntimeLogsArgs& args);

// `clear_runtime_logs`: empties the ring; the page receives null.
void clear_runtime_logs(MihomoRuntime& runtime);

}  // namespace quorvine::runtime
