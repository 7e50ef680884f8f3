// The guarded YAML reader on documents built against readers (tests/support/hostile_yaml.cpp),
// next to a bare libyaml event scan of the same bytes, which is the least any reader built on
// libyaml can cost. The goal: each document read or refused within 3 times the scan's time, with
// a peak memory under 40 times its size. Each iteration runs both; the counters give the scan's
// and the reader's milliseconds, their ratio, and the reader's peak (measured once, in a child
// process) in MiB and as a multiple of the input.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.hpp"
#include "libyaml_scan.hpp"
#include "peak_memory.hpp"
#include "support/hostile_yaml.hpp"

namespace quorvine::base::yaml {
namespace {

constexpr double kMiB = 1 << 20;

bool read_or_refuse(std::string_view text) {
  return static_cast<bool>(parse(text));
}

const std::vector<test::HostileYaml>& documents() {
  static const std::vector<test::HostileYaml> all = test::hostile_yaml_documents();
  return all;
}

// The reader's or the scan's peak on one document, measured once in a fresh process.
double peak_of(bool scan, std::size_t index) {
  static std::vector<double> measured(2 * documents().size(), -2);
  double& slot = measured[(scan ? documents().size() : 0) + index];
  if (slot == -2) {
    slot = static_cast<double>(
        bench::peak_bytes(std::string(scan ? "yaml-scan:" : "yaml-read:") + std::to_string(index)));
  }
  return slot;
}

const bool kPeakChild =
    bench::serve_peak_task(
        "yaml-read",
        [](std::string_view index) -> std::function<void()> {
          const test::HostileYaml& document = documents()[std::stoul(std::string(index))];
          return [&document] { benchmark::DoNotOptimize(read_or_refuse(document.text)); };
        }) ||
    bench::serve_peak_task("yaml-scan", [](std::string_view index) -> std::function<void()> {
      const test::HostileYaml& document = documents()[std::stoul(std::string(index))];
      return [&document] { benchmark::DoNotOptimize(bench::libyaml_scan(document.text)); };
    });

void BM_HostileYaml(benchmark::State& state, std::size_t index) {
  const test::HostileYaml& document = documents()[index];
  double scan_seconds = 0;
  double read_seconds = 0;
  for (auto _ : state) {
    const double start = bench::thread_cpu_seconds();
    benchmark::DoNotOptimize(bench::libyaml_scan(document.text));
    const double middle = bench::thread_cpu_seconds();
    benchmark::DoNotOptimize(read_or_refuse(document.text));
    const double end = bench::thread_cpu_seconds();
    scan_seconds += middle - start;
    read_seconds += end - middle;
  }
  const auto runs = static_cast<double>(state.iterations());
  const auto input = static_cast<double>(document.text.size());
  const double peak = peak_of(false, index);
  const double scan_peak = peak_of(true, index);
  state.counters["input_MiB"] = input / kMiB;
  state.counters["scan_ms"] = scan_seconds * 1000 / runs;
  state.counters["read_ms"] = read_seconds * 1000 / runs;
  state.counters["ratio"] = read_seconds / scan_seconds;
  state.counters["peak_MiB"] = peak / kMiB;
  state.counters["peak_x_input"] = peak / input;
  state.counters["scan_peak_MiB"] = scan_peak / kMiB;
  state.SetLabel(document.parsed ? "read" : "refused");
}

const bool kRegistered = [] {
  for (std::size_t i = 0; i < documents().size(); ++i) {
    benchmark::RegisterBenchmark(("BM_HostileYaml/" + documents()[i].name).c_str(), BM_HostileYaml,
                                 i)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  return true;
}();

}  // namespace
}  // namespace quorvine::base::yaml
