#pragma once
// The process's resident memory, for /memory and the connections snapshot.

#include <cstdint>

namespace quorvine::kernel_standin {

std::uint64_t resident_memory_bytes();

}  // namespace quorvine::kernel_standin
