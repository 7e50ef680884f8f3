// The global traffic monitor: the cost of one sample (reading the system's counters, the deltas,
// the rates, the page's payload and the tray key) in microseconds, against the bare counter read
// in the same run; and the headless application's idle CPU over 60 s with the monitor sampling
// every second, as a share of one core.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kernel_standin/child_process.hpp"
#include "menubar/traffic_monitor.hpp"
#include "platform/network_counters.hpp"
#include "process_cpu.hpp"
#include "store/record.hpp"

namespace {

namespace fs = std::filesystem;
namespace tm = quorvine::traffic_monitor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A failed read becomes an empty list, so the benchmarks carry on with no interfaces instead of
// stopping.
std::vector<quorvine::platform::network_counters::InterfaceCounters> counters() {
  auto read = quorvine::platform::network_counters::read();
  return read.ok() ? std::move(read).value()
                   : std::vector<quorvine::platform::network_counters::InterfaceCounters>{};
}

void BM_TrafficMonitorSample(benchmark::State& state) {
  tm::InterfaceTable table;
  // Runs outside the timed loop, so the table already holds one reading when the first timed
  // sample refreshes it.
  table.refresh(counters());
  std::string last_key;
  int redraws = 0;
  auto last = Clock::now();
  const auto began = Clock::now();
  for (auto _ : state) {
    table.refresh(counters());
    // Taken right after the refresh, so that now - last spans the time between two counter reads.
    // That is one pass of the loop, not the second that passes between samples in the application.
    const auto now = Clock::now();
    const auto deltas = tm::aggregate_network_deltas(table);
    const tm::GlobalTrafficSnapshot snapshot{
        .enabled = true,
        .upload_bytes_per_second = tm::rate_per_second(deltas.upload, now - last),
        .download_bytes_per_second = tm::rate_per_second(deltas.download, now - last),
        .sampled_at = std::nullopt,
        .interfaces = deltas.names};
    // Moved on in every pass; otherwise the interval would keep growing from the start of the loop
    // while the deltas cover one pass.
    last = now;
    benchmark::DoNotOptimize(quorvine::record::write_compact(snapshot));
    // last_key outlives the pass, so each call has the key left by the sample before it to compare
    // with.
    tm::update_tray_if_changed(snapshot, last_key,
                               [&](const tm::GlobalTrafficSnapshot&) { ++redraws; });
  }
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
  // Total wall time over the number of passes: 50,000 us for 2,000 passes gives 25. The check
  // avoids dividing by zero.
  state.counters["us_per_sample"] =
      state.iterations() > 0 ? micros / static_cast<double>(state.iterations()) : 0;
  state.counters["interfaces"] = static_cast<double>(table.interfaces().size());
}
BENCHMARK(BM_TrafficMonitorSample)->Unit(benchmark::kMicrosecond);

void BM_CounterReadAlone(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(counters());
  }
}
BENCHMARK(BM_CounterReadAlone)->Unit(benchmark::kMicrosecond);

using quorvine::bench::cpu_seconds;

void BM_AppIdleCpuWithTrafficMonitor(benchmark::State& state) {
  // The process id keeps benchmark processes running at the same time out of each other's folders.
  const fs::path folder =
      fs::temp_directory_path() / ("quorvine-idle-cpu-" + std::to_string(::getpid()));
  double share = 0;
  for (auto _ : state) {
    fs::remove_all(folder);
    fs::create_directories(folder / "home");
    fs::create_directories(folder / "run");
    quorvine::test::ChildOptions options;
    options.program = QUORVINE_APP_BINARY;
    // Headless; the stored default keeps the traffic display on, so the monitor samples.
    options.env = {{"HOME", (folder / "home").string()},
                   {"XDG_RUNTIME_DIR", (folder / "run").string()},
                   {"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""},
                   {"QUORVINE_PLATFORM_ROOT", (folder / "platform").string()}};
    quorvine::test::ChildProcess app(options);
    if (!app.wait_for_line("Quorvine page: ", 30s)) {
      state.SkipWithError("the application did not start");
      break;
    }
    std::this_thread::sleep_for(5s);  // set-up's own work is over
    // CPU time is cumulative, so this reading is subtracted later to leave out what start-up used.
    const double before = cpu_seconds(app.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(60s);
    const double used = cpu_seconds(app.pid()) - before;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Divides by the measured time, since a sleep may overrun its 60 s. For example, 0.3 s of CPU
    // over 60 s gives 0.5 percent.
    share = 100.0 * used / elapsed;
    state.SetIterationTime(elapsed);
    app.send_signal(SIGTERM);
    app.wait(30s);
  }
  fs::remove_all(folder);
  state.counters["cpu_percent_of_a_core"] = share;
}
// One pass already takes over 65 s, so the count is fixed instead of left to the library.
BENCHMARK(BM_AppIdleCpuWithTrafficMonitor)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
