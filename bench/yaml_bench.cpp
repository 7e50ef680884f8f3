// The guarded YAML reader on documents built against readers (tests/support/hostile_yaml.cpp),
// next to a bare libyaml event scan of the same bytes, which is the least any reader built on
// libyaml can cost. The goal: each document read or refused within 3 times the scan's time, with
// a peak memory under 40 times its size. Each iteration runs both; the counters give the scan's
// and the reader's milliseconds, their ratio, and the reader's peak (measured once, in a child
// process) in MiB and as a multiple of the input.

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.hpp"
#include "peak_memory.hpp"
#include "support/hostile_yaml.hpp"

namespace quorvine::base::yaml {
namespace {

constexpr double kMiB = 1 << 20;

// Reads every event and keeps nothing.
std::size_t libyaml_scan(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::size_t events = 0;
  yaml_event_t event;
  while (yaml_parser_parse(&parser, &event) != 0) {
    const yaml_event_type_t type = event.type;
    yaml_event_delete(&event);
    ++events;
    if (type == YAML_STREAM_END_EVENT) {
      break;
    }
  }
  yaml_parser_delete(&parser);
  return events;
}

bool read_or_refuse(std::string_view text) {
  return static_cast<bool>(parse(text));
}

const std::vector<test::HostileYaml>& documents() {
  static const std::vector<test::HostileYaml> all = test::hostile_yaml_documents();
  return all;
}

// The thread's CPU time: the machine may be busy with other work, which wall time would count.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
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
      return [&document] { benchmark::DoNotOptimize(libyaml_scan(document.text)); };
    });

void BM_HostileYaml(benchmark::State& state, std::size_t index) {
  const test::HostileYaml& document = documents()[index];
  double scan_seconds = 0;
  double read_seconds = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    benchmark::DoNotOptimize(libyaml_scan(document.text));
    const double middle = cpu_seconds();
    benchmark::DoNotOptimize(read_or_refuse(document.text));
    const double end = cpu_seconds();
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
