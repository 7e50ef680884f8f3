// Cost of one application-log record against a full journal (2000 entries near 256 KiB), next to
// the floor it cannot beat: one write and fsync of the same bytes. A lone record rewrites the
// whole file, so that ratio should stay a small constant; records arriving together share writes;
// trimming a journal far over the byte cap must grow linearly with its length.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "store/app_log.hpp"
#include "store/storage.hpp"

namespace quorvine::app_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kFullEntries = 2000;
// About 130 bytes per stored entry: 2000 of them come to just under the 256 KiB cap.
constexpr std::size_t kMessageChars = 100;

const base::Timestamp kNow = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvine-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string message(std::size_t number) {
  std::string text = "订阅刷新完成 " + std::to_string(number) + " ";
  text.resize(kMessageChars, 'x');
  return text;
}

std::deque<Entry> full_journal(std::int64_t now_ms) {
  std::deque<Entry> entries;
  for (std::size_t i = 0; i < kFullEntries; ++i) {
    entries.push_back(Entry{now_ms - 1000 + static_cast<std::int64_t>(i), 0, 1, message(i), 1});
  }
  return entries;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count();
}

void BM_RecordIntoFullJournal(benchmark::State& state) {
  const ScratchDir dir;
  const base::ManualClockForTest clock(kNow);
  Journal journal((dir.path() / std::string(kFileName)).string(), 3, clock, full_journal(now_ms()));
  journal.persist();
  std::size_t number = kFullEntries;
  for (auto _ : state) {
    // Distinct messages: every record appends and pushes the oldest out.
    journal.record(0, 1, message(number++));
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(journal.path()));
  state.counters["entries"] = static_cast<double>(journal.entries().size());
}
BENCHMARK(BM_RecordIntoFullJournal)->Unit(benchmark::kMicrosecond);

// 1,000 records arriving at once from 8 threads through the process-wide journal, until the
// file holds them all: the writer groups what arrives during a write, so a record costs far less
// than the write + fsync below. items_per_second counts records.
void BM_ThousandRecordsFromEightThreads(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  const ScratchDir dir;
  const fs::path path = dir.path() / std::string(kFileName);
  if (!storage::write_private_atomic(path, serialize(full_journal(now_ms())))) {
    state.SkipWithError("write failed");
    return;
  }
  // The journal's clock: the full journal's entries must stay within retention.
  const base::ManualClockForTest clock(kNow);
  const ScopedJournalForTest journal(path.string(), 3, clock);
  std::size_t number = kFullEntries;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([first = number + static_cast<std::size_t>(t) * kPerThread] {
        for (std::size_t i = 0; i < kPerThread; ++i) {
          record(LogLevel::Warn, LogSource::CoreNetwork, message(first + i));
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    flush();
    number += kThreads * kPerThread;
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ThousandRecordsFromEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one record costs its caller (a reader thread): no disk wait.
void BM_RecordCallerCost(benchmark::State& state) {
  const ScratchDir dir;
  const fs::path path = dir.path() / std::string(kFileName);
  const base::ManualClockForTest clock(kNow);
  const ScopedJournalForTest journal(path.string(), 3, clock);
  std::size_t number = 0;
  for (auto _ : state) {
    record(LogLevel::Warn, LogSource::CoreNetwork, message(number++));
  }
  flush();
}
BENCHMARK(BM_RecordCallerCost)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes written once and flushed to the disk.
void BM_WriteAndFsyncSameBytes(benchmark::State& state) {
  const ScratchDir dir;
  const std::string bytes = serialize(full_journal(now_ms()));
  const fs::path path = dir.path() / "plain.json";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WriteAndFsyncSameBytes)->Unit(benchmark::kMicrosecond);

// The write every record ends with: the private atomic write of the same bytes.
void BM_PrivateAtomicWriteSameBytes(benchmark::State& state) {
  const ScratchDir dir;
  const std::string bytes = serialize(full_journal(now_ms()));
  const fs::path path = dir.path() / std::string(kFileName);
  for (auto _ : state) {
    if (!storage::write_private_atomic(path, bytes)) {
      state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_PrivateAtomicWriteSameBytes)->Unit(benchmark::kMicrosecond);

// A journal of N entries of 640 wide characters (about 1.9 KB each) trimmed to the cap in one
// persist: linear in N, never one serialisation per dropped entry.
void BM_PersistTrimsFarOverTheCap(benchmark::State& state) {
  const ScratchDir dir;
  const base::ManualClockForTest clock(kNow);
  std::string wide;
  for (int i = 0; i < 640; ++i) {
    wide += "长";
  }
  std::deque<Entry> oversized;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    oversized.push_back(Entry{now_ms() - 1000 + i, 0, 1, wide, 1});
  }
  const std::string path = (dir.path() / std::string(kFileName)).string();
  for (auto _ : state) {
    // Opening encodes every entry once; the persist then only drops and joins.
    Journal journal(path, 3, clock, oversized);
    journal.persist();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PersistTrimsFarOverTheCap)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvine::app_log
