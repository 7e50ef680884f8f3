// The private atomic write against one write and fsync of the same bytes, and against the least
// a durable replace costs: write, fsync, rename.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

// One write and one fsync of `bytes` into `path`, created or truncated.
bool write_synced(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      ::fsync(fd) == 0;
  ::close(fd);
  return written;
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

// The floor the goal is measured against: one write and one fsync of the same bytes, in place.
void BM_WriteFsync(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const fs::path target = bench_folder() / "in-place.json";
  for (auto _ : state) {
    if (!write_synced(target, bytes)) {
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
    if (!write_synced(temporary, bytes)) {
      state.SkipWithError("write failed");
      break;
    }
    ::rename(temporary.c_str(), target.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Baselines the atomic write is paired with: one write and fsync in place (second argument 0),
// or the same into a temporary renamed over the target (1), what any replace by rename pays.
bool write_baseline(const fs::path& target, const std::string& bytes, bool renamed) {
  if (!renamed) {
    return write_synced(target, bytes);
  }
  const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".tmp");
  return write_synced(temporary, bytes) && ::rename(temporary.c_str(), target.c_str()) == 0;
}

// Both in turn within each iteration, so that a disk shared with other work slows both alike;
// the counter `ratio` is the atomic write's time over the baseline's.
void BM_AtomicOverOneWriteFsync(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const bool renamed = state.range(1) != 0;
  const fs::path atomic_target = bench_folder() / "paired-atomic.json";
  const fs::path plain_target = bench_folder() / "paired-plain.json";
  Clock::duration atomic{};
  Clock::duration plain{};
  for (auto _ : state) {
    const auto started = Clock::now();
    const bool atomic_written = quorvine::storage::write_private_atomic(atomic_target, bytes).ok();
    const auto between = Clock::now();
    const bool plain_written = write_baseline(plain_target, bytes, renamed);
    atomic += between - started;
    plain += Clock::now() - between;
    if (!atomic_written || !plain_written) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (plain.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(atomic.count()) / static_cast<double>(plain.count());
  }
}

BENCHMARK(BM_AtomicOverOneWriteFsync)->ArgsProduct({{4 << 10, 256 << 10}, {0, 1}});
BENCHMARK(BM_WritePrivateAtomic)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(BM_WriteFsync)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(BM_BareWriteFsyncRename)->Arg(4 << 10)->Arg(256 << 10);

}  // namespace
