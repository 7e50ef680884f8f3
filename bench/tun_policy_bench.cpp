// The privileged configuration policy on configurations of the full 4 MiB
// (tests/support/hostile_tun_config.cpp), next to a bare libyaml scan of the same bytes: hostile
// ones it refuses, and large ones it accepts, which it reads whole. The goal: each decided within
// 3 times the scan's time. Counters give both times and their ratio.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "libyaml_scan.hpp"
#include "support/hostile_tun_config.hpp"
#include "tun_daemon/policy.hpp"

namespace quorvine::tun_service::daemon {
namespace {

struct Row {
  std::string name;
  std::string text;
  bool accepted;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = [] {
    std::vector<Row> made;
    for (test::HostileTunConfig& config : test::hostile_tun_configs()) {
      made.push_back({"refused/" + config.name, std::move(config.text), false});
    }
    for (test::LargeTunConfig& config : test::accepted_large_tun_configs()) {
      made.push_back({"accepted/" + config.name, std::move(config.text), true});
    }
    return made;
  }();
  return all;
}

void BM_TunPolicy(benchmark::State& state, std::size_t index) {
  const Row& config = rows()[index];
  // A row measures what its name says, or nothing.
  if (validate_config(config.text).ok() != config.accepted) {
    state.SkipWithError("the policy decided otherwise than the row's name says");
    return;
  }
  double scan_seconds = 0;
  double check_seconds = 0;
  for (auto _ : state) {
    const double start = bench::thread_cpu_seconds();
    benchmark::DoNotOptimize(bench::libyaml_scan(config.text));
    const double middle = bench::thread_cpu_seconds();
    benchmark::DoNotOptimize(validate_config(config.text));
    const double end = bench::thread_cpu_seconds();
    scan_seconds += middle - start;
    check_seconds += end - middle;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_seconds * 1000 / runs;
  state.counters["check_ms"] = check_seconds * 1000 / runs;
  state.counters["ratio"] = check_seconds / scan_seconds;
}

const bool kRegistered = [] {
  for (std::size_t i = 0; i < rows().size(); ++i) {
    benchmark::RegisterBenchmark(("BM_TunPolicy/" + rows()[i].name).c_str(), BM_TunPolicy, i)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  return true;
}();

}  // namespace
}  // namespace quorvine::tun_service::daemon
