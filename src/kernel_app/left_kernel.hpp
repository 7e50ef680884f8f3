#pragma once
// The kernel a killed application left behind: each run records its process (id, start time,
// boot and executable) beside its configuration, and the next start ends that process when it is
// still exactly the one recorded, before anything needs its ports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::runtime::left_kernel {

inline constexpr std::string_view kRecordFile = "kernel-process.json";

// What identifies one kernel process across a crash of the application: a reused process id has
// another start time, and a process of another program another executable.
struct KernelProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;  // the process's start, in clock ticks since boot
  std::string boot_id;
  std::string executable;  // the resolved path the process runs

  friend bool operator==(const KernelProcess&, const KernelProcess&) = default;
};

inline auto record_table(record::Tag<KernelProcess>) {
  using K = KernelProcess;
  return record::table<K>("KernelProcess", record::required("pid", &K::pid),
                          record::required("startTicks", &K::start_ticks),
                          record::required("bootId", &K::boot_id),
                          record::required("executable", &K::executable));
}

// The running process `pid` as the system describes it now; none once it is gone.
std::optional<KernelProcess> describe(std::uint32_t pid);

// Records the kernel just started in `runtime_folder`; and forgets it once it has ended.
Status remember(const std::filesystem::path& runtime_folder, std::uint32_t pid);
void forget(const std::filesystem::path& runtime_folder);

// Ends the recorded kernel when that very process still runs, waits (bounded) for it to be gone,
// and forgets the record. True when a process was ended.
bool end_left_kernel(const std::filesystem::path& runtime_folder);

}  // namespace quorvine::runtime::left_kernel
