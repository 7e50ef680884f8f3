// The private atomic write against the least a durable replace costs: write, fsync, rename.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/storage.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "quorvine-bench-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return folder;
}

void BM_WritePrivateAtomic(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const fs::path target = bench_folder() / "atomic.json";
  for (auto _ : state) {
    if (!quorvine::storage::write_private_atomic(target, bytes).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const fs::path target = bench_folder() / "bare.json";
  const fs::path temporary = bench_folder() / ".bare.json.tmp";
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    ::rename(temporary.c_str(), target.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_WritePrivateAtomic)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(BM_BareWriteFsyncRename)->Arg(4 << 10)->Arg(256 << 10);

}  // namespace
