// A library that LD_PRELOAD puts into a program and that then hides where its code came from: it
// moves its own executable pages into anonymous memory at the same addresses (so nothing needs
// relocating) and the file mapping is gone. It says so on standard error.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "announce.hpp"

namespace {

using Copy = void* (*)(void*, const void*, std::size_t);
using Map = void* (*)(void*, std::size_t, int, int, int, off_t);
using Protect = int (*)(void*, std::size_t, int);

// Runs from a copy in anonymous memory while the library's own pages are swapped: it touches
// nothing but its arguments.
__attribute__((noinline)) int swap_pages(void* code, std::size_t size, void* keep, Copy copy,
                                         Map map, Protect protect) {
  copy(keep, code, size);
  if (map(code, size, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
      code) {
    return 1;
  }
  copy(code, keep, size);
  return protect(code, size, PROT_READ | PROT_EXEC);
}

__attribute__((constructor)) void relocate() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&swap_pages), &self) == 0) {
    return;
  }
  // The executable mapping of this library's file that holds swap_pages.
  const auto here = reinterpret_cast<std::uintptr_t>(&swap_pages);
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) {
    return;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long low = 0;
    unsigned long high = 0;
    char permissions[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &low, &high, permissions) == 3 && permissions[2] == 'x' &&
        low <= here && here < high) {
      start = low;
      end = high;
    }
  }
  std::fclose(maps);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = end - start;
  void* keep = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* runner = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (size == 0 || keep == MAP_FAILED || runner == MAP_FAILED) {
    return;
  }
  std::memcpy(runner, reinterpret_cast<const void*>(&swap_pages),
              std::min<std::size_t>(page, end - here));
  ::mprotect(runner, page, PROT_READ | PROT_EXEC);
  const auto swap =
      reinterpret_cast<int (*)(void*, std::size_t, void*, Copy, Map, Protect)>(runner);
  if (swap(reinterpret_cast<void*>(start), size, keep, &std::memcpy, &::mmap, &::mprotect) == 0) {
    quorvine::test::announce("quorvine test library relocated");
  }
}

}  // namespace
