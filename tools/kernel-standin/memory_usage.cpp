/*
 * Resident memory comes from the second field of Linux's /proc/self/statm, a page count scaled to
 * bytes; a failed read gives 0.
 */
#include "memory_usage.hpp"

#include <unistd.h>

#include <fstream>

namespace quorvine::kernel_standin {

std::uint64_t resident_memory_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) {
    return 0;
  }
  return resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace quorvine::kernel_standin
